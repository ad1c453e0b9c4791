#include "platform/SystemPaths.h"

#include <cstdlib>

std::string SystemPath(const std::string& fixedPath)
{
    // Read at every call: nothing is cached, so a test can point it elsewhere.
    const char* root = std::getenv("QVX_SYSTEM_ROOT");
    if (root == nullptr || *root == '\0')
        return fixedPath;
    std::string path(root);
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    return path + fixedPath;
}

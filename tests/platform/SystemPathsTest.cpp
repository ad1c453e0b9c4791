/*
 * Checks that SystemPath puts QVX_SYSTEM_ROOT in front of an absolute path.
 */
#include "platform/SystemPaths.h"

#include <gtest/gtest.h>

#include <cstdlib>

TEST(SystemPath, RootVariableStandsInForTheSystemRoot)
{
    const std::string fixed
        = "/Library/CoreMediaIO/Plug-Ins/DAL/Tavimo.plugin/Contents/Resources/default.jpg";
    // Slashes at the end of the root are dropped before joining, so "/" adds nothing, just like an
    // empty or unset variable.
    const struct {
        const char* root; // null: unset
        std::string path;
    } cases[] = {
        {nullptr, fixed},
        {"", fixed},
        {"/", fixed},
        {"/opt/qvx", "/opt/qvx" + fixed},
        {"/opt/qvx//", "/opt/qvx" + fixed},
    };
    for (const auto& c : cases) {
        if (c.root == nullptr)
            unsetenv("QVX_SYSTEM_ROOT");
        else
            setenv("QVX_SYSTEM_ROOT", c.root, 1);
        EXPECT_EQ(SystemPath(fixed), c.path) << (c.root ? c.root : "unset");
    }
}

/*
 * Starts a child process under an argv[0] of the test's choosing and checks that
 * ListOwnProcessNames reports that full text, and that no reported name holds a slash.
 */
#include "platform/ProcessList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

// A helper of the settings application is recognised by its argv[0], which
// holds more than the kernel's 15-character short name.
TEST(ProcessList, ListsOwnProcessByItsFullFirstArgument)
{
    std::string name = "Tavimo Velor Helper (Renderer)";
    std::string path = "/bin/sleep";
    std::string seconds = "30";
    char* argv[] = {name.data(), seconds.data(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, path.c_str(), nullptr, nullptr, argv, environ), 0);

    std::vector<std::string> names;
    // The child may not be listed at once, so up to 200 tries 5 ms apart allow it about a second.
    for (int attempt = 0; attempt < 200; ++attempt) {
        names = ListOwnProcessNames();
        if (std::find(names.begin(), names.end(), name) != names.end())
            break;
        usleep(5000);
    }
    // Killed and reaped before the expectation, so a failed check leaves no child behind.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end());
}

TEST(ProcessList, NamesAreBaseNames)
{
    for (const std::string& name : ListOwnProcessNames())
        EXPECT_EQ(name.find('/'), std::string::npos) << name;
}

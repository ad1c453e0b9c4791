// The proxy helper program on its own, as the service starts it.
#include "core/PortNames.h"
#include "platform/ChildProcess.h"
#include "tests/proxy/ProxyTestSupport.h"
#include "tests/support/TestEnvironment.h"
#include "tools/TestPeer.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

struct CommandLineCase {
    const char* name;
    std::vector<std::string> arguments; // after the program's path
    const char* scenario; // null: none
    // 2 stands for a command line the helper does not take, 4 for a scenario it refuses.
    int exitStatus;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Without it a failing case would be printed as raw bytes.
void PrintTo(const CommandLineCase& c, std::ostream* out)
{
    *out << c.name;
}

class ProxyHelperProgram : public ::testing::TestWithParam<CommandLineCase> {
protected:
    void SetUp() override { proxytest::UseBuiltHelper(); }
};

TEST_P(ProxyHelperProgram, EndsAtOnceWithItsStatus)
{
    const CommandLineCase& c = GetParam();
    // Has to be in place before the helper is started, which ends with status 4 over a bad one.
    if (c.scenario != nullptr)
        qvxtest::UseProxyScenario(c.scenario);
    // By convention argv[0] is the program's own path, so the case's arguments follow it.
    std::vector<std::string> argv{Proxy::HelperPath()};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    auto helper = ChildProcess::Start(argv[0], argv, nullptr);
    ASSERT_NE(helper, nullptr);
    // The status means something only once the helper has ended; the five seconds keep a hanging
    // one from blocking the test.
    ASSERT_TRUE(helper->WaitForExit(5s));
    EXPECT_EQ(helper->ExitStatus(), c.exitStatus);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProxyHelperProgram,
    ::testing::Values(CommandLineCase{"NoArguments", {}, nullptr, 2},
        CommandLineCase{"IdMissing", {"proxyId"}, nullptr, 2},
        CommandLineCase{"OtherWord", {"proxy", "1"}, nullptr, 2},
        CommandLineCase{"IdNotANumber", {"proxyId", "1x"}, nullptr, 2},
        CommandLineCase{"NegativeId", {"proxyId", "-1"}, nullptr, 2},
        CommandLineCase{"ExtraArgument", {"proxyId", "1", "&"}, nullptr, 2},
        CommandLineCase{"ScenarioOutOfBounds", {"proxyId", "1"}, "frames { rate: 99 }", 4},
        CommandLineCase{"ScenarioNotParsing", {"proxyId", "1"}, "cameras { }", 4}),
    [](const testing::TestParamInfo<CommandLineCase>& param) { return std::string(param.param.name); });

TEST(ProxyHelper, ExitsThreeWhenItsCommandPortIsServedAlready)
{
    proxytest::UseBuiltHelper();
    TestPeer holder(PortName(PortKind::kProxyCommand, "1"));
    // The holder must own the name before the helper starts, or the helper could get it first and
    // keep running. Both use id 1, so both want the same port.
    ASSERT_TRUE(holder.WaitUntilServing(2s));
    const std::string path = Proxy::HelperPath();
    auto helper = ChildProcess::Start(path, {path, "proxyId", "1"}, nullptr);
    ASSERT_NE(helper, nullptr);
    ASSERT_TRUE(helper->WaitForExit(5s));
    EXPECT_EQ(helper->ExitStatus(), 3);
}

} // namespace

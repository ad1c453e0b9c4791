// The helper bounds a test of the whole service sets through
// QVX_TEST_PROXY_TIMING: they only ever shorten the real ones.
#include "camera/Proxy.h"
#include "core/GlobalSettings.h"
#include "tests/support/LogTail.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

// The defaults with `change` made.
template <typename Change> Proxy::Timing Defaults(Change&& change)
{
    Proxy::Timing timing;
    change(timing);
    return timing;
}

const Proxy::Timing kDefaults;
const std::string kIgnored = "Proxy::TimingFromEnvironment: QVX_TEST_PROXY_TIMING ignored";

} // namespace

// Each bound was taken from 1 to 600000 ms, so the production binary could be
// told to wait far longer than any peer may hold it: one longer than its real
// bound now stays at it, with a warning, and the others are still taken.
TEST(ProxyTimingTest, TestBoundsOnlyShortenTheRealOnes)
{
    struct Case {
        const char* text;
        Proxy::Timing timing;
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {"forwardDeadline=2000,exitWait=1000,deferredRun=20000", Defaults([](Proxy::Timing& t) {
             t.forwardDeadline = 2000ms;
             t.exitWait = 1000ms;
         }),
            {}},
        {"pidTimeout=3000,deferredRun=5000", Defaults([](Proxy::Timing& t) { t.deferredRun = 5000ms; }),
            {"Proxy::TimingFromEnvironment: QVX_TEST_PROXY_TIMING pidTimeout=3000 ignored: longer than the "
             "real bound"}},
        {"exitWait=600000,retryPause=10", Defaults([](Proxy::Timing& t) { t.retryPause = 10ms; }),
            {"Proxy::TimingFromEnvironment: QVX_TEST_PROXY_TIMING exitWait=600000 ignored: longer than the "
             "real bound"}},
        {"exitWait=0", kDefaults, {kIgnored}},
        {"forwardDeadline=2000,exitWait=1s", kDefaults, {kIgnored}},
        {"garbage", kDefaults, {kIgnored}},
        {"replyWait=99999999999999999999", kDefaults, {kIgnored}},
        {"forwardDeadline=2000,waitForever=1000", kDefaults, {kIgnored}},
        {"", kDefaults, {}},
    };
    GlobalSettings::SetLogLevel(4, false);
    qvxtest::LogTail log;
    for (const Case& c : cases) {
        setenv("QVX_TEST_PROXY_TIMING", c.text, 1);
        EXPECT_TRUE(Proxy::TimingFromEnvironment() == c.timing) << c.text;
        EXPECT_EQ(log.NewTexts(), c.warnings) << c.text;
    }
    unsetenv("QVX_TEST_PROXY_TIMING");
}

// The command manager's reactions to capture devices coming and going: the
// platform's notices, run on the main run loop, queue the device manager's events.
#include "command/APICommandManager.h"
#include "core/GlobalSettings.h"
#include "core/Logger.h"
#include "platform/RunLoop.h"
#include "platform/capturesim/SimCaptureControl.h"
#include "tests/support/FileContents.h"
#include "tests/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <algorithm>

using capturesim::SimCaptureControl;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> LogTexts(size_t* seen)
{
    Logger::Flush();
    return qvxtest::LogTextsAfter(qvxtest::DataHome() + "/QVXService/log.txt", seen);
}

constexpr const char* kAdded = "AddEvent: device added event queued";
constexpr const char* kRemoved = "AddEvent: device removed event queued";

} // namespace

TEST(CaptureDeviceReactions, NoticesOnTheMainRunLoopQueueDeviceEvents)
{
    GlobalSettings::SetLogLevel(4, false);
    size_t seen = 0;
    {
        APICommandManager manager;
        const std::string id = SimCaptureControl::Plug(SimCaptureControl::MakeDevice("Cam"));
        ASSERT_TRUE(SimCaptureControl::Unplug(id));
        LogTexts(&seen);
        RunLoop::Main().RunFor(20ms);
        const auto texts = LogTexts(&seen);
        const auto added = std::find(texts.begin(), texts.end(), kAdded);
        ASSERT_NE(added, texts.end());
        EXPECT_NE(std::find(added, texts.end(), kRemoved), texts.end());
    }
    // Without a manager a notice still waiting does nothing.
    SimCaptureControl::Plug(SimCaptureControl::MakeDevice("Cam"));
    RunLoop::Main().RunFor(20ms);
    const auto texts = LogTexts(&seen);
    EXPECT_EQ(std::find(texts.begin(), texts.end(), kAdded), texts.end());
    SimCaptureControl::Reset();
}

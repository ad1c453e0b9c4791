// Camera events waiting to be sent: a camera's later event stands for its
// earlier one, and past the queue's bound its reactions outlast the notices.
#include "camera/CameraEvent.h"
#include "core/EventSender.h"
#include "core/GlobalSettings.h"
#include "core/PortNames.h"
#include "tests/support/EventGate.h"
#include "tools/TestPeer.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using qvxapi::APICamera;
using qvxapi::APICommand;

// In a backlog (here from the first event on), a camera's later setting
// change or frame size stands for the earlier one, the size with the highest
// rate of both for the statistics. Past the bound its connection, first frame
// and disconnection stay, and so does a pairing notice, while notices go.
TEST(CameraEventQueue, UndeliveredEventsMergeAndReactionsOutlastNotices)
{
    GlobalSettings::SetHeadlessMode(false);
    TestPeer peer(PortName(PortKind::kCameraEvent));
    ASSERT_TRUE(peer.WaitUntilServing(std::chrono::seconds(5)));
    const std::string model = "Movrin Zarn R8";
    const auto event
        = [&](CameraEventType type, const std::string& serial, int32_t width = 0, int32_t fps = 0) {
              return std::make_unique<CameraEvent>(nullptr, type, model, serial, width, width / 2, fps);
          };
    {
        qvxtest::EventGate gate;
        EventSender sender([](int32_t) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }, 6, 0);
        sender.Enqueue(std::make_unique<qvxtest::EventGate::Held>(gate));
        ASSERT_TRUE(gate.WaitUntilTaken());
        sender.Enqueue(event(CameraEventType::FrameAvailable, "S1", 640, 30));
        sender.Enqueue(event(CameraEventType::FrameSizeChanged, "S1", 640, 30));
        sender.Enqueue(event(CameraEventType::FrameSizeChanged, "S1", 320, 15));
        sender.Enqueue(event(CameraEventType::SettingChanged, "S1"));
        sender.Enqueue(event(CameraEventType::SettingChanged, "S1"));
        sender.Enqueue(event(CameraEventType::CameraDisconnected, "S1"));
        sender.Enqueue(std::make_unique<CameraEvent>(nullptr, CameraEventType::WifiCameraConnected));
        for (const char* serial : {"S2", "S3", "S4"})
            sender.Enqueue(event(CameraEventType::SettingChanged, serial));
        gate.Open();
        ASSERT_TRUE(peer.WaitForRequests(5, std::chrono::seconds(10)));
    }
    std::vector<std::string> told;
    for (const APICommand& command : peer.Commands()) {
        const APICamera& camera = command.cameras(0);
        told.push_back(APICamera::Event_Name(camera.event()) + " " + camera.serial_number() + " "
            + std::to_string(camera.frame_width()));
    }
    EXPECT_EQ(told,
        (std::vector<std::string>{"CONNECTED S1 0", "FRAME_SIZE_CHANGE S1 320", "DISCONNECTED S1 0",
            "SETTING_CHANGE S3 0", "SETTING_CHANGE S4 0"}));

    CameraEvent faster(nullptr, CameraEventType::FrameSizeChanged, model, "S1", 640, 360, 30);
    CameraEvent slower(nullptr, CameraEventType::FrameSizeChanged, model, "S1", 320, 180, 15);
    EXPECT_EQ(faster.MergeWith(slower), Event::Merge::Replaced);
    EXPECT_EQ(slower.GetFps(), 30);
    EXPECT_EQ(slower.GetFrameWidth(), 320);
}

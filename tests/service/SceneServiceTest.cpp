// The service's main road as a plug-in meets it: once headless mode ends, the
// default scene composes into its shared-memory frame channel.
#include "core/GlobalSettings.h"
#include "core/PortNames.h"
#include "imaging/Frame.h"
#include "protobuf/MessageBytes.h"
#include "tests/service/ServiceProcess.h"
#include "tools/FrameChannelReader.h"
#include "tools/PeerClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

using namespace std::chrono_literals;
using qvxapi::APICommand;
using qvxapi::APIResponse;

namespace {

template <typename Check> bool WaitFor(Check check)
{
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (check())
            return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

} // namespace

TEST(SceneService, LeavingHeadlessModeComposesTheDefaultSceneIntoItsChannel)
{
    setenv("QVX_SYSTEM_ROOT", QVX_TEST_SYSTEM_ROOT, 1);
    qvxtest::LogEverything();
    qvxtest::ServiceProcess service;
    ASSERT_TRUE(service.WaitUntilServing());
    APICommand command;
    command.set_command_type(APICommand::SERVICE_DISABLE_HEADLESS_MODE_FOR_TESTING);
    APIResponse response;
    ASSERT_TRUE(SendPeerCommand(PortName(PortKind::kCommand), command, &response));
    ASSERT_EQ(response.response_code(), APIResponse::SUCCESS);

    FrameChannelReader reader;
    ASSERT_TRUE(WaitFor([&] { return reader.Open(0); }));
    EXPECT_EQ(reader.Width(), GlobalSettings::GetStreamWidth());
    EXPECT_EQ(reader.Height(), GlobalSettings::GetStreamHeight());
    EXPECT_EQ(reader.BytesPerPixel(), 4);
    std::vector<uint8_t> pixels;
    ASSERT_TRUE(WaitFor([&] { return reader.Read(&pixels, false); }));

    // Nobody watches the scene: its default image, fitted over the whole 16:9
    // output and sampled with the nearest pixel.
    Frame image;
    image.LoadDefaultImage(true);
    ASSERT_EQ(image.GetWidth(), 1920);
    ASSERT_EQ(image.GetHeight(), 1080);
    ASSERT_EQ(reader.Width(), 1280);
    const auto at = [&](int32_t x, int32_t y) {
        const uint8_t* p = pixels.data() + (static_cast<size_t>(y) * reader.Width() + x) * 4;
        return std::vector<uint8_t>(p, p + 4);
    };
    const auto imageAt = [&](int32_t x, int32_t y) {
        const uint8_t* p = image.GetData() + static_cast<size_t>(y) * image.GetStride() + x * 4;
        return std::vector<uint8_t>(p, p + 4);
    };
    EXPECT_EQ(at(640, 360), imageAt(960, 540));
    EXPECT_EQ(at(0, 0), imageAt(0, 0));
    EXPECT_EQ(at(1279, 719), imageAt(1919, 1079));

    service.Signal(SIGTERM);
    EXPECT_EQ(service.WaitForExit(), 0);
    // The writer removes its channel when the scene goes.
    FrameChannelReader after;
    EXPECT_FALSE(after.Open(0));
}

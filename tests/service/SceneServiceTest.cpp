// The service's main road as a plug-in and the settings application meet it:
// once headless mode ends, the default scene composes into its shared-memory
// frame channel, and a scene built and edited by command shows its sources
// there (a picture sent to an input stream's port among them) and comes back
// from the files.
#include "core/GlobalSettings.h"
#include "core/PortNames.h"
#include "imaging/Frame.h"
#include "platform/PortTransport.h"
#include "protobuf/MessageBytes.h"
#include "tests/service/ServiceProcess.h"
#include "tools/FrameChannelReader.h"
#include "tools/PeerClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

APIResponse Send(const APICommand& command)
{
    APIResponse response;
    EXPECT_TRUE(SendPeerCommand(PortName(PortKind::kCommand), command, &response));
    return response;
}

APICommand SceneCommand(APICommand::CommandType type, int32_t sceneId)
{
    APICommand command;
    command.set_command_type(type);
    command.add_scenes()->set_id(sceneId);
    return command;
}

APIResponse::ResponseCode Code(const APICommand& command)
{
    return Send(command).response_code();
}

// A 4 x 2 picture, its left half red and its right half blue, as a raw frame
// message of RGBA or RGB pixels; each row ends in `padding` green bytes.
std::string RedBluePicture(int32_t bytesPerPixel = 4, size_t padding = 0)
{
    std::string message;
    for (const int32_t value : {4, 2, bytesPerPixel})
        message.append(reinterpret_cast<const char*>(&value), 4);
    const auto size = static_cast<size_t>(bytesPerPixel);
    for (int32_t y = 0; y < 2; ++y) {
        for (int32_t x = 0; x < 4; ++x)
            message += x < 2 ? std::string("\xff\x00\x00\xff", size) : std::string("\x00\x00\xff\xff", size);
        for (size_t i = 0; i < padding; ++i)
            message += i % 4 == 1 ? '\xff' : '\x00';
    }
    return message;
}

enum class Colour { Red, Blue, Clear, Other };

Colour ColourAt(const std::vector<uint8_t>& pixels, int32_t width, int32_t x, int32_t y)
{
    const uint8_t* p = pixels.data() + (static_cast<size_t>(y) * width + x) * 4;
    if (p[0] > 200 && p[1] < 50 && p[2] < 50)
        return Colour::Red;
    if (p[0] < 50 && p[1] < 50 && p[2] > 200)
        return Colour::Blue;
    if (p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0)
        return Colour::Clear;
    return Colour::Other;
}

// Frames of scene `sceneId`'s channel until one shows each colour at its
// place across the middle row (a fraction of the width).
bool ChannelShows(int32_t sceneId, const std::vector<std::pair<double, Colour>>& expected)
{
    FrameChannelReader reader;
    std::vector<uint8_t> pixels;
    return WaitFor([&] {
        if (reader.Width() == 0 && !reader.Open(sceneId))
            return false;
        if (!reader.Read(&pixels, false))
            return false;
        const int32_t width = reader.Width();
        return std::all_of(expected.begin(), expected.end(), [&](const auto& at) {
            const auto x = static_cast<int32_t>(at.first * width);
            return ColourAt(pixels, width, x, reader.Height() / 2) == at.second;
        });
    });
}

// Scene `sceneId` composes at the stream rate from now on.
void StartWatched(int32_t sceneId)
{
    APICommand mainPreview = SceneCommand(APICommand::SCENE_SET_AS_MAIN_PREVIEW, sceneId);
    mainPreview.mutable_scenes(0)->set_is_main_preview(true);
    ASSERT_EQ(Code(mainPreview), APIResponse::SUCCESS);
    ASSERT_EQ(Code(SceneCommand(APICommand::SCENE_START_STREAM, sceneId)), APIResponse::SUCCESS);
}

// The service, out of headless mode as the settings application takes it.
class SceneService : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(service.WaitUntilServing());
        APICommand testing;
        testing.set_command_type(APICommand::SERVICE_DISABLE_HEADLESS_MODE_FOR_TESTING);
        ASSERT_EQ(Code(testing), APIResponse::SUCCESS);
    }

    // Before the service starts: it finds the status images and logs every level.
    const bool prepared
        = (setenv("QVX_SYSTEM_ROOT", QVX_TEST_SYSTEM_ROOT, 1), qvxtest::LogEverything(), true);
    qvxtest::ServiceProcess service;
};

} // namespace

TEST_F(SceneService, LeavingHeadlessModeComposesTheDefaultSceneIntoItsChannel)
{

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

TEST_F(SceneService, ASceneBuiltByCommandComposesItsSourceAndComesBackFromItsFile)
{

    APICommand picture;
    picture.set_command_type(APICommand::INPUT_STREAM_CREATE);
    picture.add_input_streams()->set_id(0);
    picture.mutable_input_streams(0)->set_type(qvxapi::APIInputStream::PICTURE);
    picture.mutable_input_streams(0)->set_frame_buffer(RedBluePicture());
    ASSERT_EQ(Code(picture), APIResponse::SUCCESS);
    ASSERT_EQ(Code(SceneCommand(APICommand::SCENE_CREATE, 1)), APIResponse::SUCCESS);
    APICommand add = SceneCommand(APICommand::SCENE_ADD_INPUT_STREAM, 1);
    add.add_input_streams()->set_id(0);
    const APIResponse added = Send(add);
    ASSERT_EQ(added.response_code(), APIResponse::SUCCESS);
    ASSERT_EQ(added.input_streams_size(), 1);
    StartWatched(1);
    // Half its fitted size in the middle, with nothing around it.
    ASSERT_TRUE(ChannelShows(1, {{0.1, Colour::Clear}, {0.3, Colour::Red}, {0.7, Colour::Blue}}));

    // Filled, the 2:1 picture covers the output's height and overflows its sides.
    ASSERT_EQ(Code(SceneCommand(APICommand::SCENE_SOURCE_FILL_WINDOW, 1)), APIResponse::SUCCESS);
    EXPECT_TRUE(ChannelShows(1, {{0.05, Colour::Red}, {0.95, Colour::Blue}}));
    ASSERT_EQ(Code(SceneCommand(APICommand::SCENE_SOURCE_FLIP_H, 1)), APIResponse::SUCCESS);
    EXPECT_TRUE(ChannelShows(1, {{0.05, Colour::Blue}, {0.95, Colour::Red}}));
    ASSERT_EQ(Code(SceneCommand(APICommand::SCENE_SOURCE_HIDE, 1)), APIResponse::SUCCESS);
    EXPECT_TRUE(ChannelShows(1, {{0.3, Colour::Clear}, {0.7, Colour::Clear}}));
    ASSERT_EQ(Code(SceneCommand(APICommand::SCENE_SOURCE_SHOW, 1)), APIResponse::SUCCESS);
    EXPECT_TRUE(ChannelShows(1, {{0.05, Colour::Blue}, {0.95, Colour::Red}}));

    const APIResponse before = Send(SceneCommand(APICommand::SCENE_GET_DETAILS, 1));
    ASSERT_EQ(before.input_streams_size(), 1);
    APICommand all;
    for (const auto type : {APICommand::SCENE_SAVE, APICommand::SCENE_DESTROY_ALL}) {
        all.set_command_type(type);
        ASSERT_EQ(Code(all), APIResponse::SUCCESS);
    }
    all.set_command_type(APICommand::SCENE_GET_LIST);
    EXPECT_EQ(Send(all).scenes_size(), 0);
    all.set_command_type(APICommand::SCENE_LOAD);
    ASSERT_EQ(Code(all), APIResponse::SUCCESS);

    const APIResponse after = Send(SceneCommand(APICommand::SCENE_GET_DETAILS, 1));
    ASSERT_EQ(after.input_streams_size(), 1);
    const auto& was = before.input_streams(0).frame_modifier();
    const auto& is = after.input_streams(0).frame_modifier();
    EXPECT_EQ(is.crop().SerializeAsString(), was.crop().SerializeAsString());
    EXPECT_NEAR(is.layout().x0(), was.layout().x0(), 1e-9);
    EXPECT_NEAR(is.layout().x1(), was.layout().x1(), 1e-9);
    EXPECT_EQ(is.flip().type(), qvxapi::APIFrameFlip::HORIZONTAL);
    EXPECT_TRUE(is.show());
    StartWatched(1);
    EXPECT_TRUE(ChannelShows(1, {{0.05, Colour::Blue}, {0.95, Colour::Red}}));

    service.Signal(SIGTERM);
    EXPECT_EQ(service.WaitForExit(), 0);
}

TEST_F(SceneService, APictureFedByItsPortShowsInItsSceneAndComesBackFromTheFiles)
{
    APICommand stream;
    stream.add_input_streams()->set_id(0);
    for (const auto type : {APICommand::INPUT_STREAM_CREATE, APICommand::INPUT_STREAM_START_STREAM}) {
        stream.set_command_type(type);
        ASSERT_EQ(Code(stream), APIResponse::SUCCESS);
    }
    // As the settings application sends a picture: RGB, its rows padded.
    const std::string port = PortName(PortKind::kInputStream, "0");
    ASSERT_TRUE(WaitUntilServed(port, 10s));
    const std::string picture = RedBluePicture(3, 4);
    std::optional<std::vector<uint8_t>> reply;
    ASSERT_EQ(PortTransport::Request(
                  port, 0, reinterpret_cast<const uint8_t*>(picture.data()), picture.size(), &reply),
        PortStatus::Ok);
    ASSERT_TRUE(reply);
    EXPECT_EQ(std::string(reply->begin(), reply->end()), std::string("success", 8));

    ASSERT_EQ(Code(SceneCommand(APICommand::SCENE_CREATE, 1)), APIResponse::SUCCESS);
    APICommand add = SceneCommand(APICommand::SCENE_ADD_INPUT_STREAM, 1);
    add.add_input_streams()->set_id(0);
    ASSERT_EQ(Code(add), APIResponse::SUCCESS);
    StartWatched(1);
    const std::vector<std::pair<double, Colour>> shown
        = {{0.1, Colour::Clear}, {0.3, Colour::Red}, {0.7, Colour::Blue}};
    ASSERT_TRUE(ChannelShows(1, shown));

    // Both kinds of file written, then everything read back from them alone.
    APICommand all;
    for (const auto type : {APICommand::INPUT_STREAM_SAVE, APICommand::SCENE_SAVE,
             APICommand::INPUT_STREAM_LOAD, APICommand::SCENE_LOAD}) {
        all.set_command_type(type);
        ASSERT_EQ(Code(all), APIResponse::SUCCESS) << APICommand::CommandType_Name(type);
    }
    StartWatched(1);
    EXPECT_TRUE(ChannelShows(1, shown));

    service.Signal(SIGTERM);
    EXPECT_EQ(service.WaitForExit(), 0);
}

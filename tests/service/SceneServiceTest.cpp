// The service's main road as a plug-in and the settings application meet it:
// once headless mode ends, the default scene composes into its shared-memory
// frame channel, and a scene built and edited by command shows its sources
// there (a picture sent to an input stream's port among them) and comes back
// from the files.
#include "core/GlobalSettings.h"
#include "core/PortNames.h"
#include "imaging/ColorTable.h"
#include "imaging/Frame.h"
#include "platform/PortTransport.h"
#include "platform/kpxkit/SimControlClient.h"
#include "protobuf/MessageBytes.h"
#include "tests/service/ServiceProcess.h"
#include "tests/support/PeerCommands.h"
#include "tests/support/WaitUntil.h"
#include "tools/FrameChannelReader.h"
#include "tools/PeerClient.h"
#include "tools/TestPeer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;
using qvxapi::APICamera;
using qvxapi::APICommand;
using qvxapi::APIFrameModifier;
using qvxapi::APIInputStream;
using qvxapi::APIResponse;

namespace {

// Each look at the service may be a command to it: a look every 5 ms does.
template <typename Check> bool WaitFor(Check&& check)
{
    return qvxtest::WaitUntil(check, 10s, 5ms);
}

APIResponse Send(const APICommand& command)
{
    APIResponse response;
    EXPECT_TRUE(SendPeerCommand(PortName(PortKind::kCommand), command, &response));
    return response;
}

using qvxtest::SceneCommand;

APIResponse::ResponseCode Code(const APICommand& command)
{
    return Send(command).response_code();
}

std::string Rgba(uint8_t r, uint8_t g, uint8_t b)
{
    return {static_cast<char>(r), static_cast<char>(g), static_cast<char>(b), '\xff'};
}

// A picture as a raw frame message of RGBA or RGB pixels, each pixel coloured
// by its column; each row ends in `padding` green bytes.
std::string Picture(int32_t width, int32_t height, const std::function<std::string(int32_t x)>& colourOf,
    int32_t bytesPerPixel = 4, size_t padding = 0)
{
    std::string message;
    for (const int32_t value : {width, height, bytesPerPixel})
        message.append(reinterpret_cast<const char*>(&value), 4);
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x)
            message += colourOf(x).substr(0, static_cast<size_t>(bytesPerPixel));
        for (size_t i = 0; i < padding; ++i)
            message += i % 4 == 1 ? '\xff' : '\x00';
    }
    return message;
}

// A picture of `width` x `height` pixels of one colour.
std::string Solid(int32_t width, int32_t height, const std::string& rgba)
{
    return Picture(width, height, [&rgba](int32_t) { return rgba; });
}

// A 4 x 2 picture, its left half red and its right half blue.
std::string RedBluePicture(int32_t bytesPerPixel = 4, size_t padding = 0)
{
    return Picture(
        4, 2, [](int32_t x) { return x < 2 ? Rgba(255, 0, 0) : Rgba(0, 0, 255); }, bytesPerPixel, padding);
}

enum class Colour { Red, Green, Blue, Clear, Other };

Colour ColourOf(const uint8_t* p)
{
    if (p[0] > 200 && p[1] < 50 && p[2] < 50)
        return Colour::Red;
    if (p[0] < 50 && p[1] > 200 && p[2] < 50)
        return Colour::Green;
    if (p[0] < 50 && p[1] < 50 && p[2] > 200)
        return Colour::Blue;
    if (p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0)
        return Colour::Clear;
    return Colour::Other;
}

// What one pixel (R, G, B, A) must be.
using PixelCheck = std::function<bool(const uint8_t* rgba)>;

PixelCheck Is(Colour colour)
{
    return [colour](const uint8_t* p) { return ColourOf(p) == colour; };
}

// Any opaque pixel: a live camera's moving bars.
PixelCheck Opaque()
{
    return [](const uint8_t* p) { return p[3] == 255; };
}

// Opaque and within 2 of each channel of `rgb` (red in the low byte).
PixelCheck Near(uint32_t rgb)
{
    return [rgb](const uint8_t* p) {
        for (int channel = 0; channel < 3; ++channel) {
            if (std::abs(static_cast<int>(p[channel]) - static_cast<int>((rgb >> (8 * channel)) & 0xFF)) > 2)
                return false;
        }
        return p[3] == 255;
    };
}

// A place as fractions of the output's width and height.
struct Spot {
    double x;
    double y;
    PixelCheck check;
};

// Frames of scene `sceneId`'s channel until one passes every check.
testing::AssertionResult ChannelShowsAt(int32_t sceneId, const std::vector<Spot>& spots)
{
    FrameChannelReader reader;
    std::vector<uint8_t> pixels;
    const auto at = [&](const Spot& spot) {
        const auto x = static_cast<int32_t>(spot.x * reader.Width());
        const auto y = static_cast<int32_t>(spot.y * reader.Height());
        return pixels.data() + (static_cast<size_t>(y) * reader.Width() + x) * 4;
    };
    const bool shown = WaitFor([&] {
        if (reader.Width() == 0 && !reader.Open(sceneId))
            return false;
        if (!reader.Read(&pixels, false))
            return false;
        return std::all_of(
            spots.begin(), spots.end(), [&](const Spot& spot) { return spot.check(at(spot)); });
    });
    if (shown)
        return testing::AssertionSuccess();
    if (pixels.empty())
        return testing::AssertionFailure() << "no frame of scene " << sceneId;
    std::ostringstream last;
    for (const Spot& spot : spots) {
        const uint8_t* p = at(spot);
        last << " (" << spot.x << ", " << spot.y << ")" << (spot.check(p) ? " ok " : " wrong ") << int(p[0])
             << "," << int(p[1]) << "," << int(p[2]) << "," << int(p[3]);
    }
    return testing::AssertionFailure() << "the last frame:" << last.str();
}

// The same across the middle row.
testing::AssertionResult ChannelShows(int32_t sceneId, const std::vector<std::pair<double, Colour>>& expected)
{
    std::vector<Spot> spots;
    for (const auto& [x, colour] : expected)
        spots.push_back({x, 0.5, Is(colour)});
    return ChannelShowsAt(sceneId, spots);
}

// Every scene saved, destroyed and loaded back: the details of scene
// `sceneId` before and after.
std::pair<APIResponse, APIResponse> SaveDestroyAndLoad(int32_t sceneId)
{
    const APIResponse before = Send(SceneCommand(APICommand::SCENE_GET_DETAILS, sceneId));
    APICommand all;
    for (const auto type : {APICommand::SCENE_SAVE, APICommand::SCENE_DESTROY_ALL}) {
        all.set_command_type(type);
        EXPECT_EQ(Code(all), APIResponse::SUCCESS) << APICommand::CommandType_Name(type);
    }
    all.set_command_type(APICommand::SCENE_GET_LIST);
    EXPECT_EQ(Send(all).scenes_size(), 0);
    all.set_command_type(APICommand::SCENE_LOAD);
    EXPECT_EQ(Code(all), APIResponse::SUCCESS);
    return {before, Send(SceneCommand(APICommand::SCENE_GET_DETAILS, sceneId))};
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
        // Cameras plugged from now on are met by their own connection alone.
        ASSERT_TRUE(qvxtest::LeaveHeadlessMode());
    }

    // Input stream `id` made (of `kind`, when given) and its port served; the port's name.
    std::string StartStream(int32_t id, std::optional<APIInputStream::Type> kind = {})
    {
        APICommand stream;
        stream.add_input_streams()->set_id(id);
        if (kind)
            stream.mutable_input_streams(0)->set_type(*kind);
        for (const auto type : {APICommand::INPUT_STREAM_CREATE, APICommand::INPUT_STREAM_START_STREAM}) {
            stream.set_command_type(type);
            EXPECT_EQ(Code(stream), APIResponse::SUCCESS);
        }
        const std::string port = PortName(PortKind::kInputStream, std::to_string(id));
        EXPECT_TRUE(WaitUntilServed(port, 10s));
        return port;
    }

    // The port's reply to `picture`, or nothing when it did not answer.
    static std::optional<std::vector<uint8_t>> Feed(const std::string& port, const std::string& picture)
    {
        std::optional<std::vector<uint8_t>> reply;
        if (PortTransport::Request(
                port, 0, reinterpret_cast<const uint8_t*>(picture.data()), picture.size(), &reply)
            != PortStatus::Ok)
            return std::nullopt;
        return reply ? reply : std::vector<uint8_t>();
    }

    void CreatePicture(int32_t id, const std::string& frame)
    {
        APICommand picture;
        picture.set_command_type(APICommand::INPUT_STREAM_CREATE);
        picture.add_input_streams()->set_id(id);
        picture.mutable_input_streams(0)->set_type(qvxapi::APIInputStream::PICTURE);
        picture.mutable_input_streams(0)->set_frame_buffer(frame);
        ASSERT_EQ(Code(picture), APIResponse::SUCCESS);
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
    CreatePicture(0, RedBluePicture());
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

    const auto [before, after] = SaveDestroyAndLoad(1);
    ASSERT_EQ(before.input_streams_size(), 1);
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
    const std::string port = StartStream(0);
    // As the settings application sends a picture: RGB, its rows padded.
    const std::optional<std::vector<uint8_t>> reply = Feed(port, RedBluePicture(3, 4));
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

// A peer serving an input stream's port name first once had the start answer
// success and every picture go to it, and the name stayed unserved once it
// left: the start fails with its error line, and the next one, with the name
// free, serves the port, whose picture shows.
TEST_F(SceneService, AStartWhosePortNameIsTakenFailsAndTheNextOneServesIt)
{
    CreatePicture(0, RedBluePicture());
    ASSERT_EQ(Code(SceneCommand(APICommand::SCENE_CREATE, 1)), APIResponse::SUCCESS);
    APICommand add = SceneCommand(APICommand::SCENE_ADD_INPUT_STREAM, 1);
    add.add_input_streams()->set_id(0);
    ASSERT_EQ(Code(add), APIResponse::SUCCESS);
    StartWatched(1);
    const std::string port = PortName(PortKind::kInputStream, "0");
    APICommand start;
    start.set_command_type(APICommand::INPUT_STREAM_START_STREAM);
    start.add_input_streams()->set_id(0);
    {
        TestPeer squatter(port);
        ASSERT_TRUE(squatter.WaitUntilServing(5s));
        APIResponse refused;
        EXPECT_FALSE(SendPeerCommand(PortName(PortKind::kCommand), start, &refused));
        EXPECT_EQ(refused.response_code(), APIResponse::ERROR);
    }
    EXPECT_FALSE(PortTransport::IsServed(port));

    ASSERT_EQ(Code(start), APIResponse::SUCCESS);
    const std::string greenRed
        = Picture(4, 2, [](int32_t x) { return x < 2 ? Rgba(0, 255, 0) : Rgba(255, 0, 0); });
    ASSERT_TRUE(Feed(port, greenRed));
    EXPECT_TRUE(ChannelShows(1, {{0.3, Colour::Green}, {0.7, Colour::Red}}));

    service.Signal(SIGTERM);
    ASSERT_EQ(service.WaitForExit(), 0);
    const std::vector<std::string> texts = qvxtest::ServiceLogTexts();
    const auto count
        = [&texts](const std::string& line) { return std::count(texts.begin(), texts.end(), line); };
    EXPECT_EQ(count("MessagePort::Listen: unable to serve " + port), 1);
    EXPECT_EQ(count("StartInputStream: unable to start input stream"), 1);
    EXPECT_EQ(count("StartInputStream: input stream 0 started"), 1);
}

// Past the first ten pictures, the port receives each into the buffer of one
// gone from the stream's ring: every one shows as it was sent.
TEST_F(SceneService, EachPictureFedShowsAlsoInTheBufferOfAnEarlierOne)
{
    const std::string port = StartStream(0);
    const auto feed = [&port](uint8_t level) {
        return Feed(port, Picture(4, 2, [&](int32_t) {
            return Rgba(level, uint8_t(255 - level), 0);
        })).has_value();
    };
    ASSERT_TRUE(feed(0));
    ASSERT_EQ(Code(SceneCommand(APICommand::SCENE_CREATE, 1)), APIResponse::SUCCESS);
    APICommand add = SceneCommand(APICommand::SCENE_ADD_INPUT_STREAM, 1);
    add.add_input_streams()->set_id(0);
    ASSERT_EQ(Code(add), APIResponse::SUCCESS);
    StartWatched(1);
    for (int picture = 1; picture <= 24; ++picture) {
        const auto level = uint8_t(picture * 10);
        ASSERT_TRUE(feed(level)) << picture;
        ASSERT_TRUE(ChannelShowsAt(1, {{0.5, 0.5, Near(level | uint32_t(255 - level) << 8)}})) << picture;
    }

    service.Signal(SIGTERM);
    EXPECT_EQ(service.WaitForExit(), 0);
}

TEST_F(SceneService, APictureUnderAWatermarkIsWrittenAtEveryPassAndEachNewOneShows)
{
    // The picture is fed through its port; the watermark, sent once, is
    // half-transparent white over the whole picture.
    const std::string port = StartStream(0);
    const auto feed = [&port](uint8_t r, uint8_t g, uint8_t b) {
        return Feed(port, Picture(4, 2, [&](int32_t) { return Rgba(r, g, b); })).has_value();
    };
    ASSERT_TRUE(feed(255, 0, 0));
    APICommand watermark;
    watermark.set_command_type(APICommand::INPUT_STREAM_CREATE);
    watermark.add_input_streams()->set_id(1);
    watermark.mutable_input_streams(0)->set_type(qvxapi::APIInputStream::WATERMARK);
    watermark.mutable_input_streams(0)->set_frame_buffer(
        Picture(4, 2, [](int32_t) { return std::string("\xff\xff\xff\x80", 4); }));
    ASSERT_EQ(Code(watermark), APIResponse::SUCCESS);
    ASSERT_EQ(Code(SceneCommand(APICommand::SCENE_CREATE, 1)), APIResponse::SUCCESS);
    for (const int32_t id : {0, 1}) {
        APICommand add = SceneCommand(APICommand::SCENE_ADD_INPUT_STREAM, 1);
        add.add_input_streams()->set_id(id);
        add.mutable_input_streams(0)->mutable_frame_modifier()->set_z_order(id);
        ASSERT_EQ(Code(add), APIResponse::SUCCESS) << id;
    }
    StartWatched(1);
    // White at 128 over red: (255, 128, 128).
    const Spot middle{0.5, 0.5, Near(0x8080FF)};
    ASSERT_TRUE(ChannelShowsAt(1, {middle}));

    // Nothing fed: the same frame goes on being written, pass after pass.
    FrameChannelReader reader;
    ASSERT_TRUE(reader.Open(1));
    std::vector<uint8_t> first;
    std::vector<uint8_t> later;
    ASSERT_TRUE(reader.Read(&first, false));
    const int32_t firstIndex = reader.LastIndex();
    ASSERT_TRUE(WaitFor([&] { return reader.Read(&later, true) && reader.LastIndex() >= firstIndex + 12; }));
    EXPECT_EQ(later, first);

    // Each new picture shows, also after all those passes.
    ASSERT_TRUE(feed(0, 0, 255));
    EXPECT_TRUE(ChannelShowsAt(1, {{0.5, 0.5, Near(0xFF8080)}}));
    ASSERT_TRUE(feed(255, 0, 0));
    EXPECT_TRUE(ChannelShowsAt(1, {middle}));

    service.Signal(SIGTERM);
    EXPECT_EQ(service.WaitForExit(), 0);
}

// The settings application's whole scene road: two pictures and a camera
// placed, turned, flipped, cropped, hidden, rearranged and recoloured by
// command, saved, destroyed and loaded back, as the scene's channel shows them.
TEST_F(SceneService, ASceneOfPicturesAndACameraIsEditedSavedAndLoadedBack)
{
    TestPeer cameraEvents(PortName(PortKind::kCameraEvent));
    ASSERT_TRUE(cameraEvents.WaitUntilServing(5s));
    kpxsim::ControlRequest plug;
    plug.mutable_plug()->set_model_name("Movrin Zarn R8");
    plug.mutable_plug()->set_serial_number("M1");
    plug.mutable_plug()->set_frame_width(320);
    plug.mutable_plug()->set_frame_height(180);
    kpxsim::ControlReply plugged;
    ASSERT_TRUE(kpxsim::SimControlClient::Request(plug, &plugged) && plugged.ok()) << plugged.error();
    // Held and framed, the camera can be placed.
    ASSERT_TRUE(WaitFor([] {
        APICommand active;
        active.set_command_type(APICommand::CAMERA_GET_ACTIVE_LIST);
        const APIResponse cameras = Send(active);
        return cameras.cameras_size() == 1 && cameras.cameras(0).frame_width() > 0;
    }));

    CreatePicture(0, RedBluePicture());
    CreatePicture(1, Picture(2, 2, [](int32_t) { return Rgba(0, 255, 0); }));
    ASSERT_EQ(Code(SceneCommand(APICommand::SCENE_CREATE, 1)), APIResponse::SUCCESS);
    for (const int32_t id : {0, 1}) {
        APICommand add = SceneCommand(APICommand::SCENE_ADD_INPUT_STREAM, 1);
        add.add_input_streams()->set_id(id);
        add.mutable_input_streams(0)->mutable_frame_modifier()->set_z_order(id);
        ASSERT_EQ(Code(add), APIResponse::SUCCESS) << id;
    }
    // The camera behind both, in the bottom right corner.
    APICommand addCamera = SceneCommand(APICommand::SCENE_ADD_CAMERA, 1);
    APICamera& camera = *addCamera.add_cameras();
    camera.set_model_name("Movrin Zarn R8");
    camera.set_serial_number("M1");
    APIFrameModifier& corner = *camera.mutable_frame_modifier();
    corner.set_z_order(2);
    corner.mutable_layout()->set_x0(0.75);
    corner.mutable_layout()->set_y0(0.75);
    corner.mutable_layout()->set_x1(1.0);
    corner.mutable_layout()->set_y1(1.0);
    corner.mutable_crop()->set_width(320);
    corner.mutable_crop()->set_height(180);
    const APIResponse added = Send(addCamera);
    ASSERT_EQ(added.response_code(), APIResponse::SUCCESS);
    ASSERT_EQ(added.cameras_size(), 1);
    EXPECT_EQ(added.cameras(0).serial_number(), "M1");
    EXPECT_EQ(added.cameras(0).frame_modifier().z_order(), 2);
    StartWatched(1);
    const Spot cameraCorner{0.875, 0.875, Opaque()};
    ASSERT_TRUE(ChannelShowsAt(1,
        {{0.1, 0.5, Is(Colour::Clear)}, {0.3, 0.5, Is(Colour::Red)}, {0.7, 0.5, Is(Colour::Blue)},
            cameraCorner}));

    const auto edit = [](APICommand::CommandType type) { return Code(SceneCommand(type, 1)); };
    // Filled, the red and blue picture covers everything.
    ASSERT_EQ(edit(APICommand::SCENE_SOURCE_FILL_WINDOW), APIResponse::SUCCESS);
    EXPECT_TRUE(ChannelShowsAt(
        1, {{0.05, 0.5, Is(Colour::Red)}, {0.95, 0.5, Is(Colour::Blue)}, {0.875, 0.875, Is(Colour::Blue)}}));
    // A quarter turn clockwise stands it on end, its left half on top.
    ASSERT_EQ(edit(APICommand::SCENE_SOURCE_ROTATE_CW), APIResponse::SUCCESS);
    EXPECT_TRUE(ChannelShowsAt(1,
        {{0.5, 0.1, Is(Colour::Red)}, {0.5, 0.9, Is(Colour::Blue)}, {0.1, 0.5, Is(Colour::Clear)},
            cameraCorner}));
    ASSERT_EQ(edit(APICommand::SCENE_SOURCE_ROTATE_CW), APIResponse::SUCCESS);
    EXPECT_TRUE(ChannelShows(1, {{0.05, Colour::Blue}, {0.95, Colour::Red}}));
    ASSERT_EQ(edit(APICommand::SCENE_SOURCE_FLIP_H), APIResponse::SUCCESS);
    EXPECT_TRUE(ChannelShows(1, {{0.05, Colour::Red}, {0.95, Colour::Blue}}));
    // Cropped to the output's left half: its red half, beside it the green picture and the camera.
    APICommand crop = SceneCommand(APICommand::SCENE_SOURCE_CROP, 1);
    crop.mutable_scenes(0)->set_source_crop_x1(0.5);
    crop.mutable_scenes(0)->set_source_crop_y1(1.0);
    ASSERT_EQ(Code(crop), APIResponse::SUCCESS);
    EXPECT_TRUE(ChannelShowsAt(1,
        {{0.45, 0.5, Is(Colour::Red)}, {0.55, 0.5, Is(Colour::Green)}, {0.9, 0.5, Is(Colour::Clear)},
            cameraCorner}));

    // Hidden, the green picture leaves nothing; shown and brought to the front, it covers the red.
    ASSERT_EQ(Code(SceneCommand(APICommand::SCENE_SOURCE_HIDE, 1, 1)), APIResponse::SUCCESS);
    EXPECT_TRUE(ChannelShows(1, {{0.45, Colour::Red}, {0.55, Colour::Clear}}));
    ASSERT_EQ(Code(SceneCommand(APICommand::SCENE_SOURCE_SHOW, 1, 1)), APIResponse::SUCCESS);
    APICommand rearrange = SceneCommand(APICommand::SCENE_REARRANGE_ZORDER, 1);
    for (const int32_t z : {1, 0, 2})
        rearrange.mutable_scenes(0)->add_rearranged_zorder(z);
    ASSERT_EQ(Code(rearrange), APIResponse::SUCCESS);
    EXPECT_TRUE(ChannelShows(1, {{0.25, Colour::Red}, {0.45, Colour::Green}, {0.55, Colour::Green}}));

    // Half the saturation pales the pictures; where no source lies stays clear.
    APICommand pale = SceneCommand(APICommand::SCENE_SET_PICTURE_SETTINGS, 1);
    pale.mutable_scenes(0)->set_saturation(-50);
    ASSERT_EQ(Code(pale), APIResponse::SUCCESS);
    const KETA::ColorTable paleTable(0.0, 0.0, -0.5, 0.0);
    const std::vector<Spot> paled = {{0.25, 0.5, Near(paleTable.Lookup(0x0000FF))},
        {0.45, 0.5, Near(paleTable.Lookup(0x00FF00))}, {0.9, 0.5, Is(Colour::Clear)}, cameraCorner};
    ASSERT_TRUE(ChannelShowsAt(1, paled));

    const auto [before, after] = SaveDestroyAndLoad(1);
    EXPECT_EQ(before.scenes(0).saturation(), -50);
    EXPECT_EQ(after.scenes(0).saturation(), -50);
    ASSERT_EQ(after.input_streams_size(), 2);
    ASSERT_EQ(after.cameras_size(), 1);
    EXPECT_EQ(after.cameras(0).serial_number(), "M1");
    EXPECT_EQ(after.cameras(0).frame_modifier().z_order(), 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(after.input_streams(i).id(), 1 - i);
        const APIFrameModifier& was = before.input_streams(i).frame_modifier();
        const APIFrameModifier& is = after.input_streams(i).frame_modifier();
        EXPECT_EQ(is.z_order(), i);
        EXPECT_EQ(is.crop().x0(), was.crop().x0()) << i;
        EXPECT_EQ(is.crop().width(), was.crop().width()) << i;
        EXPECT_NEAR(is.crop().tx0(), was.crop().tx0(), 1e-9) << i;
        EXPECT_NEAR(is.crop().tx1(), was.crop().tx1(), 1e-9) << i;
        EXPECT_EQ(is.rotation().type(), was.rotation().type()) << i;
        EXPECT_EQ(is.flip().type(), was.flip().type()) << i;
        EXPECT_TRUE(is.show()) << i;
    }
    StartWatched(1);
    EXPECT_TRUE(ChannelShowsAt(1, paled));
}

// A screen capture that grew while its slot was moved by nothing, beside one
// that stays drawn: the move's rebuild could not draw it at its old size. It
// is placed again at its new size, where it stayed out of the scene
// (transparent) for good.
TEST_F(SceneService, AScreenCaptureMovedWhileItGrewIsPlacedAgainAtItsNewSize)
{
    const std::string colours[] = {Rgba(255, 0, 0), Rgba(0, 0, 255)};
    std::vector<std::string> ports;
    ASSERT_EQ(Code(SceneCommand(APICommand::SCENE_CREATE, 1)), APIResponse::SUCCESS);
    for (const int32_t id : {0, 1}) {
        ports.push_back(StartStream(id, APIInputStream::SCREEN_CAPTURE));
        ASSERT_TRUE(Feed(ports.back(), Solid(64, 36, colours[id])));
        // Side by side, each over half the output.
        APICommand add = SceneCommand(APICommand::SCENE_ADD_INPUT_STREAM, 1);
        add.add_input_streams()->set_id(id);
        APIFrameModifier& half = *add.mutable_input_streams(0)->mutable_frame_modifier();
        half.set_z_order(id);
        half.mutable_layout()->set_x0(0.5 * id);
        half.mutable_layout()->set_x1(0.5 * id + 0.5);
        half.mutable_layout()->set_y1(1.0);
        half.mutable_crop()->set_width(64);
        half.mutable_crop()->set_height(36);
        ASSERT_EQ(Code(add), APIResponse::SUCCESS) << id;
    }
    StartWatched(1);
    ASSERT_TRUE(ChannelShows(1, {{0.25, Colour::Red}, {0.75, Colour::Blue}}));

    ASSERT_TRUE(Feed(ports[0], Solid(96, 54, colours[0])));
    APICommand move = SceneCommand(APICommand::SCENE_SOURCE_MOVE, 1, 0);
    move.mutable_scenes(0)->set_source_move_x(0.0);
    move.mutable_scenes(0)->set_source_move_y(0.0);
    ASSERT_EQ(Code(move), APIResponse::SUCCESS);
    // Placed over its whole new frame, and drawn again.
    const auto cropOf = [](const APIResponse& details, int32_t id) {
        for (const APIInputStream& stream : details.input_streams()) {
            if (stream.id() == id)
                return std::make_pair(
                    stream.frame_modifier().crop().width(), stream.frame_modifier().crop().height());
        }
        return std::make_pair(0, 0);
    };
    EXPECT_TRUE(WaitFor([&] {
        return cropOf(Send(SceneCommand(APICommand::SCENE_GET_DETAILS, 1)), 0) == std::make_pair(96, 54);
    }));
    EXPECT_EQ(cropOf(Send(SceneCommand(APICommand::SCENE_GET_DETAILS, 1)), 1), std::make_pair(64, 36));
    EXPECT_TRUE(ChannelShows(1, {{0.25, Colour::Red}, {0.75, Colour::Blue}}));
}

// Screen captures that keep changing size are placed again at their new size
// without holding the commands: an edit of their scene, and a settings read
// behind it, are answered within a second and a half, where they waited
// 200 ms for each slot while its size settled (32 slots: about 6 s).
TEST_F(SceneService, CommandsAreAnsweredWhileScreenCapturesKeepChangingSize)
{
    // The scene made at the smallest stream size, so that what a command
    // waits for besides a compose (its own rebuild, a save) stays small in
    // the sanitizer trees too.
    APICommand smallest;
    smallest.set_command_type(APICommand::GLOBAL_SETTINGS_SET);
    smallest.mutable_global_settings()->set_stream_size(qvxapi::APIGlobalSettings::W640_H360);
    smallest.mutable_global_settings()->set_log_level(qvxapi::APIGlobalSettings::LOG_LEVEL_DEBUG);
    ASSERT_EQ(Code(smallest), APIResponse::SUCCESS);
    const std::string red = Rgba(255, 0, 0);
    const std::string port = StartStream(0, APIInputStream::SCREEN_CAPTURE);
    ASSERT_TRUE(Feed(port, Solid(256, 144, red)));
    ASSERT_EQ(Code(SceneCommand(APICommand::SCENE_CREATE, 1)), APIResponse::SUCCESS);
    for (int32_t z = 0; z < 32; ++z) {
        APICommand add = SceneCommand(APICommand::SCENE_ADD_INPUT_STREAM, 1);
        add.add_input_streams()->set_id(0);
        add.mutable_input_streams(0)->mutable_frame_modifier()->set_z_order(z);
        ASSERT_EQ(Code(add), APIResponse::SUCCESS) << z;
    }
    StartWatched(1);

    // Nine sizes of the same shape in turn, a new one every few milliseconds:
    // never the size the slots were placed at, and never the same at two
    // looks 20 ms apart.
    std::vector<std::string> sizes;
    for (int32_t k = 4; k <= 12; ++k)
        sizes.push_back(Solid(16 * k, 9 * k, red));
    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
        for (size_t n = 0; feeding; ++n) {
            Feed(port, sizes[n % sizes.size()]);
            std::this_thread::sleep_for(4ms);
        }
    });
    // Past the time a layer that draws nothing takes to count as stale.
    const auto end = std::chrono::steady_clock::now() + 3s;
    const auto timed = [](const APICommand& command) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Code(command), APIResponse::SUCCESS)
            << APICommand::CommandType_Name(command.command_type());
        return std::chrono::steady_clock::now() - start;
    };
    std::chrono::steady_clock::duration slowestGet{};
    std::thread settingsReader([&] {
        APICommand get;
        get.set_command_type(APICommand::GLOBAL_SETTINGS_GET);
        while (std::chrono::steady_clock::now() < end) {
            slowestGet = std::max(slowestGet, timed(get));
            std::this_thread::sleep_for(50ms);
        }
    });
    std::chrono::steady_clock::duration slowestMove{};
    APICommand move = SceneCommand(APICommand::SCENE_SOURCE_MOVE, 1, 0);
    move.mutable_scenes(0)->set_source_move_x(0.0);
    move.mutable_scenes(0)->set_source_move_y(0.0);
    while (std::chrono::steady_clock::now() < end) {
        slowestMove = std::max(slowestMove, timed(move));
        std::this_thread::sleep_for(50ms);
    }
    settingsReader.join();
    feeding = false;
    feeder.join();
    const auto ms
        = [](auto time) { return std::chrono::duration_cast<std::chrono::milliseconds>(time).count(); };
    EXPECT_LT(slowestMove, 1500ms) << ms(slowestMove) << " ms";
    EXPECT_LT(slowestGet, 1500ms) << ms(slowestGet) << " ms";
    // Once the size stays, the capture is drawn again.
    EXPECT_TRUE(ChannelShowsAt(1, {{0.5, 0.5, Is(Colour::Red)}}));
}

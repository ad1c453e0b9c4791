// The scene and scene source commands as the settings application sees them:
// the replies, the scene files "Scene/scene<N>", the sessions of the capture
// devices that scenes show, and the log.
#include "command/APICommandManager.h"
#include "core/Event.h"
#include "core/GlobalSettings.h"
#include "core/SaveFolders.h"
#include "platform/capturesim/SimCaptureControl.h"
#include "platform/kpxkit/KPXKIT.h"
#include "platform/kpxkit/SimControl.h"
#include "protobuf/MessageBytes.h"
#include "tests/CaptureDevice/CaptureDeviceTestSupport.h"
#include "tests/camera/CameraTestSupport.h"
#include "tests/command/CommandCalls.h"
#include "tests/support/FileContents.h"
#include "tests/support/LogTail.h"
#include "tests/support/PeerCommands.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <thread>

using namespace std::chrono_literals;
using qvxapi::APICamera;
using qvxapi::APICommand;
using qvxapi::APIFrameFlip;
using qvxapi::APIFrameModifier;
using qvxapi::APIFrameRotation;
using qvxapi::APIInputStream;
using qvxapi::APIResponse;
using qvxapi::APIScene;
using qvxtest::WaitUntil;

namespace {

// These values feed commands that must be refused. Comparisons with NaN such as less-than are
// false, so a range check that only asks whether a number is too small or too large lets NaN pass;
// it has to be tested apart from the infinities.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Corners x0, y0, x1, y1 as fractions of the output.
struct Corners {
    // Values may lie below 0 or above 1 when a source hangs over the edge of the output: the
    // "fill" case expects y from -1/6 to 7/6.
    double x0, y0, x1, y1;
};

// A 64 x 48 picture (4:3) at z-order 0 of a 1280 x 720 scene starts at half
// its fitted size in the middle.
constexpr Corners kStart = {0.3125, 0.25, 0.6875, 0.75};

using qvxtest::SceneCommand;

// The deltas are fractions of the output, not pixels, and are added to the corners: Move(1, 0.1,
// -0.2) takes the start corner (0.3125, 0.25) to (0.4125, 0.05).
APICommand Move(int32_t sceneId, double dx, double dy)
{
    APICommand command = SceneCommand(APICommand::SCENE_SOURCE_MOVE, sceneId);
    command.mutable_scenes(0)->set_source_move_x(dx);
    command.mutable_scenes(0)->set_source_move_y(dy);
    return command;
}

// The window is given in fractions of the output, not in pixels of the source. With the picture at
// x 0.3125 to 0.6875, a window starting at 0.5 cuts at half the picture's width, which is its
// pixel column 32 of 64.
APICommand Crop(int32_t sceneId, double x0, double y0, double x1, double y1)
{
    APICommand command = SceneCommand(APICommand::SCENE_SOURCE_CROP, sceneId);
    APIScene* scene = command.mutable_scenes(0);
    scene->set_source_crop_x0(x0);
    scene->set_source_crop_y0(y0);
    scene->set_source_crop_x1(x1);
    scene->set_source_crop_y1(y1);
    return command;
}

// The delta is added to the width as a fraction of the output, the height follows by the aspect
// ratio, and the centre stays put. From a start width of 0.375, a delta of 0.375 gives 0.75 by
// 1.0, the same rectangle as "fit"; -0.5 would give a width of -0.125.
APICommand Resize(int32_t sceneId, double dw)
{
    APICommand command = SceneCommand(APICommand::SCENE_SOURCE_RESIZE, sceneId);
    command.mutable_scenes(0)->set_source_resize_delta(dw);
    return command;
}

// Only the z-order of the frame modifier is set. Without a layout the scene chooses the default
// placement, which is what the tests rely on to get back to the start rectangle.
APICommand AddStream(int32_t sceneId, int32_t streamId, int32_t z = 0)
{
    APICommand command = SceneCommand(APICommand::SCENE_ADD_INPUT_STREAM, sceneId);
    APIInputStream* stream = command.add_input_streams();
    stream->set_id(streamId);
    stream->mutable_frame_modifier()->set_z_order(z);
    return command;
}

// The same id goes into both names, which is how a capture device is addressed. Tests that mean a
// maker camera must overwrite the serial number afterwards.
APICommand DeviceCommand(APICommand::CommandType type, int32_t sceneId, const std::string& deviceId)
{
    APICommand command = SceneCommand(type, sceneId);
    APICamera* camera = command.add_cameras();
    camera->set_model_name(deviceId);
    camera->set_serial_number(deviceId);
    return command;
}

// The buffer is three 32-bit integers in the machine's own byte order (width, height and 4 bytes
// per pixel), then the pixels. For 64 x 48 that is 12 + 12288 = 12300 bytes.
std::string RawFrame(int32_t width, int32_t height)
{
    std::string message;
    for (const int32_t value : {width, height, 4})
        message.append(reinterpret_cast<const char*>(&value), 4);
    // The cast comes first so that the whole product is computed as size_t and not as a 32-bit
    // int.
    message.append(static_cast<size_t>(width) * height * 4, '\x7f');
    return message;
}

// Tests use this path to read a scene file, but also to delete it before a step, so that its
// return proves a new write, and to block it with a folder.
std::string ScenePath(int32_t id)
{
    return qvxtest::DataHome() + "/QVXService/Scene/scene" + std::to_string(id);
}

// A scene file holds a serialized APICommand, the same message type that clients send. A parse
// failure marks the test as failed but does not stop it, so the record is returned either way.
APICommand SceneFile(int32_t id)
{
    const std::string bytes = qvxtest::ReadText(ScenePath(id));
    APICommand record;
    EXPECT_TRUE(ParseMessage(record, bytes.data(), bytes.size())) << id;
    return record;
}

void ExpectCorners(
    double x0, double y0, double x1, double y1, const Corners& expected, const std::string& what)
{
    // Corners such as 1/6 have no exact binary form and are reached by different arithmetic on
    // each side, so equality would be too strict. On 1280 pixels this tolerance is still far below
    // one pixel.
    constexpr double kClose = 1e-9;
    EXPECT_NEAR(x0, expected.x0, kClose) << what;
    EXPECT_NEAR(y0, expected.y0, kClose) << what;
    EXPECT_NEAR(x1, expected.x1, kClose) << what;
    EXPECT_NEAR(y1, expected.y1, kClose) << what;
}

// The whole log text has to match, not a part of it, so a message with another number or a missing
// trailing blank does not count.
bool Contains(const std::vector<std::string>& texts, const std::string& text)
{
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// Each test gets its own command manager, running in this process on the simulated camera SDK and
// simulated capture devices. Commands go in as messages and replies come back as messages; effects
// are then checked in the details, in the scene files and in the log.
class SceneCommandsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("QVX_SYSTEM_ROOT", QVX_TEST_SYSTEM_ROOT, 1);
        // The log level is global and one test lowers it, while others match log texts, so it is
        // set anew for each test.
        GlobalSettings::SetLogLevel(4, false);
        GlobalSettings::SetHeadlessMode(false);
        // The expected corners are worked out for this output size: the start width of 0.375
        // stands for 480 of 1280 pixels. With another size the test stops here, as a fatal failure
        // in SetUp skips the test body.
        ASSERT_EQ(GlobalSettings::GetStreamWidth(), 1280);
        ASSERT_EQ(GlobalSettings::GetStreamHeight(), 720);
        // Camera events that nobody serves are not waited for.
        Event::SetRetrySleep([](int32_t) {});
        // The SDK has to be up before the manager that works with its cameras is built; TearDown
        // goes the other way round.
        ASSERT_EQ(KpxInitializeSDK(), KPX_ERR_OK);
        manager = std::make_unique<APICommandManager>(cameratest::FastTiming());
    }
    void TearDown() override
    {
        // The manager goes first, while the simulators and the SDK that it uses are still there.
        // The reset also does no harm when SetUp stopped before creating it, since TearDown runs
        // even then.
        manager.reset();
        kpxsim::SimControl::Reset();
        capturesim::SimCaptureControl::Reset();
        KpxTerminateSDK();
        // The hook is not tied to this fixture, so the test's own function is taken out again.
        Event::SetRetrySleep({});
    }

    APIResponse Call(const APICommand& command) { return qvxtest::Call(*manager, command); }
    APIResponse::ResponseCode Code(const APICommand& command) { return Call(command).response_code(); }
    // This form is for commands that name no scene, such as SCENE_LOAD, SCENE_SAVE and
    // SCENE_DESTROY_ALL.
    APIResponse::ResponseCode Code(APICommand::CommandType type)
    {
        APICommand command;
        command.set_command_type(type);
        return Code(command);
    }

    // Input stream `id`: a still 64 x 48 picture.
    void CreatePicture(int32_t id)
    {
        APICommand command;
        command.set_command_type(APICommand::INPUT_STREAM_CREATE);
        APIInputStream* stream = command.add_input_streams();
        stream->set_id(id);
        stream->set_type(APIInputStream::PICTURE);
        stream->set_frame_buffer(RawFrame(64, 48));
        // A failed ASSERT leaves this helper but not the test that called it, so later steps still
        // run and may fail as a consequence.
        ASSERT_EQ(Code(command), APIResponse::SUCCESS);
    }

    // Scene `sceneId` with picture 0 at z-order 0.
    void SceneWithPicture(int32_t sceneId)
    {
        // The picture is created before the scene is filled, because the add command refers to it
        // by its id alone.
        CreatePicture(0);
        ASSERT_EQ(Code(SceneCommand(APICommand::SCENE_CREATE, sceneId)), APIResponse::SUCCESS);
        ASSERT_EQ(Code(AddStream(sceneId, 0)), APIResponse::SUCCESS);
    }

    // The state is read through a command, just as a client would read it. EXPECT is used because
    // ASSERT cannot be used in a function that returns a value.
    APIResponse Details(int32_t sceneId)
    {
        const APIResponse details = Call(SceneCommand(APICommand::SCENE_GET_DETAILS, sceneId));
        EXPECT_EQ(details.response_code(), APIResponse::SUCCESS);
        return details;
    }

    // A capture device plugged, opened and showing one frame.
    std::string OpenDevice(const std::string& name)
    {
        // Two names are in play: the simulator steps frames by the id returned here, while the
        // device manager and the commands know the device by its name.
        const std::string simId = capturetest::PlugStepped(name, 64, 48);
        CaptureDeviceManager& devices = manager->GetCaptureDeviceManager();
        EXPECT_TRUE(devices.OpenDevice(name));
        devices.WithDevice(name, [](ICaptureDevice& device) { device.StartStreaming(); });
        EXPECT_TRUE(capturesim::SimCaptureControl::StepFrames(simId, 1));
        // The stepped frame need not have arrived when StepFrames returns, so the device is polled
        // until its format has a width. Tests can then add it to a scene with its picture size
        // known.
        EXPECT_TRUE(WaitUntil([&] {
            bool framed = false;
            devices.WithDevice(name, [&](ICaptureDevice& device) { framed = device.GetFormat().width > 0; });
            return framed;
        }));
        return name;
    }

    // The result starts as false and changes only inside the callback, so a device for which the
    // callback is not run counts as closed too.
    bool SessionOpen(const std::string& name)
    {
        bool open = false;
        manager->GetCaptureDeviceManager().WithDevice(
            name, [&](ICaptureDevice& device) { open = device.GetStatus() != CaptureDeviceStatus::Closed; });
        return open;
    }

    std::unique_ptr<APICommandManager> manager;
    // NewTexts hands over what was logged since the previous call. Tests therefore call it once
    // and drop the result right before the step whose messages they check.
    qvxtest::LogTail log;
};

} // namespace

TEST_F(SceneCommandsTest, RefusedCommandsAreInvalidAndChangeNothing)
{
    SceneWithPicture(1);
    // This copy is compared with the file after the refused commands. It must not be empty, or the
    // comparison could hold without any scene having been saved.
    const std::string saved = qvxtest::ReadText(ScenePath(1));
    ASSERT_FALSE(saved.empty());

    APICommand noScene;
    noScene.set_command_type(APICommand::SCENE_GET_DETAILS);
    APICommand longName = SceneCommand(APICommand::SCENE_SET_NAME, 1);
    // One character more than the 4096 that the end of this test shows to be accepted.
    longName.mutable_scenes(0)->set_name(std::string(4097, 'n'));
    APICommand manyZorders = SceneCommand(APICommand::SCENE_REARRANGE_ZORDER, 1);
    // There are 32 z-orders, 0 to 31, so 33 values can never be a valid arrangement.
    for (int32_t i = 0; i < 33; ++i)
        manyZorders.mutable_scenes(0)->add_rearranged_zorder(i);
    APICommand nanPlacement = AddStream(1, 0);
    // Apart from this one corner the command is the add that SceneWithPicture has just made with
    // success, so the NaN is the sole reason to refuse it.
    nanPlacement.mutable_input_streams(0)->mutable_frame_modifier()->mutable_layout()->set_x1(kNaN);
    APICommand noSerial = DeviceCommand(APICommand::SCENE_ADD_CAMERA, 1, "Desk");
    noSerial.mutable_cameras(0)->clear_serial_number();
    APICommand brightness = SceneCommand(APICommand::SCENE_SET_BRIGHTNESS, 1);
    brightness.mutable_scenes(0)->set_brightness(101);
    APICommand hue = SceneCommand(APICommand::SCENE_SET_HUE, 1);
    hue.mutable_scenes(0)->set_hue(-181);
    APICommand allFour = SceneCommand(APICommand::SCENE_SET_PICTURE_SETTINGS, 1);
    // The other three values are left unset, so this shows that one value out of range refuses the
    // whole group.
    allFour.mutable_scenes(0)->set_saturation(-101);
    struct Case {
        const char* name;
        APICommand command;
    };
    // The expected code is ERROR_INVALID_COMMAND in every case. A well-formed command that fails
    // on the state of the scenes, like creating a taken id further down, answers ERROR instead.
    const Case cases[] = {
        {"no scene entry", noScene},
        {"scene id 32", SceneCommand(APICommand::SCENE_CREATE, 32)},
        {"scene id -1", SceneCommand(APICommand::SCENE_DESTROY, -1)},
        {"z-order 32", SceneCommand(APICommand::SCENE_SOURCE_FLIP_H, 1, 32)},
        {"move by NaN", Move(1, kNaN, 0.0)},
        {"move by infinity", Move(1, 0.0, -kInf)},
        {"crop to NaN", Crop(1, 0.0, 0.0, kNaN, 1.0)},
        {"crop from -infinity", Crop(1, -kInf, 0.0, 1.0, 1.0)},
        {"resize by NaN", Resize(1, kNaN)},
        {"resize by infinity", Resize(1, kInf)},
        {"add with a NaN placement", nanPlacement},
        {"add stream 32", AddStream(1, 32)},
        {"add without a stream", SceneCommand(APICommand::SCENE_ADD_INPUT_STREAM, 1)},
        {"remove stream -1",
            [] {
                // Adding and removing a stream use the same message layout, so the add command is
                // built and only its type is exchanged.
                APICommand command = AddStream(1, -1);
                command.set_command_type(APICommand::SCENE_REMOVE_INPUT_STREAM);
                return command;
            }()},
        {"add a camera without a serial number", noSerial},
        {"add without a camera", SceneCommand(APICommand::SCENE_ADD_CAMERA, 1)},
        {"name over 4 KiB", longName},
        {"33 z-order values", manyZorders},
        {"brightness 101", brightness},
        {"hue -181", hue},
        {"saturation -101 among four", allFour},
    };
    // Drops the messages of the setup, so that the texts read after the loop come from the refused
    // commands.
    log.NewTexts();
    for (const Case& c : cases)
        EXPECT_EQ(Code(c.command), APIResponse::ERROR_INVALID_COMMAND) << c.name;
    EXPECT_EQ(qvxtest::ReadText(ScenePath(1)), saved);
    EXPECT_FALSE(std::filesystem::exists(ScenePath(32)));
    const auto texts = log.NewTexts();
    // The count is logged, never the values a peer sent.
    EXPECT_TRUE(Contains(texts, "ValidateScene: too many z-order values (33)"));
    EXPECT_TRUE(Contains(texts, "SetSceneHue: invalid hue value -181"));

    // A taken id: the scene and its file stay as they were.
    EXPECT_EQ(Code(SceneCommand(APICommand::SCENE_CREATE, 1)), APIResponse::ERROR);
    EXPECT_EQ(qvxtest::ReadText(ScenePath(1)), saved);
    EXPECT_EQ(Details(1).input_streams_size(), 1);

    // The limits themselves pass.
    APICommand fullName = SceneCommand(APICommand::SCENE_SET_NAME, 1);
    fullName.mutable_scenes(0)->set_name(std::string(4096, 'n'));
    EXPECT_EQ(Code(fullName), APIResponse::SUCCESS);
    // The length is read from the file, which shows that the longest allowed name is also saved
    // without being cut.
    EXPECT_EQ(SceneFile(1).scenes(0).name().size(), 4096u);
}

TEST_F(SceneCommandsTest, SourceEditsPlaceTheSourceInTheReplyAndTheSceneFile)
{
    SceneWithPicture(1);
    const auto command = [](APICommand::CommandType type) { return SceneCommand(type, 1); };
    struct Case {
        const char* name;
        // The edits run in order on a freshly placed picture, and the checks look at the reply to
        // the last one. "Uncrop" needs two, since there must be a crop to undo.
        std::vector<APICommand> edits;
        Corners target; // the visible part: the reply's crop tX0 .. tY1 and the file's layout
        Corners whole; // where the uncropped frame lies: the reply's layout
        // In contrast to the corners, these are pixels of the source: the whole 64 x 48 picture is
        // 0, 0, 64, 48.
        int32_t cropX0, cropY0, cropWidth, cropHeight;
    };
    // A 4:3 picture 720 pixels high is 960 wide, or 0.75 of 1280, which leaves 0.125 on either
    // side. "Fill" takes the full width instead: 1280 wide is 960 high, 4/3 of the output, so 1/6
    // hangs over at the top and at the bottom.
    const Corners fit = {0.125, 0.0, 0.875, 1.0};
    // Turned, the rectangle keeps its size in output pixels with its sides exchanged.
    const Corners turned = {0.359375, 1.0 / 6, 0.640625, 5.0 / 6};
    // The start rectangle is 480 x 360 pixels. Turned it is 360 x 480: 0.28125 wide and 2/3 high.
    // The original size is 64/1280 = 0.05 by 48/720 = 1/15. A move by -0.68 leaves the right edge
    // at 0.0075, still inside, so it is applied; a move by 2 leaves nothing visible. The crop
    // window -3 to 0.5 is cut to the output and meets the picture from y 0.25 to 0.5, its upper 24
    // rows. A window from 0.9 misses a picture that ends at 0.6875. Edits that are not applied
    // still answer SUCCESS.
    const Case cases[] = {
        {"fill", {command(APICommand::SCENE_SOURCE_FILL_WINDOW)}, {0, -1.0 / 6, 1, 7.0 / 6},
            {0, -1.0 / 6, 1, 7.0 / 6}, 0, 0, 64, 48},
        {"fit", {command(APICommand::SCENE_SOURCE_FIT_TO_WINDOW)}, fit, fit, 0, 0, 64, 48},
        {"original size", {command(APICommand::SCENE_SOURCE_ORIGINAL_SIZE)},
            {0.475, 0.5 - 1.0 / 30, 0.525, 0.5 + 1.0 / 30}, {0.475, 0.5 - 1.0 / 30, 0.525, 0.5 + 1.0 / 30}, 0,
            0, 64, 48},
        {"move", {Move(1, 0.1, -0.2)}, {0.4125, 0.05, 0.7875, 0.55}, {0.4125, 0.05, 0.7875, 0.55}, 0, 0, 64,
            48},
        {"move leaving a sliver", {Move(1, -0.68, 0)}, {-0.3675, 0.25, 0.0075, 0.75},
            {-0.3675, 0.25, 0.0075, 0.75}, 0, 0, 64, 48},
        {"move wholly outside is not applied", {Move(1, 2, 0)}, kStart, kStart, 0, 0, 64, 48},
        {"resize about the centre", {Resize(1, 0.375)}, fit, fit, 0, 0, 64, 48},
        {"resize below nothing is not applied", {Resize(1, -0.5)}, kStart, kStart, 0, 0, 64, 48},
        {"rotate", {command(APICommand::SCENE_SOURCE_ROTATE_CW)}, turned, turned, 0, 0, 64, 48},
        {"flip keeps the target", {command(APICommand::SCENE_SOURCE_FLIP_V)}, kStart, kStart, 0, 0, 64, 48},
        {"crop to the right half", {Crop(1, 0.5, 0, 1, 1)}, {0.5, 0.25, 0.6875, 0.75}, kStart, 32, 0, 32, 48},
        {"crop window clamped to the output", {Crop(1, -3, -3, 5, 0.5)}, {0.3125, 0.25, 0.6875, 0.5}, kStart,
            0, 0, 64, 24},
        {"crop of nothing visible is not applied", {Crop(1, 0.9, 0, 1, 1)}, kStart, kStart, 0, 0, 64, 48},
        {"uncrop restores the whole frame",
            {Crop(1, 0.5, 0.5, 1, 1), command(APICommand::SCENE_SOURCE_UNCROP)}, kStart, kStart, 0, 0, 64,
            48},
    };
    for (const Case& c : cases) {
        // Added again at z-order 0, the picture starts from its default placement.
        ASSERT_EQ(Code(AddStream(1, 0)), APIResponse::SUCCESS) << c.name;
        APIResponse reply;
        for (const APICommand& edit : c.edits) {
            // Each edit must succeed, but its reply is overwritten by the next, so the one left
            // after the loop describes the final state.
            reply = Call(edit);
            ASSERT_EQ(reply.response_code(), APIResponse::SUCCESS) << c.name;
        }
        ASSERT_EQ(reply.input_streams_size(), 1) << c.name;
        const APIFrameModifier& replied = reply.input_streams(0).frame_modifier();
        EXPECT_EQ(reply.input_streams(0).id(), 0) << c.name;
        EXPECT_EQ(replied.z_order(), 0) << c.name;
        const auto& crop = replied.crop();
        ExpectCorners(
            crop.tx0(), crop.ty0(), crop.tx1(), crop.ty1(), c.target, std::string(c.name) + ", reply");
        // The reply's layout ignores the crop. After cropping to the right half it still starts at
        // x 0.3125, while the crop's target starts at 0.5.
        const auto& layout = replied.layout();
        ExpectCorners(
            layout.x0(), layout.y0(), layout.x1(), layout.y1(), c.whole, std::string(c.name) + ", whole");
        EXPECT_EQ(crop.x0(), c.cropX0) << c.name;
        EXPECT_EQ(crop.y0(), c.cropY0) << c.name;
        EXPECT_EQ(crop.width(), c.cropWidth) << c.name;
        EXPECT_EQ(crop.height(), c.cropHeight) << c.name;

        // The file is read at once, without polling, so an edit must have saved the scene before
        // it answers.
        const APICommand file = SceneFile(1);
        ASSERT_EQ(file.input_streams_size(), 1) << c.name;
        const APIFrameModifier& saved = file.input_streams(0).frame_modifier();
        // The file's layout is the visible part, unlike the layout in the reply: for the right
        // half it starts at 0.5, not at 0.3125. A client and the loader must not treat the two as
        // the same value.
        const auto& savedLayout = saved.layout();
        ExpectCorners(savedLayout.x0(), savedLayout.y0(), savedLayout.x1(), savedLayout.y1(), c.target,
            std::string(c.name) + ", file");
        EXPECT_EQ(saved.crop().x0(), c.cropX0) << c.name;
        EXPECT_EQ(saved.crop().width(), c.cropWidth) << c.name;
    }
}

TEST_F(SceneCommandsTest, EditsOfEmptySlotsShowAndHideAnswerWithoutASource)
{
    SceneWithPicture(1);
    const std::string saved = qvxtest::ReadText(ScenePath(1));
    // With the old file gone, finding it again proves a new write, and the equal contents prove
    // that nothing in the scene changed.
    std::filesystem::remove(ScenePath(1));
    // An empty slot: nothing to edit, but the file is written again all the same.
    const APIResponse empty = Call(SceneCommand(APICommand::SCENE_SOURCE_FIT_TO_WINDOW, 1, 5));
    EXPECT_EQ(empty.response_code(), APIResponse::SUCCESS);
    EXPECT_EQ(empty.input_streams_size() + empty.cameras_size(), 0);
    EXPECT_EQ(qvxtest::ReadText(ScenePath(1)), saved);

    const APIResponse hidden = Call(SceneCommand(APICommand::SCENE_SOURCE_HIDE, 1));
    EXPECT_EQ(hidden.response_code(), APIResponse::SUCCESS);
    // Hiding answers without the source, so the new state has to be read from the details and from
    // the file.
    EXPECT_EQ(hidden.input_streams_size(), 0);
    APIResponse details = Details(1);
    ASSERT_EQ(details.input_streams_size(), 1);
    EXPECT_FALSE(details.input_streams(0).frame_modifier().show());
    EXPECT_FALSE(SceneFile(1).input_streams(0).frame_modifier().show());
    // A source added over a hidden one stays hidden.
    ASSERT_EQ(Code(AddStream(1, 0)), APIResponse::SUCCESS);
    EXPECT_FALSE(Details(1).input_streams(0).frame_modifier().show());

    EXPECT_EQ(Code(SceneCommand(APICommand::SCENE_SOURCE_SHOW, 1)), APIResponse::SUCCESS);
    EXPECT_TRUE(Details(1).input_streams(0).frame_modifier().show());

    // Removing an empty slot writes nothing.
    std::filesystem::remove(ScenePath(1));
    // Removing from an empty slot answers SUCCESS like a real removal, so the reply cannot tell
    // the two apart; the missing file does.
    EXPECT_EQ(Code(SceneCommand(APICommand::SCENE_SOURCE_REMOVE, 1, 7)), APIResponse::SUCCESS);
    EXPECT_FALSE(std::filesystem::exists(ScenePath(1)));
    EXPECT_EQ(Code(SceneCommand(APICommand::SCENE_SOURCE_REMOVE, 1)), APIResponse::SUCCESS);
    EXPECT_EQ(Details(1).input_streams_size(), 0);
    // The file was deleted above, so it can only be here because the removal of the real source
    // wrote it.
    EXPECT_EQ(SceneFile(1).input_streams_size(), 0);

    // A missing scene is the member's own warning.
    log.NewTexts();
    // Id 4 is within the allowed range, so the command passes validation and fails later for want
    // of the scene: ERROR, not ERROR_INVALID_COMMAND.
    EXPECT_EQ(Code(SceneCommand(APICommand::SCENE_SOURCE_UNCROP, 4)), APIResponse::ERROR);
    EXPECT_TRUE(Contains(log.NewTexts(), "SourceUncrop: unable to find scene"));
}

TEST_F(SceneCommandsTest, TurnsAndFlipsFollowTheOrientationTable)
{
    SceneWithPicture(1);
    using R = APIFrameRotation;
    using F = APIFrameFlip;
    constexpr auto kCW = APICommand::SCENE_SOURCE_ROTATE_CW;
    constexpr auto kCCW = APICommand::SCENE_SOURCE_ROTATE_CCW;
    constexpr auto kH = APICommand::SCENE_SOURCE_FLIP_H;
    constexpr auto kV = APICommand::SCENE_SOURCE_FLIP_V;
    // The pairs read as a quarter turn counter-clockwise followed by the flip. kCCW alone is DEG90
    // without a flip; kCW is that plus a half turn, hence BOTH. Order matters: for kH then kCW,
    // the turn makes the horizontal flip a vertical one and the half turn makes it horizontal
    // again. For kCW then kH, the flip joins the half turn and leaves VERTICAL.
    struct Case {
        std::vector<APICommand::CommandType> edits;
        R::Type rotation;
        F::Type flip;
    };
    // Only quarter turns are reported: a half turn shows as flip both.
    const Case cases[] = {
        {{kCW}, R::DEG90, F::BOTH},
        {{kCW, kCW}, R::DEG0, F::BOTH},
        {{kCCW}, R::DEG90, F::NONE},
        {{kCW, kCW, kCW, kCW}, R::DEG0, F::NONE},
        {{kCW, kCCW}, R::DEG0, F::NONE},
        {{kH}, R::DEG0, F::HORIZONTAL},
        {{kH, kV}, R::DEG0, F::BOTH},
        {{kV, kCW}, R::DEG90, F::VERTICAL},
        {{kCW, kH}, R::DEG90, F::VERTICAL},
        {{kH, kCW}, R::DEG90, F::HORIZONTAL},
    };
    for (const Case& c : cases) {
        // The loop variable refers into the array, so its distance from the start is the index of
        // the case.
        const std::string name = "case " + std::to_string(&c - cases);
        // Adding the picture again clears the turns and flips of the case before, so each case
        // starts upright.
        ASSERT_EQ(Code(AddStream(1, 0)), APIResponse::SUCCESS);
        APIResponse reply;
        for (const auto type : c.edits)
            reply = Call(SceneCommand(type, 1));
        ASSERT_EQ(reply.input_streams_size(), 1) << name;
        const APIFrameModifier& replied = reply.input_streams(0).frame_modifier();
        EXPECT_EQ(replied.rotation().type(), c.rotation) << name;
        EXPECT_EQ(replied.flip().type(), c.flip) << name;
        // This is a copy on purpose: SceneFile returns a temporary, and a reference into it would
        // dangle after this line.
        const APIFrameModifier saved = SceneFile(1).input_streams(0).frame_modifier();
        EXPECT_EQ(saved.rotation().type(), c.rotation) << name;
        EXPECT_EQ(saved.flip().type(), c.flip) << name;
        // After an even number of quarter turns the rectangle must be exactly where it began,
        // however often its sides were exchanged on the way. After an odd number the sides stay
        // exchanged.
        if (c.rotation == R::DEG0) {
            const auto& crop = replied.crop();
            ExpectCorners(crop.tx0(), crop.ty0(), crop.tx1(), crop.ty1(), kStart, name + " comes back");
        }
    }
}

TEST_F(SceneCommandsTest, RearrangeMovesSourcesOrRefusesWithoutChange)
{
    CreatePicture(0);
    CreatePicture(1);
    ASSERT_EQ(Code(SceneCommand(APICommand::SCENE_CREATE, 1)), APIResponse::SUCCESS);
    // The slots have gaps on purpose: a rearrangement takes one value for each source, not one for
    // each slot.
    ASSERT_EQ(Code(AddStream(1, 0, 5)), APIResponse::SUCCESS);
    ASSERT_EQ(Code(AddStream(1, 1, 9)), APIResponse::SUCCESS);
    ASSERT_EQ(Code(SceneCommand(APICommand::SCENE_CREATE, 0)), APIResponse::SUCCESS);
    ASSERT_EQ(Code(AddStream(0, 0, 2)), APIResponse::SUCCESS);
    const auto rearrange = [](int32_t sceneId, std::vector<int32_t> values) {
        APICommand command = SceneCommand(APICommand::SCENE_REARRANGE_ZORDER, sceneId);
        for (const int32_t value : values)
            command.mutable_scenes(0)->add_rearranged_zorder(value);
        return command;
    };
    struct Case {
        const char* name;
        APICommand command;
        const char* why;
    };
    // These commands pass validation and are refused by the scene itself, so the code is ERROR.
    // The value 31 is within the general range and is refused because the scene is number 0.
    const Case cases[] = {
        {"no values", rearrange(1, {}), "Scene::RearrangeZorder: no input"},
        {"fewer values than sources", rearrange(1, {3}),
            "Scene::RearrangeZorder: input size doesn't match number of sources"},
        {"z-order 32", rearrange(1, {3, 32}), "Scene::RearrangeZorder: input out of range"},
        {"negative z-order", rearrange(1, {-1, 3}), "Scene::RearrangeZorder: input out of range"},
        {"twice the same", rearrange(1, {3, 3}), "Scene::RearrangeZorder: duplicate input"},
        // The default scene's top slot is kept for maker cameras.
        {"a picture to the top of the default scene", rearrange(0, {31}),
            "Scene::RearrangeZorder: input out of range"},
    };
    const std::string saved1 = qvxtest::ReadText(ScenePath(1));
    const std::string saved0 = qvxtest::ReadText(ScenePath(0));
    log.NewTexts();
    for (const Case& c : cases) {
        EXPECT_EQ(Code(c.command), APIResponse::ERROR) << c.name;
        // The log is read once per case, so that each reason is matched with the command that
        // caused it.
        const auto texts = log.NewTexts();
        EXPECT_TRUE(Contains(texts, c.why)) << c.name;
        EXPECT_TRUE(Contains(texts, "RearrangeZorder: error re-arranging z-order")) << c.name;
        // An empty list still logs its input line, with nothing after the colon and the blank.
        if (c.command.scenes(0).rearranged_zorder().empty()) {
            EXPECT_TRUE(Contains(texts, "RearrangeZorder: input: "));
        }
    }
    EXPECT_EQ(qvxtest::ReadText(ScenePath(1)), saved1);
    EXPECT_EQ(qvxtest::ReadText(ScenePath(0)), saved0);
    EXPECT_EQ(Details(0).input_streams(0).frame_modifier().z_order(), 2);

    // The lowest slot takes the first value.
    ASSERT_EQ(Code(rearrange(1, {3, 0})), APIResponse::SUCCESS);
    // Slot 5 is the lower one and goes to 3, slot 9 goes to 0. The values are logged in the order
    // given, each followed by a blank, so the text ends with one.
    EXPECT_TRUE(Contains(log.NewTexts(), "RearrangeZorder: input: 3 0 "));
    const APIResponse details = Details(1);
    ASSERT_EQ(details.input_streams_size(), 2);
    // Sources are listed by ascending z-order, not in the order they were added, so stream 1 at
    // z-order 0 now comes before stream 0 at 3.
    EXPECT_EQ(details.input_streams(0).id(), 1);
    EXPECT_EQ(details.input_streams(0).frame_modifier().z_order(), 0);
    EXPECT_EQ(details.input_streams(1).id(), 0);
    EXPECT_EQ(details.input_streams(1).frame_modifier().z_order(), 3);
    const APICommand file = SceneFile(1);
    ASSERT_EQ(file.input_streams_size(), 2);
    EXPECT_EQ(file.input_streams(0).frame_modifier().z_order(), 0);
    EXPECT_EQ(file.input_streams(1).frame_modifier().z_order(), 3);
}

TEST_F(SceneCommandsTest, PictureValuesWithinTheirRangesReachTheScene)
{
    ASSERT_EQ(Code(SceneCommand(APICommand::SCENE_CREATE, 2)), APIResponse::SUCCESS);
    // The setter is passed as a pointer to a member function, so one helper serves brightness,
    // contrast, hue and saturation.
    const auto value
        = [](APICommand::CommandType type, int32_t sceneId, void (APIScene::*set)(int32_t), int32_t v) {
              APICommand command = SceneCommand(type, sceneId);
              (command.mutable_scenes(0)->*set)(v);
              return command;
          };
    struct Case {
        const char* name;
        APICommand command;
        APIResponse::ResponseCode code;
    };
    // The accepted values sit on the limits: 100, -100 and 180. Scene 3 was not created, so values
    // in range for it end in ERROR and not in an invalid command.
    const Case cases[] = {
        {"brightness 100", value(APICommand::SCENE_SET_BRIGHTNESS, 2, &APIScene::set_brightness, 100),
            APIResponse::SUCCESS},
        {"contrast -100", value(APICommand::SCENE_SET_CONTRAST, 2, &APIScene::set_contrast, -100),
            APIResponse::SUCCESS},
        {"hue 180", value(APICommand::SCENE_SET_HUE, 2, &APIScene::set_hue, 180), APIResponse::SUCCESS},
        {"saturation of no scene", value(APICommand::SCENE_SET_SATURATION, 3, &APIScene::set_saturation, 5),
            APIResponse::ERROR},
        {"all four of no scene", SceneCommand(APICommand::SCENE_SET_PICTURE_SETTINGS, 3), APIResponse::ERROR},
    };
    log.NewTexts();
    for (const Case& c : cases)
        EXPECT_EQ(Code(c.command), c.code) << c.name;
    EXPECT_TRUE(Contains(log.NewTexts(), "APICommandManager::SetSceneHue: 180"));
    // SUCCESS does not mean that the values are in the scene yet, so the details are polled until
    // all three show. A check right after the reply could see the old values.
    ASSERT_TRUE(WaitUntil([&] {
        const APIResponse details = Details(2);
        return details.scenes(0).brightness() == 100 && details.scenes(0).contrast() == -100
            && details.scenes(0).hue() == 180;
    }));
    // Saved once applied.
    EXPECT_TRUE(WaitUntil([] { return SceneFile(2).scenes(0).hue() == 180; }));
}

TEST_F(SceneCommandsTest, DescribesScenesAndTheirSources)
{
    SceneWithPicture(1);
    // The size changes after scene 1 was created and before scene 3 is. Scene 1 must keep 1280 x
    // 720 and scene 3 takes the new size.
    ASSERT_TRUE(GlobalSettings::SetStreamSize(1920, 1080, false));
    ASSERT_EQ(Code(SceneCommand(APICommand::SCENE_CREATE, 3)), APIResponse::SUCCESS);
    const std::string device = OpenDevice("Desk Cam");
    APICommand addDevice = DeviceCommand(APICommand::SCENE_ADD_CAMERA, 1, device);
    addDevice.mutable_cameras(0)->mutable_frame_modifier()->set_z_order(4);
    const APIResponse added = Call(addDevice);
    ASSERT_EQ(added.response_code(), APIResponse::SUCCESS);
    ASSERT_EQ(added.cameras_size(), 1);
    EXPECT_EQ(added.cameras(0).frame_modifier().z_order(), 4);
    // The same picture now fills two slots of the scene, 0 and 2, and the details must list it
    // once for each.
    ASSERT_EQ(Code(AddStream(1, 0, 2)), APIResponse::SUCCESS);

    const APIResponse details = Details(1);
    ASSERT_EQ(details.scenes_size(), 1);
    EXPECT_EQ(details.scenes(0).size(), APIScene::W1280_H720);
    // The size is one of the named ones, so the custom fields stay unset instead of repeating it.
    EXPECT_FALSE(details.scenes(0).has_custom_width());
    EXPECT_EQ(details.scenes(0).fps(), APIScene::FPS_30);
    EXPECT_TRUE(details.scenes(0).is_idle());
    // No host reads the scene, and the field is then left out, not sent as false. Clients have to
    // treat a missing field as not active.
    EXPECT_FALSE(details.scenes(0).has_active());
    ASSERT_EQ(details.cameras_size(), 1);
    // A client tells a capture device by its two names being equal.
    EXPECT_EQ(details.cameras(0).model_name(), device);
    EXPECT_EQ(details.cameras(0).serial_number(), device);
    // The connection type is missing from the details, although the scene file does store
    // CAPTURE_DEVICE for such a device.
    EXPECT_FALSE(details.cameras(0).has_connection_type());
    EXPECT_EQ(details.cameras(0).frame_modifier().z_order(), 4);
    ASSERT_EQ(details.input_streams_size(), 2);
    EXPECT_EQ(details.input_streams(0).frame_modifier().z_order(), 0);
    EXPECT_EQ(details.input_streams(1).frame_modifier().z_order(), 2);

    APICommand list;
    list.set_command_type(APICommand::SCENE_GET_LIST);
    const APIResponse listed = Call(list);
    ASSERT_EQ(listed.scenes_size(), 2);
    // The scenes are listed by ascending id, so scene 3 comes second.
    EXPECT_EQ(listed.scenes(1).id(), 3);
    EXPECT_EQ(listed.scenes(1).size(), APIScene::W1920_H1080);
    EXPECT_FALSE(listed.scenes(1).has_custom_height());

    // A camera that is not held: its own warning; without the scene, only the scene's.
    log.NewTexts();
    APICommand camera = DeviceCommand(APICommand::SCENE_ADD_CAMERA, 1, "Movrin Zarn 7");
    // With the two names different, the command no longer describes a capture device but a maker
    // camera.
    camera.mutable_cameras(0)->set_serial_number("0042");
    EXPECT_EQ(Code(camera), APIResponse::ERROR);
    EXPECT_TRUE(Contains(log.NewTexts(), "AddCameraToScene: unable to find camera"));
    camera.mutable_scenes(0)->set_id(9);
    EXPECT_EQ(Code(camera), APIResponse::ERROR);
    const auto texts = log.NewTexts();
    EXPECT_TRUE(Contains(texts, "AddCameraToScene: unable to find scene"));
    // The camera is still unknown, but the scene is looked up first, so the missing scene is the
    // one thing reported.
    EXPECT_FALSE(Contains(texts, "AddCameraToScene: unable to find camera"));
}

// A scene names the hosts that read it; destroying or loading the scenes
// leaves every host without one.
TEST_F(SceneCommandsTest, ScenesNameTheHostsThatReadThem)
{
    for (const int32_t sceneId : {0, 1})
        ASSERT_EQ(Code(SceneCommand(APICommand::SCENE_CREATE, sceneId)), APIResponse::SUCCESS);
    // Created hosts read scene 0 until they are moved.
    for (const auto& [pid, description] : {std::pair{7, "somehost"}, std::pair{8, "otherhost"}})
        ASSERT_EQ(Code(qvxtest::HostCommand(APICommand::STREAM_REQUEST_CREATE, pid, description)),
            APIResponse::SUCCESS);
    // The command is kept in a variable because host 8 has to be attached to scene 1 again after
    // each destroy or load.
    APICommand move = qvxtest::HostCommand(APICommand::STREAM_REQUEST_SET_SCENE, 8);
    move.add_scenes()->set_id(1);
    ASSERT_EQ(Code(move), APIResponse::SUCCESS);
    const auto hosts = [](const APIResponse& details) {
        std::vector<std::pair<int32_t, std::string>> found;
        for (const qvxapi::APIStreamRequest& request : details.stream_requests())
            found.emplace_back(request.host_pid(), request.host_description());
        return found;
    };
    using Hosts = std::vector<std::pair<int32_t, std::string>>;
    const APIResponse zero = Details(0);
    EXPECT_TRUE(zero.scenes(0).active());
    EXPECT_EQ(hosts(zero), (Hosts{{7, "somehost"}}));
    const APIResponse one = Details(1);
    EXPECT_TRUE(one.scenes(0).active());
    EXPECT_EQ(hosts(one), (Hosts{{8, "otherhost"}}));

    // This list is how a client finds hosts without a scene. They stay known to the service after
    // their scene is gone.
    const auto unattached = [&] {
        APICommand available;
        available.set_command_type(APICommand::STREAM_REQUEST_GET_AVAILABLE_LIST);
        return hosts(Call(available));
    };
    // Destroying one scene lets go of its own hosts alone.
    ASSERT_EQ(Code(SceneCommand(APICommand::SCENE_DESTROY, 1)), APIResponse::SUCCESS);
    EXPECT_EQ(unattached(), (Hosts{{8, "otherhost"}}));
    EXPECT_EQ(hosts(Details(0)), (Hosts{{7, "somehost"}}));
    // The scene is made again and host 8 moved back, so that the next step has an attached host in
    // each of two scenes.
    ASSERT_EQ(Code(SceneCommand(APICommand::SCENE_CREATE, 1)), APIResponse::SUCCESS);
    ASSERT_EQ(Code(move), APIResponse::SUCCESS);

    ASSERT_EQ(Code(APICommand::SCENE_DESTROY_ALL), APIResponse::SUCCESS);
    EXPECT_EQ(unattached(), (Hosts{{7, "somehost"}, {8, "otherhost"}}));
    ASSERT_EQ(Code(APICommand::SCENE_LOAD), APIResponse::SUCCESS);
    // Loading does not attach the hosts again, even though host 7 once read scene 0, which is the
    // starting scene for a new host.
    EXPECT_EQ(unattached().size(), 2u);
    ASSERT_EQ(Code(move), APIResponse::SUCCESS);
    EXPECT_EQ(hosts(Details(1)), (Hosts{{8, "otherhost"}}));
    // This time host 8 is attached when the load begins, so the load itself has to let go of it.
    // The first load ran with both hosts already loose.
    ASSERT_EQ(Code(APICommand::SCENE_LOAD), APIResponse::SUCCESS);
    for (const int32_t sceneId : {0, 1}) {
        const APIResponse loaded = Details(sceneId);
        EXPECT_FALSE(loaded.scenes(0).has_active()) << sceneId;
        EXPECT_EQ(loaded.stream_requests_size(), 0) << sceneId;
    }
    EXPECT_EQ(unattached().size(), 2u);
}

TEST_F(SceneCommandsTest, DevicesCloseWhenNoSceneShowsThemAnyMore)
{
    // The three devices differ in how many scenes show them: two, one and none. A session may be
    // closed only when a command takes away the last scene that showed it.
    const std::string shared = OpenDevice("Shared Cam");
    const std::string single = OpenDevice("Single Cam");
    // Open for a reason of its own (a preview), in no scene.
    const std::string idle = OpenDevice("Idle Cam");
    for (const int32_t sceneId : {1, 2, 3})
        ASSERT_EQ(Code(SceneCommand(APICommand::SCENE_CREATE, sceneId)), APIResponse::SUCCESS);
    ASSERT_EQ(Code(DeviceCommand(APICommand::SCENE_ADD_CAMERA, 1, shared)), APIResponse::SUCCESS);
    ASSERT_EQ(Code(DeviceCommand(APICommand::SCENE_ADD_CAMERA, 2, shared)), APIResponse::SUCCESS);
    const std::string devicesFile = GetDeviceSaveDirectory() + "/devices";
    // The file is deleted so that its return shows that adding a device to a scene writes the list
    // of devices, not just the scene file.
    std::filesystem::remove(devicesFile);
    ASSERT_EQ(Code(DeviceCommand(APICommand::SCENE_ADD_CAMERA, 3, single)), APIResponse::SUCCESS);
    EXPECT_TRUE(std::filesystem::exists(devicesFile));
    EXPECT_EQ(SceneFile(3).cameras(0).connection_type(), APICamera::CAPTURE_DEVICE);

    ASSERT_EQ(Code(SceneCommand(APICommand::SCENE_DESTROY, 1)), APIResponse::SUCCESS);
    EXPECT_FALSE(std::filesystem::exists(ScenePath(1)));
    // Scene 2 still shows this device, so destroying scene 1 must not close it. The removal from
    // scene 2 below takes away the last use.
    EXPECT_TRUE(SessionOpen(shared));
    EXPECT_TRUE(SessionOpen(idle));
    ASSERT_EQ(Code(SceneCommand(APICommand::SCENE_SOURCE_REMOVE, 2)), APIResponse::SUCCESS);
    EXPECT_FALSE(SessionOpen(shared));

    // Taking out a device that the scene does not show leaves its session alone.
    ASSERT_EQ(Code(DeviceCommand(APICommand::SCENE_REMOVE_CAMERA, 3, idle)), APIResponse::SUCCESS);
    EXPECT_TRUE(SessionOpen(idle));
    ASSERT_EQ(Code(DeviceCommand(APICommand::SCENE_REMOVE_CAMERA, 3, single)), APIResponse::SUCCESS);
    EXPECT_FALSE(SessionOpen(single));
    EXPECT_EQ(SceneFile(3).cameras_size(), 0);
    ASSERT_EQ(Code(SceneCommand(APICommand::SCENE_DESTROY, 3)), APIResponse::SUCCESS);
    // Scene 3 was already empty when destroyed, so there was nothing to close, least of all a
    // device that it never showed.
    EXPECT_TRUE(SessionOpen(idle));
    EXPECT_EQ(Code(DeviceCommand(APICommand::SCENE_REMOVE_CAMERA, 2, "No Such Cam")), APIResponse::ERROR);
}

TEST_F(SceneCommandsTest, FailedSavesAreReportedOnlyWhereTheCommandIsTheSave)
{
    ASSERT_EQ(Code(SceneCommand(APICommand::SCENE_CREATE, 1)), APIResponse::SUCCESS);
    // A folder where scene 2's file belongs: no file can be put there.
    std::filesystem::create_directories(ScenePath(2));
    log.NewTexts();
    // Creating a scene includes saving it, so the failed save is the result of the command, even
    // though the scene now exists in memory.
    EXPECT_EQ(Code(SceneCommand(APICommand::SCENE_CREATE, 2)), APIResponse::ERROR);
    EXPECT_TRUE(Contains(log.NewTexts(), "CreateScene: unable to save scene"));
    // The scene is kept; a second create of its id fails as taken.
    EXPECT_EQ(Details(2).scenes(0).id(), 2);
    EXPECT_EQ(Code(SceneCommand(APICommand::SCENE_CREATE, 2)), APIResponse::ERROR);

    // The edit is made, and the failed save is logged.
    APICommand name = SceneCommand(APICommand::SCENE_SET_NAME, 2);
    name.mutable_scenes(0)->set_name("Studio");
    // For an edit the save is secondary: the client hears that the change was made, and the
    // failure is left to the log.
    EXPECT_EQ(Code(name), APIResponse::SUCCESS);
    EXPECT_TRUE(Contains(log.NewTexts(), "SceneManager::SaveScene: error opening file"));
    EXPECT_EQ(Details(2).scenes(0).name(), "Studio");

    // Scene 1 was saved when it was created. Without its file, the last check shows that
    // SCENE_SAVE wrote it again and did not stop at scene 2.
    std::filesystem::remove(ScenePath(1));
    EXPECT_EQ(Code(APICommand::SCENE_SAVE), APIResponse::ERROR);
    EXPECT_TRUE(Contains(log.NewTexts(), "SceneManager::SaveScenes: unable to save scene 2"));
    // The other scenes are still saved.
    EXPECT_TRUE(std::filesystem::exists(ScenePath(1)));
}

TEST_F(SceneCommandsTest, DetailsReadWhileAnotherThreadEditsTheScene)
{
    SceneWithPicture(1);
    // The flag is written by one thread and read by the other, so a plain bool would be a data
    // race.
    std::atomic<bool> done{false};
    std::thread editor([&] {
        for (int i = 0; i < 10; ++i) {
            // The return codes are ignored here; the point is that the details stay consistent
            // while commands from two threads meet in one manager.
            Code(SceneCommand(APICommand::SCENE_SOURCE_REMOVE, 1));
            Code(AddStream(1, 0));
        }
        done = true;
    });
    int reads = 0;
    while (!done) {
        const APIResponse details = Details(1);
        // Between the removal and the next add the scene is empty, so none and one are both right
        // answers.
        EXPECT_LE(details.input_streams_size(), 1);
        ++reads;
    }
    // The thread uses the test's locals by reference and has to end before they do; destroying a
    // thread that was not joined would also end the process.
    editor.join();
    EXPECT_GT(reads, 0);
}

// The details read the slots under the scene's own lock: an edit made beside
// the commands, without the operations lock, never shows them a slot half gone.
TEST_F(SceneCommandsTest, DetailsReadWhileTheSceneIsEditedBesideTheCommands)
{
    SceneWithPicture(1);
    Scene* scene = manager->GetSceneManager().GetScene(1);
    ASSERT_NE(scene, nullptr);
    // The pointer is taken before the editor starts and is added again after every removal. This
    // relies on the source outliving its place in the slot: the input stream is not destroyed
    // here.
    IFrameSource* picture = scene->GetLayout(0)->GetSource();
    // The log's lock, taken by both threads at every line, would order them
    // for the thread sanitizer and hide a read without the scene's lock.
    GlobalSettings::SetLogLevel(1, false);
    std::atomic<bool> done{false};
    std::thread editor([&] {
        for (int i = 0; i < 50; ++i) {
            // These calls go straight to the scene, past the command manager, so the scene's own
            // lock is all that orders them against the reader.
            scene->RemoveSource(0);
            scene->AddSource(picture, nullptr, true);
        }
        done = true;
    });
    while (!done) {
        const APIResponse details = Details(1);
        EXPECT_LE(details.input_streams_size(), 1);
        // A source that shows up at all must already carry the right stream id; a half-made entry
        // would show here.
        for (const APIInputStream& stream : details.input_streams())
            EXPECT_EQ(stream.id(), 0);
    }
    editor.join();
    // Puts the global level back to the one SetUp chose.
    GlobalSettings::SetLogLevel(4, false);
}

TEST_F(SceneCommandsTest, MakerCamerasAreSavedWithScenesOtherThanTheDefaultOne)
{
    const std::string model = "Movrin Zarn R8";
    for (const int32_t sceneId : {0, 2})
        ASSERT_EQ(Code(SceneCommand(APICommand::SCENE_CREATE, sceneId)), APIResponse::SUCCESS);
    kpxsim::Camera plugged = kpxsim::SimControl::UsbCamera(model, "S1");
    plugged.set_frame_width(64);
    plugged.set_frame_height(48);
    ASSERT_TRUE(kpxsim::SimControl::Plug(plugged));
    // The camera's first frame places it in the default scene; taken out, it is ours to place.
    ASSERT_TRUE(WaitUntil([&] { return Details(0).cameras_size() == 1; }));
    // Slot 31 is where the default scene keeps a maker camera. It has to be free before the test
    // can add the camera there by command.
    ASSERT_EQ(Code(SceneCommand(APICommand::SCENE_SOURCE_REMOVE, 0, 31)), APIResponse::SUCCESS);
    const std::string camerasFile = qvxtest::DataHome() + "/QVXService/Camera/cameras";
    std::filesystem::remove(ScenePath(0));
    std::filesystem::remove(ScenePath(2));
    // With all three files gone, each one that exists later was written by one of the add commands
    // below.
    std::filesystem::remove(camerasFile);
    const auto addCamera = [&](int32_t sceneId) {
        APICommand command = DeviceCommand(APICommand::SCENE_ADD_CAMERA, sceneId, model);
        // DeviceCommand has put the model into both names; the real serial number makes this a
        // maker camera.
        command.mutable_cameras(0)->set_serial_number("S1");
        command.mutable_cameras(0)->mutable_frame_modifier()->set_z_order(31);
        return Call(command);
    };

    // The reactions find the default scene's camera again: nothing is written.
    const APIResponse inDefault = addCamera(0);
    ASSERT_EQ(inDefault.response_code(), APIResponse::SUCCESS);
    ASSERT_EQ(inDefault.cameras_size(), 1);
    EXPECT_EQ(inDefault.cameras(0).serial_number(), "S1");
    EXPECT_FALSE(std::filesystem::exists(ScenePath(0)));
    EXPECT_FALSE(std::filesystem::exists(camerasFile));

    ASSERT_EQ(addCamera(2).response_code(), APIResponse::SUCCESS);
    // The same command that wrote nothing for scene 0 writes both the list of cameras and the
    // scene file for scene 2.
    EXPECT_TRUE(std::filesystem::exists(camerasFile));
    ASSERT_EQ(SceneFile(2).cameras_size(), 1);
    EXPECT_EQ(SceneFile(2).cameras(0).connection_type(), APICamera::USB);

    // A device at z-order 0 and a picture at 2 beside the camera at 31.
    const std::string device = OpenDevice("Desk Cam");
    ASSERT_EQ(Code(DeviceCommand(APICommand::SCENE_ADD_CAMERA, 2, device)), APIResponse::SUCCESS);
    CreatePicture(0);
    ASSERT_EQ(Code(AddStream(2, 0, 2)), APIResponse::SUCCESS);
    const APIResponse details = Details(2);
    ASSERT_EQ(details.cameras_size(), 2);
    // Devices and maker cameras share one list ordered by z-order: the device at 0 comes first
    // although the camera at 31 was added before it.
    EXPECT_EQ(details.cameras(0).serial_number(), device);
    EXPECT_EQ(details.cameras(0).frame_modifier().z_order(), 0);
    EXPECT_EQ(details.cameras(1).model_name(), model);
    EXPECT_EQ(details.cameras(1).serial_number(), "S1");
    EXPECT_EQ(details.cameras(1).frame_modifier().z_order(), 31);
    ASSERT_EQ(details.input_streams_size(), 1);
    EXPECT_EQ(details.input_streams(0).frame_modifier().z_order(), 2);

    // Taken out of a scene, a maker camera keeps streaming.
    APICommand remove = DeviceCommand(APICommand::SCENE_REMOVE_CAMERA, 2, model);
    remove.mutable_cameras(0)->set_serial_number("S1");
    ASSERT_EQ(Code(remove), APIResponse::SUCCESS);
    // The one left is the capture device at z-order 0; the removal matched the camera by both of
    // its names.
    EXPECT_EQ(Details(2).cameras_size(), 1);
    // The status is asked of the camera manager, because the details of scene 2 no longer list
    // this camera.
    EXPECT_EQ(manager->GetCameraManager().GetCamera(model, "S1")->GetStatus(), CameraStatus::Streaming);
}

// The dispatcher's response rules and the service and global settings commands,
// called the way the command port calls them, and the calls the managers make
// upward.
#include "command/APICommandManager.h"
#include "camera/CameraEvent.h"
#include "command/UpwardCalls.h"
#include "core/Event.h"
#include "core/GlobalSettings.h"
#include "core/KillSwitch.h"
#include "core/Logger.h"
#include "core/Stopwatch.h"
#include "protobuf/MessageBytes.h"
#include "tests/command/CommandCalls.h"
#include "tests/support/FileContents.h"
#include "tests/support/LogTail.h"
#include "tests/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>

using qvxapi::APICommand;
using qvxapi::APIGlobalSettings;
using qvxapi::APIResponse;

namespace {

// Sends commands to an APICommandManager in process and checks the response code together with the
// log lines each one leaves. The fixture holds one manager and one log tail; a test empties the
// tail before a call, so that the next read holds that call's lines alone. GlobalSettings is
// static state that the commands write and the tests read back, so a test first sets the values it
// depends on. The remaining tests follow the paths around the dispatcher: the static instance
// pointer, the event thread, the gate for upward calls and the kill switch.
class CommandManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Settings are static and can outlast a test: CustomStreamSizeNeedsAPositiveCustomSize,
        // for one, ends with level 0 stored. Level 4 is the one GLOBAL_SETTINGS_GET reports as
        // LOG_LEVEL_DEBUG.
        GlobalSettings::SetLogLevel(4, false);
        // ResponseRules ends on a headless row, and headless mode makes the dispatcher refuse
        // commands such as SERVICE_LOAD that other tests expect to reach their handler.
        GlobalSettings::SetHeadlessMode(false);
    }

    // Takes raw bytes, so a test can also send input that does not parse as a command.
    APIResponse Call(const std::string& bytes) { return qvxtest::Call(manager, bytes); }
    APIResponse Call(const APICommand& command) { return qvxtest::Call(manager, command); }

    APIResponse Call(APICommand::CommandType type)
    {
        APICommand command;
        command.set_command_type(type);
        return Call(command);
    }

    // The texts logged since the last call.
    std::vector<std::string> NewLogTexts() { return log.NewTexts(); }

    APICommandManager manager;
    qvxtest::LogTail log;
};

struct DispatchCase {
    const char* name;
    // A row written as a plain literal is copied up to its first zero byte, so a payload with a
    // zero inside would need an explicit length.
    std::string bytes;
    bool headless;
    APIResponse::ResponseCode code;
    const char* logged; // the one line besides "returning response.", or null
};

// Lets a plain number stand in for an enumerator, which the table of refused commands and the row
// for type 150 need.
APICommand::CommandType Type(int value)
{
    return static_cast<APICommand::CommandType>(value);
}

std::string Bytes(APICommand::CommandType type)
{
    APICommand command;
    command.set_command_type(type);
    const std::vector<uint8_t> bytes = SerializeMessage(command);
    // Copying by iterators keeps the full length, zero bytes included.
    return {bytes.begin(), bytes.end()};
}

} // namespace

// The pairs of rows fix the order of the checks. A command without a type logs
// COMMAND_TYPE_UNSPECIFIED normally but the headless line in headless mode, so the headless check
// comes before the type is looked at. GLOBAL_SETTINGS_GET still succeeds there.
TEST_F(CommandManagerTest, ResponseRules)
{
    const char* headlessLine = "invalid command with headless mode enabled";
    const DispatchCase cases[] = {
        {"zero bytes", "", false, APIResponse::ERROR_INVALID_COMMAND, nullptr},
        {"garbage", "\xff\xff\xff", false, APIResponse::ERROR_INVALID_COMMAND, nullptr},
        {"no type", "\x22\x01x", false, APIResponse::ERROR_INVALID_COMMAND,
            "APICommandManager::Callback: COMMAND_TYPE_UNSPECIFIED"},
        {"no type, headless", "\x22\x01x", true, APIResponse::ERROR_INVALID_COMMAND, headlessLine},
        {"type 0", Bytes(APICommand::COMMAND_TYPE_UNSPECIFIED), false, APIResponse::ERROR_INVALID_COMMAND,
            "APICommandManager::Callback: COMMAND_TYPE_UNSPECIFIED"},
        {"type 150", Bytes(Type(150)), false, APIResponse::ERROR_INVALID_COMMAND,
            "APICommandManager::Callback: unrecognized command"},
        {"sent-only type", Bytes(APICommand::STREAM_REQUEST_EVENT), false, APIResponse::ERROR_INVALID_COMMAND,
            "APICommandManager::Callback: unrecognized command"},
        {"proxy type", Bytes(APICommand::PROXY_GET_PID), false, APIResponse::ERROR_INVALID_COMMAND,
            "APICommandManager::Callback: unrecognized command"},
        {"scene list, headless", Bytes(APICommand::SCENE_GET_LIST), true, APIResponse::ERROR_INVALID_COMMAND,
            headlessLine},
        {"load, headless", Bytes(APICommand::SERVICE_LOAD), true, APIResponse::ERROR_INVALID_COMMAND,
            headlessLine},
        {"load", Bytes(APICommand::SERVICE_LOAD), false, APIResponse::SUCCESS,
            "APICommandManager::Callback: SERVICE_LOAD"},
        {"settings, headless", Bytes(APICommand::GLOBAL_SETTINGS_GET), true, APIResponse::SUCCESS,
            "APICommandManager::Callback: GLOBAL_SETTINGS_GET"},
    };
    for (const DispatchCase& c : cases) {
        // Set again for every row, because the mode stays as the row before left it.
        GlobalSettings::SetHeadlessMode(c.headless);
        NewLogTexts();
        EXPECT_EQ(Call(c.bytes).response_code(), c.code) << c.name;
        std::vector<std::string> expected;
        if (c.logged != nullptr)
            expected.push_back(c.logged);
        // Expected last in every row, refused or not; input that does not parse leaves this line
        // alone.
        expected.push_back("APICommandManager::Callback: returning response.");
        // Comparing the whole list also catches an extra line or a changed order, which a search
        // for one line would miss.
        EXPECT_EQ(NewLogTexts(), expected) << c.name;
    }
}

// Every command that has validators, sent without the element its first one
// reads (or with the first passed and the second not): refused by the right
// validator before its handler does anything, so its line is the only one
// between the dispatcher's two.
TEST_F(CommandManagerTest, ValidatedCommandsAreRefusedByTheirValidatorAlone)
{
    const char* kStream = "ValidateStreamRequest: invalid stream request command";
    const char* kCamera = "ValidateCamera: invalid camera command";
    const char* kScene = "ValidateScene: invalid scene command";
    const char* kInput = "ValidateInputStream: invalid input stream command";
    const char* kGlobal = "ValidateGlobalSettings: invalid global settings command";
    // Enough to pass the stream request validator, so that STREAM_REQUEST_SET_SCENE gets as far as
    // its second one, for the scene.
    APICommand host;
    host.add_stream_requests()->set_host_pid(1234);
    // A model name and a serial number satisfy the camera validator; with no scene given, adding
    // or removing the camera is then refused by the scene validator.
    APICommand camera;
    camera.add_cameras()->set_model_name("Movrin Zarn R8");
    camera.mutable_cameras(0)->set_serial_number("S1");
    APICommand stream;
    stream.add_input_streams()->set_id(1);
    // CUSTOM with a height of 900 and no width: the absent width reads as 0, which is not a usable
    // size. An empty command would not do here, since GLOBAL_SETTINGS_SET accepts one and stores
    // the defaults.
    APICommand customZeroWide;
    customZeroWide.mutable_global_settings()->set_stream_size(APIGlobalSettings::CUSTOM);
    customZeroWide.mutable_global_settings()->set_custom_stream_height(900);

    struct Case {
        // An int rather than the enum, because range() counts through the numbers.
        int type;
        APICommand sent;
        const char* refusal;
    };
    // Not const: the loop below writes the command type into each case's own copy of the command.
    std::vector<Case> cases;
    const auto add = [&cases](const std::vector<int>& types, const APICommand& sent, const char* refusal) {
        for (int type : types)
            cases.push_back({type, sent, refusal});
    };
    // Both ends are included. Every number between them is sent, so a range must have no gaps, and
    // a command added to the enum inside one is tested here too and needs the same first
    // validator.
    const auto range = [](int first, int last) {
        std::vector<int> types;
        for (int type = first; type <= last; ++type)
            types.push_back(type);
        return types;
    };
    add({APICommand::STREAM_REQUEST_CREATE, APICommand::STREAM_REQUEST_DESTROY,
            APICommand::STREAM_REQUEST_SET_SCENE, APICommand::STREAM_REQUEST_UNSET_SCENE,
            APICommand::STREAM_REQUEST_START_STREAM, APICommand::STREAM_REQUEST_STOP_STREAM,
            APICommand::STREAM_REQUEST_START_PREVIEW, APICommand::STREAM_REQUEST_STOP_PREVIEW,
            APICommand::STREAM_REQUEST_MUTE, APICommand::STREAM_REQUEST_UNMUTE},
        APICommand(), kStream);
    // The second entry for this type. Sent empty it stops at the stream request validator, and
    // with a host pid it stops at the scene validator, which together show the order of the two.
    add({APICommand::STREAM_REQUEST_SET_SCENE}, host, kScene);
    add({APICommand::CAMERA_OPEN_SESSION, APICommand::CAMERA_CLOSE_SESSION, APICommand::SCENE_ADD_CAMERA,
            APICommand::SCENE_REMOVE_CAMERA},
        APICommand(), kCamera);
    add(range(APICommand::CAMERA_START_STREAM, APICommand::CAMERA_ENABLE_BACKGROUND_BLUR), APICommand(),
        kCamera);
    add({APICommand::SCENE_ADD_CAMERA, APICommand::SCENE_REMOVE_CAMERA}, camera, kScene);
    add({APICommand::SCENE_ADD_INPUT_STREAM, APICommand::SCENE_REMOVE_INPUT_STREAM}, APICommand(), kInput);
    // With an input stream present the first validator passes and the missing scene is what gets
    // refused.
    add({APICommand::SCENE_ADD_INPUT_STREAM, APICommand::SCENE_REMOVE_INPUT_STREAM}, stream, kScene);
    add({APICommand::SCENE_GET_DETAILS, APICommand::SCENE_CREATE, APICommand::SCENE_DESTROY}, APICommand(),
        kScene);
    add(range(APICommand::SCENE_START_STREAM, APICommand::SCENE_REARRANGE_ZORDER), APICommand(), kScene);
    add(range(APICommand::SCENE_SOURCE_FILL_WINDOW, APICommand::SCENE_SOURCE_UNCROP), APICommand(), kScene);
    add({APICommand::INPUT_STREAM_CREATE, APICommand::INPUT_STREAM_DESTROY,
            APICommand::INPUT_STREAM_START_STREAM, APICommand::INPUT_STREAM_STOP_STREAM,
            APICommand::INPUT_STREAM_SET_NAME, APICommand::INPUT_STREAM_SET_DESCRIPTION,
            APICommand::INPUT_STREAM_SET_TYPE},
        APICommand(), kInput);
    add({APICommand::GLOBAL_SETTINGS_SET}, customZeroWide, kGlobal);

    for (Case& c : cases) {
        c.sent.set_command_type(Type(c.type));
        const std::string name = APICommand::CommandType_Name(c.sent.command_type());
        NewLogTexts();
        EXPECT_EQ(Call(c.sent).response_code(), APIResponse::ERROR_INVALID_COMMAND) << name;
        // Exactly three lines: the command's name, the refusal and the closing line. A handler
        // that ran, or a second validator that also complained, would add a fourth.
        EXPECT_EQ(NewLogTexts(),
            (std::vector<std::string>{"APICommandManager::Callback: " + name, c.refusal,
                "APICommandManager::Callback: returning response."}))
            << name;
    }
}

// The command is answered like any other; the request itself shows as a flag that the manager's
// owner can ask for.
TEST_F(CommandManagerTest, ShutdownIsRecorded)
{
    EXPECT_FALSE(manager.IsShutdownRequested());
    EXPECT_EQ(Call(APICommand::SERVICE_SHUTDOWN).response_code(), APIResponse::SUCCESS);
    EXPECT_TRUE(manager.IsShutdownRequested());
}

// Does without the fixture, whose own manager would live through the whole test and could keep
// GetInstance() from ever becoming null.
TEST(CommandManager, KillSwitchReachesTheManagerOnlyWhileItLives)
{
    {
        APICommandManager manager;
        EXPECT_EQ(APICommandManager::GetInstance(), &manager);
        // A static call that finds the manager through the instance pointer; true means there was
        // one to ask.
        EXPECT_TRUE(APICommandManager::RequestShutdownOfInstance());
        EXPECT_TRUE(manager.IsShutdownRequested());
    }
    EXPECT_EQ(APICommandManager::GetInstance(), nullptr);
    // With the manager gone there is nothing to ask, and the call reports that by returning false.
    EXPECT_FALSE(APICommandManager::RequestShutdownOfInstance());
}

// A reaction on the event thread posts events of its own while the manager
// goes away: each is queued or dropped, and the manager's end waits for the
// reaction without a deadlock.
TEST(CommandManager, EventsPostedWhileTheManagerGoesAwayAreQueuedOrDropped)
{
    // Its first Send holds the event thread until the manager has begun to go away, then posts
    // 2000 more events into it. That places the posts inside the manager's end rather than before
    // it.
    struct Posting : Event {
        Posting(APICommandManager& owner, std::atomic<int>& count)
            : manager(owner)
            , sent(count)
        {}
        void Send() override
        {
            ++sent;
            // The limit keeps a manager that never clears its instance pointer from hanging the
            // test run.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (APICommandManager::GetInstance() != nullptr && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            for (int i = 0; i < 2000; ++i)
                manager.PostEvent(std::make_unique<Posting>(manager, sent));
        }
        // A plain reference is enough only because the manager's end waits for a running reaction,
        // so the manager outlives the Send that uses it.
        APICommandManager& manager;
        std::atomic<int>& sent;
    };
    // Declared outside the manager's scope, since the event thread may count here until the
    // manager has ended.
    std::atomic<int> sent{0};
    {
        APICommandManager manager;
        manager.PostEvent(std::make_unique<Posting>(manager, sent));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Waits until the reaction is running. If the scope ended earlier, the event could be
        // dropped unsent and the overlap would never be tested.
        while (sent == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        // Still exactly 1: the first reaction is waiting for the instance pointer to clear and has
        // not posted anything yet.
        ASSERT_EQ(sent, 1);
    }
    EXPECT_EQ(APICommandManager::GetInstance(), nullptr);
}

// What the managers call upward reaches the command manager only once it is
// open; before that each call answers as no command manager would be there:
// nothing reacts and an event is dropped unsent.
TEST_F(CommandManagerTest, UpwardCallsReachTheManagerOnlyWhileOpen)
{
    // Counts sending and destruction apart, which tells the two outcomes from each other: a
    // dropped event raises only gone, a sent one raises both.
    struct Probe : Event {
        Probe(std::atomic<int>& sentCount, std::atomic<int>& goneCount)
            : sent(sentCount)
            , gone(goneCount)
        {}
        ~Probe() override { ++gone; }
        void Send() override { ++sent; }
        std::atomic<int>& sent;
        std::atomic<int>& gone;
    };
    struct Case {
        std::function<void(UpwardCalls&)> call;
        const char* reached; // logged when the call reaches the manager
    };
    const qvxapi::APIFrameModifier placement;
    // Read from the manager itself, as the closed connection would answer 0. The calls below pass
    // it on as the generation they belong to.
    const uint64_t generation = manager.CurrentEventGeneration();
    // Each call is one the manager gives up on early, for want of a default scene or a scene, or
    // one that merely queues an event. The logged line is thus proof of arrival without any camera
    // or device being set up.
    const Case cases[] = {
        {[&](UpwardCalls& c) {
             EXPECT_FALSE(c.HandleCameraDisconnected("Movrin Zarn R8", "S1", generation));
         },
            "APICommandManager::RemoveCameraFromDefaultScene: default scene does not exist"},
        {[&](UpwardCalls& c) {
             EXPECT_FALSE(c.AddCameraToDefaultScene("Movrin Zarn R8", "S1", false, generation));
         },
            "APICommandManager::AddCameraToDefaultScene: default scene does not exist"},
        {[](UpwardCalls& c) { c.OnCaptureDeviceConnected(); }, "AddEvent: device added event queued"},
        {[](UpwardCalls& c) { c.OnCaptureDeviceDisconnected(); }, "AddEvent: device removed event queued"},
        {[&](UpwardCalls& c) { c.AddSavedCameraToScene(nullptr, "Movrin Zarn R8", "S1", placement); },
            "AddCameraToScene: invalid scene"},
        {[&](UpwardCalls& c) { c.AddCaptureDeviceToScene(nullptr, "desk", placement); },
            "AddCaptureDeviceToScene: invalid scene"},
        {[&](UpwardCalls& c) { c.AddSavedInputStreamToScene(nullptr, 3, placement); },
            "AddInputStreamToScene: invalid scene"},
    };
    std::atomic<int> sent{0};
    std::atomic<int> gone{0};
    UpwardCalls calls(manager);
    // Closed comes first, so the same cases run once before and once after Open(), and the
    // counters below add up over both passes.
    for (const bool open : {false, true}) {
        if (open)
            calls.Open();
        for (const Case& c : cases) {
            NewLogTexts();
            c.call(calls);
            const auto texts = NewLogTexts();
            // The line must be absent while closed and appear exactly once when open, so a call
            // passed on twice fails as well.
            EXPECT_EQ(std::count(texts.begin(), texts.end(), c.reached), open ? 1 : 0) << c.reached;
        }
        EXPECT_EQ(calls.CurrentEventGeneration(), open ? generation : 0u);
        // A generation one too high counts as current while closed, and is told apart from the
        // real one only when open.
        EXPECT_EQ(calls.IsEventGenerationCurrent(generation + 1), !open);
        EXPECT_EQ(
            calls.AddCameraStats(CameraEvent(&calls, CameraEventType::FrameSizeChanged, "M", "S", 8, 4)),
            open);
        calls.PostEvent(std::make_unique<Probe>(sent, gone));
        // A dropped event is destroyed before PostEvent returns, so this can be checked without
        // waiting. The open pass hands its event to another thread and is checked after the loop.
        if (!open) {
            EXPECT_EQ(gone, 1);
            EXPECT_EQ(sent, 0);
        }
    }
    // The sender drops the event after sending it: wait for that too, or it
    // would count on a stack this test has left.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Two in all: one event dropped while closed and one sent while open. Send raises sent before
    // the destructor raises gone, so once gone is 2 the count of sent events is final.
    while (gone < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(sent, 1);
    EXPECT_EQ(gone, 2);
    // Closed again, a connection is taken as accepted: nothing is sent for it.
    calls.Close();
    EXPECT_TRUE(calls.HandleCameraConnected(generation));
}

TEST_F(CommandManagerTest, LogMessageIsLoggedExactlyAsReceived)
{
    APICommand command;
    command.set_command_type(APICommand::SERVICE_LOG_MESSAGE);
    command.set_log_message("settings: (user) said \"hi\"");
    NewLogTexts();
    EXPECT_EQ(Call(command).response_code(), APIResponse::SUCCESS);
    const auto texts = NewLogTexts();
    // Searched for as a whole line: no prefix is added, and the quotes, colon and brackets come
    // through unchanged.
    EXPECT_NE(std::find(texts.begin(), texts.end(), "settings: (user) said \"hi\""), texts.end());

    // Not UTF-8: the whole request fails to parse and nothing of it is logged.
    const std::string bad = Bytes(APICommand::SERVICE_LOG_MESSAGE) + "\x22\x02\xc3\x28";
    EXPECT_EQ(Call(bad).response_code(), APIResponse::ERROR_INVALID_COMMAND);
    EXPECT_EQ(NewLogTexts(), std::vector<std::string>{"APICommandManager::Callback: returning response."});
}

// Headless mode answers with a fixed custom size of 1024x576; otherwise the stored size comes back
// as its enumerator and the custom fields are left out.
TEST_F(CommandManagerTest, GetReportsHeadlessSizeOnlyWhileHeadless)
{
    GlobalSettings::SetHeadlessMode(true);
    APIResponse headless = Call(APICommand::GLOBAL_SETTINGS_GET);
    ASSERT_EQ(headless.response_code(), APIResponse::SUCCESS);
    EXPECT_TRUE(headless.global_settings().headlessmodeenabled());
    EXPECT_EQ(headless.global_settings().stream_size(), APIGlobalSettings::CUSTOM);
    EXPECT_EQ(headless.global_settings().custom_stream_width(), 1024);
    EXPECT_EQ(headless.global_settings().custom_stream_height(), 576);

    GlobalSettings::SetHeadlessMode(false);
    GlobalSettings::SetPreviewFps(10, false);
    APIResponse normal = Call(APICommand::GLOBAL_SETTINGS_GET);
    const APIGlobalSettings& settings = normal.global_settings();
    EXPECT_FALSE(settings.headlessmodeenabled());
    // The test does not set the size itself, so it needs 1280x720 to be the stored size when it
    // starts.
    EXPECT_EQ(settings.stream_size(), APIGlobalSettings::W1280_H720);
    // Checks presence, not value: the field must be missing, which a width of 0 would not show.
    EXPECT_FALSE(settings.has_custom_stream_width());
    EXPECT_EQ(settings.preview_fps(), APIGlobalSettings::PREVIEW_FPS_10);
    EXPECT_EQ(settings.log_level(), APIGlobalSettings::LOG_LEVEL_DEBUG);
    EXPECT_EQ(settings.optimization_mode(), APIGlobalSettings::PICTURE_QUALITY);

    // What GET gave, sent back, keeps every value.
    APICommand set;
    set.set_command_type(APICommand::GLOBAL_SETTINGS_SET);
    *set.mutable_global_settings() = settings;
    EXPECT_EQ(Call(set).response_code(), APIResponse::SUCCESS);
    // The round trip for one value: 10 was stored, GET gave PREVIEW_FPS_10, and SET turned that
    // back into 10.
    EXPECT_EQ(GlobalSettings::GetPreviewFps(), 10);
    EXPECT_EQ(GlobalSettings::GetLogLevel(), 4);
}

TEST_F(CommandManagerTest, SetStoresEveryFieldAbsentOnesAsTheirDefault)
{
    // These two start away from their defaults, so a SET that merely skipped absent fields would
    // leave true and 1920x1080 behind and fail below.
    GlobalSettings::SetSyncCameraTimeOnRecord(true, false);
    GlobalSettings::SetStreamSize(1920, 1080, false);
    APICommand command;
    command.set_command_type(APICommand::GLOBAL_SETTINGS_SET);
    command.mutable_global_settings()->set_stream_fps(APIGlobalSettings::FPS_60);
    // Sent although it is not under test: an absent level is stored as 0 like any other default,
    // and the lines compared below are expected at debug level.
    command.mutable_global_settings()->set_log_level(APIGlobalSettings::LOG_LEVEL_DEBUG);
    NewLogTexts();
    EXPECT_EQ(Call(command).response_code(), APIResponse::SUCCESS);

    EXPECT_EQ(GlobalSettings::GetStreamWidth(), 1280);
    EXPECT_EQ(GlobalSettings::GetStreamHeight(), 720);
    EXPECT_EQ(GlobalSettings::GetStreamFps(), 60);
    EXPECT_EQ(GlobalSettings::GetPreviewFps(), 20);
    EXPECT_EQ(GlobalSettings::GetTransition(), 0);
    EXPECT_EQ(GlobalSettings::GetTransitionLength(), 0);
    EXPECT_EQ(GlobalSettings::GetSourceResolution(), 1);
    EXPECT_FALSE(GlobalSettings::GetSyncCameraTimeOnRecord());
    const auto texts = NewLogTexts();
    const std::vector<std::string> expected = {"APICommandManager::Callback: GLOBAL_SETTINGS_SET",
        "SetGlobalSettings: sync camera time on record is disabled",
        "SetGlobalSettings: stream size set to 1280x720", "SetGlobalSettings: stream fps set to 60",
        "SetGlobalSettings: preview fps set to 20", "SetGlobalSettings: stream transition type set to Direct",
        "SetGlobalSettings: stream transition length set to 0",
        "SetGlobalSettings: optimization mode set to PictureQuality",
        "SetGlobalSettings: source resolution set to UseLowResForWiFi",
        "SetGlobalSettings: log level set to Debug", "APICommandManager::Callback: returning response."};
    // The order of the lines counts too, with the log level last among the settings.
    EXPECT_EQ(texts, expected);
    // The settings were saved.
    EXPECT_NE(
        qvxtest::ReadText(qvxtest::DataHome() + "/QVXService/config.plist").find("60"), std::string::npos);
}

// One write of the whole file: a crash between two writes left a file that
// mixed the old and the new command's values.
TEST_F(CommandManagerTest, SetSavesTheFileOnce)
{
    const std::string folder = qvxtest::DataHome() + "/QVXService";
    // A watch can only be placed on a folder that exists, and no earlier test is sure to have
    // saved anything.
    std::filesystem::create_directories(folder);
    // Non-blocking, so the read loop below ends once the queue is empty instead of waiting for
    // another event.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // Both kinds, so that the kernel never merges two renames into one event.
    ASSERT_GE(inotify_add_watch(watch, folder.c_str(), IN_MOVED_FROM | IN_MOVED_TO), 0);
    APICommand command;
    command.set_command_type(APICommand::GLOBAL_SETTINGS_SET);
    command.mutable_global_settings()->set_stream_size(APIGlobalSettings::W1920_H1080);
    command.mutable_global_settings()->set_log_level(APIGlobalSettings::LOG_LEVEL_INFO);
    EXPECT_EQ(Call(command).response_code(), APIResponse::SUCCESS);

    int renames = 0;
    // Room for 64 events with the longest possible name and its closing zero. The alignment is
    // needed because the bytes are read in place as inotify_event.
    alignas(inotify_event) char events[64 * (sizeof(inotify_event) + NAME_MAX + 1)];
    // Nothing waits here for a late event, so the save has to be finished by the time the call has
    // returned.
    for (ssize_t got; (got = read(watch, events, sizeof events)) > 0;) {
        for (char* at = events; at < events + got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            // Adds 1 only for a file renamed to config.plist. The other half of the same rename,
            // IN_MOVED_FROM, and renames of other files add 0.
            renames += (event->mask & IN_MOVED_TO) != 0 && std::strcmp(event->name, "config.plist") == 0;
            // Events differ in size: the header is followed by len bytes of name, padding
            // included, so a fixed step would land inside the next event.
            at += sizeof(inotify_event) + event->len;
        }
    }
    close(watch);
    EXPECT_EQ(renames, 1);
    const std::string saved = qvxtest::ReadText(folder + "/config.plist");
    EXPECT_NE(saved.find("<string>1920</string>"), std::string::npos);
    // LOG_LEVEL_INFO is saved as the number 3, one below the 4 that stands for debug.
    EXPECT_NE(saved.find("<key>LogLevel</key>\n\t<string>3</string>"), std::string::npos);
}

// The lines name what was stored: a refused length keeps the previous one, and the
// frame-rate mode is stored although the getter never reports it.
TEST_F(CommandManagerTest, SetLogsWhatItStored)
{
    // A length that differs from the default 0, so the logged 700 can only be the previous value
    // and neither the refused 20000 nor a reset.
    GlobalSettings::SetTransitionLength(700, false);
    struct Case {
        // A plain function pointer, which works because the lambdas below capture nothing.
        void (*fill)(APIGlobalSettings* settings);
        const char* line;
    };
    const Case cases[] = {
        {[](APIGlobalSettings* settings) { settings->set_transition_length(20000); },
            "SetGlobalSettings: stream transition length set to 700"},
        {[](APIGlobalSettings* settings) { settings->set_optimization_mode(APIGlobalSettings::FRAME_RATE); },
            "SetGlobalSettings: optimization mode set to FrameRate"},
    };
    for (const Case& c : cases) {
        APICommand command;
        command.set_command_type(APICommand::GLOBAL_SETTINGS_SET);
        c.fill(command.mutable_global_settings());
        // Stored like every other field, so the lines are written.
        command.mutable_global_settings()->set_log_level(APIGlobalSettings::LOG_LEVEL_DEBUG);
        NewLogTexts();
        EXPECT_EQ(Call(command).response_code(), APIResponse::SUCCESS) << c.line;
        const auto texts = NewLogTexts();
        EXPECT_NE(std::find(texts.begin(), texts.end(), c.line), texts.end()) << c.line;
    }
    // The result of the second case: its command has no transition length, so the 700 that
    // survived the first case is replaced by the default 0. Swapping the cases would break both
    // this check and the first line.
    EXPECT_EQ(GlobalSettings::GetTransitionLength(), 0);
    EXPECT_EQ(GlobalSettings::GetOptimizationMode(), 0);
}

TEST_F(CommandManagerTest, CustomStreamSizeNeedsAPositiveCustomSize)
{
    // A size that is neither the default nor the one sent, so an unchanged width of 640 shows that
    // the refused command stored nothing.
    GlobalSettings::SetStreamSize(640, 360, false);
    APICommand command;
    command.set_command_type(APICommand::GLOBAL_SETTINGS_SET);
    APIGlobalSettings* settings = command.mutable_global_settings();
    settings->set_stream_size(APIGlobalSettings::CUSTOM);
    settings->set_custom_stream_width(0);
    settings->set_custom_stream_height(900);
    settings->set_log_level(APIGlobalSettings::LOG_LEVEL_DEBUG);
    NewLogTexts();
    EXPECT_EQ(Call(command).response_code(), APIResponse::ERROR_INVALID_COMMAND);
    const auto texts = NewLogTexts();
    EXPECT_NE(
        std::find(texts.begin(), texts.end(), "ValidateGlobalSettings: invalid global settings command"),
        texts.end());
    EXPECT_EQ(GlobalSettings::GetStreamWidth(), 640);

    // Only the width changes, from 0 to 1600, and the command passes. What gets stored is still
    // 1280x720 and not 1600x900: CUSTOM passes the check but does not set the stream size.
    settings->set_custom_stream_width(1600);
    EXPECT_EQ(Call(command).response_code(), APIResponse::SUCCESS);
    EXPECT_EQ(GlobalSettings::GetStreamWidth(), 1280);
    EXPECT_EQ(GlobalSettings::GetStreamHeight(), 720);

    // No settings at all pass, and store the defaults.
    APICommand empty;
    empty.set_command_type(APICommand::GLOBAL_SETTINGS_SET);
    EXPECT_EQ(Call(empty).response_code(), APIResponse::SUCCESS);
    // An absent log level is stored as 0, not kept at the 4 from SetUp.
    EXPECT_EQ(GlobalSettings::GetLogLevel(), 0);
}

TEST_F(CommandManagerTest, TestSwitchesLogAndAreNotSaved)
{
    const std::string config = qvxtest::DataHome() + "/QVXService/config.plist";
    // Removed first, so that finding the file at the end could only mean one of the switches had
    // saved it.
    std::filesystem::remove(config);
    NewLogTexts();
    EXPECT_EQ(
        Call(APICommand::TEST_ENABLE_GAZE_CORRECTION_AVAILABILITY).response_code(), APIResponse::SUCCESS);
    EXPECT_EQ(
        Call(APICommand::TEST_DISABLE_CAMERA_SETTINGS_AVAILABILITY).response_code(), APIResponse::SUCCESS);
    EXPECT_EQ(
        Call(APICommand::TEST_ENABLE_BACKGROUND_BLUR_AVAILABILITY).response_code(), APIResponse::SUCCESS);
    EXPECT_TRUE(GlobalSettings::IsGazeCorrectionAvailable());
    EXPECT_FALSE(GlobalSettings::IsCameraSettingsAvailable());
    EXPECT_TRUE(GlobalSettings::IsBackgroundBlurAvailable());
    const auto texts = NewLogTexts();
    for (const char* line : {"EnableGazeCorrectionAvailability: enabled",
             "EnableCameraSettingsAvailability: disabled", "EnableBackgroundBlurAvailability: enabled"})
        EXPECT_NE(std::find(texts.begin(), texts.end(), line), texts.end()) << line;
    EXPECT_FALSE(std::filesystem::exists(config));
}

// The manager is not headless here, yet the command first enters the mode and then leaves it,
// which is why both lines are expected from one call.
TEST_F(CommandManagerTest, LeavingHeadlessModeFromOutsideItPassesThroughIt)
{
    NewLogTexts();
    EXPECT_EQ(
        Call(APICommand::SERVICE_DISABLE_HEADLESS_MODE_FOR_TESTING).response_code(), APIResponse::SUCCESS);
    EXPECT_FALSE(GlobalSettings::IsHeadlessMode());
    const auto texts = NewLogTexts();
    EXPECT_NE(
        std::find(texts.begin(), texts.end(), "APICommandManager::EnableHeadlessMode: headless mode enabled"),
        texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(),
                  "APICommandManager::DisableHeadlessMode: headless mode disabled"),
        texts.end());
}

// Only the settings application's own command arms the watchdog, which then scans the processes.
TEST_F(CommandManagerTest, OnlyTheSettingsApplicationsLeaveHeadlessCommandArmsTheKillSwitch)
{
    struct Case {
        APICommand::CommandType type;
        bool arms;
    };
    for (const Case c : {Case{APICommand::SERVICE_DISABLE_HEADLESS_MODE_FOR_TESTING, false},
             Case{APICommand::SERVICE_DISABLE_HEADLESS_MODE, true}}) {
        // Declared before the kill switch and therefore destroyed after it, as the hook counts
        // here for as long as the watchdog may run.
        std::atomic<int> scans{0};
        KillSwitch::Hooks hooks;
        // Returns an empty process list; the test only needs to know that a scan took place.
        hooks.listProcesses = [&scans] {
            ++scans;
            return std::vector<std::string>{};
        };
        // A watchdog second passes in about 10 ms.
        hooks.sleep = [](int32_t) { SleepMs(1); };
        KillSwitch killSwitch(std::move(hooks));
        manager.SetKillSwitch(&killSwitch);
        EXPECT_EQ(Call(c.type).response_code(), APIResponse::SUCCESS);
        Stopwatch waited;
        // Stops at the first scan. Where one is expected it may take up to 2000 ms on a slow
        // machine; where none is, 50 ms is the time given for a wrong one to show, several
        // watchdog seconds at this speed.
        while (scans == 0 && waited.ElapsedMs() < (c.arms ? 2000 : 50))
            SleepMs(1);
        EXPECT_EQ(scans > 0, c.arms) << APICommand::CommandType_Name(c.type);
        // The manager outlives this round's kill switch, so its pointer is cleared before the kill
        // switch is destroyed.
        manager.SetKillSwitch(nullptr);
    }
}

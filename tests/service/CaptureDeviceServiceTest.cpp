// The service's capture devices as a person or a test in another process meets
// them: the simulated capture layer's control port while the service runs,
// and its device notices reaching the device manager.
#include "core/PortNames.h"
#include "core/SaveFolders.h"
#include "platform/PortTransport.h"
#include "platform/capturesim/SimCaptureClient.h"
#include "tests/service/ServiceProcess.h"
#include "tests/support/FileContents.h"
#include "tools/PeerClient.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

using namespace std::chrono_literals;
using capturesim::SimCaptureClient;
using qvxapi::APICamera;
using qvxapi::APICommand;
using qvxapi::APIResponse;
using qvxtest::ServiceLogTexts;
using qvxtest::ServiceProcess;

namespace {

// The texts stand in the service's log in this order, within a few seconds.
bool LoggedInOrder(const std::vector<std::string>& expected)
{
    // The deadline is tested only after a search has failed, so the log is searched at least once,
    // and a text that came during the last sleep still counts.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
        // The whole log is read afresh each round and searched from its start, so texts that
        // arrive between rounds are found without keeping a position.
        const auto texts = ServiceLogTexts();
        auto at = texts.begin();
        bool all = true;
        for (const std::string& text : expected) {
            // Each text must equal a whole log text, but others may stand between: {A, B} is found
            // in A, X, B and not in B, A.
            at = std::find(at, texts.end(), text);
            if (at == texts.end()) {
                all = false;
                break;
            }
            // Stepping past the match means a text expected twice needs two entries in the log.
            ++at;
        }
        if (all)
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
}

// The arguments pass through the shell popen starts, so callers quote them as on a command line.
// What comes back is standard output alone, empty when the shell could not be started; the exit
// status is not kept.
std::string RunQvxctl(const std::string& arguments)
{
    std::string command = QVXCTL_PATH;
    command.append(" ").append(arguments);
    // With pclose as its deleter, the pipe is closed and the command waited for on every return; a
    // null pointer is never passed to it.
    std::unique_ptr<FILE, int (*)(FILE*)> qvxctl(popen(command.c_str(), "r"), pclose);
    if (!qvxctl)
        return {};
    std::string printed(4096, '\0');
    // fread blocks until the buffer is full or the output ends, so one call gathers output written
    // in pieces; at most 4096 bytes are kept, and the string shrinks to what was read.
    printed.resize(fread(printed.data(), 1, printed.size(), qvxctl.get()));
    return printed;
}

// Without a device id the command carries no camera entry, as the list, save and headless commands
// here want it. With one, the id goes in as both model name and serial number.
APIResponse Send(APICommand::CommandType type, const std::string& deviceId = {})
{
    APICommand command;
    command.set_command_type(type);
    if (!deviceId.empty()) {
        command.add_cameras()->set_model_name(deviceId);
        command.mutable_cameras(0)->set_serial_number(deviceId);
    }
    APIResponse response;
    SendPeerCommand(PortName(PortKind::kCommand), command, &response);
    return response;
}

// The service, started with the simulated video devices of `scenario`.
std::unique_ptr<ServiceProcess> StartWithDevices(const std::string& scenario)
{
    // The variable is set only around the construction, so the service inherits it and a service
    // started later by this test process does not.
    setenv("QVX_CAPTURE_SCENARIO", qvxtest::WriteScenario("capture.textproto", scenario).c_str(), 1);
    auto service = std::make_unique<ServiceProcess>();
    unsetenv("QVX_CAPTURE_SCENARIO");
    return service;
}

// Takes a request in protobuf text format, such as unplug: "desk". Text that does not parse is
// never sent; either failure comes back as an error in the reply, which callers print when ok() is
// false.
capturesim::ControlReply Control(const std::string& text)
{
    capturesim::ControlRequest request;
    capturesim::ControlReply reply;
    if (!google::protobuf::TextFormat::ParseFromString(text, &request)
        || !SimCaptureClient::Request(request, &reply))
        reply.set_error("not sent: " + text);
    return reply;
}

// The device of that unique id has a running session that frames reached,
// within a few seconds.
bool Streams(const std::string& uniqueId)
{
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        const capturesim::ControlReply listed = Control("list_devices {}");
        for (const capturesim::DeviceState& device : listed.devices()) {
            // Exactly one running session is asked for, so a device left with two after being
            // reopened would not pass.
            if (device.unique_id() == uniqueId && device.running_sessions() == 1
                && device.frames_delivered() > 0)
                return true;
        }
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
}

} // namespace

TEST(Service, CaptureDevicesComingAndGoingReachItsDeviceManager)
{
    qvxtest::LogEverything();
    const auto service = StartWithDevices("devices { name: \"Built-in Cam\" }\n");
    ASSERT_TRUE(service->WaitUntilServing());
    // The control port is waited for separately from the service's own, since both qvxctl and the
    // direct request below need it.
    ASSERT_TRUE(WaitUntilServed(SimCaptureClient::PortName(), 5s));

    // A person plugs a second device with qvxctl, and a test unplugs it.
    const std::string printed = RunQvxctl("capture 'plug { name: \"Desk Cam\" unique_id: \"desk\" }'");
    EXPECT_NE(printed.find("ok: true"), std::string::npos) << printed;
    // The reply to a plug also names the device that was there from the start.
    EXPECT_NE(printed.find("Built-in Cam"), std::string::npos) << printed;
    capturesim::ControlRequest unplug;
    unplug.set_unplug("desk");
    capturesim::ControlReply reply;
    ASSERT_TRUE(SimCaptureClient::Request(unplug, &reply));
    EXPECT_TRUE(reply.ok()) << reply.error();
    EXPECT_TRUE(LoggedInOrder({"capture device manager instantiated", "AddEvent: device added event queued",
        "AddEvent: device removed event queued"}));

    service->Signal(SIGTERM);
    EXPECT_EQ(service->WaitForExit(), 0);
    EXPECT_TRUE(LoggedInOrder({"capture device manager destroyed", "qvx service done"}));
    EXPECT_FALSE(PortTransport::IsServed(SimCaptureClient::PortName()));
}

// The settings application finds a device, opens and streams it, stops it and
// closes it again, all by command.
TEST(Service, ACaptureDeviceIsOpenedStreamedAndClosedByCommand)
{
    const auto service = StartWithDevices("devices { name: \"Desk Cam\" frame_rate: 30 }\n");
    ASSERT_TRUE(service->WaitUntilServing());
    ASSERT_EQ(
        Send(APICommand::SERVICE_DISABLE_HEADLESS_MODE_FOR_TESTING).response_code(), APIResponse::SUCCESS);

    const APIResponse available = Send(APICommand::CAMERA_GET_AVAILABLE_LIST);
    ASSERT_EQ(available.response_code(), APIResponse::SUCCESS);
    ASSERT_EQ(available.cameras_size(), 1);
    EXPECT_EQ(available.cameras(0).connection_type(), APICamera::CAPTURE_DEVICE);
    // The scenario gives no unique id, so the id for the later commands is taken from the list.
    const std::string id = available.cameras(0).model_name();
    EXPECT_EQ(available.cameras(0).serial_number(), id);

    ASSERT_EQ(Send(APICommand::CAMERA_OPEN_SESSION, id).response_code(), APIResponse::SUCCESS);
    ASSERT_EQ(Send(APICommand::CAMERA_START_STREAM, id).response_code(), APIResponse::SUCCESS);
    // Its first frame gives it its size.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    APIResponse active;
    for (;;) {
        active = Send(APICommand::CAMERA_GET_ACTIVE_LIST);
        ASSERT_EQ(active.cameras_size(), 1);
        // Running out of time also leaves the loop; the size checks below then fail the test.
        if (active.cameras(0).frame_width() > 0 || std::chrono::steady_clock::now() > deadline)
            break;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(active.cameras(0).model_name(), id);
    EXPECT_EQ(active.cameras(0).connection_type(), APICamera::CAPTURE_DEVICE);
    EXPECT_EQ(active.cameras(0).frame_width(), 640);
    EXPECT_EQ(active.cameras(0).frame_height(), 480);
    // Held, it is listed once, from the active part.
    EXPECT_EQ(Send(APICommand::CAMERA_GET_AVAILABLE_LIST).cameras_size(), 1);

    EXPECT_EQ(Send(APICommand::CAMERA_STOP_STREAM, id).response_code(), APIResponse::SUCCESS);
    EXPECT_EQ(Send(APICommand::CAMERA_CLOSE_SESSION, id).response_code(), APIResponse::SUCCESS);
    EXPECT_EQ(Send(APICommand::CAMERA_GET_ACTIVE_LIST).cameras_size(), 0);
    EXPECT_EQ(Send(APICommand::CAMERA_START_STREAM, id).response_code(), APIResponse::ERROR);
}

// A streaming device that is unplugged is closed; plugged in again, the
// service opens and streams it again by itself, and a save keeps it with the
// size of its frames.
TEST(Service, AnUnpluggedCaptureDeviceStreamsAgainWhenBackAndIsSaved)
{
    qvxtest::LogEverything();
    // The same description serves the scenario and the later plug, so the device returns under the
    // same unique id.
    const std::string desk = "{ name: \"Desk Cam\" unique_id: \"desk\" frame_rate: 30 }";
    const auto service = StartWithDevices("devices " + desk + "\n");
    ASSERT_TRUE(service->WaitUntilServing());
    ASSERT_EQ(
        Send(APICommand::SERVICE_DISABLE_HEADLESS_MODE_FOR_TESTING).response_code(), APIResponse::SUCCESS);
    ASSERT_EQ(Send(APICommand::CAMERA_OPEN_SESSION, "Desk Cam").response_code(), APIResponse::SUCCESS);
    ASSERT_EQ(Send(APICommand::CAMERA_START_STREAM, "Desk Cam").response_code(), APIResponse::SUCCESS);
    ASSERT_TRUE(Streams("desk"));

    const capturesim::ControlReply unplugged = Control("unplug: \"desk\"");
    ASSERT_TRUE(unplugged.ok()) << unplugged.error();
    // Waiting for the close before plugging in again keeps the old session from satisfying the
    // second Streams check.
    EXPECT_TRUE(LoggedInOrder({"AddEvent: device removed event queued",
        "MacCaptureDevice::CloseSession: session closed successfully"}));
    const capturesim::ControlReply plugged = Control("plug " + desk);
    ASSERT_TRUE(plugged.ok()) << plugged.error();
    // No open or start command was sent since the unplugging, so the session seen here is the
    // service's own doing.
    EXPECT_TRUE(Streams("desk"));

    ASSERT_EQ(Send(APICommand::SERVICE_SAVE).response_code(), APIResponse::SUCCESS);
    APICommand saved;
    ASSERT_TRUE(qvxtest::ParseFile(GetDeviceSaveDirectory() + "/devices", saved));
    // One entry: coming back did not add the device a second time.
    ASSERT_EQ(saved.cameras_size(), 1);
    EXPECT_EQ(saved.cameras(0).model_name(), "Desk Cam");
    EXPECT_EQ(saved.cameras(0).frame_width(), 640);
    EXPECT_EQ(saved.cameras(0).frame_height(), 480);
}

// The service's capture devices as a person or a test in another process meets
// them: the simulated capture layer's control port while the service runs,
// and its device notices reaching the device manager.
#include "platform/PortTransport.h"
#include "platform/capturesim/SimCaptureClient.h"
#include "tests/service/ServiceProcess.h"
#include "tools/PeerClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

using namespace std::chrono_literals;
using capturesim::SimCaptureClient;
using qvxtest::ServiceLogTexts;
using qvxtest::ServiceProcess;

namespace {

// The texts stand in the service's log in this order, within a few seconds.
bool LoggedInOrder(const std::vector<std::string>& expected)
{
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
        const auto texts = ServiceLogTexts();
        auto at = texts.begin();
        bool all = true;
        for (const std::string& text : expected) {
            at = std::find(at, texts.end(), text);
            if (at == texts.end()) {
                all = false;
                break;
            }
            ++at;
        }
        if (all)
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
}

std::string RunQvxctl(const std::string& arguments)
{
    const std::string command = std::string(QVXCTL_PATH) + " " + arguments;
    std::unique_ptr<FILE, int (*)(FILE*)> qvxctl(popen(command.c_str(), "r"), pclose);
    if (!qvxctl)
        return {};
    std::string printed(4096, '\0');
    printed.resize(fread(printed.data(), 1, printed.size(), qvxctl.get()));
    return printed;
}

} // namespace

TEST(Service, CaptureDevicesComingAndGoingReachItsDeviceManager)
{
    qvxtest::LogEverything();
    const std::string scenario
        = qvxtest::WriteScenario("capture.textproto", "devices { name: \"Built-in Cam\" }\n");
    setenv("QVX_CAPTURE_SCENARIO", scenario.c_str(), 1);
    ServiceProcess service;
    unsetenv("QVX_CAPTURE_SCENARIO");
    ASSERT_TRUE(service.WaitUntilServing());
    ASSERT_TRUE(WaitUntilServed(SimCaptureClient::PortName(), 5s));

    // A person plugs a second device with qvxctl, and a test unplugs it.
    const std::string printed = RunQvxctl("capture 'plug { name: \"Desk Cam\" unique_id: \"desk\" }'");
    EXPECT_NE(printed.find("ok: true"), std::string::npos) << printed;
    EXPECT_NE(printed.find("Built-in Cam"), std::string::npos) << printed;
    capturesim::ControlRequest unplug;
    unplug.set_unplug("desk");
    capturesim::ControlReply reply;
    ASSERT_TRUE(SimCaptureClient::Request(unplug, &reply));
    EXPECT_TRUE(reply.ok()) << reply.error();
    EXPECT_TRUE(LoggedInOrder({"capture device manager instantiated", "AddEvent: device added event queued",
        "AddEvent: device removed event queued"}));

    service.Signal(SIGTERM);
    EXPECT_EQ(service.WaitForExit(), 0);
    EXPECT_TRUE(LoggedInOrder({"capture device manager destroyed", "qvx service done"}));
    EXPECT_FALSE(PortTransport::IsServed(SimCaptureClient::PortName()));
}

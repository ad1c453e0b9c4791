/*
 * Tests the control channel that steers the simulator, at three depths: requests sent over the
 * port, as protobuf messages or as text, requests handed straight to SimControl, and requests from
 * one process to another. The port exists while the SDK is initialized, so tests that use it wait
 * for it to be served before they send anything. A request call returning true means that a reply
 * came back; whether the action was carried out is told by the reply's ok and error fields.
 */
#include "platform/PortTransport.h"
#include "platform/kpxkit/KPXKIT.h"
#include "platform/kpxkit/SimControl.h"
#include "platform/kpxkit/SimControlClient.h"
#include "platform/kpxkit/SimScenario.h"
#include "tests/platform/kpxkit/KpxTestSupport.h"
#include "tests/support/TestEnvironment.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

using kpxsim::ControlReply;
using kpxsim::ControlRequest;
using kpxsim::SimControl;
using kpxsim::SimControlClient;

namespace {

class SimControlPortTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(KpxInitializeSDK(), KPX_ERR_OK);
        // A request sent before the port is served would fail, so the test body starts only once
        // it answers.
        ASSERT_TRUE(kpxtest::WaitUntil([] { return PortTransport::IsServed(SimControlClient::PortName()); }));
    }
    void TearDown() override { SimControl::Reset(); }
};

// A parse failure is recorded but does not stop the caller, which still gets a request back; the
// text is printed to show which one was wrong.
ControlRequest FromText(const std::string& text)
{
    ControlRequest request;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &request)) << text;
    return request;
}

} // namespace

TEST_F(SimControlPortTest, PlugsACameraAndReadsTheJournalOverThePort)
{
    ControlReply reply;
    ASSERT_TRUE(SimControlClient::Request(
        FromText(R"(plug { model_name: "Movrin R8" serial_number: "P1" })"), &reply));
    EXPECT_TRUE(reply.ok()) << reply.error();
    const auto refs = kpxtest::ListCameras();
    ASSERT_EQ(refs.size(), 1u);
    ASSERT_EQ(KpxOpenSession(refs[0]), KPX_ERR_OK);

    // The journal is filtered by call name, so the listing calls made above do not count towards
    // the single entry expected.
    ASSERT_TRUE(SimControlClient::Request(FromText(R"(journal { call: "KpxOpenSession" })"), &reply));
    ASSERT_TRUE(reply.ok()) << reply.error();
    ASSERT_EQ(reply.journal_size(), 1);
    EXPECT_EQ(reply.journal(0).serial_number(), "P1");
    EXPECT_EQ(reply.journal(0).result(), KPX_ERR_OK);

    ASSERT_TRUE(SimControlClient::Request(FromText("list_cameras {}"), &reply));
    ASSERT_EQ(reply.cameras_size(), 1);
    EXPECT_TRUE(reply.cameras(0).session_open());
}

TEST_F(SimControlPortTest, TextRequestsGetTextReplies)
{
    struct Case {
        const char* request;
        const char* replyHolds;
    };
    // The cases run in order against one simulator: set_mode needs the T1 camera plugged in by the
    // first case. RequestText must succeed for refused requests too, since the refusal arrives as
    // reply text.
    const Case cases[] = {
        {R"(plug { model_name: "Movrin R8" serial_number: "T1" })", "ok: true"},
        {R"(set_mode { serial_number: "T1" mode: MODE_BUSY busy_code: 0xC0 })", "ok: true"},
        {R"(unplug: "nobody")", "nobody"},
        {R"(plug { model_name: "Movrin Café" serial_number: "T2" })", "printable ASCII"},
        {"plug {", "line 1"},
        {"", "no action"},
    };
    for (const Case& c : cases) {
        std::string reply;
        ASSERT_TRUE(SimControlClient::RequestText(c.request, &reply)) << c.request;
        EXPECT_NE(reply.find(c.replyHolds), std::string::npos) << c.request << " -> " << reply;
    }
    // The 0xC0 sent as text has arrived as this SDK error. T1 is still the first camera, as
    // neither the unplug of an unknown serial number nor the refused T2 changed the list.
    EXPECT_EQ(SimControl::Cameras().at(0).busy_code(), KPX_ERR_COMM_PORT_IS_IN_USE);
}

TEST_F(SimControlPortTest, BinaryGarbageIsRefusedInBinary)
{
    // In protobuf encoding 0A opens field 1 as a length-delimited value and FF 01 gives its
    // length, 127 + 128 = 255. No bytes follow, so the message is cut short and cannot parse.
    const uint8_t garbage[] = {0x0A, 0xFF, 0x01};
    const std::vector<uint8_t> answer = SimControl::Answer(garbage, sizeof garbage);
    ControlReply reply;
    ASSERT_TRUE(reply.ParseFromArray(answer.data(), int(answer.size())));
    EXPECT_FALSE(reply.ok());
    EXPECT_NE(reply.error().find("does not parse"), std::string::npos) << reply.error();
}

TEST_F(SimControlPortTest, BinaryRequestsThatLookLikeTextAreReadAsBinary)
{
    // Encoded as 5A 22 0A 20 and the name: no control byte at all.
    ControlRequest request;
    // The length of 32 is chosen for its encoding: 0x20 is a space, and the enclosing length 34 is
    // 0x22, a quotation mark. With 5A a letter and 0A a newline, the whole message could pass for
    // text. The error quoting the exact name shows that it was decoded as binary.
    request.mutable_journal()->set_call(std::string(32, 'K'));
    ControlReply reply;
    ASSERT_TRUE(SimControlClient::Request(request, &reply));
    EXPECT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), "no SDK call is named \"" + std::string(32, 'K') + "\"");
}

// Uses no fixture, because the first request has to be made while the SDK is not initialized.
TEST(SimControlPortLife, ServedOnlyWhileTheSdkIsInitialized)
{
    ControlReply reply;
    EXPECT_FALSE(SimControlClient::Request(FromText("list_cameras {}"), &reply));
    ASSERT_EQ(KpxInitializeSDK(), KPX_ERR_OK);
    ASSERT_TRUE(kpxtest::WaitUntil([] { return PortTransport::IsServed(SimControlClient::PortName()); }));
    EXPECT_TRUE(SimControlClient::Request(FromText("list_cameras {}"), &reply));
    ASSERT_EQ(KpxTerminateSDK(), KPX_ERR_OK);
    // Checked without waiting: the port must be gone by the time KpxTerminateSDK returns.
    EXPECT_FALSE(PortTransport::IsServed(SimControlClient::PortName()));
    SimControl::Reset();
}

TEST(SimControlApply, EveryControlIsCarriedOutOrRefusedWithItsReason)
{
    ASSERT_EQ(KpxInitializeSDK(), KPX_ERR_OK);
    struct Case {
        const char* request;
        bool ok;
    };
    // The order matters, as all cases act on the same camera C1. The second plug fails because C1
    // is already there, MODE_NORMAL brings it back after MODE_GONE, step_frames is refused as live
    // view was never switched on, and the second unplug finds nothing left to remove.
    const Case cases[] = {
        {R"(plug { model_name: "Movrin R8" serial_number: "C1" frame_rate: 0 })", true},
        {R"(plug { model_name: "Movrin R8" serial_number: "C1" })", false},
        {R"(set_mode { serial_number: "C1" mode: MODE_GONE })", true},
        {R"(set_mode { serial_number: "C1" mode: MODE_NORMAL })", true},
        {R"(set_mode { serial_number: "C1" mode: MODE_BUSY busy_code: 7 })", false},
        {R"(change_property { serial_number: "C1" id: 0x405 value: 0x38 })", true},
        {R"(change_property { serial_number: "C1" id: 0x9999 value: 1 })", false},
        {R"(state_event { serial_number: "C1" event: 0x303 })", true},
        {R"(state_event { serial_number: "C1" event: 0x101 })", false},
        {R"(frames { serial_number: "C1" width: 640 height: 480 })", true},
        {R"(frames { serial_number: "C1" width: 1 })", false},
        {R"(step_frames { serial_number: "C1" count: 1 })", false},
        {R"(hold_downloads { serial_number: "C1" hold: false })", true},
        {R"(fail { call: "KpxOpenSession" code: 0x81 times: 1 })", true},
        {R"(fail { call: "KpxOpen" code: 0x81 })", false},
        {"clear_failures {}", true},
        {"journal_live_view: true", true},
        {R"(journal { call: "KpxOpen" })", false},
        {R"(unplug: "C1")", true},
        {R"(unplug: "C1")", false},
        {"list_cameras {}", true},
    };
    for (const Case& c : cases) {
        const ControlReply reply = SimControl::Apply(FromText(c.request));
        EXPECT_EQ(reply.ok(), c.ok) << c.request << " -> " << reply.error();
        // The error text must be empty exactly when the request was carried out, so a refusal
        // without a reason fails as well.
        EXPECT_EQ(reply.error().empty(), c.ok) << c.request;
    }
    SimControl::Reset();
}

TEST(SimControlPortAcrossProcesses, PlugsAThirdCameraIntoAnotherProcessAndReadsItsJournal)
{
    const std::string path = qvxtest::DataHome() + "/two-cameras.textproto";
    std::ofstream(path) << R"(cameras { model_name: "Movrin R8" serial_number: "S1" }
                              cameras { model_name: "Movrin R8" serial_number: "S2" })";
    // Set before the fork so that the child inherits it and starts with S1 and S2. This process
    // does not initialize the SDK here, so the port it talks to is the child's.
    setenv(kpxsim::SimScenario::kEnvironmentVariable, path.c_str(), 1);

    // The child stands in for the service: it lists its cameras once a third
    // is there, and ends when that one is unplugged again.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child reports through its exit code alone. Its listing fetches three children, which
        // puts three KpxGetChildAtIndex entries in its journal for the parent to find.
        bool sawThree = KpxInitializeSDK() == KPX_ERR_OK
            && kpxtest::WaitUntil([] { return SimControl::Cameras().size() == 3; })
            && kpxtest::ListCameras().size() == 3;
        sawThree = sawThree && kpxtest::WaitUntil([] { return SimControl::Cameras().size() == 2; });
        KpxTerminateSDK();
        // _exit ends the child without running the exit handlers it inherited from the gtest
        // process.
        _exit(sawThree ? 0 : 1);
    }

    ASSERT_TRUE(kpxtest::WaitUntil([] { return PortTransport::IsServed(SimControlClient::PortName()); }));
    ControlReply reply;
    ASSERT_TRUE(SimControlClient::Request(
        FromText(R"(plug { model_name: "Movrin R8" serial_number: "S3" })"), &reply));
    EXPECT_TRUE(reply.ok()) << reply.error();
    // Polls until the child has listed all three cameras. Unplugging S3 earlier could leave the
    // child's listing with two cameras and make it exit with 1.
    EXPECT_TRUE(kpxtest::WaitUntil([&] {
        return SimControlClient::Request(FromText(R"(journal { call: "KpxGetChildAtIndex" })"), &reply)
            && reply.journal_size() == 3;
    }));
    // S3 was plugged in last, so it is the third child listed, at index 2.
    EXPECT_EQ(reply.journal(2).serial_number(), "S3");
    // This brings the child down to two cameras, which is what it waits for before it exits;
    // waitpid below then collects it.
    ASSERT_TRUE(SimControlClient::Request(FromText(R"(unplug: "S3")"), &reply));

    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    unsetenv(kpxsim::SimScenario::kEnvironmentVariable);
}

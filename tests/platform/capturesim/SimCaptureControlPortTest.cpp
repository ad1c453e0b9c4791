/*
 * Drives the capture simulation through its control port and checks the effect in the replies and,
 * where it shows there, through the capture layer itself. Requests are written as protobuf text;
 * FromText turns them into messages for Request, while RequestText sends the text as it stands.
 * The port is served only while devices are observed, so the fixture starts observing before each
 * test and resets the simulation after it.
 */
#include "platform/CaptureLayer.h"
#include "platform/PortTransport.h"
#include "platform/capturesim/SimCaptureClient.h"
#include "platform/capturesim/SimCaptureControl.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

using capturesim::ControlReply;
using capturesim::ControlRequest;
using capturesim::SimCaptureClient;
using capturesim::SimCaptureControl;

namespace {

class SimCaptureControlPortTest : public testing::Test {
protected:
    void SetUp() override
    {
        CaptureLayer::ObserveDevices([] {}, [] {});
    }
    void TearDown() override { SimCaptureControl::Reset(); }
};

ControlRequest FromText(const std::string& text)
{
    ControlRequest request;
    // EXPECT and not ASSERT, since ASSERT can only return from a void function. A typo in the text
    // fails the test, and the request still goes out as far as it was parsed.
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &request)) << text;
    return request;
}

} // namespace

TEST_F(SimCaptureControlPortTest, PlugsListsAndReadsTheJournalOverThePort)
{
    ControlReply reply;
    ASSERT_TRUE(SimCaptureClient::Request(FromText(R"(plug { name: "Desk Cam" frame_rate: 0 })"), &reply));
    ASSERT_TRUE(reply.ok()) << reply.error();
    ASSERT_EQ(reply.devices_size(), 1);
    // The plug request gave no unique id, so the one the simulation chose has to come from the
    // reply.
    const std::string id = reply.devices(0).unique_id();
    ASSERT_EQ(CaptureLayer::Devices().size(), 1u);
    ASSERT_NE(CaptureLayer::CreateSession(id), nullptr);

    ASSERT_TRUE(SimCaptureClient::Request(FromText(R"(journal { call: "CreateSession" })"), &reply));
    ASSERT_EQ(reply.journal_size(), 1);
    EXPECT_EQ(reply.journal(0).device(), id);
    EXPECT_TRUE(reply.journal(0).ok());

    ASSERT_TRUE(SimCaptureClient::Request(FromText("access { state: DENIED }"), &reply));
    ASSERT_TRUE(SimCaptureClient::Request(FromText("list_devices {}"), &reply));
    EXPECT_EQ(reply.access(), capturesim::DENIED);
    ASSERT_EQ(reply.devices_size(), 1);
    EXPECT_EQ(reply.devices(0).name(), "Desk Cam");
}

TEST_F(SimCaptureControlPortTest, TextRequestsGetTextReplies)
{
    // The cases run in order on one simulation: the first plugs in c1, which the frames and
    // step_frames cases need. Refusals come back as replies, so RequestText succeeds for them too.
    // The quotes around nobody carry a backslash because the error is itself a quoted string in a
    // text reply.
    const struct {
        const char* request;
        const char* replyHolds;
    } cases[] = {
        {R"(plug { name: "Cam" unique_id: "c1" })", "ok: true"},
        {R"(plug { name: "Café Cam™" })", "ok: true"},
        {R"(frames { device: "c1" width: 320 height: 240 rate: 15 })", "ok: true"},
        {R"(frames { device: "c1" width: 9 })", "outside 16 to 4096"},
        {R"(step_frames { device: "c1" count: 1 })", "no running session"},
        {R"(unplug: "nobody")", "no device with unique id \\\"nobody\\\""},
        {"plug {", "line 1"},
        {"", "names no action"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        std::string reply;
        ASSERT_TRUE(SimCaptureClient::RequestText(c.request, &reply));
        EXPECT_NE(reply.find(c.replyHolds), std::string::npos) << reply;
    }
}

TEST_F(SimCaptureControlPortTest, BinaryRequestsThatLookLikeTextAreReadAsBinary)
{
    ControlReply reply;
    ASSERT_TRUE(SimCaptureClient::Request(FromText("frames { rate: 60 }"), &reply));
    EXPECT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), "no device with unique id \"\" is plugged in");

    // Encoded as 0A 22 0A 20 and the name: no control byte at all.
    const std::string name(32, 'N');
    // The name's length makes the case: 32 is 0x20, a space, and the enclosing message takes 2 +
    // 32 = 34 bytes, 0x22, a quote.
    ASSERT_TRUE(SimCaptureClient::Request(FromText("plug { name: \"" + name + "\" }"), &reply));
    ASSERT_TRUE(reply.ok()) << reply.error();
    ASSERT_EQ(reply.devices_size(), 1);
    EXPECT_EQ(reply.devices(0).name(), name);
}

TEST_F(SimCaptureControlPortTest, IsServedOnlyWhileDevicesAreObserved)
{
    EXPECT_TRUE(PortTransport::IsServed(SimCaptureClient::PortName()));
    CaptureLayer::StopObservingDevices();
    EXPECT_FALSE(PortTransport::IsServed(SimCaptureClient::PortName()));
    ControlReply reply;
    // With the port closed the request itself fails; no reply with an error in it comes back.
    EXPECT_FALSE(SimCaptureClient::Request(FromText("list_devices {}"), &reply));
}

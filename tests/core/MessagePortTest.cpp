/*
 * Runs servers and clients of the message port in one process and checks what passes between them.
 * A server takes a local name and calls Listen, which answers requests through a callout on a
 * listener thread; a client takes a remote name and calls Send, which waits for the reply. Many of
 * the tests are about the name: when it is served, who holds it and when it is free again. The
 * last ones send protobuf commands over the same ports through SendAPICommand.
 */
#include "core/MessagePort.h"
#include "core/PortClient.h"
#include "core/PortNames.h"
#include "platform/PortTransport.h"
#include "platform/PortWire.h"
#include "protobuf/MessageBytes.h"
#include "tools/PeerClient.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> Bytes(const std::string& text)
{
    return {text.begin(), text.end()};
}

// The callout holds its own copy of the text, since it runs later, when the argument may be gone.
MessagePort::Callout Answer(const std::string& text)
{
    return [text](int32_t, const uint8_t*, size_t) { return std::optional(Bytes(text)); };
}

// Makes a new client for each request. A failed Send gives nullopt, so comparing the result with
// Bytes(...) checks both that the exchange worked and what came back.
std::optional<std::vector<uint8_t>> SendTo(const std::string& name, const std::string& text = "")
{
    MessagePort client;
    client.SetRemoteName(name);
    std::optional<std::vector<uint8_t>> reply;
    std::vector<uint8_t> request = Bytes(text);
    if (!client.Send(request.data(), int32_t(request.size()), &reply))
        return std::nullopt;
    return reply;
}

TEST(PortNamesTest, BuildsPrefixTavimoKindAndId)
{
    // The comparisons below use PortPrefix() themselves, so they would hold for an empty prefix
    // too.
    EXPECT_FALSE(PortPrefix().empty());
    EXPECT_EQ(PortName(PortKind::kCommand), PortPrefix() + ".Tavimo.Command");
    EXPECT_EQ(PortName(PortKind::kApp, "4711"), PortPrefix() + ".Tavimo.App.4711");
}

TEST(MessagePortTest, SendToUnservedNameFailsAtOnceLeavingReplyUntouched)
{
    MessagePort client;
    client.SetRemoteName(PortName(PortKind::kCameraEvent));
    std::optional<std::vector<uint8_t>> reply;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.Send(nullptr, 0, &reply));
    // The limit tells a refusal at once from one that comes after waiting for a server.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    EXPECT_FALSE(reply.has_value());
}

TEST(MessagePortTest, ServesRequestsWithMessageIdZeroOnItsListenerThread)
{
    MessagePort server;
    server.SetLocalName("served");
    std::thread::id calloutThread;
    // Starts at -1 so that the 0 expected below must come from the callout. These variables are
    // written on the listener thread and read after the reply has arrived.
    int32_t seenId = -1;
    std::string seenText;
    server.Listen([&](int32_t id, const uint8_t* data, size_t length) {
        calloutThread = std::this_thread::get_id();
        seenId = id;
        seenText.assign(data, data + length);
        return std::optional(Bytes("pong"));
    });
    ASSERT_TRUE(WaitUntilServed("served", 2s));
    EXPECT_EQ(SendTo("served", "ping"), Bytes("pong"));
    EXPECT_EQ(seenId, 0);
    EXPECT_EQ(seenText, "ping");
    EXPECT_NE(calloutThread, std::this_thread::get_id());
}

TEST(MessagePortTest, NameIsServedOnceListenReturns)
{
    // A peer told of the port right after Listen (an input stream's start)
    // sends at once and must not find the name unserved.
    for (int round = 0; round < 20; ++round) {
        MessagePort server;
        server.SetLocalName("served-at-once");
        server.Listen(Answer("ok"));
        // There is no WaitUntilServed before this, on purpose: Listen itself must have made the
        // name reachable.
        ASSERT_EQ(SendTo("served-at-once"), Bytes("ok")) << "round " << round;
    }
}

TEST(MessagePortTest, TwoClientsAtOnceAreServedOneAfterTheOther)
{
    MessagePort server;
    server.SetLocalName("serial");
    std::atomic<int> inside{0};
    std::atomic<int> mostInside{0};
    server.Listen([&](int32_t, const uint8_t* data, size_t length) {
        // Counts the callouts running at this moment. The 50 ms sleep leaves time for the other
        // request to arrive, so overlapping calls would raise mostInside to 2.
        int now = ++inside;
        mostInside = std::max(mostInside.load(), now);
        std::this_thread::sleep_for(50ms);
        --inside;
        // The request is echoed, so a reply handed to the wrong client would show.
        return std::optional(std::vector<uint8_t>(data, data + length));
    });
    ASSERT_TRUE(WaitUntilServed("serial", 2s));
    std::optional<std::vector<uint8_t>> first;
    std::optional<std::vector<uint8_t>> second;
    std::thread a([&] { first = SendTo("serial", "a"); });
    std::thread b([&] { second = SendTo("serial", "b"); });
    a.join();
    b.join();
    EXPECT_EQ(first, Bytes("a"));
    EXPECT_EQ(second, Bytes("b"));
    EXPECT_EQ(mostInside, 1);
}

TEST(MessagePortTest, DestroyedPortFreesItsNameAtOnce)
{
    auto old = std::make_unique<MessagePort>();
    old->SetLocalName("reused");
    old->Listen(Answer("old"));
    ASSERT_TRUE(WaitUntilServed("reused", 2s));
    old.reset();
    // Asked without any wait: the name must be free when the destructor returns.
    EXPECT_FALSE(PortTransport::IsServed("reused"));

    MessagePort replacement;
    replacement.SetLocalName("reused");
    replacement.Listen(Answer("new"));
    ASSERT_TRUE(WaitUntilServed("reused", 2s));
    EXPECT_EQ(SendTo("reused"), Bytes("new"));
}

TEST(MessagePortTest, SecondListenerOnLiveNameIsSilentAndDestroyable)
{
    MessagePort first;
    first.SetLocalName("taken");
    EXPECT_TRUE(first.Listen(Answer("first")));
    ASSERT_TRUE(WaitUntilServed("taken", 2s));
    {
        MessagePort second;
        second.SetLocalName("taken");
        EXPECT_FALSE(second.Listen(Answer("second")));
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(SendTo("taken"), Bytes("first"));
    }
    // Asked again after the second port is gone, since its destructor must not take away a name it
    // did not get.
    EXPECT_EQ(SendTo("taken"), Bytes("first"));
}

// A listen refused while another held the name leaves nothing behind that
// would make the next one a no-op: once the name is free, the same port serves it.
TEST(MessagePortTest, ListenRefusedOnATakenNameServesItOnceItIsFree)
{
    auto squatter = std::make_unique<MessagePort>();
    squatter->SetLocalName("squatted");
    ASSERT_TRUE(squatter->Listen(Answer("squatter")));
    MessagePort port;
    port.SetLocalName("squatted");
    ASSERT_FALSE(port.Listen(Answer("ours")));
    squatter.reset();

    // The same port object tries again with its name still set; all that changed is that the
    // squatter is gone.
    EXPECT_TRUE(port.Listen(Answer("ours")));
    EXPECT_EQ(SendTo("squatted"), Bytes("ours"));
    // Served already: a further listen changes nothing.
    EXPECT_TRUE(port.Listen(Answer("later")));
    // A reply of "later" would mean that the second Listen replaced the callout of a port already
    // serving.
    EXPECT_EQ(SendTo("squatted"), Bytes("ours"));
}

TEST(MessagePortTest, DestroyRightAfterListenJoinsAndFreesTheName)
{
    // The port is destroyed without waiting for its listener, and the repeats give different
    // timings a chance to show.
    for (int i = 0; i < 20; ++i) {
        MessagePort port;
        port.SetLocalName("brief");
        port.Listen(Answer("x"));
    }
    EXPECT_FALSE(PortTransport::IsServed("brief"));
}

TEST(MessagePortTest, DestroyEndsAStalledExchangeWithoutWaitingForTimeouts)
{
    auto port = std::make_unique<MessagePort>();
    port->SetLocalName("stalled");
    port->Listen(Answer("x"));
    ASSERT_TRUE(WaitUntilServed("stalled", 2s));
    // A client that announces bytes and never sends them holds the listener in its read.
    UniqueFd stalled(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    socklen_t length = 0;
    PortWire::MakeAddress(PortTransport::Address("stalled"), &address, &length);
    ASSERT_EQ(connect(stalled.Get(), reinterpret_cast<sockaddr*>(&address), length), 0);
    // The header is 8 bytes and announces 10 more, which are not sent.
    PortWire::Header header = PortWire::EncodeHeader(0, 10);
    ASSERT_EQ(send(stalled.Get(), header.data(), header.size(), 0), 8);
    // Gives the listener time to take the connection and block in its read before the port is
    // destroyed.
    std::this_thread::sleep_for(20ms);
    auto start = std::chrono::steady_clock::now();
    port.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
}

// SendAPICommand succeeds only on a parsed SUCCESS, whatever else the server answers.
TEST(PortClientTest, SendAPICommandIsTrueOnlyForParsedSuccess)
{
    qvxapi::APIResponse success;
    success.set_response_code(qvxapi::APIResponse::SUCCESS);
    qvxapi::APIResponse error;
    error.set_response_code(qvxapi::APIResponse::ERROR);
    struct Case {
        const char* what;
        std::optional<std::vector<uint8_t>> reply;
        bool result;
        bool touched;
        qvxapi::APIResponse::ResponseCode code;
    };
    // touched tells whether the response is overwritten. Garbage fails to parse but still clears
    // it, so the code is unspecified and the old fields are gone. With no reply or an empty one
    // the response stays as the caller left it, and its code is unspecified because it was not
    // set.
    const Case cases[] = {
        {"success", SerializeMessage(success), true, true, qvxapi::APIResponse::SUCCESS},
        {"error", SerializeMessage(error), false, true, qvxapi::APIResponse::ERROR},
        {"garbage", Bytes("\xff\xff\xff"), false, true, qvxapi::APIResponse::RESPONSE_CODE_UNSPECIFIED},
        {"no reply", std::nullopt, false, false, qvxapi::APIResponse::RESPONSE_CODE_UNSPECIFIED},
        {"empty reply", std::vector<uint8_t>{}, false, false, qvxapi::APIResponse::RESPONSE_CODE_UNSPECIFIED},
    };
    for (const Case& c : cases) {
        MessagePort server;
        server.SetLocalName(PortName(PortKind::kCommand));
        qvxapi::APICommand seen;
        server.Listen([&](int32_t, const uint8_t* data, size_t length) {
            EXPECT_TRUE(ParseMessage(seen, data, length));
            return c.reply;
        });
        ASSERT_TRUE(WaitUntilServed(PortName(PortKind::kCommand), 2s));

        MessagePort client;
        SetRemotePortName(&client, PortName(PortKind::kCommand));
        qvxapi::APICommand command;
        command.set_command_type(qvxapi::APICommand::SCENE_GET_LIST);
        qvxapi::APIResponse response;
        // A marker: has_assigned_port stays true exactly when the call left the response alone,
        // hence the comparison with !c.touched.
        response.set_assigned_port(99);
        EXPECT_EQ(SendAPICommand(&client, &command, &response), c.result) << c.what;
        EXPECT_EQ(seen.command_type(), qvxapi::APICommand::SCENE_GET_LIST) << c.what;
        EXPECT_EQ(response.has_assigned_port(), !c.touched) << c.what;
        EXPECT_EQ(response.response_code(), c.code) << c.what;
    }
}

// Each call passes one null and two valid pointers, and must return false rather than use the null
// one.
TEST(PortClientTest, SendAPICommandRefusesNullArguments)
{
    MessagePort client;
    qvxapi::APICommand command;
    qvxapi::APIResponse response;
    EXPECT_FALSE(SendAPICommand(nullptr, &command, &response));
    EXPECT_FALSE(SendAPICommand(&client, nullptr, &response));
    EXPECT_FALSE(SendAPICommand(&client, &command, nullptr));
}

} // namespace

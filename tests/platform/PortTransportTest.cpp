#include "platform/PortTransport.h"
#include "platform/PeerConnectionBudget.h"
#include "platform/PortRequestReader.h"
#include "platform/PortServer.h"
#include "platform/PortWire.h"
#include "platform/Sha256.h"
#include "tests/support/Descriptors.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/WaitUntil.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <poll.h>
#include <set>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<uint8_t> Bytes(const std::string& text)
{
    return {text.begin(), text.end()};
}

// Serves `server` on a thread until destroyed.
class ServingThread {
public:
    ServingThread(PortServer& server, PortServer::Callout callout)
        : thread([&server, callout = std::move(callout), this] {
            while (!stop) {
                pollfd fd{server.Fd(), POLLIN, 0};
                if (poll(&fd, 1, 5) > 0)
                    server.ServeOne(callout, -1);
            }
        })
    {}
    ~ServingThread()
    {
        stop = true;
        thread.join();
    }

private:
    std::atomic<bool> stop{false};
    std::thread thread;
};

UniqueFd RawConnect(const std::string& portName)
{
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    socklen_t length = 0;
    PortWire::MakeAddress(PortTransport::Address(portName), &address, &length);
    EXPECT_EQ(connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), length), 0);
    return fd;
}

// A bare listening socket on `portName`, for servers that break the protocol.
UniqueFd RawListener(const std::string& portName)
{
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    socklen_t length = 0;
    PortWire::MakeAddress(PortTransport::Address(portName), &address, &length);
    EXPECT_EQ(bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(listen(fd.Get(), 4), 0);
    return fd;
}

// A whole request sent as raw bytes, without the client's own check of the
// server, as a hostile client would: whether any reply byte comes back, or
// nothing when there is no server to connect to.
std::optional<bool> RawRequestIsAnswered(const std::string& portName)
{
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    socklen_t length = 0;
    PortWire::MakeAddress(PortTransport::Address(portName), &address, &length);
    if (connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), length) != 0)
        return std::nullopt;
    // A server that refuses may close before all of it is sent.
    PortWire::Header header = PortWire::EncodeHeader(0, 4);
    [[maybe_unused]] ssize_t sent = send(fd.Get(), header.data(), header.size(), MSG_NOSIGNAL);
    sent = send(fd.Get(), "ping", 4, MSG_NOSIGNAL);
    uint8_t byte = 0;
    return recv(fd.Get(), &byte, 1, 0) > 0;
}

int64_t MsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(Sha256Test, MatchesKnownDigests)
{
    struct Case {
        std::string text;
        std::string digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Sha256Hex(c.text), c.digest) << c.text;
}

TEST(PortTransportTest, AddressHoldsNamespaceAndDigestsLongNames)
{
    EXPECT_EQ(
        PortTransport::Address("a.Tavimo.Command"), "qvx/" + qvxtest::PortNamespace() + "/a.Tavimo.Command");

    std::string longName(200, 'x');
    std::string address = PortTransport::Address(longName);
    EXPECT_EQ(address.size(), 11u + 64u);
    EXPECT_EQ(address.rfind("qvx/sha256/", 0), 0u);
    EXPECT_NE(address, PortTransport::Address(longName + "y"));
}

TEST(PortTransportTest, LongNamesAreServedThroughTheirDigest)
{
    std::string longName = "org.example.Tavimo.CameraProxy." + std::string(150, 'm') + ".serial";
    PortServer server;
    ASSERT_TRUE(server.Claim(longName));
    ServingThread serving(server, [](int32_t, const uint8_t*, size_t) { return Bytes("long"); });
    std::optional<std::vector<uint8_t>> reply;
    EXPECT_EQ(PortTransport::Request(longName, 0, nullptr, 0, &reply), PortStatus::Ok);
    EXPECT_EQ(reply, Bytes("long"));
}

TEST(PortTransportTest, UnservedNameFailsAtOnceAndLeavesReplyAlone)
{
    std::optional<std::vector<uint8_t>> reply = Bytes("preset");
    auto start = Clock::now();
    std::vector<uint8_t> request = Bytes("hello");
    EXPECT_EQ(
        PortTransport::Request("nobody", 0, request.data(), request.size(), &reply), PortStatus::NoServer);
    EXPECT_LT(MsSince(start), 500);
    EXPECT_EQ(reply, Bytes("preset"));
    EXPECT_FALSE(PortTransport::IsServed("nobody"));
}

TEST(PortTransportTest, CarriesMessageIdRequestAndReply)
{
    PortServer server;
    ASSERT_TRUE(server.Claim("echo"));
    int32_t seenId = -1;
    ServingThread serving(server, [&seenId](int32_t id, const uint8_t* data, size_t length) {
        seenId = id;
        std::vector<uint8_t> reply(data, data + length);
        reply.push_back('!');
        return std::optional(reply);
    });
    std::vector<uint8_t> request = Bytes("ping");
    std::optional<std::vector<uint8_t>> reply;
    ASSERT_EQ(PortTransport::Request("echo", 7, request.data(), request.size(), &reply), PortStatus::Ok);
    EXPECT_EQ(reply, Bytes("ping!"));
    EXPECT_EQ(seenId, 7);
}

TEST(PortTransportTest, NoReplyDataIsAnAnsweredRequestWithoutData)
{
    PortServer server;
    ASSERT_TRUE(server.Claim("silent"));
    ServingThread serving(server, [](int32_t, const uint8_t*, size_t) { return std::nullopt; });
    std::optional<std::vector<uint8_t>> reply;
    EXPECT_EQ(PortTransport::Request("silent", 0, nullptr, 0, &reply), PortStatus::Ok);
    EXPECT_FALSE(reply.has_value());
}

TEST(PortTransportTest, SlowServerTimesOut)
{
    PortTransport::SetTimeouts(150ms, 150ms);
    PortServer server;
    ASSERT_TRUE(server.Claim("slow"));
    ServingThread serving(server, [](int32_t, const uint8_t*, size_t) {
        std::this_thread::sleep_for(600ms);
        return Bytes("late");
    });
    std::optional<std::vector<uint8_t>> reply;
    auto start = Clock::now();
    EXPECT_EQ(PortTransport::Request("slow", 0, nullptr, 0, &reply), PortStatus::TimedOut);
    EXPECT_GE(MsSince(start), 140);
    EXPECT_LT(MsSince(start), 550);
    EXPECT_FALSE(reply.has_value());
}

TEST(PortTransportTest, ALimitBoundsTheWholeExchangeWhateverTheTimeouts)
{
    PortServer server;
    ASSERT_TRUE(server.Claim("slow"));
    ServingThread serving(server, [](int32_t, const uint8_t*, size_t) {
        std::this_thread::sleep_for(600ms);
        return Bytes("late");
    });
    std::optional<std::vector<uint8_t>> reply;
    auto start = Clock::now();
    bool sentWhole = false;
    EXPECT_EQ(PortTransport::Request("slow", 0, nullptr, 0, &reply, 150ms, &sentWhole), PortStatus::TimedOut);
    EXPECT_GE(MsSince(start), 140);
    EXPECT_LT(MsSince(start), 550);
    EXPECT_FALSE(reply.has_value());
    // The server has the request, though its answer is late.
    EXPECT_TRUE(sentWhole);
    std::vector<uint8_t> request = Bytes("hello");
    EXPECT_EQ(PortTransport::Request("nobody", 0, request.data(), request.size(), &reply, 150ms, &sentWhole),
        PortStatus::NoServer);
    EXPECT_FALSE(sentWhole);
}

// A server that takes the connection, lets the whole request arrive and closes
// without reading it (as one over its connection limit or going away does):
// the request reached its socket, but nobody got it.
TEST(PortTransportTest, ARequestDroppedUnreadIsNotSentWhole)
{
    const UniqueFd listener = RawListener("dropping");
    std::thread dropping([&listener] {
        UniqueFd connection(accept(listener.Get(), nullptr, nullptr));
        pollfd arrived{connection.Get(), POLLIN, 0};
        poll(&arrived, 1, 2000);
    });
    std::optional<std::vector<uint8_t>> reply;
    std::vector<uint8_t> request = Bytes("hello");
    bool sentWhole = true;
    EXPECT_EQ(
        PortTransport::Request("dropping", 0, request.data(), request.size(), &reply, 2000ms, &sentWhole),
        PortStatus::Failed);
    EXPECT_FALSE(sentWhole);
    dropping.join();
}

TEST(PortTransportTest, StalledClientCannotBlockThePort)
{
    PortTransport::SetTimeouts(100ms, 100ms);
    PortServer server;
    ASSERT_TRUE(server.Claim("busy"));
    ServingThread serving(server, [](int32_t, const uint8_t*, size_t) { return Bytes("ok"); });
    UniqueFd stalled = RawConnect("busy");
    PortWire::Header header = PortWire::EncodeHeader(0, 10);
    ASSERT_EQ(send(stalled.Get(), header.data(), header.size(), 0), 8);
    // The server gives up on the missing bytes after its time-out and closes.
    uint8_t byte = 0;
    EXPECT_EQ(recv(stalled.Get(), &byte, 1, 0), 0);

    std::optional<std::vector<uint8_t>> reply;
    EXPECT_EQ(PortTransport::Request("busy", 0, nullptr, 0, &reply), PortStatus::Ok);
    EXPECT_EQ(reply, Bytes("ok"));
}

TEST(PortTransportTest, OversizedRequestLengthIsRefusedAtOnce)
{
    PortServer server;
    ASSERT_TRUE(server.Claim("capped"));
    std::atomic<int> calls{0};
    ServingThread serving(server, [&calls](int32_t, const uint8_t*, size_t) {
        ++calls;
        return Bytes("ok");
    });
    UniqueFd raw = RawConnect("capped");
    PortWire::Header header = PortWire::EncodeHeader(0, PortTransport::kMaxLength + 1);
    ASSERT_EQ(send(raw.Get(), header.data(), header.size(), 0), 8);
    auto start = Clock::now();
    uint8_t byte = 0;
    // The server closes without waiting for (or allocating) the announced bytes.
    EXPECT_EQ(recv(raw.Get(), &byte, 1, 0), 0);
    EXPECT_LT(MsSince(start), 1000);
    EXPECT_EQ(calls, 0);

    std::vector<uint8_t> big(1u << 20, 0xab);
    std::optional<std::vector<uint8_t>> reply;
    EXPECT_EQ(PortTransport::Request("capped", 0, big.data(), big.size(), &reply), PortStatus::Ok);
    EXPECT_EQ(calls, 1);
}

TEST(PortTransportTest, OversizedReplyLengthIsRefused)
{
    const UniqueFd fake = RawListener("liar");
    std::thread answer([&fake] {
        UniqueFd connection(accept(fake.Get(), nullptr, nullptr));
        PortWire::Header header{};
        recv(connection.Get(), header.data(), header.size(), MSG_WAITALL);
        header = PortWire::EncodeHeader(1, PortTransport::kMaxLength + 1);
        send(connection.Get(), header.data(), header.size(), MSG_NOSIGNAL);
        uint8_t byte = 0;
        recv(connection.Get(), &byte, 1, 0);
    });
    std::optional<std::vector<uint8_t>> reply;
    EXPECT_EQ(PortTransport::Request("liar", 0, nullptr, 0, &reply), PortStatus::TooLarge);
    answer.join();
}

// What stalled or slow peers send before they stop: nothing, part of a header,
// a header claiming the largest request and a few bytes, half a request.
std::vector<UniqueFd> StalledPeers(const std::string& portName, int count)
{
    std::vector<UniqueFd> peers;
    for (int i = 0; i < count; ++i) {
        peers.push_back(RawConnect(portName));
        const PortWire::Header header
            = PortWire::EncodeHeader(0, i % 4 == 2 ? PortTransport::kMaxLength : 10);
        std::string bytes(reinterpret_cast<const char*>(header.data()), header.size());
        bytes += "1234567890";
        const size_t lengths[] = {0, 3, 18, 13};
        const size_t length = lengths[i % 4];
        if (length > 0) {
            EXPECT_EQ(send(peers.back().Get(), bytes.data(), length, 0), ssize_t(length));
        }
    }
    return peers;
}

// Serves `server` on this thread until `done` holds.
template <typename Callout>
void ServeUntil(PortServer& server, const Callout& callout, const std::atomic<bool>& done)
{
    while (!done) {
        pollfd fd{server.Fd(), POLLIN, 0};
        if (poll(&fd, 1, 5) > 0)
            server.ServeOne(callout, -1);
    }
}

// A port served one connection at a time gave each stalled peer its whole
// time-out before the next was read: here the other peer would have timed out.
TEST(PortServerTest, StalledPeersDelayNobodyAndHoldOnlyWhatTheySent)
{
    PortTransport::SetTimeouts(2s, 2s);
    PortServer server;
    ASSERT_TRUE(server.Claim("stalled"));
    const std::vector<UniqueFd> stalled = StalledPeers("stalled", 16);
    std::atomic<bool> done{false};
    PortStatus status = PortStatus::Failed;
    std::optional<std::vector<uint8_t>> reply;
    std::thread peer([&] {
        status = PortTransport::Request("stalled", 0, nullptr, 0, &reply);
        done = true;
    });
    ServeUntil(
        server, [](int32_t, const uint8_t*, size_t) { return Bytes("ok"); }, done);
    peer.join();
    EXPECT_EQ(status, PortStatus::Ok);
    EXPECT_EQ(reply, Bytes("ok"));
    EXPECT_EQ(server.ConnectionCount(), 16u);
    EXPECT_LT(server.BufferedBytes(), 64u * 1024u);
}

TEST(PortServerTest, RequestsReachTheCalloutInTheOrderTheyComplete)
{
    PortServer server;
    ASSERT_TRUE(server.Claim("order"));
    std::vector<std::string> seen;
    const PortServer::Callout callout = [&seen](int32_t, const uint8_t* data, size_t length) {
        seen.emplace_back(reinterpret_cast<const char*>(data), length);
        return std::nullopt;
    };
    UniqueFd first = RawConnect("order");
    UniqueFd second = RawConnect("order");
    const PortWire::Header header = PortWire::EncodeHeader(0, 5);
    ASSERT_EQ(send(first.Get(), header.data(), header.size(), 0), 8);
    ASSERT_EQ(send(first.Get(), "fir", 3, 0), 3);
    ASSERT_EQ(send(second.Get(), header.data(), header.size(), 0), 8);
    ASSERT_EQ(send(second.Get(), "secnd", 5, 0), 5);
    uint8_t byte = 0;
    // Until the second's reply has come, which closes its connection.
    while (recv(second.Get(), &byte, 1, MSG_DONTWAIT) != 0)
        server.ServeOne(callout, -1);
    ASSERT_EQ(send(first.Get(), "st", 2, 0), 2);
    while (recv(first.Get(), &byte, 1, MSG_DONTWAIT) != 0)
        server.ServeOne(callout, -1);
    EXPECT_EQ(seen, (std::vector<std::string>{"secnd", "first"}));
}

// Connects to `portName` and sends the first `count` bytes of a request whose
// header claims `claimed` data bytes (its data: 'd' bytes).
UniqueFd PartialRequest(const std::string& portName, uint32_t claimed, size_t count)
{
    UniqueFd fd = RawConnect(portName);
    const PortWire::Header header = PortWire::EncodeHeader(0, claimed);
    std::string bytes(reinterpret_cast<const char*>(header.data()), header.size());
    bytes.resize(std::max(count, bytes.size()), 'd');
    if (count > 0) {
        EXPECT_EQ(send(fd.Get(), bytes.data(), count, MSG_NOSIGNAL), ssize_t(count));
    }
    return fd;
}

// The server has closed `fd` (which it has sent nothing on).
bool IsClosed(const UniqueFd& fd)
{
    uint8_t byte = 0;
    return recv(fd.Get(), &byte, 1, MSG_DONTWAIT) == 0;
}

// A full server closed every newcomer: a peer holding all its connections
// silent, and reopening each one dropped, kept everybody else out.
TEST(PortServerTest, ANewcomerToAFullServerTakesThePlaceOfTheLeastProgress)
{
    PortServer::Limits limits;
    limits.maxConnections = 4;
    PortServer server(limits);
    ASSERT_TRUE(server.Claim("full"));
    const PortServer::Callout callout = [](int32_t, const uint8_t*, size_t) { return Bytes("ok"); };
    struct Step {
        const char* peer;
        size_t sent; // of a request claiming 100 bytes: 8 is the whole header
        const char* closed; // the peer whose place it takes; nobody while there is room
    };
    const Step steps[] = {
        {"silent", 0, nullptr}, {"half header", 4, nullptr}, {"nine bytes", 17, nullptr},
        {"three bytes", 11, nullptr}, {"first newcomer", 17, "silent"}, // the oldest without a whole header
        {"header only", 8, "half header"},
        {"silent newcomer", 0, "header only"}, // every header whole: the fewest bytes
        {"four bytes", 12, "silent newcomer"}, {"second silent", 0, "three bytes"},
        {"last newcomer", 17, "second silent"}, {"one more", 17, "four bytes"},
        {"and another", 17, "nine bytes"}, // as many bytes as three others: the oldest
    };
    std::map<std::string, UniqueFd> peers;
    std::set<std::string> closed;
    for (const Step& step : steps) {
        peers[step.peer] = PartialRequest("full", 100, step.sent);
        server.ServeOne(callout, -1);
        if (step.closed != nullptr)
            closed.insert(step.closed);
        for (const auto& [name, fd] : peers)
            EXPECT_EQ(IsClosed(fd), closed.count(name) == 1) << name << " after " << step.peer;
        EXPECT_EQ(server.ConnectionCount(), peers.size() - closed.size()) << step.peer;
    }
}

TEST(PortServerTest, AHeaderNotWholeInTimeClosesTheConnection)
{
    PortTransport::SetTimeouts(10s, 10s);
    PortServer::Limits limits;
    limits.headerTimeout = 50ms;
    PortServer server(limits);
    ASSERT_TRUE(server.Claim("early"));
    struct Case {
        size_t sent; // of a request claiming 100 bytes
        bool closed;
    };
    const Case cases[] = {{0, true}, {7, true}, {8, false}, {20, false}};
    std::vector<UniqueFd> peers;
    for (const Case& c : cases)
        peers.push_back(PartialRequest("early", 100, c.sent));
    std::atomic<bool> done{false};
    std::thread waiting([&] {
        // Until the server closes the first two: far within the read limit.
        for (size_t i = 0; i < 2; ++i) {
            pollfd hangUp{peers[i].Get(), POLLIN, 0};
            poll(&hangUp, 1, 5000);
        }
        done = true;
    });
    ServeUntil(
        server, [](int32_t, const uint8_t*, size_t) { return Bytes("ok"); }, done);
    waiting.join();
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(IsClosed(peers[i]), cases[i].closed) << cases[i].sent;
}

// Each connection could hold a request of up to 256 MiB and nothing bounded
// the sum: eight peers that stopped one byte short of 128 MiB held 1 GiB.
TEST(PortServerTest, RequestsPastTheBudgetCloseTheConnectionHoldingTheMost)
{
    constexpr size_t kKiB = 1024;
    PortServer::Limits limits;
    limits.requestBytes = 64 * kKiB;
    struct Case {
        const char* name;
        size_t request; // sent whole, while one peer holds 30 KiB and another 20 KiB
        bool answered;
        bool biggerClosed;
    };
    const Case cases[] = {
        {"fits once the bigger holder goes", 20 * kKiB, true, true},
        {"holds the most itself", 40 * kKiB, false, false},
    };
    for (const Case& c : cases) {
        PortServer server(limits);
        ASSERT_TRUE(server.Claim("budget"));
        const PortServer::Callout callout = [](int32_t, const uint8_t*, size_t) { return Bytes("ok"); };
        const UniqueFd bigger = PartialRequest("budget", 1 << 20, 8 + 30 * kKiB);
        server.ServeOne(callout, -1);
        const UniqueFd smaller = PartialRequest("budget", 1 << 20, 8 + 20 * kKiB);
        server.ServeOne(callout, -1);
        const UniqueFd whole = PartialRequest("budget", uint32_t(c.request), 8 + c.request);
        server.ServeOne(callout, -1);

        PortWire::Header header{};
        const bool answered = recv(whole.Get(), header.data(), header.size(), MSG_DONTWAIT) == 8;
        EXPECT_EQ(answered, c.answered) << c.name;
        EXPECT_EQ(IsClosed(bigger), c.biggerClosed) << c.name;
        EXPECT_FALSE(IsClosed(smaller)) << c.name;
        EXPECT_LE(server.BufferedBytes(), limits.requestBytes) << c.name;
    }
}

const PortServer::Callout kAnswerOk = [](int32_t, const uint8_t*, size_t) { return Bytes("ok"); };

// One round of `server`, every request answered by `callout`.
void ServeRound(PortServer& server, const PortServer::Callout& callout = kAnswerOk)
{
    server.ServeOne(callout, -1);
}

// Serves `server` until `condition` holds; false when it does not within the wait's bound.
template <typename Condition>
bool ServeUntilItHolds(
    PortServer& server, Condition&& condition, const PortServer::Callout& callout = kAnswerOk)
{
    return qvxtest::WaitUntil([&] {
        ServeRound(server, callout);
        return condition();
    });
}

// Whether a reply's header has come on `fd`, served until it has or the server closed it.
bool IsAnswered(PortServer& server, const UniqueFd& fd, const PortServer::Callout& callout = kAnswerOk)
{
    PortWire::Header header{};
    ssize_t got = -1;
    ServeUntilItHolds(
        server,
        [&] {
            got = recv(fd.Get(), header.data(), header.size(), MSG_DONTWAIT | MSG_PEEK);
            return got >= 0;
        },
        callout);
    return got == ssize_t(header.size());
}

// Opens `count` connections to `portName`, each sending the header of a
// request of 4 bytes and nothing more, and keeps them in `held`.
void HeadersOnly(const std::string& portName, size_t count, std::vector<UniqueFd>& held)
{
    for (size_t i = 0; i < count; ++i)
        held.push_back(PartialRequest(portName, 4, 8));
}

// A peer process that churned header-only connections on a full port took
// the place of another's connection just accepted, whose header had not come
// yet: the least progress of all. 62-70% of an app's frames were cut off.
TEST(PortServerTest, ANewcomerTakesThePlaceOfOneOfTheProcessThatWouldHoldTheMost)
{
    PortTransport::SetTimeouts(10s, 10s);
    std::vector<UniqueFd> held; // the churning process's, in that process
    const qvxtest::PeerProcess churning(
        {[&held] { HeadersOnly("shares", 4, held); }, [&held] { HeadersOnly("shares", 4, held); }});
    PortServer::Limits limits;
    limits.maxConnections = 4;
    limits.headerTimeout = 10s;
    PortServer server(limits);
    ASSERT_TRUE(server.Claim("shares"));
    ASSERT_TRUE(churning.Next());
    ASSERT_TRUE(ServeUntilItHolds(server, [&] { return server.ConnectionCount() == 4; }));
    // Each without a header yet, and still each takes one of the four the other holds.
    const UniqueFd first = PartialRequest("shares", 4, 0);
    const UniqueFd second = PartialRequest("shares", 4, 0);
    ServeRound(server);
    EXPECT_EQ(server.ConnectionCount(), 4u);
    // Two each: every newcomer of the churning process takes from its own.
    ASSERT_TRUE(churning.Next());
    ServeRound(server);
    EXPECT_FALSE(IsClosed(first));
    EXPECT_FALSE(IsClosed(second));
    // A third would give this process the most: it takes its own oldest.
    const UniqueFd third = PartialRequest("shares", 4, 8);
    ServeRound(server);
    EXPECT_TRUE(IsClosed(first));
    EXPECT_EQ(server.ConnectionCount(), 4u);
    const std::string header(reinterpret_cast<const char*>(PortWire::EncodeHeader(0, 4).data()), 8);
    for (const auto& [fd, rest] :
        {std::pair(&second, header + "ping"), std::pair(&third, std::string("ping"))}) {
        ASSERT_EQ(send(fd->Get(), rest.data(), rest.size(), MSG_NOSIGNAL), ssize_t(rest.size()));
        EXPECT_TRUE(IsAnswered(server, *fd));
    }
}

// A legit request whose buffer doubled to the whole length half-way became
// the largest holder while another process held nearly the whole budget in
// many smaller ones: a 1080p frame was cut at exactly half.
TEST(PortServerTest, ARequestWithinItsShareTakesFromTheProcessHoldingTheMostBytes)
{
    PortTransport::SetTimeouts(10s, 10s);
    constexpr size_t kKiB = 1024;
    std::vector<UniqueFd> held;
    const qvxtest::PeerProcess filling({[&held] {
        for (int i = 0; i < 3; ++i)
            held.push_back(PartialRequest("bytes", 1 << 20, 8 + 18 * kKiB));
    }});
    PortServer::Limits limits;
    limits.requestBytes = 64 * kKiB;
    PortServer server(limits);
    ASSERT_TRUE(server.Claim("bytes"));
    ASSERT_TRUE(filling.Next());
    ASSERT_TRUE(ServeUntilItHolds(server, [&] { return server.BufferedBytes() == 54 * kKiB; }));
    // Just under half, held in parts; the rest makes the whole buffer while
    // the parts are still held: 23 KiB at once, more than any other holder.
    const UniqueFd app = PartialRequest("bytes", 16 * kKiB, 8 + 7 * kKiB);
    ASSERT_TRUE(ServeUntilItHolds(server, [&] { return server.BufferedBytes() == 61 * kKiB; }));
    const std::string rest(9 * kKiB, 'd');
    ASSERT_EQ(send(app.Get(), rest.data(), rest.size(), MSG_NOSIGNAL), ssize_t(rest.size()));
    EXPECT_TRUE(IsAnswered(server, app));
    // One of the other's went for it.
    EXPECT_EQ(server.BufferedBytes(), 36 * kKiB);
}

// Peers that held 128 silent connections on each of 33 ports took the service
// to its descriptor limit: saves, channels and events failed meanwhile.
TEST(PortServerTest, TheConnectionsOfAllServersShareOneBudgetByProcess)
{
    PortTransport::SetTimeouts(10s, 10s);
    std::vector<UniqueFd> held;
    const qvxtest::PeerProcess crowd({[&held] { HeadersOnly("first", 4, held); },
        [&held] {
            HeadersOnly("second", 1, held);
            HeadersOnly("first", 1, held);
        }});
    PortServer::Limits limits;
    limits.peerBudget = std::make_shared<PeerConnectionBudget>(4);
    PortServer first(limits);
    PortServer second(limits);
    ASSERT_TRUE(first.Claim("first"));
    ASSERT_TRUE(second.Claim("second"));
    ASSERT_TRUE(crowd.Next());
    ASSERT_TRUE(ServeUntilItHolds(first, [&] { return first.ConnectionCount() == 4; }));
    // It takes a place the crowd holds on the other server, which then closes that one.
    const UniqueFd app = PartialRequest("second", 4, 8);
    ServeRound(second);
    EXPECT_EQ(second.ConnectionCount(), 1u);
    EXPECT_EQ(limits.peerBudget->Held(), 5u);
    ServeRound(first);
    EXPECT_EQ(first.ConnectionCount(), 3u);
    EXPECT_EQ(limits.peerBudget->Held(), 4u);
    // The crowd's newcomers take only from the crowd, and only on their own
    // server: where it holds nothing the newcomer is closed.
    ASSERT_TRUE(crowd.Next());
    ServeRound(second);
    ServeRound(first);
    EXPECT_EQ(first.ConnectionCount(), 3u);
    EXPECT_EQ(second.ConnectionCount(), 1u);
    EXPECT_EQ(limits.peerBudget->Held(), 4u);
    ASSERT_EQ(send(app.Get(), "ping", 4, MSG_NOSIGNAL), 4);
    EXPECT_TRUE(IsAnswered(second, app));
}

// The address space this process has mapped, from /proc.
size_t MappedBytes()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    size_t kib = 0;
    while (status >> key) {
        if (key == "VmSize:" && status >> kib)
            return kib * 1024;
    }
    return 0;
}

// Room for a request that the machine could not give ended the whole process:
// the allocation threw on the port's thread. Only that peer goes now, and the
// port goes on answering.
TEST(PortServerTest, ARequestThereIsNoRoomForClosesOnlyItsConnection)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address-space limit";
#endif
    const pid_t child = fork();
    if (child == 0) {
        alarm(30);
        PortServer server;
        if (!server.Claim("no-room"))
            _exit(2);
        const rlimit room{MappedBytes() + (size_t(64) << 20), RLIM_INFINITY};
        if (setrlimit(RLIMIT_AS, &room) != 0)
            _exit(3);
        const std::atomic<bool> never{false};
        ServeUntil(
            server, [](int32_t, const uint8_t*, size_t) { return Bytes("ok"); }, never);
    }
    ASSERT_GT(child, 0);
    ASSERT_TRUE(qvxtest::WaitUntil([] { return RawRequestIsAnswered("no-room") == true; }));
    const UniqueFd greedy = PartialRequest("no-room", 200u << 20, 8);
    const std::vector<uint8_t> chunk(1 << 20, 'g');
    size_t sent = 0;
    while (sent < (size_t(200) << 20)) {
        const ssize_t now = send(greedy.Get(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (now <= 0)
            break;
        sent += size_t(now);
    }
    EXPECT_LT(sent, size_t(200) << 20) << "the server held the whole request";
    std::optional<std::vector<uint8_t>> reply;
    EXPECT_EQ(PortTransport::Request("no-room", 0, nullptr, 0, &reply), PortStatus::Ok);
    EXPECT_EQ(reply, Bytes("ok"));
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "the server's process ended";
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
}

// An accept that found no descriptor free left the newcomer waiting and the
// listener readable: the port's thread went round without pause (164,387
// rounds in 300 ms) for as long as peers held the process's descriptors.
TEST(PortServerTest, RunningOutOfDescriptorsRestsTheListenerAndAcceptsOnceTheyAreFree)
{
    PortTransport::SetTimeouts(10s, 10s);
    PortServer server;
    ASSERT_TRUE(server.Claim("no-fds"));
    const PortServer::Callout callout = [](int32_t, const uint8_t*, size_t) { return Bytes("ok"); };
    std::vector<UniqueFd> peers;
    for (int i = 0; i < 24; ++i)
        peers.push_back(RawConnect("no-fds"));
    const size_t open = qvxtest::OpenDescriptors().size();
    rlimit normal{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &normal), 0);
    // Room for a few of the peers only.
    const rlimit scarce{rlim_t(open + 4), normal.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &scarce), 0);
    int rounds = 0;
    for (const Clock::time_point start = Clock::now(); MsSince(start) < 200;) {
        pollfd fd{server.Fd(), POLLIN, 0};
        if (poll(&fd, 1, 5) > 0) {
            ++rounds;
            server.ServeOne(callout, -1);
        }
    }
    const size_t accepted = server.ConnectionCount();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &normal), 0);
    EXPECT_LT(accepted, peers.size());
    EXPECT_LT(rounds, 40);
    EXPECT_TRUE(qvxtest::WaitUntil([&] {
        pollfd fd{server.Fd(), POLLIN, 0};
        if (poll(&fd, 1, 5) > 0)
            server.ServeOne(callout, -1);
        return server.ConnectionCount() == peers.size();
    }));
}

// The bytes handed over are the request, also one read in many parts into a
// buffer that grew on the way; once its holder frees them, the next request
// of the same size is read into the same buffer, whole, and a peer that sent
// only a header meanwhile does not take it.
TEST(PortServerTest, ATakingCalloutKeepsTheWholeRequest)
{
    PortServer::Limits limits;
    limits.keptBuffer = 8u << 20;
    PortServer server(limits);
    ASSERT_TRUE(server.Claim("taking"));
    std::vector<uint8_t> request(4u << 20);
    RequestBufferPool::Buffer kept;
    size_t keptLength = 0;
    const PortServer::TakingCallout callout = [&](int32_t, RequestBufferPool::Buffer data, size_t length) {
        data.get_deleter().Recycle();
        kept = std::move(data);
        keptLength = length;
        return std::optional(Bytes("kept"));
    };
    const uint8_t* first = nullptr;
    const UniqueFd idle = RawConnect("taking");
    for (const uint8_t salt : {0, 1}) {
        for (size_t i = 0; i < request.size(); ++i)
            request[i] = uint8_t(i * 31 + (i >> 12) + salt);
        std::atomic<bool> done{false};
        PortStatus status = PortStatus::Failed;
        std::optional<std::vector<uint8_t>> reply;
        std::thread peer([&] {
            status = PortTransport::Request("taking", 0, request.data(), request.size(), &reply);
            done = true;
        });
        ServeUntil(server, callout, done);
        peer.join();
        EXPECT_EQ(status, PortStatus::Ok);
        EXPECT_EQ(reply, Bytes("kept"));
        ASSERT_EQ(keptLength, request.size());
        EXPECT_EQ(std::memcmp(kept.get(), request.data(), request.size()), 0);
        if (salt == 0)
            first = kept.get();
        else
            EXPECT_EQ(kept.get(), first);
        kept.reset();
        EXPECT_EQ(server.KeptBytes(), request.size());
        if (salt == 0) {
            // A peer that sends a header alone holds nothing, the kept buffer neither.
            const PortWire::Header header = PortWire::EncodeHeader(0, uint32_t(request.size()));
            ASSERT_EQ(send(idle.Get(), header.data(), header.size(), 0), ssize_t(header.size()));
            ASSERT_TRUE(qvxtest::WaitUntil([&] {
                server.ServeOne(callout, -1);
                return server.ConnectionCount() == 1;
            }));
            EXPECT_EQ(server.BufferedBytes(), 0u);
            EXPECT_EQ(server.KeptBytes(), request.size());
        }
    }
}

// One request to `portName` on a thread of its own; `done` once it has ended.
struct AskingPeer {
    AskingPeer(const std::string& portName, const std::string& request)
        : thread([this, portName, request] {
            status = PortTransport::Request(
                portName, 0, reinterpret_cast<const uint8_t*>(request.data()), request.size(), &reply);
            done = true;
        })
    {}
    ~AskingPeer() { thread.join(); }

    std::atomic<bool> done{false};
    PortStatus status = PortStatus::Failed;
    std::optional<std::vector<uint8_t>> reply;
    std::thread thread;
};

// A callout that leaves its reply for later holds up no request after it: a
// later one is answered meanwhile, and the reply sent afterwards from another
// thread reaches its peer, the server's time-outs notwithstanding. One let go
// unsent ends its exchange at once, and one whose peer left is forgotten.
TEST(PortServerTest, AReplyLeftForLaterHoldsUpNoRequestAfterIt)
{
    EXPECT_FALSE(PortServer::ReplyLater()) << "there is none outside a callout";
    PortTransport::SetTimeouts(10s, 10s);
    PortServer server;
    ASSERT_TRUE(server.Claim("later"));
    std::vector<PendingReply> pending;
    const PortServer::Callout callout = [&pending](int32_t, const uint8_t* data, size_t length) {
        if (std::string(reinterpret_cast<const char*>(data), length) != "later")
            return std::optional(Bytes("now"));
        pending.push_back(PortServer::ReplyLater());
        return std::optional(Bytes("never sent"));
    };
    const auto serveUntil = [&](const std::function<bool()>& done) {
        return qvxtest::WaitUntil([&] {
            server.ServeOne(callout, -1);
            return done();
        });
    };

    {
        AskingPeer waiting("later", "later");
        ASSERT_TRUE(serveUntil([&] { return pending.size() == 1; }));
        AskingPeer quick("later", "quick");
        ASSERT_TRUE(serveUntil([&] { return bool(quick.done); }));
        EXPECT_EQ(quick.status, PortStatus::Ok);
        EXPECT_EQ(quick.reply, Bytes("now"));
        EXPECT_FALSE(waiting.done);
        std::thread([&] { pending[0].Send(Bytes("later reply")); }).join();
        ASSERT_TRUE(serveUntil([&] { return bool(waiting.done); }));
        EXPECT_EQ(waiting.status, PortStatus::Ok);
        EXPECT_EQ(waiting.reply, Bytes("later reply"));
    }
    {
        AskingPeer dropped("later", "later");
        ASSERT_TRUE(serveUntil([&] { return pending.size() == 2; }));
        pending.pop_back();
        ASSERT_TRUE(serveUntil([&] { return bool(dropped.done); }));
        EXPECT_EQ(dropped.status, PortStatus::Failed);
    }
    {
        UniqueFd leaving = RawConnect("later");
        const PortWire::Header header = PortWire::EncodeHeader(0, 5);
        ASSERT_EQ(send(leaving.Get(), header.data(), header.size(), 0), 8);
        ASSERT_EQ(send(leaving.Get(), "later", 5, 0), 5);
        ASSERT_TRUE(serveUntil([&] { return pending.size() == 2; }));
        EXPECT_EQ(server.ConnectionCount(), 1u);
        leaving.Close();
        ASSERT_TRUE(serveUntil([&] { return server.ConnectionCount() == 0; }));
        pending.back().Send(Bytes("nobody hears it"));
        server.ServeOne(callout, -1);
        EXPECT_EQ(server.ConnectionCount(), 0u);
    }
}

// Leaves the reply to every request of 5 bytes for later, in `pending`, and
// answers the others "ok".
PortServer::Callout LeavingFiveByteRequestsForLater(std::vector<PendingReply>& pending)
{
    return [&pending](int32_t, const uint8_t*, size_t length) {
        if (length == 5)
            pending.push_back(PortServer::ReplyLater());
        return std::optional(Bytes("ok"));
    };
}

// A connection whose reply was left for later counted as whole, so it was
// never taken: a process whose requests all wait for such replies (the
// service's Wi-Fi opens, up to 20 s each) held a full server, and every
// newcomer of another process was closed. Such a connection is taken now,
// after every one of its process still reading, the oldest first, and its
// reply, when it comes, finds nobody and is dropped.
TEST(PortServerTest, AConnectionAwaitingItsReplyIsTakenAfterTheReadingOnesOfItsProcess)
{
    PortTransport::SetTimeouts(10s, 10s);
    std::vector<UniqueFd> held;
    const qvxtest::PeerProcess filling({[&held] {
        for (int i = 0; i < 3; ++i)
            held.push_back(PartialRequest("awaiting", 5, 8 + 5));
        held.push_back(PartialRequest("awaiting", 5, 8));
    }});
    PortServer::Limits limits;
    limits.maxConnections = 4;
    limits.headerTimeout = 10s;
    PortServer server(limits);
    ASSERT_TRUE(server.Claim("awaiting"));
    std::vector<PendingReply> pending;
    const PortServer::Callout callout = LeavingFiveByteRequestsForLater(pending);
    ASSERT_TRUE(filling.Next());
    ASSERT_TRUE(ServeUntilItHolds(
        server, [&] { return pending.size() == 3 && server.ConnectionCount() == 4; }, callout));
    // The first takes the one still reading, the second the oldest awaiting.
    const UniqueFd silent = PartialRequest("awaiting", 4, 8);
    ServeRound(server, callout);
    EXPECT_FALSE(IsClosed(silent));
    const UniqueFd app = PartialRequest("awaiting", 4, 8 + 4);
    EXPECT_TRUE(IsAnswered(server, app, callout));
    EXPECT_EQ(server.ConnectionCount(), 3u);
    // The taken one's reply finds nobody; the others reach theirs.
    const size_t left[] = {3, 2, 1};
    for (size_t i = 0; i < pending.size(); ++i) {
        pending[i].Send(Bytes("later"));
        ServeRound(server, callout);
        EXPECT_EQ(server.ConnectionCount(), left[i]) << i;
    }
    EXPECT_FALSE(IsClosed(silent));
}

// The same over the budget that the servers of a process share: a place held
// by a connection awaiting its reply is taken after those of its process
// still reading, on any server, and of those awaiting, one on the
// newcomer's own server first.
TEST(PortServerTest, APlaceInTheBudgetAwaitingItsReplyIsTakenAfterTheReadingOnesOfItsProcess)
{
    PortTransport::SetTimeouts(10s, 10s);
    std::vector<UniqueFd> held;
    const qvxtest::PeerProcess filling({[&held] {
                                            held.push_back(PartialRequest("first", 5, 8 + 5));
                                            held.push_back(PartialRequest("first", 5, 8));
                                            held.push_back(PartialRequest("second", 5, 8 + 5));
                                        },
        [&held] { held.push_back(PartialRequest("first", 5, 8 + 5)); },
        [&held] { held.push_back(PartialRequest("first", 5, 8 + 5)); }});
    PortServer::Limits limits;
    limits.headerTimeout = 10s;
    limits.peerBudget = std::make_shared<PeerConnectionBudget>(3);
    PortServer first(limits);
    PortServer second(limits);
    ASSERT_TRUE(first.Claim("first"));
    ASSERT_TRUE(second.Claim("second"));
    std::vector<PendingReply> pending;
    const PortServer::Callout callout = LeavingFiveByteRequestsForLater(pending);
    const auto serveBothUntil = [&](const std::function<bool()>& done) {
        return qvxtest::WaitUntil([&] {
            ServeRound(first, callout);
            ServeRound(second, callout);
            return done();
        });
    };
    struct Step {
        const char* taken;
        size_t awaiting; // once the filler's step is in place, the budget full
        size_t onFirst;
        size_t onSecond;
    };
    const Step steps[] = {
        {"the one still reading on the other server, before the one awaiting here", 2, 1, 1},
        {"the one awaiting here, closed at once", 3, 2, 0},
        {"with none here, the oldest awaiting on the other server, which closes it", 4, 2, 0},
    };
    for (const Step& step : steps) {
        ASSERT_TRUE(filling.Next()) << step.taken;
        ASSERT_TRUE(serveBothUntil([&] {
            return pending.size() == step.awaiting && limits.peerBudget->Held() == 3;
        })) << step.taken;
        const UniqueFd app = PartialRequest("second", 4, 8 + 4);
        EXPECT_TRUE(IsAnswered(second, app, callout)) << step.taken;
        ServeRound(first, callout);
        EXPECT_EQ(first.ConnectionCount(), step.onFirst) << step.taken;
        EXPECT_EQ(second.ConnectionCount(), step.onSecond) << step.taken;
        EXPECT_EQ(limits.peerBudget->Held(), 2u) << step.taken;
    }
    // Its reply finds nobody; the others reach theirs.
    for (PendingReply& reply : pending)
        reply.Send(Bytes("later"));
    ServeRound(first, callout);
    EXPECT_EQ(first.ConnectionCount(), 0u);
    EXPECT_EQ(limits.peerBudget->Held(), 0u);
}

TEST(PortRequestReaderTest, TakesOnlyTheRequestAndRefusesOversizedOnes)
{
    auto request = [](uint32_t length, const std::string& data) {
        const PortWire::Header header = PortWire::EncodeHeader(7, length);
        return std::string(reinterpret_cast<const char*>(header.data()), header.size()) + data;
    };
    struct Case {
        std::string bytes;
        PortRequestReader::State state;
        size_t taken;
        std::string data;
    };
    const Case cases[] = {
        {request(4, "pingpong"), PortRequestReader::State::Complete, 12, "ping"},
        {request(0, "extra"), PortRequestReader::State::Complete, 8, ""},
        {request(6, "abc"), PortRequestReader::State::Reading, 11, "abc"},
        {request(PortTransport::kMaxLength + 1, "x"), PortRequestReader::State::TooLarge, 8, ""},
        {std::string("\0\0", 2), PortRequestReader::State::Reading, 2, ""},
    };
    for (const Case& c : cases) {
        // Whole, and a byte at a time.
        for (const bool byByte : {false, true}) {
            PortRequestReader reader;
            size_t taken = 0;
            const auto* bytes = reinterpret_cast<const uint8_t*>(c.bytes.data());
            if (byByte) {
                for (size_t i = 0; i < c.bytes.size(); ++i)
                    taken += reader.Feed(bytes + i, 1);
            } else {
                taken = reader.Feed(bytes, c.bytes.size());
            }
            EXPECT_EQ(reader.GetState(), c.state) << c.bytes.size();
            EXPECT_EQ(taken, c.taken) << c.bytes.size();
            EXPECT_EQ(std::string(reader.Data().begin(), reader.Data().end()), c.data);
            EXPECT_LE(reader.BufferedBytes(), 64u);
        }
    }
}

// A header's claim is no reason to hold memory: whatever the pace of its
// bytes, a request holds at most twice the data that came, and is whole at
// the end.
TEST(PortRequestReaderTest, HoldsAtMostTwiceWhatCameWhateverTheHeaderClaims)
{
    constexpr uint32_t kClaimed = (256u << 10) + 3;
    std::string bytes(reinterpret_cast<const char*>(PortWire::EncodeHeader(0, kClaimed).data()), 8);
    for (uint32_t i = 0; i < kClaimed; ++i)
        bytes += char(i * 31 + (i >> 9));
    for (const size_t chunk : {size_t(1), size_t(1000), size_t(65536), size_t(200000), bytes.size()}) {
        PortRequestReader reader;
        size_t fed = 0;
        size_t worstHeld = 0; // BufferedBytes beyond twice Received, at its worst
        while (fed < bytes.size() && reader.GetState() == PortRequestReader::State::Reading) {
            const size_t count = std::min(chunk, bytes.size() - fed);
            fed += reader.Feed(reinterpret_cast<const uint8_t*>(bytes.data()) + fed, count);
            if (reader.BufferedBytes() > 2 * reader.Received())
                worstHeld = std::max(worstHeld, reader.BufferedBytes() - 2 * reader.Received());
        }
        EXPECT_EQ(worstHeld, 0u) << chunk;
        ASSERT_EQ(reader.GetState(), PortRequestReader::State::Complete) << chunk;
        EXPECT_EQ(std::string(reader.Data().begin(), reader.Data().end()), bytes.substr(8)) << chunk;
    }
}

// A request buffer its holder recycled takes the next request of its size
// from the first data byte on, whole and nothing past it; one not recycled or
// too large to keep is not kept; a request of another size goes the way of a
// new reader, and once it is whole the kept buffer is freed.
TEST(PortRequestReaderTest, AFreedBufferTakesTheNextRequestOfItsSize)
{
    const auto request = [](uint32_t length, char fill) {
        std::string bytes(reinterpret_cast<const char*>(PortWire::EncodeHeader(0, length).data()), 8);
        return bytes + std::string(length, fill);
    };
    const auto feed = [](PortRequestReader& reader, const std::string& bytes) {
        return reader.Feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    };
    constexpr uint32_t kLargest = (4u << 20) + 12;
    struct Case {
        const char* name;
        uint32_t first;
        uint32_t next;
        bool recycled;
        bool reused;
    };
    const Case cases[] = {
        {"the same size", 1000, 1000, true, true},
        {"smaller", 1000, 999, true, false},
        {"larger", 1000, 1001, true, false},
        {"of whole huge pages", 4u << 20, 4u << 20, true, true},
        {"larger than any kept", kLargest + 1, kLargest + 1, true, false},
        {"not recycled", 1000, 1000, false, false},
    };
    for (const Case& c : cases) {
        const auto pool = RequestBufferPool::Make(kLargest);
        const uint8_t* firstBytes = nullptr;
        {
            PortRequestReader reader(pool.get());
            feed(reader, request(c.first, 'a'));
            ASSERT_EQ(reader.GetState(), PortRequestReader::State::Complete) << c.name;
            RequestBufferPool::Buffer data = reader.TakeData();
            if (c.recycled)
                data.get_deleter().Recycle();
            firstBytes = data.get();
        }
        PortRequestReader reader(pool.get());
        const std::string next = request(c.next, 'b');
        // A header alone holds nothing, a kept buffer neither.
        feed(reader, next.substr(0, 8));
        EXPECT_EQ(reader.BufferedBytes(), 0u) << c.name;
        feed(reader, next.substr(8, 1));
        // Only a kept buffer is still alive: a freed one's address may come again.
        const bool alive = c.recycled && c.first <= kLargest;
        EXPECT_EQ(pool->KeptBytes(), alive && !c.reused ? c.first : 0u) << c.name;
        if (alive) {
            EXPECT_EQ(reader.Data().data() == firstBytes, c.reused) << c.name;
        }
        if (c.reused) {
            EXPECT_EQ(reader.BufferedBytes(), c.first) << c.name;
        } else {
            EXPECT_LE(reader.BufferedBytes(), 2u) << c.name;
        }
        // Bytes past the request are left.
        EXPECT_EQ(feed(reader, next.substr(9) + "past"), c.next - 1) << c.name;
        ASSERT_EQ(reader.GetState(), PortRequestReader::State::Complete) << c.name;
        if (alive) {
            EXPECT_EQ(reader.Data().data() == firstBytes, c.reused) << c.name;
        }
        EXPECT_EQ(std::string(reader.Data().begin(), reader.Data().end()), next.substr(8)) << c.name;
        // Once a request of another length came whole, a kept buffer would only lie idle.
        const RequestBufferPool::Buffer taken = reader.TakeData();
        EXPECT_EQ(pool->KeptBytes(), 0u) << c.name;
    }
    // A buffer freed after its pool is simply freed (LeakSanitizer tells one that is not).
    RequestBufferPool::Buffer outlived;
    {
        const auto pool = RequestBufferPool::Make(kLargest);
        PortRequestReader reader(pool.get());
        feed(reader, request(10, 'c'));
        outlived = reader.TakeData();
        outlived.get_deleter().Recycle();
    }
    outlived.reset();
}

// The last buffer to come back is kept: its size is the one the peer sends now.
TEST(RequestBufferPoolTest, KeepsTheLastBufferToComeBack)
{
    const auto pool = RequestBufferPool::Make(1000);
    RequestBufferPool::Buffer older = pool->New(100);
    RequestBufferPool::Buffer newer = pool->New(200);
    for (RequestBufferPool::Buffer* buffer : {&older, &newer}) {
        buffer->get_deleter().Recycle();
        buffer->reset();
    }
    EXPECT_EQ(pool->KeptBytes(), 200u);
}

// A peer that stalls after a byte or two holds the kept buffer, but no other:
// while it is lent, the frames coming back are only kept; it comes back when
// its request is dropped, and once a request came whole another is lent.
TEST(RequestBufferPoolTest, OneBufferAtATimeIsLentToARequestStillArriving)
{
    constexpr uint32_t kLength = 100;
    const auto pool = RequestBufferPool::Make(1000);
    const auto frameGoes = [&pool] {
        RequestBufferPool::Buffer frame = pool->New(kLength);
        frame.get_deleter().Recycle();
    };
    const std::string header(reinterpret_cast<const char*>(PortWire::EncodeHeader(0, kLength).data()), 8);
    const std::string start = header + "x";
    const auto begin = [&](PortRequestReader& reader) {
        reader.Feed(reinterpret_cast<const uint8_t*>(start.data()), start.size());
        return reader.BufferedBytes();
    };
    frameGoes();
    auto stalled = std::make_unique<PortRequestReader>(pool.get());
    EXPECT_EQ(begin(*stalled), kLength);
    const uint8_t* lent = stalled->Data().data();
    frameGoes();
    PortRequestReader second(pool.get());
    EXPECT_LE(begin(second), 2u);
    EXPECT_EQ(pool->KeptBytes(), kLength);
    stalled.reset();
    PortRequestReader whole(pool.get());
    EXPECT_EQ(begin(whole), kLength);
    EXPECT_EQ(whole.Data().data(), lent);
    const std::string rest(kLength - 1, 'y');
    whole.Feed(reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
    ASSERT_EQ(whole.GetState(), PortRequestReader::State::Complete);
    RequestBufferPool::Buffer delivered = whole.TakeData();
    // A lent buffer comes back whatever the callout makes of it: it was held already.
    delivered.reset();
    EXPECT_EQ(pool->KeptBytes(), kLength);
    PortRequestReader next(pool.get());
    EXPECT_EQ(begin(next), kLength);
    EXPECT_EQ(next.Data().data(), lent);
}

TEST(PortServerTest, RefusesSecondClaimOnLiveNameAndFreesNameWhenDestroyed)
{
    auto first = std::make_unique<PortServer>();
    ASSERT_TRUE(first->Claim("claimed"));
    PortServer second;
    EXPECT_FALSE(second.Claim("claimed"));
    EXPECT_TRUE(PortTransport::IsServed("claimed"));
    first.reset();
    EXPECT_FALSE(PortTransport::IsServed("claimed"));
    EXPECT_TRUE(second.Claim("claimed"));
}

// What both ends compare with their own user id; runs without a second user.
TEST(PortWireTest, PeerUidIsTheUserOfTheOtherEnd)
{
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    UniqueFd mine(ends[0]);
    UniqueFd theirs(ends[1]);
    uid_t peer = geteuid() + 1;
    ASSERT_TRUE(PortWire::PeerUid(mine.Get(), &peer));
    EXPECT_EQ(peer, geteuid());

    UniqueFd notASocket(open("/dev/null", O_RDONLY | O_CLOEXEC));
    EXPECT_FALSE(PortWire::PeerUid(notASocket.Get(), &peer));
}

// Needs two users: root forks a child that runs as "nobody".
TEST(PortServerTest, RefusesPeersOfAnotherUserBothWays)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a peer as another user";
    // Short, so that a client that skipped its check would time out instead of being refused.
    PortTransport::SetTimeouts(200ms, 200ms);
    PortServer mine;
    ASSERT_TRUE(mine.Claim("mine"));
    int ready[2];
    int done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        // The server must refuse on its own, whatever the client does.
        std::optional<bool> answered = RawRequestIsAnswered("mine");
        if (!answered)
            _exit(4);
        bool refused = !*answered;
        PortServer theirs;
        if (!theirs.Claim("theirs"))
            _exit(3);
        [[maybe_unused]] ssize_t written = write(ready[1], "r", 1);
        uint8_t byte = 0;
        [[maybe_unused]] ssize_t got = read(done[0], &byte, 1);
        _exit(refused ? 0 : 1);
    }
    // Only the child writes to `ready` and reads `done`: a child that fails early ends our read.
    close(ready[1]);
    close(done[0]);
    std::atomic<int> calls{0};
    pollfd fd{mine.Fd(), POLLIN, 0};
    ASSERT_EQ(poll(&fd, 1, 5000), 1);
    mine.ServeOne(
        [&calls](int32_t, const uint8_t*, size_t) {
            ++calls;
            return Bytes("secret");
        },
        -1);
    EXPECT_EQ(calls, 0);

    uint8_t byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    EXPECT_EQ(PortTransport::Request("theirs", 0, nullptr, 0, nullptr), PortStatus::PeerRefused);
    ASSERT_EQ(write(done[1], "d", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    close(ready[0]);
    close(done[1]);
}

} // namespace

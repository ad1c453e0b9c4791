// The QVXService program against hostile files and peers: what it meets must
// never keep it from starting or from answering the others.
#include "core/PortNames.h"
#include "platform/PortTransport.h"
#include "platform/PortWire.h"
#include "platform/UniqueFd.h"
#include "protobuf/MessageBytes.h"
#include "tests/service/ServiceProcess.h"
#include "tests/support/BinaryPlist.h"
#include "tests/support/FileContents.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/WaitUntil.h"
#include "tools/FrameChannelReader.h"
#include "tools/PeerClient.h"
#include "tools/TestPeer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

using qvxapi::APICommand;
using qvxapi::APIGlobalSettings;
using qvxapi::APIResponse;
using qvxtest::ServiceProcess;

namespace {

std::string ConfigPath()
{
    return qvxtest::DataHome() + "/QVXService/config.plist";
}

APICommand Command(APICommand::CommandType type)
{
    APICommand command;
    command.set_command_type(type);
    return command;
}

APIResponse Send(const APICommand& command)
{
    APIResponse response;
    SendPeerCommand(PortName(PortKind::kCommand), command, &response);
    return response;
}

APIResponse GetSettings()
{
    return Send(Command(APICommand::GLOBAL_SETTINGS_GET));
}

// A blocking connection to `portName`; none when the connect fails.
UniqueFd Connected(const std::string& portName)
{
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // A server that neither reads nor closes would hold the test up for good.
    const timeval limit{10, 0};
    setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_un address{};
    socklen_t addressLength = 0;
    PortWire::MakeAddress(PortTransport::Address(portName), &address, &addressLength);
    if (connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), addressLength) != 0)
        return UniqueFd();
    return fd;
}

std::string InputStreamPort(int32_t id)
{
    return PortName(PortKind::kInputStream, std::to_string(id));
}

// Out of headless mode, the input streams `ids` made and started: their frame ports are served.
bool StartInputStreams(const std::vector<int32_t>& ids)
{
    if (Send(Command(APICommand::SERVICE_DISABLE_HEADLESS_MODE_FOR_TESTING)).response_code()
        != APIResponse::SUCCESS)
        return false;
    for (const int32_t id : ids) {
        for (const auto type : {APICommand::INPUT_STREAM_CREATE, APICommand::INPUT_STREAM_START_STREAM}) {
            APICommand command = Command(type);
            command.add_input_streams()->set_id(id);
            command.mutable_input_streams(0)->set_type(qvxapi::APIInputStream::SCREEN_CAPTURE);
            if (Send(command).response_code() != APIResponse::SUCCESS)
                return false;
        }
        if (!WaitUntilServed(InputStreamPort(id), std::chrono::seconds(2)))
            return false;
    }
    return true;
}

// A raw frame message of `width` x `height` RGBA pixels.
std::string FrameMessage(int32_t width, int32_t height)
{
    std::string message;
    for (const int32_t value : {width, height, int32_t(4)})
        message.append(reinterpret_cast<const char*>(&value), 4);
    return message + std::string(size_t(width) * size_t(height) * 4, '\x5a');
}

// Whether input stream `id`'s port took `message` whole and answered within 5 s.
bool FrameTaken(int32_t id, const std::string& message)
{
    std::optional<std::vector<uint8_t>> reply;
    const auto* data = reinterpret_cast<const uint8_t*>(message.data());
    return PortTransport::Request(
               InputStreamPort(id), 0, data, message.size(), &reply, std::chrono::seconds(5))
        == PortStatus::Ok
        && reply == std::vector<uint8_t>{'s', 'u', 'c', 'c', 'e', 's', 's', 0};
}

// The reply to `request` from `portName`, sent by a client slow to begin, as
// one descheduled between its connect and its first write is: its header
// comes `pause` after the connection. Nothing when the server dropped it or
// it took longer than 5 s.
std::optional<std::string> SlowStartReply(
    const std::string& portName, const std::string& request, std::chrono::milliseconds pause)
{
    const UniqueFd fd = Connected(portName);
    if (!fd || fcntl(fd.Get(), F_SETFL, O_NONBLOCK) != 0)
        return std::nullopt;
    std::this_thread::sleep_for(pause);
    const auto deadline = PortWire::Clock::now() + std::chrono::seconds(5);
    const PortWire::Header header = PortWire::EncodeHeader(0, uint32_t(request.size()));
    PortWire::Header replyHeader{};
    if (PortWire::WriteAll(fd.Get(), header.data(), header.size(), deadline, -1) != PortWire::IoResult::Done
        || PortWire::WriteAll(fd.Get(), request.data(), request.size(), deadline, -1)
            != PortWire::IoResult::Done
        || PortWire::ReadAll(fd.Get(), replyHeader.data(), replyHeader.size(), deadline, -1)
            != PortWire::IoResult::Done)
        return std::nullopt;
    uint32_t hasReply = 0;
    uint32_t length = 0;
    PortWire::DecodeHeader(replyHeader, &hasReply, &length);
    std::vector<uint8_t> reply;
    if (PortWire::ReadGrowing(fd.Get(), length, &reply, deadline, -1) != PortWire::IoResult::Done)
        return std::nullopt;
    return std::string(reply.begin(), reply.end());
}

// The descriptors a running process holds open, from /proc.
size_t OpenDescriptorsOf(pid_t pid)
{
    std::error_code error;
    const std::filesystem::directory_iterator fds("/proc/" + std::to_string(pid) + "/fd", error);
    return size_t(std::distance(fds, std::filesystem::directory_iterator()));
}

// The soft limit of open descriptors of a running process, from /proc.
long SoftDescriptorLimit(pid_t pid)
{
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    const std::string key = "Max open files";
    for (std::string line; std::getline(limits, line);) {
        if (line.rfind(key, 0) == 0)
            return std::atol(line.c_str() + key.size());
    }
    return -1;
}

// Connects to `portName` and sends the first `length` bytes of a request
// that claims the largest allowed data, then stalls.
UniqueFd StalledPeer(const std::string& portName, size_t length)
{
    UniqueFd fd = Connected(portName);
    EXPECT_TRUE(fd);
    const PortWire::Header header = PortWire::EncodeHeader(0, PortTransport::kMaxLength);
    const std::string bytes
        = std::string(reinterpret_cast<const char*>(header.data()), header.size()) + "\x08";
    if (length > 0) {
        EXPECT_EQ(send(fd.Get(), bytes.data(), std::min(length, bytes.size()), 0),
            ssize_t(std::min(length, bytes.size())));
    }
    return fd;
}

// The first `sent` data bytes of a request that claims `claimed`, header included.
std::string RequestStart(uint32_t claimed, size_t sent)
{
    const PortWire::Header header = PortWire::EncodeHeader(0, claimed);
    return std::string(reinterpret_cast<const char*>(header.data()), header.size()) + std::string(sent, 'h');
}

// Connections that hold on: `perPort` to each of `ports`, each sending
// `firstBytes` (all it can before the server drops it) and then nothing; one
// that the server drops is opened again on the next round.
class Crowd {
public:
    Crowd(const std::vector<std::string>& ports, size_t perPort, std::string firstBytes)
        : bytes(std::move(firstBytes))
    {
        for (const std::string& port : ports)
            names.insert(names.end(), perPort, port);
        connections.resize(names.size());
        watched.resize(names.size());
    }

    void OpenAll()
    {
        for (size_t i = 0; i < names.size(); ++i)
            connections[i] = Open(names[i]);
    }
    // Waits up to 10 ms for the server to drop any, and opens those again; how many it opened.
    size_t ReopenDropped()
    {
        for (size_t i = 0; i < connections.size(); ++i)
            watched[i] = pollfd{connections[i].Get(), POLLIN, 0};
        poll(watched.data(), watched.size(), 10);
        size_t reopened = 0;
        for (size_t i = 0; i < connections.size(); ++i) {
            uint8_t byte = 0;
            if (!connections[i]
                || (watched[i].revents != 0 && recv(connections[i].Get(), &byte, 1, MSG_DONTWAIT) <= 0)) {
                connections[i] = Open(names[i]);
                ++reopened;
            }
        }
        return reopened;
    }

private:
    UniqueFd Open(const std::string& portName) const
    {
        UniqueFd fd = Connected(portName);
        for (size_t sent = 0; fd && sent < bytes.size();) {
            const ssize_t now = send(fd.Get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (now <= 0)
                break;
            sent += size_t(now);
        }
        return fd;
    }

    const std::string bytes;
    std::vector<std::string> names;
    std::vector<UniqueFd> connections;
    std::vector<pollfd> watched;
};

// Holds `count` connections to `portName` that never send a byte, on a
// thread of the test's own process, and opens each again as soon as the
// server drops it.
class SilentCrowd {
public:
    SilentCrowd(const std::string& name, size_t count)
        : crowd({name}, count, {})
    {
        crowd.OpenAll();
        thread = std::thread([this] {
            while (!stop)
                drops += crowd.ReopenDropped();
        });
    }
    ~SilentCrowd()
    {
        stop = true;
        thread.join();
    }

    // True once the server has dropped one of them: it is full.
    bool WaitForDrop() const
    {
        return qvxtest::WaitUntil([this] { return drops > 0; });
    }

private:
    Crowd crowd;
    std::atomic<size_t> drops{0};
    std::atomic<bool> stop{false};
    std::thread thread;
};

// A crowd of another process, whose connections count as that process's
// share: in place once made, and holding on (reopening what is dropped)
// until it goes. Made while the test runs no thread of its own.
class CrowdOfAnotherProcess {
public:
    CrowdOfAnotherProcess(const std::vector<std::string>& ports, size_t perPort, std::string firstBytes)
        : crowd(ports, perPort, std::move(firstBytes))
        , process({[this] { crowd.OpenAll(); }},
              [this] {
                  for (;;)
                      crowd.ReopenDropped();
              })
        , inPlace(process.Next())
    {}

    bool InPlace() const { return inPlace; }

private:
    Crowd crowd;
    const qvxtest::PeerProcess process;
    const bool inPlace;
};

// AddressSanitizer keeps freed blocks a while before it reuses them (its
// quarantine): off for a service started meanwhile, so that its memory is
// what it holds. Nothing in the other trees.
class NoFreedBlocksKept {
public:
    NoFreedBlocksKept()
    {
        const char* options = std::getenv("ASAN_OPTIONS");
        if (options != nullptr)
            saved = options;
        const std::string off = "quarantine_size_mb=0";
        setenv("ASAN_OPTIONS", (saved && !saved->empty() ? *saved + ":" + off : off).c_str(), 1);
    }
    ~NoFreedBlocksKept()
    {
        if (saved)
            setenv("ASAN_OPTIONS", saved->c_str(), 1);
        else
            unsetenv("ASAN_OPTIONS");
    }
    NoFreedBlocksKept(const NoFreedBlocksKept&) = delete;
    NoFreedBlocksKept& operator=(const NoFreedBlocksKept&) = delete;

private:
    std::optional<std::string> saved;
};

// ThreadSanitizer's shadow grows with every byte the service touches (to
// several times what it holds), so there its resident memory tells nothing.
#if defined(__SANITIZE_THREAD__)
constexpr bool kResidentIsWhatItHolds = false;
#else
constexpr bool kResidentIsWhatItHolds = true;
#endif

// The most the process has held resident.
size_t PeakResidentKiB(pid_t pid)
{
    return qvxtest::ProcessStatusKiB(pid, "VmHWM");
}

// A service started with freed blocks not kept, serving, and the test's own
// requests on short time-outs; what it grows by from then on.
class MeasuredService {
public:
    bool Start()
    {
        if (!service.WaitUntilServing())
            return false;
        PortTransport::SetTimeouts(std::chrono::seconds(5), std::chrono::seconds(5));
        if (GetSettings().response_code() != APIResponse::SUCCESS)
            return false;
        before = PeakResidentKiB(service.Pid());
        return true;
    }
    size_t GrownBytes() const { return (PeakResidentKiB(service.Pid()) - before) * 1024; }

private:
    const NoFreedBlocksKept measured;
    ServiceProcess service;
    size_t before = 0;
};

} // namespace

// A FIFO in the place of a saved file or of the log held the start, or the
// command port, until some process opened its other end.
TEST(HostileInput, AFifoInAFilesPlaceIsUnreadableNotWaitedFor)
{
    const std::string folder = qvxtest::DataHome() + "/QVXService";
    std::filesystem::create_directories(folder + "/Scene");
    const std::string fifos[] = {ConfigPath(), folder + "/log.txt", folder + "/Scene/scene3"};
    for (const std::string& path : fifos)
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
    ServiceProcess service;
    ASSERT_TRUE(service.WaitUntilServing());
    PortTransport::SetTimeouts(std::chrono::seconds(5), std::chrono::seconds(5));
    ASSERT_EQ(GetSettings().response_code(), APIResponse::SUCCESS);
    // Leaving headless mode loads the scenes; one that cannot be read fails it.
    APICommand command;
    command.set_command_type(APICommand::SERVICE_DISABLE_HEADLESS_MODE_FOR_TESTING);
    APIResponse response;
    SendPeerCommand(PortName(PortKind::kCommand), command, &response);
    EXPECT_EQ(response.response_code(), APIResponse::ERROR);
    EXPECT_EQ(GetSettings().response_code(), APIResponse::SUCCESS);
    for (const std::string& path : fifos) {
        EXPECT_TRUE(std::filesystem::is_fifo(path)) << path;
        std::filesystem::remove(path);
    }
}

// This file made libplist abort inside the settings load, before the command
// port opened, at every start until someone deleted it by hand.
TEST(HostileInput, ConfigFileThatAbortedTheParserCountsAsUnreadable)
{
    std::filesystem::create_directories(qvxtest::DataHome() + "/QVXService");
    const std::string original = qvxtest::NulKeyPlist();
    std::ofstream(ConfigPath(), std::ios::binary) << original;

    ServiceProcess service;
    ASSERT_TRUE(service.WaitUntilServing());
    const APIResponse response = GetSettings();
    ASSERT_EQ(response.response_code(), APIResponse::SUCCESS);
    // Every key reads 0: the transition length too.
    EXPECT_EQ(response.global_settings().transition_length(), 0);
    EXPECT_EQ(response.global_settings().stream_fps(), APIGlobalSettings::FPS_30);
    EXPECT_EQ(qvxtest::ReadText(ConfigPath()), original);
}

// The command port read one connection at a time for up to 30 s each: one
// stalled peer held every other peer up.
TEST(HostileInput, StalledPeersDoNotDelayTheCommandPort)
{
    ServiceProcess service;
    ASSERT_TRUE(service.WaitUntilServing());
    std::vector<UniqueFd> stalled;
    for (size_t i = 0; i < 16; ++i)
        stalled.push_back(StalledPeer(PortName(PortKind::kCommand), i % 3 == 0 ? 0 : i % 3 == 1 ? 3 : 9));
    // Far below the service's own 30 s: the answer must not wait for them.
    PortTransport::SetTimeouts(std::chrono::seconds(5), std::chrono::seconds(5));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(GetSettings().response_code(), APIResponse::SUCCESS) << i;
}

// The command port closed newcomers once 128 connections were open: a peer
// that held 128 silent ones and reopened each one dropped kept it shut (none
// of 80 requests answered in 40 s).
TEST(HostileInput, SilentConnectionsHeldOpenLockNobodyOut)
{
    ServiceProcess service;
    ASSERT_TRUE(service.WaitUntilServing());
    // One more than the port serves at once: it is full from then on.
    SilentCrowd crowd(PortName(PortKind::kCommand), 129);
    ASSERT_TRUE(crowd.WaitForDrop());
    PortTransport::SetTimeouts(std::chrono::seconds(5), std::chrono::seconds(5));
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(GetSettings().response_code(), APIResponse::SUCCESS) << i;
}

// Each connection could hold a request of up to 256 MiB and nothing bounded
// the sum: eight peers that stopped one byte short of 128 MiB took the
// service from 6 to 1,089 MiB.
TEST(HostileInput, RequestBytesOfAllPeersStayWithinTheBudget)
{
    if (!kResidentIsWhatItHolds)
        GTEST_SKIP() << "the service's memory is the thread sanitizer's shadow's";
    constexpr size_t kMiB = 1024 * 1024;
    constexpr uint32_t kClaimed = 128 * kMiB;
    MeasuredService service;
    ASSERT_TRUE(service.Start());
    const std::vector<uint8_t> chunk(kMiB, 0x5a);
    std::vector<UniqueFd> peers;
    for (int i = 0; i < 8; ++i) {
        peers.push_back(StalledPeer(PortName(PortKind::kCommand), 0));
        const int fd = peers.back().Get();
        // A server that neither reads nor closes would hold the test up for good.
        const timeval limit{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        const PortWire::Header header = PortWire::EncodeHeader(0, kClaimed);
        if (send(fd, header.data(), header.size(), MSG_NOSIGNAL) != ssize_t(header.size()))
            continue;
        // Until one byte is left, or the service closes the connection.
        for (size_t left = kClaimed - 1; left > 0;) {
            const ssize_t sent = send(fd, chunk.data(), std::min(left, chunk.size()), MSG_NOSIGNAL);
            if (sent <= 0)
                break;
            left -= size_t(sent);
        }
    }
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(GetSettings().response_code(), APIResponse::SUCCESS) << i;
    const size_t grown = service.GrownBytes();
    // The 512 MiB the port may hold for requests, and room for the rest of the service.
    EXPECT_LT(grown, 600 * kMiB);
}

// An empty scene entry is two bytes on the wire but a whole message once
// parsed: 4 MiB of them took the service past 380 MiB before any check ran,
// and a request of 256 MiB would have taken it past 20 GiB.
TEST(HostileInput, CommandsOfMoreEntriesThanAnyPeerSendsAreRefusedUnparsed)
{
    MeasuredService service;
    ASSERT_TRUE(service.Start());
    // A command that the service answers, headless too, whatever scenes it carries.
    APICommand get;
    get.set_command_type(APICommand::GLOBAL_SETTINGS_GET);
    std::vector<uint8_t> wire = SerializeMessage(get);
    // 2^21 empty entries of field 7, the scenes.
    for (int i = 0; i < (1 << 21); ++i)
        wire.insert(wire.end(), {0x3a, 0x00});
    std::optional<std::vector<uint8_t>> reply;
    ASSERT_EQ(PortTransport::Request(PortName(PortKind::kCommand), 0, wire.data(), wire.size(), &reply),
        PortStatus::Ok);
    APIResponse response;
    ASSERT_TRUE(reply && ParseMessage(response, *reply));
    EXPECT_EQ(response.response_code(), APIResponse::ERROR_INVALID_COMMAND);
    if (kResidentIsWhatItHolds) {
        EXPECT_LT(service.GrownBytes(), 64u * 1024 * 1024);
    }
    EXPECT_EQ(GetSettings().response_code(), APIResponse::SUCCESS);
}

// A service whose descriptors were all taken by connections went round its
// command port without pause, a whole core, while a newcomer waited.
TEST(HostileInput, AServiceOutOfDescriptorsRestsUntilOneIsFree)
{
    // Room for what it opens itself and a few dozen peers, the hard limit too:
    // the service raises its soft limit to it.
    ServiceProcess service({}, {}, {}, qvxtest::DescriptorLimits{128, 128});
    ASSERT_TRUE(service.WaitUntilServing());
    PortTransport::SetTimeouts(std::chrono::seconds(5), std::chrono::seconds(5));
    ASSERT_EQ(GetSettings().response_code(), APIResponse::SUCCESS);
    std::vector<UniqueFd> crowd;
    for (int i = 0; i < 160; ++i)
        crowd.push_back(StalledPeer(PortName(PortKind::kCommand), 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double before = qvxtest::ProcessCpuSeconds(service.Pid());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LT(qvxtest::ProcessCpuSeconds(service.Pid()) - before, 0.1);
    crowd.clear();
    EXPECT_EQ(GetSettings().response_code(), APIResponse::SUCCESS);
}

// Another process that kept 130 connections open on a port, each sending a
// header that claims 8 MiB and nothing more, and reopened each as it was
// dropped, cut 62-70% of an app's 640x360 frames off mid-send and failed 9 of
// 147 GLOBAL_SETTINGS_GETs: each of its newcomers took the place of the app's
// connection just accepted, which had made the least progress of all.
TEST(HostileInput, HeaderOnlyChurnOfAnotherProcessCostsAnAppNoRequest)
{
    ServiceProcess service;
    ASSERT_TRUE(service.WaitUntilServing());
    PortTransport::SetTimeouts(std::chrono::seconds(5), std::chrono::seconds(5));
    ASSERT_TRUE(StartInputStreams({1}));
    const CrowdOfAnotherProcess crowd(
        {PortName(PortKind::kCommand), InputStreamPort(1)}, 130, RequestStart(8u << 20, 0));
    ASSERT_TRUE(crowd.InPlace());
    const std::string frame = FrameMessage(640, 360);
    const std::vector<uint8_t> getBytes = SerializeMessage(Command(APICommand::GLOBAL_SETTINGS_GET));
    const std::string get(getBytes.begin(), getBytes.end());
    // Also sent by a client slow to begin: taken while its header is still to come.
    constexpr std::chrono::milliseconds kSlowStart(20);
    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(FrameTaken(1, frame)) << i;
        EXPECT_EQ(SlowStartReply(InputStreamPort(1), frame, kSlowStart), std::string("success", 8)) << i;
        EXPECT_EQ(GetSettings().response_code(), APIResponse::SUCCESS) << i;
        const std::optional<std::string> reply
            = SlowStartReply(PortName(PortKind::kCommand), get, kSlowStart);
        APIResponse response;
        EXPECT_TRUE(reply && ParseMessage(response, reply->data(), reply->size())) << i;
        EXPECT_EQ(response.response_code(), APIResponse::SUCCESS) << i;
    }
}

// Another process that held 126 connections on a frame port, each 4 MiB into
// a request that claims 8 MiB (504 MiB in all, within the port's 512 MiB),
// cut an app's 1920x1080 RGBA frame off at exactly half: there its buffer
// doubled to the whole length, which made it the largest holder.
TEST(HostileInput, AFramePortFilledByAnotherProcessTakesAnAppsLargeFrameWhole)
{
    if (!kResidentIsWhatItHolds)
        GTEST_SKIP() << "the thread sanitizer's shadow of the 512 MiB the crowd fills is several times that";
    ServiceProcess service;
    ASSERT_TRUE(service.WaitUntilServing());
    PortTransport::SetTimeouts(std::chrono::seconds(5), std::chrono::seconds(5));
    ASSERT_TRUE(StartInputStreams({1}));
    const CrowdOfAnotherProcess crowd({InputStreamPort(1)}, 126, RequestStart(8u << 20, (4u << 20) - 4096));
    ASSERT_TRUE(crowd.InPlace());
    const std::string frame = FrameMessage(1920, 1080);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(FrameTaken(1, frame)) << i;
}

// Another process that held 128 silent connections on each of 33 ports took
// the service to its descriptor limit of 1,024: GLOBAL_SETTINGS_GET took
// 18.7 s, SERVICE_SAVE failed for want of a temporary file, SCENE_CREATE for
// want of its channel, and a stream request's created event never went out.
TEST(HostileInput, ConnectionsOfAnotherProcessOnManyPortsLeaveTheServiceItsDescriptors)
{
    ServiceProcess service({}, {}, {}, qvxtest::DescriptorLimits{256, 512});
    ASSERT_TRUE(service.WaitUntilServing());
    // Raised to the hard limit at start; the peers' connections get half of it.
    EXPECT_EQ(SoftDescriptorLimit(service.Pid()), 512);
    PortTransport::SetTimeouts(std::chrono::seconds(5), std::chrono::seconds(5));
    std::vector<std::string> ports = {PortName(PortKind::kCommand)};
    for (const int32_t id : {0, 1, 2, 3})
        ports.push_back(InputStreamPort(id));
    ASSERT_TRUE(StartInputStreams({0, 1, 2, 3}));
    const CrowdOfAnotherProcess crowd(ports, 128, {});
    ASSERT_TRUE(crowd.InPlace());
    TestPeer events(PortName(PortKind::kStreamRequestEvent));
    ASSERT_TRUE(events.WaitUntilServing(std::chrono::seconds(5)));
    // The peers' half, what the service holds itself, and room to spare.
    const auto withinBudget = [&service] { return OpenDescriptorsOf(service.Pid()) < 384; };

    EXPECT_TRUE(withinBudget());
    EXPECT_EQ(GetSettings().response_code(), APIResponse::SUCCESS);
    APICommand scene = Command(APICommand::SCENE_CREATE);
    scene.add_scenes()->set_id(1);
    EXPECT_EQ(Send(scene).response_code(), APIResponse::SUCCESS);
    FrameChannelReader channel;
    EXPECT_TRUE(channel.Open(1));
    EXPECT_EQ(Send(Command(APICommand::SERVICE_SAVE)).response_code(), APIResponse::SUCCESS);
    EXPECT_TRUE(std::filesystem::exists(qvxtest::DataHome() + "/QVXService/Scene/scene1"));
    APICommand host = Command(APICommand::STREAM_REQUEST_CREATE);
    host.add_stream_requests()->set_host_pid(4711);
    host.mutable_stream_requests(0)->set_host_description("caphost");
    EXPECT_EQ(Send(host).response_code(), APIResponse::SUCCESS);
    EXPECT_TRUE(withinBudget());
    ASSERT_TRUE(events.WaitForRequests(1, std::chrono::seconds(5)));
    const APICommand told = events.Commands().front();
    ASSERT_EQ(told.stream_requests_size(), 1);
    EXPECT_EQ(told.stream_requests(0).event(), qvxapi::APIStreamRequest::CREATED);
    EXPECT_EQ(told.stream_requests(0).host_pid(), 4711);
}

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
#include "tests/support/TestEnvironment.h"
#include "tests/support/WaitUntil.h"
#include "tools/PeerClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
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

APIResponse GetSettings()
{
    APICommand command;
    command.set_command_type(APICommand::GLOBAL_SETTINGS_GET);
    APIResponse response;
    SendPeerCommand(PortName(PortKind::kCommand), command, &response);
    return response;
}

// Connects to `portName` and sends the first `length` bytes of a request
// that claims the largest allowed data, then stalls.
UniqueFd StalledPeer(const std::string& portName, size_t length)
{
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    socklen_t addressLength = 0;
    PortWire::MakeAddress(PortTransport::Address(portName), &address, &addressLength);
    EXPECT_EQ(connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), addressLength), 0);
    const PortWire::Header header = PortWire::EncodeHeader(0, PortTransport::kMaxLength);
    const std::string bytes
        = std::string(reinterpret_cast<const char*>(header.data()), header.size()) + "\x08";
    if (length > 0) {
        EXPECT_EQ(send(fd.Get(), bytes.data(), std::min(length, bytes.size()), 0),
            ssize_t(std::min(length, bytes.size())));
    }
    return fd;
}

// Holds `count` connections to `portName` that never send a byte, and opens
// each again as soon as the server drops it.
class SilentCrowd {
public:
    SilentCrowd(const std::string& name, size_t count)
        : portName(name)
    {
        for (size_t i = 0; i < count; ++i)
            connections.push_back(StalledPeer(portName, 0));
        thread = std::thread([this] { Run(); });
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
    void Run()
    {
        std::vector<pollfd> watched(connections.size());
        while (!stop) {
            for (size_t i = 0; i < connections.size(); ++i)
                watched[i] = pollfd{connections[i].Get(), POLLIN, 0};
            if (poll(watched.data(), watched.size(), 10) <= 0)
                continue;
            for (size_t i = 0; i < connections.size(); ++i) {
                uint8_t byte = 0;
                if (watched[i].revents != 0 && recv(connections[i].Get(), &byte, 1, MSG_DONTWAIT) <= 0) {
                    connections[i] = StalledPeer(portName, 0);
                    ++drops;
                }
            }
        }
    }

    const std::string portName;
    std::vector<UniqueFd> connections;
    std::atomic<size_t> drops{0};
    std::atomic<bool> stop{false};
    std::thread thread;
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
    rlimit normal{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &normal), 0);
    // The service inherits it: room for what it opens itself and a few dozen peers.
    const rlimit scarce{128, normal.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &scarce), 0);
    ServiceProcess service;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &normal), 0);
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

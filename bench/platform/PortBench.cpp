// One peer's round trip through a served port while other peers sit connected
// and stalled (nothing sent, part of a header, a header claiming 256 MiB).
// The goal: with 16 stalled peers a round trip stays far under 100 ms.
// And an input stream's port receiving 1920 x 1080 RGBA frame messages: the
// CPU its listener thread spends on one frame (server_cpu_ms, goal at most 2)
// and the time from the start of a send to the "success" reply (reply_p50_ms,
// goal at most 5); beside them the CPU of a bare receive of the same bytes
// into a buffer made beforehand (bare_recv_cpu_ms), the least a frame costs
// on this machine at this moment.
#include "platform/PortServer.h"
#include "platform/PortTransport.h"
#include "platform/PortWire.h"
#include "platform/ThreadCpuTime.h"
#include "scene/InputStream.h"
#include "scene/RawFrameMessage.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

UniqueFd Stall(const std::string& portName, size_t length)
{
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    socklen_t addressLength = 0;
    PortWire::MakeAddress(PortTransport::Address(portName), &address, &addressLength);
    if (connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), addressLength) != 0)
        return UniqueFd();
    const PortWire::Header header = PortWire::EncodeHeader(0, PortTransport::kMaxLength);
    if (length > 0) [[maybe_unused]]
        ssize_t sent = send(fd.Get(), header.data(), std::min(length, header.size()), 0);
    return fd;
}

void RoundTripWithStalledPeers(benchmark::State& state)
{
    const std::string name = "bench.stalled." + std::to_string(getpid());
    PortServer server;
    if (!server.Claim(name)) {
        state.SkipWithError("cannot claim the port");
        return;
    }
    std::atomic<bool> stop{false};
    std::thread serving([&] {
        const PortServer::Callout echo = [](int32_t, const uint8_t* data, size_t length) {
            return std::optional<std::vector<uint8_t>>(std::vector<uint8_t>(data, data + length));
        };
        while (!stop) {
            pollfd fd{server.Fd(), POLLIN, 0};
            if (poll(&fd, 1, 5) > 0)
                server.ServeOne(echo, -1);
        }
    });
    std::vector<UniqueFd> stalled;
    for (int64_t i = 0; i < state.range(0); ++i)
        stalled.push_back(Stall(name, size_t(i % 3) * 4));
    const std::vector<uint8_t> request(64, 0x2a);
    for (auto _ : state) {
        std::optional<std::vector<uint8_t>> reply;
        if (PortTransport::Request(name, 0, request.data(), request.size(), &reply) != PortStatus::Ok) {
            state.SkipWithError("request failed");
            break;
        }
    }
    stop = true;
    serving.join();
}

double ThreadCpuMs()
{
    return std::chrono::duration<double, std::milli>(ThreadCpuTime()).count();
}

double ProcessCpuMs()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + t.tv_usec * 1e-3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

std::vector<uint8_t> FrameMessage(int32_t width, int32_t height)
{
    const std::unique_ptr<Frame> frame = Frame::Raw({width * 4, 4, width, height});
    uint8_t* pixels = frame->GetData();
    for (int32_t i = 0; i < frame->GetLength(); ++i)
        pixels[i] = static_cast<uint8_t>(i * 7);
    return RawFrameMessage::Build(*frame);
}

double BareReceiveCpuMs(const std::vector<uint8_t>& message)
{
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return 0;
    const UniqueFd sender(ends[0]);
    const UniqueFd receiver(ends[1]);
    std::vector<uint8_t> buffer(message.size());
    constexpr int kRounds = 50;
    std::thread sending([&] {
        for (int i = 0; i < kRounds; ++i) {
            for (size_t done = 0; done < message.size();) {
                const ssize_t sent = send(sender.Get(), message.data() + done, message.size() - done, 0);
                if (sent <= 0)
                    return;
                done += size_t(sent);
            }
        }
    });
    const double start = ThreadCpuMs();
    for (int i = 0; i < kRounds; ++i) {
        for (size_t done = 0; done < buffer.size();) {
            const ssize_t got = recv(receiver.Get(), buffer.data() + done, buffer.size() - done, 0);
            if (got <= 0)
                break;
            done += size_t(got);
        }
    }
    const double cpu = (ThreadCpuMs() - start) / kRounds;
    sending.join();
    return cpu;
}

// Arguments: the frame's width and height.
void InputStreamReceivesFrames(benchmark::State& state)
{
    const std::vector<uint8_t> message
        = FrameMessage(static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)));
    InputStream stream;
    stream.Start();
    const auto send = [&] {
        std::optional<std::vector<uint8_t>> reply;
        return PortTransport::Request(stream.GetPortName(), 0, message.data(), message.size(), &reply)
            == PortStatus::Ok
            && reply == RawFrameMessage::SuccessReply();
    };
    // The ring's first frames are new memory once in a stream's life.
    for (int32_t i = 0; i <= FrameRing::kSlotCount; ++i)
        send();
    std::vector<double> replyMs;
    // The process but this thread (the peer): the listener's, and a log line a second.
    const double startCpu = ProcessCpuMs() - ThreadCpuMs();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!send()) {
            state.SkipWithError("a frame was not answered");
            return;
        }
        replyMs.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    const double cpu = ProcessCpuMs() - ThreadCpuMs() - startCpu;
    std::nth_element(replyMs.begin(), replyMs.begin() + replyMs.size() / 2, replyMs.end());
    state.counters["server_cpu_ms"] = cpu / static_cast<double>(replyMs.size());
    state.counters["reply_p50_ms"] = replyMs[replyMs.size() / 2];
    state.counters["bare_recv_cpu_ms"] = BareReceiveCpuMs(message);
}

} // namespace

BENCHMARK(InputStreamReceivesFrames)
    ->Args({1920, 1080})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200)
    ->UseRealTime();
BENCHMARK(RoundTripWithStalledPeers)->Arg(0)->Arg(16)->Arg(100)->Unit(benchmark::kMicrosecond)->UseRealTime();

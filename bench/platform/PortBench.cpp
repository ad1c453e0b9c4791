// One peer's round trip through a served port while other peers sit connected
// and stalled (nothing sent, part of a header, a header claiming 256 MiB).
// The goal: with 16 stalled peers a round trip stays far under 100 ms.
#include "platform/PortServer.h"
#include "platform/PortTransport.h"
#include "platform/PortWire.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <poll.h>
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

} // namespace

BENCHMARK(RoundTripWithStalledPeers)->Arg(0)->Arg(16)->Arg(100)->Unit(benchmark::kMicrosecond)->UseRealTime();

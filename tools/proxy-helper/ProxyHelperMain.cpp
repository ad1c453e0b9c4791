// The proxy helper program, "QVXProxy_x86_64 proxyId N": the service's way to a
// Wi-Fi camera. It serves the proxy command port of id N, answers the pid
// request and the shutdown, carries out the forwarded camera commands, and
// sends the camera's frames to the service's frame port while previewing. It
// ends when its lifeline (descriptor 3) closes. See docs/proxy-helper.md.
#include "core/PortNames.h"
#include "platform/ChildProcess.h"
#include "platform/PortServer.h"
#include "protobuf/MessageBytes.h"
#include "tools/proxy-helper/FrameSender.h"
#include "tools/proxy-helper/HelperCommandPort.h"
#include "tools/proxy-helper/HelperControl.h"
#include "tools/proxy-helper/HelperScenario.h"
#include "tools/proxy-helper/ProxyHelperClient.h"
#include "tools/proxy-helper/StartRecord.h"
#include "tools/proxy-helper/WifiCamera.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitNameHeld = 3;
constexpr int kExitBadScenario = 4;

// Exactly "proxyId" and a decimal id of at most nine digits.
bool ParseArguments(int argc, char** argv, int32_t* id)
{
    if (argc != 3 || std::strcmp(argv[1], "proxyId") != 0)
        return false;
    const std::string digits = argv[2];
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *id = int32_t(std::stol(digits));
    return true;
}

// The service holds the write end of the pipe on descriptor 3; end of file
// means it closed it or ended, however it ended. Started by hand, the helper
// has no lifeline.
void WatchLifeline(bool ignore)
{
    struct stat info {};
    if (fstat(ChildProcess::kLifelineFd, &info) != 0 || !S_ISFIFO(info.st_mode))
        return;
    std::thread([ignore] {
        char byte = 0;
        for (;;) {
            const ssize_t got = read(ChildProcess::kLifelineFd, &byte, 1);
            if (got == 0)
                break;
            if (got < 0 && errno != EINTR)
                return;
        }
        if (!ignore)
            _exit(0);
    }).detach();
}

// Serves `server` on the calling thread for good; `after` runs after each request.
[[noreturn]] void Serve(
    PortServer& server, const PortServer::Callout& callout, const std::function<void()>& after)
{
    for (;;) {
        pollfd waiting{server.Fd(), POLLIN, 0};
        if (poll(&waiting, 1, -1) > 0) {
            server.ServeOne(callout, -1);
            after();
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    const StartRecord start = StartRecord::Capture();
    int32_t id = 0;
    if (!ParseArguments(argc, argv, &id)) {
        std::fprintf(stderr, "usage: QVXProxy_x86_64 proxyId N\n");
        return kExitUsage;
    }
    proxyhelper::Scenario scenario;
    std::string error;
    if (!HelperScenario::Load(&scenario, &error)) {
        std::fprintf(stderr, "proxy helper: bad scenario: %s\n", error.c_str());
        return kExitBadScenario;
    }
    WatchLifeline(scenario.ignore_lifeline());
    std::this_thread::sleep_for(std::chrono::milliseconds(scenario.start_delay_ms()));

    const std::string commandPort = PortName(PortKind::kProxyCommand, std::to_string(id));
    PortServer commandServer;
    PortServer controlServer;
    if (!commandServer.Claim(commandPort)
        || !controlServer.Claim(proxyhelper::ProxyHelperClient::PortName(id))) {
        std::fprintf(stderr, "proxy helper: the ports of proxy %d are served already\n", int(id));
        return kExitNameHeld;
    }

    WifiCamera camera(scenario.camera(), !scenario.no_camera_paired());
    HelperControl control(start, scenario.frames());
    HelperCommandPort commands(scenario, camera, control);
    FrameSender frames(camera, control);

    bool crashAfterReply = false;
    std::thread controlThread([&] {
        Serve(
            controlServer,
            [&](int32_t, const uint8_t* data, size_t length) -> std::optional<std::vector<uint8_t>> {
                proxyhelper::ControlRequest request;
                proxyhelper::ControlReply reply;
                if (ParseMessage(request, data, length))
                    reply = control.Apply(request, &crashAfterReply);
                else
                    reply.set_error("the request does not parse");
                return SerializeMessage(reply);
            },
            [&] {
                if (crashAfterReply)
                    raise(SIGKILL);
            });
    });
    controlThread.detach();

    Serve(
        commandServer,
        [&](int32_t, const uint8_t* data, size_t length) { return commands.OnRequest(data, length); },
        [&] {
            commands.HoldHalfReply();
            // Nothing is left to save: the helper ends at once, its threads with it.
            if (commands.ShouldExit())
                _exit(0);
            if (const uint32_t pause = commands.TakeUnservedPause()) {
                commandServer = PortServer();
                std::this_thread::sleep_for(std::chrono::milliseconds(pause));
                if (!commandServer.Claim(commandPort))
                    _exit(kExitNameHeld);
            }
        });
}

// qvxctl: talks to a running service the way its peers do.
//   qvxctl send 'TEXT'             sends an APICommand (protobuf text format) to the
//                                  command port and prints the APIResponse
//   qvxctl listen KIND[.ID]        serves that port and prints what arrives
//   qvxctl snapshot SCENE FILE.jpg writes the newest frame of a scene's channel
//   qvxctl sim 'TEXT'              sends a control request (text format) to the
//                                  simulated camera SDK inside the service
//   qvxctl capture 'TEXT'          the same for the simulated capture layer
// QVX_PORT_NAMESPACE picks the namespace of ports and frame channels. Exits 1,
// saying why on stderr, when what was asked was not done.
#include "core/MessagePort.h"
#include "core/PortNames.h"
#include "core/SharedMemFrameChannel.h"
#include "platform/PortTransport.h"
#include "platform/UniqueFd.h"
#include "platform/capturesim/SimCaptureClient.h"
#include "platform/kpxkit/SimControlClient.h"
#include "protobuf/MessageBytes.h"
#include "tools/FrameChannelReader.h"
#include "tools/JpegWriter.h"
#include "tools/PeerClient.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <fcntl.h>
#include <google/protobuf/text_format.h>
#include <iostream>
#include <string>
#include <sys/mman.h>
#include <thread>

namespace {

std::atomic<bool> stopRequested{false};

void OnStopSignal(int)
{
    stopRequested = true;
}

int Usage()
{
    std::cerr << "usage: qvxctl send 'APICommand text'\n"
                 "       qvxctl listen KIND[.ID]\n"
                 "       qvxctl snapshot SCENE FILE.jpg\n"
                 "       qvxctl sim 'ControlRequest text'\n"
                 "       qvxctl capture 'ControlRequest text'\n";
    return 2;
}

int Send(const std::string& text)
{
    qvxapi::APICommand command;
    if (!google::protobuf::TextFormat::ParseFromString(text, &command)) {
        std::cerr << "qvxctl: not an APICommand in text format\n";
        return 2;
    }
    const std::string portName = PortName(PortKind::kCommand);
    qvxapi::APIResponse response;
    bool success = SendPeerCommand(portName, command, &response);
    if (!response.has_response_code()) {
        std::cerr << "qvxctl: no valid reply from " << portName << "\n";
        return 1;
    }
    std::string printed;
    google::protobuf::TextFormat::PrintToString(response, &printed);
    std::cout << printed << std::flush;
    if (!success) {
        std::cerr << "qvxctl: " << qvxapi::APICommand::CommandType_Name(command.command_type())
                  << " was answered " << qvxapi::APIResponse::ResponseCode_Name(response.response_code())
                  << "\n";
        return 1;
    }
    return 0;
}

std::optional<std::vector<uint8_t>> PrintArrival(const uint8_t* data, size_t length)
{
    qvxapi::APICommand command;
    std::string printed;
    if (ParseMessage(command, data, length))
        google::protobuf::TextFormat::PrintToString(command, &printed);
    std::cout << "-- " << length << " bytes\n" << printed << std::flush;
    qvxapi::APIResponse success;
    success.set_response_code(qvxapi::APIResponse::SUCCESS);
    return SerializeMessage(success);
}

int Listen(const std::string& kind)
{
    std::signal(SIGINT, OnStopSignal);
    std::signal(SIGTERM, OnStopSignal);
    const std::string portName = PortName(kind);
    MessagePort port;
    port.SetLocalName(portName);
    if (!port.Listen(
            [](int32_t, const uint8_t* data, size_t length) { return PrintArrival(data, length); })) {
        if (PortTransport::IsServed(portName))
            std::cerr << "qvxctl: " << portName << " is served already: another program listens on it\n";
        else
            std::cerr << "qvxctl: unable to serve " << portName << "\n";
        return 1;
    }
    std::cout << "listening on " << portName << "\n" << std::flush;
    while (!stopRequested)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return 0;
}

// True when the scene has no channel at all, as before a host asks for video.
bool ChannelMissing(int32_t scene)
{
    const UniqueFd fd(shm_open(SharedMemFrameChannel::ObjectName(scene).c_str(), O_RDONLY, 0));
    return !fd && errno == ENOENT;
}

int Snapshot(const std::string& sceneText, const std::string& path)
{
    int32_t scene = -1;
    auto parsed = std::from_chars(sceneText.data(), sceneText.data() + sceneText.size(), scene);
    if (parsed.ec != std::errc() || parsed.ptr != sceneText.data() + sceneText.size() || scene < 0)
        return Usage();
    if (ChannelMissing(scene)) {
        std::cerr << "qvxctl: scene " << scene
                  << " has no frame channel: no scene runs until a host asks for video\n";
        return 1;
    }
    FrameChannelReader reader;
    std::vector<uint8_t> pixels;
    if (!reader.Open(scene) || reader.BytesPerPixel() != 4 || !reader.Read(&pixels, false)) {
        std::cerr << "qvxctl: no frame in the channel of scene " << scene << "\n";
        return 1;
    }
    if (!WriteJpegFile(path, pixels, reader.Width(), reader.Height())) {
        std::cerr << "qvxctl: unable to write " << path << "\n";
        return 1;
    }
    std::cout << reader.Width() << " x " << reader.Height() << " frame " << reader.LastIndex() << " -> "
              << path << "\n";
    return 0;
}

// One text request to a simulation's control port; its reply is printed, and
// a refusal (`ok` false) fails with its reason.
template <typename Reply>
int Control(
    bool (*request)(const std::string&, std::string*), const std::string& portName, const std::string& text)
{
    std::string printed;
    Reply reply;
    // A request that parses only in binary is answered in binary.
    if (!request(text, &printed)
        || !(google::protobuf::TextFormat::ParseFromString(printed, &reply)
            || reply.ParseFromString(printed))) {
        std::cerr << "qvxctl: no valid reply from " << portName << "\n";
        return 1;
    }
    std::cout << printed << std::flush;
    if (!reply.ok()) {
        std::cerr << "qvxctl: " << portName << " refused the request: " << reply.error() << "\n";
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string verb = argc > 1 ? argv[1] : "";
    if (verb == "send" && argc == 3)
        return Send(argv[2]);
    if (verb == "listen" && argc == 3)
        return Listen(argv[2]);
    if (verb == "snapshot" && argc == 4)
        return Snapshot(argv[2], argv[3]);
    if (verb == "sim" && argc == 3)
        return Control<kpxsim::ControlReply>(
            kpxsim::SimControlClient::RequestText, kpxsim::SimControlClient::PortName(), argv[2]);
    if (verb == "capture" && argc == 3)
        return Control<capturesim::ControlReply>(
            capturesim::SimCaptureClient::RequestText, capturesim::SimCaptureClient::PortName(), argv[2]);
    return Usage();
}

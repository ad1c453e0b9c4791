#include "platform/capturesim/SimCaptureControlPort.h"

#include "platform/capturesim/CaptureSim.pb.h"
#include "platform/capturesim/SimCaptureClient.h"
#include "platform/capturesim/SimCaptureControl.h"
#include "platform/kpxkit/SimTextFormat.h"
#include "protobuf/MessageBytes.h"

#include <google/protobuf/text_format.h>

#include <algorithm>
#include <optional>
#include <string>

namespace capturesim {
namespace {

// Text requests hold no control bytes but line breaks and tabs (names may be
// any UTF-8); binary ones nearly always hold a tag or length byte below 0x20.
bool LooksLikeText(const uint8_t* data, size_t length)
{
    return std::all_of(data, data + length,
        [](uint8_t c) { return (c >= 0x20 && c != 0x7F) || c == '\t' || c == '\n' || c == '\r'; });
}

ControlReply Refused(const std::string& error)
{
    ControlReply reply;
    reply.set_ok(false);
    reply.set_error(error);
    return reply;
}

} // namespace

SimCaptureControlPort::SimCaptureControlPort()
{
    if (!server.Claim(SimCaptureClient::PortName()))
        return;
    loop.AddSource(server.Fd(), [this] {
        server.ServeOne(
            [](int32_t, const uint8_t* data, size_t length) {
                return std::optional<std::vector<uint8_t>>(Answer(data, length));
            },
            loop.StopFd());
    });
    listener = std::thread([this] { loop.Run(); });
}

SimCaptureControlPort::~SimCaptureControlPort()
{
    loop.Stop();
    if (listener.joinable())
        listener.join();
}

std::vector<uint8_t> SimCaptureControlPort::Answer(const uint8_t* data, size_t length)
{
    ControlRequest request;
    std::string error;
    // A binary request that happens to look like text is still read as binary.
    const bool text = LooksLikeText(data, length)
        && (kpxsim::ParseTextFormat(std::string(data, data + length), &request, &error)
            || !ParseMessage(request, data, length));
    if (!text) {
        const ControlReply reply = ParseMessage(request, data, length)
            ? SimCaptureControl::Apply(request)
            : Refused("the request does not parse");
        return SerializeMessage(reply);
    }
    const ControlReply reply
        = error.empty() ? SimCaptureControl::Apply(request) : Refused("the request does not parse: " + error);
    std::string printed;
    google::protobuf::TextFormat::PrintToString(reply, &printed);
    return {printed.begin(), printed.end()};
}

} // namespace capturesim

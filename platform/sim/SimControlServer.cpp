#include "platform/sim/SimControlServer.h"

#include "platform/sim/SimTextFormat.h"

#include <google/protobuf/text_format.h>

#include <algorithm>
#include <climits>
#include <exception>
#include <optional>

namespace sim {
namespace {

// Text requests hold no control bytes but tabs and line breaks (names may be
// any UTF-8); binary ones nearly always hold a tag or length byte below 0x20.
bool LooksLikeText(const uint8_t* data, size_t length)
{
    return std::all_of(data, data + length,
        [](uint8_t c) { return (c >= 0x20 && c != 0x7F) || c == '\t' || c == '\n' || c == '\r'; });
}

bool ParseBinary(const uint8_t* data, size_t length, google::protobuf::Message* message)
{
    message->Clear();
    return length == 0 || (length <= size_t(INT_MAX) && message->ParseFromArray(data, int(length)));
}

} // namespace

SimControlServer::SimControlServer(const std::string& portName, Answerer answer)
    : answerer(std::move(answer))
{
    if (!server.Claim(portName))
        return;
    loop.AddSource(server.Fd(), [this] {
        server.ServeOne(
            [this](int32_t, const uint8_t* data, size_t length) -> std::optional<std::vector<uint8_t>> {
                // This thread runs inside the service: what an answer throws
                // must not end the process; the client sees no reply data.
                try {
                    return answerer(data, length);
                } catch (const std::exception&) {
                    return std::nullopt;
                }
            },
            loop.StopFd());
    });
    listener = std::thread([this] { loop.Run(); });
}

SimControlServer::~SimControlServer()
{
    loop.Stop();
    if (listener.joinable())
        listener.join();
}

SimControlServer::Reading SimControlServer::Read(
    const uint8_t* data, size_t length, google::protobuf::Message* request)
{
    Reading reading;
    if (LooksLikeText(data, length)) {
        std::string reason;
        // A binary request that happens to look like text is still read as binary.
        if (ParseTextFormat(std::string(data, data + length), request, &reason)
            || !ParseBinary(data, length, request)) {
            reading.text = true;
            if (!reason.empty())
                reading.error = "the request does not parse: " + reason;
        }
        return reading;
    }
    if (!ParseBinary(data, length, request))
        reading.error = "the request does not parse";
    return reading;
}

std::vector<uint8_t> SimControlServer::Write(const google::protobuf::Message& reply, bool text)
{
    std::string bytes;
    if (text)
        google::protobuf::TextFormat::PrintToString(reply, &bytes);
    else
        reply.SerializeToString(&bytes);
    return {bytes.begin(), bytes.end()};
}

} // namespace sim

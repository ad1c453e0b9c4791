/*
 * Serves the control port by passing each incoming message to Answer, which picks text or binary
 * from the bytes alone. Either way the request is parsed, run through SimControl::Apply and
 * answered in the form it came in. A request that does not parse never reaches Apply and gets a
 * refusal with `ok` false, so the sender still hears back.
 */
#include "platform/kpxkit/SimControlPort.h"

#include "platform/kpxkit/KpxSim.pb.h"
#include "platform/kpxkit/SimControl.h"
#include "platform/kpxkit/SimControlClient.h"
#include "platform/kpxkit/SimTextFormat.h"
#include "protobuf/MessageBytes.h"

#include <google/protobuf/text_format.h>

#include <algorithm>

namespace kpxsim {
namespace {

// Binary requests nearly always hold a tag or length byte below 0x20; text
// requests never do.
bool LooksLikeText(const uint8_t* data, size_t length)
{
    // The binary form of a first string field "A1" is 0A 02 41 31: 0A passes as a newline, but the
    // length byte 02 does not, so it is read as binary. An empty request counts as text, since
    // all_of is true for an empty range. One byte of 0x7F or above makes the whole request binary,
    // so text requests must escape such characters.
    return std::all_of(data, data + length,
        [](uint8_t c) { return (c >= 0x20 && c < 0x7F) || c == '\t' || c == '\n' || c == '\r'; });
}

ControlReply Refusal(const std::string& error)
{
    ControlReply reply;
    reply.set_ok(false);
    reply.set_error(error);
    return reply;
}

std::vector<uint8_t> AnswerText(const std::string& text)
{
    ControlRequest request;
    std::string error;
    // The condition is evaluated before either branch, so `error` already holds the parser's
    // message when the refusal is built.
    const ControlReply reply = ParseTextFormat(text, &request, &error)
        ? SimControl::Apply(request)
        : Refusal("the request does not parse: " + error);
    std::string printed;
    google::protobuf::TextFormat::PrintToString(reply, &printed);
    return {printed.begin(), printed.end()};
}

std::vector<uint8_t> AnswerBinary(const uint8_t* data, size_t length)
{
    ControlRequest request;
    const ControlReply reply = ParseMessage(request, data, length) ? SimControl::Apply(request)
                                                                   : Refusal("the request does not parse");
    return SerializeMessage(reply);
}

} // namespace

SimControlPort::SimControlPort()
{
    // The name comes from the client class so that both ends cannot drift apart, and it is set
    // before Listen starts serving.
    port.SetLocalName(SimControlClient::PortName());
    port.Listen([](int32_t, const uint8_t* data, size_t length) {
        return std::optional<std::vector<uint8_t>>(Answer(data, length));
    });
}

std::vector<uint8_t> SimControlPort::Answer(const uint8_t* data, size_t length)
{
    if (LooksLikeText(data, length))
        return AnswerText(std::string(reinterpret_cast<const char*>(data), length));
    return AnswerBinary(data, length);
}

} // namespace kpxsim

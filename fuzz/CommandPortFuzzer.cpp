// The command port's request path as a peer drives it, in headless mode: bytes
// on the wire are assembled into a request (in chunks of the first byte's
// size), and a whole request goes to APICommandManager::Callback. With the
// first byte's top bit set the rest goes to Callback as it is.
#include "command/APICommandManager.h"
#include "core/GlobalSettings.h"
#include "fuzz/FuzzEnvironment.h"
#include "platform/PortRequestReader.h"
#include "protobuf/MessageBytes.h"

#include <cstddef>
#include <cstdint>

namespace {

APICommandManager& Manager()
{
    static APICommandManager manager;
    return manager;
}

void Answer(const uint8_t* data, size_t length)
{
    const std::vector<uint8_t> reply = Manager().Callback(data, length);
    // Every request gets a reply that parses and carries a code.
    qvxapi::APIResponse response;
    qvxfuzz::Check(ParseMessage(response, reply));
    qvxfuzz::Check(response.has_response_code());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qvxfuzz::Environment();
    Manager();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // Each input starts where the service starts (a command may leave headless mode).
    GlobalSettings::SetHeadlessMode(true);
    if (data[0] & 0x80) {
        Answer(data + 1, size - 1);
        return 0;
    }
    const size_t chunk = size_t(data[0] & 0x0F) + 1;
    PortRequestReader reader;
    for (size_t at = 1; at < size && reader.GetState() == PortRequestReader::State::Reading;)
        at += reader.Feed(data + at, std::min(chunk, size - at));
    if (reader.GetState() == PortRequestReader::State::Complete)
        Answer(reader.Data().data(), reader.Data().size());
    return 0;
}

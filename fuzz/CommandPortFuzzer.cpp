// The command port's request path as a peer drives it, in headless mode: bytes
// on the wire are assembled into a request (in chunks of the first byte's
// size), twice, the second time into the first's recycled buffer as a frame
// port does, and the whole request goes to APICommandManager::Callback. With
// the first byte's top bit set the rest goes to Callback as it is.
#include "command/APICommandManager.h"
#include "core/GlobalSettings.h"
#include "fuzz/FuzzEnvironment.h"
#include "platform/PortRequestReader.h"
#include "platform/PortTransport.h"
#include "protobuf/MessageBytes.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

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
    const auto pool = RequestBufferPool::Make(PortTransport::kMaxLength);
    std::vector<uint8_t> first;
    for (int pass = 0; pass < 2; ++pass) {
        PortRequestReader reader(pool.get());
        for (size_t at = 1; at < size && reader.GetState() == PortRequestReader::State::Reading;)
            at += reader.Feed(data + at, std::min(chunk, size - at));
        if (reader.GetState() != PortRequestReader::State::Complete)
            return 0;
        const std::span<const uint8_t> request = reader.Data();
        if (pass == 0) {
            first.assign(request.begin(), request.end());
            reader.TakeData().get_deleter().Recycle();
            continue;
        }
        qvxfuzz::Check(std::equal(request.begin(), request.end(), first.begin(), first.end()));
        Answer(request.data(), request.size());
    }
    return 0;
}

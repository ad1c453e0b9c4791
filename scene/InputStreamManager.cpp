/*
 * Keeps input streams in a fixed array indexed by id and owns them; callers get plain pointers
 * that die with the stream. Create fills an empty slot, start and stop act on the stream's port,
 * and destroy empties the slot, which closes the port through the stream's destructor. Lookups
 * share Find, which logs why it returns null. The array has no lock of its own, so callers must
 * not use it from several threads at once.
 */
#include "scene/InputStreamManager.h"

#include "core/Logger.h"

#include <utility>

namespace {

void LogStream(const char* prefix, uint32_t id, const char* suffix, int32_t level)
{
    Logger::Log(std::string(prefix) + std::to_string(id) + suffix, level);
}

} // namespace

InputStreamManager::InputStreamManager(IEventPoster* eventPoster)
    : events(eventPoster)
{
    Logger::Log("input stream manager instantiated", kLogDebug);
}

InputStreamManager::~InputStreamManager()
{
    DestroyAllInputStreams();
    Logger::Log("input stream manager destroyed", kLogDebug);
}

bool InputStreamManager::CreateInputStream(
    uint32_t id, bool singleFrame, InputStreamType type, std::unique_ptr<Frame> first)
{
    const char* prefix = "CreateInputStream: input stream ";
    if (!IsValidInputStreamId(id)) {
        LogStream(prefix, id, " is invalid", kLogWarning);
        return false;
    }
    // A taken slot is refused rather than replaced, because others may still hold a pointer to the
    // stream in it.
    if (slots[id]) {
        LogStream(prefix, id, " already exists", kLogWarning);
        return false;
    }
    auto stream = std::make_unique<InputStream>(events);
    // The id has to be set before the first frame is handed over below: OnFrame posts an event
    // that carries it.
    stream->SetStreamId(static_cast<int32_t>(id));
    stream->SetSingleFrame(singleFrame);
    stream->SetType(type);
    if (first)
        stream->OnFrame(std::move(first));
    slots[id] = std::move(stream);
    LogStream(prefix, id, " created", kLogInfo);
    return true;
}

bool InputStreamManager::DestroyInputStream(uint32_t id)
{
    const char* prefix = "DestroyInputStream: input stream ";
    if (Find(id, prefix, " does not exist") == nullptr)
        return false;
    // Pointers from GetInputStream or GetInputStreams dangle from here on, so users such as scenes
    // must have let go of the stream.
    slots[id].reset();
    LogStream(prefix, id, " destroyed", kLogInfo);
    return true;
}

InputStream* InputStreamManager::GetInputStream(uint32_t id)
{
    const char* prefix = "GetInputStream: input stream ";
    InputStream* stream = Find(id, prefix, " does not exist");
    if (stream != nullptr)
        LogStream(prefix, id, " retrieved", kLogInfo);
    return stream;
}

bool InputStreamManager::StartInputStream(uint32_t id)
{
    const char* prefix = "StartInputStream: input stream ";
    InputStream* stream = Find(id, prefix, " doesn't exist");
    if (stream == nullptr)
        return false;
    // Unlike a missing stream, a failed start is not logged here; the stream stays in its slot and
    // can be started again.
    if (!stream->Start())
        return false;
    LogStream(prefix, id, " started", kLogInfo);
    return true;
}

bool InputStreamManager::StopInputStream(uint32_t id)
{
    const char* prefix = "StopInputStream: input stream ";
    InputStream* stream = Find(id, prefix, " doesn't exist");
    if (stream == nullptr)
        return false;
    stream->Stop();
    LogStream(prefix, id, " stopped", kLogInfo);
    return true;
}

InputStream* InputStreamManager::Find(uint32_t id, const char* prefix, const char* missingSuffix)
{
    // The range test must precede the array access. An empty slot only adds a warning, since its
    // pointer is already null.
    if (!IsValidInputStreamId(id)) {
        LogStream(prefix, id, " is invalid", kLogWarning);
        return nullptr;
    }
    if (!slots[id])
        LogStream(prefix, id, missingSuffix, kLogWarning);
    return slots[id].get();
}

void InputStreamManager::DestroyAllInputStreams()
{
    for (auto& slot : slots)
        slot.reset();
    Logger::Log("DestroyAllInputStreams: all input streams destroyed", kLogInfo);
}

void InputStreamManager::GetInputStreams(std::vector<InputStream*>* out)
{
    if (out == nullptr) {
        Logger::Log("GetInputStreams: error retrieving input streams", kLogError);
        return;
    }
    for (const auto& slot : slots) {
        // Entries are appended and the vector is not cleared, so anything the caller had in it
        // stays in front.
        if (slot)
            out->push_back(slot.get());
    }
    Logger::Log("GetInputStreams: all input streams retrieved", kLogInfo);
}

bool InputStreamManager::HasInputStream(uint32_t id) const
{
    return IsValidInputStreamId(id) && slots[id] != nullptr;
}

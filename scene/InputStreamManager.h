// The input streams by id (32 slots) and their files "inputStream<id>" in the
// input-stream save folder. Held by the command manager, which hands it where
// its streams' events go; the slots are used from the command thread under its
// operations lock, the file operations are serialised by the manager's own mutex.
#pragma once

#include "imaging/Frame.h"
#include "platform/Mutex.h"
#include "scene/InputStream.h"

#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class IEventPoster;

class InputStreamManager {
public:
    static constexpr uint32_t kSlotCount = 32;

    // Its streams' events go to `events` (may be null: nowhere), which must
    // outlive the manager.
    explicit InputStreamManager(IEventPoster* events = nullptr);
    InputStreamManager(const InputStreamManager&) = delete;
    InputStreamManager& operator=(const InputStreamManager&) = delete;
    ~InputStreamManager();

    // A new stream in slot `id`, not started; `first` (may be null) becomes
    // its first frame. False when the id is invalid or taken (`first` is dropped).
    bool CreateInputStream(uint32_t id, bool singleFrame, InputStreamType type, std::unique_ptr<Frame> first);
    bool DestroyInputStream(uint32_t id);
    InputStream* GetInputStream(uint32_t id);
    // False for a missing stream (a warning) and for one whose port's name
    // another server holds (left stopped).
    bool StartInputStream(uint32_t id);
    bool StopInputStream(uint32_t id);
    void DestroyAllInputStreams();
    // Appends every stream in id order.
    void GetInputStreams(std::vector<InputStream*>* out);
    static bool IsValidInputStreamId(uint32_t id) { return id < kSlotCount; }
    bool HasInputStream(uint32_t id) const;

    // Files (InputStreamManagerFile.cpp). A load makes the stream of each file
    // that is there, not started, serving its saved picture; a file that fails
    // its checks is corrupt, stays on disk and makes no stream.
    bool LoadInputStreams();
    bool LoadInputStream(int32_t id, const std::string& path);
    // Writes the file of every stream that has a frame (the others keep the
    // file they have), then removes the files of ids without a stream, but
    // for a file the last load could not read. Nothing is written or removed
    // while headless.
    bool SaveInputStreams();
    bool SaveInputStream(InputStream* stream, const std::string& path);
    // False when a file is left (a missing one counts as removed).
    bool DeleteInputStream(int32_t id);
    bool DeleteAllInputStreamFiles();

    // The file of stream `id` in `folder`.
    static std::string FilePath(const std::string& folder, int32_t id);

private:
    // The stream in slot `id`, or null after the warning "<prefix><id> is
    // invalid" or "<prefix><id><missingSuffix>".
    InputStream* Find(uint32_t id, const char* prefix, const char* missingSuffix);

    IEventPoster* const events;
    std::array<std::unique_ptr<InputStream>, kSlotCount> slots;
    Mutex fileMutex;
    // Ids whose file the last load left in place (unreadable or corrupt): it
    // stays for the user until a stream's save writes over it or it is deleted.
    std::bitset<kSlotCount> keptFiles GUARDED_BY(fileMutex);
};

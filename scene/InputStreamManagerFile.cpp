// The input-stream files: a header of five native-order int32s (width,
// height, bytes per pixel, single frame, record length), the record (an
// APICommand with one input_streams entry) and the newest frame's rows.
#include "scene/InputStreamManager.h"

#include "core/AtomicFile.h"
#include "core/GlobalSettings.h"
#include "core/Logger.h"
#include "core/OpenFile.h"
#include "core/SaveFolders.h"
#include "imaging/ImageBounds.h"
#include "protobuf/MessageBytes.h"
#include "protobuf/QVXServiceAPI.h"
#include "scene/RawFrameMessage.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

using qvxapi::APICommand;
using qvxapi::APIInputStream;

namespace {

// Five int32 fields of 4 bytes each.
constexpr size_t kHeaderSize = 20;
constexpr size_t kMaxRecordBytes = kMaxSavedFileBytes;
// The largest frame a stream keeps: tight RGBA of kMaxFramePixels. A larger
// file is not read at all.
constexpr size_t kMaxPixelBytes = size_t(KETA::kMaxFramePixels) * 4;
constexpr size_t kMaxFileBytes = kHeaderSize + kMaxRecordBytes + kMaxPixelBytes;

int32_t ReadInt32(const char* at)
{
    int32_t value = 0;
    // Copied rather than read through a cast pointer, as the bytes carry no promise of int32
    // alignment.
    std::memcpy(&value, at, sizeof value);
    return value;
}

void AppendInt32(std::string& out, int32_t value)
{
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

std::string Record(InputStream& stream)
{
    APICommand record;
    // The record holds just name, description and type. Size and the single-frame flag are in the
    // header, and the id is known only from the file's name.
    record.set_command_type(APICommand::COMMAND_TYPE_UNSPECIFIED);
    APIInputStream* entry = record.add_input_streams();
    entry->set_name(stream.GetName());
    entry->set_description(stream.GetDescription());
    // A type outside the three is kept as a picture.
    const int32_t type = ToApiInputStreamType(stream.GetType());
    entry->set_type(type == APIInputStream::TYPE_UNSPECIFIED ? APIInputStream::PICTURE
                                                             : static_cast<APIInputStream::Type>(type));
    const std::vector<uint8_t> bytes = SerializeMessage(record);
    return {bytes.begin(), bytes.end()};
}

KETA::ImageFormat FormatOf(const Frame& frame)
{
    return {frame.GetStride(), frame.GetBytesPerPixel(), frame.GetWidth(), frame.GetHeight()};
}

// Header, record and the frame's rows (height x stride bytes, as the frame holds them).
std::string FileContents(InputStream& stream, const Frame& frame, const std::string& record)
{
    // The stride is not written to the header, so the loader has to work from the size and the
    // count of bytes left. A tight 640x480 RGBA frame takes 640 x 4 x 480 = 1228800 bytes here,
    // and with a 30-byte record the file comes to 20 + 30 + 1228800 = 1228850.
    const size_t pixelBytes = static_cast<size_t>(FormatOf(frame).ByteCount());
    std::string contents;
    contents.reserve(kHeaderSize + record.size() + pixelBytes);
    AppendInt32(contents, frame.GetWidth());
    AppendInt32(contents, frame.GetHeight());
    AppendInt32(contents, frame.GetBytesPerPixel());
    AppendInt32(contents, stream.IsSingleFrame() ? 1 : 0);
    AppendInt32(contents, static_cast<int32_t>(record.size()));
    contents += record;
    contents.append(reinterpret_cast<const char*>(frame.GetData()), pixelBytes);
    return contents;
}

bool HasWholeRows(const Frame& frame)
{
    const KETA::ImageFormat geometry{
        frame.GetStride(), frame.GetBytesPerPixel(), frame.GetWidth(), frame.GetHeight()};
    // FileContents copies height x stride bytes without looking at the buffer's length, so this
    // test must pass first.
    return frame.GetData() != nullptr && frame.GetLength() > 0
        && KETA::FitsInBuffer(geometry, frame.GetLength());
}

// 0, or the errno value of the failed removal.
int RemoveFileAt(const std::string& path)
{
    return std::remove(path.c_str()) == 0 ? 0 : errno;
}

} // namespace

std::string InputStreamManager::FilePath(const std::string& folder, int32_t id)
{
    return folder + "/inputStream" + std::to_string(id);
}

bool InputStreamManager::SaveInputStream(InputStream* stream, const std::string& path)
{
    ScopedLock lock(fileMutex);
    if (GlobalSettings::IsHeadlessMode()) {
        Logger::Log("InputStreamManager::SaveInputStream: saving not allowed in headless mode", kLogWarning);
        // Reported as success, so a headless run does not look like a failed save.
        return true;
    }
    if (stream == nullptr)
        return false;
    // Also a success: a stream still waiting for its first frame has nothing to write, and its
    // earlier file is left as it is.
    if (!stream->HasFrameSize()) {
        Logger::Log(
            "InputStreamManager::SaveInputStream: cannot save input stream as frame size not available",
            kLogWarning);
        return true;
    }
    // A throwaway index, so the save does not disturb the position of any scene reading the same
    // ring.
    int32_t lastIndex = 0;
    FrameLoan frame = stream->AcquireFrame(&lastIndex, false);
    if (!frame || !HasWholeRows(*frame)) {
        Logger::Log("InputStreamManager::SaveInputStream: error reading frame", kLogError);
        return false;
    }
    const std::string contents = FileContents(*stream, *frame, Record(*stream));
    // The pixels are already copied into `contents`, so the ring's slot is given back before the
    // slow disk write.
    frame.Release();
    if (!WriteFileAtomically(path, contents.data(), contents.size())) {
        Logger::Log("InputStreamManager::SaveInputStream: error opening file", kLogError);
        return false;
    }
    // The file now holds this stream's data, so the mark that protected the old one goes. An id
    // outside the slots must not reach the bitset, whose reset throws for it; a negative one turns
    // into a large unsigned number and is refused.
    if (const auto id = static_cast<uint32_t>(stream->GetStreamId()); IsValidInputStreamId(id))
        keptFiles.reset(id);
    return true;
}

bool InputStreamManager::SaveInputStreams()
{
    if (GlobalSettings::IsHeadlessMode()) {
        Logger::Log("InputStreamManager::SaveInputStreams: saving not allowed in headless mode", kLogWarning);
        return true;
    }
    const std::string folder = GetInputStreamSaveDirectory();
    if (folder.empty()) {
        Logger::Log("InputStreamManager::SaveInputStreams: unable to access save directory", kLogError);
        return false;
    }
    // SaveInputStream takes fileMutex itself, so this loop runs without it. One failed stream does
    // not stop the rest, but makes the final result false.
    bool saved = true;
    for (uint32_t id = 0; id < kSlotCount; ++id) {
        if (slots[id] && !SaveInputStream(slots[id].get(), FilePath(folder, static_cast<int32_t>(id)))) {
            Logger::Log(
                "InputStreamManager::SaveInputStreams: unable to save input stream " + std::to_string(id),
                kLogError);
            saved = false;
        }
    }
    // Only now that every stream is written: the files of streams that are gone.
    ScopedLock lock(fileMutex);
    for (uint32_t id = 0; id < kSlotCount; ++id) {
        // A stream that could not be saved still occupies its slot, so its previous file survives
        // this pass.
        if (slots[id] || keptFiles.test(id))
            continue;
        const std::string path = FilePath(folder, static_cast<int32_t>(id));
        // Most empty slots may never have had a file, so ENOENT is no error here.
        if (const int error = RemoveFileAt(path); error != 0 && error != ENOENT) {
            Logger::Log("InputStreamManager::SaveInputStreams: unable to delete file " + path, kLogError);
            saved = false;
        }
    }
    return saved;
}

bool InputStreamManager::DeleteInputStream(int32_t id)
{
    ScopedLock lock(fileMutex);
    const std::string folder = GetInputStreamSaveDirectory();
    if (folder.empty()) {
        Logger::Log("InputStreamManager::DeleteInputStream: unable to access save directory", kLogError);
        return false;
    }
    const std::string path = FilePath(folder, id);
    const int error = RemoveFileAt(path);
    // A missing file gets this line too, hence the debug level, although it counts as deleted just
    // below.
    if (error != 0)
        Logger::Log("InputStreamManager::DeleteInputStream: unable to delete file " + path, kLogDebug);
    const bool deleted = error == 0 || error == ENOENT;
    // With the file gone there is nothing left to keep. A leftover mark would make
    // SaveInputStreams spare a later file of the same id.
    if (deleted && IsValidInputStreamId(static_cast<uint32_t>(id)))
        keptFiles.reset(static_cast<size_t>(id));
    return deleted;
}

bool InputStreamManager::DeleteAllInputStreamFiles()
{
    bool deleted = true;
    // The call stands to the left of `&&`, so the remaining files are still deleted after one
    // failure.
    for (uint32_t id = 0; id < kSlotCount; ++id)
        deleted = DeleteInputStream(static_cast<int32_t>(id)) && deleted;
    return deleted;
}

bool InputStreamManager::LoadInputStreams()
{
    const std::string folder = GetInputStreamSaveDirectory();
    if (folder.empty()) {
        Logger::Log("InputStreamManager::LoadInputStreams: unable to access save directory", kLogError);
        return false;
    }
    bool loaded = true;
    // As in the deletion loop, the load comes before `&&`, so one corrupt file does not keep the
    // later streams from loading.
    for (uint32_t id = 0; id < kSlotCount; ++id)
        loaded
            = LoadInputStream(static_cast<int32_t>(id), FilePath(folder, static_cast<int32_t>(id))) && loaded;
    return loaded;
}

bool InputStreamManager::LoadInputStream(int32_t id, const std::string& path)
{
    ScopedLock lock(fileMutex);
    const auto slot = static_cast<uint32_t>(id);
    // Forgets the verdict of an earlier load, so the mark reflects this one alone. The id must be
    // below kSlotCount, as the bitset throws std::out_of_range otherwise.
    keptFiles.reset(slot);
    // Every failed check leaves through here, so none can forget the mark that stops
    // SaveInputStreams from removing the file.
    const auto corrupt = [this, slot, &path]() REQUIRES(fileMutex) {
        Logger::Log("InputStreamManager::LoadInputStream: corrupt file detected " + path, kLogError);
        keptFiles.set(slot);
        return false;
    };
    std::string bytes;
    const int error = ReadWholeFile(path, &bytes, kMaxFileBytes);
    // No file simply means no stream with this id, which is a successful load.
    if (error == ENOENT) {
        Logger::Log("InputStreamManager::LoadInputStream: unable to open file " + path, kLogDebug);
        return true;
    }
    if (error == EFBIG)
        return corrupt();
    if (error != 0) {
        Logger::Log("InputStreamManager::LoadInputStream: unable to read file " + path, kLogError);
        // The content may be fine even though the read failed, so the file is protected just like
        // a corrupt one.
        keptFiles.set(slot);
        return false;
    }
    // Makes the five header reads stay inside the buffer and keeps the unsigned subtraction below
    // from wrapping. A bare header is refused too, as it has neither record nor pixels.
    if (bytes.size() <= kHeaderSize)
        return corrupt();
    const int32_t width = ReadInt32(bytes.data());
    const int32_t height = ReadInt32(bytes.data() + 4);
    const int32_t bytesPerPixel = ReadInt32(bytes.data() + 8);
    const int32_t singleFrame = ReadInt32(bytes.data() + 12);
    const int32_t recordLength = ReadInt32(bytes.data() + 16);
    // The sign is tested before the cast, which would turn a negative length into a huge one. In a
    // 1000-byte file the record may take at most 1000 - 20 = 980 bytes.
    if (recordLength < 0 || static_cast<size_t>(recordLength) > bytes.size() - kHeaderSize)
        return corrupt();
    APICommand record;
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    // An empty record has no input_streams entry, so a record length of 0 ends up as corrupt here.
    if (!ParseMessage(record, data + kHeaderSize, static_cast<size_t>(recordLength))
        || record.input_streams_size() < 1)
        return corrupt();
    const size_t pixelsAt = kHeaderSize + static_cast<size_t>(recordLength);
    const auto rows
        = RawFrameMessage::FromRows(width, height, bytesPerPixel, data + pixelsAt, bytes.size() - pixelsAt);
    // OnFrame would drop a frame past the bound and leave an empty stream in the slot, so the size
    // is settled before the stream is made.
    if (!rows || !KETA::IsWithinFrameBound(width, height))
        return corrupt();
    const APIInputStream& entry = record.input_streams(0);
    // A slot already in use fails the load without marking the file, since its content passed the
    // checks. Any flag value other than 1 loads as a stream of many frames.
    if (!CreateInputStream(slot, singleFrame == 1, FromApiInputStreamType(entry.type()), nullptr))
        return false;
    InputStream* stream = slots[slot].get();
    // The stream already has its id and type, so the first-frame event that OnFrame posts for a
    // loaded picture names the right stream.
    stream->OnFrame(rows->ToRgbaFrame());
    stream->SetName(entry.name());
    stream->SetDescription(entry.description());
    return true;
}

/*
 * Answers the SDK's calls from simulated cameras held in memory, and lets tests plug, unplug and
 * disturb those cameras. A typical host call takes mutex, opens a Record, passes Admit or Reach,
 * does its work and returns its code through the record, which journals it. Events for the host go
 * out through the dispatcher. Initialize comes first and Terminate undoes it, with lifeMutex
 * keeping the two apart. Waiting for the callback thread and making a picture are done with mutex
 * released.
 */
#include "platform/kpxkit/SimSdk.h"

#include "platform/TurboJpegEncoder.h"
#include "platform/kpxkit/SimControl.h"
#include "platform/kpxkit/SimControlClient.h"
#include "platform/kpxkit/SimRef.h"
#include "platform/kpxkit/SimScenario.h"
#include "platform/sim/SimTestPattern.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kpxsim {
namespace {

// The All value stands for no single event, so the range that SendStateEvent takes starts one
// above it and runs from 0x301 to 0x3FF.
constexpr uint32_t kStateEventFirst = kKpxStateEvent_All + 1;
constexpr uint32_t kStateEventLast = kKpxStateEvent_All + 0xFF;

constexpr int kJpegQuality = 85;

// One picture buffer and one TurboJPEG handle per downloading thread: a
// handle is never shared between threads, and a frame costs no new one.
bool EncodeFrame(uint64_t number, int width, int height, std::vector<uint8_t>* jpeg)
{
    thread_local std::vector<uint8_t> rgb;
    thread_local TurboJpegEncoder encoder;
    sim::SimTestPattern::Render(number, width, height, &rgb);
    *jpeg = encoder.Encode(rgb.data(), width, height, 3, kJpegQuality);
    // An empty result counts as a failure, which DownloadEvfImage answers with
    // KPX_ERR_INTERNAL_ERROR.
    return !jpeg->empty();
}

// One byte more than 64 MiB: 67108864 + 1 = 67108865.
constexpr size_t kOversizedBytes = (64u << 20) + 1;

// The bytes of a frame with `fault`: what the SDK hands out for it.
bool FrameBytes(FrameFaultKind fault, uint64_t number, int width, int height, std::vector<uint8_t>* bytes)
{
    // Only a bad body and a frame without a fault need a real picture, so only those two can fail.
    // The other faults ignore the number and the size.
    switch (fault) {
    case FRAME_FAULT_BAD_HEADER: {
        const std::string text = "this is not a JPEG image";
        bytes->assign(text.begin(), text.end());
        return true;
    }
    case FRAME_FAULT_EMPTY:
        bytes->clear();
        return true;
    case FRAME_FAULT_OVERSIZED:
        bytes->assign(kOversizedBytes, 0);
        return true;
    case FRAME_FAULT_BAD_BODY: {
        if (!EncodeFrame(number, width, height, bytes))
            return false;
        // Cut a few bytes into the scan: the header reads, the body does not.
        for (size_t i = 0; i + 1 < bytes->size(); ++i) {
            // FF DA is the JPEG marker that opens the scan. Found at offset 600, it cuts the
            // picture to 632 bytes: the marker and 30 bytes after it. The minimum keeps a shorter
            // picture from being padded.
            if ((*bytes)[i] == 0xFF && (*bytes)[i + 1] == 0xDA) {
                bytes->resize(std::min(bytes->size(), i + 32));
                break;
            }
        }
        return true;
    }
    default:
        return EncodeFrame(number, width, height, bytes);
    }
}

// Picks the number the journal shows for a property's data. Anything but 4 bytes gives 0, and the
// word is read as signed, so an unsigned 0xFFFFFFFF is journaled as -1.
int64_t WordValue(uint32_t size, const void* data)
{
    if (size != 4 || data == nullptr)
        return 0;
    int32_t word;
    std::memcpy(&word, data, 4);
    return word;
}

} // namespace

// Journals one call when it ends, inside the SDK's lock.
class SimSdk::Record {
public:
    // Create it after the lock object: locals are destroyed in reverse order, so the entry is
    // added while mutex is still held.
    Record(SimSdk& owner, SimCall call, bool liveViewPath = false) REQUIRES(owner.mutex)
        : sdk(owner)
        , skip(liveViewPath && !owner.journalLiveView)
    {
        entry.call = call;
    }
    // A copy would journal the same call twice.
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;
    ~Record()
    {
        if (!skip)
            sdk.journal.Add(std::move(entry));
    }

    // Stores the code and hands it back, so a method can set the result and return in one
    // statement. The destructor does the adding.
    KpxError Return(KpxError code)
    {
        entry.result = code;
        return code;
    }

    CallEntry entry;

private:
    SimSdk& sdk;
    // Decided when the call begins: a download that waits keeps this choice even if
    // SetJournalLiveView is called meanwhile.
    const bool skip;
};

// The static is made on first use, once even when threads race for it, and its destructor ends an
// SDK that is still running at exit.
SimSdk& SimSdk::Instance()
{
    static SimSdk sdk;
    return sdk;
}

SimSdk::~SimSdk()
{
    Terminate();
}

int64_t SimSdk::NowUs() const
{
    return clock.NowUs();
}

// lifeMutex is held over both steps, so a Terminate on another thread cannot come between the
// state and the control port. The port is made after InitializeState has let go of mutex.
KpxError SimSdk::Initialize()
{
    ScopedLock life(lifeMutex);
    const KpxError code = InitializeState();
    // A repeated Initialize also answers KPX_ERR_OK, so the port is tested too and an existing one
    // is kept.
    if (code == KPX_ERR_OK && !controlPort)
        controlPort
            = std::make_unique<sim::SimControlServer>(SimControlClient::PortName(), &SimControl::Answer);
    return code;
}

// Does whatever can fail first, namely loading the scenario and matching a rule against this very
// call. Only then does it set initialized and start the dispatcher, so a failed call leaves
// neither to undo.
KpxError SimSdk::InitializeState()
{
    ScopedLock lock(mutex);
    Record record(*this, SimCall::InitializeSDK);
    // A second call succeeds without reading the scenario again or touching the cameras.
    if (initialized)
        return record.Return(KPX_ERR_OK);

    Scenario scenario;
    const char* path = std::getenv(SimScenario::kEnvironmentVariable);
    // A variable that is set but empty counts as absent, and the SDK then starts with no cameras.
    if (path != nullptr && path[0] != '\0') {
        std::string error;
        if (!SimScenario::Load(path, &scenario, &error)) {
            std::fprintf(stderr, "kpxkit: bad scenario: %s\n", error.c_str());
            return record.Return(KPX_ERR_INTERNAL_ERROR);
        }
    }
    // Loading has already tried these rules, so the reason is dropped. Terminate does not clear
    // them; ClearFailures and Reset do.
    for (const FailRule& rule : scenario.failures()) {
        std::string ignored;
        faults.Add(rule, &ignored);
    }
    // The rule may come from the scenario or from a Fail made earlier, as Fail does not need a
    // running SDK.
    if (const KpxError code = faults.Match(SimCall::InitializeSDK, "", 0); code != KPX_ERR_OK)
        return record.Return(code);

    // Must be set before the loop below, because PlugCamera refuses while it is false.
    initialized = true;
    // The scenario can switch this on, but cannot undo an earlier SetJournalLiveView(true).
    journalLiveView = journalLiveView || scenario.journal_live_view();
    dispatcher.Start();
    for (const Camera& camera : scenario.cameras()) {
        std::string ignored;
        // Not announced: cameras present at the start raise no camera-added event, and the host
        // finds them with GetCameraList.
        PlugCamera(camera, false, &ignored);
    }
    return record.Return(KPX_ERR_OK);
}

// Stops in two steps. Under mutex it marks the SDK as stopped and drops the cameras and objects;
// with mutex free it wakes the held downloads and ends the callback thread. The journal and the
// failure rules outlive it.
KpxError SimSdk::Terminate()
{
    // The callback thread cannot wait for itself to end.
    if (dispatcher.OnDispatcherThread())
        return KPX_ERR_INTERNAL_ERROR;
    // Taken before mutex, as in Initialize. Taking the two in the other order anywhere could
    // deadlock.
    ScopedLock life(lifeMutex);
    {
        ScopedLock lock(mutex);
        Record record(*this, SimCall::TerminateSDK);
        if (!initialized)
            return record.Return(KPX_ERR_NOT_INITIALIZED);
        // Must come before the wake-up below: a held download tests this flag and then answers
        // KPX_ERR_NOT_INITIALIZED.
        initialized = false;
        cameras.clear();
        objects.Clear();
        record.Return(KPX_ERR_OK);
    }
    downloadsReleased.NotifyAll();
    // mutex must be free here, since a callback still running may call the SDK and need it before
    // it can finish.
    dispatcher.Stop();
    controlPort.reset();
    return KPX_ERR_OK;
}

KpxError SimSdk::SetCameraAddedHandler(KpxCameraAddedHandler handler, void* context)
{
    {
        ScopedLock lock(mutex);
        Record record(*this, SimCall::SetCameraAddedHandler);
        if (const KpxError code = Admit(SimCall::SetCameraAddedHandler); code != KPX_ERR_OK)
            return record.Return(code);
        // The record ends with this block, so the call is journaled before the handler is changed.
        record.Return(KPX_ERR_OK);
    }
    // Outside the lock: a detach may wait for a callback that calls the SDK.
    dispatcher.SetCameraAddedHandler(handler, context);
    return KPX_ERR_OK;
}

KpxError SimSdk::GetCameraList(KpxCameraListRef* outList)
{
    ScopedLock lock(mutex);
    Record record(*this, SimCall::GetCameraList);
    if (const KpxError code = Admit(SimCall::GetCameraList); code != KPX_ERR_OK)
        return record.Return(code);
    if (outList == nullptr)
        return record.Return(KPX_ERR_INVALID_POINTER);
    // The list is a snapshot: later plugs and unplugs do not change it. A camera set to MODE_GONE
    // is still listed, because only its own calls look at the mode.
    std::vector<uint64_t> refs;
    for (const auto& [ref, camera] : cameras)
        refs.push_back(ref);
    record.entry.value = static_cast<int64_t>(refs.size());
    record.entry.ref = objects.AddList(std::move(refs));
    *outList = ToRef(record.entry.ref);
    return record.Return(KPX_ERR_OK);
}

KpxError SimSdk::GetChildCount(KpxBaseRef ref, int32_t* outCount)
{
    ScopedLock lock(mutex);
    Record record(*this, SimCall::GetChildCount);
    record.entry.ref = FromRef(ref);
    if (const KpxError code = Admit(SimCall::GetChildCount); code != KPX_ERR_OK)
        return record.Return(code);
    // Only lists have children, so the ref of a camera, stream or image is answered with
    // KPX_ERR_INVALID_HANDLE.
    const std::vector<uint64_t>* list = objects.List(FromRef(ref));
    if (list == nullptr)
        return record.Return(KPX_ERR_INVALID_HANDLE);
    if (outCount == nullptr)
        return record.Return(KPX_ERR_INVALID_POINTER);
    *outCount = static_cast<int32_t>(list->size());
    record.entry.value = *outCount;
    return record.Return(KPX_ERR_OK);
}

KpxError SimSdk::GetChildAtIndex(KpxBaseRef ref, int32_t index, KpxBaseRef* outRef)
{
    ScopedLock lock(mutex);
    Record record(*this, SimCall::GetChildAtIndex);
    record.entry.ref = FromRef(ref);
    record.entry.parameter = index;
    if (const KpxError code = Admit(SimCall::GetChildAtIndex); code != KPX_ERR_OK)
        return record.Return(code);
    const std::vector<uint64_t>* list = objects.List(FromRef(ref));
    if (list == nullptr)
        return record.Return(KPX_ERR_INVALID_HANDLE);
    // With 2 cameras in the list, 0 and 1 pass while -1 and 2 are refused. The sign is tested
    // before the cast to an unsigned type.
    if (index < 0 || static_cast<size_t>(index) >= list->size())
        return record.Return(KPX_ERR_INVALID_INDEX);
    if (outRef == nullptr)
        return record.Return(KPX_ERR_INVALID_POINTER);
    // A camera unplugged since the list was made is still handed out; its
    // calls then answer that it is gone.
    const uint64_t child = (*list)[static_cast<size_t>(index)];
    if (const SimCamera* camera = FindByRef(child))
        record.entry.serialNumber = camera->SerialNumber();
    record.entry.value = static_cast<int64_t>(child);
    *outRef = ToRef(child);
    return record.Return(KPX_ERR_OK);
}

// Frees lists, streams and images. Cameras are not kept among the objects, so a camera ref gets
// KPX_ERR_INVALID_HANDLE, and so does a second release of the same ref.
KpxError SimSdk::Release(KpxBaseRef ref)
{
    ScopedLock lock(mutex);
    const uint64_t number = FromRef(ref);
    // The kind is needed before the record is made, as it decides whether this release belongs to
    // the live-view calls that the journal may leave out.
    const SimObjects::Kind kind = objects.KindOf(number);
    const bool liveViewPath = kind == SimObjects::Kind::Stream || kind == SimObjects::Kind::Image;
    Record record(*this, SimCall::Release, liveViewPath);
    record.entry.ref = number;
    if (const KpxError code = Admit(SimCall::Release); code != KPX_ERR_OK)
        return record.Return(code);
    return record.Return(objects.Release(number) ? KPX_ERR_OK : KPX_ERR_INVALID_HANDLE);
}

KpxError SimSdk::GetDeviceInfo(KpxCameraRef ref, KpxDeviceInfo* outInfo)
{
    ScopedLock lock(mutex);
    Record record(*this, SimCall::GetDeviceInfo);
    KpxError code;
    // Needs::Answer asks the least: a busy camera, or one without a session, still tells what it
    // is.
    const SimCamera* camera = Reach(ref, SimCall::GetDeviceInfo, 0, Needs::Answer, &code, record);
    if (camera == nullptr)
        return record.Return(code);
    if (outInfo == nullptr)
        return record.Return(KPX_ERR_INVALID_POINTER);
    camera->FillDeviceInfo(outInfo);
    return record.Return(KPX_ERR_OK);
}

KpxError SimSdk::OpenSession(KpxCameraRef ref)
{
    ScopedLock lock(mutex);
    Record record(*this, SimCall::OpenSession);
    KpxError code;
    // Needs::Idle refuses a busy camera but asks for no session, since this call is the one that
    // opens it.
    SimCamera* camera = Reach(ref, SimCall::OpenSession, 0, Needs::Idle, &code, record);
    if (camera == nullptr)
        return record.Return(code);
    camera->OpenSession(NowUs());
    return record.Return(KPX_ERR_OK);
}

KpxError SimSdk::CloseSession(KpxCameraRef ref)
{
    ScopedLock lock(mutex);
    Record record(*this, SimCall::CloseSession);
    KpxError code;
    SimCamera* camera = Reach(ref, SimCall::CloseSession, 0, Needs::Session, &code, record);
    if (camera == nullptr)
        return record.Return(code);
    camera->CloseSession();
    return record.Return(KPX_ERR_OK);
}

KpxError SimSdk::GetPropertySize(
    KpxBaseRef ref, KpxPropertyID property, int32_t parameter, KpxDataType* outType, uint32_t* outSize)
{
    ScopedLock lock(mutex);
    Record record(*this, SimCall::GetPropertySize);
    record.entry.parameter = parameter;
    KpxError code;
    const SimCamera* camera = Reach(ref, SimCall::GetPropertySize, property, Needs::Session, &code, record);
    if (camera == nullptr)
        return record.Return(code);
    code = camera->GetPropertySize(property, outType, outSize);
    // The size is read back only on success; after an error outSize may hold nothing useful.
    if (code == KPX_ERR_OK)
        record.entry.value = *outSize;
    return record.Return(code);
}

KpxError SimSdk::GetPropertyData(
    KpxBaseRef ref, KpxPropertyID property, int32_t parameter, uint32_t size, void* outData)
{
    ScopedLock lock(mutex);
    Record record(*this, SimCall::GetPropertyData);
    // The parameter is only journaled and is not passed to the camera.
    record.entry.parameter = parameter;
    KpxError code;
    const SimCamera* camera = Reach(ref, SimCall::GetPropertyData, property, Needs::Session, &code, record);
    if (camera == nullptr)
        return record.Return(code);
    code = camera->GetPropertyData(property, size, outData);
    if (code == KPX_ERR_OK)
        record.entry.value = WordValue(size, outData);
    return record.Return(code);
}

KpxError SimSdk::SetPropertyData(
    KpxBaseRef ref, KpxPropertyID property, int32_t parameter, uint32_t size, const void* data)
{
    ScopedLock lock(mutex);
    Record record(*this, SimCall::SetPropertyData);
    record.entry.parameter = parameter;
    // Noted before Reach, so a refused write still shows the value that was tried.
    record.entry.value = WordValue(size, data);
    KpxError code;
    SimCamera* camera = Reach(ref, SimCall::SetPropertyData, property, Needs::Session, &code, record);
    if (camera == nullptr)
        return record.Return(code);
    SimCamera::Changes changed;
    code = camera->SetPropertyData(property, size, data, NowUs(), &changed);
    // Runs whatever the code is: the list of changes decides, and an empty one posts nothing.
    PostChanges(*camera, changed);
    return record.Return(code);
}

KpxError SimSdk::GetPropertyDesc(KpxBaseRef ref, KpxPropertyID property, KpxPropertyDesc* outDesc)
{
    ScopedLock lock(mutex);
    Record record(*this, SimCall::GetPropertyDesc);
    KpxError code;
    const SimCamera* camera = Reach(ref, SimCall::GetPropertyDesc, property, Needs::Session, &code, record);
    if (camera == nullptr)
        return record.Return(code);
    code = camera->GetPropertyDesc(property, outDesc);
    if (code == KPX_ERR_OK)
        record.entry.value = outDesc->count;
    return record.Return(code);
}

KpxError SimSdk::SendCommand(KpxCameraRef ref, KpxCameraCommand command, int32_t parameter)
{
    ScopedLock lock(mutex);
    Record record(*this, SimCall::SendCommand);
    record.entry.parameter = parameter;
    KpxError code;
    // The command takes the place of the id, so a failure rule can single out one command.
    SimCamera* camera = Reach(ref, SimCall::SendCommand, command, Needs::Session, &code, record);
    if (camera == nullptr)
        return record.Return(code);
    SimCamera::Changes changed;
    code = camera->SendCommand(command, parameter, NowUs(), &changed);
    PostChanges(*camera, changed);
    return record.Return(code);
}

// The shared body of the three camera handler setters; attach names the dispatcher method for the
// kind of event. It makes its own checks instead of calling Reach, because a camera that has gone
// must still be detachable, and neither a busy camera nor a closed session stands in the way.
template <typename Handler>
KpxError SimSdk::SetCameraHandler(SimCall call, KpxCameraRef ref, uint32_t event, uint32_t allEvents,
    Handler handler, void* context, void (SimEventDispatcher::*attach)(uint64_t, Handler, void*))
{
    // A null context detaches just as a null handler does.
    const bool detaching = handler == nullptr || context == nullptr;
    {
        ScopedLock lock(mutex);
        Record record(*this, call);
        record.entry.id = event;
        record.entry.ref = FromRef(ref);
        if (!initialized)
            return record.Return(KPX_ERR_NOT_INITIALIZED);
        const SimCamera* camera = FindByRef(FromRef(ref));
        if (camera != nullptr)
            record.entry.serialNumber = camera->SerialNumber();
        if (const KpxError code = faults.Match(call, record.entry.serialNumber, event); code != KPX_ERR_OK)
            return record.Return(code);
        // Refuses numbers that were never issued and the refs of existing lists, streams and
        // images.
        if (!objects.Issued(FromRef(ref)) || objects.KindOf(FromRef(ref)) != SimObjects::Kind::None)
            return record.Return(KPX_ERR_INVALID_HANDLE);
        // Handlers are taken for all events together, not for a single one.
        if (event != allEvents)
            return record.Return(KPX_ERR_INVALID_PARAMETER);
        // A camera that is gone can still be detached: its owner is about to
        // free the context.
        if (!detaching && (camera == nullptr || camera->AnswerMode() == MODE_GONE))
            return record.Return(KPX_ERR_DEVICE_NOT_FOUND);
        // Set here for both paths, because a detach goes on after the record has ended with this
        // block.
        record.Return(KPX_ERR_OK);
        // Under the lock, so an unplug either comes first and is answered
        // above, or comes after and its 0x301 finds this handler.
        if (!detaching) {
            (dispatcher.*attach)(FromRef(ref), handler, context);
            return KPX_ERR_OK;
        }
    }
    // Outside the lock: a detach may wait for a callback that calls the SDK.
    (dispatcher.*attach)(FromRef(ref), handler, context);
    return KPX_ERR_OK;
}

KpxError SimSdk::SetPropertyEventHandler(
    KpxCameraRef camera, KpxPropertyEvent event, KpxPropertyEventHandler handler, void* context)
{
    return SetCameraHandler(SimCall::SetPropertyEventHandler, camera, event, kKpxPropertyEvent_All, handler,
        context, &SimEventDispatcher::SetPropertyHandler);
}

KpxError SimSdk::SetObjectEventHandler(
    KpxCameraRef camera, KpxObjectEvent event, KpxObjectEventHandler handler, void* context)
{
    return SetCameraHandler(SimCall::SetObjectEventHandler, camera, event, kKpxObjectEvent_All, handler,
        context, &SimEventDispatcher::SetObjectHandler);
}

KpxError SimSdk::SetCameraStateEventHandler(
    KpxCameraRef camera, KpxStateEvent event, KpxStateEventHandler handler, void* context)
{
    return SetCameraHandler(SimCall::SetCameraStateEventHandler, camera, event, kKpxStateEvent_All, handler,
        context, &SimEventDispatcher::SetStateHandler);
}

KpxError SimSdk::CreateMemoryStream(uint64_t bufferSize, KpxStreamRef* outStream)
{
    ScopedLock lock(mutex);
    Record record(*this, SimCall::CreateMemoryStream, true);
    record.entry.parameter = static_cast<int64_t>(bufferSize);
    if (const KpxError code = Admit(SimCall::CreateMemoryStream); code != KPX_ERR_OK)
        return record.Return(code);
    if (outStream == nullptr)
        return record.Return(KPX_ERR_INVALID_POINTER);
    // The size is only a hint; the stream grows to what it is given.
    record.entry.ref = objects.AddStream();
    *outStream = ToRef(record.entry.ref);
    return record.Return(KPX_ERR_OK);
}

KpxError SimSdk::CreateEvfImageRef(KpxStreamRef stream, KpxEvfImageRef* outImage)
{
    ScopedLock lock(mutex);
    Record record(*this, SimCall::CreateEvfImageRef, true);
    // The source stream goes into the parameter, since the entry's ref is kept for the new image.
    record.entry.parameter = static_cast<int64_t>(FromRef(stream));
    if (const KpxError code = Admit(SimCall::CreateEvfImageRef); code != KPX_ERR_OK)
        return record.Return(code);
    if (outImage == nullptr)
        return record.Return(KPX_ERR_INVALID_POINTER);
    const uint64_t image = objects.AddImage(FromRef(stream));
    // Ref numbers start at 1, so 0 can only mean that the stream ref was refused.
    if (image == 0)
        return record.Return(KPX_ERR_INVALID_HANDLE);
    record.entry.ref = image;
    *outImage = ToRef(image);
    return record.Return(KPX_ERR_OK);
}

// Works in three phases. Under the lock it checks the call, waits out a hold and takes the frame's
// number, size and fault; unlocked it makes the bytes; locked again it stores them. The camera
// must not be touched after the unlock, as it may be unplugged meanwhile.
KpxError SimSdk::DownloadEvfImage(KpxCameraRef ref, KpxEvfImageRef image)
{
    // Every return below happens with the lock held, so the record is
    // journaled inside it.
    UniqueLock lock(mutex);
    Record record(*this, SimCall::DownloadEvfImage, true);
    record.entry.parameter = static_cast<int64_t>(FromRef(image));
    KpxError code;
    SimCamera* camera = Reach(ref, SimCall::DownloadEvfImage, 0, Needs::Session, &code, record);
    if (camera == nullptr)
        return record.Return(code);
    // This shared pointer keeps the stream alive through the wait and the encoding, even if the
    // host releases both refs in that time.
    const std::shared_ptr<SimStream> stream = objects.ImageStream(FromRef(image));
    if (!stream)
        return record.Return(KPX_ERR_INVALID_HANDLE);

    if (camera->DownloadsHeld()) {
        // The wait lets go of mutex, and an unplug can then destroy the camera. Only its number is
        // kept, and the pointer is looked up again afterwards.
        const uint64_t number = camera->Ref();
        // Lets a test see through HeldDownloadCount that a download has reached the wait.
        ++heldDownloads;
        downloadsReleased.Wait(lock, [&]() REQUIRES(mutex) {
            const SimCamera* held = FindByRef(number);
            // Three things end the wait: the SDK stops, the camera goes, or the hold is lifted.
            return !initialized || held == nullptr || !held->DownloadsHeld();
        });
        --heldDownloads;
        // Tested before the camera, because Terminate removes the cameras too and the answer would
        // otherwise be KPX_ERR_DEVICE_NOT_FOUND.
        if (!initialized)
            return record.Return(KPX_ERR_NOT_INITIALIZED);
        camera = FindByRef(number);
        if (camera == nullptr)
            return record.Return(KPX_ERR_DEVICE_NOT_FOUND);
    }

    const uint64_t frame = camera->TakeNewFrame(NowUs());
    if (frame == 0)
        return record.Return(KPX_ERR_OBJECT_NOTREADY);
    const int width = static_cast<int>(camera->FrameWidth());
    const int height = static_cast<int>(camera->FrameHeight());
    // Taken only once there is a frame, so a call that comes too early uses up no fault.
    const FrameFaultKind fault = camera->TakeFrameFault();

    // Making the JPEG takes milliseconds: no other call waits for it.
    lock.Unlock();
    std::vector<uint8_t> jpeg;
    const bool encoded = FrameBytes(fault, frame, width, height, &jpeg);
    lock.Lock();
    if (!encoded)
        return record.Return(KPX_ERR_INTERNAL_ERROR);
    // Replaces the buffer, so a pointer that GetPointer gave out for this stream must not be used
    // after the next download.
    stream->bytes = std::move(jpeg);
    record.entry.value = static_cast<int64_t>(stream->bytes.size());
    return record.Return(KPX_ERR_OK);
}

// The host reads the bytes after the lock is gone. The pointer therefore holds only until the next
// download into the stream, or until the stream and its images are all released. An empty stream
// gives null with KPX_ERR_OK.
KpxError SimSdk::GetPointer(KpxStreamRef stream, const void** outPointer)
{
    ScopedLock lock(mutex);
    Record record(*this, SimCall::GetPointer, true);
    record.entry.ref = FromRef(stream);
    if (const KpxError code = Admit(SimCall::GetPointer); code != KPX_ERR_OK)
        return record.Return(code);
    // Matches stream refs alone; an image ref is refused although it shares the same bytes.
    const std::shared_ptr<SimStream> found = objects.Stream(FromRef(stream));
    if (!found)
        return record.Return(KPX_ERR_INVALID_HANDLE);
    if (outPointer == nullptr)
        return record.Return(KPX_ERR_INVALID_POINTER);
    *outPointer = found->bytes.empty() ? nullptr : found->bytes.data();
    return record.Return(KPX_ERR_OK);
}

KpxError SimSdk::GetLength(KpxStreamRef stream, uint64_t* outLength)
{
    ScopedLock lock(mutex);
    Record record(*this, SimCall::GetLength, true);
    record.entry.ref = FromRef(stream);
    if (const KpxError code = Admit(SimCall::GetLength); code != KPX_ERR_OK)
        return record.Return(code);
    const std::shared_ptr<SimStream> found = objects.Stream(FromRef(stream));
    if (!found)
        return record.Return(KPX_ERR_INVALID_HANDLE);
    if (outLength == nullptr)
        return record.Return(KPX_ERR_INVALID_POINTER);
    *outLength = found->bytes.size();
    record.entry.value = static_cast<int64_t>(*outLength);
    return record.Return(KPX_ERR_OK);
}

// The gate for calls that are not made on a camera: rules are matched with id 0 and without a
// serial number.
KpxError SimSdk::Admit(SimCall call)
{
    return initialized ? faults.Match(call, "", 0) : KPX_ERR_NOT_INITIALIZED;
}

// The gate for calls on a camera, which also fills the record's ref, id and serial number. It
// tests in this order: SDK running, camera known, failure rules, mode, session. The first refusal
// sets the code and gives null, so a rule wins over the camera's own state but does not apply to
// an unknown ref.
SimCamera* SimSdk::Reach(
    KpxBaseRef ref, SimCall call, uint32_t id, Needs needs, KpxError* code, Record& record)
{
    const uint64_t number = FromRef(ref);
    record.entry.ref = number;
    record.entry.id = id;
    if (!initialized) {
        *code = KPX_ERR_NOT_INITIALIZED;
        return nullptr;
    }
    SimCamera* camera = FindByRef(number);
    // A number never issued, or the ref of an existing list or stream, is a bad handle; the number
    // of an unplugged camera is a missing device.
    if (camera == nullptr) {
        // A number once given to a camera that has gone since.
        const bool wasCamera = objects.Issued(number) && objects.KindOf(number) == SimObjects::Kind::None;
        *code = wasCamera ? KPX_ERR_DEVICE_NOT_FOUND : KPX_ERR_INVALID_HANDLE;
        return nullptr;
    }
    record.entry.serialNumber = camera->SerialNumber();
    *code = faults.Match(call, camera->SerialNumber(), id);
    if (*code != KPX_ERR_OK)
        return nullptr;
    // The needs grow from Answer through Idle to Session: a gone camera stops all three, a busy
    // one stops Idle and Session, and a closed session stops only Session.
    if (camera->AnswerMode() == MODE_GONE)
        *code = KPX_ERR_DEVICE_NOT_FOUND;
    else if (needs != Needs::Answer && camera->AnswerMode() == MODE_BUSY)
        *code = camera->BusyCode();
    else if (needs == Needs::Session && !camera->SessionOpen())
        *code = KPX_ERR_SESSION_NOT_OPEN;
    return *code == KPX_ERR_OK ? camera : nullptr;
}

// An unplug destroys the camera, so the pointer may be used only while mutex stays held.
SimCamera* SimSdk::FindByRef(uint64_t ref)
{
    const auto found = cameras.find(ref);
    return found != cameras.end() ? found->second.get() : nullptr;
}

SimCamera* SimSdk::FindBySerial(const std::string& serialNumber, std::string* error)
{
    if (!initialized) {
        *error = "the SDK is not initialized";
        return nullptr;
    }
    // At most one camera can match, because PlugCamera refuses a serial number that is already
    // present.
    for (const auto& [ref, camera] : cameras) {
        if (camera->SerialNumber() == serialNumber)
            return camera.get();
    }
    *error = "no camera with serial number \"" + serialNumber + "\" is plugged in";
    return nullptr;
}

void SimSdk::PostChanges(const SimCamera& camera, const SimCamera::Changes& changed)
{
    // A camera tells its host of changes only while a session is open.
    if (!camera.SessionOpen())
        return;
    // The event carries the property's id but not its new value.
    for (KpxPropertyID property : changed)
        dispatcher.PostProperty(camera.Ref(), kKpxPropertyEvent_PropertyChanged, property, 0);
}

bool SimSdk::PlugCamera(const Camera& wanted, bool announce, std::string* error)
{
    if (!initialized) {
        *error = "the SDK is not initialized";
        return false;
    }
    for (const auto& [ref, camera] : cameras) {
        if (camera->SerialNumber() == wanted.serial_number()) {
            *error = "a camera with serial number \"" + wanted.serial_number() + "\" is already plugged in";
            return false;
        }
    }
    // Cameras draw from the same counter as lists and streams, so their refs never collide. A
    // camera plugged in again gets a new number, and its old ref goes on answering that the device
    // is gone.
    const uint64_t ref = objects.NewRef();
    std::unique_ptr<SimCamera> camera = SimCamera::Create(wanted, ref, error);
    if (!camera)
        return false;
    cameras[ref] = std::move(camera);
    if (announce)
        dispatcher.PostCameraAdded();
    return true;
}

bool SimSdk::Plug(const Camera& wanted, std::string* error)
{
    ScopedLock lock(mutex);
    return PlugCamera(wanted, true, error);
}

bool SimSdk::Unplug(const std::string& serialNumber, std::string* error)
{
    {
        ScopedLock lock(mutex);
        const SimCamera* camera = FindBySerial(serialNumber, error);
        if (camera == nullptr)
            return false;
        // Copied first, because the erase destroys the camera that the pointer names.
        const uint64_t ref = camera->Ref();
        cameras.erase(ref);
        // Sent whether or not a session is open, unlike the property changes.
        dispatcher.PostState(ref, kKpxStateEvent_Shutdown, 0);
    }
    // A download held on the camera ends now, answering that it is gone.
    downloadsReleased.NotifyAll();
    return true;
}

bool SimSdk::SetAnswerMode(const SetMode& request, std::string* error)
{
    ScopedLock lock(mutex);
    SimCamera* camera = FindBySerial(request.serial_number(), error);
    if (camera == nullptr)
        return false;
    // The default applies when the request gives no code. A code that is given gets checked even
    // if the mode is not busy.
    const KpxError busyCode = request.has_busy_code() ? request.busy_code() : KPX_ERR_DEVICE_BUSY;
    if (busyCode != KPX_ERR_DEVICE_BUSY && busyCode != KPX_ERR_COMM_PORT_IS_IN_USE) {
        *error = "busy_code must be 0x81 or 0xC0";
        return false;
    }
    // Both checks come before anything is stored, so a refused request leaves the camera as it
    // was.
    if (request.mode() != MODE_NORMAL && request.mode() != MODE_BUSY && request.mode() != MODE_GONE) {
        *error = "unknown mode " + std::to_string(request.mode());
        return false;
    }
    camera->SetAnswerMode(request.mode(), busyCode);
    return true;
}

// Changes a property from the test's side and reports it the way a host's write is reported. With
// no session open the change is still made, but no event goes out.
bool SimSdk::ChangeProperty(const kpxsim::ChangeProperty& request, std::string* error)
{
    ScopedLock lock(mutex);
    SimCamera* camera = FindBySerial(request.serial_number(), error);
    if (camera == nullptr)
        return false;
    SimCamera::Changes changed;
    if (!camera->ChangeProperty(request.id(), request.value(), NowUs(), &changed, error))
        return false;
    PostChanges(*camera, changed);
    return true;
}

bool SimSdk::SendStateEvent(const StateEvent& request, std::string* error)
{
    ScopedLock lock(mutex);
    const SimCamera* camera = FindBySerial(request.serial_number(), error);
    if (camera == nullptr)
        return false;
    if (request.event() < kStateEventFirst || request.event() > kStateEventLast) {
        *error = "a state event is 0x301 to 0x3FF";
        return false;
    }
    // Only the event is sent: 0x301 from here leaves the camera plugged in, whereas Unplug removes
    // it.
    dispatcher.PostState(camera->Ref(), request.event(), 0);
    return true;
}

bool SimSdk::SetFrames(const FrameSettings& request, std::string* error)
{
    ScopedLock lock(mutex);
    SimCamera* camera = FindBySerial(request.serial_number(), error);
    return camera != nullptr && camera->SetFrames(request, NowUs(), error);
}

bool SimSdk::StepFrames(const kpxsim::StepFrames& request, std::string* error)
{
    ScopedLock lock(mutex);
    SimCamera* camera = FindBySerial(request.serial_number(), error);
    if (camera == nullptr)
        return false;
    if (!camera->StepFrames(request.count())) {
        *error = "live view of camera \"" + request.serial_number() + "\" is off";
        return false;
    }
    return true;
}

bool SimSdk::HoldDownloads(const kpxsim::HoldDownloads& request, std::string* error)
{
    {
        ScopedLock lock(mutex);
        SimCamera* camera = FindBySerial(request.serial_number(), error);
        if (camera == nullptr)
            return false;
        camera->HoldDownloads(request.hold());
    }
    // Sent for a new hold as well; a download that is still held finds its condition false and
    // waits on.
    downloadsReleased.NotifyAll();
    return true;
}

bool SimSdk::AddFrameFaults(const FrameFaults& request, std::string* error)
{
    ScopedLock lock(mutex);
    SimCamera* camera = FindBySerial(request.serial_number(), error);
    if (camera == nullptr)
        return false;
    // Relies on the fault kinds being numbered in a row, so a new kind outside these two ends
    // would be refused.
    if (request.kind() < FRAME_FAULT_BAD_HEADER || request.kind() > FRAME_FAULT_OVERSIZED) {
        *error = "unknown frame fault " + std::to_string(request.kind());
        return false;
    }
    camera->AddFrameFaults(request.kind(), request.count());
    return true;
}

int SimSdk::HeldDownloadCount()
{
    // A held download does not block this, since its wait has released mutex.
    ScopedLock lock(mutex);
    return heldDownloads;
}

bool SimSdk::Fail(const FailRule& rule, std::string* error)
{
    ScopedLock lock(mutex);
    return faults.Add(rule, error);
}

void SimSdk::ClearFailures()
{
    ScopedLock lock(mutex);
    faults.Clear();
}

bool SimSdk::ReadJournal(const JournalQuery& query, std::vector<JournalEntry>* entries, std::string* error)
{
    std::optional<SimCall> call;
    if (!query.call().empty()) {
        call = SimCallFromName(query.call());
        // An unknown name is refused before the lock is taken, and entries is left untouched.
        if (!call) {
            *error = "no SDK call is named \"" + query.call() + "\"";
            return false;
        }
    }
    ScopedLock lock(mutex);
    const auto found = journal.Read([&](const CallEntry& entry) {
        return (!call || entry.call == *call)
            && (query.serial_number().empty() || entry.serialNumber == query.serial_number());
    });
    entries->clear();
    for (const auto& [sequence, entry] : found)
        entries->push_back(ToMessage(sequence, entry));
    // Clears the whole journal, not just what the query matched. The lock is still the one the
    // read used, so no entry can arrive in between and be lost unread.
    if (query.clear())
        journal.Clear();
    return true;
}

JournalEntry SimSdk::ToMessage(uint64_t sequence, const CallEntry& entry)
{
    JournalEntry message;
    message.set_sequence(sequence);
    message.set_call(std::string(SimCallName(entry.call)));
    message.set_serial_number(entry.serialNumber);
    message.set_ref(entry.ref);
    message.set_id(entry.id);
    message.set_parameter(entry.parameter);
    message.set_value(entry.value);
    message.set_result(entry.result);
    return message;
}

void SimSdk::SetJournalLiveView(bool on)
{
    ScopedLock lock(mutex);
    journalLiveView = on;
}

std::vector<CameraState> SimSdk::Cameras()
{
    ScopedLock lock(mutex);
    // These are copies, so the caller may use them after the lock is released.
    std::vector<CameraState> states;
    for (const auto& [ref, camera] : cameras)
        states.push_back(camera->State());
    return states;
}

void SimSdk::SetClock(Clock nowMs)
{
    ScopedLock lock(mutex);
    // The given clock counts milliseconds and the simulation microseconds, so 5 becomes 5000. An
    // empty function passes nullptr on, as Reset does.
    clock.Set(nowMs ? sim::SimClock::Source([nowMs = std::move(nowMs)] { return nowMs() * 1000; }) : nullptr);
}

void SimSdk::Reset()
{
    // Runs before the lock because it takes mutex itself, and before the clearing so that its own
    // journal entry goes too. The rest drops what Terminate leaves behind.
    Terminate();
    ScopedLock lock(mutex);
    faults.Clear();
    journal.Clear();
    journalLiveView = false;
    clock.Set(nullptr);
}

} // namespace kpxsim

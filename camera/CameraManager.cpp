/*
 * Moves cameras between the SDK's list and a list of held ones. An SDK notice only posts an event;
 * listing the cameras yields temporary Camera objects with open sessions. Such a camera is either
 * adopted as a held one or gives its SDK ref to the held camera of the same identity, and the rest
 * are freed. A camera on its way out has its threads stopped and its proxy detached, then is
 * deleted or, with a download still running, put on a retiring list that later calls empty. Both
 * lists share one lock, which is not kept while sleeping or deleting.
 */
#include "camera/CameraManager.h"

#include "camera/CameraEvent.h"
#include "camera/ICameraEvents.h"
#include "camera/Proxy.h"
#include "core/GlobalSettings.h"
#include "core/Logger.h"

#include <algorithm>
#include <ctime>
#include <exception>

namespace {

bool HasIdentity(Camera& camera, const std::string& modelName, const std::string& serialNumber)
{
    return camera.GetModelName() == modelName && camera.GetSerialNumber() == serialNumber;
}

std::string NameOf(const Camera& camera)
{
    return camera.GetModelName() + " (" + camera.GetSerialNumber() + ")";
}

// The three clock properties a camera is given when it is taken on: the
// time, the time zone and whether summer time applies, from this machine.
struct ClockWrite {
    KpxPropertyID property;
    uint32_t value;
    const char* error;
};

std::vector<ClockWrite> ClockWrites()
{
    const time_t now = std::time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    const bool summer = local.tm_isdst > 0;
    // tm_gmtoff includes the summer hour, while the camera gets zone and summer flag apart. Two
    // hours ahead of UTC in summer, 7200 - 3600 = 3600 seconds is written as 60 minutes with the
    // flag 1.
    const long standardOffset = local.tm_gmtoff - (summer ? 3600 : 0);
    // Going through int32_t keeps zones west of UTC right: -18000 seconds give -300 minutes,
    // passed on as the 32-bit pattern 4294966996.
    return {
        {kKpxPropID_UTCTime, static_cast<uint32_t>(now),
            "InitializeCamera: kKpxPropID_UTCTime initialization error"},
        {kKpxPropID_TimeZone, static_cast<uint32_t>(static_cast<int32_t>(standardOffset / 60)),
            "InitializeCamera: kKpxPropID_TimeZone initialization error"},
        {kKpxPropID_SummerTimeSetting, summer ? 1u : 0u,
            "InitializeCamera: kKpxPropID_SummerTimeSetting initialization error"},
    };
}

// Waits for a camera's download are taken in looks this far apart.
constexpr int32_t kLookMs = 10;
// A clock that a test holds still ends no wait: after ten times the looks
// the stuck limit takes, the looks end it.
constexpr int32_t kMaxDownloadLooks = 10 * CameraTiming::kStuckDownloadMs / kLookMs;

} // namespace

// The handler is set in the body, once all members are built, because the SDK may call back with
// `this` from then on. `busy` is built from `timing`, so `timing` has to stay declared before it.
CameraManager::CameraManager(CameraTiming cameraTiming, ICameraEvents* cameraEvents)
    : timing(std::move(cameraTiming))
    , events(cameraEvents)
    , busy(timing)
{
    KpxSetCameraAddedHandler(CameraAddedCallback, this);
    Logger::Log("camera manager instantiated", kLogDebug);
}

CameraManager::~CameraManager()
{
    // First, so that no new camera is announced to a manager going away.
    KpxSetCameraAddedHandler(nullptr, nullptr);
    ClearCameras();
    // A download still under way gets the stuck limit to return; a camera
    // whose download never does is left behind rather than freed under it.
    for (int32_t waited = 0;; waited += kLookMs) {
        ReapRetired();
        {
            ScopedLock lock(listMutex);
            if (retiring.empty())
                break;
            if (waited >= CameraTiming::kStuckDownloadMs) {
                Logger::Log("camera manager destroyed with " + std::to_string(retiring.size())
                        + " camera/s stuck downloading",
                    kLogError);
                // Releasing the pointers keeps the destructors from running when the list is
                // cleared, which would free each object under the thread still in its download.
                for (std::unique_ptr<Camera>& stuck : retiring)
                    (void)stuck.release();
                retiring.clear();
                break;
            }
        }
        timing.Sleep(kLookMs);
    }
    Logger::Log("camera manager destroyed", kLogDebug);
}

KpxError CameraManager::CameraAddedCallback(void* context)
{
    // Making and posting the event can throw, and nothing may unwind into the SDK that made the
    // call, so a failure is logged and KPX_ERR_OK returned all the same.
    try {
        if (const auto* manager = static_cast<const CameraManager*>(context))
            PostCameraEvent(std::make_unique<CameraEvent>(manager->events, CameraEventType::CameraConnected));
    } catch (const std::exception& error) {
        Logger::Log(std::string("CameraManager::CameraAddedCallback: ") + error.what(), kLogError);
    } catch (...) {
        Logger::Log("CameraManager::CameraAddedCallback: unknown error", kLogError);
    }
    return KPX_ERR_OK;
}

void CameraManager::ClearCameras()
{
    std::list<std::unique_ptr<Camera>> taken;
    {
        ScopedLock lock(listMutex);
        taken.swap(cameras);
    }
    DestroyAll(taken);
    ReapRetired();
}

void CameraManager::DestroyAll(std::list<std::unique_ptr<Camera>>& taken)
{
    // All are told to stop first, so their threads wind down together.
    for (std::unique_ptr<Camera>& camera : taken)
        camera->StopThreads();
    for (std::unique_ptr<Camera>& camera : taken) {
        // The proxy has to lose its pointer to the camera before the camera is deleted, or it
        // could hand a frame to a freed object.
        DetachCameraProxy(camera.get());
        Destroy(std::move(camera));
    }
}

// With no download running, the camera is deleted here; otherwise it moves to the retiring list
// for ReapRetired or the destructor to pick up. The caller must not hold listMutex, as this sleeps
// and may take that lock itself.
void CameraManager::Destroy(std::unique_ptr<Camera> camera)
{
    if (!camera)
        return;
    camera->StopThreads();
    // A download that is not stuck yet is waited for, until it returns or
    // counts as stuck; only a stuck one is left to the retiring list.
    for (int32_t look = 0; camera->IsDownloading() && !camera->IsDownloadStuck() && look < kMaxDownloadLooks;
         ++look)
        timing.Sleep(kLookMs);
    if (!camera->IsDownloading()) {
        camera.reset();
        return;
    }
    Logger::Log("CameraManager: " + NameOf(*camera) + " is downloading; deleted once the download returns",
        kLogWarning);
    ScopedLock lock(listMutex);
    retiring.push_back(std::move(camera));
}

// Runs when cameras are listed, when the held list is cleared and on destruction, so a retired
// camera can outlast its download until one of these comes along.
void CameraManager::ReapRetired()
{
    std::list<std::unique_ptr<Camera>> done;
    {
        ScopedLock lock(listMutex);
        for (auto camera = retiring.begin(); camera != retiring.end();) {
            if ((*camera)->IsDownloading()) {
                ++camera;
                continue;
            }
            done.push_back(std::move(*camera));
            camera = retiring.erase(camera);
        }
    }
    // Deleted outside the lock: deletion joins the camera's threads.
    done.clear();
}

// False means that the SDK's list could not be read; an empty list is a success. A child that
// cannot be fetched, is in use, is of an unwanted kind or refuses a session is left out without
// failing the call.
bool CameraManager::GetAvailableCameras(CameraList& list, bool usb, bool wireless)
{
    ReapRetired();
    KpxCameraListRef sdkList = nullptr;
    if (KpxGetCameraList(&sdkList) != KPX_ERR_OK) {
        Logger::Log("GetAvailableCameras: error retrieving camera list", kLogError);
        return false;
    }
    // Released on every way out.
    struct ListRelease {
        KpxCameraListRef ref;
        ~ListRelease() { KpxRelease(ref); }
    } release{sdkList};
    int32_t count = 0;
    if (KpxGetChildCount(sdkList, &count) != KPX_ERR_OK) {
        Logger::Log("GetAvailableCameras: error retrieving child count", kLogError);
        return false;
    }
    if (count == 0) {
        Logger::Log("GetAvailableCameras: no camera found", kLogInfo);
        return true;
    }
    for (int32_t index = 0; index < count; ++index) {
        KpxBaseRef child = nullptr;
        if (KpxGetChildAtIndex(sdkList, index, &child) != KPX_ERR_OK) {
            Logger::Log("GetAvailableCameras: error retrieving child at index", kLogError);
            continue;
        }
        bool inUse = false;
        {
            // A held camera with status NotFound does not count as using its ref: it has to turn
            // up in the list again so that it can be reconnected.
            ScopedLock lock(listMutex);
            inUse = std::any_of(cameras.begin(), cameras.end(), [child](const std::unique_ptr<Camera>& held) {
                return held->GetRef() == child && held->GetStatus() > CameraStatus::NotFound;
            });
            // A retiring camera still owns its ref's session and handlers, and
            // closes and detaches them when it goes: no other camera may take
            // them on meanwhile.
            inUse = inUse
                || std::any_of(retiring.begin(), retiring.end(),
                    [child](const std::unique_ptr<Camera>& retired) { return retired->GetRef() == child; });
        }
        if (inUse)
            continue;
        auto camera = std::make_unique<Camera>(this, child);
        camera->LoadDeviceInfo();
        // The camera's own kind picks the flag that is tested. With usb true and wireless false, a
        // wireless camera is skipped because !wireless is true, and a USB one passes because !usb
        // is false.
        if (camera->IsWireless() ? !wireless : !usb) {
            Logger::Log("GetAvailableCameras: skipping camera", kLogInfo);
            FreeCamera(std::move(camera));
            continue;
        }
        const KpxError code = camera->OpenSession();
        if (code == KPX_ERR_OK) {
            list.push_back(std::move(camera));
            continue;
        }
        if (code == KPX_ERR_COMM_PORT_IS_IN_USE)
            Logger::Log("GetAvailableCameras: camera in use", kLogInfo);
        else
            Logger::Log("GetAvailableCameras: error opening camera session", kLogError);
        FreeCamera(std::move(camera));
    }
    return true;
}

void CameraManager::FreeCameraList(CameraList& list)
{
    for (std::unique_ptr<Camera>& camera : list)
        FreeCamera(std::move(camera));
    list.clear();
}

void CameraManager::FreeCamera(std::unique_ptr<Camera> camera)
{
    if (!camera || camera->GetRef() == nullptr)
        return;
    // A held camera bound to the same ref owns the SDK side: the temporary
    // one lets go of it without closing or detaching anything of its owner's.
    bool shared = false;
    {
        ScopedLock lock(listMutex);
        for (const std::unique_ptr<Camera>& held : cameras) {
            if (held->GetRef() != camera->GetRef())
                continue;
            // The session opened through the temporary camera lives on under the held one, which
            // therefore has to know that it is open.
            if (camera->IsSessionOpen())
                held->SetSessionOpen(true);
            shared = true;
            break;
        }
    }
    if (shared)
        camera->ForgetSdkRef();
}

std::vector<Camera*> CameraManager::GetCameras()
{
    ScopedLock lock(listMutex);
    std::vector<Camera*> held;
    held.reserve(cameras.size());
    for (const std::unique_ptr<Camera>& camera : cameras)
        held.push_back(camera.get());
    return held;
}

Camera* CameraManager::GetCamera(const std::string& modelName, const std::string& serialNumber)
{
    ScopedLock lock(listMutex);
    if (modelName.empty() && serialNumber.empty())
        return cameras.empty() ? nullptr : cameras.front().get();
    return FindLocked(modelName, serialNumber);
}

Camera* CameraManager::FindLocked(const std::string& modelName, const std::string& serialNumber)
{
    for (const std::unique_ptr<Camera>& camera : cameras) {
        if (HasIdentity(*camera, modelName, serialNumber))
            return camera.get();
    }
    return nullptr;
}

// Check and append happen under one lock, so two callers cannot both add the same identity.
// `camera` comes by reference because it is emptied only on success; a refused one stays with the
// caller.
Camera* CameraManager::Adopt(std::unique_ptr<Camera>& camera)
{
    ScopedLock lock(listMutex);
    // One held camera per model and serial number, always.
    if (FindLocked(camera->GetModelName(), camera->GetSerialNumber()) != nullptr)
        return nullptr;
    cameras.push_back(std::move(camera));
    return cameras.back().get();
}

bool CameraManager::InitializeCamera(Camera* camera)
{
    const std::pair<Camera::SdkHandler, const char*> handlers[] = {
        {Camera::SdkHandler::Property, "InitializeCamera: error setting up KpxSetPropertyEventHandler"},
        {Camera::SdkHandler::Object, "InitializeCamera: error setting up KpxSetObjectEventHandler"},
        {Camera::SdkHandler::State, "InitializeCamera: error setting up KpxSetCameraStateEventHandler"},
    };
    for (const auto& [handler, error] : handlers) {
        if (camera->AttachHandler(handler) != KPX_ERR_OK) {
            Logger::Log(error, kLogError);
            return false;
        }
    }
    for (const ClockWrite& write : ClockWrites()) {
        if (KpxSetPropertyData(camera->GetRef(), write.property, 0, sizeof write.value, &write.value)
            != KPX_ERR_OK) {
            Logger::Log(write.error, kLogError);
            return false;
        }
    }
    return true;
}

// Keeps the held Camera object, so pointers to it stay good, and gives it the SDK side of `found`.
// It returns true only with *initialized set; reaching the streaming limit merely leaves live view
// off and is no failure.
bool CameraManager::ReconnectCamera(Camera* found, bool startStream, bool* initialized)
{
    *initialized = false;
    if (found == nullptr)
        return false;
    Camera* held = nullptr;
    {
        ScopedLock lock(listMutex);
        held = FindLocked(found->GetModelName(), found->GetSerialNumber());
    }
    // Only a camera that is not open here takes a new ref.
    if (held == nullptr || held == found || held->GetStatus() > CameraStatus::NotFound)
        return false;
    held->TakeSdkRefFrom(*found);
    held->SetStatusValue(CameraStatus::SessionOpen);
    if (!InitializeCamera(held)) {
        held->Close(true);
        return false;
    }
    *initialized = true;
    if (startStream && GetStreamingCameraCount() < kMaxStreamingCameras)
        held->StartStreamAsync();
    held->RestoreSettings();
    held->ReloadSettings();
    return true;
}

bool CameraManager::OpenCamera(
    const std::string& modelName, const std::string& serialNumber, bool usb, bool wireless)
{
    CameraList found;
    if (!GetAvailableCameras(found, usb, wireless))
        return false;
    const bool any = modelName.empty() && serialNumber.empty();
    auto match = std::find_if(found.begin(), found.end(), [&](const std::unique_ptr<Camera>& camera) {
        return any || HasIdentity(*camera, modelName, serialNumber);
    });
    bool opened = false;
    if (match != found.end()) {
        bool initialized = false;
        // Chooses between binding and adopting, since a held identity cannot be adopted a second
        // time. If the held camera is open already, ReconnectCamera refuses and the result is
        // false.
        const bool held = GetCamera((*match)->GetModelName(), (*match)->GetSerialNumber()) != nullptr;
        if (held)
            opened = ReconnectCamera(match->get(), false, &initialized) && initialized;
        else if (InitializeCamera(match->get()))
            opened = Adopt(*match) != nullptr;
    }
    // Needed after a success too: an adopted camera has left a null entry, which FreeCamera passes
    // over, while a reconnected one leaves its temporary object to be deleted.
    FreeCameraList(found);
    return opened;
}

// Either opens listed USB cameras up to the limit or, when the listing failed or came back empty,
// announces the first held camera if that one is streaming.
void CameraManager::AutoOpenCameras()
{
    CameraList found;
    const bool listed = GetAvailableCameras(found, true, false);
    int32_t streaming = GetStreamingCameraCount();
    if (listed && !found.empty() && streaming < kMaxStreamingCameras) {
        // With three cameras streaming, room is 2: the first camera tried raises `streaming` to 4,
        // and after the second the test against kMaxStreamingCameras - 1 ends the loop. Each
        // camera tried takes up a place, whether or not it opens.
        const int32_t room = kMaxStreamingCameras - streaming;
        int32_t taken = 0;
        for (std::unique_ptr<Camera>& camera : found) {
            if (taken == room)
                break;
            ++taken;
            bool initialized = false;
            const std::string model = camera->GetModelName();
            const std::string serial = camera->GetSerialNumber();
            if (GetCamera(model, serial) != nullptr) {
                if (ReconnectCamera(camera.get(), true, &initialized))
                    PostCameraEvent(std::make_unique<CameraEvent>(events, CameraEventType::FrameAvailable,
                        model, serial, 0, 0, GlobalSettings::GetStreamFps(), false));
            } else if (InitializeCamera(camera.get())) {
                if (Camera* adopted = Adopt(camera);
                    adopted != nullptr && GetStreamingCameraCount() < kMaxStreamingCameras)
                    adopted->StartStreamAsync();
            }
            if (streaming >= kMaxStreamingCameras - 1)
                break;
            ++streaming;
        }
    }
    if (!listed || found.empty()) {
        Camera* first = GetCamera("", "");
        if (first != nullptr && first->IsStreaming()) {
            const KETA::ImageFormat format = first->GetFormat();
            PostCameraEvent(std::make_unique<CameraEvent>(events, CameraEventType::FrameAvailable,
                first->GetModelName(), first->GetSerialNumber(), format.width, format.height,
                GlobalSettings::GetStreamFps(), first->GetProxy() != nullptr));
        }
    }
    FreeCameraList(found);
}

// A new camera is fully set up before Adopt makes it visible to other threads. A held one is
// switched over to the proxy in place, and null then tells the caller that no new object came of
// it.
Camera* CameraManager::AddProxyCamera(
    const std::string& modelName, const std::string& serialNumber, Proxy* proxy)
{
    Camera* held = GetCamera(modelName, serialNumber);
    std::unique_ptr<Camera> created;
    Camera* camera = held;
    if (camera == nullptr) {
        created = std::make_unique<Camera>(this, nullptr);
        created->SetModelName(modelName);
        created->SetSerialNumber(serialNumber);
        camera = created.get();
    }
    camera->SetWireless(true);
    camera->SetProxy(proxy);
    camera->SetStatusValue(CameraStatus::Closed);
    if (!created)
        return nullptr;
    return Adopt(created);
}

// The order matters: the proxy lets go of the camera, then the camera of the proxy, and only then
// are the events asked to destroy the proxy, whose pointer is not used here afterwards. A camera
// without a proxy is left untouched, its status included.
void CameraManager::DetachCameraProxy(Camera* camera)
{
    Proxy* proxy = camera != nullptr ? camera->GetProxy() : nullptr;
    if (proxy == nullptr)
        return;
    // Waits for a frame the proxy is handing over.
    proxy->SetCamera(nullptr);
    camera->SetProxy(nullptr);
    camera->SetStatusValue(CameraStatus::Closed);
    if (events != nullptr)
        events->DestroyWifiCameraProxy();
}

void CameraManager::CloseCamera(Camera* camera)
{
    if (camera == nullptr)
        return;
    DetachCameraProxy(camera);
    camera->Close(true);
    // Replaces the Closed that DetachCameraProxy may have set. Only with NotFound does
    // GetAvailableCameras list the ref again and ReconnectCamera bind this camera anew.
    camera->SetStatusValue(CameraStatus::NotFound);
}

void CameraManager::CloseAllCameras()
{
    for (Camera* camera : GetCameras())
        CloseCamera(camera);
}

// Busy is raised before the wait because it is what makes live view pause; waiting first would
// just use up the time limit. The caller keeps the returned scope for as long as the state is
// needed.
CameraBusy::Scope CameraManager::HoldCameraBusy()
{
    CameraBusy::Scope scope = busy.Hold(CameraBusy::Kind::Camera);
    WaitWhileStreaming();
    return scope;
}

CameraBusy::Scope CameraManager::HoldApiBusy()
{
    CameraBusy::Scope scope = busy.Hold(CameraBusy::Kind::Api);
    WaitWhileStreaming();
    return scope;
}

// Looks at most kStreamingWaits times and sleeps with the lock released. It reports nothing: when
// the looks run out, the caller goes on although a camera may still be streaming.
void CameraManager::WaitWhileStreaming()
{
    for (int32_t wait = 0; wait < CameraTiming::kStreamingWaits; ++wait) {
        {
            ScopedLock lock(listMutex);
            if (std::none_of(cameras.begin(), cameras.end(), [](const std::unique_ptr<Camera>& camera) {
                    return camera->GetStatus() == CameraStatus::Streaming;
                }))
                return;
        }
        timing.Sleep(CameraTiming::kStreamingWaitMs);
    }
}

int32_t CameraManager::GetStreamingCameraCount()
{
    ScopedLock lock(listMutex);
    return static_cast<int32_t>(
        std::count_if(cameras.begin(), cameras.end(), [](const std::unique_ptr<Camera>& camera) {
            // A start under way counts as well, so that cameras started in quick succession are
            // held against the limit before their streams are up.
            return camera->GetProxy() == nullptr && (camera->IsStreaming() || camera->IsStartPending());
        }));
}

bool CameraManager::HasStuckCamera()
{
    ScopedLock lock(listMutex);
    const auto stuck = [](const std::unique_ptr<Camera>& camera) { return camera->IsDownloadStuck(); };
    return std::any_of(cameras.begin(), cameras.end(), stuck)
        || std::any_of(retiring.begin(), retiring.end(), stuck);
}

void CameraManager::RemoveUnusedCameras(const std::vector<Camera*>& unused)
{
    // Deleted together once all are taken: their threads wind down at once,
    // and every camera named here lives until then.
    std::list<std::unique_ptr<Camera>> removed;
    for (Camera* camera : unused)
        removed.splice(removed.end(), TakeUnusedCamera(camera));
    DestroyAll(removed);
}

// Returns the cameras the caller is to destroy. The file is rewritten without this identity even
// when its streaming camera stays held, so that camera is missing from the file until a later
// SaveCameras writes the list again.
std::list<std::unique_ptr<Camera>> CameraManager::TakeUnusedCamera(Camera* camera)
{
    std::list<std::unique_ptr<Camera>> removed;
    std::string model;
    std::string serial;
    {
        // One step under the lock: a streaming camera moves to the end of
        // the list and its identity is never missing from it.
        ScopedLock lock(listMutex);
        // Gone already, as the namesake of one taken before.
        if (std::none_of(cameras.begin(), cameras.end(),
                [camera](const std::unique_ptr<Camera>& entry) { return entry.get() == camera; }))
            return removed;
        model = camera->GetModelName();
        serial = camera->GetSerialNumber();
        for (auto entry = cameras.begin(); entry != cameras.end();) {
            if (!HasIdentity(**entry, model, serial)) {
                ++entry;
                continue;
            }
            removed.push_back(std::move(*entry));
            entry = cameras.erase(entry);
        }
        if (camera->IsStreaming()) {
            auto kept = std::find_if(removed.begin(), removed.end(),
                [camera](const std::unique_ptr<Camera>& entry) { return entry.get() == camera; });
            if (kept != removed.end()) {
                cameras.push_back(std::move(*kept));
                removed.erase(kept);
            }
        }
    }
    // Called after the list lock is released, because SaveCamerasExcept takes fileMutex and then
    // listMutex; calling it with listMutex held would turn that order round and could deadlock.
    SaveCamerasExcept(&model, &serial);
    return removed;
}

// Finds the maker's cameras through the SDK, opens them, owns every Camera
// the service holds (a camera that goes away stays held and is bound again
// when it comes back), limits how many stream at once, carries the busy
// state that pauses live view, and keeps the held cameras in the file
// "cameras". A member of the APICommandManager, which hands it the
// ICameraEvents that its cameras' events go to.
//
// Locks: the command manager's operations lock is held around every
// operation that uses a Camera* across steps; inside it the file lock (load,
// save, delete) and the short list lock, which is never held across SDK
// calls, sleeps or joins.
#pragma once

#include "camera/Camera.h"
#include "camera/CameraBusy.h"
#include "camera/CameraTiming.h"
#include "core/OpenFile.h"
#include "platform/Mutex.h"
#include "protobuf/QVXServiceAPI.h"

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

class ICameraEvents;
class Proxy;

class CameraManager {
public:
    // Cameras the SDK lists, opened but not held: the caller's to free.
    using CameraList = std::list<std::unique_ptr<Camera>>;

    static constexpr int32_t kMaxStreamingCameras = 5;
    static constexpr int32_t kMaxSavedCameras = 64;
    static constexpr size_t kMaxFileBytes = kMaxSavedFileBytes;

    // `events` (may be null: events are dropped) must outlive the manager.
    explicit CameraManager(CameraTiming timing = {}, ICameraEvents* events = nullptr);
    CameraManager(const CameraManager&) = delete;
    CameraManager& operator=(const CameraManager&) = delete;
    ~CameraManager();

    const CameraTiming& Timing() const { return timing; }
    ICameraEvents* Events() const { return events; }

    // Every held camera out of the list, its proxy detached, deleted.
    void ClearCameras() EXCLUDES(listMutex);
    // New, session-opened cameras of the SDK's list that are not in use here.
    bool GetAvailableCameras(CameraList& list, bool usb, bool wireless) EXCLUDES(listMutex);
    void FreeCameraList(CameraList& list);
    // The held cameras in list order; safe to use under the operations lock.
    std::vector<Camera*> GetCameras() EXCLUDES(listMutex);
    // The held camera of that identity; with both texts empty the first held one.
    Camera* GetCamera(const std::string& modelName, const std::string& serialNumber) EXCLUDES(listMutex);

    bool OpenCamera(const std::string& modelName, const std::string& serialNumber, bool usb, bool wireless);
    // Hands `found`'s SDK ref to the held camera of its identity (only one that is
    // not open here); false when there is none or its initialisation failed.
    bool ReconnectCamera(Camera* found, bool startStream, bool* initialized) EXCLUDES(listMutex);
    // Attaches the SDK handlers and sets the camera's clock.
    bool InitializeCamera(Camera* camera);
    // Opens and starts the USB cameras the SDK lists, while fewer than five stream.
    void AutoOpenCameras();

    // The camera fed by `proxy`: a new one (returned), or the held one of
    // that identity (then null is returned).
    Camera* AddProxyCamera(const std::string& modelName, const std::string& serialNumber, Proxy* proxy);
    void DetachCameraProxy(Camera* camera);
    void CloseCamera(Camera* camera);
    void CloseAllCameras();

    // Either kind of busy is held.
    bool IsBusy() { return busy.IsBusy(); }
    // Hold a kind of busy, after waiting (about a second at most) for the
    // streaming cameras to pause.
    [[nodiscard]] CameraBusy::Scope HoldCameraBusy();
    [[nodiscard]] CameraBusy::Scope HoldApiBusy();
    void WaitWhileStreaming();
    // Cameras without a proxy that stream or whose start of ours is under way.
    int32_t GetStreamingCameraCount() EXCLUDES(listMutex);
    // A held or retiring camera's download has run for more than 3 s.
    bool HasStuckCamera();

    bool LoadCameras() EXCLUDES(fileMutex, listMutex);
    bool SaveCameras() EXCLUDES(fileMutex, listMutex);
    bool DeleteCameras() EXCLUDES(fileMutex);
    // The cameras file in `folder`.
    static std::string FilePath(const std::string& folder);
    void AddCameraToSave(Camera* camera, qvxapi::APICommand& command);
    // Drops each camera from the file; one stays held only while it streams.
    void RemoveUnusedCameras(const std::vector<Camera*>& unused) EXCLUDES(fileMutex, listMutex);

    static KpxError CameraAddedCallback(void* context);

private:
    // The held camera of exactly that identity.
    Camera* FindLocked(const std::string& modelName, const std::string& serialNumber) REQUIRES(listMutex);
    // Appends `camera` unless its identity is held already; the pointer, or
    // null with `camera` left to the caller.
    Camera* Adopt(std::unique_ptr<Camera>& camera) EXCLUDES(listMutex);
    // Deletes a camera of a CameraList.
    void FreeCamera(std::unique_ptr<Camera> camera) EXCLUDES(listMutex);
    // Takes the cameras of `camera`'s identity off the list and the file,
    // but one that streams.
    std::list<std::unique_ptr<Camera>> TakeUnusedCamera(Camera* camera) EXCLUDES(fileMutex, listMutex);
    // Deletes a held camera, or retires it while a download is under way
    // (both wait for the camera's threads).
    void Destroy(std::unique_ptr<Camera> camera) EXCLUDES(listMutex);
    // Destroys them all, their threads told to stop first.
    void DestroyAll(std::list<std::unique_ptr<Camera>>& taken) EXCLUDES(listMutex);
    // Deletes retired cameras whose download has returned.
    void ReapRetired() EXCLUDES(listMutex);
    bool SaveCamerasExcept(const std::string* modelName, const std::string* serialNumber)
        EXCLUDES(fileMutex, listMutex);
    void LoadSavedCamera(const qvxapi::APICamera& saved);

    CameraTiming timing;
    ICameraEvents* const events;
    CameraBusy busy;
    Mutex fileMutex ACQUIRED_BEFORE(listMutex);
    Mutex listMutex;
    std::list<std::unique_ptr<Camera>> cameras GUARDED_BY(listMutex);
    // Out of the list with a download under way; deleted once it returns.
    std::list<std::unique_ptr<Camera>> retiring GUARDED_BY(listMutex);
};

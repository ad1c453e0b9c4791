// The saved cameras: one APICommand record in "cameras" in the camera save
// folder, holding one APICamera per held camera in list order.
#include "camera/CameraManager.h"

#include "camera/CameraSettings.h"
#include "core/AtomicFile.h"
#include "core/GlobalSettings.h"
#include "core/Logger.h"
#include "core/OpenFile.h"
#include "core/SaveFolders.h"
#include "imaging/Frame.h"
#include "imaging/ImageBounds.h"
#include "imaging/StatusPictures.h"
#include "protobuf/MessageBytes.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

using qvxapi::APICamera;
using qvxapi::APICameraSetting;
using qvxapi::APICommand;

namespace {

constexpr const char* kFileName = "/cameras";
constexpr int32_t kRgbaBytes = 4;

std::unique_ptr<CameraSettings> SavedSettings(const APICamera& saved)
{
    auto settings = std::make_unique<CameraSettings>();
    for (const APICameraSetting& entry : saved.camera_settings()) {
        // Types from the file are checked before they pick a slot.
        if (!CameraSettings::IsSettingType(entry.type()))
            continue;
        std::unique_ptr<CameraSetting> setting = CameraSettings::MakeSetting(entry.type());
        setting->SetCurrentValue(entry.current_value());
        settings->Set(std::move(setting));
    }
    return settings;
}

// The path of the file, or empty with "<operation>: unable to access save directory".
std::string SavePath(const char* operation)
{
    const std::string folder = GetCameraSaveDirectory();
    if (folder.empty()) {
        Logger::Log(std::string(operation) + ": unable to access save directory", kLogError);
        return {};
    }
    return CameraManager::FilePath(folder);
}

} // namespace

// kFileName brings its own slash, so `folder` comes without one at the end: "/data/qvx" gives
// "/data/qvx/cameras".
std::string CameraManager::FilePath(const std::string& folder)
{
    return folder + kFileName;
}

bool CameraManager::SaveCameras()
{
    return SaveCamerasExcept(nullptr, nullptr);
}

// Writes the whole held list anew, less one identity if given. The two pointers go together: only
// modelName is tested for null, so setting it without serialNumber would dereference null.
bool CameraManager::SaveCamerasExcept(const std::string* modelName, const std::string* serialNumber)
{
    // Held from collecting to writing, so that of two saves the one that collected later also
    // writes later and the file cannot fall back to an older list.
    ScopedLock file(fileMutex);
    // Reported as success, so callers do not take the skipped write for a failure; the file stays
    // as it is.
    if (GlobalSettings::IsHeadlessMode()) {
        Logger::Log("CameraManager::SaveCameras: saving not allowed in headless mode", kLogWarning);
        return true;
    }
    const std::string path = SavePath("CameraManager::SaveCameras");
    if (path.empty())
        return false;
    APICommand record;
    record.set_command_type(APICommand::COMMAND_TYPE_UNSPECIFIED);
    {
        ScopedLock lock(listMutex);
        for (const std::unique_ptr<Camera>& camera : cameras) {
            if (modelName != nullptr && camera->GetModelName() == *modelName
                && camera->GetSerialNumber() == *serialNumber)
                continue;
            AddCameraToSave(camera.get(), record);
        }
    }
    const std::vector<uint8_t> bytes = SerializeMessage(record);
    if (!WriteFileAtomically(path, bytes.data(), bytes.size())) {
        Logger::Log("CameraManager::SaveCameras: error opening file", kLogError);
        return false;
    }
    return true;
}

// SaveCamerasExcept calls this with listMutex held, so nothing in here may take that lock.
void CameraManager::AddCameraToSave(Camera* camera, APICommand& command)
{
    const KETA::ImageFormat format = camera->GetFormat();
    // The camera is entered all the same, with the size it has; LoadSavedCamera takes a zero width
    // or height as no saved size.
    if (format.width == 0 || format.height == 0)
        Logger::Log("CameraManager::AddCameraToSave: cannot save camera " + camera->GetModelName() + " ("
                + camera->GetSerialNumber() + ") as frame size not available",
            kLogWarning);
    APICamera& saved = *command.add_cameras();
    saved.set_model_name(camera->GetModelName());
    saved.set_serial_number(camera->GetSerialNumber());
    saved.set_is_pivra(camera->IsPivra());
    saved.set_frame_width(format.width);
    saved.set_frame_height(format.height);
    saved.set_enable_gaze_correction(camera->IsGazeCorrectionEnabled());
    saved.set_enable_background_blur(camera->IsBackgroundBlurEnabled());
    const std::unique_ptr<CameraSettings> settings = camera->GetSettingsCopy();
    if (!settings)
        return;
    for (int32_t type = CameraSettings::kFirstType; type <= CameraSettings::kLastType; ++type) {
        if (const CameraSetting* setting = settings->Get(type)) {
            APICameraSetting& entry = *saved.add_camera_settings();
            entry.set_type(static_cast<APICameraSetting::Type>(type));
            entry.set_current_value(setting->GetCurrentValue());
        }
    }
}

// True includes the case of no file at all; false stands for an unavailable folder, a read error
// or a record that does not parse. Loading adds to the held cameras or updates them and removes
// none.
bool CameraManager::LoadCameras()
{
    ScopedLock file(fileMutex);
    const std::string path = SavePath("CameraManager::LoadCameras");
    if (path.empty())
        return false;
    std::string bytes;
    // Only a missing file means that nothing was saved; anything else that
    // keeps us from reading it leaves it in place for the user.
    if (const int error = ReadWholeFile(path, &bytes, kMaxFileBytes); error == ENOENT) {
        Logger::Log("CameraManager::LoadCameras: unable to read file", kLogWarning);
        return true;
    } else if (error != 0) {
        Logger::Log("CameraManager::LoadCameras: error reading file " + path + ": " + std::strerror(error),
            kLogError);
        return false;
    }
    APICommand record;
    if (!ParseMessage(record, bytes.data(), bytes.size())) {
        Logger::Log("CameraManager::LoadCameras: corrupt file detected", kLogError);
        return false;
    }
    if (record.cameras_size() > kMaxSavedCameras)
        Logger::Log("CameraManager::LoadCameras: " + std::to_string(record.cameras_size())
                + " saved cameras, only the first " + std::to_string(kMaxSavedCameras) + " are loaded",
            kLogWarning);
    // With 70 saved cameras the loop ends after index 63, and the last 6 are not loaded.
    for (int32_t index = 0; index < record.cameras_size() && index < kMaxSavedCameras; ++index)
        LoadSavedCamera(record.cameras(index));
    return true;
}

// Adds a new Camera for an unknown identity or updates the held one. LoadCameras holds fileMutex
// around this, while listMutex is taken just inside GetCamera and Adopt, which keeps the order of
// the two locks.
void CameraManager::LoadSavedCamera(const APICamera& saved)
{
    const std::string& model = saved.model_name();
    const std::string& serial = saved.serial_number();
    // Both texts are required: with two empty ones GetCamera below would return the first held
    // camera, and the saved values would land on that one.
    if (model.empty() || serial.empty()) {
        Logger::Log("CameraManager::LoadCameras: saved camera without model name or serial number skipped",
            kLogWarning);
        return;
    }
    std::unique_ptr<Camera> created;
    Camera* camera = GetCamera(model, serial);
    if (camera == nullptr) {
        created = std::make_unique<Camera>(this, nullptr);
        created->SetModelName(model);
        created->SetSerialNumber(serial);
        created->SetPivra(saved.is_pivra());
        camera = created.get();
    }
    const int64_t width = saved.frame_width();
    const int64_t height = saved.frame_height();
    // A camera whose size is fixed already keeps it.
    if (width > 0 && height > 0 && camera->GetFormat().width == 0) {
        // A zero-filled RGBA frame of the saved size fixes the camera's output
        // size; its bytes are shared with every other saved size.
        if (KETA::IsWithinFrameBound(width, height)) {
            // Narrowed only after the bound check, which looks at the 64-bit values. For 1920 x
            // 1080 a row takes 1920 * 4 = 7680 bytes.
            const auto w = static_cast<int32_t>(width);
            camera->OnFrame(
                StatusPictures::Blank({w * kRgbaBytes, kRgbaBytes, w, static_cast<int32_t>(height)}, 0));
        } else
            Logger::Log("CameraManager::LoadCameras: saved frame size of " + model + " (" + serial
                    + ") is out of bounds",
                kLogWarning);
    }
    if (created) {
        // Held but not open: this status lets ReconnectCamera bind the camera once the SDK lists
        // one of the same identity.
        created->SetStatusValue(CameraStatus::NotFound);
        // On refusal `camera` points to the object `created` still owns, which is deleted on
        // return, so nothing may use it further. On success the ownership moves but the address
        // does not, and `camera` stays valid below.
        if (Adopt(created) == nullptr)
            return;
    }
    camera->SetGazeCorrectionEnabled(saved.enable_gaze_correction());
    camera->SetBackgroundBlurEnabled(saved.enable_background_blur());
    if (saved.camera_settings_size() > 0)
        camera->SetSettings(SavedSettings(saved));
}

bool CameraManager::DeleteCameras()
{
    ScopedLock file(fileMutex);
    const std::string path = SavePath("CameraManager::DeleteCameras");
    if (path.empty())
        return false;
    // A missing file makes std::remove fail too, so deleting when nothing was saved returns false.
    if (std::remove(path.c_str()) != 0) {
        Logger::Log("CameraManager::DeleteCameras: unable to delete file " + path, kLogError);
        return false;
    }
    return true;
}

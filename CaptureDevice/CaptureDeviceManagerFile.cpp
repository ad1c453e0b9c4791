// The saved devices file "Device/devices": one APICommand of type unspecified
// whose cameras are the held devices, in list order.
#include "CaptureDevice/CaptureDeviceManager.h"

#include "core/AtomicFile.h"
#include "core/GlobalSettings.h"
#include "core/Logger.h"
#include "core/OpenFile.h"
#include "core/SaveFolders.h"
#include "core/Utf8.h"
#include "imaging/ImageBounds.h"
#include "imaging/StatusPictures.h"
#include "protobuf/MessageBytes.h"

#include <cerrno>
#include <cstdio>

using qvxapi::APICamera;
using qvxapi::APICommand;

namespace {

// The slash is included, so the folder is given without one at its end: "x/Device" becomes
// "x/Device/devices".
constexpr const char* kFileName = "/devices";

} // namespace

std::string CaptureDeviceManager::FilePath(const std::string& folder)
{
    return folder + kFileName;
}

// Reads and builds everything before the list is touched, so a file that cannot be read or parsed
// leaves the held devices as they were. The return value tells whether the saved state is usable,
// not whether any device came out of it.
bool CaptureDeviceManager::LoadDevices()
{
    ScopedLock files(fileLock);
    const std::string folder = GetDeviceSaveDirectory();
    if (folder.empty()) {
        Logger::Log("CaptureDeviceManager::LoadDevices: unable to access save directory", kLogError);
        return false;
    }
    std::string bytes;
    const int error = ReadWholeFile(FilePath(folder), &bytes, kMaxFileBytes);
    // A file that does not exist counts as success with no devices, since nothing need have been
    // saved yet.
    if (error == ENOENT) {
        Logger::Log("CaptureDeviceManager::LoadDevices: unable to read file", kLogWarning);
        return true;
    }
    // EFBIG passes this check because the file was there but over kMaxFileBytes; it is reported as
    // corrupt below, together with bytes that do not parse.
    if (error != 0 && error != EFBIG) {
        Logger::Log("CaptureDeviceManager::LoadDevices: unable to read file", kLogError);
        return false;
    }
    APICommand saved;
    if (error == EFBIG || !ParseMessage(saved, bytes.data(), bytes.size())) {
        Logger::Log("CaptureDeviceManager::LoadDevices: corrupt file detected", kLogError);
        return false;
    }
    if (saved.cameras_size() > kMaxSavedDevices)
        Logger::Log("CaptureDeviceManager::LoadDevices: only the first 64 devices loaded", kLogWarning);
    DeviceList loaded;
    // The limit counts records, not devices: of 70 records with 2 nameless ones among the first
    // 64, 62 devices are loaded.
    for (int i = 0; i < saved.cameras_size() && i < kMaxSavedDevices; ++i) {
        if (auto device = LoadDevice(saved.cameras(i)))
            loaded.push_back(std::move(device));
    }
    // Taken only now, so that reading the file and building the devices hold up nobody who uses
    // the list. The loaded devices go behind those already held, in file order.
    ScopedLock lock(deviceLock);
    for (auto& device : loaded)
        devices.push_back(std::move(device));
    return true;
}

// Makes a closed device from one record; no session is opened, so the camera need not be present.
// Null means that the record is skipped, and the other records still load.
std::unique_ptr<ICaptureDevice> CaptureDeviceManager::LoadDevice(const APICamera& record)
{
    const std::string& id = record.model_name();
    if (id.empty()) {
        Logger::Log("CaptureDeviceManager::LoadDevices: skipping a device without a name", kLogWarning);
        return nullptr;
    }
    std::unique_ptr<ICaptureDevice> device = CreateDevice();
    device->SetDeviceId(id);
    device->SetGazeCorrectionEnabled(record.enable_gaze_correction());
    device->SetBackgroundBlurEnabled(record.enable_background_blur());
    // A size of 640 x 480 gives a black frame with rows of 2560 bytes, and as the device's first
    // frame it fixes the output format. A record with 0 x 0 comes from a device that had no usable
    // frame before the save, so that pair is passed over without a warning.
    const int32_t width = record.frame_width();
    const int32_t height = record.frame_height();
    // The saved size is fixed at once and shows opaque black, the bytes of
    // every saved size, until the device delivers; a file claiming more than
    // a frame the service handles would make every device hold gigabytes.
    if (KETA::IsWithinFrameBound(width, height))
        device->OnFrame(StatusPictures::Blank({width * 4, 4, width, height}, 255));
    else if (width != 0 || height != 0)
        Logger::Log(
            "CaptureDeviceManager::LoadDevices: ignoring the frame size of device " + id, kLogWarning);
    device->SetStatus(CaptureDeviceStatus::Closed);
    return device;
}

bool CaptureDeviceManager::SaveDevices()
{
    // Held over both the collecting and the writing, so of two saves at once the file ends with
    // the later picture of the list, not the earlier one. It is taken before deviceLock, the order
    // the header declares.
    ScopedLock files(fileLock);
    // Not saving is the wanted result in this mode, so the caller is told true.
    if (GlobalSettings::IsHeadlessMode()) {
        Logger::Log("CaptureDeviceManager::SaveDevices: saving not allowed in headless mode", kLogWarning);
        return true;
    }
    const std::string folder = GetDeviceSaveDirectory();
    if (folder.empty()) {
        Logger::Log("CaptureDeviceManager::SaveDevices: unable to access save directory", kLogError);
        return false;
    }
    APICommand message;
    message.set_command_type(APICommand::COMMAND_TYPE_UNSPECIFIED);
    {
        // Released before the message is serialized and written, so a slow disk does not hold up
        // work on the devices. An empty list is written as well, which keeps removed devices from
        // coming back at the next load.
        ScopedLock lock(deviceLock);
        for (const auto& device : devices)
            AddDeviceToSave(device.get(), &message);
    }
    const std::vector<uint8_t> bytes = SerializeMessage(message);
    // The old file stays until the new one is whole on disk.
    if (!WriteFileAtomically(FilePath(folder), bytes.data(), bytes.size())) {
        Logger::Log("CaptureDeviceManager::SaveDevices: error opening file", kLogError);
        return false;
    }
    return true;
}

void CaptureDeviceManager::AddDeviceToSave(ICaptureDevice* device, APICommand* message)
{
    if (device == nullptr || message == nullptr)
        return;
    // An id set by a peer may hold any bytes; the file must stay readable.
    const std::string id = MakeValidUtf8(device->GetDeviceId());
    // This is the fixed output format, not necessarily the size the camera delivers now, so a
    // device keeps its output size across saving and loading.
    const KETA::ImageFormat format = device->GetFormat();
    // Only the size is lacking: the record is still added, with 0 x 0, and after a load the
    // device's first usable frame fixes the format.
    if (format.width == 0 || format.height == 0)
        Logger::Log("CaptureDeviceManager::AddDeviceToSave: cannot save device " + id
                + " as frame size not available",
            kLogWarning);
    APICamera* record = message->add_cameras();
    record->set_model_name(id);
    // The id is stored in both fields, but LoadDevice reads it from the model name alone.
    record->set_serial_number(id);
    record->set_frame_width(format.width);
    record->set_frame_height(format.height);
    record->set_enable_gaze_correction(device->IsGazeCorrectionEnabled());
    record->set_enable_background_blur(device->IsBackgroundBlurEnabled());
}

// Deletes the file only; the held devices stay, and the next SaveDevices writes it again.
bool CaptureDeviceManager::DeleteDevices()
{
    ScopedLock files(fileLock);
    const std::string folder = GetDeviceSaveDirectory();
    if (folder.empty()) {
        Logger::Log("CaptureDeviceManager::DeleteDevices: unable to access save directory", kLogError);
        return false;
    }
    const std::string path = FilePath(folder);
    // A file that does not exist also fails here and gives false, unlike in LoadDevices, where
    // that is a success.
    if (std::remove(path.c_str()) != 0) {
        Logger::Log("CaptureDeviceManager::DeleteDevices: unable to delete file " + path, kLogError);
        return false;
    }
    return true;
}

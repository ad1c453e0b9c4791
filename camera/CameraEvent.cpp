/*
 * Carries one piece of camera news to the event receiver and, for some types, on to the camera
 * event port. PostCameraEvent hands the event to its receiver; Send drops it if its generation is
 * out of date, lets React call the receiver and fill in the message, and sends that message only
 * when React returns true. ObjectKey, MergeWith and GetDrop describe to a queue which events
 * concern the same camera, which replace an earlier one and which may be dropped.
 */
#include "camera/CameraEvent.h"

#include "camera/Camera.h"
#include "camera/ICameraEvents.h"
#include "core/GlobalSettings.h"
#include "core/Logger.h"
#include "core/PortNames.h"

#include <algorithm>

using qvxapi::APICamera;
using qvxapi::APICommand;

// The generation is read here, when the event is made, so that Send can tell whether it changed
// since. Without a receiver it is 0 and Send skips the check. The receiver is not owned and must
// outlive the event.
CameraEvent::CameraEvent(ICameraEvents* cameraEvents, CameraEventType eventType, std::string model,
    std::string serial, int32_t width, int32_t height, int32_t rate, bool viaProxy)
    : events(cameraEvents)
    , type(eventType)
    , modelName(std::move(model))
    , serialNumber(std::move(serial))
    , frameWidth(width)
    , frameHeight(height)
    , fps(rate)
    , wireless(viaProxy)
    , generation(cameraEvents != nullptr ? cameraEvents->CurrentEventGeneration() : 0)
{}

std::unique_ptr<CameraEvent> CameraEvent::Make(CameraEventType type, const Camera& camera)
{
    // Names are copied, so the event does not need the camera afterwards. Sizes, rate and the
    // wireless flag are not passed; an event that needs them has to use the constructor.
    return std::make_unique<CameraEvent>(
        camera.GetEvents(), type, camera.GetModelName(), camera.GetSerialNumber());
}

void CameraEvent::Send()
{
    APICommand command;
    command.set_command_type(APICommand::CAMERA_EVENT);
    // Refers to the entry inside the command, so what React sets on it is part of the message sent
    // below.
    APICamera& camera = *command.add_cameras();
    camera.set_model_name(modelName);
    camera.set_serial_number(serialNumber);
    // Made before the service stopped its work or changed mode: it is no news.
    if (events != nullptr && !events->IsEventGenerationCurrent(generation))
        return;
    if (!React(camera))
        return;
    if (!SendCommand(command, PortName(PortKind::kCameraEvent), true))
        Logger::Log("CameraEvent::Send: error sending camera event", kLogError);
}

std::string CameraEvent::ObjectKey() const
{
    switch (type) {
    // These types get no key: their handlers are given the generation alone, without a model or
    // serial number.
    case CameraEventType::CameraConnected:
    case CameraEventType::WifiCameraConnected:
    case CameraEventType::WifiCameraDisconnected:
        return {};
    default:
        // The length keeps a model that ends in part of a serial number apart.
        return "camera " + std::to_string(modelName.size()) + " " + modelName + serialNumber;
    }
}

Event::Merge CameraEvent::MergeWith(Event& later) const
{
    auto* next = dynamic_cast<CameraEvent*>(&later);
    if (next == nullptr || next->type != type)
        return Merge::KeepBoth;
    switch (type) {
    case CameraEventType::SettingChanged:
        // The message for a setting change names the camera but no setting or value, so the later
        // event says everything the earlier one did.
        return Merge::Replaced;
    case CameraEventType::FrameSizeChanged:
        // The later size wins, but the higher rate is kept: an earlier event with 30 fps and a
        // later one with 25 leave the later size with 30.
        next->fps = std::max(next->fps, fps);
        return Merge::Replaced;
    default:
        return Merge::KeepBoth;
    }
}

Event::Drop CameraEvent::GetDrop() const
{
    switch (type) {
    case CameraEventType::SettingChanged:
        return Drop::AsNotice;
    case CameraEventType::WifiCameraConnected:
    case CameraEventType::WifiCameraDisconnected:
    case CameraEventType::FrameSizeChanged:
        return Drop::AsRepeatable;
    default:
        // Connections, disconnections and first frames end up here. Their handlers decide about
        // scenes or rejected streaming, which a later event would not make up for.
        return Drop::Never;
    }
}

bool CameraEvent::React(APICamera& camera)
{
    switch (type) {
    case CameraEventType::CameraConnected:
        // Only a false result from the receiver goes out as a message, marked as rejected
        // streaming. A true result, or no receiver, ends here with a log line.
        if (events == nullptr || events->HandleCameraConnected(generation)) {
            Logger::Log("CameraEvent::Send: camera connection detected", kLogInfo);
            return false;
        }
        camera.set_event(APICamera::CONNECTED);
        camera.set_streaming_rejected(true);
        return true;
    case CameraEventType::CameraDisconnected:
        camera.set_event(APICamera::DISCONNECTED);
        // The handler runs while the flag is worked out, so this line does the work as well as
        // reporting it. Without a receiver the flag is false.
        camera.set_default_scene_event(
            events != nullptr && events->HandleCameraDisconnected(modelName, serialNumber, generation));
        Logger::Log("CameraEvent::Send: camera disconnection detected", kLogInfo);
        return true;
    case CameraEventType::WifiCameraConnected:
        if (events != nullptr)
            events->HandleWifiCameraConnected(generation);
        Logger::Log("CameraEvent::Send: camera pairing detected", kLogInfo);
        return false;
    case CameraEventType::WifiCameraDisconnected:
        if (events != nullptr)
            events->HandleWifiCameraDisconnected(generation);
        Logger::Log("CameraEvent::Send: camera unpairing detected", kLogInfo);
        return false;
    case CameraEventType::SettingChanged:
        camera.set_event(APICamera::SETTING_CHANGE);
        Logger::Log("CameraEvent::Send: camera setting change detected", kLogInfo);
        return true;
    case CameraEventType::FrameSizeChanged:
        // The order of the tests matters: AddCameraStats must run for each size event that has a
        // receiver, in headless mode or not. The stream size is set only if it returns true and
        // the mode is headless.
        if (events != nullptr && events->AddCameraStats(*this) && GlobalSettings::IsHeadlessMode())
            GlobalSettings::SetHeadlessStreamSize(frameWidth, frameHeight, true);
        camera.set_event(APICamera::FRAME_SIZE_CHANGE);
        camera.set_frame_width(frameWidth);
        camera.set_frame_height(frameHeight);
        Logger::Log("CameraEvent::Send: camera frame size change detected", kLogInfo);
        return true;
    case CameraEventType::FrameAvailable:
        // The settings application learns of a first frame as a connection.
        camera.set_event(APICamera::CONNECTED);
        // The receiver tries to put the camera into the default scene here, before the message
        // goes out, so the flag tells its result.
        camera.set_default_scene_event(events != nullptr
            && events->AddCameraToDefaultScene(modelName, serialNumber, wireless, generation));
        Logger::Log("CameraEvent::Send: camera frame available", kLogInfo);
        return true;
    }
    return false;
}

void PostCameraEvent(std::unique_ptr<CameraEvent> event)
{
    // The receiver is read before the event is moved away. An event without a receiver is deleted
    // here unsent, and a null event is ignored.
    ICameraEvents* events = event != nullptr ? event->GetEvents() : nullptr;
    if (events != nullptr)
        events->PostEvent(std::move(event));
}

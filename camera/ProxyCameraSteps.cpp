// The few steps in which a Proxy touches the Camera it feeds.
#include "camera/Proxy.h"

#include "camera/Camera.h"
#include "core/PortNames.h"
#include "imaging/Frame.h"

std::string Proxy::FramePortName(const Camera& camera)
{
    return PortName(PortKind::kCameraProxy, camera.GetModelName() + "." + camera.GetSerialNumber());
}

void Proxy::HandFrameToCamera(Camera& camera, std::unique_ptr<Frame> frame)
{
    camera.OnFrame(std::move(frame));
}

void Proxy::UnlinkCamera(Camera& camera)
{
    camera.SetProxy(nullptr);
    camera.SetStatusValue(CameraStatus::NotFound);
}

// The few steps in which a Proxy touches the Camera it feeds.
#include "camera/Proxy.h"

#include "core/PortNames.h"
#include "imaging/Frame.h"

#if __has_include("camera/Camera.h")
#include "camera/Camera.h"

std::string Proxy::FramePortName(const Camera& camera)
{
    return PortName(PortKind::kCameraProxy, camera.GetModelName() + "." + camera.GetSerialNumber());
}

void Proxy::HandFrameToCamera(Camera& camera, std::unique_ptr<Frame> frame)
{
    camera.OnFrame(frame.release());
}

void Proxy::UnlinkCamera(Camera& camera)
{
    camera.SetProxy(nullptr);
    camera.SetStatusValue(2);
}
#else
// Until cameras exist none can be attached, and none of these runs.
std::string Proxy::FramePortName(const Camera&)
{
    return PortName(PortKind::kCameraProxy);
}

void Proxy::HandFrameToCamera(Camera&, std::unique_ptr<Frame>)
{}

void Proxy::UnlinkCamera(Camera&)
{}
#endif

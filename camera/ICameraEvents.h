// What the cameras and their manager ask of the layer above: their events
// queued and, when the event thread sends one, the reaction to it (a camera
// opened or refused, placed in scene 0 or taken out, a new size counted), and
// the Wi-Fi camera proxy let go when a camera detaches from it. The command
// manager implements it for the CameraManager it makes; tests hand in a
// recording fake. Where there is none, events are dropped and nothing reacts.
#pragma once

#include "core/IEventPoster.h"

#include <cstdint>
#include <string>

class CameraEvent;

class ICameraEvents : public IEventPoster {
public:
    // An event carries the generation it was made in; one made before the
    // service stopped its work or changed mode is no news and does nothing.
    virtual uint64_t CurrentEventGeneration() = 0;
    virtual bool IsEventGenerationCurrent(uint64_t generation) = 0;

    // The reactions, run from CameraEvent::Send on the event thread.
    // False: the connection is refused (too many cameras stream).
    virtual bool HandleCameraConnected(uint64_t generation) = 0;
    // True when the camera was taken out of scene 0.
    virtual bool HandleCameraDisconnected(
        const std::string& modelName, const std::string& serialNumber, uint64_t generation)
        = 0;
    virtual void HandleWifiCameraConnected(uint64_t generation) = 0;
    virtual void HandleWifiCameraDisconnected(uint64_t generation) = 0;
    // True when the camera was placed in scene 0.
    virtual bool AddCameraToDefaultScene(
        const std::string& modelName, const std::string& serialNumber, bool wireless, uint64_t generation)
        = 0;
    // Counts the event's frame size in the usage statistics; false when
    // nobody counts them (and then the size is taken over nowhere either).
    virtual bool AddCameraStats(const CameraEvent& event) = 0;

    // A camera let go of its proxy: the Wi-Fi camera proxy goes too.
    virtual void DestroyWifiCameraProxy() = 0;

protected:
    ~ICameraEvents() = default;
};

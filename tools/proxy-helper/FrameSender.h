// The proxy helper's frame thread: while its camera previews, sends that
// camera's frames as RawFrameMessages to the service's frame port, prefix +
// ".Tavimo.CameraProxy." + model name + "." + serial number, at the frame
// rate. Each frame shows moving bars and its number. Owned by the helper's main.
#pragma once

#include "tools/proxy-helper/HelperControl.h"
#include "tools/proxy-helper/WifiCamera.h"

#include <atomic>
#include <thread>

class Frame;

class FrameSender {
public:
    FrameSender(const WifiCamera& camera, HelperControl& control);
    FrameSender(const FrameSender&) = delete;
    FrameSender& operator=(const FrameSender&) = delete;
    ~FrameSender();

    // The pixels of frame `number`: columns in eight bars that move 8 pixels a
    // frame, with the frame number in the first four bytes of the last row.
    static void Draw(Frame& frame, uint32_t number);

private:
    void Run();
    void SendOne(uint32_t number);

    const WifiCamera& camera;
    HelperControl& control;
    std::atomic<bool> running{true};
    std::thread thread;
};

/*
 * Draws numbered test frames on a thread of its own and sends them one at a time while the camera
 * previews. Each pass takes the current settings from the shared control object, waits for the
 * port's reply and reports the outcome back there, so a settings change shows from the next frame
 * on.
 */
#include "tools/proxy-helper/FrameSender.h"

#include "core/PortNames.h"
#include "imaging/Frame.h"
#include "platform/PortTransport.h"
#include "scene/RawFrameMessage.h"

#include <chrono>
#include <cstring>
#include <exception>

namespace {

constexpr uint8_t kBars[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0}, {255, 0, 255},
    {255, 0, 0}, {0, 0, 255}, {0, 0, 0}};

} // namespace

// The thread starts inside the initializer list. It is declared last in the class, so the
// references and the running flag are ready before Run reads them.
FrameSender::FrameSender(const WifiCamera& camera_, HelperControl& control_)
    : camera(camera_)
    , control(control_)
    , thread(&FrameSender::Run, this)
{}

FrameSender::~FrameSender()
{
    // The flag must be cleared before the join, since Run ends only when it sees it false. A send
    // under way is finished first.
    running = false;
    thread.join();
}

void FrameSender::Draw(Frame& frame, uint32_t number)
{
    const int32_t width = frame.GetWidth();
    const int32_t height = frame.GetHeight();
    const int32_t bpp = frame.GetBytesPerPixel();
    // At least 1, because a frame narrower than 8 pixels would otherwise make the bar index divide
    // by zero.
    const int32_t barWidth = width / 8 > 0 ? width / 8 : 1;
    uint8_t* data = frame.GetData();
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* row = data + size_t(y) * size_t(frame.GetStride());
        for (int32_t x = 0; x < width; ++x) {
            // At 640 wide a bar is 80 pixels: column 72 of frame 1 gives (72 + 8) / 80 = 1, the
            // second bar, so the bars move left. The modulo starts the colours over.
            const uint8_t* colour = kBars[((uint32_t(x) + 8 * number) / uint32_t(barWidth)) % 8];
            uint8_t* pixel = row + size_t(x) * size_t(bpp);
            std::memcpy(pixel, colour, 3);
            if (bpp == 4)
                pixel[3] = 255;
        }
    }
    // A single 3-byte pixel is too narrow for the four-byte number, so such a frame goes without
    // it.
    if (size_t(width) * size_t(bpp) >= sizeof number)
        std::memcpy(data + size_t(height - 1) * size_t(frame.GetStride()), &number, sizeof number);
}

void FrameSender::SendOne(uint32_t number)
{
    // One copy serves the whole frame, so its sides and pixel size agree even if the control
    // thread changes the settings meanwhile.
    const proxyhelper::FrameSettings settings = control.Frames();
    const auto width = int32_t(settings.width());
    const auto bytesPerPixel = int32_t(settings.bytes_per_pixel());
    const std::unique_ptr<Frame> frame
        = Frame::Raw({width * bytesPerPixel, bytesPerPixel, width, int32_t(settings.height())});
    Draw(*frame, number);

    const std::vector<uint8_t> message = RawFrameMessage::Build(*frame);
    const proxyhelper::Identity& identity = camera.GetIdentity();
    const std::string port
        = PortName(PortKind::kCameraProxy, identity.model_name() + "." + identity.serial_number());
    std::optional<std::vector<uint8_t>> reply;
    const bool delivered
        = PortTransport::Request(port, 0, message.data(), message.size(), &reply) == PortStatus::Ok;
    // A failed request still counts as sent; answered needs delivery, reply data and exactly the
    // success reply.
    control.CountFrame(delivered && reply && *reply == RawFrameMessage::SuccessReply());
}

void FrameSender::Run()
{
    using Clock = std::chrono::steady_clock;
    uint32_t number = 0;
    Clock::time_point next = Clock::now();
    while (running) {
        // The short sleep lets the loop notice a new preview or the end of the sender within about
        // 2 ms.
        if (!camera.IsPreviewing() || Clock::now() < next) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        try {
            SendOne(++number);
        } catch (const std::exception&) {
            // A frame that cannot be made is skipped; the next one is tried.
        }
        // Counted from after the send, so a slow reply lowers the rate instead of causing a burst.
        // A rate of 30 waits 33 ms, and CheckFrames keeps the rate from being 0.
        next = Clock::now() + std::chrono::milliseconds(1000 / control.Frames().rate());
    }
}

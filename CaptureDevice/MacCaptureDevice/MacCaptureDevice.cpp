/*
 * Puts the session states Closed, SessionOpen and Streaming over an AVFoundation capture object
 * and feeds its frames to the device. The calls depend on their order: streaming starts only from
 * an open session and stops only from Streaming, and outside those states both calls log and
 * return. Frames come in through the static delivery call, which first drops those too early for
 * the stream rate, then those whose layout cannot be right, and passes the rest on as reordered
 * frames. The pacing state belongs to the capture queue and has no lock, while the replaceable
 * access pause is shared and has one.
 */
#include "CaptureDevice/MacCaptureDevice/MacCaptureDevice.h"

#include "core/GlobalSettings.h"
#include "core/Logger.h"
#include "core/Stopwatch.h"
#include "imaging/ImageBounds.h"
#include "platform/CaptureLayer.h"
#include "platform/Mutex.h"

#include <exception>

namespace {

// Ten looks have nine pauses between them, so with the default pause a caller can be held for
// about nine seconds.
constexpr int kAccessLooks = 10;
constexpr int32_t kAccessPauseMs = 1000;
// A frame that comes this much early still counts as on time, so a 30 fps
// device whose frames jitter is not halved to 15.
constexpr int64_t kPacingAllowanceUs = 1000;
constexpr int32_t kBgraBytes = 4;

Mutex pauseMutex;
MacCaptureDevice::Pause accessPause GUARDED_BY(pauseMutex);

void PauseBetweenLooks()
{
    // The function is copied under the lock and called after it is released, so a long pause never
    // blocks SetAccessPause, and a pause that itself calls SetAccessPause cannot deadlock.
    MacCaptureDevice::Pause pause;
    {
        ScopedLock lock(pauseMutex);
        pause = accessPause;
    }
    if (pause)
        pause(kAccessPauseMs);
    else
        SleepMs(kAccessPauseMs);
}

// The rows lie in the delivered bytes and fit the bounds of every frame.
bool HasFrameGeometry(const CaptureFrame& frame)
{
    // HandOn relies on these checks: its length is a 32-bit product, and it reads that many bytes
    // from the frame's data.
    const KETA::ImageFormat format{frame.bytesPerRow, kBgraBytes, frame.width, frame.height};
    return frame.data != nullptr && KETA::IsWithinSideBound(frame.width, frame.height)
        && KETA::HasRowGeometry(format) && KETA::FitsInt32Length(format.ByteCount())
        && static_cast<uint64_t>(format.ByteCount()) <= frame.length;
}

} // namespace

MacCaptureDevice::~MacCaptureDevice()
{
    // Streaming is stopped while captureObject still exists, because StopStreaming needs it to
    // detach this device as frame consumer.
    StopPreview();
    StopStreaming();
    captureObject.reset();
}

bool MacCaptureDevice::OpenSession(const std::string& id)
{
    const CaptureAuthorization access = CaptureLayer::AuthorizationStatus();
    if (access == CaptureAuthorization::Authorized) {
        // A session that is open or streaming counts as success, and its capture object is kept
        // rather than replaced.
        if (GetStatus() != CaptureDeviceStatus::Closed) {
            Logger::Log("MacCaptureDevice::OpenSession: session already open", kLogWarning);
            return true;
        }
        captureObject = std::make_unique<AVFoundationCaptureDevice>();
        if (captureObject->OpenSession(id)) {
            SetDeviceId(id);
            SetStatus(CaptureDeviceStatus::SessionOpen);
            Logger::Log("MacCaptureDevice::OpenSession: session opened successfully", kLogInfo);
            return true;
        }
        // Dropping the failed object leaves captureObject empty whenever opening failed, in step
        // with the Closed status.
        captureObject.reset();
        SetStatus(CaptureDeviceStatus::Closed);
        Logger::Log("MacCaptureDevice::OpenSession: unable to open session", kLogError);
        return false;
    }
    // This call returns false even if the request is granted; a later call reads the status
    // afresh.
    if (access != CaptureAuthorization::Restricted)
        CaptureLayer::RequestAccess();
    Logger::Log("MacCaptureDevice::OpenSession: camera access denied", kLogWarning);
    return false;
}

void MacCaptureDevice::CloseSession()
{
    captureObject.reset();
    SetStatus(CaptureDeviceStatus::Closed);
    Logger::Log("MacCaptureDevice::CloseSession: session closed successfully", kLogInfo);
}

void MacCaptureDevice::StartStreaming()
{
    if (GetStatus() != CaptureDeviceStatus::SessionOpen || !captureObject) {
        Logger::Log("MacCaptureDevice::StartStreaming: session not open or already streaming", kLogDebug);
        return;
    }
    // The consumer is set before the start so that the first frame already has a receiver;
    // StopStreaming undoes the two steps in reverse order.
    captureObject->SetFrameConsumer(this);
    captureObject->StartStreaming();
    SetStatus(CaptureDeviceStatus::Streaming);
    Logger::Log("MacCaptureDevice::StartStreaming: streaming started", kLogDebug);
}

void MacCaptureDevice::StopStreaming()
{
    if (GetStatus() != CaptureDeviceStatus::Streaming || !captureObject) {
        Logger::Log("MacCaptureDevice::StopStreaming: already stopped streaming", kLogDebug);
        return;
    }
    captureObject->StopStreaming();
    captureObject->SetFrameConsumer(nullptr);
    SetStatus(CaptureDeviceStatus::SessionOpen);
    Logger::Log("MacCaptureDevice::StopStreaming: streaming stopped", kLogDebug);
}

void MacCaptureDevice::GetAvailableDeviceIds(std::vector<std::string>& ids)
{
    // Denied ends the loop at once after one request, NotDetermined asks again at each look, and
    // any other status without access only waits. Without access `ids` stays as it was. The wait
    // is on the calling thread.
    for (int look = 1; look <= kAccessLooks; ++look) {
        const CaptureAuthorization access = CaptureLayer::AuthorizationStatus();
        if (access == CaptureAuthorization::Authorized) {
            const std::vector<std::string> present = AVFoundationCaptureDevice::GetAvailableDeviceIds();
            ids.insert(ids.end(), present.begin(), present.end());
            return;
        }
        if (access == CaptureAuthorization::Denied) {
            CaptureLayer::RequestAccess();
            break;
        }
        if (access == CaptureAuthorization::NotDetermined)
            CaptureLayer::RequestAccess();
        if (look < kAccessLooks)
            PauseBetweenLooks();
    }
    Logger::Log("MacCaptureDevice::GetAvailableDeviceIds: camera access denied", kLogWarning);
}

void MacCaptureDevice::InitDeviceNotifications(ICaptureDeviceNotices* notices)
{
    AVFoundationCaptureDevice::InitDeviceNotifications(notices);
}

void MacCaptureDevice::UninitDeviceNotifications()
{
    AVFoundationCaptureDevice::UninitDeviceNotifications();
}

void MacCaptureDevice::DeliverCaptureFrame(const CaptureFrame& frame, MacCaptureDevice* device)
{
    // Pacing comes first, so a frame that is too early costs no further work. A frame dropped for
    // its geometry leaves lastHandedOnUs alone and so does not delay the next good one.
    if (device == nullptr || device->IsTooSoon(frame.arrivalUs))
        return;
    if (!HasFrameGeometry(frame)) {
        Logger::Log(
            "MacCaptureDevice::DeliverCaptureFrame: frame of impossible geometry dropped", kLogWarning);
        return;
    }
    // The capture queue is the platform's: an exception must not leave it,
    // or the device would stop delivering (or the service end) for one frame.
    try {
        device->HandOn(frame);
    } catch (const std::exception& error) {
        Logger::Log(
            std::string("MacCaptureDevice::DeliverCaptureFrame: frame dropped: ") + error.what(), kLogError);
    }
}

void MacCaptureDevice::SetAccessPause(Pause pause)
{
    // Setting an empty function brings back SleepMs.
    ScopedLock lock(pauseMutex);
    accessPause = std::move(pause);
}

bool MacCaptureDevice::IsTooSoon(int64_t arrivalUs) const
{
    // The rate is read for each frame, so a changed setting applies from the next one. At 30 fps
    // the limit is 33333 - 1000 = 32333 us: from a 60 fps device the frame 16667 us after the last
    // is dropped and the one at 33333 us passes. The first frame always passes, and a rate of zero
    // or less turns pacing off.
    const int32_t fps = GlobalSettings::GetStreamFps();
    if (!lastHandedOnUs || fps <= 0)
        return false;
    // Measured between arrivals, so the time the device spends on a frame
    // does not push the next one out.
    return arrivalUs - *lastHandedOnUs < 1'000'000 / fps - kPacingAllowanceUs;
}

void MacCaptureDevice::HandOn(const CaptureFrame& frame)
{
    // Set before the copy is made, so a frame that throws further down still counts for pacing.
    lastHandedOnUs = frame.arrivalUs;
    // Whole rows are counted, padding included: 1080 rows of 7680 bytes give 8294400.
    const int32_t length = frame.height * frame.bytesPerRow;
    auto copy = std::make_unique<Frame>();
    copy->SetData(frame.data, length, true);
    copy->SetGeometry({frame.bytesPerRow, kBgraBytes, frame.width, frame.height});
    // Swaps the first and third bytes of each pixel: 10, 20, 30, 255 becomes 30, 20, 10, 255.
    copy->ReorderChannels(2, 1, 0, 3);
    OnFrame(std::move(copy));
}

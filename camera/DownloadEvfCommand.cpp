#include "camera/DownloadEvfCommand.h"

#include "camera/Camera.h"
#include "core/GlobalSettings.h"
#include "core/Logger.h"
#include "imaging/StatusPictures.h"

#include <memory>

namespace {

// No live-view JPEG is this large; a larger length is not believed.
constexpr uint64_t kMaxImageBytes = 64ull << 20;

// A stream or image ref of ours, released when it goes.
struct SdkObject {
    KpxBaseRef ref = nullptr;
    SdkObject() = default;
    SdkObject(const SdkObject&) = delete;
    SdkObject& operator=(const SdkObject&) = delete;
    ~SdkObject()
    {
        if (ref != nullptr)
            KpxRelease(ref);
    }
};

// Status images are shrunk to a half for a camera larger than 640 x 480, else to a quarter.
int32_t StatusImageFactor(const KETA::ImageFormat& format)
{
    return format.width > 640 && format.height > 480 ? 2 : 4;
}

void ProduceStatusImage(Camera* camera, bool busy)
{
    // Decoded and shrunk once for every camera of the process.
    camera->OnFrame(StatusPictures::Show(busy ? Frame::StatusImage::Busy : Frame::StatusImage::NoDevice,
        StatusImageFactor(camera->GetFormat())));
}

void PushImage(Camera* camera, KpxStreamRef stream)
{
    const void* pointer = nullptr;
    if (KpxGetPointer(stream, &pointer) != KPX_ERR_OK || pointer == nullptr)
        return;
    uint64_t length = 0;
    if (KpxGetLength(stream, &length) != KPX_ERR_OK || length == 0)
        return;
    if (length > kMaxImageBytes) {
        Logger::Log("DownloadEvfCommand: live-view image of " + std::to_string(length) + " bytes from "
                + camera->GetModelName() + " dropped",
            kLogError);
        return;
    }
    auto frame = std::make_unique<Frame>();
    frame->SetData(static_cast<const uint8_t*>(pointer), static_cast<int32_t>(length), true);
    frame->SetCompressed(1);
    camera->PushRawFrame(std::move(frame));
}

KpxError Download(Camera* camera)
{
    SdkObject stream;
    SdkObject image;
    KpxError code = KpxCreateMemoryStream(0, &stream.ref);
    if (code == KPX_ERR_OK)
        code = KpxCreateEvfImageRef(stream.ref, &image.ref);
    if (code == KPX_ERR_OK) {
        camera->MarkDownloadStart();
        camera->SetDownloading(true);
        // A camera being retired starts no download that its deletion would wait for.
        code = camera->AreThreadsStopping() ? KPX_ERR_OBJECT_NOTREADY
                                            : KpxDownloadEvfImage(camera->GetRef(), image.ref);
        camera->SetDownloading(false);
    }
    if (code == KPX_ERR_OK)
        PushImage(camera, stream.ref);
    return code;
}

} // namespace

KpxError DownloadEvfCommand::Execute()
{
    switch (camera->GetStatus()) {
    case CameraStatus::Streaming: {
        const KpxError code = Download(camera);
        if (code == KPX_ERR_OK || code == KPX_ERR_OBJECT_NOTREADY)
            return code;
        Logger::Log("DownloadEvfCommand: error " + camera->GetModelName(), kLogError);
        camera->SetStatus(code);
        return code;
    }
    case CameraStatus::Busy:
        ProduceStatusImage(camera, true);
        return KPX_ERR_OK;
    case CameraStatus::NotFound:
        if (!GlobalSettings::IsHeadlessMode())
            ProduceStatusImage(camera, false);
        return KPX_ERR_OK;
    default:
        Logger::Log("DownloadEvfCommand: unexpected status: "
                + std::to_string(static_cast<int32_t>(camera->GetStatus())),
            kLogWarning);
        return KPX_ERR_OK;
    }
}

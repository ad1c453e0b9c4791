#include "imaging/StatusPictures.h"

#include "core/Logger.h"
#include "imaging/ImageBounds.h"
#include "imaging/PixelMemory.h"
#include "platform/Mutex.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int32_t kRgbaBytes = 4;
constexpr uint8_t kOpaqueAlpha = 255;
constexpr int64_t kMaxBlankBytes = KETA::kMaxFramePixels * kRgbaBytes;

std::unique_ptr<Frame> CopyOf(const Frame& picture)
{
    auto frame = std::make_unique<Frame>();
    frame->CopyFrom(&picture);
    return frame;
}

// `n` bytes of `pixels` shown with the geometry of `format`.
std::unique_ptr<Frame> Showing(
    std::shared_ptr<const uint8_t[]> pixels, int32_t n, const KETA::ImageFormat& format)
{
    auto frame = std::make_unique<Frame>();
    frame->ShowSharedPixels(std::move(pixels), n);
    frame->SetGeometry(format);
    return frame;
}

// Decoded pictures by path (a test may move the system root) and factor.
// Never freed: three pictures in a few sizes. Their addresses name them.
struct Pictures {
    Mutex mutex;
    std::map<std::pair<std::string, int32_t>, std::unique_ptr<Frame>> decoded GUARDED_BY(mutex);

    bool Holds(const uint8_t* pixels) EXCLUDES(mutex)
    {
        ScopedLock lock(mutex);
        return std::any_of(decoded.begin(), decoded.end(),
            [pixels](const auto& entry) { return std::as_const(*entry.second).GetData() == pixels; });
    }
};

Pictures& ThePictures()
{
    static Pictures pictures;
    return pictures;
}

struct FittedPicture {
    const uint8_t* source;
    KETA::ImageFormat sourceFormat;
    KETA::ImageFormat format;
    bool opaque;
    // Alive while a frame shows it.
    std::weak_ptr<const uint8_t[]> pixels;
    int32_t length;
};

struct FittedPictures {
    Mutex mutex;
    std::vector<FittedPicture> fitted GUARDED_BY(mutex);
};

FittedPictures& TheFittedPictures()
{
    static FittedPictures fitted;
    return fitted;
}

struct BlankBlock {
    std::shared_ptr<const uint8_t[]> pixels;
    int64_t bytes = 0;
};

struct Blanks {
    Mutex mutex;
    std::map<uint8_t, BlankBlock> blocks GUARDED_BY(mutex);
};

Blanks& TheBlanks()
{
    static Blanks blanks;
    return blanks;
}

// `bytes` of black pixels with `alpha`; zero bytes come from calloc, whose
// pages cost nothing until they are touched.
std::shared_ptr<const uint8_t[]> BlackBytes(int64_t bytes, uint8_t alpha)
{
    std::shared_ptr<uint8_t[]> block = KETA::PixelMemory::SharedUntouchedZeroes(static_cast<size_t>(bytes));
    for (int64_t at = kRgbaBytes - 1; alpha != 0 && at < bytes; at += kRgbaBytes)
        block[at] = alpha;
    return block;
}

int64_t FittedBytes(const FittedPictures& cache) REQUIRES(cache.mutex)
{
    int64_t bytes = 0;
    for (const FittedPicture& entry : cache.fitted)
        bytes += entry.length;
    return bytes;
}

// Sizes come from saved files: 64 cameras of 64 sizes near the largest would
// hold 4 GiB of fittings. Past the budget a source shows shared black.
std::unique_ptr<Frame> BlackPastTheBudget(const KETA::ImageFormat& format)
{
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true)) {
        Logger::Log("StatusPictures::Fitted: status pictures past "
                + std::to_string(StatusPictures::kMaxFittedBytes >> 20) + " MiB in all, showing black",
            kLogWarning);
    }
    return StatusPictures::Blank(format, kOpaqueAlpha);
}

} // namespace

std::unique_ptr<Frame> StatusPictures::Show(Frame::StatusImage image, int32_t factor)
{
    Pictures& pictures = ThePictures();
    const std::string path = Frame::StatusImagePath(image);
    // Held through the decode: a picture wanted by many threads at once is decoded once.
    ScopedLock lock(pictures.mutex);
    if (const auto found = pictures.decoded.find({path, factor}); found != pictures.decoded.end())
        return CopyOf(*found->second);
    std::unique_ptr<Frame> picture;
    if (const auto whole = pictures.decoded.find({path, 1}); whole != pictures.decoded.end()) {
        picture = CopyOf(*whole->second);
    } else {
        picture = std::make_unique<Frame>();
        picture->LoadStatusImage(image, true);
        if (picture->IsCompressed() != 0 || std::as_const(*picture).GetData() == nullptr)
            return picture;
        picture->SharePixels();
        pictures.decoded.emplace(std::pair{path, 1}, CopyOf(*picture));
    }
    if (factor == 1)
        return picture;
    picture->Downscale(factor);
    picture->SharePixels();
    pictures.decoded.emplace(std::pair{path, factor}, CopyOf(*picture));
    return picture;
}

std::unique_ptr<Frame> StatusPictures::Blank(const KETA::ImageFormat& format, uint8_t alpha)
{
    const int64_t bytes = format.ByteCount();
    if (format.bytesPerPixel != kRgbaBytes || format.stride != int64_t{format.width} * kRgbaBytes
        || !KETA::IsWithinFrameBound(format.width, format.height)) {
        std::unique_ptr<Frame> own = Frame::Zeroed(format);
        own->SetAlpha(alpha);
        return own;
    }
    Blanks& blanks = TheBlanks();
    ScopedLock lock(blanks.mutex);
    BlankBlock& block = blanks.blocks[alpha];
    if (block.bytes < bytes) {
        // Grown at least twofold: the blocks that earlier frames still show
        // stay within the largest one in all.
        block.bytes = std::min(std::max(bytes, 2 * block.bytes), kMaxBlankBytes);
        block.pixels = BlackBytes(block.bytes, alpha);
    }
    return Showing(block.pixels, static_cast<int32_t>(bytes), format);
}

std::unique_ptr<Frame> StatusPictures::Fitted(const Frame& shown, const KETA::ImageFormat& format,
    bool opaque, const std::function<std::unique_ptr<Frame>()>& fit)
{
    const uint8_t* source = shown.GetData();
    if (!shown.HasSharedPixels() || !ThePictures().Holds(source))
        return fit();
    const KETA::ImageFormat sourceFormat = *shown.GetFormat();
    FittedPictures& cache = TheFittedPictures();
    // Held through the fit: cameras of one size that show one picture fit it once.
    ScopedLock lock(cache.mutex);
    for (const FittedPicture& entry : cache.fitted) {
        if (entry.source != source || entry.sourceFormat != sourceFormat || entry.format != format
            || entry.opaque != opaque)
            continue;
        if (std::shared_ptr<const uint8_t[]> pixels = entry.pixels.lock())
            return Showing(std::move(pixels), entry.length, format);
    }
    std::erase_if(cache.fitted, [](const FittedPicture& entry) { return entry.pixels.expired(); });
    if (FittedBytes(cache) + format.ByteCount() > StatusPictures::kMaxFittedBytes)
        return BlackPastTheBudget(format);
    std::unique_ptr<Frame> made = fit();
    if (!made || std::as_const(*made).GetData() == nullptr)
        return made;
    cache.fitted.push_back({source, sourceFormat, format, opaque, made->SharePixels(), made->GetLength()});
    return made;
}

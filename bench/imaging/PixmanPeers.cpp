/*
 * Times pixman on generated pictures so that a compositor benchmark can divide its own figure by
 * the result. The public functions look up their sizes (and alpha) in a function-local cache, and
 * on a miss build the pictures, let BestOfMs time a composite of them and store the result. A
 * given case is therefore measured once per process, however often it is asked for. One mutex
 * guards the caches and stays held through the measurement, so two threads do not measure here at
 * the same time.
 */
#include "PixmanPeers.h"

#include <pixman.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace qvxbench {

namespace {

// A picture in the compositor's byte order R, G, B, A, starting where the
// compositor's own pictures start.
struct PixmanPicture {
    // Fills the uninitialised block before pixman sees it: red grows with x, green with y, blue
    // stays 128. At width 1920, x = 960 gives red 127 and the last column 254.
    explicit PixmanPicture(Size size, uint8_t alpha)
        : bytes(KETA::PixelMemory::Uninitialised(static_cast<size_t>(RgbaFormat(size).ByteCount())))
    {
        auto* pixels = reinterpret_cast<uint32_t*>(bytes.get());
        for (int32_t y = 0; y < size.height; ++y) {
            for (int32_t x = 0; x < size.width; ++x) {
                const auto r = static_cast<uint32_t>(x * 255 / size.width);
                const auto g = static_cast<uint32_t>(y * 255 / size.height);
                pixels[static_cast<size_t>(y) * size.width + x]
                    = r | (g << 8) | (128u << 16) | (uint32_t{alpha} << 24);
            }
        }
        image = pixman_image_create_bits(PIXMAN_a8b8g8r8, size.width, size.height, pixels, size.width * 4);
    }
    PixmanPicture(const PixmanPicture&) = delete;
    PixmanPicture& operator=(const PixmanPicture&) = delete;
    // pixman does not own pixels handed to it, so the image is released here, before the member
    // bytes frees the block.
    ~PixmanPicture() { pixman_image_unref(image); }

    KETA::PixelMemory::Unique bytes;
    pixman_image_t* image = nullptr;
};

// Runs the work nine times: once untimed to warm up, then eight times, keeping the smallest CPU
// time of the calling thread.
template <typename F> double BestOfMs(const F& run)
{
    run(); // warm
    double best = 1e9;
    for (int i = 0; i < 8; ++i) {
        const double start = ThreadCpuMs();
        run();
        best = std::min(best, ThreadCpuMs() - start);
    }
    return best;
}

// Not recursive: PixmanCopyMs and PixmanCopyOverMs must not lock it, as CopyThenOverMs does so
// itself.
std::mutex cacheMutex;

void Composite(pixman_op_t op, const PixmanPicture& from, const PixmanPicture& to, Size size)
{
    pixman_image_composite32(op, from.image, nullptr, to.image, 0, 0, 0, 0, 0, 0, size.width, size.height);
}

// A SRC copy of an opaque picture, then an OVER of one of `watermarkAlpha` when given.
double CopyThenOverMs(Size size, std::optional<uint8_t> watermarkAlpha)
{
    static std::map<std::pair<std::string, int>, double> cache;
    std::scoped_lock lock(cacheMutex);
    // -1 stands for no watermark and cannot clash with an alpha, which is 0 to 255.
    const auto key = std::make_pair(size.Name(), watermarkAlpha ? int{*watermarkAlpha} : -1);
    if (const auto found = cache.find(key); found != cache.end())
        return found->second;
    PixmanPicture camera(size, 255);
    PixmanPicture watermark(size, watermarkAlpha.value_or(0));
    PixmanPicture target(size, 255);
    const double ms = BestOfMs([&] {
        Composite(PIXMAN_OP_SRC, camera, target, size);
        if (watermarkAlpha)
            Composite(PIXMAN_OP_OVER, watermark, target, size);
    });
    return cache[key] = ms;
}

} // namespace

double PixmanBilinearMs(Size from, Size to)
{
    static std::map<std::pair<std::string, std::string>, double> cache;
    std::scoped_lock lock(cacheMutex);
    const auto key = std::make_pair(from.Name(), to.Name());
    if (const auto found = cache.find(key); found != cache.end())
        return found->second;
    PixmanPicture source(from, 255);
    PixmanPicture target(to, 255);
    pixman_transform_t scale;
    // pixman's transform maps target positions back to source positions, so the factor is from
    // over to: 1.5 when 1920 shrinks to 1280.
    pixman_transform_init_scale(&scale, pixman_double_to_fixed(static_cast<double>(from.width) / to.width),
        pixman_double_to_fixed(static_cast<double>(from.height) / to.height));
    pixman_image_set_transform(source.image, &scale);
    pixman_image_set_filter(source.image, PIXMAN_FILTER_BILINEAR, nullptr, 0);
    const double ms = BestOfMs([&] { Composite(PIXMAN_OP_SRC, source, target, to); });
    return cache[key] = ms;
}

double PixmanOverMs(Size size)
{
    static std::map<std::string, double> cache;
    std::scoped_lock lock(cacheMutex);
    if (const auto found = cache.find(size.Name()); found != cache.end())
        return found->second;
    PixmanPicture watermark(size, 96);
    PixmanPicture target(size, 255);
    const double ms = BestOfMs([&] { Composite(PIXMAN_OP_OVER, watermark, target, size); });
    return cache[size.Name()] = ms;
}

double PixmanCopyMs(Size size)
{
    return CopyThenOverMs(size, std::nullopt);
}

double PixmanCopyOverMs(Size size, uint8_t alpha)
{
    return CopyThenOverMs(size, alpha);
}

} // namespace qvxbench

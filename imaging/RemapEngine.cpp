#include "imaging/RemapEngine.h"

#include "imaging/AlphaUnionTable.h"
#include "imaging/BlendTable.h"
#include "imaging/WorkerGroup.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace KETA {

namespace {

constexpr uint32_t kLanes = 0x00FF00FF;
// The crop wash: colour c becomes (64 c + 18432) / 256, alpha a the union of
// a with alpha 64.
constexpr uint32_t kWashMultiplier = 64;
constexpr uint32_t kWashAddend = 18432;

inline uint32_t Load(const uint8_t* data, int64_t pixel)
{
    uint32_t v;
    std::memcpy(&v, data + pixel * 4, 4);
    return v;
}

inline void Store(uint8_t* data, int64_t pixel, uint32_t v)
{
    std::memcpy(data + pixel * 4, &v, 4);
}

// Four bytes at once: R and B, then G and A, each in a 16-bit lane; four
// weights summing to 256 keep every lane below 65536.
inline uint32_t Bilinear(const uint8_t* source, const SampleEntry& e)
{
    const int64_t base = e.base;
    const uint32_t t0 = Load(source, base);
    const uint32_t t1 = Load(source, base + e.offset1);
    const uint32_t t2 = Load(source, base + e.offset2);
    const uint32_t t3 = Load(source, base + e.offset1 + e.offset3);
    const uint32_t w0 = e.weights[0];
    const uint32_t w1 = e.weights[1];
    const uint32_t w2 = e.weights[2];
    const uint32_t w3 = e.weights[3];
    const uint32_t lo = (t0 & kLanes) * w0 + (t1 & kLanes) * w1 + (t2 & kLanes) * w2 + (t3 & kLanes) * w3;
    const uint32_t hi = ((t0 >> 8) & kLanes) * w0 + ((t1 >> 8) & kLanes) * w1 + ((t2 >> 8) & kLanes) * w2
        + ((t3 >> 8) & kLanes) * w3;
    return ((lo >> 8) & kLanes) | (hi & ~kLanes);
}

// A block of at most 16 x 16 pixels: 256 bytes of 255 still fit a 16-bit lane.
inline uint32_t BoxAverage(const uint8_t* source, const SampleEntry& e)
{
    const int64_t width = static_cast<uint8_t>(e.offset2);
    const int64_t height = static_cast<uint8_t>(e.offset3);
    const auto n = static_cast<uint32_t>(width * height);
    if (n == 0)
        return 0;
    uint32_t lo = 0;
    uint32_t hi = 0;
    for (int64_t row = 0; row < height; ++row) {
        const int64_t first = static_cast<int64_t>(e.base) + row * e.offset1;
        for (int64_t column = 0; column < width; ++column) {
            const uint32_t v = Load(source, first + column);
            lo += v & kLanes;
            hi += (v >> 8) & kLanes;
        }
    }
    uint32_t r = lo & 0xFFFF;
    uint32_t g = hi & 0xFFFF;
    uint32_t b = lo >> 16;
    uint32_t a = hi >> 16;
    // Whole blocks are f x f: a shift. Only blocks cut by the source's edge divide.
    if ((n & (n - 1)) == 0) {
        const int shift = std::countr_zero(n);
        r >>= shift;
        g >>= shift;
        b >>= shift;
        a >>= shift;
    } else {
        r /= n;
        g /= n;
        b /= n;
        a /= n;
    }
    return r | (g << 8) | (b << 16) | (a << 24);
}

inline bool IsBoxKernel(int32_t kernel)
{
    return kernel >= 3 && kernel <= 6;
}

// Weight of the left (or top) tap: a point beside the image gives the edge
// pixel the full 256.
int32_t EdgeWeight(int64_t first, double point)
{
    const double w = (static_cast<double>(first) + 1.0 - point) * 256.0;
    if (!(w >= 0.0 && w <= 256.0))
        return 256;
    return static_cast<int32_t>(w);
}

} // namespace

RemapEngine::RemapEngine(int32_t chunk)
{
    const size_t perWorker = chunk > 0 ? static_cast<size_t>(chunk) : 65536;
    dynamicList.chunk = perWorker;
    staticList.chunk = perWorker;
    // The shared tables are built once, before any render needs them.
    AlphaUnionTable::Get();
    BlendTable::Get();
}

void RemapEngine::Reset()
{
    std::scoped_lock lock(mutex);
    dynamicList.Clear();
    staticList.Clear();
    cropMask.clear();
    dynamicTargets.Clear();
    staticTargets.Clear();
    dynamicPixels.clear();
    staticPixels.clear();
    colorPixelsStale = false;
}

bool RemapEngine::IsAddressableRgba(const ImageFormat& format)
{
    return format.bytesPerPixel == 4 && format.width > 0 && format.height > 0 && format.stride % 4 == 0
        && format.stride >= static_cast<int64_t>(format.width) * 4
        && format.ByteCount() / 4 <= std::numeric_limits<uint32_t>::max();
}

void RemapEngine::CheckSourceFormat(const ImageFormat& format, int64_t maxStridePixels)
{
    if (format.stride % 4 != 0)
        throw "unaligned source buffer";
    if (format.stride / 4 > maxStridePixels)
        throw "image pixel strides > 32767 not supported";
    // Every tap must lie inside the locked buffer.
    if (!IsAddressableRgba(format))
        throw "invalid source buffer geometry";
}

void RemapEngine::MakeBilinearSample(
    SampleEntry& entry, Point point, uint32_t target, const ImageFormat& format)
{
    CheckSourceFormat(format, kBilinearStrideLimit);
    const int64_t stride = format.stride / 4;
    // Inside the clamp, truncation is the floor.
    const int64_t x0 = ClampToInteger(point.x, format.width - 1);
    const int64_t x1 = std::min<int64_t>(x0 + 1, format.width - 1);
    const int64_t y0 = ClampToInteger(point.y, format.height - 1);
    const int64_t y1 = std::min<int64_t>(y0 + 1, format.height - 1);
    const int32_t wx = EdgeWeight(x0, point.x);
    const int32_t wy = EdgeWeight(y0, point.y);

    const std::array<int64_t, 4> taps{y0 * stride + x0, y0 * stride + x1, y1 * stride + x0, y1 * stride + x1};
    std::array<int32_t, 4> w{
        wx * wy / 256, (256 - wx) * wy / 256, wx * (256 - wy) / 256, (256 - wx) * (256 - wy) / 256};
    // Later taps win ties.
    int m = 0;
    for (int i = 1; i < 4; ++i) {
        if (w[i] >= w[m])
            m = i;
    }
    const int g = 3 - m; // diagonal partner
    const int r = m ^ 1; // same row
    const int c = m ^ 2; // same column
    w[g] = std::max(256 - w[m] - w[r] - w[c], 0);
    int64_t rowTap = taps[r];
    if (w[m] == 256) {
        // 256 does not fit a byte: the base keeps 255 and a copy of it the last 1.
        w[m] = 255;
        w[r] = 1;
        rowTap = taps[m];
    }
    entry.target = target;
    entry.weights = {static_cast<uint8_t>(w[m]), static_cast<uint8_t>(w[g]), static_cast<uint8_t>(w[r]),
        static_cast<uint8_t>(w[c])};
    entry.base = static_cast<uint32_t>(taps[m]);
    entry.offset1 = static_cast<int16_t>(taps[g] - taps[m]);
    entry.offset2 = static_cast<int8_t>(rowTap - taps[m]);
    entry.offset3 = static_cast<int8_t>(taps[c] - taps[g]);
}

void RemapEngine::AddSample(int32_t source, int32_t target, const SampleEntry& entry, int32_t pass,
    bool dynamic, bool nearest, int32_t kind)
{
    if (source < 0 || source > 255 || target < 0 || target > 255 || pass < 0)
        return;
    const size_t key = static_cast<size_t>(target) * 256 + static_cast<size_t>(source);
    std::scoped_lock lock(mutex);
    nearestMask[key] = nearest;
    SampleList& list = dynamic ? dynamicList : staticList;
    list.Add(key, static_cast<size_t>(pass), entry);
    list.kind = kind;
    (dynamic ? dynamicTargets : staticTargets).Insert(entry.target);
    (dynamic ? dynamicPixels : staticPixels).clear();
    colorPixelsStale = true;
}

void RemapEngine::SetBlend(int32_t source, bool blend)
{
    if (source < 0 || source > 255)
        return;
    std::scoped_lock lock(mutex);
    blendMask[static_cast<size_t>(source)] = blend;
}

void RemapEngine::SetCropMask(std::vector<uint32_t> pixels)
{
    std::scoped_lock lock(mutex);
    cropMask = std::move(pixels);
}

void RemapEngine::Run(const SourceData& sources, const TargetData& targets, int32_t kernel, bool runStatic)
{
    std::scoped_lock lock(mutex);
    {
        // The two lists hold disjoint target pixels.
        WorkerGroup dynamicWorker;
        dynamicWorker.Run([&] { RunList(dynamicList, sources, targets, kernel); });
        if (runStatic)
            RunList(staticList, sources, targets, kernel);
    }
    if (targets[0] == nullptr)
        return;
    if (colorTable != nullptr) {
        // A table installed before the compile has not seen its pixels yet.
        if (colorPixelsStale)
            FillColorPixels();
        RunColorPass(*colorTable, targets[0], dynamicPixels, dynamicList.chunk);
        if (runStatic)
            RunColorPass(*colorTable, targets[0], staticPixels, staticList.chunk);
    }
    ApplyCropMask(targets[0]);
}

bool RemapEngine::HasColorAdjustment(double brightness, double contrast, double saturation, double hue)
{
    std::scoped_lock lock(mutex);
    if (colorTable != nullptr)
        return colorTable->IsBuiltFor(brightness, contrast, saturation, hue);
    return brightness == 0.0 && contrast == 0.0 && saturation == 0.0 && hue == 0.0;
}

std::shared_ptr<const ColorTable> RemapEngine::InstallColorTable(std::shared_ptr<const ColorTable> table)
{
    std::scoped_lock lock(mutex);
    std::swap(colorTable, table);
    dynamicPixels.clear();
    staticPixels.clear();
    if (colorTable != nullptr)
        FillColorPixels();
    return table;
}

void RemapEngine::FillColorPixels()
{
    dynamicPixels = dynamicTargets.Members();
    staticPixels = staticTargets.Members();
    colorPixelsStale = false;
}

void RemapEngine::RunColorPass(
    const ColorTable& table, uint8_t* target, const std::vector<uint32_t>& pixels, size_t chunk)
{
    WorkerGroup workers;
    for (size_t start = 0; start < pixels.size(); start += chunk) {
        const uint32_t* first = pixels.data() + start;
        const size_t count = std::min(chunk, pixels.size() - start);
        workers.Run([&table, target, first, count] { table.Apply(target, first, count); });
    }
}

void RemapEngine::RunList(
    const SampleList& list, const SourceData& sources, const TargetData& targets, int32_t kernel) const
{
    if (list.kind >= 1 && list.kind <= 4)
        kernel = list.kind + 2;
    for (const SamplePass& pass : list.passes) {
        // Joined at the end of each pass, so later passes see earlier ones' pixels.
        WorkerGroup workers;
        for (size_t key = 0; key < pass.buckets.size(); ++key) {
            const std::vector<SampleEntry>& entries = pass.buckets[key].entries;
            const uint8_t* source = sources[key % 256];
            uint8_t* target = targets[key / 256];
            if (entries.empty() || source == nullptr || target == nullptr)
                continue;
            const int32_t bucketKernel = nearestMask[key] ? kNearest : kernel;
            const bool blend = blendMask[key % 256];
            for (size_t start = 0; start < entries.size(); start += list.chunk) {
                const SampleEntry* first = entries.data() + start;
                const size_t count = std::min(list.chunk, entries.size() - start);
                workers.Run([=] {
                    if (blend)
                        BlendBand(first, count, source, target, bucketKernel);
                    else
                        RemapBand(first, count, source, target, bucketKernel);
                });
            }
        }
    }
}

void RemapEngine::RemapBand(
    const SampleEntry* entries, size_t count, const uint8_t* source, uint8_t* target, int32_t kernel)
{
    const SampleEntry* end = entries + count;
    if (kernel == kNothing)
        return;
    if (kernel == kBilinear) {
        for (const SampleEntry* e = entries; e != end; ++e)
            Store(target, e->target, Bilinear(source, *e));
    } else if (IsBoxKernel(kernel)) {
        for (const SampleEntry* e = entries; e != end; ++e)
            Store(target, e->target, BoxAverage(source, *e));
    } else {
        for (const SampleEntry* e = entries; e != end; ++e)
            Store(target, e->target, Load(source, e->base));
    }
}

void RemapEngine::BlendBand(
    const SampleEntry* entries, size_t count, const uint8_t* source, uint8_t* target, int32_t kernel)
{
    if (kernel == kNothing)
        return;
    const BlendTable& blend = BlendTable::Get();
    const AlphaUnionTable& alphaUnion = AlphaUnionTable::Get();
    for (const SampleEntry* e = entries; e != entries + count; ++e) {
        const uint32_t s = kernel == kBilinear ? Bilinear(source, *e) : Load(source, e->base);
        const uint32_t t = Load(target, e->target);
        const uint32_t a = s >> 24;
        const uint32_t r = blend(a, s & 0xFF, t & 0xFF);
        const uint32_t g = blend(a, (s >> 8) & 0xFF, (t >> 8) & 0xFF);
        const uint32_t b = blend(a, (s >> 16) & 0xFF, (t >> 16) & 0xFF);
        const uint32_t alpha = alphaUnion(a, t >> 24);
        Store(target, e->target, r | (g << 8) | (b << 16) | (alpha << 24));
    }
}

void RemapEngine::ApplyCropMask(uint8_t* target) const
{
    const AlphaUnionTable& alphaUnion = AlphaUnionTable::Get();
    for (uint32_t pixel : cropMask) {
        const uint32_t v = Load(target, pixel);
        uint32_t washed = static_cast<uint32_t>(alphaUnion(kWashMultiplier, v >> 24)) << 24;
        for (int shift = 0; shift < 24; shift += 8) {
            const uint32_t c = (v >> shift) & 0xFF;
            washed |= ((kWashMultiplier * c + kWashAddend) / 256) << shift;
        }
        Store(target, pixel, washed);
    }
}

} // namespace KETA

/*
 * Draws target images from source images by precompiled taps, spreading the work over a worker
 * pool. Registrations fill a dynamic and a static list, and AddSample, AddSpan and Reset mark the
 * derived jobs and bands stale, so that the next Run rebuilds them. Run then samples still
 * pictures into their buffers, draws either bands of rows or one pass after another, and finishes
 * target 0 with the colour pass and the crop wash. Spans meet in DrawSpansOf on both paths, while
 * single entries go through RemapBand or BlendBand. Run holds the mutex throughout, so its workers
 * read the shared state without locking.
 */
#include "imaging/RemapEngine.h"

#include "imaging/PixelWord.h"
#include "imaging/RemapKernels.h"
#include "imaging/WorkerPool.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace KETA {

namespace {

// The crop wash: colour c becomes (64 c + 18432) / 256, alpha a the union of
// a with alpha 64.
constexpr uint32_t kWashMultiplier = 64;
// 18432 / 256 is 72, so black becomes 72 and 255 becomes 34752 / 256 = 135: the result fits a
// byte.
constexpr uint32_t kWashAddend = 18432;

inline uint32_t Bilinear(const uint8_t* source, const SampleEntry& e)
{
    // Widened to signed 64 bits because the offsets may be negative; the fourth tap is reached
    // from the diagonal one, hence offset1 + offset3.
    const int64_t base = e.base;
    return RemapKernels::Bilinear(
        {LoadPixel(source, base), LoadPixel(source, base + e.offset1), LoadPixel(source, base + e.offset2),
            LoadPixel(source, base + e.offset1 + e.offset3)},
        {e.weights[0], e.weights[1], e.weights[2], e.weights[3]});
}

// Box entries: offset1 is the source stride, offset2 and offset3 the block's size.
inline uint32_t BoxAverage(const uint8_t* source, const SampleEntry& e)
{
    // The block's sides are stored in signed bytes; the casts read them back as 0 to 255.
    return RemapKernels::BoxAverage(source + static_cast<int64_t>(e.base) * 4, e.offset1,
        static_cast<uint8_t>(e.offset2), static_cast<uint8_t>(e.offset3));
}

// Pixels of the rows that a band step covers: all passes of them are drawn
// before the next ones, while they are in the cache (of a few kilobytes).
constexpr size_t kBandGroupPixels = 8192;

} // namespace

RemapEngine::RemapEngine(int32_t chunk)
{
    // BuildJobs advances by this value, so it must not be 0.
    const size_t perWorker = chunk > 0 ? static_cast<size_t>(chunk) : 65536;
    dynamicList.chunk = perWorker;
    staticList.chunk = perWorker;
}

// The colour table, blendMask and nearestMask outlive a reset; AddSample and AddSpan rewrite the
// nearest bit of each key they register.
void RemapEngine::Reset()
{
    ScopedLock lock(mutex);
    dynamicList.Clear();
    staticList.Clear();
    cropMask.clear();
    dynamicTargets.Clear();
    staticTargets.Clear();
    dynamicPixels.clear();
    staticPixels.clear();
    colorPixelsStale = false;
    axes.clear();
    stills.clear();
    jobsStale = true;
}

// Rows may be padded, so the stride may exceed the width, but it must be a whole number of pixels
// because all taps are pixel indices.
bool RemapEngine::IsAddressableRgba(const ImageFormat& format)
{
    return format.bytesPerPixel == 4 && format.width > 0 && format.height > 0 && format.stride % 4 == 0
        && format.stride >= static_cast<int64_t>(format.width) * 4
        && format.ByteCount() / 4 <= std::numeric_limits<uint32_t>::max();
}

// The alignment test comes first so that the division by 4 below is exact. A zero or negative
// stride can pass the first two tests and is refused by the last one.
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

// The base is the heaviest of the four taps, so the same entry also serves the nearest kernel,
// which reads the base alone. The other three taps are kept as small offsets from it.
void RemapEngine::MakeBilinearSample(
    SampleEntry& entry, Point point, uint32_t target, const ImageFormat& format)
{
    CheckSourceFormat(format, kBilinearStrideLimit);
    const int64_t stride = format.stride / 4;
    const AxisTap tx = BilinearTap(point.x, format.width);
    const AxisTap ty = BilinearTap(point.y, format.height);
    const int64_t x0 = tx.lower, x1 = tx.upper, y0 = ty.lower, y1 = ty.upper;
    const int32_t wx = tx.weight;
    const int32_t wy = ty.weight;

    // Taps are numbered with bit 0 for the column and bit 1 for the row, which is what lets the
    // exclusive-ors below find the neighbours. An axis weight is the lower tap's share in 256ths.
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
    // The diagonal takes what the divisions rounded away, so the four weights sum to 256. With wx
    // = wy = 100 they are 39, 60, 60 and 95; tap 3 is the base and the diagonal, tap 0, becomes
    // 256 - 95 - 60 - 60 = 41.
    w[g] = std::max(256 - w[m] - w[r] - w[c], 0);
    int64_t rowTap = taps[r];
    if (w[m] == 256) {
        // 256 does not fit a byte: the base keeps 255 and a copy of it the last 1.
        w[m] = 255;
        // The other weights are 0 here, so 255 + 1 keeps the sum, and offset2 comes out as 0.
        w[r] = 1;
        rowTap = taps[m];
    }
    entry.target = target;
    entry.weights = {static_cast<uint8_t>(w[m]), static_cast<uint8_t>(w[g]), static_cast<uint8_t>(w[r]),
        static_cast<uint8_t>(w[c])};
    entry.base = static_cast<uint32_t>(taps[m]);
    // The diagonal is one row and at most one column away, which the stride limit checked above
    // keeps within 16 bits.
    entry.offset1 = static_cast<int16_t>(taps[g] - taps[m]);
    entry.offset2 = static_cast<int8_t>(rowTap - taps[m]);
    // Taken from the diagonal, not from the base: both lie in the same row, so a signed byte is
    // enough.
    entry.offset3 = static_cast<int8_t>(taps[c] - taps[g]);
}

// Out-of-range indices are dropped silently. The nearest flag belongs to the pair and is shared by
// both lists, whereas `kind` belongs to the whole list, so the last registration decides it for
// every bucket.
void RemapEngine::AddSample(int32_t source, int32_t target, const SampleEntry& entry, int32_t pass,
    bool dynamic, bool nearest, int32_t kind)
{
    if (source < 0 || source > 255 || target < 0 || target > 255 || pass < 0)
        return;
    const size_t key = static_cast<size_t>(target) * 256 + static_cast<size_t>(source);
    ScopedLock lock(mutex);
    nearestMask[key] = nearest;
    SampleList& list = dynamic ? dynamicList : staticList;
    list.Add(key, static_cast<size_t>(pass), entry);
    list.kind = kind;
    (dynamic ? dynamicTargets : staticTargets).Insert(entry.target);
    (dynamic ? dynamicPixels : staticPixels).clear();
    // Run refills the pixel runs only if a colour table is installed, so a compile without one
    // does not pay for them.
    colorPixelsStale = true;
    jobsStale = true;
}

// A span's column and row index these taps, and spans of a pair without axes are not drawn. This
// call does not mark the jobs stale; the AddSpan calls that follow it do.
void RemapEngine::SetAxes(int32_t source, int32_t target, std::shared_ptr<const SampleAxes> sampleAxes)
{
    if (source < 0 || source > 255 || target < 0 || target > 255)
        return;
    const size_t key = static_cast<size_t>(target) * 256 + static_cast<size_t>(source);
    ScopedLock lock(mutex);
    if (axes.size() <= key)
        axes.resize(key + 1);
    axes[key] = std::move(sampleAxes);
}

void RemapEngine::AddSpan(int32_t source, int32_t target, const SampleSpan& span, int32_t pass, bool dynamic,
    bool nearest, int32_t kind)
{
    // Empty spans are refused here, so the lists hold only spans with pixels.
    if (source < 0 || source > 255 || target < 0 || target > 255 || pass < 0 || span.count == 0)
        return;
    const size_t key = static_cast<size_t>(target) * 256 + static_cast<size_t>(source);
    ScopedLock lock(mutex);
    nearestMask[key] = nearest;
    SampleList& list = dynamic ? dynamicList : staticList;
    list.AddSpan(key, static_cast<size_t>(pass), span);
    list.kind = kind;
    (dynamic ? dynamicTargets : staticTargets).InsertRange(span.target, span.count);
    (dynamic ? dynamicPixels : staticPixels).clear();
    colorPixelsStale = true;
    jobsStale = true;
}

// The flag applies to the source in every target. It is read while drawing and not while building
// jobs or bands, so a change needs no rebuild.
void RemapEngine::SetBlend(int32_t source, bool blend)
{
    if (source < 0 || source > 255)
        return;
    ScopedLock lock(mutex);
    blendMask[static_cast<size_t>(source)] = blend;
}

void RemapEngine::SetStill(int32_t source, size_t targetBytes)
{
    if (source < 0 || source > 255)
        return;
    ScopedLock lock(mutex);
    if (stills.size() <= static_cast<size_t>(source))
        stills.resize(static_cast<size_t>(source) + 1);
    // Replacing the whole record frees the old samples, and kernel -1 matches no kernel of a run,
    // so the next Run samples afresh.
    stills[static_cast<size_t>(source)] = {targetBytes, {}, -1};
}

// Reset empties the mask, so it has to be set after the Reset of a compile.
void RemapEngine::SetCropMask(std::vector<uint32_t> pixels)
{
    ScopedLock lock(mutex);
    cropMask = std::move(pixels);
}

void RemapEngine::Run(const SourceData& sources, const TargetData& targets, int32_t kernel, bool runStatic)
{
    ScopedLock lock(mutex);
    if (jobsStale) {
        BuildJobs(dynamicList, dynamicJobs);
        BuildJobs(staticList, staticJobs);
        BuildBands();
        jobsStale = false;
    }
    // Must finish before any drawing, since bands and jobs alike copy or blend from these buffers.
    SampleStills(sources, kernel, runStatic);
    if (!bands.bands.empty()) {
        WorkerPool::Get().Run(bands.bands.size(),
            [&](size_t i) REQUIRES(mutex) { RunBand(i, sources, targets, kernel, runStatic); });
    }
    // Bands already cover every pass of both lists, so the pass loop is left with nothing to do
    // when there are any.
    const size_t passes = !bands.bands.empty()
        ? 0
        : std::max(dynamicJobs.passes.size(), runStatic ? staticJobs.passes.size() : size_t{0});
    for (size_t pass = 0; pass < passes; ++pass) {
        // The two lists hold disjoint target pixels, so their passes run together;
        // each pass ends before the next, so later passes see earlier ones' pixels.
        passJobs.clear();
        for (const ListJobs* jobs : {&dynamicJobs, runStatic ? &staticJobs : nullptr}) {
            if (jobs == nullptr || pass >= jobs->passes.size())
                continue;
            for (const Job& job : jobs->passes[pass])
                passJobs.emplace_back(&job, jobs);
        }
        WorkerPool::Get().Run(passJobs.size(), [&](size_t i) REQUIRES(mutex) {
            RunJob(*passJobs[i].first, *passJobs[i].second, sources, targets, kernel);
        });
    }
    // The colour pass and the wash concern target 0 only.
    if (targets[0] == nullptr)
        return;
    // The table is applied in place, so only pixels drawn in this run may go through it: static
    // pixels left over from an earlier run have already been recoloured.
    if (colorTable != nullptr) {
        // A table installed before the compile has not seen its pixels yet.
        if (colorPixelsStale)
            FillColorPixels();
        RunColorPass(*colorTable, targets[0], dynamicPixels, dynamicList.chunk);
        if (runStatic)
            RunColorPass(*colorTable, targets[0], staticPixels, staticList.chunk);
    }
    // Last, so that the colour table is applied to the drawn colours and not to the washed ones.
    ApplyCropMask(targets[0]);
}

// Cuts each bucket into jobs of at most `chunk` pixels, and no job mixes two keys. With a chunk of
// 100, spans of 60 and 70 pixels become pieces of 60, 40 and 30: the first job holds pieces 0 and
// 1, the second piece 2.
void RemapEngine::BuildJobs(const SampleList& list, ListJobs& jobs)
{
    jobs.passes.assign(list.passes.size(), {});
    jobs.pieces.clear();
    const size_t chunk = list.chunk;
    for (size_t p = 0; p < list.passes.size(); ++p) {
        const SamplePass& pass = list.passes[p];
        std::vector<Job>& out = jobs.passes[p];
        for (size_t key = 0; key < pass.buckets.size(); ++key) {
            const std::vector<SampleEntry>& entries = pass.buckets[key].entries;
            for (size_t start = 0; start < entries.size(); start += chunk)
                out.push_back({&list, p, key, false, start, std::min(entries.size(), start + chunk)});
        }
        for (size_t key = 0; key < pass.spans.size(); ++key) {
            // Jobs refer to pieces by index because the vector may reallocate while it grows.
            Job job{&list, p, key, true, jobs.pieces.size(), jobs.pieces.size()};
            size_t pixels = 0;
            for (SampleSpan span : pass.spans[key]) {
                while (span.count > 0) {
                    const auto take = static_cast<uint32_t>(std::min<size_t>(chunk - pixels, span.count));
                    jobs.pieces.push_back({span.target, take, span.column, span.row});
                    span.target += take;
                    // Target and column advance together, so the rest of a cut span still meets
                    // its own taps; the row stays.
                    span.column += take;
                    span.count -= take;
                    pixels += take;
                    if (pixels == chunk) {
                        job.end = jobs.pieces.size();
                        out.push_back(job);
                        job.begin = job.end;
                        pixels = 0;
                    }
                }
            }
            job.end = jobs.pieces.size();
            // Nothing is left over when the last span ended exactly at a chunk's end.
            if (job.end > job.begin)
                out.push_back(job);
        }
    }
}

// Any early return leaves `bands` empty, which sends Run to the pass loop. The split relies on a
// span's row meaning the same target row in every bucket, since bands are drawn at the same time.
void RemapEngine::BuildBands()
{
    bands = {};
    const std::array<const SampleList*, 2> lists{&dynamicList, &staticList};
    size_t passes = 0;
    uint32_t rows = 0;
    uint64_t firstPassPixels = 0;
    for (const SampleList* list : lists) {
        passes = std::max(passes, list->passes.size());
        for (size_t p = 0; p < list->passes.size(); ++p) {
            const SamplePass& pass = list->passes[p];
            for (const SampleBucket& bucket : pass.buckets) {
                if (!bucket.entries.empty())
                    return;
            }
            for (size_t key = 0; key < pass.spans.size(); ++key) {
                const std::vector<SampleSpan>& spans = pass.spans[key];
                if (!spans.empty() && key / 256 != 0)
                    return;
                // The cursors below only move forward and stop at the first row beyond the group,
                // so a span that stepped back to an earlier row would end up in a later band.
                for (size_t i = 0; i < spans.size(); ++i) {
                    // Walked row by row below.
                    if (i > 0 && spans[i].row < spans[i - 1].row)
                        return;
                    rows = std::max(rows, spans[i].row + 1);
                    if (p == 0)
                        firstPassPixels += spans[i].count;
                }
            }
        }
    }
    if (passes < 2 || rows == 0)
        return;
    // Average pixels per row in the first pass. For 1920 x 1080 fully covered and a chunk of 65536
    // this gives 1920, bands of 34 rows and groups of 4. The lower bounds of 1 prevent a division
    // by zero and keep the row loops advancing.
    const uint64_t perRow = std::max<uint64_t>(firstPassPixels / rows, 1);
    const auto bandRows = static_cast<uint32_t>(std::max<uint64_t>(dynamicList.chunk / perRow, 1));
    const auto groupRows = static_cast<uint32_t>(std::max<uint64_t>(kBandGroupPixels / perRow, 1));
    // Where each bucket's walk has got to: [list][pass][key].
    std::array<std::vector<std::vector<size_t>>, 2> cursors;
    for (size_t l = 0; l < lists.size(); ++l) {
        for (const SamplePass& pass : lists[l]->passes)
            cursors[l].emplace_back(pass.spans.size(), 0);
    }
    for (uint32_t bandStart = 0; bandStart < rows; bandStart += bandRows) {
        const size_t first = bands.steps.size();
        const uint32_t bandEnd = std::min(rows, bandStart + bandRows);
        for (uint32_t groupStart = bandStart; groupStart < bandEnd; groupStart += groupRows) {
            const uint32_t groupEnd = std::min(bandEnd, groupStart + groupRows);
            const size_t groupFirst = bands.steps.size();
            // Within a group the steps follow pass order, so a blend comes after what lies below
            // it.
            for (size_t p = 0; p < passes; ++p) {
                for (size_t l = 0; l < lists.size(); ++l) {
                    if (p >= lists[l]->passes.size())
                        continue;
                    const auto& buckets = lists[l]->passes[p].spans;
                    for (size_t key = 0; key < buckets.size(); ++key) {
                        size_t& at = cursors[l][p][key];
                        const size_t begin = at;
                        while (at < buckets[key].size() && buckets[key][at].row < groupEnd)
                            ++at;
                        if (at > begin)
                            bands.steps.push_back({lists[l], p, key, begin, at});
                    }
                }
            }
            // Called once the group is complete, so `over` points to a later step of the same
            // group and therefore of the same band.
            FindCopiesUnderStills(groupFirst);
        }
        if (bands.steps.size() > first)
            bands.bands.emplace_back(first, bands.steps.size());
    }
}

void RemapEngine::FindCopiesUnderStills(size_t first)
{
    // A pixel has one entry per pass, so a first-pass copy over the same
    // spans as a second-pass blend is all that lies below that blend.
    for (size_t a = first; a < bands.steps.size(); ++a) {
        // This reference stays valid because no step is added during the search.
        BandStep& copy = bands.steps[a];
        if (copy.list != &dynamicList || copy.pass != 0 || !CopiesWholeSpans(copy))
            continue;
        const std::vector<SampleSpan>& below = copy.list->passes[0].spans[copy.key];
        for (size_t b = a + 1; b < bands.steps.size(); ++b) {
            const BandStep& blended = bands.steps[b];
            const size_t source = blended.key % 256;
            if (blended.list != &dynamicList || blended.pass != 1 || source >= stills.size()
                || stills[source].bytes == 0 || blended.end - blended.begin != copy.end - copy.begin)
                continue;
            const auto above = blended.list->passes[1].spans[blended.key].begin()
                + static_cast<std::ptrdiff_t>(blended.begin);
            // Only targets and counts are compared: columns and rows index each source's own taps
            // and may differ.
            const bool same = std::equal(below.begin() + static_cast<std::ptrdiff_t>(copy.begin),
                below.begin() + static_cast<std::ptrdiff_t>(copy.end), above,
                [](const SampleSpan& x, const SampleSpan& y) {
                    return x.target == y.target && x.count == y.count;
                });
            if (same) {
                copy.over = b;
                break;
            }
        }
    }
}

// Transposed axes are refused because a target row then does not follow a source row. Blending and
// the kernel can change between runs, so they are left to DrawCopyUnderStill.
bool RemapEngine::CopiesWholeSpans(const BandStep& step) const
{
    // Each span a run of consecutive source pixels, each taken whole: a row copy.
    const size_t source = step.key % 256;
    if (step.key >= axes.size() || axes[step.key] == nullptr || axes[step.key]->transposed
        || (source < stills.size() && stills[source].bytes != 0))
        return false;
    const SampleAxes& layer = *axes[step.key];
    const std::vector<SampleSpan>& spans = step.list->passes[step.pass].spans[step.key];
    for (size_t i = step.begin; i < step.end; ++i) {
        const SampleSpan& span = spans[i];
        // The copy run at the first column must reach the span's end: a run of 100 allows 100
        // pixels but not 101.
        if (span.row >= layer.rows.size() || !IsWholeTap(layer.rows[span.row])
            || span.column >= layer.copyRun.size()
            || layer.copyRun[span.column] < static_cast<int32_t>(span.count))
            return false;
    }
    return true;
}

// Every test comes before the first pixel is written, so on false the target is untouched and
// RunBand can draw the two steps one after the other.
bool RemapEngine::DrawCopyUnderStill(const BandStep& copy, const BandStep& blended, const SourceData& sources,
    const TargetData& targets, int32_t kernel) const
{
    const size_t below = copy.key % 256;
    const size_t above = blended.key % 256;
    const uint8_t* source = sources[below];
    uint8_t* target = targets[0];
    const int32_t copyKernel = BucketKernel(dynamicList, copy.key, kernel);
    // Both kernels copy whole taps; the samples must be those of this run's kernel.
    if (source == nullptr || sources[above] == nullptr || target == nullptr || blendMask[below]
        || !blendMask[above] || (copyKernel != kNearest && copyKernel != kBilinear)
        || stills[above].kernel != BucketKernel(dynamicList, blended.key, kernel))
        return false;
    const SampleAxes& layer = *axes[copy.key];
    const StillSamples& still = stills[above];
    const auto spans = dynamicList.passes[0].spans[copy.key].begin();
    const auto begin = spans + static_cast<std::ptrdiff_t>(copy.begin);
    const auto end = spans + static_cast<std::ptrdiff_t>(copy.end);
    // A span beyond the samples is left to the two steps apart, as they draw it.
    if (std::any_of(begin, end, [&still](const SampleSpan& span) {
            return (static_cast<size_t>(span.target) + span.count) * 4 > still.Held();
        }))
        return false;
    for (auto at = begin; at != end; ++at) {
        const SampleSpan& span = *at;
        // The whole taps reduce the span to one source position, row times stride plus column,
        // counted in pixels.
        const int64_t first = static_cast<int64_t>(layer.rows[span.row].lower) * layer.stride
            + layer.columns[span.column].lower;
        RemapKernels::BlendSpanOver(still.pixels.get(), source + first * 4, target, span.target, span.count);
    }
    return true;
}

void RemapEngine::RunBand(
    size_t band, const SourceData& sources, const TargetData& targets, int32_t kernel, bool runStatic) const
{
    const auto [first, end] = bands.bands[band];
    // The blends already drawn with the copies below them.
    std::vector<bool> drawn(end - first, false);
    for (size_t i = first; i < end; ++i) {
        const BandStep& step = bands.steps[i];
        if ((step.list == &staticList && !runStatic) || drawn[i - first])
            continue;
        if (step.over != BandStep::kNone
            && DrawCopyUnderStill(step, bands.steps[step.over], sources, targets, kernel)) {
            // The blend comes up later in this same loop and would otherwise be applied a second
            // time.
            drawn[step.over - first] = true;
            continue;
        }
        const std::vector<SampleSpan>& spans = step.list->passes[step.pass].spans[step.key];
        DrawSpansOf(
            *step.list, step.key, spans.data() + step.begin, step.end - step.begin, sources, targets, kernel);
    }
}

// Kinds 1 to 4 select the box kernels in order, so kind 3 gives kFirstBox + 2. The nearest flag is
// tested last and wins over both the kind and the run's kernel.
int32_t RemapEngine::BucketKernel(const SampleList& list, size_t key, int32_t kernel) const
{
    if (list.kind >= 1 && list.kind <= 4)
        kernel = RemapKernels::kFirstBox + list.kind - 1;
    if (nearestMask[key])
        kernel = kNearest;
    return kernel;
}

// Uses the dynamic jobs even when bands do the drawing, since they are already cut to worker size.
// A null source is passed over and keeps its earlier samples.
void RemapEngine::SampleStills(const SourceData& sources, int32_t kernel, bool runStatic)
{
    // The dynamic spans of each still source that must be sampled again.
    std::vector<const Job*> jobs;
    for (const std::vector<Job>& pass : dynamicJobs.passes) {
        for (const Job& job : pass) {
            const size_t source = job.key % 256;
            if (!job.spans || job.key / 256 != 0 || source >= stills.size() || stills[source].bytes == 0
                || sources[source] == nullptr)
                continue;
            StillSamples& still = stills[source];
            if (runStatic || still.kernel != BucketKernel(*job.list, job.key, kernel)) {
                // Allocated here, before the workers start, because several jobs may write into
                // the same buffer.
                if (still.pixels == nullptr)
                    still.pixels = PixelMemory::Zeroed(still.bytes);
                jobs.push_back(&job);
            }
        }
    }
    WorkerPool::Get().Run(jobs.size(), [&](size_t i) REQUIRES(mutex) {
        const Job& job = *jobs[i];
        StillSamples& still = stills[job.key % 256];
        for (size_t p = job.begin; p < job.end; ++p) {
            const SampleSpan& span = dynamicJobs.pieces[p];
            // A span that does not fit is left out whole: 4096 bytes hold 1024 pixels, so 24
            // pixels from 1000 fit and 25 do not. Samples are stored unblended; blending happens
            // when they are drawn.
            if ((static_cast<size_t>(span.target) + span.count) * 4 <= still.Held())
                RemapKernels::DrawSpan(*axes[job.key], span, sources[job.key % 256], still.pixels.get(),
                    BucketKernel(*job.list, job.key, kernel), false);
        }
    });
    // Recorded only after the sampling: set in the collecting loop, it would make the second job
    // of a source look up to date and be skipped.
    for (const Job* job : jobs)
        stills[job->key % 256].kernel = BucketKernel(*job->list, job->key, kernel);
}

void RemapEngine::RunJob(const Job& job, const ListJobs& owner, const SourceData& sources,
    const TargetData& targets, int32_t kernel) const
{
    // Span jobs index the pieces of their owner, entry jobs the bucket itself, so `owner` must be
    // the ListJobs that the job was built into.
    if (job.spans) {
        DrawSpansOf(*job.list, job.key, owner.pieces.data() + job.begin, job.end - job.begin, sources,
            targets, kernel);
        return;
    }
    const uint8_t* source = sources[job.key % 256];
    uint8_t* target = targets[job.key / 256];
    if (source == nullptr || target == nullptr)
        return;
    kernel = BucketKernel(*job.list, job.key, kernel);
    const SampleEntry* first = job.list->passes[job.pass].buckets[job.key].entries.data() + job.begin;
    if (blendMask[job.key % 256])
        BlendBand(first, job.end - job.begin, source, target, kernel);
    else
        RemapBand(first, job.end - job.begin, source, target, kernel);
}

// Takes whole spans from a band step and cut pieces from a job; null data on either side skips the
// bucket.
void RemapEngine::DrawSpansOf(const SampleList& list, size_t key, const SampleSpan* spans, size_t count,
    const SourceData& sources, const TargetData& targets, int32_t kernel) const
{
    const uint8_t* source = sources[key % 256];
    uint8_t* target = targets[key / 256];
    if (source == nullptr || target == nullptr)
        return;
    kernel = BucketKernel(list, key, kernel);
    const bool blend = blendMask[key % 256];
    const size_t still = key % 256;
    // Samples taken with another kernel, or not taken yet, do not match, and the spans are then
    // drawn from the source.
    if (&list == &dynamicList && key / 256 == 0 && still < stills.size() && stills[still].kernel == kernel) {
        // Drawn from the samples taken before: one plain copy or blend per span.
        const uint8_t* samples = stills[still].pixels.get();
        for (size_t i = 0; i < count; ++i) {
            if ((static_cast<size_t>(spans[i].target) + spans[i].count) * 4 <= stills[still].Held())
                RemapKernels::CopySpan(samples, target, spans[i].target, spans[i].count, blend);
        }
        return;
    }
    if (key >= axes.size() || axes[key] == nullptr)
        return;
    RemapKernels::DrawSpans(*axes[key], spans, count, source, target, kernel, blend);
}

// Having no table counts as all four settings at 0, compared exactly.
bool RemapEngine::HasColorAdjustment(double brightness, double contrast, double saturation, double hue)
{
    ScopedLock lock(mutex);
    if (colorTable != nullptr)
        return colorTable->IsBuiltFor(brightness, contrast, saturation, hue);
    return brightness == 0.0 && contrast == 0.0 && saturation == 0.0 && hue == 0.0;
}

std::shared_ptr<const ColorTable> RemapEngine::InstallColorTable(std::shared_ptr<const ColorTable> table)
{
    ScopedLock lock(mutex);
    // The swap leaves the replaced table in the parameter, so returning it keeps it from being
    // destroyed under the lock.
    std::swap(colorTable, table);
    dynamicPixels.clear();
    staticPixels.clear();
    if (colorTable != nullptr)
        FillColorPixels();
    return table;
}

void RemapEngine::FillColorPixels()
{
    dynamicPixels = dynamicTargets.Runs();
    staticPixels = staticTargets.Runs();
    colorPixelsStale = false;
}

void RemapEngine::RunColorPass(
    const ColorTable& table, uint8_t* target, const std::vector<uint32_t>& pixels, size_t chunk)
{
    chunk = std::max<size_t>(chunk, 1);
    // Rounded up so that a short last job takes the rest: 150000 pixels in chunks of 65536 make
    // three jobs, the last of 18928. An empty list makes none.
    WorkerPool::Get().Run((pixels.size() + chunk - 1) / chunk, [&](size_t i) {
        const size_t start = i * chunk;
        table.Apply(target, pixels.data() + start, std::min(chunk, pixels.size() - start));
    });
}

void RemapEngine::RunColorPass(
    const ColorTable& table, uint8_t* target, const std::vector<PixelRun>& runs, size_t chunk)
{
    // Jobs of about `chunk` pixels each, cut inside runs where needed.
    chunk = std::max<size_t>(chunk, 1);
    std::vector<std::pair<size_t, size_t>> jobs; // first run, pixels skipped in it
    size_t pixels = 0;
    for (size_t r = 0; r < runs.size(); ++r) {
        for (size_t done = 0; done < runs[r].count;) {
            // A new job starts whenever the running total reaches a multiple of the chunk. With a
            // chunk of 100, runs of 60 and 70 give jobs starting at (0, 0) and (1, 40).
            if (pixels % chunk == 0)
                jobs.emplace_back(r, done);
            const size_t take = std::min<size_t>(chunk - pixels % chunk, runs[r].count - done);
            done += take;
            pixels += take;
        }
    }
    WorkerPool::Get().Run(jobs.size(), [&](size_t i) {
        // Each worker walks on from its start until it has done a chunk or the runs end; the skip
        // applies only to the first run it touches.
        size_t left = chunk;
        size_t skip = jobs[i].second;
        for (size_t r = jobs[i].first; r < runs.size() && left > 0; ++r) {
            const size_t take = std::min<size_t>(left, runs[r].count - skip);
            table.Apply(target + (static_cast<size_t>(runs[r].first) + skip) * 4, take);
            left -= take;
            skip = 0;
        }
    });
}

// The kernel is chosen outside the loops to spare a test per pixel. Whatever is neither bilinear
// nor a box kernel copies the base pixel.
void RemapEngine::RemapBand(
    const SampleEntry* entries, size_t count, const uint8_t* source, uint8_t* target, int32_t kernel)
{
    const SampleEntry* end = entries + count;
    if (kernel == kNothing)
        return;
    if (kernel == kBilinear) {
        for (const SampleEntry* e = entries; e != end; ++e)
            StorePixel(target, e->target, Bilinear(source, *e));
    } else if (RemapKernels::IsBoxKernel(kernel)) {
        for (const SampleEntry* e = entries; e != end; ++e)
            StorePixel(target, e->target, BoxAverage(source, *e));
    } else {
        for (const SampleEntry* e = entries; e != end; ++e)
            StorePixel(target, e->target, LoadPixel(source, e->base));
    }
}

void RemapEngine::BlendBand(
    const SampleEntry* entries, size_t count, const uint8_t* source, uint8_t* target, int32_t kernel)
{
    if (kernel == kNothing)
        return;
    for (const SampleEntry* e = entries; e != entries + count; ++e) {
        const uint32_t s = kernel == kBilinear ? Bilinear(source, *e) : LoadPixel(source, e->base);
        // Reads the target before writing it, so two jobs running together must not share a target
        // pixel, and lower passes must be finished.
        StorePixel(target, e->target, RemapKernels::Blend(s, LoadPixel(target, e->target)));
    }
}

// Washes in place, so a pixel listed twice would be washed twice.
void RemapEngine::ApplyCropMask(uint8_t* target) const
{
    for (uint32_t pixel : cropMask) {
        // Alpha 0 becomes 255 - 191 = 64, 128 becomes 255 - 95 = 160, and 255 stays 255.
        const uint32_t v = LoadPixel(target, pixel);
        // The alpha union of a and 64.
        uint32_t washed = (255 - (255 - kWashMultiplier) * (255 - (v >> 24)) / 255) << 24;
        for (int shift = 0; shift < 24; shift += 8) {
            const uint32_t c = (v >> shift) & 0xFF;
            washed |= ((kWashMultiplier * c + kWashAddend) / 256) << shift;
        }
        StorePixel(target, pixel, washed);
    }
}

} // namespace KETA

// Runs what a scene compositor compiled: which source pixels and weights make
// each target pixel, as spans of a row over per-column and per-row taps (or as
// single sample entries), grouped per (target, source) pair and drawn in passes
// by the process's worker pool, `chunk` pixels per job. Owned by its pipeline,
// which holds the guard around Reset, the registrations of a compile and Run.
#pragma once

#include "imaging/ColorTable.h"
#include "imaging/Geometry.h"
#include "imaging/ImageFormat.h"
#include "imaging/PixelMemory.h"
#include "imaging/PixelSet.h"
#include "imaging/RemapKernels.h"
#include "imaging/SampleEntry.h"
#include "imaging/SampleList.h"
#include "imaging/SampleSpan.h"
#include "platform/Mutex.h"

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace KETA {

class RemapEngine {
public:
    using SourceData = std::array<const uint8_t*, 256>;
    using TargetData = std::array<uint8_t*, 256>;

    // Kernels of Run: those of the inner loops.
    static constexpr int32_t kNearest = RemapKernels::kNearest;
    static constexpr int32_t kBilinear = RemapKernels::kBilinear;
    static constexpr int32_t kNothing = RemapKernels::kNothing;

    explicit RemapEngine(int32_t chunk);
    RemapEngine(const RemapEngine&) = delete;
    RemapEngine& operator=(const RemapEngine&) = delete;

    Mutex& Guard() RETURN_CAPABILITY(guard) { return guard; }

    // Empties both lists, the crop mask and the pixel sets.
    void Reset() REQUIRES(guard) EXCLUDES(mutex);

    // A bilinear sample of `point` (source pixels) for target pixel `target`.
    // Throws a character string for a source format the engine cannot address.
    static void MakeBilinearSample(
        SampleEntry& entry, Point point, uint32_t target, const ImageFormat& format);
    // 4-byte pixels in whole-pixel rows that a 32-bit pixel index can address.
    static bool IsAddressableRgba(const ImageFormat& format);
    // Throws a character string unless the engine can read `format` with
    // offsets of at most `maxStridePixels` pixels.
    static void CheckSourceFormat(const ImageFormat& format, int64_t maxStridePixels);
    // Largest source strides, in pixels: a bilinear diagonal offset is stride + 1,
    // a box entry's row offset is the stride itself; both are 16-bit.
    static constexpr int64_t kBilinearStrideLimit = 32766;
    static constexpr int64_t kBoxStrideLimit = 32767;

    void AddSample(int32_t source, int32_t target, const SampleEntry& entry, int32_t pass, bool dynamic,
        bool nearest, int32_t kind) REQUIRES(guard) EXCLUDES(mutex);
    // The compact form: the taps of `source` drawn into `target`, then spans of
    // target pixels registered like entries.
    void SetAxes(int32_t source, int32_t target, std::shared_ptr<const SampleAxes> axes) REQUIRES(guard)
        EXCLUDES(mutex);
    void AddSpan(int32_t source, int32_t target, const SampleSpan& span, int32_t pass, bool dynamic,
        bool nearest, int32_t kind) REQUIRES(guard) EXCLUDES(mutex);
    // Whether entries of `source` are alpha-blended into their target.
    void SetBlend(int32_t source, bool blend) REQUIRES(guard) EXCLUDES(mutex);
    // `source` is a still picture: its samples into target 0, which never
    // change, are kept in a buffer of `targetBytes`, taken again at every
    // clearing run and whenever the kernel changes, and drawn from there.
    void SetStill(int32_t source, size_t targetBytes) REQUIRES(guard) EXCLUDES(mutex);
    // Pixels of target 0 washed after every run (crop mode).
    void SetCropMask(std::vector<uint32_t> pixels) EXCLUDES(mutex);

    // True when the installed table (or none, for all four 0) already gives
    // these picture settings.
    bool HasColorAdjustment(double brightness, double contrast, double saturation, double hue)
        EXCLUDES(mutex);
    // Installs `table` (null: no colour pass) and returns the one it replaces,
    // for the caller to release once its locks are released.
    std::shared_ptr<const ColorTable> InstallColorTable(std::shared_ptr<const ColorTable> table)
        REQUIRES(guard) EXCLUDES(mutex);
    // The table is installed with both the guard and the mutex held.
    const std::shared_ptr<const ColorTable>& GetColorTable() const REQUIRES(guard)
    {
        ReadingUnder(guard, mutex);
        return colorTable;
    }

    // Draws the dynamic list and, with `runStatic`, the static list; null data
    // skips the buckets of that source or target. Then recolours what it drew
    // and washes the crop mask.
    void Run(const SourceData& sources, const TargetData& targets, int32_t kernel, bool runStatic)
        REQUIRES(guard) EXCLUDES(mutex);

    // The colour pass over `pixels` of `target`, one job per `chunk` pixels.
    static void RunColorPass(
        const ColorTable& table, uint8_t* target, const std::vector<uint32_t>& pixels, size_t chunk);
    // The same over runs of consecutive pixels.
    static void RunColorPass(
        const ColorTable& table, uint8_t* target, const std::vector<PixelRun>& runs, size_t chunk);

private:
    // Work of one pass: a chunk of a bucket's entries or spans.
    struct Job {
        const SampleList* list = nullptr;
        size_t pass = 0;
        size_t key = 0;
        bool spans = false;
        size_t begin = 0; // into the bucket's entries, or the list's pieces
        size_t end = 0;
    };
    struct ListJobs {
        std::vector<std::vector<Job>> passes;
        // Spans cut where a chunk ends.
        std::vector<SampleSpan> pieces;
    };
    // Where layers are blended over others, a worker takes a band of rows and
    // draws every pass over a few of them before the next few, so that what
    // one pass wrote is still in the cache when the next blends over it. One
    // step: consecutive spans of one bucket.
    struct BandStep {
        static constexpr size_t kNone = SIZE_MAX;
        const SampleList* list = nullptr;
        size_t pass = 0;
        size_t key = 0;
        size_t begin = 0;
        size_t end = 0;
        // The later step that blends a still picture's samples over exactly
        // the pixels this one copies: the two may be drawn in one pass.
        size_t over = kNone;
    };
    struct Bands {
        std::vector<BandStep> steps;
        // Each band's steps, in order.
        std::vector<std::pair<size_t, size_t>> bands;
    };

    static void BuildJobs(const SampleList& list, ListJobs& jobs);
    // Nothing unless every bucket is spans into target 0 and some pixel has more than one pass.
    void BuildBands() REQUIRES(mutex);
    // A job or band runs on a worker while Run holds the mutex for it.
    void RunJob(const Job& job, const ListJobs& owner, const SourceData& sources, const TargetData& targets,
        int32_t kernel) const REQUIRES(mutex);
    void RunBand(size_t band, const SourceData& sources, const TargetData& targets, int32_t kernel,
        bool runStatic) const REQUIRES(mutex);
    // Marks the copies of a group of steps that a still picture is blended over.
    void FindCopiesUnderStills(size_t first) REQUIRES(mutex);
    bool CopiesWholeSpans(const BandStep& step) const REQUIRES(mutex);
    // Draws `copy` and the blend over it in one pass; false when the samples
    // or kernels of this run do not allow it.
    bool DrawCopyUnderStill(const BandStep& copy, const BandStep& blended, const SourceData& sources,
        const TargetData& targets, int32_t kernel) const REQUIRES(mutex);
    // Spans of the bucket `key` of `list`, as a job or a band step draws them.
    void DrawSpansOf(const SampleList& list, size_t key, const SampleSpan* spans, size_t count,
        const SourceData& sources, const TargetData& targets, int32_t kernel) const REQUIRES(mutex);
    int32_t BucketKernel(const SampleList& list, size_t key, int32_t kernel) const REQUIRES(mutex);
    // Samples the still sources' dynamic spans into their buffers where needed.
    void SampleStills(const SourceData& sources, int32_t kernel, bool runStatic) REQUIRES(mutex);
    static void RemapBand(
        const SampleEntry* entries, size_t count, const uint8_t* source, uint8_t* target, int32_t kernel);
    static void BlendBand(
        const SampleEntry* entries, size_t count, const uint8_t* source, uint8_t* target, int32_t kernel);
    void ApplyCropMask(uint8_t* target) const REQUIRES(mutex);
    void FillColorPixels() REQUIRES(mutex);

    Mutex mutex;
    SampleList dynamicList GUARDED_BY(mutex);
    SampleList staticList GUARDED_BY(mutex);
    std::vector<uint32_t> cropMask GUARDED_BY(mutex);
    PixelSet dynamicTargets GUARDED_BY(mutex);
    PixelSet staticTargets GUARDED_BY(mutex);
    std::vector<PixelRun> dynamicPixels GUARDED_BY(mutex);
    std::vector<PixelRun> staticPixels GUARDED_BY(mutex);
    // Registrations since the pixel lists were filled.
    bool colorPixelsStale GUARDED_BY(mutex) = false;
    std::shared_ptr<const ColorTable> colorTable GUARDED_BY(mutex);
    // Taps per (target * 256 + source) of the spans.
    std::vector<std::shared_ptr<const SampleAxes>> axes GUARDED_BY(mutex);
    ListJobs dynamicJobs GUARDED_BY(mutex);
    ListJobs staticJobs GUARDED_BY(mutex);
    Bands bands GUARDED_BY(mutex);
    bool jobsStale GUARDED_BY(mutex) = false;
    std::vector<std::pair<const Job*, const ListJobs*>> passJobs GUARDED_BY(mutex);
    std::bitset<256> blendMask GUARDED_BY(mutex);
    // The samples of still sources into target 0, and the kernel they were
    // taken with (-1: not yet).
    struct StillSamples {
        size_t bytes = 0; // 0: not a still source
        PixelMemory::Unique pixels; // `bytes` of them, allocated when first needed
        int32_t kernel = -1;
        // The bytes that may be read: none before they are allocated.
        size_t Held() const { return pixels != nullptr ? bytes : 0; }
    };
    std::vector<StillSamples> stills GUARDED_BY(mutex);
    std::bitset<65536> nearestMask GUARDED_BY(mutex);
    Mutex guard ACQUIRED_BEFORE(mutex);
};

} // namespace KETA

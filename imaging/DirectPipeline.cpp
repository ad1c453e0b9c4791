/*
 * Plans and carries out a row-by-row copy of one source image into an output. AddSource stores the
 * source and drops the old plan, Compile turns the two sizes into bands of byte-offset row copies,
 * and Render runs those bands on the worker pool. The calls belong in that order: without a
 * Compile after AddSource, Render finds no bands and copies no pixels. One mutex guards the
 * source, its format and the plan.
 */
#include "imaging/DirectPipeline.h"

#include "imaging/BufferLock.h"
#include "imaging/ImageBounds.h"
#include "imaging/WorkerPool.h"

#include <algorithm>
#include <cstring>

namespace KETA {

namespace {

// Where the copy starts in the output and in the source along one axis: the
// smaller of the two is centred in the larger.
void Placement(int64_t outputSize, int64_t sourceSize, int64_t& destinationStart, int64_t& sourceStart)
{
    // With an output of 1920 and a source of 1280, d is 640: the copy starts at 320 in the output
    // and at 0 in the source. Swapped, d is -640 and the first 320 source pixels are skipped.
    // Halves of odd differences round down.
    const int64_t d = outputSize - sourceSize;
    destinationStart = d > 0 ? d / 2 : 0;
    sourceStart = d > 0 ? 0 : -d / 2;
}

} // namespace

int32_t DirectPipeline::AddSource(IImageBuffer* source_, SourceParams& params, int32_t zOrder)
{
    const PixelRect& r = params.source;
    if (source_ == nullptr || r.x != 0 || r.y != 0 || r.width != params.format.width
        || r.height != params.format.height || !HasRowGeometry(params.format))
        return kInvalidSource;
    if (zOrder < 0 || zOrder > 254)
        return kInvalidZOrder;
    if (params.target != NormalizedRect{0.0, 0.0, 1.0, 1.0})
        return kInvalidTarget;
    if (params.orientation != 0)
        return kInvalidOrientation;
    ScopedLock lock(mutex);
    source = source_;
    sourceFormat = params.format;
    // Rows of the old source could reach past the new one.
    bands.clear();
    return kAdded;
}

int32_t DirectPipeline::Compile(const ImageFormat& output)
{
    ScopedLock lock(mutex);
    if (source == nullptr)
        return kNoSourceToCompile;
    const ImageFormat s = *source->GetFormat();
    if (s.bytesPerPixel != output.bytesPerPixel)
        return kPixelSizeMismatch;
    if (!HasRowGeometry(s) || !HasRowGeometry(output))
        return kInvalidGeometry;

    const int64_t h = std::min(s.height, output.height);
    const int64_t w = std::min(s.width, output.width);
    // A height of 1080 gives 67 rows per band, 17 bands and a last band of 8 rows; a height of 10
    // gives ten bands of one row. The minimum of 1 keeps the next division from dividing by zero
    // when h is below 16.
    const int64_t rowsPerBand = std::max<int64_t>(h / 16, 1);
    const int64_t bandCount = (h + rowsPerBand - 1) / rowsPerBand;
    bands.clear();
    compiledOutputBytes = output.ByteCount();

    int64_t dx = 0, sx = 0, dy = 0, sy = 0;
    Placement(output.width, s.width, dx, sx);
    Placement(output.height, s.height, dy, sy);
    // Render reads the source locked with the accepted format, so rows must end
    // inside that as well as inside the buffer's current one.
    const int64_t sourceBytes = std::min(s.ByteCount(), sourceFormat.ByteCount());
    const auto byteCount = static_cast<uint64_t>(w * s.bytesPerPixel);
    for (int64_t band = 0; band < bandCount; ++band) {
        const int64_t rows = std::min(rowsPerBand, h - band * rowsPerBand);
        std::vector<RowCopy> copies;
        copies.reserve(static_cast<size_t>(rows));
        for (int64_t r = 0; r < rows; ++r) {
            const int64_t row = band * rowsPerBand + r;
            RowCopy copy;
            copy.destinationOffset
                = static_cast<uint64_t>((dy + row) * output.stride + dx * output.bytesPerPixel);
            copy.sourceOffset = static_cast<uint64_t>((sy + row) * s.stride + sx * s.bytesPerPixel);
            copy.byteCount = byteCount;
            copy.destinationPixel = copy.destinationOffset / 4;
            copy.pixelCount = byteCount / 4;
            // Render copies without checking offsets again, so every row must pass here. The
            // thrown value is a string literal, which a handler for std::exception does not catch.
            if (copy.destinationOffset + byteCount > static_cast<uint64_t>(output.ByteCount())
                || copy.sourceOffset + byteCount > static_cast<uint64_t>(sourceBytes))
                throw "pixel index outside of image boundaries.";
            copies.push_back(copy);
        }
        bands.push_back(std::move(copies));
    }
    return kCompiled;
}

uint8_t DirectPipeline::Render(IImageBuffer* output, int32_t mode)
{
    ScopedLock lock(mutex);
    if (output == nullptr)
        return kOutputNotWritable;
    // The copies leave the border around a smaller source untouched, so its black comes from this
    // clear. The mark sits on the output and stays pending if this call returns early.
    if (firstRender) {
        output->SetNeedsClear();
        firstRender = false;
    }
    if (source == nullptr)
        return kNoSource;
    // Declared first, so released last: the output is unlocked before the source.
    BufferLock in = BufferLock::Read(source, sourceFormat);
    if (!in)
        return kSourceNotReadable;
    const ImageFormat format = *output->GetFormat();
    BufferLock out = BufferLock::Write(output, format);
    // The output can differ from the one given to Compile; with fewer bytes than that one, the
    // planned offsets could run past its end.
    if (!out || mode < 0 || mode >= 2 || format.ByteCount() < compiledOutputBytes)
        return kOutputNotWritable;
    if (output->NeedsClear()) {
        std::memset(out.WritableData(), 0, static_cast<size_t>(std::max<int64_t>(format.ByteCount(), 0)));
        output->ResetNeedsClear();
    }
    const uint8_t* from = in.Data();
    uint8_t* to = out.WritableData();
    // Each band is copied while this call holds the mutex.
    WorkerPool::Get().Run(bands.size(), [this, from, to](size_t band) REQUIRES(mutex) {
        for (const RowCopy& copy : bands[band])
            std::memcpy(to + copy.destinationOffset, from + copy.sourceOffset, copy.byteCount);
    });
    return kRendered;
}

std::vector<size_t> DirectPipeline::GetBandRows()
{
    ScopedLock lock(mutex);
    std::vector<size_t> rows;
    for (const std::vector<RowCopy>& band : bands)
        rows.push_back(band.size());
    return rows;
}

} // namespace KETA

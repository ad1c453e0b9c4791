/*
 * Tests a pipeline that copies one source image, pixel for pixel, into the middle of an output
 * image. The calls build on each other: AddSource accepts or refuses a source and its placement,
 * Compile fits the copy to an output format and splits it into bands of rows, and Render locks
 * both images and copies. The tests follow that order, and also check the code returned when a
 * step is missing or its input does not fit. Source pixels encode their own coordinates, so a
 * copied pixel shows where it came from.
 */
#include "imaging/DirectPipeline.h"

#include "CompositorImages.h"

#include <gtest/gtest.h>

#include <string>

using namespace KETA;
using namespace qvxtest;

namespace {

// Every pixel names its own position.
Rgba Position(int32_t x, int32_t y)
{
    // Each coordinate is split into a low and a high byte, so positions stay distinct up to 65535.
    // For example, (1279, 719) becomes {255, 4, 207, 2}; one byte per axis would repeat every 256
    // pixels and hide a shift of that size.
    return {static_cast<uint8_t>(x & 0xFF), static_cast<uint8_t>(x >> 8), static_cast<uint8_t>(y & 0xFF),
        static_cast<uint8_t>(y >> 8)};
}

std::unique_ptr<SimpleImageBuffer> PositionImage(int32_t width, int32_t height)
{
    return MakeImage(width, height, false, Position);
}

SourceParams Whole(IImageBuffer& source)
{
    return Placement(source);
}

} // namespace

TEST(DirectPipeline, CentresTheSourceWithoutScaling)
{
    // Offsets are half the size difference, rounded down: (1920 - 1280) / 2 = 320 columns of
    // padding, and the block ends at 320 + 1279 = 1599. With one surplus column the half is 0, so
    // the left edge stays and the right column is lost.
    const struct {
        const char* what;
        int32_t sourceWidth, sourceHeight, outputWidth, outputHeight;
        int32_t firstColumn, firstRow; // output position of the copied block
        int32_t lastColumn, lastRow;
        int32_t sourceColumn, sourceRow; // source pixel at the block's first corner
    } cases[] = {
        {"smaller, padded", 1280, 720, 1920, 1080, 320, 180, 1599, 899, 0, 0},
        {"larger, cropped", 1920, 1080, 1280, 720, 0, 0, 1279, 719, 320, 180},
        {"one column wider drops the right one", 1281, 720, 1280, 720, 0, 0, 1279, 719, 0, 0},
        {"two columns wider drops one each side", 1282, 720, 1280, 720, 0, 0, 1279, 719, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto source = PositionImage(c.sourceWidth, c.sourceHeight);
        auto output = MakeOutput(c.outputWidth, c.outputHeight);
        // Starting from white makes the later zero checks meaningful: padding can only read as
        // zero if Render cleared it.
        WritePixels(*output, [](int32_t, int32_t) { return kWhite; });
        DirectPipeline pipeline;
        SourceParams params = Whole(*source);
        ASSERT_EQ(pipeline.AddSource(source.get(), params, 0), 0);
        ASSERT_EQ(pipeline.Compile(*output->GetFormat()), 0);
        ASSERT_EQ(pipeline.Render(output.get(), 0), 0);
        // Distances between the corner pixels, one less than the pixel counts, so adding them to
        // the source corner gives the last copied pixel.
        const int32_t width = c.lastColumn - c.firstColumn;
        const int32_t height = c.lastRow - c.firstRow;
        EXPECT_EQ(PixelAt(*output, c.firstColumn, c.firstRow), Position(c.sourceColumn, c.sourceRow));
        EXPECT_EQ(PixelAt(*output, c.lastColumn, c.lastRow),
            Position(c.sourceColumn + width, c.sourceRow + height));
        // Only the padded case has pixels around the block; in the others these neighbours would
        // lie outside the output.
        if (c.firstColumn > 0) {
            // The first render cleared the output: the padding is zero.
            EXPECT_EQ(PixelAt(*output, c.firstColumn - 1, c.firstRow), kNothing);
            EXPECT_EQ(PixelAt(*output, c.lastColumn + 1, c.lastRow), kNothing);
            EXPECT_EQ(PixelAt(*output, c.firstColumn, c.firstRow - 1), kNothing);
            EXPECT_EQ(PixelAt(*output, c.lastColumn, c.lastRow + 1), kNothing);
        }
    }
}

TEST(DirectPipeline, SplitsTheRowsIntoBands)
{
    // A band takes a sixteenth of the rows, rounded down but at least one, and a last band takes
    // what is left. So 100 rows give 16 bands of 6 and one of 4, while 10 rows give 10 bands of 1.
    const struct {
        int32_t height;
        std::vector<size_t> rows;
    } cases[] = {
        {10, std::vector<size_t>(10, 1)},
        {100, {6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 4}},
        {240, std::vector<size_t>(16, 15)},
    };
    for (const auto& c : cases) {
        auto source = PositionImage(4, c.height);
        DirectPipeline pipeline;
        SourceParams params = Whole(*source);
        pipeline.AddSource(source.get(), params, 0);
        // The output is 20 rows taller than the source, which shows that the bands divide the
        // copied rows and not the output's.
        ASSERT_EQ(pipeline.Compile(RgbaFormat(8, c.height + 20)), 0);
        EXPECT_EQ(pipeline.GetBandRows(), c.rows) << c.height;
    }
}

TEST(DirectPipeline, AddSourceTakesOnlyOneWholeUnturnedFrame)
{
    auto source = PositionImage(640, 360);
    // Each refused case departs from an acceptable placement in one respect, and the code tells
    // which kind: -1 geometry, -2 z-order, -3 target, -4 orientation. A row of 640 pixels needs
    // 2560 bytes, so a stride of 2000 is too short.
    const struct {
        const char* what;
        PixelRect rect;
        ImageFormat format;
        int32_t zOrder;
        NormalizedRect target;
        int32_t orientation;
        int32_t expected;
    } cases[] = {
        {"rectangle other than the format", {0, 0, 640, 480}, {2560, 4, 640, 360}, 0, {0, 0, 1, 1}, 0, -1},
        {"rectangle off the origin", {1, 0, 640, 360}, {2560, 4, 640, 360}, 0, {0, 0, 1, 1}, 0, -1},
        {"rows shorter than the width", {0, 0, 640, 360}, {2000, 4, 640, 360}, 0, {0, 0, 1, 1}, 0, -1},
        {"negative height", {0, 0, 640, -360}, {2560, 4, 640, -360}, 0, {0, 0, 1, 1}, 0, -1},
        {"negative z-order", {0, 0, 640, 360}, {2560, 4, 640, 360}, -1, {0, 0, 1, 1}, 0, -2},
        {"z-order above 254", {0, 0, 640, 360}, {2560, 4, 640, 360}, 255, {0, 0, 1, 1}, 0, -2},
        {"part of the output", {0, 0, 640, 360}, {2560, 4, 640, 360}, 0, {0, 0, 1, 0.5}, 0, -3},
        {"turned", {0, 0, 640, 360}, {2560, 4, 640, 360}, 0, {0, 0, 1, 1}, 1, -4},
        {"whole frame", {0, 0, 640, 360}, {2560, 4, 640, 360}, 254, {0, 0, 1, 1}, 0, 0},
    };
    for (const auto& c : cases) {
        DirectPipeline pipeline;
        SourceParams params{c.rect, c.format, c.orientation, c.target, false};
        EXPECT_EQ(pipeline.AddSource(source.get(), params, c.zOrder), c.expected) << c.what;
    }
}

TEST(DirectPipeline, CompileRefusals)
{
    auto source = PositionImage(4, 4);
    DirectPipeline pipeline;
    EXPECT_EQ(pipeline.Compile(RgbaFormat(4, 4)), DirectPipeline::kNoSourceToCompile);
    SourceParams params = Whole(*source);
    pipeline.AddSource(source.get(), params, 0);
    ASSERT_EQ(pipeline.Compile(RgbaFormat(4, 4)), 0);

    // Refusals keep the bands in place.
    EXPECT_EQ(pipeline.Compile(ImageFormat{12, 3, 4, 4}), DirectPipeline::kPixelSizeMismatch);
    // Four pixels of 4 bytes need 16 bytes a row, so 12 is refused as geometry although the pixel
    // size matches.
    EXPECT_EQ(pipeline.Compile(ImageFormat{12, 4, 4, 4}), DirectPipeline::kInvalidGeometry);
    EXPECT_EQ(pipeline.Compile(ImageFormat{16, 4, 4, -2}), DirectPipeline::kInvalidGeometry);
    EXPECT_EQ(pipeline.GetBandRows(), std::vector<size_t>(4, 1));
}

TEST(DirectPipeline, CompileThrowsForARowBeyondTheAcceptedSource)
{
    // The buffer holds 4 rows, but it was accepted (and is read) as 2.
    auto source = PositionImage(4, 4);
    SourceParams params = Whole(*source);
    // Both heights change together, because AddSource refuses a rectangle that differs from its
    // format.
    params.format.height = 2;
    params.source.height = 2;
    DirectPipeline pipeline;
    ASSERT_EQ(pipeline.AddSource(source.get(), params, 0), 0);
    std::string thrown;
    // The exception is a plain C string, so a handler for std::exception would not catch it.
    try {
        pipeline.Compile(RgbaFormat(4, 4));
    } catch (const char* text) {
        thrown = text;
    }
    EXPECT_EQ(thrown, "pixel index outside of image boundaries.");
    EXPECT_EQ(pipeline.GetBandRows(), std::vector<size_t>(2, 1)); // the bands before the failing one
}

TEST(DirectPipeline, RenderCodes)
{
    auto source = PositionImage(4, 4);
    auto output = MakeOutput(4, 4);
    DirectPipeline pipeline;
    EXPECT_EQ(pipeline.Render(output.get(), 0), DirectPipeline::kNoSource);
    SourceParams params = Whole(*source);
    pipeline.AddSource(source.get(), params, 0);
    pipeline.Compile(*output->GetFormat());

    // While the source is held for writing, Render cannot read it; the lock must be released
    // before the next checks can get past the source.
    uint8_t* writing = source->LockWrite(*source->GetFormat());
    EXPECT_EQ(pipeline.Render(output.get(), 0), DirectPipeline::kSourceNotReadable);
    source->Unlock(writing);
    EXPECT_EQ(pipeline.Render(output.get(), 2), DirectPipeline::kOutputNotWritable);
    auto smaller = MakeOutput(4, 2);
    // The pipeline was compiled for 4 rows, so an output of 2 rows is refused.
    EXPECT_EQ(pipeline.Render(smaller.get(), 0), DirectPipeline::kOutputNotWritable);
    EXPECT_EQ(pipeline.Render(output.get(), 1), DirectPipeline::kRendered);
    EXPECT_EQ(PixelAt(*output, 3, 3), Position(3, 3));
    // Both locks were released.
    EXPECT_NE(source->LockWrite(*source->GetFormat()), nullptr);
}

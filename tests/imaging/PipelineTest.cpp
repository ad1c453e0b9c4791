/*
 * Pins down how the pipeline places, scales, blends and skips layers, and which input it refuses.
 * The usual path is AddSource, Compile for an output format, then Render into a buffer of that
 * format, after which single pixels are compared with values worked out by hand. Lower z-orders
 * lie in front. The pipeline is given raw pointers, so the test keeps the buffers alive while it
 * draws. Refusals come back as return codes, except that Compile throws a text for source rows it
 * cannot address.
 */
#include "imaging/Pipeline.h"

#include "CompositorImages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>

using namespace KETA;
using namespace qvxtest;

namespace {

// A picture whose every pixel differs from its neighbours.
Rgba Distinct(int32_t x, int32_t y)
{
    // The casts wrap modulo 256: x = 29 gives 291, stored as 35. Red repeats only after 128
    // columns, so in the small pictures used here a wrong column shows in red and a wrong row in
    // green.
    return {
        static_cast<uint8_t>(10 * x + 1), static_cast<uint8_t>(10 * y + 2), static_cast<uint8_t>(x * y), 255};
}

void Fill(IImageBuffer& buffer, Rgba p)
{
    WritePixels(buffer, [p](int32_t, int32_t) { return p; });
}

// A black camera over the left half of a 4 x 2 output, under half-transparent
// white over the whole of it.
struct CameraUnderWatermark {
    // The buffers are declared before the pipeline, so they exist when the constructor body needs
    // them and are destroyed after the pipeline that was given their pointers.
    std::unique_ptr<SimpleImageBuffer> camera
        = MakeImage(2, 2, false, [](int32_t, int32_t) { return kBlack; });
    std::unique_ptr<SimpleImageBuffer> watermark = MakeImage(2, 2, true, [](int32_t, int32_t) {
        return Rgba{255, 255, 255, 128};
    });
    std::unique_ptr<SimpleImageBuffer> output = MakeOutput(4, 2);
    Pipeline pipeline;

    // EXPECT and not ASSERT, because a failing ASSERT returns as from a void function, which a
    // constructor does not allow. A failed setup therefore runs on into the test.
    CameraUnderWatermark()
    {
        SourceParams cameraParams = Placement(*camera, {0.0, 0.0, 0.5, 1.0});
        SourceParams watermarkParams = Placement(*watermark);
        EXPECT_EQ(pipeline.AddSource(camera.get(), cameraParams, 0), 0);
        EXPECT_EQ(pipeline.AddSource(watermark.get(), watermarkParams, -1), 0);
        EXPECT_EQ(pipeline.Compile(*output->GetFormat()), 0);
    }
};

std::string CompileError(Pipeline& pipeline, const ImageFormat& output)
{
    try {
        // The return code is dropped, as only the thrown text counts. It is returned as a string
        // so that callers compare contents and not addresses.
        pipeline.Compile(output);
    } catch (const char* text) {
        return text;
    }
    return "";
}

} // namespace

TEST(Pipeline, CopiesAnUnscaledSourceExactly)
{
    auto source = MakeImage(4, 4, false, Distinct);
    auto output = MakeOutput(4, 4);
    // Mode 0 interpolates and mode 1 takes the nearest pixel. At 1 : 1 each output pixel falls
    // exactly on a source pixel, so both have to give the same bytes.
    for (int32_t mode : {0, 1}) {
        Pipeline pipeline;
        SourceParams params = Placement(*source);
        ASSERT_EQ(pipeline.AddSource(source.get(), params, 0), 0);
        ASSERT_EQ(pipeline.Compile(*output->GetFormat()), 0);
        ASSERT_EQ(pipeline.Render(output.get(), mode), 0);
        for (int32_t y = 0; y < 4; ++y) {
            for (int32_t x = 0; x < 4; ++x)
                EXPECT_EQ(PixelAt(*output, x, y), Distinct(x, y)) << x << ", " << y << " mode " << mode;
        }
    }
}

TEST(Pipeline, ScaledSourceCornersLandOnOutputCorners)
{
    // 1.5 : 1, as a 1920 x 1080 camera in a 1280 x 720 scene.
    auto source = MakeImage(30, 18, false, Distinct);
    auto output = MakeOutput(20, 12);
    Pipeline pipeline;
    SourceParams params = Placement(*source);
    ASSERT_EQ(pipeline.AddSource(source.get(), params, 0), 0);
    pipeline.Compile(*output->GetFormat());
    ASSERT_EQ(pipeline.Render(output.get(), 0), 0);
    EXPECT_EQ(PixelAt(*output, 0, 0), Distinct(0, 0));
    // The step between samples is (30 - 1) / (20 - 1), about 1.526, so column 19 reads source
    // column 29 exactly. A step of 1.5 would read 28.5 and mix two columns.
    EXPECT_EQ(PixelAt(*output, 19, 11), Distinct(29, 17));
    EXPECT_EQ(PixelAt(*output, 19, 0), Distinct(29, 0));
}

TEST(Pipeline, EachOrientationTurnsAndMirrors)
{
    // A red domino at the top-left of a blue 4 x 4 picture.
    auto source
        = MakeImage(4, 4, false, [](int32_t x, int32_t y) { return (y == 0 && x < 2) ? kRed : kBlue; });
    // Two pixels tell the eight orientations apart: the first shows where the picture's origin
    // went, the second which way its top row runs. Codes 1 and 4 both send the origin to (3, 0),
    // but the row then runs down for 1 and left for 4.
    const struct {
        int32_t code;
        int32_t x0, y0, x1, y1; // where source pixels (0, 0) and (1, 0) land
    } cases[] = {
        {0, 0, 0, 1, 0},
        {1, 3, 0, 3, 1}, // quarter turn clockwise
        {2, 3, 3, 2, 3}, // half turn
        {3, 0, 3, 0, 2}, // three quarter turns
        {4, 3, 0, 2, 0}, // mirrored
        {5, 3, 3, 3, 2}, // mirrored, quarter turn
        {6, 0, 3, 1, 3}, // upside down
        {7, 0, 0, 0, 1}, // mirrored, three quarter turns
        {8, 0, 0, 1, 0}, // unknown codes act as 0
        {-1, 0, 0, 1, 0},
    };
    for (const auto& c : cases) {
        auto output = MakeOutput(4, 4);
        Pipeline pipeline;
        SourceParams params = Placement(*source, {0, 0, 1, 1}, c.code);
        ASSERT_EQ(pipeline.AddSource(source.get(), params, 0), 0);
        pipeline.Compile(*output->GetFormat());
        ASSERT_EQ(pipeline.Render(output.get(), 0), 0);
        for (int32_t y = 0; y < 4; ++y) {
            for (int32_t x = 0; x < 4; ++x) {
                const bool red = (x == c.x0 && y == c.y0) || (x == c.x1 && y == c.y1);
                EXPECT_EQ(PixelAt(*output, x, y), red ? kRed : kBlue)
                    << "code " << c.code << " at " << x << ", " << y;
            }
        }
    }
}

TEST(Pipeline, ModeOneAndTheBackgroundSampleTheNearestPixel)
{
    // A 2 x 2 source stretched over 4 x 2: columns at 0, 1/3, 2/3 and 1 of a source pixel step.
    auto source = MakeImage(2, 2, false, [](int32_t x, int32_t) {
        return x == 0 ? kBlack : Rgba{200, 200, 200, 255};
    });
    auto background = MakeOutput(4, 2);
    // Between 0 and 200, interpolation gives 66.7 and 133.3, rounded to 67 and 133, while the
    // nearest columns are 0 for 1/3 and 1 for 2/3. Setting a background makes mode 0 take the
    // nearest pixel too.
    const struct {
        int32_t mode;
        bool withBackground;
        uint8_t row[4];
    } cases[] = {
        {0, false, {0, 67, 133, 200}},
        {1, false, {0, 0, 200, 200}},
        {0, true, {0, 0, 200, 200}},
    };
    for (const auto& c : cases) {
        auto output = MakeOutput(4, 2);
        Pipeline pipeline;
        SourceParams params = Placement(*source);
        pipeline.AddSource(source.get(), params, 0);
        if (c.withBackground)
            pipeline.SetBackground(background.get());
        pipeline.Compile(*output->GetFormat());
        ASSERT_EQ(pipeline.Render(output.get(), c.mode), 0);
        for (int32_t x = 0; x < 4; ++x) {
            const uint8_t v = c.row[x];
            EXPECT_EQ(PixelAt(*output, x, 1), (Rgba{v, v, v, 255})) << "mode " << c.mode << " column " << x;
        }
    }
}

TEST(Pipeline, WatermarkBlendsOverWhatLiesBelow)
{
    CameraUnderWatermark scene;
    ASSERT_EQ(scene.pipeline.Render(scene.output.get(), 0), 0);
    EXPECT_EQ(PixelAt(*scene.output, 0, 0), (Rgba{128, 128, 128, 255})); // over opaque black
    // The alpha stays at 128 and the stored grey is already scaled by it, which is why white is
    // kept here as 128 and not 255.
    EXPECT_EQ(PixelAt(*scene.output, 3, 0), (Rgba{128, 128, 128, 128})); // over nothing
}

TEST(Pipeline, MostNegativeZOrderBlendsOnTop)
{
    auto camera = MakeImage(2, 2, false, [](int32_t, int32_t) { return kBlack; });
    auto watermark = MakeImage(2, 2, true, [](int32_t, int32_t) { return Rgba{255, 255, 255, 128}; });
    auto overlay = MakeImage(2, 2, false, [](int32_t, int32_t) { return Rgba{255, 0, 0, 192}; });
    auto output = MakeOutput(2, 2);
    Pipeline pipeline;
    SourceParams overlayParams = Placement(*overlay);
    SourceParams cameraParams = Placement(*camera);
    SourceParams watermarkParams = Placement(*watermark);
    // Added first although it ends up on top, so the order of adding cannot explain the result.
    ASSERT_EQ(pipeline.AddSource(overlay.get(), overlayParams, -2), 0);
    ASSERT_EQ(pipeline.AddSource(camera.get(), cameraParams, 0), 0);
    ASSERT_EQ(pipeline.AddSource(watermark.get(), watermarkParams, -1), 0);
    pipeline.Compile(*output->GetFormat());
    ASSERT_EQ(pipeline.Render(output.get(), 0), 0);
    // Black, then the white at 128 gives 128 grey, then the red at 192 over that.
    EXPECT_EQ(PixelAt(*output, 1, 1), (Rgba{223, 31, 31, 255}));
}

TEST(Pipeline, StillPixelsAreDrawnOnlyWhenTheOutputIsCleared)
{
    auto camera = MakeImage(2, 2, false, [](int32_t, int32_t) { return kBlack; });
    auto watermark = MakeImage(2, 2, true, [](int32_t, int32_t) { return kWhite; });
    auto output = MakeOutput(4, 2);
    Pipeline pipeline;
    SourceParams cameraParams = Placement(*camera, {0.0, 0.0, 0.5, 1.0});
    SourceParams watermarkParams = Placement(*watermark, {0.0, 0.0, 1.0, 1.0});
    pipeline.AddSource(camera.get(), cameraParams, 0);
    pipeline.AddSource(watermark.get(), watermarkParams, -1);
    pipeline.Compile(*output->GetFormat());
    ASSERT_EQ(pipeline.Render(output.get(), 0), 0);

    const Rgba marker{1, 2, 3, 4};
    SetPixel(*output, 0, 0, marker); // camera and watermark
    SetPixel(*output, 3, 0, marker); // watermark alone
    // No clear is pending now. At (0, 0) the camera is copied again and wipes the watermark, which
    // must then be drawn over it once more. At (3, 0) nothing below changes, so the marker stays;
    // a half-transparent still drawn there again would blend onto itself.
    ASSERT_EQ(pipeline.Render(output.get(), 0), 0);
    EXPECT_EQ(PixelAt(*output, 0, 0), kWhite);
    EXPECT_EQ(PixelAt(*output, 3, 0), marker);

    output->SetNeedsClear();
    ASSERT_EQ(pipeline.Render(output.get(), 0), 0);
    EXPECT_EQ(PixelAt(*output, 3, 0), kWhite);
}

// Sampled directly, the step would be 63 / 7 = 9 pixels, and the samples would hit black and white
// in turn. An even grey, 127.5 stored as 127, shows that blocks of pixels were averaged first.
TEST(Pipeline, CheckerboardShownAtAnEighthIsPreReducedToGrey)
{
    // A still picture is reduced (and drawn) only by the clearing render.
    for (bool isStatic : {false, true}) {
        SCOPED_TRACE(isStatic ? "still picture" : "moving source");
        auto source
            = MakeImage(64, 64, isStatic, [](int32_t x, int32_t y) { return (x + y) % 2 ? kWhite : kBlack; });
        auto output = MakeOutput(64, 64);
        Pipeline pipeline;
        SourceParams params = Placement(*source, {0.0, 0.0, 0.125, 0.125});
        ASSERT_EQ(pipeline.AddSource(source.get(), params, 0), 0);
        pipeline.Compile(*output->GetFormat());
        // In the second round the moving source is reduced and drawn again, while the grey of the
        // still picture has to survive from the first.
        for (int render = 0; render < 2; ++render) {
            ASSERT_EQ(pipeline.Render(output.get(), 0), 0);
            for (int32_t y = 0; y < 8; ++y) {
                for (int32_t x = 0; x < 8; ++x)
                    ASSERT_EQ(PixelAt(*output, x, y), (Rgba{127, 127, 127, 255})) << x << ", " << y;
            }
        }
        EXPECT_EQ(PixelAt(*output, 8, 8), kNothing);
    }
}

TEST(Pipeline, PreReductionFactorFollowsTheShownSize)
{
    // What counts is the number of source pixels per output pixel. 1920 columns shown in 0.125 *
    // 1280 = 160 give a step of about 12, and a reduction by 4 to 480 leaves about 3. 61 columns
    // in 16 give (61 - 1) / (16 - 1) = 4 exactly, which needs no reduction. 1024 columns in 16 are
    // reduced by 16 to 64 and no further.
    const struct {
        const char* what;
        int32_t sourceWidth, sourceHeight, outputWidth, outputHeight;
        NormalizedRect target;
        int32_t reducedWidth, reducedHeight; // 0: no pre-reduction
    } cases[] = {
        {"1920 x 1080 at an eighth of 1280 x 720", 1920, 1080, 1280, 720, {0.75, 0.75, 0.125, 0.125}, 480,
            270},
        {"exactly a quarter", 61, 61, 64, 64, {0.0, 0.0, 0.25, 0.25}, 0, 0},
        {"a sixty-fourth, capped at 16", 1024, 1024, 64, 64, {0.0, 0.0, 0.25, 0.25}, 64, 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SimpleImageBuffer source(RgbaFormat(c.sourceWidth, c.sourceHeight), false);
        Pipeline pipeline;
        SourceParams params = Placement(source, c.target);
        ASSERT_EQ(pipeline.AddSource(&source, params, 0), 0);
        ASSERT_EQ(pipeline.Compile(RgbaFormat(c.outputWidth, c.outputHeight)), 0);
        const std::vector<PipelineLayer> layers = pipeline.GetLayers();
        if (c.reducedWidth == 0) {
            EXPECT_EQ(layers.size(), 1u);
            continue;
        }
        ASSERT_EQ(layers.size(), 2u);
        // The reduced image takes the first entry with the placement the source had asked for. The
        // caller's buffer moves to the second, whose target is the whole of the reduced image.
        EXPECT_EQ(layers[0].params.format, RgbaFormat(c.reducedWidth, c.reducedHeight));
        EXPECT_EQ(layers[0].params.source, (PixelRect{0, 0, c.reducedWidth, c.reducedHeight}));
        EXPECT_EQ(layers[0].params.target, c.target);
        EXPECT_EQ(layers[1].source, &source);
        EXPECT_EQ(layers[1].params.target, (NormalizedRect{0, 0, 1, 1}));
        EXPECT_TRUE(layers[1].enabled);
    }
}

TEST(Pipeline, FrontMostWrittenLayerHidesTheOnesBehind)
{
    auto red = MakeImage(2, 2, false, [](int32_t, int32_t) { return kRed; });
    auto blue = MakeImage(2, 2, false, [](int32_t, int32_t) { return kBlue; });
    auto white = MakeImage(2, 2, false, [](int32_t, int32_t) { return kWhite; });
    auto output = MakeOutput(4, 2);
    Pipeline pipeline;
    SourceParams back = Placement(*blue);
    SourceParams front = Placement(*red, {0.0, 0.0, 0.5, 1.0});
    SourceParams hidden = Placement(*white);
    // The order of adding follows neither the z-orders nor the result: 3 lies in front of 5, and 5
    // in front of 7. Red takes the left half and blue the rest, which leaves white no pixel, so
    // its layer ends up disabled.
    pipeline.AddSource(blue.get(), back, 5);
    pipeline.AddSource(red.get(), front, 3);
    pipeline.AddSource(white.get(), hidden, 7);
    pipeline.Compile(*output->GetFormat());
    ASSERT_EQ(pipeline.Render(output.get(), 0), 0);
    EXPECT_EQ(PixelAt(*output, 0, 0), kRed);
    EXPECT_EQ(PixelAt(*output, 3, 1), kBlue);
    const std::vector<PipelineLayer> layers = pipeline.GetLayers();
    EXPECT_TRUE(layers[0].enabled);
    EXPECT_TRUE(layers[1].enabled);
    EXPECT_FALSE(layers[2].enabled);
}

TEST(Pipeline, CroppedSourceShowsOnlyItsWindow)
{
    auto source = MakeImage(4, 4, false, Distinct);
    auto output = MakeOutput(4, 4);
    Pipeline pipeline;
    // The window crops and does not shrink: output pixel (2, 2) shows source pixel (2, 2), not (0,
    // 0), so the picture keeps its position and scale.
    SourceParams params = ClipSourceToWindow(Placement(*source), {0.5, 0.5, 0.5, 0.5});
    ASSERT_EQ(pipeline.AddSource(source.get(), params, 0), 0);
    pipeline.Compile(*output->GetFormat());
    ASSERT_EQ(pipeline.Render(output.get(), 0), 0);
    for (int32_t y = 0; y < 4; ++y) {
        for (int32_t x = 0; x < 4; ++x)
            EXPECT_EQ(PixelAt(*output, x, y), (x >= 2 && y >= 2) ? Distinct(x, y) : kNothing)
                << x << ", " << y;
    }
}

TEST(Pipeline, WithoutLayersTheOutputIsClearedToNothing)
{
    auto output = MakeOutput(4, 2);
    Fill(*output, kWhite);
    Pipeline pipeline;
    ASSERT_EQ(pipeline.Compile(*output->GetFormat()), 0);
    // The code reports the empty list, but the output is cleared all the same; otherwise the white
    // fill would remain.
    EXPECT_EQ(pipeline.Render(output.get(), 0), Pipeline::kNoLayers);
    EXPECT_EQ(PixelAt(*output, 3, 1), kNothing);
}

TEST(Pipeline, CropWashDimsTheMaskedPixelsOfTheBackground)
{
    auto background = MakeOutput(4, 2);
    WritePixels(*background, [](int32_t x, int32_t y) {
        const Rgba row0[] = {kBlack, kWhite, kRed, kRed};
        return y == 0 ? row0[x] : (x == 0 ? kNothing : kBlue);
    });
    auto layer = MakeImage(2, 2, false, [](int32_t, int32_t) { return kRed; });
    auto output = MakeOutput(4, 2);
    Pipeline pipeline;
    pipeline.SetBackground(background.get());
    pipeline.AppendLayer(layer.get(), Placement(*layer, {0.5, 0.0, 0.5, 1.0}), -2, false);
    ASSERT_EQ(pipeline.Compile(*output->GetFormat()), 0);
    // An entry is y * 4 + x, so 4 is the first pixel of the second row. The output has 8 pixels,
    // so 1000 has to be skipped and not written.
    pipeline.SetCropMask({0, 1, 4, 1000}); // (0, 0), (1, 0), (0, 1), and one beyond the output
    ASSERT_EQ(pipeline.Render(output.get(), 0), 0);
    // Black becomes 72 and white 135, so the wash adds 72 and keeps 63 of 255, about a quarter.
    // Where the background holds nothing, alpha rises from 0 to 64; opaque pixels stay at 255.
    EXPECT_EQ(PixelAt(*output, 0, 0), (Rgba{72, 72, 72, 255}));
    EXPECT_EQ(PixelAt(*output, 1, 0), (Rgba{135, 135, 135, 255}));
    EXPECT_EQ(PixelAt(*output, 0, 1), (Rgba{72, 72, 72, 64}));
    EXPECT_EQ(PixelAt(*output, 1, 1), kBlue); // background, not masked
    EXPECT_EQ(PixelAt(*output, 3, 1), kRed); // the layer
}

TEST(Pipeline, RefusesTheTwoHundredFiftyFifthSource)
{
    auto source = MakeImage(2, 2, false, Distinct);
    Pipeline pipeline;
    for (int32_t i = 0; i < Pipeline::kMaxSources; ++i) {
        // AddSource takes the placement by reference and can change it, so each call gets a fresh
        // one.
        SourceParams params = Placement(*source);
        ASSERT_EQ(pipeline.AddSource(source.get(), params, i), 0) << i;
    }
    SourceParams params = Placement(*source);
    EXPECT_EQ(pipeline.AddSource(source.get(), params, 300), Pipeline::kTooManySources);
    EXPECT_EQ(pipeline.GetLayers().size(), 254u);
}

TEST(Pipeline, AddSourceRefusesImpossiblePlacements)
{
    auto moving = MakeImage(4, 4, false, Distinct);
    auto still = MakeImage(4, 4, true, Distinct);
    // Ordering comparisons with NaN are false, so a check that only asks whether the target lies
    // outside would let it through.
    const double nan = std::nan("");
    // The code tells which rule failed: -1 for the format or source rectangle, -2 for the z-order,
    // -3 for the target, -4 for a format unlike the buffer's. The 3-byte and short-row cases also
    // differ from the buffer's format yet expect -1, so that comparison has to come later.
    const struct {
        const char* what;
        ImageFormat format;
        // The wrapping cases defeat a check of the sum alone: 2 + -2 is 0, which is within the
        // width of 4, and 1 plus the largest int32_t overflows.
        PixelRect source;
        NormalizedRect target;
        int32_t zOrder;
        bool isStill;
        int32_t expected;
    } cases[] = {
        {"3 bytes per pixel", {12, 3, 4, 4}, {0, 0, 4, 4}, {0, 0, 1, 1}, 0, false, -1},
        {"negative x", {16, 4, 4, 4}, {-1, 0, 4, 4}, {0, 0, 1, 1}, 0, false, -1},
        {"zero width", {16, 4, 4, 4}, {0, 0, 0, 4}, {0, 0, 1, 1}, 0, false, -1},
        {"past the right edge", {16, 4, 4, 4}, {1, 0, 4, 4}, {0, 0, 1, 1}, 0, false, -1},
        {"width that wraps", {16, 4, 4, 4}, {2, 0, -2, 4}, {0, 0, 1, 1}, 0, false, -1},
        {"height that wraps", {16, 4, 4, 4}, {0, 1, 4, std::numeric_limits<int32_t>::max()}, {0, 0, 1, 1}, 0,
            false, -1},
        {"rows shorter than the width", {12, 4, 4, 4}, {0, 0, 3, 4}, {0, 0, 1, 1}, 0, false, -1},
        {"watermark z-order for a moving source", {16, 4, 4, 4}, {0, 0, 4, 4}, {0, 0, 1, 1}, -1, false, -2},
        {"target outside the output", {16, 4, 4, 4}, {0, 0, 4, 4}, {1.2, 0, 0.5, 1}, 0, false, -3},
        {"target of no number", {16, 4, 4, 4}, {0, 0, 4, 4}, {nan, 0, 0.5, 1}, 0, false, -3},
        {"format other than the buffer's", {20, 4, 4, 4}, {0, 0, 4, 4}, {0, 0, 1, 1}, 0, false, -4},
        {"still picture at z-order -1", {16, 4, 4, 4}, {0, 0, 4, 4}, {0, 0, 1, 1}, -1, true, 0},
    };
    for (const auto& c : cases) {
        Pipeline pipeline;
        SourceParams params{c.source, c.format, 0, c.target, true};
        EXPECT_EQ(pipeline.AddSource(c.isStill ? still.get() : moving.get(), params, c.zOrder), c.expected)
            << c.what;
        // A refused source must leave no layer behind.
        EXPECT_EQ(pipeline.GetLayers().size(), c.expected == 0 ? 1u : 0u) << c.what;
        if (c.expected == 0) {
            // The placement went in with true; an accepted add writes false back into the caller's
            // struct.
            EXPECT_FALSE(params.pixelExact);
        }
    }
}

TEST(Pipeline, CompileRefusesSourcesTheEnginesCannotAddress)
{
    // Strides are in bytes: 18 is no multiple of the 4-byte pixel, while 131072 / 4 is 32768
    // pixels and 131068 / 4 is 32767, both refused. Two of these images are only 4 pixels wide, so
    // the limit falls on the stride and not the width. Pre-reduction is no way round it, since the
    // reducing step still reads the source rows.
    const struct {
        const char* what;
        ImageFormat format;
        NormalizedRect target;
        const char* text;
    } cases[] = {
        {"unaligned rows", {18, 4, 4, 4}, {0, 0, 1, 1}, "unaligned source buffer"},
        {"rows of 32768 pixels", {131072, 4, 4, 2}, {0, 0, 1, 1},
            "image pixel strides > 32767 not supported"},
        {"rows of 32767 pixels", {131068, 4, 4, 2}, {0, 0, 1, 1},
            "image pixel strides > 32767 not supported"},
        {"rows of 32768 pixels, pre-reduced", {131072, 4, 64, 64}, {0, 0, 0.125, 0.125},
            "image pixel strides > 32767 not supported"},
    };
    for (const auto& c : cases) {
        SimpleImageBuffer source(c.format, false);
        Pipeline pipeline;
        SourceParams params = Placement(source, c.target);
        // AddSource accepts these formats; the refusal comes only from Compile.
        ASSERT_EQ(pipeline.AddSource(&source, params, 0), 0) << c.what;
        EXPECT_EQ(CompileError(pipeline, RgbaFormat(64, 64)), c.text) << c.what;
    }
}

TEST(Pipeline, CompileRefusesAnOutputItCannotDrawInto)
{
    // In turn: 3 bytes per pixel, a stride that 4 does not divide, a stride of 12 that holds 3
    // pixels for a width of 4, and no rows at all. A bad output gives a return code, where a bad
    // source makes Compile throw.
    for (const ImageFormat& format : {ImageFormat{12, 3, 4, 4}, ImageFormat{18, 4, 4, 4},
             ImageFormat{12, 4, 4, 4}, ImageFormat{16, 4, 4, 0}}) {
        Pipeline pipeline;
        EXPECT_EQ(pipeline.Compile(format), Pipeline::kInvalidOutput)
            << format.stride << " " << format.height;
    }
}

TEST(Pipeline, LayerWhoseTargetCannotBeMappedBackIsLeftOut)
{
    auto source = MakeImage(2, 2, false, [](int32_t, int32_t) { return kRed; });
    const double inf = std::numeric_limits<double>::infinity();
    // 0.25 of 4 columns is one column, so spreading the source's 2 columns over it would divide by
    // 1 - 1 = 0.
    const NormalizedRect targets[] = {
        {0.0, 0.0, 0.25, 1.0}, // one output column: its map is singular
        {-1e308, 0.0, inf, 1.0}, // clamps to the whole output, but maps to no number
    };
    for (const NormalizedRect& target : targets) {
        auto output = MakeOutput(4, 4);
        Pipeline pipeline;
        SourceParams params = Placement(*source, target);
        ASSERT_EQ(pipeline.AddSource(source.get(), params, 0), 0);
        ASSERT_EQ(pipeline.Compile(*output->GetFormat()), 0);
        // Leaving a layer out is no failure: Compile and Render return 0, and the layer stays in
        // the list, disabled.
        EXPECT_EQ(pipeline.Render(output.get(), 0), 0);
        EXPECT_EQ(PixelAt(*output, 0, 0), kNothing);
        EXPECT_FALSE(pipeline.GetLayers()[0].enabled);
    }
}

TEST(Pipeline, RenderRefusesAnOutputItCannotWrite)
{
    auto source = MakeImage(4, 4, false, Distinct);
    auto output = MakeOutput(4, 4);
    Pipeline pipeline;
    SourceParams params = Placement(*source);
    pipeline.AddSource(source.get(), params, 0);
    pipeline.Compile(*output->GetFormat());

    // The read lock keeps Render from writing. It has to return at once, because waiting would
    // hang the test: this same thread holds the lock.
    const uint8_t* reading = output->LockRead(*output->GetFormat());
    EXPECT_EQ(pipeline.Render(output.get(), 0), Pipeline::kOutputNotWritable);
    output->Unlock(reading);

    auto smaller = MakeOutput(4, 3);
    EXPECT_EQ(pipeline.Render(smaller.get(), 0), Pipeline::kOutputNotWritable);
    EXPECT_EQ(pipeline.Render(output.get(), 2), Pipeline::kOutputNotWritable);
    // The same output works again, so the refusals left no lock on it.
    EXPECT_EQ(pipeline.Render(output.get(), 0), 0);
}

// One source shown twice in one place, compiled with a limit of 5 ms for an
// unread layer: no pixel shows the layer behind, so no render reads it.
struct TwoLayersInOnePlace {
    TwoLayersInOnePlace()
    {
        pipeline.AddSource(source.get(), front, 0);
        pipeline.AddSource(source.get(), behind, 1);
        pipeline.Compile(*output->GetFormat());
    }

    // Members are built in this order, before the constructor body runs, so the source has to come
    // before the two placements that read it.
    std::unique_ptr<SimpleImageBuffer> source = MakeImage(2, 2, false, Distinct);
    std::unique_ptr<SimpleImageBuffer> output = MakeOutput(2, 2);
    Pipeline pipeline{5};
    SourceParams front = Placement(*source);
    SourceParams behind = Placement(*source);
};

TEST(Pipeline, ReportsALayerThatWasNotReadForTooLong)
{
    TwoLayersInOnePlace scene;
    Pipeline& pipeline = scene.pipeline;
    std::unique_ptr<SimpleImageBuffer>& output = scene.output;
    SleepMs(10);
    // The hidden layer is never read, so its stamp keeps the compile's time.
    EXPECT_EQ(pipeline.Render(output.get(), 0), Pipeline::kStaleLayer);
    // kStaleLayer is a report and not a refusal: the front layer was drawn all the same.
    EXPECT_EQ(PixelAt(*output, 1, 1), Distinct(1, 1));
}

TEST(Pipeline, DrawnElsewhereItStartsFromThePreviousPixels)
{
    // A camera over the left half of a still picture: where only the picture
    // lies nothing is drawn again, and a camera that cannot be read keeps its
    // pixels, in the new buffer too.
    auto camera = MakeImage(2, 2, false, [](int32_t, int32_t) { return kRed; });
    auto picture = MakeImage(4, 2, true, [](int32_t, int32_t) { return kBlue; });
    Pipeline pipeline;
    SourceParams cameraParams = Placement(*camera, {0.0, 0.0, 0.5, 1.0});
    SourceParams pictureParams = Placement(*picture);
    ASSERT_EQ(pipeline.AddSource(camera.get(), cameraParams, 0), 0);
    ASSERT_EQ(pipeline.AddSource(picture.get(), pictureParams, 1), 0);
    auto previous = MakeOutput(4, 2);
    ASSERT_EQ(pipeline.Compile(*previous->GetFormat()), 0);
    ASSERT_EQ(pipeline.Render(previous.get(), 0), 0);
    // Both later renders start from the pixels behind this pointer, so the lock is held until the
    // second is done.
    const uint8_t* held = previous->LockRead(*previous->GetFormat());

    const Rgba stale{9, 9, 9, 9};
    // Fresh buffers, which unlike a fresh output ask for no clear.
    auto next = MakeOutput(4, 2);
    Fill(*next, stale);
    next->ResetNeedsClear();
    Fill(*camera, kWhite);
    // The right half of the new buffer is stale and no clear is pending, so only the held pixels
    // can bring the blue there. The left half is read from the camera, now white.
    ASSERT_EQ(pipeline.Render(next.get(), 0, held), 0);
    EXPECT_EQ(PixelAt(*next, 0, 0), kWhite);
    EXPECT_EQ(PixelAt(*next, 3, 1), kBlue);

    auto unread = MakeOutput(4, 2);
    Fill(*unread, stale);
    unread->ResetNeedsClear();
    // While this write lock is held Render cannot read the camera. It still returns 0 and leaves
    // what the held pixels show: the red of the first render, not the white drawn since.
    uint8_t* writing = camera->LockWrite(*camera->GetFormat());
    ASSERT_EQ(pipeline.Render(unread.get(), 0, held), 0);
    camera->Unlock(writing);
    EXPECT_EQ(PixelAt(*unread, 0, 0), kRed);
    EXPECT_EQ(PixelAt(*unread, 3, 1), kBlue);
    previous->Unlock(held);
}

TEST(Pipeline, RepeatsARenderOnlyWhenItWouldDrawTheSameAgain)
{
    const struct {
        const char* name;
        // What comes between the first render and the repeat.
        std::function<void(Pipeline&, SimpleImageBuffer& camera, SimpleImageBuffer& output)> between;
        int32_t mode;
        bool repeated;
    } cases[] = {
        {"nothing", [](Pipeline&, SimpleImageBuffer&, SimpleImageBuffer&) {}, 0, true},
        {"the other mode", [](Pipeline&, SimpleImageBuffer&, SimpleImageBuffer&) {}, 1, false},
        {"the owner asks for a clear",
            [](Pipeline&, SimpleImageBuffer&, SimpleImageBuffer& output) { output.SetNeedsClear(); }, 0,
            false},
        {"a new colour table",
            [](Pipeline& pipeline, SimpleImageBuffer&, SimpleImageBuffer&) {
                double b = 0.1, c = 0.0, s = 0.0, h = 0.0;
                pipeline.SetColorAdjustment(b, c, s, h);
            },
            0, false},
        {"a render that could not read the camera",
            [](Pipeline& pipeline, SimpleImageBuffer& camera, SimpleImageBuffer& output) {
                // The render under this lock keeps the camera's old pixels, so the output may lag
                // behind the camera, and a repeat would prolong that.
                uint8_t* writing = camera.LockWrite(*camera.GetFormat());
                pipeline.Render(&output, 0);
                camera.Unlock(writing);
            },
            0, false},
        {"a compile",
            [](Pipeline& pipeline, SimpleImageBuffer&, SimpleImageBuffer& output) {
                pipeline.Compile(*output.GetFormat());
            },
            0, false},
    };
    for (const auto& c : cases) {
        CameraUnderWatermark scene;
        EXPECT_FALSE(scene.pipeline.RepeatRender(scene.output.get(), 0)) << c.name << ": before any render";
        ASSERT_EQ(scene.pipeline.Render(scene.output.get(), 0), 0);
        c.between(scene.pipeline, *scene.camera, *scene.output);
        // An empty result means the caller has to render. The first render used mode 0, so a
        // repeat in mode 1 is turned down although nothing else changed.
        const std::optional<uint8_t> repeated = scene.pipeline.RepeatRender(scene.output.get(), c.mode);
        EXPECT_EQ(repeated.has_value(), c.repeated) << c.name;
        if (repeated) {
            EXPECT_EQ(*repeated, Pipeline::kRendered) << c.name;
        }
    }
}

TEST(Pipeline, NeverRepeatsWhatBlendsOverItsOwnOutput)
{
    // A moving picture blended where nothing is written below it, and a crop
    // wash: each render changes the output again.
    auto overlay = MakeImage(2, 2, false, [](int32_t, int32_t) { return Rgba{255, 0, 0, 128}; });
    auto output = MakeOutput(2, 2);
    // Over nothing, red at 128 is stored as 128. A second render would blend onto that and give
    // 128 + 128 * 127 / 255, about 191, so the first result cannot stand for it.
    Pipeline blended;
    SourceParams params = Placement(*overlay);
    ASSERT_EQ(blended.AddSource(overlay.get(), params, -2), 0);
    ASSERT_EQ(blended.Compile(*output->GetFormat()), 0);
    ASSERT_EQ(blended.Render(output.get(), 0), 0);
    EXPECT_FALSE(blended.RepeatRender(output.get(), 0));

    Pipeline washed;
    auto camera = MakeImage(2, 2, false, [](int32_t, int32_t) { return kBlack; });
    SourceParams cameraParams = Placement(*camera);
    ASSERT_EQ(washed.AddSource(camera.get(), cameraParams, 0), 0);
    ASSERT_EQ(washed.Compile(*output->GetFormat()), 0);
    washed.SetCropMask({0, 1});
    ASSERT_EQ(washed.Render(output.get(), 0), 0);
    EXPECT_FALSE(washed.RepeatRender(output.get(), 0));
}

TEST(Pipeline, ARepeatCountsAsAReadOfTheLayersItShows)
{
    TwoLayersInOnePlace scene;
    Pipeline& pipeline = scene.pipeline;
    std::unique_ptr<SimpleImageBuffer>& output = scene.output;
    SleepMs(10);
    ASSERT_EQ(pipeline.Render(output.get(), 0), Pipeline::kStaleLayer);
    SleepMs(10);
    const Stopwatch beforeRepeat;
    // The layer behind is still unread, so the repeat returns the same code as the render.
    EXPECT_EQ(pipeline.RepeatRender(output.get(), 0), std::optional<uint8_t>(Pipeline::kStaleLayer));
    const std::vector<PipelineLayer> layers = pipeline.GetLayers();
    ASSERT_EQ(layers.size(), 2u);
    // Read again by the repeat, whatever the machine's load made of the waits.
    const int32_t sinceFront = layers[0].stamp.ElapsedMs();
    EXPECT_LE(sinceFront, beforeRepeat.ElapsedMs());
    // Neither the render nor the repeat touched this stamp, so both waits of 10 ms count.
    EXPECT_GE(layers[1].stamp.ElapsedMs(), 20);
}

TEST(Pipeline, EachCopyUnderAStillIsBlendedOnce)
{
    // Two cameras side by side, each under a half-transparent still of its
    // own: drawn together where the copies and blends pair up, and as apart.
    auto left = MakeImage(8, 4, false, [](int32_t, int32_t) { return kBlack; });
    auto right = MakeImage(8, 4, false, [](int32_t, int32_t) { return kWhite; });
    auto overLeft = MakeImage(8, 4, true, [](int32_t, int32_t) { return Rgba{255, 255, 255, 128}; });
    auto overRight = MakeImage(8, 4, true, [](int32_t, int32_t) { return Rgba{0, 0, 0, 128}; });
    auto output = MakeOutput(16, 4);
    Pipeline pipeline;
    SourceParams leftParams = Placement(*left, {0.0, 0.0, 0.5, 1.0});
    SourceParams rightParams = Placement(*right, {0.5, 0.0, 0.5, 1.0});
    SourceParams overLeftParams = Placement(*overLeft, {0.0, 0.0, 0.5, 1.0});
    SourceParams overRightParams = Placement(*overRight, {0.5, 0.0, 0.5, 1.0});
    ASSERT_EQ(pipeline.AddSource(left.get(), leftParams, 0), 0);
    ASSERT_EQ(pipeline.AddSource(right.get(), rightParams, 1), 0);
    ASSERT_EQ(pipeline.AddSource(overLeft.get(), overLeftParams, -1), 0);
    ASSERT_EQ(pipeline.AddSource(overRight.get(), overRightParams, -2), 0);
    ASSERT_EQ(pipeline.Compile(*output->GetFormat()), 0);
    // Only the first render clears, and a mistake in the later ones would build up. A blend
    // without a fresh copy below would turn the left 128 into about 191 and the right 127 into 127
    // * 127 / 255, about 63.
    for (int render = 0; render < 3; ++render) {
        ASSERT_EQ(pipeline.Render(output.get(), 0), 0);
        // White at 128 over black, black at 128 over white.
        EXPECT_EQ(PixelAt(*output, 3, 2), (Rgba{128, 128, 128, 255})) << render;
        EXPECT_EQ(PixelAt(*output, 12, 2), (Rgba{127, 127, 127, 255})) << render;
    }
}

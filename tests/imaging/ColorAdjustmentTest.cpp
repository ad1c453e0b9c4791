/*
 * Checks how brightness, contrast, saturation and hue recolour a composed picture. A row of source
 * pixels is drawn unscaled into the left half of an output, so the expected colours can be written
 * down pixel by pixel, while the right half shows what happens where no source lies. Tests set the
 * adjustment, render, and read pixels back; some write a marker into the uncovered half between
 * two renders, to tell a full redraw from a partial one.
 */
#include "imaging/Pipeline.h"

#include "CompositorImages.h"

#include <gtest/gtest.h>

#include <cmath>

#include <vector>

using namespace KETA;
using namespace qvxtest;

namespace {

struct Settings {
    double brightness = 0.0;
    double contrast = 0.0;
    double saturation = 0.0;
    double hue = 0.0;
};

// At least two columns, since a target one pixel wide cannot be mapped back.
std::vector<Rgba> AtLeastTwo(std::vector<Rgba> pixels)
{
    // A lone pixel is doubled, so column 0 still holds the colour the test gave.
    if (pixels.size() == 1)
        pixels.push_back(pixels[0]);
    return pixels;
}

// A row of pixels composed 1 : 1 into the left half of an output twice as
// wide (the right half is covered by no source).
class Composition {
public:
    explicit Composition(const std::vector<Rgba>& given)
        : pixels(AtLeastTwo(given))
        , width(static_cast<int32_t>(pixels.size()))
        , source(MakeImage(
              width, 2, false, [this](int32_t x, int32_t) { return pixels[static_cast<size_t>(x)]; }))
        , output(MakeOutput(2 * width, 2))
    {
        // The target is given in fractions of the output: half of 2 x width columns is width
        // columns, so source pixels map to output pixels without scaling.
        SourceParams params = Placement(*source, {0.0, 0.0, 0.5, 1.0});
        pipeline.AddSource(source.get(), params, 0);
        pipeline.Compile(*output->GetFormat());
    }

    // The settings come in by value, because SetColorAdjustment writes clamped values back into
    // its arguments.
    void Adjust(Settings s) { pipeline.SetColorAdjustment(s.brightness, s.contrast, s.saturation, s.hue); }
    void Render() { ASSERT_EQ(pipeline.Render(output.get(), 0), 0); }
    Rgba At(int32_t x) { return PixelAt(*output, x, 1); }
    void Mark(int32_t x, Rgba p) { SetPixel(*output, x, 1, p); }
    // The first column no source covers.
    int32_t Uncovered() const { return width; }

    // The public members come first because members are initialised in order of declaration, and
    // the source image is made from both pixels and width.
    const std::vector<Rgba> pixels;
    const int32_t width;

private:
    std::unique_ptr<SimpleImageBuffer> source;
    std::unique_ptr<SimpleImageBuffer> output;
    Pipeline pipeline;
};

} // namespace

TEST(ColorAdjustment, SettingsRecolourCoveredPixels)
{
    // Brightness adds its share of 255: 0.1 gives 25.5, cut to 25, so 100 becomes 125. At alpha
    // 128 black would also turn to 25, and the uncovered share of that, 25 x 127 / 255 or about
    // 12, is taken off again: 125 - 12 = 113.
    const struct {
        const char* what;
        Settings settings;
        std::vector<Rgba> in;
        std::vector<Rgba> out;
    } cases[] = {
        {"brightness 0.1 adds 25; transparent black stays", {0.1, 0, 0, 0},
            {{100, 150, 200, 255}, {0, 0, 0, 0}, {250, 0, 9, 255}},
            {{125, 175, 225, 255}, {0, 0, 0, 0}, {255, 25, 34, 255}}},
        {"saturation -1 gives the largest channel", {0, 0, -1, 0}, {{10, 200, 30, 255}, {90, 20, 40, 255}},
            {{200, 200, 200, 255}, {90, 90, 90, 255}}},
        {"contrast 0.5 keeps mid grey and spreads the rest", {0, 0.5, 0, 0},
            {{128, 128, 128, 255}, {200, 50, 0, 255}}, {{128, 128, 128, 255}, {255, 0, 0, 255}}},
        {"a semi-transparent pixel loses its share of the adjusted black", {0.1, 0, 0, 0},
            {{100, 150, 200, 128}}, {{113, 163, 213, 128}}},
        {"a channel below its correction floors at 0 and keeps the others", {0.5, 0, 0, 1.0},
            {{255, 0, 0, 128}}, {{0, 192, 192, 128}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Composition composition(c.in);
        composition.Adjust(c.settings);
        composition.Render();
        for (size_t x = 0; x < c.out.size(); ++x)
            EXPECT_EQ(composition.At(static_cast<int32_t>(x)), c.out[x]) << x;
    }
}

TEST(ColorAdjustment, HalfTurnOfHueMovesRedToCyan)
{
    Composition composition({kRed});
    composition.Adjust({0, 0, 0, 1.0});
    composition.Render();
    const Rgba p = composition.At(0);
    // Half a turn about the grey axis takes a channel to twice the mean minus itself. The mean of
    // 255, 0, 0 is 85, so red would be -85 and stops at 0, while green and blue become 170.
    EXPECT_EQ(p.r, 0);
    EXPECT_NEAR(p.g, 170, 1);
    EXPECT_NEAR(p.b, 170, 1);
    EXPECT_EQ(p.a, 255);
}

TEST(ColorAdjustment, ValuesAreClampedInTheCallersVariables)
{
    Pipeline pipeline;
    // One value above the range, one inside, one below, and a NaN, which compares false with both
    // limits and so needs a case of its own; it becomes 0.
    double brightness = 2.5, contrast = 0.0, saturation = -7.0, hue = std::nan("");
    pipeline.SetColorAdjustment(brightness, contrast, saturation, hue);
    EXPECT_EQ(brightness, 1.0);
    EXPECT_EQ(contrast, 0.0);
    EXPECT_EQ(saturation, -1.0);
    EXPECT_EQ(hue, 0.0);
}

TEST(ColorAdjustment, OnlyAChangeRedrawsEverything)
{
    const Rgba marker{1, 2, 3, 4};
    const Rgba grey{100, 100, 100, 255};
    // A redraw of everything clears the uncovered column, so the marker there turns to nothing; a
    // partial render leaves it. The covered pixel is composed from the source again, so the same
    // 0.1 twice gives 125 and not 150, and 0.2 gives 100 + 51 = 151.
    const struct {
        const char* what;
        bool firstIsSet;
        Settings first;
        Settings second;
        bool redrawn;
        Rgba covered; // after the second render
    } cases[] = {
        {"zeros without a table", false, {}, {}, false, grey},
        {"the same values again", true, {0.1, 0, 0, 0}, {0.1, 0, 0, 0}, false, {125, 125, 125, 255}},
        {"other values", true, {0.1, 0, 0, 0}, {0.2, 0, 0, 0}, true, {151, 151, 151, 255}},
        {"back to zeros", true, {0.1, 0, 0, 0}, {}, true, grey},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Composition composition({grey});
        // Without this call the pipeline renders first with no adjustment ever set, which must
        // equal zeros set later.
        if (c.firstIsSet)
            composition.Adjust(c.first);
        composition.Render();
        composition.Mark(composition.Uncovered(), marker);
        composition.Adjust(c.second);
        composition.Render();
        EXPECT_EQ(composition.At(composition.Uncovered()), c.redrawn ? kNothing : marker);
        EXPECT_EQ(composition.At(0), c.covered);
    }
}

TEST(ColorAdjustment, PixelsNoSourceCoversAreNeverRecoloured)
{
    Composition composition({{100, 100, 100, 255}});
    composition.Adjust({0.1, 0, 0, 0});
    composition.Render();
    // The mark has the source's own colour, so a colour pass that ran over the whole output would
    // turn it into 125 as well.
    composition.Mark(composition.Uncovered(), {100, 100, 100, 255});
    composition.Render();
    composition.Render();
    EXPECT_EQ(composition.At(composition.Uncovered()), (Rgba{100, 100, 100, 255}));
    EXPECT_EQ(composition.At(0), (Rgba{125, 125, 125, 255}));
}

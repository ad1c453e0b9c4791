/*
 * Checks the maths that places a source picture in a window: rounding, turning and mirroring
 * transforms, their inverses, and cutting a source down to the part a window shows. Sources are
 * measured in pixels, targets and windows in fractions of the whole. Clipping has to change both
 * rectangles together, so its tests compare the pixel part and the target part of the same result.
 */
#include "imaging/Geometry.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace KETA;

namespace {

// The whole picture is the source, as tightly packed 4-byte pixels. pixelExact is set so that a
// clip that lost it would show.
SourceParams Placed(int32_t width, int32_t height, NormalizedRect target, int32_t orientation = 0)
{
    SourceParams params;
    params.format = {4 * width, 4, width, height};
    params.source = {0, 0, width, height};
    params.orientation = orientation;
    params.target = target;
    params.pixelExact = true;
    return params;
}

void ExpectRect(const NormalizedRect& actual, const NormalizedRect& expected)
{
    EXPECT_DOUBLE_EQ(actual.x, expected.x);
    EXPECT_DOUBLE_EQ(actual.y, expected.y);
    EXPECT_DOUBLE_EQ(actual.width, expected.width);
    EXPECT_DOUBLE_EQ(actual.height, expected.height);
}

} // namespace

TEST(Geometry, NintRoundsHalvesAwayFromZero)
{
    EXPECT_EQ(Nint(2.5), 3.0);
    EXPECT_EQ(Nint(-2.5), -3.0);
    EXPECT_EQ(Nint(2.49), 2.0);
}

TEST(Geometry, OrientationTransformTurnsAndFitsTheBox)
{
    // A 4 x 2 box onto the target box (10, 20)-(12, 28), quarter turn clockwise:
    // the top-left corner lands top-right, the bottom-left one top-left.
    const AffineTransform t = GetOrientationTransform(1, {0, 0, 4, 2}, {10, 20, 12, 28});
    // Three corners not on one line settle an affine map completely. Here x becomes 12 - y and y
    // becomes 20 + 2x, so (4, 2) lands on (10, 28).
    const Point corners[] = {{0, 0}, {0, 2}, {4, 2}};
    const std::vector<Point> mapped = TransformPoints(t, corners);
    EXPECT_DOUBLE_EQ(mapped[0].x, 12);
    EXPECT_DOUBLE_EQ(mapped[0].y, 20);
    EXPECT_DOUBLE_EQ(mapped[1].x, 10);
    EXPECT_DOUBLE_EQ(mapped[1].y, 20);
    EXPECT_DOUBLE_EQ(mapped[2].x, 10);
    EXPECT_DOUBLE_EQ(mapped[2].y, 28);
}

TEST(Geometry, UnknownOrientationCodesActAsZero)
{
    const AffineTransform plain = GetOrientationTransform(0, {0, 0, 4, 2}, {0, 0, 8, 4});
    for (int32_t code : {8, -1, 100})
        EXPECT_TRUE(GetOrientationTransform(code, {0, 0, 4, 2}, {0, 0, 8, 4}) == plain) << code;
}

TEST(Geometry, InvertRefusesSingularMaps)
{
    AffineTransform inverse;
    AffineTransform flat;
    flat.a = 0.0; // every x lands on one column
    EXPECT_FALSE(InvertTransform(flat, inverse));
    AffineTransform scaled;
    scaled.a = 2.0;
    scaled.tx = 4.0;
    ASSERT_TRUE(InvertTransform(scaled, inverse));
    // The map doubles x and adds 4, so going back from 8 gives (8 - 4) / 2 = 2.
    EXPECT_DOUBLE_EQ(TransformPoint(inverse, {8.0, 3.0}).x, 2.0);
}

TEST(Geometry, TransformRectStartsAtTheSmallerCorner)
{
    const SourceParams mirrored = Placed(4, 4, {0.0, 0.0, 1.0, 1.0}, 4);
    // Mirroring sends x = 0 to 1.0 and x = 2 to 0.5, so the corners swap sides; the result must
    // start at 0.5 with a positive width.
    ExpectRect(TransformRect(GetSourceTransform(mirrored), {0, 0, 2, 4}), {0.5, 0.0, 0.5, 1.0});
}

TEST(Geometry, ClipToWindowKeepsThePartTheWindowShows)
{
    const SourceParams clipped = ClipSourceToWindow(Placed(4, 4, {0, 0, 1, 1}), {0.5, 0.5, 0.5, 0.5});
    EXPECT_EQ(clipped.source, (PixelRect{2, 2, 2, 2}));
    ExpectRect(clipped.target, {0.5, 0.5, 0.5, 0.5});
    EXPECT_TRUE(clipped.pixelExact);
}

TEST(Geometry, ClipToWindowFollowsTheTurn)
{
    // Turned a quarter clockwise, the source's bottom row lies at the left edge.
    const SourceParams clipped = ClipSourceToWindow(Placed(4, 2, {0, 0, 1, 1}, 1), {0.0, 0.0, 0.5, 1.0});
    // The turned picture's x is 1 - y / 2, so the window's left half, 0 to 0.5, shows y from 1 to
    // 2: one row, at full width.
    EXPECT_EQ(clipped.source, (PixelRect{0, 1, 4, 1}));
    ExpectRect(clipped.target, {0.0, 0.0, 0.5, 1.0});
}

TEST(Geometry, ClipToWindowLeavesParamsWhenNothingIsShown)
{
    const SourceParams left = Placed(4, 4, {0.0, 0.0, 0.5, 1.0});
    // The source fills only the left half, so a window from 0.75 on misses it. NaN makes every
    // ordered comparison false, so a width <= 0 test alone would let it through.
    const struct {
        const char* what;
        NormalizedRect window;
    } cases[] = {
        {"zero width", {0.2, 0.2, 0.0, 0.5}},
        {"negative area", {0.2, 0.2, -0.1, 0.5}},
        {"beside the source", {0.75, 0.0, 0.25, 1.0}},
        {"not a number", {0.2, 0.2, std::nan(""), 0.5}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ClipSourceToWindow(left, c.window), left) << c.what;
}

// Placement geometry shared by the compositor, the scenes and the commands:
// affine maps between source pixels and output positions, orientation codes,
// and cutting a placed source down to a window of the output.
#pragma once

#include "imaging/SourceParams.h"

#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace KETA {

struct Point {
    double x = 0.0;
    double y = 0.0;
};

// Maps (x, y) to (tx + a*x + b*y, ty + c*x + d*y).
struct AffineTransform {
    double tx = 0.0;
    double ty = 0.0;
    double a = 1.0;
    double b = 0.0;
    double c = 0.0;
    double d = 1.0;

    friend bool operator==(const AffineTransform&, const AffineTransform&) = default;
};

// A box given by its corners (left, top, right, bottom).
struct Corners {
    double left = 0.0;
    double top = 0.0;
    double right = 0.0;
    double bottom = 0.0;
};

// Nearest integer, halves away from zero (as a double, so no range is lost).
double Nint(double value);
// `v` clamped to 0 .. limit and truncated; NaN counts as 0. Never converts a
// value that does not fit.
int64_t ClampToInteger(double v, int64_t limit);
// Area of `rect` after each of its edges is clamped to 0 to 1; NaN for
// non-numbers, so `!(ClampedArea(r) > 0)` refuses those too.
double ClampedArea(const NormalizedRect& rect);
// No value is infinite or NaN.
bool AllFinite(std::initializer_list<double> values);
// The whole of the source's buffer, in source pixels.
PixelRect WholeFrame(const SourceParams& params);

// Turns and mirrors by `code`, then scales and moves the source box onto the
// target box.
AffineTransform GetOrientationTransform(int32_t code, const Corners& source, const Corners& target);
// From source pixels to output fractions.
AffineTransform GetSourceTransform(const SourceParams& params);
// The inverse map; false (and `inverse` untouched) when the map is singular or
// its inverse is not finite.
bool InvertTransform(const AffineTransform& transform, AffineTransform& inverse);

inline Point TransformPoint(const AffineTransform& t, Point p)
{
    return {t.tx + t.a * p.x + t.b * p.y, t.ty + t.c * p.x + t.d * p.y};
}
std::vector<Point> TransformPoints(const AffineTransform& transform, std::span<const Point> points);
// Maps the corners (x, y) and (x + width, y + height); the result starts at the
// smaller coordinates.
NormalizedRect TransformRect(const AffineTransform& transform, const PixelRect& rect);

// The part of a placed source that `window` (output fractions) shows: a new
// source rectangle and where it lands. `params` unchanged when the window is
// empty or nothing of the source would be visible.
SourceParams ClipSourceToWindow(const SourceParams& params, const NormalizedRect& window);

} // namespace KETA

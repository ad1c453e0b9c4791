/*
 * Computes where source pixels land in the output, and the way back. GetSourceTransform feeds a
 * placed source's box into GetOrientationTransform, which turns the box, measures it, then scales
 * and shifts it onto the target. ClipSourceToWindow runs that map backwards through
 * InvertTransform to find the source pixels behind a window, rounds them, and sends them forwards
 * again for the new target. Nothing here keeps state between calls.
 */
#include "imaging/Geometry.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace KETA {

namespace {

struct OrientationMatrix {
    int s;
    int cos;
    int sin;
};

OrientationMatrix MatrixOf(int32_t code)
{
    if (code < 1 || code > 7)
        code = 0;
    static constexpr std::array<int, 4> kCos{1, 0, -1, 0};
    static constexpr std::array<int, 4> kSin{0, 1, 0, -1};
    // The low two bits count quarter turns; the bit of value 4 mirrors x before the turn. Code 5
    // gives s = -1, cos = 0, sin = 1, so Turn sends (x, y) to (-y, -x).
    const int turns = code & 3;
    return {(code & 4) != 0 ? -1 : 1, kCos[turns], kSin[turns]};
}

Point Turn(const OrientationMatrix& m, double x, double y)
{
    return {m.s * m.cos * x - m.sin * y, m.s * m.sin * x + m.cos * y};
}

double Scale(double targetFrom, double targetTo, double from, double to)
{
    // Equal ends, such as the pixel centres of a source one pixel wide, would divide by zero.
    if (from == to)
        return targetFrom - targetTo;
    return (targetFrom - targetTo) / (from - to);
}

bool IsFinite(const Point& p)
{
    return std::isfinite(p.x) && std::isfinite(p.y);
}

} // namespace

int64_t ClampToInteger(double v, int64_t limit)
{
    if (!(v > 0.0))
        return 0;
    if (v >= static_cast<double>(limit))
        return limit;
    return static_cast<int64_t>(v);
}

double ClampedArea(const NormalizedRect& r)
{
    const double x0 = std::clamp(r.x, 0.0, 1.0);
    const double x1 = std::clamp(r.x + r.width, 0.0, 1.0);
    const double y0 = std::clamp(r.y, 0.0, 1.0);
    const double y1 = std::clamp(r.y + r.height, 0.0, 1.0);
    return (x1 - x0) * (y1 - y0);
}

bool AllFinite(std::initializer_list<double> values)
{
    return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

PixelRect WholeFrame(const SourceParams& params)
{
    return {0, 0, params.format.width, params.format.height};
}

double Nint(double value)
{
    return std::round(value);
}

AffineTransform GetOrientationTransform(int32_t code, const Corners& source, const Corners& target)
{
    const OrientationMatrix m = MatrixOf(code);
    const std::array<Point, 4> corners{
        Turn(m, source.left, source.top),
        Turn(m, source.right, source.top),
        Turn(m, source.right, source.bottom),
        Turn(m, source.left, source.bottom),
    };
    // Quarter turns keep the box axis-aligned, so one corner holds both minima
    // and the opposite one both maxima.
    Point mn = corners[0];
    Point mx = corners[0];
    for (const Point& p : corners) {
        mn = {std::min(mn.x, p.x), std::min(mn.y, p.y)};
        mx = {std::max(mx.x, p.x), std::max(mx.y, p.y)};
    }
    const double sx = Scale(target.left, target.right, mn.x, mx.x);
    const double sy = Scale(target.top, target.bottom, mn.y, mx.y);
    AffineTransform t;
    // The shift puts the turned minimum on the target's left and top. Scaling acts after the turn,
    // so sx multiplies the x row and sy the y row. Code 1 with a source of 0 to 4 by 0 to 2 and a
    // target of 0 to 1 turns to x -2 to 0 and y 0 to 4; sx = 0.5 and sy = 0.25, which gives (1 -
    // 0.5y, 0.25x).
    t.tx = target.left - mn.x * sx;
    t.ty = target.top - mn.y * sy;
    t.a = m.s * m.cos * sx;
    t.b = -m.sin * sx;
    t.c = m.s * m.sin * sy;
    t.d = m.cos * sy;
    return t;
}

AffineTransform GetSourceTransform(const SourceParams& params)
{
    const PixelRect& s = params.source;
    const NormalizedRect& t = params.target;
    const Corners source{static_cast<double>(s.x), static_cast<double>(s.y),
        static_cast<double>(s.x) + s.width, static_cast<double>(s.y) + s.height};
    const Corners target{t.x, t.y, t.x + t.width, t.y + t.height};
    return GetOrientationTransform(params.orientation, source, target);
}

bool InvertTransform(const AffineTransform& m, AffineTransform& inverse)
{
    const double det = m.a * m.d - m.b * m.c;
    if (det == 0.0 || !std::isfinite(det))
        return false;
    AffineTransform r;
    r.a = m.d / det;
    r.b = -m.b / det;
    r.c = -m.c / det;
    r.d = m.a / det;
    // The old shift goes back through the inverted linear part: x to 2x + 6 becomes x to 0.5x - 3.
    r.tx = -(r.a * m.tx + r.b * m.ty);
    r.ty = -(r.c * m.tx + r.d * m.ty);
    if (!AllFinite({r.tx, r.ty, r.a, r.b, r.c, r.d}))
        return false;
    inverse = r;
    return true;
}

std::vector<Point> TransformPoints(const AffineTransform& transform, std::span<const Point> points)
{
    std::vector<Point> mapped;
    mapped.reserve(points.size());
    for (const Point& p : points)
        mapped.push_back(TransformPoint(transform, p));
    return mapped;
}

NormalizedRect TransformRect(const AffineTransform& transform, const PixelRect& rect)
{
    // Two opposite corners are enough only because quarter turns and mirrors keep edges
    // axis-aligned; min and abs put the corners of a mirrored map back in order.
    const Point p0 = TransformPoint(transform, {static_cast<double>(rect.x), static_cast<double>(rect.y)});
    const Point p1 = TransformPoint(
        transform, {static_cast<double>(rect.x) + rect.width, static_cast<double>(rect.y) + rect.height});
    return {std::min(p0.x, p1.x), std::min(p0.y, p1.y), std::abs(p1.x - p0.x), std::abs(p1.y - p0.y)};
}

SourceParams ClipSourceToWindow(const SourceParams& params, const NormalizedRect& window)
{
    if (!(window.width * window.height > 0.0))
        return params;
    const AffineTransform toOutput = GetSourceTransform(params);
    AffineTransform toSource;
    if (!InvertTransform(toOutput, toSource))
        return params;
    const Point p0 = TransformPoint(toSource, {window.x, window.y});
    const Point p1 = TransformPoint(toSource, {window.x + window.width, window.y + window.height});
    if (!IsFinite(p0) || !IsFinite(p1))
        return params;

    // Bounds stay doubles until they are known to lie inside the format.
    const double left = std::max(Nint(std::min(p0.x, p1.x)), 0.0);
    const double right = std::min(Nint(std::max(p0.x, p1.x)), static_cast<double>(params.format.width));
    const double top = std::max(Nint(std::min(p0.y, p1.y)), 0.0);
    const double bottom = std::min(Nint(std::max(p0.y, p1.y)), static_cast<double>(params.format.height));
    // A window beside the source leaves nothing to show (not a negative rectangle).
    if (!(right > left && bottom > top))
        return params;

    const PixelRect source{static_cast<int32_t>(left), static_cast<int32_t>(top),
        static_cast<int32_t>(right - left), static_cast<int32_t>(bottom - top)};
    // Taken from the rounded pixels rather than from the window, so the picture keeps its scale.
    // 100 pixels shown over 0 to 1 with a window from 0.253 to 0.5 give pixels 25 to 50 and a
    // target from 0.25 to 0.5.
    const NormalizedRect target = TransformRect(toOutput, source);
    if (!(ClampedArea(target) > 0.0))
        return params;
    SourceParams clipped = params;
    clipped.source = source;
    clipped.target = target;
    return clipped;
}

} // namespace KETA

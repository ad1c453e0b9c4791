/*
 * Renders a scene pixel by pixel in two phases. The constructor runs Plan, which turns each
 * layer's placement into a map from output to source, sets up a reduction for strongly shrunk
 * layers, and records the samples to draw for each covered pixel. Render then refreshes
 * reductions, draws the planned samples with any colour table applied, and washes the crop mask
 * last. The plan holds positions and weights but no scene bytes, so Render needs images in the
 * same order, with the same sizes and strides. SetColorAdjustment reaches Render through the table
 * and firstRender, which forces a full redraw.
 */
#include "ReferenceCompositor.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

namespace qvxtest {

namespace {

// (x, y) -> (tx + a x + b y, ty + c x + d y)
struct Affine {
    double tx = 0, ty = 0, a = 1, b = 0, c = 0, d = 1;
};

// Edges are pixel centres and both ends are included: four columns from 0 have left 0 and right 3.
struct Box {
    double left = 0, top = 0, right = 0, bottom = 0;
};

// Maps `from` onto `to`: turns the corners about the origin, takes their bounds, then scales and
// shifts those bounds onto the target. The low two bits count quarter turns, and bit 4 mirrors x
// before the turn. Code 1 with a 4 x 2 source and a 2 x 4 target gives X = 1 - y, Y = x, so the
// top left pixel lands top right.
Affine Orient(int32_t code, const Box& from, const Box& to)
{
    if (code < 1 || code > 7)
        code = 0;
    const double s = (code & 4) ? -1.0 : 1.0;
    // Whole-number tables keep the turns exact; std::cos of a quarter turn would leave a tiny
    // remainder.
    static constexpr double kCos[4] = {1, 0, -1, 0};
    static constexpr double kSin[4] = {0, 1, 0, -1};
    const double cs = kCos[code & 3];
    const double sn = kSin[code & 3];
    const double xs[4] = {from.left, from.right, from.right, from.left};
    const double ys[4] = {from.top, from.top, from.bottom, from.bottom};
    double minX = 0, minY = 0, maxX = 0, maxY = 0;
    for (int i = 0; i < 4; ++i) {
        const double mx = s * cs * xs[i] - sn * ys[i];
        const double my = s * sn * xs[i] + cs * ys[i];
        minX = i == 0 ? mx : std::min(minX, mx);
        maxX = i == 0 ? mx : std::max(maxX, mx);
        minY = i == 0 ? my : std::min(minY, my);
        maxY = i == 0 ? my : std::max(maxY, my);
    }
    // A single row or column has no extent to divide by, so the scale falls back to the negated
    // target extent. If that is zero too, the determinant is zero and Invert returns nothing.
    const double sx = minX == maxX ? to.left - to.right : (to.left - to.right) / (minX - maxX);
    const double sy = minY == maxY ? to.top - to.bottom : (to.top - to.bottom) / (minY - maxY);
    return {to.left - minX * sx, to.top - minY * sy, s * cs * sx, -sn * sx, s * sn * sy, cs * sy};
}

std::optional<Affine> Invert(const Affine& m)
{
    const double det = m.a * m.d - m.b * m.c;
    if (det == 0.0 || !std::isfinite(det))
        return std::nullopt;
    Affine inv;
    inv.a = m.d / det;
    inv.b = -m.b / det;
    inv.c = -m.c / det;
    inv.d = m.a / det;
    inv.tx = -(inv.a * m.tx + inv.b * m.ty);
    inv.ty = -(inv.c * m.tx + inv.d * m.ty);
    // A tiny but nonzero determinant can still overflow the quotients, so the results are checked
    // as well.
    for (double v : {inv.tx, inv.ty, inv.a, inv.b, inv.c, inv.d}) {
        if (!std::isfinite(v))
            return std::nullopt;
    }
    return inv;
}

double Nint(double v)
{
    // Halves go away from zero: 2.5 becomes 3 and -2.5 becomes -3.
    return std::round(v);
}

int64_t ClampCoverage(double v, int32_t limit)
{
    // Clamping before the cast keeps far-off placements within the integer's range.
    return static_cast<int64_t>(std::clamp(v, 0.0, static_cast<double>(limit)));
}

// Weight of the lower tap along one axis; 256 for points beyond either edge.
int32_t AxisWeight(int32_t lower, double p)
{
    // At p 3.25 with lower tap 3 the weight is 192. Past an edge the lower tap was clamped, which
    // pushes w out of 0 .. 256: p -0.5 with tap 0 gives 384, hence 256.
    const double w = (lower + 1 - p) * 256;
    if (w < 0 || w > 256)
        return 256;
    return static_cast<int32_t>(w);
}

} // namespace

ReferenceCompositor::ReferenceCompositor(const RefScene& scene)
    : width(scene.width)
    , height(scene.height)
    , stride(scene.stride)
    , background(scene.background)
    , cropMask(scene.cropMask)
{
    // Runs after the initialisers because it reads width, height and stride from the members.
    Plan(scene);
}

void ReferenceCompositor::Plan(const RefScene& scene)
{
    struct Mapped {
        bool usable = false;
        Affine toSource;
        int64_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    };
    std::vector<Mapped> maps(scene.layers.size());
    sources.resize(scene.layers.size());

    for (size_t i = 0; i < scene.layers.size(); ++i) {
        const RefLayer& layer = scene.layers[i];
        const RefImage& image = scene.images[layer.image];
        LayerSource& source = sources[i];
        source = {false, layer.image, image.width, image.height, image.stride, image.isStatic, layer.blend,
            layer.pixelExact, layer.zOrder};

        const RefTarget& t = scene.layers[i].target;
        // For width 100, x 0.25 and width 0.5 the box spans columns 25 to 74, the last one
        // included.
        const Box targetBox{Nint(width * t.x), Nint(height * t.y), Nint(width * (t.x + t.width) - 1),
            Nint(height * (t.y + t.height) - 1)};
        const RefRect& r = layer.source;
        const Box sourceBox{static_cast<double>(r.x), static_cast<double>(r.y),
            static_cast<double>(r.x + r.width - 1), static_cast<double>(r.y + r.height - 1)};
        Affine m = Orient(layer.orientation, sourceBox, targetBox);
        std::optional<Affine> toSource = Invert(m);
        // Whole coefficients make a pixel-exact layer step through the source in whole pixels,
        // free of rounding noise from the division.
        if (toSource && layer.pixelExact) {
            for (double* v :
                {&toSource->tx, &toSource->ty, &toSource->a, &toSource->b, &toSource->c, &toSource->d})
                *v = Nint(*v);
        }

        // The root of the determinant is the mean linear scale, so reduction starts below a
        // quarter. Shrinking 96 x 96 to 12 x 12 gives about 0.23, hence k 2 and blocks of 4,
        // leaving a scale of about 0.46. The cap of 4 limits blocks to 16.
        const double shrink = 2 * std::sqrt(std::abs(m.a * m.d - m.b * m.c));
        if (toSource && shrink < 0.5) {
            const int32_t k = std::min(static_cast<int32_t>(std::floor(-std::log2(shrink))), 4);
            const int32_t f = 1 << k;
            Reduction reduction;
            reduction.image = layer.image;
            reduction.isStatic = image.isStatic;
            reduction.width = (r.width + f - 1) / f;
            reduction.height = (r.height + f - 1) / f;
            const Box reducedBox{0, 0, Nint(reduction.width - 1.0), Nint(reduction.height - 1.0)};
            // The map cannot be inverted when the reduction has one row or column, for instance
            // from a source 4 wide with f 4; construction then throws.
            const std::optional<Affine> toUnreduced = Invert(Orient(0, sourceBox, reducedBox));
            if (!toUnreduced)
                throw std::invalid_argument("reduction of a single row or column");
            for (int32_t y = 0; y < reduction.height; ++y) {
                for (int32_t x = 0; x < reduction.width; ++x) {
                    const double sx = toUnreduced->tx + toUnreduced->a * x + toUnreduced->b * y;
                    const double sy = toUnreduced->ty + toUnreduced->c * x + toUnreduced->d * y;
                    const auto fx = static_cast<int64_t>(std::floor(sx));
                    const auto fy = static_cast<int64_t>(std::floor(sy));
                    // Blocks snap to multiples of f counted from the image's origin, not the
                    // source rectangle's. With width 50 and f 4, reduced column 1 maps to 4.08 and
                    // takes [4, 8), while the last takes [48, 50). The clamps keep each block
                    // non-empty, which the division in Reduce depends on.
                    const int64_t bx = std::clamp<int64_t>(fx - fx % f, 0, image.width - 1);
                    const int64_t by = std::clamp<int64_t>(fy - fy % f, 0, image.height - 1);
                    reduction.blocks.push_back({static_cast<int32_t>(bx), static_cast<int32_t>(by),
                        static_cast<int32_t>(std::clamp<int64_t>(bx + f, 0, image.width)),
                        static_cast<int32_t>(std::clamp<int64_t>(by + f, 0, image.height))});
                }
            }
            reduction.bytes.assign(static_cast<size_t>(reduction.width) * reduction.height * 4, 0);
            // From here the layer samples the reduction, so index, size and stride must change
            // together with the flag.
            source.reduced = true;
            source.index = reductions.size();
            source.width = reduction.width;
            source.height = reduction.height;
            source.stride = 4 * reduction.width;
            reductions.push_back(std::move(reduction));

            // The first map led to the full image, so it is rebuilt against the reduced one with
            // the same target.
            const Box reducedSource{0, 0, source.width - 1.0, source.height - 1.0};
            m = Orient(layer.orientation, reducedSource, targetBox);
            toSource = Invert(m);
        }

        maps[i].usable = toSource.has_value();
        if (toSource)
            maps[i].toSource = *toSource;
        // Coverage rounds differently from targetBox: width 10, x 0.25 and width 0.5 cover columns
        // 2 to 6, while the box spans 3 to 7. MakeSample clamps the points that fall outside the
        // source image.
        const double left = std::floor(width * t.x);
        const double top = std::floor(height * t.y);
        maps[i].x0 = ClampCoverage(left, width);
        maps[i].x1 = ClampCoverage(left + std::ceil(width * t.width), width);
        maps[i].y0 = ClampCoverage(top, height);
        maps[i].y1 = ClampCoverage(top + std::ceil(height * t.height), height);
    }

    std::vector<size_t> order(scene.layers.size());
    std::iota(order.begin(), order.end(), size_t{0});
    // Ascending z-order puts the front layer first; the stable sort keeps scene order among
    // equals.
    std::stable_sort(order.begin(), order.end(),
        [&](size_t l, size_t r) { return scene.layers[l].zOrder < scene.layers[r].zOrder; });

    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            PixelPlan plan;
            plan.index = static_cast<uint32_t>(y * (stride / 4) + x);
            bool allStatic = true;
            for (size_t i : order) {
                const Mapped& map = maps[i];
                if (!map.usable || x < map.x0 || x >= map.x1 || y < map.y0 || y >= map.y1)
                    continue;
                const Affine& t = map.toSource;
                plan.passes.push_back(MakeSample(i, t.tx + t.a * x + t.b * y, t.ty + t.c * x + t.d * y));
                // Even a still picture makes the pixel dynamic when its z-order is below -1.
                allStatic = allStatic && sources[i].isStatic && sources[i].zOrder >= -1;
                // Nothing behind an opaque layer can show, so the walk stops here.
                if (!sources[i].blend)
                    break;
            }
            if (plan.passes.empty())
                continue;
            // Collected front to back, but blending has to draw back to front.
            std::reverse(plan.passes.begin(), plan.passes.end());
            plan.dynamic = !allStatic;
            pixels.push_back(std::move(plan));
        }
    }
}

ReferenceCompositor::Sample ReferenceCompositor::MakeSample(size_t layer, double px, double py) const
{
    const LayerSource& source = sources[layer];
    const auto x0 = static_cast<int32_t>(std::clamp(std::floor(px), 0.0, source.width - 1.0));
    const auto y0 = static_cast<int32_t>(std::clamp(std::floor(py), 0.0, source.height - 1.0));
    const int32_t x1 = std::min(x0 + 1, source.width - 1);
    const int32_t y1 = std::min(y0 + 1, source.height - 1);
    const int32_t wx = AxisWeight(x0, px);
    const int32_t wy = AxisWeight(y0, py);

    const Tap taps[4] = {{x0, y0}, {x1, y0}, {x0, y1}, {x1, y1}};
    const int32_t w[4]
        = {wx * wy / 256, (256 - wx) * wy / 256, wx * (256 - wy) / 256, (256 - wx) * (256 - wy) / 256};
    int32_t m = 0;
    // Ties go to the later tap: weights 96, 32, 96, 32 pick index 2.
    for (int32_t i = 1; i < 4; ++i) {
        if (w[i] >= w[m])
            m = i;
    }
    // In a tap index, bit 0 selects the column and bit 1 the row, so flipping one or both bits
    // gives the neighbours and the diagonal.
    const int32_t g = 3 - m;
    const int32_t r = m ^ 1;
    const int32_t c = m ^ 2;

    Sample sample;
    sample.layer = layer;
    sample.taps = {taps[m], taps[g], taps[r], taps[c]};
    // The diagonal takes what truncation lost, so the weights total 256 and flat colours keep
    // their value.
    sample.weights = {w[m], std::max(256 - w[m] - w[r] - w[c], 0), w[r], w[c]};
    // Splitting 256 into 255 and 1 on the same tap leaves the result unchanged and keeps each
    // weight within a byte.
    if (w[m] == 256) {
        sample.taps[2] = taps[m];
        sample.weights[0] = 255;
        sample.weights[2] = 1;
    }
    return sample;
}

std::array<uint8_t, 4> ReferenceCompositor::Read(
    const std::vector<RefImage>& images, const Sample& sample, bool nearest) const
{
    const LayerSource& source = sources[sample.layer];
    const uint8_t* data
        = source.reduced ? reductions[source.index].bytes.data() : images[source.index].bytes.data();
    auto at = [&](const Tap& tap) { return data + static_cast<size_t>(tap.y) * source.stride + 4 * tap.x; };
    std::array<uint8_t, 4> out{};
    // Tap 0 is the heaviest one, so nearest sampling needs no extra rounding.
    if (nearest) {
        std::copy_n(at(sample.taps[0]), 4, out.begin());
        return out;
    }
    for (size_t byte = 0; byte < 4; ++byte) {
        int32_t sum = 0;
        for (size_t i = 0; i < 4; ++i)
            sum += sample.weights[i] * at(sample.taps[i])[byte];
        out[byte] = static_cast<uint8_t>(sum / 256);
    }
    return out;
}

void ReferenceCompositor::Reduce(const std::vector<RefImage>& images, Reduction& reduction) const
{
    const RefImage& image = images[reduction.image];
    for (size_t p = 0; p < reduction.blocks.size(); ++p) {
        const auto [x0, y0, x1, y1] = reduction.blocks[p];
        for (size_t byte = 0; byte < 4; ++byte) {
            int64_t sum = 0;
            for (int32_t y = y0; y < y1; ++y) {
                for (int32_t x = x0; x < x1; ++x)
                    sum += image.bytes[static_cast<size_t>(y) * image.stride + 4 * x + byte];
            }
            reduction.bytes[4 * p + byte] = static_cast<uint8_t>(sum / ((x1 - x0) * (y1 - y0)));
        }
    }
}

void ReferenceCompositor::SetColorAdjustment(RefSettings s)
{
    double* values[4] = {&s.brightness, &s.contrast, &s.saturation, &s.hue};
    // NaN passes through std::clamp and never compares equal, so it would force a rebuild on each
    // call; it counts as 0 instead.
    for (double* v : values)
        *v = std::isnan(*v) ? 0.0 : std::clamp(*v, -1.0, 1.0);
    const bool allZero = s.brightness == 0 && s.contrast == 0 && s.saturation == 0 && s.hue == 0;
    // No table stands for all-zero settings, so unchanged settings return here without forcing a
    // redraw.
    if (colorTable ? colorTable->IsBuiltFor(s.brightness, s.contrast, s.saturation, s.hue) : allZero)
        return;
    if (allZero)
        colorTable.reset();
    else
        colorTable.emplace(s.brightness, s.contrast, s.saturation, s.hue);
    firstRender = true;
}

void ReferenceCompositor::Render(
    const std::vector<RefImage>& images, std::vector<uint8_t>& output, int32_t mode, bool outputNeedsClear)
{
    const bool clear = firstRender || outputNeedsClear;
    firstRender = false;
    // Reductions must be current before the passes read them; still ones are refreshed only on a
    // clear.
    for (Reduction& reduction : reductions) {
        if (clear || !reduction.isStatic)
            Reduce(images, reduction);
    }
    if (clear)
        std::fill(output.begin(), output.end(), uint8_t{0});
    const bool nearestKernel = mode == 1 || background.has_value();
    // Replaces the whole output, cleared or not, so it follows the fill.
    if (background)
        output = images[*background].bytes;

    for (const PixelPlan& plan : pixels) {
        if (!plan.dynamic && !clear)
            continue;
        uint8_t* target = output.data() + 4 * static_cast<size_t>(plan.index);
        for (const Sample& sample : plan.passes) {
            const LayerSource& source = sources[sample.layer];
            const std::array<uint8_t, 4> s = Read(images, sample, nearestKernel || source.nearest);
            if (!source.blend) {
                std::copy(s.begin(), s.end(), target);
                continue;
            }
            // Integer division truncates: alpha 128 with source 200 over 100 gives 150. The fourth
            // byte combines coverage instead, so 128 over 0 stays 128.
            const int32_t a = s[3];
            for (size_t byte = 0; byte < 3; ++byte)
                target[byte] = static_cast<uint8_t>((a * s[byte] + (255 - a) * target[byte]) / 255);
            target[3] = static_cast<uint8_t>(255 - (255 - a) * (255 - target[3]) / 255);
        }
        // Applied once to the finished blend, not per pass, and before the crop wash, which
        // therefore keeps its own colour.
        if (colorTable)
            colorTable->Apply(target);
    }

    const size_t outputPixels = static_cast<size_t>(height) * (stride / 4);
    for (uint32_t index : cropMask) {
        // Mask entries beyond the output are skipped; an index listed twice is washed twice.
        if (index >= outputPixels)
            continue;
        uint8_t* p = output.data() + 4 * static_cast<size_t>(index);
        // Mixes a quarter of the pixel with a fixed tone: 0 becomes 72 and 255 becomes 135. Alpha
        // is combined as in a blend of opacity 64, so 0 becomes 64 and 255 stays.
        for (size_t byte = 0; byte < 3; ++byte)
            p[byte] = static_cast<uint8_t>((64 * p[byte] + 18432) / 256);
        p[3] = static_cast<uint8_t>(255 - (255 - 64) * (255 - p[3]) / 255);
    }
}

} // namespace qvxtest

/*
 * Draws random scenes, settings and pixel bytes from the caller's std::mt19937. MakeRandomScene
 * fixes the output size first, then maybe a background with its crop mask, and then builds each
 * layer in dependent steps: an image, a source rectangle within it, an orientation, and a target
 * that needs both. Choices are weighted by percentage, so that rare cases such as tiny pictures
 * still turn up. Each draw advances the shared generator, so adding, removing or reordering draws
 * changes what follows for a given seed.
 */
#include "RandomScene.h"

#include <algorithm>
#include <cmath>

namespace qvxtest {

namespace {

int32_t Uniform(std::mt19937& random, int32_t low, int32_t high)
{
    return std::uniform_int_distribution<int32_t>(low, high)(random);
}

double UniformReal(std::mt19937& random, double low, double high)
{
    return std::uniform_real_distribution<double>(low, high)(random);
}

bool Chance(std::mt19937& random, int32_t percent)
{
    // Uniform includes both ends, so there are 100 outcomes: 0 percent never holds and 100 always
    // does.
    return Uniform(random, 0, 99) < percent;
}

enum class Alpha { Opaque, Random, ZeroOrFull };

void FillImage(std::mt19937& random, RefImage& image, Alpha alpha)
{
    for (size_t i = 0; i < image.bytes.size(); ++i) {
        // The byte is drawn even where the alpha style ignores it, so the generator advances
        // equally for each style. Strides are multiples of four, so i % 4 == 3 is the alpha byte
        // in row padding too.
        const auto v = static_cast<uint8_t>(random());
        if (i % 4 != 3 || alpha == Alpha::Random)
            image.bytes[i] = v;
        else
            image.bytes[i] = (alpha == Alpha::Opaque || (v & 1)) ? 255 : 0;
    }
}

RefImage MakeImage(std::mt19937& random, int32_t width, int32_t height, int32_t stride, bool isStatic)
{
    RefImage image{width, height, stride, isStatic, {}};
    image.bytes.resize(static_cast<size_t>(height) * stride);
    FillImage(random, image, static_cast<Alpha>(Uniform(random, 0, 2)));
    return image;
}

RefImage MakeSourceImage(std::mt19937& random)
{
    int32_t width = 0, height = 0;
    const int32_t kind = Uniform(random, 0, 99);
    if (kind < 15) { // large enough to be shown at a small fraction
        width = Uniform(random, 48, 180);
        height = Uniform(random, 48, 180);
    } else if (kind < 25) {
        width = Uniform(random, 1, 4);
        height = Uniform(random, 1, 4);
    } else {
        width = Uniform(random, 2, 96);
        height = Uniform(random, 2, 96);
    }
    // Zero to three spare pixels per row let the stride differ from 4 * width: a width of 10 gives
    // 40 to 52 bytes.
    return MakeImage(random, width, height, 4 * (width + Uniform(random, 0, 3)), Chance(random, 35));
}

RefRect MakeSourceRect(std::mt19937& random, const RefImage& image)
{
    if (Chance(random, 50))
        return {0, 0, image.width, image.height};
    RefRect r;
    r.x = Uniform(random, 0, image.width - 1);
    r.y = Uniform(random, 0, image.height - 1);
    // The size is drawn from what remains right of x, so the rectangle is never empty and stays
    // inside the image: with width 4 and x 3, only 1 is left.
    r.width = Uniform(random, 1, image.width - r.x);
    r.height = Uniform(random, 1, image.height - r.y);
    return r;
}

// Area of the target inside the unit square. A target fully outside gives 0, since both its edges
// clamp to the same value: x -0.3 with width 0.2 becomes 0 and 0.
double ClampedArea(const RefTarget& t)
{
    const double x0 = std::clamp(t.x, 0.0, 1.0), x1 = std::clamp(t.x + t.width, 0.0, 1.0);
    const double y0 = std::clamp(t.y, 0.0, 1.0), y1 = std::clamp(t.y + t.height, 0.0, 1.0);
    return (x1 - x0) * (y1 - y0);
}

RefTarget MakeTarget(std::mt19937& random, const RefScene& scene, const RefRect& source, int32_t orientation)
{
    const int32_t kind = Uniform(random, 0, 99);
    if (kind < 15)
        return {0, 0, 1, 1};
    if (kind < 30) { // one tile of a grid
        const int32_t columns = Uniform(random, 1, 8), rows = Uniform(random, 1, 4);
        // Tiles count row by row: with 4 columns and 2 rows, tile 5 sits at (0.25, 0.5) and
        // measures 0.25 by 0.5.
        const int32_t i = Uniform(random, 0, columns * rows - 1);
        return {static_cast<double>(i % columns) / columns, static_cast<double>(i / columns) / rows,
            1.0 / columns, 1.0 / rows};
    }
    if (kind < 50) { // 1 : 1 at a whole-pixel position, turned or not
        // Odd codes in 0 .. 7 are quarter turns, which swap the sides; codes outside that range
        // count as unturned, as they do in Orient.
        const bool quarter = (orientation & 1) != 0 && orientation >= 0 && orientation < 8;
        const int32_t w = quarter ? source.height : source.width;
        const int32_t h = quarter ? source.width : source.height;
        // At most half the picture hangs over the left or top edge, and at least one column and
        // row stay inside the output.
        const int32_t x = Uniform(random, -w / 2, scene.width - 1);
        const int32_t y = Uniform(random, -h / 2, scene.height - 1);
        return {static_cast<double>(x) / scene.width, static_cast<double>(y) / scene.height,
            static_cast<double>(w) / scene.width, static_cast<double>(h) / scene.height};
    }
    if (kind < 65) { // small, often pre-reduced
        const double w = UniformReal(random, 0.01, 0.2);
        const double h = UniformReal(random, 0.01, 0.2);
        return {UniformReal(random, 0.0, 1.0 - w), UniformReal(random, 0.0, 1.0 - h), w, h};
    }
    return {UniformReal(random, -0.3, 0.9), UniformReal(random, -0.3, 0.9), UniformReal(random, 0.02, 1.4),
        UniformReal(random, 0.02, 1.4)};
}

int32_t MakeOrientation(std::mt19937& random)
{
    if (Chance(random, 8)) {
        const int32_t odd[] = {8, -1, 13};
        return odd[Uniform(random, 0, 2)];
    }
    return Chance(random, 40) ? 0 : Uniform(random, 1, 7);
}

} // namespace

RefScene MakeRandomScene(std::mt19937& random, const RandomSceneOptions& options)
{
    RefScene scene;
    scene.width = options.large ? Uniform(random, 260, 480) : Uniform(random, 1, 64);
    scene.height = options.large ? Uniform(random, 200, 300) : Uniform(random, 1, 48);
    scene.stride = 4 * (scene.width + Uniform(random, 0, 3));

    if (Chance(random, 12)) { // crop mode: the composed scene beneath one unchecked layer
        // The image list is still empty here, so the background takes index 0; the reuse draw
        // below relies on that to leave it out.
        scene.background = scene.images.size();
        scene.images.push_back(MakeImage(random, scene.width, scene.height, scene.stride, false));
        for (int32_t y = 0; y < scene.height; ++y) {
            for (int32_t x = 0; x < scene.width; ++x) {
                if (Chance(random, 30))
                    scene.cropMask.push_back(static_cast<uint32_t>(y * (scene.stride / 4) + x));
            }
        }
    }

    std::vector<int32_t> zOrders;
    // These 47 distinct values outnumber the at most 14 layers, so each layer can take its own
    // without ties.
    for (int32_t z = -6; z <= 40; ++z)
        zOrders.push_back(z);
    std::shuffle(zOrders.begin(), zOrders.end(), random);
    if (scene.background)
        std::erase(zOrders, -2);

    const int32_t layerCount = Chance(random, 10) ? Uniform(random, 7, 14) : Uniform(random, 1, 6);
    for (int32_t i = 0; i < layerCount; ++i) {
        RefLayer layer;
        const bool reuse = scene.images.size() > (scene.background ? 1u : 0u) && Chance(random, 25);
        if (reuse) {
            layer.image = static_cast<size_t>(
                Uniform(random, scene.background ? 1 : 0, static_cast<int32_t>(scene.images.size()) - 1));
        } else {
            layer.image = scene.images.size();
            scene.images.push_back(MakeSourceImage(random));
        }
        // Taken after the push_back above, which may move the images and would leave an earlier
        // reference dangling.
        const RefImage& image = scene.images[layer.image];
        layer.source = MakeSourceRect(random, image);
        layer.orientation = MakeOrientation(random);
        // Retries until some part of the layer lies inside the output.
        do {
            layer.target = MakeTarget(random, scene, layer.source, layer.orientation);
        } while (!(ClampedArea(layer.target) > 0));

        layer.zOrder = zOrders[static_cast<size_t>(i)];
        layer.appended = (scene.background && i == 0) || Chance(random, 15);
        if (scene.background && i == 0) {
            // This value was erased from the list above, so the first crop-mode layer holds it
            // alone, opaque by default.
            layer.zOrder = -2;
        } else if (layer.appended) {
            layer.blend = Chance(random, 50);
            layer.pixelExact = Chance(random, 60);
        } else {
            // z-order -1 is for still pictures only.
            if (layer.zOrder == -1 && !image.isStatic)
                layer.zOrder = 41 + i;
            // A moving picture drawn at -1 has by now been moved to 41 + i, past the list's
            // highest value, so it stays unique and is not blended.
            layer.blend = layer.zOrder < 0;
        }
        scene.layers.push_back(layer);
    }
    return scene;
}

RefSettings MakeRandomSettings(std::mt19937& random)
{
    // Zeroes are frequent because four of them together mean no adjustment. The real range runs
    // slightly past 1 on both sides, which exercises the clamping in SetColorAdjustment.
    auto value = [&random]() {
        const int32_t kind = Uniform(random, 0, 9);
        if (kind < 4)
            return 0.0;
        if (kind == 4)
            return Chance(random, 50) ? 1.0 : -1.0;
        return UniformReal(random, -1.1, 1.1);
    };
    return {value(), value(), value(), value()};
}

void ChangeMovingImages(std::mt19937& random, RefScene& scene)
{
    // A crop-mode background is marked as moving, so it changes too. Sizes and strides stay as
    // they are, so a compositor already planned from the scene still fits.
    for (RefImage& image : scene.images) {
        if (!image.isStatic)
            FillImage(random, image, static_cast<Alpha>(Uniform(random, 0, 2)));
    }
}

void Scribble(std::mt19937& random, std::vector<uint8_t>& output)
{
    if (output.empty())
        return;
    // At most one write per 40 bytes: 400 bytes get 0 to 10, fewer than 40 get none. Positions may
    // repeat and may fall in row padding.
    const int32_t count = Uniform(random, 0, static_cast<int32_t>(output.size() / 40));
    for (int32_t i = 0; i < count; ++i)
        output[static_cast<size_t>(Uniform(random, 0, static_cast<int32_t>(output.size()) - 1))]
            = static_cast<uint8_t>(random());
}

} // namespace qvxtest

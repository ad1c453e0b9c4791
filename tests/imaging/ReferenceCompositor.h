// A second scene compositor for the tests, written plainly from what a scene
// pipeline promises (placement and orientation, bilinear weights and their
// heaviest tap, passes front to back, pre-reduction, blending, still pixels,
// crop wash, picture settings), pixel by pixel, sharing no code or table with
// the library, so every fast path can be held to the same bytes.
#pragma once

#include "ReferenceColorTable.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace qvxtest {

struct RefImage {
    int32_t width = 0;
    int32_t height = 0;
    int32_t stride = 0; // bytes
    bool isStatic = false;
    std::vector<uint8_t> bytes; // height * stride, RGBA
};

struct RefRect {
    int32_t x = 0, y = 0, width = 0, height = 0;
};

struct RefTarget {
    double x = 0.0, y = 0.0, width = 0.0, height = 0.0;
};

struct RefLayer {
    size_t image = 0; // index into the scene's images
    RefRect source;
    int32_t orientation = 0;
    RefTarget target;
    int32_t zOrder = 0;
    bool blend = false;
    bool pixelExact = false;
    // Appended unchecked (crop mode, pixel-exact layers) rather than added.
    bool appended = false;
};

struct RefScene {
    int32_t width = 0;
    int32_t height = 0;
    int32_t stride = 0; // bytes
    std::vector<RefImage> images;
    std::vector<RefLayer> layers;
    std::optional<size_t> background; // image of the output's format (crop mode)
    std::vector<uint32_t> cropMask; // output pixel indices
};

struct RefSettings {
    double brightness = 0.0, contrast = 0.0, saturation = 0.0, hue = 0.0;
};

class ReferenceCompositor {
public:
    // Decides every output pixel, as a compile does.
    explicit ReferenceCompositor(const RefScene& scene);

    // Values clamped to -1 .. 1; a change makes the next render clear.
    void SetColorAdjustment(RefSettings settings);

    // Draws `images` (the scene's images with their current bytes) into
    // `output`. `outputNeedsClear`: the output's owner raised its flag.
    void Render(const std::vector<RefImage>& images, std::vector<uint8_t>& output, int32_t mode,
        bool outputNeedsClear);

private:
    struct Tap {
        int32_t x = 0, y = 0;
    };
    // Base, diagonal, row and column taps with their weights.
    struct Sample {
        size_t layer = 0;
        std::array<Tap, 4> taps{};
        std::array<int32_t, 4> weights{};
    };
    struct PixelPlan {
        uint32_t index = 0;
        bool dynamic = false;
        std::vector<Sample> passes; // drawn in this order
    };
    // What a layer samples: one of the scene's images or a reduction.
    struct LayerSource {
        bool reduced = false;
        size_t index = 0; // image or reduction
        int32_t width = 0, height = 0, stride = 0;
        bool isStatic = false;
        bool blend = false;
        bool nearest = false;
        int32_t zOrder = 0;
    };
    struct Reduction {
        size_t image = 0;
        bool isStatic = false;
        int32_t width = 0, height = 0;
        // Per reduced pixel: the block [x0, x1) x [y0, y1) of the source.
        std::vector<std::array<int32_t, 4>> blocks;
        std::vector<uint8_t> bytes;
    };

    void Plan(const RefScene& scene);
    Sample MakeSample(size_t layer, double px, double py) const;
    std::array<uint8_t, 4> Read(
        const std::vector<RefImage>& images, const Sample& sample, bool nearest) const;
    void Reduce(const std::vector<RefImage>& images, Reduction& reduction) const;

    int32_t width, height, stride;
    std::optional<size_t> background;
    std::vector<uint32_t> cropMask;
    std::vector<LayerSource> sources;
    std::vector<Reduction> reductions;
    std::vector<PixelPlan> pixels;
    std::optional<ReferenceColorTable> colorTable;
    bool firstRender = true;
};

} // namespace qvxtest

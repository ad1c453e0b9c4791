// Random compositions for the oracle tests: outputs and sources of awkward
// sizes and strides, every orientation, placements full-screen, tiled, 1 : 1,
// stretched, shrunk far enough to be pre-reduced and partly outside the output,
// still pictures, watermarks and overlays, pixel-exact layers, crop mode.
#pragma once

#include "ReferenceCompositor.h"

#include <random>

namespace qvxtest {

struct RandomSceneOptions {
    // Outputs of a few hundred thousand pixels, so that passes split into
    // several chunks of work.
    bool large = false;
};

RefScene MakeRandomScene(std::mt19937& random, const RandomSceneOptions& options);
RefSettings MakeRandomSettings(std::mt19937& random);
// New random bytes in every moving image (still pictures never change).
void ChangeMovingImages(std::mt19937& random, RefScene& scene);
// Random bytes over a few pixels of `output`, as an owner might leave there.
void Scribble(std::mt19937& random, std::vector<uint8_t>& output);

} // namespace qvxtest

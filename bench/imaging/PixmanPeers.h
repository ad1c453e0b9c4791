// The figures of the library a user would otherwise reach for, measured in the
// same run as the compositor benchmarks: bilinear scaling of a whole frame and
// OVER of a whole frame, each on one thread, best of a few tries.
#pragma once

#include "BenchImages.h"

namespace qvxbench {

// Milliseconds of one bilinear scale of a `from` picture onto a `to` frame.
double PixmanBilinearMs(Size from, Size to);
// Milliseconds of one OVER of a semi-transparent `size` picture onto a frame.
double PixmanOverMs(Size size);

} // namespace qvxbench

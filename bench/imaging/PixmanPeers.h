// The figures of the library a user would otherwise reach for, measured in the
// same run as the compositor benchmarks: bilinear scaling of a whole frame and
// OVER of a whole frame, each on one thread, best of a few tries in CPU time
// (which other programs on a shared machine do not stretch).
#pragma once

#include "BenchImages.h"

namespace qvxbench {

// Milliseconds of one bilinear scale of a `from` picture onto a `to` frame.
double PixmanBilinearMs(Size from, Size to);
// Milliseconds of one OVER of a semi-transparent `size` picture onto a frame.
double PixmanOverMs(Size size);
// Milliseconds of one SRC copy of an opaque `size` picture onto a frame.
double PixmanCopyMs(Size size);
// The copy, then an OVER of a picture of alpha `alpha`: a camera under a watermark.
double PixmanCopyOverMs(Size size, uint8_t alpha);

} // namespace qvxbench

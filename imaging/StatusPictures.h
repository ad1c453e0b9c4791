// What a source shows while it has nothing of its own: the plug-in bundle's
// status pictures and the black of a saved size, each made once per process
// and shared read-only by every camera, capture device and scene that shows
// it, fitted to each size once too. Process-wide; safe on any thread.
#pragma once

#include "imaging/Frame.h"
#include "imaging/ImageFormat.h"

#include <cstdint>
#include <functional>
#include <memory>

class StatusPictures {
public:
    StatusPictures() = delete;

    // A new frame showing `image` as Frame::LoadStatusImage(image, true)
    // gives it, shrunk by Frame::Downscale(factor) (1: as decoded), sharing
    // the decoded pixels until it is written. An image that is absent or does
    // not decode is not kept: it is loaded anew at each call.
    static std::unique_ptr<Frame> Show(Frame::StatusImage image, int32_t factor = 1);

    // A frame of `format` (tight RGBA) whose every pixel is black with
    // `alpha`, showing bytes that all such frames share: in all one block per
    // alpha, of the largest size asked for (a frame beyond kMaxFramePixels
    // gets bytes of its own).
    static std::unique_ptr<Frame> Blank(const KETA::ImageFormat& format, uint8_t alpha);

    // `shown` fitted into `format`: by `fit` (the caller's own fitting of it)
    // once for each status picture, format and `opaque` (whether `fit` makes
    // every pixel opaque) and then shared while any frame shows the result;
    // by `fit` at each call for a frame that shows no status picture.
    // The fittings that frames show, in all; past it Fitted gives a shared
    // opaque black of the format instead, with one warning per process.
    static constexpr int64_t kMaxFittedBytes = int64_t{256} << 20;
    static std::unique_ptr<Frame> Fitted(const Frame& shown, const KETA::ImageFormat& format, bool opaque,
        const std::function<std::unique_ptr<Frame>()>& fit);
};

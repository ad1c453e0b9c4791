// Owner of one TurboJPEG compressor or decompressor handle, destroyed with its
// owner. Each decode makes its own; handles are never shared between threads.
#pragma once

#include <turbojpeg.h>

class TurboJpegHandle {
public:
    // A new decompressor or compressor; empty (false) when TurboJPEG refuses one.
    static TurboJpegHandle Decompressor();
    static TurboJpegHandle Compressor();

    TurboJpegHandle(TurboJpegHandle&& other) noexcept;
    TurboJpegHandle& operator=(TurboJpegHandle&& other) noexcept;
    TurboJpegHandle(const TurboJpegHandle&) = delete;
    TurboJpegHandle& operator=(const TurboJpegHandle&) = delete;
    ~TurboJpegHandle();

    explicit operator bool() const { return handle != nullptr; }
    tjhandle Get() const { return handle; }

private:
    explicit TurboJpegHandle(tjhandle owned)
        : handle(owned)
    {}

    tjhandle handle = nullptr;
};

/*
 * Makes, hands over and destroys TurboJPEG handles. A move leaves its source null, so a handle has
 * one owner at a time and a null one never reaches tjDestroy.
 */
#include "platform/TurboJpegHandle.h"

#include <utility>

TurboJpegHandle TurboJpegHandle::Decompressor()
{
    return TurboJpegHandle(tjInitDecompress());
}

TurboJpegHandle TurboJpegHandle::Compressor()
{
    return TurboJpegHandle(tjInitCompress());
}

TurboJpegHandle::TurboJpegHandle(TurboJpegHandle&& other) noexcept
    : handle(std::exchange(other.handle, nullptr))
{}

TurboJpegHandle& TurboJpegHandle::operator=(TurboJpegHandle&& other) noexcept
{
    // Without this check a self-move would destroy the handle and then keep the dead pointer.
    if (this != &other) {
        if (handle != nullptr)
            tjDestroy(handle);
        handle = std::exchange(other.handle, nullptr);
    }
    return *this;
}

TurboJpegHandle::~TurboJpegHandle()
{
    if (handle != nullptr)
        tjDestroy(handle);
}

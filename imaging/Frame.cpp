#include "imaging/Frame.h"

#include "core/OpenFile.h"
#include "imaging/ImageBounds.h"
#include "imaging/PixelMemory.h"
#include "platform/SystemPaths.h"
#include "platform/TurboJpegHandle.h"

#include <cstdio>
#include <cstring>

namespace {

// The plug-in's bundle carries the status images; the service only reads them.
constexpr const char* kStatusImageFolder
    = "/Library/CoreMediaIO/Plug-Ins/DAL/Tavimo.plugin/Contents/Resources/";

constexpr int32_t kRgbaBytes = 4;

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// `n` uninitialised bytes.
std::shared_ptr<uint8_t[]> NewBytes(size_t n)
{
    return KETA::PixelMemory::SharedUninitialised(n);
}

std::shared_ptr<uint8_t[]> CopyBytes(const uint8_t* src, int32_t n)
{
    std::shared_ptr<uint8_t[]> bytes = NewBytes(static_cast<size_t>(n));
    std::memcpy(bytes.get(), src, static_cast<size_t>(n));
    return bytes;
}

// Size of an open file, or -1 when it cannot be told or does not fit a 32-bit length.
int64_t FileSize(FILE* file)
{
    if (std::fseek(file, 0, SEEK_END) != 0)
        return -1;
    const long size = std::ftell(file);
    if (size < 0 || !KETA::FitsInt32Length(size) || std::fseek(file, 0, SEEK_SET) != 0)
        return -1;
    return size;
}

} // namespace

std::unique_ptr<Frame> Frame::Raw(const KETA::ImageFormat& format)
{
    auto frame = std::make_unique<Frame>();
    if (KETA::FitsInt32Length(format.ByteCount()))
        frame->Allocate(static_cast<int32_t>(format.ByteCount()));
    frame->SetGeometry(format);
    return frame;
}

std::unique_ptr<Frame> Frame::Zeroed(const KETA::ImageFormat& format)
{
    std::unique_ptr<Frame> frame = Raw(format);
    frame->Clear();
    return frame;
}

void Frame::Allocate(int32_t n)
{
    if (n <= 0)
        return;
    data = NewBytes(static_cast<size_t>(n));
    shared = false;
    length = n;
}

void Frame::SetData(const uint8_t* src, int32_t n, bool reallocate)
{
    if (src == nullptr || n <= 0)
        return;
    if (reallocate) {
        // Copied before the old array goes, so `src` may point into it.
        data = CopyBytes(src, n);
        shared = false;
        length = n;
        return;
    }
    if (Pixels() == nullptr || n > length || src == Pixels())
        return;
    // `src` may point into the shared bytes that the write lets go of.
    const std::shared_ptr<uint8_t[]> keep = data;
    std::memmove(GetData(), src, static_cast<size_t>(n));
}

void Frame::AdoptData(std::shared_ptr<uint8_t[]> bytes, size_t offset, int32_t n)
{
    if (bytes == nullptr || n <= 0)
        return;
    uint8_t* const start = bytes.get() + offset;
    // Shares the whole array's ownership but points at the data.
    data = std::shared_ptr<uint8_t[]>(std::move(bytes), start);
    shared = false;
    length = n;
}

void Frame::CopyFrom(const Frame* other)
{
    if (other == nullptr)
        return;
    const bool hasData = other->Pixels() != nullptr && other->length > 0;
    if (hasData && other->compressed == 0 && !KETA::FitsInBuffer(other->Geometry(), other->length))
        return;
    if (hasData) {
        // Shared bytes are never written, so the copy shows them too.
        data = other->shared ? other->data : CopyBytes(other->Pixels(), other->length);
        shared = other->shared;
        length = other->length;
    }
    width = other->width;
    height = other->height;
    bytesPerPixel = other->bytesPerPixel;
    stride = other->stride;
    compressed = other->compressed;
    UpdateFormat();
}

void Frame::UpdateFormat()
{
    format = Geometry();
}

void Frame::SetGeometry(const KETA::ImageFormat& raw)
{
    width = raw.width;
    height = raw.height;
    bytesPerPixel = raw.bytesPerPixel;
    stride = raw.stride;
    compressed = 0;
    UpdateFormat();
}

uint8_t* Frame::GetData()
{
    if (shared) {
        data = CopyBytes(data.get(), length);
        shared = false;
    }
    return data.get();
}

std::shared_ptr<const uint8_t[]> Frame::SharePixels()
{
    if (data)
        shared = true;
    return data;
}

void Frame::ShowSharedPixels(std::shared_ptr<const uint8_t[]> pixels, int32_t n)
{
    if (pixels == nullptr || n <= 0)
        return;
    // Never written through: `shared` makes every write copy first.
    data = std::const_pointer_cast<uint8_t[]>(std::move(pixels));
    shared = true;
    length = n;
}

void Frame::Clear()
{
    if (shared && length > 0) {
        // Fresh zeroes rather than a copy of bytes about to be overwritten.
        data = KETA::PixelMemory::SharedZeroed(static_cast<size_t>(length));
        shared = false;
        return;
    }
    if (data != nullptr && length > 0)
        std::memset(data.get(), 0, static_cast<size_t>(length));
}

void Frame::Decompress()
{
    if (compressed == 1)
        DecompressJpeg(Pixels(), length);
}

void Frame::DecompressJpeg(const uint8_t* jpeg, int32_t jpegLength)
{
    if (jpeg == nullptr || jpegLength <= 0)
        return;
    if (jpeg == Pixels() && jpegLength > length)
        return;
    TurboJpegHandle decoder = TurboJpegHandle::Decompressor();
    if (!decoder)
        return;
    int w = 0;
    int h = 0;
    int subsampling = 0;
    int colourspace = 0;
    const auto jpegSize = static_cast<unsigned long>(jpegLength);
    if (tjDecompressHeader3(decoder.Get(), jpeg, jpegSize, &w, &h, &subsampling, &colourspace) != 0)
        return;
    // A header may claim any size: beyond the side bound the pixel count could
    // overflow the 32-bit length, beyond the pixel budget the decode would cost
    // far more than any frame of ours, so such a frame stays as it came.
    if (!KETA::IsWithinFrameBound(w, h))
        return;

    // Taken as they are, shared or not: the decode only reads them.
    const bool jpegShared = shared && jpeg == Pixels();
    std::shared_ptr<uint8_t[]> jpegBytes = TakeJpegBytes(jpeg, jpegLength);
    const int32_t pitch = kRgbaBytes * w;
    ReplacePixels(NewBytes(static_cast<size_t>(pitch) * h), w, h, kRgbaBytes);
    compressed = 0;
    // A progressive stream of thousands of tiny scans costs minutes; no camera sends one.
    if (tjDecompress2(
            decoder.Get(), jpegBytes.get(), jpegSize, data.get(), w, pitch, h, TJPF_RGBA, TJFLAG_LIMITSCANS)
        == 0)
        return;
    // The consumer sees a compressed frame whose length does not match its
    // geometry, so every LockRead of it fails and it is skipped.
    data = std::move(jpegBytes);
    shared = jpegShared;
    length = jpegLength;
    compressed = 1;
}

void Frame::LoadFile(const std::string& path)
{
    FILE* opened = nullptr;
    if (OpenFile(&opened, path, "rb") != 0)
        return;
    const FilePtr file(opened);
    const int64_t size = FileSize(file.get());
    if (size <= 0)
        return;
    // Zero-filled, so a short read leaves defined bytes behind.
    data = KETA::PixelMemory::SharedZeroed(static_cast<size_t>(size));
    shared = false;
    length = static_cast<int32_t>(size);
    (void)std::fread(data.get(), 1, static_cast<size_t>(size), file.get());
}

std::string Frame::StatusImagePath(StatusImage image)
{
    const char* fileName = "default.jpg";
    if (image == StatusImage::Busy)
        fileName = "errorBusy.jpg";
    else if (image == StatusImage::NoDevice)
        fileName = "errorNoDevice.jpg";
    return SystemPath(std::string(kStatusImageFolder) + fileName);
}

void Frame::LoadStatusImage(StatusImage image, bool decode)
{
    LoadFile(StatusImagePath(image));
    compressed = 1;
    if (decode)
        DecompressJpeg(Pixels(), length);
}

void Frame::Downscale(int32_t k)
{
    if (!HasValidPixels() || k <= 1 || width % k != 0 || height % k != 0)
        return;
    const int32_t w = width / k;
    const int32_t h = height / k;
    const auto bpp = static_cast<size_t>(bytesPerPixel);
    std::shared_ptr<uint8_t[]> out = NewBytes(static_cast<size_t>(w) * h * bpp);
    uint8_t* dst = out.get();
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* src = Pixels() + static_cast<size_t>(y) * k * stride;
        for (int32_t x = 0; x < w; ++x, dst += bpp)
            std::memcpy(dst, src + static_cast<size_t>(x) * k * bpp, bpp);
    }
    ReplacePixels(std::move(out), w, h, bytesPerPixel);
}

void Frame::RgbToRgba(bool keepOrder)
{
    if (!HasValidPixels() || bytesPerPixel != 3)
        return;
    if (!KETA::FitsInt32Length(static_cast<int64_t>(width) * height * kRgbaBytes))
        return;
    std::shared_ptr<uint8_t[]> out = NewBytes(static_cast<size_t>(width) * height * kRgbaBytes);
    uint8_t* dst = out.get();
    const int first = keepOrder ? 0 : 2;
    const int last = keepOrder ? 2 : 0;
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* src = Pixels() + static_cast<size_t>(y) * stride;
        for (int32_t x = 0; x < width; ++x, src += 3, dst += kRgbaBytes) {
            dst[0] = src[first];
            dst[1] = src[1];
            dst[2] = src[last];
            dst[3] = 255;
        }
    }
    ReplacePixels(std::move(out), width, height, kRgbaBytes);
}

void Frame::SetAlpha(uint8_t value)
{
    if (!HasValidPixels() || bytesPerPixel != kRgbaBytes || (shared && AlphaIsEverywhere(value)))
        return;
    uint8_t* pixels = GetData();
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* row = pixels + static_cast<size_t>(y) * stride;
        for (int32_t x = 0; x < width; ++x)
            row[x * kRgbaBytes + 3] = value;
    }
}

void Frame::ReorderChannels(int32_t p0, int32_t p1, int32_t p2, int32_t p3)
{
    if (!HasValidPixels() || (bytesPerPixel != 3 && bytesPerPixel != 4))
        return;
    const int32_t positions[4] = {p0, p1, p2, p3};
    const int32_t bpp = bytesPerPixel;
    for (int32_t i = 0; i < bpp; ++i) {
        if (positions[i] < 0 || positions[i] >= bpp)
            return;
    }
    uint8_t* pixels = GetData();
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* pixel = pixels + static_cast<size_t>(y) * stride;
        for (int32_t x = 0; x < width; ++x, pixel += bpp) {
            uint8_t in[4];
            std::memcpy(in, pixel, static_cast<size_t>(bpp));
            // In input order, so when two positions coincide the later byte wins.
            for (int32_t i = 0; i < bpp; ++i)
                pixel[positions[i]] = in[i];
        }
    }
}

const uint8_t* Frame::LockRead(const KETA::ImageFormat& wanted)
{
    return wanted.ByteCount() == length ? Pixels() : nullptr;
}

uint8_t* Frame::LockWrite(const KETA::ImageFormat& wanted)
{
    return wanted.ByteCount() == length ? GetData() : nullptr;
}

KETA::ImageFormat Frame::Geometry() const
{
    return KETA::ImageFormat{stride, bytesPerPixel, width, height};
}

bool Frame::AlphaIsEverywhere(uint8_t value) const
{
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* row = Pixels() + static_cast<size_t>(y) * stride;
        for (int32_t x = 0; x < width; ++x) {
            if (row[x * kRgbaBytes + 3] != value)
                return false;
        }
    }
    return true;
}

bool Frame::HasValidPixels() const
{
    return Pixels() != nullptr && compressed == 0 && KETA::FitsInBuffer(Geometry(), length);
}

void Frame::ReplacePixels(std::shared_ptr<uint8_t[]> pixels, int32_t w, int32_t h, int32_t bpp)
{
    data = std::move(pixels);
    shared = false;
    width = w;
    height = h;
    bytesPerPixel = bpp;
    stride = w * bpp;
    length = stride * h;
    UpdateFormat();
}

std::shared_ptr<uint8_t[]> Frame::TakeJpegBytes(const uint8_t* jpeg, int32_t jpegLength)
{
    if (jpeg == data.get()) {
        length = 0;
        return std::move(data);
    }
    return CopyBytes(jpeg, jpegLength);
}

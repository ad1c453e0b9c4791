// One image moving through the service: a whole JPEG file (compressed) or raw
// pixels (normally R, G, B, A) with their geometry. Owned by one thread at a
// time, or by a FrameRing that lends it read-only to its readers. Its bytes
// are its own (starting where PixelMemory puts pixels), or read-only bytes
// shared with other frames (a status picture), which a write first copies.
#pragma once

#include "imaging/IImageBuffer.h"
#include "imaging/ImageBounds.h"
#include "imaging/ImageFormat.h"

#include <cstdint>
#include <memory>
#include <string>

class Frame final : public KETA::IImageBuffer {
public:
    // The most pixels a JPEG is decoded to: a 100-byte file can claim a
    // gigabyte that takes seconds to decode.
    static constexpr int64_t kMaxJpegPixels = KETA::kMaxFramePixels;

    Frame() = default;
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;
    ~Frame() = default;

    // A raw frame of `format` holding height x stride uninitialised bytes
    // (none when that is not a positive 32-bit length).
    static std::unique_ptr<Frame> Raw(const KETA::ImageFormat& format);
    // The same with every byte 0 (black, alpha 0).
    static std::unique_ptr<Frame> Zeroed(const KETA::ImageFormat& format);

    // Replaces the data by `n` uninitialised bytes; nothing when n <= 0.
    void Allocate(int32_t n);
    // Copies `n` bytes from `src`; with `reallocate` into a fresh array of n
    // bytes, else into the held data, and only when it holds at least n bytes.
    void SetData(const uint8_t* src, int32_t n, bool reallocate);
    // Takes over `bytes` without copying them: the data becomes the `n` bytes
    // that start `offset` bytes in (a frame message read whole from a port,
    // whose pixels follow its header). Nothing when `bytes` is null or n <= 0.
    void AdoptData(std::shared_ptr<uint8_t[]> bytes, size_t offset, int32_t n);
    // Takes a copy of `other`'s data (when it has any) and its geometry. A raw
    // frame whose geometry does not fit its own data is not copied at all.
    void CopyFrom(const Frame* other);

    // Writable bytes: shared bytes are copied into the frame's own first.
    uint8_t* GetData();
    const uint8_t* GetData() const { return Pixels(); }
    int32_t GetLength() const { return length; }
    void SetWidth(int32_t value) { width = value; }
    int32_t GetWidth() const { return width; }
    void SetHeight(int32_t value) { height = value; }
    int32_t GetHeight() const { return height; }
    void SetBytesPerPixel(int32_t value) { bytesPerPixel = value; }
    int32_t GetBytesPerPixel() const { return bytesPerPixel; }
    void SetStride(int32_t value) { stride = value; }
    int32_t GetStride() const { return stride; }
    void SetCompressed(int32_t value) { compressed = value; }
    int32_t IsCompressed() const { return compressed; }

    // The setters leave `format` alone; this copies the geometry into it.
    void UpdateFormat();
    // Raw pixels (not compressed) of `format`'s geometry, and the format itself.
    void SetGeometry(const KETA::ImageFormat& raw);

    // Makes the frame's own bytes read-only and shared, and returns them, so
    // that other frames can show them without a copy (null without data).
    std::shared_ptr<const uint8_t[]> SharePixels();
    // Shows `n` bytes of `pixels`, read-only, in place of the frame's data.
    void ShowSharedPixels(std::shared_ptr<const uint8_t[]> pixels, int32_t n);
    // The bytes are shared with other frames (no write reaches them).
    bool HasSharedPixels() const { return shared; }
    // Zero-fills the data.
    void Clear();

    // Decodes a compressed frame to RGBA in place; nothing for raw frames.
    void Decompress();
    // Decodes the JPEG bytes `jpeg` (normally the frame's own data, which it
    // takes over) into RGBA pixels. A header that does not read, or claims a
    // size beyond the bounds or kMaxJpegPixels, leaves the frame as it was; a
    // body that does not decode (a progressive one of more than 500 scans
    // among them) leaves the JPEG bytes compressed with the header's geometry.
    void DecompressJpeg(const uint8_t* jpeg, int32_t jpegLength);

    // Reads a whole file into the data; an absent or empty file changes nothing.
    void LoadFile(const std::string& path);
    // The plug-in bundle's status images, loaded as compressed frames and
    // decoded when `decode` is set (StatusPictures shares them decoded).
    enum class StatusImage { Default, Busy, NoDevice };
    static std::string StatusImagePath(StatusImage image);
    void LoadStatusImage(StatusImage image, bool decode);
    void LoadDefaultImage(bool decode) { LoadStatusImage(StatusImage::Default, decode); }
    void LoadBusyImage(bool decode) { LoadStatusImage(StatusImage::Busy, decode); }
    void LoadNoDeviceImage(bool decode) { LoadStatusImage(StatusImage::NoDevice, decode); }

    // Pixel operations on raw frames. Each does nothing on a compressed frame
    // or one whose geometry does not fit its data.
    // Keeps the top-left pixel of every k x k block.
    void Downscale(int32_t k);
    // Widens 3-byte pixels to 4 with alpha 255, swapping bytes 0 and 2 unless `keepOrder`.
    void RgbToRgba(bool keepOrder);
    // Sets byte 3 of every pixel of a 4-byte frame; shared pixels whose alpha
    // is `value` already stay shared.
    void SetAlpha(uint8_t value);
    // Moves input byte i of every pixel to position p_i (p3 only for 4-byte pixels).
    void ReorderChannels(int32_t p0, int32_t p1, int32_t p2, int32_t p3);

    // KETA::IImageBuffer: a frame is read or written whole whenever the
    // format's byte count matches its length; nothing is counted or locked.
    const uint8_t* LockRead(const KETA::ImageFormat& wanted) override;
    uint8_t* LockWrite(const KETA::ImageFormat& wanted) override;
    uint8_t Unlock(const uint8_t*) override { return kUnlocked; }
    const KETA::ImageFormat* GetFormat() override { return &format; }
    // The same for a frame that is only read (a lent one).
    const KETA::ImageFormat* GetFormat() const { return &format; }
    bool IsStatic() override { return true; }
    void SetNeedsClear() override { needsClear = true; }
    bool NeedsClear() override { return needsClear; }
    void ResetNeedsClear() override { needsClear = false; }

private:
    const uint8_t* Pixels() const { return data.get(); }
    KETA::ImageFormat Geometry() const;
    bool HasValidPixels() const;
    bool AlphaIsEverywhere(uint8_t value) const;
    void ReplacePixels(std::shared_ptr<uint8_t[]> pixels, int32_t w, int32_t h, int32_t bpp);
    std::shared_ptr<uint8_t[]> TakeJpegBytes(const uint8_t* jpeg, int32_t jpegLength);

    // The bytes, which may start inside the array that holds them (a frame
    // message taken over whole); the array goes with the last frame showing it.
    std::shared_ptr<uint8_t[]> data;
    // Other frames may show `data` too: it is never written, a write copies it first.
    bool shared = false;
    int32_t length = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t bytesPerPixel = 0;
    int32_t stride = 0;
    int32_t compressed = 0;
    KETA::ImageFormat format;
    bool needsClear = false;
};

#include "tools/JpegWriter.h"

#include "core/OpenFile.h"

#include <memory>
#include <turbojpeg.h>

namespace {

struct CompressorDeleter {
    void operator()(void* handle) const { tjDestroy(handle); }
};
using Compressor = std::unique_ptr<void, CompressorDeleter>;

struct JpegDeleter {
    void operator()(unsigned char* bytes) const { tjFree(bytes); }
};
using JpegBytes = std::unique_ptr<unsigned char, JpegDeleter>;

constexpr int kQuality = 95;

} // namespace

bool WriteJpegFile(const std::string& path, const std::vector<uint8_t>& pixels, int32_t width, int32_t height)
{
    if (width <= 0 || height <= 0 || pixels.size() < size_t(width) * size_t(height) * 4)
        return false;
    Compressor compressor(tjInitCompress());
    if (!compressor)
        return false;
    unsigned char* output = nullptr;
    unsigned long outputSize = 0;
    int status = tjCompress2(compressor.get(), pixels.data(), width, width * 4, height, TJPF_RGBA, &output,
        &outputSize, TJSAMP_444, kQuality, 0);
    JpegBytes jpeg(output);
    if (status != 0)
        return false;
    FILE* raw = nullptr;
    if (OpenFile(&raw, path, "wb") != 0)
        return false;
    UniqueFile file(raw);
    bool written = fwrite(jpeg.get(), 1, outputSize, file.get()) == outputSize;
    return fclose(file.release()) == 0 && written;
}

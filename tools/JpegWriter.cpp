/*
 * Encodes packed RGBA pixels and opens the file only afterwards, so a failed encoding leaves an
 * existing file as it was.
 */
#include "tools/JpegWriter.h"

#include "core/OpenFile.h"
#include "platform/TurboJpegEncoder.h"

namespace {

constexpr int kQuality = 95;

} // namespace

bool WriteJpegFile(const std::string& path, const std::vector<uint8_t>& pixels, int32_t width, int32_t height)
{
    if (width <= 0 || height <= 0 || pixels.size() < size_t(width) * size_t(height) * 4)
        return false;
    const std::vector<uint8_t> jpeg = TurboJpegEncoder().Encode(pixels.data(), width, height, 4, kQuality);
    FILE* raw = nullptr;
    if (jpeg.empty() || OpenFile(&raw, path, "wb") != 0)
        return false;
    UniqueFile file(raw);
    const bool written = fwrite(jpeg.data(), 1, jpeg.size(), file.get()) == jpeg.size();
    // fclose writes out what fwrite buffered, so its result counts too; release keeps UniqueFile
    // from closing the file again.
    return fclose(file.release()) == 0 && written;
}

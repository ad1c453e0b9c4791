// make-status-images <folder>: draws the three status images ("default.jpg",
// "errorBusy.jpg", "errorNoDevice.jpg") and writes them into <folder>.
#include "platform/TurboJpegEncoder.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace {

// 1920 x 1080 halves and quarters evenly, as cameras shrink status images.
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kQuality = 85;

struct Rgb {
    uint8_t r, g, b;
};

// A packed RGB picture of fixed size, 1920 x 1080 x 3 = 6220800 bytes, in the layout that
// EncodeJpeg takes. A later Fill paints over an earlier one, so the order of the calls shapes the
// picture.
class Canvas {
public:
    explicit Canvas(Rgb background)
        : pixels(static_cast<size_t>(kWidth) * kHeight * 3)
    {
        Fill([](int, int) { return true; }, background);
    }

    // Paints every pixel for which `inside(x, y)` holds.
    template <typename Shape> void Fill(Shape inside, Rgb colour)
    {
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                if (!inside(x, y))
                    continue;
                // Rows follow each other without gaps: pixel (1, 1) starts at byte (1920 + 1) x 3
                // = 5763.
                uint8_t* p = &pixels[(static_cast<size_t>(y) * kWidth + x) * 3];
                p[0] = colour.r;
                p[1] = colour.g;
                p[2] = colour.b;
            }
        }
    }

    const std::vector<uint8_t>& Pixels() const { return pixels; }

private:
    std::vector<uint8_t> pixels;
};

// Squared distance from the picture's centre.
long CentreDistance2(int x, int y)
{
    // The distance stays squared, so the shapes compare whole numbers and need no root; the corner
    // (0, 0) gives 960 x 960 + 540 x 540 = 1213200.
    const long dx = x - kWidth / 2;
    const long dy = y - kHeight / 2;
    return dx * dx + dy * dy;
}

auto Disc(long radius)
{
    // The radius is captured by value because the returned shape outlives this call.
    return [radius](int x, int y) { return CentreDistance2(x, y) <= radius * radius; };
}

auto Ring(long inner, long outer)
{
    return [inner, outer](int x, int y) {
        const long d2 = CentreDistance2(x, y);
        // Both edges belong to the ring: Ring(180, 230) takes in a point 180 pixels right of the
        // centre, but not one at 179.
        return d2 >= inner * inner && d2 <= outer * outer;
    };
}

auto CentredBar(int halfWidth, int halfHeight)
{
    return [halfWidth, halfHeight](int x, int y) {
        // Both ends count, so CentredBar(180, 44) covers 361 x 89 pixels.
        return std::abs(x - kWidth / 2) <= halfWidth && std::abs(y - kHeight / 2) <= halfHeight;
    };
}

constexpr Rgb kDark{36, 38, 44};

// A neutral camera lens.
Canvas DefaultPicture()
{
    Canvas canvas(Rgb{44, 52, 66});
    canvas.Fill(Ring(180, 230), Rgb{196, 202, 214});
    // The disc ends at 70 and the ring starts at 180, so the background shows between them.
    canvas.Fill(Disc(70), Rgb{196, 202, 214});
    return canvas;
}

// An amber "no entry" sign: the camera is in use elsewhere.
Canvas BusyPicture()
{
    Canvas canvas(kDark);
    canvas.Fill(Disc(260), Rgb{236, 168, 32});
    // Painted after the disc, from which it cuts the bar by using the background colour.
    canvas.Fill(CentredBar(180, 44), kDark);
    return canvas;
}

// A red crossed-out circle: no device there.
Canvas NoDevicePicture()
{
    Canvas canvas(kDark);
    constexpr Rgb red{208, 52, 52};
    canvas.Fill(Ring(210, 260), red);
    canvas.Fill(
        [](int x, int y) {
            const int dx = x - kWidth / 2;
            const int dy = y - kHeight / 2;
            // y grows downwards, so dx equals dy on the diagonal from upper left to lower right.
            // The stroke ends at radius 235, inside the ring from 210 to 260, which hides its
            // ends.
            return std::abs(dx - dy) <= 35 && CentreDistance2(x, y) <= 235L * 235L;
        },
        red);
    return canvas;
}

bool WriteJpeg(const std::filesystem::path& path, const Canvas& canvas)
{
    const std::vector<uint8_t> jpeg = EncodeJpeg(canvas.Pixels(), kWidth, kHeight, kQuality);
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
    file.close();
    // Closing flushes the file, so the stream is checked only after it; an empty `jpeg` means that
    // the encoding failed.
    if (jpeg.empty() || !file) {
        std::fprintf(stderr, "make-status-images: cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make-status-images <folder>\n");
        return 2;
    }
    const std::filesystem::path folder(argv[1]);
    std::error_code error;
    // A folder that exists already is no error, so the program can run again on the same one.
    std::filesystem::create_directories(folder, error);
    if (error) {
        std::fprintf(stderr, "make-status-images: cannot create %s\n", folder.c_str());
        return 1;
    }
    // The first image that fails stops the rest, and the program exits with 1.
    const bool ok = WriteJpeg(folder / "default.jpg", DefaultPicture())
        && WriteJpeg(folder / "errorBusy.jpg", BusyPicture())
        && WriteJpeg(folder / "errorNoDevice.jpg", NoDevicePicture());
    return ok ? 0 : 1;
}

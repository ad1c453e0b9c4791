#include "imaging/RemapEngine.h"
#include "imaging/AlphaUnionTable.h"
#include "imaging/BlendTable.h"
#include "imaging/RemapKernels.h"
#include "imaging/RemapKernelsAvx2.h"
#include "imaging/RemapKernelsSse41.h"

#include "CompositorImages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace KETA;
using qvxtest::Rgba;

namespace {

const ImageFormat k32x32{128, 4, 32, 32};

std::string ThrownText(const std::function<void()>& f)
{
    try {
        f();
    } catch (const char* text) {
        return text;
    }
    return "";
}

} // namespace

TEST(RemapEngine, BilinearSampleWeightsAndTaps)
{
    // Taps T0 (x0, y0), T1 (x1, y0), T2 (x0, y1), T3 (x1, y1) at y * 32 + x.
    const struct {
        Point point;
        std::array<uint8_t, 4> weights; // base, diagonal, row, column
        uint32_t base;
        int16_t offset1;
        int8_t offset2;
        int8_t offset3;
    } cases[] = {
        // On a pixel: 256 does not fit a byte, so the row tap is the base again.
        {{10.0, 20.0}, {255, 0, 1, 0}, 650, 33, 0, -1},
        // Four equal weights: the last tap wins the ties.
        {{10.5, 20.5}, {64, 64, 64, 64}, 683, -33, -1, 1},
        // wx 192, wy 64: the heaviest is T2, its diagonal T1 takes 256 - 144 - 48 - 48.
        {{10.25, 20.75}, {144, 16, 48, 48}, 682, -31, 1, -1},
        // Left of the image: column 0 gets the full weight.
        {{-3.7, 20.0}, {255, 0, 1, 0}, 640, 33, 0, -1},
        // Far right and below: the corner pixel.
        {{40.0, 90.0}, {255, 0, 1, 0}, 31 * 32 + 31, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SampleEntry e;
        RemapEngine::MakeBilinearSample(e, c.point, 7, k32x32);
        SCOPED_TRACE(testing::Message() << c.point.x << ", " << c.point.y);
        EXPECT_EQ(e.target, 7u);
        EXPECT_EQ(e.weights, c.weights);
        EXPECT_EQ(e.base, c.base);
        EXPECT_EQ(e.offset1, c.offset1);
        EXPECT_EQ(e.offset2, c.offset2);
        EXPECT_EQ(e.offset3, c.offset3);
    }
}

TEST(RemapEngine, RefusesSourcesItCannotAddress)
{
    const struct {
        ImageFormat format;
        const char* text;
    } cases[] = {
        {{130, 4, 32, 32}, "unaligned source buffer"},
        {{131072, 4, 32, 2}, "image pixel strides > 32767 not supported"},
        // The diagonal offset (stride + 1) would not fit 16 bits.
        {{131068, 4, 32, 2}, "image pixel strides > 32767 not supported"},
        {{96, 4, 32, 32}, "invalid source buffer geometry"},
        {{96, 3, 32, 32}, "invalid source buffer geometry"},
        {{128, 4, 0, 32}, "invalid source buffer geometry"},
    };
    for (const auto& c : cases) {
        SampleEntry e;
        EXPECT_EQ(ThrownText([&] {
            RemapEngine::MakeBilinearSample(e, {1, 1}, 0, c.format);
        }),
            c.text)
            << c.format.stride;
    }
    // Box entries address rows by the stride itself, which fits up to 32767.
    EXPECT_EQ(ThrownText([] {
        RemapEngine::CheckSourceFormat({131068, 4, 32, 2}, RemapEngine::kBoxStrideLimit);
    }),
        "");
}

TEST(RemapEngine, BoxAverageOfANarrowEdgeBlockDividesByItsSize)
{
    // An 11-pixel wide source with f = 4: the last block is 3 x 4 pixels.
    auto source = qvxtest::MakeImage(11, 4, false, [](int32_t x, int32_t y) {
        return Rgba{static_cast<uint8_t>(x + 10 * y), 255, static_cast<uint8_t>(x * y), 1};
    });
    auto target = qvxtest::MakeOutput(3, 1);
    SampleEntry e;
    e.target = 2;
    e.base = 8;
    e.offset1 = 11;
    e.offset2 = 3;
    e.offset3 = 4;
    RemapEngine engine(65536);
    ScopedLock guard(engine.Guard());
    engine.AddSample(0, 1, e, 0, true, false, 2);

    RemapEngine::SourceData sources{};
    sources[0] = source->LockRead(*source->GetFormat());
    RemapEngine::TargetData targets{};
    targets[1] = target->LockWrite(*target->GetFormat());
    engine.Run(sources, targets, RemapEngine::kBilinear, false);
    source->Unlock(sources[0]);
    target->Unlock(targets[1]);

    // Red 288 / 12, blue 162 / 12 truncated.
    EXPECT_EQ(qvxtest::PixelAt(*target, 2, 0), (Rgba{24, 255, 13, 1}));
}

TEST(RemapEngine, BlendTablesKeepOrReplaceAtTheAlphaExtremes)
{
    const BlendTable& blend = BlendTable::Get();
    const AlphaUnionTable& alphaUnion = AlphaUnionTable::Get();
    for (uint32_t v : {0u, 1u, 77u, 254u, 255u}) {
        EXPECT_EQ(blend(0, 200, v), v);
        EXPECT_EQ(alphaUnion(0, v), v);
        EXPECT_EQ(blend(255, v, 13), v);
        EXPECT_EQ(alphaUnion(255, v), 255);
    }
    EXPECT_EQ(blend(128, 255, 0), 128);
    EXPECT_EQ(alphaUnion(128, 0), 128);
}

TEST(RemapEngine, ExactBlendEqualsTheTablesForEveryTriple)
{
    // Every alpha, foreground and background byte, through the portable, the
    // SSE4.1 (in place) and the AVX2 (into another buffer) loops: the division
    // by 255 must floor exactly.
    const BlendTable& blend = BlendTable::Get();
    const AlphaUnionTable& alphaUnion = AlphaUnionTable::Get();
    std::vector<uint32_t> from(65536);
    std::vector<uint32_t> to(65536);
    for (uint32_t a = 0; a < 256; ++a) {
        for (uint32_t i = 0; i < 65536; ++i) {
            const uint32_t f = i >> 8, b = i & 0xFF;
            from[i] = f | (f << 8) | (f << 16) | (a << 24);
            to[i] = b * 0x01010101u;
        }
        // Only where the processor has SSE4.1: elsewhere the loop is never called.
        std::vector<uint32_t> sse = to;
        if (RemapKernelsSse41::IsSupported()) {
            RemapKernelsSse41::BlendRun(reinterpret_cast<uint8_t*>(sse.data()),
                reinterpret_cast<const uint8_t*>(from.data()), reinterpret_cast<const uint8_t*>(sse.data()),
                65536);
        }
        std::vector<uint32_t> avx(65536);
        if (RemapKernelsAvx2::IsSupported()) {
            RemapKernelsAvx2::BlendRun(reinterpret_cast<uint8_t*>(avx.data()),
                reinterpret_cast<const uint8_t*>(from.data()), reinterpret_cast<const uint8_t*>(to.data()),
                65536);
        }
        for (uint32_t i = 0; i < 65536; ++i) {
            const uint32_t f = i >> 8, b = i & 0xFF;
            const uint32_t c = blend(a, f, b);
            const uint32_t expected = c | (c << 8) | (c << 16) | (uint32_t{alphaUnion(a, b)} << 24);
            ASSERT_EQ(RemapKernels::Blend(from[i], to[i]), expected) << a << " " << f << " " << b;
            if (RemapKernelsSse41::IsSupported()) {
                ASSERT_EQ(sse[i], expected) << a << " " << f << " " << b;
            }
            if (RemapKernelsAvx2::IsSupported()) {
                ASSERT_EQ(avx[i], expected) << a << " " << f << " " << b;
            }
        }
    }
}

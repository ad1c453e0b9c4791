// The scene pipeline and the colour table against the plain re-implementations
// of the test folder, byte for byte, over random scenes and colours. The suite
// runs a sample; for a longer run set QVX_ORACLE_SCENES (scenes per test),
// QVX_ORACLE_SEED (another sample) and QVX_ORACLE_ALL_COLOURS=1 (every entry of
// the colour tables).

#include "imaging/ColorTable.h"
#include "imaging/Pipeline.h"
#include "imaging/RemapEngine.h"
#include "imaging/RemapKernels.h"
#include "imaging/WorkerPool.h"

#include "RandomScene.h"
#include "ReferenceColorTable.h"
#include "ReferenceCompositor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

using namespace KETA;
using namespace qvxtest;

namespace {

// An unset or empty variable gives the fallback. Text that does not start with a number gives 0,
// which for a count of scenes means that the small-scene test compares none.
int64_t FromEnvironment(const char* name, int64_t fallback)
{
    const char* value = std::getenv(name);
    return value && *value ? std::strtoll(value, nullptr, 10) : fallback;
}

// The same scene built from library buffers.
class LibraryScene {
public:
    explicit LibraryScene(const RefScene& scene)
        : outputFormat{scene.stride, 4, scene.width, scene.height}
        , output(outputFormat, false)
        , pipeline(1 << 30) // no render may report a stale layer, however slow the run
    {
        // Buffers keep the order of the scene's images, because the background and the layers name
        // their image by its index.
        for (const RefImage& image : scene.images) {
            buffers.push_back(std::make_unique<SimpleImageBuffer>(
                ImageFormat{image.stride, 4, image.width, image.height}, image.isStatic));
            Upload(buffers.size() - 1, image);
        }
        if (scene.background)
            pipeline.SetBackground(buffers[*scene.background].get());
        for (const RefLayer& layer : scene.layers) {
            SimpleImageBuffer* buffer = buffers[layer.image].get();
            const RefRect& r = layer.source;
            const RefTarget& t = layer.target;
            SourceParams params{{r.x, r.y, r.width, r.height}, *buffer->GetFormat(), layer.orientation,
                {t.x, t.y, t.width, t.height}, layer.pixelExact};
            // The blend flag reaches the pipeline only through AppendLayer; AddSource has no such
            // argument.
            if (layer.appended)
                pipeline.AppendLayer(buffer, params, layer.zOrder, layer.blend);
            else
                EXPECT_EQ(pipeline.AddSource(buffer, params, layer.zOrder), 0);
        }
        EXPECT_EQ(pipeline.Compile(outputFormat), 0);
        if (!scene.cropMask.empty())
            pipeline.SetCropMask(scene.cropMask);
    }

    void Upload(size_t index, const RefImage& image)
    {
        uint8_t* data = buffers[index]->LockWrite(*buffers[index]->GetFormat());
        // Copies whole rows with their padding, which works because the buffer was made with the
        // image's own stride.
        std::memcpy(data, image.bytes.data(), image.bytes.size());
        buffers[index]->Unlock(data);
    }

    void Upload(const RefScene& scene)
    {
        for (size_t i = 0; i < scene.images.size(); ++i) {
            // Still images keep the bytes they got in the constructor; only the moving ones are
            // sent again.
            if (!scene.images[i].isStatic)
                Upload(i, scene.images[i]);
        }
    }

    void SetOutput(const std::vector<uint8_t>& bytes)
    {
        uint8_t* data = output.LockWrite(outputFormat);
        std::memcpy(data, bytes.data(), bytes.size());
        output.Unlock(data);
    }

    std::vector<uint8_t> Output()
    {
        const uint8_t* data = output.LockRead(outputFormat);
        std::vector<uint8_t> bytes(data, data + outputFormat.ByteCount());
        output.Unlock(data);
        return bytes;
    }

    // Declared before the output and the pipeline, since the output is constructed from it.
    const ImageFormat outputFormat;
    SimpleImageBuffer output;
    Pipeline pipeline;

private:
    // Owns the images. The pipeline is given bare pointers to them, so they must stay for as long
    // as it renders.
    std::vector<std::unique_ptr<SimpleImageBuffer>> buffers;
};

std::string Describe(const RefScene& scene)
{
    std::ostringstream out;
    out << scene.width << " x " << scene.height << " (stride " << scene.stride << ")"
        << (scene.background ? ", crop mode" : "");
    for (const RefLayer& l : scene.layers) {
        const RefImage& image = scene.images[l.image];
        out << "\n  image " << l.image << " " << image.width << " x " << image.height
            << (image.isStatic ? " still" : "") << ", source " << l.source.x << " " << l.source.y << " "
            << l.source.width << " " << l.source.height << ", orientation " << l.orientation << ", target "
            << l.target.x << " " << l.target.y << " " << l.target.width << " " << l.target.height << ", z "
            << l.zOrder << (l.blend ? " blended" : "") << (l.pixelExact ? " pixel-exact" : "")
            << (l.appended ? " appended" : "");
    }
    return out.str();
}

// The first differing pixel, as a failure; true when the bytes are equal.
bool SameBytes(const std::vector<uint8_t>& expected, const std::vector<uint8_t>& actual,
    const RefScene& scene, const std::string& step)
{
    // This form of mismatch stops only at the end of the expected bytes, so the actual ones must
    // be at least as many.
    const auto [e, a] = std::mismatch(expected.begin(), expected.end(), actual.begin());
    if (e == expected.end())
        return true;
    const auto pixel = static_cast<int32_t>((e - expected.begin()) / 4);
    // The difference may be in any channel; this goes back to the pixel's first byte. Byte 13
    // belongs to pixel 3, whose bytes are 12 to 15.
    const size_t first = 4 * static_cast<size_t>(pixel);
    auto rgba = [first](const std::vector<uint8_t>& bytes) {
        std::ostringstream out;
        out << "(" << int(bytes[first]) << ", " << int(bytes[first + 1]) << ", " << int(bytes[first + 2])
            << ", " << int(bytes[first + 3]) << ")";
        return out.str();
    };
    // Columns are counted over the stride, padding included: with a stride of 48 there are 12 to a
    // row, and pixel 14 is column 2 of row 1.
    ADD_FAILURE() << step << ": pixel " << pixel % (scene.stride / 4) << ", " << pixel / (scene.stride / 4)
                  << " is " << rgba(actual) << ", the reference gives " << rgba(expected) << "\nscene "
                  << Describe(scene);
    return false;
}

// Composes `scene` with the library and the reference through a sequence of
// renders: the clearing first one, moving sources, a changed colour, an owner
// that asks for a clear, both modes; some drawn into another buffer than the
// last output, as a scene draws into the next slot of its channel. After each
// render that the pipeline says it would repeat as it is, a render over its
// own output must leave it so.
void CompareRenders(std::mt19937& random, RefScene scene)
{
    // Built first, because the reference throws for a geometry that has no defined result, and
    // such a scene is then skipped before the library sees it.
    std::optional<ReferenceCompositor> reference;
    try {
        reference.emplace(scene);
    } catch (const std::invalid_argument&) {
        return; // a geometry the behaviour leaves open
    }
    LibraryScene library(scene);
    // The output starts as noise, so a pixel that the first render should clear but does not will
    // show up.
    std::vector<uint8_t> output(static_cast<size_t>(library.outputFormat.ByteCount()));
    for (uint8_t& byte : output)
        byte = static_cast<uint8_t>(random());
    library.SetOutput(output);

    const int32_t firstMode = static_cast<int32_t>(random() % 2);
    const bool colour = random() % 100 < 40;
    // Both sides get the same settings. The parameter is a copy, as the pipeline clamps the values
    // in place, and the reference is served before that happens.
    auto adjust = [&](RefSettings s) {
        reference->SetColorAdjustment(s);
        library.pipeline.SetColorAdjustment(s.brightness, s.contrast, s.saturation, s.hue);
    };
    if (colour)
        adjust(MakeRandomSettings(random));

    // Steps 0 and 1 use one mode, steps 2 and 3 the other. From step 1 on the moving images
    // change, step 2 may change the colour, and before step 3 the owner asks for a clear.
    for (int32_t step = 0; step < 4; ++step) {
        const int32_t mode = step < 2 ? firstMode : 1 - firstMode;
        const bool ownerClears = step == 3;
        if (step > 0) {
            ChangeMovingImages(random, scene);
            library.Upload(scene);
            // The scribbled bytes go to both sides, so pixels that a partial render leaves alone
            // must come out the same in both.
            Scribble(random, output);
            library.SetOutput(output);
        }
        // A scene that began with colour gets a change here for certain, others in half the cases.
        // One change in three goes back to zeros, which takes the adjustment away.
        if (step == 2 && (colour || random() % 2)) {
            const int32_t change = static_cast<int32_t>(random() % 3);
            adjust(change == 0 ? RefSettings{} : MakeRandomSettings(random));
        }
        if (ownerClears)
            library.output.SetNeedsClear();
        // Kept because the reference draws into output in place, while the library may need the
        // bytes from before this render as its last output.
        const std::vector<uint8_t> previous = output;
        const bool elsewhere = step > 0 && random() % 2 == 0;
        if (elsewhere) {
            // When drawing elsewhere the target holds noise instead of the last picture. Whatever
            // the pipeline does not draw it must fetch from the previous bytes, or the noise stays
            // visible.
            std::vector<uint8_t> stale(output.size());
            for (uint8_t& byte : stale)
                byte = static_cast<uint8_t>(random());
            library.SetOutput(stale);
        }
        reference->Render(scene.images, output, mode, ownerClears);
        ASSERT_EQ(library.pipeline.Render(&library.output, mode, elsewhere ? previous.data() : nullptr),
            Pipeline::kRendered);
        const std::string name = "render " + std::to_string(step) + (elsewhere ? " elsewhere" : "");
        if (!SameBytes(output, library.Output(), scene, name))
            return;
        // The second render is compared with the same expected bytes, so blending or colouring its
        // own output once more would be noticed.
        if (library.pipeline.RepeatRender(&library.output, mode)) {
            ASSERT_EQ(library.pipeline.Render(&library.output, mode), Pipeline::kRendered);
            if (!SameBytes(output, library.Output(), scene, name + ", then again over itself"))
                return;
        }
    }
}

void CompareRandomScenes(bool large, int64_t count)
{
    const int64_t seed = FromEnvironment("QVX_ORACLE_SEED", 1);
    // Stops at the first scene that fails, since its trace already names the number and the seed.
    for (int64_t i = 0; i < count && !testing::Test::HasFailure(); ++i) {
        // Each scene has a generator of its own, so scene 7 is the same however many run. Seeds
        // lie 1000003 apart and large scenes start 500000 further on: large scene 3 of seed 1 uses
        // 1500006. Runs of up to 500000 scenes therefore share no start value between the two
        // tests.
        std::mt19937 random(static_cast<uint32_t>(seed * 1000003 + i + (large ? 500000 : 0)));
        SCOPED_TRACE("scene " + std::to_string(i) + " of seed " + std::to_string(seed));
        CompareRenders(random, MakeRandomScene(random, {large}));
    }
}

// The first four move one control alone, the next two put all four at their limits, and the rest
// mix them. Both colour table tests use the list and add random settings.
const RefSettings kSettings[] = {
    {0.1, 0, 0, 0},
    {0, 0, -1, 0},
    {0, 0.5, 0, 0},
    {0, 0, 0, 1},
    {1, 1, 1, 1},
    {-1, -1, -1, -1},
    {0.37, -0.61, 0.44, -0.23},
    {-0.05, 0.93, -0.71, 0.5},
    {0.5, 0, 0, 1},
    {0, -1, 0.25, 0},
};

} // namespace

// Every set of inner loops, on one worker and on several.
struct Kernels {
    RemapKernels::InstructionSet set;
    size_t workers;
    const char* name;

    // Lets GoogleTest print the name in failure messages instead of the raw bytes of the struct.
    friend void PrintTo(const Kernels& k, std::ostream* out) { *out << k.name; }
};

// Runs a test body once per combination. The worker count and the instruction set belong to the
// whole process, so TearDown sets both again; otherwise later tests would run with the last
// combination.
class CompositorOracle : public testing::TestWithParam<Kernels> {
protected:
    void SetUp() override
    {
        WorkerPool::Get().SetThreadCount(GetParam().workers);
        RemapKernels::UseInstructionSet(GetParam().set);
    }
    void TearDown() override
    {
        WorkerPool::Get().SetThreadCount(0);
        RemapKernels::UseInstructionSet(RemapKernels::BestInstructionSet());
    }
};

TEST_P(CompositorOracle, SmallScenesMatchTheReference)
{
    CompareRandomScenes(false, FromEnvironment("QVX_ORACLE_SCENES", 150));
}

// Large scenes cost more, so one is run for every 40 small ones: 150 / 40 gives 3. The lower limit
// of 1 keeps a small count from leaving this test empty.
TEST_P(CompositorOracle, LargeScenesMatchTheReference)
{
    // Several chunks of work per pass.
    CompareRandomScenes(true, std::max<int64_t>(FromEnvironment("QVX_ORACLE_SCENES", 150) / 40, 1));
}

// Portable loops and three vector widths, with one worker and with three. The names become part of
// the test names, so they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Kernels, CompositorOracle,
    testing::Values(Kernels{RemapKernels::InstructionSet::Portable, 1, "PortableOneWorker"},
        Kernels{RemapKernels::InstructionSet::Portable, 3, "PortableThreeWorkers"},
        Kernels{RemapKernels::InstructionSet::Sse41, 1, "Sse41OneWorker"},
        Kernels{RemapKernels::InstructionSet::Sse41, 3, "Sse41ThreeWorkers"},
        Kernels{RemapKernels::InstructionSet::Avx2, 1, "Avx2OneWorker"},
        Kernels{RemapKernels::InstructionSet::Avx2, 3, "Avx2ThreeWorkers"},
        Kernels{RemapKernels::InstructionSet::Avx512, 1, "Avx512OneWorker"},
        Kernels{RemapKernels::InstructionSet::Avx512, 3, "Avx512ThreeWorkers"}),
    [](const testing::TestParamInfo<Kernels>& param) { return std::string(param.param.name); });

TEST(ColorTableOracle, EntriesMatchTheReference)
{
    const bool everyColour = FromEnvironment("QVX_ORACLE_ALL_COLOURS", 0) != 0;
    std::mt19937 random(static_cast<uint32_t>(FromEnvironment("QVX_ORACLE_SEED", 1)));
    // The fixed settings come first, then six random ones that follow the seed.
    std::vector<RefSettings> settings(std::begin(kSettings), std::end(kSettings));
    for (int i = 0; i < 6; ++i)
        settings.push_back(MakeRandomSettings(random));
    for (const RefSettings& s : settings) {
        const ColorTable table(s.brightness, s.contrast, s.saturation, s.hue);
        const ReferenceColorTable reference(s.brightness, s.contrast, s.saturation, s.hue);
        // The full check covers 2^24 = 16777216 colours per setting, the sample 2^15 = 32768.
        const uint32_t count = everyColour ? (1u << 24) : (1u << 15);
        for (uint32_t i = 0; i < count; ++i) {
            // In the sample the first 512 colours go through the table in even steps of 32771, up
            // to 511 x 32771 = 16745981, just below 2^24. The others are random, cut to 24 bits.
            const uint32_t rgb = everyColour ? i : (i < 512 ? i * 32771u : random()) & 0xFFFFFF;
            if (table.Lookup(rgb) != reference.Lookup(rgb)) {
                ADD_FAILURE() << "settings " << s.brightness << " " << s.contrast << " " << s.saturation
                              << " " << s.hue << ": colour " << std::hex << rgb << " gives "
                              << table.Lookup(rgb) << ", the reference " << reference.Lookup(rgb);
                // One wrong colour is enough; a broken table would otherwise report thousands.
                return;
            }
        }
    }
}

TEST(ColorTableOracle, ColourPassMatchesTheReference)
{
    // Random colours and alphas over several chunks of work, as a list of
    // pixels and as runs (of up to 36 pixels); every 37th pixel is left out and
    // must stay as it was. With QVX_ORACLE_ALL_COLOURS every colour once, at varying alpha.
    const bool everyColour = FromEnvironment("QVX_ORACLE_ALL_COLOURS", 0) != 0;
    std::mt19937 random(static_cast<uint32_t>(FromEnvironment("QVX_ORACLE_SEED", 1)));
    std::vector<uint8_t> pixels(4 * (everyColour ? (size_t{1} << 24) : 200000));
    for (size_t p = 0; p < pixels.size() / 4; ++p) {
        // With every colour the pixel number itself is the colour in the low 24 bits, and a random
        // byte above it is the alpha. Otherwise the four bytes are simply random.
        const uint32_t v = everyColour ? static_cast<uint32_t>(p) | (static_cast<uint32_t>(random()) << 24)
                                       : static_cast<uint32_t>(random());
        std::memcpy(&pixels[4 * p], &v, 4);
    }
    std::vector<uint32_t> list;
    std::vector<PixelRun> runs;
    for (uint32_t p = 0; p < pixels.size() / 4; ++p) {
        // Pixels 5, 42, 79 and so on are left out. The first run is then 0 to 4 and the next 6 to
        // 41, which is 36 pixels.
        if (p % 37 == 5 && !everyColour)
            continue;
        list.push_back(p);
        // A pixel that directly follows the last run makes it longer, and after a gap a new run
        // begins. List and runs thus describe the same pixels.
        if (!runs.empty() && runs.back().first + runs.back().count == p)
            ++runs.back().count;
        else
            runs.push_back({p, 1});
    }
    // A scene of a single row without layers, there only because SameBytes needs a stride and a
    // description; the column it reports is the pixel number.
    const RefScene shape{
        static_cast<int32_t>(pixels.size() / 4), 1, static_cast<int32_t>(pixels.size()), {}, {}, {}, {}};
    // The vector passes decide most pixels from inexact sums: every setting,
    // and random ones, with their own margins.
    std::vector<RefSettings> settings(std::begin(kSettings), std::end(kSettings));
    for (int i = 0; i < 6; ++i)
        settings.push_back(MakeRandomSettings(random));
    for (const RefSettings& s : settings) {
        const ColorTable table(s.brightness, s.contrast, s.saturation, s.hue);
        const ReferenceColorTable reference(s.brightness, s.contrast, s.saturation, s.hue);
        // Starts as a copy of the input, so the left-out pixels are expected unchanged. One result
        // serves the four instruction sets below.
        std::vector<uint8_t> expected = pixels;
        for (uint32_t p : list)
            reference.Apply(&expected[4 * static_cast<size_t>(p)]);
        for (auto set : {RemapKernels::InstructionSet::Portable, RemapKernels::InstructionSet::Sse41,
                 RemapKernels::InstructionSet::Avx2, RemapKernels::InstructionSet::Avx512}) {
            RemapKernels::UseInstructionSet(set);
            // The colour pass works in place, so the list and the runs both start from the
            // untouched pixels; otherwise the second pass would colour the result of the first.
            std::vector<uint8_t> actual = pixels;
            RemapEngine::RunColorPass(table, actual.data(), list, 65536);
            EXPECT_TRUE(SameBytes(expected, actual, shape, "colour pass over a list"));
            actual = pixels;
            RemapEngine::RunColorPass(table, actual.data(), runs, 65536);
            EXPECT_TRUE(SameBytes(expected, actual, shape, "colour pass over runs"));
        }
        // Set back before the early return below, so a failure does not leave the last instruction
        // set to other tests.
        RemapKernels::UseInstructionSet(RemapKernels::BestInstructionSet());
        if (HasFailure())
            return;
    }
}

// Scenes composed by their own thread and read back from the frame channel as
// a plug-in reads them: placement, orientation, z-order, visibility, crop mode,
// picture settings, the status image, and the rebuilds that keep a
// composition drawable.
#include "tests/scene/SceneTestSupport.h"

#include "CaptureDevice/ICaptureDevice.h"
#include "camera/Camera.h"
#include "core/SharedMemFrameChannel.h"
#include "imaging/Pipeline.h"
#include "scene/InputStream.h"
#include "scene/SceneSourceInfo.h"

#include <cmath>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

using qvxtest::ChannelView;
using qvxtest::MakeScene;
using qvxtest::Picture;
using qvxtest::PixelAt;
using qvxtest::Rgba;
using qvxtest::TestFrameSource;

namespace {

constexpr int32_t kWidth = 32;
constexpr int32_t kHeight = 16;
const Rgba kRed{200, 0, 0, 255};
const Rgba kBlue{0, 0, 200, 255};
const std::vector<std::pair<Rgba, char>> kLegend{{kRed, 'R'}, {kBlue, 'B'}};

FrameModifier Placed(
    int32_t z, double x0, double y0, double x1, double y1, int32_t cropWidth, int32_t cropHeight)
{
    return qvxtest::Placed(z, x0, y0, x1, y1, qvxtest::Crop(0, 0, cropWidth, cropHeight));
}

// One source of a case: its picture (left half and right half), its place (none:
// the default placement) and whether it is shown.
struct SourceCase {
    Rgba left;
    Rgba right;
    int32_t width;
    int32_t height;
    std::optional<FrameModifier> modifier;
    bool visible = true;
};

SourceCase Solid(Rgba colour, int32_t width, int32_t height, std::optional<FrameModifier> modifier = {})
{
    return {colour, colour, width, height, std::move(modifier)};
}

SourceCase Hidden(SourceCase source)
{
    source.visible = false;
    return source;
}

struct PixelCase {
    const char* name;
    // Added in this order.
    std::vector<SourceCase> sources;
    // Then done to the scene, when given.
    std::function<void(Scene&)> then;
    // Every second column and row of the 32 x 16 output.
    const char* picture;
};

class SceneCompositionTest : public qvxtest::SceneTestBase {};

TEST_F(SceneCompositionTest, ComposesPlacedSourcesIntoTheChannel)
{
    const FrameModifier whole = Placed(0, 0.0, 0.0, 1.0, 1.0, 16, 8);
    const FrameModifier back = Placed(1, 0.0, 0.0, 1.0, 1.0, 16, 8);
    const FrameModifier front = Placed(0, 0.25, 0.25, 0.75, 0.75, 16, 8);
    // Left half red, right half blue.
    const SourceCase halves{kRed, kBlue, 16, 8, whole};
    const std::vector<PixelCase> cases{
        {"default placement: fitted, then half size in the middle", {Solid(kRed, 16, 8)}, nullptr,
            "................/................/....RRRRRRRR..../....RRRRRRRR..../....RRRRRRRR..../"
            "....RRRRRRRR..../................/................"},
        {"explicit placement: the modifier's layout and crop",
            {Solid(kRed, 16, 8, Placed(3, 0.0, 0.0, 0.5, 0.5, 16, 8))}, nullptr,
            "RRRRRRRR......../RRRRRRRR......../RRRRRRRR......../RRRRRRRR......../................/"
            "................/................/................"},
        {"fit to window: a square over the full height", {Solid(kRed, 8, 8)},
            [](Scene& scene) { scene.SourceFitToWindow(0); },
            "....RRRRRRRR..../....RRRRRRRR..../....RRRRRRRR..../....RRRRRRRR..../....RRRRRRRR..../"
            "....RRRRRRRR..../....RRRRRRRR..../....RRRRRRRR...."},
        {"fill window: a square over the whole output", {Solid(kRed, 8, 8)},
            [](Scene& scene) { scene.SourceFillWindow(0); },
            "RRRRRRRRRRRRRRRR/RRRRRRRRRRRRRRRR/RRRRRRRRRRRRRRRR/RRRRRRRRRRRRRRRR/RRRRRRRRRRRRRRRR/"
            "RRRRRRRRRRRRRRRR/RRRRRRRRRRRRRRRR/RRRRRRRRRRRRRRRR"},
        {"flip horizontally", {halves}, [](Scene& scene) { scene.SourceFlipH(0); },
            "BBBBBBBBRRRRRRRR/BBBBBBBBRRRRRRRR/BBBBBBBBRRRRRRRR/BBBBBBBBRRRRRRRR/BBBBBBBBRRRRRRRR/"
            "BBBBBBBBRRRRRRRR/BBBBBBBBRRRRRRRR/BBBBBBBBRRRRRRRR"},
        {"rotate clockwise: the left half goes to the top, about the same centre", {halves},
            [](Scene& scene) { scene.SourceRotateCW(0); },
            "....RRRRRRRR..../....RRRRRRRR..../....RRRRRRRR..../....RRRRRRRR..../....BBBBBBBB..../"
            "....BBBBBBBB..../....BBBBBBBB..../....BBBBBBBB...."},
        {"z-order: the smaller z-order is drawn on top",
            {Solid(kRed, 16, 8, back), Solid(kBlue, 16, 8, front)}, nullptr,
            "RRRRRRRRRRRRRRRR/RRRRRRRRRRRRRRRR/RRRRBBBBBBBBRRRR/RRRRBBBBBBBBRRRR/RRRRBBBBBBBBRRRR/"
            "RRRRBBBBBBBBRRRR/RRRRRRRRRRRRRRRR/RRRRRRRRRRRRRRRR"},
        {"a hidden source is not drawn, the others are",
            {Solid(kRed, 16, 8, back), Hidden(Solid(kBlue, 16, 8, front))}, nullptr,
            "RRRRRRRRRRRRRRRR/RRRRRRRRRRRRRRRR/RRRRRRRRRRRRRRRR/RRRRRRRRRRRRRRRR/RRRRRRRRRRRRRRRR/"
            "RRRRRRRRRRRRRRRR/RRRRRRRRRRRRRRRR/RRRRRRRRRRRRRRRR"},
        {"every source hidden: all zero, not the status image", {Solid(kRed, 16, 8)},
            [](Scene& scene) { scene.SourceHide(0); },
            "................/................/................/................/................/"
            "................/................/................"},
        {"crop: the window's part of the source lands where it was", {halves},
            [](Scene& scene) { scene.SourceCrop(0, 0.25, 0.0, 0.75, 0.5); },
            "....RRRRBBBB..../....RRRRBBBB..../....RRRRBBBB..../....RRRRBBBB..../................/"
            "................/................/................"},
    };
    for (const PixelCase& c : cases) {
        std::vector<std::unique_ptr<TestFrameSource>> sources;
        auto scene = MakeScene(1, kWidth, kHeight);
        for (const SourceCase& source : c.sources) {
            sources.push_back(std::make_unique<TestFrameSource>(std::to_string(sources.size() + 1)));
            sources.back()->Push(source.width, source.height,
                [&source](int32_t x, int32_t) { return x < source.width / 2 ? source.left : source.right; });
            const FrameModifier* modifier = source.modifier ? &*source.modifier : nullptr;
            ASSERT_TRUE(scene->AddSource(sources.back().get(), modifier, source.visible)) << c.name;
        }
        if (c.then)
            c.then(*scene);
        scene->Start();
        ChannelView view(1);
        EXPECT_EQ(Picture(view.NextFrame(), kWidth, kHeight, kLegend, 2), c.picture) << c.name;
    }
}

TEST_F(SceneCompositionTest, TheFirstWatermarkIsBlendedOverEverySource)
{
    TestFrameSource front("1");
    TestFrameSource watermark("2");
    TestFrameSource later("3");
    auto scene = MakeScene(1, kWidth, kHeight);
    front.PushSolid(16, 8, kRed);
    watermark.SetWatermark(true);
    watermark.PushSolid(16, 8, {0, 0, 200, 128});
    later.SetWatermark(true);
    later.PushSolid(16, 8, {0, 200, 0, 255});
    const FrameModifier z0 = Placed(0, 0.0, 0.0, 1.0, 1.0, 16, 8);
    const FrameModifier z3 = Placed(3, 0.0, 0.0, 1.0, 1.0, 16, 8);
    const FrameModifier z5 = Placed(5, 0.0, 0.0, 1.0, 1.0, 16, 8);
    ASSERT_TRUE(scene->AddSource(&front, &z0, true));
    ASSERT_TRUE(scene->AddSource(&watermark, &z3, true));
    // A second watermark keeps its own z-order, behind the front source.
    ASSERT_TRUE(scene->AddSource(&later, &z5, true));
    scene->Start();
    ChannelView view(1);
    // Half-transparent blue over red: (128 * 0 + 127 * 200) / 255 and 128 * 200 / 255.
    const Rgba blended{99, 0, 100, 255};
    EXPECT_EQ(Picture(view.NextFrame(), kWidth, kHeight, {{blended, 'b'}}, 8), "bbbb/bbbb");
}

TEST_F(SceneCompositionTest, CropModeShowsTheCutAwayPartWashedAroundTheCrop)
{
    TestFrameSource source("1");
    auto scene = MakeScene(1, kWidth, kHeight);
    source.PushSolid(16, 8, kRed);
    const FrameModifier modifier = Placed(0, 0.0, 0.0, 1.0, 1.0, 16, 8);
    ASSERT_TRUE(scene->AddSource(&source, &modifier, true));
    scene->SourceCrop(0, 0.0, 0.0, 0.5, 1.0);
    // A start turns crop mode off.
    scene->EnableCropMode(true, 0);
    scene->Start();
    EXPECT_FALSE(scene->IsCropModeEnabled());
    scene->EnableCropMode(true, 0);
    ASSERT_TRUE(scene->IsCropModeEnabled());
    ChannelView view(1);
    // Red washed: each colour byte c / 4 + 72.
    const Rgba washed{122, 72, 72, 255};
    EXPECT_EQ(Picture(view.NextFrame(), kWidth, kHeight, {{kRed, 'R'}, {washed, 'w'}}, 4),
        "RRRRwwww/RRRRwwww/RRRRwwww/RRRRwwww");

    // Removing the cropped source ends crop mode before the slot goes.
    scene->RemoveSource(0);
    EXPECT_FALSE(scene->IsCropModeEnabled());
    // No source left: the scene goes on with its status image.
    EXPECT_FALSE(view.NextFrame().empty());
}

TEST_F(SceneCompositionTest, CropModeFollowsItsSourceThroughARearrangement)
{
    TestFrameSource cropped("1");
    TestFrameSource other("2");
    auto scene = MakeScene(1, kWidth, kHeight);
    cropped.PushSolid(16, 8, kRed);
    other.PushSolid(16, 8, kBlue);
    const FrameModifier left = Placed(2, 0.0, 0.0, 1.0, 1.0, 16, 8);
    const FrameModifier hidden = Placed(5, 0.0, 0.0, 0.25, 0.25, 16, 8);
    ASSERT_TRUE(scene->AddSource(&cropped, &left, true));
    ASSERT_TRUE(scene->AddSource(&other, &hidden, false));
    scene->SourceCrop(2, 0.0, 0.0, 0.5, 1.0);
    scene->EnableCropMode(true, 2);
    const std::list<int32_t> order{7, 1};
    ASSERT_TRUE(scene->RearrangeZorder(&order));
    ASSERT_TRUE(scene->IsCropModeEnabled());
    // Slot 2 is empty now: the crop went with its source to slot 7.
    scene->RemoveSource(1);
    EXPECT_TRUE(scene->IsCropModeEnabled());
    // Replacing the cropped source ends crop mode as well.
    scene->EnableCropMode(true, 7);
    ASSERT_TRUE(scene->IsCropModeEnabled());
    ASSERT_TRUE(scene->AddSource(&other, &left, true));
    EXPECT_TRUE(scene->IsCropModeEnabled());
    const FrameModifier slot7 = Placed(7, 0.0, 0.0, 1.0, 1.0, 16, 8);
    ASSERT_TRUE(scene->AddSource(&other, &slot7, true));
    EXPECT_FALSE(scene->IsCropModeEnabled());
}

TEST_F(SceneCompositionTest, CropModeOnAnEmptySlotKeepsTheNormalComposition)
{
    TestFrameSource source("1");
    auto scene = MakeScene(1, kWidth, kHeight);
    source.PushSolid(16, 8, kRed);
    const FrameModifier modifier = Placed(0, 0.0, 0.0, 1.0, 1.0, 16, 8);
    ASSERT_TRUE(scene->AddSource(&source, &modifier, true));
    NewLogTexts();
    scene->EnableCropMode(true, 4);
    EXPECT_FALSE(scene->IsCropModeEnabled());
    EXPECT_EQ(CountOf(NewLogTexts(), "Scene::EnableCropMode: invalid source"), 1u);
    scene->Start();
    ChannelView view(1);
    EXPECT_EQ(Picture(view.NextFrame(), kWidth, kHeight, kLegend, 8), "RRRR/RRRR");
}

TEST_F(SceneCompositionTest, PictureSettingsRecolourCoveredPixelsOnly)
{
    TestFrameSource source("1");
    auto scene = MakeScene(1, kWidth, kHeight);
    source.PushSolid(16, 8, {100, 150, 200, 255});
    ASSERT_TRUE(scene->AddSource(&source, nullptr, true));
    scene->SetBrightness(10);
    scene->Start();
    ChannelView view(1);
    const std::vector<uint8_t> frame = view.NextFrame();
    EXPECT_EQ(PixelAt(frame, kWidth, 16, 8), (Rgba{125, 175, 225, 255}));
    EXPECT_EQ(PixelAt(frame, kWidth, 0, 0), (Rgba{0, 0, 0, 0}));
    // A few passes later the covered pixels are still recoloured once.
    view.NextFrame();
    EXPECT_EQ(PixelAt(view.NextFrame(), kWidth, 16, 8), (Rgba{125, 175, 225, 255}));
}

TEST_F(SceneCompositionTest, OneColourTableServesEveryRebuildWhileTheSettingsStay)
{
    TestFrameSource source("1");
    auto scene = MakeScene(1, kWidth, kHeight);
    source.PushSolid(16, 8, kRed);
    ASSERT_TRUE(scene->AddSource(&source, nullptr, true));
    EXPECT_EQ(scene->GetColorTable(), nullptr);
    scene->SetPictureSettings(10, 20, 0, 0);
    const auto table = scene->GetColorTable();
    ASSERT_NE(table, nullptr);
    EXPECT_TRUE(table->IsBuiltFor(0.1, 0.2, 0.0, 0.0));
    // Edits, a start and the same value set again rebuild with the same table.
    scene->SourceMove(0, 0.1, 0.0);
    scene->SourceHide(0);
    scene->SourceShow(0);
    scene->SetBrightness(10);
    scene->Start();
    EXPECT_EQ(scene->GetColorTable(), table);
    // While headless a value is only kept.
    GlobalSettings::SetHeadlessMode(true);
    scene->SetHue(90);
    EXPECT_EQ(scene->GetColorTable(), table);
    GlobalSettings::SetHeadlessMode(false);
    scene->SetContrast(20);
    ASSERT_NE(scene->GetColorTable(), table);
    EXPECT_TRUE(scene->GetColorTable()->IsBuiltFor(0.1, 0.2, 0.0, 0.5));
    scene->SetPictureSettings(0, 0, 0, 0);
    EXPECT_EQ(scene->GetColorTable(), nullptr);
}

TEST_F(SceneCompositionTest, ASourceThatStopsDeliveringIsNotRecolouredAgainAndAgain)
{
    TestFrameSource stalled("1");
    TestFrameSource live("2");
    auto scene = MakeScene(1, kWidth, kHeight);
    stalled.PushSolid(16, 8, {100, 100, 100, 255});
    live.PushSolid(16, 8, kBlue);
    const FrameModifier left = Placed(0, 0.0, 0.0, 0.5, 1.0, 16, 8);
    const FrameModifier right = Placed(1, 0.5, 0.0, 1.0, 1.0, 16, 8);
    ASSERT_TRUE(scene->AddSource(&stalled, &left, true));
    ASSERT_TRUE(scene->AddSource(&live, &right, true));
    scene->SetBrightness(10);
    scene->Start();
    ChannelView view(1);
    EXPECT_EQ(PixelAt(view.NextFrame(), kWidth, 4, 4), (Rgba{125, 125, 125, 255}));
    // The stalled source has no frame to draw any more: its pixels must not
    // gain 25 at every pass.
    stalled.ClearRing();
    view.NextFrame();
    const Rgba settled = PixelAt(view.NextFrame(), kWidth, 4, 4);
    // What was drawn once, or the clear colour; never brightened again (a
    // second pass would already have made it 150, and the colour saturates at
    // 255 after a few more).
    EXPECT_TRUE(settled == (Rgba{125, 125, 125, 255}) || settled == (Rgba{0, 0, 0, 0}))
        << int(settled[0]) << ", " << int(settled[3]);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(PixelAt(view.NextFrame(), kWidth, 4, 4), settled);
    EXPECT_EQ(PixelAt(view.NextFrame(), kWidth, 24, 4), (Rgba{25, 25, 225, 255}));
}

TEST_F(SceneCompositionTest, ANewStillPictureIsShownWithinAFewFrames)
{
    TestFrameSource picture("1");
    auto scene = MakeScene(1, kWidth, kHeight);
    picture.SetSingleFrame(true);
    picture.PushSolid(16, 8, kRed);
    const FrameModifier modifier = Placed(0, 0.0, 0.0, 1.0, 1.0, 16, 8);
    ASSERT_TRUE(scene->AddSource(&picture, &modifier, true));
    scene->Start();
    ChannelView view(1);
    EXPECT_EQ(PixelAt(view.NextFrame(), kWidth, 8, 8), kRed);
    picture.PushSolid(16, 8, kBlue);
    view.NextFrame();
    EXPECT_EQ(PixelAt(view.NextFrame(), kWidth, 8, 8), kBlue);
}

TEST_F(SceneCompositionTest, ASceneWithoutSourcesShowsItsStatusImage)
{
    struct Case {
        bool headless;
        // Rows 0 and 7 of a 4:3 output: letterboxed outside headless mode.
        bool topCovered;
    };
    for (const Case c : {Case{false, false}, Case{true, true}}) {
        GlobalSettings::SetHeadlessMode(c.headless);
        auto scene = MakeScene(2, 32, 24);
        scene->Start();
        ChannelView view(2);
        const std::vector<uint8_t> frame = view.NextFrame();
        EXPECT_EQ(PixelAt(frame, 32, 16, 0)[3] != 0, c.topCovered) << c.headless;
        EXPECT_EQ(PixelAt(frame, 32, 16, 12)[3], 255) << c.headless;
        scene->Stop();
    }
}

TEST_F(SceneCompositionTest, AfterStopTheChannelHasNoFrame)
{
    auto scene = MakeScene(1, kWidth, kHeight);
    scene->Start();
    ChannelView view(1);
    view.NextFrame();
    scene->Stop();
    FrameChannelReader reader;
    ASSERT_TRUE(reader.Open(1));
    std::vector<uint8_t> pixels;
    EXPECT_FALSE(reader.Read(&pixels, false));
}

TEST_F(SceneCompositionTest, ALayerThatCannotBeDrawnIsLeftOutWithItsError)
{
    TestFrameSource odd("1");
    TestFrameSource good("2");
    auto scene = MakeScene(1, kWidth, kHeight);
    // Rows of 66 bytes: not whole 4-byte pixels.
    odd.Push(
        16, 8, [](int32_t, int32_t) { return kBlue; }, 66);
    good.PushSolid(16, 8, kRed);
    const FrameModifier front = Placed(0, 0.0, 0.0, 1.0, 1.0, 16, 8);
    const FrameModifier back = Placed(1, 0.0, 0.0, 1.0, 1.0, 16, 8);
    NewLogTexts();
    ASSERT_TRUE(scene->AddSource(&odd, &front, true));
    ASSERT_TRUE(scene->AddSource(&good, &back, true));
    // A rebuild that keeps meeting it says so once.
    scene->SourceShow(0);
    EXPECT_EQ(CountOf(NewLogTexts(), "unaligned source buffer"), 1u);
    scene->Start();
    ChannelView view(1);
    EXPECT_EQ(Picture(view.NextFrame(), kWidth, kHeight, kLegend, 8), "RRRR/RRRR");
}

// Compiles as the pipeline does until failures are asked for.
struct FailingCompiler {
    std::shared_ptr<std::atomic<bool>> failing = std::make_shared<std::atomic<bool>>(false);
    Scene::Compiler Make() const
    {
        return [failing = failing](KETA::Pipeline& pipeline, const KETA::ImageFormat& output) -> int32_t {
            if (*failing)
                throw "test: compile failed";
            return pipeline.Compile(output);
        };
    }
};

TEST_F(SceneCompositionTest, AFailedRebuildNeverLeavesAPipelineReadingARemovedSource)
{
    FailingCompiler compiler;
    auto source = std::make_unique<TestFrameSource>("1");
    auto scene = MakeScene(1, kWidth, kHeight, qvxtest::FastTiming(), compiler.Make());
    source->PushSolid(16, 8, kRed);
    const FrameModifier modifier = Placed(0, 0.0, 0.0, 1.0, 1.0, 16, 8);
    ASSERT_TRUE(scene->AddSource(source.get(), &modifier, true));
    scene->Start();
    ChannelView view(1);
    EXPECT_EQ(Picture(view.NextFrame(), kWidth, kHeight, kLegend, 8), "RRRR/RRRR");

    *compiler.failing = true;
    scene->RemoveSource(0);
    // The source's manager may delete it now; the scene keeps composing.
    source.reset();
    EXPECT_EQ(Picture(view.NextFrame(), kWidth, kHeight, kLegend, 8), "..../....");
    *compiler.failing = false;
}

TEST_F(SceneCompositionTest, AnAddWhoseRebuildFailsRestoresTheOccupantAndFails)
{
    FailingCompiler compiler;
    TestFrameSource occupant("1");
    TestFrameSource newcomer("2");
    auto scene = MakeScene(1, kWidth, kHeight, qvxtest::FastTiming(), compiler.Make());
    occupant.PushSolid(16, 8, kRed);
    newcomer.PushSolid(16, 8, kBlue);
    const FrameModifier modifier = Placed(0, 0.0, 0.0, 1.0, 1.0, 16, 8);
    ASSERT_TRUE(scene->AddSource(&occupant, &modifier, true));
    *compiler.failing = true;
    EXPECT_FALSE(scene->AddSource(&newcomer, &modifier, true));
    *compiler.failing = false;
    ASSERT_NE(scene->GetLayout(0), nullptr);
    EXPECT_EQ(scene->GetLayout(0)->GetSource(), &occupant);
    scene->Start();
    ChannelView view(1);
    EXPECT_EQ(Picture(view.NextFrame(), kWidth, kHeight, kLegend, 8), "RRRR/RRRR");
}

TEST_F(SceneCompositionTest, EditsFromTwoThreadsWhileComposingLeaveTheSceneWhole)
{
    // The command port and the event sender edit one scene at once while it
    // composes and a save reads its slots.
    TestFrameSource mine("1");
    TestFrameSource theirs("Model.2", FrameSourceType::Camera);
    auto scene = MakeScene(1, kWidth, kHeight);
    mine.PushSolid(16, 8, kRed);
    theirs.PushSolid(16, 8, kBlue);
    scene->AddStreamRef();
    scene->Start();
    constexpr int kRounds = 40;
    std::thread events([&] {
        const FrameModifier z9 = Placed(9, 0.5, 0.0, 1.0, 1.0, 16, 8);
        for (int i = 0; i < kRounds; ++i) {
            EXPECT_TRUE(scene->AddSource(&theirs, &z9, true));
            scene->SourceFlipH(9);
            scene->SetPictureSettings(i % 3, 0, 0, 0);
            scene->RemoveMatchingSources(&theirs, 0);
        }
    });
    const FrameModifier z2 = Placed(2, 0.0, 0.0, 0.5, 1.0, 16, 8);
    for (int i = 0; i < kRounds; ++i) {
        EXPECT_TRUE(scene->AddSource(&mine, &z2, true));
        scene->EnableCropMode(i % 2 == 0, 2);
        scene->SourceMove(2, 0.0, 0.0);
        scene->SourceHide(2);
        scene->SourceShow(2);
        // Both orders leave every source where it is; a count changed meanwhile refuses it.
        const std::list<int32_t> order
            = scene->GetSourceCount() == 1 ? std::list<int32_t>{2} : std::list<int32_t>{2, 9};
        scene->RearrangeZorder(&order);
        scene->VisitSources([](uint32_t, FrameSourceModifier& slot) { slot.CurrentModifier(); });
    }
    events.join();
    scene->EnableCropMode(false, 2);
    scene->SetPictureSettings(0, 0, 0, 0);
    EXPECT_EQ(scene->GetSourceCount(), 1);
    ASSERT_NE(scene->GetLayout(2), nullptr);
    EXPECT_EQ(scene->GetLayout(2)->GetSource(), &mine);
    ChannelView view(1);
    EXPECT_EQ(Picture(view.NextFrame(), kWidth, kHeight, kLegend, 8), "RR../RR..");
}

TEST_F(SceneCompositionTest, EverySourceHiddenDoesNotRebuildAtEveryPass)
{
    TestFrameSource source("1");
    auto scene = MakeScene(1, kWidth, kHeight);
    source.PushSolid(16, 8, kRed);
    ASSERT_TRUE(scene->AddSource(&source, nullptr, true));
    scene->SourceHide(0);
    NewLogTexts();
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(scene->ComposeFrame());
    EXPECT_EQ(CountOf(NewLogTexts(), "Scene::InitPipeline: SIMD optimization disabled"), 0u);
}

TEST_F(SceneCompositionTest, OneLayerWaitingForAFrameOnlyPeeksItsSource)
{
    TestFrameSource camera("Model.1", FrameSourceType::Camera);
    auto scene = MakeScene(1, kWidth, kHeight);
    camera.PushSolid(16, 8, kRed);
    ASSERT_TRUE(scene->AddSource(&camera, nullptr, true));
    ASSERT_TRUE(scene->ComposeFrame());
    ASSERT_FALSE(scene->ComposeFrame());
    const int32_t before = camera.Acquires();
    for (int i = 0; i < 10; ++i)
        EXPECT_FALSE(scene->ComposeFrame());
    // One look into the ring per try, no render reading it again.
    EXPECT_EQ(camera.Acquires() - before, 10);
    // Each look still counts as a pull: the camera hears how often it is read.
    // Uncounted looks would leave about 500 ms; the bound leaves room for a
    // thread preempted between two looks on a loaded machine.
    EXPECT_LT(camera.GetPullIntervalMs(), 100.0);
    camera.PushSolid(16, 8, kRed);
    EXPECT_TRUE(scene->ComposeFrame());
}

TEST_F(SceneCompositionTest, OneLayerWritesOnlyNewFramesTwoLayersEveryPass)
{
    TestFrameSource first("Model.1", FrameSourceType::Camera);
    TestFrameSource second("Model.2", FrameSourceType::Camera);
    auto scene = MakeScene(1, kWidth, kHeight);
    first.PushSolid(16, 8, kRed);
    second.PushSolid(16, 8, kBlue);
    ASSERT_TRUE(scene->AddSource(&first, nullptr, true));
    EXPECT_TRUE(scene->ComposeFrame());
    EXPECT_FALSE(scene->ComposeFrame());
    const FrameModifier modifier = Placed(4, 0.0, 0.0, 0.5, 0.5, 16, 8);
    ASSERT_TRUE(scene->AddSource(&second, &modifier, true));
    EXPECT_TRUE(scene->ComposeFrame());
    EXPECT_TRUE(scene->ComposeFrame());
}

// A decoded 16 x 8 frame of one colour, as a device hands it over.
std::unique_ptr<Frame> SolidFrame(Rgba value)
{
    TestFrameSource picture("picture");
    picture.PushSolid(16, 8, value);
    int32_t index = 0;
    const FrameLoan frame = picture.AcquireFrame(&index, false);
    auto copy = std::make_unique<Frame>();
    copy->CopyFrom(frame.Get());
    return copy;
}

TEST_F(SceneCompositionTest, ACameraThatStoppedDeliveringStillReportsItsStatus)
{
    Camera camera(nullptr, nullptr);
    camera.OnFrame(SolidFrame(kRed));
    auto scene = MakeScene(1, kWidth, kHeight);
    ASSERT_TRUE(scene->AddSource(&camera, nullptr, true));
    camera.SetStatusValue(CameraStatus::Streaming);
    ASSERT_TRUE(scene->ComposeFrame());
    EXPECT_EQ(scene->GetStatusScreen(), StatusScreen::None);
    // No new frame comes: what the streamer counts still follows the camera.
    const std::vector<std::pair<CameraStatus, StatusScreen>> cases{
        {CameraStatus::NotFound, StatusScreen::NoDevice}, {CameraStatus::Busy, StatusScreen::Busy},
        {CameraStatus::Streaming, StatusScreen::None}};
    for (const auto& [status, shown] : cases) {
        camera.SetStatusValue(status);
        EXPECT_FALSE(scene->ComposeFrame());
        EXPECT_EQ(scene->GetStatusScreen(), shown) << static_cast<int32_t>(status);
    }
}

// A capture device fed by the test instead of a platform layer.
class FedCaptureDevice final : public ICaptureDevice {
public:
    bool OpenSession(const std::string&) override { return true; }
    void CloseSession() override {}
    void StartStreaming() override {}
    void StopStreaming() override {}
    void Feed(Rgba value) { OnFrame(SolidFrame(value)); }
};

TEST_F(SceneCompositionTest, ACaptureDeviceThatStoppedStreamingIsShownFromItsLastFrame)
{
    FedCaptureDevice device;
    device.SetDeviceId("cam.1");
    device.Feed(kRed);
    auto scene = MakeScene(1, kWidth, kHeight);
    ASSERT_TRUE(scene->AddSource(&device, nullptr, true));
    EXPECT_EQ(SceneSourceInfo::CaptureDeviceId(&device), "cam.1");

    device.SetStatus(CaptureDeviceStatus::Streaming);
    EXPECT_TRUE(scene->ComposeFrame());
    EXPECT_FALSE(scene->ComposeFrame());
    // Its last frame (say, the no-device image it was fed) is composed again and again.
    device.SetStatus(CaptureDeviceStatus::SessionOpen);
    EXPECT_TRUE(scene->ComposeFrame());
    EXPECT_TRUE(scene->ComposeFrame());
}

namespace {

// A watched scene of two sources whose every draw costs `cost` of CPU time on
// its clock; a pass is alone when every read of its sources was made with the
// render jobs run alone.
struct CostedScene {
    explicit CostedScene(std::chrono::nanoseconds cost)
    {
        auto cpu = std::make_shared<std::chrono::nanoseconds>(0);
        SceneTiming timing = qvxtest::FastTiming();
        timing.cpuTime = [cpu, cost] { return *cpu += cost; };
        scene = MakeScene(1, kWidth, kHeight, timing);
        left.PushSolid(16, 8, kRed);
        right.PushSolid(16, 8, kBlue);
        EXPECT_TRUE(scene->AddSource(&left, &leftHalf, true));
        EXPECT_TRUE(scene->AddSource(&right, &rightHalf, true));
        scene->AddStreamRef();
    }
    ~CostedScene() { scene->ReleaseStreamRef(); }

    // Composes once, after a new left picture when asked; whether it was alone.
    bool PassAlone(bool newPicture)
    {
        if (newPicture)
            left.PushSolid(16, 8, {static_cast<uint8_t>(++pictures), 0, 0, 255});
        const int32_t reads = left.Acquires() + right.Acquires();
        const int32_t alone = left.AloneAcquires() + right.AloneAcquires();
        EXPECT_TRUE(scene->ComposeFrame());
        const int32_t passReads = left.Acquires() + right.Acquires() - reads;
        const int32_t passAlone = left.AloneAcquires() + right.AloneAcquires() - alone;
        EXPECT_GT(passReads, 0);
        EXPECT_TRUE(passAlone == 0 || passAlone == passReads) << passAlone << " of " << passReads;
        return passAlone > 0;
    }

    TestFrameSource left{"1"};
    TestFrameSource right{"2"};
    const FrameModifier leftHalf = Placed(0, 0.0, 0.0, 0.5, 1.0, 16, 8);
    const FrameModifier rightHalf = Placed(1, 0.5, 0.0, 1.0, 1.0, 16, 8);
    std::unique_ptr<Scene> scene;
    int32_t pictures = 0;
};

} // namespace

TEST_F(SceneCompositionTest, AScenePassesAloneUntilADrawIntoAWrittenSlotCostsAWholeFrame)
{
    using namespace std::chrono_literals;
    // The channel's slots are new at first: their first writes are not judged.
    constexpr int32_t kNewSlots = SharedMemFrameChannel::kSlotCount;
    const struct {
        const char* name;
        std::chrono::nanoseconds cost;
        bool newPictures;
        int32_t alonePasses;
    } cases[] = {
        {"in time", 1ms, true, 14},
        {"a whole frame", 2s, true, kNewSlots + 1},
        {"a whole frame, but repeated, not drawn", 2s, false, 14},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CostedScene costed(c.cost);
        for (int32_t pass = 0; pass < 14; ++pass)
            EXPECT_EQ(costed.PassAlone(c.newPictures), pass < c.alonePasses) << "pass " << pass;
    }
}

TEST_F(SceneCompositionTest, AHelpedSceneIsTriedAloneAgainOnceAChangedCompositionStoodRepeatsIncluded)
{
    using namespace std::chrono_literals;
    CostedScene costed(2s);
    for (int32_t pass = 0; pass <= SharedMemFrameChannel::kSlotCount; ++pass)
        ASSERT_TRUE(costed.PassAlone(true));
    ASSERT_FALSE(costed.PassAlone(true));
    costed.scene->SourceMove(0, 0.1, 0.0);
    // The changed composition drawn once, then repeated: helped all the while.
    for (size_t pass = 0; pass + 1 < RenderHelp::kJudged; ++pass)
        ASSERT_FALSE(costed.PassAlone(false)) << "pass " << pass;
    EXPECT_TRUE(costed.PassAlone(true));
}

TEST_F(SceneCompositionTest, ABuiltCropMaskListsTheCutAwayPixelsRowByRow)
{
    KETA::SourceParams params;
    params.format = {16, 4, 4, 2};
    params.source = {0, 0, 2, 2};
    params.target = {0.0, 0.0, 0.5, 1.0};
    std::vector<uint32_t> mask;
    Scene::BuildCropMask(mask, params, {16, 4, 4, 2});
    EXPECT_EQ(mask, (std::vector<uint32_t>{2, 3, 6, 7}));
    // Nothing cut away: an empty list.
    params.source = {0, 0, 4, 2};
    params.target = {0.0, 0.0, 1.0, 1.0};
    Scene::BuildCropMask(mask, params, {16, 4, 4, 2});
    EXPECT_TRUE(mask.empty());
    // Numbers that are not finite never become pixel indices.
    params.target = {std::nan(""), 0.0, INFINITY, 1.0};
    Scene::BuildCropMask(mask, params, {16, 4, 4, 2});
    EXPECT_LE(mask.size(), 8u);
}

// A frame is drawn only in the geometry its layer was compiled for: after a
// restart a stream may come back turned, in as many bytes as before.
TEST_F(SceneCompositionTest, AFrameOfTheSameBytesInAnotherShapeIsNotDrawnInTheOldOne)
{
    const auto halves = [](int32_t width, int32_t height) {
        std::unique_ptr<Frame> frame = Frame::Zeroed({width * 4, 4, width, height});
        for (int32_t y = 0; y < height; ++y) {
            for (int32_t x = 0; x < width; ++x) {
                const Rgba& colour = x < width / 2 ? kRed : kBlue;
                std::copy(colour.begin(), colour.end(), frame->GetData() + (y * width + x) * 4);
            }
        }
        return frame;
    };
    // The stream over the top half; a second source below keeps the scene writing every pass.
    const std::string shown = "RRRRRRRRBBBBBBBB/RRRRRRRRBBBBBBBB/RRRRRRRRBBBBBBBB/RRRRRRRRBBBBBBBB/"
                              "RRRRRRRRRRRRRRRR/RRRRRRRRRRRRRRRR/RRRRRRRRRRRRRRRR/RRRRRRRRRRRRRRRR";
    for (const InputStreamType type : {InputStreamType::Picture, InputStreamType::ScreenCapture}) {
        InputStream stream;
        stream.SetStreamId(27);
        stream.SetType(type);
        stream.OnFrame(halves(16, 8));
        TestFrameSource below("2");
        below.PushSolid(16, 8, kRed);
        auto scene = MakeScene(1, kWidth, kHeight);
        const FrameModifier top = Placed(0, 0.0, 0.0, 1.0, 0.5, 16, 8);
        const FrameModifier bottom = Placed(1, 0.0, 0.5, 1.0, 1.0, 16, 8);
        ASSERT_TRUE(scene->AddSource(&stream, &top, true));
        ASSERT_TRUE(scene->AddSource(&below, &bottom, true));
        scene->Start();
        ChannelView view(1);
        ASSERT_EQ(Picture(view.NextFrame(), kWidth, kHeight, kLegend, 2), shown);
        stream.Start();
        stream.OnFrame(halves(8, 16));
        ASSERT_EQ(stream.GetFormat().width, 8);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(Picture(view.NextFrame(), kWidth, kHeight, kLegend, 2), shown)
                << static_cast<int>(type);
        scene->Stop();
        stream.Stop();
    }
}

} // namespace

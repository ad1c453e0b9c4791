// How sources enter a scene's slots and where they are placed: the default
// placement, the checks of AddSource, the edits of one slot's placement and
// orientation as the modifier reports them, and rearranging the z-orders.
#include "tests/scene/SceneTestSupport.h"

#include <cmath>

using KETA::NormalizedRect;
using qvxtest::At;
using qvxtest::Crop;
using qvxtest::MakeScene;
using qvxtest::Placed;
using qvxtest::TestFrameSource;

namespace {

// Targets are fractions of the canvas worked out in floating point, so they are compared with a
// tolerance. Pixel rectangles are integers and are compared exactly.
constexpr double kEps = 1e-9;

// Checks the four sides with EXPECT, so one wrong side neither hides the others nor ends the
// caller's loop over cases. `what` names the case in the failure text, which the loops need
// because they all fail on the same lines.
void ExpectTarget(const NormalizedRect& actual, const NormalizedRect& expected, const std::string& what)
{
    EXPECT_NEAR(actual.x, expected.x, kEps) << what;
    EXPECT_NEAR(actual.y, expected.y, kEps) << what;
    EXPECT_NEAR(actual.width, expected.width, kEps) << what;
    EXPECT_NEAR(actual.height, expected.height, kEps) << what;
}

class ScenePlacementTest : public qvxtest::SceneTestBase {
protected:
    // GoogleTest builds a new fixture for each test, so each one starts with an empty scene. The
    // canvas is 16:9, and sources of 64x36, 640x360 or 1280x720 share that shape, which keeps the
    // expected fractions simple.
    std::unique_ptr<Scene> scene = MakeScene(1, 64, 36);
};

TEST_F(ScenePlacementTest, DefaultPlacementFitsTheFirstCameraAndHalvesTheRest)
{
    TestFrameSource first("a.a", FrameSourceType::CaptureDevice);
    TestFrameSource second("b.b", FrameSourceType::CaptureDevice);
    TestFrameSource stream("3");
    // The frames have to come before AddSource: a source without a size is waited for and then
    // refused.
    for (TestFrameSource* s : {&first, &second, &stream})
        s->PushSolid(640, 480, {1, 2, 3, 255});
    // At gives a z-order but no usable layout, so these two sources go to their own slots and
    // still get the default placement. The null modifier below means slot 0.
    const FrameModifier z2 = At(2);
    const FrameModifier z4 = At(4);
    ASSERT_TRUE(scene->AddSource(&first, nullptr, true));
    ASSERT_TRUE(scene->AddSource(&second, &z2, true));
    ASSERT_TRUE(scene->AddSource(&stream, &z4, true));
    // 4:3 on a 16:9 canvas at full height takes (640/480) / (64/36) = 0.75 of the width, and (1 -
    // 0.75) / 2 = 0.125 centres it.
    ExpectTarget(scene->GetLayout(0)->GetSourceParams().target, {0.125, 0.0, 0.75, 1.0}, "first camera");
    // The fitted size is halved to 0.375 x 0.5 and centred again: (1 - 0.375) / 2 = 0.3125 and (1
    // - 0.5) / 2 = 0.25.
    ExpectTarget(scene->GetLayout(2)->GetSourceParams().target, {0.3125, 0.25, 0.375, 0.5}, "second camera");
    ExpectTarget(scene->GetLayout(4)->GetSourceParams().target, {0.3125, 0.25, 0.375, 0.5}, "input stream");
    EXPECT_EQ(scene->GetLayout(0)->GetSourceParams().source, (KETA::PixelRect{0, 0, 640, 480}));

    // When headless, the first camera is stretched over the whole canvas instead of keeping its
    // 4:3 shape.
    GlobalSettings::SetHeadlessMode(true);
    auto headless = MakeScene(2, 64, 36);
    ASSERT_TRUE(headless->AddSource(&first, nullptr, true));
    ExpectTarget(headless->GetLayout(0)->GetSourceParams().target, {0.0, 0.0, 1.0, 1.0}, "headless");
}

TEST_F(ScenePlacementTest, AModifierIsUsedOnlyWhenItPlacesTheSource)
{
    TestFrameSource stream("3");
    stream.PushSolid(1280, 720, {1, 2, 3, 255});
    struct Case {
        const char* name;
        FrameModifier modifier;
        NormalizedRect target;
        KETA::PixelRect source;
    };
    // The default for a 16:9 stream on this canvas: fitted it would cover everything, so halved
    // and centred it is 0.5 x 0.5 at 0.25. A modifier that is not used must end here with the
    // whole frame as its crop.
    const NormalizedRect fallback{0.25, 0.25, 0.5, 0.5};
    // Placed takes the left, top, right and bottom edges, so 0.1, 0.2, 0.6, 0.9 becomes a target
    // 0.5 wide and 0.7 high. An unusable layout or an empty crop drops the whole modifier, while a
    // crop that merely leaves the frame is cut to it: a start of 2000, 800 moves to the last pixel
    // 1279, 719 and leaves 1 x 1. The corners at -1e308 and 1e308 are finite, but their distance
    // overflows a double to infinity.
    const std::vector<Case> cases{
        {"placed", Placed(0, 0.1, 0.2, 0.6, 0.9, Crop(10, 20, 300, 200)), {0.1, 0.2, 0.5, 0.7},
            {10, 20, 300, 200}},
        {"a new modifier's zero layout", At(0), fallback, {0, 0, 1280, 720}},
        {"a crop width of 0", Placed(0, 0.0, 0.0, 1.0, 1.0, Crop(0, 0, 0, 720)), fallback, {0, 0, 1280, 720}},
        {"a layout that is not a number", Placed(0, std::nan(""), 0.0, 1.0, 1.0, Crop(0, 0, 1280, 720)),
            fallback, {0, 0, 1280, 720}},
        {"an infinite layout", Placed(0, 0.0, 0.0, INFINITY, 1.0, Crop(0, 0, 1280, 720)), fallback,
            {0, 0, 1280, 720}},
        {"finite corners an infinite width apart", Placed(0, -1e308, 0.0, 1e308, 1.0, Crop(0, 0, 1280, 720)),
            fallback, {0, 0, 1280, 720}},
        {"a crop wider than the frame", Placed(0, 0.0, 0.0, 1.0, 1.0, Crop(-5, 0, 10000, 720)),
            {0.0, 0.0, 1.0, 1.0}, {0, 0, 1280, 720}},
        {"a crop starting beyond the frame", Placed(0, 0.0, 0.0, 1.0, 1.0, Crop(2000, 800, 100, 100)),
            {0.0, 0.0, 1.0, 1.0}, {1279, 719, 1, 1}},
    };
    for (const Case& c : cases) {
        // Each case has z-order 0, so it replaces the previous occupant and is placed from its own
        // modifier alone.
        ASSERT_TRUE(scene->AddSource(&stream, &c.modifier, true)) << c.name;
        const KETA::SourceParams params = scene->GetLayout(0)->GetSourceParams();
        ExpectTarget(params.target, c.target, c.name);
        EXPECT_EQ(params.source, c.source) << c.name;
    }
}

// The valid z-orders are 0 to 31. The default scene, the one with id 0, also keeps slot 31 for
// cameras and takes a single camera unless headless.
TEST_F(ScenePlacementTest, AddSourceRefusesWhatTheSlotsDoNotTake)
{
    TestFrameSource stream("3");
    TestFrameSource device("d.d", FrameSourceType::CaptureDevice);
    TestFrameSource camera("M.1", FrameSourceType::Camera);
    for (TestFrameSource* s : {&stream, &device, &camera})
        s->PushSolid(64, 36, {1, 2, 3, 255});
    auto defaultScene = MakeScene(0, 64, 36);
    const FrameModifier z31 = At(31);
    const FrameModifier z32 = At(32);
    const FrameModifier zNegative = At(-1);
    // Reading the log here discards what was written so far, so the next read returns just the
    // lines of the calls in between.
    NewLogTexts();
    EXPECT_FALSE(scene->AddSource(&stream, &z32, true));
    EXPECT_FALSE(scene->AddSource(&stream, &zNegative, true));
    EXPECT_FALSE(defaultScene->AddSource(&stream, &z31, true));
    // The slot that the default scene has just refused to a stream is open to it on another scene.
    EXPECT_TRUE(scene->AddSource(&stream, &z31, true));
    // A capture device counts as a camera, so it fills the default scene's one camera place. The
    // next camera is therefore refused even though slot 31 is meant for cameras.
    EXPECT_TRUE(defaultScene->AddSource(&device, nullptr, true));
    EXPECT_FALSE(defaultScene->AddSource(&camera, &z31, true));
    // A null source is refused without an AddSource line, which is why five refusals leave four
    // texts below.
    EXPECT_FALSE(scene->AddSource(nullptr, nullptr, true));
    std::vector<std::string> refusals;
    for (const std::string& text : NewLogTexts()) {
        if (text.rfind("AddSource", 0) == 0)
            refusals.push_back(text);
    }
    EXPECT_EQ(refusals,
        (std::vector<std::string>{"AddSource: invalid z-order", "AddSource: invalid z-order",
            "AddSource: highest z-order reserved for cameras on the default scene",
            "AddSource: camera already exists in the default scene"}));
    // While headless the default scene takes the camera beside the device.
    GlobalSettings::SetHeadlessMode(true);
    EXPECT_TRUE(defaultScene->AddSource(&camera, &z31, true));
}

TEST_F(ScenePlacementTest, ASourceWithoutASizeIsRefusedAfterTwentyLooks)
{
    // Declared before the scene because the scene's timing keeps a reference to it, and locals are
    // destroyed in reverse order.
    std::vector<int32_t> sleeps;
    SceneTiming timing = SceneTiming::Real();
    // Recording the sleep instead of sleeping makes the test quick: twenty waits of 250 ms would
    // take five seconds of real time.
    timing.sleepMs = [&sleeps](int32_t ms) { sleeps.push_back(ms); };
    auto waiting = MakeScene(1, 64, 36, timing);
    TestFrameSource silent("3");
    NewLogTexts();
    EXPECT_FALSE(waiting->AddSource(&silent, nullptr, true));
    // Parentheses matter here: they build twenty elements of 250, where braces would build the two
    // elements 20 and 250.
    EXPECT_EQ(sleeps, std::vector<int32_t>(20, 250));
    // Giving up on a source without a size is told by the return value alone, with no line that
    // starts with AddSource.
    for (const std::string& text : NewLogTexts())
        EXPECT_EQ(text.rfind("AddSource", 0), std::string::npos) << text;
}

TEST_F(ScenePlacementTest, ReplacingAnOccupantKeepsItsVisibility)
{
    TestFrameSource first("1");
    TestFrameSource second("2");
    first.PushSolid(64, 36, {1, 2, 3, 255});
    second.PushSolid(64, 36, {1, 2, 3, 255});
    const FrameModifier z5 = At(5);
    ASSERT_TRUE(scene->AddSource(&first, &z5, false));
    // The last argument asks for a visible source, but the slot was hidden by the first AddSource
    // and its state wins over the argument.
    ASSERT_TRUE(scene->AddSource(&second, &z5, true));
    EXPECT_EQ(scene->GetLayout(5)->GetSource(), &second);
    EXPECT_FALSE(scene->GetLayout(5)->IsVisible());
    EXPECT_EQ(scene->GetSourceCount(), 1);
    EXPECT_FALSE(scene->HasSource(&first));
}

// One edit of slot 0 and the target expected afterwards. A case that expects `start` is one whose
// edit must be dropped whole, not applied in part.
struct EditCase {
    const char* name;
    std::function<void(Scene&)> edit;
    NormalizedRect target;
};

TEST_F(ScenePlacementTest, PlacementEditsMoveTheTargetOrLeaveIt)
{
    TestFrameSource stream("3");
    stream.PushSolid(64, 36, {1, 2, 3, 255});
    const NormalizedRect start{0.25, 0.25, 0.5, 0.5};
    // A move adds to x and y and is dropped once nothing would stay on the canvas: 0.25 + 0.8 =
    // 1.05 is outside, while 0.25 + 0.7 = 0.95 still shows a strip of 0.05. A resize adds to both
    // sides about the centre: 0.2 makes 0.5 into 0.7 and moves x from 0.25 to 0.15, and -0.6 would
    // give a negative size. The original size fills the canvas because frame and canvas are both
    // 64x36.
    const std::vector<EditCase> cases{
        {"move", [](Scene& s) { s.SourceMove(0, 0.1, -0.05); }, {0.35, 0.2, 0.5, 0.5}},
        {"move wholly outside", [](Scene& s) { s.SourceMove(0, 0.8, 0.0); }, start},
        {"move leaving a sliver", [](Scene& s) { s.SourceMove(0, 0.7, 0.0); }, {0.95, 0.25, 0.5, 0.5}},
        {"move by a non-number", [](Scene& s) { s.SourceMove(0, std::nan(""), 0.0); }, start},
        {"move by infinity", [](Scene& s) { s.SourceMove(0, INFINITY, 0.0); }, start},
        {"resize", [](Scene& s) { s.SourceResize(0, 0.2); }, {0.15, 0.15, 0.7, 0.7}},
        {"resize below nothing", [](Scene& s) { s.SourceResize(0, -0.6); }, start},
        {"resize by a non-number", [](Scene& s) { s.SourceResize(0, std::nan("")); }, start},
        {"resize to an infinite width",
            [&stream](Scene& s) {
                const FrameModifier thin = Placed(0, 0.0, 0.0, 1e308, 0.5, Crop(0, 0, 64, 36));
                // A failed ASSERT returns from this lambda only, not from the test, so the loop
                // would go on to check the target.
                ASSERT_TRUE(s.AddSource(&stream, &thin, true));
                // The width of 1e308 is still finite, but adding 1e308 exceeds the largest double,
                // so the resize must leave the target as it was placed.
                s.SourceResize(0, 1e308);
            },
            {0.0, 0.0, 1e308, 0.5}},
        {"fill", [](Scene& s) { s.SourceFillWindow(0); }, {0.0, 0.0, 1.0, 1.0}},
        {"original size", [](Scene& s) { s.SourceOriginalSize(0); }, {0.0, 0.0, 1.0, 1.0}},
        {"crop by a non-number", [](Scene& s) { s.SourceCrop(0, 0.0, std::nan(""), 1.0, 1.0); }, start},
        {"an empty slot", [](Scene& s) { s.SourceMove(7, 0.1, 0.1); }, start},
    };
    for (const EditCase& c : cases) {
        // Adding the stream again without a modifier puts slot 0 back to `start`, so no case sees
        // the edits of the one before.
        ASSERT_TRUE(scene->AddSource(&stream, nullptr, true));
        c.edit(*scene);
        ExpectTarget(scene->GetLayout(0)->GetSourceParams().target, c.target, c.name);
    }
}

TEST_F(ScenePlacementTest, FourQuarterTurnsComeBackAboutTheSameCentre)
{
    TestFrameSource stream("3");
    stream.PushSolid(640, 480, {1, 2, 3, 255});
    ASSERT_TRUE(scene->AddSource(&stream, nullptr, true));
    const NormalizedRect start = scene->GetLayout(0)->GetSourceParams().target;
    // Between the turns only the centre and the orientation are checked, as a quarter turn may
    // change the width and height. The orientation counts clockwise quarter turns and wraps: 1, 2,
    // 3, 0.
    for (int turn = 1; turn <= 4; ++turn) {
        scene->SourceRotateCW(0);
        const KETA::SourceParams params = scene->GetLayout(0)->GetSourceParams();
        EXPECT_NEAR(params.target.x + params.target.width / 2, start.x + start.width / 2, kEps);
        EXPECT_NEAR(params.target.y + params.target.height / 2, start.y + start.height / 2, kEps);
        EXPECT_EQ(params.orientation, turn % 4);
    }
    // The full rectangle has to return too, so the size must not drift over repeated turns.
    ExpectTarget(scene->GetLayout(0)->GetSourceParams().target, start, "after four turns");
}

TEST_F(ScenePlacementTest, TheModifierReportsTheOrientationAsRotationAndFlip)
{
    TestFrameSource stream("3");
    stream.PushSolid(64, 36, {1, 2, 3, 255});
    struct Case {
        const char* name;
        std::function<void(Scene&)> edit;
        int32_t orientation;
        int32_t rotation;
        int32_t flip;
    };
    // Orientations 0 to 3 are clockwise quarter turns, 4 is a horizontal flip and 6 a vertical
    // one. In the modifier, rotation 1 is a quarter turn counter-clockwise and flip 3 flips both
    // ways, which equals a half turn. So clockwise is reported as rotation 1 with flip 3, and a
    // half turn as rotation 0 with flip 3.
    const std::vector<Case> cases{
        {"clockwise", [](Scene& s) { s.SourceRotateCW(0); }, 1, 1, 3},
        {"clockwise twice",
            [](Scene& s) {
                s.SourceRotateCW(0);
                s.SourceRotateCW(0);
            },
            2, 0, 3},
        {"counter-clockwise", [](Scene& s) { s.SourceRotateCCW(0); }, 3, 1, 0},
        {"flip horizontally, then vertically",
            [](Scene& s) {
                s.SourceFlipH(0);
                s.SourceFlipV(0);
            },
            2, 0, 3},
        {"flip horizontally", [](Scene& s) { s.SourceFlipH(0); }, 4, 0, 1},
        {"flip vertically", [](Scene& s) { s.SourceFlipV(0); }, 6, 0, 2},
    };
    for (const Case& c : cases) {
        const FrameModifier whole = Placed(0, 0.0, 0.0, 1.0, 1.0, Crop(0, 0, 64, 36));
        // A fresh modifier for each case clears the orientation the last one left, so the edits do
        // not add up.
        ASSERT_TRUE(scene->AddSource(&stream, &whole, true));
        c.edit(*scene);
        FrameSourceModifier* slot = scene->GetLayout(0);
        EXPECT_EQ(slot->GetSourceParams().orientation, c.orientation) << c.name;
        const FrameModifier* modifier = slot->GetModifier(true);
        EXPECT_EQ(modifier->GetRotation().GetType(), c.rotation) << c.name;
        EXPECT_EQ(modifier->GetFlip().GetType(), c.flip) << c.name;
        EXPECT_EQ(modifier->GetZorder(), 0) << c.name;
    }
}

TEST_F(ScenePlacementTest, AModifiersRotationAndFlipBecomeAnOrientation)
{
    TestFrameSource stream("3");
    stream.PushSolid(64, 36, {1, 2, 3, 255});
    struct Case {
        int32_t rotation;
        int32_t flip;
        int32_t orientation;
    };
    // The way back from rotation and flip to an orientation. Rotation 2 with flip 3 is two half
    // turns, hence 0; rotation 1 alone is counter-clockwise, hence 3. Values out of range are
    // still accepted: rotation 7 gives 1, as three counter-clockwise quarter turns do, and flip 9
    // gives 2, as flipping both ways does.
    for (const Case c : {Case{2, 3, 0}, Case{1, 0, 3}, Case{7, 0, 1}, Case{0, 9, 2}, Case{1, 3, 1}}) {
        FrameModifier modifier = Placed(0, 0.0, 0.0, 1.0, 1.0, Crop(0, 0, 64, 36));
        FrameRotation rotation;
        rotation.SetType(c.rotation);
        modifier.SetRotation(rotation);
        FrameFlip flip;
        flip.SetType(c.flip);
        modifier.SetFlip(flip);
        ASSERT_TRUE(scene->AddSource(&stream, &modifier, true));
        EXPECT_EQ(scene->GetLayout(0)->GetSourceParams().orientation, c.orientation)
            << c.rotation << ", " << c.flip;
    }
}

TEST_F(ScenePlacementTest, RearrangingMovesTheSourcesInTheirOldOrder)
{
    TestFrameSource at5("5");
    TestFrameSource at9("9");
    at5.PushSolid(64, 36, {1, 2, 3, 255});
    at9.PushSolid(64, 36, {1, 2, 3, 255});
    const FrameModifier z5 = At(5);
    const FrameModifier z9 = At(9);
    ASSERT_TRUE(scene->AddSource(&at5, &z5, true));
    ASSERT_TRUE(scene->AddSource(&at9, &z9, true));

    // An empty optional stands for a null list pointer, which is refused with a different text
    // than a list without entries.
    struct Case {
        std::optional<std::list<int32_t>> order;
        const char* error;
    };
    // There are two sources, so a list needs exactly two entries, each from 0 to 31 and none
    // repeated. Each case breaks one of these rules.
    const std::vector<Case> refused{
        {std::nullopt, "Scene::RearrangeZorder: invalid input"},
        {std::list<int32_t>{}, "Scene::RearrangeZorder: no input"},
        {std::list<int32_t>{1}, "Scene::RearrangeZorder: input size doesn't match number of sources"},
        {std::list<int32_t>{1, 32}, "Scene::RearrangeZorder: input out of range"},
        {std::list<int32_t>{-1, 2}, "Scene::RearrangeZorder: input out of range"},
        {std::list<int32_t>{4, 4}, "Scene::RearrangeZorder: duplicate input"},
    };
    for (const Case& c : refused) {
        NewLogTexts();
        EXPECT_FALSE(scene->RearrangeZorder(c.order ? &*c.order : nullptr)) << c.error;
        EXPECT_EQ(NewLogTexts(), std::vector<std::string>{c.error});
        // A refused order must leave the slots alone, so the input has to be checked in full
        // before any source moves.
        EXPECT_EQ(scene->GetLayout(5)->GetSource(), &at5);
    }
    // The entries go to the occupied slots in ascending order: the source in slot 5 takes 3 and
    // the one in slot 9 takes 0, which also swaps which of them has the higher z-order.
    const std::list<int32_t> order{3, 0};
    ASSERT_TRUE(scene->RearrangeZorder(&order));
    EXPECT_EQ(scene->GetLayout(3)->GetSource(), &at5);
    EXPECT_EQ(scene->GetLayout(0)->GetSource(), &at9);
    // The modifier must report the new slot, and the old slot must be empty, for which GetLayout
    // returns null.
    EXPECT_EQ(scene->GetLayout(3)->GetModifier(true)->GetZorder(), 3);
    EXPECT_EQ(scene->GetLayout(5), nullptr);
}

TEST_F(ScenePlacementTest, AnInvalidZOrderOnlyLogsAndAnEmptySlotIsIgnored)
{
    // 32 is the first z-order past the last slot. The scene has no sources here, so the error can
    // come only from the range check.
    const std::vector<std::pair<std::function<void(Scene&)>, const char*>> edits{
        {[](Scene& s) { s.SourceFillWindow(32); }, "SourceFillWindow: invalid z-order"},
        {[](Scene& s) { s.SourceFitToWindow(32); }, "SourceFitToWindow: invalid z-order"},
        {[](Scene& s) { s.SourceOriginalSize(40); }, "SourceOriginalSize: invalid z-order"},
        {[](Scene& s) { s.SourceMove(32, 0.0, 0.0); }, "SourceMove: invalid z-order"},
        {[](Scene& s) { s.SourceCrop(32, 0.0, 0.0, 1.0, 1.0); }, "SourceCrop: invalid z-order"},
        {[](Scene& s) { s.SourceUncrop(32); }, "SourceUncrop: invalid z-order"},
        {[](Scene& s) { s.SourceResize(32, 0.1); }, "SourceResize: invalid z-order"},
        {[](Scene& s) { s.SourceRotateCW(32); }, "SourceRotateCW: invalid z-order"},
        {[](Scene& s) { s.SourceRotateCCW(32); }, "SourceRotateCCW: invalid z-order"},
        {[](Scene& s) { s.SourceFlipH(32); }, "SourceFlipH: invalid z-order"},
        {[](Scene& s) { s.SourceFlipV(32); }, "SourceFlipV: invalid z-order"},
        {[](Scene& s) { s.SourceShow(32); }, "SourceShow: invalid z-order"},
        {[](Scene& s) { s.SourceHide(32); }, "SourceHide: invalid z-order"},
        {[](Scene& s) { s.RemoveSource(32); }, "RemoveSource: invalid z-order"},
        {[](Scene& s) { s.GetLayout(32); }, "GetLayout: invalid z-order"},
    };
    for (const auto& [edit, error] : edits) {
        NewLogTexts();
        edit(*scene);
        // Comparing the whole list also proves that an edit logs its error once and nothing
        // besides.
        EXPECT_EQ(NewLogTexts(), std::vector<std::string>{error});
    }
    NewLogTexts();
    // Slot 3 is in range but empty: the edit does nothing, and that is not reported as a bad
    // z-order.
    scene->SourceRotateCW(3);
    scene->SourceHide(3);
    for (const std::string& text : NewLogTexts())
        EXPECT_EQ(text.find("z-order"), std::string::npos) << text;
}

TEST_F(ScenePlacementTest, CropAndUncropKeepTheVisiblePartWhereItWas)
{
    TestFrameSource stream("3");
    stream.PushSolid(640, 360, {1, 2, 3, 255});
    const FrameModifier whole = Placed(0, 0.0, 0.0, 1.0, 1.0, Crop(0, 0, 640, 360));
    ASSERT_TRUE(scene->AddSource(&stream, &whole, true));
    // The arguments are left, top, right and bottom as fractions. On 640x360 they cut from 0.25 *
    // 640 = 160 to 0.75 * 640 = 480, so 320 wide, and the upper 180 rows. The target shrinks by
    // the same fractions, so the remaining picture neither moves nor changes scale.
    scene->SourceCrop(0, 0.25, 0.0, 0.75, 0.5);
    KETA::SourceParams params = scene->GetLayout(0)->GetSourceParams();
    EXPECT_EQ(params.source, (KETA::PixelRect{160, 0, 320, 180}));
    ExpectTarget(params.target, {0.25, 0.0, 0.5, 0.5}, "cropped");
    // Uncropping keeps the scale of 320 pixels to 0.5 of the canvas, so 640 pixels take 1.0, and
    // the 160 pixels regained on the left move x from 0.25 back to 0.
    scene->SourceUncrop(0);
    params = scene->GetLayout(0)->GetSourceParams();
    EXPECT_EQ(params.source, (KETA::PixelRect{0, 0, 640, 360}));
    ExpectTarget(params.target, {0.0, 0.0, 1.0, 1.0}, "uncropped");
}

TEST_F(ScenePlacementTest, RemovingMatchingSourcesTakesEverySlotOfThatSource)
{
    TestFrameSource device("d.d", FrameSourceType::CaptureDevice);
    TestFrameSource stream("3");
    device.PushSolid(64, 36, {1, 2, 3, 255});
    stream.PushSolid(64, 36, {1, 2, 3, 255});
    const FrameModifier z1 = At(1);
    const FrameModifier z2 = At(2);
    const FrameModifier z3 = At(3);
    ASSERT_TRUE(scene->AddSource(&device, &z1, true));
    ASSERT_TRUE(scene->AddSource(&device, &z2, true));
    ASSERT_TRUE(scene->AddSource(&stream, &z3, true));
    EXPECT_TRUE(scene->HasCameraSource());
    // Given a source, the call empties each slot that holds it, here 1 and 2, and leaves the
    // stream in slot 3.
    scene->RemoveMatchingSources(&device, 0);
    EXPECT_EQ(scene->GetSourceCount(), 1);
    EXPECT_FALSE(scene->HasCameraSource());
    // With a null source the type decides instead, and the stream goes because it is an input
    // stream.
    scene->RemoveMatchingSources(nullptr, static_cast<int32_t>(FrameSourceType::InputStream));
    EXPECT_FALSE(scene->HasSources());
}

} // namespace

// How a scene's compositions reach its channel: drawn into the next slot, or
// published again while nothing changed, every frame as a scene built anew in
// the same state shows it, and the frames of the slots before intact for a
// reader that is still copying one of them.
#include "tests/scene/SceneTestSupport.h"

#include "scene/SceneOutput.h"

#include <functional>
#include <string>
#include <vector>

using qvxtest::MakeScene;
using qvxtest::Newest;
using qvxtest::Placed;
using qvxtest::Rgba;
using qvxtest::TestFrameSource;

namespace {

constexpr int32_t kWidth = 32;
constexpr int32_t kHeight = 16;
constexpr int32_t kFrameBytes = kWidth * kHeight * 4;

int32_t NewestIndex(int32_t id)
{
    FrameChannelReader reader;
    std::vector<uint8_t> pixels;
    return reader.Open(id) && reader.Read(&pixels, false) ? reader.LastIndex() : -1;
}

// Slot `slot` of scene `id`'s channel, whatever index it holds.
std::vector<uint8_t> SlotBytes(int32_t id, int32_t slot)
{
    SharedMemFrameChannel channel;
    std::vector<uint8_t> bytes(kFrameBytes);
    EXPECT_TRUE(channel.Open(id));
    EXPECT_TRUE(
        channel.Read(bytes.data(), kFrameBytes, SharedMemFrameChannel::kHeaderSize + slot * kFrameBytes));
    return bytes;
}

// A gradient, so that sampling it scaled up with the nearest pixel or
// bilinearly gives different pictures.
void PushGradient(TestFrameSource& source, uint8_t blue)
{
    source.Push(16, 8, [blue](int32_t x, int32_t y) {
        return Rgba{static_cast<uint8_t>(16 * x), static_cast<uint8_t>(30 * y), blue, 255};
    });
}

// A camera over the right three quarters, under a half-transparent
// watermark over everything: pixels drawn at every pass, and pixels of the
// watermark alone, drawn only by clearing passes.
struct WatermarkedScene {
    TestFrameSource camera{"1"};
    TestFrameSource watermark{"2"};
    std::unique_ptr<Scene> scene;

    explicit WatermarkedScene(int32_t id)
        : scene(MakeScene(id, kWidth, kHeight))
    {
        PushGradient(camera, 100);
        watermark.SetWatermark(true);
        watermark.PushSolid(16, 8, {255, 255, 255, 128});
        const FrameModifier right = Placed(0, 0.25, 0.0, 1.0, 1.0, qvxtest::Crop(0, 0, 16, 8));
        const FrameModifier over = Placed(1, 0.0, 0.0, 1.0, 1.0, qvxtest::Crop(0, 0, 16, 8));
        EXPECT_TRUE(scene->AddSource(&camera, &right, true));
        EXPECT_TRUE(scene->AddSource(&watermark, &over, true));
        scene->AddStreamRef();
    }
};

class SceneOutputTest : public qvxtest::SceneTestBase {};

TEST_F(SceneOutputTest, AnUnchangedCompositionIsPublishedAgainAndEveryChangeIsDrawn)
{
    // Each change after a dozen passes without one: the next frame is the one
    // a scene made anew in the same state shows.
    const struct {
        const char* name;
        std::function<void(WatermarkedScene&)> change;
    } cases[] = {
        {"nothing", [](WatermarkedScene&) {}},
        {"a new camera frame", [](WatermarkedScene& s) { PushGradient(s.camera, 200); }},
        {"the same picture sent again", [](WatermarkedScene& s) { PushGradient(s.camera, 100); }},
        {"a new watermark picture",
            [](WatermarkedScene& s) {
                s.watermark.PushSolid(16, 8, {0, 0, 255, 64});
            }},
        {"a move", [](WatermarkedScene& s) { s.scene->SourceMove(0, -0.25, 0.0); }},
        {"the camera hidden", [](WatermarkedScene& s) { s.scene->SourceHide(0); }},
        {"picture settings", [](WatermarkedScene& s) { s.scene->SetPictureSettings(20, 10, 0, 0); }},
        {"watched no more, sampled with the nearest pixel",
            [](WatermarkedScene& s) { s.scene->ReleaseStreamRef(); }},
        {"crop mode",
            [](WatermarkedScene& s) {
                s.scene->SourceCrop(0, 0.5, 0.0, 1.0, 1.0);
                s.scene->EnableCropMode(true, 0);
            }},
    };
    for (const auto& c : cases) {
        WatermarkedScene shown(1);
        ASSERT_TRUE(shown.scene->ComposeFrame()) << c.name;
        const std::vector<uint8_t> first = Newest(1);
        for (int32_t pass = 1; pass <= 12; ++pass) {
            ASSERT_TRUE(shown.scene->ComposeFrame()) << c.name;
            ASSERT_EQ(NewestIndex(1), pass) << c.name;
            ASSERT_EQ(Newest(1), first) << c.name << ", pass " << pass;
        }
        c.change(shown);
        ASSERT_TRUE(shown.scene->ComposeFrame()) << c.name;
        ASSERT_TRUE(shown.scene->ComposeFrame()) << c.name;

        WatermarkedScene anew(2);
        c.change(anew);
        ASSERT_TRUE(anew.scene->ComposeFrame()) << c.name;
        EXPECT_EQ(Newest(1), Newest(2)) << c.name;
    }
}

TEST_F(SceneOutputTest, TheNineFramesBeforeTheNewestStayWholeInTheirSlots)
{
    // A reader may still be copying any of them while the next is drawn.
    TestFrameSource camera("1");
    TestFrameSource other("2");
    auto scene = MakeScene(1, kWidth, kHeight);
    camera.PushSolid(16, 8, {0, 0, 0, 255});
    other.PushSolid(16, 8, {9, 9, 9, 255});
    const FrameModifier left = Placed(0, 0.0, 0.0, 0.5, 1.0, qvxtest::Crop(0, 0, 16, 8));
    const FrameModifier right = Placed(1, 0.5, 0.0, 1.0, 1.0, qvxtest::Crop(0, 0, 16, 8));
    ASSERT_TRUE(scene->AddSource(&camera, &left, true));
    ASSERT_TRUE(scene->AddSource(&other, &right, true));
    std::vector<std::vector<uint8_t>> published;
    for (int32_t pass = 0; pass < 25; ++pass) {
        // Every other pass nothing new: that composition is published again.
        if (pass % 2 == 0)
            camera.PushSolid(16, 8, {static_cast<uint8_t>(pass), 0, 0, 255});
        ASSERT_TRUE(scene->ComposeFrame());
        published.push_back(Newest(1));
        for (int32_t back = 0; back < 10 && back <= pass; ++back) {
            const int32_t index = pass - back;
            ASSERT_EQ(SlotBytes(1, index % 10), published[static_cast<size_t>(index)])
                << "frame " << index << " after frame " << pass;
        }
    }
}

TEST_F(SceneOutputTest, PublishesWhatWasDrawnLastIntoTheNextSlot)
{
    // Drawn into the own frame (kept apart) or into the next slot, published
    // once or again: each index shows the composition drawn last before it.
    SceneOutput output;
    const KETA::ImageFormat format{kWidth * 4, 4, kWidth, kHeight};
    ASSERT_TRUE(output.Create(3, format));
    int32_t index = 0;
    auto draw = [&](bool keep, uint8_t value) {
        output.BeginComposition(keep);
        uint8_t* pixels = output.LockWrite(format);
        ASSERT_NE(pixels, nullptr);
        std::fill(pixels, pixels + kFrameBytes, value);
        output.Unlock(pixels);
        output.EndComposition();
    };
    auto publishes = [&](uint8_t value) {
        output.PublishLast();
        EXPECT_EQ(NewestIndex(3), index) << "index " << index;
        EXPECT_EQ(Newest(3), std::vector<uint8_t>(kFrameBytes, value)) << "index " << index;
        ++index;
    };
    draw(false, 1);
    for (int i = 0; i < 11; ++i)
        publishes(1);
    draw(true, 2);
    EXPECT_EQ(Newest(3), std::vector<uint8_t>(kFrameBytes, 1)) << "drawn apart, not yet published";
    publishes(2);
    publishes(2);
    // A composition that never writes leaves the last one in place.
    output.BeginComposition(false);
    output.EndComposition();
    publishes(2);
    draw(false, 3);
    output.Reset();
    index = 0;
    publishes(3);
    for (int i = 0; i < 10; ++i)
        publishes(3);
    output.Close();
    output.PublishLast();
    FrameChannelReader gone;
    EXPECT_FALSE(gone.Open(3));
}

TEST_F(SceneOutputTest, ASlotIsNewUntilItsFirstWriteSinceTheChannelWasMade)
{
    // Each way into a slot, then what the next slot is: written by a draw, by
    // publishing the last composition again, by a copy; a reset keeps what
    // was written, a new channel starts new.
    const KETA::ImageFormat format{kWidth * 4, 4, kWidth, kHeight};
    const std::unique_ptr<Frame> copy = Frame::Zeroed(format);
    const struct {
        const char* name;
        std::function<void(SceneOutput&)> write;
    } cases[] = {
        {"a draw",
            [&](SceneOutput& o) {
                o.BeginComposition(false);
                o.Unlock(o.LockWrite(format));
                o.EndComposition();
                o.PublishLast();
            }},
        {"the last composition again", [](SceneOutput& o) { o.PublishLast(); }},
        {"a copy", [&](SceneOutput& o) { o.PublishCopy(*copy); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SceneOutput output;
        ASSERT_TRUE(output.Create(4, format));
        for (int32_t slot = 0; slot < SharedMemFrameChannel::kSlotCount; ++slot) {
            EXPECT_TRUE(output.NextSlotIsNew()) << "slot " << slot;
            c.write(output);
        }
        EXPECT_FALSE(output.NextSlotIsNew());
        output.Reset();
        EXPECT_FALSE(output.NextSlotIsNew());
        output.Close();
        EXPECT_FALSE(output.NextSlotIsNew()) << "no channel";
        ASSERT_TRUE(output.Create(4, format));
        EXPECT_TRUE(output.NextSlotIsNew());
        output.Close();
    }
}

} // namespace

// How a scene's compositions reach its channel: drawn into the next slot, or
// published again while nothing changed, every frame as a scene built anew in
// the same state shows it, and the frames of the slots before intact for a
// reader that is still copying one of them, also across a restart.
#include "tests/scene/SceneTestSupport.h"

#include "scene/SceneOutput.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

using namespace std::chrono_literals;

using qvxtest::MakeScene;
using qvxtest::Newest;
using qvxtest::PixelAt;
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

// The compose thread's clock and sleeps: time moves only when the test moves
// it, the pass after each published frame waits until the test grants it,
// and the short sleeps of a pass that published nothing are counted.
class PassGate {
public:
    SceneTiming Timing()
    {
        SceneTiming timing;
        timing.now = [this] {
            std::scoped_lock lock(mutex);
            return now;
        };
        timing.sleepMs = [this](int32_t) {
            {
                std::scoped_lock lock(mutex);
                ++idle;
                changed.notify_all();
            }
            std::this_thread::sleep_for(100us);
        };
        timing.sleepUntil = [this](SceneTiming::Clock::time_point) {
            std::unique_lock lock(mutex);
            const int64_t mine = ++entered;
            changed.notify_all();
            changed.wait(lock, [&] { return released || granted >= mine; });
        };
        return timing;
    }

    // True once the compose thread published a frame and waits for its next
    // pass; false once it tried 20 times in a row without publishing one.
    bool WaitForPass()
    {
        std::unique_lock lock(mutex);
        const int64_t idleBefore = idle;
        EXPECT_TRUE(changed.wait_for(lock, 5s, [&] { return entered > granted || idle >= idleBefore + 20; }));
        return entered > granted;
    }

    void Grant()
    {
        std::scoped_lock lock(mutex);
        ++granted;
        changed.notify_all();
    }

    void Advance(SceneTiming::Clock::duration by)
    {
        std::scoped_lock lock(mutex);
        now += by;
    }

    // Stops the scene, whose compose thread may be waiting here.
    void Stop(Scene& scene)
    {
        std::thread stopper([&scene] { scene.Stop(); });
        while (scene.IsRunning())
            std::this_thread::sleep_for(1ms);
        {
            std::scoped_lock lock(mutex);
            released = true;
            changed.notify_all();
        }
        stopper.join();
        std::scoped_lock lock(mutex);
        released = false;
        granted = entered;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    SceneTiming::Clock::time_point now{std::chrono::hours(1)};
    int64_t idle = 0;
    int64_t entered = 0;
    int64_t granted = 0;
    bool released = false;
};

// A plug-in that reads the index, copies that slot in two halves with a
// pause between them, and reads the index again: an unchanged index says the
// copy is one frame.
class SlowReader {
public:
    explicit SlowReader(int32_t id) { EXPECT_TRUE(channel.Open(id)); }

    int32_t Index()
    {
        int32_t index = -1;
        EXPECT_TRUE(channel.Read(&index, sizeof(index), 0));
        return index;
    }

    void Begin()
    {
        read = Index();
        ASSERT_GE(read, 0);
        CopyHalf(0);
    }

    // Whether the copy is kept (the index is unchanged) and is one frame.
    std::pair<bool, bool> Finish()
    {
        CopyHalf(1);
        const bool kept = Index() == read;
        const auto pixel
            = [this](size_t i) { return std::vector<uint8_t>(&bytes[i * 4], &bytes[i * 4 + 4]); };
        bool whole = true;
        for (size_t i = 1; i < bytes.size() / 4; ++i)
            whole = whole && pixel(i) == pixel(0);
        return {kept, whole};
    }

    int32_t ReadIndex() const { return read; }

private:
    void CopyHalf(int32_t half)
    {
        constexpr int32_t kHalf = kFrameBytes / 2;
        const int32_t slot = SharedMemFrameChannel::kHeaderSize + (read % 10) * kFrameBytes;
        EXPECT_TRUE(channel.Read(bytes.data() + half * kHalf, kHalf, slot + half * kHalf));
    }

    SharedMemFrameChannel channel;
    std::vector<uint8_t> bytes = std::vector<uint8_t>(kFrameBytes);
    int32_t read = -1;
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
    output.Reset({});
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
        output.Reset({});
        EXPECT_FALSE(output.NextSlotIsNew());
        output.Close();
        EXPECT_FALSE(output.NextSlotIsNew()) << "no channel";
        ASSERT_TRUE(output.Create(4, format));
        EXPECT_TRUE(output.NextSlotIsNew());
        output.Close();
    }
}

TEST_F(SceneOutputTest, AReaderCopyingAFrameOfAShortRunFindsItWholeOrChangedAfterARestart)
{
    // A reader copies a frame of the run before a stop and a start, until the
    // new run has written what no reader can be copying: the first indices of
    // the new run go into the same slots, so that a slot written again under
    // the same index would pass the reader's second look.
    const struct {
        int32_t earlierFrames;
        int32_t readIndex;
        // What the new run writes at once; -1: it never waits.
        int32_t writtenAtOnce;
    } cases[] = {{1, 0, 0}, {15, 5, 5}, {25, 24, -1}};
    ASSERT_TRUE(GlobalSettings::SetStreamFps(30, false));
    for (const auto& c : cases) {
        SCOPED_TRACE("a run of " + std::to_string(c.earlierFrames) + " frames");
        PassGate gate;
        TestFrameSource source("1");
        source.PushSolid(8, 4, {10, 20, 30, 255});
        auto scene = MakeScene(5, kWidth, kHeight, gate.Timing());
        const FrameModifier whole = Placed(0, 0.0, 0.0, 1.0, 1.0, qvxtest::Crop(0, 0, 8, 4));
        ASSERT_TRUE(scene->AddSource(&source, &whole, true));
        scene->AddStreamRef();
        SlowReader reader(5);
        scene->Start();
        for (int32_t frame = 0; frame < c.earlierFrames; ++frame) {
            ASSERT_TRUE(gate.WaitForPass()) << "frame " << frame;
            if (frame == c.readIndex)
                reader.Begin();
            if (frame + 1 < c.earlierFrames)
                gate.Grant();
        }
        gate.Stop(*scene);
        source.PushSolid(8, 4, {200, 100, 50, 255});
        scene->Start();

        // Time stands still: the new run writes on until it would write a slot
        // the reader may be copying under an index it reaches again.
        int32_t written = 0;
        bool waits = false;
        bool finished = false;
        const auto finish = [&] {
            const auto [kept, one] = reader.Finish();
            EXPECT_TRUE(!kept || one) << "a torn copy of index " << reader.ReadIndex() << " passed its check";
            finished = true;
        };
        while (written <= 12) {
            waits = !gate.WaitForPass();
            if (!finished && (waits || reader.Index() == c.readIndex))
                finish();
            if (waits)
                break;
            ++written;
            gate.Grant();
        }
        if (!finished)
            finish();
        EXPECT_EQ(waits ? written : -1, c.writtenAtOnce);

        // Ten frame times after the stop it goes on, with the next index in its slot.
        if (waits) {
            gate.Advance(10 * 33ms);
            EXPECT_TRUE(gate.WaitForPass());
            EXPECT_EQ(reader.Index(), written);
            EXPECT_EQ(SlotBytes(5, written), Newest(5));
            EXPECT_EQ(PixelAt(Newest(5), kWidth, 3, 3), (Rgba{200, 100, 50, 255}));
        }
        gate.Stop(*scene);
    }
}

} // namespace

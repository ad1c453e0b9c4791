// A screen capture whose size changed is placed again at its new size once
// that size settled: also after an edit left its layer out, and when an edit
// of its slot comes while the compose thread places it again, and after its
// stream restarted meanwhile and had no size for a while.
#include "tests/scene/SceneTestSupport.h"

#include <condition_variable>
#include <mutex>

using namespace std::chrono_literals;
using qvxtest::Crop;
using qvxtest::MakeScene;
using qvxtest::Newest;
using qvxtest::Placed;
using qvxtest::Rgba;
using qvxtest::TestFrameSource;

namespace {

constexpr Rgba kRed{255, 0, 0, 255};
constexpr Rgba kBlue{0, 0, 255, 255};

// Real sleeps of at most 2 ms, and a clock that moves only when the test moves it.
class TestClock {
public:
    SceneTiming Timing()
    {
        SceneTiming timing = qvxtest::FastTiming();
        timing.now = [this] { return now.load(); };
        return timing;
    }

    void Advance(SceneTiming::Clock::duration by) { now = now.load() + by; }

private:
    std::atomic<SceneTiming::Clock::time_point> now{SceneTiming::Clock::time_point{} + 1h};
};

// A screen capture whose next look at its format can be held: the thread that
// asks waits there, with whatever locks it holds, until the test lets it go.
class HeldScreenCapture final : public IFrameSource {
public:
    void PushSolid(int32_t width, int32_t height, Rgba value) { frames.PushSolid(width, height, value); }

    void HoldNextLook()
    {
        std::scoped_lock lock(mutex);
        holding = true;
        held = false;
    }

    bool WaitUntilHeld()
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 5s, [this] { return held; });
    }

    void Release()
    {
        std::scoped_lock lock(mutex);
        holding = false;
        changed.notify_all();
    }

    std::string GetId() override { return frames.GetId(); }
    bool IsSingleFrame() override { return false; }
    bool IsWatermark() override { return false; }
    bool IsScreenCapture() override { return true; }
    FrameLoan AcquireFrame(int32_t* lastIndex, bool onlyNew) override
    {
        return frames.AcquireFrame(lastIndex, onlyNew);
    }
    KETA::ImageFormat GetFormat() override
    {
        std::unique_lock lock(mutex);
        if (holding && !held) {
            held = true;
            changed.notify_all();
            changed.wait(lock, [this] { return !holding; });
        }
        return frames.GetFormat();
    }
    int32_t GetFps() override { return 30; }
    int32_t GetSourceType() override { return static_cast<int32_t>(FrameSourceType::InputStream); }

private:
    TestFrameSource frames{"1"};
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    bool held = false;
};

class SceneResizeTest : public qvxtest::SceneTestBase {};

// `capture` (red) on the left half of `scene`, `other` (blue) on the right,
// each 16 x 8, composed once.
template <typename Capture> bool DrawSideBySide(Scene& scene, Capture& capture, TestFrameSource& other)
{
    capture.PushSolid(16, 8, kRed);
    other.PushSolid(16, 8, kBlue);
    const FrameModifier left = Placed(0, 0.0, 0.0, 0.5, 1.0, Crop(0, 0, 16, 8));
    const FrameModifier right = Placed(1, 0.5, 0.0, 1.0, 1.0, Crop(0, 0, 16, 8));
    return scene.AddSource(&capture, &left, true) && scene.AddSource(&other, &right, true)
        && scene.ComposeFrame();
}

TEST_F(SceneResizeTest, AnEditWhileAResizedScreenCaptureIsPlacedAgainKeepsItsNewSize)
{
    // The capture on the left, another source on the right.
    TestClock clock;
    HeldScreenCapture capture;
    TestFrameSource other("2");
    auto scene = MakeScene(1, 32, 16, clock.Timing());
    ASSERT_TRUE(DrawSideBySide(*scene, capture, other));

    // Resized, then moved by nothing: the rebuild cannot draw it at its old
    // size and leaves it out. The next compose looks at its size, a poll later
    // the look that finds it settled places it again.
    capture.PushSolid(24, 12, kRed);
    scene->SourceMove(0, 0.0, 0.0);
    EXPECT_EQ(scene->GetLayerCount(), 1);
    scene->ComposeFrame();
    clock.Advance(20ms);
    // That look is held, with the compose thread's locks, while another move comes.
    capture.HoldNextLook();
    std::thread composer([&] { scene->ComposeFrame(); });
    const bool held = capture.WaitUntilHeld();
    std::thread editor;
    if (held) {
        editor = std::thread([&] { scene->SourceMove(0, 0.0, 0.0); });
        // Time for the move to reach the lock the compose thread holds.
        std::this_thread::sleep_for(50ms);
    }
    capture.Release();
    composer.join();
    if (editor.joinable())
        editor.join();
    ASSERT_TRUE(held) << "nothing looked at the resized screen capture";

    // The move kept the new size, and both sources are drawn.
    const KETA::SourceParams placed = scene->GetLayout(0)->GetSourceParams();
    EXPECT_EQ(placed.format.width, 24);
    EXPECT_EQ(placed.format.height, 12);
    EXPECT_EQ(placed.source.width, 24);
    EXPECT_EQ(placed.source.height, 12);
    EXPECT_EQ(scene->GetLayerCount(), 2);
    ASSERT_TRUE(scene->ComposeFrame());
    const std::vector<uint8_t> frame = Newest(1);
    EXPECT_EQ(qvxtest::Picture(frame, 32, 16, {{kRed, 'r'}, {kBlue, 'b'}}, 8), "rrbb/rrbb");
}

TEST_F(SceneResizeTest, AScreenCaptureRestartedWhileItIsPlacedAgainWaitsForItsNextSize)
{
    // The capture on the left, another source on the right, both drawn.
    TestClock clock;
    TestFrameSource capture("1");
    capture.SetScreenCapture(true);
    TestFrameSource other("2");
    auto scene = MakeScene(1, 32, 16, clock.Timing());
    ASSERT_TRUE(DrawSideBySide(*scene, capture, other));

    // Restarted, as an input stream is: no frame and no size until the next
    // frame comes. An edit meanwhile leaves it out, and the re-placement looks
    // at it poll after poll while it has no size.
    capture.ClearRing();
    capture.SetFormat({16 * 4, 4, 0, 0});
    scene->SourceMove(1, 0.0, 0.0);
    EXPECT_EQ(scene->GetLayerCount(), 1);
    for (int poll = 0; poll < 12; ++poll) {
        scene->ComposeFrame();
        clock.Advance(20ms);
    }

    // Its frames come again at another size: it is placed there and drawn.
    capture.PushSolid(24, 12, kRed);
    for (int poll = 0; poll < 4; ++poll) {
        scene->ComposeFrame();
        clock.Advance(20ms);
    }
    const KETA::SourceParams placed = scene->GetLayout(0)->GetSourceParams();
    EXPECT_EQ(placed.format.width, 24);
    EXPECT_EQ(placed.source.height, 12);
    EXPECT_EQ(scene->GetLayerCount(), 2);
    capture.PushSolid(24, 12, kRed);
    other.PushSolid(16, 8, kBlue);
    ASSERT_TRUE(scene->ComposeFrame());
    const std::vector<uint8_t> frame = Newest(1);
    EXPECT_EQ(qvxtest::Picture(frame, 32, 16, {{kRed, 'r'}, {kBlue, 'b'}}, 8), "rrbb/rrbb");
}

} // namespace

// The compose thread's pace on an injected clock: the stream frame rate for a
// watched scene, one frame a second otherwise, a quick end when stopped during
// the idle wait, and the frame-rate log line.
#include "tests/scene/SceneTestSupport.h"
#include "tests/support/WaitUntil.h"

#include <condition_variable>

using namespace std::chrono_literals;
using qvxtest::MakeScene;

namespace {

// A clock that only moves when the scene sleeps; every sleep is recorded and
// returns at once.
class FakeClock {
public:
    SceneTiming Timing()
    {
        SceneTiming timing;
        timing.now = [this] { return Now(); };
        timing.sleepMs = [this](int32_t ms) { Advance("sleep", std::chrono::milliseconds(ms)); };
        timing.sleepUntil = [this](SceneTiming::Clock::time_point deadline) {
            std::scoped_lock lock(mutex);
            sleeps.push_back(
                {"until", std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)});
            now = std::max(now, deadline);
        };
        return timing;
    }

    // Every sleep of at least `minimum` so far, in order.
    std::vector<std::pair<std::string, std::chrono::milliseconds>> Sleeps(std::chrono::milliseconds minimum)
    {
        std::scoped_lock lock(mutex);
        std::vector<std::pair<std::string, std::chrono::milliseconds>> longer;
        for (const auto& sleep : sleeps) {
            if (sleep.second >= minimum)
                longer.push_back(sleep);
        }
        return longer;
    }

    bool WaitForSleeps(size_t count, std::chrono::milliseconds minimum)
    {
        return qvxtest::WaitUntil([&] { return Sleeps(minimum).size() >= count; }, 5s);
    }

    // While held, every sleep of the scene blocks until released.
    void Hold(bool held)
    {
        std::scoped_lock lock(mutex);
        holding = held;
    }

private:
    SceneTiming::Clock::time_point Now()
    {
        std::scoped_lock lock(mutex);
        return now;
    }

    void Advance(const char* kind, std::chrono::milliseconds ms)
    {
        {
            std::scoped_lock lock(mutex);
            sleeps.push_back({kind, ms});
            now += ms;
        }
        // Let the test thread run between passes.
        std::this_thread::yield();
        while (true) {
            {
                std::scoped_lock lock(mutex);
                if (!holding)
                    return;
            }
            std::this_thread::sleep_for(1ms);
        }
    }

    std::mutex mutex;
    SceneTiming::Clock::time_point now{};
    std::vector<std::pair<std::string, std::chrono::milliseconds>> sleeps;
    bool holding = false;
};

class ScenePacingTest : public qvxtest::SceneTestBase {};

TEST_F(ScenePacingTest, AWatchedSceneComposesAtTheStreamFrameRate)
{
    for (const int32_t fps : {30, 60}) {
        ASSERT_TRUE(GlobalSettings::SetStreamFps(fps, false));
        FakeClock clock;
        auto scene = MakeScene(1, 32, 16, clock.Timing());
        scene->AddStreamRef();
        scene->Start();
        ASSERT_TRUE(clock.WaitForSleeps(3, 2ms));
        scene->Stop();
        // Each pass sleeps until its start plus 1000 / fps ms (no time passes
        // while composing on this clock).
        const auto sleeps = clock.Sleeps(2ms);
        ASSERT_GE(sleeps.size(), 3u);
        for (size_t i = 0; i < 3; ++i)
            EXPECT_EQ(sleeps[i], std::make_pair(std::string("until"), std::chrono::milliseconds(1000 / fps)))
                << fps;
    }
}

TEST_F(ScenePacingTest, AnUnwatchedSceneComposesOnceASecond)
{
    FakeClock clock;
    auto scene = MakeScene(1, 32, 16, clock.Timing());
    EXPECT_EQ(scene->GetFps(), 1);
    scene->Start();
    ASSERT_TRUE(clock.WaitForSleeps(20, 100ms));
    scene->Stop();
    const auto sleeps = clock.Sleeps(2ms);
    for (size_t i = 0; i < 20; ++i)
        EXPECT_EQ(sleeps[i], std::make_pair(std::string("sleep"), 100ms));
}

TEST_F(ScenePacingTest, StoppingDuringTheIdleWaitEndsAfterOneShortSleep)
{
    FakeClock clock;
    auto scene = MakeScene(1, 32, 16, clock.Timing());
    clock.Hold(true);
    scene->Start();
    ASSERT_TRUE(clock.WaitForSleeps(1, 100ms));
    std::thread stopper([&] { scene->Stop(); });
    // Let Stop clear the running flag before the held sleep returns.
    while (scene->IsRunning())
        std::this_thread::sleep_for(1ms);
    clock.Hold(false);
    stopper.join();
    EXPECT_EQ(clock.Sleeps(100ms).size(), 1u);
}

TEST_F(ScenePacingTest, TheFrameRateLineCountsTheFramesOfEachSecond)
{
    ASSERT_TRUE(GlobalSettings::SetStreamFps(30, false));
    FakeClock clock;
    auto scene = MakeScene(4, 32, 16, clock.Timing());
    scene->SetMainPreview(true);
    NewLogTexts();
    scene->Start();
    ASSERT_TRUE(clock.WaitForSleeps(100, 2ms));
    scene->Stop();
    std::vector<std::string> lines;
    for (const std::string& text : NewLogTexts()) {
        if (text.rfind("Scene::LogFps: scene (4) fps: ", 0) == 0)
            lines.push_back(text);
    }
    // 33 ms a pass from 0 ms: the first second is over at the 32nd frame, the
    // next ones at every 31st.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Scene::LogFps: scene (4) fps: 32");
    EXPECT_EQ(lines[1], "Scene::LogFps: scene (4) fps: 31");
}

} // namespace

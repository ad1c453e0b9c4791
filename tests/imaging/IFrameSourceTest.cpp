/*
 * Covers a source with no frames and the smoothing of the pull interval. RingSource lends from an
 * unfed ring and overrides none of the pull timing, so the intervals tested come from IFrameSource
 * itself.
 */
#include "imaging/IFrameSource.h"
#include "imaging/FrameRing.h"

#include <gtest/gtest.h>

namespace {

// The smallest frame source: a ring that nobody has fed yet.
class RingSource final : public IFrameSource {
public:
    std::string GetId() override { return "ring"; }
    bool IsSingleFrame() override { return false; }
    bool IsWatermark() override { return false; }
    bool IsScreenCapture() override { return false; }
    FrameLoan AcquireFrame(int32_t* lastIndex, bool onlyNew) override
    {
        return ring.AcquireFrame(lastIndex, onlyNew);
    }
    KETA::ImageFormat GetFormat() override { return format; }
    int32_t GetFps() override { return 30; }
    int32_t GetSourceType() override { return static_cast<int32_t>(FrameSourceType::InputStream); }

private:
    FrameRing ring;
};

} // namespace

TEST(IFrameSource, SourceWithoutFramesHasNoFormatAndLendsNothing)
{
    RingSource source;
    EXPECT_EQ(source.GetFormat().width, 0);
    int32_t last = 0;
    EXPECT_FALSE(source.AcquireFrame(&last, false));
    EXPECT_EQ(source.GetPullIntervalMs(), 1000.0);
}

TEST(IFrameSource, PullIntervalHalvesItsWayTowardsThePullRate)
{
    RingSource source;
    // Each pull moves the interval halfway to the time given: (1000 + 40) / 2 = 520, then (520 +
    // 40) / 2 = 280, and so on towards 40.
    for (const double expected : {520.0, 280.0, 160.0, 100.0, 70.0, 55.0}) {
        source.NotePullAfter(40);
        EXPECT_DOUBLE_EQ(source.GetPullIntervalMs(), expected);
    }
}

TEST(IFrameSource, PullMeasuresFromTheLastPull)
{
    RingSource source;
    source.NotePullAfter(40); // restarts the stamp
    source.NotePull(); // at once: about 0 ms since
    // (520 + 0) / 2 = 260; the upper bound lets up to 80 ms pass between the two calls.
    EXPECT_GE(source.GetPullIntervalMs(), 260.0);
    EXPECT_LT(source.GetPullIntervalMs(), 300.0);
    EXPECT_LT(source.MsSinceLastPull(), 500);
}

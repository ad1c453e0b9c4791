#include "platform/sim/SimFramePacer.h"

#include <gtest/gtest.h>

#include <optional>

using sim::SimFramePacer;

namespace {

enum class Op { Start, Stop, Step, SetRate, TakeNewest, TakeNext, NextDue };

// One call at `atUs` and what it must give: the frame number for TakeNewest,
// 1 or 0 for TakeNext and Step, the due time (-1: none) for NextDue.
struct Call {
    Op op;
    int64_t atUs;
    int64_t argument;
    int64_t expected;
};

void Apply(SimFramePacer& pacer, const Call& call)
{
    SCOPED_TRACE(testing::Message() << "call at " << call.atUs << " us");
    switch (call.op) {
    case Op::Start:
        pacer.Start(call.atUs);
        break;
    case Op::Stop:
        pacer.Stop();
        break;
    case Op::Step:
        EXPECT_EQ(pacer.Step(uint32_t(call.argument)), call.expected != 0);
        break;
    case Op::SetRate:
        pacer.SetRate(uint32_t(call.argument), call.atUs);
        break;
    case Op::TakeNewest:
        EXPECT_EQ(pacer.TakeNewest(call.atUs), uint64_t(call.expected));
        break;
    case Op::TakeNext:
        EXPECT_EQ(pacer.TakeNext(call.atUs), call.expected != 0);
        break;
    case Op::NextDue:
        EXPECT_EQ(pacer.NextDueUs().value_or(-1), call.expected);
        break;
    }
}

} // namespace

TEST(SimFramePacer, TheNewestFrameIsTakenAndTheOnesBetweenAreDropped)
{
    SimFramePacer pacer(10);
    const Call calls[] = {
        {Op::TakeNewest, 0, 0, 0},
        {Op::Step, 0, 1, 0},
        {Op::Start, 1'000'000, 0, 0},
        {Op::TakeNewest, 1'000'000, 0, 1},
        {Op::TakeNewest, 1'099'999, 0, 0},
        {Op::TakeNewest, 1'100'000, 0, 2},
        {Op::TakeNewest, 1'350'000, 0, 4},
        // Steps count with the frames due; a new rate counts from now.
        {Op::SetRate, 1'390'000, 1, 0},
        {Op::Step, 1'390'000, 2, 1},
        {Op::TakeNewest, 1'390'000, 0, 6},
        {Op::TakeNewest, 2'389'999, 0, 0},
        {Op::TakeNewest, 2'390'000, 0, 7},
        // A clock that went backwards makes nothing.
        {Op::TakeNewest, 5, 0, 0},
        // A new start has its first frame ready and goes on counting.
        {Op::Stop, 2'400'000, 0, 0},
        {Op::TakeNewest, 9'000'000, 0, 0},
        {Op::Start, 9'000'000, 0, 0},
        {Op::TakeNewest, 9'000'000, 0, 8},
    };
    for (const Call& call : calls)
        Apply(pacer, call);
    EXPECT_EQ(pacer.Taken(), 8u);
}

TEST(SimFramePacer, EveryStepIsTakenOneAtATimeAndLateRateFramesAreSkipped)
{
    SimFramePacer pacer(30);
    const Call calls[] = {
        {Op::NextDue, 0, 0, -1},
        {Op::Start, 1'000'000, 0, 0},
        {Op::NextDue, 1'000'000, 0, 1'000'000},
        {Op::TakeNext, 1'000'000, 0, 1},
        {Op::TakeNext, 1'000'000, 0, 0},
        // Rounded up, so a waiter woken at the due time finds the frame.
        {Op::NextDue, 1'000'000, 0, 1'033'334},
        {Op::TakeNext, 1'033'333, 0, 0},
        {Op::TakeNext, 1'033'334, 0, 1},
        // Stepped frames come first, each on its own; three periods late make one frame.
        {Op::Step, 1'040'000, 2, 1},
        {Op::TakeNext, 1'140'000, 0, 1},
        {Op::TakeNext, 1'140'000, 0, 1},
        {Op::TakeNext, 1'140'000, 0, 1},
        {Op::TakeNext, 1'140'000, 0, 0},
        {Op::NextDue, 1'140'000, 0, 1'166'667},
        // Steps not taken go with a stop; the new start counts afresh.
        {Op::Step, 1'150'000, 3, 1},
        {Op::Stop, 1'150'000, 0, 0},
        {Op::TakeNext, 1'150'000, 0, 0},
        {Op::NextDue, 1'150'000, 0, -1},
        {Op::Step, 1'150'000, 1, 0},
        {Op::SetRate, 2'000'000, 0, 0},
        {Op::Start, 2'000'000, 0, 0},
        {Op::TakeNext, 9'000'000, 0, 0},
        {Op::NextDue, 9'000'000, 0, -1},
        {Op::Step, 9'000'000, 1, 1},
        {Op::TakeNext, 9'000'000, 0, 1},
    };
    for (const Call& call : calls)
        Apply(pacer, call);
}

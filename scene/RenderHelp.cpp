#include "scene/RenderHelp.h"

namespace {

// A compose alone is slow from this share of its frame time.
constexpr int kAloneShareOfFrame = 4;

} // namespace

bool RenderHelp::Wanted(uint64_t composition)
{
    if (composition != judged) {
        judged = composition;
        helped = false;
        slow.reset();
        composed = 0;
    }
    return helped;
}

void RenderHelp::Composed(Clock::duration work, Clock::duration frameTime)
{
    slow <<= 1;
    slow[0] = work * kAloneShareOfFrame >= frameTime;
    if (composed < kJudged)
        ++composed;
    if (composed == kJudged && slow.count() * 2 > kJudged)
        helped = true;
}

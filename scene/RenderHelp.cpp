#include "scene/RenderHelp.h"

namespace {

// A draw alone is slow from this share of its frame time.
constexpr int kAloneShareOfFrame = 4;

} // namespace

bool RenderHelp::Wanted(uint64_t composition)
{
    if (composition != seen) {
        seen = composition;
        standing = 0;
        retry = helped;
    }
    if (standing < kJudged)
        ++standing;
    if (retry && standing == kJudged) {
        helped = false;
        retry = false;
        Forget();
    }
    return helped;
}

void RenderHelp::Composed(std::chrono::nanoseconds work, std::chrono::nanoseconds frameTime)
{
    // Alone it cannot be in time.
    if (work >= frameTime) {
        helped = true;
        return;
    }
    slow <<= 1;
    slow[0] = work * kAloneShareOfFrame >= frameTime;
    if (composed < kJudged)
        ++composed;
    if (composed == kJudged && slow.count() * 2 > kJudged)
        helped = true;
}

void RenderHelp::Forget()
{
    slow.reset();
    composed = 0;
}

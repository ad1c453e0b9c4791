// A simulation's clock: microseconds of the steady clock, or of a function a
// test gives in its place, so pacing is tested without waiting. Owned by a
// simulation and guarded by its lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace sim {

class SimClock {
public:
    using Source = std::function<int64_t()>;

    // Null goes back to the steady clock.
    void Set(Source nowUs) { source = std::move(nowUs); }
    bool Injected() const { return bool(source); }

    int64_t NowUs() const
    {
        if (source)
            return source();
        return std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

private:
    Source source;
};

} // namespace sim

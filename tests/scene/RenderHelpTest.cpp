#include "scene/RenderHelp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

// `times` composes of one composition, each `work` long at `frameTime` a frame.
struct Composes {
    uint64_t composition;
    int times;
    std::chrono::milliseconds work;
    std::chrono::milliseconds frameTime;
};

struct Case {
    std::string name;
    std::vector<Composes> composes;
    bool helpedAfter;
};

} // namespace

TEST(RenderHelpTest, ACompositionIsHelpedOnceItsComposesAloneMostlyTakeAQuarterOfTheFrame)
{
    const Case cases[] = {
        {"in time alone stays alone", {{1, 100, 2ms, 33ms}, {1, 40, 8ms, 33ms}}, false},
        {"mostly slow is helped", {{1, 17, 9ms, 33ms}, {1, 15, 1ms, 33ms}}, true},
        {"helped stays helped while the composition stands", {{1, 32, 9ms, 33ms}, {1, 100, 1ms, 33ms}}, true},
        {"half slow is not mostly", {{1, 16, 9ms, 33ms}, {1, 16, 1ms, 33ms}}, false},
        {"a few slow composes do not count", {{1, 10, 40ms, 33ms}, {1, 100, 1ms, 33ms}}, false},
        {"fewer composes than are judged are not judged", {{1, 31, 40ms, 33ms}}, false},
        {"a new composition starts alone", {{1, 40, 20ms, 33ms}, {2, 1, 1ms, 33ms}}, false},
        {"an idle scene has a second a frame", {{1, 40, 200ms, 1000ms}}, false},
        {"an idle scene slow for it", {{1, 40, 250ms, 1000ms}}, true},
    };
    for (const Case& c : cases) {
        RenderHelp help;
        for (const Composes& run : c.composes) {
            for (int i = 0; i < run.times; ++i) {
                // As a scene does: a helped compose is not judged.
                if (!help.Wanted(run.composition))
                    help.Composed(run.work, run.frameTime);
            }
        }
        EXPECT_EQ(help.Wanted(c.composes.back().composition), c.helpedAfter) << c.name;
    }
}

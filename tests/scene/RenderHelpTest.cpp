/*
 * Replays runs of draws on a RenderHelp and checks whether it wants help at the end. Each draw
 * first asks Wanted with its composition, and only a draw without help reports its time through
 * Composed. Help thus ends through the count of draws a composition has stood, not through faster
 * draws.
 */
#include "scene/RenderHelp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

// `times` composes of one composition, each drawn, each `work` long at `frameTime` a frame.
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

TEST(RenderHelpTest, AScenesDrawsAreHelpedOnceAloneTheyMostlyTakeAQuarterOfTheFrame)
{
    // A quarter of 33 ms is 8.25 ms, so 8 ms is in time and 9 ms is slow; 250 of 1000 ms already
    // counts as slow. Of 32 draws 17 slow ones bring help and 16 do not, but one draw of 33 ms
    // brings it at once.
    const Case cases[] = {
        {"in time alone stays alone", {{1, 100, 2ms, 33ms}, {1, 40, 8ms, 33ms}}, false},
        {"mostly slow is helped", {{1, 17, 9ms, 33ms}, {1, 15, 1ms, 33ms}}, true},
        {"helped stays helped while the composition stands", {{1, 32, 9ms, 33ms}, {1, 100, 1ms, 33ms}}, true},
        {"half slow is not mostly", {{1, 16, 9ms, 33ms}, {1, 16, 1ms, 33ms}}, false},
        {"a few slow draws do not count", {{1, 10, 20ms, 33ms}, {1, 100, 1ms, 33ms}}, false},
        {"fewer draws than are judged are not judged", {{1, 31, 20ms, 33ms}}, false},
        {"a draw as long as its frame is helped at once", {{1, 5, 1ms, 33ms}, {1, 1, 33ms, 33ms}}, true},
        {"alone, the judgement goes on over a new composition",
            {{1, 16, 9ms, 33ms}, {2, 1, 9ms, 33ms}, {2, 15, 1ms, 33ms}}, true},
        {"a changed composition keeps the help while it has not stood long",
            {{1, 40, 20ms, 33ms}, {2, 30, 1ms, 33ms}}, true},
        {"edits keep the help",
            {{1, 40, 20ms, 33ms}, {2, 20, 1ms, 33ms}, {3, 20, 1ms, 33ms}, {4, 20, 1ms, 33ms}}, true},
        {"a composition that stood long is judged alone afresh", {{1, 40, 20ms, 33ms}, {2, 31, 1ms, 33ms}},
            false},
        {"afresh, old slow draws are forgotten", {{1, 40, 20ms, 33ms}, {2, 31, 1ms, 33ms}, {2, 1, 9ms, 33ms}},
            false},
        {"an idle scene has a second a frame", {{1, 40, 200ms, 1000ms}}, false},
        {"an idle scene slow for it", {{1, 40, 250ms, 1000ms}}, true},
    };
    for (const Case& c : cases) {
        RenderHelp help;
        for (const Composes& run : c.composes) {
            for (int i = 0; i < run.times; ++i) {
                // As a scene does: a helped draw is not judged.
                if (!help.Wanted(run.composition))
                    help.Composed(run.work, run.frameTime);
            }
        }
        // This asks once more: after 31 draws of composition 2 it is the 32nd time, which ends the
        // help, while after 30 the help still stands.
        EXPECT_EQ(help.Wanted(c.composes.back().composition), c.helpedAfter) << c.name;
    }
}

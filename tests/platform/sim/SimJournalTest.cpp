/*
 * Overfills a journal by two entries and reads it back through filters, to show that the oldest
 * entries are dropped while numbering runs on.
 */
#include "platform/sim/SimJournal.h"

#include <gtest/gtest.h>

using Journal = sim::SimJournal<int>;

TEST(SimJournal, KeepsTheNewestEntriesAndNumbersThemOnFromOne)
{
    Journal journal;
    for (int i = 1; i <= int(Journal::kCapacity) + 2; ++i)
        journal.Add(i);

    const auto all = journal.Read([](int) { return true; });
    ASSERT_EQ(all.size(), Journal::kCapacity);
    // Each entry equals its sequence number here; 1 and 2 were pushed out, so 3 is the oldest
    // left.
    EXPECT_EQ(all.front().sequence, 3u);
    EXPECT_EQ(all.front().entry, 3);
    EXPECT_EQ(all.back().sequence, Journal::kCapacity + 2);

    const auto odd = journal.Read([](int entry) { return entry % 2 == 1 && entry < 9; });
    // The matches are 3, 5 and 7, still under their original numbers.
    ASSERT_EQ(odd.size(), 3u);
    EXPECT_EQ(odd[0].sequence, 3u);
    EXPECT_EQ(odd[2].sequence, 7u);

    // Clearing keeps the count going, so a reader never sees a number twice.
    journal.Clear();
    EXPECT_TRUE(journal.Read([](int) { return true; }).empty());
    journal.Add(0);
    EXPECT_EQ(journal.Read([](int) { return true; }).at(0).sequence, Journal::kCapacity + 3);
}

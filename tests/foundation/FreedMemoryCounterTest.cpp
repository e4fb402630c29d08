#include "foundation/FreedMemoryCounter.h"

#include <gtest/gtest.h>

#include <thread>

namespace Norvane {
namespace {

// The counter under test and what its give-back saw; the give-back frees
// more on another thread while it runs, as other requests do.
FreedMemoryCounter* counter = nullptr;
int givenBack = 0;
bool nestedGaveBack = true;
std::int64_t nestedFreed = 0;

void giveBackWhileAnotherFrees()
{
    givenBack++;
    const std::int64_t bytes = nestedFreed;
    nestedFreed = 0;
    if (bytes > 0) {
        std::thread other([bytes] { nestedGaveBack = counter->noteFreed(bytes); });
        other.join();
    }
}

TEST(FreedMemoryCounter, CountsExactlyAndGivesBackOnOneThreadAtATime)
{
    FreedMemoryCounter freed(100, &giveBackWhileAnotherFrees);
    counter = &freed;
    givenBack = 0;

    // Below the threshold nothing is given back; the count adds up.
    EXPECT_FALSE(freed.noteFreed(60));
    EXPECT_FALSE(freed.noteFreed(0));
    EXPECT_FALSE(freed.noteFreed(-5));
    EXPECT_EQ(freed.pending(), 60);
    EXPECT_TRUE(freed.noteFreed(40));
    EXPECT_EQ(givenBack, 1);
    EXPECT_EQ(freed.pending(), 0);

    // A thread crossing the threshold while another gives back passes, and
    // what it freed stays counted for the next give-back: the one giving
    // back takes off only what it counted, not everything.
    nestedFreed = 150;
    EXPECT_TRUE(freed.noteFreed(120));
    EXPECT_FALSE(nestedGaveBack);
    EXPECT_EQ(givenBack, 2);
    EXPECT_EQ(freed.pending(), 150);

    EXPECT_TRUE(freed.noteFreed(1));
    EXPECT_EQ(givenBack, 3);
    EXPECT_EQ(freed.pending(), 0);
    counter = nullptr;
}

std::int64_t fakeNow = 0;
std::int64_t fakeClock() { return fakeNow; }
int gaveBack = 0;
void countGiveBack() { gaveBack++; }

TEST(FreedMemoryCounter, GivesBackAtMostOncePerIntervalAndCatchesUpWhenDue)
{
    fakeNow = 5000;
    gaveBack = 0;
    FreedMemoryCounter freed(100, &countGiveBack, 1000, &fakeClock);

    // The first crossing gives back at once.
    EXPECT_TRUE(freed.noteFreed(100));
    EXPECT_EQ(gaveBack, 1);

    // Crossings within the interval only count; nothing is lost.
    fakeNow += 400;
    EXPECT_FALSE(freed.noteFreed(150));
    EXPECT_FALSE(freed.noteFreed(150));
    EXPECT_FALSE(freed.giveBackIfDue());
    EXPECT_EQ(gaveBack, 1);
    EXPECT_EQ(freed.pending(), 300);

    // Once it has run out, the regular call gives back with no new frees.
    fakeNow += 600;
    EXPECT_TRUE(freed.giveBackIfDue());
    EXPECT_EQ(gaveBack, 2);
    EXPECT_EQ(freed.pending(), 0);

    // Below the threshold nothing is due, however long it has been.
    fakeNow += 5000;
    EXPECT_FALSE(freed.noteFreed(99));
    EXPECT_FALSE(freed.giveBackIfDue());
    EXPECT_TRUE(freed.noteFreed(1));
    EXPECT_EQ(gaveBack, 3);
}

} // namespace
} // namespace Norvane

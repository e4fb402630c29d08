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

} // namespace
} // namespace Norvane

#include <gtest/gtest.h>

#include <string>

#include "georef/BoundedLRUCache.h"

using namespace Norvane;

TEST(BoundedLRUCache, DropsLeastRecentlyUsedAndKeepsNoOversizedKeys)
{
    BoundedLRUCache<int> cache(3, 8);
    cache.insert("a", 1);
    cache.insert("b", 2);
    cache.insert("c", 3);
    ASSERT_NE(cache.find("a"), nullptr); // "b" is now the least recently used
    cache.insert("d", 4);
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_EQ(cache.find("b"), nullptr);
    ASSERT_NE(cache.find("a"), nullptr);
    EXPECT_EQ(*cache.find("a"), 1);

    cache.insert("a", 10); // replacing does not grow the cache
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_EQ(*cache.find("a"), 10);

    cache.insert("123456789", 5); // above the key limit: not kept, nothing dropped
    EXPECT_EQ(cache.find("123456789"), nullptr);
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_NE(cache.find("c"), nullptr);
    EXPECT_NE(cache.find("d"), nullptr);

    for (int i = 0; i < 1000; ++i)
        cache.insert("k" + std::to_string(i), i);
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_NE(cache.find("k999"), nullptr);
}

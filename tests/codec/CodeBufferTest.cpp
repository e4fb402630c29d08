/*
 * Checks how code buffers move between a shared pool and the servers attached to it, and how the
 * pool counts them. A server draws groups from the pool and hands out single buffers; released
 * ones gather in the releasing server until a group is complete or the server detaches. Each test
 * declares its servers after the pool fixture, so they are destroyed before the fixture drops its
 * reference.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "orr/codestream/markers/ord_code_buffer_pool.h"
#include "orr/codestream/markers/ord_code_buffer_server.h"

namespace {

// A pool with its own reference, released at the end of the test.
struct PoolFixture {
    ord_code_buffer_pool* pool = new ord_code_buffer_pool;
    ~PoolFixture() { pool->release_ref(); }
};

TEST(CodecCodeBuffers, FirstGetFillsTheRingWithSingleGroupBundlesFromOneChunk)
{
    PoolFixture f;
    ord_code_buffer_server server;
    server.attach(f.pool);
    ord_code_buffer* b = server.get();
    EXPECT_EQ(b->next, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b) % 64, 0u);
    EXPECT_EQ(f.pool->get_num_chunks(), 1);
    EXPECT_EQ(f.pool->get_groups_in_use(), 1);
    EXPECT_EQ(f.pool->get_free_groups(), 0);
    server.release(b);
    server.detach();
    EXPECT_EQ(f.pool->get_groups_in_use(), 0);
    EXPECT_EQ(f.pool->get_num_servers(), 0);
}

TEST(CodecCodeBuffers, ReleasedBuffersReturnToThePoolAsWholeGroups)
{
    struct Case {
        int released;
        int groups_back;
    };
    // A separate releaser starts empty, so the getter's spares cannot affect the result. With 31
    // buffers to a group, 30 releases give nothing back, 31 give one group and 62 give two.
    for (Case c : { Case { 30, 0 }, Case { 31, 1 }, Case { 62, 2 } }) {
        PoolFixture f;
        ord_code_buffer_server getter, releaser;
        getter.attach(f.pool);
        releaser.attach(f.pool);
        std::vector<ord_code_buffer*> held;
        for (int i = 0; i < c.released; i++)
            held.push_back(getter.get());
        int in_use = f.pool->get_groups_in_use();
        int free_before = f.pool->get_free_groups();
        for (auto* b : held)
            releaser.release(b);
        EXPECT_EQ(f.pool->get_free_groups() - free_before, c.groups_back) << c.released;
        EXPECT_EQ(in_use - f.pool->get_groups_in_use(), c.groups_back) << c.released;
    }
}

TEST(CodecCodeBuffers, DetachKeepsAnIncompleteGroupOnThePartialList)
{
    PoolFixture f;
    ord_code_buffer_server getter, releaser;
    getter.attach(f.pool);
    releaser.attach(f.pool);
    std::vector<ord_code_buffer*> held;
    // Forty releases make one whole group of 31 plus 9 buffers, which stay with the releaser until
    // it detaches.
    for (int i = 0; i < 40; i++)
        held.push_back(getter.get());
    for (auto* b : held)
        releaser.release(b);
    EXPECT_EQ(f.pool->get_partial_count(), 0);
    releaser.detach();
    EXPECT_EQ(f.pool->get_partial_count(), 9);
    // The getter's 22 spare buffers complete the partial group and one more.
    getter.detach();
    EXPECT_EQ(f.pool->get_partial_count(), 0);
    EXPECT_EQ(f.pool->get_groups_in_use(), 0);
}

TEST(CodecCodeBuffers, RandomUseHandsOutDistinctBuffersAndBalances)
{
    PoolFixture f;
    ord_code_buffer_server server;
    server.attach(f.pool);
    std::mt19937 rng(7);
    std::vector<ord_code_buffer*> held;
    std::set<ord_code_buffer*> live;
    for (int i = 0; i < 20000; i++) {
        if (held.empty() || rng() % 3 != 0) {
            ord_code_buffer* b = server.get();
            ASSERT_TRUE(live.insert(b).second) << "buffer handed out twice";
            // Filling the whole payload would damage a neighbour if two live buffers overlapped.
            std::memset(b->buf, 0xA5, sizeof(b->buf));
            held.push_back(b);
        } else {
            size_t k = rng() % held.size();
            // The pointer leaves the live set before its release, because a later get may return
            // it again.
            live.erase(held[k]);
            server.release(held[k]);
            held[k] = held.back();
            held.pop_back();
        }
    }
    // The division rounds down, so this is the least number of groups that the held buffers can
    // occupy.
    EXPECT_GE(f.pool->get_peak_groups(), static_cast<int>(held.size() / ORD_BUFFERS_PER_GROUP));
    for (auto* b : held)
        server.release(b);
    server.detach();
    EXPECT_EQ(f.pool->get_groups_in_use(), 0);
}

TEST(CodecCodeBuffers, StructureMemoryAndTheAllowance)
{
    PoolFixture f;
    ord_code_buffer_server server;
    server.attach(f.pool);
    EXPECT_TRUE(f.pool->within_allowance(&server));
    // Units are whole groups, so the extra 10 bytes are dropped: three groups and 10 bytes count
    // as 3.
    server.augment_structure_bytes(3 * ORD_GROUP_BYTES + 10);
    EXPECT_EQ(f.pool->get_structure_units(), 3);
    EXPECT_FALSE(f.pool->within_allowance(&server));
    EXPECT_EQ(f.pool->add_cache_allowance(4 * ORD_GROUP_BYTES), 4 * ORD_GROUP_BYTES);
    EXPECT_TRUE(f.pool->within_allowance(&server));
    server.augment_structure_bytes(-(3 * ORD_GROUP_BYTES + 10));
    EXPECT_EQ(f.pool->get_structure_units(), 0);
    EXPECT_EQ(f.pool->get_peak_structure_units(), 3);
}

} // namespace

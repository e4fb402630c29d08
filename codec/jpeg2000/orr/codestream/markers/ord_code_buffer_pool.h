#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "orr/codestream/markers/ord_code_buffer.h"

class ord_code_buffer_server;

// The shared store of code buffers of one or more code-streams. Buffers are
// allocated in chunks of 128 groups of 31 and handed to servers in bundles
// of groups through a ring of 128 slots. A chunk goes back to the system
// when the pool is destroyed, or when `release_free_chunks` finds every one
// of its buffers free.
//
// A pool becomes shared (locked) when a second code-stream shares it; free
// lists and counters are then changed under the pool's lock or atomically.
class ord_code_buffer_pool {
public:
    static constexpr int RING_SLOTS = 128;
    static constexpr int GROUPS_PER_CHUNK = 128;
    static constexpr int64_t CHUNK_BYTES
        = static_cast<int64_t>(sizeof(ord_code_buffer)) * ORD_BUFFERS_PER_GROUP * GROUPS_PER_CHUNK;

    ord_code_buffer_pool() = default;
    ~ord_code_buffer_pool();
    ord_code_buffer_pool(const ord_code_buffer_pool&) = delete;
    ord_code_buffer_pool& operator=(const ord_code_buffer_pool&) = delete;

    // Reference counting: the pool starts with one reference; `release_ref`
    // deletes it when the last one is dropped.
    void add_ref() { ref_count.fetch_add(1); }
    void release_ref();

    void make_shared() { shared.store(true); }
    bool is_shared() const { return shared.load(); }

    // Takes a bundle of groups (linked through their first buffers).
    ord_code_buffer* take_bundle(int& num_groups);
    // Returns one complete group of 31 chained buffers.
    void return_group(ord_code_buffer* head);
    // Returns whole unopened groups of a bundle.
    void return_bundle(ord_code_buffer* head, int num_groups);
    // Takes back fewer than a group's worth of buffers (first .. last chained);
    // complete groups are formed from them as they accumulate.
    void return_partial(ord_code_buffer* first, ord_code_buffer* last, int count);

    void attach_server() { num_servers.fetch_add(1); }
    void detach_server() { num_servers.fetch_sub(1); }

    // Structure memory (precincts and other records) in group-sized units.
    void adjust_structure_units(int delta);
    int64_t add_cache_allowance(int64_t bytes);
    // True while the cache allowance plus the groups held unopened by `server`
    // covers the structure units, the server's remainder of structure bytes
    // and the groups in use, all in bytes.
    bool within_allowance(const ord_code_buffer_server* server) const;

    // Frees the chunks none of whose buffers is in use (nor held by a
    // server), so that a pool that once held a large tile keeps only what
    // its tiles still hold; the free buffers of other chunks are grouped
    // again. Returns the bytes freed. Nothing is done while the pool is
    // shared, or with fewer than `min_free_bytes` in free groups.
    int64_t release_free_chunks(int64_t min_free_bytes);

    int get_free_groups() const { return free_groups.load(); }
    int get_groups_in_use() const { return groups_in_use.load(); }
    int get_peak_groups() const { return peak_groups.load(); }
    int get_structure_units() const { return structure_units.load(); }
    int get_peak_structure_units() const { return peak_structure_units.load(); }
    int get_partial_count() const { return partial_count; }
    int get_num_servers() const { return num_servers.load(); }
    int get_num_chunks() const { return static_cast<int>(chunks.size()); }

private:
    void refill_ring();
    ord_code_buffer* pop_free_group();
    void push_free_group(ord_code_buffer* head);

    mutable std::mutex mutex;
    std::atomic<bool> shared { false };
    int ring_put = 0;
    ord_code_buffer* returned_groups = nullptr; // groups returned while shared
    std::atomic<int> free_groups { 0 };
    ord_code_buffer* free_list = nullptr;
    std::atomic<int> groups_in_use { 0 };
    std::atomic<int> peak_groups { 0 };
    std::atomic<int> structure_units { 0 };
    std::atomic<int> peak_structure_units { 0 };
    int64_t cache_bytes = 0;
    int cache_units = 0;
    ord_code_buffer* ring[RING_SLOTS] = {};
    std::atomic<int> num_servers { 0 };
    std::atomic<int> ref_count { 1 };
    int ring_fill = 0;
    std::vector<ord_code_buffer*> chunks;
    ord_code_buffer* partial_head = nullptr;
    ord_code_buffer* partial_tail = nullptr;
    int partial_count = 0;
    int groups_per_bundle = 0;
};

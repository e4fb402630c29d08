#pragma once
// The entries touched, in all threads, while lists built from repeated boxes
// or marker segments are extended or searched. A file may repeat such a box
// or segment without bound, so each list grows and is reached at a cost per
// entry that does not depend on how many entries there are; the count lets a
// test see that cost without timing anything. It only ever grows.
#include <atomic>
#include <cstdint>

inline std::atomic<std::uint64_t> ord_list_steps{0};

inline void ord_count_list_steps(std::uint64_t n)
{
    ord_list_steps.fetch_add(n, std::memory_order_relaxed);
}

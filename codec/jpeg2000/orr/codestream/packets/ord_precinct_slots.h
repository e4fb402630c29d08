#pragma once
// The precinct slots of one resolution (see ord_precinct_state.h for what a
// slot holds), made in pages as they are first used. A header of a few bytes
// can declare a billion precincts in a resolution while a request reaches a
// handful of them: the store costs a table of one pointer per page of
// PAGE_SLOTS slots, and the pages the request touched. Pages never move, so
// a slot's address stays valid until the store is reset or destroyed.
//
// Reading, the table and the pages are booked against the code-stream's
// precinct record limit as they are made, and given back with the store;
// what would pass the limit is refused with its cause.
#include <algorithm>
#include <cstdint>
#include <memory>

class ord_codestream_state;
struct ord_resolution_state;

class ord_precinct_slots {
public:
    static constexpr int PAGE_BITS = 12;
    static constexpr std::int64_t PAGE_SLOTS = std::int64_t(1) << PAGE_BITS;

    ord_precinct_slots() = default;
    ord_precinct_slots(ord_precinct_slots&& other) noexcept;
    ord_precinct_slots& operator=(ord_precinct_slots&& other) noexcept;
    ord_precinct_slots(const ord_precinct_slots&) = delete;
    ord_precinct_slots& operator=(const ord_precinct_slots&) = delete;
    ~ord_precinct_slots();

    // Drops every page and sizes the store for `owner`'s precincts (its
    // `num_precincts` when called); nothing is made yet.
    void reset(ord_resolution_state* owner);

    // The slot of precinct `k`, making its page (and the table) first.
    std::uint64_t* at(std::int64_t k)
    {
        if (table_)
            if (std::uint64_t* page = table_[static_cast<std::size_t>(k >> PAGE_BITS)])
                return page + (k & (PAGE_SLOTS - 1));
        return make(k);
    }
    // The value of slot `k`: 0 when its page was never made.
    std::uint64_t get(std::int64_t k) const
    {
        if (!table_)
            return 0;
        const std::uint64_t* page = table_[static_cast<std::size_t>(k >> PAGE_BITS)];
        return page == nullptr ? 0 : page[k & (PAGE_SLOTS - 1)];
    }
    // Calls `f(k, slot)` for every slot of the pages made, in index order:
    // the slots of pages never made are all 0.
    template <typename F> void for_each_made(F f)
    {
        if (!table_)
            return;
        const std::int64_t pages = page_count();
        for (std::int64_t n = 0; n < pages; n++) {
            std::uint64_t* page = table_[static_cast<std::size_t>(n)];
            if (page == nullptr)
                continue;
            const std::int64_t base = n << PAGE_BITS;
            const std::int64_t end = std::min(base + PAGE_SLOTS, count_);
            for (std::int64_t k = base; k < end; k++)
                f(k, page + (k - base));
        }
    }
    // Bytes of the table and the pages made.
    std::int64_t bytes() const { return bytes_; }

private:
    std::int64_t page_count() const { return (count_ + PAGE_SLOTS - 1) >> PAGE_BITS; }
    // The slots of page `n` (the last may hold fewer).
    std::int64_t page_slots(std::int64_t n) const { return std::min(PAGE_SLOTS, count_ - (n << PAGE_BITS)); }
    // Books `bytes` more, refusing with `lead`, `count` and `what` (see
    // ord_refuse_precinct_memory) what would pass the record limit.
    void book(std::int64_t more, const char* lead, std::int64_t count, const char* what);
    void release();
    // The slot of precinct `k` whose page (or the table) is not made yet.
    std::uint64_t* make(std::int64_t k);

    ord_resolution_state* owner_ = nullptr;
    ord_codestream_state* codestream_ = nullptr;
    std::int64_t count_ = 0;
    std::unique_ptr<std::uint64_t*[]> table_;
    std::int64_t bytes_ = 0;
    // Of bytes_, those booked against the record limit (reading only).
    std::int64_t booked_ = 0;
};

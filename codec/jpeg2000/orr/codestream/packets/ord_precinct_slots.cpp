#include "orr/codestream/packets/ord_precinct_slots.h"

#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include <sys/mman.h>

#include "orr/codestream/markers/ord_code_buffer_server.h"
#include "orr/codestream/ord_codestream_state.h"
#include "orr/codestream/packets/ord_precinct_state.h"
#include "orr/codestream/tiles/ord_tile_structure.h"
#include "orr/params/ord_param_report.h"

namespace {

// Pages of at least this many bytes are mapped from the system and given
// back to it when dropped: the heap would keep the freed pages of a large
// resolution resident long after the request that made them.
constexpr std::int64_t MAPPED_PAGE_BYTES = 16384;

// Many requests at once each map a few full pages for the tile they build and
// unmap them when it goes. Each mapping change takes the process's address
// space lock and shoots down other cores' translations, so dozens of request
// threads end up waiting on each other in the kernel. A few freed full pages
// are therefore kept for the next tile, zeroed again on reuse: at most
// POOLED_PAGES of them (4 MiB) stay resident behind the requests.
constexpr std::size_t POOLED_PAGES = 128;
constexpr std::int64_t FULL_PAGE_BYTES
    = ord_precinct_slots::PAGE_SLOTS * static_cast<std::int64_t>(sizeof(std::uint64_t));

struct page_pool {
    std::mutex lock;
    std::size_t count = 0;
    void* pages[POOLED_PAGES];

    void* take()
    {
        std::lock_guard<std::mutex> guard(lock);
        return count > 0 ? pages[--count] : nullptr;
    }
    bool keep(void* page)
    {
        std::lock_guard<std::mutex> guard(lock);
        if (count == POOLED_PAGES)
            return false;
        pages[count++] = page;
        return true;
    }
};

page_pool& full_pages()
{
    // Never destroyed: tiles may be dropped by threads still running at exit.
    static page_pool* pool = new page_pool;
    return *pool;
}

std::uint64_t* make_page(std::int64_t slots)
{
    const std::int64_t bytes = slots * static_cast<std::int64_t>(sizeof(std::uint64_t));
    if (bytes < MAPPED_PAGE_BYTES)
        return new std::uint64_t[static_cast<std::size_t>(slots)]();
    if (bytes == FULL_PAGE_BYTES)
        if (void* p = full_pages().take()) {
            std::memset(p, 0, static_cast<std::size_t>(bytes));
            return static_cast<std::uint64_t*>(p);
        }
    // Anonymous mappings come zeroed, as empty slots are.
    void* p = mmap(nullptr, static_cast<std::size_t>(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        throw std::bad_alloc();
    return static_cast<std::uint64_t*>(p);
}

void drop_page(std::uint64_t* page, std::int64_t slots)
{
    const std::int64_t bytes = slots * static_cast<std::int64_t>(sizeof(std::uint64_t));
    if (bytes < MAPPED_PAGE_BYTES)
        delete[] page;
    else if (bytes != FULL_PAGE_BYTES || !full_pages().keep(page))
        munmap(page, static_cast<std::size_t>(bytes));
}

} // namespace

ord_precinct_slots::ord_precinct_slots(ord_precinct_slots&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr))
    , codestream_(std::exchange(other.codestream_, nullptr))
    , count_(std::exchange(other.count_, 0))
    , table_(std::move(other.table_))
    , bytes_(std::exchange(other.bytes_, 0))
    , booked_(std::exchange(other.booked_, 0))
{
}

ord_precinct_slots& ord_precinct_slots::operator=(ord_precinct_slots&& other) noexcept
{
    if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
        codestream_ = std::exchange(other.codestream_, nullptr);
        count_ = std::exchange(other.count_, 0);
        table_ = std::move(other.table_);
        bytes_ = std::exchange(other.bytes_, 0);
        booked_ = std::exchange(other.booked_, 0);
    }
    return *this;
}

ord_precinct_slots::~ord_precinct_slots()
{
    release();
}

void ord_precinct_slots::reset(ord_resolution_state* owner)
{
    release();
    owner_ = owner;
    codestream_ = owner != nullptr ? owner->codestream : nullptr;
    count_ = owner != nullptr ? std::max<std::int64_t>(owner->num_precincts, 0) : 0;
}

void ord_precinct_slots::release()
{
    if (table_) {
        const std::int64_t pages = page_count();
        for (std::int64_t n = 0; n < pages; n++)
            if (std::uint64_t* page = table_[static_cast<std::size_t>(n)])
                drop_page(page, page_slots(n));
        table_.reset();
    }
    if (booked_ > 0 && codestream_ != nullptr) {
        codestream_->precinct_record_bytes -= booked_;
        if (ord_code_buffer_server* bs = codestream_->buf_servers.get())
            bs->augment_structure_bytes(-booked_);
    }
    bytes_ = booked_ = 0;
}

void ord_precinct_slots::book(std::int64_t more, const char* lead, std::int64_t count, const char* what)
{
    ord_codestream_state* cs = codestream_;
    if (cs == nullptr || cs->writing)
        return;
    const std::int64_t limit = cs->precinct_record_limit;
    if (limit > 0 && more > limit - cs->held_bytes())
        ord_refuse_precinct_memory(owner_, lead, count, what, more);
    cs->precinct_record_bytes += more;
    if (ord_code_buffer_server* bs = cs->buf_servers.get())
        bs->augment_structure_bytes(more);
    booked_ += more;
}

std::uint64_t* ord_precinct_slots::make(std::int64_t k)
{
    if (k < 0 || k >= count_)
        ord_core_error("Attempting to access a precinct whose index lies outside the resolution's precincts.");
    const std::int64_t pages = page_count();
    if (!table_) {
        const std::int64_t table_bytes = pages * static_cast<std::int64_t>(sizeof(std::uint64_t*));
        book(table_bytes, "", count_, " precincts need a table of ");
        table_ = std::make_unique<std::uint64_t*[]>(static_cast<std::size_t>(pages));
        bytes_ += table_bytes;
    }
    const std::int64_t n = k >> PAGE_BITS;
    std::uint64_t*& page = table_[static_cast<std::size_t>(n)];
    if (page == nullptr) {
        const std::int64_t slots = page_slots(n);
        const std::int64_t page_bytes = slots * static_cast<std::int64_t>(sizeof(std::uint64_t));
        book(page_bytes, "a page of ", slots, " precinct slots needs ");
        page = make_page(slots);
        bytes_ += page_bytes;
    }
    return page + (k & (PAGE_SLOTS - 1));
}

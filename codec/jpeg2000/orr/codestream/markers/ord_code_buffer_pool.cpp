/*
 * Stocks code buffers for the servers and moves them in groups of 31. refill_ring takes groups
 * from the free list, or cuts them from a new chunk, and places them as bundles in the ring;
 * take_bundle hands a bundle out, and return_group, return_bundle and return_partial bring buffers
 * back. free_groups counts the groups on the free lists and groups_in_use those handed out, while
 * groups waiting in the ring are in neither count. Once the pool is shared, lists and ring change
 * under the mutex; before that no lock is taken.
 */
#include "orr/codestream/markers/ord_code_buffer_pool.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>

#include "orr/codestream/markers/ord_code_buffer_server.h"
#include "orr/orr_freed_memory.h"
#include "orr/messaging/orr_error.h"

namespace {

// A group's first buffer links it to the next group through its payload,
// and a bundle's first buffer also carries the bundle's number of groups.
ord_code_buffer* group_link(const ord_code_buffer* head)
{
    ord_code_buffer* link;
    // The link is valid only while the group is free or unopened: after the buffer is handed out,
    // its payload belongs to the user and the link may be overwritten.
    std::memcpy(&link, head->buf, sizeof(link));
    return link;
}
void set_group_link(ord_code_buffer* head, ord_code_buffer* link)
{
    std::memcpy(head->buf, &link, sizeof(link));
}
int32_t bundle_count(const ord_code_buffer* head)
{
    int32_t n;
    std::memcpy(&n, head->buf + sizeof(ord_code_buffer*), sizeof(n));
    return n;
}
void set_bundle_count(ord_code_buffer* head, int32_t n)
{
    // The count lies directly behind the group link, so writing one leaves the other intact.
    std::memcpy(head->buf + sizeof(ord_code_buffer*), &n, sizeof(n));
}

void raise_peak(std::atomic<int>& peak, int value)
{
    int old = peak.load();
    // A failed exchange reloads `old`, so the loop ends either when `value` is stored or when
    // another thread has stored a peak at least as high.
    while (value > old && !peak.compare_exchange_weak(old, value)) { }
}

} // namespace

ord_code_buffer_pool::~ord_code_buffer_pool()
{
    // The chunks came from the aligned form of operator new[] and must go back with the same
    // alignment. Servers hold pointers into them and call the pool on detaching, so they must be
    // detached before this runs.
    for (ord_code_buffer* chunk : chunks)
        ::operator delete[](chunk, std::align_val_t(64));
    // A code-stream closed after a large read (a refused one included)
    // leaves its chunks free in the heap: the application hears of it, as
    // of chunks released after a read, so that the next read on another
    // thread does not take as much again beside them.
    if (!chunks.empty())
        ord_note_freed_memory(static_cast<std::int64_t>(chunks.size()) * CHUNK_BYTES);
}

void ord_code_buffer_pool::release_ref()
{
    // fetch_sub returns the count before the subtraction, so 1 means that this was the last
    // reference. The pool must therefore have been created with new.
    if (ref_count.fetch_sub(1) == 1)
        delete this;
}

ord_code_buffer* ord_code_buffer_pool::pop_free_group()
{
    // Neither this nor push_free_group touches free_groups; each caller keeps the count in step
    // itself.
    ord_code_buffer* head = free_list;
    if (head)
        free_list = group_link(head);
    return head;
}

void ord_code_buffer_pool::push_free_group(ord_code_buffer* head)
{
    set_group_link(head, free_list);
    free_list = head;
}

ord_code_buffer* ord_code_buffer_pool::take_bundle(int& num_groups)
{
    // Another thread may empty the ring between the refill and the next look, hence a loop and not
    // a single retry. The lock ends with the inner block because refill_ring takes the same
    // non-recursive mutex.
    for (;;) {
        ord_code_buffer* bundle = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex, std::defer_lock);
            if (is_shared())
                lock.lock();
            int slot = ring_put;
            bundle = ring[slot];
            if (bundle) {
                // An empty slot is what refill_ring looks for. Both ring indices move the same way
                // and wrap from 127 to 0, so bundles leave in the order they were put in.
                ring[slot] = nullptr;
                ring_put = (slot + 1) % RING_SLOTS;
            }
        }
        if (bundle) {
            num_groups = bundle_count(bundle);
            // The whole bundle counts as in use at once, even the groups its server has not
            // opened; within_allowance makes up for those through get_held_groups.
            int in_use = groups_in_use.fetch_add(num_groups) + num_groups;
            raise_peak(peak_groups, in_use);
            return bundle;
        }
        refill_ring();
    }
}

void ord_code_buffer_pool::refill_ring()
{
    std::unique_lock<std::mutex> lock(mutex, std::defer_lock);
    if (is_shared())
        lock.lock();
    // The bundle size is fixed at the first refill and kept afterwards. No chunk exists at that
    // point, so the free count is 0 and the quotient 0 is raised to 1 group per bundle.
    if (groups_per_bundle == 0) {
        int servers = num_servers.load();
        groups_per_bundle = (servers <= RING_SLOTS) ? free_groups.load() / RING_SLOTS : free_groups.load() / servers;
        groups_per_bundle = std::max(groups_per_bundle, 1);
    }
    // Change in the number of free groups, gathered here and added to free_groups once at the end.
    int net = 0;
    // Stops at the first occupied slot. If another thread has filled the ring in the meantime,
    // nothing is done.
    while (ring[ring_fill] == nullptr) {
        ord_code_buffer* bundle = nullptr;
        for (int g = 0; g < groups_per_bundle; g++) {
            ord_code_buffer* group = pop_free_group();
            // Groups returned while shared are taken over as a whole list, and only when the free
            // list has run out.
            if (!group && returned_groups) {
                free_list = returned_groups;
                returned_groups = nullptr;
                group = pop_free_group();
            }
            if (group) {
                // A new chunk is allocated only when the counter agrees with the empty lists. A
                // positive count here means that lists and counter have come apart, which ends in
                // the error below.
                net--;
            } else if (free_groups.load() + net <= 0) {
                ord_code_buffer* chunk = static_cast<ord_code_buffer*>(::operator new[](
                    sizeof(ord_code_buffer) * ORD_BUFFERS_PER_GROUP * GROUPS_PER_CHUNK, std::align_val_t(64)));
                chunks.push_back(chunk);
                // Of the chunk's 128 groups, 127 go to the free list and the last is used at once.
                // An empty pool's first refill thus gains 127 and pops 127 more for the other
                // slots: one chunk fills the ring and `net` ends at 0.
                for (int k = 0; k < GROUPS_PER_CHUNK; k++) {
                    ord_code_buffer* head = chunk + k * ORD_BUFFERS_PER_GROUP;
                    for (int b = 0; b < ORD_BUFFERS_PER_GROUP - 1; b++)
                        head[b].next = head + b + 1;
                    head[ORD_BUFFERS_PER_GROUP - 1].next = nullptr;
                    if (k < GROUPS_PER_CHUNK - 1)
                        push_free_group(head);
                    else
                        group = head;
                }
                net += GROUPS_PER_CHUNK - 1;
            } else {
                // The error is raised with the mutex released.
                if (lock.owns_lock())
                    lock.unlock();
                orr_error e("Orrery Core Error:\n");
                e << "A serious problem has occurred during memory allocation within the core codestream "
                     "machinery; it seems that you must have accessed shared memory from multiple threads "
                     "without passing `orr_thread_env' references into the appropriate functions offered by "
                     "`orr_codestream' and its descendants.";
            }
            // The bundle grows from its end: the first group popped gets a null link and closes
            // the chain, and the last one popped becomes the head that carries the count.
            set_group_link(group, bundle);
            bundle = group;
        }
        set_bundle_count(bundle, groups_per_bundle);
        ring[ring_fill] = bundle;
        ring_fill = (ring_fill + 1) % RING_SLOTS;
    }
    free_groups.fetch_add(net);
}

void ord_code_buffer_pool::return_group(ord_code_buffer* head)
{
    std::unique_lock<std::mutex> lock(mutex, std::defer_lock);
    if (is_shared()) {
        lock.lock();
        // Expects 31 buffers chained by `next` and closed with null, since release_free_chunks
        // walks a group until null.
        set_group_link(head, returned_groups);
        returned_groups = head;
    } else {
        push_free_group(head);
    }
    free_groups.fetch_add(1);
    groups_in_use.fetch_sub(1);
}

void ord_code_buffer_pool::return_bundle(ord_code_buffer* head, int num_groups)
{
    std::unique_lock<std::mutex> lock(mutex, std::defer_lock);
    if (is_shared())
        lock.lock();
    int n = 0;
    while (head && n < num_groups) {
        // The link to the next group is read first, because putting this group on a list
        // overwrites it.
        ord_code_buffer* next = group_link(head);
        if (is_shared()) {
            set_group_link(head, returned_groups);
            returned_groups = head;
        } else {
            push_free_group(head);
        }
        head = next;
        n++;
    }
    free_groups.fetch_add(n);
    groups_in_use.fetch_sub(n);
}

void ord_code_buffer_pool::return_partial(ord_code_buffer* first, ord_code_buffer* last, int count)
{
    if (count <= 0)
        return;
    std::vector<ord_code_buffer*> complete;
    {
        std::unique_lock<std::mutex> lock(mutex, std::defer_lock);
        if (is_shared())
            lock.lock();
        // The new run goes in front of the waiting buffers. With 20 waiting and 15 arriving, 35
        // are chained: one group of 31 is cut off the front and 4 stay. Waiting buffers still
        // count as in use until their group is complete.
        last->next = partial_head;
        if (!partial_head)
            partial_tail = last;
        partial_head = first;
        partial_count += count;
        while (partial_count >= ORD_BUFFERS_PER_GROUP) {
            ord_code_buffer* head = partial_head;
            ord_code_buffer* tail = head;
            for (int b = 1; b < ORD_BUFFERS_PER_GROUP; b++)
                tail = tail->next;
            partial_head = tail->next;
            tail->next = nullptr;
            partial_count -= ORD_BUFFERS_PER_GROUP;
            if (!partial_head)
                partial_tail = nullptr;
            complete.push_back(head);
        }
    }
    // Done after the lock is released, since return_group takes the same mutex itself.
    for (ord_code_buffer* head : complete)
        return_group(head);
}

int64_t ord_code_buffer_pool::release_free_chunks(int64_t min_free_bytes)
{
    if (is_shared() || chunks.empty())
        return 0;
    // The ring's bundles are free groups too: they go back to the free list
    // first, and the ring is filled again on the next take.
    for (int slot = 0; slot < RING_SLOTS; slot++) {
        ord_code_buffer* head = ring[slot];
        ring[slot] = nullptr;
        for (int n = head ? bundle_count(head) : 0; head && n > 0; n--) {
            ord_code_buffer* next = group_link(head);
            push_free_group(head);
            free_groups.fetch_add(1);
            head = next;
        }
    }
    // Both indices restart at the same slot, as take_bundle must read where refill_ring begins to
    // fill. Leaving early below is harmless to the counts: the ring's groups are now counted on
    // the free list.
    ring_put = ring_fill = 0;
    if (static_cast<int64_t>(free_groups.load()) * ORD_GROUP_BYTES < min_free_bytes)
        return 0;

    std::vector<ord_code_buffer*> sorted(chunks);
    std::sort(sorted.begin(), sorted.end());
    constexpr int per_chunk = ORD_BUFFERS_PER_GROUP * GROUPS_PER_CHUNK;
    const auto chunk_of = [&sorted](const ord_code_buffer* buf) {
        // The chunk is the last one starting at or below `buf`. For a buffer in the first of two
        // chunks upper_bound gives index 1, and 1 - 1 = 0; a chunk's own first buffer also maps to
        // that chunk.
        auto at = std::upper_bound(sorted.begin(), sorted.end(), buf, std::less<const ord_code_buffer*>());
        return static_cast<std::size_t>(at - sorted.begin()) - 1;
    };
    // A group's buffers may come from several chunks (buffers returned one
    // by one are grouped as they come): every free buffer is counted.
    std::vector<int> free_in(sorted.size(), 0);
    // Buffers held by servers or waiting in the partial chain are not on this list, so their chunk
    // stays below the full 31 * 128 = 3968 and is kept.
    for (ord_code_buffer* head = free_list; head; head = group_link(head))
        for (ord_code_buffer* buf = head; buf; buf = buf->next)
            free_in[chunk_of(buf)]++;
    std::vector<bool> doomed(sorted.size(), false);
    std::size_t freed = 0;
    for (std::size_t c = 0; c < sorted.size(); c++)
        if (free_in[c] == per_chunk) {
            doomed[c] = true;
            freed++;
        }
    if (freed == 0)
        return 0;

    // The free buffers of the chunks kept, grouped again; a buffer's link is
    // read before it is given a new one.
    ord_code_buffer* old_groups = free_list;
    free_list = nullptr;
    int groups = 0;
    ord_code_buffer* group = nullptr;
    ord_code_buffer* tail = nullptr;
    int in_group = 0;
    // No incomplete group is left over: the free list holds a multiple of 31 buffers, and each
    // doomed chunk removes 3968, also a multiple of 31.
    for (ord_code_buffer* head = old_groups; head;) {
        ord_code_buffer* next_group = group_link(head);
        for (ord_code_buffer* buf = head; buf;) {
            ord_code_buffer* next = buf->next;
            if (!doomed[chunk_of(buf)]) {
                buf->next = nullptr;
                if (tail)
                    tail->next = buf;
                else
                    group = buf;
                tail = buf;
                if (++in_group == ORD_BUFFERS_PER_GROUP) {
                    push_free_group(group);
                    groups++;
                    group = tail = nullptr;
                    in_group = 0;
                }
            }
            buf = next;
        }
        head = next_group;
    }
    free_groups.store(groups);
    std::vector<ord_code_buffer*> kept;
    for (std::size_t c = 0; c < sorted.size(); c++) {
        // Chunks are freed only after the walk above, which still reads links stored inside their
        // buffers.
        if (doomed[c])
            ::operator delete[](sorted[c], std::align_val_t(64));
        else
            kept.push_back(sorted[c]);
    }
    chunks.swap(kept);
    return static_cast<int64_t>(freed) * CHUNK_BYTES;
}

void ord_code_buffer_pool::adjust_structure_units(int delta)
{
    // `delta` may be negative when structure memory is given back; the peak then stays as it is.
    int units = structure_units.fetch_add(delta) + delta;
    raise_peak(peak_structure_units, units);
}

int64_t ord_code_buffer_pool::add_cache_allowance(int64_t bytes)
{
    std::unique_lock<std::mutex> lock(mutex, std::defer_lock);
    if (is_shared())
        lock.lock();
    cache_bytes += bytes;
    cache_units = static_cast<int>(std::min<int64_t>(cache_bytes / ORD_GROUP_BYTES, INT32_MAX));
    return cache_bytes;
}

bool ord_code_buffer_pool::within_allowance(const ord_code_buffer_server* server) const
{
    // Counted in bytes, as the code-stream reports what it holds: structure
    // is booked in whole groups plus the server's remainder, which is below
    // zero after records go, so whole units alone can exceed an allowance
    // granted for exactly what is held.
    int64_t have = cache_bytes + (server ? static_cast<int64_t>(server->get_held_groups()) * ORD_GROUP_BYTES : 0);
    int64_t need = (static_cast<int64_t>(structure_units.load()) + groups_in_use.load()) * ORD_GROUP_BYTES
        + (server ? server->get_structure_adjustment() : 0);
    return have >= need;
}

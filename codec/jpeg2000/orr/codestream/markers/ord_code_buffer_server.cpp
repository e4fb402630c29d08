/*
 * Serves single buffers from three stocks: the spares of the opened group, buffers released
 * earlier, and the unopened groups of a bundle taken from the pool. Released buffers gather until
 * they make a group of 31 and then return to the pool. The server's own state has no lock, so one
 * server must not be used by several threads at once. A pool must be attached before get or
 * release, and must outlive the attachment.
 */
#include "orr/codestream/markers/ord_code_buffer_server.h"

#include <cstring>

#include "orr/codestream/markers/ord_code_buffer_pool.h"

namespace {
ord_code_buffer* group_link(const ord_code_buffer* head)
{
    ord_code_buffer* link;
    std::memcpy(&link, head->buf, sizeof(link));
    return link;
}
} // namespace

void ord_code_buffer_server::clear()
{
    pool = nullptr;
    bundle = nullptr;
    bundle_groups = 0;
    next_spare = nullptr;
    spare_count = 0;
    released_head = released_tail = nullptr;
    released_count = 0;
    structure_bytes = 0;
}

void ord_code_buffer_server::attach(ord_code_buffer_pool* new_pool)
{
    detach();
    clear();
    pool = new_pool;
    if (pool)
        pool->attach_server();
}

void ord_code_buffer_server::detach()
{
    if (!pool)
        return;
    // Spares go through release, so they join the released buffers and may complete a group; what
    // remains goes back as a partial run.
    while (spare_count > 0) {
        ord_code_buffer* buf = next_spare;
        next_spare = buf->next;
        spare_count--;
        release(buf);
    }
    if (released_count > 0)
        pool->return_partial(released_head, released_tail, released_count);
    if (bundle_groups > 0)
        pool->return_bundle(bundle, bundle_groups);
    if (structure_bytes != 0)
        pool->adjust_structure_units(static_cast<int>(structure_bytes / ORD_GROUP_BYTES));
    pool->detach_server();
    clear();
}

ord_code_buffer* ord_code_buffer_server::get()
{
    ord_code_buffer* buf;
    if (spare_count > 0) {
        buf = next_spare;
        next_spare = buf->next;
        spare_count--;
    } else if (released_count > 0) {
        buf = released_head;
        released_head = buf->next;
        if (!released_head)
            released_tail = nullptr;
        released_count--;
    } else {
        if (bundle_groups == 0)
            bundle = pool->take_bundle(bundle_groups);
        buf = bundle;
        // The link must be read before the buffer is handed out, since it lies in the payload the
        // caller will fill. The other 30 buffers of the group become the spares.
        bundle = group_link(buf);
        bundle_groups--;
        next_spare = buf->next;
        spare_count = ORD_BUFFERS_PER_GROUP - 1;
    }
    buf->next = nullptr;
    return buf;
}

void ord_code_buffer_server::release(ord_code_buffer* buf)
{
    buf->next = released_head;
    if (!released_head)
        released_tail = buf;
    released_head = buf;
    if (++released_count == ORD_BUFFERS_PER_GROUP) {
        released_tail->next = nullptr;
        pool->return_group(released_head);
        released_head = released_tail = nullptr;
        released_count = 0;
    }
}

void ord_code_buffer_server::release_chain(ord_code_buffer* head)
{
    while (head) {
        // release overwrites `next`, so it is read beforehand.
        ord_code_buffer* next = head->next;
        release(head);
        head = next;
    }
}

void ord_code_buffer_server::augment_structure_bytes(int64_t delta)
{
    structure_bytes += delta;
    // Division rounds toward zero and the remainder keeps its sign. With 1984 bytes per group,
    // adding 5000 books 2 units and leaves 1032; taking 1500 away then leaves -468 and books
    // nothing.
    int64_t units = structure_bytes / ORD_GROUP_BYTES;
    if (units != 0) {
        structure_bytes -= units * ORD_GROUP_BYTES;
        pool->adjust_structure_units(static_cast<int>(units));
    }
}

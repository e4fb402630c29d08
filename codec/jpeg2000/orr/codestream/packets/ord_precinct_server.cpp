/*
 * Pools precinct objects by size so that they can be reused without going back to the heap. The
 * server picks or creates the size class for a key, has parked precincts closed, then takes an
 * object from that class. A class owns its objects for life and chains the unused ones into a free
 * list, while parked ones of all classes share one list held by the server. Both lists run through
 * the same link fields, so an object may be on only one at a time.
 */
#include "orr/codestream/packets/ord_precinct_server.h"

#include <algorithm>
#include <unordered_set>

#include "orr/codestream/ord_codestream_state.h"
#include "orr/codestream/packets/ord_precinct_state.h"

ord_precinct_size_class::ord_precinct_size_class(ord_precinct_server* server, int nodes, int subbands, int layers)
    : nodes(nodes)
    , subbands(subbands)
    , layers(layers)
    , object_bytes(static_cast<std::int64_t>(sizeof(ord_precinct_state))
          + static_cast<std::int64_t>(subbands) * static_cast<std::int64_t>(sizeof(ord_precinct_band))
          + static_cast<std::int64_t>(nodes) * static_cast<std::int64_t>(sizeof(ord_code_block_state))
          + static_cast<std::int64_t>(layers) * 8)
    , server(server)
{
}

// Defined here because destroying the owned objects needs their complete type, which the header
// only declares. Objects still handed out are destroyed too.
ord_precinct_size_class::~ord_precinct_size_class() = default;

ord_precinct_state* ord_precinct_size_class::get()
{
    // An empty list gets one new object, which the common path below then pops, so `free_count`
    // goes 0, 1, 0.
    if (free_head == nullptr) {
        owned.push_back(std::make_unique<ord_precinct_state>());
        ord_precinct_state* p = owned.back().get();
        p->size_class = this;
        allocated++;
        server->allocated_bytes += object_bytes;
        free_head = p;
        free_count++;
    }
    ord_precinct_state* p = free_head;
    free_head = p->next_inactive;
    free_count--;
    p->next_inactive = p->prev_inactive = nullptr;
    ord_codestream_state* cs = server->codestream;
    // Charged only while the object is off the free list, parked time included; `allocated_bytes`
    // counts free objects as well.
    if (ord_code_buffer_server* bs = cs->buf_servers.get())
        bs->augment_structure_bytes(object_bytes);
    if (!cs->writing)
        cs->precinct_record_bytes += object_bytes;
    return p;
}

void ord_precinct_size_class::release(ord_precinct_state* p)
{
    // Must come before the free-list push, which overwrites the links the parked list still needs.
    if (p->flags & ord_precinct_state::PARKED)
        unpark(p);
    p->slot = nullptr;
    p->next_inactive = free_head;
    p->prev_inactive = nullptr;
    free_head = p;
    free_count++;
    ord_codestream_state* cs = server->codestream;
    if (ord_code_buffer_server* bs = cs->buf_servers.get())
        bs->augment_structure_bytes(-object_bytes);
    if (!cs->writing)
        cs->precinct_record_bytes -= object_bytes;
}

// Appends at the tail, so the head is the longest parked. The object must not be parked already,
// or the list's links would be corrupted.
void ord_precinct_size_class::park(ord_precinct_state* p)
{
    p->flags |= ord_precinct_state::PARKED;
    p->next_inactive = nullptr;
    p->prev_inactive = server->inactive_tail;
    if (server->inactive_tail)
        server->inactive_tail->next_inactive = p;
    else
        server->inactive_head = p;
    server->inactive_tail = p;
    server->num_parked++;
}

void ord_precinct_size_class::unpark(ord_precinct_state* p)
{
    if (!(p->flags & ord_precinct_state::PARKED))
        return;
    p->flags &= ~ord_precinct_state::PARKED;
    if (p->prev_inactive)
        p->prev_inactive->next_inactive = p->next_inactive;
    else
        server->inactive_head = p->next_inactive;
    if (p->next_inactive)
        p->next_inactive->prev_inactive = p->prev_inactive;
    else
        server->inactive_tail = p->prev_inactive;
    p->next_inactive = p->prev_inactive = nullptr;
    server->num_parked--;
}

void ord_precinct_size_class::trim(int keep)
{
    if (free_count <= keep)
        return;
    // The first `keep` free objects stay listed; the rest are destroyed.
    ord_precinct_state** link = &free_head;
    // With 5 free and `keep` 2, `link` ends at the second object's link, and the 3 after it are
    // cut off.
    for (int n = 0; n < keep && *link != nullptr; n++)
        link = &(*link)->next_inactive;
    // Collected before anything is destroyed, since the walk reads each object's link.
    std::unordered_set<const ord_precinct_state*> doomed;
    for (ord_precinct_state* p = *link; p != nullptr; p = p->next_inactive)
        doomed.insert(p);
    *link = nullptr;
    const auto dropped = static_cast<int>(doomed.size());
    std::erase_if(owned, [&](const std::unique_ptr<ord_precinct_state>& p) { return doomed.count(p.get()) != 0; });
    free_count -= dropped;
    allocated -= dropped;
    server->allocated_bytes -= dropped * object_bytes;
}

ord_precinct_server::ord_precinct_server(ord_codestream_state* cs, bool keyed_by_layers)
    : codestream(cs)
    , keyed_by_layers(keyed_by_layers)
{
}

ord_precinct_server::~ord_precinct_server() = default;

void ord_precinct_server::trim_free()
{
    constexpr int KEEP_FREE = 64;
    for (auto& c : classes)
        c->trim(KEEP_FREE);
}

ord_precinct_state* ord_precinct_server::get(int nodes, int subbands, int layers)
{
    // Without layer keying, precincts of any layer count share a class.
    if (!keyed_by_layers)
        layers = 0;
    ord_precinct_size_class* sc = nullptr;
    for (auto& c : classes)
        if (c->nodes == nodes && c->subbands == subbands && c->layers == layers) {
            sc = c.get();
            break;
        }
    if (sc == nullptr) {
        // Inserting shifts only the owning pointers, so each object's `size_class` stays valid.
        classes.insert(classes.begin(), std::make_unique<ord_precinct_size_class>(this, nodes, subbands, layers));
        sc = classes.front().get();
    }
    // Done before the object is taken, so one released here into this class can be reused at once.
    codestream->close_parked_precincts();
    return sc->get();
}

#include "orr/codestream/packets/ord_precinct_server.h"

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

ord_precinct_size_class::~ord_precinct_size_class() = default;

ord_precinct_state* ord_precinct_size_class::get()
{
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
    if (ord_code_buffer_server* bs = server->codestream->buf_servers.get())
        bs->augment_structure_bytes(object_bytes);
    return p;
}

void ord_precinct_size_class::release(ord_precinct_state* p)
{
    if (p->flags & ord_precinct_state::PARKED)
        unpark(p);
    p->slot = nullptr;
    p->next_inactive = free_head;
    p->prev_inactive = nullptr;
    free_head = p;
    free_count++;
    if (ord_code_buffer_server* bs = server->codestream->buf_servers.get())
        bs->augment_structure_bytes(-object_bytes);
}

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

ord_precinct_server::ord_precinct_server(ord_codestream_state* cs, bool keyed_by_layers)
    : codestream(cs)
    , keyed_by_layers(keyed_by_layers)
{
}

ord_precinct_server::~ord_precinct_server() = default;

ord_precinct_state* ord_precinct_server::get(int nodes, int subbands, int layers)
{
    if (!keyed_by_layers)
        layers = 0;
    ord_precinct_size_class* sc = nullptr;
    for (auto& c : classes)
        if (c->nodes == nodes && c->subbands == subbands && c->layers == layers) {
            sc = c.get();
            break;
        }
    if (sc == nullptr) {
        classes.insert(classes.begin(), std::make_unique<ord_precinct_size_class>(this, nodes, subbands, layers));
        sc = classes.front().get();
    }
    ord_code_buffer_server* bs = codestream->buf_servers.get();
    ord_code_buffer_pool* pool = codestream->buf_pool;
    while (inactive_head != nullptr && bs != nullptr && pool != nullptr && !pool->within_allowance(bs))
        inactive_head->close_slot();
    return sc->get();
}

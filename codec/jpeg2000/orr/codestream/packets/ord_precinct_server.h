#pragma once
// Precinct objects are pooled by size class (the largest code-block node
// count of a precinct of the resolution, the number of subbands, and the
// layer count when writing) and recycled, so that precincts come and go many
// times per tile without heap traffic. Addressable precincts whose packets
// can be read again may be parked on an inactive list, from which they are
// reclaimed under memory pressure.
#include <cstdint>
#include <memory>
#include <vector>

class ord_codestream_state;
class ord_precinct_server;
class ord_precinct_state;

class ord_precinct_size_class {
public:
    ord_precinct_size_class(ord_precinct_server* server, int nodes, int subbands, int layers);
    ~ord_precinct_size_class();
    ord_precinct_size_class(const ord_precinct_size_class&) = delete;
    ord_precinct_size_class& operator=(const ord_precinct_size_class&) = delete;

    // Takes an object off the free list (allocating one when it is empty).
    ord_precinct_state* get();
    // Back to the free list (taken off the inactive list first).
    void release(ord_precinct_state* p);
    void park(ord_precinct_state* p);
    void unpark(ord_precinct_state* p);
    // Destroys the free objects beyond the first `keep`.
    void trim(int keep);

    int nodes, subbands, layers;
    std::int64_t object_bytes;
    int free_count = 0;
    int allocated = 0;

private:
    ord_precinct_server* server;
    ord_precinct_state* free_head = nullptr;
    std::vector<std::unique_ptr<ord_precinct_state>> owned;
};

class ord_precinct_server {
public:
    explicit ord_precinct_server(ord_codestream_state* cs, bool keyed_by_layers = false);
    ~ord_precinct_server();
    ord_precinct_server(const ord_precinct_server&) = delete;
    ord_precinct_server& operator=(const ord_precinct_server&) = delete;

    // An object of the size class of the key. Parked precincts are reclaimed
    // first while memory is over the pool's allowance.
    ord_precinct_state* get(int nodes, int subbands, int layers);
    // Gives back the free objects of every size class beyond a few: a tile
    // of many components releases a precinct per component and resolution,
    // which no later tile may need.
    void trim_free();

    ord_codestream_state* codestream;
    bool keyed_by_layers;
    ord_precinct_state* inactive_head = nullptr;
    ord_precinct_state* inactive_tail = nullptr;
    std::int64_t allocated_bytes = 0;
    int num_parked = 0;

private:
    std::vector<std::unique_ptr<ord_precinct_size_class>> classes;
};

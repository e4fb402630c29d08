#pragma once
#include <cstdint>

#include "orr/codestream/markers/ord_code_buffer.h"

class ord_code_buffer_pool;

// Hands out and takes back single code buffers in front of a pool, touching
// the pool at most once per group of 31 buffers.
class ord_code_buffer_server {
public:
    ord_code_buffer_server() = default;
    ~ord_code_buffer_server() { detach(); }
    ord_code_buffer_server(const ord_code_buffer_server&) = delete;
    ord_code_buffer_server& operator=(const ord_code_buffer_server&) = delete;

    void attach(ord_code_buffer_pool* pool);
    // Returns everything the server holds to the pool.
    void detach();

    ord_code_buffer* get();
    void release(ord_code_buffer* buf);
    // Releases a whole chain linked through `next`.
    void release_chain(ord_code_buffer* head);

    // Structure memory accounting in bytes; whole groups' worth move to the
    // pool's structure units.
    void augment_structure_bytes(int64_t delta);

    ord_code_buffer_pool* get_pool() const { return pool; }
    int get_held_groups() const { return bundle_groups; }
    int64_t get_structure_adjustment() const { return structure_bytes; }

private:
    void clear();

    ord_code_buffer_pool* pool = nullptr;
    ord_code_buffer* bundle = nullptr;
    int bundle_groups = 0;
    ord_code_buffer* next_spare = nullptr;
    int spare_count = 0;
    ord_code_buffer* released_head = nullptr;
    ord_code_buffer* released_tail = nullptr;
    int released_count = 0;
    int64_t structure_bytes = 0;
};

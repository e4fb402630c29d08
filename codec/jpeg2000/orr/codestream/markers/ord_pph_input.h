#pragma once
#include <cstdint>

#include "orr/codestream/markers/ord_input.h"

struct ord_code_buffer;
class ord_code_buffer_server;

// Packed packet headers (from PPM or PPT segments) of one tile, held in a
// chain of code buffers and read back as an input.
class ord_pph_input : public ord_input {
public:
    static constexpr int PPH_LOAD_BYTES = 506;

    explicit ord_pph_input(ord_code_buffer_server* server)
        : server_(server)
    {
    }
    ~ord_pph_input() override;

    void add_bytes(const std::uint8_t* data, int num_bytes);

protected:
    bool load_buf() override;

private:
    ord_code_buffer* first_ = nullptr;
    ord_code_buffer* current_ = nullptr;
    ord_code_buffer* last_ = nullptr;
    int read_pos_ = 0;
    int write_pos_ = 0;
    ord_code_buffer_server* server_;
};

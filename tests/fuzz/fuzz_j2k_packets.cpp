// Reads arbitrary bytes as the packets of one precinct-band. The input
// starts with the band's description (block rows and columns, 1 to 4 each,
// in one byte; the mode switches; the number of layers), then packet
// headers and bodies follow one another as in a code-stream. Whatever the
// headers say, every block's passes must stay inside the bytes it stored,
// with two writable bytes after them, the block decoder must take them, and
// every code buffer must go back to the pool.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "orr/codestream/packets/ord_code_block_state.h"
#include "orr/codestream/markers/ord_code_buffer_pool.h"
#include "orr/codestream/markers/ord_code_buffer_server.h"
#include "orr/codestream/packets/ord_header_in.h"
#include "orr/codestream/markers/ord_input.h"
#include "orr/codestream/packets/orr_code_block.h"
#include "orr/coding/ord_block_decoder.h"

namespace {

class SpanInput : public ord_input {
public:
    SpanInput(const std::uint8_t* d, std::size_t n) : data(d), size(n) {}

protected:
    bool load_buf() override
    {
        std::size_t n = size - next < LOAD_BYTES ? size - next : LOAD_BYTES;
        if (n == 0) {
            exhausted_ = true;
            return false;
        }
        std::memcpy(data_start(), data + next, n);
        next += n;
        first_unread_ = data_start();
        first_unwritten_ = data_start() + n;
        return true;
    }

private:
    const std::uint8_t* data;
    std::size_t size, next = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3)
        return 0;
    const int rows = (data[0] & 3) + 1, cols = ((data[0] >> 2) & 3) + 1;
    const int layers = data[2] % 16 + 1;
    auto* pool = new ord_code_buffer_pool;
    {
        ord_code_buffer_server server;
        server.attach(pool);
        std::vector<ord_code_block_state> nodes(static_cast<std::size_t>(ord_tag_tree::num_nodes(rows, cols)));
        ord_code_block_state* cursor = nodes.data();
        ord_tag_tree::build(rows, cols, cursor);
        for (int i = 0; i < rows * cols; i++)
            nodes[static_cast<std::size_t>(i)].modes = data[1];
        SpanInput in(data + 3, size - 3);
        try {
            for (int l = 0; l < layers; l++) {
                ord_header_in hdr(&in);
                std::vector<int> lengths;
                for (int i = 0; i < rows * cols; i++)
                    lengths.push_back(nodes[static_cast<std::size_t>(i)].read_packet_header(hdr, &server, l));
                for (int i = 0; i < rows * cols; i++)
                    nodes[static_cast<std::size_t>(i)].read_body(&in, lengths[static_cast<std::size_t>(i)], &server);
            }
        } catch (const ord_header_fault&) {
        } catch (const ord_header_exhausted&) {
        }
        static auto decoder = ord_block_decoder::create();
        orr_code_block block;
        for (int i = 0; i < rows * cols; i++) {
            const ord_code_block_state& blk = nodes[static_cast<std::size_t>(i)];
            blk.retrieve_data(&block, layers, 0);
            long long sum = 0;
            for (int p = 0; p < block.num_passes; p++)
                sum += block.pass_lengths[p];
            if (sum > blk.stored_bytes || block.byte_capacity < static_cast<long long>(blk.stored_bytes) + 2)
                std::abort();
            block.size = orr_coords(32, 32);
            block.region = orr_dims(orr_coords(0, 0), block.size);
            block.modes = data[1];
            block.K_max_prime = 12;
            if (block.missing_msbs < 12)
                decoder->decode(&block);
        }
        ord_code_block_state::reset_tree(nodes.data(), rows, cols, &server);
        server.detach();
        if (pool->get_groups_in_use() != 0)
            std::abort();
    }
    pool->release_ref();
    return 0;
}

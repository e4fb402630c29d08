/*
 * Round-trip and limit tests for writing JPEG 2000 packets and for the output object beneath them.
 * Random coded blocks go through store into the tag-tree nodes of a writing Band, write_packet
 * turns those nodes into header and body bytes, and read_packet feeds the bytes from a MemoryInput
 * into a second Band whose contents are compared with the source. Writer and reader have to visit
 * layers and blocks in the same order, because both keep per-block state from one packet to the
 * next. All coded bytes live in buffers from one Pool, which therefore has to outlive the Bands
 * that use it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "CodecFixtures.h"
#include "orr/codestream/packets/ord_code_block_state.h"
#include "orr/codestream/markers/ord_code_buffer_pool.h"
#include "orr/codestream/markers/ord_code_buffer_server.h"
#include "orr/codestream/generation/ord_compressed_output.h"
#include "orr/codestream/packets/ord_header_in.h"
#include "orr/codestream/packets/ord_header_out.h"
#include "orr/codestream/markers/ord_input.h"
#include "orr/codestream/packets/orr_code_block.h"
#include "orr/orr_compressed_target.h"
#include "orr/orr_output.h"

using codec_test::ByteOutput;

namespace {

// Hands out its bytes in pieces of at most 13, so a header or a body longer than that spans
// several refills of the input buffer.
class MemoryInput : public ord_input {
public:
    explicit MemoryInput(std::vector<std::uint8_t> d) : data(std::move(d)) {}

protected:
    bool load_buf() override
    {
        // With 30 bytes in the vector the calls deliver 13, 13 and 4 bytes. The next call finds n
        // equal to 0 and reports the end.
        size_t n = std::min<size_t>(13, data.size() - next);
        if (n == 0) {
            exhausted_ = true;
            return false;
        }
        std::memcpy(data_start(), data.data() + next, n);
        next += n;
        // These two pointers bound the valid bytes, so after a short last piece of 4 bytes the
        // stale rest of the buffer lies outside the range.
        first_unread_ = data_start();
        first_unwritten_ = data_start() + n;
        return true;
    }

private:
    std::vector<std::uint8_t> data;
    size_t next = 0;
};

// Ties a buffer server to a pool for the length of a test. Declare it before any Band: locals are
// destroyed in reverse order, and a Band's destructor still passes the server on.
struct Pool {
    ord_code_buffer_pool* pool = new ord_code_buffer_pool;
    ord_code_buffer_server server;
    Pool() { server.attach(pool); }
    ~Pool()
    {
        // The destructor body runs before the member `server` is destroyed, so the server lets go
        // of the pool while both still exist, and the pool reference is dropped last.
        server.detach();
        pool->release_ref();
    }
};

// The tag trees of one precinct-band, on the writing or the reading side.
struct Band {
    int rows, cols;
    std::vector<ord_code_block_state> nodes;
    ord_code_buffer_server* server;
    // The vector is sized for the whole tree, parents included, before build gets a pointer into
    // it, and it is not resized later. The first rows * cols nodes are the blocks themselves,
    // which is why the tests index `nodes` directly by block number.
    Band(int r, int c, int modes, ord_code_buffer_server* s)
        : rows(r), cols(c), nodes(static_cast<size_t>(ord_tag_tree::num_nodes(r, c))), server(s)
    {
        ord_code_block_state* cursor = nodes.data();
        ord_tag_tree::build(r, c, cursor);
        for (auto& n : nodes)
            n.modes = static_cast<std::uint8_t>(modes);
    }
    ~Band() { ord_code_block_state::reset_tree(nodes.data(), rows, cols, server); }
    int blocks() const { return rows * cols; }
};

// `lengths` and `slopes` hold one entry per pass, and `bytes` is all passes joined, so its size is
// the sum of the lengths.
struct CodedBlock {
    int msbs = 0;
    std::vector<int> lengths;
    std::vector<std::uint16_t> slopes;
    std::vector<std::uint8_t> bytes;
};

// A coded block with `n` passes of random lengths (some 0) and slopes that
// fall from pass to pass, 0 on some passes (no truncation point there).
CodedBlock random_block(std::mt19937& rng, int n, int msbs)
{
    CodedBlock b;
    b.msbs = msbs;
    // The start lies in 60000 to 64999 and a pass lowers it by 1 to 400. With the 40 passes the
    // caller uses at most, slopes stay between 44000 and 64998 and cannot wrap round 16 bits.
    std::uint16_t slope = static_cast<std::uint16_t>(60000 + rng() % 5000);
    for (int p = 0; p < n; p++) {
        int len = (rng() % 5 == 0) ? 0 : static_cast<int>(rng() % 300);
        if (rng() % 9 == 0)
            len = 2000 + static_cast<int>(rng() % 3000); // long segments need more Lblock bits
        b.lengths.push_back(len);
        slope = static_cast<std::uint16_t>(slope - 1 - rng() % 400);
        // The running slope keeps falling even where 0 is stored, so later non-zero slopes stay
        // below earlier ones. The last pass never gets 0, which lets a threshold of 1 select the
        // whole block.
        b.slopes.push_back((rng() % 4 == 0 && p + 1 < n) ? 0 : slope);
        for (int i = 0; i < len; i++)
            b.bytes.push_back(static_cast<std::uint8_t>(rng()));
    }
    return b;
}

// Builds a temporary code block from `b` and gives it to the node. The temporary ends with this
// call, while the node is read by later packets.
void store(ord_code_block_state& state, const CodedBlock& b, ord_code_buffer_server* server)
{
    orr_code_block cb;
    int n = static_cast<int>(b.lengths.size());
    cb.reserve_pass_arrays(n, false);
    // The extra byte keeps the requested size above zero for a block without passes.
    cb.reserve_byte_buffer(static_cast<int>(b.bytes.size()) + 1, false);
    cb.missing_msbs = b.msbs;
    cb.num_passes = n;
    for (int p = 0; p < n; p++) {
        cb.pass_lengths[p] = b.lengths[static_cast<size_t>(p)];
        cb.pass_slopes[p] = b.slopes[static_cast<size_t>(p)];
    }
    // An empty vector may return a null pointer, which memcpy does not accept even for zero bytes.
    if (!b.bytes.empty())
        std::memcpy(cb.byte_buffer, b.bytes.data(), b.bytes.size());
    state.store_data(&cb, server);
}

// One packet of `layer` for the band: header then bodies, as a precinct
// with one band writes it (or only sizes it without an output).
int write_packet(Band& band, int layer, std::uint16_t threshold, orr_output* out)
{
    // All contributions are settled before the first header bit, since a tag-tree parent carries a
    // value that depends on the blocks below it.
    int body = 0;
    for (int i = 0; i < band.blocks(); i++)
        body += band.nodes[static_cast<size_t>(i)].find_layer_contribution(layer, threshold);
    ord_header_out hdr(out);
    // The leading 1 marks the packet as not empty. It is written even when no block contributes,
    // and read_packet insists on it.
    hdr.put_bit(1);
    for (int i = 0; i < band.blocks(); i++)
        band.nodes[static_cast<size_t>(i)].write_packet_header(hdr, layer);
    int bytes = hdr.finish();
    // Without an output the bodies are skipped, but `body` already holds their total, so a sizing
    // call returns the same number as a real one.
    if (out != nullptr)
        for (int i = 0; i < band.blocks(); i++)
            band.nodes[static_cast<size_t>(i)].write_body(out);
    return bytes + body;
}

// Mirrors write_packet: all block headers first, then the bodies in the same block order, with
// `body` carrying the lengths between the two loops. A failed ASSERT leaves just this helper, and
// the calling test goes on.
void read_packet(Band& band, MemoryInput& in, int layer)
{
    ord_header_in hdr(&in);
    ASSERT_EQ(hdr.get_bit(), 1);
    std::vector<int> body(static_cast<size_t>(band.blocks()));
    for (int i = 0; i < band.blocks(); i++)
        body[static_cast<size_t>(i)] = band.nodes[static_cast<size_t>(i)].read_packet_header(hdr, band.server, layer);
    // A header whose last byte is 0xFF is followed by a zero byte, as in the 0xFF, 0x00 case of
    // the header test. Left unread, it would shift the bodies by one byte. The 0xAA start value
    // shows that the 0 really came from the input.
    if (hdr.last_byte_was_ff()) {
        std::uint8_t stuffed = 0xAA;
        ASSERT_TRUE(in.get(stuffed));
        ASSERT_EQ(stuffed, 0);
    }
    for (int i = 0; i < band.blocks(); i++)
        band.nodes[static_cast<size_t>(i)].read_body(&in, body[static_cast<size_t>(i)], band.server);
}

} // namespace

TEST(CodecHeaderOut, StuffingAfterFFAndPadding)
{
    struct Case {
        std::vector<int> bits;
        std::vector<std::uint8_t> bytes;
    };
    const std::vector<int> ones(8, 1);
    std::vector<int> ff_then_7 = ones;
    ff_then_7.insert(ff_then_7.end(), { 1, 0, 1, 0, 1, 0, 1 });
    std::vector<int> ff_then_1 = ones;
    ff_then_1.push_back(1);
    // Bits fill a byte from the top and the rest is padded with zeros, so 1, 0, 1 gives 1010 0000
    // = 0xA0. After 0xFF the top bit of the next byte is a stuffed 0: seven bits 1010101 give
    // 0x55, and a single 1 gives 0100 0000 = 0x40.
    const Case cases[] = {
        { { 1 }, { 0x80 } },
        { { 1, 0, 1 }, { 0xA0 } },
        { ones, { 0xFF, 0x00 } }, // a header may not end in 0xFF
        { ff_then_7, { 0xFF, 0x55 } }, // 7 bits after 0xFF
        { ff_then_1, { 0xFF, 0x40 } },
    };
    for (const Case& c : cases) {
        ByteOutput out;
        ord_header_out hdr(&out);
        for (int b : c.bits)
            hdr.put_bit(b);
        EXPECT_EQ(hdr.finish(), static_cast<int>(c.bytes.size()));
        EXPECT_EQ(out.get(), c.bytes);
        // A header writer without an output must count the same bytes, stuffing and final padding
        // included, because packets are sized that way.
        ord_header_out counter;
        for (int b : c.bits)
            counter.put_bit(b);
        EXPECT_EQ(counter.finish(), static_cast<int>(c.bytes.size()));
    }
    // What the writer emits, the reader takes back.
    ByteOutput out;
    ord_header_out hdr(&out);
    std::mt19937 rng(5);
    std::vector<std::uint32_t> values;
    for (int i = 0; i < 200; i++) {
        // A run of 15 ones fills at least one whole byte wherever it starts, so every seventh
        // value forces a 0xFF and the stuffing after it at varying bit positions.
        values.push_back((i % 7 == 0) ? 0x7FFF : rng() & 0x7FFF);
        hdr.put_bits(values.back(), 15);
    }
    hdr.finish();
    MemoryInput in(out.get());
    ord_header_in rd(&in);
    for (std::uint32_t v : values)
        EXPECT_EQ(rd.get_bits(15), v);
}

// Blocks written over several layers by slope thresholds, read back by the
// packet reader: every block must give back exactly the passes and bytes
// that the thresholds select, layer by layer, in every segment mode.
TEST(CodecPacketWriter, LayersRoundTripThroughReader)
{
    const int modes_list[] = { 0, orr_code_block::BYPASS, orr_code_block::RESTART,
        orr_code_block::BYPASS | orr_code_block::BYPASS_E1, orr_code_block::BYPASS | orr_code_block::BYPASS_E2 };
    // Falling thresholds let the layers take in more and more passes. As the random slopes start
    // at 59600 or above, the first layers leave some blocks out, and the final 1 takes everything
    // that is left.
    const std::uint16_t thresholds[] = { 64000, 61000, 58000, 50000, 1 };
    const int layers = 5;
    std::mt19937 rng(77);
    for (int modes : modes_list) {
        // The 3 by 5 band has a tag tree of several levels, while the 1 by 1 band has a tree with
        // a single block at the bottom.
        for (auto dims : { std::pair<int, int> { 3, 5 }, std::pair<int, int> { 1, 1 } }) {
            Pool pool;
            Band w(dims.first, dims.second, modes, &pool.server);
            Band r(dims.first, dims.second, modes, &pool.server);
            // Just the writing band is prepared for encoding. The reading band stays as built and
            // gets its state from the packets.
            ord_code_block_state::reset_tree_for_encoding(w.nodes.data(), w.rows, w.cols);
            std::vector<CodedBlock> blocks;
            for (int i = 0; i < w.blocks(); i++) {
                // In the 3 by 5 band, blocks 5 and 11 have no passes, so the reader must also cope
                // with blocks that never appear in a layer.
                int n = (i % 6 == 5) ? 0 : 1 + static_cast<int>(rng() % 40);
                blocks.push_back(random_block(rng, n, static_cast<int>(rng() % 12)));
                store(w.nodes[static_cast<size_t>(i)], blocks.back(), &pool.server);
            }
            ByteOutput out;
            std::vector<int> sizes;
            for (int l = 0; l < layers; l++) {
                // A simulation sizes the packet exactly and leaves no trace.
                ord_code_block_state::save_tree_states(w.nodes.data(), w.rows, w.cols);
                int simulated = write_packet(w, l, thresholds[l], nullptr);
                // Even a sizing call advances the block states, so without the restore the real
                // call would start from passes already counted as sent.
                ord_code_block_state::restore_tree_states(w.nodes.data(), w.rows, w.cols);
                size_t before = out.get().size();
                int written = write_packet(w, l, thresholds[l], &out);
                EXPECT_EQ(simulated, written);
                EXPECT_EQ(out.get().size() - before, static_cast<size_t>(written));
            }
            MemoryInput in(out.get());
            for (int l = 0; l < layers; l++)
                read_packet(r, in, l);
            std::uint8_t extra;
            // Together with the checks below this shows that the reader consumed precisely what
            // the writer produced.
            EXPECT_FALSE(in.get(extra)) << "bytes left after the last packet";

            for (int i = 0; i < w.blocks(); i++) {
                const CodedBlock& b = blocks[static_cast<size_t>(i)];
                for (int bound = 1; bound <= layers; bound++) {
                    // Expected: passes up to the last truncation point above
                    // the bound's last threshold.
                    int expect = 0;
                    // The comparison is strict, and a pass with slope 0 comes along once a later
                    // pass qualifies. Slopes 63000, 0, 59000 give 1 pass at threshold 61000 and 3
                    // passes at 58000.
                    for (int p = 0; p < static_cast<int>(b.lengths.size()); p++)
                        if (b.slopes[static_cast<size_t>(p)] > thresholds[bound - 1])
                            expect = p + 1;
                    orr_code_block cb;
                    r.nodes[static_cast<size_t>(i)].retrieve_data(&cb, bound, 0);
                    ASSERT_EQ(cb.num_passes, expect) << "modes " << modes << " block " << i << " bound " << bound;
                    if (expect == 0)
                        continue;
                    EXPECT_EQ(cb.missing_msbs, b.msbs);
                    // Lengths are compared as sums, because a packet header signals the length of
                    // a segment, which can cover several passes, and not the length of each pass.
                    int total = 0;
                    for (int p = 0; p < expect; p++)
                        total += b.lengths[static_cast<size_t>(p)];
                    int got = 0;
                    for (int p = 0; p < expect; p++)
                        got += cb.pass_lengths[p];
                    // This has to stop the test on a mismatch, or the memcmp below could read past
                    // the retrieved bytes.
                    ASSERT_EQ(got, total);
                    EXPECT_EQ(0, std::memcmp(cb.byte_buffer, b.bytes.data(), static_cast<size_t>(total)));
                }
            }
        }
    }
}

TEST(CodecPacketWriter, TrimKeepsSignalledPassesAndReturnsBuffers)
{
    Pool pool;
    Band w(1, 1, 0, &pool.server);
    ord_code_block_state::reset_tree_for_encoding(w.nodes.data(), 1, 1);
    CodedBlock b;
    b.msbs = 2;
    for (int p = 0; p < 10; p++) {
        b.lengths.push_back(100);
        // Slopes run 60000, 59000 and so on down to 51000, so a threshold halfway between two of
        // them picks an exact number of 100-byte passes.
        b.slopes.push_back(static_cast<std::uint16_t>(60000 - 1000 * p));
    }
    b.bytes.assign(1000, 0x33);
    store(w.nodes[0], b, &pool.server);
    ord_code_block_state& blk = w.nodes[0];
    ByteOutput out;
    int written = write_packet(w, 0, 58500, &out); // slopes 60000 and 59000
    EXPECT_EQ(static_cast<size_t>(written), out.get().size());
    EXPECT_GT(written, 200);
    EXPECT_EQ(blk.num_signalled_passes, 2);
    // A threshold below the signalled passes keeps them all.
    blk.trim_data(65000, &pool.server);
    // 65000 is above all the slopes and by itself would select nothing, yet the two passes already
    // written keep their 200 bytes.
    EXPECT_EQ(blk.stored_bytes, 200u);
    blk.trim_data(50000, &pool.server);
    EXPECT_EQ(blk.stored_bytes, 200u);
    // Threshold 1 would add the other eight passes if they were still stored, so 0 shows that
    // trimming removed them for good.
    EXPECT_EQ(blk.find_layer_contribution(1, 1), 0);
    // The chain ends right after the kept bytes.
    int buffers = 0;
    for (ord_code_buffer* cb = blk.first_buf; cb != nullptr; cb = cb->next)
        buffers++;
    // Adding 55 before the division by 56 rounds up: (40 + 200 + 55) / 56 = 5 buffers.
    EXPECT_EQ(buffers, (10 * 4 + 200 + 55) / 56);

    Band w2(1, 1, 0, &pool.server);
    ord_code_block_state::reset_tree_for_encoding(w2.nodes.data(), 1, 1);
    store(w2.nodes[0], b, &pool.server);
    w2.nodes[0].trim_data(55500, &pool.server); // passes with slopes 60000..56000 stay
    EXPECT_EQ(w2.nodes[0].stored_bytes, 500u);
    // Nothing was signalled here, so the slope alone decides the cut. Even threshold 1 then finds
    // no more than the five passes that were kept.
    EXPECT_EQ(w2.nodes[0].find_layer_contribution(0, 1), 500);
}

TEST(CodecPacketWriter, StoreRefusesWhatCannotBeSignalled)
{
    Pool pool;
    Band w(1, 1, 0, &pool.server);
    struct Case {
        int passes, msbs, length;
    };
    // One value per case is out of range. A packet header can signal at most 164 passes, hence
    // 165.
    for (Case c : { Case { 165, 0, 1 }, Case { 3, 75, 1 }, Case { 2, 0, 70000 } }) {
        orr_code_block cb;
        cb.reserve_pass_arrays(c.passes, false);
        cb.num_passes = c.passes;
        cb.missing_msbs = c.msbs;
        for (int p = 0; p < c.passes; p++) {
            cb.pass_lengths[p] = c.length;
            cb.pass_slopes[p] = 1000;
        }
        // No byte buffer is reserved, so the refusal has to come before any bytes are read. The
        // node must hold no buffers afterwards, which also lets the next case reuse it.
        EXPECT_ANY_THROW(w.nodes[0].store_data(&cb, &pool.server)) << c.passes << " " << c.msbs;
        EXPECT_EQ(w.nodes[0].first_buf, nullptr);
    }
}

// The output over a target: big-endian integers, bytes counted, and a target
// that stops taking bytes is an error rather than a short code-stream.
TEST(CodecCompressedOutput, WritesThroughAndRefusalIsAnError)
{
    struct Target : orr_compressed_target {
        std::vector<std::uint8_t> got;
        size_t room;
        explicit Target(size_t r) : room(r) {}
        bool write(const std::uint8_t* buf, int n) override
        {
            // A write that does not fit is refused whole, and nothing of it is kept. With SIZE_MAX
            // as room the condition never holds.
            if (got.size() + static_cast<size_t>(n) > room)
                return false;
            got.insert(got.end(), buf, buf + n);
            return true;
        }
    };
    Target ok(SIZE_MAX);
    {
        ord_compressed_output out(&ok);
        EXPECT_EQ(out.put_uint16(0xFF4F), 2);
        EXPECT_EQ(out.put_uint32(0x01020304u), 4);
        std::vector<std::uint8_t> big(1000, 7);
        out.write(big.data(), 1000);
        // The count is 2 + 4 + 1000 and is checked before the flush, so it includes bytes that may
        // not have reached the target yet.
        EXPECT_EQ(out.get_bytes_written(), 1006);
        out.flush();
    }
    ASSERT_EQ(ok.got.size(), 1006u);
    EXPECT_EQ(ok.got[0], 0xFF);
    EXPECT_EQ(ok.got[1], 0x4F);
    EXPECT_EQ(ok.got[5], 0x04);

    Target full(600);
    ord_compressed_output out(&full);
    std::vector<std::uint8_t> big(1000, 7);
    // The output may hold bytes back, so the refusal can surface in the write or in the flush.
    // Both stand inside the expectation.
    EXPECT_ANY_THROW({
        out.write(big.data(), 1000);
        out.flush();
    });
}

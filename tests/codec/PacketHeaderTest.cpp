/*
 * Checks the reading of JPEG 2000 packet headers and tile-part headers against hand-written bits.
 * BitWriter packs a string of bits into bytes, MemoryInput feeds them to ord_header_in, and a
 * code-block state parses them and returns the length of the body that follows. The tests then
 * pass that many body bytes to read_body and look at what retrieve_data hands to the block
 * decoder. A block's state carries over from layer to layer, so headers and bodies must be given
 * in layer order, and its buffers have to go back to the server before that is detached.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "orr/codestream/packets/ord_code_block_state.h"
#include "orr/codestream/markers/ord_code_buffer_pool.h"
#include "orr/codestream/markers/ord_code_buffer_server.h"
#include "orr/codestream/packets/ord_header_in.h"
#include "orr/codestream/markers/ord_input.h"
#include "orr/codestream/markers/ord_sot_segment.h"
#include "orr/codestream/packets/orr_code_block.h"

#include "CodecFixtures.h"

namespace {

// An input over bytes held in memory, delivered in small loads so that
// reads cross load boundaries.
class MemoryInput : public ord_input {
public:
    explicit MemoryInput(std::vector<std::uint8_t> d) : data(std::move(d)) {}

protected:
    bool load_buf() override
    {
        // Seven bytes a load is less than many headers and bodies here, so values get split
        // between loads. An empty remainder sets exhausted_, which is how the reader learns that
        // the data has ended.
        size_t n = std::min<size_t>(7, data.size() - next);
        if (n == 0) {
            exhausted_ = true;
            return false;
        }
        std::memcpy(data_start(), data.data() + next, n);
        next += n;
        // Each load overwrites the buffer from its start, so both pointers are set anew: unread
        // data begins at the start and ends after the n bytes copied.
        first_unread_ = data_start();
        first_unwritten_ = data_start() + n;
        return true;
    }

private:
    std::vector<std::uint8_t> data;
    size_t next = 0;
};

// Packet-header bits as a packet writer emits them: most significant bit
// first, 7 bits in the byte after an 0xFF, the last byte padded with 0s.
struct BitWriter {
    std::vector<std::uint8_t> bytes;
    int acc = 0, free_bits = 8;
    void bit(int b)
    {
        // A full byte is written out when the next bit arrives, not when its eighth bit does. That
        // leaves the last byte in acc for finish(), and a header that ends in 0xFF gets no extra
        // byte.
        if (free_bits == 0) {
            bytes.push_back(static_cast<std::uint8_t>(acc));
            // Seven free bits keep the top bit of the byte after 0xFF at 0, since acc then never
            // reaches bit 7.
            free_bits = (acc == 0xFF) ? 7 : 8;
            acc = 0;
        }
        acc = (acc << 1) | (b & 1);
        free_bits--;
    }
    void bits(std::uint32_t v, int n)
    {
        for (int i = n - 1; i >= 0; i--)
            bit(static_cast<int>((v >> i) & 1));
    }
    void text(const std::string& s)
    {
        // Other characters are skipped, so test strings can put spaces between fields.
        for (char c : s)
            if (c == '0' || c == '1')
                bit(c - '0');
    }
    std::vector<std::uint8_t> finish()
    {
        std::vector<std::uint8_t> out = bytes;
        // The shift moves the bits to the top and fills with 0s: 101 alone becomes 0xA0. The
        // writer itself is not changed, and with no bits written the result is a single zero byte.
        out.push_back(static_cast<std::uint8_t>(acc << free_bits));
        return out;
    }
};

struct PoolFixture {
    ord_code_buffer_pool* pool = new ord_code_buffer_pool;
    ord_code_buffer_server server;
    PoolFixture() { server.attach(pool); }
    ~PoolFixture()
    {
        // The server works on the pool, so it is detached before the fixture gives up its
        // reference.
        server.detach();
        pool->release_ref();
    }
};

// One code-block alone in its precinct-band (its leaf is the root).
struct SingleBlock {
    PoolFixture pf;
    std::vector<ord_code_block_state> nodes = std::vector<ord_code_block_state>(1);
    ord_code_block_state& blk() { return nodes[0]; }
    // A destructor body runs before the members are destroyed, so the block's buffers go back
    // while the server is still attached.
    ~SingleBlock() { ord_code_block_state::reset_tree(nodes.data(), 1, 1, &pf.server); }

    // Parses one packet header and returns the body length it announces. The input and reader are
    // new on each call; what later layers depend on lives in blk().
    int header(const std::string& bits, int layer)
    {
        BitWriter w;
        w.text(bits);
        MemoryInput in(w.finish());
        ord_header_in hdr(&in);
        return blk().read_packet_header(hdr, &pf.server, layer);
    }
    void body(int n, std::uint8_t first)
    {
        std::vector<std::uint8_t> d(static_cast<size_t>(n));
        // Bytes count up from `first`, so a retrieved byte shows which layer it came from and its
        // place there.
        for (int i = 0; i < n; i++)
            d[static_cast<size_t>(i)] = static_cast<std::uint8_t>(first + i);
        MemoryInput in(d);
        blk().read_body(&in, n, &pf.server);
    }
};

// Returns the fault code, or 0 when the header parses. Exhaustion is not caught, so a test string
// that is too short fails the test instead of passing as "no fault".
int header_fault(SingleBlock& b, const std::string& bits, int layer)
{
    try {
        b.header(bits, layer);
    } catch (const ord_header_fault& f) {
        return f.code;
    }
    return 0;
}

} // namespace

TEST(CodecTagTree, NodeCountsAndParents)
{
    struct Case {
        int rows, cols, nodes;
    };
    // Each level halves both sides, rounding up, until one node is left: 3x5 gives 15 + 6 + 2 + 1
    // = 24. An empty grid has no nodes and no first node.
    for (Case c : { Case { 3, 5, 24 }, Case { 1, 1, 1 }, Case { 0, 4, 0 }, Case { 1, 7, 7 + 4 + 2 + 1 } }) {
        std::vector<ord_code_block_state> store(32);
        ord_code_block_state* cursor = store.data();
        ord_code_block_state* first = ord_tag_tree::build(c.rows, c.cols, cursor);
        EXPECT_EQ(cursor - store.data(), c.nodes) << c.rows << "x" << c.cols;
        EXPECT_EQ(ord_tag_tree::num_nodes(c.rows, c.cols), c.nodes);
        if (c.nodes == 0) {
            EXPECT_EQ(first, nullptr);
            continue;
        }
        // Every leaf reaches the single root, the last node, which has no
        // parent; the leaf at (r, c) has the level-1 node (r/2, c/2) above it.
        for (int i = 0; i < c.rows * c.cols; i++) {
            const ord_code_block_state* n = &store[static_cast<size_t>(i)];
            while (n->parent != nullptr)
                n = n->parent;
            EXPECT_EQ(n, &store[static_cast<size_t>(c.nodes - 1)]);
        }
        if (c.rows == 3 && c.cols == 5) {
            // Leaf (2, 4) is node 14 and its parent is (1, 2) in the 2x3 level that starts at 15,
            // so node 20. That level's node 5 has as parent the second node of the 1x2 level that
            // starts at 21.
            EXPECT_EQ(store[2 * 5 + 4].parent - store.data(), 15 + 1 * 3 + 2);
            EXPECT_EQ(store[15 + 5].parent - store.data(), 21 + 1);
        }
    }
}

TEST(CodecHeaderIn, BitAfterFFIsSkipped)
{
    MemoryInput in({ 0xFF, 0x7F, 0x80, 0xFF });
    ord_header_in hdr(&in);
    EXPECT_EQ(hdr.get_bits(8), 0xFFu);
    // If the stuffed bit were delivered, these seven bits would read 0x3F and everything after
    // them would be shifted by one.
    EXPECT_EQ(hdr.get_bits(7), 0x7Fu); // all of the stuffed byte's bits
    EXPECT_EQ(hdr.get_bit(), 1);
    EXPECT_EQ(hdr.get_bits(7), 0u);
    EXPECT_EQ(hdr.get_bits(8), 0xFFu);
    EXPECT_TRUE(hdr.last_byte_was_ff());
    EXPECT_EQ(hdr.get_bytes_used(), 4);
    // The four bytes hold 31 usable bits and all have been read, so the next bit needs a fifth
    // byte.
    EXPECT_THROW(hdr.get_bit(), ord_header_exhausted);
}

TEST(CodecPacketHeader, PassCountCodes)
{
    struct Case {
        const char* code;
        int passes;
    };
    // The cases sit at the edges of each code form, where an escape value read as a count would
    // show: 36 is the last count in five bits and 37 the first in seven.
    const Case cases[] = { { "0", 1 }, { "10", 2 }, { "1100", 3 }, { "1110", 5 }, { "1111 00000", 6 },
        { "1111 11110", 36 }, { "1111 11111 0000000", 37 }, { "1111 11111 1111111", 164 } };
    for (const Case& c : cases) {
        SingleBlock b;
        // Included in layer 0, no missing MSB, no Lblock increment, one
        // segment of length 5 in 3 + floor(log2 passes) bits.
        int len_bits = 3;
        // For 164 passes floor(log2) is 7, so the length takes 10 bits and 5 is written as
        // 0000000101.
        for (int g = c.passes; g > 1; g >>= 1)
            len_bits++;
        std::string bits = std::string("1 1 ") + c.code + " 0 " + std::string(static_cast<size_t>(len_bits - 3), '0') + "101";
        EXPECT_EQ(b.header(bits, 0), 5) << c.code;
        EXPECT_EQ(b.blk().num_signalled_passes, c.passes) << c.code;
        EXPECT_EQ(b.blk().num_stored_passes, c.passes) << c.code;
    }
}

// Segments under the mode switches: the lengths each pass receives show
// where segments start.
TEST(CodecPacketHeader, CodewordSegmentsPerMode)
{
    struct Case {
        int modes;
        int passes;
        std::vector<int> segments; // passes per segment
    };
    const int BYPASS = orr_code_block::BYPASS, E1 = orr_code_block::BYPASS_E1, E2 = orr_code_block::BYPASS_E2;
    // Bypass splits off after pass 10; E1 moves that point to 7, E2 to 4 and both to 1. From there
    // segments alternate between 2 passes and 1, the last one cut to the passes left. RESTART
    // gives every pass its own segment, with or without BYPASS.
    const Case cases[] = {
        { 0, 12, { 12 } },
        { BYPASS, 12, { 10, 2 } },
        { BYPASS, 13, { 10, 2, 1 } },
        { BYPASS | E1, 12, { 7, 2, 1, 2 } },
        { BYPASS | E2, 6, { 4, 2 } },
        { BYPASS | E1 | E2, 5, { 1, 2, 1, 1 } },
        { orr_code_block::RESTART, 3, { 1, 1, 1 } },
        { orr_code_block::RESTART | BYPASS, 3, { 1, 1, 1 } },
    };
    for (const Case& c : cases) {
        SingleBlock b;
        // The modes decide how many lengths the header holds, so they must be set before it is
        // parsed.
        b.blk().modes = static_cast<std::uint8_t>(c.modes);
        BitWriter w;
        w.text("1 1");
        // Pass count c.passes (at most 36 here).
        if (c.passes == 1)
            w.text("0");
        else if (c.passes == 2)
            w.text("10");
        else if (c.passes < 6)
            w.text("11"), w.bits(static_cast<std::uint32_t>(c.passes - 3), 2);
        else
            w.text("1111"), w.bits(static_cast<std::uint32_t>(c.passes - 6), 5);
        w.text("0");
        int total = 0;
        for (size_t s = 0; s < c.segments.size(); s++) {
            int nbits = 3;
            for (int g = c.segments[s]; g > 1; g >>= 1)
                nbits++;
            // Segment s has length s + 1, so lengths differ and a misplaced boundary shows. The
            // largest is 4, which fits the 3 bits of a one-pass segment without raising Lblock.
            w.bits(static_cast<std::uint32_t>(s + 1), nbits);
            total += static_cast<int>(s + 1);
        }
        MemoryInput in(w.finish());
        ord_header_in hdr(&in);
        ASSERT_EQ(b.blk().read_packet_header(hdr, &b.pf.server, 0), total) << c.modes << "/" << c.passes;
        b.body(total, 0);
        orr_code_block cb;
        b.blk().retrieve_data(&cb, 1, 0);
        ASSERT_EQ(cb.num_passes, c.passes);
        std::vector<int> expect;
        for (size_t s = 0; s < c.segments.size(); s++)
            for (int j = 0; j < c.segments[s]; j++)
                expect.push_back(j == 0 ? static_cast<int>(s + 1) : 0);
        EXPECT_EQ(std::vector<int>(cb.pass_lengths, cb.pass_lengths + cb.num_passes), expect)
            << c.modes << "/" << c.passes;
    }
}

TEST(CodecPacketHeader, FaultsAndExhaustion)
{
    // A block not included in layer 0 whose inclusion value is then coded.
    struct Case {
        const char* name;
        std::vector<std::pair<int, std::string>> packets; // (layer, bits); the last one is checked
        int fault;
    };
    const Case cases[] = {
        { "first included in layer 2", { { 0, "0" }, { 1, "0" }, { 2, "1 1 0 0 101" } }, 0 },
        { "value 1 met at layer 2", { { 0, "0" }, { 2, "1 1 0 0 101" } }, 21 },
        { "75 missing MSBs", { { 0, "1 " + std::string(75, '0') + "1" } }, 74 },
        { "74 missing MSBs", { { 0, "1 " + std::string(74, '0') + "1 0 0 101" } }, 0 },
        { "Lblock beyond 255", { { 0, "1 1 0 " + std::string(253, '1') } }, 13 },
        { "length bit above bit 15", { { 0, "1 1 0 " + std::string(13, '1') + "0 1" + std::string(15, '0') } }, 13 },
        { "length 0x7FFF", { { 0, "1 1 0 " + std::string(13, '1') + "0 0" + std::string(15, '1') } }, 0 },
        { "passes past 164",
            { { 0, "1 1 1111 11111 1111111 0 " + std::string(10, '0') }, { 1, "1 0 0 000" } }, 13 },
    };
    for (const Case& c : cases) {
        SingleBlock b;
        // Earlier packets must parse: a fault here is not caught and fails the test.
        for (size_t i = 0; i + 1 < c.packets.size(); i++)
            b.header(c.packets[i].second, c.packets[i].first);
        EXPECT_EQ(header_fault(b, c.packets.back().second, c.packets.back().first), c.fault) << c.name;
    }
    // A header cut short raises the exhausted condition, not a fault.
    SingleBlock b;
    BitWriter w;
    w.text("1 1 1111 11111 1111111 0 0000000000");
    std::vector<std::uint8_t> cut = w.finish();
    // Two bytes give 15 bits because the first is 0xFF, so the data ends inside the seven-bit
    // field of the pass count.
    cut.resize(2);
    MemoryInput in(cut);
    ord_header_in hdr(&in);
    EXPECT_THROW(b.blk().read_packet_header(hdr, &b.pf.server, 0), ord_header_exhausted);
}

TEST(CodecPacketHeader, RetrieveByLayerBoundAndDroppedPasses)
{
    SingleBlock b;
    // Layer 0: 2 passes, 4 bytes; layer 1: 3 passes, 6 bytes (Lblock 3,
    // lengths in 4 bits).
    ASSERT_EQ(b.header("1 1 10 0 0100", 0), 4);
    b.body(4, 10);
    ASSERT_EQ(b.header("1 1100 0 0110", 1), 6);
    b.body(6, 20);
    struct Case {
        int bound, drop, passes;
        std::vector<int> lengths;
        std::vector<std::uint16_t> slopes;
    };
    // The bound is exclusive: 1 takes layer 0 alone and 0 takes nothing. Dropped passes come off
    // the end, after the layers are joined. The last pass kept of layer 0 has slope 0xFFFF and
    // that of layer 1 has 0xFFFE, while passes inside a layer have 0. With 2 dropped, the first
    // pass of layer 1 becomes its last and takes the 0xFFFE.
    const Case cases[] = {
        { 1, 0, 2, { 4, 0 }, { 0, 0xFFFF } },
        { 2, 0, 5, { 4, 0, 6, 0, 0 }, { 0, 0xFFFF, 0, 0, 0xFFFE } },
        { 2, 2, 3, { 4, 0, 6 }, { 0, 0xFFFF, 0xFFFE } },
        { 2, 5, 0, {}, {} },
        { 0, 0, 0, {}, {} },
    };
    for (const Case& c : cases) {
        orr_code_block cb;
        b.blk().retrieve_data(&cb, c.bound, c.drop);
        ASSERT_EQ(cb.num_passes, c.passes) << c.bound << "/" << c.drop;
        EXPECT_EQ(std::vector<int>(cb.pass_lengths, cb.pass_lengths + c.passes), c.lengths);
        EXPECT_EQ(std::vector<std::uint16_t>(cb.pass_slopes, cb.pass_slopes + c.passes), c.slopes);
        int bytes = 0;
        for (int l : c.lengths)
            bytes += l;
        for (int i = 0; i < bytes; i++)
            EXPECT_EQ(cb.byte_buffer[i], (i < 4) ? 10 + i : 20 + i - 4);
    }
    // A discarded block keeps nothing of later packets but still parses them.
    b.blk().release_buffers(&b.pf.server);
    // The length is still returned, since the caller needs it to get past the body, and the
    // signalled count goes from 5 to 6.
    EXPECT_EQ(b.header("1 0 0 111", 2), 7);
    EXPECT_EQ(b.blk().num_signalled_passes, 6);
    orr_code_block cb;
    b.blk().retrieve_data(&cb, 3, 0);
    EXPECT_EQ(cb.num_passes, 0);
}

// The block decoder's contract: two writable bytes after the stored data,
// and pass lengths that never reach past it, whatever the packets announce
// and however little of their bodies arrived. Random packets over a tag tree
// of several blocks, with bodies cut short, also check that every chain
// returns to the pool.
TEST(CodecPacketHeader, RetrievedPassesStayInsideStoredBytes)
{
    // The fixed seed makes each run use the same packets, so a failing trial can be repeated.
    std::mt19937 rng(43);
    PoolFixture pf;
    int baseline = pf.pool->get_groups_in_use();
    for (int trial = 0; trial < 200; trial++) {
        const int rows = 1 + static_cast<int>(rng() % 3), cols = 1 + static_cast<int>(rng() % 3);
        std::vector<ord_code_block_state> nodes(static_cast<size_t>(ord_tag_tree::num_nodes(rows, cols)));
        ord_code_block_state* cursor = nodes.data();
        ord_tag_tree::build(rows, cols, cursor);
        std::vector<std::uint8_t> bytes(4000);
        for (auto& v : bytes)
            v = static_cast<std::uint8_t>(rng());
        MemoryInput in(bytes);
        int layers = 1 + static_cast<int>(rng() % 6);
        try {
            for (int l = 0; l < layers; l++) {
                // One reader serves all blocks of a layer, because their headers share a single
                // run of bits. The bodies follow after the last header, as in a packet.
                ord_header_in hdr(&in);
                std::vector<int> lengths;
                for (int i = 0; i < rows * cols; i++)
                    lengths.push_back(nodes[static_cast<size_t>(i)].read_packet_header(hdr, &pf.server, l));
                for (int i = 0; i < rows * cols; i++) {
                    // Bodies arrive whole, cut short or not at all.
                    int n = lengths[static_cast<size_t>(i)];
                    // The + 1 lets the whole length be drawn too and avoids a division by zero
                    // when n is 0.
                    int cut = static_cast<int>(rng() % 3 == 0 ? rng() % (n + 1) : n);
                    nodes[static_cast<size_t>(i)].read_body(&in, cut, &pf.server);
                }
            }
        } catch (const ord_header_fault&) {
        } catch (const ord_header_exhausted&) {
        }
        // One object is filled again for each block, so a buffer sized for an earlier block is
        // covered as well.
        orr_code_block cb;
        for (int i = 0; i < rows * cols; i++) {
            const ord_code_block_state& blk = nodes[static_cast<size_t>(i)];
            blk.retrieve_data(&cb, layers, static_cast<int>(rng() % 2));
            long long sum = 0;
            for (int p = 0; p < cb.num_passes; p++)
                sum += cb.pass_lengths[p];
            ASSERT_LE(sum, static_cast<long long>(blk.stored_bytes));
            ASSERT_GE(cb.byte_capacity, static_cast<int>(blk.stored_bytes) + 2);
            // The sum is at most stored_bytes, so sum + 1 still lies below the capacity checked
            // above.
            cb.byte_buffer[sum] = 0xFF;
            cb.byte_buffer[sum + 1] = 0xFF;
        }
        ord_code_block_state::reset_tree(nodes.data(), rows, cols, &pf.server);
        for (const ord_code_block_state& n : nodes)
            EXPECT_EQ(n.first_buf, nullptr);
    }
    pf.server.detach();
    // The baseline was taken before the first trial, so a chain lost in one of the 200 trials
    // shows as a higher count.
    EXPECT_EQ(pf.pool->get_groups_in_use(), baseline);
}

TEST(CodecSotSegment, TileNumbersAndTilePartLengths)
{
    struct Case {
        int isot;
        std::uint32_t psot;
        std::int64_t body_start; // relative to the SOT marker at 100
        std::int64_t body_length; // -1: to the end of the code-stream
        const char* error;
    };
    // With 1000 bytes counted from the SOT marker and a body that starts 14 bytes after it, 986
    // are left. A Psot of 0 means up to the end of the code-stream. 12 is accepted as an empty
    // body although the body starts at 14, while 13 is refused. In the last case the header alone
    // takes 30 bytes, more than the 20 announced.
    const Case cases[] = {
        { 3, 1000, 14, 986, nullptr },
        { 0, 0, 14, -1, nullptr },
        { 0, 12, 14, 0, nullptr }, // SOT and SOD only
        { 0, 14, 14, 0, nullptr },
        { 4, 1000, 14, 0, "tile-number lies outside the range" },
        { 0, 13, 14, 0, "too small" },
        { 0, 1, 14, 0, "too small" },
        { 0, 0xFFFFFFFFu, 14, 0xFFFFFFFFll - 14, nullptr }, // unsigned, never negative
        { 0, 20, 30, 0, "inside its own header" },
    };
    for (const Case& c : cases) {
        // The fields are big-endian: two bytes of tile number, four of length, then tile-part 1 of
        // 2.
        std::uint8_t body[8] = { static_cast<std::uint8_t>(c.isot >> 8), static_cast<std::uint8_t>(c.isot),
            static_cast<std::uint8_t>(c.psot >> 24), static_cast<std::uint8_t>(c.psot >> 16),
            static_cast<std::uint8_t>(c.psot >> 8), static_cast<std::uint8_t>(c.psot), 1, 2 };
        ord_sot_segment sot;
        std::int64_t length = 0;
        std::string err = codec_test::errorText([&] {
            // With 4 tiles, number 3 is the last one accepted.
            sot.parse(body, 4);
            length = sot.body_length(100, 100 + c.body_start);
        });
        if (c.error != nullptr) {
            EXPECT_NE(err.find(c.error), std::string::npos) << c.psot << ": " << err;
            continue;
        }
        EXPECT_EQ(err, "<no error>");
        EXPECT_EQ(sot.tnum, c.isot);
        EXPECT_EQ(sot.tpart, 1);
        EXPECT_EQ(sot.num_tparts, 2);
        EXPECT_EQ(length, c.body_length) << c.psot;
    }
}

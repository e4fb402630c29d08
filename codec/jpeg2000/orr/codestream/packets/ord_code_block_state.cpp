#include "orr/codestream/packets/ord_code_block_state.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "orr/codestream/markers/ord_code_buffer_server.h"
#include "orr/codestream/packets/ord_header_in.h"
#include "orr/codestream/packets/ord_header_out.h"
#include "orr/codestream/markers/ord_input.h"
#include "orr/codestream/packets/orr_code_block.h"
#include "orr/orr_output.h"
#include "orr/params/ord_param_report.h"

namespace {

constexpr int PAYLOAD = ord_code_buffer::PAYLOAD_BYTES;
// Deeper than any tag tree: a level halves each dimension, and a grid side
// never reaches 2^31.
constexpr int MAX_TREE_DEPTH = 64;
// Missing MSBs beyond this cannot belong to any block.
constexpr int MAX_MISSING_MSBS = 74;

// Decodes the tag along `path` (from the leaf at path[0] up to the root at
// path[depth - 1]): below a node whose value is known only to be at least
// its lower bound, one bit per step says whether the value equals the
// bound (1) or exceeds it (0). Bits are read while a node's value is
// unknown and its bound is below `threshold`. A child's value is never below
// its parent's. Returns true when the leaf's value is known.
template <typename Node, typename T>
bool decode_tag(Node* const* path, int depth, T Node::*value, T Node::*lower, int threshold, ord_header_in& hdr)
{
    int parent_value = 0;
    while (depth > 0) {
        Node* node = path[--depth];
        if (node->*lower == node->*value && node->*lower < parent_value)
            node->*lower = node->*value = static_cast<T>(parent_value);
        while (node->*lower == node->*value && node->*lower < threshold) {
            if (hdr.get_bit())
                node->*lower = static_cast<T>(node->*value + 1);
            else {
                node->*value = static_cast<T>(node->*value + 1);
                node->*lower = static_cast<T>(node->*lower + 1);
            }
        }
        parent_value = node->*value;
    }
    return path[0]->*lower > path[0]->*value;
}

// The number of new passes, coded as in ISO/IEC 15444-1 Table B.4.
int read_pass_count(ord_header_in& hdr)
{
    if (!hdr.get_bit())
        return 1;
    if (!hdr.get_bit())
        return 2;
    int v = static_cast<int>(hdr.get_bits(2));
    if (v < 3)
        return 3 + v;
    v = static_cast<int>(hdr.get_bits(5));
    if (v < 31)
        return 6 + v;
    return 37 + static_cast<int>(hdr.get_bits(7));
}

// A segment length of `nbits` bits; one of more than 15 significant bits
// is refused while it is read, however many bits Lblock asks for.
int read_segment_length(ord_header_in& hdr, int nbits)
{
    for (; nbits > 15; nbits--)
        if (hdr.get_bit())
            throw ord_header_fault { 13 };
    return static_cast<int>(hdr.get_bits(nbits));
}

int floor_log2(int g)
{
    int r = 0;
    while (g > 1) {
        g >>= 1;
        r++;
    }
    return r;
}

// Passes of the next codeword segment, given the passes P signalled before
// it and the passes left in the packet.
int segment_passes(int modes, int P, int remaining)
{
    int g = remaining;
    if (modes & 4 /* RESTART */)
        g = 1;
    else if (modes & 1 /* BYPASS */) {
        int e = 10 - 3 * (2 * ((modes >> 7) & 1) + ((modes >> 6) & 1));
        if (P < e)
            g = e - P;
        else
            g = ((P - e) % 3 == 0) ? 2 : 1;
    }
    return (g < remaining) ? g : remaining;
}

// Decodes a block's part of the header of the packet of `layer`: the
// leaf's tags along `path` (the leaf first) when it is not yet included,
// then its new passes, Lblock and segment lengths. The whole part is read
// before the caller stores anything, so that a fault leaves no
// half-written packet behind.
template <typename Leaf, typename Node>
void parse_contribution(
    Leaf& leaf, Node* const* path, int depth, int modes, int layer, ord_header_in& hdr, ord_block_contribution& c)
{
    c.new_passes = c.num_segs = c.total = 0;
    if (leaf.lblock == 0) {
        if (!decode_tag(path, depth, &Node::inclusion_value, &Node::inclusion_lower, layer + 1, hdr))
            return;
        if (leaf.inclusion_value != layer)
            throw ord_header_fault { 21 };
        if (!decode_tag(path, depth, &Node::msbs_w, &Node::lblock, MAX_MISSING_MSBS + 1, hdr)) {
            leaf.lblock = 0;
            throw ord_header_fault { 74 };
        }
        leaf.lblock = 3;
    } else if (!hdr.get_bit())
        return;

    const int new_passes = read_pass_count(hdr);
    // Passes accumulate over packets; more than a block can have would also
    // let the 8-bit counters wrap into the discard mark.
    if (leaf.num_signalled_passes + new_passes > ord_code_block_state::MAX_PASSES)
        throw ord_header_fault { 13 };
    while (hdr.get_bit()) {
        if (leaf.lblock == 255)
            throw ord_header_fault { 13 };
        leaf.lblock++;
    }
    int P = leaf.num_signalled_passes;
    for (int remaining = new_passes; remaining > 0;) {
        int g = segment_passes(modes, P, remaining);
        int length = read_segment_length(hdr, leaf.lblock + floor_log2(g));
        if (length > 0x7FFF || c.total + length >= 65536)
            throw ord_header_fault { 13 };
        c.total += length;
        c.seg_lengths[c.num_segs] = static_cast<std::uint16_t>(length);
        c.seg_passes[c.num_segs++] = static_cast<std::uint8_t>(g);
        remaining -= g;
        P += g;
    }
    leaf.num_signalled_passes = static_cast<std::uint8_t>(P);
    c.new_passes = new_passes;
    c.passes = P;
}

// Appends to a chain whose last buffer is `current`, filled to `pos`.
void chain_put_byte(ord_code_buffer*& current, std::uint8_t& pos, std::uint8_t b, ord_code_buffer_server* server)
{
    if (pos == PAYLOAD) {
        ord_code_buffer* fresh = server->get();
        current->next = fresh;
        current = fresh;
        pos = 0;
    }
    current->buf[pos++] = b;
}

void chain_put_word(ord_code_buffer*& current, std::uint8_t& pos, std::uint16_t w, ord_code_buffer_server* server)
{
    int at = (pos + 1) & ~1;
    if (at + 2 > PAYLOAD) {
        ord_code_buffer* fresh = server->get();
        current->next = fresh;
        current = fresh;
        at = 0;
    }
    std::memcpy(current->buf + at, &w, 2);
    pos = static_cast<std::uint8_t>(at + 2);
}

// Reads what a block keeps: the bytes of a span (none when null), then its
// chain, whose last buffer is filled to `last_end`. Words sit at even
// places of each piece and never straddle two.
class block_bytes_reader {
public:
    block_bytes_reader(const std::uint8_t* span, int span_end, ord_code_buffer* first, ord_code_buffer* last,
        int last_end)
        : first_(first)
        , last_(last)
        , last_end_(last_end)
    {
        if (span != nullptr) {
            bytes_ = span;
            end_ = span_end;
        } else
            enter(first);
    }
    // Nothing is left to read.
    bool at_end()
    {
        for (;;) {
            if (((pos_ + 1) & ~1) < end_)
                return false;
            if (in_last())
                return true;
            enter(buf_ != nullptr ? buf_->next : first_);
        }
    }
    std::uint8_t get_byte()
    {
        if (pos_ == end_)
            enter(buf_ != nullptr ? buf_->next : first_);
        return bytes_[pos_++];
    }
    std::uint16_t get_word()
    {
        pos_ = (pos_ + 1) & ~1;
        if (pos_ + 2 > end_)
            enter(buf_ != nullptr ? buf_->next : first_);
        std::uint16_t w;
        std::memcpy(&w, bytes_ + pos_, 2);
        pos_ += 2;
        return w;
    }
    // Copies `n` bytes out and leaves the reader after them; false (nothing
    // guaranteed copied) when the bytes end first.
    bool read_bytes(std::uint8_t* dst, int n)
    {
        while (n > 0) {
            if (pos_ == end_) {
                if (in_last())
                    return false;
                enter(buf_ != nullptr ? buf_->next : first_);
            }
            const int k = std::min(n, end_ - pos_);
            std::memcpy(dst, bytes_ + pos_, static_cast<std::size_t>(k));
            dst += k;
            pos_ += k;
            n -= k;
        }
        return true;
    }

private:
    bool in_last() const { return buf_ != nullptr ? buf_ == last_ : first_ == nullptr; }
    void enter(ord_code_buffer* buf)
    {
        buf_ = buf;
        bytes_ = buf->buf;
        pos_ = 0;
        end_ = buf == last_ ? last_end_ : PAYLOAD;
    }

    const std::uint8_t* bytes_ = nullptr;
    int pos_ = 0;
    int end_ = 0;
    // The chain buffer being read; null while in the span.
    ord_code_buffer* buf_ = nullptr;
    ord_code_buffer* first_;
    ord_code_buffer* last_;
    int last_end_;
};

// Fills `block` with the passes a block keeps (read by `rd`) of layers
// below `layer_bound`, at most `limit` passes and `body` body bytes; the
// block's arrays hold them already.
void retrieve_passes(block_bytes_reader& rd, orr_code_block* block, int layer_bound, int limit, int body)
{
    int passes = 0;
    int bytes = 0;
    while (passes < limit && !rd.at_end()) {
        int layer = rd.get_word();
        if (layer >= layer_bound)
            break;
        int first = passes;
        int packet_body = 0;
        int filled = 0;
        bool more = true;
        while (more) {
            if (rd.at_end())
                return; // a header without its segments: nothing of it is kept
            std::uint16_t w = rd.get_word();
            int g = rd.get_byte();
            more = (w & 0x8000) != 0;
            int length = w & 0x7FFF;
            packet_body += length;
            for (int j = 0; j < g && first + filled < limit; j++, filled++) {
                block->pass_lengths[first + filled] = (j == 0) ? length : 0;
                block->pass_slopes[first + filled] = 0;
            }
        }
        int accepted = 0;
        int accepted_bytes = 0;
        while (accepted < filled && bytes + accepted_bytes + block->pass_lengths[first + accepted] <= body) {
            accepted_bytes += block->pass_lengths[first + accepted];
            accepted++;
        }
        if (accepted == 0 || !rd.read_bytes(block->byte_buffer + bytes, accepted_bytes))
            break;
        block->pass_slopes[first + accepted - 1] = static_cast<std::uint16_t>(~layer);
        passes += accepted;
        bytes += accepted_bytes;
        block->num_passes = passes;
        if (accepted < filled || packet_body > accepted_bytes)
            break; // the rest of this packet's body is not delivered
    }
}

// Makes `block`'s arrays hold `limit` passes and `body` bytes (and the two
// bytes past them the block decoder may write).
void reserve_block_arrays(orr_code_block* block, std::uint32_t stored_bytes, int limit)
{
    if (stored_bytes > static_cast<std::uint32_t>(INT_MAX - 4097))
        throw std::bad_alloc();
    const int body = static_cast<int>(stored_bytes);
    if (block->byte_capacity < body + 2)
        block->reserve_byte_buffer(body + 4096, false);
    if (block->pass_capacity < limit)
        block->reserve_pass_arrays(limit + 32, false);
}

} // namespace

std::uint8_t ord_code_buffer_reader::get_byte()
{
    if (pos == PAYLOAD) {
        buf = buf->next;
        pos = 0;
    }
    return buf->buf[pos++];
}

std::uint16_t ord_code_buffer_reader::get_word()
{
    pos = (pos + 1) & ~1;
    if (pos + 2 > PAYLOAD) {
        buf = buf->next;
        pos = 0;
    }
    std::uint16_t w;
    std::memcpy(&w, buf->buf + pos, 2);
    pos += 2;
    return w;
}

bool ord_code_buffer_reader::read_bytes(std::uint8_t* dst, int n)
{
    while (n > 0) {
        if (pos == PAYLOAD) {
            if (buf->next == nullptr)
                return false;
            buf = buf->next;
            pos = 0;
        }
        int k = (n < PAYLOAD - pos) ? n : PAYLOAD - pos;
        std::memcpy(dst, buf->buf + pos, static_cast<size_t>(k));
        dst += k;
        pos += k;
        n -= k;
    }
    return true;
}

void ord_code_block_state::start_buffering(ord_code_buffer_server* server)
{
    first_buf = current_buf = server->get();
    buf_pos = 0;
}

void ord_code_block_state::put_byte(std::uint8_t b, ord_code_buffer_server* server)
{
    chain_put_byte(current_buf, buf_pos, b, server);
}

void ord_code_block_state::put_word(std::uint16_t w, ord_code_buffer_server* server)
{
    chain_put_word(current_buf, buf_pos, w, server);
}

int ord_code_block_state::read_packet_header(ord_header_in& hdr, ord_code_buffer_server* server, int layer)
{
    packet_bytes = 0;
    ord_code_block_state* path[MAX_TREE_DEPTH];
    int depth = 0;
    for (ord_code_block_state* node = this; node != nullptr; node = node->parent) {
        if (depth == MAX_TREE_DEPTH)
            throw ord_header_fault { 13 };
        path[depth++] = node;
    }
    ord_block_contribution c;
    parse_contribution(*this, path, depth, modes, layer, hdr, c);
    if (c.new_passes == 0)
        return 0;
    keep_contribution(c, layer, msbs_w, server);
    return c.total;
}

void ord_code_block_state::keep_contribution(
    const ord_block_contribution& c, int layer, int missing_msbs, ord_code_buffer_server* server)
{
    packet_bytes = static_cast<std::uint16_t>(c.total);
    msbs_w = static_cast<std::uint8_t>(missing_msbs);
    if (lblock == 0)
        lblock = 3;
    num_signalled_passes = static_cast<std::uint8_t>(c.passes);
    if (is_discarded())
        return;
    if (first_buf == nullptr) {
        stored_bytes = 0;
        start_buffering(server);
    }
    put_word(static_cast<std::uint16_t>(layer), server);
    for (int s = 0; s < c.num_segs; s++) {
        put_word(static_cast<std::uint16_t>(c.seg_lengths[s] | ((s + 1 < c.num_segs) ? 0x8000 : 0)), server);
        put_byte(c.seg_passes[s], server);
    }
    num_stored_passes = static_cast<std::uint8_t>(c.passes);
}

int ord_code_block_state::read_body(ord_input* in, int n, ord_code_buffer_server* server)
{
    if (is_discarded() || first_buf == nullptr)
        return static_cast<int>(in->ignore(n));
    int got = in->read_into_buffers(current_buf, buf_pos, server, n);
    stored_bytes += static_cast<std::uint32_t>(got);
    return got;
}

void ord_code_block_state::retrieve_data(orr_code_block* block, int layer_bound, int drop_passes) const
{
    block->num_passes = 0;
    block->missing_msbs = msbs_w;
    if (lblock == 0 || is_discarded() || first_buf == nullptr)
        return;
    int limit = num_stored_passes - drop_passes;
    if (limit <= 0)
        return;
    reserve_block_arrays(block, stored_bytes, limit);
    block_bytes_reader rd(nullptr, 0, first_buf, current_buf, buf_pos);
    retrieve_passes(rd, block, layer_bound, limit, static_cast<int>(stored_bytes));
}

// ---------------------------------------------------------------------------
// A reader's compact record
// ---------------------------------------------------------------------------

int ord_block_data::span_bytes_for(const ord_block_contribution& c)
{
    int pos = 2; // the layer
    for (int s = 0; s < c.num_segs; s++)
        pos = ((pos + 1) & ~1) + 3;
    return pos + c.total;
}

void ord_block_data::keep_contribution(
    const ord_block_contribution& c, int layer, int missing_msbs, ord_code_buffer_server* server, std::uint8_t* into)
{
    msbs_w = static_cast<std::uint8_t>(missing_msbs);
    if (is_discarded())
        return;
    if (!has_data())
        stored_bytes = 0;
    if (into != nullptr) {
        // The first contribution, laid out in the span as in a chain.
        span = into;
        int pos = 0;
        const auto word = [&](std::uint16_t w) {
            pos = (pos + 1) & ~1;
            std::memcpy(span + pos, &w, 2);
            pos += 2;
        };
        word(static_cast<std::uint16_t>(layer));
        for (int s = 0; s < c.num_segs; s++) {
            word(static_cast<std::uint16_t>(c.seg_lengths[s] | ((s + 1 < c.num_segs) ? 0x8000 : 0)));
            span[pos++] = c.seg_passes[s];
        }
        span_used = static_cast<std::uint8_t>(pos);
    } else {
        if (first_buf == nullptr) {
            first_buf = current_buf = server->get();
            buf_pos = 0;
        }
        chain_put_word(current_buf, buf_pos, static_cast<std::uint16_t>(layer), server);
        for (int s = 0; s < c.num_segs; s++) {
            chain_put_word(current_buf, buf_pos,
                static_cast<std::uint16_t>(c.seg_lengths[s] | ((s + 1 < c.num_segs) ? 0x8000 : 0)), server);
            chain_put_byte(current_buf, buf_pos, c.seg_passes[s], server);
        }
    }
    num_stored_passes = static_cast<std::uint8_t>(c.passes);
}

int ord_block_data::read_body(ord_input* in, int n, ord_code_buffer_server* server)
{
    if (is_discarded() || !has_data())
        return static_cast<int>(in->ignore(n));
    int got;
    if (first_buf == nullptr) {
        // The span was made with room for the whole body.
        got = in->read(span + span_used, n);
        span_used = static_cast<std::uint8_t>(span_used + got);
    } else
        got = in->read_into_buffers(current_buf, buf_pos, server, n);
    stored_bytes += static_cast<std::uint32_t>(got);
    return got;
}

void ord_block_data::retrieve_data(orr_code_block* block, int layer_bound, int drop_passes) const
{
    block->num_passes = 0;
    block->missing_msbs = msbs_w;
    if (is_discarded() || !has_data())
        return;
    int limit = num_stored_passes - drop_passes;
    if (limit <= 0)
        return;
    reserve_block_arrays(block, stored_bytes, limit);
    block_bytes_reader rd(span, span_used, first_buf, current_buf, buf_pos);
    retrieve_passes(rd, block, layer_bound, limit, static_cast<int>(stored_bytes));
}

void ord_block_data::release_buffers(ord_code_buffer_server* server)
{
    if (first_buf != nullptr)
        server->release_chain(first_buf);
    first_buf = current_buf = nullptr;
    span = nullptr;
    span_used = 0;
    buf_pos = 0;
    stored_bytes = 0;
    num_stored_passes = ord_code_block_state::DISCARD_MARK;
}

void ord_code_block_state::clear_keeping_links()
{
    std::uint8_t keep_modes = modes;
    ord_code_block_state* keep_parent = parent;
    *this = ord_code_block_state();
    modes = keep_modes;
    parent = keep_parent;
}

void ord_code_block_state::reset_tree(ord_code_block_state* nodes, int rows, int cols, ord_code_buffer_server* server)
{
    int count = ord_tag_tree::num_nodes(rows, cols);
    if (count == 0)
        return;
    for (int i = 0; i < rows * cols; i++)
        if (nodes[i].first_buf != nullptr)
            server->release_chain(nodes[i].first_buf);
    for (int i = 0; i < count; i++)
        nodes[i].clear_keeping_links();
}

void ord_code_block_state::release_buffers(ord_code_buffer_server* server)
{
    if (first_buf != nullptr)
        server->release_chain(first_buf);
    first_buf = current_buf = nullptr;
    buf_pos = 0;
    stored_bytes = 0;
    num_stored_passes = DISCARD_MARK;
}

std::int64_t ord_tag_tree::count_nodes(std::int64_t rows, std::int64_t cols)
{
    if (rows <= 0 || cols <= 0)
        return 0;
    // Sides below 2^31 keep every level's product, and the sum (under 4/3
    // of the leaves and the levels), far from overflowing.
    std::int64_t count = rows * cols;
    while (rows > 1 || cols > 1) {
        rows = (rows + 1) / 2;
        cols = (cols + 1) / 2;
        count += rows * cols;
    }
    return count;
}

int ord_tag_tree::num_nodes(int rows, int cols)
{
    const std::int64_t count = count_nodes(rows, cols);
    if (count > INT_MAX)
        throw std::bad_alloc();
    return static_cast<int>(count);
}

ord_code_block_state* ord_tag_tree::build(int rows, int cols, ord_code_block_state*& cursor)
{
    int count = num_nodes(rows, cols);
    if (count == 0)
        return nullptr;
    ord_code_block_state* level = cursor;
    for (int i = 0; i < count; i++)
        level[i] = ord_code_block_state();
    while (rows > 1 || cols > 1) {
        int up_rows = (rows + 1) / 2;
        int up_cols = (cols + 1) / 2;
        ord_code_block_state* up = level + static_cast<long long>(rows) * cols;
        for (int r = 0; r < rows; r++)
            for (int c = 0; c < cols; c++)
                level[static_cast<long long>(r) * cols + c].parent = up + static_cast<long long>(r / 2) * up_cols + c / 2;
        level = up;
        rows = up_rows;
        cols = up_cols;
    }
    ord_code_block_state* first = cursor;
    cursor += count;
    return first;
}

void ord_tag_tree::parse_block(ord_block_tags* leaves, ord_tag_node* upper, int rows, int cols, std::int64_t index,
    int modes, int layer, ord_header_in& hdr, ord_block_contribution& c)
{
    ord_block_tags& leaf = leaves[index];
    ord_tag_node* path[MAX_TREE_DEPTH];
    int depth = 0;
    path[depth++] = &leaf;
    std::int64_t r = index / cols, col = index % cols;
    std::int64_t level_rows = rows, level_cols = cols, level_start = 0;
    while (level_rows > 1 || level_cols > 1) {
        level_rows = (level_rows + 1) / 2;
        level_cols = (level_cols + 1) / 2;
        r /= 2;
        col /= 2;
        path[depth++] = upper + level_start + r * level_cols + col;
        level_start += level_rows * level_cols;
    }
    parse_contribution(leaf, path, depth, modes, layer, hdr, c);
    c.excluded_run = 1;
    if (c.new_passes != 0 || leaf.lblock != 0)
        return;
    // The highest node whose value is at least the next layer has no
    // descendant included yet, nor one that can be in this packet: the rest
    // of the row beneath it is passed over. A node left untouched is raised
    // to its parent's value when it is next reached, just as now.
    int level = depth - 1;
    while (level > 0 && path[level]->inclusion_value <= layer)
        level--;
    if (level > 0) {
        const std::int64_t col = index % cols;
        const std::int64_t end = std::min<std::int64_t>(((col >> level) + 1) << level, cols);
        c.excluded_run = end - col;
    }
}

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

namespace {

// A pass record of a written chain is 4 bytes (slope, length), so records
// never straddle buffers: 14 fit in each payload.
static_assert(PAYLOAD % 4 == 0);
constexpr std::uint16_t NO_LAYER = 0xFFFF;

// Sequential access to the pass records of a written chain.
struct pass_record_reader {
    ord_code_buffer* buf;
    int pos = 0;
    explicit pass_record_reader(ord_code_buffer* first) : buf(first) {}
    void next(std::uint16_t& slope, std::uint16_t& length)
    {
        if (pos == PAYLOAD) {
            buf = buf->next;
            pos = 0;
        }
        std::memcpy(&slope, buf->buf + pos, 2);
        std::memcpy(&length, buf->buf + pos + 2, 2);
        pos += 4;
    }
    // Rewrites the record just read.
    void clear_last() { std::memset(buf->buf + pos - 4, 0, 4); }
};

// The inverse of `decode_tag`: emits the bits that let a reader learn,
// along the path from the root to `leaf`, each node's value where it is
// below `threshold`. States mean what they mean to the reader (a value is
// known once the state has moved past it); a node's real value is `value`.
template <typename T>
void encode_tag(ord_code_block_state* leaf, T ord_code_block_state::*value, T ord_code_block_state::*state,
    int threshold, ord_header_out& hdr)
{
    ord_code_block_state* path[MAX_TREE_DEPTH];
    int depth = 0;
    for (ord_code_block_state* node = leaf; node != nullptr && depth < MAX_TREE_DEPTH; node = node->parent)
        path[depth++] = node;
    int parent_value = 0;
    while (depth > 0) {
        ord_code_block_state* node = path[--depth];
        int v = node->*value;
        int s = node->*state;
        if (s <= v && s < parent_value)
            s = parent_value;
        while (s <= v && s < threshold) {
            if (s == v) {
                hdr.put_bit(1);
                s = v + 1;
            } else {
                hdr.put_bit(0);
                s++;
            }
        }
        node->*state = static_cast<T>(s);
        parent_value = (v < s) ? v : s;
    }
}

void write_pass_count(ord_header_out& hdr, int n)
{
    if (n == 1)
        hdr.put_bit(0);
    else if (n == 2)
        hdr.put_bits(2, 2);
    else if (n <= 5)
        hdr.put_bits(0xC | static_cast<std::uint32_t>(n - 3), 4);
    else if (n <= 36)
        hdr.put_bits(0x1E0 | static_cast<std::uint32_t>(n - 6), 9);
    else
        hdr.put_bits(0xFF80 | static_cast<std::uint32_t>(n - 37), 16);
}

int bits_for(std::uint32_t length)
{
    int r = 0;
    while (length >> r)
        r++;
    return r;
}

} // namespace

void ord_code_block_state::store_data(const orr_code_block* block, ord_code_buffer_server* server)
{
    if (coded || first_buf != nullptr)
        ord_core_error("Attempting to open the same code-block more than once for writing!");
    int n = block->num_passes;
    if (n < 0 || n > MAX_PASSES || block->missing_msbs < 0 || block->missing_msbs > MAX_MISSING_MSBS)
        ord_core_error("A block encoder delivered a code-block with ", n, " coding passes and ",
            block->missing_msbs, " missing most significant bit-planes; at most ", MAX_PASSES, " passes and ",
            MAX_MISSING_MSBS, " missing bit-planes can be signalled.");
    std::int64_t total = 0;
    for (int p = 0; p < n; p++) {
        if (block->pass_lengths[p] < 0 || block->pass_lengths[p] > 0xFFFF)
            ord_core_error("A block encoder delivered a coding pass of ", block->pass_lengths[p],
                " bytes; a pass holds at most 65535 bytes.");
        total += block->pass_lengths[p];
    }
    if (total > block->byte_capacity)
        ord_core_error("A block encoder delivered coding passes longer than its byte buffer.");

    msbs_w = static_cast<std::uint8_t>(block->missing_msbs);
    num_stored_passes = static_cast<std::uint8_t>(n);
    num_signalled_passes = 0;
    inclusion_value = NO_LAYER;
    inclusion_lower = 0;
    lblock = 0;
    new_passes = 0;
    new_bytes = 0;
    stored_bytes = static_cast<std::uint32_t>(total);
    coded = true;
    for (ord_code_block_state* up = parent; up != nullptr && up->msbs_w > msbs_w; up = up->parent)
        up->msbs_w = msbs_w;
    if (n == 0)
        return; // never included: no chain
    start_buffering(server);
    for (int p = 0; p < n; p++) {
        put_word(block->pass_slopes[p], server);
        put_word(static_cast<std::uint16_t>(block->pass_lengths[p]), server);
    }
    const std::uint8_t* src = block->byte_buffer;
    for (std::int64_t left = total; left > 0;) {
        if (buf_pos == PAYLOAD) {
            ord_code_buffer* fresh = server->get();
            current_buf->next = fresh;
            current_buf = fresh;
            buf_pos = 0;
        }
        int k = static_cast<int>(std::min<std::int64_t>(left, PAYLOAD - buf_pos));
        std::memcpy(current_buf->buf + buf_pos, src, static_cast<size_t>(k));
        buf_pos = static_cast<std::uint8_t>(buf_pos + k);
        src += k;
        left -= k;
    }
}

int ord_code_block_state::find_layer_contribution(int layer, std::uint16_t slope_threshold)
{
    new_passes = 0;
    new_bytes = 0;
    if (first_buf == nullptr || num_signalled_passes >= num_stored_passes)
        return 0;
    pass_record_reader rd(first_buf);
    std::uint16_t slope, length;
    for (int p = 0; p < num_signalled_passes; p++)
        rd.next(slope, length);
    std::uint32_t bytes = 0;
    for (int p = num_signalled_passes; p < num_stored_passes; p++) {
        rd.next(slope, length);
        bytes += length;
        if (slope != 0 && slope > slope_threshold) {
            new_passes = static_cast<std::uint8_t>(p + 1 - num_signalled_passes);
            new_bytes = bytes;
        }
    }
    if (new_passes > 0 && inclusion_value == NO_LAYER) {
        inclusion_value = static_cast<std::uint16_t>(layer);
        for (ord_code_block_state* up = parent; up != nullptr && up->inclusion_value > layer; up = up->parent)
            up->inclusion_value = static_cast<std::uint16_t>(layer);
    }
    return static_cast<int>(new_bytes);
}

void ord_code_block_state::write_packet_header(ord_header_out& hdr, int layer)
{
    if (lblock == 0) {
        encode_tag(this, &ord_code_block_state::inclusion_value, &ord_code_block_state::inclusion_lower, layer + 1,
            hdr);
        if (new_passes == 0)
            return;
        encode_tag(this, &ord_code_block_state::msbs_w, &ord_code_block_state::lblock, msbs_w + 1, hdr);
        lblock = 3;
    } else {
        hdr.put_bit(new_passes != 0);
        if (new_passes == 0)
            return;
    }
    write_pass_count(hdr, new_passes);

    // Segment lengths, and the Lblock that lets each be coded in
    // Lblock + floor(log2(passes)) bits.
    std::uint32_t seg_lengths[MAX_PASSES];
    int seg_passes[MAX_PASSES];
    int num_segs = 0;
    pass_record_reader rd(first_buf);
    std::uint16_t slope, length;
    for (int p = 0; p < num_signalled_passes; p++)
        rd.next(slope, length);
    int P = num_signalled_passes;
    int needed = lblock;
    for (int remaining = new_passes; remaining > 0;) {
        int g = segment_passes(modes, P, remaining);
        std::uint32_t sum = 0;
        for (int j = 0; j < g; j++) {
            rd.next(slope, length);
            sum += length;
        }
        int bits = bits_for(sum) - floor_log2(g);
        if (bits > needed)
            needed = bits;
        seg_lengths[num_segs] = sum;
        seg_passes[num_segs++] = g;
        remaining -= g;
        P += g;
    }
    for (; lblock < needed; lblock++)
        hdr.put_bit(1);
    hdr.put_bit(0);
    for (int s = 0; s < num_segs; s++)
        hdr.put_bits(seg_lengths[s], lblock + floor_log2(seg_passes[s]));
    num_signalled_passes = static_cast<std::uint8_t>(P);
}

void ord_code_block_state::write_body(orr_output* out)
{
    if (new_bytes == 0 || first_buf == nullptr) {
        new_passes = 0;
        return;
    }
    // Bytes of the passes signalled before this contribution.
    pass_record_reader rd(first_buf);
    std::uint16_t slope, length;
    std::uint32_t before = 0;
    for (int p = 0; p < num_signalled_passes - new_passes; p++) {
        rd.next(slope, length);
        before += length;
    }
    std::uint32_t at = static_cast<std::uint32_t>(num_stored_passes) * 4 + before;
    ord_code_buffer* buf = first_buf;
    for (; at >= static_cast<std::uint32_t>(PAYLOAD) && buf->next != nullptr; at -= PAYLOAD)
        buf = buf->next;
    ord_code_buffer_reader bytes { buf, static_cast<int>(at) };
    std::uint8_t chunk[PAYLOAD];
    for (std::uint32_t left = new_bytes; left > 0;) {
        int k = static_cast<int>(std::min<std::uint32_t>(left, PAYLOAD));
        if (!bytes.read_bytes(chunk, k))
            ord_core_error("The stored bytes of a code-block end before its coding passes do.");
        out->write(chunk, k);
        left -= static_cast<std::uint32_t>(k);
    }
    new_passes = 0;
    new_bytes = 0;
}

void ord_code_block_state::trim_data(std::uint16_t slope_threshold, ord_code_buffer_server* server)
{
    if (first_buf == nullptr)
        return;
    pass_record_reader rd(first_buf);
    std::uint16_t slope, length;
    int keep = num_signalled_passes;
    for (int p = 0; p < num_stored_passes; p++) {
        rd.next(slope, length);
        if (slope != 0 && slope > slope_threshold && p + 1 > keep)
            keep = p + 1;
    }
    std::uint32_t bytes = 0;
    rd = pass_record_reader(first_buf);
    for (int p = 0; p < num_stored_passes; p++) {
        rd.next(slope, length);
        if (p < keep)
            bytes += length;
        else
            rd.clear_last();
    }
    if (bytes == stored_bytes)
        return;
    stored_bytes = bytes;
    // The chain now ends after the kept bytes; the records stay in place.
    std::uint32_t end = static_cast<std::uint32_t>(num_stored_passes) * 4 + bytes;
    ord_code_buffer* buf = first_buf;
    for (; end > static_cast<std::uint32_t>(PAYLOAD); end -= PAYLOAD)
        buf = buf->next;
    if (buf->next != nullptr)
        server->release_chain(buf->next);
    buf->next = nullptr;
    current_buf = buf;
    buf_pos = static_cast<std::uint8_t>(end);
}

void ord_code_block_state::reset_tree_for_encoding(ord_code_block_state* nodes, int rows, int cols)
{
    int count = ord_tag_tree::num_nodes(rows, cols);
    for (int i = rows * cols; i < count; i++) {
        nodes[i].inclusion_value = NO_LAYER;
        nodes[i].inclusion_lower = 0;
        nodes[i].msbs_w = 255;
        nodes[i].lblock = 0;
    }
    for (int i = 0; i < rows * cols && i < count; i++) {
        nodes[i].inclusion_value = NO_LAYER;
        nodes[i].inclusion_lower = 0;
        nodes[i].lblock = 0;
        nodes[i].num_signalled_passes = 0;
    }
}

void ord_code_block_state::save_tree_states(ord_code_block_state* nodes, int rows, int cols)
{
    int count = ord_tag_tree::num_nodes(rows, cols);
    for (int i = 0; i < count; i++) {
        ord_code_block_state& n = nodes[i];
        n.saved = { n.inclusion_value, n.inclusion_lower, n.lblock, n.num_signalled_passes };
    }
}

void ord_code_block_state::restore_tree_states(ord_code_block_state* nodes, int rows, int cols)
{
    int count = ord_tag_tree::num_nodes(rows, cols);
    for (int i = 0; i < count; i++) {
        ord_code_block_state& n = nodes[i];
        n.inclusion_value = n.saved.inclusion_value;
        n.inclusion_lower = n.saved.inclusion_lower;
        n.lblock = n.saved.lblock;
        n.num_signalled_passes = n.saved.num_signalled_passes;
        n.new_passes = 0;
        n.new_bytes = 0;
    }
}

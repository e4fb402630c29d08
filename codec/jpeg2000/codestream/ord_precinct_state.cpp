/*
 * Lays out one precinct's code-blocks and parses its packets. initialize projects the precinct's
 * rectangle onto each subband, turns it into ranges of block indices and builds the tag trees in
 * one node array; read_packet works on those bands, so it must come after. A successful
 * read_packet consumes one layer: an optional SOP marker, header bits for the blocks, an optional
 * EPH marker, then the bodies in the same block order. num_layers_read doubles as the layer index
 * of the next packet, and NO_MORE_PACKETS, once set, makes later reads return false at once.
 */
#include "jpeg2000/codestream/ord_precinct_state.h"

#include <algorithm>
#include <cstdlib>

#include "jpeg2000/codestream/ord_header_in.h"
#include "jpeg2000/codestream/ord_input.h"
#include "jpeg2000/codestream/ord_marker_reader.h"
#include "jpeg2000/codestream/ord_tile_state.h"
#include "jpeg2000/codestream/ord_tile_structure.h"
#include "jpeg2000/messaging/orr_error.h"
#include "jpeg2000/params/ord_param_report.h"

namespace {

struct span {
    std::int64_t first, end; // end exclusive
};

// A range halved by one split of a node whose branch is `b`: the samples
// of that branch among those of the parent's range.
span split(span s, int b)
{
    // Branch b holds the samples at 2k + b, so both ends become the ceiling of (x - b) / 2. The
    // range 3 to 8 (end exclusive) gives 2 to 4 for branch 0 (samples 4 and 6) and 1 to 4 for
    // branch 1 (samples 3, 5 and 7).
    return { (s.first - b + 1) >> 1, (s.end - b + 1) >> 1 };
}

std::int64_t floor_div(std::int64_t a, std::int64_t b)
{
    // Division truncates toward zero, so a negative inexact quotient comes out one too high: -5 /
    // 4 gives -1, and since -1 * 4 > -5 it is lowered to -2. The test needs a positive b, which
    // initialize checks before calling.
    std::int64_t q = a / b;
    return (q * b > a) ? q - 1 : q;
}

std::int64_t ceil_div(std::int64_t a, std::int64_t b)
{
    return -floor_div(-a, b);
}

[[noreturn]] void packet_error(const char* lead, std::uint16_t code, const char* tail)
{
    {
        // The inner braces end the error object's life before abort is reached, because its
        // destructor is what raises the error.
        orr_error e("Orrery Core Error:\n");
        e << lead;
        print_marker_code(code, e);
        e << tail;
    }
    std::abort(); // not reached: the end of an error throws
}

} // namespace

void ord_precinct_state::initialize(ord_resolution_state* res, orr_coords idx)
{
    resolution = res;
    flags = RELEVANT;
    num_packets_sequenced = num_layers_read = blocks_remaining = 0;
    address = 0;
    const orr_dims& part = res->precinct_partition;
    const orr_dims& rd = res->node.dims;
    // Widened to 64 bits before multiplying, since index times partition size can pass the range
    // of an int.
    std::int64_t py = static_cast<std::int64_t>(part.pos.y)
        + (static_cast<std::int64_t>(res->precinct_indices.pos.y) + idx.y) * part.size.y;
    std::int64_t px = static_cast<std::int64_t>(part.pos.x)
        + (static_cast<std::int64_t>(res->precinct_indices.pos.x) + idx.x) * part.size.x;
    // Clipping can leave an end at or before its start; the splits keep it that way and the band
    // loop then gives the subband zero blocks.
    span y { std::max<std::int64_t>(py, rd.pos.y),
        std::min<std::int64_t>(py + part.size.y, static_cast<std::int64_t>(rd.pos.y) + rd.size.y) };
    span x { std::max<std::int64_t>(px, rd.pos.x),
        std::min<std::int64_t>(px + part.size.x, static_cast<std::int64_t>(rd.pos.x) + rd.size.x) };

    bands.assign(res->subbands.size(), ord_precinct_band());
    int total_nodes = 0;
    for (size_t b = 0; b < res->subbands.size(); b++) {
        ord_dwt_node_state* band = &res->subbands[b];
        // Project the precinct down from the resolution through the
        // intermediate nodes to the subband.
        const ord_dwt_node_state* chain[8];
        int depth = 0;
        // Parents are found from the subband upward, but the splits must be applied from the
        // resolution downward, so the path is stored first and then walked backwards.
        for (const ord_dwt_node_state* n = band; n != nullptr && n != &res->node && depth < 8; n = n->parent)
            chain[depth++] = n;
        span by = y, bx = x;
        while (depth > 0) {
            const ord_dwt_node_state* n = chain[--depth];
            // A branch value of 2 or more means the node is not split in that direction, and the
            // range passes through unchanged.
            if (n->branch_y < 2)
                by = split(by, n->branch_y);
            if (n->branch_x < 2)
                bx = split(bx, n->branch_x);
        }
        ord_precinct_band& pb = bands[b];
        pb.subband = band;
        const orr_dims& bp = band->block_partition;
        if (by.end > by.first && bx.end > bx.first && bp.size.y > 0 && bp.size.x > 0) {
            // Blocks that are only partly covered count too, hence floor for the first and ceiling
            // for the end. Samples 10 to 70 with 32-sample blocks starting at 0 give indices 0 to
            // 3, so three rows.
            std::int64_t r0 = floor_div(by.first - bp.pos.y, bp.size.y);
            std::int64_t r1 = ceil_div(by.end - bp.pos.y, bp.size.y);
            std::int64_t c0 = floor_div(bx.first - bp.pos.x, bp.size.x);
            std::int64_t c1 = ceil_div(bx.end - bp.pos.x, bp.size.x);
            pb.block_indices = orr_dims(orr_coords(static_cast<int>(r0), static_cast<int>(c0)),
                orr_coords(static_cast<int>(r1 - r0), static_cast<int>(c1 - c0)));
        } else
            pb.block_indices = orr_dims(orr_coords(0, 0), orr_coords(0, 0));
        total_nodes += ord_tag_tree::num_nodes(pb.block_indices.size.y, pb.block_indices.size.x);
    }
    // The nodes of all bands are counted first and allocated once: the bands keep raw pointers
    // into this vector, and growing it later would leave them dangling.
    nodes.assign(static_cast<size_t>(total_nodes), ord_code_block_state());
    ord_code_block_state* cursor = nodes.data();
    const std::uint8_t modes = static_cast<std::uint8_t>(res->tile_comp->modes);
    for (ord_precinct_band& pb : bands) {
        pb.blocks = ord_tag_tree::build(pb.block_indices.size.y, pb.block_indices.size.x, cursor);
        int n = pb.block_indices.size.y * pb.block_indices.size.x;
        // Only the leaves, the first n nodes of a tree, are code-blocks; the upper levels get no
        // modes and are not counted in blocks_remaining.
        for (int i = 0; i < n; i++)
            pb.blocks[i].modes = modes;
        blocks_remaining += n;
    }
}

void ord_precinct_state::release_blocks(ord_code_buffer_server* server)
{
    for (ord_precinct_band& pb : bands)
        ord_code_block_state::reset_tree(pb.blocks, pb.block_indices.size.y, pb.block_indices.size.x, server);
}

bool ord_precinct_state::read_packet(ord_input* in, ord_code_buffer_server* server, int sequence)
{
    if (flags & NO_MORE_PACKETS)
        return false;
    const ord_tile_state* tile = resolution->tile_comp->tile;
    last_packet_bytes = 0;

    // A marker where the packet should start: SOP, or the end of the
    // tile-part.
    std::uint8_t b0, b1;
    // Running out of input sets the flag for good, while meeting SOT or EOC below leaves it clear,
    // so a later call can try again.
    if (!in->get(b0)) {
        flags |= NO_MORE_PACKETS;
        return false;
    }
    if (b0 == 0xFF && in->get(b1)) {
        std::uint16_t code = static_cast<std::uint16_t>(0xFF00 | b1);
        if (code == ORR_SOT || code == ORR_EOC) {
            // The whole marker goes back, so the caller finds it unread at the start of the next
            // tile-part or the end of the code-stream.
            in->putback(code);
            return false;
        }
        // Bit stuffing keeps a packet header from holding 0xFF followed by a byte above 0x8F, so
        // such a pair must be a marker. With a lower second byte the pair is header data and both
        // bytes are put back.
        if (b1 > 0x8F) {
            if (code != ORR_SOP || !tile->use_sop)
                packet_error("Illegal marker code found while attempting to read a packet from the code-stream!\n"
                             "\tIllegal marker code is ",
                    code,
                    ".\nUse the resilient option if you would like to try to recover from this error.");
            std::uint8_t body[4];
            if (in->read(body, 4) < 4) {
                flags |= NO_MORE_PACKETS;
                return false;
            }
            // The body is a two-byte length and a two-byte sequence number; with the marker itself
            // that makes the 6 bytes counted below.
            int nsop = (body[2] << 8) | body[3];
            // The field has 16 bits, so the expected number wraps: packet 65537 has to carry 1.
            if (nsop != (sequence & 0xFFFF)) {
                orr_error e("Orrery Core Error:\n");
                e << "Out-of-sequence SOP marker found while attempting to read a packet from the code-stream!\n"
                  << "\tFound sequence number " << nsop << ", but expected " << (sequence & 0xFFFF) << ".\n"
                  << "Use the resilient option if you would like to try to recover from this error.";
            }
            last_packet_bytes += 6;
        } else
            in->putback(code);
    } else
        in->putback_byte(b0);

    const int layer = num_layers_read;
    int body_bytes = 0;
    ord_header_in hdr(in);
    try {
        // A first bit of 0 marks an empty packet: no block header is read and body_bytes stays 0,
        // yet the layer still counts as read.
        if (hdr.get_bit()) {
            for (ord_precinct_band& pb : bands) {
                int n = pb.block_indices.size.y * pb.block_indices.size.x;
                for (int i = 0; i < n; i++)
                    body_bytes += pb.blocks[i].read_packet_header(hdr, server, layer);
            }
        }
        if (hdr.last_byte_was_ff()) {
            // The byte after a final 0xFF belongs to the header.
            std::uint8_t stuff;
            if (!in->get(stuff))
                throw ord_header_exhausted {};
            last_packet_bytes += 1;
        }
    } catch (const ord_header_exhausted&) {
        // The layer count is not advanced here, as the packet was not completed.
        flags |= NO_MORE_PACKETS;
        return false;
    } catch (const ord_header_fault& f) {
        // The cases have no break, so each relies on ord_core_error not returning.
        switch (f.code) {
        case 13:
            ord_core_error("Packet header contains a representation which is not strictly illegal, but unreasonably "
                           "large so that it exceeds the dynamic range available for our internal representation!  "
                           "The problem is most likely due to a corrupt or incorrectly constructed code-stream.  Try "
                           "re-opening the image with the resilient mode enabled.");
        case 21:
            ord_core_error("Illegal inclusion tag tree encountered while decoding a packet header.  This problem can "
                           "arise if empty packets are used (i.e., packets whose first header bit is 0) and the value "
                           "coded by the inclusion tag tree in a subsequent packet is not exactly equal to the index "
                           "of the quality layer in which each code-block makes its first contribution.  Such an "
                           "error may arise from a mis-interpretation of the standard.  The problem may also occur as "
                           "a result of a corrupted code-stream.  Try re-opening the image with the resilient mode "
                           "enabled.");
        default:
            ord_core_error("Illegal number of missing MSB's signalled in corrupted tag tree.  The value may not "
                           "exceed 74 in any practical code-stream or any legal code-stream which is consistent with "
                           "profile 0 or profile 1.  Try re-opening the image with the resilient mode enabled.");
        }
    }
    last_packet_bytes += hdr.get_bytes_used();

    if (tile->use_eph) {
        std::uint8_t eph[2];
        if (in->read(eph, 2) < 2) {
            flags |= NO_MORE_PACKETS;
            return false;
        }
        std::uint16_t code = static_cast<std::uint16_t>((eph[0] << 8) | eph[1]);
        if (code != ORR_EPH)
            packet_error("Expected to find EPH marker following packet header.  Found ", code, " instead.");
        last_packet_bytes += 2;
    }

    // Bodies follow in the order of the headers, so this loop must visit bands and blocks exactly
    // as the header loop did.
    if (body_bytes > 0)
        for (ord_precinct_band& pb : bands) {
            int n = pb.block_indices.size.y * pb.block_indices.size.x;
            for (int i = 0; i < n; i++) {
                ord_code_block_state& blk = pb.blocks[i];
                if (blk.packet_bytes == 0)
                    continue;
                int got = blk.read_body(in, blk.packet_bytes, server);
                last_packet_bytes += got;
                bool short_body = got < blk.packet_bytes;
                // The count belongs to this packet alone; clearing it keeps a stale value out of
                // the body loop of a later packet.
                blk.packet_bytes = 0;
                // A cut-off body still counts as a layer and returns true; the flag makes the next
                // call return false.
                if (short_body)
                    flags |= NO_MORE_PACKETS; // the blocks keep what arrived
            }
        }
    num_layers_read++;
    return true;
}

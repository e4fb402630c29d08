/*
 * Collects header segments that say where things lie in the code-stream and turns them into packet
 * headers, tile-part addresses and precinct addresses. PPM, PPT and TLM segments are first stored
 * in order of their Z index, since they may arrive in another order, and are decoded on request.
 * PLT lengths are instead decoded on arrival and summed per precinct, which works only while a
 * precinct's packets are consecutive. For PLT, the markers of a tile-part header are added first,
 * then the tile-part is started, then addresses are drawn until -1.
 */
#include "orr/codestream/markers/ord_pointer_servers.h"

#include <algorithm>
#include <cstdlib>

#include "orr/codestream/ord_codestream_state.h"
#include "orr/codestream/markers/ord_pph_input.h"
#include "orr/ord_list_steps.h"
#include "orr/params/ord_param_report.h"
#include "orr/params/orr_params.h"

namespace {

// Inserts a segment after every stored one of lower or equal Z index; false
// when one of the same index is already there. Segments mostly come in
// ascending order, so the place is looked for from the end: each then costs
// one step whatever the count.
bool insert_sorted(std::list<ord_stored_segment>& list, ord_stored_segment&& seg)
{
    // With 0, 1 and 3 stored, an incoming 2 steps back over the 3 and is inserted before it, at a
    // cost of two steps.
    auto it = list.end();
    std::uint64_t steps = 1;
    while (it != list.begin() && std::prev(it)->z > seg.z) {
        --it;
        ++steps;
    }
    ord_count_list_steps(steps);
    // The loop stops behind the last segment whose index is not greater, so a duplicate can only
    // be the one just before the place found.
    if (it != list.begin() && std::prev(it)->z == seg.z)
        return false;
    list.insert(it, std::move(seg));
    return true;
}

// Needs at least one byte, because the Z index is read from the first. The payload keeps that
// byte, and read_pos starts behind it.
ord_stored_segment copy_segment(std::uint16_t code, const std::uint8_t* bytes, int length)
{
    ord_stored_segment seg;
    seg.code = code;
    seg.payload.assign(bytes, bytes + length);
    seg.z = bytes[0];
    seg.read_pos = 1;
    return seg;
}

} // namespace

void ord_pp_markers::add_marker(std::uint16_t code, const std::uint8_t* bytes, int length)
{
    // The length passed in leaves out the two bytes of the length field, so the 3 bytes named in
    // the message are a length of 1 here.
    if (length < 1 || bytes == nullptr)
        ord_core_error("PPM/PPT marker segments must be at least 3 bytes long!");
    if (!insert_sorted(segments_, copy_segment(code, bytes, length)))
        ord_core_error("Found multiple PPM/PPT marker segments with identical Zppt/Zppm indices within the same "
                       "header scope (main or tile-part header)!");
}

// Hands all stored segments to one tile-part in Z order and drops them, so a second call has
// nothing to give. A null destination just discards them.
void ord_pp_markers::transfer_tpart(ord_pph_input* dest)
{
    while (!segments_.empty()) {
        ord_stored_segment& head = segments_.front();
        if (head.unread() > 0 && dest != nullptr)
            dest->add_bytes(head.payload.data() + head.read_pos, head.unread());
        segments_.pop_front();
    }
}

// Lays the payloads end to end without their Z bytes, once. Payloads of 10 and 6 bytes give the
// ends 10 and 16, from which the segment holding any joined position can be found later.
void ord_pp_markers::join_segments()
{
    if (joined_done_)
        return;
    joined_done_ = true;
    for (const ord_stored_segment& seg : segments_) {
        if (seg.unread() > 0)
            joined_.insert(joined_.end(), seg.payload.begin() + seg.read_pos, seg.payload.end());
        segment_ends_.push_back(static_cast<std::int64_t>(joined_.size()));
    }
    segments_.clear();
}

// Serves the tile-parts in any order and more than once, since the joined bytes stay and the start
// and length of each tile-part found are remembered. A negative index, a null destination or a
// tile-part past the end of the headers adds nothing.
void ord_pp_markers::transfer_tpart(ord_pph_input* dest, std::int64_t index, bool resilient)
{
    join_segments();
    const std::int64_t total = static_cast<std::int64_t>(joined_.size());
    // The tile-parts before this one are found first: each one's Nppm field
    // gives where the next one starts. The count is unsigned and checked
    // against the bytes that are there, so that no value can skip the check.
    // Resilient, an Nppm field that is not there in full or counts more
    // bytes than there are ends the packed headers: that tile-part and every
    // later one get none (their headers read as zero bits), whichever
    // tile-part a request reaches first.
    while (index >= static_cast<std::int64_t>(tparts_.size()) && !headers_ended_) {
        if (next_nppm_ >= total || (resilient && total - next_nppm_ < 4)) {
            if (!resilient)
                ord_core_error("Insufficient packet header data in PPM marker segments!");
            headers_ended_ = true;
            break;
        }
        // The first end beyond the position belongs to the segment that holds it. With ends 10 and
        // 16, position 10 is in the second segment, while position 8 leaves only two bytes in the
        // first and is refused.
        auto end = std::upper_bound(segment_ends_.begin(), segment_ends_.end(), next_nppm_);
        if (end == segment_ends_.end() || *end - next_nppm_ < 4)
            ord_core_error("Encountered malformed PPM marker: 4-byte Nppm values may not straddle multiple PPM "
                           "marker segments.  Problem is most likely due to a previously incorrect Nppm value.");
        const std::uint8_t* p = joined_.data() + next_nppm_;
        const std::int64_t n = (static_cast<std::int64_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
        const std::int64_t start = next_nppm_ + 4;
        // Written as a subtraction from the total, which cannot go negative because the four bytes
        // of the field were found to be there.
        if (n > total - start) {
            if (!resilient)
                ord_core_error("Insufficient packet header data in PPM marker segments, or else Nppm values must be "
                               "incorrect!");
            // The count is wrong, not the data cut: where this tile-part's
            // headers lie is unknown, and it gets none.
            headers_ended_ = true;
            break;
        }
        // An Nppm of 20 at position 0 is stored as start 4 and length 20, and the next field is
        // looked for at 24.
        tparts_.emplace_back(start, n);
        next_nppm_ = start + n;
    }
    if (index < 0 || dest == nullptr || index >= static_cast<std::int64_t>(tparts_.size()))
        return;
    std::int64_t at = tparts_[static_cast<size_t>(index)].first;
    std::int64_t left = tparts_[static_cast<size_t>(index)].second;
    while (left > 0) {
        // The destination takes an int count, so a very large run is handed over in pieces of at
        // most 2^30 bytes.
        const int take = static_cast<int>(std::min<std::int64_t>(left, 1 << 30));
        dest->add_bytes(joined_.data() + at, take);
        at += take;
        left -= take;
    }
}

// A new segment makes an earlier translation stale. The smallest one holds a Z byte, the Stlm byte
// and one entry of two bytes, hence a length of at least 4.
void ord_tpart_pointer_server::add_tlm_marker(const std::uint8_t* bytes, int length)
{
    translated = false;
    if (length <= 3 || bytes == nullptr)
        ord_core_error("TLM marker segments must be at least 6 bytes long!");
    if (!insert_sorted(segments_, copy_segment(0xFF55, bytes, length)))
        ord_core_error("Found multiple TLM marker segments with identical Ztlm indices within the main header!");
}

// Counts entries without consuming the segments, so it has to run before translate_markers, which
// empties the list. Segments that the translation would refuse raise no error here: an illegal
// size adds nothing, and a partial entry is rounded away.
std::int64_t ord_tpart_pointer_server::listed_entries() const
{
    std::int64_t entries = 0;
    for (const ord_stored_segment& seg : segments_) {
        if (seg.payload.size() < 2)
            continue;
        const int stlm = seg.payload[1];
        const int st = (stlm >> 4) & 3;
        const std::int64_t body = static_cast<std::int64_t>(seg.payload.size()) - 2;
        if (st == 3 || body <= 0)
            continue;
        // Stlm bits 4 and 5 give the bytes of the tile number, and bit 6 chooses a four-byte
        // length over a two-byte one. A value of 0x50 means entries of 5 bytes, so a body of 20
        // holds 4.
        entries += body / (st + ((stlm & 0x40) ? 4 : 2));
    }
    return entries;
}

// Turns the listed lengths into absolute addresses by adding them up from the first tile-part.
// Starting at 100, lengths of 50 and 30 give addresses 100 and 150 and an end of 180. The segments
// are used up, and refs must have room for num_tiles entries.
void ord_tpart_pointer_server::translate_markers(std::int64_t first_address, int num_tiles, ord_tile_ref* refs)
{
    std::int64_t address = first_address;
    // The tile-parts are listed in code-stream order.
    std::int64_t index = 0;
    // Tile numbers that are left out count up from here, so the first is tile 0. The count lives
    // outside the segment loop because a later segment carries on from the one before.
    std::int64_t t = -1;
    listing = ord_tlm_listing();
    entry_at.clear();
    entry_tile.clear();
    entry_tpart.clear();
    bool complete = true;
    while (complete && !segments_.empty()) {
        ord_stored_segment& seg = segments_.front();
        const std::uint8_t* p = seg.payload.data();
        int stlm = p[1];
        int st = (stlm >> 4) & 3;
        if (st == 3)
            ord_core_error("Illegal Stlm field encountered in TLM marker segment!");
        int entry = st + ((stlm & 0x40) ? 4 : 2);
        int body = static_cast<int>(seg.payload.size()) - 2;
        // The body must hold a whole number of entries; the decoding loop relies on this to stay
        // within the payload.
        if (body <= 0 || body % entry != 0)
            ord_core_error("Malformed TLM marker segment encountered in main header.  Segment length is "
                           "inconsistent with the number of bytes used to represent pointer info for each "
                           "tile-part.");
        p += 2;
        for (int e = body / entry; e > 0; e--) {
            if (st == 0)
                t++;
            else if (st == 1)
                t = *p++;
            else {
                t = (p[0] << 8) | p[1];
                p += 2;
            }
            // Checked before t is used as an index into refs.
            if (t >= num_tiles)
                ord_core_error("Illegal TLM marker segment data encountered in main header.  An illegal tile "
                               "number has been identified, either explicitly or implicitly (through the rule that "
                               "missing tile identifiers are legal only when tiles appear in order with only one "
                               "tile-part each).");
            std::int64_t ptlm;
            if (stlm & 0x40) {
                ptlm = (static_cast<std::int64_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
                p += 4;
            } else {
                ptlm = (p[0] << 8) | p[1];
                p += 2;
            }
            // A tile-part holds at least a 12-byte SOT segment and a 2-byte SOD marker. A smaller
            // length makes the following addresses meaningless, so the listing stops here and
            // keeps the entries before it.
            if (ptlm < 14) {
                // Warned of by the walk that finds the tile-parts left out.
                complete = false;
                break;
            }
            add_address(&refs[t], address, index++);
            entry_at.push_back(address);
            entry_tile.push_back(static_cast<int>(t));
            // The tile-part number is the count of this tile's parts met so far, taken before it
            // is raised. Only its low eight bits are kept, while the count itself stops at 0xFFFF.
            entry_tpart.push_back(static_cast<std::uint8_t>(refs[t].tparts_met & 0xFF));
            if (refs[t].tparts_met < 0xFFFF)
                refs[t].tparts_met++;
            listing.last_address = address;
            listing.last_length = static_cast<std::uint32_t>(ptlm);
            listing.last_tile = static_cast<int>(t);
            address += ptlm;
        }
        segments_.pop_front();
    }
    // Segments behind a listing that was cut short are dropped unread.
    segments_.clear();
    listing.entries = index;
    listing.end = address;
    // One address more than there are entries: entry i runs from entry_at[i] to entry_at[i + 1],
    // the last one included.
    entry_at.push_back(address);
    entry_held.assign(static_cast<std::size_t>(index), false);
    entries_followed = index;
    chain_held_from = index;
    listing.cut_short = !complete;
    translated = true;
}

// Takes a node from the free list and appends it to the tile's chain. Nodes come in blocks of 32
// owned by blocks_, so the chains own nothing and their nodes are not freed one by one.
void ord_tpart_pointer_server::add_address(ord_tile_ref* ref, std::int64_t address, std::int64_t index)
{
    if (free_ == nullptr) {
        blocks_.emplace_back(32);
        std::vector<ord_tpart_address>& block = blocks_.back();
        // Links the new block into a free list. A block is not resized afterwards, so pointers to
        // its elements stay good.
        for (size_t k = 0; k < block.size(); k++)
            block[k].next = (k + 1 < block.size()) ? &block[k + 1] : nullptr;
        free_ = &block[0];
    }
    ord_tpart_address* a = free_;
    free_ = a->next;
    a->address = address;
    a->index = index;
    a->tpart = ord_tpart_address::UNKNOWN;
    // The link still points into the free list, so it is cut before the node becomes the tail of
    // the chain.
    a->next = nullptr;
    // The tail is kept with the head, so that a tile of many tile-parts
    // gains each at the same cost.
    ord_count_list_steps(1);
    if (ref->tpart_tail)
        ref->tpart_tail->next = a;
    else
        ref->tpart_head = a;
    ref->tpart_tail = a;
}

namespace {

// Whether a precinct's packets follow each other in the tile's sequence, so
// that PLT lengths can be condensed per precinct.
bool condensable(orr_params* cod, orr_params* poc, int num_layers, int& layers_out)
{
    int layers = 0, order = 0, v = 0;
    if (cod == nullptr || !cod->get_int("Clayers", 0, 0, layers))
        return false;
    // Passed out before the remaining tests, and used by the caller only when the result is true.
    layers_out = layers;
    if (num_layers != 0 && layers != num_layers)
        return false;
    // With a single layer each precinct has one packet, so the progression order does not matter.
    if (layers == 1)
        return true;
    // In orders 0 and 1 the layer loop runs outside the precinct loop, which scatters a precinct's
    // packets; from 2 on the layers are innermost.
    if (!cod->get_int("Corder", 0, 0, order) || order < 2)
        return false;
    return poc == nullptr || !poc->get_int("Porder", 0, 0, v);
}

} // namespace

void ord_precinct_pointer_server::fail(const char* text)
{
    // The flag is raised before the error, so that it is already set if the error leaves by an
    // exception.
    if (failed_ != nullptr)
        *failed_ = true;
    ord_core_error(text);
}

// Decodes the packet lengths of one segment and queues one sum per precinct. Segments have to come
// in Z order because each is decoded on arrival and not kept for sorting.
void ord_precinct_pointer_server::add_plt_marker(
    const std::uint8_t* bytes, int length, orr_params* cod, orr_params* poc)
{
    if (!enabled_)
        return;
    if (length < 1 || bytes == nullptr || bytes[0] != expected_z_)
        fail("PLT marker segments appear out of order within one or more tile-part headers.  While this "
                       "is not illegal, it is highly inadvisable since it prevents immediate condensation of the "
                       "pointer information by efficient parsers.  To process this code-stream, you will have to "
                       "open it again, with file seeking disabled.");
    expected_z_++;
    // Bytes left over mean that the previous tile-part was not fully described; new lengths would
    // then be matched to the wrong place.
    if (tpart_bytes_left_ != 0)
        fail("There appears to be a problem with the PLT marker segments included in the input "
                       "code-stream.  The PLT marker segments encountered so far do not have sufficient length "
                       "information to describe the lengths of all packets in the tile-parts encountered so far.  "
                       "To process this code-stream, you will have to open it again, with file seeking disabled.");
    int layers = 0;
    if (!condensable(cod, poc, num_layers_, layers)) {
        // Before any address has been given out, the server can quietly switch itself off.
        // Afterwards the caller already depends on the addresses, so the change is an error.
        const bool given = addresses_given_;
        release();
        if (given)
            fail("Unexpected change in coding parameters or packet sequencing detected while parsing "
                           "packet length information in PLT marker segments.  While this is not illegal, it is "
                           "highly inadvisable.  To process this code-stream, open it again with file seeking "
                           "disabled!");
        return;
    }
    // The first usable segment fixes the number of layers, and condensable refuses a different
    // number from then on.
    if (num_layers_ == 0)
        num_layers_ = layers;
    int pos = 1;
    while (pos < length) {
        // At most five bytes of seven bits: a length beyond 32 bits cannot
        // describe a packet of a code-stream.
        std::int64_t len = 0;
        int k = 0;
        for (;;) {
            if (pos >= length || k == 5)
                fail("Malformed PLT marker segment encountered in tile-part header.  Segment terminates "
                               "part of the way through a multi-byte packet length specification!");
            std::uint8_t b = bytes[pos++];
            k++;
            // Seven bits a byte, high bits first, with the top bit set on all but the last: 0x81
            // 0x48 gives 128 + 72 = 200.
            len = (len << 7) | (b & 0x7F);
            if (!(b & 0x80))
                break;
        }
        // Five bytes carry 35 bits, so the count of bytes alone does not keep the value within 32.
        if (len > 0xFFFFFFFFLL)
            fail("Malformed PLT marker segment encountered in tile-part header.  Segment terminates "
                           "part of the way through a multi-byte packet length specification!");
        // With three layers, packet lengths 10, 0 and 5 become one entry of 15. The running sum
        // and count are members, so a precinct may continue in the next segment.
        if (packets_left_ == 0) {
            packets_left_ = num_layers_;
            accumulated_ = 0;
        }
        accumulated_ += len;
        if (--packets_left_ == 0)
            lengths_.push_back(accumulated_);
    }
}

// Sets the address and byte count that next_address works through. It follows the tile-part's PLT
// segments, and the lengths they queued are matched to the body from its first byte.
void ord_precinct_pointer_server::start_tpart(std::int64_t body_address, std::int64_t body_length,
    orr_params* cod, orr_params* poc, bool packed_headers, bool length_unknown)
{
    // PLT indices start again at 0 in every tile-part header, so this is reset even when the body
    // is empty.
    expected_z_ = 0;
    if (!enabled_ || (body_length == 0 && !length_unknown))
        return;
    // The first tile-part with a body has brought no lengths, so addresses cannot be worked out
    // and the server switches off.
    if (lengths_.empty() && !addresses_given_) {
        release();
        return;
    }
    int layers = 0;
    if (packed_headers || !condensable(cod, poc, num_layers_, layers)) {
        const bool given = addresses_given_;
        release();
        if (given)
            fail("Unexpected change in coding parameters or packet sequencing detected after parsing "
                           "packet length information in PLT marker segments.  While this is not illegal, it is "
                           "highly inadvisable.  To process this code-stream, open it again with file seeking "
                           "disabled!");
        return;
    }
    next_address_ = body_address;
    tpart_bytes_left_ = body_length;
    tpart_length_unknown_ = length_unknown;
}

// Gives the address of the next precinct, -1 when the tile-part is used up, or 0 when the server
// is off. A body of 50 bytes at 1000 with queued lengths 20 and 30 gives 1000, then 1020, then -1.
std::int64_t ord_precinct_pointer_server::next_address()
{
    if (!enabled_)
        return 0;
    if (lengths_.empty()) {
        if (tpart_length_unknown_ || tpart_bytes_left_ > 0)
            fail("Unexpectedly ran out of packet length information while processing tile-parts.  Most "
                           "likely cause is that PLT marker segments are malformed, incomplete, or do not appear "
                           "until after the packets whose lengths they describe.  All of these conditions are "
                           "violations of the standard!");
        return -1;
    }
    // The queue may already hold lengths for later tile-parts; they stay there until start_tpart
    // sets a new body.
    if (!tpart_length_unknown_ && tpart_bytes_left_ <= 0)
        return -1;
    std::int64_t len = lengths_.front();
    lengths_.pop_front();
    if (!tpart_length_unknown_) {
        // A precinct has to lie whole in one tile-part, because a single address cannot describe
        // one that is split.
        if (len > tpart_bytes_left_)
            fail("Tile-part holds some but not all the packets of a precinct for which PLT information is "
                           "being used to extract precinct addresses for random access.  In particular, the current "
                           "tile has its packets sequenced so that all packets of any given precinct appear "
                           "consecutively and yet a tile-part boundary has been inserted between the packets of a "
                           "precinct.  While this is not illegal, it indicates very poor judgement in the placement "
                           "of tile-part boundaries.  To process this code-stream, you will have to open it again "
                           "with file seeking disabled.");
        tpart_bytes_left_ -= len;
    }
    std::int64_t result = next_address_;
    next_address_ += len;
    // From here on, a change that makes condensing impossible is an error and no longer a quiet
    // switch-off.
    addresses_given_ = true;
    return result;
}

// Switches the server off and drops the queued lengths. Later PLT segments are then ignored and
// next_address returns 0.
void ord_precinct_pointer_server::release()
{
    enabled_ = false;
    lengths_.clear();
    packets_left_ = 0;
    accumulated_ = 0;
}

// Fragment lists written as Fragment List boxes.

#include <vector>

#include "jpeg2000/jp2/jpx/ord_jpx_target.h"
#include "jpeg2000/jp2/ord_jp2_report.h"

namespace {

// Largest length that fits the 32-bit length field of one written entry.
constexpr std::int64_t kMaxPiece = 0xFFFFFFFF;

// Entries needed for one fragment; a zero length still takes one. A length of 2^32 gives (2^32 -
// 1) / kMaxPiece + 1 = 2. The result has to match the splitting loop in `ord_write_flst`, since
// the entry count is written ahead of the entries.
int pieces(std::int64_t length)
{
    return length < (std::int64_t(1) << 32) ? 1 : static_cast<int>((length - 1) / kMaxPiece + 1);
}

// The fragments of a list, an inline fragment of length 0 included.
std::vector<jpx_fragment> fragments_of(const jpx_fragment_list& list)
{
    std::vector<jpx_fragment> out;
    if (list.is_placeholder())
        return out;
    if (list.get_kind() != JPX_FRAGMENT_CHAIN) {
        // A list that is not a chain becomes one fragment, with its kind standing in the URL
        // index.
        out.push_back(jpx_fragment{list.get_position(), list.get_total_length(), list.get_kind()});
        return out;
    }
    for (int n = 0; n < list.count_fragments(); ++n) {
        jpx_fragment f;
        list.get_fragment(n, f.url_idx, f.offset, f.length);
        out.push_back(f);
    }
    return out;
}

} // namespace

int ord_count_flst_entries(const jpx_fragment_list& list)
{
    std::int64_t n = 0;
    for (const jpx_fragment& f : fragments_of(list))
        n += pieces(f.length);
    // Clamped rather than wrapped, so an oversized list still exceeds the 65535 limit in
    // `ord_write_flst`.
    return n > INT32_MAX ? INT32_MAX : static_cast<int>(n);
}

// A positive `padded_size` is the full box size to fill, header included; whole filler entries are
// added up to it. With 1 entry (24 bytes) and a `padded_size` of 52, n grows by 28 / 14 = 2.
void ord_write_flst(const jpx_fragment_list& list, jp2_output_box* super_box, int padded_size)
{
    const std::vector<jpx_fragment> frags = fragments_of(list);
    std::int64_t n = ord_count_flst_entries(list);
    if (padded_size > 0) {
        // 8 bytes of box header, 2 of entry count and 14 for each entry.
        const std::int64_t used = n == 0 ? 0 : 14 * n + 10;
        if (padded_size > used)
            n += (padded_size - used) / 14;
    }
    if (n > 65535)
        ord_jp2_error("Trying to write too many fragments to a fragment list (flst) box.  Maximum number of fragments "
                      "is 65535, but note that each written fragment must have a length < 2^32 bytes.  Very long "
                      "fragments may thus need to be split, creating the appearance of a very large number of "
                      "fragments.");
    jp2_output_box flst;
    flst.open(super_box, jp2_box_type("flst"));
    flst.write(static_cast<std::uint16_t>(n));
    std::int64_t written = 0, end = 0;
    int last_url = 0;
    const auto entry = [&flst, &written](std::int64_t offset, std::int64_t length, int url) {
        flst.write(static_cast<std::uint32_t>(std::uint64_t(offset) >> 32));
        flst.write(static_cast<std::uint32_t>(offset));
        flst.write(static_cast<std::uint32_t>(length));
        flst.write(static_cast<std::uint16_t>(url));
        ++written;
    };
    for (const jpx_fragment& f : frags) {
        std::int64_t offset = f.offset, left = f.length;
        // Tested at the end so that a zero-length fragment still writes the one entry counted for
        // it.
        do {
            const std::int64_t piece = left > kMaxPiece ? kMaxPiece : left;
            entry(offset, piece, f.url_idx);
            offset += piece;
            left -= piece;
        } while (left > 0);
        end = offset;
        last_url = f.url_idx;
    }
    // Filler entries have length 0 and sit where the last fragment ended, under the same URL
    // index, so they add no data.
    while (written < n)
        entry(end, 0, last_url);
    flst.close();
}

// Index 0 and indices above JPX_MAX_INLINE_URL_IDX pass unchecked; the others must lie within 1 to
// the number of URLs.
void ord_check_fragment_urls(const jpx_fragment_list& list, const j2_data_references& refs)
{
    for (const jpx_fragment& f : fragments_of(list))
        if (f.url_idx != 0 && f.url_idx <= JPX_MAX_INLINE_URL_IDX &&
            f.url_idx > static_cast<int>(refs.urls.size()))
            ord_jp2_error("Attempting to read or write a fragment list box which refers to one or more URL's, not "
                          "found in the associated data references object (see `jpx_target::access_data_references').");
}

// ---------------------------------------------------------------------------
// Fragment tables and packed code-streams

#include "jpeg2000/jp2/jp2_family_tgt.h"

namespace {

// Entries of one Multiple Codestream box, each a leaf Fragment Table box.
// Larger groups would need nested boxes; the capacity stops doubling here.
constexpr int kMaxLeavesPerBox = 16;

std::int64_t ftbl_size(const jpx_fragment_list& list)
{
    const int n = ord_count_flst_entries(list);
    return n == 0 ? 8 : 18 + 14 * std::int64_t(n);
}

void write_leaf(const jpx_fragment_list& list, jp2_output_box* parent, std::int64_t leaf_size)
{
    jp2_output_box ftbl;
    ftbl.open(parent, jp2_box_type("ftbl"));
    // Less the 8-byte `ftbl` header, so that a shorter list is padded out to the common leaf size.
    ord_write_flst(list, &ftbl, static_cast<int>(leaf_size - 8));
    ftbl.close();
}

} // namespace

void jpx_target_state::open_mdat()
{
    if (mdat.exists())
        return;
    open_top_box(&mdat, jp2_box_type("mdat"));
    mdat.write_header_last();
}

void jpx_target_state::close_mdat()
{
    if (mdat.exists())
        mdat.close();
}

void jpx_target_state::write_fragment_table(const jpx_fragment_list& list)
{
    finish_open_stream();
    if (packing_applies()) {
        place_packed(list);
        return;
    }
    open_top_box(&box, jp2_box_type("ftbl"));
    ord_write_flst(list, &box, 0);
    box.close();
}

// Tries the current box first. If that refuses, the box is flushed and a new one configured, which
// must happen in this order because the flush records the `last_capacity` and `last_full` read
// here. A full box of 4 is followed by one of 8 if `max_packing` allows it; a box left partly
// filled does not raise the capacity.
void jpx_target_state::place_packed(const jpx_fragment_list& list)
{
    if (packer_add(list))
        return;
    flush_packer();
    jpx_codestream_packer& p = packer;
    int cap = p.last_capacity;
    if (cap < min_packing)
        cap = min_packing;
    else if (p.last_full && 2 * std::int64_t(cap) <= max_packing)
        cap *= 2;
    p.capacity = std::min(cap, kMaxLeavesPerBox);
    p.entries = 0;
    p.pos = p.planned = 0;
    p.common = 0;
    if (!packer_add(list))
        ord_jp2_error("A packed codestream's fragment list could not be placed in a new Multiple Codestream box.");
}

bool jpx_target_state::packer_add(const jpx_fragment_list& list)
{
    jpx_codestream_packer& p = packer;
    // Raised even when the list is then refused, so the next box starts with leaves large enough
    // for it.
    p.leaf_size = std::max(p.leaf_size, ftbl_size(list));
    if (p.capacity == 0 || p.entries >= p.capacity)
        return false;
    if (p.planned > 0) {
        const std::int64_t room = p.planned - p.pos;
        // The space left must be filled exactly or leave at least 8 bytes for the header of a free
        // box. With 32-byte leaves, room for 32 or 40 is accepted and 36 is refused.
        if (room != p.leaf_size && room < p.leaf_size + 8)
            return false;
    }
    if (p.entries == 0) {
        open_top_box(&p.box, jp2_box_type("j2cx"));
        jp2_output_box j2ci;
        j2ci.open(&p.box, jp2_box_type("j2ci"));
        // Zeros hold the place of the entry count and leaf size, which `flush_packer` fills in.
        j2ci.write(std::uint32_t(0));
        j2ci.write(std::uint32_t(0));
        j2ci.close();
        // Positions count from the start of the `j2cx` contents; the `j2ci` box takes 8 + 8 bytes.
        p.pos = 16;
    } else if (p.planned > 0) {
        if (p.box.overwrite_at(jp2_box_type("j2cx"), p.pos) < p.leaf_size)
            ord_jp2_error("Unable to reopen a Multiple Codestream box to add packed codestream entries; the "
                          "`jp2_family_tgt' object must be able to rewrite earlier parts of the file.");
    }
    ++p.entries;
    write_leaf(list, &p.box, p.leaf_size);
    // 0 means no leaf yet and -1 mixed sizes, which stays once set.
    if (p.common == 0)
        p.common = p.leaf_size;
    else if (p.common != p.leaf_size)
        p.common = -1;
    p.pos += p.leaf_size;
    if (p.planned > 0) {
        if (p.pos == p.planned)
            p.box.close();
        else
            p.box.write_free_and_close(p.planned - p.pos);
    }
    return true;
}

// Closes the open box with free space reserved for its unused entries. Capacity 4 with one 32-byte
// leaf gives `pos` 48, a reserve of 96 and `planned` 144; later calls to `packer_add` then
// overwrite that space.
void jpx_target_state::finish_packer()
{
    jpx_codestream_packer& p = packer;
    if (!p.box.exists())
        return;
    p.planned = p.pos;
    const std::int64_t reserve = std::int64_t(p.capacity - p.entries) * p.leaf_size;
    if (reserve > 0) {
        p.planned += reserve;
        p.box.write_free_and_close(reserve);
    } else
        p.box.close();
}

void jpx_target_state::flush_packer()
{
    jpx_codestream_packer& p = packer;
    // No entry was written, so there is no box to patch.
    if (p.entries == 0) {
        p.last_capacity = p.capacity;
        p.last_full = false;
        p.capacity = 0;
        return;
    }
    if (p.box.exists())
        p.box.close();
    // The info box is the first sub-box: its two fields follow its header.
    if (p.box.overwrite_at(jp2_box_type("j2cx"), 8) < 8)
        ord_jp2_error("Unable to reopen a Multiple Codestream box to record its codestream count; the "
                      "`jp2_family_tgt' object must be able to rewrite earlier parts of the file.");
    // The size written after the count is 0 when leaves differ or the size exceeds 26 bits.
    p.box.write(static_cast<std::uint32_t>(p.entries));
    // Every entry is a leaf (fan-out 2^0).
    p.box.write(static_cast<std::uint32_t>(p.common > 0 && p.common <= 0x3FFFFFF ? p.common : 0));
    p.box.close();
    // Refuses until configured again.
    p.last_capacity = p.capacity;
    // Must be worked out before the counters are cleared below.
    p.last_full = p.entries >= p.capacity;
    p.capacity = p.entries = 0;
}

// Fragment lists written as Fragment List boxes.

#include <vector>

#include "orr/jp2/jpx_write/ord_jpx_target.h"
#include "orr/jp2/ord_jp2_report.h"

namespace {

constexpr std::int64_t kMaxPiece = 0xFFFFFFFF;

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
        out.push_back(jpx_fragment{list.get_position(), list.get_total_length(), list.get_kind(), 0});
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
    return n > INT32_MAX ? INT32_MAX : static_cast<int>(n);
}

void ord_write_flst(const jpx_fragment_list& list, jp2_output_box* super_box, int padded_size)
{
    const std::vector<jpx_fragment> frags = fragments_of(list);
    std::int64_t n = ord_count_flst_entries(list);
    if (padded_size > 0) {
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
        do {
            const std::int64_t piece = left > kMaxPiece ? kMaxPiece : left;
            entry(offset, piece, f.url_idx);
            offset += piece;
            left -= piece;
        } while (left > 0);
        end = offset;
        last_url = f.url_idx;
    }
    while (written < n)
        entry(end, 0, last_url);
    flst.close();
}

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

#include "orr/jp2/jp2_family_tgt.h"

namespace {

constexpr std::int64_t kTooLarge = std::int64_t(1) << 26;

std::int64_t ftbl_size(const jpx_fragment_list& list)
{
    const int n = ord_count_flst_entries(list);
    return n == 0 ? 8 : 18 + 14 * std::int64_t(n);
}

// Entries per sub-box of a box of `n` entries: 1 (leaves) up to 16, else the
// smallest power of 16 whose sixteen-fold reaches `n`.
std::int64_t fan_out(std::int64_t n)
{
    if (n <= 16)
        return 1;
    std::int64_t f = 16;
    while (16 * f < n)
        f *= 16;
    return f;
}

// Bytes of a subtree of `n` leaves of `leaf` bytes: a lone leaf, or a
// Multiple Codestream box (header and info box, 24 bytes) of sub-boxes;
// `kTooLarge` from 2^26 on.
std::int64_t subtree_size(std::int64_t n, std::int64_t leaf)
{
    if (n <= 0)
        return 0;
    if (n == 1)
        return leaf;
    const std::int64_t f = fan_out(n);
    const std::int64_t full = f == 1 ? leaf : subtree_size(f, leaf);
    if (full >= kTooLarge)
        return kTooLarge;
    const std::int64_t size = (n / f) * full + subtree_size(n % f, leaf) + 24;
    return size >= kTooLarge ? kTooLarge : size;
}

std::uint8_t* put32(std::uint8_t* p, std::uint32_t v)
{
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
    return p + 4;
}

// The "j2ci" fields of a box of `n` entries of which `used` are placed: the
// count, and the common size of its sub-boxes with the fan-out's exponent
// when every sub-box used is full and of the same size (else 0).
void info_fields(std::int64_t n, std::int64_t used, std::int64_t leaf, std::uint8_t out[8])
{
    const std::int64_t f = fan_out(n);
    int e = 0;
    while ((std::int64_t(1) << e) < f)
        ++e;
    std::int64_t common = f == 1 ? leaf : subtree_size(f, leaf);
    if (used % f != 0 || used > (n / f) * f || common > 0x3FFFFFF)
        common = 0;
    put32(put32(out, static_cast<std::uint32_t>(used)),
          common == 0 ? 0 : static_cast<std::uint32_t>((std::int64_t(e) << 26) + common));
}

} // namespace

// The layout of a packer's box is fixed when it is configured: entry k lies
// in sub-box k / f (f the fan-out) at position k mod f, recursively, every
// sub-box but a short last one of the same size. The box is written at once
// as its info box and a "free" box over the rest; each entry then overwrites
// its place (with the headers of the sub-boxes it starts) and leaves a
// "free" box over what follows it in each enclosing box, so that the file
// stays readable between entries.
void jpx_target_state::packer_write_at(std::int64_t offset, const std::uint8_t* bytes, std::int64_t num_bytes)
{
    jp2_output_box& b = packer.box;
    if (b.overwrite_at(jp2_box_type("j2cx"), offset) < num_bytes)
        ord_jp2_error("Unable to reopen a Multiple Codestream box to add packed codestream entries; the "
                      "`jp2_family_tgt' object must be able to rewrite earlier parts of the file.");
    b.write(bytes, static_cast<int>(num_bytes));
    b.close();
}

void jpx_target_state::packer_free_at(std::int64_t offset, std::int64_t num_bytes)
{
    if (num_bytes <= 0)
        return;
    std::uint8_t h[8];
    put32(put32(h, static_cast<std::uint32_t>(num_bytes)), jp2_box_type("free"));
    packer_write_at(offset, h, 8);
}

void jpx_target_state::packer_place(std::int64_t n, std::int64_t offset, std::int64_t k,
                                    const std::vector<std::uint8_t>& leaf)
{
    const std::int64_t s = packer.leaf_size;
    if (n == 1) {
        packer_write_at(offset, leaf.data(), s);
        return;
    }
    // `offset` is where the box's contents start (its header and info box
    // lie before them unless it is the top-level box).
    const std::int64_t f = fan_out(n);
    const std::int64_t sub = f == 1 ? s : subtree_size(f, s);
    const std::int64_t j = k / f;
    const std::int64_t nj = j < n / f ? f : n % f;
    const std::int64_t at = offset + 16 + j * sub;
    const std::int64_t end = offset + subtree_size(n, s) - 8;
    const std::int64_t size_j = f == 1 ? s : subtree_size(nj, s);
    if (k % f == 0) {
        if (nj > 1) {
            std::uint8_t h[24] = {};
            put32(put32(put32(put32(h, static_cast<std::uint32_t>(size_j)), jp2_box_type("j2cx")), 16),
                  jp2_box_type("j2ci"));
            packer_write_at(at, h, 24);
        }
        packer_free_at(at + size_j, end - (at + size_j));
    }
    if (nj > 1 && f > 1)
        packer_place(nj, at + 8, k % f, leaf);
    else
        packer_write_at(at, leaf.data(), s);
}

// `offset`: where the box's header starts (-8 for the top-level box, whose
// header lies before the contents).
void jpx_target_state::packer_flush_info(std::int64_t n, std::int64_t offset, std::int64_t used)
{
    const std::int64_t s = packer.leaf_size;
    if (n <= 1 || used <= 0)
        return;
    std::uint8_t fields[8];
    info_fields(n, used, s, fields);
    packer_write_at(offset + 16, fields, 8);
    const std::int64_t f = fan_out(n);
    if (f == 1)
        return;
    const std::int64_t sub = subtree_size(f, s);
    for (std::int64_t j = 0; j * f < used; ++j) {
        const std::int64_t nj = j < n / f ? f : n % f;
        packer_flush_info(nj, offset + 24 + j * sub, std::min(used - j * f, nj));
    }
}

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

void jpx_target_state::place_packed(const jpx_fragment_list& list)
{
    if (packer_add(list))
        return;
    flush_packer();
    jpx_codestream_packer& p = packer;
    std::int64_t cap = p.last_capacity;
    if (cap < min_packing)
        cap = min_packing;
    else if (p.last_full && 2 * cap <= max_packing)
        cap *= 2;
    cap = std::max<std::int64_t>(cap, 2);
    while (subtree_size(cap, p.leaf_size) >= kTooLarge - 24 && cap > 2)
        cap = (cap + 1) / 2;
    if (subtree_size(cap, p.leaf_size) >= kTooLarge - 24)
        ord_jp2_error("Trying to write too many fragments to a fragment list (flst) box.  Maximum number of "
                      "fragments is 65535, but note that each written fragment must have a length < 2^32 bytes.  "
                      "Very long fragments may thus need to be split, creating the appearance of a very large "
                      "number of fragments.");
    p.capacity = static_cast<int>(cap);
    p.entries = 0;
    p.box_leaf_size = p.leaf_size;
    if (!packer_add(list))
        ord_jp2_error("A packed codestream's fragment list could not be placed in a new Multiple Codestream box.");
}

bool jpx_target_state::packer_add(const jpx_fragment_list& list)
{
    jpx_codestream_packer& p = packer;
    p.leaf_size = std::max(p.leaf_size, ftbl_size(list));
    if (p.capacity == 0 || p.entries >= p.capacity || p.leaf_size != p.box_leaf_size)
        return false;
    if (p.entries == 0) {
        // The whole box at once: its info box and room for every entry.
        open_top_box(&p.box, jp2_box_type("j2cx"));
        jp2_output_box j2ci;
        j2ci.open(&p.box, jp2_box_type("j2ci"));
        j2ci.write(std::uint32_t(0));
        j2ci.write(std::uint32_t(0));
        j2ci.close();
        p.box.write_free_and_close(subtree_size(p.capacity, p.leaf_size) - 8 - 16);
    }
    jp2_output_box leaf_box;
    leaf_box.open(jp2_box_type("ftbl"));
    ord_write_flst(list, &leaf_box, static_cast<int>(p.leaf_size - 8));
    // The leaf's bytes, header included.
    std::vector<std::uint8_t> leaf;
    {
        class collect : public orr_compressed_target {
        public:
            explicit collect(std::vector<std::uint8_t>& out) : out_(out) {}
            bool write(const std::uint8_t* buf, int n) override
            {
                out_.insert(out_.end(), buf, buf + n);
                return true;
            }

        private:
            std::vector<std::uint8_t>& out_;
        } sink(leaf);
        jp2_family_tgt t;
        t.open(&sink);
        leaf_box.emit_to_target(&t);
        t.close();
    }
    packer_place(p.capacity, 0, p.entries, leaf);
    ++p.entries;
    return true;
}

void jpx_target_state::finish_packer()
{
    // Each entry is written in place when it is added; the box is never
    // left open.
}

void jpx_target_state::flush_packer()
{
    jpx_codestream_packer& p = packer;
    if (p.entries > 0)
        packer_flush_info(p.capacity, -8, p.entries);
    // Refuses until configured again.
    p.last_capacity = p.capacity;
    p.last_full = p.capacity > 0 && p.entries >= p.capacity;
    p.capacity = p.entries = 0;
}

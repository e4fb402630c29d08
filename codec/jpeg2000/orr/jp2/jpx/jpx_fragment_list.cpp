/*
 * Keeps one code-stream's byte ranges in a compact record: one range inline, more in a heap
 * vector, or a placeholder. The kind field says which form is in use, and every reader tests it
 * before touching the other fields. Ranges come in through add_fragment, directly or from
 * read_flst_box, which turns an inline record into a chain when a range does not continue the one
 * before it. Lookups go the other way, from a position in the joined contents to a fragment and an
 * offset within it.
 */
#include "orr/jp2/jpx/jpx_fragment_list.h"

#include <algorithm>
#include <climits>
#include <iterator>

#include "orr/jp2/jp2_input_box.h"
#include "orr/jp2/ord_jp2_report.h"
#include "orr/ord_list_steps.h"

namespace {
// Totals are 48-bit numbers.
constexpr std::int64_t kTotalLimit = std::int64_t(1) << 48;
} // namespace

void jpx_fragment_list::reset()
{
    position_ = 0;
    length_low_ = 0;
    length_high_ = 0;
    kind_ = 0;
    chain_.reset();
}

// Splits the total over a 32-bit and a 16-bit field, so it must be from 0 to 2^48 - 1; higher bits
// would be lost without notice. A total of 2^32 + 5 is stored as high 1 and low 5.
void jpx_fragment_list::set_total(std::int64_t total)
{
    length_low_ = static_cast<std::uint32_t>(total);
    length_high_ = static_cast<std::uint16_t>(total >> 32);
}

void jpx_fragment_list::set_placeholder(std::uint16_t kind, std::int64_t position)
{
    reset();
    kind_ = kind;
    position_ = position;
    // A length of 1 keeps is_empty false for a record whose real length is not known yet; it is
    // not a byte count to rely on.
    set_total(1);
}

void jpx_fragment_list::add_fragment(int url_idx, std::int64_t offset, std::int64_t length)
{
    if (static_cast<unsigned>(url_idx) > 65535u)
        ord_jp2_error("The URL index passed to `jpx_fragment_list::add_fragment' must lie in the range 0 to 65535.");
    // A placeholder's length of 1 is not content, so the first real fragment replaces the
    // placeholder instead of following it.
    const std::int64_t old_total = is_placeholder() ? 0 : get_total_length();
    // Fragments come from 16-bit counts of 32-bit lengths in a list that is
    // read afresh, so these limits are reached only by misuse.
    if (length < 0 || offset < 0 || length > kTotalLimit - 1 - old_total || offset > INT64_MAX - length)
        ord_jp2_error("Illegal fragment passed to `jpx_fragment_list::add_fragment': its offset or length is negative, "
                      "or the fragments together exceed 2^48 bytes.");
    // Also reached when only fragments of length 0 came before; those are dropped here.
    if (old_total == 0) {
        reset();
        set_total(length);
        // Indices 65532 to 65535 have the same values as the placeholder and chain kinds, so a
        // fragment with such an index goes into a chain even when it is alone.
        if (url_idx > JPX_MAX_INLINE_URL_IDX) {
            chain_ = std::make_unique<std::vector<jpx_fragment>>();
            chain_->push_back({offset, length, url_idx, 0});
            kind_ = JPX_FRAGMENT_CHAIN;
        } else {
            position_ = offset;
            kind_ = static_cast<std::uint16_t>(url_idx);
        }
        return;
    }
    // The total must be raised before the merge tests below: the inline case that continues the
    // range has nothing else to update.
    set_total(old_total + length);
    if (kind_ == JPX_FRAGMENT_CHAIN) {
        jpx_fragment& last = chain_->back();
        if (last.url_idx == url_idx && last.offset + last.length == offset)
            last.length += length;
        else
            chain_->push_back({offset, length, url_idx, old_total});
        return;
    }
    // With 50 bytes inline at file offset 100, adding 20 bytes at offset 150 of the same file
    // leaves one fragment of 70 bytes at 100. No clash with an index above 65531 is possible, as
    // an inline kind never exceeds that.
    if (kind_ == url_idx && position_ + old_total == offset)
        return; // the total already covers it
    // The inline range becomes the first element with start 0, and the new one starts at the old
    // total. The elements' starts therefore never decrease, which the search in locate_fragment
    // depends on.
    chain_ = std::make_unique<std::vector<jpx_fragment>>();
    chain_->push_back({position_, old_total, kind_, 0});
    chain_->push_back({offset, length, url_idx, old_total});
    kind_ = JPX_FRAGMENT_CHAIN;
}

bool jpx_fragment_list::read_flst_box(jp2_input_box* box, bool must_complete)
{
    reset();
    std::uint16_t nf = 0;
    if (!box->read(nf)) {
        if (must_complete)
            ord_jp2_error("Error encountered reading fragment list (flst) box.  Unable to read the initial fragment "
                          "count.");
        return false;
    }
    for (int n = 0; n < nf; ++n) {
        std::uint32_t off_high = 0, off_low = 0, length = 0;
        std::uint16_t url_idx = 0;
        if (!box->read(off_high) || !box->read(off_low) || !box->read(length) || !box->read(url_idx)) {
            if (must_complete)
                ord_jp2_error("Error encountered reading fragment list (flst) box.  Contents of box terminated "
                              "prematurely.");
            // Fragments read before the early end stay in the list and the box is left open, so a
            // caller that gets false must not take the list as complete.
            return false;
        }
        const std::uint64_t offset = (std::uint64_t(off_high) << 32) | off_low;
        // Checked while still unsigned, so that the cast below cannot turn negative and the end of
        // the fragment still fits in 64 bits. This is an error even without must_complete.
        if (offset > std::uint64_t(INT64_MAX - length))
            ord_jp2_error("Error encountered reading fragment list (flst) box.  A fragment lies beyond the largest "
                          "file offset that can be represented.");
        add_fragment(url_idx, static_cast<std::int64_t>(offset), length);
    }
    box->close(); // bytes left over are ignored
    return true;
}

int jpx_fragment_list::count_fragments() const
{
    if (kind_ == JPX_FRAGMENT_CHAIN)
        return static_cast<int>(chain_->size());
    if (is_placeholder() || is_empty())
        return 0;
    return 1;
}

bool jpx_fragment_list::get_fragment(int n, int& url_idx, std::int64_t& offset, std::int64_t& length) const
{
    if (n < 0 || n >= count_fragments())
        return false;
    if (kind_ == JPX_FRAGMENT_CHAIN) {
        const jpx_fragment& f = (*chain_)[static_cast<std::size_t>(n)];
        url_idx = f.url_idx;
        offset = f.offset;
        length = f.length;
        return true;
    }
    url_idx = kind_;
    offset = position_;
    length = get_total_length();
    return true;
}

int jpx_fragment_list::locate_fragment(std::int64_t pos, std::int64_t& bytes_into_fragment) const
{
    bytes_into_fragment = 0;
    if (pos < 0 || is_placeholder())
        return -1;
    if (kind_ != JPX_FRAGMENT_CHAIN) {
        if (is_empty() || pos >= get_total_length())
            return -1;
        bytes_into_fragment = pos;
        return 0;
    }
    // The last fragment starting at or before `pos`: fragments of length 0
    // share their start with the next one, which comes after them.
    ord_count_list_steps(1);
    const std::vector<jpx_fragment>& chain = *chain_;
    // With fragments starting at 0, 50 and 50, the middle one of length 0, position 50 finds the
    // third element and position 49 the first.
    const auto after = std::upper_bound(chain.begin(), chain.end(), pos,
                                        [](std::int64_t p, const jpx_fragment& f) { return p < f.start; });
    if (after == chain.begin())
        return -1;
    const jpx_fragment& f = *std::prev(after);
    // Only a position past the end of the contents gets here, since each fragment ends where the
    // next one starts.
    if (pos >= f.start + f.length)
        return -1;
    bytes_into_fragment = pos - f.start;
    return static_cast<int>(std::prev(after) - chain.begin());
}

bool jpx_fragment_list::any_local_fragments() const
{
    const int count = count_fragments();
    for (int n = 0; n < count; ++n) {
        int url = 0;
        std::int64_t offset = 0, length = 0;
        get_fragment(n, url, offset, length);
        // Index 0 alone decides; the data reference table is not consulted.
        if (url == 0)
            return true;
    }
    return false;
}

bool jpx_fragment_list::any_remote_fragments() const
{
    const int count = count_fragments();
    for (int n = 0; n < count; ++n) {
        int url = 0;
        std::int64_t offset = 0, length = 0;
        get_fragment(n, url, offset, length);
        if (url != 0)
            return true;
    }
    return false;
}

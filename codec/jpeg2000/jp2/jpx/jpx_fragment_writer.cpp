// Fragment lists written as Fragment List boxes.

#include <vector>

#include "jpeg2000/jp2/jpx/ord_jpx_target.h"
#include "jpeg2000/jp2/ord_jp2_report.h"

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

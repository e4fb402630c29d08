/*
 * Walks a code-stream's tile-parts and the marker segments of their headers through one
 * forward-reading input. A successful `next_tile_part` leaves the input just past the 12-byte SOT
 * segment, which is where `next_segment` takes up reading, so a tile-part must be found before its
 * segments are asked for. The two share `end_`, which bounds the header walk and also gives the
 * place of the next tile-part, so a header may be left half read.
 */
#include "orr/codestream/orr_tile_part_headers.h"

#include <algorithm>
#include <cstdint>

#include "orr/codestream/markers/ord_compressed_input.h"
#include "orr/codestream/markers/ord_marker_reader.h"
#include "orr/codestream/markers/ord_sot_segment.h"

orr_tile_part_headers::orr_tile_part_headers(orr_compressed_source* source, std::int64_t first_sot,
    std::function<bool()> keep_going)
    : in_(std::make_unique<ord_compressed_input>(source))
    , marker_(std::make_unique<ord_marker_reader>(in_.get(), &resilient_))
    , keep_going_(std::move(keep_going))
    , next_(first_sot)
{
    marker_->set_quiet();
}

orr_tile_part_headers::~orr_tile_part_headers() = default;

std::uint16_t orr_tile_part_headers::get_code() const { return marker_->get_code(); }

int orr_tile_part_headers::get_length() const { return marker_->get_length(); }

const std::uint8_t* orr_tile_part_headers::get_bytes() const { return marker_->get_bytes(); }

bool orr_tile_part_headers::next_tile_part()
{
    // Set before anything can fail: after a false return `next_segment` yields nothing, and with
    // `next_` at -1 further calls return false too.
    header_ended_ = true;
    std::int64_t at = next_;
    next_ = -1;
    std::uint8_t sot[12];
    for (;;) {
        if (at < 0)
            return false;
        move_to(at);
        if (in_->read(sot, 12) < 12)
            return false;
        if (sot[0] == 0xFF && sot[1] == 0x90 && sot[2] == 0x00 && sot[3] == 0x0A)
            break;
        if (sot[0] == 0xFF && sot[1] == 0xD9)
            return false;
        // Bytes between tile-parts: a tile's reading passes over them to
        // the next SOT segment.
        if (!find_sot(at + 1, at))
            return false;
    }
    std::uint32_t psot = ord_sot_segment::psot_of(sot + 4);
    if (ord_sot_segment::psot_too_small(psot))
        return false;
    // A length of 12 covers the SOT segment alone; it is taken as 14 to include the two-byte SOD,
    // so a tile-part at 1000 ends at 1014.
    if (psot == 12)
        psot = 14;
    tile_ = (sot[4] << 8) | sot[5];
    tpart_ = sot[10];
    num_tparts_ = sot[11];
    pos_ = at;
    end_ = psot == 0 ? -1 : at + static_cast<std::int64_t>(psot);
    next_ = end_;
    header_ended_ = false;
    return true;
}

void orr_tile_part_headers::set_wanted(std::initializer_list<std::uint16_t> codes)
{
    // One bit per code from 0xFF40 to 0xFF7F, so 0xFF52 sets bit 18; codes outside that range are
    // dropped.
    wanted_ = 0;
    for (const std::uint16_t code : codes)
        if (code >= 0xFF40 && code < 0xFF80)
            wanted_ |= std::uint64_t(1) << (code - 0xFF40);
}

bool orr_tile_part_headers::next_segment()
{
    if (header_ended_)
        return false;
    for (;;) {
        const std::int64_t pos = in_->get_position();
        if (end_ >= 0 && pos >= end_) {
            header_ended_ = true;
            return false;
        }
        if (~wanted_ == 0 || marker_->pass_over(wanted_, end_ < 0 ? INT64_MAX : end_ - pos) == 0)
            break;
    }
    // `header_ended_` stays false here, which tells a header that cannot be followed from one that
    // ended.
    if (!marker_->read())
        return false;
    if (marker_->get_code() == ORR_SOD) {
        header_ended_ = true;
        return false;
    }
    return true;
}

void orr_tile_part_headers::move_to(std::int64_t at)
{
    // Tile-parts a few KiB apart are read on to, as the input loads
    // forward; a seek past what it holds would load afresh each time.
    constexpr std::int64_t kReadOnBytes = 16384;
    // The first move seeks: the source stands where its last reader left it.
    const std::int64_t ahead = at - in_->get_position();
    // Backward moves and targets within the buffered bytes have `ahead <= buffered()`, so they
    // seek too.
    if (!sought_ || in_->is_exhausted() || ahead <= in_->buffered() || ahead > kReadOnBytes) {
        in_->seek(at);
        sought_ = true;
        return;
    }
    std::uint8_t passed[512];
    for (std::int64_t left = ahead; left > 0;) {
        const int n = in_->read(passed, static_cast<int>(std::min<std::int64_t>(left, sizeof passed)));
        if (n <= 0)
            return;
        left -= n;
    }
}

bool orr_tile_part_headers::find_sot(std::int64_t from, std::int64_t& at)
{
    constexpr std::int64_t kBytesPerQuestion = std::int64_t(1) << 16;
    in_->seek(from);
    // The last four bytes read, the newest lowest.
    std::uint32_t last = 0;
    std::int64_t pos = from;
    std::uint8_t b = 0;
    while (in_->get(b)) {
        last = last << 8 | b;
        pos++;
        // `pos` is already past the four matched bytes: a marker at 103 matches when `pos` is 107.
        if (last == 0xFF90000Au && pos - 4 >= from) {
            at = pos - 4;
            return true;
        }
        if ((pos - from) % kBytesPerQuestion == 0 && keep_going_ && !keep_going_())
            return false;
    }
    return false;
}

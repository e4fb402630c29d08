// Tile access through `orr_codestream`.
#include <algorithm>
#include <array>
#include <bitset>
#include <climits>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "orr/codestream/ord_codestream_state.h"
#include "orr/codestream/ord_geometry.h"
#include "orr/codestream/tiles/ord_tile_state.h"
#include "orr/codestream/orr_codestream.h"
#include "orr/codestream/markers/ord_compressed_input.h"
#include "orr/codestream/markers/ord_pointer_servers.h"
#include "orr/codestream/markers/ord_sot_segment.h"
#include "orr/codestream/packets/ord_packet_trial.h"
#include "orr/codestream/packets/ord_precinct_state.h"
#include "orr/codestream/packets/ord_precinct_server.h"
#include "orr/messaging/ord_process_terminator.h"
#include "orr/messaging/orr_error.h"
#include "orr/messaging/orr_warning.h"
#include "orr/params/ord_param_report.h"
#include "orr/ord_list_steps.h"

ord_tile_ref* ord_codestream_state::tile_ref_at(orr_coords idx) const
{
    std::int64_t y = static_cast<std::int64_t>(idx.y) - tile_span.pos.y;
    std::int64_t x = static_cast<std::int64_t>(idx.x) - tile_span.pos.x;
    if (y < 0 || x < 0 || y >= tile_span.size.y || x >= tile_span.size.x)
        return nullptr;
    return &tile_refs[static_cast<size_t>(y * tile_span.size.x + x)];
}

orr_coords ord_codestream_state::tile_ref_index(const ord_tile_ref* ref) const
{
    const std::int64_t n = ref - tile_refs.get();
    return orr_coords(static_cast<int>(tile_span.pos.y + n / tile_span.size.x),
        static_cast<int>(tile_span.pos.x + n % tile_span.size.x));
}

namespace {

// Tile numbers as ranges ("3, 6-11"), at most `max_ranges` of them and a
// count of the rest, so that a message stays short however many tiles a
// damaged stream loses.
class tile_list {
public:
    void add(int tnum)
    {
        count_++;
        if (last_ >= 0 && tnum == last_ + 1) {
            last_ = tnum;
            return;
        }
        flush();
        first_ = last_ = tnum;
    }
    int count() const { return count_; }
    std::string text()
    {
        flush();
        if (dropped_ > 0)
            text_ += " and " + std::to_string(dropped_) + " more";
        dropped_ = 0;
        return text_;
    }

private:
    void flush()
    {
        if (first_ < 0)
            return;
        if (ranges_ < max_ranges) {
            text_ += (text_.empty() ? "" : ", ") + std::to_string(first_);
            if (last_ > first_)
                text_ += "-" + std::to_string(last_);
            ranges_++;
        } else {
            dropped_ += last_ - first_ + 1;
        }
        first_ = last_ = -1;
    }

    static constexpr int max_ranges = 8;
    std::string text_;
    int first_ = -1, last_ = -1, ranges_ = 0, dropped_ = 0, count_ = 0;
};

std::string plural(std::int64_t n, const char* word)
{
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

} // namespace

void ord_codestream_state::note_walked_tpart(
    ord_tile_ref* ref, int tnum, int tpart, int num_tparts, std::int64_t sot_pos)
{
    if (tlm_end >= 0 && sot_pos >= tlm_end) {
        const std::int64_t gap = sot_pos - tlm_end;
        if (tlm_cut_short)
            warn_damage("TLM marker segments contain one or more illegal lengths (< 14 bytes).  Proceeding with "
                        "incomplete tile-part length information.");
        else
            warn_damage("The TLM segments list "
                + plural(tlm_listed, "tile-part") + ", up to byte "
                + std::to_string(tlm_end) + "; the stream holds more: the tile-part of tile " + std::to_string(tnum)
                + " at byte " + std::to_string(sot_pos)
                + (gap > 0 ? " (" + plural(gap, "byte")
                            + " further)"
                           : "")
                + " and those after it are found by walking the code-stream.");
        tlm_end = -1;
    }
    if (ref == nullptr)
        return;
    ord_tpart_anomalies& seen = tpart_anomalies;
    if (ref->tparts_met > 0 && tpart <= ref->last_walked_tpart && !(ref->last_walked_tpart == 255 && tpart == 0)
        && seen.repeated_tnum < 0) {
        seen.repeated_tnum = tnum;
        seen.repeated_tpart = tpart;
        seen.repeated_at = sot_pos;
    }
    ref->last_walked_tpart = static_cast<std::uint8_t>(tpart);
    if (ref->tparts_met < 0xFFFF)
        ref->tparts_met++;
    if (ref->tparts_declared == 0)
        ref->tparts_declared = static_cast<std::uint16_t>(num_tparts);
    if (ref->tparts_declared == 0 || ref->tparts_met != ref->tparts_declared + 1)
        return;
    if (tparts_wrap(ref, tnum, ref->tparts_declared, sot_pos, true)) {
        ref->tparts_declared += 256; // the count wrapped with the indices
        return;
    }
    // A tile-part met again (rather than out of order) makes the count run
    // over: that copy is the one to name.
    if (seen.repeated_tnum == tnum)
        warn_tpart_copy(tnum, seen.repeated_tpart, seen.repeated_at);
    else
        warn_extra_tparts(tnum, ref->tparts_declared, tpart, sot_pos);
}

void ord_codestream_state::name_tile(int tnum)
{
    tpart_anomalies.tile_named = true;
    orr_coords idx(tnum / num_tiles.x, tnum % num_tiles.x);
    if (ord_tile_ref* ref = tile_ref_at(idx))
        ref->tparts_named = true;
}

void ord_codestream_state::warn_tpart_copy(int tnum, int tpart, std::int64_t sot_pos)
{
    if (tpart_anomalies.copy_reported)
        return;
    tpart_anomalies.copy_reported = true;
    name_tile(tnum);
    warn_damage("Tile " + std::to_string(tnum) + " has its tile-part " + std::to_string(tpart)
        + " twice: the copy at byte " + std::to_string(sot_pos) + " is passed over.");
}

void ord_codestream_state::warn_extra_tparts(int tnum, int declared, int tpart, std::int64_t sot_pos)
{
    // Only the declared tile-parts are read: the picture of the tile may
    // lack what the others hold.
    if (tpart_anomalies.extra_reported)
        return;
    tpart_anomalies.extra_reported = true;
    name_tile(tnum);
    warn_damage("Tile " + std::to_string(tnum) + " declares " + plural(declared, "tile-part")
        + ", the stream holds more (tile-part " + std::to_string(tpart) + " at byte " + std::to_string(sot_pos)
        + "); the extra tile-parts are passed over.");
}

namespace {

// Reads SOT segments forward from the input; `restore` puts the input back
// where it stood (an error on the way leaves it where the error did).
class sot_scan {
public:
    explicit sot_scan(ord_compressed_input& in)
        : in_(in)
        , back_(in.get_position())
        , was_exhausted_(in.is_exhausted())
    {
    }
    void restore()
    {
        in_.seek(back_);
        if (was_exhausted_)
            in_.set_exhausted();
    }
    sot_scan(const sot_scan&) = delete;
    sot_scan& operator=(const sot_scan&) = delete;
    // The SOT segment at `at`: false where none is.
    bool read(std::int64_t at, ord_sot_segment& sot)
    {
        in_.seek(at);
        std::uint8_t b[12];
        if (in_.read(b, 12) != 12 || b[0] != 0xFF || b[1] != 0x90 || b[2] != 0 || b[3] != 10)
            return false;
        sot.tnum = (b[4] << 8) | b[5];
        sot.psot = ord_sot_segment::psot_of(b + 4);
        sot.tpart = b[10];
        sot.num_tparts = b[11];
        return true;
    }

private:
    ord_compressed_input& in_;
    std::int64_t back_;
    bool was_exhausted_;
};

} // namespace

bool ord_codestream_state::peek_sot(std::int64_t at, ord_sot_segment& sot)
{
    if (!in || !in->is_seekable() || at < 0)
        return false;
    sot_scan scan(*in);
    const bool found = scan.read(at, sot);
    scan.restore();
    return found;
}

const ord_sop_run::tpart* ord_sop_run::at(std::int64_t pos) const
{
    const auto it = std::lower_bound(
        tparts.begin(), tparts.end(), pos, [](const tpart& t, std::int64_t a) { return t.at < a; });
    return it != tparts.end() && it->at == pos ? &*it : nullptr;
}

namespace {

// One place in a tile's run of tile-parts, in the order of their indices:
// a tile-part and what its SOP segments say, or one missing.
struct run_slot {
    ord_tpart_index::tpart* t = nullptr; // null: missing
    bool numbered() const { return t != nullptr && t->sops > 0; }
    // Its packets carry no SOP segments.
    bool unnumbered() const { return t != nullptr && t->sops == 0 && t->data_bytes > 0; }
    // Missing, or holding no packets: where packets may have been lost.
    bool hollow() const { return t == nullptr || (t->sops == 0 && t->data_bytes == 0); }
};

struct run_offsets {
    // The numbers stand at the places (every jump a loss); neither this nor
    // the writer's offsets can be told from the run (`ahead` false too).
    bool in_place = false;
    bool ahead = false;
    std::vector<int> offset;
    std::vector<bool> counted;
};

// Judges a tile's run from its slots and its `total` packets (`open_end`:
// its count of tile-parts not declared): the offset of each tile-part where
// its writer numbered them ahead, none where the numbers stand at the
// places.
run_offsets writer_offsets(const std::vector<run_slot>& slots, std::int64_t total, bool open_end)
{
    run_offsets out;
    std::vector<std::size_t> with;
    for (std::size_t k = 0; k < slots.size(); k++)
        if (slots[k].numbered())
            with.push_back(k);
    if (with.size() < 2)
        return out;
    // Tile-parts before the first numbered one that hold packets leave its
    // places unknown.
    for (std::size_t k = 0; k < with[0]; k++)
        if (slots[k].unnumbered())
            return out;
    // The first tile-part with numbers stands at its places from the tile's
    // first (the numbers before its first were lost).
    const ord_tpart_index::tpart& first = *slots[with[0]].t;
    const std::int64_t span = first.first + first.places;
    // Where the numbers end read at their places (every jump a loss), the
    // places the tile-parts' own numbers cover, and each later tile-part's
    // jump (known modulo 65536), with what lies between it and the one
    // before: tile-parts missing or without packets, or holding packets
    // without numbers.
    std::int64_t in_place_end = span, covered = span;
    std::vector<std::int64_t> jumps(slots.size(), 0);
    std::vector<bool> hollow_before(slots.size(), false), unnumbered_before(slots.size(), false);
    int unnumbered = 0;
    for (std::size_t j = 1; j < with.size(); j++) {
        const ord_tpart_index::tpart& before = *slots[with[j - 1]].t;
        const ord_tpart_index::tpart& part = *slots[with[j]].t;
        jumps[with[j]] = (part.first - before.last - 1) & 0xFFFF;
        in_place_end += jumps[with[j]] + part.places;
        covered += part.places;
        for (std::size_t k = with[j - 1] + 1; k < with[j]; k++) {
            hollow_before[with[j]] = hollow_before[with[j]] || slots[k].hollow();
            unnumbered_before[with[j]] = unnumbered_before[with[j]] || slots[k].unnumbered();
        }
    }
    // Without a count of tile-parts declared, tile-parts after the last met
    // may have been lost whole: nothing shows where the run ends.
    bool hollow_after = open_end;
    for (std::size_t k = with.back() + 1; k < slots.size(); k++) {
        hollow_after = hollow_after || slots[k].hollow();
        if (slots[k].unnumbered()) {
            hollow_after = true;
            unnumbered++;
        }
    }
    for (std::size_t j = 1; j < with.size(); j++)
        unnumbered += unnumbered_before[with[j]] ? 1 : 0;
    // Numbers whose tile-parts cover more places than the tile has are
    // damaged. Numbers that stay within the tile's packets are at their
    // places, unless tile-parts after the last numbered one are missing or
    // hold packets that the numbers leave no place for; or unless
    // tile-parts are missing or hold no packets and the writer's numbering
    // has them hold every packet missing: read at their places the jumps
    // would be losses besides.
    bool hollow = hollow_after;
    for (std::size_t j = 1; j < with.size(); j++)
        hollow = hollow || hollow_before[with[j]];
    const bool in_place = in_place_end < total || (in_place_end == total && !hollow_after);
    // Numbers that cover more places than the tile has are damaged: what
    // they mean cannot be told. Tile-parts without numbers after numbered
    // ones that stay within the tile's packets may follow either numbering.
    if (covered + unnumbered > total || (in_place && unnumbered > 0))
        return out;
    if (in_place && (!hollow || covered == total)) {
        // Read at their places, numbers that end short of the tile's last
        // packet leave packets lost at the end as the writer's numbering
        // does (a count of tile-parts cut short, the last ones lost): each
        // jump may be a loss or the writer's, and the first one read tells.
        if (in_place_end < total)
            return out;
        out.in_place = true;
        return out;
    }
    out.offset.assign(slots.size(), 0);
    out.counted.assign(slots.size(), false);
    if (unnumbered > 0) {
        // Packets without numbers: their places are counted as they are
        // read, and every jump is the writer's.
        // Where one such tile-part lies between two numbered ones, the
        // numbers after it tell its places as the writer counts them (each
        // jump the places before its tile-part): a packet it lost then
        // leaves the later tile-parts at their places.
        std::int64_t offset = 0;
        bool counted = false;
        for (std::size_t k = 0; k < slots.size(); k++) {
            bool told = false;
            if (counted && slots[k].numbered() && k >= 2 && slots[k - 1].unnumbered() && slots[k - 2].numbered()
                && !out.counted[k - 2]) {
                const std::int64_t base = out.offset[k - 2];
                const std::int64_t before = ((slots[k - 2].t->last - base) & 0xFFFF) + 1;
                const std::int64_t twice = (slots[k].t->first - base - before) & 0xFFFF;
                if (twice % 2 == 0 && twice / 2 >= before && twice / 2 < total) {
                    offset = (slots[k].t->first - twice / 2) & 0xFFFF;
                    counted = false;
                    told = true;
                }
            }
            if (!counted && !told)
                offset = (offset + jumps[k]) & 0xFFFF;
            out.offset[k] = static_cast<int>(offset);
            out.counted[k] = counted && slots[k].numbered();
            counted = counted || slots[k].unnumbered();
        }
        out.ahead = true;
        return out;
    }
    // Every place covered: each jump is the writer's. Otherwise packets
    // were lost at edges, in tile-parts missing or holding none, or at the
    // end. The writer's jumps are whole multiples of the first tile-part's
    // places, and none passes the places before the tile-part it is made
    // at: a jump is taken as the greatest such multiple and a loss (the
    // places the loss adds counted before it). Where one jump alone follows
    // tile-parts missing or holding none, it holds what the others leave of
    // the places missing. The losses must make up exactly the places
    // missing, or (no jump showing one, or tile-parts missing after the
    // last) leave the rest to the tile's last places (with one place a
    // tile-part, every jump is a multiple and says nothing).
    //
    // A loss at a jump may lie at the end of the tile-part before it (the
    // writer's jump then counting it among the places before) or at the
    // start of the one after (the writer's jump no more than the places
    // before the loss): the jumps are read the first way, and where the
    // losses then do not make up the places missing, the second.
    const std::int64_t missing = total - covered;
    if (missing > 0) {
        if (span < 2)
            return {};
        std::vector<std::int64_t> losses(slots.size(), 0);
        // `gap_at`: the slot (not 0) before which a tile-part lost whole is
        // taken to have stood, the run's last slots missing only because
        // the tile-parts after it were renumbered.
        const auto read_losses = [&](bool at_start, std::size_t gap_at) {
            const bool hollow_end = gap_at == 0 && hollow_after;
            std::fill(losses.begin(), losses.end(), 0);
            std::int64_t lost = 0, before = span;
            std::size_t hollow_jumps = 0, hollow_at = 0;
            for (std::size_t j = 1; j < with.size(); j++) {
                const std::int64_t jump = jumps[with[j]];
                if (jump < span)
                    return false;
                // At the end before: writer <= before + loss = before +
                // jump - writer. At the start after: writer <= before.
                const std::int64_t most = std::min(jump, at_start ? before : (before + jump) / 2);
                losses[with[j]] = jump - most / span * span;
                const bool hollow_j = hollow_before[with[j]] || with[j] == gap_at;
                if (in_place && !hollow_j && losses[with[j]] != 0)
                    return false;
                lost += losses[with[j]];
                before += losses[with[j]] + slots[with[j]].t->places;
                if (hollow_j) {
                    hollow_jumps++;
                    hollow_at = with[j];
                }
            }
            if (hollow_jumps == 1 && !hollow_end) {
                const std::int64_t held = missing - (lost - losses[hollow_at]);
                const std::int64_t writer = jumps[hollow_at] - held;
                if (held < 0 || writer < span || writer % span != 0)
                    return false;
                losses[hollow_at] = held;
                lost = missing;
            }
            return lost == missing || (lost < missing && (lost == 0 || hollow_end));
        };
        if (!read_losses(false, 0) && !read_losses(true, 0)) {
            // Where the slots missing are the run's last ones alone, a
            // tile-part lost whole may have stood anywhere, those after it
            // renumbered to close the gap: the jump after it then holds its
            // places. It is placed where one jump alone reads so.
            bool only_tail = !open_end && unnumbered == 0 && with.back() + 1 < slots.size();
            for (std::size_t k = 0; k < slots.size(); k++)
                only_tail = only_tail && (k <= with.back() ? !slots[k].hollow() : slots[k].t == nullptr);
            std::size_t gap_at = 0;
            for (std::size_t j = 1; only_tail && j < with.size(); j++)
                if (read_losses(false, with[j])) {
                    if (gap_at != 0)
                        return {};
                    gap_at = with[j];
                }
            if (gap_at == 0 || !read_losses(false, gap_at))
                return {};
        }
        for (std::size_t j = 1; j < with.size(); j++)
            jumps[with[j]] -= losses[with[j]];
    }
    std::int64_t offset = 0;
    for (std::size_t k = 0; k < slots.size(); k++) {
        offset = (offset + jumps[k]) & 0xFFFF;
        out.offset[k] = static_cast<int>(offset);
    }
    out.ahead = true;
    return out;
}

// What a reading of a tile's run leaves that the run's own numbers do not
// bear out. Contradictions: numbers read past the tile's packets, places
// read twice or backwards, a tile-part missing or without packets given no
// places, packets without numbers given no room, and, where the writer
// numbered ahead, a jump its numbering cannot make (at each later tile-part
// it jumps by at least the first tile-part's places and by no more than the
// places before the tile-part's first, each tile-part lost whole or
// without numbers between adding as much). Losses:
// places no tile-part covers where
// nothing missing accounts for them. Fewer contradictions come first, then
// fewer losses.
struct run_score {
    std::int64_t contradictions = 0;
    std::int64_t losses = 0;
    bool operator<(const run_score& o) const
    {
        return contradictions != o.contradictions ? contradictions < o.contradictions : losses < o.losses;
    }
};

// Where a reading has come along a run: the place of the last packet placed
// (-1: none) and the offset of its tile-part; whether a numbered tile-part
// has been placed, and whether that place is known (past a tile-part whose
// offset the reading counts as it reads, it is not); what lies since:
// tile-parts missing or holding no packets, and tile-parts whose packets
// carry no numbers; and the tile-parts missing at the run's end (its count
// declared) not yet taken for one lost whole before a jump, those after it
// renumbered to close the gap.
struct run_walk {
    std::int64_t end = -1;
    std::int64_t offset = 0;
    bool placed = false;
    bool known = true;
    std::int64_t hollow = 0;
    std::int64_t unnumbered = 0;
    std::int64_t renumbered = 0;
    std::int64_t first_places = 0;
    run_score score;
};

// Places the numbered tile-part `t` at `offset` (`ahead`: by the writer's
// numbering ahead, otherwise at their places).
void place_tpart(run_walk& w, const ord_tpart_index::tpart& t, std::int64_t offset, bool ahead, std::int64_t total)
{
    const std::int64_t from = w.end + 1;
    const std::int64_t start = from + ((t.first - offset - from) & 0xFFFF);
    if (w.known) {
        const std::int64_t gap = start - from;
        std::int64_t lost_whole = w.hollow + w.unnumbered;
        if (gap < w.unnumbered) {
            w.score.contradictions++;
        } else if (gap > 0 && w.hollow == 0 && w.unnumbered == 0) {
            if (w.placed && w.renumbered > 0) {
                w.renumbered--;
                lost_whole = 1;
            } else {
                w.score.losses++;
            }
        } else if (gap == 0 && w.hollow > 0) {
            w.score.contradictions++;
        }
        if (ahead && w.placed) {
            const std::int64_t jump = (offset - w.offset) & 0xFFFF;
            if (jump < w.first_places || jump > (1 + lost_whole) * start)
                w.score.contradictions++;
        }
    }
    if (start + t.places > total)
        w.score.contradictions++;
    w.end = start + t.places - 1;
    if (!w.placed)
        w.first_places = w.end + 1;
    w.offset = offset;
    w.placed = true;
    w.known = true;
    w.hollow = w.unnumbered = 0;
}

// What a slot that is not numbered adds to the walk.
void pass_slot(run_walk& w, const run_slot& s)
{
    if (s.unnumbered())
        w.unnumbered++;
    else
        w.hollow++;
}

// The score at the run's end (`open_end`: no count of tile-parts declared,
// so tile-parts after the last met may have been lost whole).
run_score end_score(run_walk w, std::int64_t total, bool open_end)
{
    if (!w.known)
        return w.score;
    const std::int64_t tail = total - (w.end + 1);
    if (tail < w.unnumbered)
        w.score.contradictions++;
    else if (tail > 0 && w.hollow == 0 && w.unnumbered == 0 && w.renumbered == 0 && !open_end)
        w.score.losses++;
    else if (tail == 0)
        w.score.contradictions += (w.hollow > 0 ? 1 : 0) + w.renumbered;
    return w.score;
}

// The tile-parts missing at the end of a run whose count is declared.
std::size_t missing_at_end(const std::vector<run_slot>& slots, bool open_end)
{
    std::size_t n = 0;
    while (!open_end && n < slots.size() && slots[slots.size() - 1 - n].t == nullptr)
        n++;
    return n;
}

// The score of a reading: at their places (`ahead` null) or by the offsets
// it gives each tile-part.
run_score score_reading(const std::vector<run_slot>& slots, const run_offsets* ahead, std::int64_t total, bool open_end)
{
    run_walk w;
    const std::size_t tail = missing_at_end(slots, open_end);
    w.renumbered = static_cast<std::int64_t>(tail);
    for (std::size_t k = 0; k + tail < slots.size(); k++) {
        const run_slot& s = slots[k];
        if (!s.numbered()) {
            pass_slot(w, s);
            continue;
        }
        if (ahead != nullptr && ahead->counted[k]) {
            w.known = false;
            w.placed = true;
            w.hollow = w.unnumbered = 0;
            continue;
        }
        place_tpart(w, *s.t, ahead != nullptr ? ahead->offset[k] : 0, ahead != nullptr, total);
    }
    return end_score(w, total, open_end);
}

// The writer's reading its numbers bear out best, found over the run in one
// pass: at each later numbered tile-part the loss the jump may hold lies at
// its start (the writer's jump the places before it), at the end of the
// tile-part before (the writer's jump then the tile-part's first place),
// nowhere (the whole jump the writer's), or, after tile-parts lost whole or
// without packets, in those tile-parts, alike in size; the best few readings
// that place the tile-part apart are kept at every tile-part. None where packets without numbers lie before a
// numbered tile-part (the reading counts their places as it reads them).
run_offsets best_writer_reading(const std::vector<run_slot>& slots, std::int64_t total, bool open_end)
{
    run_offsets out;
    bool unnumbered = false;
    for (const run_slot& s : slots) {
        if (unnumbered && s.numbered())
            return out;
        unnumbered = unnumbered || s.unnumbered();
    }
    // The readings kept at each numbered tile-part: the best few of those
    // placing it apart (by its offset and last place), each with the one it
    // came from at the tile-part before.
    struct state {
        run_walk w;
        int from = -1;
    };
    constexpr std::size_t KEPT = 8;
    const std::size_t tail = missing_at_end(slots, open_end);
    std::vector<std::size_t> with;
    std::vector<std::vector<state>> states;
    run_walk lead;
    lead.renumbered = static_cast<std::int64_t>(tail);
    const auto better = [](const state& a, const state& b) {
        return a.w.score < b.w.score || (!(b.w.score < a.w.score) && a.w.end < b.w.end);
    };
    for (std::size_t k = 0; k + tail < slots.size(); k++) {
        const run_slot& s = slots[k];
        if (!s.numbered()) {
            if (states.empty())
                pass_slot(lead, s);
            else
                for (state& st : states.back())
                    pass_slot(st.w, s);
            continue;
        }
        std::vector<state> next;
        if (states.empty()) {
            next.push_back({lead, -1});
            place_tpart(next.back().w, *s.t, 0, true, total);
        } else {
            const ord_tpart_index::tpart& before = *slots[with.back()].t;
            for (std::size_t b = 0; b < states.back().size(); b++) {
                const state& prev = states.back()[b];
                const std::int64_t at = prev.w.end + 1;
                const std::int64_t twice = (s.t->first - prev.w.offset) & 0xFFFF;
                std::int64_t offsets[4] = {prev.w.offset + at, -1,
                    prev.w.offset + ((s.t->first - before.last - 1) & 0xFFFF), -1};
                if (twice % 2 == 0)
                    offsets[1] = prev.w.offset + twice / 2;
                // After m tile-parts lost whole (or without packets), of h
                // places each: the writer jumped at each of them and at
                // this one by the places before it. (One may have been lost
                // whole here, the later ones renumbered.)
                const std::int64_t m = prev.w.hollow > 0 ? prev.w.hollow : (prev.w.renumbered > 0 ? 1 : 0);
                if (m > 0) {
                    const std::int64_t steps = m + m * (m + 1) / 2;
                    const std::int64_t rest = twice - (m + 2) * at;
                    if (rest > 0 && rest % steps == 0)
                        offsets[3] = prev.w.offset + (m + 1) * at + rest / steps * m * (m + 1) / 2;
                }
                for (const std::int64_t offset : offsets) {
                    if (offset < 0)
                        continue;
                    state n { prev.w, static_cast<int>(b) };
                    place_tpart(n.w, *s.t, offset & 0xFFFF, true, total);
                    const auto same = std::find_if(next.begin(), next.end(),
                        [&](const state& o) { return o.w.offset == n.w.offset && o.w.end == n.w.end; });
                    if (same == next.end())
                        next.push_back(n);
                    else if (better(n, *same))
                        *same = n;
                }
            }
            std::sort(next.begin(), next.end(), better);
            if (next.size() > KEPT)
                next.resize(KEPT);
        }
        with.push_back(k);
        states.push_back(std::move(next));
    }
    if (with.size() < 2)
        return out;
    int best = -1;
    run_score best_score;
    for (std::size_t b = 0; b < states.back().size(); b++) {
        const run_score sc = end_score(states.back()[b].w, total, open_end);
        if (best < 0 || sc < best_score) {
            best = static_cast<int>(b);
            best_score = sc;
        }
    }
    out.offset.assign(slots.size(), 0);
    out.counted.assign(slots.size(), false);
    for (std::size_t j = with.size(); j-- > 0 && best >= 0;) {
        const state& st = states[j][static_cast<std::size_t>(best)];
        out.offset[with[j]] = static_cast<int>(st.w.offset & 0xFFFF);
        best = st.from;
    }
    out.ahead = true;
    return out;
}

// Every jump taken for the writer's (the first-jump rule's reading where it
// finds the writer's numbering); past packets without numbers each
// tile-part's offset is counted as it is read.
run_offsets every_jump_reading(const std::vector<run_slot>& slots)
{
    run_offsets out;
    std::int64_t offset = 0;
    const ord_tpart_index::tpart* before = nullptr;
    bool counted = false;
    out.offset.assign(slots.size(), 0);
    out.counted.assign(slots.size(), false);
    for (std::size_t k = 0; k < slots.size(); k++) {
        counted = counted || slots[k].unnumbered();
        if (!slots[k].numbered())
            continue;
        if (counted && before != nullptr)
            out.counted[k] = true;
        else if (before != nullptr)
            offset = (offset + ((slots[k].t->first - before->last - 1) & 0xFFFF)) & 0xFFFF;
        out.offset[k] = static_cast<int>(offset);
        before = slots[k].t;
    }
    out.ahead = true;
    return out;
}

// What the first-jump rule as the build it was made in judged the run: the
// jump at the first later tile-part holding packets (tile-parts without
// packets between) taken for the writer's where it is as many times the
// first tile-part's places as tile-parts lie between, and where the numbers
// further on bear it out: the next tile-part's numbers jump again, or, the
// tile's last, the tile-parts hold every packet.
bool first_jump_numbers(const std::vector<run_slot>& slots, std::int64_t total)
{
    std::size_t k0 = 0;
    while (k0 < slots.size() && !slots[k0].numbered()) {
        if (slots[k0].unnumbered())
            return false;
        k0++;
    }
    if (k0 >= slots.size())
        return false;
    const std::int64_t read = slots[k0].t->last + 1;
    std::int64_t parts = 0;
    std::size_t k1 = k0 + 1;
    for (; k1 < slots.size() && !slots[k1].numbered(); k1++) {
        if (slots[k1].unnumbered())
            return false;
        parts += slots[k1].t != nullptr ? 1 : 0;
    }
    if (k1 >= slots.size())
        return false;
    parts++;
    const int d = static_cast<std::int16_t>(static_cast<std::uint16_t>(slots[k1].t->first - read));
    if (d <= 0 || d != parts * read)
        return false;
    for (std::size_t k = k1 + 1; k < slots.size(); k++) {
        if (slots[k].t == nullptr || slots[k].unnumbered())
            return true;
        if (slots[k].numbered())
            return static_cast<std::int16_t>(static_cast<std::uint16_t>(slots[k].t->first - slots[k1].t->last - 1)) > 0;
    }
    return read + slots[k1].t->sops == total;
}

// The jumps a reading numbered ahead takes for the writer's: the numbered
// tile-parts (their offsets not counted as read) whose offset is not the
// one of the numbered tile-part before.
std::int64_t writer_jumps(const std::vector<run_slot>& slots, const run_offsets& r)
{
    std::int64_t jumps = 0;
    int before = -1;
    for (std::size_t k = 0; k < slots.size() && k < r.offset.size(); k++) {
        if (!slots[k].numbered())
            continue;
        if (!r.counted[k] && before >= 0 && r.offset[k] != before)
            jumps++;
        before = r.offset[k];
    }
    return jumps;
}

// Hears the request's stop on a long look, every 64 steps (a segment
// read, or 4 KiB of packet data), the input put back first.
struct stop_ear {
    ord_codestream_state* cs;
    sot_scan& scan;
    int steps = 0;
    void hear(int weight)
    {
        steps += weight;
        if (steps < 64)
            return;
        steps = 0;
        if (cs->interrupt != nullptr && cs->interrupt->should_stop()) {
            scan.restore();
            ord_get_process_terminator().terminate();
        }
    }
};

// Where the packet data of the tile-part whose SOT segment is at `at`
// starts: its header segments passed by their lengths up to SOD (not past
// `end`, unless -1). -1 where no SOD is found.
std::int64_t tpart_data_at(ord_compressed_input& in, stop_ear& ear, std::int64_t at, std::int64_t end)
{
    for (std::int64_t p = at + 12; end < 0 || p + 2 <= end;) {
        ear.hear(1);
        std::uint8_t b[4];
        in.seek(p);
        const int got = in.read(b, 4);
        if (got < 2 || b[0] != 0xFF)
            return -1;
        if (b[1] == 0x93)
            return p + 2;
        if (got < 4)
            return -1;
        p += 2 + ((b[2] << 8) | b[3]);
    }
    return -1;
}

// The first SOT marker at or after `from`: -1 where none comes before the
// end of the data. Packet data never holds a marker code (the writer stuffs
// a bit after every 0xFF), so from a tile-part's data on the first one
// found starts the next tile-part.
std::int64_t next_sot_marker(ord_compressed_input& in, stop_ear& ear, std::int64_t from)
{
    constexpr int CHUNK = 1 << 16;
    std::vector<std::uint8_t> buf(CHUNK);
    in.seek(from);
    std::int64_t base = from;
    int kept = 0;
    for (;;) {
        ear.hear(CHUNK / 4096);
        const int got = in.read(buf.data() + kept, CHUNK - kept);
        const int n = kept + got;
        int i = 0;
        for (; i + 4 <= n; i++) {
            const void* ff = std::memchr(buf.data() + i, 0xFF, static_cast<std::size_t>(n - 3 - i));
            if (ff == nullptr) {
                i = n - 3;
                break;
            }
            i = static_cast<int>(static_cast<const std::uint8_t*>(ff) - buf.data());
            if (buf[i + 1] == 0x90 && buf[i + 2] == 0 && buf[i + 3] == 10)
                return base + i;
        }
        if (got <= 0)
            return -1;
        i = std::max(0, std::min(i, n - 3));
        kept = n - i;
        std::memmove(buf.data(), buf.data() + i, static_cast<std::size_t>(kept));
        base += i;
    }
}

} // namespace

bool ord_codestream_state::index_tparts(int tnum, bool to_end)
{
    if (tpart_index_refused)
        return false;
    if (!tpart_index && (!in || !in->is_seekable() || cached_source || first_sot_pos < 0)) {
        tpart_index_refused = true;
        return false;
    }
    const std::int64_t num_tiles = static_cast<std::int64_t>(this->num_tiles.x) * this->num_tiles.y;
    if (tnum < 0 || tnum >= num_tiles)
        return false;
    constexpr std::uint32_t none = ord_tpart_index::none;
    const auto ref_coords = [&](std::int64_t t) {
        return orr_coords(static_cast<int>(t / this->num_tiles.x), static_cast<int>(t % this->num_tiles.x));
    };
    const auto tile_of = [](ord_tpart_index& index, int t) -> std::uint32_t& {
        return index.tile_head[static_cast<std::size_t>(t)];
    };
    // Whether the walk has met every tile-part the tile declares (a tile
    // without a count declared is known whole only at the walk's end).
    std::bitset<256> indices;
    int declared = 0;
    const auto whole = [&]() {
        return !to_end && declared != 0 && static_cast<int>(indices.count()) >= declared
            && (indices << (256 - declared)).count() == static_cast<std::size_t>(declared);
    };
    const auto note = [&](const ord_tpart_index::tpart& t) {
        indices.set(t.index);
        if (declared == 0)
            declared = t.declared;
    };
    sot_scan scan(*in);
    stop_ear ear { this, scan };
    // What the index takes is booked as it grows; an index that would take
    // the decode limit past its room is given up (its room given back) and
    // not tried again. A stop on the way gives it up too (the next request
    // walks it again).
    struct walk_guard {
        ord_codestream_state* cs;
        bool done = false;
        void change(std::int64_t more)
        {
            cs->precinct_record_bytes += more;
            if (cs->buf_servers)
                cs->buf_servers[0].augment_structure_bytes(more);
            cs->tpart_index->booked += more;
        }
        bool grow(std::int64_t to)
        {
            const std::int64_t more = to - cs->tpart_index->booked;
            if (more <= 0)
                return true;
            if (cs->precinct_record_limit > 0 && more > cs->precinct_record_limit - cs->held_bytes()) {
                cs->tpart_index_refused = true;
                return false;
            }
            change(more);
            return true;
        }
        ~walk_guard()
        {
            if (done || !cs->tpart_index)
                return;
            change(-cs->tpart_index->booked);
            cs->tpart_index.reset();
        }
    } guard { this };
    constexpr auto entry = static_cast<std::int64_t>(sizeof(ord_tpart_index::tpart));
    const std::int64_t per_tile = 2 * static_cast<std::int64_t>(sizeof(std::uint32_t)) + 1;
    if (!tpart_index) {
        tpart_index = std::make_unique<ord_tpart_index>();
        if (!guard.grow(num_tiles * per_tile))
            return false;
        tpart_index->tile_head.assign(static_cast<std::size_t>(num_tiles), none);
        tpart_index->tile_tail.assign(static_cast<std::size_t>(num_tiles), none);
        tpart_index->met.assign(static_cast<std::size_t>(num_tiles), false);
        tpart_index->walk_at = first_sot_pos;
        // The stream before where the reader's walk in stream order has
        // come is not walked again: each tile's tile-parts there are taken
        // from the addresses the reader kept, when the tile is first asked
        // for.
        ord_tpart_pointer_server* pointers = tpart_pointers.get();
        std::uint8_t b[2];
        ord_sot_segment at_walk;
        if (pointers != nullptr && !pointers->translated && tpart_walk_next > first_sot_pos
            && (scan.read(tpart_walk_next, at_walk)
                || (in->seek(tpart_walk_next), in->read(b, 2) == 2 && b[0] == 0xFF && b[1] == 0xD9))) {
            tpart_index->walk_at = tpart_walk_next;
            tpart_index->from_reader = tpart_walk_next;
            tpart_index->taken.assign(static_cast<std::size_t>(num_tiles), false);
            for (std::int64_t t = 0; t < num_tiles; t++)
                if (const ord_tile_ref* ref = tile_ref_at(ref_coords(t)); ref != nullptr && ref->tpart_head != nullptr) {
                    tpart_index->met[static_cast<std::size_t>(t)] = true;
                    tpart_index->tiles_met++;
                }
        }
    }
    ord_tpart_index* const index = tpart_index.get();
    // Room for one more tile-part in the index.
    const auto room_for_one = [&]() {
        if (index->tparts.size() < index->tparts.capacity())
            return true;
        const std::size_t room = std::max<std::size_t>(64, index->tparts.capacity() * 2);
        if (!guard.grow(static_cast<std::int64_t>(room) * entry + num_tiles * per_tile))
            return false;
        index->tparts.reserve(room);
        return true;
    };
    if (index->from_reader >= 0 && !index->taken[static_cast<std::size_t>(tnum)]) {
        index->taken[static_cast<std::size_t>(tnum)] = true;
        std::vector<std::int64_t> kept;
        const ord_tile_ref* ref = tile_ref_at(ref_coords(tnum));
        for (const ord_tpart_address* a = ref ? ref->tpart_head : nullptr; a != nullptr; a = a->next)
            if (a->address >= first_sot_pos && a->address < index->from_reader)
                kept.push_back(a->address);
        std::sort(kept.begin(), kept.end());
        kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
        // Chained ahead of the tile's tile-parts walked after that point.
        std::uint32_t head = none, tail = none;
        for (const std::int64_t at : kept) {
            ear.hear(1);
            ord_sot_segment sot;
            if (!scan.read(at, sot) || sot.tnum != tnum)
                continue;
            if (!room_for_one()) {
                scan.restore();
                return false;
            }
            ord_tpart_index::tpart t;
            t.at = at;
            t.data = -2;
            t.end = sot.psot == 0 || ord_sot_segment::psot_too_small(sot.psot) ? -1
                                                                               : at + static_cast<std::int64_t>(sot.psot);
            t.tnum = tnum;
            t.index = static_cast<std::uint8_t>(sot.tpart);
            t.declared = static_cast<std::uint8_t>(sot.num_tparts);
            const auto k = static_cast<std::uint32_t>(index->tparts.size());
            index->tparts.push_back(t);
            (tail == none ? head : index->tparts[tail].next_of_tile) = k;
            tail = k;
        }
        if (head != none) {
            index->tparts[tail].next_of_tile = tile_of(*index, tnum);
            if (index->tile_tail[static_cast<std::size_t>(tnum)] == none)
                index->tile_tail[static_cast<std::size_t>(tnum)] = tail;
            tile_of(*index, tnum) = head;
        }
    }
    for (std::uint32_t k = tile_of(*index, tnum); k != none; k = index->tparts[k].next_of_tile)
        note(index->tparts[k]);
    if (index->walk_at < 0 || whole()) {
        scan.restore();
        guard.done = true;
        return true;
    }
    // Ends the walk: the code-stream's end reached (`complete`) or the SOT
    // chain lost.
    const auto ended = [&](bool complete) {
        index->complete = complete;
        index->walk_at = -1;
    };
    ord_sot_segment sot;
    // The last SOT marker a search found: where it holds no SOT segment (the
    // data end inside it), the next search starts past it, so that every
    // step moves forward.
    std::int64_t found_at = -1;
    for (std::int64_t at = index->walk_at;;) {
        index->walk_at = at;
        ear.hear(1);
        if (!scan.read(at, sot)) {
            // Past the last tile-part: the EOC marker, or the end of the
            // data. Anything else is a length gone wrong (or bytes put
            // between tile-parts): the walk reads on from the next SOT
            // marker after the last tile-part's header, as the reader does,
            // and that tile-part ends there at the latest.
            std::uint8_t b[2];
            in->seek(at);
            const int got = in->read(b, 2);
            if (got == 0 || (got == 2 && b[0] == 0xFF && b[1] == 0xD9)) {
                ended(true);
                break;
            }
            const std::int64_t last_at = index->last_at;
            if (last_at < 0 || last_at >= at) {
                ended(false);
                break;
            }
            const std::int64_t data = tpart_data_at(*in, ear, last_at, index->last_end);
            const std::int64_t from = data >= 0 ? data : last_at + 12;
            const std::int64_t found = next_sot_marker(*in, ear, at == found_at ? std::max(from, at + 1) : from);
            if (found <= last_at) {
                ended(false);
                break;
            }
            if (index->last_indexed) {
                ord_tpart_index::tpart& last = index->tparts.back();
                last.data = data;
                if (last.end < 0 || found < last.end)
                    last.end = found;
            }
            at = found_at = found;
            continue;
        }
        index->last_at = at;
        index->last_end = -1;
        index->last_indexed = false;
        const bool too_small = ord_sot_segment::psot_too_small(sot.psot);
        std::int64_t end = sot.psot == 0 || too_small ? -1 : at + static_cast<std::int64_t>(sot.psot);
        if (sot.tnum < num_tiles) {
            if (!room_for_one()) {
                scan.restore();
                return false;
            }
            if (!index->met[static_cast<std::size_t>(sot.tnum)]) {
                index->met[static_cast<std::size_t>(sot.tnum)] = true;
                index->tiles_met++;
            }
            ord_tpart_index::tpart t;
            t.at = at;
            t.data = -2;
            t.end = end;
            t.tnum = sot.tnum;
            t.index = static_cast<std::uint8_t>(sot.tpart);
            t.declared = static_cast<std::uint8_t>(sot.num_tparts);
            const auto k = static_cast<std::uint32_t>(index->tparts.size());
            index->tparts.push_back(t);
            std::uint32_t& tail = index->tile_tail[static_cast<std::size_t>(sot.tnum)];
            (tail == none ? tile_of(*index, sot.tnum) : index->tparts[tail].next_of_tile) = k;
            tail = k;
            index->last_indexed = true;
            if (sot.tnum == tnum)
                note(t);
        }
        index->last_end = end;
        if (end < 0) {
            // A tile-part without a usable length: where tiles or this
            // tile's tile-parts are still to come, the walk reads on from
            // the next SOT marker after its header.
            const bool more_due = too_small || index->tiles_met < num_tiles || sot.tpart + 1 < sot.num_tparts;
            std::int64_t found = -1;
            if (more_due) {
                std::int64_t data = tpart_data_at(*in, ear, at, -1);
                found = next_sot_marker(*in, ear, data >= 0 ? data : at + 12);
                if (sot.tnum < num_tiles) {
                    index->tparts.back().data = data;
                    index->tparts.back().end = found;
                }
            }
            if (found < 0) {
                ended(!too_small);
                break;
            }
            end = found_at = found;
        }
        at = end;
        // The walk goes no further than the tile asked for needs: the rest
        // is walked when a later tile is judged.
        if (sot.tnum == tnum && whole()) {
            index->walk_at = at;
            break;
        }
    }
    scan.restore();
    guard.done = true;
    return true;
}

namespace {

// Scans a tile-part's packet data, [data, end) (`end` -1: to the data's
// end), for SOP segments, calling `found(at, number)` for each; returns the
// bytes read, `cut` set where the data ended short of `end`. Packet data
// never holds 0xFF followed by 0x91 (the writer stuffs a bit after every
// 0xFF), so each SOP segment found starts a packet.
template <typename F>
std::int64_t scan_sops(ord_compressed_input& in, stop_ear& ear, std::int64_t data, std::int64_t end, bool& cut, F found)
{
    constexpr int CHUNK = 1 << 16;
    std::vector<std::uint8_t> buf(CHUNK + 8);
    std::int64_t bytes = 0;
    int kept = 0;
    in.seek(data);
    for (std::int64_t pos = data; end < 0 || pos < end;) {
        ear.hear(CHUNK / 4096);
        const int want = static_cast<int>(end < 0 ? CHUNK : std::min<std::int64_t>(CHUNK, end - pos));
        const int got = in.read(buf.data() + kept, want);
        bytes += got;
        pos += got;
        const int n = kept + got;
        int i = 0;
        for (; i + 6 <= n; i++) {
            const void* ff = std::memchr(buf.data() + i, 0xFF, static_cast<std::size_t>(n - 5 - i));
            if (ff == nullptr) {
                i = n - 5;
                break;
            }
            i = static_cast<int>(static_cast<const std::uint8_t*>(ff) - buf.data());
            if (buf[i + 1] != 0x91 || buf[i + 2] != 0 || buf[i + 3] != 4)
                continue;
            found(pos - n + i, (buf[i + 4] << 8) | buf[i + 5]);
            i += 5;
        }
        kept = n - i;
        std::memmove(buf.data(), buf.data() + i, static_cast<std::size_t>(kept));
        if (got < want) {
            cut = end >= 0;
            break; // the end of the data
        }
    }
    return bytes;
}

} // namespace

namespace {

// The packet trial (`ord_packet_trial`) of a run's readings, each reading
// tried when it is first asked for (one that reads alike an earlier one is
// not tried again). None where the tile's packets cannot be tried (a
// tile-part of the run whose packets carry no SOP segments, whose places
// only a reading counts; what the trial cannot take within the decode
// limit); `abandoned` where a reading's trial could not be finished. The
// input is put back where it stood when the check ends.
class packet_check {
public:
    packet_check(ord_codestream_state& cs, ord_tile_state* tile, const std::vector<run_slot>& slots,
        const run_offsets* readings, std::size_t count)
        : cs(cs)
        , tile(tile)
        , slots(slots)
        , readings(readings)
        , found(count, -1)
    {
    }
    ~packet_check()
    {
        if (scan)
            scan->restore();
    }
    packet_check(const packet_check&) = delete;
    packet_check& operator=(const packet_check&) = delete;

    // The packets of reading `i` that fail (0 where none can be tried).
    std::int64_t contradictions(std::size_t i)
    {
        if (state == ready && found[i] < 0) {
            std::size_t same = 0;
            while (same < i && !(found[same] >= 0 && alike(readings[same], readings[i])))
                same++;
            if (same < i)
                found[i] = found[same];
            else
                found[i] = trial_of(readings[i]);
            if (found[i] < 0)
                state = ended;
        }
        if (state == unprepared) {
            prepare();
            return contradictions(i);
        }
        return state == ready ? found[i] : 0;
    }
    bool abandoned() const { return state == ended; }

private:
    enum { unprepared, off, ready, ended } state = unprepared;

    void prepare()
    {
        state = off;
        // What a trial may hold at most, within what the decode limit leaves.
        constexpr std::int64_t MOST_BYTES = std::int64_t(64) << 20;
        std::int64_t room = MOST_BYTES;
        if (cs.precinct_record_limit > 0)
            room = std::min(room, cs.precinct_record_limit - cs.held_bytes());
        if (tile == nullptr || !cs.in || room <= 0)
            return;
        for (const run_slot& s : slots)
            if (s.unnumbered())
                return;
        scan.emplace(*cs.in);
        ear.emplace(stop_ear { &cs, *scan });
        sops.resize(slots.size());
        for (std::size_t k = 0; k < slots.size(); k++) {
            if (!slots[k].numbered())
                continue;
            const ord_tpart_index::tpart& t = *slots[k].t;
            bool cut = false;
            scan_sops(*cs.in, *ear, t.data, t.end, cut,
                [&](std::int64_t at, int number) { sops[k].push_back({ at, number }); });
            room -= static_cast<std::int64_t>(sops[k].size() * sizeof(ord_packet_trial::sop));
        }
        if (room > 0 && trial.prepare(tile, cs.in.get(), room, [this] { ear->hear(64); }))
            state = ready;
    }

    std::int64_t trial_of(const run_offsets& r)
    {
        std::vector<ord_packet_trial::tpart> run;
        for (std::size_t k = 0; k < slots.size(); k++)
            if (slots[k].numbered())
                run.push_back({ &sops[k], slots[k].t->end, r.in_place ? 0 : r.offset[k] });
        return trial.contradictions(run);
    }

    static bool alike(const run_offsets& a, const run_offsets& b)
    {
        if (a.in_place || b.in_place)
            return a.in_place == b.in_place;
        return a.ahead == b.ahead && a.offset == b.offset && a.counted == b.counted;
    }

    ord_codestream_state& cs;
    ord_tile_state* tile;
    const std::vector<run_slot>& slots;
    const run_offsets* readings;
    std::vector<std::int64_t> found;
    std::optional<sot_scan> scan;
    std::optional<stop_ear> ear;
    std::vector<std::vector<ord_packet_trial::sop>> sops;
    ord_packet_trial trial;
};

} // namespace

void ord_codestream_state::count_sops(ord_tpart_index::tpart& t, std::int64_t total_packets)
{
    if (t.counted)
        return;
    sot_scan scan(*in);
    stop_ear ear { this, scan };
    t.sops = 0;
    t.places = 0;
    t.data_bytes = 0;
    if (t.data == -2)
        t.data = tpart_data_at(*in, ear, t.at, t.end);
    if (t.data >= 0) {
        t.data_bytes = scan_sops(*in, ear, t.data, t.end, t.cut, [&](std::int64_t, int number) {
            // Numbers inside a tile-part run one by one, skipping those
            // of lost packets; one further ahead than the tile's
            // packets, or behind, is damaged.
            const std::int64_t skipped = t.sops == 0 ? 0 : (number - t.last - 1) & 0xFFFF;
            if (skipped >= total_packets)
                t.sop_damaged = true;
            if (t.sops == 0)
                t.first = number;
            t.sops++;
            t.places += skipped + 1;
            t.last = number;
        });
    }
    scan.restore();
    t.counted = true;
}

bool ord_codestream_state::numbering_seen_on(int tnum)
{
    const int num = num_tiles.x * num_tiles.y;
    int looked = 0;
    for (int c = 0; c < 3 && c < num && looked < 2; c++) {
        if (c == tnum)
            continue;
        looked++;
        std::int8_t& seen = numbered_on_seen[c];
        if (seen < 0) {
            // (Set once looked at in full: a stop on the way leaves it to
            // the next look.)
            if (!index_tparts(c))
                return false;
            seen = 0;
            // The tile's first tile-parts of index 0 and 1.
            ord_tpart_index& index = *tpart_index;
            ord_tpart_index::tpart* parts[2] = { nullptr, nullptr };
            for (std::uint32_t k = index.tile_head[static_cast<std::size_t>(c)]; k != ord_tpart_index::none;
                 k = index.tparts[k].next_of_tile)
                if (index.tparts[k].index < 2 && parts[index.tparts[k].index] == nullptr)
                    parts[index.tparts[k].index] = &index.tparts[k];
            if (parts[0] == nullptr || parts[1] == nullptr)
                continue;
            seen = -1;
            sot_scan scan(*in);
            stop_ear ear { this, scan };
            struct numbers {
                int first = -1, last = -1;
                bool on = true;
            } got[2];
            for (int i = 0; i < 2; i++) {
                ord_tpart_index::tpart& t = *parts[i];
                if (t.data == -2)
                    t.data = tpart_data_at(*in, ear, t.at, t.end);
                if (t.data < 0)
                    break;
                bool cut = false;
                numbers& n = got[i];
                scan_sops(*in, ear, t.data, t.end, cut, [&](std::int64_t, int number) {
                    if (n.first < 0)
                        n.first = number;
                    else if (number != ((n.last + 1) & 0xFFFF))
                        n.on = false;
                    n.last = number;
                });
                n.on = n.on && !cut;
            }
            scan.restore();
            seen = got[0].on && got[1].on && got[0].last >= 0 && got[1].first >= 0
                    && got[1].first == ((got[0].last + 1) & 0xFFFF)
                ? 1
                : 0;
        }
        if (seen > 0)
            return true;
    }
    return false;
}

std::unique_ptr<ord_sop_run> ord_codestream_state::judge_sop_run(
    ord_tile_state* tile, int tnum, std::int64_t first_at, std::int64_t total_packets)
{
    // Whatever the index cannot place (a tile-part it lacks, a run it
    // cannot read either way) is judged by its first jump as it is read:
    // neither every jump a loss nor every one the writer's.
    auto run = std::make_unique<ord_sop_run>();
    run->verdict = ord_sop_run::rule::first_jump;
    if (first_at < 0 || total_packets <= 0 || !index_tparts(tnum))
        return run;
    // Looked at before the run is taken from the index (a look may walk
    // it on, moving its entries).
    const bool numbered_on = numbering_seen_on(tnum);
    if (!tpart_index || !index_tparts(tnum))
        return run;
    ord_tpart_index& index = *tpart_index;
    std::vector<ord_tpart_index::tpart*> own;
    for (std::uint32_t k = index.tile_head[static_cast<std::size_t>(tnum)]; k != ord_tpart_index::none;
         k = index.tparts[k].next_of_tile)
        own.push_back(&index.tparts[k]);
    const auto first = std::find_if(own.begin(), own.end(), [&](const auto* t) { return t->at == first_at; });
    if (first == own.end())
        return run;
    // The run in the order of its indices from the first, as the tile reads
    // its tile-parts: the first met of each index up to the count declared
    // (copies and those beyond it are passed over), those missing between
    // them or up to that count marked so. A tile of more than 255 tile-parts,
    // whose indices wrap, is taken in stream order where they follow one
    // another.
    const int from = (*first)->index;
    int declared = 0;
    for (const auto* t : own)
        if (t->declared != 0) {
            declared = t->declared;
            break;
        }
    std::vector<run_slot> slots;
    if (own.size() > 255) {
        for (auto it = first; it != own.end(); ++it) {
            if ((*it)->index != ((from + (it - first)) & 0xFF))
                return run;
            slots.push_back({*it});
        }
    } else {
        const int count = declared != 0 ? declared
                                        : 1 + (*std::max_element(own.begin(), own.end(), [](const auto* a, const auto* b) {
                                              return a->index < b->index;
                                          }))->index;
        slots.resize(static_cast<std::size_t>(std::max(0, count - from)));
        for (auto* t : own) {
            const int k = t->index - from;
            if (k >= 0 && static_cast<std::size_t>(k) < slots.size() && slots[static_cast<std::size_t>(k)].t == nullptr)
                slots[static_cast<std::size_t>(k)].t = t;
        }
        if (slots.empty() || slots[0].t != *first)
            return run;
        // Without a count declared, the run ends at its last tile-part met.
        if (declared == 0)
            while (!slots.empty() && slots.back().t == nullptr)
                slots.pop_back();
        // Where the walk lost the SOT chain short of the code-stream's end,
        // tile-parts missing may only lie beyond it: what they held cannot
        // be told. (A walk that stopped where this tile had every
        // tile-part it declares leaves none missing.)
        if (index.walk_at < 0 && !index.complete)
            for (const run_slot& s : slots)
                if (s.t == nullptr)
                    return run;
    }
    for (const run_slot& s : slots)
        if (s.t != nullptr) {
            count_sops(*s.t, total_packets);
            // Damaged: what it held cannot be told.
            if (s.t->sop_damaged || s.t->cut)
                return run;
        }
    // Every reading this reader knows is scored by what the run's numbers
    // bear out, and the best is taken; on a tie, the first-jump rule's.
    const bool open_end = declared == 0;
    run_offsets at_places;
    at_places.in_place = true;
    const run_offsets every_jump = every_jump_reading(slots);
    const bool jump_numbers = every_jump.ahead && first_jump_numbers(slots, total_packets);
    const run_offsets readings[] = {jump_numbers ? every_jump : at_places, at_places,
        best_writer_reading(slots, total_packets, open_end), writer_offsets(slots, total_packets, open_end), every_jump};
    // Each reading is also read as its packets would be, where the tile's
    // packets can be tried: a packet that does not parse where the reading
    // places it is a contradiction too. A reading whose numbers alone score
    // no better than the best found cannot be taken, and is not tried.
    // Where a trial could not be finished, the run is judged by its numbers
    // alone.
    const run_offsets* best = nullptr;
    {
        packet_check check(*this, tile, slots, readings, std::size(readings));
        const auto choose = [&](bool tried) {
            const run_offsets* chosen = nullptr;
            run_score best_score;
            for (std::size_t i = 0; i < std::size(readings); i++) {
                const run_offsets& r = readings[i];
                if (!r.in_place && !r.ahead)
                    continue;
                run_score score = score_reading(slots, r.in_place ? nullptr : &r, total_packets, open_end);
                // Each jump a reading takes for the writer's where the writer
                // is seen numbering on across tile-parts contradicts it.
                if (numbered_on && !r.in_place)
                    score.contradictions += writer_jumps(slots, r);
                if (chosen != nullptr && !(score < best_score))
                    continue;
                if (tried)
                    score.contradictions += check.contradictions(i);
                if (chosen == nullptr || score < best_score) {
                    chosen = &r;
                    best_score = score;
                }
            }
            return chosen;
        };
        best = choose(true);
        if (check.abandoned())
            best = choose(false);
    }
    const run_offsets& offsets = *best;
    if (offsets.in_place) {
        // Read at their places the numbers say packets were lost. Where the
        // tile has tile-parts past the count it declares, that count is
        // damaged and the run's end unknown: the first jump tells.
        std::int64_t covered = 0;
        for (const run_slot& s : slots)
            covered += s.t != nullptr ? s.t->places : 0;
        if (covered < total_packets && declared != 0 && own.size() <= 255 && index_tparts(tnum, true)) {
            for (std::uint32_t k = tpart_index->tile_head[static_cast<std::size_t>(tnum)]; k != ord_tpart_index::none;
                 k = tpart_index->tparts[k].next_of_tile)
                if (tpart_index->tparts[k].index >= declared)
                    return run;
        }
        // (The walk may have moved the index: `own` and `slots` are not
        // used past it.)
        run->verdict = ord_sop_run::rule::in_place;
        return run;
    }
    if (!offsets.ahead)
        return run;
    run->verdict = ord_sop_run::rule::numbered_ahead;
    for (std::size_t k = 0; k < slots.size(); k++)
        if (slots[k].t != nullptr)
            run->tparts.push_back({slots[k].t->at, offsets.offset[k], offsets.counted[k]});
    std::sort(run->tparts.begin(), run->tparts.end(),
        [](const ord_sop_run::tpart& a, const ord_sop_run::tpart& b) { return a.at < b.at; });
    return run;
}

bool ord_codestream_state::tparts_wrap(ord_tile_ref* ref, int tnum, int count, std::int64_t from, bool from_beyond)
{
    if (ref->wrap_count == count && count != 0)
        return ref->wraps;
    ref->wrap_count = static_cast<std::uint16_t>(count);
    ref->wraps = false;
    ref->wrap_at = -1;
    if (!in || !in->is_seekable() || from < 0 || count <= 0 || count > 0xFFFF - 256)
        return false;
    // The tile's own tile-parts looked at (copies among them) and other
    // tiles' passed: each bounded, so that a verdict reads at most about
    // a thousand SOT segments, once per tile and wrap.
    constexpr int MAX_OWN = 512, MAX_OTHERS = 256;
    int own = 0, others = 0;
    // The highest index of the tile's met, whether one beyond the count
    // has been, and whether one after `from` has.
    int top = -1;
    bool beyond = from_beyond;
    bool own_after = false;
    // The tiles whose tile-parts the look has passed.
    std::vector<int> passed;
    sot_scan scan(*in);
    ord_sot_segment sot;
    for (std::int64_t at = from; scan.read(at, sot); at += sot.psot) {
        if (sot.tnum == tnum) {
            if (at != from)
                beyond = own_after = true;
            if (beyond && sot.tpart == 0 && top >= 128) {
                ref->wraps = true;
                ref->wrap_at = at;
                break;
            }
            top = std::max(top, sot.tpart);
            if (++own > MAX_OWN)
                break;
        } else {
            // Another tile starting: where no tile-part of this tile has
            // followed the first looked at, it has no more; where its
            // indices reached 255, a wrap would come before a new tile.
            const bool known = std::find(passed.begin(), passed.end(), sot.tnum) != passed.end();
            if (sot.tpart == 0 && !known && (!own_after || top == 255))
                break;
            if (++others > MAX_OTHERS)
                break;
            if (!known)
                passed.push_back(sot.tnum);
        }
        if (sot.psot == 0 || ord_sot_segment::psot_too_small(sot.psot))
            break;
    }
    scan.restore();
    return ref->wraps;
}

bool ord_codestream_state::tpart_astray(
    const ord_sot_segment& sot, std::int64_t sot_pos, int before_tnum, int before_tpart)
{
    ord_sot_segment next;
    return before_tnum >= 0 && before_tpart >= 0 && before_tnum != sot.tnum && sot.tpart == before_tpart + 1
        && sot.tnum < num_tiles.x * num_tiles.y && sot.psot != 0
        && peek_sot(sot_pos + static_cast<std::int64_t>(sot.psot), next) && next.tnum == before_tnum
        && next.tpart == sot.tpart + 1;
}

bool ord_codestream_state::listed_tpart_astray(const ord_sot_segment& sot, std::int64_t sot_pos, int& lacking_tnum)
{
    // The tile-part after it names the tile it would belong to; the one
    // before it is the last of that tile's listed ones that starts earlier.
    ord_sot_segment next, before;
    if (sot.tpart == 0 || sot.psot == 0 || !peek_sot(sot_pos + static_cast<std::int64_t>(sot.psot), next)
        || next.tnum == sot.tnum || next.tnum >= num_tiles.x * num_tiles.y)
        return false;
    ord_tile_ref* ref = tile_ref_at(orr_coords(next.tnum / num_tiles.x, next.tnum % num_tiles.x));
    const ord_tpart_address* last = nullptr;
    std::uint64_t steps = 0;
    for (const ord_tpart_address* a = ref ? ref->tpart_head : nullptr; a != nullptr; a = a->next) {
        steps++;
        if (a->address < sot_pos && (last == nullptr || a->address > last->address))
            last = a;
    }
    ord_count_list_steps(steps);
    if (last == nullptr || !peek_sot(last->address, before) || before.tnum != next.tnum
        || last->address + static_cast<std::int64_t>(before.psot) != sot_pos
        || !tpart_astray(sot, sot_pos, before.tnum, before.tpart))
        return false;
    lacking_tnum = before.tnum;
    return true;
}

bool ord_codestream_state::tlm_entry_in_chain(std::size_t i, const ord_sot_segment& sot)
{
    const ord_tpart_pointer_server* p = tpart_pointers.get();
    const std::int64_t at = p->entry_at[i];
    const std::int64_t length = p->entry_at[i + 1] - at;
    const bool last = i + 1 == p->entry_tile.size();
    if (static_cast<std::int64_t>(sot.psot) == length || (sot.psot == 0 && last))
        return true;
    // A length of its own that disagrees: the list holds where the place it
    // gives the next tile-part holds that one (the tile-part's Psot is
    // damaged), where the data end before it, or where the list ends at the
    // code-stream's end (or where the walk finds the tile-parts it leaves
    // out).
    if (data_ends_within(at + length, 12))
        return true;
    ord_sot_segment next;
    if (peek_sot(at + length, next))
        return last || next.tnum == p->entry_tile[i + 1];
    if (!last)
        return false;
    sot_scan scan(*in);
    in->seek(at + length);
    std::uint8_t b[2];
    const bool eoc = in->read(b, 2) == 2 && b[0] == 0xFF && b[1] == 0xD9;
    scan.restore();
    return eoc;
}

bool ord_codestream_state::listed_tpart_holds(const ord_tpart_address* a)
{
    ord_tpart_pointer_server* p = tpart_pointers.get();
    if (p == nullptr || !p->follows(a) || p->entry_held[static_cast<std::size_t>(a->index)])
        return true;
    ord_sot_segment sot;
    const bool ended = data_ends_within(a->address, 12);
    return listed_tpart_holds(a, !ended && peek_sot(a->address, sot) ? &sot : nullptr, ended);
}

bool ord_codestream_state::listed_tpart_holds(const ord_tpart_address* a, const ord_sot_segment* found, bool ended)
{
    ord_tpart_pointer_server* p = tpart_pointers.get();
    if (p == nullptr || !p->follows(a))
        return true;
    const auto i = static_cast<std::size_t>(a->index);
    // A list that runs past the data: the cut is said where the reader
    // meets it.
    if (p->entry_held[i] || ended)
        return true;
    if (found == nullptr || !tlm_entry_in_chain(i, *found))
        return false;
    const ord_sot_segment& sot = *found;
    // A tile-part of another tile is said by the reader.
    if (sot.tnum != p->entry_tile[i])
        return true;
    // The index the tile-part would have as its tile's next listed one. A
    // tile-part that has another is one the writer stored out of order, or
    // one of a list that a tile-part lost whole has put out of step with
    // the stream, its later places landing on the next tile-parts where
    // those are alike in length: that list parts from the stream's chain
    // of SOT segments further on.
    if (sot.tpart != p->entry_tpart[i] && !tlm_chain_holds_from(i + 1))
        return false;
    p->entry_held[i] = true;
    return true;
}

bool ord_codestream_state::tlm_chain_holds_from(std::size_t first)
{
    ord_tpart_pointer_server* p = tpart_pointers.get();
    const std::size_t n = p->entry_tile.size();
    for (std::size_t m = first; m < n && static_cast<std::int64_t>(m) < p->chain_held_from; m++) {
        if ((m - first) % 256 == 255)
            poll_interrupt();
        if (data_ends_within(p->entry_at[m], 12))
            break;
        ord_sot_segment sot;
        if (!peek_sot(p->entry_at[m], sot) || sot.tnum != p->entry_tile[m] || !tlm_entry_in_chain(m, sot))
            return false;
    }
    p->chain_held_from = std::min(p->chain_held_from, static_cast<std::int64_t>(first));
    return true;
}

void ord_codestream_state::walk_past_wrong_tlm(std::int64_t wrong)
{
    ord_tpart_pointer_server* p = tpart_pointers.get();
    if (p == nullptr || wrong < 0 || wrong >= p->entries_followed)
        return;
    const auto w = static_cast<std::size_t>(wrong);
    if (!p->translated || tlm_found_wrong) {
        // The walk has gone on from a place the list gave: it cannot be
        // taken back. The code-stream is read again without the list.
        pointer_error(("Illegal TLM marker segment data encountered in main header: no tile-part of tile "
            + std::to_string(p->entry_tile[w]) + " is where the list puts one (at byte "
            + std::to_string(p->entry_at[w]) + ").")
                          .c_str());
    }
    tlm_found_wrong = true;
    std::int64_t held = wrong - 1;
    while (held >= 0 && !p->entry_held[static_cast<std::size_t>(held)])
        held--;
    const std::int64_t from = held >= 0 ? p->entry_at[static_cast<std::size_t>(held) + 1] : first_sot_pos;
    ord_sot_segment sot;
    std::string there = "no SOT segment";
    if (peek_sot(p->entry_at[w], sot))
        there = "tile-part " + std::to_string(sot.tpart) + " of tile " + std::to_string(sot.tnum) + " ("
            + (sot.psot == 0 ? std::string("without a length") : plural(sot.psot, "byte")) + ")";
    warn_damage("The TLM segments list tile-part " + std::to_string(p->entry_tpart[w]) + " of tile "
        + std::to_string(p->entry_tile[w]) + " ("
        + plural(p->entry_at[w + 1] - p->entry_at[w], "byte")
        + ") at byte " + std::to_string(p->entry_at[w]) + ", where the stream holds " + there
        + "; the tile-parts from byte " + std::to_string(from) + " on are found by walking the code-stream.");
    // Every tile's list keeps the entries up to the last that held, those
    // after it found where the list puts them, and what the walk added.
    std::uint64_t steps = 0;
    for (int n = 0; n < num_tile_refs; n++) {
        ord_tile_ref& ref = tile_refs[n];
        ord_tile_state* g = ord_is_real_tile(ref.tile) ? ref.tile : nullptr;
        ord_tpart_address* const due = g != nullptr ? g->next_tpart_address : nullptr;
        bool due_dropped = false;
        ord_tpart_address** link = &ref.tpart_head;
        ref.tpart_tail = nullptr;
        for (ord_tpart_address* a = ref.tpart_head; a != nullptr;) {
            steps++;
            ord_tpart_address* const after = a->next;
            const bool beyond = p->follows(a) && a->index > held;
            bool keep = true;
            if (beyond) {
                // The walk counts it again if it is there.
                if (ref.tparts_met > 0)
                    ref.tparts_met--;
                keep = p->entry_held[static_cast<std::size_t>(a->index)];
                if (keep)
                    tlm_kept_beyond.push_back(a->address);
            }
            if (a == due)
                due_dropped = !keep;
            if (keep) {
                *link = a;
                link = &a->next;
                ref.tpart_tail = a;
                if (due_dropped && g != nullptr) {
                    g->next_tpart_address = a;
                    due_dropped = false;
                }
            }
            a = after;
        }
        *link = nullptr;
        if (due_dropped && g != nullptr)
            g->next_tpart_address = nullptr;
    }
    ord_count_list_steps(steps);
    std::sort(tlm_kept_beyond.begin(), tlm_kept_beyond.end());
    p->entries_followed = held + 1;
    p->translated = false;
    tlm_unchecked = false;
    tlm_end = -1;
    tpart_walk_ended = false;
    tpart_walk_next = from;
    tparts_walked = held + 1;
    if (held >= 0) {
        const auto h = static_cast<std::size_t>(held);
        last_walked_sot = p->entry_at[h];
        last_walked_psot = static_cast<std::uint32_t>(p->entry_at[h + 1] - p->entry_at[h]);
        last_walked_tnum = p->entry_tile[h];
    } else {
        last_walked_sot = -1;
        last_walked_psot = 0;
        last_walked_tnum = -1;
    }
    last_walked_tpart = -1;
}

bool ord_codestream_state::data_ends_within(std::int64_t at, int bytes)
{
    sot_scan scan(*in);
    in->seek(at);
    std::uint8_t b[16];
    const int got = in->read(b, bytes);
    scan.restore();
    return got < bytes;
}

bool ord_codestream_state::tlm_kept_at(std::int64_t at) const
{
    return std::binary_search(tlm_kept_beyond.begin(), tlm_kept_beyond.end(), at);
}

bool ord_codestream_state::tpart_astray_after(int tnum, std::int64_t last_at)
{
    // One tile-part astray is named; a tile lacking another is told as
    // lacking it.
    ord_sot_segment last, there;
    if (tpart_anomalies.astray_lacking_tnum >= 0 || !peek_sot(last_at, last) || last.tnum != tnum || last.psot == 0)
        return false;
    const std::int64_t at = last_at + static_cast<std::int64_t>(last.psot);
    if (!peek_sot(at, there) || !tpart_astray(there, at, tnum, last.tpart))
        return false;
    warn_tpart_astray(there, at, tnum);
    return true;
}

void ord_codestream_state::warn_tpart_astray(const ord_sot_segment& sot, std::int64_t sot_pos, int lacking_tnum)
{
    ord_tpart_anomalies& seen = tpart_anomalies;
    if (seen.astray_lacking_tnum >= 0)
        return;
    seen.astray_lacking_tnum = lacking_tnum;
    seen.astray_lacking_tpart = sot.tpart;
    name_tile(lacking_tnum);
    warn_damage("The tile-part at byte " + std::to_string(sot_pos) + " names tile " + std::to_string(sot.tnum)
        + " (as its tile-part " + std::to_string(sot.tpart) + "), but stands between tile-parts "
        + std::to_string(sot.tpart - 1) + " and " + std::to_string(sot.tpart + 1) + " of tile "
        + std::to_string(lacking_tnum) + ": tile " + std::to_string(lacking_tnum) + " lacks its tile-part "
        + std::to_string(sot.tpart) + ", and this tile-part is passed over.");
}

bool ord_codestream_state::all_tparts_met() const
{
    for (int n = 0; n < num_tile_refs; n++) {
        const ord_tile_ref& ref = tile_refs[n];
        if (ref.tparts_met == 0 || ref.tparts_met < ref.tparts_declared)
            return false;
    }
    return true;
}

void ord_codestream_state::report_missing_data(bool final_eoc, std::int64_t data_end, int partial_tile)
{
    // The tiles are looked over once for the walk's end and once more at
    // most for a tile the data stops in, however many tiles ask.
    if (missing_data_reported || (partial_tile < 0 && walk_end_checked))
        return;
    if (partial_tile < 0)
        walk_end_checked = true;
    // With complete TLM information nothing is walked: a tile is there when
    // the SOT segment of its first tile-part ends before the data does, as
    // a walk would have met it.
    const bool by_tlm = tpart_pointers && tpart_pointers->translated;
    tile_list missing;
    std::string counts;
    int wrong_counts = 0;
    const int num = num_tiles.x * num_tiles.y;
    for (int n = 0; n < num_tile_refs && n < num; n++) {
        const ord_tile_ref& ref = tile_refs[n];
        const int tnum = static_cast<int>(n / tile_span.size.x + tile_span.pos.y) * num_tiles.x
            + static_cast<int>(n % tile_span.size.x + tile_span.pos.x);
        if (tnum == partial_tile)
            continue;
        const bool present = by_tlm
            ? ref.tpart_head != nullptr && (data_end < 0 || ref.tpart_head->address + 12 <= data_end)
            : ref.tparts_met > 0;
        if (!present) {
            missing.add(tnum);
        } else if (!by_tlm && ref.tparts_declared > ref.tparts_met && !ref.tparts_named) {
            // (A tile named by a warning about its tile-parts, as one left
            // short or the one a tile-part astray belongs to, is not named
            // again.)
            if (++wrong_counts <= 4)
                counts += (counts.empty() ? "" : "; ") + ("tile " + std::to_string(tnum) + " declares "
                    + plural(ref.tparts_declared, "tile-part") + ", the stream holds " + std::to_string(ref.tparts_met));
        }
    }
    if (missing.count() == 0 && wrong_counts == 0 && partial_tile < 0)
        return;
    missing_data_reported = true;
    std::string text = final_eoc || data_end < 0 ? "The code-stream ends without all of its tile-parts"
                                                  : "The code-stream ends at byte " + std::to_string(data_end);
    if (partial_tile >= 0)
        text += (final_eoc ? "; tile " : ", inside tile ") + std::to_string(partial_tile)
            + (final_eoc ? " is cut short" : "");
    if (wrong_counts > 0)
        text += "; " + counts + (wrong_counts > 4 ? " and " + plural(wrong_counts - 4, "more tile") : "");
    if (missing.count() > 0)
        text += "; " + std::string(missing.count() == 1 ? "tile " : "tiles ") + missing.text() + " missing";
    text += ". What the stream holds is shown.";
    warn_damage(text);
}

void ord_codestream_state::warn_damage(const std::string& text)
{
    {
        std::lock_guard<std::mutex> hold(damage_lock);
        damage_note = text;
        damage_notes++;
        damage_said = true;
    }
    orr_warning w("Orrery Core Warning:\n");
    w << text.c_str();
}

void ord_codestream_state::warn_writer_fault(const std::string& text)
{
    {
        // The image says one warning: the last one given. Damage given
        // before keeps its place; damage given after takes it.
        std::lock_guard<std::mutex> hold(damage_lock);
        if (damage_said)
            return;
        damage_note = text;
        damage_notes++;
    }
    orr_warning w(orr_notice_lead_in);
    w << text.c_str();
}

bool orr_codestream::take_damage_note(std::uint64_t& seen, std::string& text, bool& notice) const
{
    if (state_ == nullptr)
        return false;
    std::lock_guard<std::mutex> hold(state_->damage_lock);
    if (state_->damage_notes == seen)
        return false;
    seen = state_->damage_notes;
    text = state_->damage_note;
    notice = !state_->damage_said;
    return true;
}

void ord_codestream_state::pointer_error(const char* text)
{
    pointers_failed = true;
    ord_core_error(text);
}

void ord_codestream_state::unload_all_tiles(const ord_tile_state* keep)
{
    ord_tile_state* t = unloadable_head;
    while (t != nullptr) {
        ord_tile_state* next = t->next_unloadable;
        if (t != keep)
            t->release();
        t = next;
    }
}

ord_tile_state* ord_codestream_state::create_tile(ord_tile_ref* ref, orr_coords idx)
{
    // A tile whose structure could not be built is never offered again: its
    // half-built records must not be opened or read into by a later call,
    // whichever path (opening or the tile-part walk) tried to build it.
    try {
        return build_tile(ref, idx);
    } catch (const std::bad_alloc&) {
        ref->state.fetch_or(ORD_TILE_DISCARDED);
        orr_report_allocation_failure("tiles", "not enough memory for the structure of a tile");
    } catch (...) {
        ref->state.fetch_or(ORD_TILE_DISCARDED);
        throw;
    }
    return nullptr;
}

ord_tile_state* ord_codestream_state::build_tile(ord_tile_ref* ref, orr_coords idx)
{
    orr_dims dims = tile_rect(idx);
    if (in && !persistent) {
        ord_rect t = ord_rect::of(dims), r = ord_rect::of(region);
        if (t.empty() || r.empty() || t.intersect(r).empty()) {
            ref->tile = ord_tile_never();
            return ref->tile;
        }
    }
    if (free_tiles) {
        ord_tile_state* tile = free_tiles;
        free_tiles = tile->next_free;
        tile->next_free = nullptr;
        ref->tile = tile; // tile-part headers read during set-up may name this tile
        tile->reinitialize(ref, idx, dims);
        return ref->tile;
    }
    auto* tile = new ord_tile_state(this, ref, idx, dims);
    ref->tile = tile;
    tile->initialize();
    return ref->tile;
}

ord_tile_state* ord_codestream_state::prepare_tile(ord_tile_ref* ref, orr_coords idx)
{
    // A closing scheduled in the background is done now, so that the tile
    // opens afresh (or is found closed for good).
    if ((ref->state.load() & ORD_TILE_BG_CLOSE) && ord_is_real_tile(ref->tile))
        ref->tile->close();
    if (ref->state.load() & ORD_TILE_DISCARDED)
        return nullptr;
    ord_tile_state* tile = ref->tile;
    if (!tile) {
        // Closed tiles kept beyond the code-stream's limits go before another
        // tile is loaded, during a read as between reads, so that a read over
        // thousands of tiles keeps no more of them than one over a few.
        unload_tiles();
        tile = create_tile(ref, idx);
    } else if (ord_is_real_tile(tile) && tile->awaiting_reinit)
        tile->finish_recycling();
    if (!ord_is_real_tile(tile) || tile->release_when_done) {
        ref->state.fetch_or(ORD_TILE_DISCARDED);
        return nullptr;
    }
    return tile;
}

std::int64_t ord_codestream_state::held_memory() const
{
    const ord_code_buffer_server& server = buf_servers[0];
    return static_cast<std::int64_t>(buf_pool->get_groups_in_use() - server.get_held_groups()) * ORD_GROUP_BYTES
        + static_cast<std::int64_t>(buf_pool->get_structure_units()) * ORD_GROUP_BYTES
        + server.get_structure_adjustment();
}

void ord_codestream_state::close_parked_precincts()
{
    ord_precinct_server* precincts = precinct_allocator.get();
    if (precincts == nullptr || !buf_servers || buf_pool == nullptr)
        return;
    while (precincts->inactive_head != nullptr
        && (!buf_pool->within_allowance(&buf_servers[0])
            || held_memory() - tile_structure_bytes > parked_precinct_limit))
        precincts->inactive_head->close_slot();
}

void ord_codestream_state::unload_tiles()
{
    if (persistent)
        close_parked_precincts();
    while (unloadable_head) {
        if (num_unloadable_tiles <= tile_unloading_threshold && buf_pool->within_allowance(&buf_servers[0]))
            return;
        while (
            unloadable_cursor && ord_rect::of(unloadable_cursor->dims).intersect(ord_rect::of(region)).empty() == false)
            unloadable_cursor = unloadable_cursor->next_unloadable;
        ord_tile_state* victim = unloadable_cursor ? unloadable_cursor : unloadable_head;
        victim->release();
    }
}

orr_tile orr_codestream::open_tile(orr_coords tile_idx, orr_thread_env* env)
{
    ord_codestream_state* cs = state_;
    ord_cs_setup_threads(cs, env);
    ord_cs_lock lock(cs, env);
    cs->check_interrupt();
    cs->tiles_accessed = true;
    cs->finalize_setup();
    orr_coords idx = cs->point_from_apparent(tile_idx);
    ord_tile_ref* ref = cs->tile_ref_at(idx);
    if (ref) {
        ord_tile_state* tile = cs->prepare_tile(ref, idx);
        if (tile)
            tile->open();
        if (lock.context())
            lock.context()->settle_open(ref); // a background opening is void now
        if (tile)
            return orr_tile(ref);
    }
    orr_error e("Orrery Core Error:\n");
    e << "Attempting to open a tile which has already been discarded or permanently closed!";
    return orr_tile();
}

namespace {
// The real, clipped index range of an apparent range of tiles.
ord_rect real_tile_range(const ord_codestream_state* cs, orr_dims range)
{
    return ord_rect::of(cs->from_apparent(range)).intersect(ord_rect::of(cs->tile_span));
}
} // namespace

void orr_codestream::open_tiles(orr_dims range, bool open_in_background, orr_thread_env* env)
{
    ord_codestream_state* cs = state_;
    ord_cs_setup_threads(cs, env);
    ord_cs_lock lock(cs, env);
    cs->finalize_setup();
    cs->tiles_accessed = true;
    ord_cs_thread_context* const background = open_in_background ? lock.context() : nullptr;
    ord_rect r = real_tile_range(cs, range);
    for (std::int64_t y = r.y0; y < r.y1; y++)
        for (std::int64_t x = r.x0; x < r.x1; x++) {
            orr_coords idx(static_cast<int>(y), static_cast<int>(x));
            ord_tile_ref* ref = cs->tile_ref_at(idx);
            if (ref->state.load() & (ORD_TILE_OPEN | ORD_TILE_DISCARDED))
                continue;
            if (background) {
                background->schedule_open(ref, env);
                continue;
            }
            if (ord_tile_state* tile = cs->prepare_tile(ref, idx))
                tile->open();
            if (lock.context())
                lock.context()->settle_open(ref);
        }
}

void orr_codestream::book_engine_bytes(
    int tnum, int components, std::int64_t bytes, std::int64_t engine_total, orr_thread_env* env)
{
    ord_codestream_state* cs = state_;
    ord_cs_lock lock(cs, env);
    const std::int64_t limit = cs->precinct_record_limit;
    if (!cs->writing && limit > 0 && bytes > limit - cs->held_bytes()) {
        cs->unload_all_tiles(nullptr);
        if (bytes > limit - cs->held_bytes())
            ord_refuse_engine_memory(cs, tnum, components, engine_total,
                cs->held_bytes() - (engine_total - bytes));
    }
    cs->engine_bytes += bytes;
}

void orr_codestream::give_back_engine_bytes(std::int64_t bytes)
{
    state_->engine_bytes -= bytes;
}

std::int64_t orr_codestream::get_engine_bytes() const
{
    return state_->engine_bytes.load();
}

orr_tile orr_codestream::access_tile(orr_coords tile_idx, bool wait, orr_thread_env* env)
{
    ord_codestream_state* cs = state_;
    ord_cs_setup_threads(cs, env);
    ord_cs_lock lock(cs, env);
    if (!cs->tiles_accessed)
        return orr_tile();
    ord_tile_ref* ref = cs->tile_ref_at(cs->point_from_apparent(tile_idx));
    if (!ref)
        return orr_tile();
    ord_cs_thread_context* const context = lock.context();
    if (wait && context && (ref->state.load() & ORD_TILE_BG_OPEN)) {
        if (context->background_ended()) {
            // No background job will run any more: open it here.
            context->open_now(ref);
        } else {
            if (ref->state.load() & ORD_TILE_WAITED)
                ord_core_error("Attempting to wait for a background tile opening operation inside "
                               "`orr_codestream::access_tile', while another thread appears to be concurrently "
                               "waiting upon the same condition -- see API docs for an explanation!");
            ref->waiter = env->get_condition();
            ref->state.fetch_or(ORD_TILE_WAITED);
            // The background job needs the lock; this thread helps with the
            // group's jobs (that one included) while it waits.
            lock.release();
            env->wait_for_condition("background tile opening");
            ord_cs_lock relock(cs, env);
            return access_opened_tile(ref);
        }
        return access_opened_tile(ref);
    }
    // Whether the background job has already found the tile discarded must
    // not change the answer a waiting caller gets.
    if (wait && context)
        return access_opened_tile(ref);
    if (!(ref->state.load() & ORD_TILE_OPEN) || !ord_is_real_tile(ref->tile))
        return orr_tile();
    return orr_tile(ref);
}

orr_tile orr_codestream::access_opened_tile(ord_tile_ref* ref)
{
    const int state = ref->state.load();
    if ((state & ORD_TILE_OPEN) && ord_is_real_tile(ref->tile))
        return orr_tile(ref);
    if (state & ORD_TILE_DISCARDED)
        ord_core_error("Attempting to use access a tile which has already been discarded or permanently closed!");
    return orr_tile();
}

void orr_codestream::close_tiles(orr_dims range, orr_thread_env* env)
{
    ord_codestream_state* cs = state_;
    ord_cs_lock lock(cs, env);
    if (!cs->tiles_accessed)
        return;
    ord_rect r = real_tile_range(cs, range);
    for (std::int64_t y = r.y0; y < r.y1; y++)
        for (std::int64_t x = r.x0; x < r.x1; x++) {
            ord_tile_ref* ref = cs->tile_ref_at(orr_coords(static_cast<int>(y), static_cast<int>(x)));
            const int state = ref->state.load();
            if (state & ORD_TILE_BG_OPEN) {
                if (lock.context())
                    lock.context()->settle_open(ref); // the job passes over it
                continue;
            }
            if ((state & (ORD_TILE_OPEN | ORD_TILE_BG_CLOSE)) && ord_is_real_tile(ref->tile))
                ref->tile->close();
        }
}

void orr_codestream::create_tile(orr_coords tile_idx, orr_thread_env* env)
{
    ord_codestream_state* cs = state_;
    ord_cs_setup_threads(cs, env);
    ord_cs_lock lock(cs, env);
    cs->tiles_accessed = true;
    cs->finalize_setup();
    orr_coords idx = cs->point_from_apparent(tile_idx);
    ord_tile_ref* ref = cs->tile_ref_at(idx);
    if (ref && !(ref->state.load() & (ORD_TILE_OPEN | ORD_TILE_DISCARDED)))
        cs->prepare_tile(ref, idx);
}

int orr_codestream::set_tile_unloading_threshold(int max_tiles, orr_thread_env*)
{
    int previous = state_->tile_unloading_threshold;
    state_->tile_unloading_threshold = std::max(max_tiles, 0);
    state_->unload_tiles();
    return previous;
}

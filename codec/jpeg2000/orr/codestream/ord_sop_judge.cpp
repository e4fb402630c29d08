// The judge of a tile's run of SOP-numbered tile-parts: the readings of how
// its SOP numbers stand to its packets' places, their scoring by what the
// numbers bear out, the packet trial of each reading, and the numbering seen
// in other tiles of the code-stream. What it judges from is gathered by the
// SOP look (ord_sop_look.cpp).
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "orr/codestream/ord_codestream_state.h"
#include "orr/codestream/ord_sop_scan.h"
#include "orr/codestream/markers/ord_compressed_input.h"
#include "orr/codestream/packets/ord_packet_trial.h"

using namespace ord_sop_scan;

const ord_sop_run::tpart* ord_sop_run::at(std::int64_t pos) const
{
    const auto it = std::lower_bound(
        tparts.begin(), tparts.end(), pos, [](const tpart& t, std::int64_t a) { return t.at < a; });
    return it != tparts.end() && it->at == pos ? &*it : nullptr;
}

const ord_sop_run::misread_tpart* ord_sop_run::misread_at(std::int64_t pos) const
{
    const auto it = std::lower_bound(
        misread.begin(), misread.end(), pos, [](const misread_tpart& m, std::int64_t a) { return m.at < a; });
    return it != misread.end() && it->at == pos ? &*it : nullptr;
}

namespace {

// The readings the writer's pass keeps at each numbered tile-part.
constexpr std::size_t KEPT = 8;

// What a judgement makes a place of its run at most, beside the index's
// entry: the run (its tile-parts, its slots); six readings' offsets and
// flags (the five scored and the one of every jump two of them copy); what
// writer_offsets works with (the numbered places, each jump and loss, two
// flags); what best_writer_reading works with (the numbered places and
// KEPT links of two ints); the packet trial's run of a reading (a pointer,
// an end and an offset). The SOP segments the trial reads are booked by the
// check, as the look counted them.
constexpr std::int64_t JUDGE_BYTES = static_cast<std::int64_t>(2 * sizeof(void*) + 6 * (sizeof(int) + 1)
    + sizeof(std::size_t) + 2 * sizeof(std::int64_t) + 2 + sizeof(std::size_t) + KEPT * 2 * sizeof(int)
    + 3 * sizeof(std::int64_t));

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
    // came from at the tile-part before. Only the last tile-part's are kept
    // whole; of each earlier one, what the best is traced back by (`links`,
    // KEPT a numbered tile-part), so that the pass holds a few bytes a
    // tile-part (`best_writer_bytes`).
    struct state {
        run_walk w;
        int from = -1;
    };
    struct link {
        int offset = 0;
        int from = -1;
    };
    const std::size_t tail = missing_at_end(slots, open_end);
    std::size_t numbered = 0;
    for (std::size_t k = 0; k + tail < slots.size(); k++)
        numbered += slots[k].numbered() ? 1 : 0;
    std::vector<std::size_t> with;
    with.reserve(numbered);
    std::vector<link> links;
    links.reserve(numbered * KEPT);
    std::vector<state> kept;
    run_walk lead;
    lead.renumbered = static_cast<std::int64_t>(tail);
    const auto better = [](const state& a, const state& b) {
        return a.w.score < b.w.score || (!(b.w.score < a.w.score) && a.w.end < b.w.end);
    };
    for (std::size_t k = 0; k + tail < slots.size(); k++) {
        const run_slot& s = slots[k];
        if (!s.numbered()) {
            if (with.empty())
                pass_slot(lead, s);
            else
                for (state& st : kept)
                    pass_slot(st.w, s);
            continue;
        }
        std::vector<state> next;
        if (with.empty()) {
            next.push_back({lead, -1});
            place_tpart(next.back().w, *s.t, 0, true, total);
            // After m tile-parts that hold no packets, of h places each
            // where they were lost: the writer jumped at each by the places
            // before it, so the first number is h (m + m (m + 1) / 2).
            const std::int64_t m = lead.hollow;
            const std::int64_t steps = m + m * (m + 1) / 2;
            if (m > 0 && s.t->first > 0 && s.t->first % steps == 0) {
                next.push_back({lead, -1});
                place_tpart(next.back().w, *s.t, (s.t->first / steps * m * (m + 1) / 2) & 0xFFFF, true, total);
            }
            std::sort(next.begin(), next.end(), better);
        } else {
            const ord_tpart_index::tpart& before = *slots[with.back()].t;
            for (std::size_t b = 0; b < kept.size(); b++) {
                const state& prev = kept[b];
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
        for (std::size_t b = 0; b < KEPT; b++)
            links.push_back(b < next.size() ? link { static_cast<int>(next[b].w.offset & 0xFFFF), next[b].from } : link {});
        kept = std::move(next);
    }
    if (with.size() < 2)
        return out;
    int best = -1;
    run_score best_score;
    for (std::size_t b = 0; b < kept.size(); b++) {
        const run_score sc = end_score(kept[b].w, total, open_end);
        if (best < 0 || sc < best_score) {
            best = static_cast<int>(b);
            best_score = sc;
        }
    }
    out.offset.assign(slots.size(), 0);
    out.counted.assign(slots.size(), false);
    for (std::size_t j = with.size(); j-- > 0 && best >= 0;) {
        const link& l = links[j * KEPT + static_cast<std::size_t>(best)];
        out.offset[with[j]] = l.offset;
        best = l.from;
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

// The packet trial (`ord_packet_trial`) of a run's readings, each reading
// tried when it is first asked for (one that reads alike an earlier one is
// not tried again). `plain`: the standard reading's trial, packets without
// SOP segments read on from the packet before them and a tile-part whose
// packets carry none read packet after packet from its start to its end;
// otherwise a place an SOP segment passes over is a loss, and a run holding
// a tile-part without SOP segments (whose places only a reading counts) is
// not tried. None where the tile's packets cannot be tried (what the trial
// cannot take within the decode limit); `abandoned` where a reading's trial
// could not be finished. The input is put back where it stood when the
// check ends.
class packet_check {
public:
    packet_check(ord_codestream_state& cs, ord_tile_state* tile, const std::vector<run_slot>& slots,
        const run_offsets* readings, std::size_t count, bool plain = false, bool leads = false)
        : cs(cs)
        , book(cs)
        , tile(tile)
        , slots(slots)
        , readings(readings)
        , plain(plain)
        , leads(plain && leads)
        , found(count, -1)
        , reached(count, 0)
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
            if (same < i) {
                found[i] = found[same];
                reached[i] = reached[same];
            } else {
                found[i] = trial_of(readings[i], reached[i]);
            }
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
    // Reading `i` was tried on its packets, every one of them parsing where
    // it places it, no place left without one, up to the tile's last
    // (`total`).
    bool reads_whole(std::size_t i, std::int64_t total) const
    {
        return state == ready && found[i] == 0 && reached[i] == total;
    }
    // The offset each slot's tile-part was read with in the last trial.
    const std::vector<int>& offsets() const { return read_offsets; }
    // The place each slot's tile-part was read from in the last trial (-1:
    // none).
    const std::vector<std::int64_t>& starts() const { return read_starts; }
    // The packets that fail where reading `r` is read plainly, the packet
    // `after` packets into slot `lost_slot` (a tile-part without SOP
    // segments) taken for lost (-1: none lost there); -1 where no trial can
    // be made.
    std::int64_t contradictions_with_loss(const run_offsets& r, std::size_t lost_slot, std::int64_t after)
    {
        if (state == unprepared)
            prepare();
        if (state != ready)
            return -1;
        lost = { lost_slot, after };
        std::int64_t came = 0;
        const std::int64_t fails = trial_of(r, came);
        lost = { slots.size(), -1 };
        if (fails < 0)
            state = ended;
        return fails;
    }

private:
    enum { unprepared, off, ready, ended } state = unprepared;

    void prepare()
    {
        state = off;
        // What a trial may hold at most, within what the decode limit leaves:
        // the SOP segments of the run (counted by the look, so booked before
        // they are gathered) and what the trial makes.
        constexpr std::int64_t MOST_BYTES = std::int64_t(64) << 20;
        if (tile == nullptr || !cs.in)
            return;
        if (!plain)
            for (const run_slot& s : slots)
                if (s.unnumbered())
                    return;
        std::int64_t bytes = static_cast<std::int64_t>(slots.size() * sizeof(std::vector<ord_packet_trial::sop>));
        for (const run_slot& s : slots)
            if (s.numbered())
                bytes += s.t->sops * static_cast<std::int64_t>(sizeof(ord_packet_trial::sop));
        if (bytes >= MOST_BYTES || !book.take(bytes))
            return;
        std::int64_t room = MOST_BYTES - bytes;
        if (cs.precinct_record_limit > 0)
            room = std::min(room, cs.precinct_record_limit - cs.held_bytes());
        if (room <= 0)
            return;
        scan.emplace(*cs.in);
        ear.emplace(stop_ear { &cs, *scan });
        sops.resize(slots.size());
        for (std::size_t k = 0; k < slots.size(); k++) {
            if (!slots[k].numbered())
                continue;
            const ord_tpart_index::tpart& t = *slots[k].t;
            std::vector<ord_packet_trial::sop>& found_here = sops[k];
            found_here.reserve(static_cast<std::size_t>(t.sops));
            bool cut = false;
            scan_sops(*cs.in, *ear, t.data, t.end, cut, [&](std::int64_t at, int number) {
                if (found_here.size() < found_here.capacity())
                    found_here.push_back({ at, number });
            });
        }
        if (trial.prepare(tile, cs.in.get(), room, [this] { ear->hear(64); },
                [this](std::int64_t more) { return book.take(more); }))
            state = ready;
    }

    std::int64_t trial_of(const run_offsets& r, std::int64_t& came_to)
    {
        std::vector<ord_packet_trial::tpart> run;
        for (std::size_t k = 0; k < slots.size(); k++)
            if (slots[k].numbered()) {
                const bool counted = plain && !r.in_place && r.counted[k];
                const bool lead = leads && !sops[k].empty() && slots[k].t->data >= 0
                    && sops[k].front().at > slots[k].t->data;
                run.push_back({ &sops[k], slots[k].t->end, r.in_place ? 0 : r.offset[k], counted,
                    lead ? slots[k].t->data : -1, lead && !counted && k == lost.first ? lost.second : -1 });
            }
            else if (plain && slots[k].unnumbered())
                run.push_back({ &sops[k], slots[k].t->end, 0, false, slots[k].t->data,
                    k == lost.first ? lost.second : -1 });
        const std::int64_t fails = trial.contradictions(run, &came_to, plain);
        // The offsets the tile-parts were read with, by slot.
        read_offsets.assign(slots.size(), 0);
        read_starts.assign(slots.size(), -1);
        for (std::size_t k = 0, j = 0; k < slots.size() && j < trial.offsets().size(); k++)
            if (slots[k].numbered() || (plain && slots[k].unnumbered())) {
                read_starts[k] = trial.starts()[j];
                read_offsets[k] = trial.offsets()[j++];
            }
        return fails;
    }

    static bool alike(const run_offsets& a, const run_offsets& b)
    {
        if (a.in_place || b.in_place)
            return a.in_place == b.in_place;
        return a.ahead == b.ahead && a.offset == b.offset && a.counted == b.counted;
    }

    ord_codestream_state& cs;
    // What the check gathers and the trial makes, given back when the check
    // ends (made first, so given back last).
    booking book;
    ord_tile_state* tile;
    const std::vector<run_slot>& slots;
    const run_offsets* readings;
    const bool plain;
    // Packets without SOP segments ahead of a numbered tile-part's first
    // one are read as the packets of the places before its first number
    // (where its offset is not counted as it is read).
    const bool leads;
    std::vector<std::int64_t> found;
    std::vector<std::int64_t> reached;
    std::vector<int> read_offsets;
    std::vector<std::int64_t> read_starts;
    std::pair<std::size_t, std::int64_t> lost { slots.size(), -1 };
    std::optional<sot_scan> scan;
    std::optional<stop_ear> ear;
    std::vector<std::vector<ord_packet_trial::sop>> sops;
    ord_packet_trial trial;
};

// The place among the first `places` of tile-part `k` whose loss leaves the
// fewest packets of the run failing, fewer than `at_end` (the loss put at
// the run's end); `alone` where that place alone leaves every packet
// parsing. Each place tried costs a trial of the run.
struct loss_found {
    std::int64_t lost = -1;
    bool alone = false;
};

loss_found find_loss(packet_check& check, const run_offsets& offsets, std::size_t k, std::int64_t places,
    std::int64_t at_end)
{
    loss_found found;
    std::int64_t fewest = at_end;
    for (std::int64_t j = 0; j + 1 < places && (fewest > 0 || found.alone); j++) {
        const std::int64_t fails = check.contradictions_with_loss(offsets, k, j);
        if (fails < 0)
            break;
        if (fails < fewest) {
            fewest = fails;
            found.lost = j;
            found.alone = fails == 0;
        } else if (fails == 0) {
            found.alone = false;
        }
    }
    return found;
}

} // namespace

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
    if (first_at < 0 || total_packets <= 0)
        return run;
    // What the judgement makes (the scans' buffer, the run, its readings,
    // the packet trial) is booked against the decode limit before it is
    // made, and given back at its end; a run whose judgement does not fit
    // is judged by its first jump, as one whose index does not fit.
    booking book(*this);
    struct buffer_given_back {
        ord_codestream_state* cs;
        ~buffer_given_back() { std::vector<std::uint8_t>().swap(cs->sop_scan_buffer); }
    } buffer_back { this };
    if (!book.take(BUFFER_BYTES))
        return run;
    sop_scan_buffer.resize(static_cast<std::size_t>(BUFFER_BYTES));
    if (!index_tparts(tnum))
        return run;
    // Looked at before the run is taken from the index (a look may walk
    // it on, moving its entries).
    const bool numbered_on = numbering_seen_on(tnum);
    if (!tpart_index || !index_tparts(tnum))
        return run;
    ord_tpart_index& index = *tpart_index;
    std::size_t count = 0;
    for (std::uint32_t k = index.tile_head[static_cast<std::size_t>(tnum)]; k != ord_tpart_index::none;
         k = index.tparts[k].next_of_tile)
        count++;
    // A run takes at most 256 places beside its tile-parts (the count of a
    // tile of fewer than 256 declares them).
    if (!book.take(static_cast<std::int64_t>(std::max<std::size_t>(count, 256)) * JUDGE_BYTES))
        return run;
    std::vector<ord_tpart_index::tpart*> own;
    own.reserve(count);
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
    // Tile-parts of lower indices that hold no packets at all (the tile's
    // first packet was read after them) open the run too: the numbers of
    // the first one with packets may have run on past the places they lost.
    int start = from;
    for (bool hollow = own.size() <= 255; hollow && start > 0;) {
        hollow = false;
        for (auto* t : own)
            if (t->index == start - 1) {
                count_sops(*t, total_packets);
                hollow = t->sops == 0 && t->data_bytes == 0 && t->data >= 0 && !t->cut && !t->sop_damaged;
                break;
            }
        start -= hollow ? 1 : 0;
    }
    std::vector<run_slot> slots;
    if (own.size() > 255) {
        slots.reserve(static_cast<std::size_t>(own.end() - first));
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
        slots.resize(static_cast<std::size_t>(std::max(0, count - start)));
        for (auto* t : own) {
            const int k = t->index - start;
            if (k >= 0 && static_cast<std::size_t>(k) < slots.size() && slots[static_cast<std::size_t>(k)].t == nullptr)
                slots[static_cast<std::size_t>(k)].t = t;
        }
        if (slots.size() <= static_cast<std::size_t>(from - start) || slots[static_cast<std::size_t>(from - start)].t != *first)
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
    // The standard reading first: the tile's packets read one after
    // another through its tile-parts in the order of their indices, each
    // tile-part's numbers taken from the place where the one before ends (a
    // writer may number later tile-parts ahead; within a tile-part the
    // numbers run with the places), packets without SOP segments read on
    // from the packet before them. Where every packet parses where this
    // places it, ending exactly at the next SOP segment or its tile-part's
    // end, and the tile-parts hold the tile's packets exactly, the run's
    // bytes contradict nothing: it is taken, whatever other readings or
    // other tiles would make of its numbers.
    run_offsets standard;
    standard.ahead = true;
    standard.offset.assign(slots.size(), 0);
    standard.counted.assign(slots.size(), false);
    for (std::size_t k = 0; k < slots.size(); k++)
        standard.counted[k] = slots[k].numbered();
    const run_offsets* best = nullptr;
    run_offsets standard_read;
    {
        packet_check plain(*this, tile, slots, &standard, 1, true, true);
        plain.contradictions(0);
        if (plain.reads_whole(0, total_packets)) {
            // Read with the offsets the trial found (a packet the reader
            // finds damaged on the way must not move them), at their places
            // where every one is 0.
            standard_read.offset = plain.offsets();
            standard_read.counted.assign(slots.size(), false);
            standard_read.ahead = std::any_of(
                standard_read.offset.begin(), standard_read.offset.end(), [](int o) { return o != 0; });
            standard_read.in_place = !standard_read.ahead;
            best = &standard_read;
            // The first numbered tile-part after tile-parts holding no
            // packets: where it is read holding more places than it has
            // SOP segments, those tile-parts' packets may have been lost
            // and its own read in their places, which only a warning can
            // say (the bytes contradict nothing).
            const std::vector<std::int64_t>& starts = plain.starts();
            bool after_empty = false;
            for (std::size_t k = 0; k < slots.size() && k < starts.size(); k++) {
                if (slots[k].hollow()) {
                    after_empty = true;
                    continue;
                }
                if (!after_empty || !slots[k].numbered() || starts[k] < 0)
                    continue;
                after_empty = false;
                std::int64_t next = total_packets;
                for (std::size_t j = k + 1; j < starts.size(); j++)
                    if (starts[j] >= 0) {
                        next = starts[j];
                        break;
                    }
                if (next - starts[k] > slots[k].t->sops) {
                    run->filled_after_empty = slots[k].t->at;
                    break;
                }
            }
        }
    }
    // A run whose first tile-part carries no numbers, damaged, gives its
    // numbers nothing to be placed from: the first jump tells, as where the
    // index cannot place a run.
    if (best == nullptr && slots[0].unnumbered())
        return run;
    // Otherwise every reading this reader knows is scored by what the run's
    // numbers bear out, and the best is taken; on a tie, the one counting
    // fewer offsets as it reads, then the first-jump rule's.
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
    if (best == nullptr) {
        packet_check check(*this, tile, slots, readings, std::size(readings));
        // On a tie, a reading that counts fewer tile-parts' offsets as it
        // reads wins: its numbers were checked where the other's were not
        // (past a tile-part without SOP segments a counted offset takes the
        // places that tile-part's packets seem to hold, and a packet it lost
        // moves every later one).
        const auto counted_parts = [](const run_offsets& r) {
            return r.in_place ? std::ptrdiff_t(0) : std::count(r.counted.begin(), r.counted.end(), true);
        };
        const auto better = [&](const run_score& a, std::ptrdiff_t a_counted, const run_score& b,
                                std::ptrdiff_t b_counted) {
            return a < b || (!(b < a) && a_counted < b_counted);
        };
        const auto choose = [&](bool tried) {
            const run_offsets* chosen = nullptr;
            run_score best_score;
            std::ptrdiff_t best_counted = 0;
            for (std::size_t i = 0; i < std::size(readings); i++) {
                const run_offsets& r = readings[i];
                if (!r.in_place && !r.ahead)
                    continue;
                run_score score = score_reading(slots, r.in_place ? nullptr : &r, total_packets, open_end);
                // Each jump a reading takes for the writer's where the writer
                // is seen numbering on across tile-parts contradicts it.
                if (numbered_on && !r.in_place)
                    score.contradictions += writer_jumps(slots, r);
                const std::ptrdiff_t counted = counted_parts(r);
                if (chosen != nullptr && !better(score, counted, best_score, best_counted))
                    continue;
                if (tried)
                    score.contradictions += check.contradictions(i);
                if (chosen == nullptr || better(score, counted, best_score, best_counted)) {
                    chosen = &r;
                    best_score = score;
                    best_counted = counted;
                }
            }
            return chosen;
        };
        best = choose(true);
        if (check.abandoned())
            best = choose(false);
    }
    const run_offsets& offsets = *best;
    // A tile-part without SOP segments between numbered ones whose packets,
    // read one after another, leave the reading taken contradicted (its
    // numbers name more places than the bytes fill: a packet was lost in
    // it) read on from its loss as the packets of the places after it:
    // from the first place at which taking a packet for lost leaves the
    // fewest packets of the run failing, its packets may be others' (a loss
    // put later reads packets from a wrong place where the bytes cannot
    // tell the two apart). Where no place does better than its end, the
    // loss is taken to lie there. Where one place alone leaves every packet
    // of the run parsing, only that place's packet was lost: the packets
    // after it are read at their places. Its packets end where the numbers
    // of the tile-part after it start: those read on past that place would
    // be that tile-part's places read from this one's bytes.
    if ((offsets.in_place || offsets.ahead)
        && std::any_of(slots.begin(), slots.end(), [](const run_slot& s) { return s.unnumbered(); })) {
        packet_check plain(*this, tile, slots, &offsets, 1, true);
        const std::int64_t at_end = plain.contradictions_with_loss(offsets, slots.size(), -1);
        const std::vector<std::int64_t> starts = at_end > 0 ? plain.starts() : std::vector<std::int64_t>();
        // Room for an entry a tile-part without SOP segments, booked before
        // it is made and kept with the run.
        const auto entries = static_cast<std::size_t>(
            std::count_if(slots.begin(), slots.end(), [](const run_slot& s) { return s.unnumbered(); }));
        const auto entry_bytes = static_cast<std::int64_t>(entries * sizeof(ord_sop_run::misread_tpart));
        const bool room = !starts.empty() && book.take(entry_bytes);
        if (room) {
            book.keep(entry_bytes);
            run->misread.reserve(entries);
        }
        for (std::size_t k = 0; room && k + 1 < starts.size(); k++) {
            if (!slots[k].unnumbered() || !slots[k + 1].numbered() || (!offsets.in_place && offsets.counted[k + 1])
                || starts[k] < 0)
                continue;
            // The place of the next tile-part's first number, counted on
            // from this one's first place (the packets read here may have
            // run past it).
            const int next_offset = offsets.in_place ? 0 : offsets.offset[k + 1];
            const std::int64_t end = starts[k] + ((slots[k + 1].t->first - next_offset - starts[k]) & 0xFFFF);
            const std::int64_t places = end - starts[k];
            if (places < 1 || end >= total_packets)
                continue;
            ord_sop_run::misread_tpart entry { slots[k].t->at, -1, end, false };
            // Each place tried costs a trial of the run.
            if (places >= 2 && places * total_packets <= (std::int64_t(1) << 22)) {
                const loss_found found = find_loss(plain, offsets, k, places, at_end);
                if (found.lost >= 0) {
                    entry.from = starts[k] + found.lost;
                    entry.lost_only = found.alone;
                }
            }
            run->misread.push_back(entry);
        }
        std::sort(run->misread.begin(), run->misread.end(),
            [](const ord_sop_run::misread_tpart& a, const ord_sop_run::misread_tpart& b) { return a.at < b.at; });
    }
    // A numbered tile-part whose first packets carry no SOP segments (a
    // writer may leave them off any packet) and that lost one of them: its
    // first number stands past the places its packets before it fill. The
    // place of the loss is searched as above among the places before that
    // number, its packets read from the place where the tile-part before
    // ended. What is found serves the packets read before the judgement
    // (blind, from the wrong bytes after the loss); those read after it
    // are read at their places only where the loss was found alone.
    const auto leads_unnumbered = [&](std::size_t k) {
        if (k == 0 || !slots[k].numbered() || slots[k].t->data < 0 || (!offsets.in_place && offsets.counted[k]))
            return false;
        sot_scan scan(*in);
        in->seek(slots[k].t->data);
        std::uint8_t b[2];
        const bool lead = in->read(b, 2) == 2 && !(b[0] == 0xFF && b[1] == 0x91);
        scan.restore();
        return lead;
    };
    if (offsets.in_place || offsets.ahead) {
        std::size_t leading = 0;
        {
            sot_scan scan(*in);
            stop_ear ear { this, scan };
            for (std::size_t k = 1; k < slots.size(); k++) {
                ear.hear(1);
                leading += leads_unnumbered(k) ? 1 : 0;
            }
        }
        packet_check plain(*this, tile, slots, &offsets, 1, true, true);
        const std::int64_t at_end = leading > 0 ? plain.contradictions_with_loss(offsets, slots.size(), -1) : 0;
        const std::vector<std::int64_t> starts = at_end > 0 ? plain.starts() : std::vector<std::int64_t>();
        const auto entry_bytes = static_cast<std::int64_t>(leading * sizeof(ord_sop_run::misread_tpart));
        const bool room = !starts.empty() && book.take(entry_bytes);
        if (room) {
            book.keep(entry_bytes);
            run->misread.reserve(run->misread.size() + leading);
        }
        for (std::size_t k = 1; room && k < starts.size(); k++) {
            if (starts[k] < 0 || !leads_unnumbered(k))
                continue;
            const int offset = offsets.in_place ? 0 : offsets.offset[k];
            const std::int64_t first = starts[k] + ((slots[k].t->first - offset - starts[k]) & 0xFFFF);
            const std::int64_t places = first - starts[k];
            if (places < 2 || first >= total_packets || places * total_packets > (std::int64_t(1) << 22))
                continue;
            const loss_found found = find_loss(plain, offsets, k, places, at_end);
            if (found.lost >= 0)
                run->misread.push_back({ slots[k].t->at, starts[k] + found.lost, -1, found.alone, true });
        }
        std::sort(run->misread.begin(), run->misread.end(),
            [](const ord_sop_run::misread_tpart& a, const ord_sop_run::misread_tpart& b) { return a.at < b.at; });
    }
    // Where the tile has tile-parts past the count it declares, that count
    // is damaged and the run's end unknown. Where the first of them goes on
    // from the run's last number without a jump, within the tile's packets,
    // the numbers stand at their places: a writer numbering ahead jumps at
    // every later tile-part. Otherwise the first jump tells, where the
    // numbers read at their places leave packets lost. (The walk to the
    // code-stream's end may move the index: `own` and `slots` are not used
    // past it.)
    const int last = slots.back().numbered() ? slots.back().t->last : -1;
    std::int64_t covered = 0;
    for (const run_slot& s : slots)
        covered += s.t != nullptr ? s.t->places : 0;
    enum class past_count { none, goes_on, other };
    const auto past_the_count = [&]() {
        if (covered >= total_packets || declared == 0 || own.size() > 255 || !index_tparts(tnum, true))
            return past_count::none;
        bool past = false, goes_on = false, looked = false;
        for (std::uint32_t k = tpart_index->tile_head[static_cast<std::size_t>(tnum)]; k != ord_tpart_index::none;
             k = tpart_index->tparts[k].next_of_tile) {
            ord_tpart_index::tpart& t = tpart_index->tparts[k];
            if (t.index < declared)
                continue;
            past = true;
            if (t.index == declared && !looked && last >= 0) {
                looked = true;
                count_sops(t, total_packets);
                goes_on = !t.sop_damaged && !t.cut && t.sops > 0 && t.first == ((last + 1) & 0xFFFF)
                    && last + t.places < total_packets;
            }
        }
        return !past ? past_count::none : goes_on ? past_count::goes_on : past_count::other;
    };
    if (offsets.in_place) {
        // Read at their places the numbers say packets were lost.
        if (past_the_count() == past_count::other)
            return run;
        // (The walk may have moved the index: `own` and `slots` are not
        // used past it.)
        run->verdict = ord_sop_run::rule::in_place;
        return run;
    }
    if (!offsets.ahead)
        return run;
    // The offsets are kept with the tile, booked with the code-stream.
    std::size_t placed = 0;
    for (const run_slot& s : slots)
        placed += s.t != nullptr ? 1 : 0;
    const auto kept = static_cast<std::int64_t>(placed * sizeof(ord_sop_run::tpart));
    if (!book.take(kept))
        return run;
    run->tparts.reserve(placed);
    for (std::size_t k = 0; k < slots.size(); k++)
        if (slots[k].t != nullptr)
            run->tparts.push_back({slots[k].t->at, offsets.offset[k], offsets.counted[k]});
    std::sort(run->tparts.begin(), run->tparts.end(),
        [](const ord_sop_run::tpart& a, const ord_sop_run::tpart& b) { return a.at < b.at; });
    if (best != &standard_read && !std::any_of(offsets.counted.begin(), offsets.counted.end(), [](bool c) { return c; })
        && past_the_count() == past_count::goes_on) {
        std::vector<ord_sop_run::tpart>().swap(run->tparts);
        run->verdict = ord_sop_run::rule::in_place;
        return run;
    }
    book.keep(kept);
    run->verdict = ord_sop_run::rule::numbered_ahead;
    return run;
}

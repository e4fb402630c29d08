// Tile access through `orr_codestream`.
#include <algorithm>
#include <array>
#include <climits>
#include <new>
#include <string>
#include <vector>

#include "orr/codestream/ord_codestream_state.h"
#include "orr/codestream/ord_geometry.h"
#include "orr/codestream/ord_sop_scan.h"
#include "orr/codestream/tiles/ord_tile_state.h"
#include "orr/codestream/orr_codestream.h"
#include "orr/codestream/markers/ord_compressed_input.h"
#include "orr/codestream/markers/ord_pointer_servers.h"
#include "orr/codestream/markers/ord_sot_segment.h"
#include "orr/codestream/packets/ord_precinct_state.h"
#include "orr/codestream/packets/ord_precinct_server.h"
#include "orr/messaging/ord_process_terminator.h"
#include "orr/messaging/orr_error.h"
#include "orr/messaging/orr_warning.h"
#include "orr/params/ord_param_report.h"
#include "orr/ord_list_steps.h"

using ord_sop_scan::sot_scan;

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

bool ord_codestream_state::peek_sot(std::int64_t at, ord_sot_segment& sot)
{
    if (!in || !in->is_seekable() || at < 0)
        return false;
    sot_scan scan(*in);
    const bool found = scan.read(at, sot);
    scan.restore();
    return found;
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

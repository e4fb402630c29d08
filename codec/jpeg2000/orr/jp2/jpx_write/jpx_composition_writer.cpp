// The writer's side of a composition: frames and instructions added by the
// application, finalized once (repeated frames spelled out, layers that the
// instructions skip introduced by hidden instructions, re-use distances) and
// written as the Composition box.

#include <algorithm>
#include <map>

#include "orr/jp2/jpx/jpx_composition.h"
#include "orr/jp2/jpx/ord_jpx_composition.h"
#include "orr/jp2/jpx_write/ord_jpx_target.h"
#include "orr/jp2/ord_jp2_report.h"

// Collects frames and instructions, settles them once, then writes them as boxes. Finalizing
// splits repeated frames, cuts the composition where it runs out of layers, inserts hidden
// instructions and only then computes re-use distances, since those count instructions in their
// final order. The boxes carry no layer numbers: a layer is implied by the order of first use and
// by the distances, so writing depends on finalizing having been done. After that, adding frames
// or instructions is an error.
jpx_frame jpx_composition::add_frame(std::int64_t duration, int repeat_count, bool persistent)
{
    if (state_ == nullptr)
        return jpx_frame();
    if (state_->finished)
        ord_jp2_error("Attempting to add frames to a JPX composition after the composition has been finalized for "
                      "writing.");
    auto f = std::make_unique<jpx_frame_state>();
    f->owner = state_;
    f->duration = std::max<std::int64_t>(duration, 0);
    f->indefinite = f->duration == 0; // a pause
    f->repeat_count = repeat_count < 0 ? -1 : repeat_count;
    f->persistent = persistent;
    state_->frames.push_back(std::move(f));
    return jpx_frame(state_->frames.back().get(), 0, false);
}

// Returns the instruction's index within its frame, or -1 if the frame is empty or belongs to
// another composition. Finalizing may put hidden instructions in front, so the index holds only
// until then.
int jpx_composition::add_instruction(jpx_frame frame, int layer_idx, int layer_increment, orr_coords source_pos,
                                     orr_coords source_size, orr_coords target_pos, orr_coords target_size,
                                     bool transpose, bool vflip, bool hflip)
{
    jpx_frame_state* f = frame.get_state();
    if (state_ == nullptr || f == nullptr || f->owner != state_)
        return -1;
    if (state_->finished)
        ord_jp2_error("Attempting to add instructions to a JPX composition after the composition has been finalized "
                      "for writing.");
    jpx_instruction ins;
    ins.layer_idx = layer_idx;
    ins.layers_per_rep = layer_increment;
    ins.source_pos = source_pos;
    ins.source_size = source_size;
    ins.target_pos = target_pos;
    ins.target_size = target_size;
    ins.transpose = transpose;
    ins.vflip = vflip;
    ins.hflip = hflip;
    ins.persistent = true; // drawn until the frame ends
    ins.contributes = true;
    f->instructions.push_back(ins);
    return static_cast<int>(f->instructions.size()) - 1;
}

void jpx_composition::set_loop_count(int count)
{
    if (state_ == nullptr)
        return;
    if (count < 0 || count > 255)
        ord_jp2_error("Illegal loop count supplied to `jpx_composition::set_loop_count'.  Legal values must be in the "
                      "range 0 (indefinite looping) to 255 (max explicit repetitions).");
    state_->loop_count = count;
}

void jpx_composition::copy(jpx_composition src)
{
    // Copying a composition onto itself has to be refused, since add_frame would grow the list
    // being walked.
    if (state_ == nullptr || src.state_ == nullptr || src.state_ == state_)
        return;
    for (const auto& from : src.state_->frames) {
        // Hidden instructions only introduce layers; finalizing makes them
        // again where they are needed.
        bool draws = false;
        for (const jpx_instruction& ins : from->instructions)
            draws = draws || ins.contributes;
        if (!draws)
            continue;
        jpx_frame to = add_frame(from->indefinite ? 0 : from->duration, from->repeat_count, from->persistent);
        jpx_frame_state& f = *to.get_state();
        // A source frame may have zero duration without being a pause, but add_frame treats zero
        // as a pause, so the flag is set again from the source.
        f.indefinite = from->indefinite;
        for (const jpx_instruction& ins : from->instructions)
            if (ins.contributes)
                add_instruction(to, ins.layer_idx, ins.layers_per_rep, ins.source_pos, ins.source_size,
                                ins.target_pos, ins.target_size, ins.transpose, ins.vflip, ins.hflip);
    }
}

namespace {

// Instruction layer indices run from 0 to `limit` - 1 (no upper bound when
// `limit` is negative).
bool out_of_range(const jpx_frame_state& f, std::int64_t limit)
{
    for (const jpx_instruction& ins : f.instructions)
        if (ins.layer_idx < 0 || (limit >= 0 && ins.layer_idx >= limit))
            return true;
    return false;
}

void finalize_frames(jpx_composition_state& c)
{
    if (c.finished)
        return;
    // Set before the work begins, so a second call leaves the frames as they are instead of
    // splitting and numbering them again.
    c.finished = true;
    // A track of an indefinitely repeated container does not know how many
    // layers it will have.
    const bool bounded = c.repetitions > 0;
    // Three repetitions with 4 layers used, for example, allow layer indices 0 to 11.
    const std::int64_t limit = bounded ? std::int64_t(c.repetitions) * c.layers_used : -1;
    auto& frames = c.frames;
    for (const auto& f : frames)
        if (f->instructions.empty())
            ord_jp2_error("You must add at least one compositing instruction to every frame created using "
                          "`jpx_composition::add_frame'.");
    // A repeated frame becomes one frame per repetition, each on the layers
    // its instructions move on to. A copy that leaves the layers ends the
    // composition below, so it is not repeated further. Without a bound only
    // the first repeated frame is split once; the copy keeps its count.
    bool split_once = false;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        jpx_frame_state& f = *frames[i];
        // Skipping a frame that is out of range is what ends an indefinite repeat. With 3 layers
        // and an increment of 1, a frame on layer 0 becomes frames on layers 0, 1 and 2, and the
        // copy on layer 3 is left for the cut below.
        if (f.repeat_count == 0 || out_of_range(f, limit))
            continue;
        if (!bounded && split_once)
            continue;
        bool advances = false;
        for (const jpx_instruction& ins : f.instructions)
            advances = advances || ins.layers_per_rep != 0;
        if (bounded && f.repeat_count < 0 && !advances)
            ord_jp2_error("A JPX composition frame that repeats indefinitely must move at least one of its "
                          "instructions on to a new compositing layer with each repetition (non-zero layer "
                          "increment); as it stands it would have to be written an unbounded number of times.");
        // The copy is made while f still has its count, and then f is set to play once. Frames are
        // held by pointer, so f stays valid when the insertion moves the list. The copy lands at i
        // + 1, where the loop meets it next and splits it in turn.
        auto copy = std::make_unique<jpx_frame_state>(f);
        copy->repeat_count = f.repeat_count < 0 ? -1 : f.repeat_count - 1;
        for (jpx_instruction& ins : copy->instructions)
            ins.layer_idx += ins.layers_per_rep;
        f.repeat_count = 0;
        frames.insert(frames.begin() + static_cast<std::ptrdiff_t>(i) + 1, std::move(copy));
        if (!bounded) {
            split_once = true;
            ++i; // the copy keeps its repeat count
        }
    }
    for (std::size_t i = 0; i < frames.size(); ++i) {
        jpx_frame_state& f = *frames[i];
        // Counts too large for the box's 16-bit field become indefinite. In a bounded composition,
        // a frame that still has a count here is out of range and is cut below.
        if (f.repeat_count > 65535)
            f.repeat_count = -1;
        for (jpx_instruction& ins : f.instructions) {
            ins.next_use = 0;
            c.width = std::max<std::uint32_t>(c.width, static_cast<std::uint32_t>(ins.target_pos.x + ins.target_size.x));
            c.height =
                std::max<std::uint32_t>(c.height, static_cast<std::uint32_t>(ins.target_pos.y + ins.target_size.y));
        }
        // Everything from the first frame out of range onwards is dropped, including later frames
        // that would be in range.
        if (out_of_range(f, limit)) {
            // The first frame must show something the file holds.
            if (i == 0)
                ord_jp2_error("The first frame of a JPX composition draws a compositing layer that the file does not "
                              "define.");
            frames.erase(frames.begin() + static_cast<std::ptrdiff_t>(i), frames.end());
            break;
        }
    }
    c.num_frames = static_cast<int>(frames.size());
    c.total_duration = 0;
    for (const auto& f : frames)
        if (f->repeat_count >= 0)
            c.total_duration += (std::int64_t(f->repeat_count) + 1) * f->duration;
    // Layers are introduced in order: a skipped layer gets a hidden
    // instruction where the next new layer would have appeared.
    int next_new = 0;
    for (auto& f : frames) {
        std::vector<jpx_instruction> out;
        for (const jpx_instruction& ins : f->instructions) {
            // If the first two instructions draw layers 2 and 0, hidden ones for layers 0 and 1 go
            // in front, giving 0, 1, 2, 0. The final 0 is then a re-use and next_new stays at 3.
            for (; next_new < ins.layer_idx; ++next_new) {
                jpx_instruction hidden;
                hidden.layer_idx = next_new;
                hidden.persistent = false;
                hidden.contributes = false;
                out.push_back(hidden);
            }
            if (ins.layer_idx == next_new)
                ++next_new;
            out.push_back(ins);
        }
        f->instructions = std::move(out);
    }
    // next_new is now the number of layers introduced, hidden ones included, so a track falls
    // short only if its highest layer is below the last one it must use.
    if (c.track_idx > 0 && next_new < (bounded ? limit : c.layers_used))
        ord_jp2_error("You have defined one or more presentation tracks for a JPX container, added through "
                      "`jpx_target::add_container', but at least one of these presentation tracks does not contain "
                      "sufficient composition instructions to use all of the container's compositing layers that are "
                      "assigned to the presentation track.  The resulting JPX file would not be compliant with AMD3 "
                      "of IS15444-2.");
    // Each re-use of a layer is announced by the instruction that used it
    // before, as the number of instructions from there.
    std::map<int, std::pair<jpx_instruction*, std::int64_t>> last;
    std::int64_t n = 0;
    for (auto& f : frames)
        for (jpx_instruction& ins : f->instructions) {
            auto it = last.find(ins.layer_idx);
            if (it != last.end())
                it->second.first->next_use = static_cast<std::uint32_t>(n - it->second.second);
            last[ins.layer_idx] = {&ins, n};
            ++n;
        }
    // A last frame that still repeats re-uses its layers the way the frame
    // before it did.
    if (frames.size() > 1 && frames.back()->repeat_count != 0) {
        auto& a = frames[frames.size() - 2]->instructions;
        auto& b = frames.back()->instructions;
        for (std::size_t k = 0; k < a.size() && k < b.size(); ++k)
            b[k].next_use = a[k].next_use;
    }
}

} // namespace

// Treats a whole composition as a single repetition over num_layers layers, which makes it
// bounded. The check comes first so that a finished composition keeps the values it was finalized
// with.
void ord_finalize_composition(jpx_composition_state& c, int num_layers)
{
    if (c.finished)
        return;
    c.first_layer = 0;
    c.repetitions = 1;
    c.layers_used = c.layers_per_rep = num_layers;
    finalize_frames(c);
}

// Unlike ord_finalize_composition this sets no layer counts, so the track's repetitions and
// layers_used must be in place before the call.
void ord_finalize_track(jpx_composition_state& c)
{
    finalize_frames(c);
}

namespace {

// Whether each instruction, in order over all frames, is the first to use
// its layer.
std::vector<std::vector<bool>> first_uses(const jpx_composition_state& c)
{
    std::vector<std::vector<bool>> out;
    std::vector<int> seen;
    for (const auto& f : c.frames) {
        out.emplace_back();
        for (const jpx_instruction& ins : f->instructions) {
            const bool first = std::find(seen.begin(), seen.end(), ins.layer_idx) == seen.end();
            if (first)
                seen.push_back(ins.layer_idx);
            out.back().push_back(first);
        }
    }
    return out;
}

// Layer indices are deliberately not compared, because frames folded into one box normally differ
// in them; the caller checks that the later frame uses only new layers. The later frame must also
// play just once.
bool same_drawing(const jpx_frame_state& a, const jpx_frame_state& b)
{
    if (b.repeat_count != 0 || a.duration != b.duration || a.indefinite != b.indefinite ||
        a.persistent != b.persistent || a.instructions.size() != b.instructions.size())
        return false;
    for (std::size_t i = 0; i < a.instructions.size(); ++i) {
        const jpx_instruction &x = a.instructions[i], &y = b.instructions[i];
        if (x.next_use != y.next_use || x.persistent != y.persistent || x.source_pos != y.source_pos ||
            x.source_size != y.source_size || x.target_pos != y.target_pos || x.target_size != y.target_size ||
            x.transpose != y.transpose || x.vflip != y.vflip || x.hflip != y.hflip)
            return false;
    }
    return true;
}

// Combines the three flags into one of eight values, with 16 added for a mirrored drawing. No
// flags give 1, hflip alone 17, vflip alone 19, both flips 3, transpose alone 18 and all three 20.
std::uint32_t rot_value(const jpx_instruction& ins)
{
    std::uint32_t rot = ins.transpose ? (ins.vflip ? 4 : 2) : (ins.vflip ? 3 : 1);
    const bool flipped_pair = rot == 1 || rot == 4;
    if (flipped_pair == ins.hflip)
        rot += 16;
    return rot;
}

} // namespace

void ord_write_iset_boxes(jpx_composition_state& c, jp2_output_box* super_box)
{
    const std::vector<std::vector<bool>> first = first_uses(c);
    int iset = 0;
    for (std::size_t i = 0; i < c.frames.size();) {
        jpx_frame_state& f = *c.frames[i];
        // 65535 is kept for indefinite repetition, so finite counts stop at 65534.
        int rept = f.repeat_count < 0 ? 65535 : std::min(f.repeat_count, 65534);
        std::size_t j = i + 1;
        // Following frames that draw alike on fresh layers are folded into this box as
        // repetitions. Three such frames on layers 0, 1 and 2 give one box with a count of 2, and
        // j ends up at i + 3. A frame that has its own repeat count is written alone.
        if (f.repeat_count == 0)
            for (; j < c.frames.size() && rept < 65534 && same_drawing(f, *c.frames[j]) &&
                   std::all_of(first[j].begin(), first[j].end(), [](bool b) { return b; });
                 ++j)
                ++rept;
        bool oriented = false;
        for (const jpx_instruction& ins : f.instructions)
            oriented = oriented || ins.transpose || ins.vflip || ins.hflip;
        jp2_output_box inst;
        inst.open(super_box, jp2_box_type("inst"));
        // One type applies to the whole box: if a single instruction is oriented, each of them
        // gets the extra orientation word.
        inst.write(static_cast<std::uint16_t>(oriented ? 103 : 39));
        inst.write(static_cast<std::uint16_t>(rept));
        inst.write(std::uint32_t(1));
        for (std::size_t k = 0; k < f.instructions.size(); ++k) {
            jpx_instruction& ins = f.instructions[k];
            std::uint32_t life;
            // Only the last instruction carries the frame's duration and persistence; earlier ones
            // have duration 0, so the frame appears as a unit. A persistent frame of duration 40
            // gives 0x80000028. 0x7FFFFFFF marks a pause, so long durations are held one below it.
            if (k + 1 == f.instructions.size()) {
                life = f.persistent ? 0x80000000U : 0;
                life |= f.indefinite                   ? 0x7FFFFFFFU
                        : f.duration < 0x7FFFFFFF ? static_cast<std::uint32_t>(f.duration)
                                                       : 0x7FFFFFFEU;
            } else
                life = ins.persistent ? 0x80000000U : 0;
            for (std::int32_t v : {ins.target_pos.x, ins.target_pos.y, ins.target_size.x, ins.target_size.y})
                inst.write(static_cast<std::uint32_t>(v));
            inst.write(life);
            inst.write(ins.next_use);
            for (std::int32_t v : {ins.source_pos.x, ins.source_pos.y, ins.source_size.x, ins.source_size.y})
                inst.write(static_cast<std::uint32_t>(v));
            if (oriented)
                inst.write(rot_value(ins));
            ins.iset_idx = iset;
            ins.inst_idx = static_cast<int>(k);
        }
        inst.close();
        // Folded frames have no box of their own, so their instructions take the indices of the
        // box that stands for them.
        for (std::size_t a = i + 1; a < j; ++a)
            for (std::size_t k = 0; k < c.frames[a]->instructions.size(); ++k) {
                c.frames[a]->instructions[k].iset_idx = iset;
                c.frames[a]->instructions[k].inst_idx = static_cast<int>(k);
            }
        ++iset;
        i = j;
    }
}

// Expects a finalized composition, as the size and the re-use distances are worked out there.
// Without frames no box is written.
void ord_write_comp_box(jpx_composition_state& c, jpx_target_state& target)
{
    if (c.frames.empty())
        return;
    target.open_top_box(&target.box, jp2_box_type("comp"));
    jp2_output_box copt;
    copt.open(&target.box, jp2_box_type("copt"));
    copt.write(c.height);
    copt.write(c.width);
    // The byte holds the loop count less one, with 255 for indefinite looping: 0 is written as
    // 255, 1 as 0 and 255 as 254.
    const std::uint8_t loop = static_cast<std::uint8_t>(c.loop_count == 0 ? 255 : c.loop_count - 1);
    copt.write(&loop, 1);
    copt.close();
    ord_write_iset_boxes(c, &target.box);
    target.box.close();
}

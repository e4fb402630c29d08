/*
 * Turns instruction-set boxes into frame records and answers questions about frames, layers and
 * times through small handles. Reading parses instructions into frames and folds equal repeated
 * passes into one record with a repeat count. Layers are then assigned by instruction position,
 * and after that non-contributing instructions are dropped and times, indices and the chain of
 * persistent frames are fixed; the order matters because re-use counts refer to positions before
 * the dropping. Handles walk records, repetitions and the containers that follow, within the
 * frames that the known layers allow. An expander reduces one frame to its visible members.
 */
#include "orr/jp2/jpx/jpx_composition.h"

#include <algorithm>
#include <climits>
#include <map>
#include <unordered_map>
#include <vector>

#include "orr/jp2/jpx/jpx_container_source.h"
#include "orr/jp2/jpx/ord_jpx_state.h"
#include "orr/jp2/ord_jp2_report.h"

namespace {

constexpr std::uint32_t kCopt = jp2_box_type("copt");
constexpr std::uint32_t kInst = jp2_box_type("inst");

const char* const kReuseConflict =
    "Illegal re-use count found in a compositing instruction within the JPX composition box.  The specified re-use "
    "counts found in the box lead to multiple conflicting definitions for the compositing layer which should be used "
    "by a particular instruction.";

// Big-endian fields of a body held in memory.
struct field_reader {
    const std::vector<std::uint8_t>& bytes;
    // Stays at or below the size of the body, since it moves on just after a successful check; the
    // unsigned subtraction in read therefore cannot wrap.
    std::size_t pos = 0;
    bool read(std::uint32_t& v)
    {
        if (bytes.size() - pos < 4)
            return false;
        v = (std::uint32_t(bytes[pos]) << 24) | (std::uint32_t(bytes[pos + 1]) << 16) |
            (std::uint32_t(bytes[pos + 2]) << 8) | std::uint32_t(bytes[pos + 3]);
        pos += 4;
        return true;
    }
};

// Times in ticks: a frame lasts up to (2^31 - 1) x (2^32 - 1) ticks and may
// repeat 2^16 times, so sums and products saturate instead of wrapping.
std::int64_t sat_add(std::int64_t a, std::int64_t b)
{
    std::int64_t r = 0;
    // An addition overflows only when both operands have the same sign, so the sign of b alone
    // tells which end to saturate to.
    return __builtin_add_overflow(a, b, &r) ? (b < 0 ? INT64_MIN : INT64_MAX) : r;
}

std::int64_t sat_mul(std::int64_t a, std::int64_t b)
{
    std::int64_t r = 0;
    // An overflowing product has two non-zero factors, so comparing their signs is enough to
    // choose the end.
    return __builtin_mul_overflow(a, b, &r) ? ((a < 0) != (b < 0) ? INT64_MIN : INT64_MAX) : r;
}

// Box fields are unsigned 32-bit values while coordinates are signed: 0xFFFFFFFF becomes
// 2147483647 here, where a plain cast would give -1.
std::int32_t clamp31(std::uint32_t v)
{
    return static_cast<std::int32_t>(std::min<std::uint32_t>(v, INT32_MAX));
}

} // namespace

// ---------------------------------------------------------------------------
// Reading

void jpx_composition_state::read_comp_box()
{
    // The reading flag turns away a nested call while the sub-boxes are being consumed; finished
    // turns away a repeated one.
    if (finished || reading)
        return;
    reading = true;
    jp2_input_box sub;
    while (sub.open(&box)) {
        const std::uint32_t type = sub.get_box_type();
        if (type == kCopt) {
            std::uint32_t h = 0, w = 0;
            std::uint8_t loop = 0;
            const bool ok = sub.read(h) && sub.read(w) && sub.read(&loop, 1) == 1;
            sub.close();
            if (!ok || h == 0 || w == 0)
                ord_jp2_error("Malformed Composition Options (copt) box found in JPX data source.  Insufficient or "
                              "illegal field values encountered.  The height and width parameters must also be "
                              "non-zero.");
            if (h > std::uint32_t(INT32_MAX) || w > std::uint32_t(INT32_MAX)) {
                ord_jp2_warning("Composition Options box supplies composition dimensions that are too large to be "
                                "properly represented internally by Orrery!  Values are being truncated; unexpected "
                                "rendering artefacts may result.");
                h = std::min<std::uint32_t>(h, INT32_MAX);
                w = std::min<std::uint32_t>(w, INT32_MAX);
            }
            height = h;
            width = w;
            // The stored byte is one less than the count: 0 gives 1 and 4 gives 5. The value 255
            // is set apart and becomes 0, which no other byte can produce.
            loop_count = loop == 255 ? 0 : loop + 1;
        } else if (type == kInst)
            read_iset_box(sub);
        else
            sub.close();
    }
    box.close();
    reading = false;
    // Layers can be settled only after the last sub-box, because a re-use count may point at an
    // instruction in a later instruction-set box.
    finish();
}

// Instructions gather in the last frame as long as it has neither a duration nor the indefinite
// mark. An instruction with a non-zero duration thus closes its frame, and the next one opens a
// new record, even across instruction-set boxes.
jpx_frame_state* jpx_composition_state::frame_for_next_instruction()
{
    if (frames.empty() || frames.back()->duration != 0 || frames.back()->indefinite) {
        auto f = std::make_unique<jpx_frame_state>();
        f->owner = this;
        // Keeps how far the re-use counts of earlier instructions still reach at this point;
        // try_compact needs the value from before the frame's own instructions changed it.
        f->budget_at_start = reuse_budget;
        frames.push_back(std::move(f));
    }
    return frames.back().get();
}

// Parses one instruction-set box. The flag bits in ityp say which fields each instruction carries,
// so the body is a plain run of equal-sized groups, and the end of the body ends a pass. After
// each pass try_compact may take over some or all of the remaining ones.
void jpx_composition_state::read_iset_box(jp2_input_box& inst)
{
    std::uint16_t ityp = 0, rept = 0;
    std::uint32_t tick = 0;
    if (!inst.read(ityp) || !inst.read(rept) || !inst.read(tick)) {
        inst.close();
        ord_jp2_error("Malformed Instruction Set (inst) box found in JPX data source.  Insufficient fields "
                      "encountered.");
    }
    // Counted before the box can be skipped, so that the index reported by get_iset_position
    // follows the box's place among its siblings.
    const int iset = num_isets++;
    // Without one of these flags an instruction has no fields at all, and the pass below, which
    // ends when a field cannot be read, would go on until the instruction limit stopped it.
    if ((ityp & (1 | 2 | 4 | 32 | 64)) == 0) {
        inst.close();
        return;
    }
    // The body is read once and every repetition parses it again; it holds no
    // more than the bytes the box really has.
    std::vector<std::uint8_t> body;
    std::uint8_t chunk[4096];
    for (int n; (n = inst.read(chunk, sizeof(chunk))) > 0;)
        body.insert(body.end(), chunk, chunk + n);
    inst.close();

    // The field holds the number of extra passes: rept 0 means one pass, rept 9 means ten.
    int remaining = int(rept) + 1;
    while (remaining > 0) {
        const std::size_t frames_before = frames.size();
        field_reader in{body};
        for (int inst_idx = 0;; ++inst_idx) {
            jpx_instruction ins;
            bool first = true;
            // Running out of bytes at the first field of an instruction is the normal end of a
            // pass; running out at a later one means a cut instruction. A leftover of one to three
            // bytes also returns false at a first field and is caught by the position check after
            // the pass.
            const auto field = [&](std::uint32_t& v) {
                if (in.read(v)) {
                    first = false;
                    return true;
                }
                if (!first)
                    ord_jp2_error("Malformed Instruction Set (inst) box found in JPX data source.  Terminated "
                                  "unexpectedly.");
                return false;
            };
            // The target size defaults to the composition size known at this moment, so the
            // options box has to be read before the instructions that rely on it.
            std::uint32_t xo = 0, yo = 0, w = width, h = height, life = 0, next = 0;
            std::uint32_t xc = 0, yc = 0, wc = 0, hc = 0, rot = 0;
            if ((ityp & 1) && (!field(xo) || !field(yo)))
                break;
            if ((ityp & 2) && (!field(w) || !field(h)))
                break;
            // Without the life and re-use fields an instruction stays persistent with a life of 0,
            // so it contributes but does not close its frame.
            bool persistent = true;
            if (ityp & 4) {
                if (!field(life) || !field(next))
                    break;
                // The top bit is the persistence flag and the low 31 bits are the life: 0x80000064
                // is persistent with life 100, and with a tick of 10 the frame lasts 1000.
                persistent = (life & 0x80000000U) != 0;
                life &= 0x7FFFFFFFU;
            }
            if ((ityp & 32) && (!field(xc) || !field(yc) || !field(wc) || !field(hc)))
                break;
            if ((ityp & 64) && !in.read(rot))
                break; // a missing orientation only ends the pass
            if (rot != 0) {
                // Removing bit 16 and subtracting 1 leaves 0 to 3 for legal values. A value of 16
                // wraps round to 0xFFFFFFFF and is refused by the same test. For example, 18 gives
                // r = 1, which sets transpose and hflip, and the extra bit then clears hflip
                // again.
                const std::uint32_t r = (rot & ~0x10U) - 1;
                if (r > 3)
                    ord_jp2_error("Malformed Instruction Set (inst) box found in JPX data source.  ROT parameter must "
                                  "either be 0 or else take values in the range 1 to 4 or 17 to 20.");
                ins.transpose = r == 1 || r == 3;
                ins.vflip = r == 2 || r == 3;
                ins.hflip = r == 1 || r == 2;
                if (rot & 0x10U)
                    ins.hflip = !ins.hflip;
            }
            // One budget for the whole file: every track of every container
            // draws on it.
            std::int64_t& made = owner != nullptr ? owner->instructions_made : instructions_made;
            // Counts parsed instructions; the repetitions that try_compact folds into a repeat
            // count do not draw on it.
            if (++made > JPX_MAX_INSTRUCTIONS)
                ord_jp2_error("JPX composition holds more compositing instructions than this reader accepts "
                              "(instruction-set boxes repeated too often).");
            // Coordinates take the vertical value first, the reverse of the order in which the box
            // stores them.
            ins.target_pos = orr_coords(clamp31(yo), clamp31(xo));
            ins.target_size = orr_coords(clamp31(h), clamp31(w));
            ins.source_pos = orr_coords(clamp31(yc), clamp31(xc));
            ins.source_size = orr_coords(clamp31(hc), clamp31(wc));
            ins.next_use = next;
            ins.persistent = persistent;
            // An instruction with no life that does not persist shows nothing. It is still kept
            // for now, because it takes up a position and possibly a layer; finalise_frames
            // removes it later.
            ins.contributes = life != 0 || persistent;
            ins.iset_idx = iset;
            ins.inst_idx = inst_idx;
            jpx_frame_state* frame = frame_for_next_instruction();
            frame->instructions.push_back(ins);
            // The largest life marks a frame without an end. Its duration stays 0, so the
            // indefinite flag is what closes the frame.
            if (life == 0x7FFFFFFFU) {
                frame->indefinite = true;
                frame->duration = 0;
            } else
                frame->duration = std::int64_t(life) * tick;
            // The last instruction of a frame decides for the whole frame, as each one overwrites
            // the value.
            frame->persistent = persistent;
            // The number of coming instructions that an earlier re-use count can still reach. It
            // drops by one per instruction and rises to a larger new count: after next = 3, three
            // instructions with next = 0 take it through 2 and 1 to 0.
            reuse_budget = std::max<std::int64_t>(reuse_budget > 0 ? reuse_budget - 1 : 0, next);
        }
        if (in.pos != body.size())
            ord_jp2_error("Malformed Instruction Set (inst) box encountered in JPX data source.  Box appears to be too "
                          "long.");
        --remaining;
        try_compact(remaining, rept, frames_before);
    }
}

// Replaces coming passes over the same body by one record with a repeat count, so a box repeated
// thousands of times costs two frames instead of thousands. The first pass keeps its own record,
// since earlier re-use counts may reach into it and give it other layers. On return, remaining
// holds the passes that still have to be parsed.
void jpx_composition_state::try_compact(int& remaining, int rept, std::size_t frames_before)
{
    // With fewer than two passes left a repeat count saves nothing. The pass must also have added
    // exactly one frame record.
    if (remaining < 2 || frames.size() != frames_before + 1)
        return;
    jpx_frame_state& frame = *frames.back();
    // An open frame would also take in the first instructions of the next pass, so it cannot stand
    // for a repetition.
    if (frame.duration == 0 && !frame.indefinite)
        return;
    const std::int64_t e = static_cast<std::int64_t>(frame.instructions.size());
    if (e == 0)
        return;
    int increment = 0;
    for (const jpx_instruction& ins : frame.instructions) {
        // A repetition can be described by one record only if each instruction either gives up its
        // layer or hands it to the same instruction one pass later, which is exactly e positions
        // on.
        if (ins.next_use != 0 && ins.next_use != e)
            return;
        // Instructions without a re-use count take a fresh layer in each pass; their number is how
        // many layers a repetition moves on.
        if (ins.next_use != e)
            ++increment;
    }
    const std::int64_t d = frame.budget_at_start;
    if (d >= e && d / e == 1)
        return;
    // The re-use counts from before this frame end inside its first pass, so they put no limit on
    // the repetitions.
    const bool unlimited = d < e;
    // Otherwise the count is bounded by the reach of the earlier re-use counts: d = 10 and e = 2
    // give 4 here and 3 after the decrement below, while a quotient of 2 gives 1 and folds
    // nothing.
    std::int64_t f = unlimited ? 0 : d / e - 1;
    if (!unlimited && f <= 1)
        return;
    if (!unlimited)
        --f;
    // The new record's own first showing uses up one pass. With rept = 9 and no limit, remaining
    // goes from 9 to 8, the repeat count is 8, and the first pass plus nine showings make the ten
    // passes.
    --remaining;
    std::int64_t repeat;
    // The largest rept value stands for endless repetition, which a repeat count of -1 records.
    if (rept == 65535 && unlimited)
        repeat = -1;
    else if (unlimited)
        repeat = remaining;
    else if (rept == 65535)
        repeat = f;
    else
        repeat = std::min<std::int64_t>(remaining, f);

    // The frames are held by pointer, so the reference to the first frame stays valid when the
    // vector grows below.
    auto copy = std::make_unique<jpx_frame_state>();
    copy->owner = this;
    copy->duration = frame.duration;
    copy->indefinite = frame.indefinite;
    copy->persistent = frame.persistent;
    copy->increment = increment;
    copy->repeat_count = static_cast<int>(repeat);
    copy->budget_at_start = reuse_budget;
    for (jpx_instruction ins : frame.instructions) {
        ins.layer_idx = -1;
        // An instruction that takes fresh layers skips those of its fellow instructions too, hence
        // the step of the whole increment. One that re-uses its layer stays on it and has a step
        // of 0.
        ins.layers_per_rep = ins.next_use == 0 ? increment : 0;
        copy->instructions.push_back(ins);
    }
    frames.push_back(std::move(copy));
    // An endless record leaves no pass to parse and nothing that a re-use count could still reach.
    if (repeat < 0) {
        remaining = 0;
        reuse_budget = 0;
    } else {
        remaining -= static_cast<int>(repeat);
        // The folded repetitions pass over e positions each, so the reach of the earlier counts
        // shrinks by that much.
        reuse_budget = std::max<std::int64_t>(0, reuse_budget - e * repeat);
    }
}

// ---------------------------------------------------------------------------
// Layers and frames

void jpx_composition_state::assign_layers()
{
    // Positions count the instructions across frames and repetitions, including those that
    // contribute nothing. Each entry is taken out when its position comes up, so the entries left
    // always lie ahead.
    std::map<std::int64_t, int> pending; // instruction position -> layer it re-uses
    std::int64_t pos = 0;
    std::int64_t next_layer = 0;
    const auto pass_on = [&](std::int64_t target, int layer) {
        // Two instructions that hand their layers to the same position contradict each other, and
        // the failed insertion detects it.
        if (!pending.emplace(target, layer).second)
            ord_jp2_error(kReuseConflict);
    };
    for (auto& frame : frames) {
        const std::int64_t e = static_cast<std::int64_t>(frame->instructions.size());
        const int repeat = frame->repeat_count;
        for (std::int64_t i = 0; i < e; ++i) {
            jpx_instruction& ins = frame->instructions[static_cast<std::size_t>(i)];
            // Example with two instructions whose re-use counts are 2 and 0: the first frame takes
            // layers 0 and 1 and leaves layer 0 for position 2. In the folded copy the first
            // instruction picks up layer 0 and the second takes layer 2, moving on by one per
            // repetition.
            auto it = pending.find(pos + i);
            if (it != pending.end()) {
                ins.layer_idx = it->second;
                ins.reused = true;
                pending.erase(it);
            } else if (ins.layer_idx < 0)
                ins.layer_idx = static_cast<int>(std::min<std::int64_t>(next_layer++, INT32_MAX));
            // In a repeated frame a count of e leads to the same instruction in the next
            // repetition, which the record already expresses. It is passed on below, once, from
            // the last repetition.
            if (ins.next_use > 0 && !(repeat != 0 && ins.next_use == e))
                pass_on(pos + i + ins.next_use, ins.layer_idx);
        }
        if (repeat == 0) {
            pos += e;
            continue;
        }
        if (repeat < 0) {
            // Nothing after an endlessly repeated frame is ever reached.
            if (!pending.empty() && pending.rbegin()->first >= pos + e)
                ord_jp2_error(kReuseConflict);
            break;
        }
        // A single record describes the repetitions after the first, so no outside instruction may
        // hand a layer into just one of them.
        const std::int64_t span = e * (std::int64_t(repeat) + 1);
        auto inside = pending.lower_bound(pos + e);
        if (inside != pending.end() && inside->first < pos + span)
            ord_jp2_error(kReuseConflict);
        // Skips the layers taken by the further repetitions. The example above with a repeat count
        // of 8 has next_layer at 3 after the first showing and at 11 here, as the second
        // instruction runs from layer 2 to layer 10.
        next_layer += std::int64_t(frame->increment) * repeat;
        for (std::int64_t i = 0; i < e; ++i) {
            const jpx_instruction& ins = frame->instructions[static_cast<std::size_t>(i)];
            if (ins.next_use == e)
                pass_on(pos + span + i, ins.layer_idx);
        }
        pos += span;
    }
}

// Fixes the time, index, layer range and persistence chain of each frame. It runs after
// assign_layers, because removing instructions earlier would shift the positions that re-use
// counts refer to.
void jpx_composition_state::finalise_frames()
{
    std::int64_t t = start_time;
    std::int64_t idx = 0;
    jpx_frame_state* last_persistent = nullptr;
    // The chain goes on across containers, from the last persistent frame of the previous track.
    // That track's frames must be finalised first, since their cumulative counts are added to
    // below.
    if (prev_container_track != nullptr && container != nullptr) {
        for (auto& f : prev_container_track->frames)
            if (f->persistent)
                last_persistent = f.get();
    }
    std::vector<std::unique_ptr<jpx_frame_state>> kept;
    for (auto& frame : frames) {
        // With no fresh layer per repetition the number of frames would have no bound, because
        // count_frames_for limits an endless frame by the layers available.
        if (frame->repeat_count < 0 && frame->increment == 0) {
            frame->repeat_count = 0;
            if (!endless_warned)
                ord_jp2_warning("Problem interpreting compositing instructions found within a Composition box or "
                                "Compositing Layer Extensions box.  The instructions in question may be legal but "
                                "describe an endless repetition of frames, each of which renders exactly the same "
                                "content!  This will cause problems for the internal implementation, so the "
                                "repetition information is being modified -- this may produce an incomplete or "
                                "incorrectly interpreted animation.");
            endless_warned = true;
        }
        auto& list = frame->instructions;
        list.erase(std::remove_if(list.begin(), list.end(), [](const jpx_instruction& i) { return !i.contributes; }),
                   list.end());
        // A frame left empty gets no index of its own. Its time goes to the frame before it, and
        // the clock moves on even when there is no such frame.
        if (list.empty()) {
            if (!kept.empty()) {
                kept.back()->duration = sat_add(kept.back()->duration, frame->duration);
                kept.back()->indefinite = kept.back()->indefinite || frame->indefinite;
            }
            t = sat_add(t, frame->duration);
            continue;
        }
        // An endless frame counts as one showing here, which gives finite indices and times; how
        // often it really shows depends on the layers and is worked out in count_frames_for.
        const std::int64_t shows = frame->repeat_count < 0 ? 1 : std::int64_t(frame->repeat_count) + 1;
        frame->start_time = t;
        frame->first_frame_idx = static_cast<int>(std::min<std::int64_t>(idx, INT32_MAX));
        t = sat_add(t, sat_mul(shows, frame->duration));
        idx += shows;
        // These start values lose against any real layer index, so the first instruction sets both
        // ends of the range. The range covers the first showing; later repetitions add the
        // increment.
        frame->min_layer = INT32_MAX;
        frame->max_layer = -1;
        frame->max_outliving_layer = -1;
        for (const jpx_instruction& ins : list) {
            frame->min_layer = std::min(frame->min_layer, ins.layer_idx);
            frame->max_layer = std::max(frame->max_layer, ins.layer_idx);
            if (ins.persistent)
                frame->max_outliving_layer = std::max(frame->max_outliving_layer, ins.layer_idx);
        }
        // Set before the frame itself can become the last persistent one, so that a frame does not
        // link to itself.
        frame->last_persistent = last_persistent;
        // Own instructions plus those of the whole chain before: frames of 2, 3 and 1
        // instructions, the first two persistent, get 2, 5 and 6. This lets locate find an
        // instruction without adding up the chain.
        frame->cumulative_instructions = static_cast<int>(list.size()) +
                                         (last_persistent != nullptr ? last_persistent->cumulative_instructions : 0);
        if (frame->persistent)
            last_persistent = frame.get();
        kept.push_back(std::move(frame));
    }
    frames = std::move(kept);
    total_duration = sat_add(t, -start_time);
}

// Runs once, when the last instruction has been read. The flag is set first, so a call that comes
// back here during the work returns at once.
void jpx_composition_state::finish()
{
    if (finished)
        return;
    finished = true;
    // A container's tracks start when its info box says: the file places
    // them on the time line without every earlier track being played out.
    if (container != nullptr)
        start_time = container->track_start_time;
    assign_layers();
    finalise_frames();
    if (container == nullptr && owner != nullptr && owner->top_complete)
        count_frames_for(owner->total_layers);
}

// Counts the frames whose layers all lie below num_layers, stopping at the first frame or
// repetition that needs a layer beyond them.
int jpx_composition_state::count_frames_for(std::int64_t num_layers) const
{
    // Frame handles ask on every step; the answer changes only with the layers.
    if (finished && frames_counted && counted_layers == num_layers)
        return num_frames;
    std::int64_t count = 0;
    const int promised = container != nullptr ? container->num_frames : 0;
    for (const auto& frame : frames) {
        if (frame->max_layer >= num_layers)
            break;
        std::int64_t reps = frame->repeat_count;
        bool limited = false;
        if (frame->increment > 0) {
            // The repetitions that still fit: with a highest layer of 2, an increment of 1 and 6
            // layers, (6 - 1 - 2) / 1 = 3 repetitions follow the first showing.
            const std::int64_t allowed = (num_layers - 1 - frame->max_layer) / frame->increment;
            if (reps < 0 || allowed < reps) {
                reps = allowed;
                limited = true;
            }
        } else if (reps < 0)
            reps = 0;
        count += reps + 1;
        // A container's info box may state a frame count, and frames beyond it do not exist for
        // callers even if the instructions describe more.
        if (promised > 0 && count >= promised) {
            count = promised;
            break;
        }
        // When the layers ran out inside this frame, the later ones are not reached either.
        if (limited)
            break;
    }
    auto* self = const_cast<jpx_composition_state*>(this);
    self->num_frames = static_cast<int>(std::min<std::int64_t>(count, INT32_MAX));
    self->frames_counted = true;
    // A count taken before the frames are final must not be served from the cache, so it is stored
    // under a layer number that no caller's count matches.
    self->counted_layers = finished ? num_layers : -1;
    return self->num_frames;
}

// Turns the running layer number used by the instructions into a layer of the file. In a container
// the numbers run over the layers the track uses, and the unused rest of each repetition has to be
// skipped.
int jpx_composition_state::map_layer_index(int a) const
{
    if (a < 0)
        return -1;
    if (first_layer >= 0) {
        if (layers_used <= 0)
            return -1;
        // With first layer 5, 2 layers used and 3 per repetition, a = 3 gives 5 + 3 + 1 * (3 - 2)
        // = 9, the second layer of the repetition that starts at 8.
        const std::int64_t n =
            std::int64_t(first_layer) + a + std::int64_t(a / layers_used) * (layers_per_rep - layers_used);
        return static_cast<int>(std::min<std::int64_t>(n, INT32_MAX));
    }
    // At the top level, numbers past the last layer stay on the last layer when the number of
    // layers is known.
    return layers_used > 0 ? std::min(a, layers_used - 1) : a;
}

// The number of frames that can be shown with what is known of the file. It may finish a top-level
// composition and scan further boxes, so the answer can grow between calls.
int jpx_composition_state::available_frames()
{
    if (!finished) {
        if (container != nullptr || owner == nullptr)
            return 0; // a track is finished when its container's boxes are read
        // Finishing before the composition box was seen would fix an empty frame list for good,
        // unless the top level is known to be complete.
        if (!owner->composition_seen && !owner->top_complete)
            return 0;
        finish();
    }
    if (container == nullptr) {
        if (owner == nullptr)
            return 0;
        owner->finish_multibox_scan(); // every layer known
        return count_frames_for(owner->total_layers);
    }
    // The number of repetitions of an indefinite container is settled by the scan, so it has to
    // come before reps is used.
    if (container->indefinite)
        owner->finish_multibox_scan();
    return count_frames_for(std::int64_t(layers_used) * std::max(container->reps, 1));
}

// The track that continues this one in the next container that has tracks. The top-level
// composition comes before the first container.
jpx_composition_state* jpx_composition_state::next_in_track(int t)
{
    if (owner == nullptr)
        return nullptr;
    std::size_t ci = container == nullptr ? 0 : owner->container_index(container) + 1;
    for (;; ++ci) {
        jpx_container_state* c = owner->known_container(ci);
        if (c == nullptr)
            return nullptr;
        // The tracks come into being when the container's boxes are read, so this must precede the
        // test for an empty list.
        c->read_boxes();
        if (c->tracks.empty())
            continue;
        // A container with fewer tracks answers with its last one: t = 3 among two tracks gives
        // track 2, and t = 0 gives track 1.
        const std::size_t i = static_cast<std::size_t>(std::clamp(t, 1, static_cast<int>(c->tracks.size())));
        return c->tracks[i - 1].get();
    }
}

// The playing time of the frames that available_frames counts, which may be less than
// total_duration or, with an endless frame, more.
std::int64_t jpx_composition_state::counted_duration()
{
    std::int64_t left = available_frames();
    std::int64_t total = 0;
    for (const auto& frame : frames) {
        if (left <= 0)
            break;
        // An endless frame takes up whatever is left of the count.
        const std::int64_t shows =
            frame->repeat_count < 0 ? left : std::min<std::int64_t>(left, std::int64_t(frame->repeat_count) + 1);
        total = sat_add(total, sat_mul(shows, frame->duration));
        left -= shows;
    }
    return total;
}

namespace {

// Whether no further code-stream, layer or container can become known.
bool source_final(jpx_source_state* o)
{
    // The scan runs first because it may still add containers; all_known is read after it.
    return o == nullptr || (o->finish_multibox_scan() && o->all_known);
}

// Instruction `n` of repetition `rep` of `frame`, counting (with `follow`)
// the instructions of the persistent frames before it first; false when
// there is none.
bool locate(const jpx_frame_state* frame, int rep, bool follow, int n, const jpx_frame_state*& where, int& where_rep,
            int& idx)
{
    if (frame == nullptr || n < 0)
        return false;
    if (follow && frame->last_persistent != nullptr) {
        const int before = frame->last_persistent->cumulative_instructions;
        // Numbers below this count belong to the chain. With cumulative counts 2 and 5 before the
        // frame, n = 3 falls in the second persistent frame as its instruction 1, and n = 6 is
        // instruction 1 of the frame itself.
        if (n < before) {
            // An instruction of an earlier persistent frame, as its last
            // repetition left it.
            const jpx_frame_state* p = frame->last_persistent;
            while (p->last_persistent != nullptr && n < p->last_persistent->cumulative_instructions)
                p = p->last_persistent;
            n -= p->last_persistent != nullptr ? p->last_persistent->cumulative_instructions : 0;
            frame = p;
            rep = std::max(p->repeat_count, 0);
        } else
            n -= before;
    }
    if (n >= static_cast<int>(frame->instructions.size()))
        return false;
    where = frame;
    where_rep = rep;
    idx = n;
    return true;
}

int layer_of(const jpx_frame_state* frame, int rep, const jpx_instruction& ins)
{
    // Computed in 64 bits and capped, since a high repetition times a large step can exceed an
    // int.
    const std::int64_t a = std::int64_t(ins.layer_idx) + std::int64_t(rep) * ins.layers_per_rep;
    return frame->owner->map_layer_index(static_cast<int>(std::min<std::int64_t>(a, INT32_MAX)));
}

// Calls `visit(n, frame, rep, ins)` for every instruction a handle covers,
// in order: with `follow`, those of the persistent frames before it first
// (each as its last repetition left it). Stops when `visit` returns true.
template <typename F> void visit_instructions(const jpx_frame_state* frame, int rep, bool follow, F&& visit)
{
    // The links lead backwards in time while the numbering runs forwards, so the chain is
    // collected first and visited in reverse. The resulting numbers agree with those of locate.
    std::vector<const jpx_frame_state*> chain;
    if (follow)
        for (const jpx_frame_state* p = frame->last_persistent; p != nullptr; p = p->last_persistent)
            chain.push_back(p);
    int n = 0;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        for (const jpx_instruction& ins : (*it)->instructions)
            if (visit(n++, *it, std::max((*it)->repeat_count, 0), ins))
                return;
    for (const jpx_instruction& ins : frame->instructions)
        if (visit(n++, frame, rep, ins))
            return;
}

// The first frame handle of `comp` (counted frames only); empty when none.
jpx_frame first_frame(jpx_composition_state* comp, bool follow)
{
    // available_frames must be called before the list is looked at, as it may be what finishes the
    // frames.
    if (comp == nullptr || comp->available_frames() <= 0 || comp->frames.empty())
        return {};
    return jpx_frame(comp->frames.front().get(), 0, follow);
}

jpx_frame last_frame(jpx_composition_state* comp, bool follow)
{
    if (comp == nullptr)
        return {};
    const int n = comp->available_frames();
    return n <= 0 ? jpx_frame() : jpx_composition(comp).access_frame(n - 1, follow);
}

// Repetitions of a frame record whose instruction, moved on by `step` per
// repetition from `a0`, shows a wanted layer: `from` on every `period`-th
// (period 0: `from` only).
struct rep_run {
    std::int64_t from;
    std::int64_t period;
    // The first repetition at or after `r`, or -1.
    std::int64_t first_at_or_after(std::int64_t r) const
    {
        // Before the run starts, its first member is the answer, also for a single repetition with
        // period 0.
        if (r <= from)
            return from;
        if (period == 0)
            return -1;
        // Rounds up to the next member: from 2 with period 5, r = 4 gives 2 + ((2 + 4) / 5) * 5 =
        // 7.
        return from + ((r - from + period - 1) / period) * period;
    }
};

std::int64_t gcd64(std::int64_t a, std::int64_t b)
{
    while (b != 0) {
        const std::int64_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// Solves a0 + r * step == target (mod m) for r >= 0: the least solution and
// the period, or false when there is none. All values below 2^31.
bool solve_congruence(std::int64_t a0, std::int64_t step, std::int64_t target, std::int64_t m, rep_run& out)
{
    // A solution exists only if the common divisor of step and m divides the distance to the
    // target. A step that is a multiple of m gives d = m, so the distance must be 0, and the
    // period becomes 1.
    const std::int64_t d = gcd64(step % m, m);
    // Adding m before the second remainder brings a negative difference into the range 0 to m - 1.
    std::int64_t want = ((target - a0) % m + m) % m;
    if (want % d != 0)
        return false;
    const std::int64_t mm = m / d, s = (step / d) % mm, w = want / d;
    // The inverse of s modulo mm by the extended algorithm.
    std::int64_t r0 = 0;
    // Example: a0 = 1, step = 2, target = 0, m = 5. The distance is 4 and the inverse of 2 is 3,
    // so r0 = 12 mod 5 = 2, and indeed 1 + 2 * 2 = 5 is 0 modulo 5. For mm = 1 each repetition
    // fits and r0 stays 0.
    if (mm > 1) {
        std::int64_t old_r = s, r = mm, old_x = 1, x = 0;
        while (r != 0) {
            const std::int64_t q = old_r / r;
            std::int64_t t = old_r - q * r;
            old_r = r;
            r = t;
            t = old_x - q * x;
            old_x = x;
            x = t;
        }
        // The extended algorithm may leave a negative factor, such as -2 for the example, which
        // stands for 3 modulo 5.
        const std::int64_t inv = ((old_x % mm) + mm) % mm;
        r0 = static_cast<std::int64_t>((static_cast<unsigned __int128>(inv) * static_cast<unsigned __int128>(w)) %
                                       static_cast<unsigned __int128>(mm));
    }
    out = rep_run{r0, mm};
    return true;
}

// What is matched: layer numbers as they are, or (for a number list
// embedded in a container) base-repetition numbers of `c`.
struct layer_target {
    const int* layers;
    int count;
    const jpx_container_state* c; // null: numbers as they are
    bool wants(int layer) const
    {
        if (layer < 0)
            return false;
        if (c != nullptr) {
            // The layer shown is brought to its base repetition before comparing, since the list
            // holds base numbers; a negative result means it has no such form for this container.
            layer = c->base_layer(layer, true);
            if (layer < 0)
                return false;
        }
        for (int i = 0; i < count; ++i)
            if (layers[i] == layer)
                return true;
        return false;
    }
};

// The repetitions of `frame` in which its own instruction `ins` shows a
// wanted layer, added to `runs`.
void instruction_runs(const jpx_frame_state* frame, const jpx_instruction& ins, const layer_target& want,
                      std::vector<rep_run>& runs)
{
    const std::int64_t step = ins.layers_per_rep;
    // The instruction shows a single layer here. With step 0 it does so in each repetition, hence
    // period 1; otherwise the frame has just its first showing and period 0 is enough.
    if (step <= 0 || frame->repeat_count == 0) {
        if (want.wants(layer_of(frame, 0, ins)))
            runs.push_back({0, step > 0 ? 0 : 1});
        return;
    }
    const jpx_composition_state& comp = *frame->owner;
    const std::int64_t a0 = ins.layer_idx;
    const std::int64_t u = comp.layers_used;
    if (comp.first_layer < 0) {
        // Top level: indices at or above U - 1 all show layer U - 1. Its
        // layers are top-level ones, the same in every number list.
        for (int i = 0; i < want.count; ++i) {
            const std::int64_t x = want.layers[i];
            if (x < 0 || (want.c != nullptr && x >= want.c->top_layers))
                continue;
            // The last layer is shown from the first repetition that reaches it onwards: with a0 =
            // 0, step = 2 and x = 5 the rounding up gives 3, whose index 6 is held at 5. Lower
            // layers are shown at most once, when the step lands on them exactly.
            if (u > 0 && x == u - 1)
                runs.push_back({a0 >= x ? 0 : (x - a0 + step - 1) / step, 1});
            else if ((u <= 0 || x < u - 1) && x >= a0 && (x - a0) % step == 0)
                runs.push_back({(x - a0) / step, 0});
        }
        return;
    }
    if (u <= 0 || (want.c != nullptr && comp.container != want.c))
        return;
    const std::int64_t f0 = comp.first_layer;
    const std::int64_t l = std::max<std::int64_t>(comp.layers_per_rep, u);
    for (int i = 0; i < want.count; ++i) {
        const std::int64_t x = want.layers[i];
        if (want.c != nullptr) {
            // Base form of the layer shown: first layer + (a mod U), so the
            // repetitions that show base number x recur every U / gcd.
            const std::int64_t s = x - f0;
            rep_run run{};
            if (s >= 0 && s < u && x >= want.c->first_layer && solve_congruence(a0, step, s, u, run))
                runs.push_back(run);
            continue;
        }
        const std::int64_t d = x - f0;
        // Reverses map_layer_index. A layer before the container, or in the part of a repetition
        // that the track does not use, is not shown by it.
        if (d < 0 || d % l >= u)
            continue;
        // With first layer 5, 2 used and 3 per repetition, layer 9 has d = 4 and so a = 1 * 2 + 1
        // = 3, which map_layer_index turns back into 9.
        const std::int64_t a = (d / l) * u + d % l;
        if (a >= a0 && (a - a0) % step == 0)
            runs.push_back({(a - a0) / step, 0});
    }
}

// The first instruction, in the cumulative numbering, of persistent frame
// `p` or the persistent frames before it that shows a wanted layer; -1 when
// none. Each persistent frame is examined once per search (`memo`), so that a
// long chain of persistent frames costs its length, not its square.
int persistent_match(const jpx_frame_state* p, const layer_target& want,
                     std::unordered_map<const jpx_frame_state*, int>& memo)
{
    // Walks back to the first frame with a stored answer, then fills in the answers going
    // forwards, so that each frame builds on the one before it.
    std::vector<const jpx_frame_state*> todo;
    int found = -1;
    for (; p != nullptr; p = p->last_persistent) {
        auto it = memo.find(p);
        if (it != memo.end()) {
            found = it->second;
            break;
        }
        todo.push_back(p);
    }
    for (auto it = todo.rbegin(); it != todo.rend(); ++it) {
        const jpx_frame_state* f = *it;
        // A match found earlier in the chain has a lower number and therefore stays the answer for
        // the frames after it.
        if (found < 0) {
            const int base = f->last_persistent != nullptr ? f->last_persistent->cumulative_instructions : 0;
            const int rep = std::max(f->repeat_count, 0);
            for (std::size_t i = 0; i < f->instructions.size() && found < 0; ++i)
                if (want.wants(layer_of(f, rep, f->instructions[i])))
                    found = base + static_cast<int>(i);
        }
        memo[f] = found;
    }
    return found;
}

// Searches forwards from the start handle, or from the beginning of the composition when it is
// empty, and goes on through the containers of the track. The start position itself is included,
// so a caller looking for the next match must step on first.
jpx_frame match_layers(jpx_composition_state* comp, const jpx_frame& start, int& inst_idx, int t,
                       const layer_target& want, bool follow)
{
    inst_idx = -1;
    std::unordered_map<const jpx_frame_state*, int> memo;
    if (comp == nullptr || want.count <= 0 || want.layers == nullptr)
        return {};
    const jpx_frame_state* from_frame = start.get_state();
    std::int64_t from_rep = start.exists() ? start.get_rep() : 0;
    // A start handle may lie in a container's track, so the search begins with its owner and not
    // with the composition asked.
    if (from_frame != nullptr)
        comp = from_frame->owner;
    for (; comp != nullptr; comp = comp->next_in_track(t)) {
        const std::int64_t count = comp->available_frames();
        bool searching = from_frame != nullptr;
        for (const auto& rec : comp->frames) {
            const jpx_frame_state* frame = rec.get();
            if (searching) {
                if (frame != from_frame)
                    continue;
                searching = false;
            }
            const std::int64_t r0 = frame == from_frame ? from_rep : 0;
            // Indices rise along the list, so the first record past the counted frames ends the
            // search in this track.
            if (frame->first_frame_idx >= count)
                break;
            // The last repetition that exists for callers, limited both by the counted frames and
            // by the record's own repeat count.
            std::int64_t last = count - 1 - frame->first_frame_idx;
            if (frame->repeat_count >= 0)
                last = std::min<std::int64_t>(last, frame->repeat_count);
            // Persistent instructions before the frame show the same layer
            // in every repetition; they come first in the numbering.
            const jpx_frame_state* prev = follow ? frame->last_persistent : nullptr;
            if (prev != nullptr && r0 <= last) {
                const int n = persistent_match(prev, want, memo);
                if (n >= 0) {
                    inst_idx = n;
                    return jpx_frame(const_cast<jpx_frame_state*>(frame), static_cast<int>(r0), true);
                }
            }
            const int base = prev != nullptr ? prev->cumulative_instructions : 0;
            std::int64_t best_rep = -1;
            int best_inst = -1;
            for (std::size_t i = 0; i < frame->instructions.size(); ++i) {
                std::vector<rep_run> runs;
                instruction_runs(frame, frame->instructions[i], want, runs);
                for (const rep_run& run : runs) {
                    const std::int64_t r = run.first_at_or_after(r0);
                    if (r < 0 || r > last)
                        continue;
                    // The earliest repetition wins. The strict comparison keeps the lower
                    // instruction when two match in the same repetition.
                    if (best_rep < 0 || r < best_rep) {
                        best_rep = r;
                        best_inst = static_cast<int>(i);
                    }
                }
            }
            if (best_rep >= 0) {
                // Matches are reported in the numbering of get_instruction, where the persistent
                // instructions come first.
                inst_idx = base + best_inst;
                return jpx_frame(const_cast<jpx_frame_state*>(frame), static_cast<int>(best_rep), follow);
            }
        }
        // Later tracks are searched from their first frame.
        from_frame = nullptr;
    }
    return {};
}

} // namespace

// ---------------------------------------------------------------------------
// jpx_composition

int jpx_composition::get_global_info(orr_coords& size) const
{
    size = orr_coords();
    if (state_ == nullptr)
        return -1;
    size = orr_coords(static_cast<std::int32_t>(state_->height), static_cast<std::int32_t>(state_->width));
    if (size.y <= 0 || size.x <= 0)
        return -1;
    // Read only once the size is known to be valid, so that -1 remains the sign of a missing or
    // unsized composition.
    return state_->loop_count;
}

int jpx_composition::get_track_idx(bool& last) const
{
    last = true;
    if (state_ == nullptr)
        return 0;
    last = state_->next_track == nullptr;
    return state_->track_idx;
}

jpx_composition jpx_composition::get_next_track() const
{
    return state_ == nullptr ? jpx_composition() : jpx_composition(state_->next_track);
}

int jpx_composition::count_repetitions() const
{
    if (state_ == nullptr)
        return 0;
    return state_->container == nullptr ? 1 : state_->repetitions;
}

int jpx_composition::map_layer_index(int a) const
{
    return state_ == nullptr ? -1 : state_->map_layer_index(a);
}

int jpx_composition::count_frames() const
{
    // Does not finish a pending composition as available_frames may, but answers 0 until that has
    // happened.
    if (state_ == nullptr || !state_->finished)
        return 0;
    return state_->available_frames();
}

jpx_frame jpx_composition::access_frame(int n, bool follow_persistence) const
{
    if (state_ == nullptr || n < 0 || n >= count_frames())
        return {};
    for (const auto& frame : state_->frames) {
        const std::int64_t first = frame->first_frame_idx;
        if (n < first)
            break;
        // With a first index of 4 and a repeat count of 5 the record covers frames 4 to 9, so n =
        // 7 is its repetition 3. An endless record takes every later index.
        if (frame->repeat_count < 0 || n - first <= frame->repeat_count)
            return jpx_frame(frame.get(), static_cast<int>(n - first), follow_persistence);
    }
    return {};
}

jpx_frame_state* jpx_composition::get_next_frame(jpx_frame_state* frame) const
{
    if (state_ == nullptr || state_->frames.empty())
        return nullptr;
    if (frame == nullptr)
        return state_->frames.front().get();
    auto& list = state_->frames;
    for (std::size_t i = 0; i + 1 < list.size(); ++i)
        if (list[i].get() == frame)
            return list[i + 1].get();
    return nullptr;
}

jpx_frame_state* jpx_composition::get_prev_frame(jpx_frame_state* frame) const
{
    if (state_ == nullptr || state_->frames.empty() || frame == nullptr)
        return nullptr;
    auto& list = state_->frames;
    for (std::size_t i = 1; i < list.size(); ++i)
        if (list[i].get() == frame)
            return list[i - 1].get();
    return nullptr;
}

jpx_frame_state* jpx_composition::get_prev_persistent_frame(jpx_frame_state* frame) const
{
    if (state_ == nullptr)
        return nullptr;
    if (frame != nullptr)
        return frame->last_persistent;
    // A null frame stands for the position after the last one, so the search starts from the end
    // of the track.
    for (auto it = state_->frames.rbegin(); it != state_->frames.rend(); ++it)
        if ((*it)->persistent)
            return it->get();
    return nullptr;
}

bool jpx_composition::count_tracks(int& count)
{
    count = 0;
    if (state_ == nullptr)
        return false;
    count = 1;
    jpx_source_state* o = state_->owner;
    if (o == nullptr)
        return true;
    for (std::size_t ci = 0;; ++ci) {
        const jpx_container_state* c = o->known_container(ci);
        if (c == nullptr)
            break;
        count = std::max(count, c->max_tracks);
    }
    // The count is usable in either case, but while this is false, further containers may still
    // raise it.
    return o->all_known;
}

bool jpx_composition::count_track_frames(int t, int& count)
{
    count = 0;
    if (state_ == nullptr)
        return false;
    std::int64_t total = 0;
    for (jpx_composition_state* c = state_; c != nullptr; c = c->next_in_track(t))
        total += c->available_frames();
    // The result is asked for after the loop, because counting the frames itself reads boxes and
    // may make the source final.
    count = static_cast<int>(std::min<std::int64_t>(total, INT32_MAX));
    return source_final(state_->owner);
}

bool jpx_composition::count_track_time(int t, std::int64_t& time)
{
    time = 0;
    if (state_ == nullptr)
        return false;
    for (jpx_composition_state* c = state_; c != nullptr; c = c->next_in_track(t)) {
        const std::int64_t frames = c->available_frames();
        // Containers place themselves on the time line, so the end of the track is the latest end
        // and not the sum. Containers without frames are left out, while the starting composition
        // counts even when empty.
        if (frames > 0 || c == state_)
            time = std::max(time, sat_add(c->start_time, c->counted_duration()));
    }
    return source_final(state_->owner);
}

// Tells whether the question of this frame's existence is settled: true once the frame is reached,
// and also when the whole source is known and the frame does not exist. The caller still has to
// access the frame to tell the two apart.
bool jpx_composition::check_frames(int t, int frame_idx)
{
    if (state_ == nullptr)
        return false;
    std::int64_t left = frame_idx;
    for (jpx_composition_state* c = state_; c != nullptr; c = c->next_in_track(t)) {
        const int count = c->available_frames();
        if (!c->finished)
            return false; // its box cannot be read yet
        // With tracks of 3 and 4 frames, index 5 leaves 2 after the first and -2 after the second,
        // so the frame lies in the second.
        left -= count;
        if (left < 0)
            return true;
    }
    return source_final(state_->owner);
}

jpx_frame jpx_composition::access_frame(int t, int frame_idx, bool follow_persistence) const
{
    if (state_ == nullptr || frame_idx < 0)
        return {};
    std::int64_t n = frame_idx;
    for (jpx_composition_state* c = state_; c != nullptr; c = c->next_in_track(t)) {
        const int count = c->available_frames();
        if (n < count)
            return jpx_composition(c).access_frame(static_cast<int>(n), follow_persistence);
        const int promised = c->container != nullptr ? c->container->num_frames : 0;
        // A shortfall against the stated count is an error only when nothing more can arrive;
        // before that the missing layers may still turn up.
        if (n < promised && source_final(c->owner))
            ord_jp2_error("Inconsistency detected between frame count recorded in Compositing Layer Extensions Info "
                          "box and the number of frames that can actually be formed from the compositing "
                          "instructions found within the Compositing Layer Extensions box.");
        n -= count;
    }
    return {};
}

jpx_frame jpx_composition::find_layer_match(const jpx_frame& start, int& inst_idx, int t, const int* layers,
                                            int num_layers, bool follow_persistence) const
{
    return match_layers(state_, start, inst_idx, t, layer_target{layers, num_layers, nullptr}, follow_persistence);
}

jpx_frame jpx_composition::match_numlist(const jpx_frame& start, int& inst_idx, int t,
                                         const jpx_container_source& container, const int* layers, int num_layers,
                                         bool follow_persistence) const
{
    const jpx_container_state* c = nullptr;
    if (container.exists() && state_ != nullptr && state_->owner != nullptr) {
        jpx_source_state& o = *state_->owner;
        // Only containers whose info has been read can be compared, as the identifier comes from
        // there. An empty container handle skips the lookup and matches the numbers as they are.
        for (std::size_t i = 0; i < o.containers.size() && c == nullptr; ++i)
            if (o.containers[i]->info_read && o.containers[i]->id == container.get_container_id())
                c = o.containers[i].get();
        if (c == nullptr) {
            // A named container that is not found must not fall through with a null pointer, which
            // would change the meaning of the layer numbers.
            inst_idx = -1;
            return {};
        }
    }
    return match_layers(state_, start, inst_idx, t, layer_target{layers, num_layers, c}, follow_persistence);
}

int jpx_composition::get_member_for_codestream(const jpx_frame& frame, int codestream_idx, int& layer_idx,
                                               orr_dims& source, orr_dims& target, const int* layers,
                                               int num_layers) const
{
    layer_idx = -1;
    source = target = orr_dims();
    if (state_ == nullptr || !frame.exists() || codestream_idx < 0 || frame.get_state()->owner->owner == nullptr)
        return -1;
    jpx_source_state& o = *frame.get_state()->owner->owner;
    const int* const layers_end = layers == nullptr ? nullptr : layers + std::max(num_layers, 0);
    // The last instruction drawn that qualifies is the uppermost.
    int found = -1;
    visit_instructions(frame.get_state(), frame.get_rep(), frame.follows_persistence(),
                       [&](int n, const jpx_frame_state* f, int rep, const jpx_instruction& ins) {
                           const int layer = layer_of(f, rep, ins);
                           // A null list accepts each layer, whereas a list with no entries
                           // accepts none.
                           if (layer < 0 || (layers != nullptr && std::find(layers, layers_end, layer) == layers_end))
                               return false;
                           int layer_rep = 0;
                           jpx_layer_state* rec = o.find_layer(layer, &layer_rep);
                           if (rec == nullptr || !rec->finish())
                               return false;
                           const jpx_layer_source handle(rec, layer_rep);
                           for (int i = 0; i < handle.get_num_codestreams(); ++i)
                               if (handle.get_codestream_id(i) == codestream_idx) {
                                   found = n;
                                   layer_idx = layer;
                                   source = orr_dims(ins.source_pos, ins.source_size);
                                   target = orr_dims(ins.target_pos, ins.target_size);
                                   break;
                               }
                           // Going on after a match lets a later, higher instruction replace it.
                           return false;
                       });
    return found;
}

// ---------------------------------------------------------------------------
// jpx_frame

jpx_frame jpx_frame::make_handle(jpx_frame_state* frame, int rep, bool follow_persistence)
{
    if (frame == nullptr || rep < 0 || (frame->repeat_count >= 0 && rep > frame->repeat_count))
        return {};
    // A repetition that the record allows may still lie beyond the counted frames when its layers
    // are missing, so the index is checked too.
    if (std::int64_t(frame->first_frame_idx) + rep >= frame->owner->available_frames())
        return {};
    return jpx_frame(frame, rep, follow_persistence);
}

jpx_frame jpx_frame::access_next() const
{
    if (state_ == nullptr)
        return {};
    // Tries the next repetition, then the next record, then the containers after this one;
    // make_handle rejects a step that leaves the counted frames.
    jpx_frame next = make_handle(state_, rep_ + 1, follow_);
    if (next.exists())
        return next;
    jpx_composition_state* comp = state_->owner;
    if (jpx_frame_state* rec = jpx_composition(comp).get_next_frame(state_)) {
        next = make_handle(rec, 0, follow_);
        if (next.exists())
            return next;
    }
    // On into the same track of the next container that has tracks (past
    // tracks left without frames).
    const int t = std::max(comp->track_idx, 1);
    for (jpx_composition_state* c = comp->next_in_track(t); c != nullptr; c = c->next_in_track(t)) {
        next = first_frame(c, follow_);
        if (next.exists())
            return next;
    }
    return {};
}

jpx_frame jpx_frame::access_prev() const
{
    if (state_ == nullptr)
        return {};
    if (rep_ > 0)
        return jpx_frame(state_, rep_ - 1, follow_);
    jpx_frame_state* prev = jpx_composition(state_->owner).get_prev_frame(state_);
    if (prev == nullptr) {
        if (state_->owner->container == nullptr)
            return {};
        // Goes back over tracks without frames. The top-level composition is the last one tried,
        // since it has no container and ends the walk.
        for (jpx_composition_state* c = state_->owner->prev_container_track; c != nullptr;
             c = c->container != nullptr ? c->prev_container_track : nullptr) {
            const jpx_frame last = last_frame(c, follow_);
            if (last.exists())
                return last;
        }
        return {};
    }
    // An endless record has no last repetition of its own, so it is worked out from the index at
    // which this frame begins.
    const std::int64_t last_idx = std::int64_t(state_->first_frame_idx) - 1 - prev->first_frame_idx;
    int rep = prev->repeat_count < 0 ? static_cast<int>(std::max<std::int64_t>(0, last_idx)) : prev->repeat_count;
    return jpx_frame(prev, rep, follow_);
}

int jpx_frame::get_frame_idx() const
{
    return state_ == nullptr ? -1 : state_->first_frame_idx + rep_;
}

int jpx_frame::get_info(std::int64_t& start_time, std::int64_t& duration) const
{
    start_time = duration = 0;
    if (state_ == nullptr)
        return 0;
    duration = state_->duration;
    // Repetitions follow each other without a gap: a start of 100 and a duration of 40 put
    // repetition 3 at 220.
    start_time = sat_add(state_->start_time, sat_mul(rep_, state_->duration));
    return follow_ ? state_->cumulative_instructions : static_cast<int>(state_->instructions.size());
}

int jpx_frame::get_num_persistent_instructions() const
{
    if (state_ == nullptr || !follow_ || state_->last_persistent == nullptr)
        return 0;
    return state_->last_persistent->cumulative_instructions;
}

bool jpx_frame::is_persistent() const
{
    return state_ != nullptr && state_->persistent;
}

int jpx_frame::get_summary(std::int64_t& duration, int& repeat_count, bool& persistent) const
{
    duration = 0;
    repeat_count = 0;
    persistent = false;
    if (state_ == nullptr)
        return 0;
    duration = state_->duration;
    repeat_count = state_->repeat_count;
    persistent = state_->persistent;
    return static_cast<int>(state_->instructions.size());
}

int jpx_frame::get_num_instructions() const
{
    if (state_ == nullptr)
        return 0;
    return follow_ ? state_->cumulative_instructions : static_cast<int>(state_->instructions.size());
}

bool jpx_frame::locate_instruction(int n, jpx_frame_state*& frame, int& rep, int& inst_idx) const
{
    frame = nullptr;
    rep = inst_idx = -1;
    const jpx_frame_state* where = nullptr;
    if (!locate(state_, rep_, follow_, n, where, rep, inst_idx)) {
        rep = -1;
        return false;
    }
    frame = const_cast<jpx_frame_state*>(where);
    return true;
}

int jpx_frame::get_instruction(int n, orr_coords& source_pos, orr_coords& source_size, orr_coords& target_pos,
                               orr_coords& target_size, bool& transpose, bool& vflip, bool& hflip) const
{
    const jpx_frame_state* frame = nullptr;
    int rep = 0, idx = 0;
    // When this fails the out parameters are left untouched, so the result of -1 has to be checked
    // before they are used.
    if (!locate(state_, rep_, follow_, n, frame, rep, idx))
        return -1;
    const jpx_instruction& ins = frame->instructions[static_cast<std::size_t>(idx)];
    source_pos = ins.source_pos;
    source_size = ins.source_size;
    target_pos = ins.target_pos;
    target_size = ins.target_size;
    transpose = ins.transpose;
    vflip = ins.vflip;
    hflip = ins.hflip;
    return layer_of(frame, rep, ins);
}

int jpx_frame::get_instruction(int n, int& layers_consumed, bool& reuses, orr_coords& source_pos,
                               orr_coords& source_size, orr_coords& target_pos, orr_coords& target_size,
                               bool& transpose, bool& vflip, bool& hflip) const
{
    layers_consumed = 0;
    reuses = false;
    const int layer = get_instruction(n, source_pos, source_size, target_pos, target_size, transpose, vflip, hflip);
    const jpx_frame_state* frame = nullptr;
    int rep = 0, idx = 0;
    if (layer < 0 || !locate(state_, rep_, follow_, n, frame, rep, idx))
        return layer;
    const jpx_instruction& ins = frame->instructions[static_cast<std::size_t>(idx)];
    layers_consumed = ins.layers_per_rep;
    // A repeated frame's instruction that moves on by no layer shows, after
    // its first repetition, the layer the repetition before showed.
    reuses = ins.reused || (rep > 0 && ins.layers_per_rep == 0);
    return layer;
}

int jpx_frame::get_instruction(int n, int container_rep, int& layers_consumed, bool& reuses,
                               orr_coords& source_pos, orr_coords& source_size, orr_coords& target_pos,
                               orr_coords& target_size, bool& transpose, bool& vflip, bool& hflip) const
{
    // Gets the layer as shown in the track's own numbering first; it is then moved to the
    // container repetition asked for.
    const int layer = get_instruction(n, layers_consumed, reuses, source_pos, source_size, target_pos, target_size,
                                      transpose, vflip, hflip);
    const jpx_frame_state* frame = nullptr;
    int rep = 0, idx = 0;
    if (layer < 0 || !locate(state_, rep_, follow_, n, frame, rep, idx))
        return layer;
    // Top-level frames belong to no container: the repetition is moot.
    const jpx_composition_state* comp = frame->owner;
    if (comp->first_layer < 0 || comp->container == nullptr)
        return layer;
    // A repetition count of 0 or less sets no upper limit. The layers_per_rep test also protects
    // the remainder below from a division by zero.
    if (container_rep < 0 || (comp->repetitions > 0 && container_rep >= comp->repetitions) ||
        comp->layers_per_rep <= 0 || layer < comp->first_layer)
        return -1;
    // The same instruction in repetition `container_rep` of the container:
    // the layer's place within its repetition, moved to that repetition.
    const std::int64_t within = (std::int64_t(layer) - comp->first_layer) % comp->layers_per_rep;
    // With first layer 5, 3 layers per repetition and layer 9, the place within the repetition is
    // 4 mod 3 = 1, and container_rep = 4 gives 5 + 1 + 12 = 18.
    const std::int64_t mapped =
        std::int64_t(comp->first_layer) + within + std::int64_t(container_rep) * comp->layers_per_rep;
    // Capping, as layer_of does, would name a wrong layer here, so a number that does not fit is
    // refused.
    return mapped > INT32_MAX ? -1 : static_cast<int>(mapped);
}

bool jpx_frame::get_iset_position(int n, int& iset_idx, int& inst_idx) const
{
    iset_idx = inst_idx = -1;
    const jpx_frame_state* frame = nullptr;
    int rep = 0, idx = 0;
    if (!locate(state_, rep_, follow_, n, frame, rep, idx))
        return false;
    iset_idx = frame->instructions[static_cast<std::size_t>(idx)].iset_idx;
    inst_idx = frame->instructions[static_cast<std::size_t>(idx)].inst_idx;
    return true;
}

// ---------------------------------------------------------------------------
// jpx_frame_expander

namespace {

// The overlap of two rectangles in 64 bits (empty: size 0).
struct rect64 {
    std::int64_t y0 = 0, x0 = 0, y1 = 0, x1 = 0;
    // The far edges are exclusive, so rectangles that merely touch have no overlap.
    bool empty() const { return y1 <= y0 || x1 <= x0; }
    bool contains(const rect64& r) const { return r.y0 >= y0 && r.x0 >= x0 && r.y1 <= y1 && r.x1 <= x1; }
};

rect64 to_rect(orr_coords pos, orr_coords size)
{
    // The edges are added in 64 bits because a position and a size near 2^31 each would overflow
    // 32.
    return rect64{pos.y, pos.x, std::int64_t(pos.y) + size.y, std::int64_t(pos.x) + size.x};
}

rect64 overlap(const rect64& a, const rect64& b)
{
    rect64 r{std::max(a.y0, b.y0), std::max(a.x0, b.x0), std::min(a.y1, b.y1), std::min(a.x1, b.x1)};
    return r.empty() ? rect64{} : r;
}

} // namespace

// Resolves the instructions of a frame to layers, bottom to top, and keeps the members that can be
// seen. Returns false when a layer is not ready yet; the members are filled in all the same, so a
// caller can show what there is and construct again later.
bool jpx_frame_expander::construct(const jpx_frame& frame)
{
    members_.clear();
    if (!frame.exists() || frame.get_state()->owner->owner == nullptr)
        return false;
    const jpx_composition_state& comp = *frame.get_state()->owner;
    jpx_source_state& o = *comp.owner;
    // Without a composition size nothing can be clipped, and no member can be said to cover the
    // composition.
    const bool sized = comp.height > 0 && comp.width > 0;
    const rect64 canvas{0, 0, std::int64_t(comp.height), std::int64_t(comp.width)};
    struct candidate {
        member m;
        rect64 visible;
        bool opaque;
    };
    std::vector<candidate> all;
    bool complete = true;
    visit_instructions(frame.get_state(), frame.get_rep(), frame.follows_persistence(),
                       [&](int n, const jpx_frame_state* f, int rep, const jpx_instruction& ins) {
                           const int layer = layer_of(f, rep, ins);
                           candidate c{member{n, layer, jpx_layer_source(), false,
                                              orr_dims(ins.source_pos, ins.source_size),
                                              orr_dims(ins.target_pos, ins.target_size)},
                                       {},
                                       false};
                           int layer_rep = 0;
                           jpx_layer_state* rec = layer >= 0 ? o.find_layer(layer, &layer_rep) : nullptr;
                           // A layer whose record or streams are not ready keeps an empty handle
                           // and counts as not opaque, so it cannot hide the members below it.
                           if (rec != nullptr && rec->finish() && rec->confirm_streams(layer_rep, true)) {
                               c.m.layer = jpx_layer_source(rec, layer_rep);
                               const jp2_channels ch = c.m.layer.access_channels();
                               c.opaque = !ch.has_opacity() && !ch.has_premultiplied_opacity();
                           } else
                               complete = false;
                           const rect64 target = to_rect(ins.target_pos, ins.target_size);
                           c.visible = sized ? overlap(target, canvas) : target;
                           // Tested on the unclipped target against the whole canvas. A layer with
                           // opacity does not cover, since what lies below shows through.
                           c.m.covers = c.opaque && sized && target.contains(canvas);
                           all.push_back(c);
                           return false;
                       });
    // From the top down: a member outside the composition, or lying wholly
    // under one opaque member above it, cannot be seen. Only the nearest
    // opaque members above are compared, which keeps a frame of very many
    // instructions linear; one that is missed is drawn and then overdrawn.
    constexpr std::size_t kCompared = 64;
    std::vector<bool> seen(all.size(), false);
    std::vector<std::size_t> opaque_above;
    for (std::size_t i = all.size(); i-- > 0;) {
        if (all[i].visible.empty())
            continue;
        bool hidden = false;
        // The list is filled from the top down, so its end holds the nearest opaque members. Two
        // of them that hide a member only between them do not count.
        for (std::size_t k = 0; k < opaque_above.size() && k < kCompared && !hidden; ++k)
            hidden = all[opaque_above[opaque_above.size() - 1 - k]].visible.contains(all[i].visible);
        seen[i] = !hidden;
        // A hidden opaque member need not be added: the one that hides it contains its area and
        // will hide the same members below.
        if (seen[i] && all[i].opaque)
            opaque_above.push_back(i);
    }
    // A second pass restores the drawing order from bottom to top, which the search from above ran
    // against.
    for (std::size_t i = 0; i < all.size(); ++i)
        if (seen[i])
            members_.push_back(all[i].m);
    return complete;
}

jpx_layer_source jpx_frame_expander::get_member(int n, int& inst_idx, int& layer_idx, bool& covers_composition,
                                                orr_dims& source, orr_dims& target) const
{
    inst_idx = layer_idx = -1;
    covers_composition = false;
    source = target = orr_dims();
    if (n < 0 || n >= get_num_members())
        return {};
    const member& m = members_[static_cast<std::size_t>(n)];
    inst_idx = m.inst_idx;
    layer_idx = m.layer_idx;
    covers_composition = m.covers;
    source = m.source;
    target = m.target;
    return m.layer;
}

bool jpx_frame_expander::has_non_covering_members() const
{
    // Starts at 1 because the lowest member is left out of the question; with one member or none
    // the answer is false.
    for (std::size_t i = 1; i < members_.size(); ++i)
        if (!members_[i].covers)
            return true;
    return false;
}

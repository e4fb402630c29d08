/*
 * Builds the animation timeline of a JPX composition from its instruction boxes and answers
 * queries about frames and instructions. read_comp_box passes each instruction set to
 * read_iset_box, which groups instructions into frames and lets try_compact fold repeated passes
 * into one frame with a repeat count. finish then runs assign_layers before finalise_frames,
 * because re-use distances also count instructions that the second step removes. jpx_composition
 * and jpx_frame are light handles on this state; a frame handle adds a repetition number and a
 * flag for including earlier persistent frames.
 */
#include "jpeg2000/jp2/jpx/jpx_composition.h"

#include <algorithm>
#include <climits>
#include <map>
#include <vector>

#include "jpeg2000/jp2/jpx/ord_jpx_state.h"
#include "jpeg2000/jp2/ord_jp2_report.h"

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
    std::size_t pos = 0;
    // A failed read leaves `pos` where it was, so one to three stray bytes at the end of a body
    // remain visible to the length check in read_iset_box. `pos` never passes the size, which
    // keeps the unsigned subtraction from wrapping.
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
    // A sum can overflow only when both operands have the same sign, so the sign of `b` alone
    // tells which limit applies.
    return __builtin_add_overflow(a, b, &r) ? (b < 0 ? INT64_MIN : INT64_MAX) : r;
}

std::int64_t sat_mul(std::int64_t a, std::int64_t b)
{
    std::int64_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? ((a < 0) != (b < 0) ? INT64_MIN : INT64_MAX) : r;
}

std::int32_t clamp31(std::uint32_t v)
{
    return static_cast<std::int32_t>(std::min<std::uint32_t>(v, INT32_MAX));
}

} // namespace

// ---------------------------------------------------------------------------
// Reading

void jpx_composition_state::read_comp_box()
{
    // `reading` keeps a nested call from starting on the same box again, and `finished` makes
    // later calls do nothing.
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
            // Stored as a count of plays: 0 becomes 1 and 9 becomes 10, while 255 is kept apart as
            // 0.
            loop_count = loop == 255 ? 0 : loop + 1;
        } else if (type == kInst)
            read_iset_box(sub);
        else
            sub.close();
    }
    box.close();
    reading = false;
    finish();
}

// A frame stays open while its duration is zero and it is not indefinite, so instructions with no
// lifetime gather with the next one that has one. With a tick of 10, lifetimes 0, 0 and 5 make one
// frame of three instructions lasting 50. An open frame is also carried over into the next pass or
// box. The re-use budget is noted before the frame's first instruction because try_compact needs
// that earlier value.
jpx_frame_state* jpx_composition_state::frame_for_next_instruction()
{
    if (frames.empty() || frames.back()->duration != 0 || frames.back()->indefinite) {
        auto f = std::make_unique<jpx_frame_state>();
        f->owner = this;
        f->budget_at_start = reuse_budget;
        frames.push_back(std::move(f));
    }
    return frames.back().get();
}

void jpx_composition_state::read_iset_box(jp2_input_box& inst)
{
    std::uint16_t ityp = 0, rept = 0;
    std::uint32_t tick = 0;
    if (!inst.read(ityp) || !inst.read(rept) || !inst.read(tick)) {
        inst.close();
        ord_jp2_error("Malformed Instruction Set (inst) box found in JPX data source.  Insufficient fields "
                      "encountered.");
    }
    // The index is taken before the type is looked at, so boxes without usable fields are numbered
    // too.
    const int iset = num_isets++;
    // Without any of these fields an instruction would take no bytes, and the parsing loop below
    // would have no end of data to stop at.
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

    // The stored count gives the extra passes: 0 means that the body is parsed once.
    int remaining = int(rept) + 1;
    while (remaining > 0) {
        const std::size_t frames_before = frames.size();
        field_reader in{body};
        for (int inst_idx = 0;; ++inst_idx) {
            jpx_instruction ins;
            bool first = true;
            // Tells a normal end from a truncated one. If the very first field of an instruction
            // is missing, the pass is over; once a field has been read, a missing one is an error.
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
            // An instruction without a size field takes the composition size as it stands now, so
            // a copt box that comes later does not change it.
            std::uint32_t xo = 0, yo = 0, w = width, h = height, life = 0, next = 0;
            std::uint32_t xc = 0, yc = 0, wc = 0, hc = 0, rot = 0;
            if ((ityp & 1) && (!field(xo) || !field(yo)))
                break;
            if ((ityp & 2) && (!field(w) || !field(h)))
                break;
            bool persistent = true;
            if (ityp & 4) {
                if (!field(life) || !field(next))
                    break;
                // Bit 31 is the persistence flag and the low 31 bits are the lifetime. Without
                // this field an instruction is persistent with lifetime 0, so it leaves its frame
                // open.
                persistent = (life & 0x80000000U) != 0;
                life &= 0x7FFFFFFFU;
            }
            if ((ityp & 32) && (!field(xc) || !field(yc) || !field(wc) || !field(hc)))
                break;
            if ((ityp & 64) && !in.read(rot))
                break; // a missing orientation only ends the pass
            if (rot != 0) {
                // The values 1 to 4 become 0 to 3. A bare 0x10 wraps to a huge unsigned number and
                // is refused by the same test. For example, 2 gives a transpose with a horizontal
                // flip, and 18 gives the transpose alone because bit 0x10 toggles that flip.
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
            if (++made > JPX_MAX_INSTRUCTIONS)
                ord_jp2_error("JPX composition holds more compositing instructions than this reader accepts "
                              "(instruction-set boxes repeated too often).");
            ins.target_pos = orr_coords(clamp31(yo), clamp31(xo));
            ins.target_size = orr_coords(clamp31(h), clamp31(w));
            ins.source_pos = orr_coords(clamp31(yc), clamp31(xc));
            ins.source_size = orr_coords(clamp31(hc), clamp31(wc));
            ins.next_use = next;
            ins.persistent = persistent;
            // An instruction that neither lasts nor persists is never seen. It is still stored,
            // because re-use distances count it, and finalise_frames removes it later.
            ins.contributes = life != 0 || persistent;
            ins.iset_idx = iset;
            ins.inst_idx = inst_idx;
            jpx_frame_state* frame = frame_for_next_instruction();
            frame->instructions.push_back(ins);
            // The largest lifetime means no fixed end; it is stored as a flag with duration 0, so
            // code that tests for a closed frame has to look at both.
            if (life == 0x7FFFFFFFU) {
                frame->indefinite = true;
                frame->duration = 0;
            } else
                frame->duration = std::int64_t(life) * tick;
            // Each instruction overwrites duration and persistence, so the last one in a frame
            // decides both.
            frame->persistent = persistent;
            // The budget tells how far ahead the furthest pending re-use lies, counted in
            // instructions. A distance of 3 sets it to 3, and a following instruction without
            // re-use lowers it to 2.
            reuse_budget = std::max<std::int64_t>(reuse_budget > 0 ? reuse_budget - 1 : 0, next);
        }
        if (in.pos != body.size())
            ord_jp2_error("Malformed Instruction Set (inst) box encountered in JPX data source.  Box appears to be too "
                          "long.");
        --remaining;
        try_compact(remaining, rept, frames_before);
    }
}

// Replaces the remaining passes of an instruction set by one frame with a repeat count, so that a
// large count does not create thousands of frames. It applies only if at least two passes remain
// and the last pass added exactly one frame, now closed. The first pass stays as an ordinary
// frame, since its instructions may take layers from earlier ones; the copy stands for the second
// pass and its repeats. In all other cases it changes nothing and the caller goes on parsing pass
// by pass.
void jpx_composition_state::try_compact(int& remaining, int rept, std::size_t frames_before)
{
    if (remaining < 2 || frames.size() != frames_before + 1)
        return;
    jpx_frame_state& frame = *frames.back();
    if (frame.duration == 0 && !frame.indefinite)
        return;
    const std::int64_t e = static_cast<std::int64_t>(frame.instructions.size());
    if (e == 0)
        return;
    int increment = 0;
    for (const jpx_instruction& ins : frame.instructions) {
        // With `e` instructions in the frame, a distance of `e` means the same slot of the next
        // pass. Other non-zero distances do not fit a simple repetition. What remains to be
        // counted are the slots that take a new layer in each pass.
        if (ins.next_use != 0 && ins.next_use != e)
            return;
        if (ins.next_use != e)
            ++increment;
    }
    const std::int64_t d = frame.budget_at_start;
    if (d >= e && d / e == 1)
        return;
    // If the budget from before the frame is smaller than the frame, no earlier re-use reaches
    // past it and the repeats need no limit. Otherwise the budget sets one: 9 with two
    // instructions gives 4 - 1 = 3 here, and the decrement below leaves 2.
    const bool unlimited = d < e;
    std::int64_t f = unlimited ? 0 : d / e - 1;
    if (!unlimited && f <= 1)
        return;
    if (!unlimited)
        --f;
    // Accounts for the copy's own showing; `repeat` counts only what follows it.
    --remaining;
    std::int64_t repeat;
    // A stored count of 65535 is taken as endless, written as -1, when no earlier re-use limits
    // it.
    if (rept == 65535 && unlimited)
        repeat = -1;
    else if (unlimited)
        repeat = remaining;
    else if (rept == 65535)
        repeat = f;
    else
        repeat = std::min<std::int64_t>(remaining, f);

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
        // Slots that keep their layer do not move, and the others advance by the number of new
        // layers per pass. With a re-used background and one fresh image, the background stays at
        // its layer while the image moves on by 1.
        ins.layers_per_rep = ins.next_use == 0 ? increment : 0;
        copy->instructions.push_back(ins);
    }
    frames.push_back(std::move(copy));
    if (repeat < 0) {
        remaining = 0;
        reuse_budget = 0;
    } else {
        remaining -= static_cast<int>(repeat);
        reuse_budget = std::max<std::int64_t>(0, reuse_budget - e * repeat);
    }
}

// ---------------------------------------------------------------------------
// Layers and frames

void jpx_composition_state::assign_layers()
{
    std::map<std::int64_t, int> pending; // instruction position -> layer it re-uses
    std::int64_t pos = 0;
    std::int64_t next_layer = 0;
    const auto pass_on = [&](std::int64_t target, int layer) {
        if (!pending.emplace(target, layer).second)
            ord_jp2_error(kReuseConflict);
    };
    for (auto& frame : frames) {
        const std::int64_t e = static_cast<std::int64_t>(frame->instructions.size());
        const int repeat = frame->repeat_count;
        for (std::int64_t i = 0; i < e; ++i) {
            jpx_instruction& ins = frame->instructions[static_cast<std::size_t>(i)];
            auto it = pending.find(pos + i);
            if (it != pending.end()) {
                ins.layer_idx = it->second;
                pending.erase(it);
            } else if (ins.layer_idx < 0)
                ins.layer_idx = static_cast<int>(std::min<std::int64_t>(next_layer++, INT32_MAX));
            // In a repeated frame a distance of `e` is met by the next repetition, so it is not
            // passed on here; the loop after the span hands it to whatever follows the last
            // repetition.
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
        // Two instructions repeated 3 times cover 8 positions. A promise that lands in the
        // repeated part would need one repetition to differ from the rest, which a single frame
        // cannot express.
        const std::int64_t span = e * (std::int64_t(repeat) + 1);
        auto inside = pending.lower_bound(pos + e);
        if (inside != pending.end() && inside->first < pos + span)
            ord_jp2_error(kReuseConflict);
        // The first showing has already drawn its new layers; this skips the ones that the repeats
        // will use.
        next_layer += std::int64_t(frame->increment) * repeat;
        for (std::int64_t i = 0; i < e; ++i) {
            const jpx_instruction& ins = frame->instructions[static_cast<std::size_t>(i)];
            if (ins.next_use == e)
                pass_on(pos + span + i, ins.layer_idx);
        }
        pos += span;
    }
}

// Drops instructions that never show, then gives the remaining frames their start time, index and
// layer range, and links them to the persistent frame before them. Layers must already be
// assigned.
void jpx_composition_state::finalise_frames()
{
    std::int64_t t = start_time;
    std::int64_t idx = 0;
    jpx_frame_state* last_persistent = nullptr;
    // A track that continues one of an earlier container starts on top of the last persistent
    // frame there. The link is a plain pointer, so the earlier track has to stay alive and keep
    // its frames.
    if (prev_container_track != nullptr && container != nullptr) {
        for (auto& f : prev_container_track->frames)
            if (f->persistent)
                last_persistent = f.get();
    }
    std::vector<std::unique_ptr<jpx_frame_state>> kept;
    for (auto& frame : frames) {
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
        if (list.empty()) {
            if (!kept.empty()) {
                kept.back()->duration = sat_add(kept.back()->duration, frame->duration);
                kept.back()->indefinite = kept.back()->indefinite || frame->indefinite;
            }
            t = sat_add(t, frame->duration);
            continue;
        }
        // An endless frame counts as one showing for times and indices. Otherwise repeat counts of
        // 0, 3 and 0 give first indices of 0, 1 and 5.
        const std::int64_t shows = frame->repeat_count < 0 ? 1 : std::int64_t(frame->repeat_count) + 1;
        frame->start_time = t;
        frame->first_frame_idx = static_cast<int>(std::min<std::int64_t>(idx, INT32_MAX));
        t = sat_add(t, sat_mul(shows, frame->duration));
        idx += shows;
        frame->min_layer = INT32_MAX;
        frame->max_layer = -1;
        frame->max_outliving_layer = -1;
        for (const jpx_instruction& ins : list) {
            frame->min_layer = std::min(frame->min_layer, ins.layer_idx);
            frame->max_layer = std::max(frame->max_layer, ins.layer_idx);
            if (ins.persistent)
                frame->max_outliving_layer = std::max(frame->max_outliving_layer, ins.layer_idx);
        }
        frame->last_persistent = last_persistent;
        // Counts this frame's instructions and those of the whole persistent chain beneath it.
        // After a persistent frame of 2, a passing frame of 3 has 5, and a next frame of 1 has 3,
        // because the passing one is not in the chain.
        frame->cumulative_instructions = static_cast<int>(list.size()) +
                                         (last_persistent != nullptr ? last_persistent->cumulative_instructions : 0);
        if (frame->persistent)
            last_persistent = frame.get();
        // Moving the owner does not move the frame itself, so the links taken above stay valid.
        kept.push_back(std::move(frame));
    }
    frames = std::move(kept);
    total_duration = sat_add(t, -start_time);
}

// The start time comes from the previous container's track, whose total duration must be final by
// now. A top-level track is counted here only if the top level is complete; otherwise count_frames
// does it on demand.
void jpx_composition_state::finish()
{
    if (finished)
        return;
    finished = true;
    if (container != nullptr && prev_container_track != nullptr)
        start_time = sat_add(prev_container_track->start_time, prev_container_track->total_duration);
    assign_layers();
    finalise_frames();
    if (container == nullptr && owner != nullptr && owner->top_complete)
        count_frames_for(owner->total_layers);
}

// Counts the frames that can be shown with `num_layers` layers and stores the result in the state,
// despite being const. It stops at the first frame that needs a layer beyond the end.
int jpx_composition_state::count_frames_for(std::int64_t num_layers) const
{
    std::int64_t count = 0;
    const int promised = container != nullptr ? container->num_frames : 0;
    for (const auto& frame : frames) {
        if (frame->max_layer >= num_layers)
            break;
        std::int64_t reps = frame->repeat_count;
        bool limited = false;
        if (frame->increment > 0) {
            // With 10 layers, a highest layer of 1 and an advance of 2, (10 - 1 - 1) / 2 = 4
            // repeats fit, and the last one uses layer 9.
            const std::int64_t allowed = (num_layers - 1 - frame->max_layer) / frame->increment;
            if (reps < 0 || allowed < reps) {
                reps = allowed;
                limited = true;
            }
        } else if (reps < 0)
            reps = 0;
        count += reps + 1;
        if (promised > 0 && count >= promised) {
            count = promised;
            break;
        }
        if (limited)
            break;
    }
    auto* self = const_cast<jpx_composition_state*>(this);
    self->num_frames = static_cast<int>(std::min<std::int64_t>(count, INT32_MAX));
    self->frames_counted = true;
    return self->num_frames;
}

// Converts a track's own layer number into a file-wide one when the track has a first layer. Each
// container repetition starts `layers_per_rep` further on, though the track uses only
// `layers_used` of them: with first layer 10, 3 used and 5 per repetition, layer 4 becomes 10 + 4
// + 2 = 16. Without a first layer, numbers past a known count are held at the last layer.
int jpx_composition_state::map_layer_index(int a) const
{
    if (a < 0)
        return -1;
    if (first_layer >= 0) {
        if (layers_used <= 0)
            return -1;
        const std::int64_t n =
            std::int64_t(first_layer) + a + std::int64_t(a / layers_used) * (layers_per_rep - layers_used);
        return static_cast<int>(std::min<std::int64_t>(n, INT32_MAX));
    }
    return layers_used > 0 ? std::min(a, layers_used - 1) : a;
}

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
    return state_->loop_count;
}

int jpx_composition::get_track_idx(bool& last) const
{
    // An empty handle also reports itself as the last track, so a walk along the tracks ends
    // there.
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
    if (state_ == nullptr || !state_->finished)
        return 0;
    if (state_->container == nullptr) {
        if (state_->owner == nullptr)
            return 0;
        // Has to come before total_layers is read, as the count depends on it.
        state_->owner->finish_multibox_scan(); // every layer known
        return state_->count_frames_for(state_->owner->total_layers);
    }
    const jpx_container_state& c = *state_->container;
    return state_->count_frames_for(std::int64_t(state_->layers_used) * std::max(c.reps, 1));
}

// Finds the frame whose run of repetitions covers index `n`. An endless frame takes every index
// from its first one onwards, within the limit set by count_frames.
jpx_frame jpx_composition::access_frame(int n, bool follow_persistence) const
{
    if (state_ == nullptr || n < 0 || n >= count_frames())
        return {};
    for (const auto& frame : state_->frames) {
        const std::int64_t first = frame->first_frame_idx;
        if (n < first)
            break;
        if (frame->repeat_count < 0 || n - first <= frame->repeat_count)
            return jpx_frame(frame.get(), static_cast<int>(n - first), follow_persistence);
    }
    return {};
}

// Null asks for the first frame, whereas get_prev_frame answers null with null. Both search the
// list from the front, so their cost grows with the number of frames.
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

// ---------------------------------------------------------------------------
// jpx_frame

jpx_frame jpx_frame::make_handle(jpx_frame_state* frame, int rep, bool follow_persistence)
{
    if (frame == nullptr || rep < 0 || (frame->repeat_count >= 0 && rep > frame->repeat_count))
        return {};
    return jpx_frame(frame, rep, follow_persistence);
}

// Goes by the repeat count alone and does not consult count_frames, so it can step past the number
// of frames the available layers allow. On an endless frame it only ever moves to the next
// repetition.
jpx_frame jpx_frame::access_next() const
{
    if (state_ == nullptr)
        return {};
    if (state_->repeat_count < 0 || rep_ < state_->repeat_count)
        return jpx_frame(state_, rep_ + 1, follow_);
    jpx_frame_state* next = jpx_composition(state_->owner).get_next_frame(state_);
    return next == nullptr ? jpx_frame() : jpx_frame(next, 0, follow_);
}

jpx_frame jpx_frame::access_prev() const
{
    if (state_ == nullptr)
        return {};
    if (rep_ > 0)
        return jpx_frame(state_, rep_ - 1, follow_);
    jpx_frame_state* prev = jpx_composition(state_->owner).get_prev_frame(state_);
    if (prev == nullptr)
        return {};
    // Enters the previous frame at its last repetition; an endless one has none, so repetition 0
    // is used.
    return jpx_frame(prev, prev->repeat_count < 0 ? 0 : prev->repeat_count, follow_);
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

// Describes the frame as stored, without regard to the handle's repetition or to earlier
// persistent frames.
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

// When persistence is followed, the numbering runs from the oldest persistent frame up to this
// frame's own instructions. The return value is the file-wide layer to draw, or -1 if there is
// none.
int jpx_frame::get_instruction(int n, orr_coords& source_pos, orr_coords& source_size, orr_coords& target_pos,
                               orr_coords& target_size, bool& transpose, bool& vflip, bool& hflip) const
{
    if (state_ == nullptr || n < 0)
        return -1;
    const jpx_frame_state* frame = state_;
    int rep = rep_;
    if (follow_) {
        const int before = get_num_persistent_instructions();
        if (n < before) {
            // An instruction of an earlier persistent frame, as its last
            // repetition left it.
            const jpx_frame_state* p = frame->last_persistent;
            // Walks down the chain until `n` falls inside one frame. With persistent frames of 2
            // and 3 instructions, n = 3 stays at the newer one, whose base is 2, and picks its
            // second instruction.
            while (p->last_persistent != nullptr && n < p->last_persistent->cumulative_instructions)
                p = p->last_persistent;
            const int base = p->last_persistent != nullptr ? p->last_persistent->cumulative_instructions : 0;
            n -= base;
            frame = p;
            rep = std::max(p->repeat_count, 0);
        } else
            n -= before;
    }
    if (n >= static_cast<int>(frame->instructions.size()))
        return -1;
    const jpx_instruction& ins = frame->instructions[static_cast<std::size_t>(n)];
    source_pos = ins.source_pos;
    source_size = ins.source_size;
    target_pos = ins.target_pos;
    target_size = ins.target_size;
    transpose = ins.transpose;
    vflip = ins.vflip;
    hflip = ins.hflip;
    const std::int64_t a = std::int64_t(ins.layer_idx) + std::int64_t(rep) * ins.layers_per_rep;
    // The mapping uses the track that owns the frame found, since a persistent frame can belong to
    // an earlier container's track with other layer offsets.
    return frame->owner->map_layer_index(static_cast<int>(std::min<std::int64_t>(a, INT32_MAX)));
}

// Here `n` counts the frame's own instructions only, unlike in get_instruction when persistence is
// followed. Repeated passes of one box report the same position.
bool jpx_frame::get_iset_position(int n, int& iset_idx, int& inst_idx) const
{
    iset_idx = inst_idx = -1;
    if (state_ == nullptr || n < 0 || n >= static_cast<int>(state_->instructions.size()))
        return false;
    iset_idx = state_->instructions[static_cast<std::size_t>(n)].iset_idx;
    inst_idx = state_->instructions[static_cast<std::size_t>(n)].inst_idx;
    return true;
}

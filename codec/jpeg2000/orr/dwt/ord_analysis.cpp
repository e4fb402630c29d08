/*
 * Runs one level of the forward wavelet transform on rows pushed from top to bottom. configure
 * plans the geometry, the lifting steps and the line storage and builds up to four children, each
 * a leaf or a further ord_analysis stage. push splits a row into even and odd columns, accept_row
 * carries it through the vertical steps as far as the rows at hand allow, and analyze_row hands
 * finished halves to the children. Line pairs circulate between the queues and one free list,
 * whose size a dry run settles beforehand. configure must precede the first push, which calls
 * start if nobody has.
 */
#include "orr/dwt/ord_analysis.h"

#include <algorithm>
#include <cstring>

#include "orr/messaging/orr_error.h"
#include "orr/dwt/ord_dwt_positions.h"
#include "orr/dwt/ord_lifting_kernels.h"
#include "orr/simd/ord_processor_probe.h"
#include "orr/dwt/ord_roi_level.h"
#include "orr/samples/orr_roi_node.h"
#include "orr/samples/orr_sample_pool.h"

namespace {

using ord_dwt::ceil2;
using ord_dwt::floor2;
using ord_dwt::reflect;
using ord_dwt::report;

} // namespace

ord_analysis::~ord_analysis()
{
    // The children first: a child stage's mask splitter releases the mask
    // node it took from this stage's splitter.
    for (orr_push_ifc& child : children_)
        child.destroy();
    roi_.reset();
}

// Takes over roi: it is released here when the node does not propagate it or is empty, and
// otherwise goes to this level's splitter. The order of the steps matters: geometry and kernel
// give the extensions, the chosen routines enter the normalisation, the normalisation picks the
// de-interleaver, and the buffers can be created only once their number and extensions are known.
void ord_analysis::configure(orr_dwt_node node, orr_sample_pool* pool, bool use_shorts, float normalization,
    orr_roi_node* roi, orr_thread_env* env, orr_thread_queue* env_queue, int flags)
{
    env_ = env;
    use_shorts_ = use_shorts;
    reversible_ = node.access_resolution().get_reversible();
    const int kernel_id = node.get_kernel_id();
    const int directions = node.get_directions();
    if (roi != nullptr && !node.access_resolution().propagate_roi()) {
        roi->release();
        roi = nullptr;
    }
    orr_dims dims;
    node.get_dims(dims);
    y_min_ = next_in_row_ = dims.pos.y;
    x_min_ = dims.pos.x;
    // An empty node gets no kernel, buffers or children; start then reports ready and push only
    // counts its rows.
    if (dims.size.x < 1 || dims.size.y < 1) {
        empty_ = true;
        if (roi != nullptr)
            roi->release();
        return;
    }
    empty_ = false;
    y_max_ = y_min_ + dims.size.y - 1;
    x_max_ = x_min_ + dims.size.x - 1;
    // Reversible steps round, so horizontal and vertical lifting do not commute and their order
    // decides the exact integers. In this mode push lifts a row horizontally before it enters the
    // vertical queues; otherwise analyze_row does it afterwards.
    horizontal_first_ = reversible_ && directions == 7;

    orr_dwt_node child[4];
    for (int b = 0; b < 4; b++)
        child[b] = node.access_child(b);
    // Children are numbered 2 * row parity + column parity, so child 2 stands for a vertical split
    // and child 1 for a horizontal one.
    has_vsplit_ = child[2].exists();
    has_hsplit_ = child[1].exists();
    // A split of a single row (column) leaves one of its bands empty.
    vert_bypass_ = has_vsplit_ && y_min_ == y_max_;
    hor_bypass_ = has_hsplit_ && x_min_ == x_max_;
    if (has_hsplit_) {
        // Sample k of half p is column 2 * (base_[p] + k) + p. For columns 3 to 8 the even half
        // holds 4, 6, 8 (base 2, count 3) and the odd half 3, 5, 7 (base 1, count 3).
        base_[0] = ceil2(x_min_);
        base_[1] = floor2(x_min_);
        count_[0] = static_cast<int>(floor2(x_max_) - ceil2(x_min_) + 1);
        count_[1] = static_cast<int>(floor2(x_max_ - 1) - floor2(x_min_) + 1);
    } else {
        base_[0] = x_min_;
        count_[0] = static_cast<int>(x_max_ - x_min_ + 1);
    }

    kernel_.build(node, has_vsplit_, has_hsplit_, reversible_, kernel_id);
    if (has_vsplit_) {
        num_vert_steps_ = kernel_.num_steps[0];
        vert_steps_ = kernel_.vertical;
        vert_symmetric_ = kernel_.symmetric_ext[0];
    }
    if (has_hsplit_) {
        num_hor_steps_ = kernel_.num_steps[1];
        hor_steps_ = kernel_.horizontal;
        hor_symmetric_ = kernel_.symmetric_ext[1];
    }

    // Boundary extension each horizontal step needs: target k reads source
    // samples k + delta + first tap .. k + delta + last tap, delta being how
    // far the source half's first column lies left of the target's.
    max_extend_ = 0;
    if (has_hsplit_ && !hor_bypass_) {
        for (int s = 0; s < num_hor_steps_; s++) {
            ord_lifting_step& st = hor_steps_[s];
            if (st.support_length == 0) {
                st.extend = 0;
                continue;
            }
            const int tp = u(s), sp = 1 - tp;
            // With columns 3 to 8, odd targets and taps 0 and 1, delta = 1 - 2 = -1, so left = 1
            // and right = 0: target column 3 needs column 2, one sample before the even half
            // starts.
            const int delta = static_cast<int>(base_[tp] - base_[sp]);
            const int left = -(delta + st.support_min);
            const int right = (count_[tp] - 1 + delta + st.support_min + st.support_length - 1) - (count_[sp] - 1);
            const int extend = std::max({ 0, left, right });
            if (extend > 255)
                report("Wavelet kernel has lifting steps with supports, downshifts or rounding offsets beyond what "
                       "this implementation can process.");
            st.extend = static_cast<std::uint8_t>(extend);
            max_extend_ = std::max(max_extend_, extend);
        }
    }

    // Vector routines by processor level, chosen once here. The headroom
    // estimate below depends on which 16-bit routines add their sources in
    // 16 bits, so this comes first.
    const int simd_level = ord_simd_level();
    if (has_vsplit_)
        ord_choose_lifting_routines(vert_steps_, num_vert_steps_, true, use_shorts, simd_level, true);
    if (has_hsplit_)
        ord_choose_lifting_routines(hor_steps_, num_hor_steps_, false, use_shorts, simd_level, true);

    normalizing_downshift_ = ord_child_normalizations(node, kernel_, has_vsplit_ && !vert_bypass_ && num_vert_steps_ > 0,
        has_hsplit_ && !hor_bypass_ && num_hor_steps_ > 0, use_shorts, normalization, child_normalization_);

    // The de-interleaver depends on the downshift just settled.
    deinterleave16_ = nullptr;
    deinterleave32_ = nullptr;
    if (has_hsplit_) {
        const int pairs = static_cast<int>(std::min<std::int64_t>((x_max_ - x_min_ + 2) >> 1, 1 << 30));
        if (use_shorts)
            deinterleave16_ = ord_choose_deinterleave16(pairs, normalizing_downshift_, simd_level);
        else
            deinterleave32_ = ord_choose_deinterleave32(pairs, simd_level);
    }

    // Line storage: the queues, then as many pairs as a dry run of every
    // row needs at its peak.
    const std::size_t taps = static_cast<std::size_t>(kernel_.max_support_length());
    source_pairs_.assign(taps, nullptr);
    rows16_.assign(taps, nullptr);
    rows32_.assign(taps, nullptr);
    // The dry run drives the same scheduler as push, taking and returning pairs in the same order,
    // so the number of pairs it creates is the peak of the real run. It touches no samples, as the
    // buffers do not exist yet. Afterwards the rows still queued go back to the free list and the
    // moved row counters are reset.
    if (vertical_lifting()) {
        init_queues();
        for (std::int64_t y = y_min_; y <= y_max_; y++)
            accept_row(y, take_pair(true), true);
        for (ord_line_queue& q : queues_)
            q.clear(free_list_);
        init_queues();
    } else {
        // Without vertical lifting no row waits for another, so a single pair serves them in turn.
        pairs_.push_back(std::make_unique<ord_line_pair>());
        free_list_ = pairs_.front().get();
    }
    const int halves = has_hsplit_ ? 2 : 1;
    // Vector routines run in whole vectors past the count and read their
    // sources up to the extension beyond that: one more vector of room keeps
    // both inside each half's own storage.
    const int room = simd_level >= 2 ? 16 : 0;
    if (max_extend_ + room > 255)
        report("Wavelet kernel has lifting steps with supports, downshifts or rounding offsets beyond what "
               "this implementation can process.");
    const auto ext = static_cast<std::uint8_t>(max_extend_);
    const auto right = static_cast<std::uint8_t>(max_extend_ + room);
    for (auto& pair : pairs_)
        for (int h = 0; h < halves; h++)
            pair->halves[h].pre_create(pool, count_[h], reversible_, use_shorts, ext, right);

    // The mask splitter of this level, then the children.
    if (roi != nullptr)
        roi_ = ord_roi_level_splitter::create(node, roi);
    for (int c = 0; c < 4; c++) {
        if (!child[c].exists())
            continue;
        orr_roi_node* child_roi = roi_ ? roi_->access_child(c) : nullptr;
        if (!child[c].access_child(0).exists()) {
            children_[c] = leaves_->make_leaf(child[c].access_subband(), pool, use_shorts, child_normalization_[c],
                child_roi, env, env_queue, flags);
        } else {
            // The stage is released to the child interface only after configure returns, so an
            // exception thrown in between still frees it.
            auto stage = std::make_unique<ord_analysis>(leaves_);
            stage->configure(child[c], pool, use_shorts, child_normalization_[c], child_roi, env, env_queue, flags);
            children_[c] = orr_push_ifc(stage.release());
        }
    }
}

// Sets up nv + 1 queues, numbered -1 to nv - 1. Queue k holds the sources of step k and the
// targets of step k + 1; its rows have the parity of k, so queue -1 starts with the odd input rows
// and queue 0 with the even ones.
void ord_analysis::init_queues()
{
    const int nv = num_vert_steps_;
    queues_.assign(static_cast<std::size_t>(nv + 1), ord_line_queue());
    next_target_.assign(static_cast<std::size_t>(nv), 0);
    for (int k = -1; k < nv; k++) {
        ord_line_queue& q = queue(k);
        q.lo = y_min_;
        q.hi = y_max_;
        q.first_row = q.next_source_row = q.reader_pos = q.lo - 1000;
        q.last_row = q.lo - 1002;
        q.head = q.tail = nullptr;
        q.symmetric = vert_symmetric_;
        q.step_idx = static_cast<std::int8_t>(k);
        const std::int64_t last_target = k >= 0 ? last_of(u(k)) : y_min_ - 1;
        // Nobody reads this queue as a source, so both limits go past the last row and no row is
        // held back on a step's account.
        if (k < 0 || vert_steps_[k].support_length == 0 || last_target < y_min_) {
            q.next_source_row = q.release_limit = q.hi + 2;
        } else {
            // Rows from the reflection of the last target's furthest source
            // about hi on stay until the step is done.
            const ord_lifting_step& st = vert_steps_[k];
            // Example: rows 0 to 7, last target 7, taps 0 and 1. The furthest source is 6 + 2 = 8,
            // which mirrors about row 7 to row 6, so rows from 6 on are kept.
            const std::int64_t last = (last_target ^ 1) + 2 * (st.support_min + st.support_length - 1);
            q.release_limit = (q.symmetric && last >= q.hi) ? 2 * q.hi - last : q.hi - 1;
        }
    }
    for (int i = 0; i < nv; i++)
        next_target_[static_cast<std::size_t>(i)] = first_of(u(i));
    next_leave_ = first_of((nv - 1) & 1);
}

// ---- the free list ----

ord_line_pair* ord_analysis::take_pair(bool dry)
{
    // Only the dry run may add pairs: configure creates the sample buffers after it, so a pair
    // added later would have none.
    if (dry && free_list_ == nullptr) {
        pairs_.push_back(std::make_unique<ord_line_pair>());
        give_pair(pairs_.back().get());
    }
    ord_line_pair* pair = free_list_;
    if (pair == nullptr)
        report("Forward wavelet transform ran out of line buffers; its plan does not fit the node's geometry.");
    free_list_ = pair->next;
    pair->next = nullptr;
    return pair;
}

void ord_analysis::give_pair(ord_line_pair* pair)
{
    // The list is last in, first out; accept_row relies on this to get a target's pair back as the
    // destination.
    pair->next = free_list_;
    free_list_ = pair;
}

// ---- processing ----

bool ord_analysis::start(orr_thread_env* env)
{
    if (empty_ || started_)
        return true;
    for (auto& pair : pairs_)
        pair->finalize();
    started_ = true;
    bool ready = true;
    // start stands left of the &&, so a child that is not ready does not keep later ones from
    // being started.
    for (int c = 0; c < 4; c++)
        if (children_[c].exists())
            ready = children_[c].start(env) && ready;
    return ready;
}

void ord_analysis::push(orr_sample_line& line, orr_thread_env* env)
{
    const std::int64_t y = next_in_row_++;
    if (empty_)
        return;
    if (y > y_max_)
        report("Forward wavelet transform was pushed more rows than its node has.");
    env_ = env;
    if (!started_)
        start(env);
    if (line.get_samples() == nullptr || line.has_shorts() != use_shorts_ || line.is_absolute() != reversible_
        || line.get_width() < x_max_ - x_min_ + 1)
        report("Forward wavelet transform was pushed a line of another sample form, or one too short.");
    if (!vertical_lifting()) {
        // The pair is used without being taken off the free list; the next push overwrites it.
        ord_line_pair* pair = free_list_;
        split_row(line, pair);
        const int parity = (has_vsplit_ && (y & 1)) ? 1 : 0;
        // The inverse halves a lone odd row before its horizontal lifting in
        // horizontal-first mode and after it otherwise.
        if (horizontal_first_)
            horizontal_lifting(pair);
        if (vert_bypass_ && reversible_ && parity == 1)
            double_row(pair);
        analyze_row(pair, parity, env);
        return;
    }
    ord_line_pair* pair = take_pair(false);
    split_row(line, pair);
    if (horizontal_first_)
        horizontal_lifting(pair);
    accept_row(y, pair, false);
}

// Queues one row, then runs vertical steps until none can proceed, since one step's result may
// unlock the next. Step i takes its target from queue i - 1, its sources from queue i, and appends
// the result to queue i + 1. With two steps of two taps (support_min 0 and -1) and rows starting
// at 0, row 2 lets step 0 lift row 1, and that lets step 1 lift row 0. A dry call makes the same
// queue moves without touching samples or children.
void ord_analysis::accept_row(std::int64_t y, ord_line_pair* pair, bool dry)
{
    const int nv = num_vert_steps_;
    queue((y & 1) ? -1 : 0).append_row(y, pair, free_list_);
    ord_line_queue& out = queue(nv - 1);
    const int out_parity = (nv - 1) & 1;
    bool progress = true;
    while (progress) {
        progress = false;
        for (int i = 0; i < nv; i++) {
            const std::int64_t target_row = next_target_[static_cast<std::size_t>(i)];
            if (target_row > last_of(u(i)))
                continue;
            ord_line_queue& below = queue(i - 1);
            if (!below.is_queued(target_row))
                continue;
            const ord_lifting_step& st = vert_steps_[i];
            ord_line_queue& sources = queue(i);
            // Fills source_pairs_, which vertical_step reads below. If a source row has not
            // arrived, the target stays queued and is tried again after a later row. For target 5
            // with support_min 0 the first source is row 4.
            if (st.support_length > 0
                && !sources.get_sources((target_row ^ 1) + 2 * st.support_min, st.support_length,
                    source_pairs_.data()))
                continue;
            // Once the target is read for the last time it returns to the
            // free list, where it is the first pair taken: the step then
            // works in place.
            ord_line_pair* input = below.access_row(target_row, free_list_);
            // dest may be the very pair of input, already back on the free list. Nothing else may
            // take a pair before vertical_step has read input.
            ord_line_pair* dest = take_pair(dry);
            if (!dry)
                vertical_step(i, input, dest);
            next_target_[static_cast<std::size_t>(i)] += 2;
            // After its last target the step needs no more sources; lifting both limits past hi
            // lets the remaining rows go.
            if (next_target_[static_cast<std::size_t>(i)] > last_of(u(i)))
                sources.next_source_row = sources.release_limit = sources.hi + 2;
            if (i < nv - 1) {
                queue(i + 1).append_row(target_row, dest, free_list_);
            } else {
                // The last step's result is read by no further step, so it goes straight to the
                // children and its pair is free again.
                if (!dry)
                    analyze_row(dest, u(i), env_);
                give_pair(dest);
            }
            // Only now may the sources go back to the free list.
            sources.release(free_list_);
            progress = true;
        }
        // Rows of the last queue that its step reads no more are finished.
        while (next_leave_ <= last_of(out_parity) && out.is_queued(next_leave_)
            && next_leave_ < out.next_source_row && next_leave_ < out.release_limit) {
            ord_line_pair* done = out.access_row(next_leave_, free_list_);
            if (!dry)
                analyze_row(done, out_parity, env_);
            next_leave_ += 2;
            progress = true;
        }
    }
}

void ord_analysis::split_row(const orr_sample_line& line, ord_line_pair* pair)
{
    const int width = static_cast<int>(x_max_ - x_min_ + 1);
    const int d = normalizing_downshift_;
    if (use_shorts_) {
        const std::int16_t* in = line.get_buf16();
        auto scaled = [d](std::int16_t v) {
            // Rounds to nearest: with d = 2, 7 becomes (7 + 2) >> 2 = 2. The sum is formed in 32
            // bits because v plus the offset may exceed 16. The 32-bit path below applies no
            // downshift.
            return d == 0 ? v : static_cast<std::int16_t>((static_cast<std::int32_t>(v) + (1 << (d - 1))) >> d);
        };
        if (!has_hsplit_) {
            std::int16_t* o = pair->halves[0].get_buf16();
            for (int k = 0; k < width; k++)
                o[k] = scaled(in[k]);
            return;
        }
        // The first sample belongs to the half of x_min_'s parity: if x_min_ is 3, in[0] is the
        // first odd column.
        const int a = static_cast<int>(x_min_ & 1);
        std::int16_t* h0 = pair->halves[a].get_buf16();
        std::int16_t* h1 = pair->halves[1 - a].get_buf16();
        int k = 0;
        // The routine handles whole pairs only; the loop after it takes the odd last sample, or
        // the entire row when no routine was chosen.
        if (deinterleave16_) {
            k = width / 2;
            deinterleave16_(in, h0, h1, k, d);
        }
        for (; 2 * k < width; k++) {
            h0[k] = scaled(in[2 * k]);
            if (2 * k + 1 < width)
                h1[k] = scaled(in[2 * k + 1]);
        }
        return;
    }
    const auto* in = static_cast<const std::int32_t*>(line.get_samples());
    if (!has_hsplit_) {
        std::memcpy(pair->halves[0].get_samples(), in, static_cast<std::size_t>(width) * 4);
        return;
    }
    const int a = static_cast<int>(x_min_ & 1);
    auto* h0 = static_cast<std::int32_t*>(pair->halves[a].get_samples());
    auto* h1 = static_cast<std::int32_t*>(pair->halves[1 - a].get_samples());
    int k = 0;
    if (deinterleave32_) {
        k = width / 2;
        deinterleave32_(in, h0, h1, k);
    }
    for (; 2 * k < width; k++) {
        h0[k] = in[2 * k];
        if (2 * k + 1 < width)
            h1[k] = in[2 * k + 1];
    }
}

void ord_analysis::double_row(ord_line_pair* pair)
{
    const int halves = has_hsplit_ ? 2 : 1;
    for (int h = 0; h < halves; h++) {
        void* buf = pair->halves[h].get_samples();
        for (int k = 0; k < count_[h]; k++) {
            // The shift is done unsigned so that negative samples are well defined and overflow
            // wraps: -3 becomes -6.
            if (use_shorts_)
                static_cast<std::int16_t*>(buf)[k]
                    = static_cast<std::int16_t>(static_cast<std::uint32_t>(static_cast<std::int16_t*>(buf)[k]) << 1);
            else
                static_cast<std::int32_t*>(buf)[k] = static_cast<std::int32_t>(
                    static_cast<std::uint32_t>(static_cast<std::int32_t*>(buf)[k]) << 1);
        }
    }
}

void ord_analysis::analyze_row(ord_line_pair* pair, int parity, orr_thread_env* env)
{
    if (!horizontal_first_)
        horizontal_lifting(pair);
    const int halves = has_hsplit_ ? 2 : 1;
    // An odd row's even columns go to child 2, its odd columns to child 3. An empty half is not
    // pushed.
    for (int h = 0; h < halves; h++)
        if (count_[h] > 0 && children_[2 * parity + h].exists())
            children_[2 * parity + h].push(pair->halves[h], env);
}

void ord_analysis::horizontal_lifting(ord_line_pair* pair)
{
    if (!has_hsplit_ || num_hor_steps_ == 0)
        return;
    if (hor_bypass_) {
        // A lone odd column: the reversible transform doubles it.
        if (reversible_ && (x_min_ & 1)) {
            void* buf = pair->halves[1].get_samples();
            if (use_shorts_)
                static_cast<std::int16_t*>(buf)[0]
                    = static_cast<std::int16_t>(static_cast<std::uint32_t>(static_cast<std::int16_t*>(buf)[0]) << 1);
            else
                static_cast<std::int32_t*>(buf)[0]
                    = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::int32_t*>(buf)[0]) << 1);
        }
        return;
    }
    for (int s = 0; s < num_hor_steps_; s++) {
        ord_lifting_step* st = hor_steps_ + s;
        if (st->support_length == 0)
            continue;
        const int tp = u(s), sp = 1 - tp;
        // The extension is renewed before each step, because the preceding step may have changed
        // the samples at the edges of this half.
        extend_source(pair, sp, st->extend);
        if (count_[tp] <= 0)
            continue;
        const int first_source = static_cast<int>(base_[tp] - base_[sp]) + st->support_min;
        void* src = pair->halves[sp].get_samples();
        void* tgt = pair->halves[tp].get_samples();
        const int n = st->support_length;
        if (use_shorts_) {
            auto* s16 = static_cast<std::int16_t*>(src);
            auto* t16 = static_cast<std::int16_t*>(tgt);
            if (st->hlift16) {
                st->hlift16(s16 + first_source, t16, count_[tp], st, false);
                continue;
            }
            // Without a horizontal routine the row is treated as a vertical problem: the pointer
            // for tap j is the source half shifted by j samples, so position k of the n pointers
            // yields the n neighbouring sources of target k.
            for (int j = 0; j < n; j++)
                rows16_[static_cast<std::size_t>(j)] = s16 + first_source + j;
            ord_lifting_step generic = *st;
            generic.vlift16 = nullptr;
            ord_lifting_step_apply16(&generic, rows16_.data(), t16, t16, count_[tp], 0, false);
        } else {
            auto* s32 = static_cast<std::int32_t*>(src);
            auto* t32 = static_cast<std::int32_t*>(tgt);
            if (st->hlift32) {
                st->hlift32(s32 + first_source, t32, count_[tp], st, false);
                continue;
            }
            for (int j = 0; j < n; j++)
                rows32_[static_cast<std::size_t>(j)] = s32 + first_source + j;
            ord_lifting_step generic = *st;
            generic.vlift32 = nullptr;
            ord_lifting_step_apply32(&generic, rows32_.data(), t32, t32, count_[tp], 0, false);
        }
    }
}

void ord_analysis::extend_source(ord_line_pair* pair, int parity, int count)
{
    const int n = count_[parity];
    if (count <= 0 || n <= 0)
        return;
    const std::int64_t base = base_[parity];
    // Maps a position outside the half to the one it copies. The symmetric case goes through real
    // columns: with columns 3 to 8, even position -1 is column 2, which mirrors about 3 to column
    // 4, position 0; position 3 is column 10, which mirrors about 8 to column 6, position 1.
    // Otherwise the end sample is repeated.
    auto index_of = [&](int k) -> int {
        if (!hor_symmetric_)
            return k < 0 ? 0 : n - 1;
        const std::int64_t column = 2 * (base + k) + parity;
        return static_cast<int>(floor2(reflect(column, x_min_, x_max_) - parity) - base);
    };
    if (use_shorts_) {
        auto* buf = pair->halves[parity].get_buf16();
        for (int k = 1; k <= count; k++) {
            buf[-k] = buf[index_of(-k)];
            buf[n - 1 + k] = buf[index_of(n - 1 + k)];
        }
    } else {
        auto* buf = static_cast<std::int32_t*>(pair->halves[parity].get_samples());
        for (int k = 1; k <= count; k++) {
            buf[-k] = buf[index_of(-k)];
            buf[n - 1 + k] = buf[index_of(n - 1 + k)];
        }
    }
}

// Applies step i to both halves of one row, reading the source rows that accept_row has just left
// in source_pairs_. input and dest may be the same pair, so the lifting must work in place.
void ord_analysis::vertical_step(int i, ord_line_pair* input, ord_line_pair* dest)
{
    const ord_lifting_step* st = vert_steps_ + i;
    const int halves = has_hsplit_ ? 2 : 1;
    for (int h = 0; h < halves; h++) {
        const int width = count_[h];
        if (width <= 0)
            continue;
        void* in = input->halves[h].get_samples();
        void* out = dest->halves[h].get_samples();
        if (use_shorts_) {
            for (int j = 0; j < st->support_length; j++)
                rows16_[static_cast<std::size_t>(j)] = source_pairs_[static_cast<std::size_t>(j)]->halves[h].get_buf16();
            ord_lifting_step_apply16(st, rows16_.data(), static_cast<std::int16_t*>(out),
                static_cast<std::int16_t*>(in), width, 0, false);
        } else {
            for (int j = 0; j < st->support_length; j++)
                rows32_[static_cast<std::size_t>(j)]
                    = static_cast<std::int32_t*>(source_pairs_[static_cast<std::size_t>(j)]->halves[h].get_samples());
            ord_lifting_step_apply32(st, rows32_.data(), static_cast<std::int32_t*>(out),
                static_cast<std::int32_t*>(in), width, 0, false);
        }
    }
}

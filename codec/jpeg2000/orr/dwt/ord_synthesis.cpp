/*
 * Rebuilds image rows from the subbands of a wavelet tree, one row per pull, by undoing lifting
 * steps. configure lays out one node's rows, columns, kernel and line storage, then makes a stage
 * or subband decoder for each child that exists. pull starts the tree if needed, has rows come up
 * from the children, runs horizontal and vertical lifting and interleaves the two halves into the
 * caller's line. Vertical steps pass rows through queues that share one free list of line pairs. A
 * dry run of the same row machine sizes that list during configuration, so real rows must follow
 * the planned order.
 */
#include "orr/dwt/ord_synthesis.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>

#include "orr/messaging/orr_error.h"
#include "orr/dwt/ord_dwt_positions.h"
#include "orr/dwt/ord_lifting_kernels.h"
#include "orr/simd/ord_processor_probe.h"
#include "orr/samples/orr_sample_pool.h"
#include "orr/ord_heap_blocks.h"

namespace {

using ord_dwt::ceil2;
using ord_dwt::floor2;
using ord_dwt::reflect;
using ord_dwt::report;

// Tries the 16-bit, the 32-bit and then the float buffer, so the result is null if the line has
// none of them. Callers that work in 32 bits cast the result to int32 even when the samples are
// floats. That holds as long as they just move whole words or hand them to a lifting routine.
void* samples_of(const orr_sample_line& line)
{
    if (std::int16_t* p = line.get_buf16())
        return p;
    if (std::int32_t* p = line.get_buf32())
        return p;
    return line.get_fbuf();
}

// A step coefficient as an integer of `downshift` fraction bits, saturated,
// so that no coefficient a kernel description can carry overflows it.
std::int32_t integer_coefficient(float coefficient, int downshift)
{
    // Adding one half before floor rounds to nearest, with ties going up: 0.3 at a downshift of 4
    // gives 4.8, then 5.3, then 5.
    const double v = std::floor(std::ldexp(static_cast<double>(coefficient), downshift) + 0.5);
    // NaN is the one value that differs from itself. It would pass both range tests below and
    // reach a cast whose result is undefined.
    if (!(v == v))
        return 0;
    // The limits are tested in double because converting a double outside the int32 range is
    // undefined.
    if (v >= 2147483647.0)
        return std::numeric_limits<std::int32_t>::max();
    if (v <= -2147483648.0)
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

// Repeats the child's first and last sample into needed positions the child doesn't write. With
// first_needed 2, data_start 4, width 3 and end 9, positions 2 and 3 copy sample 4, and positions
// 7 and 8 copy sample 6. The width must be at least 1, or the edge sample read here doesn't exist.
template <typename T> void fill_gaps(T* buf, int first_needed, int data_start, int width, int end)
{
    for (int k = first_needed; k < data_start; k++)
        buf[k] = buf[data_start];
    for (int k = data_start + width; k < end; k++)
        buf[k] = buf[data_start + width - 1];
}

} // namespace

// ---- the kernel of a node ----

int ord_node_kernel::max_support_length() const
{
    // Starts at 1 so that the source tables sized from this have an entry even for a kernel
    // without steps or taps.
    int most = 1;
    for (const ord_lifting_step& st : steps)
        most = std::max(most, static_cast<int>(st.support_length));
    return most;
}

// Copies the kernel of each split direction into arrays owned by this object, checking the
// description before anything is stored. The descriptors hold raw pointers into coeffs and
// icoeffs, and vertical and horizontal point into steps. A second build or any resizing of these
// vectors therefore invalidates pointers taken earlier.
void ord_node_kernel::build(orr_dwt_node node, bool vsplit, bool hsplit, bool reversible, int kernel_id)
{
    this->reversible = reversible;
    const orr_kernel_step* records[2] = { nullptr, nullptr };
    const float* coefficients[2] = { nullptr, nullptr };
    for (int d = 0; d < 2; d++) { // 0 vertical, 1 horizontal
        if (!(d == 0 ? vsplit : hsplit))
            continue;
        bool symmetric = true;
        records[d] = node.get_kernel_info(d == 0, num_steps[d], low_gain[d], high_gain[d], symmetric,
            symmetric_ext[d], support[d][0], support[d][1], support[d][2], support[d][3]);
        coefficients[d] = node.get_kernel_coefficients(d == 0);
        if (num_steps[d] < 0 || (num_steps[d] > 0 && (!records[d] || !coefficients[d])))
            report("Wavelet kernel description of a DWT node is incomplete.");
    }
    // When both directions have the same records and coefficients, one set of descriptors serves
    // both. A field written through the horizontal pointer, such as the boundary extension, is
    // then also seen through the vertical one.
    const bool shared = vsplit && hsplit && records[0] == records[1] && coefficients[0] == coefficients[1];
    std::size_t total_coefficients = 0;
    for (int d = 0; d < 2; d++) {
        if (d == 1 && shared)
            break;
        for (int s = 0; s < num_steps[d]; s++) {
            const orr_kernel_step& r = records[d][s];
            // The line extensions and the step fields are 8-bit and 16-bit
            // quantities: a kernel beyond them cannot be processed.
            if (r.support_length < 0 || r.support_length > 255 || r.support_min < -255 || r.support_min > 255
                || r.downshift < 0 || r.downshift > 31 || r.rounding_offset < -32768 || r.rounding_offset > 32767)
                report("Wavelet kernel has lifting steps with supports, downshifts or rounding offsets beyond what "
                       "this implementation can process.");
            // Has to follow the same loop bounds as the copy below, including the stop for a
            // shared kernel, since the arrays are sized from this sum.
            total_coefficients += static_cast<std::size_t>(r.support_length);
        }
    }
    const int num_descriptors = num_steps[0] + (shared ? 0 : num_steps[1]);
    // All three arrays get their final size before any step is filled in, because the steps keep
    // addresses inside the other two.
    steps.assign(static_cast<std::size_t>(num_descriptors), ord_lifting_step());
    coeffs.assign(total_coefficients, 0.0f);
    icoeffs.assign(total_coefficients, 0);
    {
        std::size_t next_step = 0, next_coeff = 0;
        for (int d = 0; d < 2; d++) {
            if (d == 1 && shared)
                break;
            std::size_t run = 0; // the coefficients of all steps, in step order
            for (int s = 0; s < num_steps[d]; s++) {
                const orr_kernel_step& r = records[d][s];
                ord_lifting_step& st = steps[next_step++];
                st.step_idx = static_cast<std::uint8_t>(s);
                st.support_length = static_cast<std::uint8_t>(r.support_length);
                st.support_min = static_cast<std::int16_t>(r.support_min);
                st.reversible = reversible;
                st.kernel_id = static_cast<std::uint8_t>(kernel_id);
                float* c = coeffs.data() + next_coeff;
                std::int32_t* ic = icoeffs.data() + next_coeff;
                for (int j = 0; j < r.support_length; j++)
                    c[j] = coefficients[d][run + static_cast<std::size_t>(j)];
                run += static_cast<std::size_t>(r.support_length);
                next_coeff += static_cast<std::size_t>(r.support_length);
                int downshift = 0, rounding = 0;
                if (reversible) {
                    downshift = r.downshift;
                    rounding = r.rounding_offset;
                } else {
                    // As many fraction bits as leave the largest coefficient
                    // below one half, at most 16.
                    double v = 0.4;
                    for (int j = 0; j < r.support_length; j++)
                        v = std::max(v, std::fabs(static_cast<double>(c[j])));
                    downshift = 16;
                    // A largest coefficient of 1.586 is halved to 0.793 and then 0.3965, which
                    // leaves a downshift of 14. When the loop ends on the size test, a coefficient
                    // scaled by the downshift stays below 0.499 * 65536, about 32702, and so fits
                    // a signed 16-bit factor.
                    while (v >= 0.499 && downshift > 0) {
                        v *= 0.5;
                        downshift--;
                    }
                    // Rounding adds half of the divisor, such as 8192 for a downshift of 14. At 16
                    // that half would be 32768, one more than the 16-bit field can hold, so the
                    // largest value that fits is used.
                    rounding = downshift == 0 ? 0 : (downshift < 16 ? 1 << (downshift - 1) : 0x7FFF);
                }
                st.downshift = static_cast<std::uint8_t>(downshift);
                st.rounding_offset = static_cast<std::int16_t>(rounding);
                // Uses the stored downshift, so the integer factors and the shift that undoes
                // their scaling agree. In a reversible step a coefficient of 0.5 with a downshift
                // of 1 becomes 1.
                for (int j = 0; j < r.support_length; j++)
                    ic[j] = integer_coefficient(c[j], downshift);
                st.coefficients = c;
                st.icoeffs = ic;
            }
        }
    }
    vertical = vsplit ? steps.data() : nullptr;
    // Separate horizontal steps lie straight after the vertical ones. A direction without a split
    // keeps a null pointer, which ord_child_normalizations reads as "no split".
    horizontal = hsplit ? (shared ? steps.data() : steps.data() + num_steps[0]) : nullptr;
}

// Divides the normalization by the synthesis gains for each child and returns how many times it
// was halved to fit 16-bit samples. write_output shifts left by that count to undo the halving. In
// the child index, bit 1 selects the vertical high band and bit 0 the horizontal one. Reversible
// nodes keep the given normalization for all four children and return 0, since scaling would break
// their exact integers.
int ord_child_normalizations(orr_dwt_node node, const ord_node_kernel& k, bool vlift, bool hlift, bool use_shorts,
    float normalization, float child_normalization[4])
{
    const float* low_gain = k.low_gain;
    const float* high_gain = k.high_gain;
    const bool has_vsplit = k.vertical != nullptr, has_hsplit = k.horizontal != nullptr;
    const int num_vert_steps = k.num_steps[0], num_hor_steps = k.num_steps[1];
    int shift = 0;
    for (int b = 0; b < 4; b++)
        child_normalization[b] = normalization;
    if (!k.reversible) {
        const float gvl = vlift ? low_gain[0] : 1.0f, gvh = vlift ? high_gain[0] : 1.0f;
        const float ghl = hlift ? low_gain[1] : 1.0f, ghh = hlift ? high_gain[1] : 1.0f;
        child_normalization[0] = normalization / (gvl * ghl);
        child_normalization[1] = normalization / (gvl * ghh);
        child_normalization[2] = normalization / (gvh * ghl);
        child_normalization[3] = normalization / (gvh * ghh);
        int nbv = 0, nbh = 0;
        // A gain table with a count of n is read at indices 0 to n, so it must have one entry more
        // than its count.
        const float* bv = has_vsplit ? node.get_bibo_gains(nbv, true) : nullptr;
        const float* bh = has_hsplit ? node.get_bibo_gains(nbh, false) : nullptr;
        float big = normalization;
        if (vlift && bv) {
            const float g = normalization * (bh ? bh[0] : 1.0f);
            for (int i = 0; i < nbv; i++) {
                // Tracks the largest level on either side of the step. A routine that adds two
                // sources in 16 bits before multiplying can see twice the level, hence the
                // doubling.
                float before = g * bv[i];
                if (use_shorts && i < num_vert_steps && k.vertical[i].vert_add_shorts_first)
                    before *= 2.0f;
                big = std::max({ big, before, g * bv[i + 1] });
            }
        }
        if (hlift && bh) {
            float m = 1.0f;
            // The horizontal steps are estimated on top of the vertical growth, taken as the
            // larger of the last two vertical levels. With a count of zero there is just entry 0.
            if (bv)
                m = nbv > 0 ? std::max(bv[nbv - 1], bv[nbv]) : bv[0];
            const float g = normalization * m;
            for (int i = 0; i < nbh; i++) {
                float before = g * bh[i];
                if (use_shorts && i < num_hor_steps && k.horizontal[i].hor_add_shorts_first)
                    before *= 2.0f;
                big = std::max({ big, before, g * bh[i + 1] });
            }
        }
        // Bounded, so that a gain no kernel should have cannot stall here.
        while (use_shorts && big > 7.6f && shift < 15) {
            // With an estimate of 20 the loop halves twice, to 10 and then 5. The children then
            // deliver samples at a quarter of the scale, and the returned shift is 2.
            for (int b = 0; b < 4; b++)
                child_normalization[b] *= 0.5f;
            big *= 0.5f;
            shift++;
        }
    }

    return shift;
}

// ---- line pairs and queues ----

void ord_line_pair::finalize()
{
    // configure has described the halves with pre_create by this point; start calls this once for
    // each pair, before it starts the children.
    halves[0].create();
    halves[1].create();
}

// Returns rows from the front of the queue for as long as no one needs them. A row has to lie
// before the next step source, before the reader's position and before the rows kept for the
// bottom reflection. With first_row 4, next_source_row 8, reader_pos 6 and release_limit 20, row 4
// goes and row 6 stays. Queued rows are two apart, hence the step of 2.
void ord_line_queue::release(ord_line_pair*& free_list)
{
    while (head != nullptr && first_row < next_source_row && first_row < reader_pos && first_row < release_limit) {
        ord_line_pair* pair = head;
        head = pair->next;
        pair->next = free_list;
        free_list = pair;
        first_row += 2;
    }
    // The old tail is in the free list by now and may soon hold another row.
    if (head == nullptr)
        tail = nullptr;
}

// Returns all queued pairs whatever the three marks say. The marks and row numbers stay as they
// are, so starting again also needs init_queues.
void ord_line_queue::clear(ord_line_pair*& free_list)
{
    while (head != nullptr) {
        ord_line_pair* pair = head;
        head = pair->next;
        pair->next = free_list;
        free_list = pair;
    }
    tail = nullptr;
}

// Looks up the pairs for n source rows spaced two apart, mapping rows outside the range back
// inside. A false result means that a row has yet to arrive. The release mark is untouched then,
// so the caller can produce more rows and ask again.
bool ord_line_queue::get_sources(std::int64_t first, int n, ord_line_pair** pairs)
{
    const std::int64_t last_needed = first + 2 * (n - 1);
    // Quick refusal while the last row is still to come. A last row beyond hi is left to the loop,
    // since it maps back to a row that may be queued already.
    if (last_needed > last_row && last_needed <= hi)
        return false;
    for (int j = 0; j < n; j++) {
        std::int64_t d = first + 2 * j;
        if (d < lo || d > hi) {
            // Both mappings keep the row's parity, as a queue holds rows of one parity. With a
            // range of 0 to 9, reflection takes row 11 to 7, while the other branches take 11 to
            // 9, 10 to 8 and -1 to 1.
            if (symmetric)
                d = reflect(d, lo, hi);
            else if (d < lo)
                d = lo + ((lo ^ d) & 1);
            else
                d = hi - ((hi ^ d) & 1);
        }
        if (!is_queued(d))
            return false;
        ord_line_pair* pair = head;
        // The list has no index, so the position is found by walking from first_row in steps of
        // two rows. This depends on rows being appended without holes.
        for (std::int64_t r = first_row; r < d; r += 2)
            pair = pair->next;
        pairs[j] = pair;
    }
    // The next target lies two rows further on, so its first source does too. Nothing is released
    // here, because the caller has yet to read these pairs.
    next_source_row = first + 2;
    return true;
}

// Hands out the pair of one row to its reader, or null if the row isn't queued. Setting reader_pos
// first, even on failure, keeps the row from being dropped when it arrives.
ord_line_pair* ord_line_queue::access_row(std::int64_t row, ord_line_pair*& free_list)
{
    reader_pos = row;
    if (!is_queued(row))
        return nullptr;
    ord_line_pair* pair = head;
    for (std::int64_t r = first_row; r < row; r += 2)
        pair = pair->next;
    // With the reader moved on, release may put the returned pair on the free list, and then at
    // its head, since rows are released in ascending order. Its samples remain valid just until
    // the next pair is taken, so the caller must use it or take it straight away.
    reader_pos = row + 2;
    release(free_list);
    return pair;
}

// Adds a row at the end, or returns its pair at once if both the step and the reader have passed
// it. In that case the older rows are of no use either and the queue is emptied. Rows must come in
// ascending order, two apart.
void ord_line_queue::append_row(std::int64_t row, ord_line_pair* pair, ord_line_pair*& free_list)
{
    if (row < next_source_row && row < reader_pos) {
        // Nobody reads this row or any before it again.
        pair->next = free_list;
        free_list = pair;
        clear(free_list);
        return;
    }
    pair->next = nullptr;
    if (head == nullptr) {
        head = tail = pair;
        // An empty queue restarts its numbering here, since first_row may still hold the far-off
        // starting mark or the row after the last release.
        first_row = row;
    } else {
        tail->next = pair;
        tail = pair;
    }
    last_row = row;
}

// ---- configuration ----

ord_synthesis::~ord_synthesis()
{
    // Destroys the child stages and decoders, which this stage took over in configure.
    for (orr_pull_ifc& child : children_)
        child.destroy();
}

// Prepares a node and, through its children, the tree below it. The order matters: extensions need
// the column layout, the headroom estimate needs the chosen routines, the interleaver needs the
// upshift, and the children need the final offsets and normalizations. An empty node returns early
// without children, and start and pull then do nothing.
void ord_synthesis::configure(orr_dwt_node node, orr_sample_pool* pool, bool use_shorts, float normalization,
    int offset, orr_thread_env* env, orr_thread_queue* env_queue, int flags)
{
    env_ = env;
    use_shorts_ = use_shorts;
    reversible_ = node.access_resolution().get_reversible();
    kernel_id_ = node.get_kernel_id();
    const int directions = node.get_directions();
    orr_dims dims;
    node.get_dims(dims);
    y_min_ = dims.pos.y;
    x_min_ = dims.pos.x;
    // Index 0 of the caller's line stands for this column, so x_min_ lands at index offset.
    // origin_ plays the same part for the internal lines and may move further left below.
    out_origin_ = origin_ = x_min_ - offset;
    next_out_row_ = y_min_;
    if (dims.size.x < 1 || dims.size.y < 1) {
        empty_ = true;
        return;
    }
    empty_ = false;
    y_max_ = y_min_ + dims.size.y - 1;
    x_max_ = x_min_ + dims.size.x - 1;
    // Delays horizontal lifting until the vertical steps are done. Reversible steps round, so the
    // two orders generally give different integers.
    vertical_first_ = reversible_ && directions == 7;

    // Children and the rows and columns they cover.
    orr_dwt_node child[4];
    orr_dims cd[4];
    for (int b = 0; b < 4; b++) {
        child[b] = node.access_child(b);
        if (child[b].exists())
            child[b].get_dims(cd[b]);
    }
    // Child 1 is the horizontal high band and child 2 the vertical one, so their presence tells
    // which directions are split.
    has_vsplit_ = child[2].exists();
    has_hsplit_ = child[1].exists();
    if (has_vsplit_) {
        const orr_dims& low = cd[0];
        const orr_dims& high = cd[2];
        // Row n of the low band is row 2n of the node, and row n of the high band is row 2n + 1. A
        // low band at position 3 with 4 rows covers rows 6 to 12, and a high band at 3 with 3 rows
        // covers 7 to 11.
        first_row_[0] = 2 * std::int64_t{ low.pos.y };
        last_row_[0] = 2 * (std::int64_t{ low.pos.y } + low.size.y) - 2;
        first_row_[1] = 2 * std::int64_t{ high.pos.y } + 1;
        last_row_[1] = 2 * (std::int64_t{ high.pos.y } + high.size.y) - 1;
        // With one band empty there is nothing to lift. The empty range gets a first row above its
        // last row, both next to the other band's first row, so loops over it end at once and the
        // smallest and largest row of both ranges stay right.
        if (high.size.y <= 0) {
            vert_bypass_ = true;
            first_row_[1] = first_row_[0] + 1;
            last_row_[1] = first_row_[0] - 1;
        }
        if (low.size.y <= 0) {
            vert_bypass_ = true;
            first_row_[0] = first_row_[1] + 1;
            last_row_[0] = first_row_[1] - 1;
        }
    } else {
        // Without a vertical split all rows count as the even set, and the odd range is empty.
        first_row_[0] = y_min_;
        last_row_[0] = y_max_;
        first_row_[1] = y_min_ + 1;
        last_row_[1] = y_min_ - 1;
    }
    next_row_[0] = first_row_[0];
    next_row_[1] = first_row_[1];

    const int vector = use_shorts ? 16 : 8;
    if (has_hsplit_) {
        const orr_dims& low = cd[0];
        const orr_dims& high = cd[1];
        std::int64_t even_first = 2 * std::int64_t{ low.pos.x };
        std::int64_t even_last = 2 * (std::int64_t{ low.pos.x } + low.size.x) - 2;
        std::int64_t odd_first = 2 * std::int64_t{ high.pos.x } + 1;
        std::int64_t odd_last = 2 * (std::int64_t{ high.pos.x } + high.size.x) - 1;
        if (high.size.x <= 0) {
            hor_bypass_ = true;
            odd_first = even_first + 1;
            odd_last = even_first - 1;
        }
        if (low.size.x <= 0) {
            hor_bypass_ = true;
            even_first = odd_first + 1;
            even_last = odd_first - 1;
        }
        x_lo_ = std::min(even_first, odd_first);
        x_hi_ = std::max(even_last, odd_last);
        // Moves the origin left until no needed column has a negative index. With x_min_ 10,
        // offset 0, x_lo_ 6 and shorts, it goes from 10 to -6. The steps are even, so the origin
        // keeps its parity, and each one shifts a half line by 16 bytes in either sample size.
        while (origin_ > x_lo_)
            origin_ -= vector;
        // The band positions of the first even and the first odd column at or after the origin.
        // For an origin of 3 these are 2 (column 4) and 1 (column 3).
        const std::int64_t base[2] = { ceil2(origin_), floor2(origin_) };
        // From here on, positions are indices into a half line. With the origin at 0 and columns 3
        // to 8, the even half needs 3 samples from index 2 (columns 4, 6, 8) and the odd half 3
        // samples from index 1 (columns 3, 5, 7).
        first_needed_[0] = ceil2(x_lo_) - base[0];
        first_needed_[1] = floor2(x_lo_) - base[1];
        count_[0] = floor2(x_hi_) - ceil2(x_lo_) + 1;
        count_[1] = floor2(x_hi_ - 1) - floor2(x_lo_) + 1;
        data_start_[0] = low.pos.x - base[0];
        data_start_[1] = high.pos.x - base[1];
        child_width_[0] = std::max(0, low.size.x);
        child_width_[1] = std::max(0, high.size.x);
        // The part of each half inside the node's own columns. It can be narrower than the needed
        // range, as the subbands may carry extra columns for the horizontal steps.
        out_first_[0] = ceil2(x_min_) - base[0];
        out_first_[1] = floor2(x_min_) - base[1];
        out_count_[0] = floor2(x_max_) - ceil2(x_min_) + 1;
        out_count_[1] = floor2(x_max_ - 1) - floor2(x_min_) + 1;
    } else {
        x_lo_ = x_min_;
        x_hi_ = x_max_;
        while (origin_ > x_lo_)
            origin_ -= vector;
        first_needed_[0] = data_start_[0] = out_first_[0] = x_min_ - origin_;
        count_[0] = child_width_[0] = out_count_[0] = x_max_ - x_min_ + 1;
    }
    // Needed positions on either side that the child leaves unwritten. Needed indices 2 to 6 with
    // data at 3 to 5 give a gap of 1 on both sides, and synthesize_row then calls fill_gaps.
    for (int h = 0; h < 2; h++) {
        if (child_width_[h] <= 0)
            continue;
        left_gap_[h] = std::max(0, data_start_[h] - first_needed_[h]);
        right_gap_[h] = std::max(0, count_[h] + first_needed_[h] - data_start_[h] - child_width_[h]);
    }

    // Lifting steps of each split direction.
    kernel_.build(node, has_vsplit_, has_hsplit_, reversible_, kernel_id_);
    const int* num_steps = kernel_.num_steps;
    const bool* symmetric_ext = kernel_.symmetric_ext;
    if (has_vsplit_) {
        num_vert_steps_ = num_steps[0];
        vert_steps_ = kernel_.vertical;
        vert_symmetric_ = symmetric_ext[0];
    }
    if (has_hsplit_) {
        num_hor_steps_ = num_steps[1];
        hor_steps_ = kernel_.horizontal;
        hor_symmetric_ = symmetric_ext[1];
    }

    // Boundary extension each horizontal step needs.
    max_extend_ = 0;
    for (int s = 0; s < num_hor_steps_; s++) {
        ord_lifting_step& st = hor_steps_[s];
        if (st.support_length == 0) {
            st.extend = 0;
            continue;
        }
        const bool even = (s & 1) == 0;
        int left = -st.support_min;
        if (x_lo_ & 1)
            left += even ? 1 : -1;
        int right = st.support_min + st.support_length - 1;
        if ((x_hi_ & 1) == 0)
            right += even ? -1 : 1;
        // extend_source writes the same number of samples on both sides, so the larger demand
        // counts. Take step 0 with support_min 0, two taps and an even x_lo_: an odd x_hi_ leaves
        // one sample to add beyond the right edge, while an even x_hi_ needs none.
        const int extend = std::max({ 0, left, right });
        st.extend = static_cast<std::uint8_t>(extend);
        max_extend_ = std::max(max_extend_, extend);
    }
    plan_extensions();

    // Vector routines by processor level, chosen once here. The headroom
    // estimate below depends on which 16-bit routines add their sources in
    // 16 bits, so this comes first.
    const int simd_level = ord_simd_level();
    if (has_vsplit_)
        ord_choose_lifting_routines(vert_steps_, num_vert_steps_, true, use_shorts, simd_level);
    if (has_hsplit_)
        ord_choose_lifting_routines(hor_steps_, num_hor_steps_, false, use_shorts, simd_level);

    // Normalisation of the children and the headroom of 16-bit samples.
    normalizing_upshift_ = ord_child_normalizations(node, kernel_, has_vsplit_ && !vert_bypass_ && num_vert_steps_ > 0,
        has_hsplit_ && !hor_bypass_ && num_hor_steps_ > 0, use_shorts, normalization, child_normalization_);

    // The interleaver depends on the upshift just settled.
    if (has_hsplit_) {
        // Output columns from out_origin_ to x_max_, rounded up to whole pairs: 3 to 9 is 7
        // columns and makes 4 pairs. write_output computes the same number, and the two must
        // agree.
        const std::int64_t pairs = (x_max_ - out_origin_ + 2) >> 1;
        interleave_ = ord_choose_interleave(use_shorts, static_cast<int>(std::min<std::int64_t>(pairs, 1 << 30)),
            normalizing_upshift_, simd_level);
    }

    // Line storage: the queues, then as many line pairs as the row machine
    // needs at its peak. The source tables hold one pointer per tap of the
    // widest step: sized by the kernel, since a tile may be a single column
    // and a row of thousands of such tiles is open at once.
    const std::size_t taps = static_cast<std::size_t>(kernel_.max_support_length());
    source_pairs_.assign(taps, nullptr);
    rows16_.assign(taps, nullptr);
    rows32_.assign(taps, nullptr);
    if (vertical_lifting()) {
        // The plan runs over every row: rows kept for the reflection at the
        // bottom boundary can raise the peak in the last few rows, which a
        // run over the first rows alone would miss.
        init_queues();
        make_planned_pairs();
    } else {
        // One pair is enough without vertical lifting, since each row is written out before the
        // next is made. It stays at the head of the free list and is looked at without being
        // taken.
        pairs_.emplace_back();
        free_list_ = &pairs_.front();
    }
    if (has_hsplit_) {
        const int width0 = std::max(0, data_start_[0] + child_width_[0]);
        const int width1 = std::max(0, data_start_[1] + child_width_[1]);
        // The extension reaches max_extend_ samples before the first needed one. The part that
        // falls below index 0 needs room in front of the line: with max_extend_ 2 and first needed
        // indices 1 and 0, that is 2 samples.
        const int left = std::max(0, max_extend_ - std::min(first_needed_[0], first_needed_[1]));
        const int end = max_extend_ + std::max(first_needed_[0] + count_[0], first_needed_[1] + count_[1]);
        // Vector routines run in whole vectors past the last needed sample
        // and read their sources up to the extension beyond that: one more
        // vector of room keeps both inside each half's own storage.
        const int room = simd_level >= 2 ? 16 : 0;
        const int right0 = std::max(0, end - width0) + room, right1 = std::max(0, end - width1) + room;
        if (left > 255 || right0 > 255 || right1 > 255)
            report("Wavelet kernel has lifting steps with supports, downshifts or rounding offsets beyond what "
                   "this implementation can process.");
        // All pairs get the same layout, because a pair can hold any row and moves between queues.
        for (auto& pair : pairs_) {
            pair.halves[0].pre_create(pool, width0, reversible_, use_shorts, static_cast<std::uint8_t>(left),
                static_cast<std::uint8_t>(right0));
            pair.halves[1].pre_create(pool, width1, reversible_, use_shorts, static_cast<std::uint8_t>(left),
                static_cast<std::uint8_t>(right1));
        }
    } else {
        for (auto& pair : pairs_)
            pair.halves[0].pre_create(pool, data_start_[0] + child_width_[0], reversible_, use_shorts);
    }

    // The stage and its tables, counted before its children make theirs.
    if (pool != nullptr) {
        auto block = [](std::size_t count, std::size_t size) {
            return ord_heap_block_bytes(static_cast<std::int64_t>(count * size));
        };
        // Capacities are counted rather than sizes, as the vectors hold that much memory whether
        // it is filled or not.
        std::int64_t held = ord_heap_block_bytes(static_cast<std::int64_t>(sizeof(ord_synthesis)))
            + block(queues_.capacity(), sizeof(ord_line_queue)) + block(next_target_.capacity(), sizeof(std::int64_t))
            + block(source_pairs_.capacity(), sizeof(ord_line_pair*)) + block(rows16_.capacity(), sizeof(std::int16_t*))
            + block(rows32_.capacity(), sizeof(std::int32_t*))
            + block(kernel_.steps.capacity(), sizeof(ord_lifting_step)) + block(kernel_.coeffs.capacity(), sizeof(float))
            + block(kernel_.icoeffs.capacity(), sizeof(std::int32_t));
        for (const auto& e : extension_index_)
            held += block(e.capacity(), sizeof(int));
        // The pairs lie in blocks of 512 bytes (at least one pair each).
        const std::size_t per_block = std::max<std::size_t>(1, 512 / sizeof(ord_line_pair));
        held += static_cast<std::int64_t>((pairs_.size() + per_block - 1) / per_block + 1)
            * block(per_block, sizeof(ord_line_pair));
        pool->count_stage_bytes(held);
    }

    // Children: subband decoders at the leaves, further stages elsewhere.
    for (int c = 0; c < 4; c++) {
        if (!child[c].exists())
            continue;
        // Tells the child at which index of the half line its first sample belongs. The child
        // stage receives it as its own offset, so it writes straight into this stage's buffer
        // without another copy.
        const int child_offset = std::max(0, has_hsplit_ ? data_start_[c & 1] : data_start_[0]);
        if (!child[c].access_child(0).exists()) {
            // Every pair's half has the same form.
            const orr_sample_line* layout = pairs_.empty() ? nullptr : &pairs_.front().halves[has_hsplit_ ? c & 1 : 0];
            children_[c] = leaves_->make_leaf(child[c].access_subband(), pool, use_shorts, child_normalization_[c],
                child_offset, env, env_queue, flags, layout);
        } else {
            // The unique_ptr frees the stage if its configuration throws. After release the child
            // interface holds it, and the destructor destroys it.
            auto stage = std::make_unique<ord_synthesis>(leaves_);
            stage->configure(child[c], pool, use_shorts, child_normalization_[c], child_offset, env, env_queue, flags);
            children_[c] = orr_pull_ifc(stage.release());
        }
    }
}

// Puts the vertical machine at its first row. Queue k holds the source rows of step k, and step k
// puts its results in queue k - 1. Finished odd rows are thus read from queue -1 and finished even
// rows from queue 0. Queued pairs must be given back before this runs, since the queues are simply
// replaced.
void ord_synthesis::init_queues()
{
    const int nv = num_vert_steps_;
    queues_.assign(static_cast<std::size_t>(nv + 1), ord_line_queue());
    next_target_.assign(static_cast<std::size_t>(nv), 0);
    const std::int64_t min_first = std::min(first_row_[0], first_row_[1]);
    const std::int64_t max_last = std::max(last_row_[0], last_row_[1]);
    for (int k = -1; k < nv; k++) {
        ord_line_queue& q = queue(k);
        // Also right for k = -1, where the result is 1: that queue holds odd rows.
        const int p = k & 1;
        // Reflection is about the edge of all rows, not the first or last row of one parity. For
        // rows 0 to 9 the odd queue gets a lower bound of 0, so row -1 maps to 1, and the even
        // queue an upper bound of 9, so row 10 maps to 8.
        q.lo = first_row_[p] == min_first + 1 ? min_first : first_row_[p];
        q.hi = last_row_[p] == max_last - 1 ? max_last : last_row_[p];
        // Marks far before the range, so that no row counts as queued or already read at the
        // start.
        q.first_row = q.next_source_row = q.reader_pos = q.lo - 1000;
        q.last_row = q.lo - 1002;
        q.head = q.tail = nullptr;
        q.symmetric = vert_symmetric_;
        q.step_idx = static_cast<std::int8_t>(k);
        // No step draws sources from this queue. Placing both marks past the end leaves the
        // reader's position as the sole reason to keep a row.
        if (k < 0 || vert_steps_[k].support_length == 0) {
            q.next_source_row = q.release_limit = q.hi + 2;
        } else {
            // The furthest row the step reads for its last target: rows from
            // its reflection about hi on stay. The last target sits next to
            // hi from either side, so both neighbours are allowed for.
            const ord_lifting_step& st = vert_steps_[k];
            const std::int64_t nearest = std::max(last_row_[p], last_row_[u(k)] ^ 1);
            const std::int64_t last = nearest + 2 * (st.support_min + st.support_length - 1);
            // With symmetric extension, an upper bound of 9 and a furthest source row of 10, rows
            // from 2 * 9 - 10 = 8 on stay queued. Otherwise the last two rows stay, because
            // get_sources maps a row beyond the end to one of them.
            q.release_limit = (q.symmetric && last >= q.hi) ? 2 * q.hi - last : q.hi - 1;
        }
    }
    for (int i = 0; i < nv; i++)
        next_target_[static_cast<std::size_t>(i)] = first_row_[u(i)];
    next_row_[0] = first_row_[0];
    next_row_[1] = first_row_[1];
}

// Runs the row machine without touching samples, making a pair whenever none is free, and returns
// how many exist at the end. The skip argument leaves out that many rows at the bottom. Afterwards
// the queues, row counters and output row are reset so that real rows start from the top, while
// the pairs stay in the free list.
int ord_synthesis::plan_line_pairs(int skip)
{
    if (empty_ || !vertical_lifting())
        return static_cast<int>(pairs_.size());
    for (std::int64_t y = y_min_; y <= y_max_ - skip; y++) {
        next_row_pair(true);
        next_out_row_++;
    }
    const int peak = static_cast<int>(pairs_.size());
    // Collects the pairs still queued before init_queues overwrites the lists, which would
    // otherwise lose them.
    for (ord_line_queue& q : queues_)
        q.clear(free_list_);
    init_queues();
    next_out_row_ = y_min_;
    return peak;
}

namespace {

// Peaks of the row machines met so far. A tiled image repeats a handful of
// machines in every tile and component, and the plan runs over every row.
struct ord_peak_cache {
    // Guards peaks, which stages configured on different threads may share.
    std::mutex lock;
    std::map<std::vector<std::int64_t>, int> peaks;
};

// A local static is created once even when several threads arrive together, and it serves all
// stages of the process.
ord_peak_cache& peak_cache()
{
    static ord_peak_cache cache;
    return cache;
}

// Enough for any one image's machines; the cache starts again beyond it.
constexpr std::size_t max_cached_peaks = 1024;

} // namespace

// Fills the free list with as many pairs as the peak demands. A known machine takes its peak from
// the cache, and a new one finds it by a dry run and stores it.
void ord_synthesis::make_planned_pairs()
{
    // The machine works on row parities and distances: rows relative to an
    // even origin, with the steps' supports, describe it.
    const std::int64_t base = y_min_ - (y_min_ & 1);
    // A node whose first row is 5 uses base 4 and stores 1, so nodes at different heights in the
    // image share an entry if their parities, sizes and supports match. Anything added to the row
    // machine that changes its demand for pairs must also enter this key.
    std::vector<std::int64_t> key { y_min_ - base, y_max_ - base, first_row_[0] - base, first_row_[1] - base,
        last_row_[0] - base, last_row_[1] - base, num_vert_steps_, vertical_first_ ? 1 : 0, vert_symmetric_ ? 1 : 0 };
    for (int i = 0; i < num_vert_steps_; i++) {
        key.push_back(vert_steps_[i].support_min);
        key.push_back(vert_steps_[i].support_length);
    }
    ord_peak_cache& cache = peak_cache();
    int peak = -1;
    {
        // The lock covers the lookup but not the dry run. Two threads may therefore plan the same
        // machine at once; both find the same peak, and the later emplace changes nothing.
        std::lock_guard<std::mutex> hold(cache.lock);
        const auto it = cache.peaks.find(key);
        if (it != cache.peaks.end())
            peak = it->second;
    }
    if (peak < 0) {
        peak = plan_line_pairs(0);
        std::lock_guard<std::mutex> hold(cache.lock);
        if (cache.peaks.size() >= max_cached_peaks)
            cache.peaks.clear();
        cache.peaks.emplace(std::move(key), peak);
        // The dry run has already left its pairs in the free list, so there is nothing to add.
        return;
    }
    while (static_cast<int>(pairs_.size()) < peak) {
        pairs_.emplace_back();
        give_pair(&pairs_.back());
    }
}

// ---- the free list ----

ord_line_pair* ord_synthesis::take_pair()
{
    // Detaches the head pair, whose new owner must append it to a queue or give it back. An empty
    // list means more rows are open than were planned.
    ord_line_pair* pair = free_list_;
    if (pair == nullptr)
        report("Inverse wavelet transform ran out of line buffers; its plan does not fit the node's geometry.");
    free_list_ = pair->next;
    pair->next = nullptr;
    return pair;
}

// Shows the head pair without removing it. Its contents last until the next pair is taken, which
// suits a row that is used at once.
ord_line_pair* ord_synthesis::head_pair()
{
    if (free_list_ == nullptr)
        report("Inverse wavelet transform ran out of line buffers; its plan does not fit the node's geometry.");
    return free_list_;
}

// Adds to the front, so the pair given back last is the next one taken. next_row_pair relies on
// this order to find the same pair again.
void ord_synthesis::give_pair(ord_line_pair* pair)
{
    pair->next = free_list_;
    free_list_ = pair;
}

// ---- processing ----

bool ord_synthesis::start(orr_thread_env* env)
{
    // Nothing was configured below an empty node, so it counts as ready.
    if (empty_)
        return true;
    bool ready = true;
    if (!started_) {
        for (auto& pair : pairs_)
            pair.finalize();
        // The call stands before the && so that a child is started even when an earlier one wasn't
        // ready. The result is true if all of them are.
        for (int c = 0; c < 4; c++)
            if (children_[c].exists())
                ready = children_[c].start(env) && ready;
        started_ = true;
    } else {
        // Later calls ask the children again, in reverse order, without creating the lines a
        // second time.
        for (int c = 3; c >= 0; c--)
            if (children_[c].exists())
                ready = children_[c].start(env) && ready;
    }
    return ready;
}

void ord_synthesis::pull(orr_sample_line& line, orr_thread_env* env)
{
    if (empty_)
        return;
    env_ = env;
    // A caller may pull without starting first. The lines must exist before a child writes into
    // them.
    if (!started_)
        start(env);
    ord_line_pair* pair;
    if (!vertical_lifting()) {
        pair = head_pair();
        // When a split has no vertical steps to run, the parity of the row selects the band it
        // comes from. An unsplit node uses the first pair of children for all rows.
        const std::int64_t y = next_out_row_;
        const int parity = (has_vsplit_ && (y & 1)) ? 1 : 0;
        synthesize_row(pair, parity, true, env);
        // A reversible transform stores a lone odd row at twice its value, so it is halved here.
        // This mirrors the lone odd column in horizontal_lifting.
        if (vert_bypass_ && reversible_ && parity == 1)
            halve_row(pair);
        if (vertical_first_)
            horizontal_lifting(pair);
    } else
        pair = next_row_pair(false);
    next_out_row_++;
    // The pair may already be in the free list, so its samples must be copied out before another
    // row is requested.
    write_output(pair, line);
}

// Produces the next finished row on demand. The loop first looks in the output queue, then works
// downwards from step c to step 0; index nv stands for pulling a row from the children. A step
// short of input raises c to the step that feeds it and the loop starts again. The returned pair
// may be in the free list and must be used before the next call.
ord_line_pair* ord_synthesis::next_row_pair(bool dry)
{
    const int nv = num_vert_steps_;
    // Taking a pair in a dry run makes one when none is free: the number made
    // is the peak the plan needs.
    auto take = [&]() -> ord_line_pair* {
        if (dry && free_list_ == nullptr) {
            // Queues and the free list hold pointers to pairs while this container grows, so it
            // has to be a kind that doesn't move its elements.
            pairs_.emplace_back();
            give_pair(&pairs_.back());
        }
        return take_pair();
    };
    auto head = [&]() -> ord_line_pair* {
        if (dry && free_list_ == nullptr) {
            pairs_.emplace_back();
            give_pair(&pairs_.back());
        }
        return head_pair();
    };
    int c = -1;
    // A geometry that cannot progress ends in an error rather than a hang:
    // every restart either does work or moves up towards the children, so a
    // run of restarts without work is bounded by the number of steps.
    int idle_restarts = 0;
    for (;;) {
        bool restart = false;
        bool worked = false;
        for (int i = c; i >= 0; i--) {
            if (i == nv) {
                const int p = u(nv);
                if (next_row_[p] <= last_row_[p]) {
                    ord_line_pair* pair = take();
                    // A dry run follows the same path and moves the same pairs, leaving out the
                    // sample work. Any new use of a pair must happen in both modes, or the planned
                    // peak no longer fits.
                    if (!dry)
                        synthesize_row(pair, p, true, env_);
                    queue(nv - 1).append_row(next_row_[p], pair, free_list_);
                    next_row_[p] += 2;
                    worked = true;
                }
                continue;
            }
            const std::int64_t target_row = next_target_[static_cast<std::size_t>(i)];
            if (target_row > last_row_[u(i)])
                continue;
            if (i < nv - 1) {
                ord_line_queue& above = queue(i + 1);
                above.reader_pos = target_row;
                if (!above.is_queued(target_row)) {
                    // The row comes through queue i + 1, which step i + 2 fills, or the children
                    // if i + 2 equals nv.
                    c = i + 2;
                    restart = true;
                    break;
                }
            }
            const ord_lifting_step& st = vert_steps_[i];
            // Sources lie around the neighbour of the target. Target 5 with support_min 0 and two
            // taps reads rows 4 and 6, and target 4 with support_min -1 reads rows 3 and 5.
            if (st.support_length > 0
                && !queue(i).get_sources((target_row ^ 1) + 2 * st.support_min, st.support_length,
                    source_pairs_.data())) {
                c = i + 1;
                restart = true;
                break;
            }
            ord_line_pair* input;
            ord_line_pair* dest;
            // The first step to run in synthesis takes its targets straight from the children. The
            // row goes into the head pair, which no queue holds, and take then returns that same
            // pair.
            if (i == nv - 1) {
                input = head();
                if (!dry)
                    synthesize_row(input, u(i), true, env_);
                next_row_[u(i)] += 2;
                dest = take(); // the same pair: this step works in place
            } else {
                // If the row is no longer needed as a source, its pair has just become the head of
                // the free list. The take below then returns it, and the step works in place.
                // Otherwise dest is another pair and the input row stays unchanged.
                input = queue(i + 1).access_row(target_row, free_list_);
                dest = take();
            }
            // This only links the pair; vertical_step fills it before anything reads it. Should
            // the queue hand it straight back, no pair is taken in between, so the write does no
            // harm.
            queue(i - 1).append_row(target_row, dest, free_list_);
            if (!dry)
                vertical_step(i, input, dest);
            // Only now may the sources go back to the free list: had they gone
            // before, the row pulled for the first step could overwrite one.
            queue(i).release(free_list_);
            next_target_[static_cast<std::size_t>(i)] += 2;
            worked = true;
        }
        if (restart) {
            idle_restarts = worked ? 0 : idle_restarts + 1;
            if (idle_restarts > 4 * (nv + 2))
                report("Inverse wavelet transform cannot make progress; the node's geometry is inconsistent.");
            continue;
        }
        // Reached after a full pass down to step 0. Odd rows leave from queue -1, which nobody
        // uses as sources, and even rows from queue 0.
        const std::int64_t y = next_out_row_;
        ord_line_pair* ready = queue((y & 1) ? -1 : 0).access_row(y, free_list_);
        if (ready != nullptr) {
            if (vertical_first_) {
                if ((y & 1) == 0) {
                    // Even rows are still sources of step 0: lift a copy.
                    ord_line_pair* scratch = head();
                    if (!dry)
                        copy_pair(scratch, ready);
                    ready = scratch;
                }
                if (!dry)
                    horizontal_lifting(ready);
            }
            return ready;
        }
        idle_restarts = worked ? 0 : idle_restarts + 1;
        if (idle_restarts > 4 * (nv + 2))
            report("Inverse wavelet transform cannot make progress; the node's geometry is inconsistent.");
        // Step 0 delivers odd rows. Even rows come from step 1, or from the children when there is
        // a single step.
        c = (y & 1) ? 0 : 1;
    }
}

// Fills a pair with one row of the given parity from its one or two children. Horizontal lifting
// follows unless it has to wait until after the vertical steps, in which case the caller does it.
void ord_synthesis::synthesize_row(ord_line_pair* pair, int parity, bool pull_children, orr_thread_env* env)
{
    if (pull_children) {
        const int halves = has_hsplit_ ? 2 : 1;
        for (int h = 0; h < halves; h++) {
            if (child_width_[h] <= 0)
                continue;
            orr_sample_line& line = pair->halves[h];
            // Parity 1 selects children 2 and 3, the high rows. The child writes at the offset it
            // was given in configure.
            children_[2 * parity + h].pull(line, env);
            if (left_gap_[h] == 0 && right_gap_[h] == 0)
                continue;
            const int end = first_needed_[h] + count_[h];
            if (use_shorts_)
                fill_gaps(line.get_buf16(), first_needed_[h], data_start_[h], child_width_[h], end);
            else
                fill_gaps(static_cast<std::int32_t*>(samples_of(line)), first_needed_[h], data_start_[h],
                    child_width_[h], end);
        }
        if (vertical_first_)
            return;
    }
    horizontal_lifting(pair);
}

// Undoes the horizontal steps from last to first, each one changing one half of the line from
// samples of the other. It works in place, so the pair mustn't be a source that is still waiting
// to be used.
void ord_synthesis::horizontal_lifting(ord_line_pair* pair)
{
    if (!has_hsplit_ || num_hor_steps_ == 0)
        return;
    if (hor_bypass_) {
        // A lone odd column: the reversible transform halves it.
        if (reversible_ && (x_lo_ & 1) && count_[1] > 0) {
            void* buf = samples_of(pair->halves[1]);
            const int k = first_needed_[1];
            if (use_shorts_)
                static_cast<std::int16_t*>(buf)[k] = static_cast<std::int16_t>(static_cast<std::int16_t*>(buf)[k] >> 1);
            else
                static_cast<std::int32_t*>(buf)[k] >>= 1;
        }
        return;
    }
    const std::int64_t base[2] = { ceil2(origin_), floor2(origin_) };
    for (int s = num_hor_steps_ - 1; s >= 0; s--) {
        ord_lifting_step* st = hor_steps_ + s;
        if (st->support_length == 0)
            continue;
        const int tp = u(s), sp = 1 - tp;
        // The extension is renewed before each step, because the half that is a source now was the
        // target of an earlier step and its edge copies are out of date.
        extend_source(pair, sp, st->extend);
        if (count_[tp] <= 0)
            continue;
        // The halves may start at different band positions. With an origin of 3 the even half
        // starts at 2 and the odd half at 1. Odd column 7 then has index 2, its neighbours 6 and 8
        // have even indices 1 and 2, and a delta of -1 with support_min 0 gives a first source of
        // 1.
        const int delta = tp == 1 ? base[1] - base[0] : base[0] - base[1];
        const int fn = first_needed_[tp];
        const int first_source = fn + st->support_min + delta;
        void* src = samples_of(pair->halves[sp]);
        void* tgt = samples_of(pair->halves[tp]);
        const int n = st->support_length;
        if (use_shorts_) {
            auto* s16 = static_cast<std::int16_t*>(src);
            auto* t16 = static_cast<std::int16_t*>(tgt);
            if (st->hlift16) {
                // Positioned at the source sample of target 0.
                st->hlift16(s16 + (first_source - fn), t16, fn + count_[tp], st, true);
                continue;
            }
            // Without a horizontal routine the step runs as a vertical one, with row j being the
            // source half shifted by j samples.
            std::int16_t** rows = rows16_.data();
            for (int j = 0; j < n; j++)
                rows[j] = s16 + first_source + j;
            // The vertical routine is cleared in a copy, since the descriptor itself may also
            // serve the vertical steps.
            ord_lifting_step generic = *st;
            generic.vlift16 = nullptr;
            ord_lifting_step_apply16(&generic, rows, t16 + fn, t16 + fn, count_[tp], 0, true);
        } else {
            auto* s32 = static_cast<std::int32_t*>(src);
            auto* t32 = static_cast<std::int32_t*>(tgt);
            if (st->hlift32) {
                st->hlift32(s32 + (first_source - fn), t32, fn + count_[tp], st, true);
                continue;
            }
            std::int32_t** rows = rows32_.data();
            for (int j = 0; j < n; j++)
                rows[j] = s32 + first_source + j;
            ord_lifting_step generic = *st;
            generic.vlift32 = nullptr;
            ord_lifting_step_apply32(&generic, rows, t32 + fn, t32 + fn, count_[tp], 0, true);
        }
    }
}

// Works out once which sample each extension position copies, so that extend_source needs no
// reflection per row. Entries come in pairs, left then right, moving outwards from the edges. For
// columns 0 to 8 with the origin at 0, the even half first copies index 1 to -1 and index 3 to 5.
void ord_synthesis::plan_extensions()
{
    for (int parity = 0; parity < 2; parity++) {
        std::vector<int>& index = extension_index_[parity];
        index.clear();
        const int n = count_[parity];
        if (max_extend_ <= 0 || n <= 0)
            continue;
        const int fn = first_needed_[parity];
        const int ln = fn + n - 1;
        const std::int64_t base = parity == 0 ? ceil2(origin_) : floor2(origin_);
        auto index_of = [&](int k) -> int {
            if (!hor_symmetric_)
                return k < fn ? fn : ln;
            // Reflection works on full column numbers, since the mirror lies at x_lo_ or x_hi_ and
            // not at the first sample of a half. The column is then turned back into an index of
            // the same half.
            const std::int64_t column = 2 * (base + k) + parity;
            return static_cast<int>(floor2(reflect(column, x_lo_, x_hi_) - parity) - base);
        };
        index.resize(2 * static_cast<std::size_t>(max_extend_));
        for (int k = 1; k <= max_extend_; k++) {
            index[2 * static_cast<std::size_t>(k - 1)] = index_of(fn - k);
            index[2 * static_cast<std::size_t>(k - 1) + 1] = index_of(ln + k);
        }
    }
}

// Writes count samples beyond both ends of one half, from the table made by plan_extensions. The
// count must not exceed max_extend_, which sets the table's length. Float samples are copied as
// 32-bit words.
void ord_synthesis::extend_source(ord_line_pair* pair, int parity, int count)
{
    const int n = count_[parity];
    if (count <= 0 || n <= 0)
        return;
    const int fn = first_needed_[parity];
    const int ln = fn + n - 1;
    // Sources of the extension, planned with the columns.
    const int* index = extension_index_[parity].data();
    if (use_shorts_) {
        auto* buf = static_cast<std::int16_t*>(samples_of(pair->halves[parity]));
        for (int k = 1; k <= count; k++, index += 2) {
            buf[fn - k] = buf[index[0]];
            buf[ln + k] = buf[index[1]];
        }
    } else {
        auto* buf = static_cast<std::int32_t*>(samples_of(pair->halves[parity]));
        for (int k = 1; k <= count; k++, index += 2) {
            buf[fn - k] = buf[index[0]];
            buf[ln + k] = buf[index[1]];
        }
    }
}

// Applies step i to one row, using the pairs that get_sources has just left in source_pairs_. No
// other lookup may come between, as the table is shared by all steps. Input and dest may be the
// same pair.
void ord_synthesis::vertical_step(int i, ord_line_pair* input, ord_line_pair* dest)
{
    const ord_lifting_step* st = vert_steps_ + i;
    const int halves = has_hsplit_ ? 2 : 1;
    for (int h = 0; h < halves; h++) {
        int first = out_first_[h], width = out_count_[h];
        // With horizontal lifting still to come, its columns outside the node's own range are
        // needed too, so the step covers the line from index 0. Otherwise the output columns are
        // enough.
        if (vertical_first_) {
            first = 0;
            width = first_needed_[h] + count_[h];
        }
        if (width <= 0)
            continue;
        void* in = samples_of(input->halves[h]);
        void* out = samples_of(dest->halves[h]);
        if (use_shorts_) {
            std::int16_t** rows = rows16_.data();
            for (int j = 0; j < st->support_length; j++)
                rows[j] = source_pairs_[static_cast<std::size_t>(j)]->halves[h].get_buf16();
            ord_lifting_step_apply16(st, rows, static_cast<std::int16_t*>(out), static_cast<std::int16_t*>(in), width,
                first, true);
        } else {
            std::int32_t** rows = rows32_.data();
            for (int j = 0; j < st->support_length; j++)
                rows[j] = static_cast<std::int32_t*>(samples_of(source_pairs_[static_cast<std::size_t>(j)]->halves[h]));
            ord_lifting_step_apply32(st, rows, static_cast<std::int32_t*>(out), static_cast<std::int32_t*>(in), width,
                first, true);
        }
    }
}

// Halves the needed samples of both halves with a right shift that rounds down, so 14 becomes 7
// and -3 becomes -2. It is called for reversible nodes alone, whose samples are integers.
void ord_synthesis::halve_row(ord_line_pair* pair)
{
    const int halves = has_hsplit_ ? 2 : 1;
    for (int h = 0; h < halves; h++) {
        void* buf = samples_of(pair->halves[h]);
        for (int k = first_needed_[h]; k < first_needed_[h] + count_[h]; k++) {
            if (use_shorts_)
                static_cast<std::int16_t*>(buf)[k] = static_cast<std::int16_t>(static_cast<std::int16_t*>(buf)[k] >> 1);
            else
                static_cast<std::int32_t*>(buf)[k] >>= 1;
        }
    }
}

void ord_synthesis::copy_pair(ord_line_pair* dst, const ord_line_pair* src)
{
    // The source may itself be the head of the free list, when its queue has just let it go.
    // memcpy must not be given overlapping ranges.
    if (dst == src)
        return;
    const int halves = has_hsplit_ ? 2 : 1;
    const std::size_t bytes = use_shorts_ ? 2 : 4;
    for (int h = 0; h < halves; h++) {
        // Copies from index 0 to the last needed sample. The boundary extension is left out, as
        // horizontal lifting writes it anew.
        const int n = first_needed_[h] + count_[h];
        if (n <= 0)
            continue;
        std::memcpy(samples_of(dst->halves[h]), samples_of(src->halves[h]), static_cast<std::size_t>(n) * bytes);
    }
}

void ord_synthesis::write_output(const ord_line_pair* pair, orr_sample_line& line)
{
    // A whole number of column pairs is written, so the line may receive one sample past x_max_
    // when the count of columns is odd.
    const int pairs = (x_max_ - out_origin_ + 2) >> 1;
    if (pairs <= 0)
        return;
    void* out = samples_of(line);
    // The code below moves raw words of the size this stage uses, so a line of the other size
    // would be filled with garbage or overrun.
    if (out == nullptr || line.has_shorts() != use_shorts_)
        report("Inverse wavelet transform asked to write a line of another sample form or one without samples.");
    const int up = normalizing_upshift_;
    if (!has_hsplit_) {
        const void* in = samples_of(pair->halves[0]);
        if (use_shorts_ && up > 0) {
            auto* o = static_cast<std::int16_t*>(out);
            const auto* s = static_cast<const std::int16_t*>(in);
            // Shifting as unsigned avoids a left shift of a negative value, which older language
            // standards leave undefined. The cast keeps the low 16 bits.
            for (int k = 0; k < 2 * pairs; k++)
                o[k] = static_cast<std::int16_t>(static_cast<std::uint32_t>(s[k]) << up);
        } else
            std::memcpy(out, in, static_cast<std::size_t>(2 * pairs) * (use_shorts_ ? 2 : 4));
        return;
    }
    // The origins differ by whole even steps, so the division is exact. With out_origin_ 10 and
    // origin_ -6, both halves are read from 8 samples further on.
    const int g = (out_origin_ - origin_) / 2;
    // With an odd origin the first output column is odd, so the high half leads. For origin 3,
    // output index 0 is column 3 from the odd half and index 1 is column 4 from the even half.
    const int first_half = out_origin_ & 1;
    const std::size_t lead = static_cast<std::size_t>(g) * (use_shorts_ ? 2 : 4);
    const void* a = static_cast<const std::uint8_t*>(samples_of(pair->halves[first_half])) + lead;
    const void* b = static_cast<const std::uint8_t*>(samples_of(pair->halves[1 - first_half])) + lead;
    if (interleave_ != nullptr) {
        interleave_(a, b, out, pairs, up);
        return;
    }
    if (use_shorts_) {
        const auto* s0 = static_cast<const std::int16_t*>(a);
        const auto* s1 = static_cast<const std::int16_t*>(b);
        auto* o = static_cast<std::int16_t*>(out);
        for (int k = 0; k < pairs; k++) {
            o[2 * k] = static_cast<std::int16_t>(static_cast<std::uint32_t>(s0[k]) << up);
            o[2 * k + 1] = static_cast<std::int16_t>(static_cast<std::uint32_t>(s1[k]) << up);
        }
    } else {
        // No shift is needed here, since the upshift stays 0 unless shorts are in use. Floats pass
        // through as unchanged 32-bit words.
        const auto* s0 = static_cast<const std::int32_t*>(a);
        const auto* s1 = static_cast<const std::int32_t*>(b);
        auto* o = static_cast<std::int32_t*>(out);
        for (int k = 0; k < pairs; k++) {
            o[2 * k] = s0[k];
            o[2 * k + 1] = s1[k];
        }
    }
}

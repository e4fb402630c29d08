/*
 * Turns a wavelet kernel given as lifting steps into its analysis and synthesis filters and
 * scales, and computes energy gains and worst-case (BIBO) gains from them. Both init functions
 * reset the object, fill in steps and coefficients, and end in derive_filters_and_scales, whose
 * results the gain queries need. The queries share work buffers, step_gains and small caches held
 * in the object, so asking for a gain changes state. Taps and waveforms are indexed from their
 * centre, with negative positions to its left.
 */
#include "orr/params/orr_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "orr/messaging/orr_error.h"

namespace {

// The lifting factors of the irreversible 9/7 kernel, in single precision.
constexpr float W9X7_FACTORS[4] = { -1.5861343f, -0.052980117f, 0.8829111f, 0.44350687f };

// A sequence over signed positions with a tracked support [lo, hi]
// (empty while lo > hi); `origin` is the storage index of position 0.
struct ord_sequence {
    std::vector<float> values;
    int origin = 0;
    int lo = 1;
    int hi = 0;

    explicit ord_sequence(int half)
        : values(2 * static_cast<size_t>(half) + 1, 0.0f)
        , origin(half)
    {
    }
    bool empty() const { return lo > hi; }
    float get(int pos) const { return values[static_cast<size_t>(origin + pos)]; }
    // `pos` must lie within the `half` given at construction; callers size the sequence from a
    // bound on the reach. The support grows even when `v` is 0, so it covers the positions
    // touched, not just the non-zero ones.
    void add(int pos, float v)
    {
        values[static_cast<size_t>(origin + pos)] += v;
        if (empty()) {
            lo = hi = pos;
        } else {
            lo = std::min(lo, pos);
            hi = std::max(hi, pos);
        }
    }
};

} // namespace

// Leaves an object without a kernel: id -1, unit scales and empty filters, for which
// get_energy_gain returns 0.
void orr_kernels::clear()
{
    kernel_id = -1;
    reversible = symmetric = symmetric_extension = false;
    num_steps = 0;
    max_step_length = 0;
    steps.clear();
    coefficients.clear();
    low_scale = high_scale = 1.0f;
    for (auto& f : filters)
        f = ord_filter();
    step_gains.clear();
    bibo_memo.clear();
    max_gain_levels = MAX_GAIN_LEVELS;
    work_half_length = -1;
    work[0].clear();
    work[1].clear();
    for (int i = 0; i < CACHE_SIZE; i++) {
        // Level -1 marks an unused entry; queries clamp their level to 0 or more, so it cannot
        // match.
        energy_cache[i] = { -1, 0.0 };
        bibo_cache[i] = { -1, 0.0 };
    }
}

void orr_kernels::reset()
{
    // Swapping with empty vectors releases the storage, not just the contents.
    std::vector<orr_kernel_step>().swap(steps);
    std::vector<float>().swap(coefficients);
    std::vector<double>().swap(step_gains);
    std::vector<ord_bibo_memo>().swap(bibo_memo);
    std::vector<float>().swap(work[0]);
    std::vector<float>().swap(work[1]);
    clear();
}

void orr_kernels::init_from_id(int id, bool is_reversible)
{
    reset();
    kernel_id = id;
    reversible = is_reversible;
    symmetric = true;
    symmetric_extension = true;
    if (id == ORR_W5X3) {
        num_steps = 2;
        max_step_length = 2;
        steps.assign(2, orr_kernel_step());
        coefficients = { -0.5f, 0.25f, -0.5f, 0.25f }; // strided: tap j of step s at j * 2 + s
        // The shifts mirror the coefficients, 0.5 being 1 / 2^1 and 0.25 being 1 / 2^2; each
        // offset is half of its divisor, 1 for 2 and 2 for 4.
        if (reversible) {
            steps[0].downshift = 1;
            steps[0].rounding_offset = 1;
            steps[1].downshift = 2;
            steps[1].rounding_offset = 2;
        }
    } else if (id == ORR_W9X7) {
        // The error throws when `e` goes out of scope, so the code below runs for irreversible use
        // alone.
        if (reversible) {
            orr_error e("Orrery Core Error:\n");
            e << "The W9X7 kernel may not be used for reversible compression!";
        }
        num_steps = 4;
        max_step_length = 2;
        steps.assign(4, orr_kernel_step());
        // Both taps of a step are equal: tap 0 of step s is at s, tap 1 at 4 + s.
        coefficients.resize(8);
        for (int s = 0; s < 4; s++)
            coefficients[s] = coefficients[4 + s] = W9X7_FACTORS[s];
    } else {
        orr_error e("Orrery Core Error:\n");
        e << "Illegal DWT kernel ID used to construct a `orr_kernels' object.";
    }
    for (int s = 0; s < num_steps; s++) {
        int length = 2;
        steps[static_cast<size_t>(s)].support_length = length;
        // Even steps get support 0..1 and odd steps -1..0, so each updated sample draws on its two
        // nearest neighbours in the other branch.
        steps[static_cast<size_t>(s)].support_min = (s & 1) ? -(length >> 1) : -((length - 1) >> 1);
    }
    derive_filters_and_scales();
}

// `coeffs` holds the taps step after step, support_length values for each, and is rearranged here
// so that tap j of step s lies at j * num_steps + s. With two steps of lengths 2 and 4, tap 1 of
// step 0 goes to index 2, and its unused slots 4 and 6 stay 0.
void orr_kernels::init_from_steps(int count, const orr_kernel_step* src_steps, const float* coeffs, bool is_symmetric,
    bool is_symmetric_extension, bool is_reversible)
{
    reset();
    kernel_id = -1;
    symmetric = is_symmetric;
    symmetric_extension = is_symmetric_extension;
    reversible = is_reversible;
    // A negative count is treated as no steps; steps and taps are then left empty.
    num_steps = std::max(count, 0);
    steps.assign(src_steps, src_steps + num_steps);
    max_step_length = 0;
    for (const auto& st : steps)
        max_step_length = std::max(max_step_length, st.support_length);
    coefficients.assign(static_cast<size_t>(num_steps) * static_cast<size_t>(max_step_length), 0.0f);
    for (int s = 0; s < num_steps; s++)
        for (int j = 0; j < steps[static_cast<size_t>(s)].support_length; j++)
            coefficients[static_cast<size_t>(j) * static_cast<size_t>(num_steps) + static_cast<size_t>(s)] = *coeffs++;
    derive_filters_and_scales();
}

void orr_kernels::derive_filters_and_scales()
{
    // One gain per step; compute_bibo_gains uses its memo when this size matches num_steps.
    step_gains.assign(static_cast<size_t>(num_steps), 0.0);
    reserve_work_buffers(num_steps * max_step_length);

    // Each undone step can widen the other branch by at most its support.
    int reach = 1;
    for (const auto& st : steps)
        reach += std::abs(st.support_min) + std::abs(st.support_length) + 1;

    // Starts a unit impulse in the low (b = 0) or high (b = 1) branch and undoes the lifting
    // steps, last first and with negated coefficients, which yields the synthesis impulse
    // response.
    for (int b = 0; b < 2; b++) {
        ord_sequence branch[2] = { ord_sequence(reach), ord_sequence(reach) };
        branch[b].add(0, 1.0f);
        for (int s = num_steps - 1; s >= 0; s--) {
            const orr_kernel_step& st = steps[static_cast<size_t>(s)];
            // Even steps read the low branch and update the high one, odd steps the reverse.
            ord_sequence& source = branch[s & 1];
            ord_sequence& target = branch[1 - (s & 1)];
            if (source.empty())
                continue;
            int lo = source.lo, hi = source.hi;
            for (int k = lo; k <= hi; k++) {
                float v = source.get(k);
                for (int j = 0; j < st.support_length; j++) {
                    int n = st.support_min + j;
                    float c = coefficients[static_cast<size_t>(j) * static_cast<size_t>(num_steps)
                        + static_cast<size_t>(s)];
                    // The step reads source position m + n for target position m, so a source
                    // sample at k reaches target k - n.
                    target.add(k - n, -v * c);
                }
            }
        }
        // Interleave the two polyphase branches into the synthesis waveform.
        int first = 0, last = 0;
        bool any = false;
        for (int r = 0; r < 2; r++) {
            if (branch[r].empty())
                continue;
            // Sample k of branch r sits at 2 * k + r, less b so that the starting impulse lands on
            // 0. For the 5/3 kernel and b = 0, the low branch holds 1 at 0 and the high branch 0.5
            // at -1 and 0, giving taps 0.5, 1, 0.5 at -1, 0 and 1.
            int lo = 2 * branch[r].lo + r - b, hi = 2 * branch[r].hi + r - b;
            first = any ? std::min(first, lo) : lo;
            last = any ? std::max(last, hi) : hi;
            any = true;
        }
        // Filters 0 and 1 are the low and high analysis filters, 2 and 3 the low and high
        // synthesis filters.
        ord_filter& synth = filters[2 + b];
        // The longer side sets the half-length, so storage is symmetric about the centre even when
        // the support is not.
        synth.half_length = std::max(last, -first);
        synth.support_min = first;
        synth.support_max = last;
        synth.taps.assign(2 * static_cast<size_t>(synth.half_length) + 1, 0.0f);
        // An empty branch has lo 1 and hi 0, so the inner loop skips it.
        for (int r = 0; r < 2; r++)
            for (int k = branch[r].lo; k <= branch[r].hi; k++)
                synth.taps[static_cast<size_t>(synth.half_length + 2 * k + r - b)] = branch[r].get(k);

        // The analysis filter of the other branch is the synthesis filter with
        // the odd taps negated.
        ord_filter& analysis = filters[1 - b];
        analysis = synth;
        for (int n = -analysis.half_length; n <= analysis.half_length; n++)
            if (n & 1)
                analysis.taps[static_cast<size_t>(n + analysis.half_length)] *= -1.0f;
    }

    // Scales the analysis filters to unit gain, the low-pass at DC and the high-pass at the
    // Nyquist frequency, where odd taps count with opposite sign. The synthesis filters get the
    // inverse factors, so analysis followed by synthesis keeps its overall gain. Reversible
    // kernels keep scales of 1.
    if (!reversible) {
        float sum_low = 0.0f, sum_high = 0.0f;
        const ord_filter& la = filters[0];
        const ord_filter& ha = filters[1];
        for (int n = -la.half_length; n <= la.half_length; n++)
            sum_low += la.taps[static_cast<size_t>(n + la.half_length)];
        for (int n = -ha.half_length; n <= ha.half_length; n++) {
            float t = ha.taps[static_cast<size_t>(n + ha.half_length)];
            sum_high += (n & 1) ? -t : t;
        }
        // A kernel whose low-pass filter passes no DC (or whose high-pass filter
        // passes no Nyquist frequency) cannot be normalised; only a damaged ATK
        // segment describes one.
        if (!(std::isfinite(sum_low) && std::isfinite(sum_high) && sum_low != 0.0f && sum_high != 0.0f)) {
            orr_error e("Orrery Core Error:\n");
            e << "DWT kernel cannot be normalised: its low-pass filter has no DC gain or its high-pass "
                 "filter has no Nyquist gain.  The ATK marker segment describing it is likely corrupt.";
        }
        low_scale = 1.0f / sum_low;
        high_scale = 1.0f / sum_high;
        for (auto& t : filters[0].taps)
            t *= low_scale;
        for (auto& t : filters[2].taps)
            t *= sum_low;
        for (auto& t : filters[1].taps)
            t *= high_scale;
        for (auto& t : filters[3].taps)
            t *= sum_high;
    }
}

// Buffers grow but do not shrink here. Growing replaces their storage, so pointers into them must
// be taken afterwards.
void orr_kernels::reserve_work_buffers(int half)
{
    if (half <= work_half_length)
        return;
    for (auto& buf : work) {
        std::vector<float> grown(2 * static_cast<size_t>(half) + 1, 0.0f);
        // Position 0 moves from index work_half_length to index half, hence the shift of the old
        // contents.
        if (work_half_length >= 0)
            std::copy(buf.begin(), buf.end(), grown.begin() + (half - work_half_length));
        buf.swap(grown);
    }
    work_half_length = half;
}

// Spreads the source to every second position and convolves it with the filter. `src`, `filter`
// and `dst` point at centre elements; `dst` must not overlap `src` and needs room for the returned
// half-length on both sides. Half-lengths 1 for the source and 2 for the filter give 2 + 2 * 1 =
// 4.
int orr_kernels::accumulate_upsampled_filter(
    const float* src, int src_half, const float* filter, int filter_half, float* dst)
{
    int dst_half = filter_half + 2 * src_half;
    std::fill(dst - dst_half, dst + dst_half + 1, 0.0f);
    for (int i = -src_half; i <= src_half; i++)
        for (int j = -filter_half; j <= filter_half; j++)
            dst[2 * i + j] += src[i] * filter[j];
    return dst_half;
}

// Numbers the paths of up to three flags without gaps: length n starts at 2^n - 1 and flag k adds
// 2^k, so lengths 0 to 3 fill 0 to 14. The path {true, false} gives 3 + 1 = 4. Longer paths get
// CACHE_SIZE, which callers take as not cached.
int orr_kernels::cache_index(int path_length, const bool* path)
{
    if (path_length < 0 || path_length > 3)
        return CACHE_SIZE;
    int idx = (1 << path_length) - 1;
    for (int k = 0; k < path_length; k++)
        if (path[k])
            idx += 1 << k;
    return idx;
}

// Returns the centre tap, to be indexed from -half_length to half_length. An unknown `which` gives
// null and half-length 0 and leaves the support outputs untouched. The pointer refers to storage
// of this object and does not outlive a re-initialisation.
const float* orr_kernels::get_filter_taps(int which, int& half_length, int* support_min, int* support_max) const
{
    half_length = 0;
    if (which < 0 || which > 3)
        return nullptr;
    const ord_filter& f = filters[which];
    half_length = f.half_length;
    if (support_min)
        *support_min = f.support_min;
    if (support_max)
        *support_max = f.support_max;
    return f.centre();
}

// Sums the squared samples of the synthesis waveform reached through the path flags, last one
// first, and then num_levels low-pass stages. With the reversible 5/3 kernel, one level and no
// path, this is 0.25 + 1 + 0.25 = 1.5.
double orr_kernels::get_energy_gain(int num_levels, int path_length, const bool* path)
{
    double multiplier = 1.0;
    // Beyond the deepest level evaluated, the energy is taken to double per level; three levels
    // more multiply it by 8.
    if (num_levels > max_gain_levels) {
        multiplier = std::ldexp(1.0, num_levels - max_gain_levels);
        num_levels = max_gain_levels;
    }
    num_levels = std::max(num_levels, 0);
    path_length = std::max(path_length, 0);
    int idx = cache_index(path_length, path);
    if (idx < CACHE_SIZE && energy_cache[idx].level == num_levels)
        return energy_cache[idx].gain * multiplier;
    if (filters[2].taps.empty())
        return 0.0;

    // Each upsampling through a filter of half-length a turns half-length c
    // into a + 2c.
    int half = 0;
    // Follows the same order of filters as the calls to `step` below, so the buffers are large
    // enough for the final waveform. Two 5/3 low-pass levels give 1, then 1 + 2 * 1 = 3.
    for (int k = path_length - 1; k >= 0; k--)
        half = filters[path[k] ? 3 : 2].half_length + 2 * half;
    for (int l = 0; l < num_levels; l++)
        half = filters[2].half_length + 2 * half;
    reserve_work_buffers(half);

    // Taken after the reservation, which may have replaced the storage.
    float* a = work[0].data() + work_half_length;
    float* b = work[1].data() + work_half_length;
    // With cur at 0 just this element is read, so leftovers of earlier queries do no harm.
    a[0] = 1.0f;
    int cur = 0;
    auto step = [&](const ord_filter& f) {
        // The result goes to `b` and the swap makes it the source of the next stage.
        cur = accumulate_upsampled_filter(a, cur, f.centre(), f.half_length, b);
        std::swap(a, b);
    };
    for (int k = path_length - 1; k >= 0; k--)
        step(filters[path[k] ? 3 : 2]);
    for (int l = 0; l < num_levels; l++)
        step(filters[2]);
    double energy = 0.0;
    for (int i = -cur; i <= cur; i++)
        energy += static_cast<double>(a[i]) * static_cast<double>(a[i]);
    // Each entry keeps the deepest level computed so far; a shallower query does not displace it.
    if (idx < CACHE_SIZE && energy_cache[idx].level < num_levels)
        energy_cache[idx] = { num_levels, energy };
    return energy * multiplier;
}

// Returns the per-step gains of the last stage along with its low and high gains. The pointer
// refers to step_gains, which the next call overwrites. Levels past max_gain_levels get the gains
// of that level.
const double* orr_kernels::compute_bibo_gains(
    int num_levels, int path_length, const bool* path, double& low_gain, double& high_gain)
{
    num_levels = std::clamp(num_levels, 0, max_gain_levels);
    path_length = std::max(path_length, 0);
    // Every tile sharing the kernel asks for the same few paths: answers
    // are kept for short paths.
    const bool memo = path_length <= 31 && static_cast<std::size_t>(num_steps) == step_gains.size();
    // The flags packed into a word, with path[k] at bit k, make up the key together with both
    // counts.
    std::uint32_t path_bits = 0;
    if (memo) {
        for (int k = 0; k < path_length; k++)
            path_bits |= path[k] ? std::uint32_t{ 1 } << k : 0;
        for (const ord_bibo_memo& m : bibo_memo)
            if (m.num_levels == num_levels && m.path_length == path_length && m.path_bits == path_bits) {
                low_gain = m.low_gain;
                high_gain = m.high_gain;
                // Restored into step_gains, so a remembered answer is returned through the same
                // pointer as a computed one.
                std::copy(m.step_gains.begin(), m.step_gains.end(), step_gains.begin());
                return step_gains.data();
            }
    }
    compute_bibo_gains_uncached(num_levels, path_length, path, low_gain, high_gain);
    // Once the memo is full, new paths are computed each time and nothing is evicted.
    if (memo && bibo_memo.size() < max_bibo_memo)
        bibo_memo.push_back({ num_levels, path_length, path_bits, low_gain, high_gain, step_gains });
    return step_gains.data();
}

// Tracks how strongly each output sample depends on the input samples; the sum of absolute weights
// is the largest output for inputs bounded by 1. Runs num_levels + 1 splits down the low branch,
// then one more split for each path flag.
void orr_kernels::compute_bibo_gains_uncached(
    int num_levels, int path_length, const bool* path, double& low_gain, double& high_gain)
{
    int num_stages = num_levels + path_length + 1;

    // Bound the reach of both waveforms over all stages.
    int64_t reach = 1;
    for (int k = 0; k < num_stages; k++) {
        int64_t per_stage = 0;
        for (const auto& st : steps)
            per_stage += 2
                    * static_cast<int64_t>(
                        std::max(std::abs(st.support_min), std::abs(st.support_min + st.support_length - 1)))
                + 1;
        // Stage k works on samples 2^k apart, so its reach is scaled by 2^k. The 5/3 kernel has 3
        // + 3 = 6 per stage, so two stages give 1 + 6 + 12 = 19.
        reach += per_stage << k;
    }
    // Only a damaged ATK segment describes a kernel this wide.
    if (reach > (int64_t(1) << 22)) {
        // Checked before the sequences are allocated, as their size follows from the reach.
        orr_error e("Orrery Core Error:\n");
        e << "Custom DWT kernel found in ATK marker segment has lifting steps too wide for its gains "
             "to be evaluated.";
    }
    ord_sequence A(static_cast<int>(reach)), B(static_cast<int>(reach));
    A.add(0, 1.0f);
    low_gain = high_gain = 1.0;
    auto abs_sum = [](const ord_sequence& s) {
        double sum = 0.0;
        for (int x = s.lo; x <= s.hi; x++)
            sum += std::fabs(static_cast<double>(s.get(x)));
        return sum;
    };
    for (int k = 0, d = 1; k < num_stages; k++, d <<= 1) {
        // A path flag picks the branch that the previous stage left: B for high, A for low. Both
        // sequences then start the stage with the same waveform and gain.
        if (k > num_levels && path[k - num_levels - 1]) {
            A = B;
            low_gain = high_gain;
        } else {
            B = A;
            high_gain = low_gain;
        }
        // At the first stage of the 5/3 kernel, step 0 makes B -0.5, 1, -0.5 with gain 2, and step
        // 1 makes A -0.125, 0.25, 0.75, 0.25, -0.125 with gain 1.5.
        for (int s = 0; s < num_steps; s++) {
            const orr_kernel_step& st = steps[static_cast<size_t>(s)];
            bool even = (s & 1) == 0;
            ord_sequence& src = even ? A : B;
            ord_sequence& dst = even ? B : A;
            int lo = src.lo, hi = src.hi;
            // Snapshot the source: it is never the destination, but the support
            // bounds must not move while it is read.
            for (int x = lo; x <= hi; x++) {
                float v = src.get(x);
                for (int j = 0; j < st.support_length; j++) {
                    int n = st.support_min + j;
                    float c = coefficients[static_cast<size_t>(j) * static_cast<size_t>(num_steps)
                        + static_cast<size_t>(s)];
                    // Both waveforms are centred on their own sample, and low and high samples lie
                    // d apart, so tap n is 2n - 1 steps of d away for a high target and 2n + 1 for
                    // a low one.
                    dst.add(x + (even ? (2 * n - 1) : (2 * n + 1)) * d, c * v);
                }
            }
            double g = abs_sum(dst);
            if (even)
                high_gain = g;
            else
                low_gain = g;
            // Taken before the scaling below, and overwritten by each stage, so the last stage's
            // values remain.
            step_gains[static_cast<size_t>(s)] = g;
        }
        // The scales apply after all the steps of a stage, and the next stage must start from
        // scaled waveforms.
        for (int x = B.lo; x <= B.hi; x++)
            B.values[static_cast<size_t>(B.origin + x)] *= high_scale;
        for (int x = A.lo; x <= A.hi; x++)
            A.values[static_cast<size_t>(A.origin + x)] *= low_scale;
        high_gain *= high_scale;
        low_gain *= low_scale;
    }
}

// Gets the gain of one subband from compute_bibo_gains, which works out the low and high results
// of a split together. The last path flag therefore selects a result and is not passed on.
double orr_kernels::get_bibo_gain(int num_levels, int path_length, const bool* path)
{
    num_levels = std::clamp(num_levels, 0, max_gain_levels);
    path_length = std::max(path_length, 0);
    int idx = cache_index(path_length, path);
    if (idx < CACHE_SIZE && bibo_cache[idx].level == num_levels)
        return bibo_cache[idx].gain;
    double low = 1.0, high = 1.0;
    if (path_length == 0) {
        // With no stages the input passes through unchanged.
        if (num_levels == 0)
            return 1.0;
        // compute_bibo_gains adds a final split of its own, so the low result of num_levels - 1 is
        // the gain after num_levels low-pass stages.
        compute_bibo_gains(num_levels - 1, 0, nullptr, low, high);
        return low;
    }
    compute_bibo_gains(num_levels, path_length - 1, path, low, high);
    bool own_high = path[path_length - 1];
    // Both halves of the split are known now, so the sibling's entry is filled too. For the path
    // {true, true} the index is 3 + 1 + 2 = 6 and the sibling {true, false} is at 6 - 2 = 4.
    if (idx < CACHE_SIZE) {
        // The sibling differs in the last flag, worth 2^(n-1) in the index.
        int sibling = own_high ? idx - (1 << (path_length - 1)) : idx + (1 << (path_length - 1));
        // Replaced by deeper levels alone, as in the energy cache.
        if (bibo_cache[idx].level < num_levels)
            bibo_cache[idx] = { num_levels, own_high ? high : low };
        if (bibo_cache[sibling].level < num_levels)
            bibo_cache[sibling] = { num_levels, own_high ? low : high };
    }
    return own_high ? high : low;
}

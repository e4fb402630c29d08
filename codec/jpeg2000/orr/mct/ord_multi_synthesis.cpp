/*
 * Rebuilds the output rows of a tile's multi-component transform one line at a time. A graph of
 * lines and blocks is built, constraints on size, depth and number form are passed along it until
 * nothing changes, and then the buffers are reserved and created. Rows are pulled on demand: a
 * request for an output recurses through the blocks down to the code-stream components, whose rows
 * come from rings filled by the caller or by a background job. Counters of outstanding consumers
 * stop a row from being overwritten before its users have had it.
 */
#include "orr/mct/ord_multi_synthesis.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "orr/codestream/ord_codestream_state.h"
#include "orr/messaging/orr_error.h"
#include "orr/threads/orr_thread.h"
#include "orr/ord_startup.h"
#include "orr/mct/ord_colour_transforms.h"
#include "orr/mct/ord_multi_blocks.h"
#include "orr/subband/orr_decoder.h"
#include "orr/mct/orr_multi_synthesis.h"
#include "orr/dwt/orr_synthesis.h"
#include "orr/dwt/ord_synthesis.h"
#include "orr/subband/ord_decoder.h"

namespace {

[[noreturn]] void core_error(const char* text)
{
    {
        // The inner braces end the object's life before the throw below, so the function cannot
        // return even if ending the message did.
        orr_error e("Orrery Core Error:\n");
        e << text;
    }
    throw -1; // not reached: ending an error throws
}

const char* const dimension_conflict_text
    = "Cannot implement multi-component transform.  It seems that image components which must be processed by a "
      "common transform block (or decorrelating colour transform) have incompatible dimensions.  This error may "
      "also be detected if the sub-sampling factors associated with an MCT output image component vary from tile "
      "to tile or if relative component size change from resolution level to resolution level (due to "
      "incompatible Part-2 downsampling factor style usage).  While these latter conditions might not be strictly "
      "illegal, they are clearly foolish.";

const char* const depth_conflict_text
    = "Part-2 codestream declares a codestream component to have a different bit-depth (Sprecision) to the output "
      "component (Mprecision) with which it is directly associated.  While this is allowed, it makes very little "
      "sense, and Orrery will not perform the required multiple scaling for irreversibly transformed components.";

const char* const reversibility_conflict_text
    = "Cannot implement multi-component transform.  It seems that one or more transform steps require image "
      "samples to be treated as reversible, where other steps require the same image samples to be treated as "
      "irreversible.  This is illegal in Part-1 of the JPEG2000 standard.  Although Part-2 is not clear on the "
      "matter, Orrery's implementation insists only that irreversibly compressed samples not be subjected to "
      "reversible multi-component transform processing during decompression -- this is eminently reasonable, "
      "since exact reversible processing of data which is not already exactly defined, makes no sense.  The "
      "reverse case, in which reversibly compressed data is processed using an irreversible multi-component "
      "transform, can make sense, particularly where there are multiple ways to render the same original "
      "reversibly compressed codestream components to MCT outputs.";

const char* const attach_failure_text
    = "Failed to create thread queue inside `ord_multi_transform::construct'.  Possible cause is that the thread "
      "group might not have been created first using `orr_thread_env::create', before passing its reference to "
      "`orr_multi_analysis' or `orr_multi_synthesis'.  Another possible cause is that the super-queue passed into "
      "the relevant `create' function was not itself successfully added to the thread group first -- you should "
      "check the return return value from `orr_thread_entity::attach_queue'.";

const char* const pull_without_env_text
    = "Attempting to invoke `orr_multi_synthesis::exchange_line' on an object that was configured for "
      "asynchronous multi-threaded DWT processing, but without supplying a `orr_thread_env' reference!";

const char* const release_without_env_text
    = "Attempting to invoke `orr_multi_synthesis::get_line' on an object that was configured for asynchronous "
      "multi-threaded DWT processing, but without supplying a `orr_thread_env' reference!";

const char* const transform_domain = "Transform-Thread-Domain";

// The level offset of an unsigned component of `bits` bits, as the tile
// reports it for its null block (limited so that it fits 32 bits).
int level_offset(int bits)
{
    // For 8 bits the result is 1 << 7 = 128; from 31 bits upwards it stays at 1 << 30. A depth of
    // zero or less, meaning not known, gives no offset.
    return bits <= 0 ? 0 : (1 << std::min(bits - 1, 30));
}

// The fixed-point form (13 fraction bits) of a normalised offset.
int fixed_offset(float offset)
{
    // Rounds to the nearest step with halves going up: 0.5 becomes 4096 and -0.5 becomes -4096.
    // The clamp comes before the conversion because converting an out-of-range double to int is
    // undefined.
    const double v = std::floor(static_cast<double>(offset) * 8192.0 + 0.5);
    return static_cast<int>(std::clamp(v, -2147483648.0, 2147483647.0));
}

std::int16_t to_short(std::int32_t v)
{
    // Keeps the low 16 bits, so an overflow wraps instead of saturating: 40000 becomes -25536.
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint32_t>(v)));
}

std::int32_t wrap_add(std::int32_t a, std::int32_t b)
{
    // The sum is formed in unsigned arithmetic because signed overflow is undefined in C++, while
    // the unsigned sum wraps modulo 2^32.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

// The region `r` of a resolution reduced by a further 2^extra, halving as
// the canvas does (the first sample at or after each position).
orr_dims reduced_region(const orr_dims& r, int extra)
{
    // Division by 2^extra rounded towards plus infinity for both signs. With extra = 1, 5 gives (5
    // + 1) / 2 = 3, and -3 gives -(3 / 2) = -1.
    const auto ceil_shift = [extra](std::int64_t v) {
        const std::int64_t f = std::int64_t(1) << extra;
        return v >= 0 ? (v + f - 1) / f : -((-v) / f);
    };
    orr_dims out;
    const std::int64_t y0 = ceil_shift(r.pos.y), x0 = ceil_shift(r.pos.x);
    out.pos = orr_coords(static_cast<int>(y0), static_cast<int>(x0));
    // The size is the distance between the two reduced edges, not the reduced size. A region at 3
    // with length 3 and extra = 1 runs from 2 to 3, so it has one sample, where halving the length
    // and rounding up would give two.
    out.size = orr_coords(static_cast<int>(ceil_shift(std::int64_t(r.pos.y) + r.size.y) - y0),
        static_cast<int>(ceil_shift(std::int64_t(r.pos.x) + r.size.x) - x0));
    return out;
}

// A tile-component with fewer decomposition levels than a request discards
// delivers its lowest resolution reduced by 2^extra: of every 2^extra rows
// and columns it keeps the one at the reduced grid's position, which is
// where the wavelet's own lowpass samples of those levels would lie.
class ord_reducing_stage final : public orr_pull_ifc_base {
public:
    ord_reducing_stage(orr_pull_ifc source, const orr_dims& from, int extra, orr_sample_pool* pool, bool absolute,
        bool shorts)
        : source_(source)
        , factor_(1 << extra)
        , rows_left_(std::max(from.size.y, 0))
    {
        const orr_dims to = reduced_region(from, extra);
        width_ = std::max(to.size.x, 0);
        // Index, within a source row, of the first sample on the reduced grid. With from.pos.x = 5
        // and a factor of 2 the reduced region starts at 3, which is position 6 on the source
        // grid, so the index is 6 - 5 = 1.
        first_x_ = static_cast<int>(std::int64_t(to.pos.x) * factor_ - from.pos.x);
        skip_rows_ = static_cast<int>(std::int64_t(to.pos.y) * factor_ - from.pos.y);
        // The scratch row is as wide as the unreduced source and is only reserved here; the pool
        // has to be finalised before start can create it.
        scratch_.pre_create(pool, std::max(from.size.x, 0), absolute, shorts);
    }
    // The stage owns the source it wraps. After wrapping, the component keeps just the outer
    // handle, so the inner one has to be destroyed here.
    ~ord_reducing_stage() override { source_.destroy(); }

    bool start(orr_thread_env* env) override
    {
        // The engine calls start again while a source reports that it is not ready, so the flag
        // keeps the scratch line from being created twice.
        if (!created_) {
            scratch_.create();
            created_ = true;
        }
        return source_.start(env);
    }

    void pull(orr_sample_line& line, orr_thread_env* env) override
    {
        // The rows before the kept one are pulled and dropped; so are those
        // after the last kept row, which nothing asks for.
        for (; skip_rows_ > 0 && rows_left_ > 1; skip_rows_--, rows_left_--)
            source_.pull(scratch_, env);
        // The loop above stops while one row is still left, which leaves a row for this pull. With
        // a factor of 4 and a first offset of 1, source rows 1, 5, 9 and so on are kept.
        source_.pull(scratch_, env);
        rows_left_--;
        // From the second kept row on, the gap is fixed: factor_ - 1 rows lie between two kept
        // ones.
        skip_rows_ = factor_ - 1;
        const int width = std::min(width_, line.get_width());
        // The destination's buffer type selects the branch, and the scratch line is read through
        // the same accessor. Both lines must therefore have the same sample form, which create
        // ensures by passing the component's reversibility and precision to the stage.
        if (std::int16_t* to = line.get_buf16()) {
            const std::int16_t* from = scratch_.get_buf16() + first_x_;
            for (int x = 0; x < width; x++)
                to[x] = from[std::ptrdiff_t(x) * factor_];
        } else if (std::int32_t* to32 = line.get_buf32()) {
            const std::int32_t* from = scratch_.get_buf32() + first_x_;
            for (int x = 0; x < width; x++)
                to32[x] = from[std::ptrdiff_t(x) * factor_];
        } else if (float* tof = line.get_fbuf()) {
            const float* from = scratch_.get_fbuf() + first_x_;
            for (int x = 0; x < width; x++)
                tof[x] = from[std::ptrdiff_t(x) * factor_];
        }
    }

private:
    orr_pull_ifc source_;
    orr_sample_line scratch_;
    int factor_;
    // Source rows not yet pulled, counting the dropped ones as well as the kept ones.
    int rows_left_;
    int width_ = 0;
    int first_x_ = 0;
    // Rows to drop before the next kept one: at first the offset of the reduced grid, later
    // factor_ - 1.
    int skip_rows_ = 0;
    bool created_ = false;
};

orr_pull_ifc default_stage(const ord_component_stage_request& r)
{
    // A resolution above level 0 needs wavelet synthesis. At level 0 there is nothing to combine,
    // so the decoder of the first valid subband delivers the component's rows directly.
    if (r.resolution.get_res_level() > 0)
        return orr_synthesis::create(r.resolution, r.pool, r.use_shorts, r.normalization, r.env, r.queue);
    int min_idx = 0;
    r.resolution.get_valid_band_indices(min_idx);
    return orr_decoder(
        r.resolution.access_subband(min_idx), r.pool, r.use_shorts, r.normalization, 0, r.env, r.queue);
}

// Null selects default_stage. The pointer is read while an engine is being created, so a change
// has no effect on engines that already have their stages.
ord_component_stage_factory stage_factory = nullptr;

} // namespace

void ord_set_component_stage_factory(ord_component_stage_factory factory)
{
    stage_factory = factory;
}

// ---- ord_mct_line ----

void ord_mct_line::add_offset()
{
    // The sample form decides which offset applies: integers take rev_offset as it is, fixed-point
    // and float samples take the normalised irrev_offset. A normalised 0.5 adds 4096 to a
    // fixed-point sample. Integer sums wrap on overflow.
    const int n = line.get_width();
    if (std::int16_t* s = line.get_buf16()) {
        const int off = line.is_absolute() ? rev_offset : (irrev_offset != 0.0f ? fixed_offset(irrev_offset) : 0);
        if (off != 0)
            for (int i = 0; i < n; i++)
                s[i] = to_short(s[i] + off);
    } else if (std::int32_t* s = line.get_buf32()) {
        if (rev_offset != 0)
            for (int i = 0; i < n; i++)
                s[i] = wrap_add(s[i], rev_offset);
    } else if (float* f = line.get_fbuf()) {
        if (irrev_offset != 0.0f)
            for (int i = 0; i < n; i++)
                f[i] += irrev_offset;
    }
}

void ord_mct_line::remove_offset()
{
    // Mirrors add_offset branch by branch. Because the integer forms wrap in both directions,
    // adding and then removing an offset restores their samples exactly; float samples are subject
    // to rounding.
    const int n = line.get_width();
    if (std::int16_t* s = line.get_buf16()) {
        const int off = line.is_absolute() ? rev_offset : (irrev_offset != 0.0f ? fixed_offset(irrev_offset) : 0);
        if (off != 0)
            for (int i = 0; i < n; i++)
                s[i] = to_short(s[i] - off);
    } else if (std::int32_t* s = line.get_buf32()) {
        if (rev_offset != 0)
            for (int i = 0; i < n; i++)
                s[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(s[i]) - static_cast<std::uint32_t>(rev_offset));
    } else if (float* f = line.get_fbuf()) {
        if (irrev_offset != 0.0f)
            for (int i = 0; i < n; i++)
                f[i] -= irrev_offset;
    }
}

// Used by null blocks whose output could not stand for its input. The samples are converted to
// this line's form and depth and this line's offset is added in the same step, so add_offset must
// not be applied to the result again.
void ord_mct_line::copy_from(const ord_mct_line& src)
{
    const int n = std::min(line.get_width(), src.line.get_width());
    const orr_sample_line& s = src.line;
    // A source sample as an integer (reversible) or in its own fixed-point or
    // float form.
    auto int_sample = [&](int i) -> std::int64_t {
        if (const std::int16_t* p = s.get_buf16())
            return p[i];
        if (const std::int32_t* p = s.get_buf32())
            return p[i];
        return 0;
    };
    if (line.is_absolute()) {
        if (std::int16_t* d = line.get_buf16()) {
            for (int i = 0; i < n; i++)
                d[i] = to_short(static_cast<std::int32_t>(int_sample(i) + rev_offset));
        } else if (std::int32_t* d = line.get_buf32()) {
            for (int i = 0; i < n; i++)
                d[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(int_sample(i) + rev_offset));
        }
        return;
    }
    if (float* d = line.get_fbuf()) {
        if (s.is_absolute()) {
            // Integers become fractions of the nominal range: at 8 bits a sample of 64 becomes 64
            // / 256 = 0.25.
            const float scale = std::ldexp(1.0f, -bit_depth);
            for (int i = 0; i < n; i++)
                d[i] = static_cast<float>(int_sample(i)) * scale + irrev_offset;
        } else if (const float* f = s.get_fbuf()) {
            if (src.bit_depth == bit_depth)
                for (int i = 0; i < n; i++)
                    d[i] = f[i] + irrev_offset;
            else {
                // Normalised values are relative to their own depth, so a change of depth rescales
                // them. Going from 10 bits to 8 the factor is 4: 0.25 of 1024 and 1.0 of 256 both
                // mean 256.
                const float scale = std::ldexp(1.0f, src.bit_depth - bit_depth);
                for (int i = 0; i < n; i++)
                    d[i] = f[i] * scale + irrev_offset;
            }
        } else if (const std::int16_t* p = s.get_buf16()) {
            // Removes the 13 fraction bits together with the depth difference. At equal depths a
            // stored 4096 gives 0.5.
            const float scale = std::ldexp(1.0f, src.bit_depth - bit_depth - 13);
            for (int i = 0; i < n; i++)
                d[i] = static_cast<float>(p[i]) * scale + irrev_offset;
        }
        return;
    }
    std::int16_t* d = line.get_buf16();
    if (!d)
        return;
    const int o = fixed_offset(irrev_offset);
    // An integer source is scaled by 2^(13 - bit_depth) to reach 13 fraction bits; a source that
    // is already normalised is shifted by the difference in depth alone. At 8 bits the integer 64
    // is shifted by 5 and becomes 2048, which is 0.25 in fixed point.
    const int e = s.is_absolute() ? 13 : src.bit_depth;
    const int shift = e - bit_depth;
    auto value = [&](int i) -> std::int64_t {
        // Float samples are brought to 13 fraction bits first. The clamp bounds the argument of
        // lrint, whose result is unspecified when it does not fit.
        if (const float* f = s.get_fbuf())
            return static_cast<std::int64_t>(std::lrint(std::clamp(f[i] * 8192.0f, -1.0e9f, 1.0e9f)));
        return int_sample(i);
    };
    for (int i = 0; i < n; i++) {
        std::int64_t v;
        if (shift == 0)
            v = value(i) + o;
        else if (shift > 0)
            v = o + value(i) * (std::int64_t{ 1 } << std::min(shift, 40));
        else {
            // The offset is raised to the finer scale and half a step is added, so that offset and
            // sample are rounded once, together. With r = 3, o = 0 and a sample of 100 the result
            // is (4 + 100) >> 3 = 13. The limit of 40 keeps the shift within 64 bits.
            const int r = std::min(-shift, 40);
            v = ((std::int64_t{ o } << r) + (std::int64_t{ 1 } << (r - 1)) + value(i)) >> r;
        }
        d[i] = to_short(static_cast<std::int32_t>(static_cast<std::uint32_t>(v)));
    }
}

void ord_mct_line::fill_constant()
{
    // A constant line consists of nothing but its offset. It is filled once, when its buffer is
    // created, so its offsets must have their final values by then.
    const int n = line.get_width();
    if (std::int16_t* s = line.get_buf16()) {
        const std::int16_t v = to_short(line.is_absolute() ? rev_offset : fixed_offset(irrev_offset));
        std::fill(s, s + n, v);
    } else if (std::int32_t* s = line.get_buf32())
        std::fill(s, s + n, rev_offset);
    else if (float* f = line.get_fbuf())
        std::fill(f, f + n, irrev_offset);
}

bool ord_mct_line::reserve(orr_sample_pool* pool)
{
    // A line cannot be stored as exact integers and as normalised values at once. The failure is
    // returned instead of raised, so that allocate_lines can check the remaining lines and report
    // the conflict in one place.
    if (reversible && need_irreversible)
        return false;
    line.pre_create(pool, size.x, reversible, !need_precision, 0, right_extension);
    has_buffer = true;
    return true;
}

// ---- ord_multi_transform ----

ord_multi_transform::~ord_multi_transform()
{
    // The blocks form a singly linked list owned by the transform. The next pointer is read before
    // the block is deleted.
    while (ord_multi_block* b = first_block) {
        first_block = b->next;
        delete b;
    }
    // The component array is null when construct failed before creating it, for instance because
    // the tile describes no stage.
    if (components)
        for (int n = 0; n < num_codestream_components; n++) {
            components[n].pull_ifc.destroy();
            components[n].push_ifc.destroy();
        }
}

void ord_multi_transform::construct(orr_codestream codestream, orr_tile tile, int flags, int buffer_rows)
{
    // The colour transform works on the first three inputs of stage 0; it is switched off again
    // below when the stage has fewer than three.
    use_ycc = !(flags & ORR_MULTI_XFORM_SKIP_YCC) && tile.get_ycc();

    // The code-stream components: the inputs of stage 0.
    int stage_inputs = 0, stage_outputs = 0, block_inputs = 0, block_outputs = 0;
    if (!tile.get_mct_block_info(0, 0, stage_inputs, stage_outputs, block_inputs, block_outputs))
        core_error("The tile describes no multi-component transform stage; its components cannot be "
                   "reconstructed.");
    if (stage_inputs < 0 || stage_outputs < 0)
        core_error("The tile's multi-component transform description is inconsistent.");
    // The first query gave the counts. A second one, with an array of the right length, fills in
    // which tile component feeds each stage input.
    std::vector<int> stage_input_indices(static_cast<size_t>(stage_inputs), -1);
    tile.get_mct_block_info(0, 0, stage_inputs, stage_outputs, block_inputs, block_outputs, nullptr, nullptr,
        nullptr, nullptr, stage_input_indices.data());
    if (use_ycc && stage_inputs < 3)
        use_ycc = false;

    num_codestream_components = stage_inputs;
    components = std::make_unique<ord_mct_codestream_component[]>(static_cast<size_t>(stage_inputs));
    // Without a thread environment this is the final buffer height. A negative request means that
    // plan_buffers may choose; until then one row is used, and 0 is raised to 1 as well.
    const int rows_per_buffer = buffer_rows < 0 ? 1 : std::clamp(buffer_rows, 1, 256);
    for (int n = 0; n < stage_inputs; n++) {
        ord_mct_codestream_component& comp = components[n];
        comp.comp_idx = stage_input_indices[static_cast<size_t>(n)];
        orr_tile_component tc = tile.access_component(comp.comp_idx);
        if (!tc.exists())
            core_error("A code-stream component that the tile's multi-component transform needs is not available "
                       "in the tile.");
        ord_mct_line& line = comp.line;
        // This is the position in the components array, not the component's index in the tile,
        // which is comp_idx. A value of zero or more also marks the line as coming from the
        // code-stream when its row is produced.
        line.codestream_idx = n;
        if (tc.get_reversible())
            line.reversible = true;
        else
            line.need_irreversible = true;
        // Reversible 16-bit lines must hold every coefficient the stream may
        // legally carry, with room for the lifting steps: at 12 bits and the
        // usual two guard bits the high-pass bands reach 15 magnitude bits,
        // and a reconstruction that overshoots the precision (as GDAL's
        // NBITS streams of wider data do) would wrap in them before the
        // output is clipped.
        line.need_precision = (flags & ORR_MULTI_XFORM_PRECISE)
            || (line.reversible ? tc.get_bit_depth(true) > 15 : !(flags & ORR_MULTI_XFORM_FAST));
        line.bit_depth = tc.get_bit_depth();
        orr_dims dims;
        tc.access_resolution().get_dims(dims);
        // The line must have the size that ord_reducing_stage will deliver, so the same reduction
        // is applied to the dimensions here.
        if (tc.get_extra_discard() > 0)
            dims = reduced_region(dims, tc.get_extra_discard());
        line.size = dims.size;
        comp.rows_per_buffer = rows_per_buffer;
        comp.num_buffers = 1;
        comp.ring_size = comp.num_buffers * comp.rows_per_buffer;
        comp.rows_left = std::max(0, dims.size.y);
        comp.ring = std::make_unique<orr_sample_line[]>(static_cast<size_t>(comp.ring_size));
    }

    // One collection per stage boundary, joined by the blocks of each stage.
    std::vector<ord_mct_collection> built;
    built.emplace_back();
    built[0].num_lines = stage_inputs;
    built[0].lines = std::make_unique<ord_mct_line*[]>(static_cast<size_t>(stage_inputs));
    // The collections hold plain pointers into the components array, which is allocated once and
    // not resized while the transform lives.
    for (int n = 0; n < stage_inputs; n++)
        built[0].lines[n] = &components[n].line;
    for (int s = 0;; s++) {
        if (!tile.get_mct_block_info(s, 0, stage_inputs, stage_outputs, block_inputs, block_outputs))
            break;
        if (stage_outputs < 0)
            core_error("The tile's multi-component transform description is inconsistent.");
        // The reference points into the vector, so the new collection is appended after the last
        // block of the stage has been set up. Appending earlier could move the elements and leave
        // it dangling.
        ord_mct_collection& in = built.back();
        ord_mct_collection out;
        out.num_lines = stage_outputs;
        out.lines = std::make_unique<ord_mct_line*[]>(static_cast<size_t>(stage_outputs));
        for (int b = 0; tile.get_mct_block_info(s, b, stage_inputs, stage_outputs, block_inputs, block_outputs); b++) {
            bool rev = false, sym = false, sym_ext = false;
            int levels = 0, cmin = 0, clim = 0, steps = 0;
            const float* coeffs = nullptr;
            // The queries are tried in turn and the first that recognises the block decides its
            // class. A block that none of them recognises is treated as a null transform, which
            // passes input i on to output i.
            ord_multi_block* block;
            if (tile.get_mct_matrix_info(s, b))
                block = new ord_multi_matrix_block;
            else if (tile.get_mct_rxform_info(s, b))
                block = new ord_multi_rxform_block;
            else if (tile.get_mct_dependency_info(s, b, rev))
                block = new ord_multi_dependency_block(rev);
            else if (tile.get_mct_dwt_info(s, b, rev, levels, cmin, clim, steps, sym, sym_ext, coeffs))
                block = new ord_multi_dwt_block;
            else
                block = new ord_multi_null_block;
            // Linking comes before setup, so the destructor also frees a block whose setup throws.
            // The list ends up in stage order, and the replacement of null-block outputs further
            // down depends on that.
            if (last_block)
                last_block->next = block;
            else
                first_block = block;
            last_block = block;
            block->setup(s, b, tile, in, out);
        }
        built.push_back(std::move(out));
    }
    num_collections = static_cast<int>(built.size());
    collections = std::make_unique<ord_mct_collection[]>(built.size());
    for (size_t k = 0; k < built.size(); k++)
        collections[k] = std::move(built[k]);

    // Outputs that no block produces are constant.
    ord_mct_collection& last = last_collection();
    // The missing lines are counted before the array is made, because the collection stores
    // pointers into it and it therefore cannot grow.
    num_constant_lines = 0;
    for (int c = 0; c < last.num_lines; c++)
        if (!last.lines[c])
            num_constant_lines++;
    constant_lines = std::make_unique<ord_mct_line[]>(static_cast<size_t>(num_constant_lines));
    const orr_coords tile_idx = tile.get_tile_idx();
    for (int c = 0, k = 0; c < last.num_lines; c++) {
        if (!last.lines[c]) {
            ord_mct_line& l = constant_lines[k++];
            l.need_irreversible = true;
            l.is_constant = true;
            l.need_precision = (flags & ORR_MULTI_XFORM_PRECISE) != 0;
            last.lines[c] = &l;
        }
        ord_mct_line* l = last.lines[c];
        // The caller counts as one consumer of each output line, in addition to the blocks that
        // read it.
        l->num_consumers++;
        orr_dims dims;
        codestream.get_tile_dims(tile_idx, c, dims, true);
        l->size = dims.size;
        l->bit_depth = std::abs(codestream.get_bit_depth(c, true));
    }

    const bool force = (flags & ORR_MULTI_XFORM_PRECISE) != 0;
    // Repeated until a pass changes nothing, since a fact may have to travel several stages. A
    // size known at the last stage, for example, reaches the blocks before it one pass at a time,
    // because the list is walked from first to last.
    while (propagate_constraints(force, false)) {
    }
    for (ord_multi_block* b = first_block; b; b = b->next) {
        for (int i = 0; i < b->num_outputs; i++) {
            // Offsets of lines with a known depth change from sample units to fractions of the
            // nominal range: 128 at 8 bits becomes 0.5. This has to wait until propagation has
            // filled in the bit depths, and it must happen once per line.
            ord_mct_line& o = b->outputs[i];
            if (o.bit_depth != 0 && o.irrev_offset != 0.0f)
                o.irrev_offset = std::ldexp(o.irrev_offset, -o.bit_depth);
        }
        b->scale_coefficients();
    }
    // Scaling may have brought new requirements, so the constraints are settled again. The
    // constant rule is left to a last round, because it looks for lines that nobody has asked to
    // be irreversible, and that is not known earlier.
    while (propagate_constraints(false, false)) {
    }
    while (propagate_constraints(false, true)) {
    }

    // Output lines are centred on zero: the caller adds unsigned offsets.
    for (int c = 0; c < last.num_lines; c++)
        if (!codestream.get_signed(c, true)) {
            // An unsigned 8-bit output loses 128 as an integer, or 0.5 in normalised form. This
            // runs before equal constants are merged; afterwards a line shared by two outputs
            // would be shifted twice.
            ord_mct_line* l = last.lines[c];
            l->rev_offset -= level_offset(l->bit_depth);
            l->irrev_offset -= 0.5f;
        }

    // Identical constant outputs share one line.
    for (int c = 0; c < last.num_lines; c++) {
        ord_mct_line* l = last.lines[c];
        if (!l->is_constant)
            continue;
        for (int p = 0; p < c; p++) {
            ord_mct_line* q = last.lines[p];
            // The comparison covers the width, the offsets that give the fill value and the two
            // flags that give the sample form. The height is left out because the stored row is
            // the same for each row requested.
            if (q->is_constant && q->size.x == l->size.x && q->irrev_offset == l->irrev_offset
                && q->rev_offset == l->rev_offset && q->reversible == l->reversible
                && q->need_precision == l->need_precision) {
                last.lines[c] = q;
                break;
            }
        }
    }

    // Null-block outputs that need no work of their own stand for their
    // inputs.
    for (ord_multi_block* b = first_block; b; b = b->next) {
        // Blocks are visited in stage order, so an earlier null block has already set its
        // bypasses, and a chain of them collapses to the line at its start.
        for (int i = 0; i < b->num_inputs; i++)
            if (b->inputs[i])
                b->inputs[i] = b->inputs[i]->resolve();
        if (!b->is_null_transform)
            continue;
        for (int i = 0; i < b->num_inputs; i++) {
            ord_mct_line& o = b->outputs[i];
            ord_mct_line* in = b->inputs[i];
            if (o.is_constant || !in)
                continue;
            // The output's offset would move into the input line, where its other consumers would
            // see it too. An offset other than zero is therefore accepted only when the input has
            // no other consumer; otherwise the output keeps a copy of its own.
            const bool zero_offset = o.reversible ? o.rev_offset == 0 : o.irrev_offset == 0.0f;
            if (!(zero_offset || in->num_consumers <= 1))
                continue;
            // Reversible samples are plain integers and can be shared as they are. Normalised
            // samples depend on the bit depth, so with different depths the copy has to rescale
            // them.
            if (!(in->reversible || in->bit_depth == o.bit_depth))
                continue;
            o.bypass = in;
            in->rev_offset += o.rev_offset;
            in->irrev_offset += o.irrev_offset;
            // The output drops out as a consumer and its own consumers take its place: an input
            // with one consumer whose output had three ends up with 1 + 3 - 1 = 3. A wrong count
            // would block the line or release its row too early.
            in->num_consumers += o.num_consumers - 1;
        }
    }
    // Collection 0 is skipped because it holds the component lines, and bypasses are set on block
    // outputs alone.
    for (int k = 1; k < num_collections; k++)
        for (int c = 0; c < collections[k].num_lines; c++)
            if (collections[k].lines[c])
                collections[k].lines[c] = collections[k].lines[c]->resolve();
}

bool ord_multi_transform::propagate_constraints(bool force_precise, bool constant_rule)
{
    bool changed = false, dims_conflict = false, depth_conflict = false;
    // Flags change from false to true and not back, which is what lets the repeated passes come to
    // an end.
    auto set = [&](bool& flag, bool value) {
        if (value && !flag) {
            flag = true;
            changed = true;
        }
    };
    // A zero size means not known yet and is filled from the other side. Two known sizes that
    // differ are noted, and the error is raised at the end of the pass.
    auto share_size = [&](ord_mct_line& a, ord_mct_line& b) {
        const orr_coords zero;
        if (a.size == zero && !(b.size == zero)) {
            a.size = b.size;
            changed = true;
        } else if (b.size == zero && !(a.size == zero)) {
            b.size = a.size;
            changed = true;
        } else if (!(a.size == b.size))
            dims_conflict = true;
    };
    // The colour transform overwrites three lines in place with a single kernel, so the three must
    // agree in number form, precision and size.
    if (use_ycc) {
        ord_mct_line* l[3] = { first_collection().lines[0], first_collection().lines[1], first_collection().lines[2] };
        const bool rev = l[0]->reversible || l[1]->reversible || l[2]->reversible;
        const bool irrev = l[0]->need_irreversible || l[1]->need_irreversible || l[2]->need_irreversible;
        const bool precise
            = force_precise || l[0]->need_precision || l[1]->need_precision || l[2]->need_precision;
        for (ord_mct_line* x : l) {
            set(x->reversible, rev);
            set(x->need_irreversible, irrev);
            set(x->need_precision, precise);
        }
        if (!(l[0]->size == l[1]->size) || !(l[0]->size == l[2]->size))
            dims_conflict = true;
    }
    for (ord_multi_block* b = first_block; b; b = b->next) {
        if (!b->is_null_transform) {
            // Every line of a block shares one form and one size.
            bool precise = force_precise;
            // The first known size among inputs and outputs stands for the whole block; join then
            // gives it to lines without one and flags those that differ. If no size is known yet,
            // the block waits for a later pass.
            orr_coords size;
            const orr_coords zero;
            bool inputs_missing = false, outputs_missing = false;
            for (int i = 0; i < b->num_inputs; i++)
                if (ord_mct_line* in = b->inputs[i]) {
                    precise = precise || in->need_precision;
                    if (size == zero)
                        size = in->size;
                    inputs_missing = inputs_missing || in->bit_depth == 0;
                }
            for (int i = 0; i < b->num_outputs; i++) {
                precise = precise || b->outputs[i].need_precision;
                if (size == zero)
                    size = b->outputs[i].size;
                outputs_missing = outputs_missing || b->outputs[i].bit_depth == 0;
            }
            auto join = [&](ord_mct_line& l) {
                if (precise)
                    set(l.need_precision, true);
                if (l.size == zero && !(size == zero)) {
                    l.size = size;
                    changed = true;
                } else if (!(l.size == size) && !(size == zero))
                    dims_conflict = true;
            };
            for (int i = 0; i < b->num_inputs; i++)
                if (b->inputs[i])
                    join(*b->inputs[i]);
            for (int i = 0; i < b->num_outputs; i++)
                join(b->outputs[i]);
            if (b->fill_bit_depths(inputs_missing, outputs_missing))
                changed = true;
            continue;
        }
        for (int i = 0; i < b->num_outputs; i++) {
            ord_mct_line& o = b->outputs[i];
            if (force_precise)
                set(o.need_precision, true);
            // Null blocks pair lines by index. Outputs beyond the last input have no partner, and
            // the shared rules do not apply to them.
            ord_mct_line* in = i < b->num_inputs ? b->inputs[i] : nullptr;
            if (!o.is_constant && in) {
                const bool rev = o.reversible || in->reversible;
                const bool irrev = o.need_irreversible || in->need_irreversible;
                const bool precise = o.need_precision || in->need_precision;
                set(o.reversible, rev);
                set(in->reversible, rev);
                set(o.need_irreversible, irrev);
                set(in->need_irreversible, irrev);
                set(o.need_precision, precise);
                set(in->need_precision, precise);
                share_size(o, *in);
                // Zero stands for a depth not known yet, and whichever side knows it fills in the
                // other. Two known depths that differ lead to the depth error below.
                if (o.bit_depth == 0 && in->bit_depth != 0) {
                    o.bit_depth = in->bit_depth;
                    changed = true;
                } else if (in->bit_depth == 0 && o.bit_depth != 0) {
                    in->bit_depth = o.bit_depth;
                    changed = true;
                } else if (in->bit_depth != o.bit_depth)
                    depth_conflict = true;
            }
            // A constant that nobody needs in irreversible form is stored as integers. Without
            // this rule it would have neither flag set.
            if (constant_rule && o.is_constant && !o.reversible && !o.need_irreversible)
                set(o.reversible, true);
        }
    }
    if (dims_conflict)
        core_error(dimension_conflict_text);
    if (depth_conflict)
        core_error(depth_conflict_text);
    return changed;
}

void ord_multi_transform::allocate_lines(const std::function<void(std::int64_t)>& book_lines)
{
    // The pool already holds reservations made by the component stages. Taking the count here
    // makes the amount passed to book_lines cover the lines reserved below and nothing else.
    const std::uint64_t before = pool->get_bytes_reserved();
    bool conflict = false;
    for (int n = 0; n < num_codestream_components; n++) {
        ord_mct_codestream_component& comp = components[n];
        const ord_mct_line& l = comp.line;
        if (l.reversible && l.need_irreversible)
            conflict = true;
        for (int r = 0; r < comp.ring_size; r++) {
            comp.ring[r].pre_create(pool, l.size.x, l.reversible, !l.need_precision);
            comp.ring[r].mark_ring_line();
        }
    }
    for (ord_multi_block* b = first_block; b; b = b->next)
        for (int i = 0; i < b->num_outputs; i++) {
            // A bypassed output gets no buffer, because its consumers have been redirected to the
            // input line.
            ord_mct_line& o = b->outputs[i];
            if (!o.bypass && !o.has_buffer && !o.reserve(pool))
                conflict = true;
        }
    ord_mct_collection& last = last_collection();
    for (int c = 0; c < last.num_lines; c++) {
        ord_mct_line* l = last.lines[c];
        // What remains are lines owned by neither a block nor a component, that is, the constant
        // outputs made in construct. The buffer check keeps a line shared by several outputs from
        // being reserved twice.
        if (!l->bypass && !l->block && l->codestream_idx < 0 && !l->has_buffer && !l->reserve(pool))
            conflict = true;
    }
    if (conflict)
        core_error(reversibility_conflict_text);
    // Booking comes before the pool is finalised, so a refusal stops the engine before its buffers
    // are created.
    if (book_lines)
        book_lines(static_cast<std::int64_t>(pool->get_bytes_reserved() - before));
    pool->finalize();

    for (int n = 0; n < num_codestream_components; n++) {
        ord_mct_codestream_component& comp = components[n];
        for (int r = 0; r < comp.ring_size; r++)
            comp.ring[r].create();
        // The component's line stands for one ring entry at a time. It starts at the first, and
        // take_component_row moves it on with each row.
        comp.line.line = comp.ring[0];
        comp.rows_available = 0;
        comp.next_pos = 0;
    }
    for (ord_multi_block* b = first_block; b; b = b->next)
        for (int i = 0; i < b->num_outputs; i++) {
            ord_mct_line& o = b->outputs[i];
            if (o.has_buffer) {
                o.line.create();
                if (o.is_constant)
                    o.fill_constant();
            }
        }
    for (int k = 0; k < num_constant_lines; k++) {
        ord_mct_line& l = constant_lines[k];
        // A constant that was replaced by an identical one was not reserved and has no buffer to
        // create.
        if (l.has_buffer) {
            l.line.create();
            l.fill_constant();
        }
    }
}

void ord_multi_transform::plan_buffers(
    int flags, int buffer_rows, orr_thread_env* env, orr_thread_queue* parent, bool analysis)
{
    // The rings laid out by construct are kept when there is no thread environment, or when the
    // caller fixed the rows and did not ask for background processing.
    const bool several = (flags & ORR_MULTI_XFORM_MT_DWT) != 0;
    if (!env || (buffer_rows >= 0 && !several))
        return;
    const int n = num_codestream_components;
    int rows = buffer_rows < 0 ? 0 : std::clamp(buffer_rows, 1, 256);
    if (rows == 0) {
        // Enough rows that one buffer of every component holds some 400 kB,
        // within 8 to 32 rows.
        std::int64_t row_bytes = 0;
        for (int c = 0; c < n; c++) {
            const ord_mct_line& l = components[c].line;
            row_bytes += std::int64_t{ 2 } * std::max(l.size.x, 0) * (l.need_precision ? 2 : 1);
        }
        // Three 16-bit components 6000 samples wide take 36000 bytes per row. Eight rows make
        // 288000 bytes, which is too few, and 16 make 576000, so 16 is chosen. Narrow images stay
        // at 32.
        rows = 32;
        for (int r : { 8, 16 })
            if (row_bytes * r >= 400000) {
                rows = r;
                break;
            }
    }
    for (int c = 0; c < n; c++) {
        ord_mct_codestream_component& comp = components[c];
        int buffers = 1;
        int per_buffer = rows;
        if (several && comp.line.size.y > 0 && comp.line.size.x > 0) {
            // About twice the requested rows are spread over at least two buffers, so that one can
            // be filled while another is read. For rows = 32 there are 64 to spread: three buffers
            // of (64 - 1) / 3 + 1 = 22 rows. For rows = 256 there are 512 / 30 = 17 buffers of 31
            // rows.
            buffers = 2;
            if (2 * rows >= 48)
                buffers = 3;
            if (2 * rows >= 30 * buffers)
                buffers = 2 * rows / 30;
            buffers = std::min(buffers, 64);
            per_buffer = (2 * rows - 1) / buffers + 1;
        }
        comp.num_buffers = buffers;
        comp.rows_per_buffer = per_buffer;
        comp.ring_size = buffers * per_buffer;
        // The ring can be replaced here because its lines have not been reserved yet; that happens
        // later, in allocate_lines.
        comp.ring = std::make_unique<orr_sample_line[]>(static_cast<size_t>(comp.ring_size));
        if (buffers > 1) {
            // The queue's constructor reads the number of buffers and the rows left, so both must
            // be set before it is made.
            comp.queue = std::make_unique<ord_multi_queue>(&comp, analysis);
            if (!env->attach_queue(comp.queue.get(), parent, transform_domain))
                core_error(attach_failure_text);
        }
    }
}

// ---- ord_multi_queue ----

ord_multi_queue::ord_multi_queue(ord_mct_codestream_component* comp, bool analysis)
    : comp_(comp)
    , analysis_(analysis)
    , counter_(analysis ? static_cast<std::uint32_t>(comp->num_buffers) * FULL_UNIT : 0u)
    , fill_rows_left_(comp->rows_left)
    , take_rows_left_(comp->rows_left)
{
    // The count of full buffers means buffers ready for the caller to take. Synthesis therefore
    // starts at zero, while analysis starts with the whole ring, whose empty buffers the caller
    // can write to at once.
    job_.queue = this;
    job_.do_job = &ord_multi_queue::do_fill;
}

bool ord_multi_queue::has_several_buffers() const
{
    return comp_->num_buffers > 1;
}

void ord_multi_queue::launch(orr_thread_entity* caller)
{
    // A component without rows has nothing to schedule, so the queue is reported as done straight
    // away; no job would do it later.
    if (fill_rows_left_.load() <= 0) {
        all_done(caller);
        return;
    }
    // The flag is set before the job is scheduled, so that release_buffer does not schedule a
    // second one beside it.
    counter_.fetch_or(ACTIVE);
    schedule_job(&job_, caller, false, ORR_THREAD_AUTO_BIND_ONCE);
}

void ord_multi_queue::release_buffer(orr_thread_entity* caller)
{
    // The caller must hold a buffer, because the count is lowered without a test. The job goes
    // idle when the ring is full, and giving back a buffer restarts it: with three full buffers
    // the count drops to two and the job is scheduled. A failed exchange reloads w, so the
    // decision is taken afresh each time.
    std::uint32_t w = counter_.load();
    std::uint32_t nw;
    bool schedule;
    do {
        nw = w - FULL_UNIT;
        // The job's count of rows left is final once it has dropped ACTIVE.
        schedule = !(w & ACTIVE) && fill_rows_left_.load() > 0 && !terminating_.load();
        if (schedule)
            nw |= ACTIVE;
    } while (!counter_.compare_exchange_weak(w, nw));
    if (schedule)
        schedule_job(&job_, caller, false, ORR_THREAD_AUTO_BIND_ONCE);
}

void ord_multi_queue::wait_for_buffer(orr_thread_env* env)
{
    for (;;) {
        // Finding a full buffer does not lower the count. The buffer stays counted until
        // release_buffer, which keeps the job from refilling it while its rows are in use.
        std::uint32_t w = counter_.load();
        if (w & FULL_MASK)
            return;
        if (terminating_.load())
            core_error(analysis_ ? "Attempting to push rows of a code-stream component whose background processing "
                                   "has been stopped."
                                 : "Attempting to take rows of a code-stream component whose background processing "
                                   "has been stopped.");
        // The condition is stored before WAITING is set, so a thread that sees the flag also finds
        // whom to wake. After waking, the loop tests the counter again.
        waiter_.store(env->get_condition());
        if (!counter_.compare_exchange_strong(w, w | WAITING))
            continue; // a buffer may have come meanwhile
        env->wait_for_condition("multi-component line buffer");
    }
}

int ord_multi_queue::next_buffer_rows()
{
    // Matches the way fill divides the rows, since both counts start from the component's
    // rows_left. Fifty rows in buffers of 22 come out as 22, 22 and 6.
    const int rows = std::min(comp_->rows_per_buffer, take_rows_left_);
    take_rows_left_ -= rows;
    return rows;
}

void ord_multi_queue::request_termination(orr_thread_entity* caller)
{
    // The flag is raised before the wake-up, so a woken waiter finds it and ends with an error
    // instead of sleeping again. The exchange with null lets one thread alone do the waking.
    terminating_.store(true);
    if (counter_.load() & WAITING)
        if (orr_thread_condition* c = waiter_.exchange(nullptr))
            caller->wake_thread(c);
}

void ord_multi_queue::do_fill(orr_thread_job* job, orr_thread_entity* caller)
{
    // do_fill is installed on the queue's own job_, whose queue pointer the constructor set, so
    // the cast back to fill_job holds.
    static_cast<fill_job*>(job)->queue->fill(static_cast<orr_thread_env*>(caller));
}

void ord_multi_queue::fill(orr_thread_env* env)
{
    const int rows_per_buffer = comp_->rows_per_buffer;
    const int buffers = comp_->num_buffers;
    for (;;) {
        // The ACTIVE flag admits one job at a time, so fill_buffer_ and the count of rows left
        // have a single writer. Each turn of the loop handles one buffer, and just the last one
        // may be partly filled, which keeps buffer starts aligned with the row position used by
        // take_component_row.
        const int left = fill_rows_left_.load();
        const int rows = std::min(rows_per_buffer, left);
        orr_sample_line* const lines = comp_->ring.get() + static_cast<std::ptrdiff_t>(fill_buffer_) * rows_per_buffer;
        for (int r = 0; r < rows; r++) {
            // Stopped: nothing will take these rows, and nothing schedules
            // the job again.
            if (terminating_.load())
                return;
            if (analysis_)
                comp_->push_ifc.push(lines[r], env);
            else
                comp_->pull_ifc.pull(lines[r], env);
        }
        fill_buffer_ = (fill_buffer_ + 1) % buffers;
        // Stored before the counter is changed: release_buffer reads this value once it has seen
        // ACTIVE dropped, and must find it up to date.
        fill_rows_left_.store(left - rows);
        const bool more = left - rows > 0;
        std::uint32_t w = counter_.load();
        std::uint32_t nw;
        bool go_on;
        do {
            // Adding the buffer, clearing WAITING and giving up ACTIVE happen in one exchange. A
            // release that comes in between makes the exchange fail and be retried with the new
            // count; a release that comes later sees ACTIVE gone and schedules the job. Either way
            // the job is not left idle beside an empty buffer.
            nw = (w + FULL_UNIT) & ~WAITING;
            go_on = more && ((nw & FULL_MASK) >> 16) < static_cast<std::uint32_t>(buffers) && !terminating_.load();
            if (!go_on)
                nw &= ~ACTIVE;
        } while (!counter_.compare_exchange_weak(w, nw));
        // The test uses w, the value the exchange replaced, because nw no longer carries the flag.
        if (w & WAITING)
            if (orr_thread_condition* c = waiter_.exchange(nullptr))
                env->wake_thread(c);
        if (!more) {
            all_done(env);
            return;
        }
        if (!go_on)
            return;
    }
}

// ---- ord_multi_synthesis ----

ord_multi_synthesis::~ord_multi_synthesis()
{
    // Returns the sum of the successful bookings, including those of a creation that was broken
    // off halfway.
    if (booked_bytes_ != 0)
        booked_in_.give_back_engine_bytes(booked_bytes_);
}

void ord_multi_synthesis::book(orr_tile& tile, int components, std::int64_t bytes)
{
    // Zero and negative amounts are ignored, so a correction that comes out below the earlier
    // estimate leaves the booking as it was.
    if (bytes <= 0 || !booked_in_.exists())
        return;
    // The total is raised after the call, so if the booking is refused by an exception the
    // destructor gives back what was really booked.
    booked_in_.book_engine_bytes(tile.get_tnum(), components, bytes, booked_bytes_ + bytes, env_);
    booked_bytes_ += bytes;
}

std::int64_t ord_multi_synthesis::create(orr_codestream codestream, orr_tile tile, int flags, int buffer_rows,
    orr_sample_pool* pool, orr_thread_env* env, orr_thread_queue* env_queue)
{
    ord_initialise_codec(); // the colour-transform kernels
    // An environment that does not exist is turned into null, so the code below has one case to
    // test for.
    env_ = env && env->exists() ? env : nullptr;
    if (env_) {
        // This queue is the parent of the component queues and of stages without one, so
        // stop_queues can end the engine's background work by terminating it alone.
        queue_ = std::make_unique<orr_thread_queue>();
        if (!env_->attach_queue(queue_.get(), env_queue, nullptr))
            core_error("Failed to attach the thread queue of a multi-component synthesis engine.");
    }
    xform_.pool = pool ? pool : &xform_.own_pool;
    xform_.pool->reset();
    started_ = false;
    xform_.construct(codestream, tile, flags, buffer_rows);
    // Has to follow construct, which sets the line sizes and precision it uses, and precede the
    // stages, which are attached to the queues it makes.
    xform_.plan_buffers(flags, buffer_rows, env_, queue_.get(), false);

    // What each component's stages take is booked against the decode limit
    // as they are made, so that a tile of many components is refused with
    // its cause once its engine would pass it: the sample lines they reserve
    // in the pool, a subband decoder per band and a synthesis stage per
    // level, and the component's ring of lines.
    if (codestream.exists() && !booked_in_.exists())
        booked_in_ = codestream;
    std::uint64_t reserved = xform_.pool->get_bytes_reserved();
    const ord_component_stage_factory factory = stage_factory ? stage_factory : default_stage;
    for (int n = 0; n < xform_.num_codestream_components; n++) {
        ord_mct_codestream_component& comp = xform_.components[n];
        orr_tile_component tc = tile.access_component(comp.comp_idx);
        // Three bands per level and one lowest band give the number of decoders: five levels make
        // 3 * 5 + 1 = 16 decoders and 5 synthesis objects.
        const int levels = std::max(tc.access_resolution().get_res_level(), 0);
        // The stage objects are booked at their least before they are made,
        // and what more they counted in the pool once made.
        const std::int64_t stage_bytes
            = static_cast<std::int64_t>(3 * levels + 1) * static_cast<std::int64_t>(sizeof(ord_decoder))
            + static_cast<std::int64_t>(levels) * static_cast<std::int64_t>(sizeof(ord_synthesis));
        book(tile, 1 + n,
            stage_bytes + static_cast<std::int64_t>(comp.ring_size) * static_cast<std::int64_t>(sizeof(orr_sample_line))
                + (comp.queue ? static_cast<std::int64_t>(sizeof(ord_multi_queue)) : 0));
        const std::int64_t counted = xform_.pool->get_stage_bytes();
        // A component filled by jobs groups its decoders' queues under its
        // own, so that stopping it stops them too.
        orr_thread_queue* const stage_queue = comp.queue ? comp.queue.get() : queue_.get();
        ord_component_stage_request request{ comp.comp_idx, tc, tc.access_resolution(), xform_.pool, !comp.line.need_precision,
            1.0f, env_, stage_queue };
        comp.pull_ifc = factory(request);
        // The tile-component had fewer levels than were to be discarded, so its stage is wrapped
        // in one that thins out rows and columns. The wrapper reserves its scratch row in the same
        // pool, ahead of the count taken below.
        if (const int extra = tc.get_extra_discard(); extra > 0 && comp.pull_ifc.exists()) {
            orr_dims from;
            request.resolution.get_dims(from);
            orr_pull_ifc reduced(new ord_reducing_stage(
                comp.pull_ifc, from, extra, xform_.pool, tc.get_reversible(), !comp.line.need_precision));
            comp.pull_ifc = reduced;
        }
        const std::uint64_t now = xform_.pool->get_bytes_reserved();
        book(tile, 1 + n, static_cast<std::int64_t>(now - reserved));
        reserved = now;
        book(tile, 1 + n, xform_.pool->get_stage_bytes() - counted - stage_bytes);
    }
    // Comes after the stages have been made, because they reserve lines in the same pool and this
    // call finalises it.
    xform_.allocate_lines([&](std::int64_t bytes) { book(tile, xform_.num_codestream_components, bytes); });

    const int outputs = xform_.last_collection().num_lines;
    // One counter per output holds the next row to give; make_unique sets them to zero. The size
    // is at least one even if there are no outputs.
    row_counters_ = std::make_unique<int[]>(static_cast<size_t>(std::max(outputs, 1)));
    // With a delayed start the caller may call start itself; otherwise the first get_line
    // completes it.
    if (!(flags & ORR_MULTI_XFORM_DELAYED_START))
        while (!start(env_)) {
        }
    return static_cast<std::int64_t>(xform_.pool->get_bytes_allocated());
}

void ord_multi_synthesis::stop_queues(orr_thread_env* env)
{
    // Jobs of the tile's decoders that have not started are dropped; those
    // running end before this returns.
    if (!queue_ || !queue_->is_attached())
        return;
    // destroy passes no environment, so the one given at creation is used. It cannot be null here,
    // because the queue exists only if there was one.
    orr_thread_env* self = env && env->exists() ? env : env_;
    self->terminate(queue_.get());
}

bool ord_multi_synthesis::start(orr_thread_env* env)
{
    if (started_)
        return true;
    bool all = true;
    for (int n = 0; n < xform_.num_codestream_components; n++) {
        ord_mct_codestream_component& comp = xform_.components[n];
        // Components that have already started are passed over, so repeated calls retry just those
        // that were not ready.
        if (comp.started || !comp.pull_ifc.exists())
            continue;
        if (comp.pull_ifc.start(env))
            comp.started = true;
        else
            all = false;
    }
    started_ = all;
    // The jobs pull from the component stages, so they are launched once all of these have
    // started. The early return at the top keeps them from being launched twice.
    if (all)
        for (int n = 0; n < xform_.num_codestream_components; n++)
            if (ord_multi_queue* q = xform_.components[n].queue.get())
                q->launch(env && env->exists() ? env : env_);
    return all;
}

const ord_mct_line* ord_multi_synthesis::output_line(int comp) const
{
    // Gives null before the transform has been constructed and for an index out of range; the
    // query methods turn that into an empty size or false.
    if (!xform_.collections || comp < 0 || comp >= xform_.collections[xform_.num_collections - 1].num_lines)
        return nullptr;
    return xform_.collections[xform_.num_collections - 1].lines[comp];
}

orr_coords ord_multi_synthesis::get_line_size(int comp) const
{
    const ord_mct_line* l = output_line(comp);
    return l ? l->size : orr_coords();
}

bool ord_multi_synthesis::line_needs_precision(int comp) const
{
    const ord_mct_line* l = output_line(comp);
    return l && l->need_precision;
}

bool ord_multi_synthesis::line_is_reversible(int comp) const
{
    const ord_mct_line* l = output_line(comp);
    return l && l->reversible;
}

orr_sample_line* ord_multi_synthesis::get_line(int comp, orr_thread_env* env)
{
    while (!start(env)) {
    }
    if (comp < 0 || comp >= xform_.last_collection().num_lines)
        return nullptr;
    ord_mct_line* l = xform_.last_collection().lines[comp];
    // Outputs advance separately but may depend on each other. With a colour transform, asking
    // twice for output 0 without taking outputs 1 and 2 gives null the second time, as their rows
    // would be overwritten. The counter then stays put, and the same request can be repeated
    // later.
    const int row = row_counters_[comp];
    if (row >= l->size.y)
        return nullptr; // every row of this component has been given
    ord_mct_line* result = produce_row(l, row, env && env->exists() ? env : nullptr);
    if (!result)
        return nullptr;
    row_counters_[comp]++;
    return &result->line;
}

void ord_multi_synthesis::take_component_row(ord_mct_codestream_component& comp, orr_thread_env* env)
{
    if (comp.rows_left <= 0)
        core_error("Attempting to take more rows of a code-stream component than its tile-component holds.");
    // A buffer is given back when the first row after it is needed, not when its last row is
    // handed out, because that row is still in use until then.
    if (comp.rows_available == 0 && comp.queue) {
        // The rows of the buffer taken before are no longer used by anyone:
        // its lines have all moved on to this row.
        if (comp.holds_buffer) {
            if (!env)
                core_error(release_without_env_text);
            comp.queue->release_buffer(env);
            comp.holds_buffer = false;
        }
        if (!env)
            core_error(pull_without_env_text);
        // The wait must come first: next_buffer_rows just does the counting and relies on the
        // buffer being full.
        comp.queue->wait_for_buffer(env);
        comp.rows_available = comp.queue->next_buffer_rows();
        comp.holds_buffer = true;
    } else if (comp.rows_available == 0) {
        // Without a queue the caller fills the next buffer itself, up to rows_per_buffer rows,
        // fewer at the end of the component.
        const int rows = std::min(comp.rows_left, comp.rows_per_buffer);
        for (int r = 0; r < rows; r++)
            comp.pull_ifc.pull(comp.ring[(comp.next_pos + r) % comp.ring_size], nullptr);
        comp.rows_available = rows;
    }
    comp.line.line = comp.ring[comp.next_pos];
    comp.next_pos = (comp.next_pos + 1) % comp.ring_size;
    comp.rows_available--;
    comp.rows_left--;
}

ord_mct_line* ord_multi_synthesis::produce_row(ord_mct_line* l, int row, orr_thread_env* env)
{
    // Constant lines hold the same samples for every row, so they take no part in row numbers or
    // consumer counts.
    if (l->is_constant)
        return l;
    if (l->row_idx != row) {
        // Somebody still has to use the row now in the buffer. Null tells the caller to let the
        // other consumers go first; nothing has been changed at this point.
        if (l->outstanding_consumers > 0)
            return nullptr;
        if (l->codestream_idx >= 0) {
            if (xform_.use_ycc && l->codestream_idx < 3) {
                ord_mct_line* c[3];
                // The three lines are checked before any row is taken, so a refusal leaves them at
                // the same row.
                for (int k = 0; k < 3; k++) {
                    c[k] = &xform_.components[k].line;
                    if (c[k]->outstanding_consumers > 0)
                        return nullptr;
                }
                for (int k = 0; k < 3; k++)
                    take_component_row(xform_.components[k], env);
                const orr_sample_line& f = c[0]->line;
                // The first line's form selects the kernel for the three, which is valid because
                // propagate_constraints made their flags equal. Integer lines take the reversible
                // transform, the others the irreversible one.
                const int entry = f.has_shorts() ? (f.is_absolute() ? ord_inverse_rct16 : ord_inverse_ict16)
                                                 : (f.is_absolute() ? ord_inverse_rct32 : ord_inverse_ict_float);
                void* b[3];
                for (int k = 0; k < 3; k++)
                    b[k] = c[k]->line.has_shorts() ? static_cast<void*>(c[k]->line.get_buf16())
                        : c[k]->line.is_absolute()  ? static_cast<void*>(c[k]->line.get_buf32())
                                                    : static_cast<void*>(c[k]->line.get_fbuf());
                ord_colour_transform_table[entry](b[0], b[1], b[2], f.get_width());
                // Offsets are added after the colour transform, since they belong to its outputs.
                // The three rows were made together, so the three lines advance together even if
                // one was asked for.
                for (ord_mct_line* x : c) {
                    x->add_offset();
                    x->row_idx++;
                    x->outstanding_consumers = x->num_consumers;
                }
            } else {
                take_component_row(xform_.components[l->codestream_idx], env);
                l->add_offset();
                l->row_idx++;
                l->outstanding_consumers = l->num_consumers;
            }
        } else if (l->block && l->block->is_null_transform) {
            ord_multi_block* b = l->block;
            // The line is an element of the block's output array, so its distance from the start
            // is the index of the matching input.
            const int i = static_cast<int>(l - b->outputs.get());
            ord_mct_line* in = i < b->num_inputs ? b->inputs[i] : nullptr;
            if (!in)
                return nullptr;
            ord_mct_line* src = produce_row(in, row, env);
            if (!src)
                return nullptr;
            // The input row was already counted as used when produce_row returned it, so it has to
            // be copied now, before another request can replace it.
            l->copy_from(*src);
            l->row_idx = row;
            l->outstanding_consumers = l->num_consumers;
        } else if (ord_multi_block* b = l->block) {
            // One run of the block rewrites the rows of its outputs together, so none of them may
            // still be awaited by a consumer.
            if (b->outstanding_consumers > 0)
                return nullptr;
            // The position is kept in the block. If an input is blocked, a later call goes on from
            // it and does not take the earlier inputs a second time.
            for (; b->next_input < b->num_inputs; b->next_input++) {
                ord_mct_line* in = b->inputs[b->next_input];
                if (!in || in->is_constant)
                    continue;
                ord_mct_line* got = produce_row(in, row, env);
                if (!got)
                    return nullptr;
                // Held until the block has run.
                got->outstanding_consumers++;
                if (got->block)
                    got->block->outstanding_consumers++;
            }
            b->synthesize();
            // The holds taken while gathering are dropped after synthesize has read the rows; from
            // here on the inputs may move to their next row.
            for (int i = 0; i < b->num_inputs; i++) {
                ord_mct_line* in = b->inputs[i];
                if (!in || in->is_constant)
                    continue;
                in->outstanding_consumers--;
                if (in->block)
                    in->block->outstanding_consumers--;
            }
            for (int i = 0; i < b->num_outputs; i++) {
                ord_mct_line& o = b->outputs[i];
                if (o.is_constant)
                    continue;
                o.row_idx = row;
                o.outstanding_consumers = o.num_consumers;
                // The block's count is the sum over its outputs: three outputs with one consumer
                // each make three, and the block can run again when it is back to zero.
                b->outstanding_consumers += o.num_consumers;
            }
            b->next_input = 0;
        } else
            return nullptr;
        // Rows come in sequence. A component line advances by one per production, so a request
        // that skips a row ends up here.
        if (l->row_idx != row)
            core_error("The rows of a multi-component transform line were requested out of order.");
    }
    // This call uses up one consumer's share of the row, also when the row had been made earlier
    // for somebody else.
    l->outstanding_consumers--;
    if (l->block)
        l->block->outstanding_consumers--;
    return l;
}

// ---- the handle ----

std::int64_t orr_multi_synthesis::create(orr_codestream codestream, orr_tile tile, orr_thread_env* env,
    orr_thread_queue* env_queue, int flags, int buffer_rows, orr_sample_pool* pool)
{
    // The state stays in the handle if creation fails, so destroy still has to be called to free
    // it.
    state_ = new ord_multi_synthesis;
    try {
        // Building the engine reads the tile's structures, which the group's
        // threads may be changing while they open code-blocks of other tiles.
        ord_cs_lock lock(codestream.get_state(), env);
        return state_->create(codestream, tile, flags, buffer_rows, pool, env, env_queue);
    } catch (...) {
        // Outside the lock: jobs already scheduled may be waiting for it.
        state_->stop_queues(env);
        throw;
    }
}

void orr_multi_synthesis::destroy()
{
    if (state_) {
        // Running jobs use the component rings and stages, so they are ended before the state that
        // owns these is deleted.
        state_->stop_queues(nullptr);
        delete state_;
        state_ = nullptr;
    }
}

orr_sample_line* orr_multi_synthesis::get_line(int comp, orr_thread_env* env)
{
    // Requires a successful create; the state pointer is used without a test, here and in the
    // queries below.
    return state_->get_line(comp, env);
}

orr_coords orr_multi_synthesis::get_size(int comp) const
{
    return state_->get_line_size(comp);
}

bool orr_multi_synthesis::is_line_precise(int comp) const
{
    return state_->line_needs_precision(comp);
}

bool orr_multi_synthesis::is_line_absolute(int comp) const
{
    return state_->line_is_reversible(comp);
}

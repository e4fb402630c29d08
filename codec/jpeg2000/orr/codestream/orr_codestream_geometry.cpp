// Geometry, appearance and input restrictions of `orr_codestream`.
#include <algorithm>
#include <cmath>

#include "orr/codestream/ord_codestream_state.h"
#include "orr/codestream/ord_geometry.h"
#include "orr/codestream/orr_codestream.h"
#include "orr/messaging/orr_error.h"
#include "orr/params/ord_param_report.h"

namespace {

// Rounds halves upwards and saturates at the 32-bit limits: 2.5 gives 3 and -2.5 gives -2.
std::int32_t round_to_int(double v)
{
    double r = std::floor(v + 0.5);
    // Written as a negated comparison so that a NaN, which fails every comparison, also ends here
    // instead of reaching the cast, where it would be undefined.
    if (!(r >= -2147483648.0))
        return INT32_MIN;
    if (r > 2147483647.0)
        return INT32_MAX;
    return static_cast<std::int32_t>(r);
}

} // namespace

// Passes freely until the first tile access; after that it demands that no tile is open and that
// the code-stream is persistent. Each failure is reported with the caller's own text. The callers
// change state only after this returns, so a refused call leaves the old settings in place.
void orr_codestream::check_restrictable(
    const char* env_text, const char* open_text, const char* persist_text, orr_thread_env* env) const
{
    // Background work must not act on the old restrictions: scheduled
    // openings are forgotten and scheduled closings done now, which needs a
    // thread of the group.
    if (ord_cs_thread_context* context = state_->thread_context.get())
        if (context->has_background_work()) {
            if (!ord_live_env(env))
                ord_core_error(env_text);
            // The lock lasts only for this block. Cancelling comes before the tests below because
            // scheduled closings carried out here affect the number of open tiles they look at.
            ord_cs_lock lock(state_, env);
            context->cancel_background();
        }
    if (!state_->tiles_accessed)
        return;
    if (state_->num_open_tiles > 0)
        ord_core_error(open_text);
    if (!state_->persistent)
        ord_core_error(persist_text);
}

// Each call replaces the earlier restrictions instead of narrowing them further. Mode 1 restricts
// the code-stream components and mode 0 the output components; any other mode leaves the component
// mappings as they were. `region` is in real canvas coordinates, not apparent ones, which is the
// form `map_region` delivers.
void orr_codestream::apply_input_restrictions(int first_component, int max_components, int discard_levels,
    int max_layers, const orr_dims* region, int component_access_mode, orr_thread_env* env)
{
    ord_codestream_state* cs = state_;
    if (!cs->in)
        ord_core_error(
            "The `orr_codestream::apply_input_restrictions' function may not be invoked on codestream objects "
            "opened for output (i.e. for compression).");
    check_restrictable("You must pass a non-NULL `env' argument to the `orr_codestream::apply_input_restrictions' "
                       "function if there are tiles that have been scheduled for background closure processing "
                       "unless `cs_terminate' is called first.",
        "You may apply restrictions to the resolution or number of image components only after closing all open "
        "tiles.",
        "You may not apply restrictions to the resolution or number of image components after the first tile "
        "access, unless the codestream object is set up to be persistent.",
        env);
    // The discard level indexes the 33-entry depth tables and scales
    // sub-sampling factors: refuse what no tile-component can have.
    if (discard_levels < 0 || discard_levels > ORD_MAX_DISCARD_LEVELS) {
        orr_error e("Orrery Core Error:\n");
        e << "Illegal number of discarded resolution levels (" << discard_levels
          << ") supplied to `orr_codestream::apply_input_restrictions'; it must lie in the range 0 to 32.";
    }
    cs->finalize_setup();
    cs->discard_levels = discard_levels;
    // Zero or a negative count lifts the layer limit: 65535 is the most layers a JPEG 2000
    // code-stream can declare.
    cs->max_apparent_layers = (max_layers > 0) ? max_layers : 65535;
    // Starts from the whole canvas, not from the current region, so a null `region` undoes an
    // earlier restriction.
    ord_rect r = ord_rect::of(cs->canvas);
    if (region)
        r = r.intersect(ord_rect::of(*region));
    cs->region = r.dims();
    cs->unloadable_cursor = cs->unloadable_head;
    cs->component_access_mode = component_access_mode;
    if (component_access_mode == 1) {
        if (first_component < 0 || first_component >= cs->num_components)
            ord_core_error(
                "The range of apparent image components supplied to `orr_codestream::apply_input_restrictions' "
                "is empty or illegal!");
        // In this mode no output component is apparent; callers see the code-stream components
        // alone.
        cs->num_apparent_output_components = 0;
        cs->num_apparent_components = cs->num_components - first_component;
        if (max_components > 0 && max_components < cs->num_apparent_components)
            cs->num_apparent_components = max_components;
        for (int c = 0; c < cs->num_components; c++) {
            ord_component_info& ci = cs->components[static_cast<size_t>(c)];
            int n = c - first_component;
            // Two mappings are filled in one pass: `apparent_idx` leads from real to apparent,
            // `from_apparent` from apparent to real. With 4 components, first 1 and at most 2,
            // components 1 and 2 get indices 0 and 1, entries 0 and 1 point to components 1 and 2,
            // and the rest hold -1 and null.
            ci.apparent_idx = (n >= 0 && n < cs->num_apparent_components) ? n : -1;
            ci.from_apparent = (c < cs->num_apparent_components)
                ? &cs->components[static_cast<size_t>(c + first_component)]
                : nullptr;
        }
    } else if (component_access_mode == 0) {
        // Every code-stream component stays apparent under its own index, undoing an earlier mode
        // 1 call; only the output components are narrowed below.
        cs->num_apparent_components = cs->num_components;
        for (int c = 0; c < cs->num_components; c++) {
            ord_component_info& ci = cs->components[static_cast<size_t>(c)];
            ci.apparent_idx = c;
            ci.from_apparent = &ci;
        }
        if (first_component < 0 || first_component >= cs->num_output_components)
            ord_core_error("The range of apparent output image components supplied to "
                           "`orr_codestream::apply_input_restrictions' is empty or illegal!");
        cs->num_apparent_output_components = cs->num_output_components - first_component;
        if (max_components > 0 && max_components < cs->num_apparent_output_components)
            cs->num_apparent_output_components = max_components;
        for (int o = 0; o < cs->num_output_components; o++) {
            ord_output_component_info& oc = cs->output_components[static_cast<size_t>(o)];
            int n = o - first_component;
            oc.apparent_idx = (n >= 0 && n < cs->num_apparent_output_components) ? n : -1;
            // Output components are linked by index, with -1 for none, where code-stream
            // components use pointers.
            oc.from_apparent = (o < cs->num_apparent_output_components) ? o + first_component : -1;
        }
    }
}

// Selects components by a list whose order becomes the apparent order. Entries out of range and
// repeats are skipped without using up an index.
void orr_codestream::apply_input_restrictions(int num_indices, const int* component_indices, int discard_levels,
    int max_layers, const orr_dims* region, int component_access_mode, orr_thread_env* env)
{
    // Does all the checks and sets levels, layers and region. The arguments 0, 0 make every
    // component apparent for the moment; the mapping is then rebuilt from the list.
    apply_input_restrictions(0, 0, discard_levels, max_layers, region, component_access_mode, env);
    ord_codestream_state* cs = state_;
    if (component_access_mode == 1) {
        // Must be cleared first, since the loop below takes a non-negative `apparent_idx` as the
        // sign that a component was already chosen.
        for (auto& ci : cs->components) {
            ci.apparent_idx = -1;
            ci.from_apparent = nullptr;
        }
        int kept = 0;
        for (int i = 0; i < num_indices && i < cs->num_components; i++) {
            int c = component_indices[i];
            if (c < 0 || c >= cs->num_components || cs->components[static_cast<size_t>(c)].apparent_idx >= 0)
                continue;
            cs->components[static_cast<size_t>(c)].apparent_idx = kept;
            // `kept` never exceeds `i`, so this slot is in range. For the list 2, 0, 2 over 3
            // components, component 2 gets index 0, component 0 gets index 1, the repeat is
            // dropped and `kept` ends at 2.
            cs->components[static_cast<size_t>(kept)].from_apparent = &cs->components[static_cast<size_t>(c)];
            kept++;
        }
        cs->num_apparent_components = kept;
    } else if (component_access_mode == 0) {
        for (auto& oc : cs->output_components) {
            oc.apparent_idx = -1;
            oc.from_apparent = -1;
        }
        int kept = 0;
        for (int i = 0; i < num_indices && i < cs->num_output_components; i++) {
            int o = component_indices[i];
            if (o < 0 || o >= cs->num_output_components
                || cs->output_components[static_cast<size_t>(o)].apparent_idx >= 0)
                continue;
            cs->output_components[static_cast<size_t>(o)].apparent_idx = kept;
            cs->output_components[static_cast<size_t>(kept)].from_apparent = o;
            kept++;
        }
        cs->num_apparent_output_components = kept;
    }
}

// The flags are absolute, not toggles: three false values restore the real orientation. The stored
// region stays in real coordinates and needs no change, because queries convert it as they answer.
void orr_codestream::change_appearance(bool transpose, bool vflip, bool hflip, orr_thread_env* env)
{
    check_restrictable("You must pass a non-NULL `env' argument to the `orr_codestream::change_appearance' function "
                       "if there are tiles that have been scheduled for background closure processing unless "
                       "`cs_terminate' is called first.",
        "You may change the apparent geometry of the code-stream only after closing all open tiles.",
        "You may not change the apparent geometry of the code-stream after the first tile access, unless the "
        "codestream object is set up to be persistent.",
        env);
    state_->transpose = transpose;
    state_->vflip = vflip;
    state_->hflip = hflip;
}

// An incompatible code-stream gives false only while a flip is in force; transposition plays no
// part.
bool orr_codestream::can_flip() const
{
    return !(state_->flip_incompatible && (state_->hflip || state_->vflip));
}

void orr_codestream::get_dims(int comp, orr_dims& dims, bool want_output) const
{
    ord_codestream_state* cs = state_;
    // A negative index asks for the region on the canvas itself, without any component's
    // sub-sampling.
    if (comp < 0) {
        dims = cs->to_apparent(cs->region);
        return;
    }
    cs->finalize_setup();
    const ord_component_info* ci = cs->designated_component(comp, want_output);
    if (!ci)
        ord_core_error("Illegal component index supplied in call to `orr_codesteram::get_dims'.");
    // The reduction is done in real coordinates, where `factor_y` belongs to rows; only its result
    // is turned into apparent form.
    dims = cs->to_apparent(ord_rect::of(cs->region).reduce(cs->factor_y(ci), cs->factor_x(ci)).dims());
}

// Takes a region of a component's apparent samples back to the real canvas: flips undone, then
// transposition, then sub-sampling. The result is clipped to the canvas, not to the current
// region, so it can reach beyond the restriction in force.
void orr_codestream::map_region(int comp, orr_dims region, orr_dims& result, bool want_output) const
{
    ord_codestream_state* cs = state_;
    // Apparent to real, in 64 bits: the caller's region may lie anywhere.
    ord_rect r = ord_rect::of(region);
    // Mirroring sends sample x to -x, and since the end is exclusive the bounds become 1 - x1 and
    // 1 - x0. For example 2 to 5 (samples 2, 3, 4) becomes -4 to -1 (samples -4, -3, -2). The
    // flips refer to apparent axes, so they must be undone before the axes are swapped.
    if (cs->hflip) {
        std::int64_t x0 = 1 - r.x1, x1 = 1 - r.x0;
        r.x0 = x0;
        r.x1 = x1;
    }
    if (cs->vflip) {
        std::int64_t y0 = 1 - r.y1, y1 = 1 - r.y0;
        r.y0 = y0;
        r.y1 = y1;
    }
    if (cs->transpose) {
        std::swap(r.y0, r.x0);
        std::swap(r.y1, r.x1);
    }
    if (comp >= 0) {
        cs->finalize_setup();
        const ord_component_info* ci = cs->designated_component(comp, want_output);
        if (!ci)
            ord_core_error("Illegal component index supplied in call to `orr_codesteram::map_region'.");
        std::int64_t fy = cs->factor_y(ci), fx = cs->factor_x(ci);
        // The products saturate because region and factors may both be large. With a factor of 2,
        // samples 3 to 5 cover canvas columns 6 to 10.
        r = { ord_sat_mul(r.y0, fy), ord_sat_mul(r.x0, fx), ord_sat_mul(r.y1, fy), ord_sat_mul(r.x1, fx) };
    }
    result = r.intersect(ord_rect::of(cs->canvas)).dims();
}

void orr_codestream::get_tile_dims(orr_coords tile_idx, int comp, orr_dims& dims, bool want_output) const
{
    ord_codestream_state* cs = state_;
    orr_coords idx = cs->point_from_apparent(tile_idx);
    ord_rect r = ord_rect::of(cs->tile_partition);
    // Widened before multiplying, as an index times a tile size may pass 32 bits. With origin 0,
    // tile width 1024 and a canvas 3500 wide, tile 3 spans 3072 to 4096 and is cut to 3500.
    r.y0 += static_cast<std::int64_t>(idx.y) * cs->tile_partition.size.y;
    r.x0 += static_cast<std::int64_t>(idx.x) * cs->tile_partition.size.x;
    r.y1 = r.y0 + cs->tile_partition.size.y;
    r.x1 = r.x0 + cs->tile_partition.size.x;
    r = r.intersect(ord_rect::of(cs->canvas));
    // Only input is subject to a restricted region; for output the canvas alone bounds the tile.
    if (cs->in)
        r = r.intersect(ord_rect::of(cs->region));
    if (comp >= 0) {
        cs->finalize_setup();
        const ord_component_info* ci = cs->designated_component(comp, want_output);
        if (!ci)
            ord_core_error("Illegal component index supplied in call to `orr_codesteram::get_tile_dims'.");
        r = r.reduce(cs->factor_y(ci), cs->factor_x(ci));
    }
    dims = cs->to_apparent(r.dims());
}

void orr_codestream::get_tile_partition(orr_dims& partition) const
{
    ord_codestream_state* cs = state_;
    // The whole grid is converted, not one tile, because a flip moves the origin to the far end of
    // the grid, which depends on the number of tiles.
    orr_dims all = cs->tile_partition;
    all.size.y = ord_clamp32(static_cast<std::int64_t>(all.size.y) * cs->num_tiles.y);
    all.size.x = ord_clamp32(static_cast<std::int64_t>(all.size.x) * cs->num_tiles.x);
    partition = cs->to_apparent(all);
    // Only the converted position is kept. The size goes back to that of one real tile, which
    // therefore has to be transposed by hand.
    partition.size = cs->tile_partition.size;
    if (cs->transpose)
        std::swap(partition.size.y, partition.size.x);
}

void orr_codestream::get_valid_tiles(orr_dims& indices) const
{
    ord_codestream_state* cs = state_;
    ord_rect rr = ord_rect::of(cs->region);
    std::int64_t first[2], count[2];
    const std::int64_t starts[2] = { rr.y0, rr.x0 }, ends[2] = { rr.y1, rr.x1 };
    const std::int64_t origin[2] = { cs->tile_partition.pos.y, cs->tile_partition.pos.x };
    const std::int64_t size[2] = { cs->tile_partition.size.y, cs->tile_partition.size.x };
    for (int d = 0; d < 2; d++) {
        std::int64_t r = starts[d] - origin[d], e = ends[d] - origin[d];
        first[d] = ord_floor_div(r, size[d]);
        // The first tile is rounded down and the end rounded up: with origin 0 and size 100, a
        // region from 150 to 420 gives first 1 and count 5 - 1 = 4. The test for an empty region
        // is needed, since 150 to 150 would otherwise count 2 - 1 = 1 tile.
        count[d] = (e > r) ? ord_ceil_div(e, size[d]) - first[d] : 0;
    }
    indices = cs->to_apparent(
        orr_dims({ ord_clamp32(first[0]), ord_clamp32(first[1]) }, { ord_clamp32(count[0]), ord_clamp32(count[1]) }));
}

void orr_codestream::get_subsampling(int comp, orr_coords& subs, bool want_output) const
{
    ord_codestream_state* cs = state_;
    cs->finalize_setup();
    const ord_component_info* ci = cs->designated_component(comp, want_output);
    // An unknown component yields zeros instead of an error, so a caller must check before
    // dividing by them.
    if (!ci) {
        subs = orr_coords(0, 0);
        return;
    }
    // Discarded levels scale these factors, and with up to 32 levels they can outgrow 32 bits;
    // hence the clamping.
    subs = orr_coords(ord_clamp32(cs->factor_y(ci)), ord_clamp32(cs->factor_x(ci)));
    if (cs->transpose)
        std::swap(subs.y, subs.x);
}

void orr_codestream::get_registration(int comp, orr_coords scale, orr_coords& crg, bool want_output) const
{
    ord_codestream_state* cs = state_;
    cs->finalize_setup();
    const ord_component_info* ci = cs->designated_component(comp, want_output);
    if (!ci) {
        crg = orr_coords(0, 0);
        return;
    }
    // `scale` comes in apparent axes while the registration offsets are real, so it is swapped
    // before the product and the result converted afterwards. An offset of 0.5 at scale 1001 gives
    // 500.5, rounded to 501.
    if (cs->transpose)
        std::swap(scale.y, scale.x);
    orr_coords real(
        round_to_int(static_cast<double>(scale.y) * ci->crg_y), round_to_int(static_cast<double>(scale.x) * ci->crg_x));
    crg = cs->point_to_apparent(real);
}

void orr_codestream::get_relative_registration(
    int comp, int ref_comp, orr_coords scale, orr_coords& crg, bool want_output) const
{
    ord_codestream_state* cs = state_;
    cs->finalize_setup();
    const ord_component_info* ci = cs->designated_component(comp, want_output);
    const ord_component_info* ref = cs->designated_component(ref_comp, want_output);
    if (!ci || !ref) {
        crg = orr_coords(0, 0);
        return;
    }
    if (cs->transpose)
        std::swap(scale.y, scale.x);
    // The reference's offset is first re-expressed in this component's sample spacing. With
    // sub-sampling 2 and offset 0.25 here, against 1 and 0.5 for the reference, the result is 0.25
    // - 1 * 0.5 / 2 = 0: both sit at the same canvas point. Plain `sub_sampling` is used, so
    // discarded levels do not enter.
    double x = (ci->crg_x - static_cast<double>(ref->sub_sampling.x) * ref->crg_x / ci->sub_sampling.x) * scale.x;
    double y = (ci->crg_y - static_cast<double>(ref->sub_sampling.y) * ref->crg_y / ci->sub_sampling.y) * scale.y;
    crg = cs->point_to_apparent(orr_coords(round_to_int(y), round_to_int(x)));
}

// Finds the tile holding an apparent sample location. On false, for an unknown component or a
// location outside the current region, `tile_idx` is left untouched.
bool orr_codestream::find_tile(int comp, orr_coords location, orr_coords& tile_idx, bool want_output) const
{
    ord_codestream_state* cs = state_;
    cs->finalize_setup();
    const ord_component_info* ci = cs->designated_component(comp, want_output);
    if (!ci)
        return false;
    orr_coords loc = cs->point_from_apparent(location);
    std::int64_t y = ord_sat_mul(loc.y, cs->factor_y(ci)), x = ord_sat_mul(loc.x, cs->factor_x(ci));
    ord_rect rr = ord_rect::of(cs->region);
    if (y < rr.y0 || y >= rr.y1 || x < rr.x0 || x >= rr.x1)
        return false;
    // Floor division relative to the grid's origin. With factor 2, column 600 lies at canvas 1200,
    // which for origin 0 and tile width 1024 is tile 1. The index is then made apparent, the form
    // `open_tile` takes.
    orr_coords real(ord_clamp32(ord_floor_div(y - cs->tile_partition.pos.y, cs->tile_partition.size.y)),
        ord_clamp32(ord_floor_div(x - cs->tile_partition.pos.x, cs->tile_partition.size.x)));
    tile_idx = cs->point_to_apparent(real);
    return true;
}

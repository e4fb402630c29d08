// Code-stream generation: the output form of the code-stream state, layer
// sizing by slope thresholds or byte targets, the main header, and `flush`
// and `trans_out` (the tile-parts, TLM and EOC are written by
// ord_codestream_flush.cpp).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "orr/codestream/ord_codestream_state.h"
#include "orr/codestream/generation/ord_compressed_output.h"
#include "orr/codestream/generation/ord_flush_state.h"
#include "orr/codestream/markers/ord_marker_reader.h"
#include "orr/codestream/packets/ord_packet_sequencer.h"
#include "orr/codestream/packets/ord_precinct_state.h"
#include "orr/codestream/tiles/ord_tile_state.h"
#include "orr/codestream/tiles/ord_tile_structure.h"
#include "orr/orr_compressed_target.h"
#include "orr/params/ord_param_report.h"
#include "orr/params/orr_attribute_names.h"
#include "orr/params/siz_params.h"

namespace {

constexpr char VERSION_COMMENT[] = "Orrery-v1.0";
const char NOT_ALL_CODED[] = "You may not currently flush compressed code-stream data without completing the "
                             "compression of all code-blocks in all precincts of all tiles.";
const char NOT_ALL_WRITTEN[] = "Code-stream generation ended without writing every tile's packets.";

// Every precinct slot of a tile, with the resolution it belongs to.
template <typename F> void for_each_slot(ord_tile_state* tile, F f)
{
    for (ord_tile_component_state& tc : tile->comps)
        for (ord_resolution_state& res : tc.resolutions) {
            for (std::int64_t n = 0; n < res.num_precincts; n++)
                f(res, res.precinct_slots.at(n));
        }
}

// Byte targets for the layers given none. The last layer takes everything
// (`total`, its target stays 0). When the last two layers have no target,
// the second-last lies geometrically midway between the last target given
// and the total, or a factor sqrt(2) below the total when none is given.
// Other layers without a target share the bytes between their neighbours in
// equal ratios; those below the first target step down by sqrt(2) each.
// Without this they would repeat a neighbour's threshold and stay empty.
std::vector<std::int64_t> fill_layer_targets(const std::int64_t* targets, int n, std::int64_t total)
{
    std::vector<std::int64_t> filled(targets, targets + n);
    std::vector<double> size(static_cast<size_t>(n), 0.0);
    std::vector<bool> anchored(static_cast<size_t>(n), false);
    const double whole = static_cast<double>(std::max<std::int64_t>(total, 1));
    double last_given = 0;
    for (int l = 0; l < n; l++)
        if (targets[l] > 0) {
            size[size_t(l)] = static_cast<double>(targets[l]);
            anchored[size_t(l)] = true;
            if (l < n - 2)
                last_given = size[size_t(l)];
        }
    if (!anchored[size_t(n - 1)]) {
        size[size_t(n - 1)] = whole;
        anchored[size_t(n - 1)] = true;
        if (n >= 2 && !anchored[size_t(n - 2)]) {
            size[size_t(n - 2)] = last_given > 0 ? std::sqrt(last_given * whole) : whole / std::sqrt(2.0);
            anchored[size_t(n - 2)] = true;
        }
    }
    int first = 0;
    while (!anchored[size_t(first)])
        first++;
    for (int l = first - 1; l >= 0; l--)
        size[size_t(l)] = size[size_t(l + 1)] / std::sqrt(2.0);
    for (int a = first; a < n - 1;) {
        int b = a + 1;
        while (!anchored[size_t(b)])
            b++;
        const double ratio = size[size_t(b)] / size[size_t(a)];
        for (int l = a + 1; l < b; l++)
            size[size_t(l)] = size[size_t(a)] * std::pow(ratio, double(l - a) / double(b - a));
        a = b;
    }
    for (int l = 0; l < n - 1; l++)
        if (filled[size_t(l)] <= 0)
            filled[size_t(l)] = std::max<std::int64_t>(1, std::llround(std::min(size[size_t(l)], whole)));
    return filled;
}

} // namespace

void ord_codestream_state::create_output(orr_params* siz_root, orr_compressed_target* tgt)
{
    writing = true;
    target = tgt;
    out = std::make_unique<ord_compressed_output>(tgt);
    structured_target = tgt && (tgt->get_capabilities() & ORR_TARGET_CAP_STRUCTURED);
    adopt_parameters(siz_root);
}

void ord_codestream_state::adopt_parameters(orr_params* siz_root)
{
    // A code-stream being written or exchanged takes its SIZ from the
    // caller, and the whole parameter tree when the caller has built one.
    siz = new siz_params;
    siz->copy_from(siz_root, -1, -1);
    common_construction();
    if (siz_root->access_cluster("COD") != nullptr)
        siz->copy_all(siz_root);
    header_complete = true;
}

const std::uint16_t* ord_codestream_state::extend_thresholds(
    int num_layers, const std::uint16_t* thresholds, int all_layers, std::vector<std::uint16_t>& buf) const
{
    if (all_layers <= num_layers)
        return thresholds;
    // The PLT segments come before every packet of their tile-part: the
    // lengths of the layers not yet sized count too. Their packets are no
    // longer than if the next layer took every pass any layer can take and
    // those after it nothing. (Passes trimmed away lie below that threshold,
    // so trimming changes nothing here.)
    buf.assign(thresholds, thresholds + num_layers);
    buf.resize(static_cast<size_t>(all_layers), static_cast<std::uint16_t>(coder_slope_threshold()));
    return buf.data();
}

std::int64_t ord_codestream_state::simulate_all(int num_layers, const std::uint16_t* thresholds)
{
    std::int64_t total = 0;
    std::vector<std::int64_t> lengths(static_cast<size_t>(num_layers));
    ord_flush_state& fs = flush_state();
    load_tpart_options(fs);
    const bool plt = fs.gen_plt && !structured_target;
    for (int n = 0; n < num_tile_refs; n++) {
        ord_tile_state* tile = tile_refs[n].tile;
        if (!ord_is_real_tile(tile))
            continue;
        const std::int64_t empty_packet = 1 + (tile->use_sop ? 6 : 0) + (tile->use_eph ? 2 : 0);
        const int all_layers = plt ? std::max(num_layers, tile->num_layers) : num_layers;
        std::vector<std::uint16_t> plt_thresholds;
        const std::uint16_t* thr = extend_thresholds(num_layers, thresholds, all_layers, plt_thresholds);
        if (lengths.size() < static_cast<size_t>(all_layers))
            lengths.resize(static_cast<size_t>(all_layers));
        std::int64_t plt_lengths = 0;
        for_each_slot(tile, [&](ord_resolution_state&, std::uint64_t* slot) {
            ord_precinct_state* p = ord_precinct_state::of_slot(*slot);
            if (p == nullptr) {
                total += empty_packet * num_layers;
                plt_lengths += all_layers; // a byte per empty packet
                return;
            }
            p->simulate_packets(all_layers, thr, lengths.data());
            ord_count_simulated_lengths(lengths.data(), all_layers, num_layers, total, plt_lengths);
        });
        if (plt)
            total += ord_plt_segment_bytes(plt_lengths, tpart_layout(n).plt_runs);
    }
    return total;
}

std::int64_t ord_codestream_state::fixed_main_header_bytes()
{
    // SOC, the parameter segments and the comments (the TLM reservation is
    // counted apart, by `tlm_bytes`);
    // nothing for a fragment after the first.
    if (!writes_main_header)
        return 0;
    std::int64_t fixed = 2 + siz->generate_marker_segments(nullptr, -1, 0);
    if (!no_version_comment)
        fixed += 6 + static_cast<std::int64_t>(std::strlen(VERSION_COMMENT));
    for (ord_codestream_comment* c = comments.first(); c != nullptr; c = c->next)
        fixed += c->fixed_size > 0 ? c->fixed_size : 6 + static_cast<std::int64_t>(c->data.size()) - (c->is_text ? 1 : 0);
    return fixed + layer_info_bytes;
}

std::int64_t ord_codestream_state::fixed_bytes()
{
    // Bytes besides the packets and PLT segments: the main header with the
    // TLM reservation, the SOT, SOD and header segments of each tile-part,
    // EOC.
    if (structured_target)
        return header_size_estimate();
    std::int64_t fixed = fixed_main_header_bytes() + tlm_bytes() + (writes_eoc ? 2 : 0);
    for (int n = 0; n < num_tile_refs; n++)
        if (ord_is_real_tile(tile_refs[n].tile)) {
            const std::int64_t tparts = std::min<std::int64_t>(tpart_layout(n).tparts, 255);
            for (int t = 0; t < tparts; t++)
                fixed += 14 + siz->generate_marker_segments(nullptr, tile_refs[n].tile->tnum, t);
        }

    return fixed;
}

void ord_codestream_state::size_layers(
    int num_layers, const std::int64_t* targets, std::uint16_t* thresholds, int first_sized, bool last_bounds_all)
{
    const std::int64_t fixed = fixed_bytes();
    const auto all_bytes = [&](int layers, const std::uint16_t* thr) { return fixed + simulate_all(layers, thr); };
    size_layers(num_layers, targets, thresholds, first_sized, all_bytes, last_bounds_all);
}

void ord_codestream_state::size_layers(int num_layers, const std::int64_t* targets, std::uint16_t* thresholds,
    int first_sized, const std::function<std::int64_t(int, const std::uint16_t*)>& measure, bool last_bounds_all)
{
    std::vector<std::int64_t> filled;
    if (first_sized == 0 && std::any_of(targets, targets + num_layers - 1, [](std::int64_t t) { return t <= 0; })) {
        std::vector<std::uint16_t> all(static_cast<size_t>(num_layers), min_slope_threshold);
        filled = fill_layer_targets(targets, num_layers, measure(num_layers, all.data()));
        targets = filled.data();
    }
    // True when the layers up to `l` are known to fit its target (or it
    // has none); the threshold of the layer below is taken untried.
    auto size_layer = [&](int l) {
        std::uint16_t hi = (l == 0) ? 0xFFFF : thresholds[l - 1];
        std::uint16_t lo = min_slope_threshold;
        if (targets[l] <= 0) {
            // No budget: the last layer takes everything left; another
            // (only when its target was not filled in above) what lies
            // between its neighbours' thresholds.
            thresholds[l] = (l == num_layers - 1) ? lo : hi;
            return true;
        }
        if (lo >= hi) {
            thresholds[l] = hi;
            return false;
        }
        // The smallest threshold whose layers fit the budget: packets shrink
        // as the threshold rises.
        std::uint16_t a = lo, b = hi;
        thresholds[l] = a;
        if (measure(l + 1, thresholds) <= targets[l]) {
            return true;
        }
        while (b - a > 1) {
            std::uint16_t mid = static_cast<std::uint16_t>((a + b) / 2);
            thresholds[l] = mid;
            if (measure(l + 1, thresholds) <= targets[l])
                b = mid;
            else
                a = mid;
        }
        thresholds[l] = b;
        return b != hi;
    };
    const int last = num_layers - 1;
    for (int l = first_sized; l < num_layers; l++) {
        const bool fits = size_layer(l);
        if (l == last && last_bounds_all && !fits && measure(num_layers, thresholds) > targets[l])
            raise_to_last_target(num_layers, targets[l], thresholds, measure);
        if (res_limits_active)
            enforce_res_limits(l, num_layers, thresholds);
    }
}

void ord_codestream_state::raise_to_last_target(int num_layers, std::int64_t target, std::uint16_t* thresholds,
    const std::function<std::int64_t(int, const std::uint16_t*)>& measure)
{
    // Each layer below the last was sized to its own target, counting none
    // of the packets of the layers above it. Those take a byte or more each
    // even with nothing new (more with SOP and EPH), so that a lower layer
    // sized up to the budget leaves the last one short. Every layer is
    // raised to the lowest common floor that fits; with everything at
    // 0xFFFF the packets hold no pass at all.
    const std::vector<std::uint16_t> sized(thresholds, thresholds + num_layers);
    auto raise = [&](std::uint16_t floor) {
        for (int l = 0; l < num_layers; l++)
            thresholds[l] = std::max(sized[static_cast<size_t>(l)], floor);
    };
    std::uint16_t a = thresholds[num_layers - 1], b = 0xFFFF;
    while (b - a > 1) {
        const std::uint16_t mid = static_cast<std::uint16_t>((a + b) / 2);
        raise(mid);
        if (measure(num_layers, thresholds) <= target)
            b = mid;
        else
            a = mid;
    }
    raise(b);
}

void ord_codestream_state::bound_threshold_layers(
    std::vector<std::uint16_t>& thresholds, const std::vector<std::uint16_t>& bounded) const
{
    const std::vector<std::int64_t>& targets = flushing->targets;
    for (size_t l = 0; l < bounded.size() && l < thresholds.size(); l++)
        if (targets[l] > 0)
            thresholds[l] = std::max(thresholds[l], bounded[l]);
    if (rate_stats)
        // The budget caps the whole code-stream: no layer may reach below
        // the last one, which the budget bounds.
        for (size_t l = 0; l + 1 < thresholds.size(); l++)
            thresholds[l] = std::max(thresholds[l], thresholds.back());
}

void ord_codestream_state::write_main_header()
{
    if (!out)
        ord_core_error("An interchange code-stream has no compressed data target: its packets are generated "
                       "precinct by precinct through `orr_resolution::open_precinct', and it cannot be flushed.");
    if (!writes_main_header)
        return; // a later fragment
    ord_compressed_output& o = *out;
    o.put_uint16(ORR_SOC);
    siz->generate_marker_segments(&o, -1, 0);
    auto put_comment = [&](const std::uint8_t* data, int n, bool text, int fill = 0) {
        o.put_uint16(ORR_COM);
        o.put_uint16(4 + n + fill);
        o.put_uint16(text ? 1 : 0);
        o.write(data, n);
        for (const std::uint8_t zero = 0; fill > 0; fill--)
            o.write(&zero, 1);
    };
    if (!no_version_comment)
        put_comment(reinterpret_cast<const std::uint8_t*>(VERSION_COMMENT),
            static_cast<int>(std::strlen(VERSION_COMMENT)), true);
    for (ord_codestream_comment* c = comments.first(); c != nullptr; c = c->next) {
        int n = static_cast<int>(c->data.size()) - (c->is_text ? 1 : 0);
        if (c->fixed_size > 0) {
            // A segment of the size reserved for it.
            n = std::min(n, c->fixed_size - 6);
            put_comment(c->data.data(), n, c->is_text, c->fixed_size - 6 - n);
        } else if (n > 0)
            put_comment(c->data.data(), n, c->is_text);
    }
}

void ord_codestream_state::flush(
    std::int64_t* layer_bytes, int num_layer_specs, std::uint16_t* layer_thresholds, int flags, bool record_in_comseg)
{
    if (!writing)
        ord_core_error("Attempting to flush a code-stream that was not created for writing.");
    if (flushing && flushing->num_layers != 0 && num_layer_specs != flushing->num_layers)
        ord_core_error("When generating code-stream output incrementally, each call to `orr_codestream::flush' or "
                       "`orr_codestream::auto_flush' must provide the same number of quality layer specifications.");
    if (num_layer_specs < 1 || num_layer_specs > ORD_MAX_LAYERS)
        ord_core_error("A code-stream holds from 1 to ", ORD_MAX_LAYERS, " quality layers; ", num_layer_specs,
            " layer specifications were given to `orr_codestream::flush'.");
    gather_closed_blocks();
    finalize_setup();
    check_closed_tiles_coded(); // before any byte goes out
    ord_flush_state& fs = flush_state();
    if (fs.num_layers == 0) {
        // The first call fixes the layer specifications.
        fs.num_layers = num_layer_specs;
        fs.flags = flags;
        fs.targets.assign(static_cast<size_t>(num_layer_specs), 0);
        fs.thresholds.assign(static_cast<size_t>(num_layer_specs), 0);
        for (int l = 0; l < num_layer_specs; l++) {
            if (layer_bytes != nullptr)
                fs.targets[static_cast<size_t>(l)] = layer_bytes[l];
            if (layer_thresholds != nullptr)
                fs.thresholds[static_cast<size_t>(l)] = layer_thresholds[l];
        }
        fs.by_threshold = layer_thresholds != nullptr && (layer_thresholds[0] != 0 || (flags & 2));
        if (fs.by_threshold && rate_stats) {
            // The byte budget bounds threshold-driven layers too.
            fs.flags |= 1;
        }
        fs.targets = bounded_targets(fs.targets);
    }
    const bool limited = load_res_limits();
    if (main_header_written || !all_tiles_coded()) {
        if (limited && !fs.eoc_written && !res_limits->warned_incremental) {
            res_limits->warned_incremental = true;
            ord_core_warning("You cannot currently use the `Creslength' parameter attribute in conjunction with "
                             "incremental flushing of the codestream.  Ignoring the `Creslength' constraints.");
        }
        // No prediction of the last layer holds once flushes size their
        // layers one by one.
        if (rate_stats)
            rate_stats->coder_threshold.store(0, std::memory_order_relaxed);
        // Also when everything is written already: the results are reported.
        flush_incrementally(layer_bytes, layer_thresholds);
        return;
    }

    // Everything is coded and nothing written: the layers are sized over the
    // whole code-stream at once.
    const bool record = record_in_comseg && writes_main_header;
    if (record)
        reserve_layer_info(num_layer_specs);
    std::vector<std::uint16_t> thresholds = fs.thresholds;
    std::vector<std::int64_t> targets = fs.targets;
    if (fs.by_threshold) {
        std::vector<std::uint16_t> bounded;
        if (fs.flags & 1) {
            // Byte targets bound the threshold-driven layers too.
            bounded.resize(thresholds.size());
            size_layers(num_layer_specs, targets.data(), bounded.data(), 0, rate_stats != nullptr);
        }
        bound_threshold_layers(thresholds, bounded);
        if (limited)
            for (int l = 0; l < num_layer_specs; l++)
                enforce_res_limits(l, num_layer_specs, thresholds.data());
    } else {
        res_limits_active = limited;
        size_layers(num_layer_specs, targets.data(), thresholds.data(), 0, rate_stats != nullptr);
        res_limits_active = false;
    }

    // What each layer comes to, foreseen before the blocks' data go out.
    std::vector<std::int64_t> cumulative(static_cast<size_t>(num_layer_specs));
    if (layer_bytes != nullptr || record) {
        const std::int64_t fixed = fixed_bytes();
        for (int l = 0; l < num_layer_specs; l++)
            if (l + 1 < num_layer_specs || record)
                cumulative[static_cast<size_t>(l)] = fixed + simulate_all(l + 1, thresholds.data());
    }
    if (record)
        record_layer_info(num_layer_specs, thresholds.data(), cumulative.data());

    begin_output();
    write_ready(num_layer_specs, thresholds.data());
    if (!fs.eoc_written)
        ord_core_error(NOT_ALL_WRITTEN);
    fs.last_thresholds = thresholds;

    if (layer_thresholds != nullptr)
        for (int l = 0; l < num_layer_specs; l++)
            layer_thresholds[l] = thresholds[static_cast<size_t>(l)];
    if (layer_bytes != nullptr) {
        cumulative.back() = out->get_bytes_written();
        for (int l = 0; l < num_layer_specs; l++)
            layer_bytes[l] = cumulative[static_cast<size_t>(l)];
    }
}

int ord_codestream_state::trans_out(
    std::int64_t max_bytes, std::int64_t* layer_bytes, int layer_bytes_entries, bool record_in_comseg)
{
    if (!writing)
        ord_core_error("Attempting to flush a code-stream that was not created for writing.");
    if (main_header_written)
        ord_core_error("When generating code-stream output incrementally, each call to `orr_codestream::flush' or "
                       "`orr_codestream::auto_flush' must provide the same number of quality layer specifications.");
    gather_closed_blocks();
    finalize_setup();
    if (!all_tiles_coded())
        ord_core_error(NOT_ALL_CODED);
    if (load_res_limits() && !res_limits->warned_trans_out) {
        res_limits->warned_trans_out = true;
        ord_core_warning("You cannot currently use the `Creslength' parameter attribute in conjunction with "
                         "`orr_codestream::trans_out' (i.e., you cannot use this parameter to control the compressed "
                         "lengths of individual resolutions during transcoding).  Ignoring the `Creslength' "
                         "constraints.");
    }
    // One layer per layer of the tiles: the block records carry the slope
    // ~l on the last pass of each layer l.
    int layers = 1;
    for (int n = 0; n < num_tile_refs; n++)
        if (ord_is_real_tile(tile_refs[n].tile))
            layers = std::max(layers, tile_refs[n].tile->num_layers);
    layers = std::min(layers, ORD_MAX_LAYERS);
    std::vector<std::uint16_t> thresholds(static_cast<size_t>(layers));
    for (int l = 0; l < layers; l++)
        thresholds[static_cast<size_t>(l)] = static_cast<std::uint16_t>(65534 - l);
    if (max_bytes <= 0)
        max_bytes = std::int64_t(1) << 52;
    std::vector<std::int64_t> targets(static_cast<size_t>(layers), 0);
    targets.back() = max_bytes;
    const bool record = record_in_comseg && writes_main_header;
    if (record)
        reserve_layer_info(layers);
    // The budget bounds the last layer: it may end early, never later.
    const std::uint16_t last = thresholds.back();
    size_layers(layers, targets.data(), thresholds.data(), layers - 1);
    thresholds.back() = std::max(thresholds.back(), last);

    std::vector<std::int64_t> cumulative(static_cast<size_t>(layers));
    const std::int64_t fixed = fixed_bytes();
    for (int l = 0; l < layers; l++)
        if (l + 1 < layers || record)
            cumulative[static_cast<size_t>(l)] = fixed + simulate_all(l + 1, thresholds.data());
    if (record)
        record_layer_info(layers, thresholds.data(), cumulative.data());
    ord_flush_state& fs = flush_state();
    fs.num_layers = layers;
    begin_output();
    write_ready(layers, thresholds.data());
    if (!fs.eoc_written)
        ord_core_error(NOT_ALL_WRITTEN);
    fs.last_thresholds = thresholds;
    cumulative.back() = out->get_bytes_written();
    for (int l = 0; l < layer_bytes_entries && layer_bytes != nullptr; l++)
        layer_bytes[l] = l < layers ? cumulative[static_cast<size_t>(l)] : cumulative.back();
    return layers;
}

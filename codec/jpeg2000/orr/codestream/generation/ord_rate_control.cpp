// Rate control of a code-stream being written, beyond sizing layers by byte
// targets: byte limits on resolutions (`Creslengths`, `Cagglengths`), the
// comment recording each layer's threshold and size, and the slope threshold
// below which coded passes can never reach a layer (for block coders that
// stop early and for trimming stored passes).
//
// That threshold must never exceed the one the last layer gets, or coding
// would lose passes the code-stream keeps. The rate statistics give such a
// bound: once the coded passes whose slopes exceed a threshold T hold more
// bytes than the whole budget, the last layer's threshold must lie above T,
// since the blocks still to come only add bytes. A prediction from the
// share of the image coded so far is no bound (the rest of the image may be
// cheaper), and neither is anything once the code-stream is flushed while it
// is coded (each flush sizes its layers on its own).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "orr/codestream/ord_codestream_state.h"
#include "orr/codestream/generation/ord_flush_state.h"
#include "orr/codestream/packets/ord_precinct_state.h"
#include "orr/codestream/tiles/ord_tile_state.h"
#include "orr/codestream/tiles/ord_tile_structure.h"
#include "orr/params/ord_param_report.h"
#include "orr/params/orr_attribute_names.h"
#include "orr/params/orr_params.h"

namespace {

constexpr char LAYER_INFO_PREFIX[] = "Orr-Layer-Info: ";
constexpr char LAYER_INFO_HEAD[] = "Orr-Layer-Info: log_2{Delta-D(squared-error)/Delta-L(bytes)}, L(bytes)\n";
// The COM segment: marker, length and Rcme (6 bytes), the head line and one
// line of 17 characters per layer; at most what Lcom can count.
constexpr std::int64_t LAYER_INFO_FIXED = 6 + sizeof(LAYER_INFO_HEAD) - 1;
static_assert(LAYER_INFO_FIXED == 77, "layer-information head");
constexpr std::int64_t LAYER_INFO_PER_LAYER = 17;
constexpr std::int64_t MAX_COM_SEGMENT = 2 + 65535;

int block_count(const ord_precinct_band& b)
{
    return b.block_indices.is_empty() ? 0 : b.block_indices.size.y * b.block_indices.size.x;
}

} // namespace

// ---- resolution byte limits ----

bool ord_res_limits::exceeded(int layer, int num_layers, const std::vector<std::vector<std::int64_t>>& bytes,
    const std::vector<std::vector<std::int64_t>>& empty) const
{
    const int num_comps = static_cast<int>(bytes.size());
    for (size_t r = 0; r < limits.size(); r++) {
        const auto& groups = limits[r];
        if (groups.empty())
            continue;
        const int own = static_cast<int>(r) - 1; // -1: the whole image
        // Group g binds layer g, the last group every layer from it on: each
        // group is checked at the last layer it binds, the layers between
        // adding packets of their own.
        const int last_group = static_cast<int>(groups.size()) - 1;
        for (int g = std::min(layer, last_group); g <= last_group; g++) {
            const int at = (g == last_group) ? std::max(layer, num_layers - 1) : g;
            if (at < layer || (g < last_group && g >= num_layers))
                continue;
            const auto& lim = groups[static_cast<size_t>(g)];
            std::int64_t total = 0;
            // Resolution d's limit covers d and every lower resolution:
            // summed from the lowest up.
            for (int d = ORD_MAX_RESOLUTIONS - 1; d >= 0; d--) {
                for (int c = 0; c < num_comps; c++)
                    if (own < 0 || c == own || agg[static_cast<size_t>(c)][static_cast<size_t>(d)] == own)
                        total += bytes[static_cast<size_t>(c)][static_cast<size_t>(d)]
                            + (at - layer) * empty[static_cast<size_t>(c)][static_cast<size_t>(d)];
                if (static_cast<size_t>(d) < lim.size() && total > lim[static_cast<size_t>(d)])
                    return true;
            }
        }
    }
    return false;
}

bool ord_codestream_state::load_res_limits()
{
    if (res_limits)
        return res_limits->present();
    res_limits = std::make_unique<ord_res_limits>();
    ord_res_limits& rl = *res_limits;
    rl.limits.resize(static_cast<size_t>(num_components) + 1);
    rl.agg.assign(static_cast<size_t>(num_components), std::vector<int>(ORD_MAX_RESOLUTIONS, -1));
    orr_params* cod = siz->access_cluster("COD");
    if (cod == nullptr)
        return false;
    // A record's values in groups, one group per quality layer: values of 0
    // or less end a group; a group holds at most one limit per resolution.
    auto read = [](orr_params* obj, std::vector<std::vector<std::int64_t>>& groups) {
        std::vector<std::int64_t> group;
        bool any = false;
        int v = 0;
        for (int r = 0; obj->get_int(Creslengths, r, 0, v, false, false); r++) {
            any = true;
            if (v <= 0) {
                groups.push_back(group);
                group.clear();
            } else if (group.size() < static_cast<size_t>(ORD_MAX_RESOLUTIONS))
                group.push_back(v);
        }
        if (any && !group.empty())
            groups.push_back(group);
    };
    orr_params* main = cod->access_instance(-1, -1, 0, true);
    if (main != nullptr)
        read(main, rl.limits[0]);
    for (int c = 0; c < num_components; c++) {
        orr_params* obj = cod->access_instance(-1, c, 0, true);
        if (obj == nullptr || obj == main)
            continue;
        read(obj, rl.limits[static_cast<size_t>(c) + 1]);
        int v = -1;
        for (int d = 0; d < ORD_MAX_RESOLUTIONS; d++)
            if (obj->get_int(Cagglengths, d, 0, v, false, true) && v >= 0 && v < num_components && v != c)
                rl.agg[static_cast<size_t>(c)][static_cast<size_t>(d)] = v;
    }
    return rl.present();
}

std::vector<std::vector<std::int64_t>> ord_codestream_state::resolution_bytes(
    int l, const std::uint16_t* thresholds, std::vector<std::vector<std::int64_t>>* empty)
{
    std::vector<std::vector<std::int64_t>> bytes(
        static_cast<size_t>(num_components), std::vector<std::int64_t>(ORD_MAX_RESOLUTIONS, 0));
    if (empty != nullptr)
        *empty = bytes;
    std::vector<std::int64_t> lengths(static_cast<size_t>(l) + 1);
    for (int n = 0; n < num_tile_refs; n++) {
        ord_tile_state* tile = tile_refs[n].tile;
        if (!ord_is_real_tile(tile) || !tile->initialized)
            continue;
        const std::int64_t empty_packet = 1 + (tile->use_sop ? 6 : 0) + (tile->use_eph ? 2 : 0);
        for (ord_tile_component_state& tc : tile->comps)
            for (ord_resolution_state& res : tc.resolutions) {
                const int d = tc.dwt_levels - res.res_level;
                if (d < 0 || d >= ORD_MAX_RESOLUTIONS || tc.cnum < 0 || tc.cnum >= num_components)
                    continue;
                std::int64_t& sum = bytes[static_cast<size_t>(tc.cnum)][static_cast<size_t>(d)];
                if (empty != nullptr)
                    (*empty)[static_cast<size_t>(tc.cnum)][static_cast<size_t>(d)] += empty_packet * res.num_precincts;
                const ord_precinct_slots& slots = res.precinct_slots;
                for (std::int64_t k = 0; k < res.num_precincts; k++) {
                    ord_precinct_state* p = ord_precinct_state::of_slot(slots.get(k));
                    if (p == nullptr) {
                        sum += empty_packet * (l + 1);
                        continue;
                    }
                    p->simulate_packets(l + 1, thresholds, lengths.data());
                    for (int j = 0; j <= l; j++)
                        sum += lengths[static_cast<size_t>(j)];
                }
            }
    }
    return bytes;
}

void ord_codestream_state::enforce_res_limits(int l, int num_layers, std::uint16_t* thresholds)
{
    const ord_res_limits& rl = *res_limits;
    std::vector<std::vector<std::int64_t>> empty;
    if (!rl.exceeded(l, num_layers, resolution_bytes(l, thresholds, &empty), empty))
        return;
    // Bytes shrink as the threshold rises; the layer may rise as far as
    // the one below it (adding nothing of its own).
    std::uint16_t a = thresholds[l];
    std::uint16_t b = std::max(a, l == 0 ? std::uint16_t(0xFFFF) : thresholds[l - 1]);
    thresholds[l] = b;
    if (rl.exceeded(l, num_layers, resolution_bytes(l, thresholds), empty)) {
        if (!res_limits->warned_unsatisfiable) {
            res_limits->warned_unsatisfiable = true;
            ord_core_warning("Unable to find modified distortion-length slope thresholds which can satisfy the "
                             "compressed length constraints imposed by the supplied `Creslength' parameter "
                             "attribute(s).");
        }
        return;
    }
    while (b - a > 1) {
        const std::uint16_t mid = static_cast<std::uint16_t>((a + b) / 2);
        thresholds[l] = mid;
        if (rl.exceeded(l, num_layers, resolution_bytes(l, thresholds), empty))
            a = mid;
        else
            b = mid;
    }
    thresholds[l] = b;
}

// ---- slope thresholds for block coders and trimming ----

bool ord_codestream_state::rate_prediction_allowed() const
{
    return rate_stats && !(flushing && (flushing->auto_enabled || main_header_written));
}

int ord_codestream_state::coder_slope_threshold() const
{
    if (!rate_stats)
        return 1;
    // Every layer is sized at or above the minimum threshold, and, once the
    // statistics bound it, above the predicted one.
    return std::max({ static_cast<int>(rate_stats->coder_threshold.load(std::memory_order_relaxed)),
        static_cast<int>(min_slope_threshold), 1 });
}

void ord_codestream_state::trim_coded_blocks(ord_code_buffer_server* server)
{
    const std::uint16_t threshold = static_cast<std::uint16_t>(coder_slope_threshold());
    if (threshold <= 1)
        return;
    for (int n = 0; n < num_tile_refs; n++) {
        ord_tile_state* tile = tile_refs[n].tile;
        if (!ord_is_real_tile(tile) || !tile->initialized)
            continue;
        for (ord_tile_component_state& tc : tile->comps)
            for (ord_resolution_state& res : tc.resolutions) {
                const ord_precinct_slots& slots = res.precinct_slots;
                for (std::int64_t k = 0; k < res.num_precincts; k++) {
                    ord_precinct_state* p = ord_precinct_state::of_slot(slots.get(k));
                    // Trimming only saves memory: a precinct whose blocks a
                    // thread is storing just now waits for the next trim.
                    if (p == nullptr || p->num_packets_written > 0 || !p->try_lock_blocks())
                        continue;
                    for (ord_precinct_band& b : p->bands)
                        for (int i = 0; i < block_count(b); i++)
                            b.blocks[i].trim_data(threshold, server);
                    p->unlock_blocks();
                }
            }
    }
}

// ---- the layer-information comment ----

void ord_codestream_state::reserve_layer_info(int num_layers)
{
    comments.remove_text_starting(LAYER_INFO_PREFIX);
    layer_info_bytes = std::min(LAYER_INFO_FIXED + LAYER_INFO_PER_LAYER * num_layers, MAX_COM_SEGMENT);
}

void ord_codestream_state::record_layer_info(
    int num_layers, const std::uint16_t* thresholds, const std::int64_t* cumulative)
{
    std::string text = LAYER_INFO_HEAD;
    const std::size_t room = static_cast<std::size_t>(layer_info_bytes - 6);
    for (int l = 0; l < num_layers && text.size() < room; l++) {
        char line[64];
        std::snprintf(line, sizeof line, "%6.1f, %8.1e\n", thresholds[l] / 256.0 - 192.0,
            static_cast<double>(cumulative[l]) / fragment_area_fraction);
        text += line;
    }
    if (text.size() > room)
        text.resize(room);
    ord_codestream_comment* c = comments.append();
    c->readonly = true;
    c->is_text = true;
    c->data.assign(text.begin(), text.end());
    c->data.push_back(0);
    c->fixed_size = static_cast<int>(layer_info_bytes);
    layer_info_bytes = 0; // the comment counts itself now
}

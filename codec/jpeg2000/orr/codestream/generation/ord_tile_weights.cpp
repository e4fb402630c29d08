// The weights that rate allocation gives the coded data of a tile being
// written: each subband's distortion weight (visual weights times the energy
// its synthesis waveform puts into the tile-component), and each
// component's energy gain into the output components through the colour
// transform or the tile's multi-component transform stages.
#include <algorithm>
#include <cmath>
#include <vector>

#include "orr/codestream/ord_codestream_state.h"
#include "orr/codestream/tiles/ord_tile_state.h"
#include "orr/codestream/tiles/ord_tile_structure.h"
#include "orr/codestream/tiles/ord_transform_stage.h"
#include "orr/params/orr_params.h"

void ord_tile_state::set_distortion_weights(ord_tile_component_state& tc, orr_kernels& kernels)
{
    orr_params* cod = codestream->siz->access_cluster("COD")->access_instance(tnum, tc.cnum, 0, true);
    float comp_weight = 1.0f;
    if (cod)
        cod->get_float("Cweight", 0, 0, comp_weight);
    const int levels = tc.dwt_levels;
    for (int r = 0; r <= levels; r++) {
        ord_resolution_state& res = tc.resolutions[static_cast<size_t>(r)];
        float level_weight = 1.0f;
        if (cod)
            cod->get_float("Clev_weights", levels - r, 0, level_weight);
        level_weight *= comp_weight;
        for (ord_dwt_node_state& band : res.subbands) {
            double weight = level_weight;
            if (r > 0) {
                float band_weight = 1.0f;
                if (cod)
                    cod->get_float("Cband_weights", 3 * res.dwt_level - band.orientation, 0, band_weight);
                weight *= band_weight;
            }
            // The band's path inside its resolution: one flag per split,
            // the primary split first, set where it took the high-pass
            // branch.
            bool hflags[3] = {}, vflags[3] = {};
            const int hsplits = (r > 0) ? band.descriptor & 3 : 0;
            const int vsplits = (r > 0) ? (band.descriptor >> 8) & 3 : 0;
            for (int i = 0; i < hsplits; i++)
                hflags[i] = ((band.descriptor >> (2 + i)) & 1) != 0;
            for (int i = 0; i < vsplits; i++)
                vflags[i] = ((band.descriptor >> (10 + i)) & 1) != 0;
            weight *= kernels.get_energy_gain(res.hor_depth, hsplits, hflags);
            weight *= kernels.get_energy_gain(res.vert_depth, vsplits, vflags);
            band.distortion_weight = static_cast<float>(weight);
        }
    }
}

float ord_tile_state::compute_component_gain(int c, bool restrict_to_interest)
{
    const ord_codestream_state* cs = codestream;
    const ord_tile_component_state& tc = comps[static_cast<size_t>(c)];
    double sum = 0.0;
    if (mct_stages.head) {
        if (!stage_energy_gain(c, restrict_to_interest, sum))
            return 1.0f; // no response model for some block on the way: neutral
    } else if (use_ycc && c < 3 && num_components >= 3) {
        // Squared responses of the inverse colour transforms (outputs R, G,
        // B) to a unit sample in Y, Cb or Cr.
        static const double rct[3][3] = { { 1.0, 1.0, 1.0 }, { 0.0625, 0.0625, 0.5625 }, { 0.5625, 0.0625, 0.0625 } };
        static const double ict[3][3] = { { 1.0, 1.0, 1.0 }, { 0.0, 0.11842978348023186, 3.139984 },
            { 1.9656040000000004, 0.5099906352689884, 0.0 } };
        const double(&w)[3][3] = tc.reversible ? rct : ict;
        for (int o = 0; o < 3; o++) {
            if (restrict_to_interest && !comps[static_cast<size_t>(o)].is_of_interest)
                continue;
            sum += w[c][o] * std::ldexp(1.0, -2 * output_precision(o));
        }
    } else if (!restrict_to_interest || tc.is_of_interest) {
        sum = std::ldexp(1.0, -2 * output_precision(c));
    }
    (void)cs;
    return static_cast<float>(std::max(0.0001, std::ldexp(sum, 2 * tc.comp_info->precision)));
}

void ord_tile_state::count_nonempty_subbands()
{
    for (ord_tile_component_state& tc : comps) {
        tc.num_nonempty_subbands = 0;
        for (const ord_resolution_state& res : tc.resolutions)
            for (const ord_dwt_node_state& band : res.subbands)
                if (band.dims.size.x > 0 && band.dims.size.y > 0)
                    tc.num_nonempty_subbands++;
    }
}

int ord_tile_state::output_precision(int o) const
{
    const ord_codestream_state* cs = codestream;
    if (o < cs->num_output_components)
        return cs->output_components[static_cast<size_t>(o)].precision;
    return cs->components[static_cast<size_t>(o)].precision;
}

namespace {

// Adds to `out` (one entry per block output) the response of the block's
// inverse transform to weight `w` at block input `i`, rounding ignored.
// False when the block kind has no response model here.
bool block_response(const ord_transform_block& b, int i, double w, std::vector<double>& out)
{
    const int n_in = b.num_inputs, n_out = b.num_outputs;
    if (b.is_null_transform) {
        if (i < n_out)
            out[static_cast<size_t>(i)] += w;
        return true;
    }
    if (b.triang_params && n_in == n_out) {
        // Each output adds its predictions from the outputs before it.
        std::vector<double> r(static_cast<size_t>(n_out), 0.0);
        r[static_cast<size_t>(i)] = w;
        for (int k = i + 1; k < n_out; k++) {
            double acc = 0.0;
            int divisor = 1;
            if (b.is_reversible) {
                float d = 1.0f;
                b.triang_params->get_float("Mtriang_coeffs", k * (k + 1) / 2 - 1 + k, 0, d);
                divisor = static_cast<int>(d);
                if (divisor <= 0)
                    return false;
            }
            for (int j = i; j < k; j++) {
                float c = 0.0f;
                const int at = b.is_reversible ? k * (k + 1) / 2 - 1 + j : k * (k - 1) / 2 + j;
                b.triang_params->get_float("Mtriang_coeffs", at, 0, c);
                acc += c * r[static_cast<size_t>(j)];
            }
            r[static_cast<size_t>(k)] = acc / divisor;
        }
        for (int k = 0; k < n_out; k++)
            out[static_cast<size_t>(k)] += r[static_cast<size_t>(k)];
        return true;
    }
    if (b.matrix_params && !b.is_reversible && b.dwt_num_levels < 1) {
        for (int j = 0; j < n_out; j++) {
            float c = 0.0f;
            b.matrix_params->get_float("Mmatrix_coeffs", j * n_in + i, 0, c);
            out[static_cast<size_t>(j)] += w * c;
        }
        return true;
    }
    return false;
}

} // namespace

bool ord_transform_block::accumulate_output_weights(int input, double weight, std::vector<double>& weights,
    int& min_out, int& max_out, bool restrict_to_interest) const
{
    // The block's outputs first, then spread over the stage outputs.
    std::vector<double> out(static_cast<size_t>(std::max(num_outputs, 0)), 0.0);
    if (!block_response(*this, input, weight, out))
        return false;
    for (int j = 0; j < num_outputs; j++) {
        const int so = output_indices[static_cast<size_t>(j)];
        if (so < 0 || so >= stage->num_outputs || so >= static_cast<int>(weights.size()))
            continue;
        if (restrict_to_interest && !stage->output_comp_info[static_cast<size_t>(so)].is_of_interest)
            continue;
        weights[static_cast<size_t>(so)] += out[static_cast<size_t>(j)];
        min_out = std::min(min_out, so);
        max_out = std::max(max_out, so);
    }
    return true;
}

bool ord_tile_state::stage_energy_gain(int c, bool restrict_to_interest, double& sum) const
{
    const ord_transform_stage* st = mct_stages.head;
    std::vector<double> weights(static_cast<size_t>(std::max(st->num_inputs, 0)), 0.0);
    if (c >= st->num_inputs)
        return true; // the component feeds no stage: no gain
    weights[static_cast<size_t>(c)] = 1.0;
    for (; st; st = st->next) {
        std::vector<double> next(static_cast<size_t>(std::max(st->num_outputs, 0)), 0.0);
        int min_out = st->num_outputs, max_out = -1;
        for (const ord_transform_block& b : st->blocks)
            for (int i = 0; i < b.num_inputs; i++) {
                const int si = b.input_indices[static_cast<size_t>(i)];
                if (si < 0 || si >= static_cast<int>(weights.size()) || weights[static_cast<size_t>(si)] == 0.0)
                    continue;
                if (!b.accumulate_output_weights(
                        i, weights[static_cast<size_t>(si)], next, min_out, max_out, restrict_to_interest))
                    return false;
            }
        weights.swap(next);
    }
    // The last stage's outputs are the output components.
    for (size_t o = 0; o < weights.size(); o++)
        sum += weights[o] * weights[o] * std::ldexp(1.0, -2 * output_precision(static_cast<int>(o)));
    return true;
}

float ord_tile_state::find_component_gain(int c, bool restrict_to_interest)
{
    if (codestream->component_access_mode == 1)
        return 1.0f;
    ord_tile_component_state& tc = comps[static_cast<size_t>(c)];
    float& cache = restrict_to_interest ? tc.interest_gain_cache : tc.gain_cache;
    if (cache < 0.0f)
        cache = compute_component_gain(c, restrict_to_interest);
    return cache;
}

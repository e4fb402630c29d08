/*
 * Unpacks a resolution's decomposition word into a tree of nodes with sample ranges and gains, and
 * keeps kernel records that tile-components share. build_decomposition sizes the node vectors and
 * checks the word against the component's depths. It then calls build_branch per detail branch,
 * which recurses through at most two further splits and passes the low/high path so far to
 * set_node_gains. The resolution's depths, tile_comp and root dims must be set beforehand.
 * Afterwards the resolution must stay at its address, because nodes point to it and into its
 * vectors.
 */
#include "orr/codestream/tiles/ord_tile_structure.h"

#include <algorithm>
#include <cstring>

#include "orr/codestream/ord_codestream_state.h"
#include "orr/codestream/packets/ord_precinct_state.h"
#include "orr/codestream/tiles/ord_tile_state.h"
#include "orr/messaging/orr_error.h"
#include "orr/params/cod_params.h"

namespace {

// Halves a range along a split: (v - branch + 1) >> 1 at both ends.
void halve(std::int32_t& pos, std::int32_t& size, int branch)
{
    // The sums are done in 64 bits because pos + size may exceed 32 bits. Range 5..10 (pos 5, size
    // 6) gives 3..5 on the low branch (samples 6, 8, 10) and 2..4 on the high branch (samples 5,
    // 7, 9).
    std::int64_t first = (static_cast<std::int64_t>(pos) - branch + 1) >> 1;
    std::int64_t end = (static_cast<std::int64_t>(pos) + size - branch + 1) >> 1;
    pos = static_cast<std::int32_t>(first);
    size = static_cast<std::int32_t>(end - first);
}

// A direction marked ORD_BRANCH_NONE was not split, so its range passes through unchanged.
orr_dims child_dims(const orr_dims& parent, int branch_x, int branch_y)
{
    orr_dims d = parent;
    if (branch_x != ORD_BRANCH_NONE)
        halve(d.pos.x, d.size.x, branch_x);
    if (branch_y != ORD_BRANCH_NONE)
        halve(d.pos.y, d.size.y, branch_y);
    return d;
}

} // namespace

namespace {

bool same_steps(const ord_kernel_description& a, const ord_kernel_description& b)
{
    if (a.reversible != b.reversible || a.symmetric != b.symmetric || a.symmetric_extension != b.symmetric_extension
        || a.num_steps != b.num_steps || a.steps.size() != b.steps.size()
        || a.coefficients.size() != b.coefficients.size())
        return false;
    for (std::size_t s = 0; s < a.steps.size(); s++) {
        const orr_kernel_step& x = a.steps[s];
        const orr_kernel_step& y = b.steps[s];
        if (x.support_length != y.support_length || x.support_min != y.support_min || x.downshift != y.downshift
            || x.rounding_offset != y.rounding_offset)
            return false;
    }
    // Bit patterns, so that a NaN coefficient matches itself.
    return a.coefficients.empty()
        || std::memcmp(a.coefficients.data(), b.coefficients.data(), a.coefficients.size() * sizeof(float)) == 0;
}

// Tile-specific kernels beyond this many are made again when met again.
constexpr std::size_t max_cached_kernels = 8;

} // namespace

// On a hit `desc` is left as it was; on a miss its contents are moved into the new record, so
// callers must not rely on it afterwards. The search runs from the newest entry back.
std::shared_ptr<ord_tile_kernel> ord_find_tile_kernel(ord_codestream_state* cs, ord_kernel_description& desc)
{
    auto& cache = cs->tile_kernels;
    for (std::size_t k = cache.size(); k-- > 0;)
        if (same_steps(cache[k]->desc, desc))
            return cache[k];
    auto made = std::make_shared<ord_tile_kernel>();
    ord_tile_kernel& t = *made;
    t.desc = std::move(desc);
    // Mirrored steps for asymmetric kernels (a symmetric kernel is its own
    // mirror image).
    t.flipped_steps = t.desc.steps;
    t.flipped_coefficients = t.desc.coefficients;
    if (!t.desc.symmetric) {
        // The coefficients of all steps lie end to end, so `at` tracks where the current step's
        // run begins and each run is reversed within its own bounds.
        std::size_t at = 0;
        for (int s = 0; s < t.desc.num_steps; s++) {
            orr_kernel_step& st = t.flipped_steps[static_cast<std::size_t>(s)];
            // Mirroring depends on the step's parity. A two-tap step is unchanged when it starts
            // at 0 in an even step (-0 - 2 + 2 = 0) or at -1 in an odd one (1 - 2 = -1); a
            // three-tap even step starting at -1 moves to 0.
            st.support_min = (s & 1) ? -st.support_min - st.support_length : -st.support_min - st.support_length + 2;
            std::reverse(t.flipped_coefficients.begin() + static_cast<std::ptrdiff_t>(at),
                t.flipped_coefficients.begin() + static_cast<std::ptrdiff_t>(at + static_cast<std::size_t>(st.support_length)));
            at += static_cast<std::size_t>(st.support_length);
        }
    }
    t.kernels.init_from_steps(t.desc.num_steps, t.desc.steps.data(), t.desc.coefficients.data(), t.desc.symmetric,
        t.desc.symmetric_extension, t.desc.reversible);
    int half;
    t.kernels.get_filter_taps(2, half, &t.low_support_min, &t.low_support_max);
    t.kernels.get_filter_taps(3, half, &t.high_support_min, &t.high_support_max);
    t.low_gain = t.kernels.get_low_scale();
    t.high_gain = t.kernels.get_high_scale();
    // Eviction is by age of creation, as a hit does not move an entry. Dropping the entry releases
    // only the cache's reference; tile-components that hold the record keep it alive.
    if (cache.size() >= max_cached_kernels)
        cache.erase(cache.begin());
    cache.push_back(made);
    return made;
}

// The first call fixes the table's size; later calls return the same table whatever `num_layers`
// they pass.
std::uint64_t* ord_tile_component_state::access_packet_stats(int num_layers)
{
    if (!packet_stats) {
        // Two counters per resolution and layer: 9.6 KB a component of 100
        // layers and 5 levels, so a walk through thousands of components
        // holds them against the decode limit like its other state.
        const std::size_t entries = static_cast<size_t>(dwt_levels + 1) * static_cast<size_t>(num_layers) * 2;
        // Booking comes before the allocation, so if it fails by throwing, the pointer and the
        // entry count still describe an absent table. The new counters start at zero.
        tile->book_packet_stats(*this, ord_heap_block_bytes(static_cast<std::int64_t>(entries * sizeof(std::uint64_t))));
        packet_stats = std::make_unique<std::uint64_t[]>(entries);
        packet_stats_entries = entries;
    }
    return packet_stats.get();
}

// Fills bibo_gains with 1 + h horizontal values followed by 1 + v vertical ones. An unsplit
// direction keeps just its initial gain: with h = 0 and v = 2 the vector has four entries and the
// vertical part starts at index 1.
void ord_resolution_state::set_node_gains(ord_dwt_node_state* n, int sx, int sy, const std::vector<bool>& hpath,
    const std::vector<bool>& vpath, orr_kernels& kernels)
{
    int steps = kernels.get_num_steps();
    int h = sx ? steps : 0, v = sy ? steps : 0;
    n->num_hor_steps = static_cast<std::uint8_t>(h);
    n->num_vert_steps = static_cast<std::uint8_t>(v);
    n->bibo_gains.assign(static_cast<size_t>(h + v + 2), 0.0f);
    auto fill = [&](float* out, int depth, const std::vector<bool>& path, int count) {
        // std::vector<bool> has no data(): copy the flags.
        bool flags[8] = {};
        int len = std::min<int>(static_cast<int>(path.size()), 8);
        for (int i = 0; i < len; i++)
            flags[i] = path[static_cast<size_t>(i)];
        out[0] = static_cast<float>(kernels.get_bibo_gain(depth, len, flags));
        if (count > 0) {
            double lo, hi;
            const double* per_step = kernels.compute_bibo_gains(depth, len, flags, lo, hi);
            for (int s = 0; s < count; s++)
                out[1 + s] = static_cast<float>(per_step[s]);
        }
    };
    fill(n->bibo_gains.data(), hor_depth, hpath, h);
    fill(n->bibo_gains.data() + h + 1, vert_depth, vpath, v);
}

// Must run once on a fresh resolution, since build_branch adds to the root's descendant counts
// rather than setting them.
void ord_resolution_state::build_decomposition(orr_kernels& kernels, int word)
{
    node.resolution = this;
    node.is_leaf = false;
    can_flip = true;
    // The lowest resolution has no split to undo: its single leaf covers the same range as the
    // root node, and the word is not looked at.
    if (res_level == 0) {
        subbands.assign(1, ord_dwt_node_state());
        ord_dwt_node_state& ll = subbands[0];
        ll.parent = &node;
        ll.resolution = this;
        ll.is_leaf = true;
        ll.dims = node.dims;
        node.children[0] = &ll;
        node.num_descendant_leaves = 1;
        return;
    }
    std::uint16_t bands[64], tbands[64];
    // Entry 0 of the expanded list is skipped, so detail band i is described by bands[i + 1].
    int count = cod_params::expand_decomp_bands(word, bands) - 1;
    int tcount = cod_params::transpose_decomp(word) >= 0
        ? cod_params::expand_decomp_bands(cod_params::transpose_decomp(word), tbands) - 1
        : 0;
    subbands.assign(static_cast<size_t>(std::max(count, 0)), ord_dwt_node_state());
    for (int i = 0; i < count; i++) {
        ord_dwt_node_state& b = subbands[static_cast<size_t>(i)];
        b.resolution = this;
        b.is_leaf = true;
        b.descriptor = bands[i + 1];
        b.band_idx = static_cast<std::uint8_t>(i);
        b.transpose_band_idx = static_cast<std::uint8_t>(i);
        if (i < tcount) {
            std::uint16_t t = tbands[i + 1];
            // Swapping the two bytes exchanges the descriptor's directions, so a band of the
            // transposed word can be looked up among the bands of this one. If no band matches,
            // the index stays the band's own.
            std::uint16_t swapped = static_cast<std::uint16_t>((t >> 8) | (t << 8));
            for (int k = 0; k < count; k++)
                if (bands[k + 1] == swapped)
                    b.transpose_band_idx = static_cast<std::uint8_t>(k);
        }
    }
    // Each nonzero two-bit field above the lowest pair stands for one further split, so this is
    // the number of inner nodes to reserve. Both vectors get their final size before build_branch
    // takes pointers to their elements; resizing them later would leave those pointers dangling.
    int num_intermediate = 0;
    for (int shift = 2; shift <= 30; shift += 2)
        if ((word >> shift) & 3)
            num_intermediate++;
    intermediate_nodes.assign(static_cast<size_t>(num_intermediate), ord_dwt_node_state());

    const ord_component_info* ci = tile_comp->comp_info;
    // The component's depths are cumulative, so the difference to this resolution's own depth
    // tells whether this level splits in that direction. It can only be 0 or 1, and the word's
    // lowest two bits must agree.
    split_x = ci->hor_depth[dwt_level] - hor_depth;
    split_y = ci->vert_depth[dwt_level] - vert_depth;
    if (split_x < 0 || split_x > 1 || split_y < 0 || split_y > 1 || (word & 3) != split_x + 2 * split_y) {
        orr_error e("Orrery Core Error:\n");
        e << "Invalid downsampling factor structure; codestream appears to be seriously corrupted.";
    }
    std::vector<bool> hpath, vpath;
    set_node_gains(&node, split_x, split_y, hpath, vpath, kernels);

    size_t next_node = 0, next_band = 0;
    int sub_word = word >> 2;
    // Bit 0 of j means high-pass horizontally, bit 1 vertically. Ten-bit fields are present only
    // for branches that exist, hence the shift happens after the skip. Word 7 splits both ways (3)
    // and splits branch 1 again horizontally (field 1), giving four leaves and one inner node.
    // Child 0 is not set here.
    for (int j = 1; j <= 3; j++) {
        if (((j & 1) && !split_x) || ((j & 2) && !split_y))
            continue;
        build_branch(&node, j, split_x, split_y, sub_word & 0x3FF, 0, j, hpath, vpath, kernels, next_node, next_band);
        sub_word >>= 10;
    }
}

void ord_resolution_state::build_branch(ord_dwt_node_state* parent, int code, int psx, int psy, int sub_word, int depth,
    int orientation, std::vector<bool>& hpath, std::vector<bool>& vpath, orr_kernels& kernels, size_t& next_node,
    size_t& next_band)
{
    int sx = sub_word & 1, sy = (sub_word >> 1) & 1;
    bool split = (sx || sy) && depth < 2;
    ord_dwt_node_state* n;
    if (split) {
        // With no reserved inner node left, the branch becomes a leaf instead of running past the
        // vector.
        if (next_node >= intermediate_nodes.size())
            split = false;
    }
    if (split) {
        n = &intermediate_nodes[next_node++];
    } else {
        if (next_band >= subbands.size()) {
            orr_error e("Orrery Core Error:\n");
            e << "Invalid downsampling factor structure; codestream appears to be seriously corrupted.";
        }
        // Leaves take subband records in visiting order, while descriptors were stored by index
        // beforehand. Changing the order of the recursion would pair leaves with the wrong
        // descriptors.
        n = &subbands[next_band++];
    }
    n->parent = parent;
    n->resolution = this;
    n->is_leaf = !split;
    n->branch_x = psx ? static_cast<std::uint8_t>(code & 1) : ORD_BRANCH_NONE;
    n->branch_y = psy ? static_cast<std::uint8_t>((code >> 1) & 1) : ORD_BRANCH_NONE;
    parent->children[code] = n;
    size_t hmark = hpath.size(), vmark = vpath.size();
    if (psx) {
        // A second high-pass branch in the same direction rules out flipping for the whole
        // resolution. The search must come before this node's own flag is pushed.
        if (n->branch_x == ORD_BRANCH_HIGH && std::find(hpath.begin(), hpath.end(), true) != hpath.end())
            can_flip = false;
        hpath.push_back(n->branch_x == ORD_BRANCH_HIGH);
    }
    if (psy) {
        if (n->branch_y == ORD_BRANCH_HIGH && std::find(vpath.begin(), vpath.end(), true) != vpath.end())
            can_flip = false;
        vpath.push_back(n->branch_y == ORD_BRANCH_HIGH);
    }
    n->dims = child_dims(parent->dims, n->branch_x, n->branch_y);
    if (split) {
        set_node_gains(n, sx, sy, hpath, vpath, kernels);
        int child_field = 0;
        for (int c = 0; c < 4; c++) {
            if (((c & 1) && !sx) || ((c & 2) && !sy))
                continue;
            // Child fields are packed like the outer ones: with only a horizontal split, children
            // 0 and 1 use bits 2-3 and 4-5. From depth 1 on the children get 0, which makes them
            // leaves.
            int child_word = (depth < 1) ? (sub_word >> (2 + 2 * child_field)) & 3 : 0;
            child_field++;
            build_branch(n, c, sx, sy, child_word, depth + 1, orientation, hpath, vpath, kernels, next_node, next_band);
            ord_dwt_node_state* child = n->children[c];
            n->num_descendant_leaves = static_cast<std::uint16_t>(
                n->num_descendant_leaves + (child->is_leaf ? 1 : child->num_descendant_leaves));
            n->num_descendant_nodes = static_cast<std::uint16_t>(
                n->num_descendant_nodes + (child->is_leaf ? 0 : 1 + child->num_descendant_nodes));
        }
    } else {
        // A leaf keeps the number of the first-level branch it descends from, however often that
        // branch was split.
        n->orientation = static_cast<std::uint8_t>(orientation);
    }
    // The root is not built by this function, so its counts are gathered here as each first-level
    // branch completes.
    if (parent == &node) {
        node.num_descendant_leaves
            = static_cast<std::uint16_t>(node.num_descendant_leaves + (n->is_leaf ? 1 : n->num_descendant_leaves));
        node.num_descendant_nodes
            = static_cast<std::uint16_t>(node.num_descendant_nodes + (n->is_leaf ? 0 : 1 + n->num_descendant_nodes));
    }
    // The paths are shared by the whole recursion; cutting them back to their entry length gives
    // the next sibling its parent's path.
    hpath.resize(hmark);
    vpath.resize(vmark);
}

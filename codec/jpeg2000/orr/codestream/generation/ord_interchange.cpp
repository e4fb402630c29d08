// Interchange code-streams: made from a parameter tree alone, with neither a
// compressed source nor a target. Their tiles keep their structures
// (persistent), and their precincts are reached one by one through
// `orr_resolution::open_precinct`, their code-blocks written and their
// packets generated on demand.
#include <algorithm>
#include <memory>

#include "orr/codestream/ord_codestream_state.h"
#include "orr/codestream/packets/ord_precinct_state.h"
#include "orr/codestream/tiles/ord_tile_state.h"
#include "orr/codestream/tiles/ord_tile_structure.h"
#include "orr/codestream/packets/orr_code_block.h"
#include "orr/codestream/orr_codestream.h"
#include "orr/codestream/packets/orr_precinct.h"
#include "orr/codestream/tiles/orr_tile.h"
#include "orr/orr_output.h"
#include "orr/params/ord_param_report.h"
#include "orr/params/siz_params.h"

namespace {

// Packets generated only for the state they leave behind.
class ord_dummy_target : public orr_output {
public:
    ~ord_dummy_target() override = default;

protected:
    // Rewinds to the start of the buffer without passing its bytes on, so whatever is written here
    // is discarded.
    void flush_buf() override { next_buf_ = buffer_; }
};

// The real range of block indices `real` as the caller sees it.
orr_dims apparent_blocks(const ord_codestream_state* cs, orr_dims d)
{
    // The swap comes before the flips, so `vflip` and `hflip` act on the caller's axes, not the
    // stored ones.
    if (cs->transpose) {
        std::swap(d.pos.y, d.pos.x);
        std::swap(d.size.y, d.size.x);
    }
    // A flip negates the indices, so the range's last index becomes its first. With pos 2 and size
    // 3, the indices 2..4 turn into -4..-2 and the new pos is -(2 + 3 - 1) = -4. Block indices
    // seen by the caller can therefore be negative.
    if (cs->vflip)
        d.pos.y = -(d.pos.y + d.size.y - 1);
    if (cs->hflip)
        d.pos.x = -(d.pos.x + d.size.x - 1);
    return d;
}

// Matches on the identity of the subband state rather than on a position in `bands`. Null means
// that the resolution has no such subband or that the precinct holds no entry for it. The result
// points into `p->bands`.
const ord_precinct_band* precinct_band(const ord_precinct_state* p, int band)
{
    orr_subband sb = orr_resolution(p->resolution).access_subband(band);
    if (!sb.exists())
        return nullptr;
    for (const ord_precinct_band& b : p->bands)
        if (b.subband == sb.get_state())
            return &b;
    return nullptr;
}

} // namespace

void ord_codestream_state::create_interchange(orr_params* siz_root)
{
    // All three flags are in place before the parameters are adopted. `interchange` is what
    // `open_precinct` later tests.
    writing = true;
    interchange = true;
    persistent = true;
    adopt_parameters(siz_root);
}

void orr_codestream::create(siz_params* siz, orr_thread_env*)
{
    // Only a failed allocation is turned into a report here; other exceptions pass through to the
    // caller.
    try {
        state_ = new ord_codestream_state;
        state_->create_interchange(siz);
    } catch (const std::bad_alloc&) {
        orr_report_allocation_failure("code-stream", "not enough memory to set up an interchange code-stream");
    }
}

// Turns the caller's index into a real one, then into one relative to the resolution's first
// precinct, which selects the slot. Opening a precinct that is still open gives another handle on
// the same state.
orr_precinct orr_resolution::open_precinct(orr_coords precinct_idx)
{
    ord_resolution_state* res = state_;
    ord_codestream_state* cs = res->codestream;
    if (!cs->interchange)
        ord_core_error("Calls to `orr_resolution::open_precinct' are permitted only with interchange codestream "
                       "objects (i.e., those which have neither a compressed data source nor a compressed data "
                       "target).");
    orr_coords real = cs->point_from_apparent(precinct_idx);
    orr_coords rel(real.y - res->precinct_indices.pos.y, real.x - res->precinct_indices.pos.x);
    if (rel.y < 0 || rel.x < 0 || rel.y >= res->precinct_indices.size.y || rel.x >= res->precinct_indices.size.x)
        ord_core_error("Attempting to open a precinct whose index lies outside the resolution's precincts.");
    // Slots run row by row: with 5 precincts across, rel (2, 3) is slot 2 * 5 + 3 = 13. The cast
    // makes the product 64-bit, so large precinct counts do not overflow an int.
    std::uint64_t* slot = res->precinct_slots.at(static_cast<std::int64_t>(rel.y) * res->precinct_indices.size.x + rel.x);
    // The value 3 marks a closed precinct. It is tested before the slot is decoded, so that a
    // closed precinct is not created a second time below.
    if (*slot == 3)
        ord_core_error("Attempting to open a precinct which has already been closed.");
    ord_precinct_state* p = ord_precinct_state::of_slot(*slot);
    if (p == nullptr)
        p = ord_precinct_state::create(slot, res, rel);
    return orr_precinct(p);
}

// Gives the range in the caller's orientation, the same one `open_block` expects. On false,
// `indices` is left untouched.
bool orr_precinct::get_valid_blocks(int band, orr_dims& indices) const
{
    const ord_precinct_band* b = precinct_band(state_, band);
    if (!b || b->block_indices.size.y <= 0 || b->block_indices.size.x <= 0)
        return false;
    indices = apparent_blocks(state_->resolution->codestream, b->block_indices);
    return true;
}

orr_code_block* orr_precinct::open_block(int band, orr_coords block_idx, orr_thread_env* env)
{
    orr_dims blocks;
    // `blocks` is filled only when the first test succeeds, so the range tests have to follow it.
    // The upper ends are exclusive.
    if (!get_valid_blocks(band, blocks) || block_idx.y < blocks.pos.y || block_idx.x < blocks.pos.x
        || block_idx.y >= blocks.pos.y + blocks.size.y || block_idx.x >= blocks.pos.x + blocks.size.x)
        ord_core_error("Attempting to open a code-block which does not belong to the precinct through which it is "
                       "being opened.");
    return orr_resolution(state_->resolution).access_subband(band).open_block(block_idx, nullptr, env);
}

void orr_precinct::close_block(orr_code_block* block, orr_thread_env* env)
{
    if (block == nullptr || block->precinct != state_)
        ord_core_error("Attempting to close a code-block through a precinct other than the one it was opened from.");
    for (const ord_precinct_band& b : state_->bands) {
        // The band is recognised by its address, so the elements of `bands` must stay where they
        // are while a block is open.
        if (block->precinct_band == &b) {
            orr_subband(b.subband).close_block(block, env);
            return;
        }
    }
    ord_core_error("Attempting to close a code-block through a precinct other than the one it was opened from.");
}

bool orr_precinct::all_blocks_written() const
{
    return state_->blocks_remaining <= 0;
}

std::int64_t orr_precinct::get_unique_id() const
{
    return state_->unique_id();
}

namespace {

// `num_layers` is an end, not a count: first 2 and num 5 mean layers 2, 3 and 4. Equal values pass
// and select no layer.
void check_layers(const ord_precinct_state* p, int first_layer, int num_layers)
{
    const ord_tile_state* tile = p->resolution->tile_comp->tile;
    if (first_layer < 0 || first_layer > num_layers || num_layers > tile->num_layers)
        ord_core_error("Packets can be generated only for layers 0 up to the tile's number of quality layers, ",
            tile->num_layers, ".");
    if (p->blocks_remaining > 0)
        ord_core_error("You may not currently flush compressed code-stream data without completing the compression "
                       "of all code-blocks in all precincts of all tiles.");
}

} // namespace

bool orr_precinct::size_packets(int num_layers, const std::uint16_t* thresholds, std::int64_t* packet_bytes)
{
    // Unwritten blocks are an ordinary "not yet" here, answered before `check_layers` would raise
    // them as an error.
    if (state_->blocks_remaining > 0)
        return false;
    check_layers(state_, 0, num_layers);
    // Once that many packets have been written nothing is simulated, and `packet_bytes` keeps what
    // the caller had in it.
    if (state_->num_packets_written < num_layers)
        state_->simulate_packets(num_layers, thresholds, packet_bytes);
    return true;
}

// Continues from the first packet not yet written, so layers delivered earlier are not repeated
// unless `restart` comes first. `thresholds` is indexed by absolute layer, and the result counts
// only bytes sent to `out`.
std::int64_t orr_precinct::get_packets(
    int first_layer, int num_layers, const std::uint16_t* thresholds, orr_output* out)
{
    check_layers(state_, first_layer, num_layers);
    ord_dummy_target skipped;
    std::int64_t bytes = 0;
    while (state_->num_packets_written < num_layers) {
        const int layer = state_->num_packets_written;
        // Packets are generated in layer order, so layers before `first_layer` must still be run
        // through. From a fresh start with first 1 and num 3, layer 0 goes to `skipped`, and
        // layers 1 and 2 go to `out`. With a null `out` everything is skipped and the result is 0.
        orr_output* to = (layer < first_layer || out == nullptr) ? &skipped : out;
        const std::int64_t n = state_->write_packet(thresholds[layer], false, to, nullptr);
        if (to == out)
            bytes += n;
    }
    return bytes;
}

void orr_precinct::restart()
{
    const ord_codestream_state* cs = state_->resolution->codestream;
    // Refuses while the code-stream's open block belongs to this precinct; a block open in another
    // precinct does not matter.
    if (cs->block && cs->block->precinct == state_)
        ord_core_error("A precinct's packet generation may be restarted only while none of its code-blocks is open.");
    state_->prepare_for_writing();
}

// Closing twice through the same handle does nothing the second time. Other handles on this
// precinct are not cleared.
void orr_precinct::close()
{
    if (state_ != nullptr)
        state_->close_slot();
    state_ = nullptr;
}

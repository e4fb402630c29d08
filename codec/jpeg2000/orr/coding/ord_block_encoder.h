#pragma once
// The EBCOT code-block encoder: the twin of the block decoder. It codes the
// quantised samples of a record (same sample words as the decoder leaves:
// sign in bit 31, the top magnitude plane at bit 30) into cleanup,
// significance propagation and refinement passes over the MQ encoder or raw
// bits, terminates the segments as the mode switches require, measures each
// pass's distortion reduction and gives the passes their lengths and
// rate-distortion slopes. It may stop coding early when further passes would
// fall below the slope threshold.
//
// The object has no state of its own.

#include <cstdint>
#include <memory>

#include "orr/coding/orr_block_encoder_base.h"

// Distortion reduction tables, in units of 2^-16 of the squared bit-plane
// step. Significance: indexed by the five magnitude bits below the plane that
// became significant. Refinement: by the refined bit and the five below it.
// The lossless entries serve the last plane of a reversible block.
extern std::int32_t ord_sig_distortion_lossy[32];
extern std::int32_t ord_sig_distortion_lossless[32];
extern std::int32_t ord_ref_distortion_lossy[64];
extern std::int32_t ord_ref_distortion_lossless[64];

void ord_init_significance_distortion_tables();
void ord_init_refinement_distortion_tables();

class ord_block_encoder : public orr_block_encoder_base {
public:
    // Builds the codec's tables on first use.
    ord_block_encoder();
    static std::unique_ptr<orr_block_encoder_base> create();
    void encode(orr_code_block* block, bool reversible, double weight, int slope_threshold) override;
};

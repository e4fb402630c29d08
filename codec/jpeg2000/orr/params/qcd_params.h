#pragma once
// Quantisation of the main header, a tile, a component or a tile-component
// (QCD and QCC marker segments).

#include "orr/params/orr_params.h"

class qcd_params : public orr_params {
public:
    qcd_params();
    orr_params* make_object() override { return new qcd_params; }
    bool accepts_marker_segment(std::uint16_t code, int num_bytes, const std::uint8_t* bytes, int& idx) override;
    bool parse_marker_segment(std::uint16_t code, int num_bytes, const std::uint8_t* bytes, int tpart_idx) override;
    int generate_marker_segment(orr_output* out, orr_params* last_marked, int tpart_idx) override;
    void copy_with_transforms(orr_params* source, int skip_components, int discard_levels, bool transpose, bool vflip,
                              bool hflip) override;
    // For writing, completes guard bits, style and every subband's range or
    // step size of the tile-component; after reading there is nothing to do.
    void finalize(bool after_reading = false) override;

    // Default quantisation for code-stream generation, from how much each
    // subband's synthesis waveform amplifies the signal under the kernel
    // (`Ckernels`, or the ATK kernel `atk` when given) and the decomposition
    // (`Cdecomp`) of `cod`. Bands are numbered as in the QCD segment.
    //
    // Range bits of every band (`Qabs_ranges`) for reversible coding;
    // `precision` is the nominal bit depth, `guard_bits` the `Qguard` value.
    static void derive_abs_ranges(orr_params* qcd, orr_params* cod, orr_params* atk, int levels, int num_bands,
                                  int precision, int guard_bits);
    // Absolute step sizes (`Qabs_steps`) for irreversible coding from the
    // base step `Qstep`; with `derived` only band 0 is written.
    static void derive_abs_steps(orr_params* qcd, orr_params* cod, orr_params* atk, int levels, int num_bands,
                                 float base_step, bool derived);
};

#pragma once
// Coding style of the main header, a tile, a component or a tile-component
// (COD and COC marker segments): precincts, progression, layers, transforms,
// decomposition structure, code-blocks and block-coder modes.

#include <cstdint>

#include "orr/params/orr_params.h"

class cod_params : public orr_params {
public:
    cod_params();
    orr_params* make_object() override { return new cod_params; }
    bool accepts_marker_segment(std::uint16_t code, int num_bytes, const std::uint8_t* bytes, int& idx) override;
    bool parse_marker_segment(std::uint16_t code, int num_bytes, const std::uint8_t* bytes, int tpart_idx) override;
    int generate_marker_segment(orr_output* out, orr_params* last_marked, int tpart_idx) override;
    void copy_with_transforms(orr_params* source, int skip_components, int discard_levels, bool transpose, bool vflip,
                              bool hflip) override;
    int parse_custom_field(const char* text, const char* name, int field, int& value) override;
    void textualize_custom_field(orr_message& msg, const char* name, int field, int value) override;
    void finalize(bool after_reading = false) override;

    // Subband descriptors of one decomposition-structure word, LL first: bits
    // 0-1 the number of horizontal splits on the band's path, bits 2-7 the
    // horizontal index, bits 8-9 and 10-15 the same vertically. Fills up to 49
    // descriptors and returns their number.
    static int expand_decomp_bands(int decomp, std::uint16_t descriptors[]);
    // The word for transposed geometry.
    static int transpose_decomp(int decomp);
    // Whether Part-2 extrapolation can repeat the word for all further levels.
    static bool is_terminal_decomp(int decomp);

    // Finalisation of Part-2 decomposition styles; `dfs` or `ads` may be null.
    void derive_decomp(orr_params* dfs, orr_params* ads);
    void sync_dfs_with_decomp(int dfs_idx);
    void sync_ads_with_decomp(int ads_idx);

private:
    void read_segment(std::uint16_t code, const std::uint8_t* bp, const std::uint8_t* end, bool& refused);
    void finalize_kernels();
    // Writing: defaults of the attributes every COD/COC carries, the kernel
    // where nothing names one, and the checks of the completed values.
    void set_writing_defaults(int profile);
    // Writing: the table index for a structure only DFS (ADS) tables can
    // signal: a table of the same structure, else the next free index with
    // a new table.
    int next_dfs_index();
    int next_ads_index();
    void set_kernel_defaults();
    void finalize_for_writing(int profile);
    int mct_kinds(int t);
    // Digital cinema and broadcast profiles: what they allow the coding.
    void check_profile(int profile);
};

#pragma once
// The palette ("pclr") of one code-stream: up to 255 lookup tables of up to
// 1024 entries. Every entry is stored left-justified in 32 bits (the sample's
// most significant bit in bit 31); unsigned tables are then moved down by 2^31
// so that they are centred on zero, signed tables keep their two's-complement
// value.

#include <cstdint>
#include <vector>

class jp2_input_box;
class jp2_output_box;

struct j2_palette {
    bool initialized = false;
    int num_luts = 0;
    int num_entries = 0;
    // One per table: +n unsigned, -n signed; magnitude at most 32 once read.
    std::vector<int> bit_depths;
    std::vector<std::vector<std::int32_t>> luts;

    // Checks a palette with tables.
    void finalize();
    // Copies every table into this empty palette.
    void copy(const j2_palette* src);

    // Writer side: `num_luts` tables of `num_entries` entries, depths to be
    // set with the tables.
    void init(int num_luts, int num_entries);
    // Same tables with the same depths and entries.
    bool compare(const j2_palette* other) const;
    // Writes "pclr" into `super_box` when there are tables.
    void save_box(jp2_output_box* super_box);
};

// A handle on a `j2_palette` state owned elsewhere; an empty handle answers
// every query with 0 or false.
class jp2_palette {
public:
    jp2_palette(j2_palette* state = nullptr) : state_(state) {}
    bool exists() const { return state_ != nullptr; }

    // Parses an open "pclr" box and closes it.
    void read_pclr_box(jp2_input_box& box);

    int get_num_luts() const;
    int get_num_entries() const;
    int get_bit_depth(int lut_idx) const;
    bool get_signed(int lut_idx) const;
    // Table `lut_idx` as values within -0.5 to 0.5 (entry times 2^-32), or as
    // 16-bit fixed point with 13 fraction bits; false for a table out of range.
    bool get_lut(int lut_idx, float lut[]) const;
    bool get_lut(int lut_idx, std::int16_t lut[]) const;

    // Writer side.
    void init(int num_luts, int num_entries);
    void copy(jp2_palette src);
    // Table `lut_idx` from one value per entry of `bit_depth` bits; false for
    // an empty handle, a table out of range or a depth outside 1 to 32.
    bool set_table(int lut_idx, const std::int32_t* values, int bit_depth, bool is_signed);
    j2_palette* get_state() const { return state_; }

private:
    j2_palette* state_;
};

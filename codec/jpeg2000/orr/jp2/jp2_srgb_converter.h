#pragma once
// Turns decoded sample lines of a JP2 colour description into sRGB (or a
// wider-range sRGB-like encoding) for display. Built from one colour
// description, it converts one line each of one, three or four channels at a
// time, in place.
//
// Samples are 16-bit fixed point with 13 fraction bits (-4096 .. 4095 for
// -0.5 .. just below 0.5), the codec's 16-bit irreversible line form. A
// conversion runs in up to three stages: a first stage that turns the
// channels into gamma-encoded RGB (a matrix with offsets, or the codec's own
// inverse YCbCr transform), a tone stage that linearises them through tables,
// applies a matrix to linear sRGB and encodes the result, and for four
// channels the black (K) channel.

#include <cstdint>
#include <vector>

#include "orr/jp2/jp2_colour.h"

class orr_sample_line;

// The chromatic adaptation from the D50 white of the profile connection
// space to the D65 white of sRGB, by the Bradford cone response (the
// adaptation that ICC profiles make their D65 colorants D50 with), as a
// row-major 3x3 matrix on XYZ.
void ord_d50_to_d65_adaptation(double out[9]);

class jp2_srgb_converter {
public:
    jp2_srgb_converter() = default;
    jp2_srgb_converter(const jp2_srgb_converter&) = delete;
    jp2_srgb_converter& operator=(const jp2_srgb_converter&) = delete;

    // Drops any previous state and builds one for `colour`: tables of 14-bit
    // precision with `wide_gamut`, else 13; `prefer_fast` takes a simpler
    // conversion where one exists (marking the result approximate). False,
    // and no state, when the description cannot be converted.
    bool init(jp2_colour colour, bool wide_gamut = false, bool prefer_fast = false);
    void clear();
    // A simpler conversion was taken than the description asks for.
    bool is_approximate() const { return channels_ != 0 && approximate_; }

    // Converts `width` samples (-1: the line's own width; never more than it
    // holds) in place. One line for the one-channel spaces; three, or four
    // with a black channel, for the others. False, leaving the lines as they
    // were, when the state does not take that many lines or a line is not in
    // a form the conversion handles.
    bool convert(orr_sample_line& line, int width = -1) const;
    bool convert(orr_sample_line& line0, orr_sample_line& line1, orr_sample_line& line2, int width = -1) const;
    bool convert(orr_sample_line& line0, orr_sample_line& line1, orr_sample_line& line2, orr_sample_line& line3,
                 int width = -1) const;

private:
    bool setup(const j2_colour& c, bool prefer_fast);
    bool setup_icc(const j2_icc_profile& profile);
    void set_first_matrix(const double m[9], const double offsets[3]);
    // The tone stage of a source with gamma `gamma`, beta `beta` and the RGB
    // to XYZ matrix `to_xyz` (whose white is D65 unless `adapt_d50`).
    void set_tone_stage(double gamma, double beta, const double to_xyz[9], bool adapt_d50);
    // Installs linear tables and the matrix from linear source RGB to XYZ
    // (D65 unless `adapt_d50`); tables become encoded ones when the matrix to
    // sRGB is near identity.
    void set_linear_stage(std::vector<double> (&linear)[3], const double to_xyz[9], bool adapt_d50);
    void convert3(std::int16_t* c0, std::int16_t* c1, std::int16_t* c2, int n) const;

    bool wide_gamut_ = false;
    int lut_bits_ = 13;
    int channels_ = 0;
    bool approximate_ = false;
    bool skip_first_stage_ = true;
    bool use_standard_ict_ = false;
    bool black_channel_ = false;
    float first_offsets_[3] = {};
    std::int32_t first_ioffsets_[3] = {};
    float first_matrix_[9] = {};
    std::int32_t first_imatrix_[9] = {};
    bool no_curves_ = true;
    // One table per channel; channels that share a curve share a table.
    std::vector<std::int16_t> linearising_[3];
    int table_of_channel_[3] = {0, 1, 2};
    bool matrix_is_identity_ = true;
    float second_matrix_[9] = {};
    std::int32_t second_imatrix_[9] = {};
    std::vector<std::int16_t> output_table_;
    // Empty for a one-channel space that needs no conversion.
    std::vector<std::int16_t> one_channel_table_;
    bool one_channel_bilevel_ = false;
};

// Offsets and weights that take Y, Cb, Cr samples to R, G, B:
//   R = y_weight (Y + offsets[0]) + cr_to_r (Cr + offsets[2])
//   G = y_weight (Y + offsets[0]) + cb_to_g (Cb + offsets[1]) + cr_to_g (Cr + offsets[2])
//   B = y_weight (Y + offsets[0]) + cb_to_b (Cb + offsets[1])
// for applications that bring their own YCbCr conversion (video-range
// sources, say); the converter above does not use it.
struct jp2_ycc_to_rgb {
    float offsets[3] = {};
    float y_weight = 1.0f;
    float cr_to_r = 0.0f;
    float cb_to_g = 0.0f;
    float cr_to_g = 0.0f;
    float cb_to_b = 0.0f;
};

// Fill `record` for the BT.601 or SMPTE 240M coefficients: `offset` is added
// to luma, every weight is multiplied by `scale` and by the gain of the
// channel it applies to.
void jp2_setup_ycc_bt601(jp2_ycc_to_rgb& record, float offset, float scale, float y_gain, float cb_gain,
                         float cr_gain);
void jp2_setup_ycc_smpte240m(jp2_ycc_to_rgb& record, float offset, float scale, float y_gain, float cb_gain,
                             float cr_gain);

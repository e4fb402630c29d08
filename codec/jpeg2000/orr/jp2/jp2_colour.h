#pragma once
// How the colour channels of a JP2 image or JPX compositing layer are to be
// interpreted: an enumerated colour space (with extra parameters for CIE Lab
// and Jab), an embedded ICC profile, or a vendor-specific description. Filled
// from the box that ISO/IEC 15444-1 names the Colour Specification box
// ("colr"); a header may hold several, kept in file order in an
// `ord_colour_list`.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class jp2_family_src;
class jp2_input_box;
class jp2_output_box;
struct j2_channels;

// Colour-space codes: the EnumCS values of the standard, plus 100 (restricted
// ICC profile, one colour), 101 (restricted ICC profile, three colours), 102
// (any ICC profile) and 200 (vendor colour description).
constexpr int JP2_CIELab_SPACE = 14;
constexpr int JP2_CIEJab_SPACE = 19;

// One embedded ICC profile and what its header and tag table tell.
struct j2_icc_profile {
    std::vector<std::uint8_t> bytes; // the whole profile
    int num_colours = 0;
    int num_tags = 0;
    bool pcs_is_xyz = false;
    bool uses_input_device = false;
    bool uses_display_device = false;
    bool uses_output_device = false;
    // An input profile lacks a tone curve or a colorant that the restricted
    // (matrix and curves) model needs.
    bool needs_full_icc = false;
    // Byte positions inside the profile of each colour's curve point count
    // and each primary's XYZ number; 0 when absent.
    std::int32_t trc_offsets[3] = {0, 0, 0};
    std::int32_t colorant_offsets[3] = {0, 0, 0};
};

struct j2_colour {
    bool initialized = false;
    // Why the box read into this description was passed over (a method not
    // known here, a body that is no ICC profile, an enumerated space cut
    // short); empty otherwise. Said once, as a warning, when a later box takes
    // its place or a usable one precedes it (`warn_passed_over`); when no box
    // describes the image it is the one reason the file is refused.
    std::string passed_over;
    int space = 0;
    int num_colours = 0;
    int precision[3] = {-1, -1, -1};
    // Shared by the copies of a description (a compositing layer takes the
    // header's), never changed once made.
    std::shared_ptr<const j2_icc_profile> icc_profile;
    std::uint8_t vendor_uuid[16] = {};
    std::shared_ptr<const std::vector<std::uint8_t>> vendor_buf;
    // Lab: RL, RA, RB and OL, OA, OB; Jab: RJ, RA, RB and OJ, OA, OB.
    int range[3] = {-1, -1, -1};
    int offset[3] = {0, 0, 0};
    std::uint32_t illuminant = 0;
    std::uint16_t temperature = 0;
    int precedence = 0;
    std::uint8_t approx = 0;

    // Completes the description against the channel definitions of the same
    // header (or none).
    void finalize(const j2_channels* channels);
    // The warning of a description passed over that another one replaces;
    // given once.
    void warn_passed_over();
    // Replaces this description with a copy of `src`,
    // sharing its profile or vendor data.
    void copy(const j2_colour* src);

    // Same description: space, colour count and the parameters, profile or
    // vendor data that go with it.
    bool compare(const j2_colour* other) const;
    // Writes this description as "colr" into
    // `super_box`.
    void save_box(jp2_output_box* super_box);
};

// The colour descriptions of one header in file order. A header may repeat
// "colr" boxes without bound, so adding one and reaching the n-th cost the
// same however many there are; each description keeps its address while the
// list grows, as the handles given out point at it.
class ord_colour_list {
public:
    int size() const { return static_cast<int>(items_.size()); }
    bool empty() const { return items_.empty(); }
    // The n-th description, or null out of range.
    j2_colour* get(int n) const;
    // A fresh description at the end.
    j2_colour* add();
    // The description a "colr" box being read fills: a fresh one, unless the
    // last was left unread (a space not known here, or one passed over for
    // its size), which then gives its place to this one.
    j2_colour* add_for_reading();
    // Reads one open "colr" box into `add_for_reading()` and closes it. What
    // it keeps is booked in the box's source; past the source's limit it is
    // passed over, unless the list has no usable description yet.
    void read_colr_box(jp2_input_box& box);
    // Copies of the descriptions of `src` appended, in order, each booked in
    // `account` (when given): past its limit the rest are passed over, but
    // never the first.
    void copy_from(const ord_colour_list& src, jp2_family_src* account = nullptr);
    // Removes the last description (one that was passed over unread), with
    // its warning: the descriptions before it describe the image.
    void drop_last();

private:
    std::vector<std::unique_ptr<j2_colour>> items_;
    bool has_usable_ = false;
};

// A handle on a `j2_colour` state owned elsewhere; an empty handle answers
// every query with 0, false or null.
class jp2_colour {
public:
    jp2_colour(j2_colour* state = nullptr) : state_(state) {}
    bool exists() const { return state_ != nullptr; }

    // Parses one open "colr" box and closes it. An enumerated space outside
    // the known ones leaves the state uninitialised, and so, with a warning,
    // does a method not known here or an ICC method whose body is no
    // profile: a later box may describe the image. What the description
    // keeps is booked in the box's source; past its limit the box is passed
    // over (one warning for the source), unless `needed` (the header has no
    // usable description yet), when it is kept and booked beyond the limit.
    void read_colr_box(jp2_input_box& box, bool needed = false);
    // Parses a profile held in memory into `profile` (which keeps the first
    // bytes the profile's header gives). A well-formed profile whose tone
    // curves or colorants cannot be used is an error, or with
    // `pass_over_unusable` a warning: the profile is kept for its colours
    // only and marked as needing full ICC support.
    static void read_icc_profile(j2_icc_profile& profile, std::vector<std::uint8_t> bytes,
                                 bool pass_over_unusable = false);
    // As `read_icc_profile`, but a body that is no profile gives the reason
    // instead of an error (null when the profile was read).
    static const char* try_read_icc_profile(j2_icc_profile& profile, std::vector<std::uint8_t> bytes,
                                            bool pass_over_unusable = false);

    bool is_initialized() const { return state_ && state_->initialized; }
    int get_space() const { return state_ ? state_->space : 0; }
    int get_num_colours() const { return state_ ? state_->num_colours : 0; }
    int get_precedence() const { return state_ ? state_->precedence : 0; }
    int get_approximation_level() const { return state_ ? state_->approx : 0; }
    // The profile's bytes and length, or null.
    const std::uint8_t* get_icc_profile(int* num_bytes = nullptr) const;
    // Copies up to `buffer_size` profile bytes; the profile's full length.
    int get_icc_profile(std::uint8_t* buffer, int buffer_size) const;
    // Lab parameters, only for the CIE Lab space.
    bool get_lab_params(int range[3], int offset[3], int precision[3], std::uint32_t& illuminant,
                        std::uint16_t& temperature) const;
    // Jab parameters, only for the CIE Jab space.
    bool get_jab_params(int range[3], int offset[3], int precision[3]) const;
    // The vendor identifier and data, only for a vendor description.
    bool get_vendor_uuid(std::uint8_t uuid[16]) const;
    const std::uint8_t* get_vendor_data(int* num_bytes) const;
    // Whether the Lab or Jab parameters are the defaults for the precisions
    // (false unless every precision is at least 1).
    bool check_cie_default() const;
    // The spaces a plain JP2 file may hold: sRGB, greyscale, sYCC and the
    // restricted ICC profiles.
    bool is_jp2_space() const;
    bool is_luma_chroma_space() const;

    // Writer side; each form may initialise a description only once.
    void init(int space);
    // CIE Lab or Jab with their parameters (-1: the defaults for the
    // precisions found when the header is written).
    void init(int space, int range0, int offset0, int precision0, int range1, int offset1, int precision1,
              int range2, int offset2, int precision2, std::uint32_t illuminant = 0x00443530,
              std::uint16_t temperature = 5000);
    // An ICC profile of `num_bytes` bytes (the profile's own size field
    // must fit within them).
    void init(const std::uint8_t* icc_profile, int num_bytes);
    void init(const std::uint8_t uuid[16], int data_bytes, const std::uint8_t* data);
    // A monochrome input profile with a tone curve of `num_points` points
    // (gamma 1: none; beta 0: a pure gamma).
    void init(double gamma, double beta = 0.0, int num_points = 100);
    // An RGB input profile from the chromaticities of the primaries and one
    // tone curve; the white is D50 when `reference_is_d50`, else D65 adapted
    // to D50.
    void init(const double xy_red[2], const double xy_green[2], const double xy_blue[2], double gamma,
              double beta = 0.0, int num_points = 100, bool reference_is_d50 = false);
    void copy(jp2_colour src);
    j2_colour* get_state() const { return state_; }

private:
    void check_uninitialized() const;
    void take_profile(std::vector<std::uint8_t> bytes);

    j2_colour* state_;
};

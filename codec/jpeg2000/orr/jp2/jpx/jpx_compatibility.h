#pragma once
// What the file-type ("ftyp") and reader-requirements ("rreq") boxes of a
// JP2-family file say about the readers it needs.

#include <cstdint>
#include <vector>

struct jpx_compatibility_state {
    // The brand is "jp2 ", or no JPX brand is listed: read by the JP2 rules.
    bool plain_jp2 = false;
    bool jp2_compatible = false;
    bool jpx_baseline = false;
    bool have_rreq = false;
    // Mask byte i sits in word i/4 at bit 24 - 8 (i mod 4).
    std::uint32_t fully_understand[8] = {};
    std::uint32_t decode_completely[8] = {};
    struct standard_feature {
        std::uint16_t feature = 0;
        bool supported = false;
        std::uint32_t mask[8] = {};
    };
    struct vendor_feature {
        std::uint8_t uuid[16] = {};
        bool supported = false;
        std::uint32_t mask[8] = {};
    };
    std::vector<standard_feature> standard_features;
    std::vector<vendor_feature> vendor_features;
};

struct jpx_compatibility_record;

// A handle on the compatibility record of an open `jpx_source`, or of a
// `jpx_target` (whose handle may also add requirements); a null handle
// answers false.
class jpx_compatibility {
public:
    jpx_compatibility(const jpx_compatibility_state* state = nullptr) : state_(state) {}
    explicit jpx_compatibility(jpx_compatibility_record* record);
    bool exists() const { return state_ != nullptr; }

    bool is_plain_jp2() const { return state_ && state_->plain_jp2; }
    bool is_jp2_compatible() const { return state_ && state_->jp2_compatible; }
    bool is_jpx_baseline() const { return state_ && state_->jpx_baseline; }
    bool has_reader_requirements() const { return state_ && state_->have_rreq; }
    bool get_standard_feature(int i, std::uint16_t& feature) const;
    bool get_standard_feature(int i, std::uint16_t& feature, bool& supported) const;
    bool get_vendor_feature(int i, std::uint8_t uuid[16]) const;
    bool get_vendor_feature(int i, std::uint8_t uuid[16], bool& supported) const;
    bool check_standard_feature(std::uint16_t feature) const;
    bool check_vendor_feature(const std::uint8_t uuid[16]) const;
    // Whether the features marked supported cover every bit of the mask; true
    // without reader requirements.
    bool test_fully_understand() const;
    bool test_decode_completely() const;

    // Writer side (no effect on a reader's record). Bit indices 0 to 255
    // name the requirement bits; a decode-completely index of 255 means none.
    void set_standard_feature(std::uint16_t feature, int fully_understand_bit, int decode_completely_bit = 255);
    void set_vendor_feature(const std::uint8_t uuid[16], int fully_understand_bit, int decode_completely_bit = 255);
    void set_standard_feature_support(std::uint16_t feature, bool supported);
    void set_vendor_feature_support(const std::uint8_t uuid[16], bool supported);
    // Merges the requirements of another writer's record into this one.
    void copy(jpx_compatibility src);

private:
    bool covers(const std::uint32_t mask[8]) const;
    const jpx_compatibility_state* state_;
    jpx_compatibility_record* record_ = nullptr;
};

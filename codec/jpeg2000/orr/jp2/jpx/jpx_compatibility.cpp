/*
 * Answers feature queries against the reader-requirements record that the handle points at. The
 * indexed getters and the check methods need a record that holds such requirements and otherwise
 * answer false. The two test methods instead go through covers, which gathers the masks of the
 * supported features and compares them with the mask in question.
 */
#include "orr/jp2/jpx/jpx_compatibility.h"

#include <cstring>

bool jpx_compatibility::get_standard_feature(int i, std::uint16_t& feature) const
{
    bool supported = false;
    return get_standard_feature(i, feature, supported);
}

bool jpx_compatibility::get_standard_feature(int i, std::uint16_t& feature, bool& supported) const
{
    // The out parameters keep their old values when this fails, so a caller must look at the
    // result before using them.
    if (!has_reader_requirements() || i < 0 || i >= static_cast<int>(state_->standard_features.size()))
        return false;
    feature = state_->standard_features[static_cast<std::size_t>(i)].feature;
    supported = state_->standard_features[static_cast<std::size_t>(i)].supported;
    return true;
}

bool jpx_compatibility::get_vendor_feature(int i, std::uint8_t uuid[16]) const
{
    bool supported = false;
    return get_vendor_feature(i, uuid, supported);
}

bool jpx_compatibility::get_vendor_feature(int i, std::uint8_t uuid[16], bool& supported) const
{
    if (!has_reader_requirements() || i < 0 || i >= static_cast<int>(state_->vendor_features.size()))
        return false;
    std::memcpy(uuid, state_->vendor_features[static_cast<std::size_t>(i)].uuid, 16);
    supported = state_->vendor_features[static_cast<std::size_t>(i)].supported;
    return true;
}

bool jpx_compatibility::check_standard_feature(std::uint16_t feature) const
{
    if (!has_reader_requirements())
        return false;
    for (const auto& f : state_->standard_features)
        if (f.feature == feature)
            return true;
    return false;
}

bool jpx_compatibility::check_vendor_feature(const std::uint8_t uuid[16]) const
{
    if (!has_reader_requirements())
        return false;
    for (const auto& f : state_->vendor_features)
        if (std::memcmp(f.uuid, uuid, 16) == 0)
            return true;
    return false;
}

bool jpx_compatibility::covers(const std::uint32_t mask[8]) const
{
    if (state_ == nullptr)
        return false;
    // A file without requirements asks nothing of its reader, so this counts as covered, unlike a
    // null record.
    if (!state_->have_rreq)
        return true;
    std::uint32_t supported[8] = {};
    for (const auto& f : state_->standard_features)
        if (f.supported)
            for (int w = 0; w < 8; ++w)
                supported[w] |= f.mask[w];
    for (const auto& f : state_->vendor_features)
        if (f.supported)
            for (int w = 0; w < 8; ++w)
                supported[w] |= f.mask[w];
    // Each set bit needs at least one supported feature behind it: mask 0xC0000000 against
    // supported 0x80000000 leaves 0x40000000 and fails.
    for (int w = 0; w < 8; ++w)
        if (mask[w] & ~supported[w])
            return false;
    return true;
}

bool jpx_compatibility::test_fully_understand() const
{
    // The null test must come first, because the argument itself is read through state_.
    return state_ != nullptr && covers(state_->fully_understand);
}

bool jpx_compatibility::test_decode_completely() const
{
    return state_ != nullptr && covers(state_->decode_completely);
}

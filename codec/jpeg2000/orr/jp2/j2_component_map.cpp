/*
 * Keeps the ordered list of channels that map image components, directly or through a palette
 * lookup table, to output channels. Reading a cmap box fills in only the indices; finalize then
 * checks them against the dimensions and palette and derives bit depths, or builds one channel per
 * component when there is no palette. When writing, channels are added after finalize has supplied
 * the dimensions and palette, and save_box emits them in list order. A lut_idx of -1 marks a
 * direct channel throughout.
 */
#include "orr/jp2/j2_component_map.h"

#include <cstdint>
#include <cstdlib>

#include "orr/jp2/jp2_dimensions.h"
#include "orr/jp2/jp2_input_box.h"
#include "orr/jp2/jp2_output_box.h"
#include "orr/jp2/jp2_palette.h"
#include "orr/jp2/ord_jp2_report.h"

namespace {

// An index outside the table yields 0, which callers turn into an unsigned channel of depth 0.
int depth_of(const std::vector<int>& depths, int idx)
{
    return idx >= 0 && idx < static_cast<int>(depths.size()) ? depths[idx] : 0;
}

} // namespace

void j2_component_map::read_cmap_box(jp2_input_box& box)
{
    if (!channels_.empty())
        ord_jp2_error("Attempting to initialize a `j2_component_map' object multiple times.  Problem encountered "
                      "while parsing a JP2 Component Mapping (cmap) box!");
    // Remembered so that finalize can reject a mapping that arrives without a palette.
    use_cmap_box_ = true;
    const std::int64_t body = box.bytes_left();
    // Each channel takes four bytes, so a 12-byte body gives three channels, while an empty body
    // or one of 10 bytes is an error.
    if (body <= 0 || (body & 3) != 0)
        ord_jp2_error("Malformed component mapping (cmap) box encountered in JP2-family data source.  The body of "
                      "any such box must contain exactly four bytes for each cmap-channel and there must be at least "
                      "one cmap-channel.");
    // Channels are added as their bytes arrive, never for a length alone.
    for (std::int64_t i = 0; i < body / 4; ++i) {
        std::uint16_t cmp = 0;
        std::uint8_t type_col[2];
        if (!box.read(cmp) || box.read(type_col, 2) != 2 || type_col[0] > 1)
            ord_jp2_error("Malformed component mapping (cmap) box encountered in JP2-family data source.  Invalid or "
                          "truncated mapping specs.");
        j2_cmap_channel ch;
        ch.component_idx = cmp;
        // Type 1 takes the last byte as the lookup table index, so bytes 0, 0, 1, 2 map component
        // 0 through table 2. Type 0 ignores that byte.
        ch.lut_idx = type_col[0] == 1 ? type_col[1] : -1;
        channels_.push_back(ch);
    }
    box.close();
}

void j2_component_map::finalize(j2_dimensions* dimensions, j2_palette* palette)
{
    dimensions_ = dimensions;
    palette_ = palette;
    const int num_components = dimensions ? dimensions->num_components : 0;
    if (palette != nullptr && palette->num_luts > 0) {
        use_cmap_box_ = true;
        for (j2_cmap_channel& ch : channels_) {
            // A direct channel passes the table test because -1 is below any table count. Null
            // dimensions count as zero components, so every channel fails here.
            if (ch.component_idx < 0 || ch.component_idx >= num_components || ch.lut_idx >= palette->num_luts)
                ord_jp2_error("JP2-family data source appears to contain an illegal Component Mapping (cmap) box, "
                              "one of whose channels refers to a non-existent image component or palette lookup "
                              "table.");
            const int depth = ch.lut_idx < 0 ? depth_of(dimensions->bit_depths, ch.component_idx)
                                              : depth_of(palette->bit_depths, ch.lut_idx);
            // Depths carry signedness in their sign: -8 becomes 8 bits, signed.
            ch.bit_depth = std::abs(depth);
            ch.is_signed = depth < 0;
        }
        return;
    }
    if (use_cmap_box_)
        ord_jp2_error("JP2-family data source appears to contain a Component Mapping (cmap) box without any matching "
                      "Palette (pclr) box.  Palette and Component Mapping boxes must be in one-to-one "
                      "correspondence.");
    // Without a palette the list is rebuilt from scratch, channel c taking component c; null
    // dimensions leave it empty.
    channels_.assign(num_components, j2_cmap_channel());
    for (int c = 0; c < num_components; ++c) {
        const int depth = depth_of(dimensions->bit_depths, c);
        channels_[c].component_idx = c;
        channels_[c].bit_depth = std::abs(depth);
        channels_[c].is_signed = depth < 0;
    }
}

void j2_component_map::copy(const j2_component_map* src)
{
    if (dimensions_ != nullptr || palette_ != nullptr || !channels_.empty())
        ord_jp2_error("Trying to copy an internal `j2_component_map' object to another object which has already been "
                      "initialized.  This is an internal fault within the file format reading/writing logic.");
    // The dimension and palette pointers are not copied, so the copy needs its own finalize before
    // add_cmap_channel can accept a new mapping.
    use_cmap_box_ = src->use_cmap_box_;
    channels_ = src->channels_;
}

const j2_cmap_channel* j2_component_map::get_channel(int idx) const
{
    if (idx < 0 || idx >= static_cast<int>(channels_.size()))
        return nullptr;
    // The pointer goes into the vector, so adding a channel may invalidate it.
    return &channels_[idx];
}

int j2_component_map::add_cmap_channel(int component_idx, int lut_idx)
{
    // All negative values become -1 so that the duplicate search below matches them.
    if (lut_idx < 0)
        lut_idx = -1;
    // A repeated mapping returns the existing index, so callers may ask for the same pair twice
    // without growing the box.
    for (std::size_t i = 0; i < channels_.size(); ++i)
        if (channels_[i].component_idx == component_idx && channels_[i].lut_idx == lut_idx)
            return static_cast<int>(i);
    const int num_components = dimensions_ ? dimensions_->num_components : 0;
    const int num_luts = palette_ ? palette_->num_luts : 0;
    if (component_idx < 0 || component_idx >= num_components || lut_idx >= num_luts)
        ord_jp2_error("Attempting to create a Component Mapping (cmap) box, one of whose channels refers to a "
                      "non-existent image component or palette lookup table.");
    const int depth =
        lut_idx < 0 ? depth_of(dimensions_->bit_depths, component_idx) : depth_of(palette_->bit_depths, lut_idx);
    j2_cmap_channel ch;
    ch.component_idx = component_idx;
    ch.lut_idx = lut_idx;
    ch.bit_depth = std::abs(depth);
    ch.is_signed = depth < 0;
    channels_.push_back(ch);
    return static_cast<int>(channels_.size()) - 1;
}

bool j2_component_map::compare(const j2_component_map* other) const
{
    if (channels_.size() != other->channels_.size())
        return false;
    // Order counts, since channels are referred to by position. Bit depths are left out.
    for (std::size_t i = 0; i < channels_.size(); ++i)
        if (channels_[i].component_idx != other->channels_[i].component_idx ||
            channels_[i].lut_idx != other->channels_[i].lut_idx)
            return false;
    return true;
}

void j2_component_map::save_box(jp2_output_box* super_box, bool force)
{
    // The flag is set by reading a box or by finalizing with a non-empty palette; otherwise the
    // box is written only on request.
    if (!use_cmap_box_ && !force)
        return;
    jp2_output_box sub;
    sub.open(super_box, jp2_box_type("cmap"));
    for (const j2_cmap_channel& ch : channels_) {
        sub.write(static_cast<std::uint16_t>(ch.component_idx));
        // Mirrors the layout read_cmap_box parses: table 2 is written as 1, 2 and a direct channel
        // as 0, 0.
        const std::uint8_t type_col[2] = {static_cast<std::uint8_t>(ch.lut_idx < 0 ? 0 : 1),
                                          static_cast<std::uint8_t>(ch.lut_idx < 0 ? 0 : ch.lut_idx)};
        sub.write(type_col, 2);
    }
    sub.close();
}

/*
 * Holds the image header of a code-stream, moving it between "ihdr" and "bpcc" boxes, the
 * code-stream's parameters and the callers. A nonzero num_components marks a state as filled, and
 * filling it a second time is an error. After "ihdr" is read, zero depths mean that "bpcc" must
 * still supply them; finalize refuses a state where any remain. finalize_compatibility then
 * decides from the parameter tree whether a plain JP2 reader could render the stream. The
 * jp2_dimensions methods mostly check for an empty handle and forward to the shared j2_dimensions
 * state.
 */
#include "orr/jp2/jp2_dimensions.h"

#include <cstdlib>

#include "orr/jp2/jp2_input_box.h"
#include "orr/jp2/jp2_output_box.h"
#include "orr/jp2/ord_jp2_report.h"
#include "orr/params/orr_attribute_names.h"
#include "orr/params/orr_params.h"
#include "orr/params/siz_params.h"

namespace {

// A depth byte of ihdr, bpcc or pclr: bit 7 signed, bits 0-6 depth minus 1.
int depth_from_byte(std::uint8_t b)
{
    // 0x07 gives 8 for unsigned 8-bit samples, and 0x87 gives -8 for signed ones. The added 1
    // keeps the result away from 0, which is reserved for a depth not yet read.
    const int depth = (b & 0x7F) + 1;
    return (b & 0x80) ? -depth : depth;
}

} // namespace

void jp2_dimensions::read_ihdr_box(jp2_input_box* box)
{
    if (!state_) {
        box->close();
        return;
    }
    j2_dimensions& d = *state_;
    // The component count doubles as the "already filled" flag, so a second header cannot replace
    // the first.
    if (d.num_components != 0)
        ord_jp2_error("Attempting to read a JP2 image header box (ihdr) into a `jp2_dimensions' object which has "
                      "previously been initialized!");
    std::uint32_t height = 0, width = 0;
    std::uint16_t nc = 0;
    std::uint8_t bytes[4];
    if (!box->read(height) || !box->read(width) || !box->read(nc) || box->read(bytes, 4) != 4)
        ord_jp2_error("Malformed image header box (ihdr) found in JP2-family data source.  Not all fields were "
                      "present.");
    const std::uint8_t bpc = bytes[0], c = bytes[1], unkc = bytes[2], ipr = bytes[3];
    // A failed close is how surplus bytes after the last field are noticed, so it is checked
    // before the fields are.
    if (!box->close())
        ord_jp2_error("Malformed image header box (ihdr) found in JP2-family data source.  The box appears to be "
                      "too long.");
    // 0xFF has to be exempted from the depth test because its low seven bits, 127, exceed 37. Any
    // other byte may give at most 37 + 1 = 38 bits.
    if (nc == 0 || nc > 16384 || c > 9 || unkc > 1 || ipr > 1 || (bpc != 0xFF && (bpc & 0x7F) > 37))
        ord_jp2_error("Malformed image header box (ihdr) found in JP2-family data source.  The box contains fields "
                      "which do not conform to their legal range.");
    // OR-ing the two tests both top bits at once; past this point the casts to signed 32-bit
    // values cannot turn negative.
    if ((height | width) & 0x80000000u)
        ord_jp2_error("Sorry: Cannot process JP2-family data sources whose image header box contains height or "
                      "width values larger than 2^{31}-1.");
    d.size = orr_coords(static_cast<std::int32_t>(height), static_cast<std::int32_t>(width));
    d.num_components = nc;
    d.compression_type = c;
    d.colour_space_unknown = unkc != 0;
    d.ipr_box_available = ipr != 0;
    // With 0xFF the depths differ between components, and the zeros stay until read_bpcc_box
    // replaces them.
    d.bit_depths.assign(nc, bpc == 0xFF ? 0 : depth_from_byte(bpc));
    d.profile = 2;
    d.part2_caps = 0;
    d.is_jp2_compatible = true;
}

void jp2_dimensions::read_bpcc_box(jp2_input_box* box)
{
    if (!state_) {
        box->close();
        return;
    }
    j2_dimensions& d = *state_;
    // The box carries no count of its own, so read_ihdr_box must have run first to set
    // num_components and size bit_depths.
    for (int c = 0; c < d.num_components; ++c) {
        std::uint8_t b = 0;
        if (box->read(&b, 1) != 1)
            ord_jp2_error("Malformed bits per component (bpcc) box found in JP2-family data source.  The box "
                          "contains insufficient bit-depth specifiers.");
        // The sign bit is masked off first, so 0xA5 passes as a signed 38-bit depth while 0x26,
        // which would mean 39 bits, is refused.
        if ((b & 0x7F) > 37)
            ord_jp2_error("Malformed bits per component (bpcc) box found in JP2-family data source.  The box "
                          "contains an illegal bit-depth specifier.  Bit depths may not exceed 38 bits per sample.");
        d.bit_depths[c] = depth_from_byte(b);
    }
    if (!box->close())
        ord_jp2_error("Malformed bits per component (bpcc) box found in JP2-family data source.  The box appears "
                      "to be too long.");
}

void j2_dimensions::finalize()
{
    // The size comparison comes first so that the loop, which stops at the first bad depth, only
    // runs over one entry per component.
    bool ok = num_components >= 1 && num_components <= 16384 &&
              bit_depths.size() == static_cast<std::size_t>(num_components);
    // A zero here usually means that a header announced separate depths which were never read, or
    // that a writer left a component unset.
    for (std::size_t c = 0; ok && c < bit_depths.size(); ++c)
        ok = bit_depths[c] != 0 && std::abs(bit_depths[c]) <= 38;
    if (!ok)
        ord_jp2_error("Incomplete or invalid dimensional information provided when initializing a `jp2_dimensions' "
                      "object.");
    if (compression_type >= 10)
        ord_jp2_error("Invalid compression type value provided when initializing a `jp2_dimensions' object.");
}

namespace {

// True when the multi-component transform of one tile (-1: the main header)
// is a plain JP2 reader's: one stage, made of irreversible matrix transforms.
bool plain_multi_component_transform(orr_params* mco, orr_params* mcc, int tile)
{
    if (mco != nullptr)
        if (orr_params* obj = mco->access_instance(tile, -1, 0, true)) {
            int stages = 0;
            // Only a stage count that is present and differs from 1 rules the transform out.
            if (obj->get_int(Mnum_stages, 0, 0, stages) && stages != 1)
                return false;
        }
    if (mcc == nullptr)
        return true;
    // Stage indices are 8-bit, so these are all the instances there can be.
    for (int inst = 0; inst < 256; ++inst) {
        orr_params* obj = mcc->access_instance(tile, -1, inst, true);
        int kind = 0, reversible = 0, more = 0;
        // Instances without a first transform record are passed over, so gaps in the numbering do
        // no harm.
        if (obj == nullptr || !obj->get_int(Mstage_xforms, 0, 0, kind, false, false))
            continue;
        obj->get_int(Mstage_xforms, 0, 3, reversible, false, false);
        // A second record in the same stage is enough to fail; its value in `more` is not looked
        // at.
        if (kind != 1000 || obj->get_int(Mstage_xforms, 1, 0, more, false, false) || reversible != 0)
            return false;
    }
    return true;
}

bool has_objects_of_its_own(orr_params* cluster, int tile)
{
    // The null test sits in the loop condition, so an absent cluster simply has no objects.
    for (int inst = 0; cluster != nullptr && inst < 256; ++inst)
        if (cluster->find_instance(tile, -1, inst) != nullptr)
            return true;
    return false;
}

} // namespace

void j2_dimensions::finalize_compatibility(orr_params* root)
{
    // The analysis applies only to compression type 7; for others the profile and compatibility
    // set earlier are left alone.
    if (root == nullptr || compression_type != 7)
        return;
    orr_params* siz = root->access_cluster("SIZ");
    if (siz == nullptr)
        return;
    siz->get_int(Sprofile, 0, 0, profile);
    // Compatibility is lowered only for profile 3; any other profile returns with the flag as it
    // was.
    if (profile != 3)
        return;
    int extensions = 0;
    bool cap = false;
    siz->get_int(Sextensions, 0, 0, extensions);
    siz->get_bool(Scap, 0, 0, cap);
    // A multi-component transform and an arbitrary point transform leave a
    // code-stream that a plain JP2 reader can still render.
    if (extensions & ~(256 | 512))
        is_jp2_compatible = false;
    // Read even if the stream has already been found incompatible, because part2_caps is kept in
    // the state for its own sake.
    part2_caps = 0;
    siz->get_int(SCpart2_caps, 0, 0, part2_caps);
    if (cap || (part2_caps & 0x8000))
        is_jp2_compatible = false;
    // Tiles need inspecting only if a multi-component transform is in use and nothing has ruled
    // out compatibility yet.
    if (!(extensions & 256) || !is_jp2_compatible)
        return;
    int tiles_y = 1, tiles_x = 1;
    siz->get_int(Stiles, 0, 0, tiles_y);
    siz->get_int(Stiles, 0, 1, tiles_x);
    // Widened before multiplying, since the product of two ints could overflow an int.
    const std::int64_t tiles = std::int64_t(tiles_y) * tiles_x;
    orr_params* mco = root->access_cluster("MCO");
    orr_params* mcc = root->access_cluster("MCC");
    // Starts at -1 to test the main header before the tiles. One failing header settles the answer
    // for the whole stream.
    for (std::int64_t t = -1; t < tiles; ++t) {
        // A tile without objects of its own answers with the main header's.
        if (t >= 0 && !has_objects_of_its_own(mco, static_cast<int>(t)) &&
            !has_objects_of_its_own(mcc, static_cast<int>(t)))
            continue;
        if (!plain_multi_component_transform(mco, mcc, static_cast<int>(t))) {
            is_jp2_compatible = false;
            return;
        }
    }
}

void j2_dimensions::copy(const j2_dimensions* src)
{
    // Only the destination is checked. The depths are taken as they are, and save_box validates
    // them through finalize.
    if (num_components != 0)
        ord_jp2_error("JP2 dimensions may be initialized only once!");
    size = src->size;
    num_components = src->num_components;
    colour_space_unknown = src->colour_space_unknown;
    compression_type = src->compression_type;
    ipr_box_available = src->ipr_box_available;
    profile = src->profile;
    is_jp2_compatible = src->is_jp2_compatible;
    part2_caps = src->part2_caps;
    bit_depths = src->bit_depths;
}

orr_coords jp2_dimensions::get_size() const
{
    return state_ ? state_->size : orr_coords();
}

int jp2_dimensions::get_compression_type() const
{
    return state_ ? state_->compression_type : 0;
}

int jp2_dimensions::get_num_components() const
{
    return state_ ? state_->num_components : 0;
}

int jp2_dimensions::get_bit_depth(int component) const
{
    if (!state_ || component < 0 || component >= state_->num_components)
        return 0;
    // Drops the sign that marks signed samples, which get_signed reports. The result is also 0 for
    // a valid component whose depth has not been set.
    return std::abs(state_->bit_depths[component]);
}

bool jp2_dimensions::get_signed(int component) const
{
    if (!state_ || component < 0 || component >= state_->num_components)
        return false;
    return state_->bit_depths[component] < 0;
}

bool jp2_dimensions::colour_space_unknown() const
{
    return state_ && state_->colour_space_unknown;
}

bool jp2_dimensions::is_ipr_box_available() const
{
    return state_ && state_->ipr_box_available;
}

void j2_dimensions::init(orr_coords new_size, int components, bool unknown_space, int compression)
{
    if (num_components != 0)
        ord_jp2_error("JP2 dimensions may be initialized only once!");
    size = new_size;
    num_components = components;
    colour_space_unknown = unknown_space;
    compression_type = compression;
    ipr_box_available = false;
    // A negative count is treated as zero here to avoid a huge allocation; finalize later refuses
    // fewer than one component.
    bit_depths.assign(components > 0 ? static_cast<std::size_t>(components) : 0, 0);
    profile = 2;
    part2_caps = 0;
    is_jp2_compatible = true;
}

void j2_dimensions::init(siz_params* siz, bool unknown_space)
{
    // Tested before any parameter is read, although the other init repeats it, so reuse is
    // reported ahead of incomplete parameters.
    if (num_components != 0)
        ord_jp2_error("JP2 dimensions may be initialized only once!");
    const char* const kIncomplete =
        "Attempting to initialize a `jp2_dimensions' object using an incomplete `siz_params' object.";
    int height = 0, width = 0, y0 = 0, x0 = 0, components = 0;
    if (!siz->get_int(Ssize, 0, 0, height) || !siz->get_int(Ssize, 0, 1, width) ||
        !siz->get_int(Sorigin, 0, 0, y0) || !siz->get_int(Sorigin, 0, 1, x0) ||
        !siz->get_int(Scomponents, 0, 0, components))
        ord_jp2_error(kIncomplete);
    // With a multi-component transform the file describes its output
    // components.
    int output_components = 0;
    // Both conditions are needed: a count that is present but zero falls back to the code-stream's
    // own components.
    const bool mct_output = siz->get_int(Mcomponents, 0, 0, output_components) && output_components > 0;
    if (mct_output)
        components = output_components;
    // Sign and precision must come from the same set as the count, or component c would be
    // described by the wrong entry.
    const char* const signed_name = mct_output ? Msigned : Ssigned;
    const char* const precision_name = mct_output ? Mprecision : Sprecision;
    // The image size is the extent less the origin: height 1000 with y0 200 gives 800. This call
    // also sizes bit_depths, which the loop below indexes.
    init(orr_coords(height - y0, width - x0), components, unknown_space, 7);
    for (int c = 0; c < components; ++c) {
        bool is_signed = false;
        int precision = 0;
        if (!siz->get_bool(signed_name, c, 0, is_signed) || !siz->get_int(precision_name, c, 0, precision))
            ord_jp2_error(kIncomplete);
        bit_depths[c] = is_signed ? -precision : precision;
    }
    profile = 2;
    part2_caps = 0;
    is_jp2_compatible = true;
    // Must follow the defaults above, because it can only turn is_jp2_compatible from true to
    // false.
    finalize_compatibility(siz);
}

bool j2_dimensions::compare(const j2_dimensions* other) const
{
    // The profile, part2_caps and is_jp2_compatible are left out, so headers that differ only in
    // those compare equal.
    return size == other->size && compression_type == other->compression_type &&
           num_components == other->num_components && colour_space_unknown == other->colour_space_unknown &&
           ipr_box_available == other->ipr_box_available && bit_depths == other->bit_depths;
}

namespace {

// The depth byte of ihdr and bpcc for a stored depth.
std::uint8_t byte_from_depth(int depth)
{
    // The inverse of depth_from_byte: 8 gives 0x07 and -8 gives 0x80 + 7 = 0x87. Zero would wrap
    // to 0xFF, the "depths differ" mark, so finalize must have refused it beforehand.
    return static_cast<std::uint8_t>(depth < 0 ? 0x80 + (-depth - 1) : depth - 1);
}

} // namespace

void j2_dimensions::save_box(jp2_output_box* super_box)
{
    // Besides validating, this guarantees at least one component, which makes bit_depths[0] below
    // valid.
    finalize();
    bool common = true;
    for (int depth : bit_depths)
        common = common && depth == bit_depths[0];
    // Depths of 8, 8, 8 write 0x07 and no "bpcc". Depths of 8, 8, -12 write 0xFF, followed by a
    // "bpcc" of 0x07, 0x07, 0x8B. With at most 38 bits, a real depth byte never equals 0xFF.
    const std::uint8_t bpc = common ? byte_from_depth(bit_depths[0]) : 0xFF;
    jp2_output_box sub;
    sub.open(super_box, jp2_box_type("ihdr"));
    sub.write(static_cast<std::uint32_t>(size.y));
    sub.write(static_cast<std::uint32_t>(size.x));
    sub.write(static_cast<std::uint16_t>(num_components));
    const std::uint8_t tail[4] = {bpc, static_cast<std::uint8_t>(compression_type),
                                  static_cast<std::uint8_t>(colour_space_unknown ? 1 : 0),
                                  static_cast<std::uint8_t>(ipr_box_available ? 1 : 0)};
    sub.write(tail, 4);
    sub.close();
    if (bpc != 0xFF)
        return;
    sub.open(super_box, jp2_box_type("bpcc"));
    for (int depth : bit_depths) {
        const std::uint8_t b = byte_from_depth(depth);
        sub.write(&b, 1);
    }
    sub.close();
}

void jp2_dimensions::init(orr_coords size, int num_components, bool unknown_space, int compression_type)
{
    if (state_)
        state_->init(size, num_components, unknown_space, compression_type);
}

void jp2_dimensions::init(siz_params* siz, bool unknown_space)
{
    if (state_)
        state_->init(siz, unknown_space);
}

void jp2_dimensions::finalize_compatibility(int profile, bool is_jp2_compatible)
{
    if (!state_)
        return;
    state_->profile = profile;
    // Only profile 3 combined with a false hint clears the flag; profile 2 with a false hint still
    // counts as compatible.
    state_->is_jp2_compatible = !(profile == 3 && !is_jp2_compatible);
}

void jp2_dimensions::finalize_compatibility(jp2_dimensions src)
{
    if (!state_ || !src.state_)
        return;
    // Copies just these two values; part2_caps and the rest of the header keep their own.
    state_->profile = src.state_->profile;
    state_->is_jp2_compatible = src.state_->is_jp2_compatible;
}

void jp2_dimensions::copy(jp2_dimensions src)
{
    if (state_ && src.state_)
        state_->copy(src.state_);
}

bool jp2_dimensions::set_bit_depth(int component, int bit_depth, bool is_signed)
{
    if (!state_ || component < 0 || component >= state_->num_components)
        return false;
    // Expects a positive magnitude, since the sign is what stores signedness. The range is not
    // checked until finalize.
    state_->bit_depths[component] = is_signed ? -bit_depth : bit_depth;
    return true;
}

void jp2_dimensions::mark_ipr_box()
{
    // Call this after init, which resets the flag, and before save_box, which writes it into
    // "ihdr".
    if (state_)
        state_->ipr_box_available = true;
}

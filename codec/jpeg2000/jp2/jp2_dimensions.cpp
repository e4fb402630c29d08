/*
 * Collects and checks the image geometry given by the header boxes of a JP2-family file, and
 * answers queries about it. The ihdr box has to be read first, because read_bpcc_box loops over
 * the component count found there. After that, finalize rejects a state that is still incomplete,
 * and finalize_compatibility settles the JP2 compatibility flag from the code-stream parameters. A
 * non-zero num_components marks a state as already filled. A handle without state closes the boxes
 * unread and answers queries with zero, false or a default size.
 */
#include "jpeg2000/jp2/jp2_dimensions.h"

#include <cstdlib>

#include "jpeg2000/jp2/jp2_input_box.h"
#include "jpeg2000/jp2/ord_jp2_report.h"
#include "jpeg2000/params/orr_attribute_names.h"
#include "jpeg2000/params/orr_params.h"

namespace {

// A depth byte of ihdr, bpcc or pclr: bit 7 signed, bits 0-6 depth minus 1.
int depth_from_byte(std::uint8_t b)
{
    // The sign of the result carries the signedness: 0x07 gives 8 for unsigned samples and 0x87
    // gives -8 for signed ones. The result is never 0, which leaves 0 free to mean a depth not yet
    // known.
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
    if (!box->close())
        ord_jp2_error("Malformed image header box (ihdr) found in JP2-family data source.  The box appears to be "
                      "too long.");
    // A masked value of 37 stands for a depth of 38, the largest accepted. 0xFF is let through
    // because it says that the depths differ between components; its low seven bits would
    // otherwise fail the test.
    if (nc == 0 || nc > 16384 || c > 9 || unkc > 1 || ipr > 1 || (bpc != 0xFF && (bpc & 0x7F) > 37))
        ord_jp2_error("Malformed image header box (ihdr) found in JP2-family data source.  The box contains fields "
                      "which do not conform to their legal range.");
    // Both values are stored as signed 32-bit integers, so one test of bit 31 on their OR catches
    // either of them being too large.
    if ((height | width) & 0x80000000u)
        ord_jp2_error("Sorry: Cannot process JP2-family data sources whose image header box contains height or "
                      "width values larger than 2^{31}-1.");
    d.size = orr_coords(static_cast<std::int32_t>(height), static_cast<std::int32_t>(width));
    d.num_components = nc;
    d.compression_type = c;
    d.colour_space_unknown = unkc != 0;
    d.ipr_box_available = ipr != 0;
    // With 0xFF the depths start as 0, and finalize refuses the state unless read_bpcc_box has
    // replaced them.
    d.bit_depths.assign(nc, bpc == 0xFF ? 0 : depth_from_byte(bpc));
    // Starting values; finalize_compatibility may change them from the SIZ parameters.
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
    // One byte is taken per component, and each replaces the depth set from ihdr. Running out of
    // bytes is an error, so no component silently keeps its old depth.
    for (int c = 0; c < d.num_components; ++c) {
        std::uint8_t b = 0;
        if (box->read(&b, 1) != 1)
            ord_jp2_error("Malformed bits per component (bpcc) box found in JP2-family data source.  The box "
                          "contains insufficient bit-depth specifiers.");
        if ((b & 0x7F) > 37)
            ord_jp2_error("Malformed bits per component (bpcc) box found in JP2-family data source.  The box "
                          "contains an illegal bit-depth specifier.  Bit depths may not exceed 38 bits per sample.");
        d.bit_depths[c] = depth_from_byte(b);
    }
    if (!box->close())
        ord_jp2_error("Malformed bits per component (bpcc) box found in JP2-family data source.  The box appears "
                      "to be too long.");
}

// Checks what the box readers cannot check alone: the depth list must match the component count
// and hold no 0 left over from an ihdr depth byte of 0xFF. Having `ok` in the loop condition skips
// the scan when the count is wrong and stops it at the first bad depth.
void j2_dimensions::finalize()
{
    bool ok = num_components >= 1 && num_components <= 16384 &&
              bit_depths.size() == static_cast<std::size_t>(num_components);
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
            if (obj->get_int(Mnum_stages, 0, 0, stages) && stages != 1)
                return false;
        }
    if (mcc == nullptr)
        return true;
    // Stage indices are 8-bit, so these are all the instances there can be.
    for (int inst = 0; inst < 256; ++inst) {
        orr_params* obj = mcc->access_instance(tile, -1, inst, true);
        int kind = 0, reversible = 0, more = 0;
        // An instance whose first record has no kind field counts as absent and does not affect
        // the answer.
        if (obj == nullptr || !obj->get_int(Mstage_xforms, 0, 0, kind, false, false))
            continue;
        obj->get_int(Mstage_xforms, 0, 3, reversible, false, false);
        // Being able to read a second record means that the stage holds more than one transform,
        // which is already too much for a plain reader.
        if (kind != 1000 || obj->get_int(Mstage_xforms, 1, 0, more, false, false) || reversible != 0)
            return false;
    }
    return true;
}

bool has_objects_of_its_own(orr_params* cluster, int tile)
{
    for (int inst = 0; cluster != nullptr && inst < 256; ++inst)
        if (cluster->find_instance(tile, -1, inst) != nullptr)
            return true;
    return false;
}

} // namespace

// Can only take compatibility away, never restore it. Without parameters, or with a compression
// type other than 7, the values set by read_ihdr_box stand; a profile other than 3 ends the work
// once it is stored.
void j2_dimensions::finalize_compatibility(orr_params* root)
{
    if (root == nullptr || compression_type != 7)
        return;
    orr_params* siz = root->access_cluster("SIZ");
    if (siz == nullptr)
        return;
    siz->get_int(Sprofile, 0, 0, profile);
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
    part2_caps = 0;
    siz->get_int(SCpart2_caps, 0, 0, part2_caps);
    if (cap || (part2_caps & 0x8000))
        is_jp2_compatible = false;
    // The scan over the tiles is needed only when bit 256 is set and nothing has ruled out
    // compatibility yet.
    if (!(extensions & 256) || !is_jp2_compatible)
        return;
    int tiles_y = 1, tiles_x = 1;
    siz->get_int(Stiles, 0, 0, tiles_y);
    siz->get_int(Stiles, 0, 1, tiles_x);
    // Multiplied in 64 bits, as the product of two int tile counts may not fit in 32.
    const std::int64_t tiles = std::int64_t(tiles_y) * tiles_x;
    orr_params* mco = root->access_cluster("MCO");
    orr_params* mcc = root->access_cluster("MCC");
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

// Only the destination is tested for being filled. Copying from a source with no components leaves
// the destination counted as empty, so it can still be initialized later.
void j2_dimensions::copy(const j2_dimensions* src)
{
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

// Returns the magnitude only; get_signed tells the sign. A result of 0 means a missing state, an
// index out of range or a depth not yet supplied.
int jp2_dimensions::get_bit_depth(int component) const
{
    if (!state_ || component < 0 || component >= state_->num_components)
        return 0;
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

/*
 * Moves a JP2 header between its box and the header objects. Reading hands each sub-box to the
 * object that parses it, then completes the objects in order of dependence: the component map
 * needs the dimensions and palette, the channels need the colour count and the finished map, and
 * the colour needs the channels. Writing runs the same chain, except that the channels add entries
 * to the map instead of looking them up, and the boxes are saved only after that.
 */
#include "orr/jp2/j2_header.h"

#include "orr/jp2/jp2_output_box.h"
#include "orr/jp2/ord_jp2_report.h"

bool j2_header::read_jp2h(jp2_input_box* box)
{
    if (jp2h == nullptr)
        jp2h = box;
    else if (jp2h != box)
        return false;
    // Nothing has been consumed at this point, so the caller can simply call again with the same
    // box.
    if (!box->contents_complete())
        return false;
    for (bool open = sub_box.open(box); open; open = sub_box.open(box)) {
        if (!sub_box.contents_complete()) {
            sub_box.close();
            box->seek(0);
            return false;
        }
        // A type not named here, or a colour box met once the colour is initialized, is closed
        // unread.
        const std::uint32_t type = sub_box.get_box_type();
        if (type == jp2_box_type("ihdr"))
            jp2_dimensions(&dimensions).read_ihdr_box(&sub_box);
        else if (type == jp2_box_type("bpcc"))
            jp2_dimensions(&dimensions).read_bpcc_box(&sub_box);
        else if (type == jp2_box_type("colr") && !colour.initialized)
            jp2_colour(&colour).read_colr_box(sub_box, true); // the one it keeps
        else if (type == jp2_box_type("pclr"))
            jp2_palette(&palette).read_pclr_box(sub_box);
        else if (type == jp2_box_type("cmap"))
            component_map.read_cmap_box(sub_box);
        else if (type == jp2_box_type("cdef"))
            channels.read_cdef_opct_box(sub_box);
        else if (type == jp2_box_type("res ")) {
            if (!jp2_resolution(&resolution).read_res_box(sub_box)) {
                sub_box.close();
                box->seek(0);
                return false;
            }
        }
        sub_box.close();
        if (!box->exists())
            break; // a sub-box of rubber length ran to the end of the data
    }
    dimensions.finalize();
    palette.finalize();
    if (resolution.display_ratio <= 0.0F)
        resolution.display_ratio = 1.0F;
    if (resolution.capture_ratio <= 0.0F)
        resolution.capture_ratio = 1.0F;
    component_map.finalize(&dimensions, &palette);
    channels.finalize(colour.num_colours, false);
    // The one code-stream has index 0, so its map channels are numbered from 0.
    channels.resolve_cmap_channels(&component_map, 0);
    colour.finalize(&channels);
    if (!box->close())
        ord_jp2_error("Encountered a JP2 Header box having data which does not belong to any defined sub-box.");
    return true;
}

void j2_header::save_jp2_header(jp2_output_box* box)
{
    dimensions.finalize();
    palette.finalize();
    if (resolution.display_ratio <= 0.0F)
        resolution.display_ratio = 1.0F;
    if (resolution.capture_ratio <= 0.0F)
        resolution.capture_ratio = 1.0F;
    component_map.finalize(&dimensions, &palette);
    channels.finalize(colour.num_colours, true);
    // This may add channels to the map, so it must run before the map is saved below.
    channels.assign_cmap_channels(&component_map, 0);
    colour.finalize(&channels);
    // Both checks come before the first save_box call, ahead of any output from this function.
    if (channels.have_chroma_key)
        ord_jp2_error("Attempting to write a JP2 opacity (opct) box to the image header box of a baseline JP2 file.  "
                      "This box type is defined by JPX, not JP2, and is required only if you are trying to record "
                      "chroma-key information.  You might like to upgrade the application to write files using the "
                      "`jpx_target' object, rather than `jp2_target'.");
    if (!jp2_colour(&colour).is_jp2_space())
        ord_jp2_error("Attempting to write a colour description (colr) box which uses JPX extended features to the "
                      "image header of a baseline JP2 file.  You might like to upgrade the application to write "
                      "files using the `jpx_target' object, rather than `jp2_target'.");
    dimensions.save_box(box);
    colour.save_box(box);
    palette.save_box(box);
    component_map.save_box(box);
    channels.save_box(box, true);
    resolution.save_box(box);
}

bool j2_header::plain_jp2_codestream() const
{
    // Compression type 7 is JPEG 2000 in the image header box.
    const int p = dimensions.profile;
    return dimensions.compression_type == 7 && p >= 0 && p <= 6 && p != 3;
}

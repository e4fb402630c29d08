/*
 * Converts component registration offsets between fractions held as attributes and the 16-bit
 * fixed-point pairs of a CRG marker segment. Parsing and generation both take the component count
 * from the SIZ cluster and handle one pair per component. The attribute keeps the vertical offset
 * in field 0, while the segment carries the horizontal one first, so both directions swap the
 * order. Copying bypasses the segment form and rescales the stored fractions directly.
 */
#include "orr/params/crg_params.h"

#include <cmath>
#include <cstdio>

#include "orr/params/ord_param_markers.h"
#include "orr/params/ord_param_report.h"
#include "orr/params/ord_segment_reader.h"
#include "orr/params/ord_segment_writer.h"
#include "orr/params/orr_attribute_names.h"

crg_params::crg_params() : orr_params("CRG", false, false, false)
{
    define_attribute(CRGoffset,
                     "Per component: extra registration offset, vertical first, each in [0, 1) of the component's "
                     "sub-sampling factor.",
                     "FF", ORD_ATTR_MULTI_RECORD | ORD_ATTR_CAN_EXTRAPOLATE);
}

bool crg_params::accepts_marker_segment(std::uint16_t code, int, const std::uint8_t*, int& idx)
{
    // Set even when the code does not match, so callers must rely on the return value.
    idx = -1;
    return code == ORD_MARKER_CRG;
}

bool crg_params::parse_marker_segment(std::uint16_t code, int num_bytes, const std::uint8_t* bytes, int tpart_idx)
{
    if (tpart_idx != 0 || code != ORD_MARKER_CRG || comp_idx_ >= 0)
        return false;
    // Stays 0 when there is no SIZ cluster or it holds no count, and then no offsets are stored.
    int components = 0;
    if (orr_params* siz = access_cluster("SIZ"))
        siz->get_int(Scomponents, 0, 0, components);
    auto read_body = [&](const std::uint8_t*& bp, const std::uint8_t* end) {
        for (int c = 0; c < components; ++c) {
            unsigned x = ord_read_big(bp, end, 2);
            unsigned y = ord_read_big(bp, end, 2);
            // The 16-bit value counts steps of 1/65536: 32768 gives 0.5, and 65535 stays just
            // below 1.
            set_float(CRGoffset, c, 0, y / 65536.0);
            set_float(CRGoffset, c, 1, x / 65536.0);
        }
    };
    ord_read_segment_body(bytes, num_bytes, read_body, "CRG",
                          "Malformed CRG marker segment encountered. Marker segment is too small.");
    return true;
}

int crg_params::generate_marker_segment(orr_output* out, orr_params*, int tpart_idx)
{
    float first;
    // Without a vertical offset for component 0 there is nothing to signal, and no segment is
    // begun.
    if (tile_idx_ >= 0 || comp_idx_ >= 0 || tpart_idx != 0 || !get_float(CRGoffset, 0, 0, first))
        return 0;
    int components = 0;
    if (orr_params* siz = access_cluster("SIZ"))
        siz->get_int(Scomponents, 0, 0, components);
    ord_segment_writer w(out);
    w.begin_segment(ORD_MARKER_CRG);
    for (int c = 0; c < components; ++c) {
        float y = 0.0f, x = 0.0f;
        bool complete = get_float(CRGoffset, c, 0, y) && get_float(CRGoffset, c, 1, x);
        // A pass that is not writing skips the checks and counts missing offsets as 0, so
        // incomplete data raises errors only on real output.
        if (w.writing()) {
            if (!complete)
                ord_core_error("Component registration information incomplete!");
            // Written as a negated range test so that NaN, which fails every comparison, is
            // rejected too.
            if (!(y >= 0.0f && y < 1.0f && x >= 0.0f && x < 1.0f)) {
                char text[64];
                std::snprintf(text, sizeof text, "{%f,%f}", static_cast<double>(y), static_cast<double>(x));
                ord_core_error("Illegal component registration offsets, ", text,
                               ".  Legal range is from 0.0 to 1.0 (exclusive).");
            }
        }
        for (float offset : {x, y}) {
            // Rounds to the nearest step. An offset of 0.999995 scales to about 65535.67 and
            // rounds to 65536, which needs 17 bits, hence the cap at 65535.
            double scaled = std::floor(static_cast<double>(offset) * 65536.0 + 0.5);
            w.u16(scaled > 65535.0 ? 65535u : scaled >= 0.0 ? static_cast<unsigned>(scaled) : 0u);
        }
    }
    w.end_segment();
    return w.finish();
}

void crg_params::copy_with_transforms(orr_params* source, int skip_components, int, bool transpose, bool vflip,
                                      bool hflip)
{
    if (vflip || hflip)
        return;
    orr_params* source_siz = source->access_cluster("SIZ");
    orr_params* target_siz = access_cluster("SIZ");
    // Image extents (canvas size less origin), vertical first.
    auto extents = [](orr_params* siz, double out[2]) {
        for (int f = 0; f < 2; ++f) {
            int size = 0, origin = 0;
            if (siz) {
                siz->get_int(Ssize, 0, f, size);
                siz->get_int(Sorigin, 0, f, origin);
            }
            out[f] = static_cast<double>(size) - origin;
        }
    };
    double from[2], to[2];
    extents(source_siz, from);
    extents(target_siz, to);
    int records = 0;
    float v;
    while (source->get_float(CRGoffset, records, 0, v, false, false))
        ++records;
    if (records == 0)
        return;
    // Skipping past the stored records falls back on the last one: with 2 records and 5 skipped
    // components, record 1 becomes target record 0.
    int first = skip_components < records ? skip_components : records - 1;
    for (int r = first; r < records; ++r)
        for (int f = 0; f < 2; ++f) {
            int sf = transpose ? 1 - f : f;
            float offset = 0.0f;
            if (!source->get_float(CRGoffset, r, sf, offset, false, false))
                continue;
            // Source extent over target extent, along the source axis that feeds this field. Going
            // from 200 to 100 gives 2, so an offset of 0.5 becomes 0.25. A non-positive extent on
            // either side leaves the offset unchanged.
            double ratio = to[f] > 0 ? from[sf] / to[f] : 1.0;
            set_float(CRGoffset, r - first, f, ratio > 0 ? offset / ratio : offset);
        }
}

/*
 * Converts the geometry, component formats and capabilities of a JPEG 2000 code-stream between
 * marker segments (SIZ, CAP, CBD) and named attributes, and derives or checks what the attributes
 * leave open. On input, the marker readers fill the attributes and finalize completes the
 * geometry. On output, finalize also settles the profile and Part-2 flags from the COD and ATK
 * objects, and has to run before generate_marker_segment unless the attributes are complete
 * already. copy_with_transforms fills one object from another for a reduced, transposed or flipped
 * image; it can leave negative coordinates, which shift_canvas lifts during writing. Geometry
 * attributes keep vertical in field 0 and horizontal in field 1, while the segments store
 * horizontal first.
 */
#include "orr/params/siz_params.h"

#include <algorithm>
#include <array>
#include <bit>
#include <numeric>
#include <vector>

#include "orr/params/ord_param_markers.h"
#include "orr/params/ord_param_report.h"
#include "orr/params/ord_segment_reader.h"
#include "orr/params/ord_segment_writer.h"
#include "orr/params/orr_attribute_names.h"
#include "orr/params/orr_unsupported_streams.h"

// The pattern strings fix how many fields a record has and which names stand for its values: "II"
// is a vertical and horizontal pair, round brackets list alternatives, square brackets list flags
// that may be combined. The readers and writers below address fields by position, so a changed
// pattern needs matching changes there.
siz_params::siz_params() : orr_params("SIZ", false, false, false)
{
    define_attribute(Sprofile,
                     "Restricted profile to which the code-stream conforms: 0 and 1 are the restrictive Part-1 "
                     "profiles, 2 is unrestricted Part-1, 3 (PART2) means Part-2 features are used, 4 to 9 are the "
                     "digital cinema and broadcast profiles.",
                     "(PROFILE0=0,PROFILE1=1,PROFILE2=2,PART2=3,CINEMA2K=4,CINEMA4K=5,BROADCAST=6,CINEMA2S=7,"
                     "CINEMA4S=8,CINEMASS=9)");
    define_attribute(Sextensions, "Part-2 features present in the code-stream.",
                     "[DC=1|VARQ=2|TCQ=4|PRECQ=2048|VIS=8|SSO=16|DECOMP=32|ANY_KNL=64|SYM_KNL=128|MCT=256|CURVE=512|"
                     "ROI=1024]");
    // Three fields: level, tile variant, reversibility. read_siz unpacks them from one Rsiz word
    // and generate_marker_segment packs them again.
    define_attribute(Sbroadcast,
                     "Broadcast profile details: level (1 to 7), single- or multi-tile variant, irreversible or "
                     "reversible variant.",
                     "I(single=0,multi=1)(irrev=0,rev=1)");
    define_attribute(Scap,
                     "Capabilities of amendments (the CAP marker segment) are needed to decode the code-stream. "
                     "Default: no, unless `SCpart2_caps' holds a critical capability.",
                     "B");
    define_attribute(SCpart2_caps,
                     "Part-2 amendment capabilities; EXTENDED_COD means block-coder extensions in COD/COC marker "
                     "segments. Default: 0.",
                     "[EXTENDED_COD=32768]");
    define_attribute(Ssize, "Canvas extent, vertical first.", "II");
    define_attribute(Sorigin,
                     "Image origin on the canvas, vertical first. Default: {0,0}, or the tile origin when one is "
                     "given.",
                     "II");
    define_attribute(Stiles, "Tile size, vertical first. Default: one tile covering the image.", "II");
    define_attribute(Stile_origin, "Tile-grid origin, vertical first. Default: the image origin.", "II");
    define_attribute(Scomponents, "Number of code-stream components.", "I");
    // Attributes with extrapolation answer for records beyond the last one given, so a single
    // record can serve all components. Code that needs the true number of records has to switch
    // this off in the lookup, as finalize does when it counts components.
    define_attribute(Ssigned, "Per component: whether its samples are signed.", "B",
                     ORD_ATTR_MULTI_RECORD | ORD_ATTR_CAN_EXTRAPOLATE);
    define_attribute(Sprecision, "Per component: bit depth of its samples.", "I",
                     ORD_ATTR_MULTI_RECORD | ORD_ATTR_CAN_EXTRAPOLATE);
    define_attribute(Ssampling, "Per component: sub-sampling factors, vertical first.", "II",
                     ORD_ATTR_MULTI_RECORD | ORD_ATTR_CAN_EXTRAPOLATE);
    define_attribute(Sdims, "Per component: dimensions, vertical first.", "II",
                     ORD_ATTR_MULTI_RECORD | ORD_ATTR_CAN_EXTRAPOLATE);
    define_attribute(Mcomponents,
                     "Number of output components of the inverse multi-component transform. Default: 0, meaning "
                     "no such transform.",
                     "I");
    define_attribute(Msigned, "Per output component: whether its samples are signed.", "B",
                     ORD_ATTR_MULTI_RECORD | ORD_ATTR_CAN_EXTRAPOLATE);
    define_attribute(Mprecision, "Per output component: bit depth of its samples.", "I",
                     ORD_ATTR_MULTI_RECORD | ORD_ATTR_CAN_EXTRAPOLATE);
}

// Claims three marker codes for this one object. read_cap and read_cbd store their attribute even
// when its value is 0, so its presence tells that such a segment was read before.
bool siz_params::accepts_marker_segment(std::uint16_t code, int, const std::uint8_t*, int& idx)
{
    idx = -1;
    if (code == ORD_MARKER_SIZ)
        return true;
    if (code != ORD_MARKER_CBD && code != ORD_MARKER_CAP)
        return false;
    // The first CAP or CBD fills the already marked SIZ object; a second one
    // finds its attribute set and is refused by the dispatch.
    int value;
    if (!get_int(code == ORD_MARKER_CBD ? Mcomponents : SCpart2_caps, 0, 0, value))
        marked_ = false;
    return true;
}

// Parses only for tile-part index 0 and returns false otherwise, as it does for a code it does not
// know. Damaged content is reported as an error by the three readers, not through the return
// value.
bool siz_params::parse_marker_segment(std::uint16_t code, int num_bytes, const std::uint8_t* bytes, int tpart_idx)
{
    if (tpart_idx != 0)
        return false;
    const std::uint8_t* end = bytes + num_bytes;
    if (code == ORD_MARKER_SIZ)
        read_siz(bytes, end);
    else if (code == ORD_MARKER_CAP)
        read_cap(bytes, end);
    else if (code == ORD_MARKER_CBD)
        read_cbd(bytes, end);
    else
        return false;
    return true;
}

// Reads the fields strictly in stream order, with bp moving forward at each ord_read_big call.
// Running out of bytes raises ord_segment_too_small, which becomes one error message for the whole
// segment; bytes left over at the end are an error too.
void siz_params::read_siz(const std::uint8_t* bp, const std::uint8_t* end)
{
    try {
        unsigned rsiz = ord_read_big(bp, end, 2);
        int profile;
        int extensions = 0;
        // Bit 15 of Rsiz selects Part-2, and the low 14 bits are then extension flags. Without it
        // the same low bits are a profile code. Bit 14 is independent of both and goes to Scap
        // below.
        if (rsiz & 0x8000) {
            profile = 3;
            extensions = static_cast<int>(rsiz & 0x3FFF);
        } else {
            unsigned v = rsiz & 0x3FFF;
            // Maps the Rsiz code to the Sprofile value: code 0 is unrestricted profile 2, codes 1
            // and 2 are profiles 0 and 1, code 3 is profile 4, code 5 is profile 7. The words
            // table in generate_marker_segment is the inverse, so the two must change together.
            static const int profiles[8] = {2, 0, 1, 4, 5, 7, 8, 9};
            if (v <= 7) {
                profile = profiles[v];
            } else if ((v & 0xFCF8) == 0 && v > 0x100 && (v & 7) != 0) {
                profile = 6;
                unsigned mode = (v >> 8) & 3;
                set_int(Sbroadcast, 0, 0, static_cast<int>(v & 7));
                set_int(Sbroadcast, 0, 1, mode >= 2 ? 1 : 0);
                set_int(Sbroadcast, 0, 2, mode == 3 ? 1 : 0);
            } else {
                ord_core_error("Invalid Rsiz word encountered in SIZ marker segment!  Value is: ", rsiz);
            }
        }
        set_int(Sprofile, 0, 0, profile);
        set_int(Sextensions, 0, 0, extensions);
        set_bool(Scap, 0, 0, (rsiz & 0x4000) != 0);

        // 32-bit fields of 2^31 or more read back negative; the code-stream
        // set-up refuses them.
        auto field = [&] { return static_cast<std::int32_t>(ord_read_big(bp, end, 4)); };
        // Each initialiser is complete before the next begins, so the calls consume the words in
        // the order written, horizontal before vertical in each pair. Reordering the names would
        // silently swap fields.
        std::int32_t xsiz = field(), ysiz = field(), xosiz = field(), yosiz = field();
        std::int32_t xtsiz = field(), ytsiz = field(), xtosiz = field(), ytosiz = field();
        // A tile size of 2^31 or more has become negative here and is replaced by the canvas
        // extent: with a canvas 1000 wide, a tile width of 0xFFFFFFFF turns into 1000. If the
        // extent is negative as well, the tile size stays negative, and finalize rejects it with
        // its first-tile test.
        if (xtsiz < 0 && xsiz >= 0)
            xtsiz = xsiz;
        if (ytsiz < 0 && ysiz >= 0)
            ytsiz = ysiz;
        set_int(Ssize, 0, 0, ysiz);
        set_int(Ssize, 0, 1, xsiz);
        set_int(Sorigin, 0, 0, yosiz);
        set_int(Sorigin, 0, 1, xosiz);
        set_int(Stiles, 0, 0, ytsiz);
        set_int(Stiles, 0, 1, xtsiz);
        set_int(Stile_origin, 0, 0, ytosiz);
        set_int(Stile_origin, 0, 1, xtosiz);

        int components = static_cast<int>(ord_read_big(bp, end, 2));
        set_int(Scomponents, 0, 0, components);
        for (int c = 0; c < components; ++c) {
            unsigned ssiz = ord_read_big(bp, end, 1);
            set_bool(Ssigned, c, 0, (ssiz & 0x80) != 0);
            // The low seven bits hold the depth minus one and the top bit the sign: 0x07 is
            // unsigned 8 bit, 0x87 is signed 8 bit.
            set_int(Sprecision, c, 0, static_cast<int>(ssiz & 0x7F) + 1);
            // The horizontal factor comes first in the stream, so field 1 is read before field 0;
            // exchanging the two lines would exchange the factors.
            set_int(Ssampling, c, 1, static_cast<int>(ord_read_big(bp, end, 1)));
            set_int(Ssampling, c, 0, static_cast<int>(ord_read_big(bp, end, 1)));
        }
    } catch (const ord_segment_too_small&) {
        ord_core_error("Malformed SIZ marker segment encountered. Marker segment is too small.");
    }
    if (bp != end)
        ord_core_error("Malformed SIZ marker segment encountered. The final ", static_cast<int>(end - bp),
                       " bytes were not consumed!");
}

const char orr_high_throughput_refusal[] =
    "High-Throughput JPEG 2000 (ISO/IEC 15444-15) code-streams are not supported.";

// The 32-bit Pcap word is followed by one 16-bit word for each bit set in it, from the highest bit
// down. The Part-2 word is found by counting the set bits up to bit 30. Unlike the other two
// readers this one accepts bytes after the word it needs, since words for lower bits may follow.
void siz_params::read_cap(const std::uint8_t* bp, const std::uint8_t* end)
{
    bool unrecognised = false;
    unsigned part2_caps = 0;
    try {
        std::uint32_t pcap = ord_read_big(bp, end, 4);
        // The capability bit of the High-Throughput block coder: its
        // code-blocks cannot be decoded here, so the stream is refused by
        // name rather than failing later as damage.
        if (pcap & (1u << 17))
            ord_core_error(orr_high_throughput_refusal);
        int count = 0, part2_position = 0;
        for (int bit = 31; bit >= 0; --bit)
            if (pcap & (1u << bit)) {
                ++count;
                if (bit == 30)
                    part2_position = count;
                else
                    unrecognised = true;
            }
        // With Pcap 0xC0000000, bit 31 counts as 1 and bit 30 as 2, so one word is skipped and the
        // second is the Part-2 word. With bit 30 alone nothing is skipped. If bit 30 is clear, no
        // word is read and the capabilities stay 0.
        if (part2_position > 0) {
            for (int k = 1; k < part2_position; ++k)
                ord_read_big(bp, end, 2);
            part2_caps = ord_read_big(bp, end, 2);
            if (part2_caps & ~0x8000u)
                unrecognised = true;
        }
    } catch (const ord_segment_too_small&) {
        ord_core_error("Malformed CAP marker segment encountered.  Marker segment is too small.");
    }
    // Only EXTENDED_COD is known; other bits were reported as unrecognised
    // above and cannot be held by the attribute's flag set.
    set_int(SCpart2_caps, 0, 0, static_cast<int>(part2_caps & 0x8000u));
    bool cap = false;
    // The warning needs Scap to be present and true, so it depends on the SIZ segment having been
    // read before the CAP segment. Unknown bits without that flag are passed over silently.
    if (unrecognised && get_bool(Scap, 0, 0, cap) && cap)
        ord_core_warning("Codestream contains unrecognized capability extensions found in a `CAP' marker segment; "
                         "moreover, the `Scap' attribute flag is recorded in the `SIZ' marker segment.  It is likely "
                         "that we will not be able to decode this codestream correctly.");
}

// Fills Mcomponents and the format records of the inverse transform's outputs, and demands that
// the segment is used up exactly, as read_siz does.
void siz_params::read_cbd(const std::uint8_t* bp, const std::uint8_t* end)
{
    try {
        unsigned ncbd = ord_read_big(bp, end, 2);
        int count = static_cast<int>(ncbd & 0x7FFF);
        set_int(Mcomponents, 0, 0, count);
        // With bit 15 set, a single depth byte stands for all components: 0x8003 means three
        // components sharing one byte. Only record 0 is then stored, and extrapolation supplies it
        // for components 1 and 2.
        int depths = (ncbd & 0x8000) ? 1 : count;
        for (int c = 0; c < depths; ++c) {
            unsigned b = ord_read_big(bp, end, 1);
            set_bool(Msigned, c, 0, (b & 0x80) != 0);
            set_int(Mprecision, c, 0, static_cast<int>(b & 0x7F) + 1);
        }
    } catch (const ord_segment_too_small&) {
        ord_core_error("Malformed CBD marker segment encountered. Marker segment is too small.");
    }
    if (bp != end)
        ord_core_error("Malformed CBD marker segment encountered. The final ", static_cast<int>(end - bp),
                       " bytes were not consumed!");
}

// Reports an error together with a text form of the attributes, so that the user sees which
// geometry was supplied. Callers rely on it not returning: they go on to use values that are not
// valid after a failure.
void siz_params::fail_with_attributes(const char* text)
{
    {
        orr_error e("Orrery Core Error:\n");
        e << text;
        textualize_object(e, true);
        e << "\n";
    }
    std::abort(); // not reached
}

namespace {

using i64 = std::int64_t;

// Rounds towards positive infinity for a positive b and also for negative a, which flipped
// geometry produces. Integer division truncates towards zero, which already is the ceiling for
// negative quotients: 7 by 2 gives 4, and -7 by 2 gives -3.
i64 ceil_div(i64 a, i64 b)
{
    return a >= 0 ? (a + b - 1) / b : -((-a) / b);
}

// Canvas extents from which a component of size d with factor s results:
// [lowend, upend].
i64 upend(i64 s, i64 d, i64 origin)
{
    return s * (d + ceil_div(origin, s));
}

i64 lowend(i64 s, i64 d, i64 origin)
{
    return upend(s, d, origin) - s + 1;
}

// The smallest canvas extent consistent with the component sizes under some
// factors 1 to 255; false when there is none.
bool search_canvas_extent(i64 origin, const std::vector<i64>& sizes, i64& extent)
{
    // Dereferencing the maximum needs a non-empty vector; finalize tests for zero components
    // before it calls this function.
    i64 largest = *std::max_element(sizes.begin(), sizes.end());
    if (largest <= 0)
        return false;
    for (i64 trial = 1; trial <= 255; ++trial) {
        i64 upper = upend(trial, largest, origin);
        i64 lower = upper - trial + 1;
        bool ok = true;
        for (i64 d : sizes) {
            if (d <= 0) {
                ok = false;
                break;
            }
            // The quotient is only a first guess at the factor. The next loops move it down while
            // its range reaches beyond lower and then up until the range reaches lower, which
            // leaves the smallest fitting factor near the guess.
            i64 s = (lower - origin) / d;
            if (s < 1) {
                s = 1;
            } else {
                while (s > 1 && upend(s, d, origin) > lower)
                    --s;
            }
            while (upend(s, d, origin) < lower)
                ++s;
            lower = std::max(lower, lowend(s, d, origin));
            if (upper < lower) {
                ok = false;
                break;
            }
            // Larger factors may fit the interval as well. The upper bound is therefore cut by the
            // largest factor whose range still starts at or below it, not by the smallest one,
            // which would throw away extents that later components might need.
            while (s < 255 && lowend(s + 1, d, origin) <= upper)
                ++s;
            upper = std::min(upper, upend(s, d, origin));
            if (upper < lower) {
                ok = false;
                break;
            }
        }
        if (ok) {
            // The first trial that suits all components wins, and its smallest extent is returned,
            // so the canvas does not reach further than the components ask for within that trial.
            extent = lower;
            return true;
        }
    }
    return false;
}

// The sub-sampling factor that gives a component of size d from a canvas of
// extent e with origin o; 0 when no factor from 1 to 255 does.
i64 factor_for(i64 e, i64 o, i64 d)
{
    if (d <= 0)
        return 0;
    auto size = [&](i64 n) { return ceil_div(e, n) - ceil_div(o, n); };
    i64 n = std::clamp<i64>((e - o) / d, 1, 255);
    while (n > 1 && size(n) < d)
        --n;
    while (n <= 255 && size(n) > d)
        ++n;
    return n <= 255 && size(n) == d ? n : 0;
}

} // namespace

// Completes the geometry in dependent steps: component count, then whichever of dimensions,
// factors and canvas is missing, then the tile grid, then the profile. Factors with a canvas give
// dimensions, dimensions with a canvas give factors, dimensions with factors give a canvas, and
// dimensions alone give both others by search. Factors alone are not enough. Derived values are
// stored as attributes, so a later call finds them.
void siz_params::finalize(bool after_reading)
{
    int components = 0;
    bool have_components = get_int(Scomponents, 0, 0, components);
    int v0, v1;
    // Record 0 alone decides whether an attribute counts as supplied; gaps in later records are
    // caught by the loops below.
    bool have_sampling = get_int(Ssampling, 0, 0, v0) && get_int(Ssampling, 0, 1, v1);
    bool have_dims = get_int(Sdims, 0, 0, v0) && get_int(Sdims, 0, 1, v1);
    int size_y = 0, size_x = 0;
    bool have_canvas = get_int(Ssize, 0, 0, size_y) && get_int(Ssize, 0, 1, size_x);

    int origin_y = 0, origin_x = 0;
    if (!get_int(Sorigin, 0, 0, origin_y) || !get_int(Sorigin, 0, 1, origin_x)) {
        origin_y = origin_x = 0;
        set_int(Sorigin, 0, 0, 0);
        set_int(Sorigin, 0, 1, 0);
    }

    if (!have_components) {
        const char* counted = have_sampling ? Ssampling : (have_dims ? Sdims : nullptr);
        if (!counted)
            fail_with_attributes("Problem trying to finalize SIZ information. Insufficient data supplied to "
                                 "determine the number of image components! Available information is as "
                                 "follows:\n\n");
        // The two false arguments keep inherited and extrapolated values out of the lookup. With
        // extrapolation on, the records would seem to go on without end and so would this loop.
        while (get_int(counted, components, 0, v0, false, false))
            ++components;
        set_int(Scomponents, 0, 0, components);
    }

    // A negative count is treated as zero so that the vector sizes below are valid; read_siz
    // cannot produce one, but a directly set attribute can.
    if (components < 0)
        components = 0;
    std::vector<i64> dims_y(static_cast<std::size_t>(components)), dims_x(dims_y.size());
    std::vector<i64> samp_y(dims_y.size()), samp_x(dims_y.size());
    if (have_dims)
        for (int c = 0; c < components; ++c) {
            if (!get_int(Sdims, c, 0, v0) || !get_int(Sdims, c, 1, v1))
                ord_core_error("Problem trying to finalize SIZ information. Component dimensions are only partially "
                               "available!");
            dims_y[static_cast<std::size_t>(c)] = v0;
            dims_x[static_cast<std::size_t>(c)] = v1;
        }
    if (have_sampling) {
        for (int c = 0; c < components; ++c) {
            if (!get_int(Ssampling, c, 0, v0) || !get_int(Ssampling, c, 1, v1))
                ord_core_error("Problem trying to finalize SIZ information Component sub-sampling factors are only "
                               "partially available!");
            // The factors are divisors in ceil_div from here on, so zero must be stopped before
            // any dimension is computed. The upper limit of 255 is checked only when the segment
            // is written.
            if (v0 < 1 || v1 < 1)
                ord_core_error("Image component sub-sampling factors must be strictly positive!");
            samp_y[static_cast<std::size_t>(c)] = v0;
            samp_x[static_cast<std::size_t>(c)] = v1;
        }
    } else if (!have_dims) {
        ord_core_error("Problem trying to finalize SIZ information. Must have either the individual component "
                       "dimensions or the component sub-sampling factors.");
    }

    // This is the usual path after reading a SIZ segment, which carries factors and canvas but no
    // dimensions. An extent of 101 with origin 0 and factor 2 gives 51 samples.
    if (have_sampling && !have_dims) {
        if (!have_canvas)
            fail_with_attributes("Problem trying to finalize SIZ information. Must have either the image component "
                                 "dimensions or the canvas size! Available information is as follows:\n\n");
        for (int c = 0; c < components; ++c) {
            std::size_t k = static_cast<std::size_t>(c);
            dims_x[k] = ceil_div(size_x, samp_x[k]) - ceil_div(origin_x, samp_x[k]);
            dims_y[k] = ceil_div(size_y, samp_y[k]) - ceil_div(origin_y, samp_y[k]);
            set_int(Sdims, c, 0, static_cast<std::int32_t>(dims_y[k]));
            set_int(Sdims, c, 1, static_cast<std::int32_t>(dims_x[k]));
        }
        have_dims = true;
    }
    if (!have_sampling && !have_canvas) {
        i64 ey = 0, ex = 0;
        // The test for zero components must stay first, since it keeps the search from being
        // called with empty vectors. Horizontal and vertical extents are found independently.
        if (components == 0 || !search_canvas_extent(origin_x, dims_x, ex) || !search_canvas_extent(origin_y, dims_y, ey))
            fail_with_attributes("Problem trying to finalize SIZ information Component dimensions are not consistent "
                                 "with a legal set of sub-sampling factors. Available information is as "
                                 "follows:\n\n");
        size_y = static_cast<std::int32_t>(ey);
        size_x = static_cast<std::int32_t>(ex);
        set_int(Ssize, 0, 0, size_y);
        set_int(Ssize, 0, 1, size_x);
        have_canvas = true;
    }
    // Runs for a given canvas as well as for one just found by the search. A component for which
    // no factor from 1 to 255 gives exactly its size ends in an error instead of an approximate
    // factor.
    if (!have_sampling) {
        for (int c = 0; c < components; ++c) {
            std::size_t k = static_cast<std::size_t>(c);
            samp_x[k] = factor_for(size_x, origin_x, dims_x[k]);
            if (samp_x[k] == 0)
                fail_with_attributes("Problem trying to finalize SIZ information. Horizontal canvas and image "
                                     "component dimensions are not compatible.  Available information is as "
                                     "follows:\n\n");
            samp_y[k] = factor_for(size_y, origin_y, dims_y[k]);
            if (samp_y[k] == 0)
                fail_with_attributes("Problem trying to finalize SIZ information. Vertical canvas and image component "
                                     "dimensions are not compatible.  Available information is as follows:\n\n");
            set_int(Ssampling, c, 0, static_cast<std::int32_t>(samp_y[k]));
            set_int(Ssampling, c, 1, static_cast<std::int32_t>(samp_x[k]));
        }
        have_sampling = true;
    }
    // Reached only when dimensions and factors were both given. Each component allows a range of
    // extents, and the ranges are intersected: factors 1 and 2 with sizes 5 and 3 from origin 0
    // allow [5,5] and [5,6], so the extent is 5. With sizes 7 and 3 the ranges [7,7] and [5,6] do
    // not meet, which is an error.
    if (!have_canvas) {
        auto canvas = [&](i64 origin, const std::vector<i64>& s, const std::vector<i64>& d, const char* text) {
            i64 lo = 0, hi = 0;
            for (std::size_t k = 0; k < s.size(); ++k) {
                i64 up = upend(s[k], d[k], origin);
                lo = k == 0 ? up - s[k] + 1 : std::max(lo, up - s[k] + 1);
                hi = k == 0 ? up : std::min(hi, up);
            }
            if (lo > hi)
                fail_with_attributes(text);
            return lo;
        };
        size_x = static_cast<std::int32_t>(canvas(origin_x, samp_x, dims_x,
                                                  "Problem trying to finalize SIZ information. Horizontal component "
                                                  "dimensions and sub-sampling factors are incompatible. Available "
                                                  "information is as follows:\n\n"));
        size_y = static_cast<std::int32_t>(canvas(origin_y, samp_y, dims_y,
                                                  "Problem trying to finalize SIZ information. Vertical component "
                                                  "dimensions and sub-sampling factors are incompatible. Available "
                                                  "information is as follows:\n\n"));
        set_int(Ssize, 0, 0, size_y);
        set_int(Ssize, 0, 1, size_x);
    }
    // Decides the case where dimensions, factors and canvas were all supplied and may contradict
    // each other, which none of the steps above has compared. It also confirms the values derived
    // by them.
    for (int c = 0; c < components; ++c) {
        std::size_t k = static_cast<std::size_t>(c);
        if (ceil_div(size_x, samp_x[k]) - ceil_div(origin_x, samp_x[k]) != dims_x[k] ||
            ceil_div(size_y, samp_y[k]) - ceil_div(origin_y, samp_y[k]) != dims_y[k])
            fail_with_attributes("Problem trying to finalize SIZ information. Dimensions are inconsistent.  Available "
                                 "information is as follows:\n\n");
    }

    int tile_origin_y, tile_origin_x;
    if (!get_int(Stile_origin, 0, 0, tile_origin_y) || !get_int(Stile_origin, 0, 1, tile_origin_x)) {
        tile_origin_y = origin_y;
        tile_origin_x = origin_x;
        set_int(Stile_origin, 0, 0, tile_origin_y);
        set_int(Stile_origin, 0, 1, tile_origin_x);
    }
    int tile_y, tile_x;
    if (!get_int(Stiles, 0, 0, tile_y) || !get_int(Stiles, 0, 1, tile_x)) {
        // The default tile runs from the tile origin to the end of the canvas, so a single tile
        // covers the image: extent 100 and tile origin 10 give a size of 90. The tile origin must
        // therefore be settled first. The difference is formed in 64 bits because a negative
        // origin could overflow an int.
        tile_y = static_cast<std::int32_t>(static_cast<i64>(size_y) - tile_origin_y);
        tile_x = static_cast<std::int32_t>(static_cast<i64>(size_x) - tile_origin_x);
        set_int(Stiles, 0, 0, tile_y);
        set_int(Stiles, 0, 1, tile_x);
    }
    // The image origin has to lie inside the first tile in both directions. A zero or negative
    // tile size cannot pass, because no origin is both at or after the tile origin and before its
    // end. The sums are formed in 64 bits so that a large tile size does not wrap.
    if (!(tile_origin_x <= origin_x && origin_x < static_cast<i64>(tile_origin_x) + tile_x &&
          tile_origin_y <= origin_y && origin_y < static_cast<i64>(tile_origin_y) + tile_y))
        fail_with_attributes("Problems trying to finalize SIZ information. Illegal tile origin coordinates.  The "
                             "first tile must have a non-empty intersection with the image region on the canvas. "
                             "Available information is as follows:\n\n");

    int b0, b1, b2;
    // Broadcast details count only when all three fields are present; here they merely help to
    // choose the default profile.
    bool broadcast = get_int(Sbroadcast, 0, 0, b0) && get_int(Sbroadcast, 0, 1, b1) && get_int(Sbroadcast, 0, 2, b2);
    int extensions = 0;
    if (!get_int(Sextensions, 0, 0, extensions))
        set_int(Sextensions, 0, 0, 0);
    int profile;
    if (!get_int(Sprofile, 0, 0, profile)) {
        // Extension flags take precedence over broadcast details, and with neither the code-stream
        // is declared as unrestricted Part-1.
        profile = extensions != 0 ? 3 : (broadcast ? 6 : 2);
        set_int(Sprofile, 0, 0, profile);
    }
    if (profile < 0 || profile > 9)
        ord_core_error("Illegal profile index.  \"Sprofile\" must be in the range 0 to 9: Profile-0 is the most "
                       "restrictive original Part-1 profile; Profile-2 is the unrestricted Part-1 profile; 3 means "
                       "that the codestream conforms to Part-2 of the standard; 4 and 5 are for the restrictive "
                       "Digital Cinema profiles, added by an ammendment to Part-1 of the standard; 6 is for the "
                       "similarly restrictive Broadcast profile, also added as an ammendment to Part-1 of the "
                       "standard; 7, 8 and 9 are for scalable digital cinema pofiles, added by another ammendment to "
                       "Part-1 of the standard.");
    // After reading, the profile and flags remain as the code-stream stated them. Only for writing
    // are they adjusted to the coding choices in the COD objects.
    if (!after_reading)
        finalize_for_writing(profile);
}

// Works on one direction, d, and alters the caller's local copies, so the attributes keep their
// negative coordinates. The caller uses it only for a negative tile origin. It needs completed COD
// objects, because the permitted shifts depend on their levels and precinct sizes.
void siz_params::shift_canvas(int d, int size[2], int origin[2], int tiles[2], int tile_origin[2])
{
    // Flipped geometry puts the canvas at negative coordinates. It moves back
    // by a multiple of the tile size and of every precinct size in canvas
    // units, so tiles and precincts keep their partitions of the image.
    constexpr std::int64_t limit = 0x7FFFFFFF;
    const char* too_large = "Error attempting to convert geometrically transformed canvas coordinates to legal marker "
                            "ranges.  Try using a smaller precinct size (you can use the transcoding utility to "
                            "achieve this at the same time as geometric transformations.";
    std::int64_t align = tiles[d];
    // If the first tile already reaches the end of the canvas there is no tile grid to preserve,
    // so the tile size drops out of the alignment. Its origin can then move up to the image
    // origin; the unchanged tile size still reaches the end from there.
    if (static_cast<std::int64_t>(tile_origin[d]) + tiles[d] >= size[d]) {
        align = 1;
        tile_origin[d] = origin[d];
    }
    orr_params* cod_cluster = access_cluster("COD");
    std::vector<orr_params*> cods = cod_cluster ? cod_cluster->positioned_objects() : std::vector<orr_params*>{};
    if (cods.empty())
        ord_core_error("Attempting to write geometrically transformed SIZ marker information without attaching and "
                       "finalizing all tile-component COD marker information.  This is essential to establish canvas "
                       "coordinate equivalence relationships.");
    int components = 0;
    get_int(Scomponents, 0, 0, components);
    for (orr_params* cod : cods) {
        int levels;
        bool use_precincts;
        if (!cod->get_int(Clevels, 0, 0, levels) || !cod->get_bool(Cuse_precincts, 0, 0, use_precincts))
            ord_core_error("Attempting to write geometrically transformed SIZ marker information without attaching "
                           "and finalizing all tile-component COD marker information.  This is essential to establish "
                           "canvas coordinate equivalence relationships.");
        // A negative component index marks an object that applies to all components, so its
        // precincts are combined with each component's factor. Otherwise only the named component
        // counts.
        int first = cod->get_comp_idx() < 0 ? 0 : cod->get_comp_idx();
        int last = cod->get_comp_idx() < 0 ? components - 1 : cod->get_comp_idx();
        for (int r = 0; r <= levels; ++r) {
            // Without explicit precincts the size is 2^15 at each resolution, and this still takes
            // part in the alignment: five levels down it spans 2^20 canvas units before
            // sub-sampling.
            int precinct = 1 << 15;
            if (use_precincts && !cod->get_int(Cprecincts, r, d, precinct))
                ord_core_error("Attempting to write geometrically transformed SIZ marker information without "
                               "attaching and finalizing all tile-component COD marker information.  This is "
                               "essential to establish canvas coordinate equivalence relationships.");
            // Record r serves the resolution r levels below the full one.
            if (precinct < 1 || r > 31 || (static_cast<std::int64_t>(precinct) << r) > limit)
                ord_core_error(too_large);
            std::int64_t canvas = static_cast<std::int64_t>(precinct) << r;
            for (int c = first; c <= last; ++c) {
                int factor = 1;
                get_int(Ssampling, c, d, factor);
                std::int64_t step = canvas * std::max(factor, 1);
                if (step > limit)
                    ord_core_error(too_large);
                // Takes the least common multiple. Dividing first, and keeping both operands
                // within 31 bits, lets the product fit in 64 bits before it is tested against the
                // limit.
                align = align / std::gcd(align, step) * step;
                if (align > limit)
                    ord_core_error(too_large);
            }
        }
    }
    // The smallest multiple of align that brings a negative tile origin to zero or above. With
    // origin -100 and alignment 64 the move is 128, which puts the tile origin at 28.
    std::int64_t move = ((-static_cast<std::int64_t>(tile_origin[d]) + align - 1) / align) * align;
    // The three positions move by the same amount while the tile size stays, so extents and
    // distances are preserved. Each result must still fit a positive 32-bit int.
    for (int* coordinate : {&size[d], &origin[d], &tile_origin[d]}) {
        std::int64_t moved = *coordinate + move;
        if (moved > limit)
            ord_core_error(too_large);
        *coordinate = static_cast<int>(moved);
    }
}

// Emits SIZ, then CBD if there are transform outputs, then CAP if there are Part-2 capabilities,
// and only for tile-part 0. The result is whatever the segment writer's finish returns. Nothing
// here changes an attribute; flipped coordinates are corrected in local arrays.
int siz_params::generate_marker_segment(orr_output* out, orr_params*, int tpart_idx)
{
    if (tpart_idx != 0)
        return 0;
    int profile, extensions, size[2], origin[2], tiles[2], tile_origin[2], components;
    bool cap;
    // Missing attributes are an error here, not replaced by defaults. finalize supplies those
    // other than Scap, which comes from read_siz, an explicit setting or finalize_for_writing.
    if (!get_int(Sprofile, 0, 0, profile) || !get_bool(Scap, 0, 0, cap) || !get_int(Sextensions, 0, 0, extensions) ||
        !get_int(Ssize, 0, 0, size[0]) || !get_int(Ssize, 0, 1, size[1]) || !get_int(Sorigin, 0, 0, origin[0]) ||
        !get_int(Sorigin, 0, 1, origin[1]) || !get_int(Stiles, 0, 0, tiles[0]) || !get_int(Stiles, 0, 1, tiles[1]) ||
        !get_int(Stile_origin, 0, 0, tile_origin[0]) || !get_int(Stile_origin, 0, 1, tile_origin[1]) ||
        !get_int(Scomponents, 0, 0, components))
        ord_core_error("Unable to write SIZ marker segment yet!");
    if (components < 1 || components > 16384)
        ord_core_error("Illegal number of image components! Must be in the range 1 to 16384.");
    int mct_components = 0, part2_caps = 0;
    get_int(Mcomponents, 0, 0, mct_components);
    get_int(SCpart2_caps, 0, 0, part2_caps);
    if (mct_components < 0 || mct_components > 16384)
        ord_core_error("Illegal number of MCT output components, `Mcomponents'! Must be in the range 0 to 16384.");
    if (part2_caps < 0 || part2_caps > 0xFFFF)
        ord_core_error("Illegal `SCpart2_caps' attribute value.  Attribute must be an unsigned 16-bit flags word.");
    for (int d = 0; d < 2; ++d) {
        if (tile_origin[d] < 0)
            shift_canvas(d, size, origin, tiles, tile_origin);
        // Runs after any shift, so it tests the coordinates that will really be written. The
        // canvas extent is compared as an unsigned 32-bit value, in line with the unsigned field
        // it goes into.
        std::int64_t t0 = tile_origin[d], o = origin[d];
        if (t0 < 0 || t0 > o || o >= t0 + tiles[d] || o >= static_cast<std::int64_t>(static_cast<std::uint32_t>(size[d])))
            ord_core_error("Cannot write SIZ marker with illegal canvas coordinates.  The first tile is required to "
                           "have a non-empty intersection with the image region on the canvas.");
    }
    unsigned rsiz;
    if (profile == 3) {
        rsiz = static_cast<unsigned>(extensions) | 0x8000u;
    } else {
        if (extensions != 0 || profile < 0 || profile > 9)
            ord_core_error("Illegal profile index.  \"Sprofile\" must be set in the range 0 to 9; 3 is required if "
                           "Part 2 features are to be used.");
        // Inverse of the profiles table in read_siz: profile 7 becomes word 5, which reads back as
        // 7. The entries for profiles 3 and 6 are placeholders, since those words are built
        // separately; profile 2 really is 0.
        static const unsigned words[10] = {1, 2, 0, 0, 3, 4, 0, 5, 6, 7};
        rsiz = words[profile];
        if (profile == 6) {
            int b[3] = {1, 1, 0};
            for (int f = 0; f < 3; ++f)
                get_int(Sbroadcast, 0, f, b[f]);
            // Each variant flag adds 0x100 to the base, so single irreversible is 0x100,
            // multi-tile irreversible 0x200 and multi-tile reversible 0x300. A single-tile
            // reversible choice would collide with 0x200, but finalize_for_writing refuses that
            // combination. Level 6 with both flags gives 0x306.
            rsiz = 0x100u + static_cast<unsigned>(b[0] & 7) + (b[1] ? 0x100u : 0u) + (b[2] ? 0x100u : 0u);
        }
    }
    if (cap)
        rsiz |= 0x4000u;

    ord_segment_writer w(out);
    w.begin_segment(ORD_MARKER_SIZ);
    w.u16(rsiz);
    // Index 1 goes first because the segment wants horizontal before vertical. The order of the
    // four arrays is the field order that read_siz expects.
    for (const int* pair : {size, origin, tiles, tile_origin}) {
        w.u32(static_cast<std::uint32_t>(pair[1]));
        w.u32(static_cast<std::uint32_t>(pair[0]));
    }
    w.u16(static_cast<unsigned>(components));
    for (int c = 0; c < components; ++c) {
        int precision = 0, sy = 0, sx = 0;
        bool is_signed = false;
        bool complete = get_int(Sprecision, c, 0, precision) && get_bool(Ssigned, c, 0, is_signed) &&
                        get_int(Ssampling, c, 0, sy) && get_int(Ssampling, c, 1, sx);
        // Missing or illegal component values are errors only when bytes are really written. When
        // the writer is not writing, the same calls still run, so both kinds of pass go through
        // the same sequence of fields.
        if (w.writing()) {
            if (!complete)
                ord_core_error("Unable to write SIZ marker segment! Precision or sub-sampling information missing "
                               "for at least one component.");
            if (precision < 1 || precision > 38)
                ord_core_error("Illegal image sample bit-depth, ", precision,
                               ". Legal range is from 1 to 38 bits per sample.");
            if (sy < 1 || sy > 255 || sx < 1 || sx > 255)
                ord_core_error("Illegal component sub-sampling factors, {", sy, ",", sx,
                               "}. Legal range is from 1 to 255.");
        }
        w.u8(static_cast<unsigned>(precision - 1) | (is_signed ? 0x80u : 0u));
        w.u8(static_cast<unsigned>(sx));
        w.u8(static_cast<unsigned>(sy));
    }
    w.end_segment();
    if (mct_components > 0) {
        w.begin_segment(ORD_MARKER_CBD);
        // The count is at most 16384, so bit 15 stays clear and read_cbd will expect one depth
        // byte per component, which is what the loop writes even if all are equal.
        w.u16(static_cast<unsigned>(mct_components));
        for (int c = 0; c < mct_components; ++c) {
            int precision = 0;
            bool is_signed = false;
            bool complete = get_int(Mprecision, c, 0, precision) && get_bool(Msigned, c, 0, is_signed);
            if (w.writing()) {
                if (!complete)
                    ord_core_error("Unable to write CBD marker segment! Precision or signed/unsigned information "
                                   "missing for at least one MCT output component.");
                if (precision < 1 || precision > 38)
                    ord_core_error("Illegal precision for MCT output component, ", precision,
                                   ". Legal range is from 1 to 38 bits per sample.");
            }
            w.u8(static_cast<unsigned>(precision - 1) | (is_signed ? 0x80u : 0u));
        }
        w.end_segment();
    }
    if (part2_caps != 0) {
        w.begin_segment(ORD_MARKER_CAP);
        // Only bit 30, Part-2, is set, so exactly one 16-bit word follows; read_cap finds it
        // without skipping anything.
        w.u32(0x40000000u);
        w.u16(static_cast<unsigned>(part2_caps));
        w.end_segment();
    }
    return w.finish();
}

namespace {

// These values must agree with the flag names in the definitions of Sextensions and SCpart2_caps
// in the constructor.
constexpr int ORD_EXT_DECOMP = 32;
constexpr int ORD_EXT_ANY_KNL = 64;
constexpr int ORD_EXT_SYM_KNL = 128;
constexpr int ORD_EXT_MCT = 256;
constexpr int ORD_CAP_EXTENDED_COD = 32768;

} // namespace

// Derives what the SIZ segment must announce from what the other objects really use, then enforces
// the limits of the chosen profile. It has to run after the COD and ATK objects have their values,
// as a Part-2 feature set later would not be announced. The incoming profile is kept so that a
// forced change can be detected at the end.
void siz_params::finalize_for_writing(int profile)
{
    int extensions = 0, part2_caps = 0, mct_components = 0;
    get_int(Sextensions, 0, 0, extensions);
    get_int(SCpart2_caps, 0, 0, part2_caps);
    get_int(Mcomponents, 0, 0, mct_components);
    const int given_profile = profile;
    if (extensions != 0)
        profile = 3;
    // The MCT flag follows Mcomponents in both directions: it is set when there are transform
    // outputs and removed when there are none, whatever the caller asked for.
    if (mct_components > 0) {
        extensions |= ORD_EXT_MCT;
        profile = 3;
    } else {
        extensions &= ~ORD_EXT_MCT;
    }

    // Part-2 coding choices of every COD/COC object, own values only.
    orr_params* cod_cluster = access_cluster("COD");
    orr_params* atk_cluster = access_cluster("ATK");
    for (orr_params* cod : cod_cluster ? cod_cluster->positioned_objects() : std::vector<orr_params*>{}) {
        int v;
        const bool main_header = cod->get_tile_idx() < 0;
        // The trailing false restricts the lookup to values set in this very object; inherited
        // ones are seen when the loop visits the object that holds them. Cdfs is looked at only in
        // main-header objects.
        bool decomp = (cod->get_int(Cads, 0, 0, v, false) && v != 0) ||
                      (main_header && cod->get_int(Cdfs, 0, 0, v, false) && v != 0);
        // Searches the decomposition words for one other than 3, the ordinary split in both
        // directions. Inheritance and extrapolation are both off, so the loop ends after the last
        // record this object holds itself.
        for (int r = 0; !decomp && cod->get_int(Cdecomp, r, 0, v, false, false); ++r)
            decomp = v != 3;
        if (decomp) {
            extensions |= ORD_EXT_DECOMP;
            profile = 3;
        }
        int atk_idx;
        if (cod->get_int(Catk, 0, 0, atk_idx, false) && atk_idx != 0) {
            bool symmetric = false;
            orr_params* atk = nullptr;
            // The kernel is looked up for the tile of the COD object. If none is found, symmetric
            // stays false and the code-stream announces arbitrary kernels, the less specific of
            // the two flags.
            if (atk_cluster)
                atk = atk_cluster->access_instance(cod->get_tile_idx(), -1, atk_idx, true);
            if (atk)
                atk->get_bool(Ksymmetric, 0, 0, symmetric);
            extensions |= symmetric ? ORD_EXT_SYM_KNL : ORD_EXT_ANY_KNL;
            profile = 3;
        }
        bool align;
        // Block alignment in either direction forces the Part-2 profile but has no flag of its own
        // in Sextensions here.
        if ((cod->get_bool(Calign_blk_last, 0, 0, align, false) && align) ||
            (cod->get_bool(Calign_blk_last, 0, 1, align, false) && align))
            profile = 3;
        // Bit 0 of the modes must be set together with bit 6 or bit 7: 0x41 counts as an
        // extension, while 0x01 or 0x40 alone does not.
        if (cod->get_int(Cmodes, 0, 0, v, false) && (v & 1) && (v & 0xC0)) {
            part2_caps |= ORD_CAP_EXTENDED_COD;
            profile = 3;
        }
    }
    int old;
    if (!get_int(Sextensions, 0, 0, old) || old != extensions)
        set_int(Sextensions, 0, 0, extensions);
    // An absent attribute stays absent when the value would be 0, and a present one is rewritten
    // only if it differs.
    if (!get_int(SCpart2_caps, 0, 0, old) ? part2_caps != 0 : old != part2_caps)
        set_int(SCpart2_caps, 0, 0, part2_caps);
    bool cap;
    // Capabilities force Scap on, because a decoder learns from it that the CAP segment matters.
    // Otherwise an explicit setting is kept and only a missing one becomes false, which
    // generate_marker_segment requires.
    if (part2_caps != 0)
        set_bool(Scap, 0, 0, true);
    else if (!get_bool(Scap, 0, 0, cap))
        set_bool(Scap, 0, 0, false);
    if (profile != given_profile)
        set_int(Sprofile, 0, 0, profile);

    int b[3] = {0, 0, 0};
    bool broadcast = get_int(Sbroadcast, 0, 0, b[0]) && get_int(Sbroadcast, 0, 1, b[1]) &&
                     get_int(Sbroadcast, 0, 2, b[2]);
    if (broadcast && profile != 6)
        ord_core_error("The `Sbroadcast' attribute may be used only with the BROADCAST profile (`Sprofile' = 6).");
    if (profile == 6) {
        if (!broadcast) {
            b[0] = 1;
            b[1] = b[2] = 0;
            for (int f = 0; f < 3; ++f)
                set_int(Sbroadcast, 0, f, b[f]);
        }
        // Levels 1 to 4 require both flags clear, level 5 accepts either tile variant but must be
        // irreversible, and levels 6 and 7 require both flags set. So 5 with multi-tile,
        // irreversible passes, and 6 with single-tile, reversible does not.
        bool legal = b[0] >= 1 && b[0] <= 7 &&
                     (b[0] <= 4 ? (b[1] == 0 && b[2] == 0) : b[0] == 5 ? b[2] == 0 : (b[1] == 1 && b[2] == 1));
        if (!legal)
            ord_core_error("Profile violation detected.  Broadcast levels 1 to 4 are single-tile and irreversible, "
                           "level 5 is irreversible and levels 6 and 7 are multi-tile and reversible; the `Sbroadcast' "
                           "attribute asks for level ",
                           b[0], " with the ", b[1] ? "multi" : "single", "-tile, ", b[2] ? "reversible" : "irreversible",
                           " variant.");
    }
    // Once Part-2 features have replaced a restricted profile its rules no longer apply, so there
    // is a warning and no checking. Profiles 0 to 3 have no rules checked here.
    if (given_profile >= 4 && given_profile <= 9 && profile == 3)
        ord_core_warning("Code-stream profile had to be changed from a digital cinema or broadcast profile to a PART2 "
                         "profile, since one or more PART2 features have been used.");
    else if (profile >= 4 && profile <= 9)
        apply_profile_rules(profile, b[1] != 0);
}

// First tests formats, canvas and tiles, which are errors when violated, then looks at the ORG,
// COD and POC objects. There, missing values are filled in with what the profile prescribes and
// given ones are kept, with a warning or error in some cases. An object that does not exist is
// skipped.
void siz_params::apply_profile_rules(int profile, bool multi_tile)
{
    const char* lead = "Profile violation detected.  ";
    const bool broadcast = profile == 6, scalable = profile == 9;
    int components = 0;
    get_int(Scomponents, 0, 0, components);
    int size[2] = {0, 0}, origin[2] = {0, 0}, tiles[2] = {0, 0}, tile_origin[2] = {0, 0};
    for (int f = 0; f < 2; ++f) {
        get_int(Ssize, 0, f, size[f]);
        get_int(Sorigin, 0, f, origin[f]);
        get_int(Stiles, 0, f, tiles[f]);
        get_int(Stile_origin, 0, f, tile_origin[f]);
    }
    if (!scalable) {
        int x1 = 1;
        for (int c = 0; c < components; ++c) {
            int precision = 0, sy = 1, sx = 1;
            bool is_signed = false;
            get_int(Sprecision, c, 0, precision);
            get_bool(Ssigned, c, 0, is_signed);
            get_int(Ssampling, c, 0, sy);
            get_int(Ssampling, c, 1, sx);
            if (is_signed || sy != 1)
                ord_core_error(lead, "Digital cinema and broadcast code-streams must have unsigned components without "
                                     "vertical sub-sampling.");
            if (broadcast ? (precision < 8 || precision > 12) : precision != 12)
                ord_core_error(lead, "Components of ", broadcast ? "broadcast" : "digital cinema",
                               " code-streams must have ", broadcast ? "8 to 12" : "12", " bits per sample.");
            // Only broadcast allows horizontal sub-sampling, and only for components 1 and 2.
            // Component 2 may have it only if component 1 does, which x1 remembers: factors 1, 2,
            // 2 and 1, 2, 1 pass, while 1, 1, 2 fails.
            bool sx_ok = sx == 1 || (broadcast && ((c == 1 && sx == 2) || (c == 2 && sx == 2 && x1 == 2)));
            if (!sx_ok)
                ord_core_error(lead, "Horizontal sub-sampling is not allowed for component ", c, " of this profile.");
            if (c == 1)
                x1 = sx;
        }
    }
    bool count_ok = broadcast ? (components >= 1 && components <= 4)
                              : (scalable ? (components >= 1 && components <= 8) : components == 3);
    if (!count_ok)
        ord_core_error(lead, "The profile does not allow a code-stream with ", components, " components.");
    if (origin[0] != 0 || origin[1] != 0 || tile_origin[0] != 0 || tile_origin[1] != 0)
        ord_core_error(lead, "Digital cinema and broadcast code-streams must have image and tile origins at 0.");
    // Rounding up the plain quotient gives the number of tiles only because the origins were just
    // required to be 0. A tile size of 0 counts as no tiles and also avoids a division by zero.
    std::int64_t down = tiles[0] > 0 ? (static_cast<std::int64_t>(size[0]) + tiles[0] - 1) / tiles[0] : 0;
    std::int64_t across = tiles[1] > 0 ? (static_cast<std::int64_t>(size[1]) + tiles[1] - 1) / tiles[1] : 0;
    // One tile is accepted for each of these profiles. Multi-tile broadcast may also use two by
    // two tiles or four stacked vertically, and profile 9 may use other grids once the canvas is
    // at least 1024 wide and 512 high.
    bool tiles_ok = down * across == 1 || (broadcast && multi_tile && ((across == 2 && down == 2) || (across == 1 && down == 4))) ||
                    (scalable && size[1] >= 1024 && size[0] >= 512);
    if (!tiles_ok)
        ord_core_error(lead, "The profile does not allow ", static_cast<int>(across), " by ", static_cast<int>(down), " tiles.");
    // A maximum of 0 means no limit on the canvas, which is the case for broadcast.
    int max_w = 0, max_h = 0;
    if (profile == 4 || profile == 7) {
        max_w = 2048;
        max_h = 1080;
    } else if (profile == 5 || profile == 8) {
        max_w = 4096;
        max_h = 2160;
    } else if (scalable) {
        max_w = 16384;
        max_h = 8640;
    }
    if (max_w > 0 && (size[1] > max_w || size[0] > max_h))
        ord_core_error(lead, "The canvas of this profile may be at most ", max_w, " wide and ", max_h, " high.");

    // Organisation, levels and progression the profile prescribes.
    if (orr_params* org = access_cluster("ORG")) {
        int parts;
        if (!org->get_int(ORGtparts, 0, 0, parts))
            org->set_int(ORGtparts, 0, 0, 4);
        else if (parts != 4)
            ord_core_warning(lead, "Digital cinema and broadcast code-streams should start a tile-part at each "
                                   "component (`ORGtparts=C').");
        int tlm;
        if (!org->get_int(ORGgen_tlm, 0, 0, tlm)) {
            // The default is tiles times components times a factor equal to the number of
            // progression records fixed below for the profile, or 1 if there are none. One tile
            // with three components in profile 8 gives 12. The product is clamped to fit an int.
            std::int64_t n = across * down * components * (profile == 5 || profile == 7 ? 2 : profile == 8 ? 4 : 1);
            org->set_int(ORGgen_tlm, 0, 0, static_cast<int>(std::min<std::int64_t>(n, 0x7FFFFFFF)));
        }
        bool plt;
        if (profile >= 7) {
            if (!org->get_bool(ORGgen_plt, 0, 0, plt))
                org->set_bool(ORGgen_plt, 0, 0, true);
            else if (!plt)
                ord_core_warning(lead, "Scalable digital cinema code-streams should carry PLT marker segments "
                                       "(`ORGgen_plt=yes').");
        }
    }
    orr_params* cod = access_cluster("COD");
    int levels;
    if (cod && !cod->get_int(Clevels, 0, 0, levels)) {
        levels = profile == 5 || profile == 8 ? 6 : 5;
        // Levels are added until 64 shifted left by the level count covers both canvas directions.
        // A width of 8192 needs 7, since 64 shifted by 6 is only 4096. The 64-bit base keeps
        // shifts of up to 32 valid.
        if (scalable)
            while (levels < 32 && ((std::int64_t{64} << levels) < size[0] || (std::int64_t{64} << levels) < size[1]))
                ++levels;
        cod->set_int(Clevels, 0, 0, levels);
    }
    // Reads the level count again so that a given and a defaulted value take the same path.
    // Without it, the records below could not be built.
    if (!cod || !cod->get_int(Clevels, 0, 0, levels))
        return;
    const int L = levels;
    std::vector<std::array<int, 6>> fixed;
    // Each record lists the six Porder fields in order. Because they use L, they follow the actual
    // level count: with 6 levels, profile 5 gets {0,0,1,6,3,4} and {6,0,1,7,3,4}.
    if (profile == 5)
        fixed = {{0, 0, 1, L, 3, 4}, {L, 0, 1, L + 1, 3, 4}};
    else if (profile == 7)
        fixed = {{0, 0, 1, L + 1, 3, 4}, {0, 0, 2, L + 1, 3, 4}};
    else if (profile == 8)
        fixed = {{0, 0, 1, L, 3, 4}, {L, 0, 1, L + 1, 3, 4}, {0, 0, 2, L, 3, 4}, {L, 0, 2, L + 1, 3, 4}};
    orr_params* poc = access_cluster("POC");
    if (fixed.empty() || !poc)
        return;
    int v;
    if (!poc->get_int(Porder, 0, 0, v)) {
        for (std::size_t r = 0; r < fixed.size(); ++r)
            for (int f = 0; f < 6; ++f)
                poc->set_int(Porder, static_cast<int>(r), f, fixed[r][static_cast<std::size_t>(f)]);
        return;
    }
    // A given progression must match record for record and must not be longer. Extrapolation is
    // off, since otherwise the record after the last would seem to exist and a correct list would
    // be refused.
    bool same = !poc->get_int(Porder, static_cast<int>(fixed.size()), 0, v, true, false);
    for (std::size_t r = 0; same && r < fixed.size(); ++r)
        for (int f = 0; same && f < 6; ++f)
            same = poc->get_int(Porder, static_cast<int>(r), f, v, true, false) && v == fixed[r][static_cast<std::size_t>(f)];
    if (!same)
        ord_core_error(lead, "The `Porder' attribute differs from the progression this profile prescribes.");
}

// Applies the changes in a fixed order: components dropped, resolution reduced, directions
// exchanged, then flipped, so the flips refer to the directions after transposing. The source
// needs complete geometry, so it should be finalized first. Sdims is not copied, because the old
// dimensions no longer hold; finalize derives them again from the new canvas and factors.
void siz_params::copy_with_transforms(orr_params* source, int skip_components, int discard_levels, bool transpose,
                                      bool vflip, bool hflip)
{
    int profile, extensions;
    bool cap;
    int size[2], origin[2], tiles[2], tile_origin[2];
    bool complete = source->get_int(Sprofile, 0, 0, profile) && source->get_bool(Scap, 0, 0, cap) &&
                    source->get_int(Sextensions, 0, 0, extensions);
    for (int f = 0; f < 2; ++f)
        complete = complete && source->get_int(Ssize, 0, f, size[f]) && source->get_int(Sorigin, 0, f, origin[f]) &&
                   source->get_int(Stiles, 0, f, tiles[f]) && source->get_int(Stile_origin, 0, f, tile_origin[f]);
    if (!complete)
        ord_core_error("Unable to copy SIZ parameters, unless all canvas coordinates are available.  Try using "
                       "`siz_params::finalize' before attempting the copy.");
    int components = 0;
    source->get_int(Scomponents, 0, 0, components);
    components -= skip_components;
    if (components <= 0)
        ord_core_error("Attempting to discard all of the components from an existing code-stream!");

    set_int(Sprofile, 0, 0, (vflip || hflip) ? 3 : profile);
    set_bool(Scap, 0, 0, cap);
    set_int(Sextensions, 0, 0, extensions);
    int v;
    if (profile == 6)
        for (int f = 0; f < 3; ++f)
            if (source->get_int(Sbroadcast, 0, f, v))
                set_int(Sbroadcast, 0, f, v);
    if (source->get_int(SCpart2_caps, 0, 0, v))
        set_int(SCpart2_caps, 0, 0, v);
    int mct_components = 0;
    if (source->get_int(Mcomponents, 0, 0, mct_components))
        set_int(Mcomponents, 0, 0, mct_components);
    set_int(Scomponents, 0, 0, components);

    // Splits each kept component loses in each direction (vertical first)
    // with the discarded levels: both directions every level, unless
    // decomposition styles say otherwise.
    std::vector<std::array<int, 2>> splits(static_cast<std::size_t>(components), {discard_levels, discard_levels});
    orr_params* cod_cluster = source->access_cluster("COD");
    if (discard_levels > 0 && (extensions & ORD_EXT_DECOMP) && cod_cluster)
        for (int c = 0; c < components; ++c) {
            // Component c of this object is component c + skip_components of the source, so the
            // lookup must use the source index.
            orr_params* cod = cod_cluster->access_instance(-1, c + skip_components, 0, true);
            auto& s = splits[static_cast<std::size_t>(c)];
            s = {0, 0};
            for (int l = 0; l < discard_levels; ++l) {
                int word = 3;
                if (cod)
                    cod->get_int(Cdecomp, l, 0, word);
                // Bit 1 of a decomposition word is a vertical split and bit 0 a horizontal one.
                // Discarding two levels with the words 3 and 1 costs one vertical and two
                // horizontal halvings. Without a COD object each level counts as a split both
                // ways.
                s[0] += (word >> 1) & 1;
                s[1] += word & 1;
            }
        }
    int shift[2];
    for (int d = 0; d < 2; ++d) {
        // The reduction is shared between canvas and factors. The canvas can shrink only by the
        // halvings that all components have in common, so the minimum over them is taken; 32 is
        // just a starting value for it.
        int k = discard_levels;
        if (discard_levels > 0 && (extensions & ORD_EXT_DECOMP)) {
            k = 32;
            for (const auto& s : splits)
                k = std::min(k, s[static_cast<std::size_t>(d)]);
        }
        // Only as far as every coordinate of the direction stays whole.
        std::uint32_t all = static_cast<std::uint32_t>(size[d]) | static_cast<std::uint32_t>(origin[d]) |
                            static_cast<std::uint32_t>(tiles[d]) | static_cast<std::uint32_t>(tile_origin[d]);
        int zeros = all == 0 ? 32 : std::countr_zero(all);
        shift[d] = std::min(k, zeros);
        if (shift[d] > 0) {
            size[d] = static_cast<int>(static_cast<std::uint32_t>(size[d]) >> shift[d]);
            origin[d] = static_cast<int>(static_cast<std::uint32_t>(origin[d]) >> shift[d]);
            tiles[d] = static_cast<int>(static_cast<std::uint32_t>(tiles[d]) >> shift[d]);
            tile_origin[d] = static_cast<int>(static_cast<std::uint32_t>(tile_origin[d]) >> shift[d]);
        }
    }

    for (int c = 0; c < components; ++c) {
        int sc = c + skip_components;
        int factor[2] = {1, 1};
        for (int d = 0; d < 2; ++d) {
            source->get_int(Ssampling, sc, d, factor[d]);
            // Halvings the canvas did not absorb double the sub-sampling factor instead: one left
            // over turns factor 1 into 2. The shift never exceeds a component's splits, so extra
            // is not negative.
            int extra = splits[static_cast<std::size_t>(c)][static_cast<std::size_t>(d)] - shift[d];
            std::int64_t f = factor[d];
            if (extra > 0)
                f = extra >= 8 ? 256 : f << extra;
            if (f < 1 || f > 255)
                ord_core_error("Cannot apply requested resolution reduction without creating a SIZ marker segment with "
                               "illegal component sub-sampling factors.  For the current code-stream, sub-sampling "
                               "factors would be required which exceed the legal range of 1 to 255.");
            factor[d] = static_cast<int>(f);
        }
        int t = transpose ? 1 : 0;
        set_int(Ssampling, c, 0, factor[t]);
        set_int(Ssampling, c, 1, factor[1 - t]);
        bool is_signed;
        if (source->get_int(Sprecision, sc, 0, v))
            set_int(Sprecision, c, 0, v);
        if (source->get_bool(Ssigned, sc, 0, is_signed))
            set_bool(Ssigned, c, 0, is_signed);
    }
    // Transform outputs are copied unchanged and under the same index; skip_components applies to
    // code-stream components only.
    for (int c = 0; c < mct_components; ++c) {
        bool is_signed;
        if (source->get_int(Mprecision, c, 0, v))
            set_int(Mprecision, c, 0, v);
        if (source->get_bool(Msigned, c, 0, is_signed))
            set_bool(Msigned, c, 0, is_signed);
    }

    // Must follow the reduction, whose shifts were worked out in the source's directions, and
    // precede the flips, which are meant for the new ones.
    if (transpose) {
        std::swap(size[0], size[1]);
        std::swap(origin[0], origin[1]);
        std::swap(tiles[0], tiles[1]);
        std::swap(tile_origin[0], tile_origin[1]);
    }
    // A flipped direction runs from 1 - extent to 1 - origin; the tile grid
    // keeps its boundaries, mirrored, with its origin moved back by whole
    // tiles to lie at or before the image origin.
    const bool flips[2] = {vflip, hflip};
    for (int d = 0; d < 2; ++d) {
        if (!flips[d])
            continue;
        std::int64_t e = size[d], o = origin[d], t0 = tile_origin[d], ts = tiles[d];
        // Mirroring maps position x to -x, so positions 0 to 99 become -99 to 0: origin -99,
        // extent 1. A tile boundary at t becomes 1 - t.
        std::int64_t new_o = 1 - e, new_e = 1 - o, new_t0 = 1 - t0;
        if (ts > 0 && new_t0 > new_o)
            new_t0 -= ((new_t0 - new_o + ts - 1) / ts) * ts;
        size[d] = static_cast<int>(new_e);
        origin[d] = static_cast<int>(new_o);
        tile_origin[d] = static_cast<int>(new_t0);
    }
    // Negative coordinates are stored as they are. They stay until generate_marker_segment, when
    // the precinct sizes that limit the shift are available.
    for (int f = 0; f < 2; ++f) {
        set_int(Ssize, 0, f, size[f]);
        set_int(Sorigin, 0, f, origin[f]);
        set_int(Stiles, 0, f, tiles[f]);
        set_int(Stile_origin, 0, f, tile_origin[f]);
    }
}

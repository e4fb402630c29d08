/*
 * Holds the coding parameters of an image, tile, component or tile-component and converts them to
 * and from JPEG 2000 COD and COC marker segments. On reading, read_segment fills the attributes,
 * and finalize then expands any DFS and ADS tables into explicit `Cdecomp' words. On writing,
 * finalize comes first: it supplies defaults, assigns and fills those tables and settles the
 * kernel, and generate_marker_segment then turns the completed attributes into bytes. The
 * decomposition helpers share one packed 32-bit word per DWT level. A second group of rules
 * applies when the profile in SIZ is 4 to 9.
 */
#include "orr/params/cod_params.h"

#include <algorithm>
#include <cstring>

#include "orr/orr_message.h"
#include "orr/params/ord_decomp_text.h"
#include "orr/params/ord_param_markers.h"
#include "orr/params/ord_param_report.h"
#include "orr/params/ord_segment_reader.h"
#include "orr/params/ord_segment_writer.h"
#include "orr/params/orr_attribute_names.h"
#include "orr/params/orr_tile_param_faults.h"

// The attribute definitions fall into two groups. Those marked ALL cannot differ between
// components and are filled only from a COD segment; the unmarked ones from `Clevels' on may be
// set per component. Moving an attribute between the groups must go together with read_segment and
// generate_marker_segment.
cod_params::cod_params() : orr_params("COD", true, true, false)
{
    constexpr int ALL = ORD_ATTR_ALL_COMPONENTS;
    // Used for lists with one entry per level, resolution or subband, where the last entry may
    // stand for the ones after it. A short list such as a single `Cdecomp' record therefore covers
    // all deeper levels.
    constexpr int PER_RECORD = ORD_ATTR_MULTI_RECORD | ORD_ATTR_CAN_EXTRAPOLATE;
    define_attribute(Cycc,
                     "Colour transform of the first three components. Default: yes with 3 or more components, "
                     "unless `Mcomponents' is above 0.",
                     "B", ALL);
    define_attribute(Cmct, "Kinds of Part-2 multi-component transform blocks in use; 0 without one.",
                     "[ARRAY=2|DWT=4]", ALL);
    define_attribute(Clayers, "Number of quality layers, at most 16384. Default: 1.", "I", ALL);
    define_attribute(Cuse_sop, "SOP markers before each packet. Default: no.", "B", ALL);
    define_attribute(Cuse_eph, "EPH markers after each packet header. Default: no.", "B", ALL);
    define_attribute(Corder,
                     "Progression order (L layer, R resolution, C component, P position; slowest first). Default: "
                     "LRCP.",
                     "(LRCP=0,RLCP=1,RPCL=2,PCRL=3,CPRL=4)", ALL);
    define_attribute(Calign_blk_last,
                     "Code-block partition aligned so that the last sample of each nominal block falls on a "
                     "multiple of the block size; vertical first. Default: {no,no}.",
                     "BB", ALL);
    define_attribute(Clevels, "Number of DWT levels, at most 32. Default: 5.", "I");
    define_attribute(Cads, "Index of the ADS table used (1 to 127; 0 for none).", "I");
    define_attribute(Cdfs, "Index of the DFS table used (1 to 127; 0 for none); meaningful in the main header only.",
                     "I");
    define_attribute(Cdecomp,
                     "Decomposition structure of each DWT level, highest-frequency level first, written as a split "
                     "letter (-, H, V or B) followed by the splits of the detail subbands in parentheses. Default: "
                     "B(-:-:-), the usual dyadic split.",
                     "C", PER_RECORD);
    define_attribute(Creversible,
                     "Reversible (integer) processing. Default: derived from `Ckernels' and `Catk', else "
                     "irreversible.",
                     "B");
    define_attribute(Ckernels,
                     "DWT kernel: W5X3 for reversible, W9X7 for irreversible processing, ATK when `Catk' is not 0.",
                     "(W9X7=0,W5X3=1,ATK=-1)");
    define_attribute(Catk, "Index of the ATK kernel (2 to 255); 0 (default) for the two standard kernels.", "I");
    define_attribute(Cuse_precincts, "Precinct sizes are given. Default: no, unless `Cprecincts' is used.", "B");
    define_attribute(Cprecincts,
                     "Precinct size of each resolution, highest resolution first, vertical first; powers of 2.", "II",
                     PER_RECORD);
    define_attribute(Cblk,
                     "Nominal code-block size, vertical first; powers of 2 from 4 to 1024 whose product is at most "
                     "4096. Default: {64,64}.",
                     "II");
    define_attribute(Cmodes, "Block-coder mode switches. Default: none.",
                     "[BYPASS=1|RESET=2|RESTART=4|CAUSAL=8|ERTERM=16|SEGMARK=32|BYPASS_E1=64|BYPASS_E2=128]");
    define_attribute(Cweight, "Multiplier of all subband weights of the component or tile-component (rate control).",
                     "F");
    define_attribute(Clev_weights, "Weight of each resolution level, highest first, LL excluded (rate control).", "F",
                     PER_RECORD);
    define_attribute(Cband_weights, "Weight of each subband, highest frequency first, LL excluded (rate control).",
                     "F", PER_RECORD);
    // Unlike the other lists here, this one does not extrapolate: its values of 0 or less act as
    // layer separators, so the end of the list has a meaning of its own.
    define_attribute(Creslengths,
                     "Byte limit of each resolution, highest first, cumulative; values of 0 or less separate the "
                     "limits of successive quality layers (rate control).",
                     "I", ORD_ATTR_MULTI_RECORD);
    define_attribute(Cagglengths,
                     "For each lower resolution, the component whose `Creslengths' limit also counts this "
                     "component's bytes (rate control).",
                     "I", PER_RECORD);
    set_dependencies({"QCD"});
}

// Tells from the marker code and the first bytes which component a segment belongs to, with -1 for
// a COD, which applies to all components. Nothing is stored here; parse_marker_segment does the
// reading on the selected object.
bool cod_params::accepts_marker_segment(std::uint16_t code, int num_bytes, const std::uint8_t* bytes, int& idx)
{
    if (code == ORD_MARKER_COD) {
        idx = -1;
        return true;
    }
    // At least two bytes are required because the component index below may take two.
    if (code != ORD_MARKER_COC || num_bytes < 2)
        return false;
    // The index is one byte for up to 256 components and two big-endian bytes above that. With 300
    // components, bytes 1 and 2 give 1 * 256 + 2 = 258; with 3 components, the same bytes give
    // index 1. read_segment and generate_marker_segment use the same threshold.
    idx = num_comps_ > 256 ? (bytes[0] << 8 | bytes[1]) : bytes[0];
    return true;
}

// Returns true only if the segment was meant for this object and was read into it. A mismatch of
// tile-part, marker kind or component index gives false, while malformed content is reported as an
// error from read_segment.
bool cod_params::parse_marker_segment(std::uint16_t code, int num_bytes, const std::uint8_t* bytes, int tpart_idx)
{
    // Coding parameters are taken from the first tile-part only, matching generate_marker_segment,
    // which writes nothing for later ones.
    if (tpart_idx != 0)
        return false;
    // A negative component index marks a default object, which takes COD; an object for one
    // component takes COC. The conditional picks which of the two comparisons applies.
    if (comp_idx_ < 0 ? code != ORD_MARKER_COD : code != ORD_MARKER_COC)
        return false;
    bool refused = false;
    read_segment(code, bytes, bytes + num_bytes, refused);
    return !refused;
}

// Reads the segment body in stream order: a head that differs between COD and COC, then a common
// tail of levels, block size, modes, transform, precincts and extension flags. Each read moves
// `bp' forward, so the statements cannot be reordered without changing the format. Attributes are
// stored as they are met, and an error part way leaves the earlier ones set.
void cod_params::read_segment(std::uint16_t code, const std::uint8_t* bp, const std::uint8_t* end, bool& refused)
{
    // Which part is being read decides the "too small" message.
    const char* too_small = code == ORD_MARKER_COD ? "Malformed COD marker segment encountered. Marker segment is too small."
                                                   : "Malformed COC marker segment encountered. Marker segment is too small.";
    try {
        unsigned style_flags;
        if (code == ORD_MARKER_COD) {
            // Bit 0 announces precinct sizes and bit 5 block-coding extensions, and both are acted
            // on at the end of the segment. Bits 6 and 7 must be clear.
            style_flags = ord_read_big(bp, end, 1);
            if (style_flags & 0xC0)
                ord_core_error("Malformed COD marker segment encountered. Invalid \"Scod\" value!");
            set_bool(Cuse_precincts, 0, 0, style_flags & 1);
            set_bool(Cuse_sop, 0, 0, style_flags & 2);
            set_bool(Cuse_eph, 0, 0, style_flags & 4);
            // The two alignment bits are stored vertical first, so the higher bit 0x10 goes to
            // field 0 and 0x08 to field 1.
            set_bool(Calign_blk_last, 0, 0, style_flags & 0x10);
            set_bool(Calign_blk_last, 0, 1, style_flags & 0x08);
            set_int(Corder, 0, 0, static_cast<int>(ord_read_big(bp, end, 1)));
            set_int(Clayers, 0, 0, static_cast<int>(ord_read_big(bp, end, 2)));
            unsigned mct = ord_read_big(bp, end, 1);
            set_bool(Cycc, 0, 0, mct & 1);
            // The Part-1 colour transform and the Part-2 transforms exclude each other, and bit 0
            // wins. A byte of 1 gives `Cycc' yes and `Cmct' 0; a byte of 6 gives `Cycc' no and
            // `Cmct' 6, array and DWT blocks together.
            set_int(Cmct, 0, 0, (mct & 1) ? 0 : static_cast<int>(mct & 6));
        } else {
            int idx = static_cast<int>(ord_read_big(bp, end, num_comps_ > 256 ? 2 : 1));
            // Another component's segment is turned down before any attribute is changed. The
            // early return also skips the check for unconsumed bytes, which would otherwise report
            // the unread rest as an error.
            if (idx != comp_idx_) {
                refused = true;
                return;
            }
            style_flags = ord_read_big(bp, end, 1);
            // A COC may carry only the precinct bit and the extension bit; the SOP, EPH and
            // alignment bits belong to the COD alone.
            if (style_flags & ~0x21u)
                ord_core_error("Malformed COC marker segment. Invalid \"Scoc\" value!");
            set_bool(Cuse_precincts, 0, 0, style_flags & 1);
        }

        if (tile_idx_ >= 0) {
            // Profile 2 is assumed when there is no SIZ object or it has no `Sprofile', so the
            // warning needs an explicit 0.
            int profile = 2;
            orr_params* siz = access_cluster("SIZ");
            if (siz)
                siz->get_int(Sprofile, 0, 0, profile);
            if (profile == 0)
                ord_core_warning("Profile violation detected (code-stream is technically illegal).  COD/COC marker "
                                 "segments may only appear in the main header of a Profile-0 code-stream.  You "
                                 "should set \"Sprofile\" to 1 or 2.  Problem detected in tile ",
                                 tile_idx_, ".");
        }

        // From here on the layout is common to both marker kinds, so the message for running out
        // of bytes names both.
        too_small = "Malformed COD/COC marker segment encountered. Marker segment is too small.";
        // This byte has two meanings. Below 0x80 it is the number of DWT levels, at most 32. With
        // the top bit set, the low seven bits are a table index, so 0x85 names table 5.
        unsigned decomp = ord_read_big(bp, end, 1);
        int levels = 0;
        if (!(decomp & 0x80)) {
            if (decomp > 32)
                ord_core_error("Illegal number of DWT levels recorded in COD/COC marker segment -- max value is "
                               "32.  Codestream is likely corrupt!");
            levels = static_cast<int>(decomp);
            set_int(Clevels, 0, 0, levels);
            // A plain level count means no table is used, and storing 0 keeps an index from a
            // broader object from being inherited. In a tile `Cdfs' is left alone, because tile
            // segments do not carry a DFS index and the main header's still applies.
            set_int(Cads, 0, 0, 0);
            if (tile_idx_ < 0)
                set_int(Cdfs, 0, 0, 0);
        } else {
            int style_idx = static_cast<int>(decomp & 0x7F);
            // The marker's place decides which table is meant: DFS in the main header, ADS in a
            // tile.
            if (tile_idx_ < 0) {
                set_int(Cdfs, 0, 0, style_idx);
                set_int(Cads, 0, 0, 0);
            } else {
                set_int(Cads, 0, 0, style_idx);
            }
            // The index took the place of the level count, so the count must be available from
            // this object or a broader one. It is also needed below to know how many precinct
            // bytes follow.
            if (!get_int(Clevels, 0, 0, levels))
                ord_core_error("Found DFS (downsampling factor style) or ADS (arbitrary decomposition style) "
                               "extension information in a COD/COC marker segment, where the number of "
                               "decomposition levels should be recorded instead -- DFS/ADS info is allowed only "
                               "where the number of levels can be inherited from other COD/COC marker segments.");
        }
        unsigned xcb = ord_read_big(bp, end, 1);
        unsigned ycb = ord_read_big(bp, end, 1);
        // The exponents are stored less 2, so the sum limit of 8 stands for a true sum of 12, or
        // 4096 samples. Values 4 and 4 give 64 by 64, and 8 and 0 give 1024 by 4.
        if (xcb > 8 || ycb > 8 || xcb + ycb > 8)
            ord_core_error("Illegal code-block width/height exponents found in COD/COC marker segment.  Code-block "
                           "dimensions must be powers of 2, in the range 4-1024, whose product lies in the range "
                           "16-4096.");
        // The stream gives width before height while `Cblk' is vertical first, hence the crossed
        // order.
        set_int(Cblk, 0, 0, 1 << (ycb + 2));
        set_int(Cblk, 0, 1, 1 << (xcb + 2));
        // Only the six lower mode bits may appear in this byte. BYPASS_E1 and BYPASS_E2 have the
        // values 64 and 128 in `Cmodes' but arrive in the extension field, so `Cmodes' is stored
        // only after that has been read.
        unsigned modes = ord_read_big(bp, end, 1);
        if (modes >= 64)
            ord_core_error(ORR_FAULT_CODE_BLOCK_STYLE);
        unsigned transform = ord_read_big(bp, end, 1);
        // Values 0 and 1 match the `Ckernels' codes for W9X7 and W5X3, and also settle
        // reversibility.
        if (transform == 0 || transform == 1) {
            set_int(Catk, 0, 0, 0);
            set_bool(Creversible, 0, 0, transform == 1);
            set_int(Ckernels, 0, 0, static_cast<int>(transform));
        } else {
            // Larger values are ATK indices. `Creversible' is not set here because it is a
            // property of the kernel; finalize_kernels fetches it from `Kreversible' once the ATK
            // object can be looked up.
            set_int(Catk, 0, 0, static_cast<int>(transform));
            set_int(Ckernels, 0, 0, -1);
        }
        if (style_flags & 1)
            for (int r = 0; r <= levels; ++r) {
                // One byte per resolution, lowest first, with the vertical exponent in the high
                // four bits. Records run the other way, highest resolution first, so with 5 levels
                // the first byte goes to record 5. A byte of 0x87 gives 256 vertically and 128
                // horizontally.
                unsigned b = ord_read_big(bp, end, 1);
                set_int(Cprecincts, levels - r, 0, 1 << (b >> 4));
                set_int(Cprecincts, levels - r, 1, 1 << (b & 15));
            }
        if (style_flags & 0x20) {
            unsigned ext = ord_read_big(bp, end, 2);
            if (ext & ~3u)
                ord_core_error("Unrecognized block-coding extensions flags found in COD/COC marker segment -- value "
                               "is ",
                               ext, ".");
            unsigned e = ext & 3;
            // The extension only refines BYPASS and is ignored without it. Subtracting from 4
            // yields the two flags: 1 becomes 3 and sets E1 and E2, 2 becomes 2 and sets E2, 3
            // becomes 1 and sets E1. generate_marker_segment applies the inverse.
            if (e != 0 && (modes & 1)) {
                unsigned code_e = 4 - e; // 2*E2 + E1
                modes |= ((code_e & 1) ? 64u : 0u) | ((code_e & 2) ? 128u : 0u);
            }
        }
        set_int(Cmodes, 0, 0, static_cast<int>(modes));
    } catch (const ord_segment_too_small&) {
        ord_core_error(too_small);
    }
    // Leftover bytes mean that the fields were not laid out as assumed, for example because of a
    // wrong level count, so the values read are not accepted silently.
    if (bp != end)
        ord_core_error("Malformed COD/COC marker segment encountered. The final ", static_cast<int>(end - bp),
                       " bytes were not consumed!");
}

// Converts the text form of `Cdecomp', the one attribute here with a custom field type. The value
// is cleared first, and any other name or field yields 0 without looking at the text.
int cod_params::parse_custom_field(const char* text, const char* name, int field, int& value)
{
    value = 0;
    if (std::strcmp(name, Cdecomp) != 0 || field != 0)
        return 0;
    return ord_parse_decomp(text, value);
}

void cod_params::textualize_custom_field(orr_message& msg, const char* name, int field, int value)
{
    if (std::strcmp(name, Cdecomp) != 0 || field != 0)
        return;
    // In the notation described for `Cdecomp' the longest text is B(BBBBB:BBBBB:BBBBB), 20
    // characters, so the buffer has room for it and its terminator.
    char buf[32];
    ord_textualize_decomp(buf, value);
    msg << buf;
}

// Lists the subbands one level produces, low-pass band first, and returns their number. Bits 0 and
// 1 of the word are the primary horizontal and vertical splits; three 10-bit groups follow at bits
// 2, 12 and 22, one per detail band. A group holds a 2-bit split and up to four 2-bit further
// splits. The caller's array needs room for 49 entries: the low band plus 3 groups of 16.
int cod_params::expand_decomp_bands(int decomp, std::uint16_t descriptors[])
{
    unsigned w = static_cast<unsigned>(decomp);
    unsigned h = w & 1, v = (w >> 1) & 1;
    int n = 0, group_idx = 0;
    // A descriptor packs the horizontal depth in bits 0 and 1 with its band index from bit 2, and
    // the vertical pair likewise from bit 8. For word 3, the dyadic split, the four results are
    // 0x101, 0x105, 0x501 and 0x505.
    auto put = [&](unsigned hd, unsigned hi, unsigned vd, unsigned vi) {
        descriptors[n++] = static_cast<std::uint16_t>(hd | (hi << 2) | (vd << 8) | (vi << 10));
    };
    for (unsigned e = 0; e <= v; ++e)
        for (unsigned g = 0; g <= h; ++g) {
            // The low-pass band is what the next level decomposes, so it has no group in the word
            // and must not advance the group counter.
            if (e == 0 && g == 0) {
                put(h, 0, v, 0);
                continue;
            }
            // Groups are consumed in band order, so a level split in one direction only has its
            // single detail band in group 0.
            unsigned group = (w >> (2 + 10 * group_idx++)) & 0x3FF;
            unsigned s = group & 3;
            if (s == 0) {
                put(h, g, v, e);
                continue;
            }
            unsigned sh = s & 1, sv = s >> 1;
            int child = 0;
            for (unsigned l = 0; l <= sv; ++l)
                for (unsigned m = 0; m <= sh; ++m) {
                    unsigned t = (group >> (2 + 2 * child++)) & 3;
                    // Each further split adds one to the depth, and its low or high choice becomes
                    // the next higher bit of the index. With h = 1, g = 1 and m = 1 the horizontal
                    // depth is 2 and the index is 1 | 1 << 1 = 3.
                    unsigned hd = h + sh, hi = g | (m << h), vd = v + sv, vi = e | (l << v);
                    if (t == 0) {
                        put(hd, hi, vd, vi);
                        continue;
                    }
                    // The third and last split has no codes below it, so its one, two or four
                    // bands are written directly.
                    for (unsigned ww = 0; ww <= (t >> 1); ++ww)
                        for (unsigned u = 0; u <= (t & 1); ++u)
                            put(hd + (t & 1), hi | (u << hd), vd + (t >> 1), vi | (ww << vd));
                }
        }
    return n;
}

// Returns the word for the same decomposition with rows and columns exchanged. Bands must change
// places as well as directions, because the groups and further splits are stored in a fixed band
// order. For example 7, B with its first detail band split by H, becomes 0x2003, B with its second
// detail band split by V.
int cod_params::transpose_decomp(int decomp)
{
    unsigned w = static_cast<unsigned>(decomp);
    // With both primary splits present, the first two detail bands, high in one direction only,
    // trade groups; the third is high in both and keeps its place. With a single primary split
    // there is just one group and nothing to move.
    if ((w & 3) == 3)
        w = (w & ~0x3FFFFCu) | ((w >> 10) & 0xFFCu) | ((w << 10) & 0x3FF000u);
    for (int j = 0; j < 3; ++j) {
        int base = 2 + 10 * j;
        if (((w >> base) & 3) != 3)
            continue;
        // The same exchange one stage deeper: of the four children of a B split, the two middle
        // ones swap, while the first and last stay.
        unsigned second = (w >> (base + 4)) & 3, third = (w >> (base + 6)) & 3;
        w &= ~(0xFu << (base + 4));
        w |= (third << (base + 4)) | (second << (base + 6));
    }
    // Horizontal and vertical flags are neighbours in each 2-bit code, so exchanging odd and even
    // bits turns every H into V and back. Codes 0 and 3 are unaffected.
    w = ((w & 0x55555555u) << 1) | ((w >> 1) & 0x55555555u);
    return static_cast<int>(w);
}

// Tells whether a word may be the last one recorded, that is, whether the tables can repeat it for
// all deeper levels. All primary detail bands need the same instructions, and within a band the
// further splits are either all absent or all equal to the first split. Word 3 qualifies; 7 does
// not, because its groups differ.
bool cod_params::is_terminal_decomp(int decomp)
{
    unsigned w = static_cast<unsigned>(decomp);
    if ((w & 3) == 3) {
        unsigned g0 = (w >> 2) & 0x3FF, g1 = (w >> 12) & 0x3FF, g2 = (w >> 22) & 0x3FF;
        if (g0 != g1 || g1 != g2)
            return false;
    }
    // The groups are known to be equal here, or only the first is in use, so testing the first is
    // enough.
    if (((w >> 4) & 0xFF) == 0)
        return true;
    switch ((w >> 2) & 3) {
    // An H or V split has two children and so four bits of further codes to test; a B split has
    // four children and eight bits.
    case 1: return ((w >> 4) & 0xF) == 0x5;
    case 2: return ((w >> 4) & 0xF) == 0xA;
    case 3: return ((w >> 4) & 0xFF) == 0xFF;
    default: return true;
    }
}

// Rebuilds `Cdecomp' from the DFS and ADS tables, which record primary splits, the splitting depth
// of the detail bands and the split codes as three separate lists. Each list goes on with its last
// value when it runs out. Either table may be null: without a DFS the primary split is 3, without
// an ADS the detail bands stay whole.
void cod_params::derive_decomp(orr_params* dfs, orr_params* ads)
{
    auto read = [](orr_params* obj, const char* name, int record, int& value) {
        return obj && obj->get_int(name, record, 0, value, true, false);
    };
    int p = 3, d = 1, v = 0;
    bool p_done = !read(dfs, DSdfs, 0, p);
    if (p_done)
        p = 3;
    bool d_done = !read(ads, DOads, 0, d);
    if (d_done)
        d = 1;
    bool v_done = !read(ads, DSads, 0, v);
    if (v_done)
        v = 0;
    int next_code = 1;
    // Hands out the current split code and fetches the next one ahead of need, so that the end of
    // the list is known at once. After the end the last code is returned again and again.
    auto take = [&] {
        int code = v;
        if (!v_done) {
            if (read(ads, DSads, next_code, v))
                ++next_code;
            else
                v_done = true;
        }
        return static_cast<unsigned>(code);
    };
    for (int level = 0;; ++level) {
        unsigned word = static_cast<unsigned>(p);
        // A split in both directions leaves three detail bands, a split in one direction leaves
        // one, and no split leaves none.
        int bands = p == 3 ? 3 : (p == 0 ? 0 : 1);
        // The codes are recorded with the highest-frequency band first, so the groups are filled
        // from the top down. With p = 3, d = 2 and codes 1, 2, 3, the word is 3 | 1 << 22 | 2 <<
        // 12 | 3 << 2 = 0x40200F.
        for (int k = bands - 1; k >= 0; --k) {
            unsigned group = 0;
            // A depth of 1 consumes no codes at all and a depth of 2 takes one per band. Otherwise
            // each band that is split also takes one code per child, last child first: four after
            // a B split, two after H or V.
            if (d != 1) {
                unsigned s = take();
                group = s;
                if (s != 0 && d != 2) {
                    int further = s == 3 ? 4 : 2;
                    for (int i = further; i >= 1; --i)
                        group |= take() << (2 * i);
                }
            }
            word |= group << (2 + 10 * k);
        }
        set_int(Cdecomp, level, 0, static_cast<int>(word));
        if (!p_done && !read(dfs, DSdfs, level + 1, p))
            p_done = true;
        if (!d_done && !read(ads, DOads, level + 1, d))
            d_done = true;
        // With a final depth of 1 no more codes are taken, so the code list would never report its
        // end by itself and the loop below would not finish if codes were left over.
        if (d_done && d < 2)
            v_done = true;
        // Stopping needs all lists at their end and a word fit for repetition. A word that mixes
        // the last recorded codes may not be uniform yet, and then another level is written from
        // the repeated values.
        if (p_done && d_done && v_done && is_terminal_decomp(static_cast<int>(word)))
            break;
    }
}

// Copies the primary splits of `Cdecomp' into the DFS table, or checks them against a table that
// already has values. Several components may name the same table, so the first one to arrive fills
// it and the others must agree. Only the low two bits matter, since a DFS table says nothing about
// detail bands.
void cod_params::sync_dfs_with_decomp(int dfs_idx)
{
    // DFS tables are looked up without a tile, as they exist for the main header only.
    orr_params* cluster = access_cluster("DFS");
    orr_params* dfs = cluster ? cluster->access_instance(-1, -1, dfs_idx, true) : nullptr;
    if (!dfs)
        return;
    int value;
    bool has_values = dfs->get_int(DSdfs, 0, 0, value);
    int word;
    for (int i = 0; get_int(Cdecomp, i, 0, word, true, false); ++i) {
        if (!has_values) {
            dfs->set_int(DSdfs, i, 0, word & 3);
        } else if (!dfs->get_int(DSdfs, i, 0, value) || value != (word & 3)) {
            ord_core_error("Incompatible `DSdfs' and `Cdecomp' values seem to have been created.  Should not be "
                           "possible.");
        }
    }
}

// Stores whole `Cdecomp' words in the ADS table's `Ddecomp', or compares them if another
// tile-component has filled it before. The comparison includes the primary split, so sharing an
// ADS table also requires the same downsampling structure.
void cod_params::sync_ads_with_decomp(int ads_idx)
{
    orr_params* cluster = access_cluster("ADS");
    orr_params* ads = cluster ? cluster->access_instance(tile_idx_, -1, ads_idx, true) : nullptr;
    int word;
    if (!ads || !get_int(Cdecomp, 0, 0, word, true, false))
        return;
    int value;
    bool has_values = ads->get_int(Ddecomp, 0, 0, value);
    int last = 0;
    for (int i = 0; get_int(Cdecomp, i, 0, word, true, false); ++i) {
        last = word;
        if (!has_values)
            ads->set_int(Ddecomp, i, 0, word);
        else if (!ads->get_int(Ddecomp, i, 0, value) || value != word)
            ord_core_error("Unacceptable interaction between ADS (Arbitrary Decomposition Style) and DFS "
                           "(Downsampling Factor Styles) information in Part-2 codestream.  It makes no sense to use "
                           "the same ADS table for two tile-components which have different downsampling factor "
                           "styles, since downsampling styles have a strong effect on the interpretation of "
                           "information recorded in the ADS marker segment.");
    }
    // Levels beyond the last record are extrapolated from it, and the marker syntax can express
    // only uniform repetition, so the last word is checked in both the filling and the comparing
    // case.
    if (!is_terminal_decomp(last)) {
        char buf[32];
        ord_textualize_decomp(buf, last);
        ord_core_error("Encountered invalid terminal `Cdecomp' attribute value", ", \"", buf, "\".  ",
                       "Terminal splitting styles must have identical splitting instructions for all primary detail "
                       "subbands (i.e., identical colon-separated sub-strings), in each of which all 2-bit splitting "
                       "codes must be identical (i.e., sub-strings must consist of identical characters from the "
                       "set, `-', `H', `V' and `B'.  The only exception to this rule is that where each primary "
                       "subband is split only once, in which case it is sufficient for all primary subbands to be "
                       "split once in the same direction (i.e., all `-', all `H--', all `V--' or all `B----').  These "
                       "rules derive from the way in which Part-2 of the JPEG2000 standard extrapolates information "
                       "found in ADS and DFS marker segments.");
    }
}

// Completes the attributes after reading or before writing. The order matters: defaults assign
// table indices, the tables and `Cdecomp' are brought into agreement, the kernel is settled, and
// only then are the rules for writing applied, since they use reversibility. After reading, the
// defaults and the writing rules are skipped.
void cod_params::finalize(bool after_reading)
{
    // Without a SIZ object the profile stays at 2, which triggers none of the special rules for
    // profiles 4 to 9.
    int profile = 2;
    orr_params* siz = access_cluster("SIZ");
    if (siz)
        siz->get_int(Sprofile, 0, 0, profile);
    if (!after_reading)
        set_writing_defaults(profile);
    int ads_idx = 0, dfs_idx = 0;
    get_int(Cads, 0, 0, ads_idx);
    get_int(Cdfs, 0, 0, dfs_idx);
    if (ads_idx != 0 || dfs_idx != 0) {
        orr_params* ads = nullptr;
        orr_params* dfs = nullptr;
        if (ads_idx > 0) {
            // An ADS table is looked up for this object's tile, while the DFS lookup below always
            // goes to the main header.
            orr_params* cluster = access_cluster("ADS");
            ads = cluster ? cluster->access_instance(tile_idx_, -1, ads_idx, true) : nullptr;
            if (!ads)
                ord_core_error("ADS table index encountered while finalizing COD/COD marker segment information does "
                               "not refer to accessible ADS (Arbitrary Decomposition Styles) information.");
        }
        if (dfs_idx > 0) {
            orr_params* cluster = access_cluster("DFS");
            dfs = cluster ? cluster->access_instance(-1, -1, dfs_idx, true) : nullptr;
            if (!dfs)
                ord_core_error("DFS table index encountered while finalizing COD/COD marker segment information does "
                               "not refer to accessible DFS (Downsampling Factor Styles) information.");
        }
        // Tables made for writing are empty until this structure fills
        // them; the structure is then derived from nothing.
        int v0;
        const bool tables_filled = (dfs && dfs->get_int(DSdfs, 0, 0, v0, true, false))
            || (ads && (ads->get_int(DOads, 0, 0, v0, true, false) || ads->get_int(DSads, 0, 0, v0, true, false)));
        bool tile_default = comp_idx_ < 0 && tile_idx_ >= 0;
        if (tile_default && ads) {
            // A tile default whose every component has its own COC in this
            // tile is used by nobody.
            bool all_own = num_comps_ > 0;
            for (int c = 0; all_own && c < num_comps_; ++c) {
                orr_params* own = find_instance(tile_idx_, c, 0);
                all_own = own && own->is_marked();
            }
            // Clearing the local indices leaves the attributes as they are but makes both table
            // synchronisations below skip this object. Its unused structure therefore cannot clash
            // with the one its components really use.
            if (all_own)
                ads_idx = dfs_idx = 0;
            else if (after_reading || tables_filled)
                derive_decomp(dfs, ads);
        } else if ((dfs || ads) && (after_reading || tables_filled)) {
            derive_decomp(dfs, ads);
        }
    }
    int word;
    // Word 3 is the dyadic split B(-:-:-) with no further splits. It is stored only if no broader
    // object supplies a structure, so tiles and components go on inheriting.
    if (!get_int(Cdecomp, 0, 0, word))
        set_int(Cdecomp, 0, 0, 3);
    if (dfs_idx > 0)
        sync_dfs_with_decomp(dfs_idx);
    // Writing: a main-header table the tiles fall back to is filled before
    // the main header's tables are completed and written.
    if ((tile_idx_ >= 0 || !after_reading) && ads_idx > 0)
        sync_ads_with_decomp(ads_idx);
    if (!after_reading) {
        int v;
        if (!get_int(Cads, 0, 0, v))
            set_int(Cads, 0, 0, 0);
        if (!get_int(Cdfs, 0, 0, v))
            set_int(Cdfs, 0, 0, 0);
        // Where the tables are named: a DFS index is carried by the main
        // header's COC segments, an ADS index by the tiles' segments.
        if (tile_idx_ < 0) {
            // The main COD writes the level count in the byte where a COC can name the DFS table,
            // so each component needs an object of its own. The last argument asks for creation
            // instead of a lookup.
            if (comp_idx_ < 0 && dfs_idx > 0)
                for (int c = 0; c < num_comps_; ++c)
                    access_instance(-1, c, 0, false);
            if (ads_idx > 0)
                for (int t = 0; t < num_tiles_; ++t)
                    access_instance(t, comp_idx_, 0, false);
        }
        set_kernel_defaults();
    }
    // In the writing case set_kernel_defaults has to come before this, and finalize_for_writing
    // after it, because the colour transform and profile checks read the settled `Creversible'.
    finalize_kernels();
    if (!after_reading)
        finalize_for_writing(profile);
}

// Fills in what the table handling in finalize depends on, layer and level counts and table
// indices, along with the marker and alignment switches. Values already given here or in a broader
// object are kept.
void cod_params::set_writing_defaults(int profile)
{
    int layers;
    if (!get_int(Clayers, 0, 0, layers)) {
        layers = 1;
        set_int(Clayers, 0, 0, layers);
    }
    if (layers > 16384)
        ord_core_error("Illegal number of quality layers, ", layers,
                       ", detected by coding parameter sub-system; legal code-streams may have no more than 16384 "
                       "quality layers.");
    bool b;
    // Profile 9 expects both SOP and EPH markers, which check_profile looks for later, so they are
    // on by default there and off elsewhere.
    if (!get_bool(Cuse_sop, 0, 0, b))
        set_bool(Cuse_sop, 0, 0, profile == 9);
    if (!get_bool(Cuse_eph, 0, 0, b))
        set_bool(Cuse_eph, 0, 0, profile == 9);
    // The two directions count as a pair: unless both are known, both become no.
    if (!get_bool(Calign_blk_last, 0, 0, b) || !get_bool(Calign_blk_last, 0, 1, b)) {
        set_bool(Calign_blk_last, 0, 0, false);
        set_bool(Calign_blk_last, 0, 1, false);
    }
    int levels;
    if (!get_int(Clevels, 0, 0, levels))
        set_int(Clevels, 0, 0, 5);
    // Structures other than the dyadic split are signalled only through DFS
    // and ADS tables: a needed index that is missing is assigned, an
    // unneeded one of this object's own structure is cleared.
    bool own = false, needs_dfs = false, needs_ads = false;
    int word;
    // Only records set on this very object are examined, since an inherited structure is already
    // served by the inherited indices. Word 7 has primary split 3 and a non-zero first group, so
    // it needs an ADS table but no DFS. A word with bit 31 set is negative, but its shifted value
    // is still non-zero.
    for (int r = 0; get_int(Cdecomp, r, 0, word, false, false); ++r) {
        own = true;
        needs_dfs = needs_dfs || (word & 3) != 3;
        needs_ads = needs_ads || (word >> 2) != 0;
    }
    if (!own)
        return;
    // Indices of this object's own (not inherited: the structure is its own).
    int dfs = 0, ads = 0;
    get_int(Cdfs, 0, 0, dfs, false, false);
    get_int(Cads, 0, 0, ads, false, false);
    // An index already chosen is kept even if another would be free. An unneeded DFS index is
    // cleared only in main-header objects, where such an index is meaningful, while an unneeded
    // ADS index is cleared in tiles as well.
    if (needs_dfs && dfs == 0)
        set_int(Cdfs, 0, 0, next_dfs_index());
    else if (!needs_dfs && dfs != 0 && tile_idx_ < 0)
        set_int(Cdfs, 0, 0, 0);
    if (needs_ads && ads == 0)
        set_int(Cads, 0, 0, next_ads_index());
    else if (!needs_ads && ads != 0)
        set_int(Cads, 0, 0, 0);
}

void cod_params::set_kernel_defaults()
{
    // Only where nothing names the transform: the kernel finalisation derives
    // the rest from whatever was given.
    bool reversible;
    int kernels, atk = 0;
    get_int(Catk, 0, 0, atk);
    if (get_bool(Creversible, 0, 0, reversible) || get_int(Ckernels, 0, 0, kernels) || atk != 0)
        return;
    reversible = false;
    // For broadcast code-streams the third `Sbroadcast' field dictates reversibility, and
    // check_profile enforces it later. It is used as the default only when the first field is
    // present too; otherwise processing is irreversible.
    if (orr_params* siz = access_cluster("SIZ")) {
        int level, rev = 0;
        if (siz->get_int(Sbroadcast, 0, 0, level) && siz->get_int(Sbroadcast, 0, 2, rev))
            reversible = rev != 0;
    }
    set_bool(Creversible, 0, 0, reversible);
    set_int(Ckernels, 0, 0, reversible ? 1 : 0);
}

// The kinds of multi-component transform blocks (`Cmct' flags) the stages
// of tile `t' (-1 for the main header) use; -1 without stages.
int cod_params::mct_kinds(int t)
{
    orr_params* mco_cluster = access_cluster("MCO");
    orr_params* mcc_cluster = access_cluster("MCC");
    orr_params* mco = mco_cluster ? mco_cluster->access_instance(t, -1, 0, true) : nullptr;
    int stages = 0;
    // A result of -1 means that there are no stages and leaves `Cmct' to its given or default
    // value, while 0 means that stages exist but use neither kind of block.
    if (!mco || !mcc_cluster || !mco->get_int(Mnum_stages, 0, 0, stages) || stages <= 0)
        return -1;
    int flags = 0;
    for (int s = 0; s < stages; ++s) {
        int index;
        if (!mco->get_int(Mstages, s, 0, index))
            continue;
        orr_params* mcc = mcc_cluster->access_instance(t, -1, index, true);
        int type;
        // Types 0 and 9 count as array blocks and type 3 as DWT blocks; other types add no flag.
        // Stages with types 0 and 3 together give 2 | 4 = 6.
        for (int r = 0; mcc && mcc->get_int(Mstage_xforms, r, 0, type, true, false); ++r)
            flags |= (type == 0 || type == 9) ? 2 : (type == 3 ? 4 : 0);
    }
    return flags;
}

// Applies the defaults and checks that depend on a settled kernel. The COD-only attributes are
// handled for default objects, then block size, modes and precincts for every object, and finally
// the profile rules.
void cod_params::finalize_for_writing(int profile)
{
    orr_params* siz = access_cluster("SIZ");
    int v;
    bool b;
    if (comp_idx_ < 0) {
        // The flags found in the stages replace any `Cmct' given by hand, so the marker agrees
        // with the transform segments.
        const int flags = mct_kinds(tile_idx_);
        if (flags >= 0)
            set_int(Cmct, 0, 0, flags);
        else if (!get_int(Cmct, 0, 0, v))
            set_int(Cmct, 0, 0, 0);
        if (tile_idx_ < 0) {
            // A tile with stages of its own but no COD object of its own
            // would inherit the main header's `Cmct'; the flag also tells
            // readers that reversible matrices are in the standard order
            // (rather than transposed), so such a tile gets its own object.
            get_int(Cmct, 0, 0, v);
            for (const char* name : {"MCO", "MCC"}) {
                orr_params* cluster = access_cluster(name);
                if (!cluster)
                    continue;
                for (orr_params* obj : cluster->positioned_objects()) {
                    const int t = obj->get_tile_idx();
                    if (t < 0 || obj->get_comp_idx() >= 0)
                        continue;
                    // A lookup may answer with a broader object in place of the tile's own, which
                    // is why the tile index of the result is compared before deciding that the
                    // tile already has one.
                    orr_params* own = access_instance(t, -1, 0, true);
                    const int kinds = mct_kinds(t);
                    if (kinds < 0 || kinds == v || (own && own->get_tile_idx() == t))
                        continue;
                    access_instance(t, -1, 0)->set_int(Cmct, 0, 0, kinds);
                }
            }
        }

        int components = 0, mct_components = 0;
        if (siz) {
            siz->get_int(Scomponents, 0, 0, components);
            siz->get_int(Mcomponents, 0, 0, mct_components);
        }
        bool ycc;
        // The colour transform is switched off here even if it was asked for, as there are no
        // three plain components to apply it to. A missing SIZ object leaves the count at 0 and
        // ends up here too, so the other branch can use `siz' without a test.
        if (components < 3 || mct_components > 0) {
            if (!get_bool(Cycc, 0, 0, ycc) || ycc)
                set_bool(Cycc, 0, 0, false);
        } else if (!get_bool(Cycc, 0, 0, ycc)) {
            // The colour transform needs three alike components.
            bool alike = true;
            // Four properties are compared with those of component 0: reversibility, precision and
            // the two sampling factors. Chroma sampled at 2 against luma at 1 thus turns the
            // default to no.
            int first[4] = {0, 0, 0, 0};
            for (int c = 0; alike && c < 3; ++c) {
                int now[4] = {0, 0, 0, 0};
                bool rev = false;
                int kernels;
                orr_params* coc = access_instance(tile_idx_, c, 0, true);
                // A component's own kernel decides before its finalisation
                // has turned it into `Creversible'.
                if (coc && coc->get_int(Ckernels, 0, 0, kernels, false) && kernels != -1)
                    rev = kernels == 1;
                else if (coc)
                    coc->get_bool(Creversible, 0, 0, rev);
                now[0] = rev ? 1 : 0;
                siz->get_int(Sprecision, c, 0, now[1]);
                siz->get_int(Ssampling, c, 0, now[2]);
                siz->get_int(Ssampling, c, 1, now[3]);
                if (c == 0)
                    std::copy(now, now + 4, first);
                else
                    alike = std::equal(now, now + 4, first);
            }
            set_bool(Cycc, 0, 0, alike);
        }
        // Profiles 4 to 9 get CPRL, the order check_profile demands; all others get LRCP.
        if (!get_int(Corder, 0, 0, v))
            set_int(Corder, 0, 0, profile >= 4 && profile <= 9 ? 4 : 0);
    }
    // These four are the digital cinema profiles, where check_profile accepts only 32 by 32
    // blocks. Broadcast and profile 9 keep the usual 64.
    bool small_blocks = profile == 4 || profile == 5 || profile == 7 || profile == 8;
    int blk_y, blk_x;
    if (!get_int(Cblk, 0, 0, blk_y) || !get_int(Cblk, 0, 1, blk_x)) {
        blk_y = blk_x = small_blocks ? 32 : 64;
        set_int(Cblk, 0, 0, blk_y);
        set_int(Cblk, 0, 1, blk_x);
    }
    if (!get_int(Cmodes, 0, 0, v))
        set_int(Cmodes, 0, 0, 0);
    int levels = 0;
    get_int(Clevels, 0, 0, levels);
    if (levels > 32)
        ord_core_error("Illegal number of DWT levels, ", levels,
                       ", detected by coding parameter sub-system; legal code-streams may have no more than 32 DWT "
                       "levels in any given tile-component.");
    // Precinct sizes set on this object imply their use, so a missing or contrary switch is turned
    // on. An inherited list does not count here, because the broader object has its own switch.
    if (get_int(Cprecincts, 0, 0, v, false)) {
        if (!get_bool(Cuse_precincts, 0, 0, b, false) || !b)
            set_bool(Cuse_precincts, 0, 0, true);
    } else if ((profile >= 4 && profile <= 8) || (profile == 9 && !get_bool(Cuse_precincts, 0, 0, b))) {
        if (!get_int(Cprecincts, 0, 0, v)) {
            // Supplies the sizes check_profile expects for profiles 4 to 8: with 5 levels, records
            // 0 to 4 are 256 and record 5, the lowest resolution, is 128.
            for (int r = 0; r <= levels; ++r) {
                int size = r < levels ? 256 : 128;
                set_int(Cprecincts, r, 0, size);
                set_int(Cprecincts, r, 1, size);
            }
            set_bool(Cuse_precincts, 0, 0, true);
        }
    }
    if (!get_bool(Cuse_precincts, 0, 0, b))
        set_bool(Cuse_precincts, 0, 0, false);
    // Gives the base-2 logarithm of an exact power of 2 and -1 for anything else: 64 gives 6,
    // while 48 stops at 6 and fails the comparison. The -1 also fails the lower limit of 2 below,
    // so one test covers both mistakes.
    auto exponent = [](int size) {
        int e = 0;
        while (e < 30 && (1 << e) < size)
            ++e;
        return size > 0 && (1 << e) == size ? e : -1;
    };
    int ey = exponent(blk_y), ex = exponent(blk_x);
    if (ey < 2 || ex < 2 || ey + ex > 12)
        ord_core_error("Illegal code-block dimensions supplied for `Cblk' parameter attribute -- code-block width and "
                       "height values must be powers of 2 in the range 4 to 1024, whose product does not exceed "
                       "4096.");
    if (profile >= 4 && profile <= 9)
        check_profile(profile);
}

// Compares the completed attributes with the limits of profiles 4 to 9. Some departures only draw
// a warning, such as layer counts and marker use; the others are errors. Every attribute must have
// its default by now, which is why this comes last.
void cod_params::check_profile(int profile)
{
    const char* lead = "Profile violation detected.  ";
    const bool cinema = profile == 4 || profile == 5 || profile == 7 || profile == 8;
    const bool broadcast = profile == 6, scalable = profile == 9;
    int v;
    // Layers, markers, progression and length limits are properties of the whole image or tile, so
    // component objects skip them.
    if (comp_idx_ < 0) {
        int layers = 1;
        get_int(Clayers, 0, 0, layers);
        if ((profile <= 6 && layers > 1) || ((profile == 7 || profile == 8) && layers != 2) ||
            (scalable && layers > 5))
            ord_core_warning(lead, "The profile expects ", profile <= 6 ? "a single quality layer" : profile == 9 ? "at most 5 quality layers" : "exactly 2 quality layers",
                             "; `Clayers' is ", layers, ".");
        bool sop = false, eph = false;
        get_bool(Cuse_sop, 0, 0, sop);
        get_bool(Cuse_eph, 0, 0, eph);
        if (cinema && (sop || eph))
            ord_core_warning(lead, "Digital cinema code-streams should not use SOP or EPH markers.");
        if (scalable && !(sop && eph))
            ord_core_warning(lead, "Long term storage code-streams should use both SOP and EPH markers.");
        if (get_int(Corder, 0, 0, v) && v != 4)
            ord_core_error(lead, "Digital cinema and broadcast code-streams must use the CPRL progression order.");
        if (cinema && !get_int(Creslengths, 0, 0, v, false))
            ord_core_warning("Profile violation may occur without noticing: digital cinema code-streams limit the "
                             "compressed bytes of each resolution, and no `Creslengths' limits were given to enforce "
                             "them.");
    }
    int blk_y = 64, blk_x = 64;
    get_int(Cblk, 0, 0, blk_y);
    get_int(Cblk, 0, 1, blk_x);
    // Cinema needs exactly 32 by 32 and profile 9 at most 64 each way. Broadcast allows widths of
    // 32, 64 or 128 but heights of only 32 or 64.
    bool blk_ok = cinema ? (blk_y == 32 && blk_x == 32)
                         : scalable ? (blk_y <= 64 && blk_x <= 64)
                                    : ((blk_x == 32 || blk_x == 64 || blk_x == 128) && (blk_y == 32 || blk_y == 64));
    if (!blk_ok)
        ord_core_error(lead, "The profile does not allow code-blocks of ", blk_y, " by ", blk_x, " samples.");
    int modes = 0;
    get_int(Cmodes, 0, 0, modes);
    // Profiles up to 8 allow no mode switches at all; profile 9 forbids just RESET and CAUSAL.
    if ((profile <= 8 && modes != 0) || (scalable && (modes & (2 | 8))))
        ord_core_error(lead, "The profile does not allow the block-coder modes given by `Cmodes'.");
    int levels = 0;
    get_int(Clevels, 0, 0, levels);
    bool use_precincts = false;
    get_bool(Cuse_precincts, 0, 0, use_precincts);
    for (int r = 0; r <= levels; ++r) {
        // Without explicit precincts the size is taken as 2^15. That passes the test against the
        // block size for profile 9 but fails the exact sizes required up to profile 8.
        int py = 1 << 15, px = 1 << 15;
        if (use_precincts) {
            get_int(Cprecincts, r, 0, py);
            get_int(Cprecincts, r, 1, px);
        }
        int expected = r < levels ? 256 : 128;
        if (profile <= 8 && (py != expected || px != expected))
            ord_core_error(lead, "The profile requires precincts of 256 by 256 samples, and of 128 by 128 at the "
                                 "lowest resolution.");
        if (scalable && (py < blk_y || px < blk_x))
            ord_core_error(lead, "Precincts may not be smaller than the code-blocks in this profile.");
    }
    // The starting limits are 1 to 6 levels for profiles 5 and 8, 1 to 5 for profile 6 and 0 to 5
    // for profiles 4 and 7. Profile 9 replaces them below.
    int lo = profile == 5 || profile == 8 || profile == 6 ? 1 : 0, hi = profile == 5 || profile == 8 ? 6 : 5;
    if (scalable) {
        int size[2] = {0, 0};
        if (orr_params* siz = access_cluster("SIZ")) {
            siz->get_int(Ssize, 0, 0, size[0]);
            siz->get_int(Ssize, 0, 1, size[1]);
        }
        lo = 0;
        // Finds the fewest levels that bring both image dimensions down to 64 or less. For 4096 by
        // 2160, 64 << 5 = 2048 is too small and 64 << 6 = 4096 fits, giving 6. The 64-bit shift
        // avoids overflow at high level counts.
        while (lo < 32 && ((std::int64_t{64} << lo) < size[0] || (std::int64_t{64} << lo) < size[1]))
            ++lo;
        hi = 32;
    }
    if (levels < lo || levels > hi)
        ord_core_error(lead, "The profile allows ", lo, " to ", hi, " DWT levels; `Clevels' is ", levels, ".");
    bool reversible = false;
    get_bool(Creversible, 0, 0, reversible);
    if (cinema && reversible)
        ord_core_error(lead, "Digital cinema code-streams must use irreversible processing.");
    if (broadcast) {
        // With no `Sbroadcast' value the flag stays 0, so irreversible processing is required.
        int rev = 0;
        if (orr_params* siz = access_cluster("SIZ"))
            siz->get_int(Sbroadcast, 0, 2, rev);
        if (reversible != (rev != 0))
            ord_core_error(lead, "The reversibility of the processing must be the one the `Sbroadcast' attribute "
                                 "gives.");
    }
}

// Makes `Catk', `Ckernels' and `Creversible' agree. Values set on this object are told apart from
// inherited ones, so that a single local setting can pull the related attributes with it. It runs
// after reading as well as before writing.
void cod_params::finalize_kernels()
{
    int value;
    if (!get_int(Catk, 0, 0, value))
        set_int(Catk, 0, 0, 0);
    int own_atk = 0;
    bool has_own_atk = get_int(Catk, 0, 0, own_atk, false);
    int atk = own_atk;
    if (!has_own_atk)
        get_int(Catk, 0, 0, atk);
    int own_kernels = 0;
    bool has_own_kernels = get_int(Ckernels, 0, 0, own_kernels, false);
    bool own_rev = false;
    bool has_own_rev = get_bool(Creversible, 0, 0, own_rev, false);

    // An ATK index set here has the highest rank, and the kernel code is made to say so with -1.
    if (has_own_atk && own_atk != 0) {
        if (!has_own_kernels || own_kernels != -1)
            set_int(Ckernels, 0, 0, -1);
    } else if (has_own_kernels && own_kernels != -1) {
        if (!has_own_atk || own_atk != 0)
            set_int(Catk, 0, 0, 0);
        // A named standard kernel outranks a local `Creversible': W5X3 means reversible and W9X7
        // irreversible, so W5X3 given together with `Creversible' no turns the latter to yes.
        if (!has_own_rev || own_rev != (own_kernels == 1))
            set_bool(Creversible, 0, 0, own_kernels == 1);
    } else if (has_own_rev && atk == 0) {
        // With only reversibility set here, the kernel follows it. A component marked reversible
        // under an irreversible default thus gets its own W5X3 instead of inheriting W9X7.
        int kernels;
        if (!get_int(Ckernels, 0, 0, kernels) || kernels != (own_rev ? 1 : 0))
            set_int(Ckernels, 0, 0, own_rev ? 1 : 0);
    }
    if (atk != 0) {
        orr_params* cluster = access_cluster("ATK");
        // The ATK object must have its `Kreversible' value by now, because the reversibility of
        // this object is copied from it.
        orr_params* kernel = cluster ? cluster->access_instance(tile_idx_, -1, atk, true) : nullptr;
        bool reversible;
        if (!kernel || !kernel->get_bool(Kreversible, 0, 0, reversible))
            ord_core_error("Unable to access the `Kreversible' attribute associated with the `Catk' index found "
                           "while finalizing a COD/COC marker segment.  The value of the `Catk' index is",
                           " ", atk);
        bool rev;
        // Only a value on this object counts, so the kernel's reversibility is recorded here even
        // if a broader object happens to hold the same one.
        if (!get_bool(Creversible, 0, 0, rev, false) || rev != reversible)
            set_bool(Creversible, 0, 0, reversible);
        if (atk < 2 || atk > 255)
            ord_core_error("Illegal ATK instance index found when finalizing a COD/COC marker segment.  Legal values "
                           "are in the range 2 to 255.");
    } else {
        int kernels;
        bool rev;
        if (get_bool(Creversible, 0, 0, rev) && (!get_int(Ckernels, 0, 0, kernels) || kernels != (rev ? 1 : 0)))
            ord_core_error("Illegal `Ckernels' value found while finalizing a COD/COC marker segment.  Reversible "
                           "processes must use the W5X3 kernel, while irreversible processes must use the W9X7 "
                           "kernel, unless you have explicitly identified a different (Part-2) kernel, via the "
                           "`Catk' attribute.");
    }
}

// Writes a COD or COC for this object through the segment writer, or returns 0 if there is nothing
// to write. It needs finalize to have run, because each listed attribute must have a value.
// `last_marked' is the object whose values a reader would otherwise assume; a segment that would
// only repeat them is left out.
int cod_params::generate_marker_segment(orr_output* out, orr_params* last_marked, int tpart_idx)
{
    if (tpart_idx != 0)
        return 0;
    // The attributes every COD/COC carries, one field each.
    struct field {
        const char* name;
        int field_idx;
    };
    // The positions in this table are the indices used to unpack `v' below and also drive the
    // comparison with `last_marked', so an entry added or moved here needs the same change there.
    static const field fields[] = {{Cycc, 0},     {Cmct, 0},       {Clayers, 0},        {Cuse_sop, 0},
                                   {Cuse_eph, 0}, {Corder, 0},     {Calign_blk_last, 0}, {Calign_blk_last, 1},
                                   {Clevels, 0},  {Cdfs, 0},       {Cads, 0},           {Creversible, 0},
                                   {Ckernels, 0}, {Catk, 0},       {Cblk, 0},           {Cblk, 1},
                                   {Cmodes, 0},   {Cuse_precincts, 0}};
    constexpr int num_fields = static_cast<int>(sizeof fields / sizeof fields[0]);
    int v[num_fields];
    for (int i = 0; i < num_fields; ++i)
        if (!get_int(fields[i].name, 0, fields[i].field_idx, v[i]))
            ord_core_error("Unable to write COD marker segment yet! Some info missing.  Perhaps you forgot to call "
                           "`orr_params::finalize_all'.");
    const int ycc = v[0], mct = v[1], layers = v[2], sop = v[3], eph = v[4], order = v[5], align_y = v[6],
              align_x = v[7], levels = v[8], dfs = v[9], ads = v[10], reversible = v[11], kernels = v[12],
              atk = v[13], blk_y = v[14], blk_x = v[15], modes = v[16], precincts = v[17];
    if (levels > 32)
        ord_core_error("Attempting to write COD/COC marker segment with too many DWT levels -- max value is 32!");
    if (last_marked) {
        // Equal values are not enough when a table index is involved. The main header cannot name
        // an ADS table, so a tile using one must write its own segment unless the earlier object
        // is a tile's too. Likewise a main-header object with a DFS index is always written.
        bool same = (ads == 0 || static_cast<cod_params*>(last_marked)->tile_idx_ >= 0) && (dfs == 0 || tile_idx_ >= 0);
        for (int i = 0; same && i < num_fields; ++i) {
            int theirs;
            same = last_marked->get_int(fields[i].name, 0, fields[i].field_idx, theirs) && theirs == v[i];
        }
        // Precinct sizes are compared only when in use; one differing record or field is enough to
        // require the segment.
        for (int r = 0; same && precincts && r <= levels; ++r)
            for (int f = 0; same && f < 2; ++f) {
                int a, b;
                same = get_int(Cprecincts, r, f, a) && last_marked->get_int(Cprecincts, r, f, b) && a == b;
            }
        if (same)
            return 0;
    }
    // Without an earlier object the count equals this object's own, so the two checks below pass.
    // They matter because a table index takes the place of the level count, and the reader then
    // has only the inherited count to go by.
    int last_levels = levels;
    if (last_marked)
        last_marked->get_int(Clevels, 0, 0, last_levels);
    if (ads != 0 && tile_idx_ >= 0 && last_levels != levels)
        ord_core_error("Illegal combination of `Clevels' and `Cads' values detected.  JPEG2000 Part-2 codestreams "
                       "record the ADS table index associated with the `Cads' parameter in a tile-specific COD or COC "
                       "marker segment in place of the `Clevels' value.  Thus, you cannot use a different `Clevels' "
                       "value to the default inherited from a COD/COC marker segment with broader scope, while also "
                       "specifying arbitrary decomposition styles via `Cads' and/or `Cdecomp'.");
    if (dfs != 0 && tile_idx_ < 0 && comp_idx_ >= 0 && last_levels != levels)
        ord_core_error("Illegal combination of `Clevels' and `Cdfs' values detected.  JPEG2000 Part-2 codestreams "
                       "record the DFS table index associated with the `Cdfs' parameter in a main header COC marker "
                       "segment in place of the `Clevels' value.  Thus, you cannot use a arbitrary downsampling factor "
                       "styles while also providing a new value for `Clevels'.");
    if (layers >= 65536)
        ord_core_error("Illegal number of quality layers, ", layers, ".");
    orr_params* siz = access_cluster("SIZ");
    if (comp_idx_ < 0 && ycc) {
        if (mct != 0)
            ord_core_error("You cannot use a Part-1 colour transform (`Cycc=yes') at the same time as a Part-2 "
                           "multi-component transform (`Cmct != 0').");
        // The first three components must match in precision and reversibility, as resolved
        // through inheritance for this tile. A missing SIZ object, component object or value
        // counts as disagreement.
        bool agree = siz != nullptr;
        int p0 = 0, r0 = 0;
        for (int c = 0; agree && c < 3; ++c) {
            int p = -1;
            bool r = false;
            orr_params* coc = access_instance(tile_idx_, c, 0, true);
            agree = siz->get_int(Sprecision, c, 0, p) && coc && coc->get_bool(Creversible, 0, 0, r);
            if (c == 0) {
                p0 = p;
                r0 = r;
            } else {
                agree = agree && p == p0 && static_cast<int>(r) == r0;
            }
        }
        if (!agree)
            ord_core_error("You cannot use a colour transform unless the first 3 image components have identical "
                           "bit-depths and are either all reversible or all irreversible.");
    }
    // The extension field is announced only if BYPASS is on together with E1 or E2, the same
    // condition under which read_segment honours it.
    bool extended = (modes & 1) && (modes & 0xC0);
    int profile = 2;
    if (siz)
        siz->get_int(Sprofile, 0, 0, profile);
    if (tile_idx_ >= 0 && profile == 0)
        ord_core_warning("Profile violation detected (code-stream is technically illegal).  COD/COC marker segments "
                         "may only appear in the main header of a Profile-0 code-stream.  You should set \"Sprofile\" "
                         "to 1 or 2.  Problem detected in tile ",
                         tile_idx_, ".");
    if (tile_idx_ >= 0 && profile >= 4 && profile <= 9)
        ord_core_error("Profile violation detected.  COD/COC marker segments may only appear in the main header of a "
                       "code-stream marked with one of the Digital Cinema profiles (CINEMA2K, CINEMA4K, CINEMA2S, "
                       "CINEMA4S or CINEMASS) or with a BROADCAST profile.");
    // The main COD values are the reference: in these profiles a component may not depart from its
    // level count or block size.
    if (comp_idx_ >= 0 && profile >= 4 && profile <= 9 && last_marked) {
        int theirs;
        if (last_marked->get_int(Clevels, 0, 0, theirs) && theirs != levels)
            ord_core_error("Profile violation detected.  About to write a component-specific COD/COC marker segment, "
                           "which identifies a different number of DWT decomposition levels (Clevels) to that "
                           "identified in the main COD marker segment.  This is not legal for the Digital Cinema or "
                           "BROADCAST profiles.");
        int ty = 0, tx = 0;
        last_marked->get_int(Cblk, 0, 0, ty);
        last_marked->get_int(Cblk, 0, 1, tx);
        if (ty != blk_y || tx != blk_x)
            ord_core_error("Profile violation detected.  About to write a component-specific COD/COC marker segment, "
                           "which identifies different code-block dimensions to those identified in the main COD "
                           "marker segment.  This is not legal for code-streams marked with a Digital Cinema or "
                           "BROADCAST profile.");
    }
    if (atk != 0 && (atk < 2 || atk > 255))
        ord_core_error("Illegal ATK instance index found when preparing to generate COD/COC marker segment.  Legal "
                       "values are in the range 2 to 255.");
    if (atk == 0 && kernels != (reversible ? 1 : 0))
        ord_core_error("Illegal `Ckernels' value found when preparing to generate COD/COC marker segment.  Reversible "
                       "processes must use the W5X3 kernel, while irreversible processes must use the W9X7 kernel, "
                       "unless you have explicitly identified a different (Part-2) kernel, via the `Catk' attribute.");
    auto exponent = [](int size) {
        int e = 0;
        while (e < 31 && (1 << e) < size)
            ++e;
        return (size > 0 && (1 << e) == size) ? e : -1;
    };
    int ey = exponent(blk_y), ex = exponent(blk_x);
    if (ey < 0 || ex < 0)
        ord_core_error("Maximum code-block dimensions must be powers of 2!");
    if (ey < 2 || ex < 2 || ey + ex > 12)
        ord_core_error("Maximum code-block dimensions must be no less than 4 and the maximum code-block area must not "
                       "exceed 4096 samples!");

    ord_segment_writer w(out);
    if (comp_idx_ < 0) {
        w.begin_segment(ORD_MARKER_COD);
        // Assembles the style byte with the bits read_segment tests. Vertical alignment is 0x10
        // and horizontal 0x08; precincts together with EPH markers, for instance, give 1 + 4 = 5.
        w.u8((precincts ? 1u : 0u) | (sop ? 2u : 0u) | (eph ? 4u : 0u) | (align_x ? 8u : 0u) | (align_y ? 0x10u : 0u) |
             (extended ? 0x20u : 0u));
        w.u8(static_cast<unsigned>(order));
        w.u16(static_cast<unsigned>(layers));
        w.u8((ycc ? 1u : 0u) | (static_cast<unsigned>(mct) & 6u));
    } else {
        w.begin_segment(ORD_MARKER_COC);
        w.put(static_cast<unsigned>(comp_idx_), num_comps_ > 256 ? 2 : 1);
        w.u8((precincts ? 1u : 0u) | (extended ? 0x20u : 0u));
    }
    // Chooses between level count and table index in the way read_segment expects: ADS table 5 in
    // a tile is written as 0x85, and a main-header COC does the same for a DFS table. The main COD
    // carries the level count even when a DFS index is set.
    if (tile_idx_ >= 0 && ads != 0)
        w.u8(static_cast<unsigned>(ads) + 0x80u);
    else if (tile_idx_ < 0 && comp_idx_ >= 0 && dfs != 0)
        w.u8(static_cast<unsigned>(dfs) + 0x80u);
    else
        w.u8(static_cast<unsigned>(levels));
    // Width goes first, each exponent less 2, so a 64 by 64 block is written as 4 and 4.
    w.u8(static_cast<unsigned>(ex - 2));
    w.u8(static_cast<unsigned>(ey - 2));
    // BYPASS_E1 and BYPASS_E2 are masked off here and travel in the extension field at the end.
    w.u8(static_cast<unsigned>(modes) & 0x3Fu);
    w.u8(static_cast<unsigned>(atk != 0 ? atk : kernels));
    // Runs from the lowest resolution, stored in the last record, to the highest. Starting at -1
    // skips the loop when precincts are not in use.
    for (int r = precincts ? levels : -1; r >= 0; --r) {
        int py = 0, px = 0;
        bool present = get_int(Cprecincts, r, 0, py) && get_int(Cprecincts, r, 1, px);
        int epy = exponent(py), epx = exponent(px);
        // Missing or bad sizes are reported only when bytes are really being produced. Otherwise
        // each record still counts as one byte, so the length is right whatever the values are.
        if (w.writing()) {
            if (!present)
                ord_core_error("No precinct dimensions supplied for COD/COC!");
            if (epy < 0 || epx < 0)
                ord_core_error("Precinct dimensions must be exact powers of 2!");
            if (epy > 15 || epx > 15)
                ord_core_error("Precinct dimensions may not exceed 2^15!");
        }
        // The vertical exponent goes into the high four bits: 256 by 128 gives 8 * 16 + 7 = 0x87.
        w.u8(static_cast<unsigned>(epy & 15) * 16u + static_cast<unsigned>(epx & 15));
    }
    // The inverse of the decoding in read_segment: E1 alone gives 4 - 1 = 3, E2 alone 2 and both
    // together 1. The value cannot be 4, because `extended' requires at least one flag.
    if (extended)
        w.u16(4u - ((static_cast<unsigned>(modes) >> 6) & 3u));
    w.end_segment();
    return w.finish();
}

// Fills this object from `source', adjusted for dropped components, discarded resolutions and
// changed geometry. Only values set on the source itself are copied, without inheritance or
// extrapolation, so that what was inherited before is still inherited afterwards.
void cod_params::copy_with_transforms(orr_params* source, int skip_components, int discard_levels, bool transpose,
                                      bool vflip, bool hflip)
{
    int v;
    auto copy_int = [&](const char* name, int field = 0) {
        if (source->get_int(name, 0, field, v, false, false))
            set_int(name, 0, field, v);
    };
    auto copy_float_records = [&](const char* name) {
        float f;
        for (int r = 0; source->get_float(name, r, 0, f, false, false); ++r)
            set_float(name, r, 0, f);
    };
    if (comp_idx_ < 0) {
        bool b;
        // Skipping components changes which ones come first, so the colour transform of the first
        // three no longer applies.
        if (source->get_bool(Cycc, 0, 0, b, false, false))
            set_bool(Cycc, 0, 0, b && skip_components == 0);
        copy_int(Cmct);
        copy_int(Clayers);
        copy_int(Cuse_sop);
        copy_int(Cuse_eph);
        copy_int(Corder);
        // Vertical first; each direction's flip inverts its alignment.
        bool align[2];
        bool has[2] = {source->get_bool(Calign_blk_last, 0, 0, align[0], false, false),
                       source->get_bool(Calign_blk_last, 0, 1, align[1], false, false)};
        for (int f = 0; f < 2; ++f) {
            // With a transposition the output's vertical setting comes from the source's
            // horizontal one. The flips refer to output directions: source {no,yes} with
            // transposition and a vertical flip gives yes inverted to no vertically and no
            // horizontally.
            int from = transpose ? 1 - f : f;
            if (has[from])
                set_bool(Calign_blk_last, 0, f, align[from] != (f == 0 ? vflip : hflip));
        }
    }
    if (source->get_int(Clevels, 0, 0, v, false, false)) {
        // Each discarded resolution removes one DWT level, so 5 levels less 2 leave 3; a negative
        // remainder is an error.
        if (v - discard_levels < 0)
            ord_core_error("Attempting to discard too many resolution levels!  Cannot discard more resolution levels "
                           "than there are DWT levels.");
        set_int(Clevels, 0, 0, v - discard_levels);
    }
    copy_int(Cdfs);
    int word;
    if (source->get_int(Cdecomp, 0, 0, word, false, false)) {
        int own = 0;
        while (source->get_int(Cdecomp, own, 0, word, false, false))
            ++own;
        // Records start at the highest-frequency level, so discarding drops them from the front.
        // If more are dropped than exist, the last one is still written once, since it stands for
        // all deeper levels: with 2 records and 3 discarded levels, record 1 becomes the new
        // record 0.
        for (int r = discard_levels, out = 0; r < own || out == 0; ++r, ++out) {
            source->get_int(Cdecomp, r < own ? r : own - 1, 0, word, false, false);
            set_int(Cdecomp, out, 0, transpose ? transpose_decomp(word) : word);
        }
    }
    copy_int(Creversible);
    copy_int(Ckernels);
    copy_int(Catk);
    copy_int(Cuse_precincts);
    for (int f = 0; f < 2; ++f)
        if (source->get_int(Cblk, 0, transpose ? 1 - f : f, v, false, false))
            set_int(Cblk, 0, f, v);
    // Precincts are also listed from the highest resolution, so the first `discard_levels' records
    // are dropped and the rest move up. A transposition swaps the two fields of each record.
    for (int r = discard_levels, out = 0; source->get_int(Cprecincts, r, 0, v, false, false); ++r, ++out)
        for (int f = 0; f < 2; ++f)
            if (source->get_int(Cprecincts, r, transpose ? 1 - f : f, v, false, false))
                set_int(Cprecincts, out, f, v);
    copy_int(Cmodes);
    float weight;
    if (source->get_float(Cweight, 0, 0, weight, false, false))
        set_float(Cweight, 0, 0, weight);
    copy_float_records(Clev_weights);
    copy_float_records(Cband_weights);
    for (int r = 0; source->get_int(Creslengths, r, 0, v, false, false); ++r)
        set_int(Creslengths, r, 0, v);
    for (int r = 0; source->get_int(Cagglengths, r, 0, v, false, false); ++r)
        set_int(Cagglengths, r, 0, v);
}

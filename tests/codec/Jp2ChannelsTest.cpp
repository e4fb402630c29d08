/*
 * Tests how the header boxes of JP2 and JPX files become colour channels: palette tables,
 * component mapping, channel definitions, opacity and chroma keys. Box contents are built as bytes
 * in memory, or come from files made by command-line tools and fixture scripts. Header gathers the
 * parsed state of one jp2h box, and its bind step finalises the parts in the order in which they
 * depend on one another. The mappings function then flattens the bound channels into a string, so
 * that a table of cases can hold the expected result as text. Malformed input is checked by
 * comparing the reported error message.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "Jp2TestSupport.h"
#include "orr/jp2/j2_component_map.h"
#include "orr/jp2/jp2_channels.h"
#include "orr/jp2/jp2_dimensions.h"
#include "orr/jp2/jp2_palette.h"
#include "orr/jp2/jpx/jpx_layer_source.h"
#include "orr/jp2/jpx/jpx_source.h"

using namespace codec_test;

namespace {

// The expected error texts below are built on this heading, because the tests compare messages
// whole. Warnings carry a heading of their own, spelled out where it is needed.
const std::string kLead = "Error in Orrery File Format Support:\n";

// Each entry is {channel, Typ, Assoc}, written as three 16-bit fields after the entry count. Typ 0
// is a colour, 1 an opacity and 2 a pre-multiplied opacity; Assoc 0 means the whole image, n means
// colour n - 1, and 65535 in either field means unspecified. The count is taken from the list and
// so always agrees with it; cases that need a bad count or stray bytes write those themselves.
Bytes cdefBody(std::initializer_list<std::array<std::uint16_t, 3>> entries)
{
    Bytes body = be16(static_cast<std::uint32_t>(entries.size()));
    for (const auto& e : entries)
        body = cat({body, be16(e[0]), be16(e[1]), be16(e[2])});
    return body;
}

// The header boxes of one code-stream and its layer, read and bound as a JP2
// reader does: palette and component map finalised, channel definitions
// finalised for the colour space's `colours` and resolved against the map.
struct Header {
    // These objects own the parsed state. The jp2_dimensions, jp2_palette and jp2_channels objects
    // made in the tests are handles given a pointer to them, so a temporary handle is enough to
    // fill them in.
    j2_dimensions dims;
    j2_palette palette;
    j2_component_map map;
    j2_channels channels;

    // Walks the sub-boxes in file order and hands each known type to its reader; other types, bpcc
    // among them, are passed over. Nothing is checked across boxes here, since a box may depend on
    // one that comes later. That is left to bind.
    void read(jp2_input_box& jp2h)
    {
        jp2_input_box sub;
        for (bool open = sub.open(&jp2h); open; open = sub.open_next()) {
            const std::uint32_t t = sub.get_box_type();
            if (t == jp2_box_type("ihdr"))
                jp2_dimensions(&dims).read_ihdr_box(&sub);
            else if (t == jp2_box_type("pclr"))
                jp2_palette(&palette).read_pclr_box(sub);
            else if (t == jp2_box_type("cmap"))
                map.read_cmap_box(sub);
            else if (t == jp2_box_type("cdef") || t == jp2_box_type("opct"))
                channels.read_cdef_opct_box(sub);
            sub.close();
        }
    }
    // The order matters: the map checks its references against the finished dimensions and
    // palette, and the channels are resolved against the finished map. `colours` is the number of
    // colours in the colour space, which the tests supply directly instead of reading a colour
    // box.
    void bind(int colours)
    {
        dims.finalize();
        palette.finalize();
        map.finalize(&dims, &palette);
        channels.finalize(colours, false);
        channels.resolve_cmap_channels(&map, 0);
    }
    // Reads a JP2 header box holding `boxes`, then runs `then`; the error
    // text, or "" when none.
    template <typename F> std::string readFrom(const Bytes& boxes, F&& then)
    {
        MemoryFamily f(box("jp2h", boxes));
        jp2_input_box jp2h;
        jp2h.open(&f.src, jp2_locator());
        // Reading and `then` run under one capture, so a case need not say which of the two stages
        // reports its error. The source f is still alive while `then` runs.
        return errorOrEmpty([&] {
            read(jp2h);
            then();
        });
    }
};

// `bpc` holds the bit depth minus one, with the top bit set for signed samples: 7 is 8 bits
// unsigned and 0x25 is 38 bits. The image is 48 high and 64 wide, and 7 in the next byte is the
// compression type JP2 prescribes.
Bytes ihdr(std::uint16_t nc, std::uint8_t bpc = 7)
{
    return box("ihdr", cat({be32(48), be32(64), be16(nc), {bpc, 7, 0, 0}}));
}

// "<colour>:<component>/<lut>" per colour and function ("-" when unmapped).
std::string mappings(jp2_channels ch)
{
    // A table index of -1 means the component's samples are used directly, without a palette. For
    // example, "1:0/1,-,- " says that colour 1 comes from component 0 through table 1 and has
    // neither kind of opacity.
    std::string out;
    for (int c = 0; c < ch.get_num_colours(); ++c) {
        int comp = 0, lut = 0, cs = 0;
        auto one = [&](bool found) {
            return found ? std::to_string(comp) + "/" + std::to_string(lut) : std::string("-");
        };
        out += std::to_string(c) + ":" + one(ch.get_colour_mapping(c, comp, lut, cs)) + "," +
               one(ch.get_opacity_mapping(c, comp, lut, cs)) + "," + one(ch.get_premult_mapping(c, comp, lut, cs)) +
               " ";
    }
    return out;
}

TEST(Jp2Channels, PaletteTablesAreStoredLeftJustified)
{
    // One unsigned 8-bit table of 256 entries (v -> v), a signed 4-bit table
    // and a 38-bit table of five bytes per entry.
    Bytes body = cat({be16(256), {3, 0x07, 0x83, 0x25}});
    // Each entry takes seven bytes, one for each of the first two tables and five for the third. A
    // 38-bit value fills five bytes but for the top two bits, hence the leading 0x3F.
    for (int v = 0; v < 256; ++v)
        body = cat({body, {std::uint8_t(v), std::uint8_t(v & 15), 0x3F, 0xFF, 0xFF, 0xFF, std::uint8_t(v)}});
    j2_palette state;
    jp2_palette pal(&state);
    ASSERT_EQ(readFirstBox(box("pclr", body), [&](jp2_input_box& b) { pal.read_pclr_box(b); }), "");
    EXPECT_NO_THROW(state.finalize());
    EXPECT_EQ(pal.get_num_luts(), 3);
    EXPECT_EQ(pal.get_num_entries(), 256);
    // The declared depth of 38 bits is reported as 32, the width of a stored table entry.
    EXPECT_EQ(pal.get_bit_depth(2), 32);
    EXPECT_FALSE(pal.get_signed(0));
    EXPECT_TRUE(pal.get_signed(1));
    // Unsigned values are moved to the top of the 32-bit word and lowered by half the range so
    // that they fit a signed integer: 255 becomes 255 * 2^24 - 2^31 = 2130706432. Divided by 2^32
    // that is the 0.49609375 expected below, and value 0 becomes -0.5. Lowering by 2^31 is the
    // same as flipping the top bit, which is how the 38-bit entry is checked further down.
    EXPECT_EQ(state.luts[0][255], (255LL << 24) - (1LL << 31));
    std::vector<float> f(256);
    std::vector<std::int16_t> fixed(256);
    ASSERT_TRUE(pal.get_lut(0, f.data()));
    EXPECT_EQ(f[255], 0.49609375F);
    EXPECT_EQ(f[0], -0.5F);
    ASSERT_TRUE(pal.get_lut(0, fixed.data()));
    EXPECT_EQ(fixed[255], 4064); // 0.49609375 with 13 fraction bits
    ASSERT_TRUE(pal.get_lut(1, f.data()));
    EXPECT_EQ(f[15], -0.0625F); // signed 4-bit -1
    // Signed tables get no such offset: 7 of 16 steps is 0.4375.
    EXPECT_EQ(f[7], 0.4375F);
    // The 38-bit value 0x3FFFFFFF01 keeps its 32 most significant bits.
    EXPECT_EQ(static_cast<std::uint32_t>(state.luts[2][1]), 0xFFFFFFFCu ^ 0x80000000u);
    // Tables are numbered from 0, so index 3 is past the last one. The answer is false, not an
    // error.
    EXPECT_FALSE(pal.get_lut(3, f.data()));
}

// The errors arise while the box is read; finalize is not called here. Messages are compared to
// the last character, punctuation included, so rewording one in the library means changing it here
// too.
TEST(Jp2Channels, PaletteRefusals)
{
    const std::string kIllegal = kLead + "Malformed palette (pclr) box found in JP2-family data source.  Insufficient "
                                         "or illegal fields encountered.";
    struct Case {
        const char* name;
        Bytes body;
        std::string error;
    };
    // A body holds the entry count (16 bits), the table count, one depth byte per table and then
    // the entries. Each case breaks one of these. In "short entries", depth byte 0x0F means 16
    // bits, so two entries need four bytes and only three are given; in "too long", one 8-bit
    // entry needs a single byte and gets two.
    const Case cases[] = {
        {"NE 0", cat({be16(0), {1, 7}}), kIllegal},
        {"NE 1025", cat({be16(1025), {1, 7}}), kIllegal},
        {"NPC 0", cat({be16(1), {0}}), kIllegal},
        {"missing depth", cat({be16(1), {2, 7}}),
         kLead + "Malformed palette (pclr) box found in JP2-family data source.  The box contains insufficient "
                 "bit-depth specifiers."},
        {"depth 39", cat({be16(1), {1, 0x26}}),
         kLead + "Malformed palette (pclr) box found in JP2-family data. source.  The box contains an illegal bit-depth "
                 "specifier.  Bit depths may not exceed 38 bits per sample."},
        {"short entries", cat({be16(2), {1, 0x0F, 1, 2, 3}}),
         kLead + "Malformed palette (pclr) box found in JP2-family data source.  The box contains insufficient palette "
                 "entries."},
        {"too long", cat({be16(1), {1, 7, 9, 9}}),
         kLead + "Malformed palette (pclr) box encountered in JP2-family data source.  Box appears to be too long."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new palette per case keeps whatever a refused box left behind out of the next one.
        j2_palette state;
        jp2_palette pal(&state);
        EXPECT_EQ(readFirstBox(box("pclr", c.body), [&](jp2_input_box& b) { pal.read_pclr_box(b); }), c.error);
    }
}

TEST(Jp2Channels, ComponentMappingBindsChannelsToComponentsAndTables)
{
    const std::string kCmapLength = kLead + "Malformed component mapping (cmap) box encountered in JP2-family data "
                                            "source.  The body of any such box must contain exactly four bytes for "
                                            "each cmap-channel and there must be at least one cmap-channel.";
    const std::string kBadSpec = kLead + "Malformed component mapping (cmap) box encountered in JP2-family data "
                                         "source.  Invalid or truncated mapping specs.";
    const std::string kBadRef = kLead + "JP2-family data source appears to contain an illegal Component Mapping (cmap) "
                                        "box, one of whose channels refers to a non-existent image component or "
                                        "palette lookup table.";
    // Two entries for two tables, the first 8 bits unsigned and the second 12 bits signed. An
    // entry is therefore three bytes, as 12-bit values are padded to two.
    const Bytes pclr = box("pclr", cat({be16(2), {2, 0x07, 0x8B}, {1, 0x01, 0x00}, {2, 0xF0, 0x00}}));
    struct Case {
        const char* name;
        Bytes boxes;
        std::string error;
        std::string channels; // "<component>/<lut>/<depth><s|u>" per channel
    };
    // A cmap entry is a 16-bit component index, a mapping type (0 direct, 1 through the palette)
    // and a table index. A channel that goes through the palette takes depth and sign from its
    // table: component 1 with table 1 gives "1/1/12s", while the direct entry for component 0
    // keeps the component's own 8 bits and shows table -1. Indices start at 0, so with two
    // components and two tables index 2 is the first illegal one.
    const Case cases[] = {
        {"no cmap: one channel per component", ihdr(2), "", "0/-1/8u 1/-1/8u "},
        {"palette", cat({ihdr(2), pclr, box("cmap", cat({be16(1), {1, 0}, be16(1), {1, 1}, be16(0), {0, 0}}))}), "",
         "1/0/8u 1/1/12s 0/-1/8u "},
        {"6-byte cmap", cat({ihdr(2), pclr, box("cmap", Bytes(6))}), kCmapLength, ""},
        {"MTYP 2", cat({ihdr(2), pclr, box("cmap", cat({be16(0), {2, 0}}))}), kBadSpec, ""},
        {"no pclr", cat({ihdr(2), box("cmap", cat({be16(0), {0, 0}}))}),
         kLead + "JP2-family data source appears to contain a Component Mapping (cmap) box without any matching "
                 "Palette (pclr) box.  Palette and Component Mapping boxes must be in one-to-one correspondence.",
         ""},
        {"component 2 of 2", cat({ihdr(2), pclr, box("cmap", cat({be16(2), {1, 0}}))}), kBadRef, ""},
        {"table 2 of 2", cat({ihdr(2), pclr, box("cmap", cat({be16(0), {1, 2}}))}), kBadRef, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Header h;
        EXPECT_EQ(h.readFrom(c.boxes,
                             [&] {
                                 // This does what bind does but stops at the map. Channel
                                 // definitions play no part here, so no colour count has to be
                                 // chosen.
                                 h.dims.finalize();
                                 h.palette.finalize();
                                 h.map.finalize(&h.dims, &h.palette);
                             }),
                  c.error);
        // After an expected refusal the map is not finalised, so there are no channels to compare.
        if (!c.error.empty())
            continue;
        std::string channels;
        for (int i = 0; i < h.map.get_num_cmap_channels(); ++i) {
            const j2_cmap_channel* ch = h.map.get_channel(i);
            channels += std::to_string(ch->component_idx) + "/" + std::to_string(ch->lut_idx) + "/" +
                        std::to_string(ch->bit_depth) + (ch->is_signed ? "s " : "u ");
        }
        EXPECT_EQ(channels, c.channels);
    }
}

TEST(Jp2Channels, ChannelDefinitionsAndOpacity)
{
    const std::string kCdef = kLead + "Malformed channel definition (cdef) box found in JP2-family data source.  ";
    const std::string kKeyLength = kLead + "Malformed opacity (opct) box in JPX data source.  The length of a chroma "
                                           "key specification is incompatible with the bit-depths of the colour "
                                           "channels.";
    struct Case {
        const char* name;
        Bytes boxes;
        // Number of colours of the assumed colour space, passed to bind.
        int colours;
        std::string error;
        // In the form that mappings returns; left empty and not looked at when an error is
        // expected.
        std::string mapping;
    };
    // Take "pre-multiplied opacity, reordered": {3, 0, 1} gives colour 0 to channel 3, and {0, 2,
    // 0} makes channel 0 the pre-multiplied opacity of all three colours, hence "0:3/-1,-,0/-1".
    // An opct body is the type byte, and for type 2 the number of colours and one key value per
    // colour. Three 8-bit colours need exactly three key bytes. Keys for 38-bit samples are
    // refused even with 15 bytes, which is five for each of the three colours.
    const Case cases[] = {
        {"opacity for the whole image",
         cat({ihdr(4), box("cdef", cdefBody({{0, 0, 1}, {1, 0, 2}, {2, 0, 3}, {3, 1, 0}}))}), 3, "",
         "0:0/-1,3/-1,- 1:1/-1,3/-1,- 2:2/-1,3/-1,- "},
        {"pre-multiplied opacity, reordered",
         cat({ihdr(4), box("cdef", cdefBody({{3, 0, 1}, {0, 2, 0}, {1, 0, 2}, {2, 0, 3}}))}), 3, "",
         "0:3/-1,-,0/-1 1:1/-1,-,0/-1 2:2/-1,-,0/-1 "},
        {"ignored entries", cat({ihdr(2), box("cdef", cdefBody({{0, 0, 1}, {1, 65535, 1}, {1, 1, 65535}}))}), 1, "",
         "0:0/-1,-,- "},
        {"no cdef: default channels", ihdr(3), 3, "", "0:0/-1,-,- 1:1/-1,-,- 2:2/-1,-,- "},
        {"opct opacity", cat({ihdr(4), box("opct", {0})}), 3, "", "0:0/-1,3/-1,- 1:1/-1,3/-1,- 2:2/-1,3/-1,- "},
        {"opct pre-multiplied", cat({ihdr(2), box("opct", {1})}), 1, "", "0:0/-1,-,1/-1 "},
        {"chroma key of 3 bytes", cat({ihdr(3), box("opct", {2, 3, 10, 20, 30})}), 3, "",
         "0:0/-1,-,- 1:1/-1,-,- 2:2/-1,-,- "},
        {"chroma key of 2 bytes", cat({ihdr(3), box("opct", {2, 3, 10, 20})}), 3, kKeyLength, ""},
        {"chroma key of 4 bytes", cat({ihdr(3), box("opct", {2, 3, 10, 20, 30, 40})}), 3, kKeyLength, ""},
        {"chroma key of 38-bit samples", cat({ihdr(3, 0x25), box("opct", cat({{2, 3}, Bytes(15)}))}), 3, kKeyLength,
         ""},
        {"chroma key for 2 colours of 3", cat({ihdr(3), box("opct", {2, 2, 10, 20})}), 3,
         kLead + "Malformed opacity (opct) box encountered in a JPX file indicates a different number of colour "
                 "channels to that associated with the specified colour space.",
         ""},
        {"Typ 3", cat({ihdr(2), box("cdef", cdefBody({{0, 3, 1}}))}), 1,
         kCdef + "Missing or invalid channel association information.", ""},
        {"N 0", cat({ihdr(2), box("cdef", be16(0))}), 1, kCdef + "Missing or invalid fields.", ""},
        {"same Assoc/Typ", cat({ihdr(2), box("cdef", cdefBody({{0, 0, 1}, {1, 0, 1}}))}), 1,
         kCdef + "The box appears to provide multiple channels with the same Assoc/Typ values.", ""},
        {"whole image over a colour's own", cat({ihdr(3), box("cdef", cdefBody({{0, 1, 0}, {1, 0, 1}, {2, 1, 2}}))}), 2,
         kCdef + "The box appears to provide multiple channels with the same Assoc/Typ values.", ""},
        {"cdef too long", cat({ihdr(2), box("cdef", cat({cdefBody({{0, 0, 1}}), {0}}))}), 1,
         kCdef + "The box appears to be too long.", ""},
        // A colour left without a colour channel takes its default channel,
        // unless that channel is an opacity.
        {"colour without channel", cat({ihdr(3), box("cdef", cdefBody({{0, 0, 1}, {2, 0, 3}}))}), 3, "",
         "0:0/-1,-,- 1:1/-1,-,- 2:2/-1,-,- "},
        {"grey, unassociated bands and opacity",
         cat({ihdr(4), box("cdef", cdefBody({{0, 0, 65535}, {1, 0, 65535}, {2, 0, 65535}, {3, 1, 0}}))}), 1, "",
         "0:0/-1,3/-1,- "},
        {"default channel is the opacity", cat({ihdr(3), box("cdef", cdefBody({{0, 0, 1}, {2, 0, 3}, {1, 1, 0}}))}),
         3,
         kLead + "Incomplete set of colour channel definitions found in a `jp2_channels' object.  This is likely due "
                 "to a malformed channel definitions (cdef) box in the JP2-family data source.",
         ""},
        {"Otyp 3", cat({ihdr(2), box("opct", {3})}), 1,
         kLead + "Malformed opacity (opct) box found in JPX data source.  Failed to read valid Otyp field.", ""},
        {"opct too long", cat({ihdr(2), box("opct", {0, 0})}), 1,
         kLead + "Malformed opacity (opct) box found in JPX data source.  The box appears to be too long.", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Header h;
        // Both stages are needed to reach these errors: the channel reader is handed only the box,
        // and the colour count first appears in bind.
        EXPECT_EQ(h.readFrom(c.boxes, [&] { h.bind(c.colours); }), c.error);
        if (!c.error.empty())
            continue;
        EXPECT_TRUE(h.channels.all_channels_resolved());
        EXPECT_EQ(mappings(jp2_channels(&h.channels)), c.mapping);
    }
}

TEST(Jp2Channels, ChromaKeysFollowTheChannelDepthsAndSigns)
{
    // Colours of 8 bits unsigned, 12 bits signed and 16 bits unsigned.
    MemoryFamily f(box("jp2h", cat({box("ihdr", cat({be32(1), be32(1), be16(3), {0xFF, 7, 0, 0}})),
                                    box("bpcc", {0x07, 0x8B, 0x0F}),
                                    box("opct", {2, 3, 0xFE, 0x0F, 0xFF, 0x12, 0x34})})));
    jp2_input_box jp2h, sub;
    // The boxes are read one by one because Header::read passes over bpcc. The ihdr depth byte
    // 0xFF says that depths differ between components and are listed in that box.
    ASSERT_TRUE(jp2h.open(&f.src, jp2_locator()));
    Header h;
    ASSERT_TRUE(sub.open(&jp2h));
    jp2_dimensions(&h.dims).read_ihdr_box(&sub);
    ASSERT_TRUE(sub.open_next());
    jp2_dimensions(&h.dims).read_bpcc_box(&sub);
    ASSERT_TRUE(sub.open_next());
    h.channels.read_cdef_opct_box(sub);
    h.bind(3);
    jp2_channels ch(&h.channels);
    std::int32_t keys[3] = {};
    for (int c = 0; c < 3; ++c)
        ASSERT_TRUE(ch.get_chroma_key(c, keys[c]));
    // The five key bytes split as 1 + 2 + 2 by channel depth: 0xFE, then 0x0FFF, then 0x1234. The
    // second belongs to a signed 12-bit channel, where all twelve bits set means -1.
    EXPECT_EQ(keys[0], 0xFE);
    EXPECT_EQ(keys[1], -1);
    EXPECT_EQ(keys[2], 0x1234);
    EXPECT_FALSE(ch.get_chroma_key(3, keys[0]));
}

TEST(Jp2Channels, IllegalThreeColourDefinitionOnGreyWarns)
{
    Header h;
    RecordingSink errors, warnings;
    EXPECT_EQ(h.readFrom(cat({ihdr(3), box("cdef", cdefBody({{0, 0, 1}, {1, 0, 2}, {2, 0, 3}}))}),
                         [&] {
                             // The recording sinks are installed inside the callback because
                             // readFrom captures messages with sinks of its own; set up any
                             // earlier, they would be covered by those. They are removed again
                             // when the callback returns.
                             ScopedSinks sinks(&errors, &warnings);
                             h.bind(1);
                         }),
              "");
    EXPECT_EQ(warnings.text(), "Warning in Orrery File Format Support:\nLooks like the file contains an illegal channel "
                               "definitions (cdef) box; trying to fix the problem so that content can still be "
                               "rendered.");
    // Binding asked for one colour, but the three defined in the box are kept.
    EXPECT_EQ(jp2_channels(&h.channels).get_num_colours(), 3);
    // Four colours on a three-colour space keep three, with the other warning.
    warnings.clear();
    j2_channels four;
    EXPECT_EQ(readFirstBox(box("cdef", cdefBody({{0, 0, 1}, {1, 0, 2}, {2, 0, 3}, {3, 0, 4}})),
                           [&](jp2_input_box& b) { four.read_cdef_opct_box(b); }),
              "");
    ScopedSinks again(&errors, &warnings); // reading above used sinks of its own
    // No map is bound here, since the number of colours is already settled by finalize. The fourth
    // definition is dropped with a warning, not an error.
    four.finalize(3, false);
    EXPECT_EQ(four.num_colours, 3);
    // Only a telling part of this message is matched, unlike the first warning, which is compared
    // whole.
    EXPECT_NE(warnings.text().find("indicates the presence of more colour channels"), std::string::npos);
}

TEST(Jp2Channels, ToolWrittenAndScriptBuiltFiles)
{
    TempDir dir;
    const std::string rgba = opjImage(dir, "rgba", "rgba.j2c");
    // Makes a TIFF with a 16-colour palette and converts it to JP2, so the pclr and cmap boxes
    // come from an independent writer. The test needs both command-line tools and stops here if
    // either one fails.
    ASSERT_EQ(run("convert -size 64x48 gradient:red-blue -colors 16 -type Palette '" + dir.path() + "/pal.tif'"), 0);
    ASSERT_EQ(run("gdal_translate -q -of JP2OpenJPEG '" + dir.path() + "/pal.tif' '" + dir.path() + "/pal.jp2'"), 0);
    struct Case {
        std::string path;
        int colours;
        std::string mapping;
        bool opacity, premult;
    };
    // In the paletted file the three colours share component 0 and differ only in the table, 0 to
    // 2. The last case ties the opacity to colour 0 alone, so the other two colours show "-".
    const Case cases[] = {
        {opjImage(dir, "rgba", "rgba.jp2"), 3, "0:0/-1,3/-1,- 1:1/-1,3/-1,- 2:2/-1,3/-1,- ", true, false},
        {opjImage(dir, "grey-alpha", "ga.jp2"), 1, "0:0/-1,1/-1,- ", true, false},
        {opjImage(dir, "rgb", "rgb.jp2"), 3, "0:0/-1,-,- 1:1/-1,-,- 2:2/-1,-,- ", false, false},
        {dir.path() + "/pal.jp2", 3, "0:0/0,-,- 1:0/1,-,- 2:0/2,-,- ", false, false},
        {makeFixture(dir, "cdef-premult", rgba), 3, "0:0/-1,-,3/-1 1:1/-1,-,3/-1 2:2/-1,-,3/-1 ", false, true},
        {makeFixture(dir, "cdef-opacity-one", rgba), 3, "0:0/-1,3/-1,- 1:1/-1,-,- 2:2/-1,-,- ", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        jp2_family_src src;
        src.open(c.path.c_str());
        jp2_input_box jp2h;
        ASSERT_TRUE(findBox(jp2h, nullptr, &src, "jp2h"));
        Header h;
        h.read(jp2h);
        // errorText reports success as "<no error>", whereas errorOrEmpty, used by readFrom, gives
        // an empty string.
        ASSERT_EQ(errorText([&] { h.bind(c.colours); }), "<no error>");
        EXPECT_EQ(mappings(jp2_channels(&h.channels)), c.mapping);
        jp2_channels ch(&h.channels);
        // One colour with an opacity is enough for true, as the last case shows.
        EXPECT_EQ(ch.has_opacity(), c.opacity);
        EXPECT_EQ(ch.has_premultiplied_opacity(), c.premult);
    }
    // Opacity boxes belong to compositing layer headers: the JPX source
    // reads them there, for opacity of every colour or a chroma key.
    const std::string rgb = opjImage(dir, "rgb", "rgb.j2c");
    // An empty `key` means that no colour has a chroma key.
    const struct {
        std::string path;
        std::string mapping;
        bool opacity;
        std::vector<int> key;
    } layered[] = {
        {makeFixture(dir, "opct-opacity", rgba), "0:0/-1,3/-1,- 1:1/-1,3/-1,- 2:2/-1,3/-1,- ", true, {}},
        {makeFixture(dir, "opct-chroma-key", rgb), "0:0/-1,-,- 1:1/-1,-,- 2:2/-1,-,- ", false, {10, 20, 30}},
    };
    for (const auto& c : layered) {
        SCOPED_TRACE(c.path);
        jp2_family_src file;
        file.open(c.path.c_str());
        jpx_source jpx;
        ASSERT_EQ(jpx.open(&file, true), 1);
        jpx_layer_source layer = jpx.access_layer(0);
        ASSERT_TRUE(layer.exists());
        // Header is not used here; the JPX source has read and bound the layer's channels itself.
        jp2_channels ch = layer.access_channels();
        EXPECT_EQ(mappings(ch), c.mapping);
        EXPECT_EQ(ch.has_opacity(), c.opacity);
        std::vector<int> key;
        // Collects the keys in colour order and skips colours without one, so a chroma key shows
        // up as three values and an opacity file as none.
        for (int colour = 0; colour < ch.get_num_colours(); ++colour) {
            std::int32_t k = 0;
            if (ch.get_chroma_key(colour, k))
                key.push_back(k);
        }
        EXPECT_EQ(key, c.key);
    }

    // The paletted file's first table holds the TIFF's first colour.
    jp2_family_src src;
    src.open((dir.path() + "/pal.jp2").c_str());
    jp2_input_box jp2h;
    ASSERT_TRUE(findBox(jp2h, nullptr, &src, "jp2h"));
    Header h;
    h.read(jp2h);
    h.bind(3);
    jp2_palette pal(&h.palette);
    EXPECT_EQ(pal.get_num_luts(), 3);
    EXPECT_EQ(pal.get_num_entries(), 16);
    const std::string info = capture("gdalinfo '" + dir.path() + "/pal.tif'");
    // Finds the line for entry 0 in the colour table that gdalinfo prints, and reads its first
    // three numbers as red, green and blue.
    const std::size_t at = info.find("    0: ");
    ASSERT_NE(at, std::string::npos);
    int r = 0, g = 0, b = 0;
    ASSERT_EQ(std::sscanf(info.c_str() + at, "    0: %d,%d,%d", &r, &g, &b), 3);
    // get_lut is given only a pointer, so the buffer must have room for all the entries; the count
    // of 16 was checked above.
    std::vector<std::int16_t> lut(16);
    const int expected[3] = {r, g, b};
    for (int t = 0; t < 3; ++t) {
        ASSERT_TRUE(pal.get_lut(t, lut.data()));
        // Undoes the fixed-point form, in which an 8-bit value v is stored as v * 32 - 4096 (13
        // fraction bits, lowered by one half). For v = 255 that is 4064, and (4064 + 4096) >> 5
        // gives 255 again.
        EXPECT_EQ((lut[0] + 4096) >> 5, expected[t]) << "table " << t;
    }
}

} // namespace

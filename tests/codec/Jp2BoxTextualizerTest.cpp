/*
 * Checks the text that the box textualizers write for JP2 and JPX boxes, together with the flag
 * each description returns. Most tests build a box in memory, open it through a memory-backed
 * source and collect the output in a recording sink. They share one textualizer that has both sets
 * of functions attached, while the registration test works on its own instances. Exact texts are
 * compared first, then shortened bodies are fed in, and finally files made by outside tools are
 * walked box by box and searched for expected fragments.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "Jp2TestSupport.h"
#include "orr/jp2/jp2_box_textualizer.h"
#include "orr/jp2/jpx_box_textualizers.h"

using namespace codec_test;

namespace {

// The flag and the text are kept separately because one does not imply the other: the colr cases
// write text and still return false, while an empty box in embedded mode returns true.
struct Described {
    bool result;
    std::string text;
};

// The instance is shared by the whole program, so a test that registers its own types should use a
// local textualizer, or its changes would show up in later tests. The attaching lambda runs once,
// on the first call; the expectation on its stored result is repeated at each call, so a failed
// attachment is reported in each test that comes here.
jp2_box_textualizer& full()
{
    static jp2_box_textualizer t;
    static const bool attached = [] {
        jp2_add_box_textualizers(t);
        return jpx_add_box_textualizers(t);
    }();
    EXPECT_TRUE(attached);
    return t;
}

// Describes the one box of `file`.
Described describe(const Bytes& file, bool hex = false, bool embed = false, int limit = -1)
{
    // The source is declared before the box so that the box, which reads through it, is destroyed
    // first.
    MemoryFamily f(file);
    jp2_input_box b;
    EXPECT_TRUE(b.open(&f.src, jp2_locator()));
    RecordingSink msg;
    // The number base belongs to the sink, so it has to be set before the description starts
    // writing.
    msg.set_hex_mode(hex);
    const bool result = full().describe_box(&b, msg, embed, limit);
    return {result, msg.text()};
}

// jp2_box_type takes an array of five characters, which a plain pointer no longer is, hence the
// cast. The argument must therefore point to four characters and a terminator; shorter types are
// padded with spaces, as in "jP  ".
std::uint32_t type(const char* t)
{
    return jp2_box_type(*reinterpret_cast<const char(*)[5]>(t));
}

// Listing a type and attaching a function to it are separate steps: a new textualizer can name the
// standard types but describes none of them until functions are added.
TEST(Jp2BoxTextualizer, RegistrationAndPrintableTypes)
{
    jp2_box_textualizer t;
    const char* types[] = {"jP  ", "ftyp", "jp2h", "ihdr", "bpcc", "colr", "pclr", "cmap", "cdef", "res ", "resc",
                           "resd", "jp2c", "dtbl", "url ", "ftbl", "flst", "cref", "rreq", "jpch", "drep", "jplh",
                           "creg", "opct", "cgrp", "comp", "copt", "inst", "jp2i", "uuid", "uinf", "lbl ", "xml ",
                           "nlst", "asoc", "grp ", "moov", "mvhd", "trak", "tkhd", "mdia", "mdhd", "mhdr", "hdlr",
                           "minf", "vmhd", "vide", "dinf", "dref", "stbl", "stsd", "mjp2", "fiel", "stsz", "stsc",
                           "stco", "co64", "stts", "elsm", "frat", "brat", "tcod", "bcol", "mdat", "free", "skip"};
    // The set proves that the table has no repeated entry, so 66 is the number of different types
    // looked up below.
    std::set<std::string> distinct(std::begin(types), std::end(types));
    EXPECT_EQ(distinct.size(), 66u);
    for (const char* ty : types) {
        ASSERT_NE(t.box_description(type(ty)), nullptr) << ty;
        EXPECT_FALSE(t.has_textualizer(type(ty))) << ty;
    }
    EXPECT_STREQ(t.box_description(type("url ")), "URL");
    EXPECT_STREQ(t.box_description(type("mhdr")), "media-header");
    EXPECT_STREQ(t.box_description(type("inst")), "composition-instruction-set");

    // Type zero is refused, and a type that is not yet listed needs a non-empty description. A
    // refused call leaves no trace, so "abcd" still has no description afterwards.
    EXPECT_FALSE(t.register_box_type(0, "zero", nullptr));
    EXPECT_FALSE(t.register_box_type(type("abcd"), nullptr, nullptr));
    EXPECT_FALSE(t.register_box_type(type("abcd"), "", nullptr));
    EXPECT_EQ(t.box_description(type("abcd")), nullptr);
    const std::string longText(100, 'x');
    EXPECT_TRUE(t.register_box_type(type("abcd"), longText.c_str(), nullptr));
    // Descriptions are cut to 80 characters: the 100 given here come back as 80.
    EXPECT_EQ(std::string(t.box_description(type("abcd"))), std::string(80, 'x'));
    // For a type already listed, a null description is accepted and means that the old one stays;
    // only the function is added.
    EXPECT_TRUE(t.register_box_type(type("abcd"), nullptr, jpx_textualize_copt));
    EXPECT_TRUE(t.has_textualizer(type("abcd")));
    EXPECT_EQ(std::string(t.box_description(type("abcd"))), std::string(80, 'x'));

    // Attaching to a textualizer that does not list "inst" reports it.
    jp2_box_textualizer bare;
    EXPECT_TRUE(jpx_add_box_textualizers(bare));
    // The JPX set brings the function for copt but not the one for colr, which is why the shared
    // textualizer needs both sets.
    EXPECT_TRUE(bare.has_textualizer(type("copt")));
    EXPECT_FALSE(bare.has_textualizer(type("colr")));

    // Four characters and the terminator.
    char buf[5];
    EXPECT_STREQ(jp2_printable_box_type(0x6A703220, buf), "jp2_");
    // The bytes 0x1F, 0x80 and 0xFF turn into dots, while 0x7F passes through unchanged. A space
    // becomes an underscore, as the lines before and after show.
    EXPECT_STREQ(jp2_printable_box_type(0x1F7F80FF, buf), ".\x7f..");
    EXPECT_STREQ(jp2_printable_box_type(type("url "), buf), "url_");
}

// Each row gives one complete box and the exact output expected for it, line breaks included, so a
// change to the wording or spacing of a description must be repeated here.
TEST(Jp2BoxTextualizer, GoldenTexts)
{
    struct Case {
        const char* name;
        Bytes file;
        // Hex output has no prefix: a height of 300 reads 12c. Signed fields are widened before
        // printing, so a resolution exponent byte of 0xFF, which is -1, appears as ffffffff.
        bool hex;
        bool result;
        std::string text;
        // Embedding wraps the body in a CDATA section. The xml row shows that a carriage return
        // becomes a line feed and a zero byte becomes a space. An empty lbl box fails when plain
        // but succeeds when embedded, giving an empty section.
        bool embed = false;
        // Counts body bytes, with -1 for the whole body. In the ftyp row a limit of 11 covers the
        // brand, the minor version and three bytes of the next word; as that word is incomplete,
        // no compatible brand is written.
        int limit = -1;
    };
    // The first three bytes are method, precedence and approximation, followed by the colour space
    // number 14. The six words after it are pairs of range and offset, (100, 0), (170, 128) and
    // (200, 96), which the output regroups as ranges 100,170,200 and offsets 0,128,96. Each Lab
    // row appends its own illuminant word.
    const Bytes lab = cat({Bytes{1, 0, 0}, be32(14), be32(100), be32(0), be32(170), be32(128), be32(200), be32(96)});
    // 0x67 has five bits set, so the instruction carries all five groups of fields: target
    // position, target size, life and reuse, crop, and rotation. The output order differs from
    // this storage order, with life first and crop before target. In 0x80000005 the top bit gives
    // "persist yes" and the rest gives a life of 5.
    const Bytes inst = cat({be16(0x67), be16(2), be32(100), be32(1), be32(2), be32(30), be32(40), be32(0x80000005),
                            be32(17), be32(3), be32(4), be32(5), be32(6), be32(18)});
    // Some values are derived from the raw bytes. A bit depth byte holds the sign in its top bit
    // and the depth minus one below it, so 0x87 is signed 8 and 0x8B is signed 12, while 255
    // stands for variable. A colr precedence of 0xFF is read as -1, and resolution exponents of
    // 0xFE as -2. The daylight illuminant carries its temperature in the low 16 bits, here 6500.
    // An inst box may end after its header, and an incomplete last instruction is dropped without
    // failing the box.
    const Case cases[] = {
        {"ftyp", box("ftyp", cat({be32(0x6A703220), be32(0), text("jpx jpxb")})), false, true,
         "<brand> \"jp2_\" 0x6A703220 </brand>\n<minor_version> 0 </minor_version>\n"
         "<compatible_brand> \"jpx_\" 0x6A707820 </compatible_brand>\n"
         "<compatible_brand> \"jpxb\" 0x6A707862 </compatible_brand>\n"},
        {"ftyp, limit and a partial word", box("ftyp", cat({text("jp2 "), be32(26), text("jp2 jpx")})), true, true,
         "<brand> \"jp2_\" 0x6A703220 </brand>\n<minor_version> 1a </minor_version>\n", false, 11},
        {"ftyp short", box("ftyp", text("jp2 ")), false, false, ""},
        {"ihdr signed 8", box("ihdr", cat({be32(48), be32(64), be16(3), Bytes{0x87, 7, 1, 1}})), false, true,
         "<height> 48 </height>\n<width> 64 </width>\n<components> 3 </components>\n"
         "<bit_depth> signed 8 </bit_depth>\n<compression_type> \"JPEG2000\" </compression_type>\n"
         "<colour_space_unknown />\n<ipr_box_available />\n"},
        {"ihdr variable, hex", box("ihdr", cat({be32(300), be32(64), be16(16), Bytes{255, 4, 0, 0}})), true, true,
         "<height> 12c </height>\n<width> 40 </width>\n<components> 10 </components>\n"
         "<bit_depth> variable </bit_depth>\n<compression_type> \"unrecognized\" </compression_type>\n"
         "<colour_space_known />\n"},
        {"ihdr short", box("ihdr", cat({be32(48), be32(64), be16(3), Bytes{7, 7, 0}})), false, false, ""},
        {"bpcc", box("bpcc", Bytes{7, 0x8B, 255}), false, true,
         "<bit_depth component=\"0\"> \"unsigned\" 8</bit_depth>\n"
         "<bit_depth component=\"1\"> \"signed\" 12</bit_depth>\n"
         "<bit_depth component=\"2\"> \"variable\"</bit_depth>\n"},
        {"bpcc limited", box("bpcc", Bytes{7, 0x8B, 255}), false, true,
         "<bit_depth component=\"0\"> \"unsigned\" 8</bit_depth>\n", false, 1},
        {"bpcc empty", box("bpcc", {}), false, false, ""},
        {"colr sRGB", box("colr", cat({Bytes{1, 0, 0}, be32(16)})), false, false,
         "<enum_space> \"sRGB\" 16 </enum_space>\n<approx> 0 </approx>\n<precedence> 0 </precedence>\n"},
        {"colr sRGB, hex", box("colr", cat({Bytes{1, 2, 1}, be32(16)})), true, false,
         "<enum_space> \"sRGB\" 10 </enum_space>\n<approx> 1 </approx>\n<precedence> 2 </precedence>\n"},
        {"colr Lab, daylight", box("colr", cat({lab, be32(0x43540000 + 6500)})), false, false,
         "<enum_space> \"CIELab\" 14 </enum_space>\n<LAB_JAB_ranges> 100,170,200 </LAB_JAB_ranges>\n"
         "<LAB_JAB_offsets> 0,128,96 </LAB_JAB_offsets>\n"
         "<LAB_illuminant> \"CIE_daylight\" 6500K 1129584996 </LAB_illuminant>\n"
         "<approx> 0 </approx>\n<precedence> 0 </precedence>\n"},
        {"colr Lab, D65", box("colr", cat({lab, be32(0x00443635)})), false, false,
         "<enum_space> \"CIELab\" 14 </enum_space>\n<LAB_JAB_ranges> 100,170,200 </LAB_JAB_ranges>\n"
         "<LAB_JAB_offsets> 0,128,96 </LAB_JAB_offsets>\n<LAB_illuminant> \"CIE_D65\" 4470325 </LAB_illuminant>\n"
         "<approx> 0 </approx>\n<precedence> 0 </precedence>\n"},
        {"colr Lab without parameters", box("colr", cat({Bytes{1, 0xFF, 0}, be32(14), be32(100)})), false, false,
         "<enum_space> \"CIELab\" 14 </enum_space>\n<approx> 0 </approx>\n<precedence> -1 </precedence>\n"},
        {"colr unknown space", box("colr", cat({Bytes{1, 0, 0}, be32(2)})), false, false,
         "<enum_space> \"unrecognized\" 2 </enum_space>\n<approx> 0 </approx>\n<precedence> 0 </precedence>\n"},
        {"colr restricted ICC", box("colr", cat({Bytes{2, 0, 0}, Bytes(40)})), false, false,
         "<restricted_ICC_space />\n<approx> 0 </approx>\n<precedence> 0 </precedence>\n"},
        {"colr vendor", box("colr", cat({Bytes{4, 0, 3}, text("0123456789ABCDEF")})), false, false,
         "<vendor_space uuid=\"30313233343536373839414243444546\" />\n<approx> 3 </approx>\n"
         "<precedence> 0 </precedence>\n"},
        {"colr vendor short", box("colr", cat({Bytes{4, 0, 0}, text("0123")})), false, false,
         "<vendor_space />\n<approx> 0 </approx>\n<precedence> 0 </precedence>\n"},
        {"colr method 9", box("colr", Bytes{9, 0, 0}), false, false,
         "<unrecognized_method />\n<approx> 0 </approx>\n<precedence> 0 </precedence>\n"},
        {"resd negative exponents", box("resd", cat({be16(7200), be16(254), be16(300), be16(1), Bytes{0xFE, 0xFE}})),
         false, true,
         "<vertical_grid_points_per_metre> (7200 / 254) x 10E-2 </vertical_grid_points_per_metre>\n"
         "<horizontal_grid_points_per_metre> (300 / 1) x 10E-2 </horizontal_grid_points_per_metre>\n"},
        {"resc, hex", box("resc", cat({be16(30), be16(1), be16(31), be16(1), Bytes{1, 0xFF}})), true, true,
         "<vertical_grid_points_per_metre> (1e / 1) x 10E1 </vertical_grid_points_per_metre>\n"
         "<horizontal_grid_points_per_metre> (1f / 1) x 10Effffffff </horizontal_grid_points_per_metre>\n"},
        {"resd short", box("resd", cat({be16(1), be16(1), be16(1), be16(1), Bytes{1}})), false, false, ""},
        {"xml embedded", box("xml ", text(std::string("<a>\r\nb\0c</a>", 12))), false, true,
         "<![CDATA[\n<a>\n\nb c</a>\n]]>\n", true},
        {"lbl limited", box("lbl ", text("label text")), false, true, "lab", false, 3},
        {"jp2i long", box("jp2i", text(std::string(600, 'r'))), false, true, std::string(600, 'r')},
        {"lbl empty", box("lbl ", {}), false, false, ""},
        {"lbl empty embedded", box("lbl ", {}), false, true, "<![CDATA[\n\n]]>\n", true},
        {"copt", box("copt", cat({be32(48), be32(64), Bytes{255}})), false, true,
         "<width> 64 </width>\n<height> 48 </height>\n<loop> 255 </loop>\n"},
        {"copt of 8 bytes", box("copt", cat({be32(48), be32(64)})), false, false, ""},
        {"inst ITYP 0", box("inst", cat({be16(0), be16(0), be32(1), be32(5)})), false, false, ""},
        {"inst without listed bits", box("inst", cat({be16(0x98), be16(0), be32(1), be32(5)})), false, false, ""},
        {"inst header only", box("inst", cat({be16(4), be16(3), be32(7)})), false, true,
         "<rept> 3 </rept>\n<tick> 7 </tick>\n"},
        {"inst short header", box("inst", cat({be16(4), be16(3), be16(7)})), false, false, ""},
        {"inst every field", box("inst", inst), false, true,
         "<rept> 2 </rept>\n<tick> 100 </tick>\n<instruction>\n    <persist> yes </persist>\n    <life> 5 </life>\n"
         "    <reuse> 17 </reuse>\n    <Xcrop> 3 </Xcrop><Ycrop> 4 </Ycrop>\n    <Wcrop> 5 </Wcrop><Hcrop> 6 </Hcrop>\n"
         "    <Xtgt> 1 </Xtgt><Ytgt> 2 </Ytgt>\n    <Wtgt> 30 </Wtgt><Htgt> 40 </Htgt>\n    <rot> 18 </rot>\n"
         "</instruction>\n"},
        {"inst every field, hex", box("inst", inst), true, true,
         "<rept> 2 </rept>\n<tick> 64 </tick>\n<instruction>\n    <persist> yes </persist>\n    <life> 5 </life>\n"
         "    <reuse> 11 </reuse>\n    <Xcrop> 3 </Xcrop><Ycrop> 4 </Ycrop>\n    <Wcrop> 5 </Wcrop><Hcrop> 6 </Hcrop>\n"
         "    <Xtgt> 1 </Xtgt><Ytgt> 2 </Ytgt>\n    <Wtgt> 1e </Wtgt><Htgt> 28 </Htgt>\n    <rot> 12 </rot>\n"
         "</instruction>\n"},
        {"inst two offsets and a partial third", box("inst", cat({be16(1), be16(0), be32(1), be32(1), be32(2),
                                                                 be32(3), be32(4), be32(5)})), false, true,
         "<rept> 0 </rept>\n<tick> 1 </tick>\n"
         "<instruction>\n    <persist> no </persist>\n    <life> 0 </life>\n    <reuse> 0 </reuse>\n"
         "    <Xtgt> 1 </Xtgt><Ytgt> 2 </Ytgt>\n</instruction>\n"
         "<instruction>\n    <persist> no </persist>\n    <life> 0 </life>\n    <reuse> 0 </reuse>\n"
         "    <Xtgt> 3 </Xtgt><Ytgt> 4 </Ytgt>\n</instruction>\n"},
        {"listed without function", box("cdef", cat({be16(1), be16(0), be16(0), be16(1)})), false, false, ""},
        {"unlisted", box("abcd", text("xyz")), false, false, ""},
    };
    for (const Case& c : cases) {
        // Rows are checked with expectations that do not stop the test, so one run lists each
        // failing row by name.
        const Described d = describe(c.file, c.hex, c.embed, c.limit);
        EXPECT_EQ(d.result, c.result) << c.name;
        EXPECT_EQ(d.text, c.text) << c.name;
    }
}

// Every body cut short at every length, and bodies that end inside the box
// header's claimed length, are described without reading past their end.
TEST(Jp2BoxTextualizer, TruncatedBodies)
{
    // Each pair holds the type and a complete body. The bodies are chosen to reach the longest
    // path of their description, such as Lab with an illuminant, or an inst whose 44 bytes make up
    // one full instruction.
    const Bytes bodies[][2] = {
        {text("ftyp"), cat({text("jp2 "), be32(0), text("jp2 jpx")})},
        {text("ihdr"), cat({be32(48), be32(64), be16(3), Bytes{0x87, 7, 1, 1}})},
        {text("colr"), cat({Bytes{1, 0, 0}, be32(14), be32(100), be32(0), be32(170), be32(128), be32(200), be32(96),
                            be32(0x43541964)})},
        {text("colr"), cat({Bytes{4, 0, 0}, text("0123456789ABCDEF")})},
        {text("resc"), cat({be16(1), be16(2), be16(3), be16(4), Bytes{5, 6}})},
        {text("copt"), cat({be32(1), be32(2), Bytes{3}})},
        {text("inst"), cat({be16(0x67), be16(1), be32(1), Bytes(44, 0xFF)})},
    };
    for (const auto& b : bodies) {
        // The box builders take a C string, so the type bytes are copied into a string that
        // supplies the terminator.
        const std::string ty(b[0].begin(), b[0].end());
        // The bound is inclusive, so both the empty and the complete body are covered. At the full
        // length the claimed length in the second call is also the true one.
        for (std::size_t n = 0; n <= b[1].size(); ++n) {
            const Bytes body(b[1].begin(), b[1].begin() + static_cast<std::ptrdiff_t>(n));
            // The result is ignored on purpose, since it differs between lengths; what counts is
            // that the box opens and the description returns.
            describe(box(ty.c_str(), body));
            // A header that claims more than the data holds.
            describe(boxWithLength(static_cast<std::uint32_t>(8 + b[1].size()), ty.c_str(), body));
        }
    }
}

// Appends "<type>:<description><+ or ->\n<text>" for `b` and, for the super-boxes
// these files hold, for its sub-boxes; the image header's fields are checked
// against the bytes.
void describeTree(jp2_input_box& b, std::string& all)
{
    const std::uint32_t t = b.get_box_type();
    char name[5];
    // The description is appended as a C string, so it must not be null: files passed through here
    // may hold only types that the textualizer lists.
    all += std::string(jp2_printable_box_type(t, name)) + ":" + full().box_description(t);
    if (t == type("jp2h") || t == type("res ") || t == type("comp")) {
        all += "\n";
        jp2_input_box sub;
        // Opening on the parent again moves on to its next sub-box, so the sub-box has to be
        // closed within each pass. The loop ends when the parent has no more.
        while (sub.open(&b)) {
            describeTree(sub, all);
            sub.close();
        }
        // A super-box gets only its name line, without the + or - mark, because its own body is
        // not described.
        return;
    }
    jp2_input_box again;
    // The body is read through a fork, so that the description below still finds the box itself at
    // its start.
    again.fork(&b);
    const Bytes body = readAll(again);
    RecordingSink msg;
    const bool described = full().describe_box(&b, msg);
    all += std::string(described ? "+\n" : "-\n") + msg.text();
    if (t != type("ihdr"))
        return;
    // This assertion leaves only this function, not the calling test, but it keeps the indexing
    // below within the body.
    ASSERT_EQ(body.size(), 14u);
    // Big-endian read. The casts to unsigned keep a high first byte from being shifted into a sign
    // bit.
    const auto word = [&](int p) {
        return (unsigned(body[p]) << 24) | (unsigned(body[p + 1]) << 16) | (unsigned(body[p + 2]) << 8) | body[p + 3];
    };
    // The low seven bits of the depth byte plus one give the depth: 7 becomes 8. The word
    // "unsigned" is fixed, so this check suits only files whose samples are unsigned and of one
    // common depth.
    const std::string expected = "<height> " + std::to_string(word(0)) + " </height>\n<width> " +
                                 std::to_string(word(4)) + " </width>\n<components> " +
                                 std::to_string((body[8] << 8) | body[9]) + " </components>\n<bit_depth> unsigned " +
                                 std::to_string((body[10] & 0x7F) + 1) + " </bit_depth>\n";
    // Only the leading four fields are compared here; the compression type and the flags after
    // them are left to the fragments searched for by the test.
    EXPECT_EQ(msg.text().substr(0, expected.size()), expected);
}

// Boxes of files written by opj_compress and by the fixture script, checked
// against the fields read here from the bytes.
TEST(Jp2BoxTextualizer, BoxesOfToolWrittenFiles)
{
    TempDir dir;
    // The bare codestream is the input from which the fixture script makes both of its files.
    const std::string rgb = opjImage(dir, "rgb", "rgb.j2c");
    const std::string files[] = {opjImage(dir, "rgba", "rgba.jp2"), makeFixture(dir, "res", rgb),
                                 makeFixture(dir, "composition", rgb)};
    std::string all;
    for (const std::string& path : files) {
        const Bytes file = readFile(path);
        MemoryFamily f(file);
        // The top-level boxes, and the sub-boxes of the super-boxes these
        // files hold.
        jp2_input_box top;
        // The box must be closed before open_next can move to the following one. A file that fails
        // to open adds nothing to the text, which then shows as missing fragments below.
        for (bool ok = top.open(&f.src, jp2_locator()); ok; ok = top.open_next()) {
            describeTree(top, all);
            top.close();
        }
    }
    // opj_compress's RGBA file: 64x48, four 8-bit components, sRGB with
    // a channel definition of its opacity.
    EXPECT_NE(all.find("jP__:JP2-signature-\nftyp:file-type+\n<brand> \"jp2_\" 0x6A703220 </brand>\n"),
              std::string::npos)
        << all;
    EXPECT_NE(all.find("ihdr:image-header+\n<height> 48 </height>\n<width> 64 </width>\n<components> 4 "
                       "</components>\n<bit_depth> unsigned 8 </bit_depth>\n<compression_type> \"JPEG2000\" "
                       "</compression_type>\n<colour_space_known />\n"),
              std::string::npos)
        << all;
    // The minus sign before the text is expected: a colr description returns false even when it
    // recognises the colour space.
    EXPECT_NE(all.find("colr:colour-\n<enum_space> \"sRGB\" 16 </enum_space>\n"), std::string::npos) << all;
    // This type is listed but has no function attached, so its name line is followed by no text.
    // The same holds for jp2c and rreq below.
    EXPECT_NE(all.find("cdef:channel-definition-\n"), std::string::npos) << all;
    EXPECT_NE(all.find("jp2c:contiguous-codestream-\n"), std::string::npos) << all;
    // The fixture script's resolution, requirements and composition boxes.
    EXPECT_NE(all.find("resc:capture-resolution+\n<vertical_grid_points_per_metre> (3 / 1) x 10E0 "
                       "</vertical_grid_points_per_metre>\n<horizontal_grid_points_per_metre> (6 / 1) x 10E0 "
                       "</horizontal_grid_points_per_metre>\n"),
              std::string::npos)
        << all;
    // 7200 / 254 x 100 is about 2834.6 points per metre, that is 72 per inch. The fragment stops
    // before the horizontal value.
    EXPECT_NE(all.find("resd:display-resolution+\n<vertical_grid_points_per_metre> (7200 / 254) x 10E2 "),
              std::string::npos)
        << all;
    EXPECT_NE(all.find("rreq:reader-requirements-\n"), std::string::npos) << all;
    // The box stores the height first, but the description writes the width first.
    EXPECT_NE(all.find("copt:composition-options+\n<width> 64 </width>\n<height> 48 </height>\n<loop> 0 </loop>\n"),
              std::string::npos)
        << all;
    // There is no rotation line because only groups flagged in the box are written.
    EXPECT_NE(all.find("inst:composition-instruction-set+\n<rept> 0 </rept>\n<tick> 1 </tick>\n<instruction>\n"
                       "    <persist> yes </persist>\n    <life> 5 </life>\n    <reuse> 0 </reuse>\n"
                       "    <Xcrop> 3 </Xcrop><Ycrop> 4 </Ycrop>\n    <Wcrop> 5 </Wcrop><Hcrop> 6 </Hcrop>\n"
                       "    <Xtgt> 1 </Xtgt><Ytgt> 2 </Ytgt>\n    <Wtgt> 64 </Wtgt><Htgt> 48 </Htgt>\n"
                       "</instruction>\n"),
              std::string::npos)
        << all;
}

} // namespace

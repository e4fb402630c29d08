/*
 * Builds small JP2 files around code-streams and checks them from both sides: files written by
 * jp2_target are decoded by OpenJPEG, described by gdalinfo and read back by jp2_source, while
 * hand-built or opj_compress files go straight into jp2_source. Writing follows a fixed order:
 * open the family target, open the JP2 target on it, set dimensions and colour, write the header,
 * open the code-stream, write it, then close both. The round-trip test keeps the bare code-stream
 * as its reference, so a difference in the decoded samples points at the wrapper and not at the
 * compression. The refusal tests compare error texts and so pin the wording as well as the
 * condition.
 */
#include <gtest/gtest.h>

#include <lcms2.h>

#include <algorithm>
#include <cstdlib>

#include <functional>
#include <string>

#include "Jp2TestSupport.h"
#include "orr/jp2/jp2_family_tgt.h"
#include "orr/jp2/jp2_source.h"
#include "orr/jp2/jp2_target.h"
#include "orr/params/ord_param_markers.h"
#include "orr/params/siz_params.h"

using namespace codec_test;

namespace {

// Put in front of an expected message where a refusal test compares the whole text; the checks
// that use find() leave it out.
const std::string kLead = "Error in Orrery File Format Support:\n";

// The image header of a code-stream, from its own SIZ segment.
void dimensionsFromStream(jp2_target& target, const Bytes& stream)
{
    // The ASSERT macros need a function returning void, and a failed one leaves only this helper,
    // not the test that called it.
    const std::vector<MarkerSegment> main = mainHeaderSegments(stream);
    ASSERT_FALSE(main.empty());
    siz_params siz;
    // The first segment is passed on as SIZ without a search, which relies on the JPEG 2000 rule
    // that SIZ directly follows the start-of-code-stream marker.
    ASSERT_TRUE(siz.dispatch_marker_segment(ORD_MARKER_SIZ, static_cast<int>(main.front().body.size()),
                                            main.front().body.data(), -1, 0));
    // The parameters are finalised before the target takes its dimensions from them.
    siz.finalize(true);
    target.access_dimensions().init(&siz);
}

// A JP2 file of our target around `stream`, its header filled by `fill`
// after the dimensions.
void writeJp2(const std::string& path, const Bytes& stream, const std::function<void(jp2_target&)>& fill)
{
    jp2_family_tgt tgt;
    tgt.open(path.c_str());
    jp2_target target;
    target.open(&tgt);
    // Dimensions and the caller's settings both have to be in place before write_header, which
    // turns them into boxes. TargetRefusals shows that open_codestream is refused until the header
    // has been written.
    dimensionsFromStream(target, stream);
    fill(target);
    EXPECT_TRUE(target.write_header());
    target.open_codestream(false);
    EXPECT_TRUE(target.write(stream.data(), static_cast<int>(stream.size())));
    // The JP2 target is closed first because it writes through the family target, which must still
    // be open.
    EXPECT_TRUE(target.close());
    EXPECT_TRUE(tgt.close());
}

// Planar samples as opj_decompress writes them.
Bytes opjRaw(const TempDir& dir, const std::string& path)
{
    const std::string out = dir.path() + "/decoded.raw";
    // Both decodes of a case use this one output name. Removing the old result keeps a failed
    // decode from being judged by the samples of the previous one.
    std::remove(out.c_str());
    EXPECT_EQ(run("opj_decompress -i '" + path + "' -o '" + out + "'"), 0) << path;
    return readFile(out);
}

// Reduces the box listing to depth and type, so that "1 jP  " and "2 ihdr" on two lines become
// "1:jP  ,2:ihdr". It takes the first character as the depth and the last four as the type, so
// depths must be single digits and lines at least four characters long. Text after the last
// newline is ignored.
std::string subBoxTypes(const std::string& walk)
{
    std::string types;
    std::size_t pos = 0;
    while ((pos = walk.find('\n', pos)) != std::string::npos) {
        // Looks back from just before the newline at pos to the end of the preceding line. With "1
        // jP  \n2 ihdr\n" the newlines are at 6 and 13, so the lines start at 0 and 7.
        const std::size_t start = walk.rfind('\n', pos - 1) == std::string::npos ? 0 : walk.rfind('\n', pos - 1) + 1;
        const std::string line = walk.substr(start, pos - start);
        types += (types.empty() ? "" : ",") + line.substr(0, 1) + ":" + line.substr(line.size() - 4);
        ++pos;
    }
    return types;
}

// Supplies the 16-bit samples that gdalinfo must report as UInt16; the image is 40 by 30 with
// three resolution levels.
Bytes grey16Stream(const TempDir& dir)
{
    writePnm(dir.path() + "/g16.pgm", 40, 30, 1, 16);
    return opjCompress(dir, dir.path() + "/g16.pgm", "-n 3");
}

// Also serves grey, with one colour. Colour c is taken from component c and the colours share a
// single opacity component: (16, 3, 3) maps colours 0 to 2 to components 0 to 2 with opacity in
// component 3, and (17, 1, 1) puts grey in 0 and opacity in 1. A negative opacity component leaves
// the channels unset.
void setRgbColours(jp2_target& t, int colour_space, int colours, int opacity_component)
{
    t.access_colour().init(colour_space);
    if (opacity_component < 0)
        return;
    // The accessor gives a handle on the target's own state, so nothing has to be stored back; the
    // cdef box expected in the alpha cases depends on that.
    jp2_channels ch = t.access_channels();
    ch.init(colours);
    for (int c = 0; c < colours; ++c) {
        ch.set_colour_channel(c, c);
        ch.set_opacity_channel(c, opacity_component);
    }
}

// Our JP2 files around opj_compress code-streams: OpenJPEG decodes them to
// the samples of the bare code-stream, GDAL lists what the header says, and
// our own source reads back the header that was written.
TEST(Jp2PlainFile, ReadByOpenJpegGdalAndOurSource)
{
    TempDir dir;
    const Bytes grey = readFile(opjImage(dir, "grey", "grey.j2c"));
    const Bytes rgb = readFile(opjImage(dir, "rgb", "rgb.j2c"));
    const Bytes rgba = readFile(opjImage(dir, "rgba", "rgba.j2c"));
    const Bytes greyAlpha = readFile(opjImage(dir, "grey-alpha", "ga.j2c"));
    const Bytes grey16 = grey16Stream(dir);
    // The x and y chromaticities of the sRGB primaries. The restricted ICC case pairs them with a
    // plain 2.2 gamma, so its colours are close to sRGB but not equal to it.
    const double red[2] = {0.64, 0.33}, green[2] = {0.30, 0.60}, blue[2] = {0.15, 0.06};
    // Filled by the palette case while writeJp2 runs its lambda and read again when the decoded
    // samples are checked, so it has to live outside the table.
    Bytes lut[3];
    struct Case {
        const char* name;
        // A reference, so the streams read above must outlive the table.
        const Bytes& stream;
        std::function<void(jp2_target&)> fill;
        std::vector<std::string> gdal; // lines gdalinfo must print
        const char* boxes;             // depth:type of every box, in order
    };
    const Case cases[] = {
        {"grey", grey, [](jp2_target& t) { t.access_colour().init(17); }, {"ColorInterp=Gray"},
         "1:jP  ,1:ftyp,1:jp2h,2:ihdr,2:colr,1:jp2c"},
        {"RGB", rgb, [](jp2_target& t) { t.access_colour().init(16); },
         {"ColorInterp=Red", "ColorInterp=Green", "ColorInterp=Blue"}, "1:jP  ,1:ftyp,1:jp2h,2:ihdr,2:colr,1:jp2c"},
        {"16-bit grey", grey16, [](jp2_target& t) { t.access_colour().init(17); }, {"Type=UInt16, ColorInterp=Gray"},
         "1:jP  ,1:ftyp,1:jp2h,2:ihdr,2:colr,1:jp2c"},
        {"RGB with alpha", rgba, [](jp2_target& t) { setRgbColours(t, 16, 3, 3); },
         {"ColorInterp=Red", "ColorInterp=Alpha"}, "1:jP  ,1:ftyp,1:jp2h,2:ihdr,2:colr,2:cdef,1:jp2c"},
        {"grey with alpha", greyAlpha, [](jp2_target& t) { setRgbColours(t, 17, 1, 1); },
         {"ColorInterp=Gray", "ColorInterp=Alpha"}, "1:jP  ,1:ftyp,1:jp2h,2:ihdr,2:colr,2:cdef,1:jp2c"},
        {"300 dpi", grey,
         [](jp2_target& t) {
             t.access_colour().init(17);
             t.access_resolution().init(1.0F);
             // 300 dots per inch over 0.0254 metres is about 11811 pixels per metre, which
             // gdalinfo shows as 118.11 per centimetre.
             t.access_resolution().set_grid_resolution(300.0F / 0.0254F);
         },
         {"TIFFTAG_XRESOLUTION=118.11", "TIFFTAG_YRESOLUTION=118.11", "TIFFTAG_RESOLUTIONUNIT=3 (pixels/cm)"},
         "1:jP  ,1:ftyp,1:jp2h,2:ihdr,2:colr,2:res ,3:resd,1:jp2c"},
        {"palette", grey,
         [&lut](jp2_target& t) {
             t.access_colour().init(16);
             jp2_palette pal = t.access_palette();
             pal.init(3, 256);
             for (int c = 0; c < 3; ++c) {
                 std::vector<std::int32_t> v(256);
                 lut[c].resize(256);
                 for (int e = 0; e < 256; ++e)
                     lut[c][e] = static_cast<std::uint8_t>(v[e] = (e * (c + 1) + 40 * c) & 255);
                 pal.set_table(c, v.data(), 8, false);
             }
             jp2_channels ch = t.access_channels();
             ch.init(3);
             // The three colours come from the same component 0 through palette columns 0 to 2,
             // which is why a cmap box is expected.
             for (int c = 0; c < 3; ++c)
                 ch.set_colour_channel(c, 0, c);
         },
         {"ColorInterp=Palette", "Color Table (RGB with 256 entries)", "  1: 1,42,83,255"},
         "1:jP  ,1:ftyp,1:jp2h,2:ihdr,2:colr,2:pclr,2:cmap,1:jp2c"},
        {"restricted ICC", rgb, [&](jp2_target& t) { t.access_colour().init(red, green, blue, 2.2); }, {},
         "1:jP  ,1:ftyp,1:jp2h,2:ihdr,2:colr,1:jp2c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.stream.empty());
        const std::string bare = dir.path() + "/bare.j2c";
        {
            // The stream is written without a wrapper to give the reference decode. It must be
            // closed before opj_decompress runs, or buffered bytes could be missing from the file.
            FILE* f = std::fopen(bare.c_str(), "wb");
            std::fwrite(c.stream.data(), 1, c.stream.size(), f);
            std::fclose(f);
        }
        const std::string path = dir.path() + "/ours.jp2";
        writeJp2(path, c.stream, c.fill);
        EXPECT_EQ(subBoxTypes(scriptWalk(path)), c.boxes);

        const Bytes decoded = opjRaw(dir, path), plain = opjRaw(dir, bare);
        ASSERT_FALSE(plain.empty());
        if (std::string(c.name) == "palette") {
            // The decoder expands the single index component into three planes, so plane t starts
            // at t * plain.size() and each of its samples is the table entry picked by the bare
            // sample.
            ASSERT_EQ(decoded.size(), 3 * plain.size());
            for (int t = 0; t < 3; ++t)
                for (std::size_t i = 0; i < plain.size(); ++i)
                    ASSERT_EQ(decoded[t * plain.size() + i], lut[t][plain[i]]) << t << " " << i;
        } else if (std::string(c.name) == "restricted ICC") {
            // OpenJPEG converts through the embedded profile to sRGB: it found
            // our profile when Little CMS, given the same profile, converts
            // the bare samples to the same values.
            ASSERT_EQ(decoded.size(), plain.size());
            int length = 0;
            jp2_source src;
            MemoryFamily f(readFile(path));
            src.open(&f.src);
            ASSERT_TRUE(src.read_header());
            const std::uint8_t* profile = src.access_colour().get_icc_profile(&length);
            cmsHPROFILE in = cmsOpenProfileFromMem(profile, static_cast<cmsUInt32Number>(length));
            cmsHPROFILE out = cmsCreate_sRGBProfile();
            // The rendering intent is taken from the profile's header, not fixed here.
            cmsHTRANSFORM xf = cmsCreateTransform(in, TYPE_RGB_8_PLANAR, out, TYPE_RGB_8_PLANAR,
                                                  cmsGetHeaderRenderingIntent(in), 0);
            ASSERT_NE(xf, nullptr);
            Bytes expected(plain.size());
            // The samples are planar bytes, so a third of them is the pixel count; 48 by 64 pixels
            // give 3072 out of 9216 bytes. The image is passed as one long line, which makes the
            // line stride and the plane stride both equal to that count.
            const cmsUInt32Number pixels = static_cast<cmsUInt32Number>(plain.size() / 3);
            cmsDoTransformLineStride(xf, plain.data(), expected.data(), pixels, 1, pixels, pixels, pixels, pixels);
            cmsDeleteTransform(xf);
            cmsCloseProfile(in);
            cmsCloseProfile(out);
            int worst = 0;
            for (std::size_t i = 0; i < plain.size(); ++i)
                worst = std::max(worst, std::abs(int(decoded[i]) - int(expected[i])));
            EXPECT_LE(worst, 1);
            // Without this, a decoder that ignored the profile could pass unnoticed if the
            // conversion changed samples by no more than the one level allowed above.
            EXPECT_NE(decoded, plain);
        } else
            EXPECT_EQ(decoded, plain);

        EXPECT_NE(opjDump(path).find("numcomps="), std::string::npos);
        const std::string info = capture("gdalinfo '" + path + "'");
        for (const std::string& line : c.gdal)
            EXPECT_NE(info.find(line), std::string::npos) << line << "\n" << info;

        // Our source reads the same header back and stands on the stream.
        MemoryFamily f(readFile(path));
        jp2_source src;
        ASSERT_TRUE(src.open(&f.src));
        ASSERT_TRUE(src.read_header());
        // Copies the header part by part into a fresh target in memory. No code-stream is opened
        // there, so its bytes are the header alone and can be compared with the start of the file.
        jp2_family_tgt again_tgt;
        MemoryTarget again;
        again_tgt.open(&again);
        jp2_target target;
        target.open(&again_tgt);
        target.access_dimensions().copy(src.access_dimensions());
        target.access_colour().copy(src.access_colour());
        target.access_palette().copy(src.access_palette());
        target.access_channels().copy(src.access_channels());
        target.access_resolution().copy(src.access_resolution());
        target.write_header();
        const Bytes file = readFile(path);
        // get_header_bytes counts from the start of the file up to the code-stream box and leaves
        // out that box's own 8-byte header.
        EXPECT_EQ(again.bytes, Bytes(file.begin(), file.begin() + static_cast<long>(src.get_header_bytes())));
        EXPECT_EQ(readAll(src), c.stream);
        if (std::string(c.name) == "restricted ICC") {
            // A colour given by primaries and gamma comes back as space 101, not as the enumerated
            // 16 that the plain RGB case sets.
            EXPECT_EQ(src.access_colour().get_space(), 101);
        }
    }
}

Bytes sig()
{
    return box("jP  ", be32(0x0D0A870A));
}

// The brand stays "jp2 " whatever the list holds, so the "only jpx" case shows that the
// compatibility list decides. One entry makes a box of 8 + 4 + 4 + 4 = 20 bytes.
Bytes ftyp(std::initializer_list<const char*> compat)
{
    Bytes body = cat({text("jp2 "), be32(0)});
    for (const char* c : compat)
        body = cat({body, text(c)});
    return box("ftyp", body);
}

// A minimal header for a 4 by 4 image with one 8-bit component and an enumerated colour space. Its
// size is 8 + 22 + 15 = 45 bytes: its own box header, ihdr and colr.
Bytes jp2h(int colours = 17)
{
    return box("jp2h", cat({box("ihdr", cat({be32(4), be32(4), be16(1), {7, 7, 0, 0}})),
                            box("colr", cat({{1, 0, 0}, be32(static_cast<std::uint32_t>(colours))}))}));
}

TEST(Jp2PlainFile, SourceRefusals)
{
    // The contents are not a real code-stream; reading the header does not depend on them.
    const Bytes jp2c = box("jp2c", text("stream"));
    // Kept so that the last case can drop the 8-byte box header and wrap the sub-boxes again with
    // three extra bytes, too few to form another box.
    const Bytes header = jp2h();
    struct Case {
        const char* name;
        Bytes file;
        std::string error; // empty: read
    };
    // Each refused file departs from "plain" in one respect. A leftover byte in the compatibility
    // list is tolerated, while a file type box claiming 200 bytes in a shorter file is refused.
    const Case cases[] = {
        {"plain", cat({sig(), ftyp({"jp2 "}), jp2h(), jp2c}), ""},
        {"stray byte after the list", cat({sig(), box("ftyp", cat({text("jp2 "), be32(0), text("jp2 "), {1}})), jp2h(),
                                           jp2c}),
         ""},
        {"only jpx", cat({sig(), ftyp({"jpx "}), jp2h(), jp2c}),
         "JP2 source contains a file type box whose compatibility list does not include JP2."},
        {"ftyp longer than the file", cat({sig(), boxWithLength(200, "ftyp", cat({text("jp2 "), be32(0), text("jp2 ")}))}),
         "JP2 source contains a malformed file type box."},
        {"code-stream first", cat({sig(), ftyp({"jp2 "}), jp2c, jp2h()}),
         "A contiguous codestream box has been encountered within the JP2 source without first finding both the "
         "file-type box and the image header box."},
        {"no signature", cat({ftyp({"jp2 "}), jp2h(), jp2c}),
         "Source supplied to `jp2_source::open' does not contain a valid JP2 header."},
        {"bad signature", cat({box("jP  ", be32(0x0D0A870B)), ftyp({"jp2 "}), jp2h(), jp2c}),
         "JP2 source does not commence with a valid signature box."},
        {"stray header box data",
         cat({sig(), ftyp({"jp2 "}), box("jp2h", cat({Bytes(header.begin() + 8, header.end()), {1, 2, 3}})), jp2c}),
         "Encountered a JP2 Header box having data which does not belong to any defined sub-box."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryFamily f(c.file);
        jp2_source src;
        // Opening happens outside errorOrEmpty, so each expected refusal has to come from
        // read_header, even the one whose text names open.
        src.open(&f.src);
        const std::string error = errorOrEmpty([&] { EXPECT_TRUE(src.read_header()); });
        EXPECT_EQ(error, c.error.empty() ? "" : kLead + c.error);
        if (c.error.empty()) {
            // After a successful read_header the source stands on the contents of the code-stream
            // box, past the box header.
            EXPECT_EQ(readAll(src), text("stream"));
        }
    }

    // 12 + 20 + 45 header bytes; the first of two colour boxes holds.
    const Bytes two = box("jp2h", cat({box("ihdr", cat({be32(4), be32(4), be16(1), {7, 7, 0, 0}})),
                                       box("colr", cat({{1, 0, 0}, be32(17)}))}));
    MemoryFamily f(cat({sig(), ftyp({"jp2 "}), two, jp2c}));
    jp2_source src;
    // A source that has not been opened still gives out a dimensions handle, and exists() reports
    // that there is nothing behind it.
    EXPECT_FALSE(src.access_dimensions().exists());
    src.open(&f.src);
    ASSERT_TRUE(src.read_header());
    EXPECT_EQ(src.get_header_bytes(), 77);
    MemoryFamily g(cat({sig(), ftyp({"jp2 "}),
                        box("jp2h", cat({box("ihdr", cat({be32(4), be32(4), be16(1), {7, 7, 0, 0}})),
                                         box("colr", cat({{1, 0, 0}, be32(17)})),
                                         box("colr", cat({{1, 0, 0}, be32(16)}))})),
                        jp2c}));
    jp2_source two_colr;
    two_colr.open(&g.src);
    ASSERT_TRUE(two_colr.read_header());
    // The second colour box says 16, so 17 shows that it did not replace the first.
    EXPECT_EQ(two_colr.access_colour().get_space(), 17);
}

// Files written by opj_compress read through our source.
TEST(Jp2PlainFile, SourceReadsOpenJpegFiles)
{
    TempDir dir;
    struct Case {
        const char* kind;
        int components, colour_space;
        bool opacity;
    };
    for (const Case& c : {Case{"grey", 1, 17, false}, Case{"rgba", 4, 16, true}, Case{"grey-alpha", 2, 17, true}}) {
        SCOPED_TRACE(c.kind);
        // The .jp2 extension makes opj_compress write a wrapped file, where the first test asks
        // for bare .j2c streams.
        const Bytes file = readFile(opjImage(dir, c.kind, std::string(c.kind) + ".jp2"));
        MemoryFamily f(file);
        jp2_source src;
        ASSERT_TRUE(src.open(&f.src));
        ASSERT_TRUE(src.read_header());
        EXPECT_EQ(src.access_dimensions().get_size(), orr_coords(48, 64));
        EXPECT_EQ(src.access_dimensions().get_num_components(), c.components);
        EXPECT_EQ(src.access_colour().get_space(), c.colour_space);
        EXPECT_EQ(src.access_channels().has_opacity(), c.opacity);
        const Bytes stream = readAll(src);
        ASSERT_GE(stream.size(), 4u);
        // The start-of-code-stream marker followed by the SIZ marker, which shows that reading
        // begins exactly at the code-stream.
        EXPECT_EQ(Bytes(stream.begin(), stream.begin() + 4), (Bytes{0xFF, 0x4F, 0xFF, 0x51}));
        // The 8 is the header of the code-stream box. The sum reaches the file size only if the
        // stream was read to its end and nothing follows it.
        EXPECT_EQ(src.get_header_bytes() + 8 + static_cast<std::int64_t>(stream.size()),
                  static_cast<std::int64_t>(file.size()));
    }
}

TEST(Jp2PlainFile, TargetRefusals)
{
    // One target is taken through its states in order, so each step relies on the ones before it.
    // The refused calls must write nothing, since the header accepted later is expected at the
    // very start of the output.
    MemoryTarget out;
    jp2_family_tgt tgt;
    tgt.open(&out);
    jp2_target target;
    EXPECT_EQ(errorText([&] { target.write_header(); }),
              kLead + "You may not call `jp2_target::write_header' until after you have called `jp2_target::open'.");
    target.open(&tgt);
    EXPECT_EQ(errorText([&] { target.open_codestream(true); }),
              kLead + "You may not call `jp2_target::open_codestream' until after you have called `jp2_target::open' "
                      "and `jp2_target::write_header'.");
    target.access_dimensions().init(orr_coords(4, 4), 1, false);
    target.access_dimensions().set_bit_depth(0, 8, false);
    target.access_colour().init(17);
    // Profile 3 is refused with either value of the second argument; only the change to profile 1
    // lets the header through.
    target.access_dimensions().finalize_compatibility(3, false);
    EXPECT_NE(errorText([&] { target.write_header(); })
                  .find("Attempting to embed a codestream which does not conform to Part-1 of the JPEG2000 standard"),
              std::string::npos);
    target.access_dimensions().finalize_compatibility(3, true);
    EXPECT_NE(errorText([&] { target.write_header(); }).find("does not conform to Part-1"), std::string::npos);
    target.access_dimensions().finalize_compatibility(1, true);
    EXPECT_TRUE(target.write_header());
    // Signature and file type: exactly 32 bytes before the header box.
    EXPECT_EQ(Bytes(out.bytes.begin(), out.bytes.begin() + 36),
              cat({sig(), box("ftyp", cat({text("jp2 "), be32(0), text("jp2 ")})), be32(45)}));
    // Once anything is written, a second header is refused for that.
    EXPECT_NE(errorText([&] { target.write_header(); }).find("no other information should have been written"),
              std::string::npos);
    target.open_codestream(true);
    target.write(text("xy").data(), 2);
    target.close();
    // Opened with true, the code-stream box keeps a length of 0, which in JP2 means that it runs
    // to the end of the file. The last 10 bytes are that length, the type and the two bytes
    // written.
    EXPECT_EQ(Bytes(out.bytes.end() - 10, out.bytes.end()), cat({be32(0), text("jp2c"), text("xy")}));

    jp2_target late;
    // The family target already holds the first file, so a second JP2 target is turned away at
    // open and not later at write_header.
    EXPECT_EQ(errorText([&] { late.open(&tgt); }),
              kLead + "The `jp2_target::open' function must be supplied with a `jp2_family_tgt' object to which "
                      "nothing has yet been written.");
}

} // namespace

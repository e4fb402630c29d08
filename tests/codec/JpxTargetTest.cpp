/*
 * Writes JPX files with the jpx_target classes and checks them on three levels: as raw box bytes,
 * through the library's own jpx_source reader, and for one file through OpenJPEG and GDAL. A
 * typical test adds code-streams and layers, calls write_headers until it returns null, writes the
 * code-stream data, closes the target and then examines the file. The helpers ahead of the tests
 * wrap that order, and the later tests drive the target directly where breakpoints, packing or
 * early closing matter. The tests share one temporary directory and two small encoded images,
 * which are made once per process. Error and warning texts are compared literally, so a reworded
 * library message shows up here as a failure.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <string>

#include "Jp2TestSupport.h"
#include "orr/jp2/jp2_family_tgt.h"
#include "orr/jp2/jp2_output_box.h"
#include "orr/jp2/jpx/jpx_fragment_list.h"
#include "orr/jp2/jpx/jpx_source.h"
#include "orr/jp2/jpx_write/jpx_target.h"
#include "orr/jp2/jpx_write/ord_jpx_target.h"
#include "orr/params/ord_param_markers.h"
#include "orr/params/siz_params.h"

using namespace codec_test;

namespace {

// Every expected error text is put together as this heading plus the message. Comparisons at
// position 0 therefore check the heading as well, not just that the message occurs somewhere.
const std::string kLead = "Error in Orrery File Format Support:\n";

// Gives a code-stream target its header by parsing the first main-header segment of an existing
// code-stream as SIZ. An ASSERT that fails here returns from this helper alone, so the calling
// test carries on with a target that has no dimensions and will probably report follow-on
// failures.
void dimensionsFromStream(jpx_codestream_target cs, const Bytes& stream)
{
    const std::vector<MarkerSegment> main = mainHeaderSegments(stream);
    ASSERT_FALSE(main.empty());
    siz_params siz;
    ASSERT_TRUE(siz.dispatch_marker_segment(ORD_MARKER_SIZ, static_cast<int>(main.front().body.size()),
                                            main.front().body.data(), -1, 0));
    // The parsed parameters are finalized before init, because the target's own parameters are
    // built from these.
    siz.finalize(true);
    cs.access_dimensions().init(&siz);
}

// Collects everything up to the first read that returns zero or less. The stream is not closed
// here; the caller does that, so the same pointer stays usable afterwards.
Bytes readStream(orr_compressed_source* src)
{
    Bytes out;
    std::uint8_t buf[4096];
    for (int n; (n = src->read(buf, sizeof buf)) > 0;)
        out.insert(out.end(), buf, buf + n);
    return out;
}

// The standard features of a file's reader requirements, in order.
std::vector<int> features(jpx_compatibility compat)
{
    std::vector<int> out;
    std::uint16_t f = 0;
    // The index runs until the getter returns false, so the vector's length is the number of
    // recorded standard features and its order is the order of the records.
    for (int i = 0; compat.get_standard_feature(i, f); ++i)
        out.push_back(f);
    return out;
}

struct Streams {
    // Has to stay the first member: the initializers of the two images below use the directory,
    // and members are initialized in declaration order. Destruction runs the other way round, so
    // the directory also goes last.
    TempDir dir;
    Bytes rgb = readFile(opjImage(dir, "rgb", "rgb.j2c"));
    Bytes grey = readFile(opjImage(dir, "grey", "grey.j2c"));
};

// The images are encoded on the first call and then kept for the whole process. Tests therefore
// share one directory and several reuse file names such as copy.jpx, so a test has to read its
// file before anything writes that name again.
Streams& streams()
{
    static Streams s;
    return s;
}

// Puts the RGB code-stream in a file of its own, for fragment tables to
// point at; its path.
std::string writeExternal(const Streams& s)
{
    // More than one test writes this file, each time with the same RGB bytes, so a repeated write
    // changes nothing for the others.
    const std::string external = s.dir.path() + "/external.j2c";
    FILE* out = std::fopen(external.c_str(), "wb");
    std::fwrite(s.rgb.data(), 1, s.rgb.size(), out);
    std::fclose(out);
    return external;
}

// Opens a JPX file target on `path`, lets `write` fill it and closes it.
void writeTarget(const std::string& path, const std::function<void(jpx_target&)>& write)
{
    // Declared before the jpx_target so that it is destroyed after it; the JPX layer writes
    // through this object until its own close has finished.
    jp2_family_tgt tgt;
    tgt.open(path.c_str());
    jpx_target jpx;
    jpx.open(&tgt);
    write(jpx);
    // The JPX target is closed first because closing can still produce boxes, such as the data
    // references or pending layer headers. Those need the family target open. Both results are
    // checked with EXPECT so that the second close runs even if the first fails.
    EXPECT_TRUE(jpx.close());
    EXPECT_TRUE(tgt.close());
}

// Writes a file of one code-stream per entry of `bodies` through `fill`,
// which adds the layers; every code-stream goes into a contiguous box. Each
// code-stream's header comes from its own main header, or from `header`.
void writeJpx(const std::string& path, const std::vector<const Bytes*>& bodies,
              const std::function<void(jpx_target&)>& fill,
              const std::function<void(jpx_codestream_target, int)>& header = nullptr)
{
    // The steps in here follow the order the target enforces: code-streams, then layers from
    // `fill`, then headers, then code-stream data. Adding a top-level code-stream or layer after
    // write_headers is refused.
    writeTarget(path, [&](jpx_target& jpx) {
        std::vector<jpx_codestream_target> cs;
        for (const Bytes* b : bodies) {
            cs.push_back(jpx.add_codestream());
            // The index is taken after push_back, hence size minus one: the first code-stream gets
            // 0. The copying tests use it to pick the matching code-stream of the source file.
            if (header)
                header(cs.back(), static_cast<int>(cs.size()) - 1);
            else
                dimensionsFromStream(cs.back(), *b);
        }
        fill(jpx);
        // A non-null result is a header box stopped at a breakpoint, and the next call goes on
        // from there. Looping until null writes all the headers whether or not `fill` has set
        // breakpoints.
        while (jpx.write_headers() != nullptr) {
        }
        for (std::size_t i = 0; i < bodies.size(); ++i) {
            // Code-streams are written in the order they were added, so body i belongs to the
            // header with index i. Each box is closed before the next is opened, since the target
            // refuses a second one while a code-stream box is open.
            jp2_output_box* box = cs[i].open_stream();
            EXPECT_TRUE(box->write(bodies[i]->data(), static_cast<int>(bodies[i]->size())));
            EXPECT_TRUE(box->close());
        }
        EXPECT_EQ(jpx.write_metadata(), nullptr);
    });
}

// Decodes a file with the OpenJPEG command-line tool and returns the raw samples. A failing exit
// status is reported with the path, and the function still returns whatever the output file holds.
Bytes opjRaw(const TempDir& dir, const std::string& path)
{
    const std::string out = dir.path() + "/decoded.raw";
    // The output name is the same for each call. Without removing it, a decode that failed would
    // leave the previous result in place and the comparison could pass on stale samples.
    std::remove(out.c_str());
    EXPECT_EQ(run("opj_decompress -i '" + path + "' -o '" + out + "' >/dev/null"), 0) << path;
    return readFile(out);
}

// Two code-streams and three layers, one of them a greyscale view of the
// first code-stream's green component: every layer carries its registration,
// and our reader finds the layers, their colours and channels, and each
// code-stream's bytes again. The file stays readable as JP2: OpenJPEG decodes
// it to the first code-stream's samples and GDAL lists it.
TEST(JpxTarget, MultiLayerFileReadsBack)
{
    Streams& s = streams();
    const std::string path = s.dir.path() + "/layers.jpx";
    // Layer 0 sets no channels and relies on the default mapping to the first code-stream. Layer 1
    // maps its one colour to component 0 of code-stream 1, and layer 2 maps it to component 1 of
    // code-stream 0. The arguments of set_colour_channel are colour, component, lookup table (-1
    // here) and code-stream, the order in which the reader hands the last three back.
    writeJpx(path, {&s.rgb, &s.grey}, [](jpx_target& jpx) {
        jpx_layer_target l0 = jpx.add_layer();
        l0.add_colour().init(16);
        jpx_layer_target l1 = jpx.add_layer();
        l1.add_colour().init(17);
        l1.access_channels().init(1);
        l1.access_channels().set_colour_channel(0, 0, -1, 1);
        jpx_layer_target l2 = jpx.add_layer();
        // The argument is the precedence, which is read back as 1 further down; the other two
        // layers leave it at its default.
        l2.add_colour(1).init(17);
        l2.access_channels().init(1);
        l2.access_channels().set_colour_channel(0, 1, -1, 0);
    });
    // Header boxes all come before the first jp2c, with one jpch per code-stream and one jplh per
    // layer, each group in the order of adding.
    EXPECT_EQ(topBoxes(path), "jP  ,ftyp,rreq,jp2h,jpch,jpch,jplh,jplh,jplh,jp2c,jp2c");

    MemoryFamily f(readFile(path));
    jpx_source src;
    ASSERT_EQ(src.open(&f.src, true), 1);
    int n = 0;
    EXPECT_TRUE(src.count_codestreams(n));
    EXPECT_EQ(n, 2);
    EXPECT_TRUE(src.count_compositing_layers(n));
    EXPECT_EQ(n, 3);
    const Bytes* bodies[2] = {&s.rgb, &s.grey};
    for (int i = 0; i < 2; ++i) {
        jpx_codestream_source cs = src.access_codestream(i);
        ASSERT_TRUE(cs.exists());
        EXPECT_EQ(cs.access_dimensions().get_num_components(), i == 0 ? 3 : 1);
        orr_compressed_source* stream = cs.open_stream();
        ASSERT_NE(stream, nullptr);
        // Byte equality of the whole code-stream, so an error in the box length or start position
        // would show up as well as damaged data.
        EXPECT_EQ(readStream(stream), *bodies[i]);
        stream->close();
    }
    // One row per layer: colour space number, number of colours, the code-stream the layer uses,
    // and the component behind its first colour.
    struct Expect {
        int space, colours, codestream, component;
    };
    // Row 2, {17, 1, 0, 1}, is the layer that shows the green component: one colour, taken from
    // component 1 of code-stream 0.
    const Expect expect[3] = {{16, 3, 0, 0}, {17, 1, 1, 0}, {17, 1, 0, 1}};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        jpx_layer_source l = src.access_layer(i);
        ASSERT_TRUE(l.exists());
        EXPECT_EQ(l.access_colour(0).get_space(), expect[i].space);
        EXPECT_EQ(l.get_num_codestreams(), 1);
        EXPECT_EQ(l.get_codestream_id(0), expect[i].codestream);
        jp2_channels ch = l.access_channels();
        EXPECT_EQ(ch.get_num_colours(), expect[i].colours);
        int comp = -1, lut = -1, stream = -1;
        ASSERT_TRUE(ch.get_colour_mapping(0, comp, lut, stream));
        EXPECT_EQ(comp, expect[i].component);
        EXPECT_EQ(stream, expect[i].codestream);
        // Coordinates in these tests are built as (y, x), so a picture of 48 rows and 64 columns
        // has x equal to 64.
        EXPECT_EQ(l.get_layer_size().x, 64);
    }
    EXPECT_EQ(src.access_layer(2).access_colour(0).get_precedence(), 1);
    jpx_compatibility compat = src.access_compatibility();
    EXPECT_TRUE(compat.is_jp2_compatible());
    EXPECT_TRUE(compat.is_jpx_baseline());
    const std::vector<int> feats = features(compat);
    // Checks only that these features are present. Their order and any further ones are left open
    // here; the compatibility test below compares complete lists.
    for (int f : {2, 19, 45, 46, 18})
        EXPECT_NE(std::find(feats.begin(), feats.end(), f), feats.end()) << f;

    // Copying every code-stream's and layer's attributes from what was read
    // gives the same file again.
    const std::string copy = s.dir.path() + "/copy.jpx";
    // The reader is still open at this point and has to be, since the copies are taken from its
    // code-streams and layers while the new file is being set up.
    writeJpx(copy, {&s.rgb, &s.grey}, [&src](jpx_target& jpx) {
        for (int i = 0; i < 3; ++i)
            jpx.add_layer().copy_attributes(src.access_layer(i));
    }, [&src](jpx_codestream_target cs, int i) { cs.copy_attributes(src.access_codestream(i)); });
    // Comparing whole files covers the reader requirements and every header box at once; any
    // attribute lost or reordered on the way through reader and writer changes the bytes.
    EXPECT_EQ(readFile(copy), readFile(path));

    // A one-layer file that takes over the read file's requirements lists
    // them besides its own.
    const std::string merged = s.dir.path() + "/merged.jpx";
    // The file by itself would record 5, 45, 18, 1, 8, 12, 31 and 20, as the sRGB case of the next
    // test shows. The copied requirements bring in 2, 46 and 19, and features that both sides have
    // appear once in the merged list.
    writeJpx(merged, {&s.rgb}, [&src](jpx_target& jpx) {
        jpx.add_layer().add_colour().init(16);
        jpx.access_compatibility().copy(src.access_compatibility());
    });
    // Closed only now, after the last write that copies from it.
    src.close();
    MemoryFamily mf(readFile(merged));
    jpx_source back;
    ASSERT_EQ(back.open(&mf.src, true), 1);
    EXPECT_EQ(features(back.access_compatibility()), (std::vector<int>{5, 45, 2, 46, 18, 19, 1, 8, 12, 31, 20}));
    back.close();

    // The reference for the decode is the same code-stream without a file around it, decoded by
    // the same tool. The comparison then depends on the file format alone and not on the values
    // the encoder happened to produce.
    const std::string bare = s.dir.path() + "/bare.j2c";
    FILE* out = std::fopen(bare.c_str(), "wb");
    std::fwrite(s.rgb.data(), 1, s.rgb.size(), out);
    std::fclose(out);
    const Bytes plain = opjRaw(s.dir, bare);
    // Two failed decodes would both give empty results and compare equal, so the reference has to
    // be non-empty before the comparison means anything.
    ASSERT_FALSE(plain.empty());
    EXPECT_EQ(opjRaw(s.dir, path), plain);
    // Error output is merged in so that a failing expectation prints the tool's own complaint.
    const std::string info = capture("gdalinfo '" + path + "' 2>&1");
    EXPECT_NE(info.find("Size is 64, 48"), std::string::npos) << info;
    EXPECT_NE(info.find("ColorInterp=Red"), std::string::npos) << info;
}

// The compatibility that the file's contents imply: features and brands.
TEST(JpxTarget, CompatibilityFromContents)
{
    Streams& s = streams();
    // Each case is a way to fill a file around the single RGB code-stream, together with the exact
    // feature list and the two compatibility flags it must lead to.
    struct Case {
        const char* name;
        std::function<void(jpx_target&)> fill;
        std::vector<int> features;
        bool jp2, jpxb;
    };
    // The sRGB case is the baseline for reading the others. A grey layer has 46 where sRGB has 45,
    // the opacity channel brings 9 in and takes 8 out, and the CIELab case has 56 and is the one
    // that loses JP2 compatibility.
    const Case cases[] = {
        {"sRGB", [](jpx_target& t) { t.add_layer().add_colour().init(16); }, {5, 45, 18, 1, 8, 12, 31, 20}, true,
         true},
        {"opacity replaces feature 8",
         [](jpx_target& t) {
             jpx_layer_target l = t.add_layer();
             l.add_colour().init(17);
             l.access_channels().init(1);
             l.access_channels().set_colour_channel(0, 0);
             // Opacity is taken from component 1 of the same code-stream; the RGB image has three
             // components, so it can serve as colour and opacity source at once.
             l.access_channels().set_opacity_channel(0, 1);
         },
         {5, 9, 46, 18, 1, 12, 31, 20}, true, true},
        {"no JP2 colour space",
         [](jpx_target& t) { t.add_layer().add_colour().init(JP2_CIELab_SPACE, -1, -1, -1, -1, -1, -1, -1, -1, -1); },
         {5, 56, 18, 1, 8, 12, 31, 20}, false, true},
        {"container layer with opacity",
         [](jpx_target& t) {
             t.add_layer().add_colour().init(16);
             jpx_composition c = t.access_composition();
             // The container below needs a top-level composition in the file, otherwise
             // write_headers refuses it. The frame lasts 10 ms and has one instruction showing
             // layer 0 at 48 rows by 64 columns.
             c.add_instruction(c.add_frame(10, 0, true), 0, 0, {}, {}, {}, {48, 64});
             // The arguments are base code-streams, base layers and repetitions. With no
             // code-streams of its own, the container's layer has to name the top-level
             // code-stream 0 in its channels.
             jpx_layer_target l = t.add_container(0, 1, 1).access_layer(0);
             l.add_colour().init(17);
             l.access_channels().init(1);
             l.access_channels().set_colour_channel(0, 0, -1, 0);
             l.access_channels().set_opacity_channel(0, 1, -1, 0);
         },
         {5, 45, 2, 9, 46, 18, 17, 24, 27, 29, 1, 12, 31, 20}, true, true},
        {"wide display aspect",
         [](jpx_target& t) {
             jpx_layer_target l = t.add_layer();
             l.add_colour().init(16);
             // This adds feature 62 to the sRGB list and changes nothing else in it.
             l.access_resolution().init(2.0F);
         },
         {5, 62, 45, 18, 1, 8, 12, 31, 20}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case overwrites the same file, which works because it is read into memory before
        // the next round starts.
        const std::string path = s.dir.path() + "/compat.jpx";
        writeJpx(path, {&s.rgb}, c.fill);
        MemoryFamily f(readFile(path));
        jpx_source src;
        ASSERT_EQ(src.open(&f.src, true), 1);
        jpx_compatibility compat = src.access_compatibility();
        // The order counts here: the vectors are compared element by element, so a change in the
        // order of recording fails too.
        EXPECT_EQ(features(compat), c.features);
        EXPECT_EQ(compat.is_jp2_compatible(), c.jp2);
        EXPECT_EQ(compat.is_jpx_baseline(), c.jpxb);
        EXPECT_TRUE(compat.has_reader_requirements());
        src.close();
    }
}

// The reader-requirements box itself: one mask per writer-recorded feature,
// shared by the fully-understand and decode-completely expressions; an
// application's vendor feature given twice keeps one record with both bits.
TEST(JpxTarget, ReaderRequirementsBytes)
{
    Streams& s = streams();
    const std::string path = s.dir.path() + "/rreq.jpx";
    // An arbitrary recognizable byte pattern; it has to turn up unchanged in the vendor record at
    // the end of the box.
    const std::uint8_t uuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    writeJpx(path, {&s.rgb}, [&uuid](jpx_target& t) {
        t.add_layer().add_colour().init(16);
        // Bit 8 ends up in both expressions. Bit 9, given with a further argument, ends up in the
        // first one only, which is why the expected masks below are FF C0 and FF 80.
        t.access_compatibility().set_vendor_feature(uuid, 8);
        t.access_compatibility().set_vendor_feature(uuid, 9, 9);
    });
    const Bytes file = readFile(path);
    // Signature (12) and ftyp with three brands (8 + 8 + 12) come first.
    ASSERT_GT(file.size(), 60U);
    // The box starts at byte 12 and is 28 bytes long: 8 for the header, 4 for the brand, 4 for the
    // version and 12 for three compatible brands. It therefore ends at byte 40, where the
    // requirements box begins.
    EXPECT_EQ(Bytes(file.begin() + 12, file.begin() + 40),
              cat({be32(28), text("ftyp"), text("jpx "), be32(0), text("jpx "), text("jp2 "), text("jpxb")}));
    // 8 recorded features on bits 0-7, the vendor's bits 8 and 9: 10 masks.
    const Bytes rreq(file.begin() + 40, file.begin() + 40 + 8 + 1 + 2 + 2 + 2 + 8 * 4 + 2 + 18);
    // Bit 0 is the top bit of the first mask byte, so the first feature, 5, has mask 80 00 and the
    // eighth, 20, has 01 00. Ten masks need more than one byte, hence the mask length of 2. The
    // vendor's bits 8 and 9 are the top two of the second byte, C0.
    const Bytes expected = cat({be32(static_cast<std::uint32_t>(rreq.size())), text("rreq"), Bytes{2},
                                Bytes{0xFF, 0xC0}, Bytes{0xFF, 0x80}, be16(8),
                                cat({be16(5), Bytes{0x80, 0}, be16(45), Bytes{0x40, 0}, be16(18), Bytes{0x20, 0},
                                     be16(1), Bytes{0x10, 0}, be16(8), Bytes{0x08, 0}, be16(12), Bytes{0x04, 0},
                                     be16(31), Bytes{0x02, 0}, be16(20), Bytes{0x01, 0}}),
                                be16(1), Bytes(uuid, uuid + 16), Bytes{0, 0xC0}});
    EXPECT_EQ(rreq, expected);
}

// Mask lengths come in 1, 2, 4 or 8 bytes: 17 masks take 4, the masks in
// the top bits and the rest zero; the file reads back with its features.
TEST(JpxTarget, ReaderRequirementsMaskLengthRoundsUp)
{
    Streams& s = streams();
    const std::string path = s.dir.path() + "/rreq-wide.jpx";
    const std::uint8_t uuid[16] = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
    writeJpx(path, {&s.rgb}, [&uuid](jpx_target& t) {
        t.add_layer().add_colour().init(16);
        // Bits 8 to 16 are nine vendor bits, so all of them have to gather in a single vendor
        // record, while bit 16 forces a third mask byte and thereby a mask length of 4.
        for (int bit = 8; bit <= 16; ++bit) // with the 8 recorded features, 17 masks
            t.access_compatibility().set_vendor_feature(uuid, bit);
    });
    const Bytes file = readFile(path);
    ASSERT_GT(file.size(), 60U);
    // The box begins at byte 40, as in the previous test, so its type is at 44, its mask length at
    // 48 and its first mask at 49 to 52.
    ASSERT_EQ(Bytes(file.begin() + 44, file.begin() + 48), text("rreq"));
    // Each byte is widened before the shift. An unsigned char would be promoted only to int, and
    // shifting a value of 128 or more by 24 does not fit a 32-bit int.
    const std::size_t length = std::size_t(file[40]) << 24 | std::size_t(file[41]) << 16 | std::size_t(file[42]) << 8 | file[43];
    // This comes to 89 bytes. Compared with the 2-byte case, each feature record grows from 4 to 6
    // bytes and the vendor record from 18 to 20.
    EXPECT_EQ(length, 8 + 1 + 2 * 4 + 2 + 8 * (2 + 4) + 2 + (16 + 4));
    EXPECT_EQ(file[48], 4);
    EXPECT_EQ(Bytes(file.begin() + 49, file.begin() + 53), (Bytes{0xFF, 0xFF, 0x80, 0}));
    // The single vendor record is the last thing in the box and ends with its mask, so the mask is
    // the box's last four bytes. Bits 8 to 16 read 00 FF 80 00: nothing in the first byte, all of
    // the second, and the top bit of the third.
    const Bytes vendor_mask(file.begin() + 40 + std::ptrdiff_t(length) - 4, file.begin() + 40 + std::ptrdiff_t(length));
    EXPECT_EQ(vendor_mask, (Bytes{0x00, 0xFF, 0x80, 0}));
    MemoryFamily f(file);
    jpx_source src;
    ASSERT_EQ(src.open(&f.src, true), 1);
    EXPECT_TRUE(src.access_compatibility().check_vendor_feature(uuid));
}

// Fragment List boxes: long fragments split at 2^32 - 1 bytes, padding
// entries up to a size, and the refusals.
TEST(JpxTarget, FragmentListBoxes)
{
    // Fragments go in as {url, offset, length}. The expected body is a 16-bit entry count followed
    // by entries of 14 bytes: a 64-bit offset written as two words, a 32-bit length and a 16-bit
    // URL index.
    struct Case {
        const char* name;
        std::vector<std::array<std::int64_t, 3>> fragments; // url, offset, length
        // The size the whole box should reach, its 8-byte header included; 0 asks for no padding.
        int padded;
        Bytes body;
    };
    // Six more than the largest length that an entry's 32-bit field can hold, so the fragment
    // needs exactly two entries.
    const std::int64_t big = (std::int64_t(1) << 32) + 5;
    const Case cases[] = {
        {"split", {{0, 100, big}}, 0,
         cat({be16(2), be32(0), be32(100), be32(0xFFFFFFFF), be16(0), be32(1), be32(99), be32(6), be16(0)})},
        {"padded to 66 bytes", {{1, 10, 20}}, 66,
         cat({be16(4), be32(0), be32(10), be32(20), be16(1), be32(0), be32(30), be32(0), be16(1), be32(0), be32(30),
              be32(0), be16(1), be32(0), be32(30), be32(0), be16(1)})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        jpx_fragment_list list;
        for (const auto& f : c.fragments)
            list.add_fragment(static_cast<int>(f[0]), f[1], f[2]);
        jp2_output_box parent;
        // The parent has no target yet, so the box under test collects in memory until it is
        // emitted.
        parent.open(jp2_box_type("ftbl"));
        ord_write_flst(list, &parent, c.padded);
        jp2_family_tgt tgt;
        MemoryTarget mem;
        tgt.open(&mem);
        // The parent's own header does not reach the target: the expected bytes start directly
        // with the flst header, whose length is 8 plus the body.
        parent.emit_to_target(&tgt, true);
        EXPECT_EQ(mem.bytes, cat({be32(static_cast<std::uint32_t>(8 + c.body.size())), text("flst"), c.body}));
    }
    jpx_fragment_list list;
    list.add_fragment(2, 0, 10);
    j2_data_references refs;
    // URL indexes start at 1, so a list with one entry cannot satisfy the fragment's index 2.
    refs.urls.push_back("a");
    EXPECT_EQ(errorText([&] { ord_check_fragment_urls(list, refs); }),
              kLead + "Attempting to read or write a fragment list box which refers to one or more URL's, not found "
                      "in the associated data references object (see `jpx_target::access_data_references').");
}

// A code-stream kept in another file: the fragment table names it through
// the data references, which the writer puts last.
TEST(JpxTarget, ExternalCodestreamThroughFragmentTable)
{
    Streams& s = streams();
    const std::string external = writeExternal(s);
    const std::string path = s.dir.path() + "/frag.jpx";
    // The refusals are provoked inside the normal writing sequence, so the finished file also
    // shows that a refused call leaves the code-stream target usable.
    writeTarget(path, [&](jpx_target& jpx) {
        jpx_codestream_target cs = jpx.add_codestream();
        dimensionsFromStream(cs, s.rgb);
        jpx.add_layer().add_colour().init(16);
        while (jpx.write_headers() != nullptr) {
        }
        // Must run before any fragment is added, as the refusal depends on the list being empty.
        EXPECT_EQ(errorText([&] { cs.write_fragment_table(); }),
                  kLead + "You must not call `jpx_codestream_target::write_fragment_table' without first adding one "
                          "or more references to codestream fragments.");
        // Two ranges that meet at byte 10. They are added separately to see that the list joins
        // them, since together they cover the file from start to end without a gap.
        cs.add_fragment(external.c_str(), 0, 10, true);
        cs.add_fragment(external.c_str(), 10, static_cast<std::int64_t>(s.rgb.size()) - 10, true);
        EXPECT_EQ(errorText([&] { cs.open_stream(); }),
                  kLead + "You may not call `open_stream' on a `jpx_codestream_target' object to which one or more "
                          "codestream fragment references have already been added.");
        cs.write_fragment_table();
    });
    // There is no jp2c at all: the ftbl stands in its place, and the dtbl appears once closing has
    // completed the file.
    EXPECT_EQ(topBoxes(path), "jP  ,ftyp,rreq,jp2h,jpch,jplh,ftbl,dtbl");
    MemoryFamily f(readFile(path));
    jpx_source src;
    ASSERT_EQ(src.open(&f.src, true), 1);
    jpx_codestream_source cs = src.access_codestream(0);
    ASSERT_TRUE(cs.exists());
    const jpx_fragment_list* frags = cs.access_fragment_list();
    ASSERT_NE(frags, nullptr);
    EXPECT_EQ(frags->count_fragments(), 1); // the two ranges continue each other
    EXPECT_EQ(frags->get_total_length(), static_cast<std::int64_t>(s.rgb.size()));
    int n = 0;
    // The dtbl lies behind the fragment table, so the scan has to get that far before the URLs are
    // asked for below.
    EXPECT_TRUE(src.count_codestreams(n)); // reads the top level to its end
    jp2_data_references refs = src.access_data_references();
    ASSERT_EQ(refs.get_num_urls(), 1);
    EXPECT_EQ(std::string(refs.get_file_url(1)), external);
    src.close();
}

// Header breakpoints hand the open header box to the application, whose box
// ends up inside it; a threshold writes only the first code-stream's
// headers; a pending breakpoint met while closing is written with a warning.
TEST(JpxTarget, BreakpointsAndThreshold)
{
    Streams& s = streams();
    const std::string path = s.dir.path() + "/bp.jpx";
    // Only its address matters. It is handed over with the breakpoint and must come back as the
    // same pointer.
    int marker = 0;
    {
        jp2_family_tgt tgt;
        tgt.open(path.c_str());
        jpx_target jpx;
        jpx.open(&tgt);
        jpx_codestream_target cs0 = jpx.add_codestream(), cs1 = jpx.add_codestream();
        // Both code-streams get the same dimensions and later the same data, so the differences
        // between them in this test come from the threshold alone.
        dimensionsFromStream(cs0, s.rgb);
        dimensionsFromStream(cs1, s.rgb);
        jpx_layer_target l0 = jpx.add_layer(), l1 = jpx.add_layer();
        l0.add_colour().init(16);
        l1.add_colour().init(16);
        // Mapping this layer's colours to code-stream 1 ties its header to the second code-stream,
        // which the threshold of 0 used below does not reach.
        l1.access_channels().init(3);
        for (int c = 0; c < 3; ++c)
            l1.access_channels().set_colour_channel(c, c, -1, 1);
        l0.set_breakpoint(7, &marker);
        l1.set_breakpoint(8, nullptr);
        int i = 0;
        void* addr = nullptr;
        // The last argument is the index of the last code-stream whose headers are wanted. The
        // call stops inside the first layer's box and delivers the number and address that were
        // set for it.
        jp2_output_box* open = jpx.write_headers(&i, &addr, 0);
        ASSERT_NE(open, nullptr);
        EXPECT_EQ(open->get_box_type(), jp2_box_type("jplh"));
        EXPECT_EQ(i, 7);
        EXPECT_EQ(addr, &marker);
        // The target is stopped in the middle of its headers here, and write_metadata has to
        // refuse. The comparison with 0 requires the text to start with the heading and this
        // message.
        EXPECT_EQ(errorText([&] { jpx.write_metadata(); }).find(kLead + "Calling `jpx_target::write_metadata'"), 0U);
        // The application's box is opened inside the returned header box and closed again before
        // write_headers goes on. The returned box itself is not closed here, as the target
        // continues with it.
        jp2_output_box mine;
        mine.open(open, jp2_box_type("lbl "));
        mine.write(std::uint32_t(0x41424344));
        mine.close();
        // Null means that nothing more is due up to the threshold, not that every header is
        // written; the second layer's breakpoint 8 has not been delivered.
        EXPECT_EQ(jpx.write_headers(&i, &addr, 0), nullptr); // threshold reached
        jp2_output_box* stream = cs0.open_stream();
        stream->write(s.rgb.data(), static_cast<int>(s.rgb.size()));
        stream->close();
        stream = cs1.open_stream();
        // Tried while the stream is open, which gives a different message from the attempt after
        // closing it below.
        EXPECT_EQ(errorText([&] { cs1.open_stream(); }),
                  kLead + "You may not call `open_stream' on a `jpx_codestream_target' object before closing any "
                          "existing open box obtained via a previous call to `open_stream'.");
        stream->write(s.rgb.data(), static_cast<int>(s.rgb.size()));
        stream->close();
        // A top-level code-stream has one header and so takes exactly one stream; the container
        // tests show one target taking several.
        EXPECT_EQ(errorText([&] { cs1.open_stream(); }),
                  kLead + "Too many calls to `jpx_codestream_target::open_stream' for a given codestream header "
                          "instance.");
        RecordingSink warnings;
        // Installed right before the close, so the recorded text comes from closing and not from
        // the steps above.
        ScopedSinks sinks(nullptr, &warnings);
        EXPECT_TRUE(jpx.close());
        EXPECT_NE(warnings.text().find("Started writing a JPX file, but failed to write all top-level codestreams"),
                  std::string::npos)
            << warnings.text();
        // The second close reports false, as there is no open file left to finish. The family
        // target is separate and is still closed successfully after it.
        EXPECT_FALSE(jpx.close());
        EXPECT_TRUE(tgt.close());
    }
    // Just one jpch and one jplh appear although both code-streams have their jp2c: the headers
    // beyond the threshold are not in this file.
    EXPECT_EQ(topBoxes(path), "jP  ,ftyp,rreq,jp2h,jpch,jplh,jp2c,jp2c");
    // The top-level listing cannot show the application's box because it lies inside the jplh, so
    // it is looked for in a walk through the file.
    const std::string walk = scriptWalk(path);
    EXPECT_NE(walk.find("lbl "), std::string::npos) << walk;
}

// Closing with layer headers still due (a threshold stopped the header
// sequence) writes them, and warns when one of them held a breakpoint that
// the application never saw; the late layer still reads back.
TEST(JpxTarget, CloseWritesPendingHeaders)
{
    Streams& s = streams();
    const std::string path = s.dir.path() + "/pending.jpx";
    {
        jp2_family_tgt tgt;
        tgt.open(path.c_str());
        jpx_target jpx;
        jpx.open(&tgt);
        jpx_codestream_target cs[2] = {jpx.add_codestream(), jpx.add_codestream()};
        dimensionsFromStream(cs[0], s.rgb);
        dimensionsFromStream(cs[1], s.rgb);
        jpx.add_layer().add_colour().init(16);
        // Layer 1 is an sRGB layer with three channels and layer 2 a grey one with a single
        // channel, both on code-stream 1. Only layer 2 has a breakpoint, so the warning at the end
        // has to come from that one.
        for (int i = 1; i < 3; ++i) {
            jpx_layer_target l = jpx.add_layer();
            l.add_colour().init(i == 1 ? 16 : 17);
            l.access_channels().init(i == 1 ? 3 : 1);
            for (int c = 0; c < (i == 1 ? 3 : 1); ++c)
                l.access_channels().set_colour_channel(c, c, -1, 1);
            if (i == 2)
                l.set_breakpoint(2, nullptr);
        }
        // Both code-stream headers and the first two layers are written under this threshold. The
        // null result shows that the breakpoint of the third layer was not reached.
        EXPECT_EQ(jpx.write_headers(nullptr, nullptr, 1), nullptr);
        for (jpx_codestream_target& c : cs) {
            jp2_output_box* stream = c.open_stream();
            stream->write(s.rgb.data(), static_cast<int>(s.rgb.size()));
            stream->close();
        }
        RecordingSink warnings;
        ScopedSinks sinks(nullptr, &warnings);
        // This close writes the third layer header, without stopping at its breakpoint, and still
        // succeeds; the missed breakpoint only leads to a warning.
        EXPECT_TRUE(jpx.close());
        EXPECT_TRUE(tgt.close());
        EXPECT_NE(warnings.text().find("Failed to catch all breakpoints installed via"), std::string::npos)
            << warnings.text();
    }
    // The last jplh stands behind both jp2c boxes, which shows that it was written by the close
    // and not by write_headers.
    EXPECT_EQ(topBoxes(path), "jP  ,ftyp,rreq,jp2h,jpch,jpch,jplh,jplh,jp2c,jp2c,jplh");
    MemoryFamily f(readFile(path));
    jpx_source src;
    ASSERT_EQ(src.open(&f.src, true), 1);
    // Reading layer 2 proves that the reader accepts a layer header placed after the code-streams.
    // Space 17 and code-stream 1 are the values given to the third layer above.
    jpx_layer_source l2 = src.access_layer(2);
    ASSERT_TRUE(l2.exists());
    EXPECT_EQ(l2.access_colour(0).get_space(), 17);
    EXPECT_EQ(l2.get_codestream_id(0), 1);
    src.close();
}

// The top-level composition: frames as the application gives them, written
// with repeated frames folded into one instruction set, and read back by our
// reader as the same sequence of layers.
TEST(JpxTarget, CompositionWritesAndReadsBack)
{
    Streams& s = streams();
    // A default-constructed coordinate passes "not given" for the source position, source size and
    // target position, leaving those to the library.
    const orr_coords full(48, 64), none;
    struct Case {
        const char* name;
        int loop;
        std::function<void(jpx_composition)> frames;
        std::vector<int> layers;       // layer of each frame's last instruction, as read back
        std::vector<std::uint16_t> isets; // Ityp and REPT of each instruction set
        // The stored byte is one less than the loop count: 1 gives 0 and 2 gives 1. A count of 0
        // is stored as 255 and read back as 0.
        std::uint8_t loop_byte;
        std::vector<int> features; // recorded for the composition
    };
    const Case cases[] = {
        {"three equal frames", 0,
         [&](jpx_composition c) {
             for (int l = 0; l < 3; ++l)
                 c.add_instruction(c.add_frame(100, 0, false), l, 0, none, none, none, full);
         },
         {0, 1, 2}, {39, 2}, 255, {18, 17, 26, 27, 30}},
        {"repeat 3 with increment 1", 1,
         [&](jpx_composition c) { c.add_instruction(c.add_frame(40, 3, true), 1, 1, none, none, none, full); },
         // The first frame also introduces layer 0 (hidden), so only the
         // three copies fold into one set.
         {1, 2, 3, 4}, {39, 0, 39, 2}, 0, {17, 26, 27, 29}},
        {"re-used layer, rotated", 2,
         [&](jpx_composition c) {
             jpx_frame f = c.add_frame(10, 0, false);
             c.add_instruction(f, 0, 0, none, none, none, full);
             // Transposed onto the same rectangle: the layer is scaled.
             c.add_instruction(f, 1, 0, none, none, none, full, true, true, true);
             c.add_instruction(c.add_frame(10, 0, false), 0, 0, none, none, none, full);
         },
         {1, 0}, {103, 0, 39, 0}, 1, {17, 25, 28, 30, 33}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = s.dir.path() + "/comp.jpx";
        writeJpx(path, {&s.rgb}, [&c](jpx_target& t) {
            for (int l = 0; l < 6; ++l) {
                jpx_layer_target layer = t.add_layer();
                layer.add_colour().init(16);
                // Layers above 0 register code-stream 0 explicitly, at offset zero with sampling
                // and denominators of 1, while layer 0 goes without. Both kinds have to work in
                // the compositions.
                if (l > 0)
                    layer.set_codestream_registration(0, {0, 0}, {1, 1}, {1, 1});
            }
            t.access_composition().set_loop_count(c.loop);
            c.frames(t.access_composition());
        });
        EXPECT_EQ(topBoxes(path), "jP  ,ftyp,rreq,comp,jp2h,jpch,jplh,jplh,jplh,jplh,jplh,jplh,jp2c");
        const Bytes file = readFile(path);
        MemoryFamily f(file);
        jp2_input_box box, sub;
        ASSERT_TRUE(findBox(box, nullptr, &f.src, "comp"));
        ASSERT_TRUE(findBox(sub, &box, nullptr, "copt"));
        const Bytes copt = readAll(sub);
        sub.close();
        ASSERT_EQ(copt.size(), 9U);
        // Byte 8 is the last of the box and holds the loop count; the two 32-bit words before it
        // hold the picture size.
        EXPECT_EQ(copt[8], c.loop_byte);
        std::vector<std::uint16_t> isets;
        // The same sub-box object is opened again for each box that follows the options, so it has
        // to be closed in every round. The outer box stays open as the parent.
        while (sub.open(&box)) {
            const Bytes body = readAll(sub);
            sub.close();
            // The first two 16-bit fields of a set, high byte first. Two values are pushed per
            // set, so a size of 2 below means that the first set has just been read.
            isets.push_back(static_cast<std::uint16_t>(body[0] << 8 | body[1]));
            isets.push_back(static_cast<std::uint16_t>(body[2] << 8 | body[3]));
            if (std::string(c.name) == "re-used layer, rotated" && isets.size() == 2) {
                // The second instruction's ROT: transposed and both flips.
                ASSERT_EQ(body.size(), 8U + 2 * 44U);
                EXPECT_EQ(body[8 + 44 + 43], 20);
                // The first instruction names its re-use two instructions on.
                EXPECT_EQ(body[8 + 23], 2);
            }
        }
        box.close();
        EXPECT_EQ(isets, c.isets);

        // A fresh in-memory family is used for the reader, independent of the one the box walk has
        // already moved through.
        MemoryFamily rf(file);
        jpx_source src;
        ASSERT_EQ(src.open(&rf.src, true), 1);
        jpx_composition comp = src.access_composition();
        ASSERT_TRUE(comp.exists());
        orr_coords size;
        EXPECT_EQ(comp.get_global_info(size), c.loop);
        EXPECT_EQ(size, full);
        std::vector<int> layers;
        for (int n = 0; n < comp.count_frames(); ++n) {
            jpx_frame frame = comp.access_frame(n);
            std::int64_t start = 0, duration = 0;
            const int count = frame.get_info(start, duration);
            orr_coords sp, ss, tp, ts;
            bool t = false, v = false, h = false;
            // The last instruction of a frame is the one the cases name. In the rotated case, for
            // example, the first frame places layer 0 before layer 1, and looking at instruction 0
            // would give 0 instead of 1.
            layers.push_back(frame.get_instruction(count - 1, sp, ss, tp, ts, t, v, h));
        }
        EXPECT_EQ(layers, c.layers);
        const std::vector<int> feats = features(src.access_compatibility());
        for (int feature : c.features)
            EXPECT_NE(std::find(feats.begin(), feats.end(), feature), feats.end()) << feature;
        src.close();
    }
}

// One top-level code-stream and layer with a one-frame composition, and a
// container of one code-stream and one layer repeated three times whose
// track shows each repetition's layer in turn: one frame repeated twice.
jpx_container_target addTrackedContainer(jpx_target& jpx, jpx_codestream_target cs0)
{
    const orr_coords full(48, 64), none;
    dimensionsFromStream(cs0, streams().rgb);
    jpx.add_layer().add_colour().init(16);
    jpx_composition top = jpx.access_composition();
    // A file with containers needs a top-level composition, so this frame is required. Its 100 ms
    // also decide when the container's frames begin.
    top.add_instruction(top.add_frame(100, 0, true), 0, 0, none, none, none, full);
    jpx_container_target con = jpx.add_container(1, 1, 3);
    jpx_codestream_target base = con.access_codestream(0);
    dimensionsFromStream(base, streams().rgb);
    jpx_layer_target layer = con.access_layer(0);
    layer.add_colour().init(16);
    // The channels name the container's first code-stream by its index in the file. In later
    // repetitions the reader finds the layers moved on to that repetition's code-stream, so layer
    // i uses code-stream i.
    layer.access_channels().init(3);
    for (int k = 0; k < 3; ++k)
        layer.access_channels().set_colour_channel(k, k, -1, base.get_codestream_id());
    jpx_composition track = con.add_presentation_track(1);
    // Layer 0 counts from the start of the container, not of the file: it is read back as layer 1.
    // Two repeats with an increment of 1 make three frames, one for each repetition's layer.
    track.add_instruction(track.add_frame(50, 2, true), 0, 1, none, none, none, full);
    return con;
}

// A container of one code-stream and one layer repeated three times, with a
// track whose single frame repeats over the three layers, after a top-level
// layer with a one-frame composition. The container's code-streams are
// packed by default: the first Multiple Codestream box takes two (capacity
// 2), the third starts a second box (capacity 4); contiguous code-streams lie
// in Media Data boxes, fragment tables point elsewhere. Without packing they
// are top-level boxes. Our reader finds every code-stream, the layers and
// the four frames again.
TEST(JpxTarget, ContainerWithTrackAndPackedCodestreams)
{
    Streams& s = streams();
    const std::string external = writeExternal(s);
    enum Storage { packed_streams, unpacked_streams, packed_tables };
    struct Case {
        const char* name;
        Storage storage;
        std::string boxes;
        std::vector<Bytes> j2ci; // Ncs and Ltbl of each Multiple Codestream box
    };
    // Both fields are 32 bits, high byte first. The entry size of 32 is a fragment table with one
    // fragment: 8 for the ftbl header and 24 for an flst box of 8 + 2 + 14 bytes.
    const Bytes two = {0, 0, 0, 2, 0, 0, 0, 32}, one = {0, 0, 0, 1, 0, 0, 0, 32};
    // With contiguous storage an mdat box precedes each j2cx, as the packed tables point into it.
    // With external fragments there is no mdat, and a dtbl closes the file instead.
    const Case cases[] = {
        {"contiguous, packed", packed_streams, "jP  ,ftyp,rreq,comp,jp2h,jpch,jplh,jclx,jp2c,mdat,j2cx,mdat,j2cx",
         {two, one}},
        {"contiguous, not packed", unpacked_streams, "jP  ,ftyp,rreq,comp,jp2h,jpch,jplh,jclx,jp2c,jp2c,jp2c,jp2c", {}},
        {"fragment tables, packed", packed_tables, "jP  ,ftyp,rreq,comp,jp2h,jpch,jplh,jclx,jp2c,j2cx,j2cx,dtbl",
         {two, one}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = s.dir.path() + "/container.jpx";
        writeTarget(path, [&](jpx_target& jpx) {
            // Packing is switched off before anything is added; the other two cases keep the
            // default.
            if (c.storage == unpacked_streams)
                jpx.configure_codestream_packing(0, 0);
            jpx_codestream_target cs0 = jpx.add_codestream();
            jpx_container_target con = addTrackedContainer(jpx, cs0);
            int count = 0;
            // The return value is the file-wide index of the container's first code-stream and
            // `count` receives how many it has per repetition. Index 1 follows the single
            // top-level code-stream, and the layers work the same way.
            EXPECT_EQ(con.get_base_codestreams(count), 1);
            EXPECT_EQ(count, 1);
            EXPECT_EQ(con.get_base_layers(count), 1);
            EXPECT_EQ(con.count_top_level_layers(), 1);
            // The container has one base layer, so index 1 is out of range and gives an empty
            // handle, not the layer of the next repetition.
            EXPECT_FALSE(con.access_layer(1).exists());
            EXPECT_EQ(jpx.access_container(0).get_container_id(), 0);
            EXPECT_FALSE(jpx.access_container(1).exists());
            EXPECT_TRUE(jpx.access_meta_manager().get_root().exists());
            jpx_codestream_target base = con.access_codestream(0);
            while (jpx.write_headers() != nullptr) {
            }
            jp2_output_box* box = cs0.open_stream();
            EXPECT_TRUE(box->write(s.rgb.data(), static_cast<int>(s.rgb.size())));
            EXPECT_TRUE(box->close());
            // The one base target serves all repetitions. Each finished stream or fragment table
            // moves it on to the next repetition, so the writes come in file order without an
            // index.
            for (int rep = 0; rep < 3; ++rep) {
                if (c.storage == packed_tables) {
                    base.add_fragment(external.c_str(), 0, static_cast<std::int64_t>(s.rgb.size()), true);
                    base.write_fragment_table();
                    continue;
                }
                box = base.open_stream();
                EXPECT_TRUE(box->write(s.rgb.data(), static_cast<int>(s.rgb.size())));
                EXPECT_TRUE(box->close());
            }
            // The fourth stream exceeds the three repetitions. Finding the message at the
            // heading's length means that it follows the heading directly.
            EXPECT_EQ(errorText([&] { base.open_stream(); })
                          .find("Too many calls to `jpx_codestream_target::open_stream'"),
                      kLead.size());
        });
        EXPECT_EQ(topBoxes(path), c.boxes);

        const Bytes file = readFile(path);
        {
            MemoryFamily f(file);
            std::vector<Bytes> infos;
            jp2_input_box box, sub;
            // Goes through the top level box by box. The j2ci box is expected to be the first
            // inside each j2cx, so no search is made within it.
            for (bool more = box.open(&f.src, jp2_locator(0)); more; more = box.open_next()) {
                if (box.get_box_type() == jp2_box_type("j2cx")) {
                    ASSERT_TRUE(sub.open(&box));
                    EXPECT_EQ(sub.get_box_type(), jp2_box_type("j2ci"));
                    infos.push_back(readAll(sub));
                    sub.close();
                }
                box.close();
            }
            // In the unpacked case no j2cx exists and both lists are empty, so this also shows
            // that packing was really off.
            EXPECT_EQ(infos, c.j2ci);
        }
        MemoryFamily f(file);
        jpx_source src;
        ASSERT_EQ(src.open(&f.src, true), 1);
        int n = 0;
        EXPECT_TRUE(src.count_codestreams(n));
        EXPECT_EQ(n, 4);
        EXPECT_TRUE(src.count_compositing_layers(n));
        EXPECT_EQ(n, 4);
        EXPECT_TRUE(src.count_containers(n));
        EXPECT_EQ(n, 1);
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            jpx_codestream_source cs = src.access_codestream(i);
            ASSERT_TRUE(cs.exists());
            // Only the container's code-streams were written as tables in this case. Code-stream 0
            // is contiguous in every case and is read back directly.
            if (c.storage == packed_tables && i > 0) {
                const jpx_fragment_list* frags = cs.access_fragment_list();
                ASSERT_NE(frags, nullptr);
                EXPECT_EQ(frags->get_total_length(), static_cast<std::int64_t>(s.rgb.size()));
            } else {
                orr_compressed_source* stream = cs.open_stream();
                ASSERT_NE(stream, nullptr);
                EXPECT_EQ(readStream(stream), s.rgb);
                stream->close();
            }
            jpx_layer_source l = src.access_layer(i);
            ASSERT_TRUE(l.exists());
            EXPECT_EQ(l.get_codestream_id(0), i);
            EXPECT_EQ(l.access_colour(0).get_space(), 16);
        }
        jpx_composition comp = src.access_composition();
        int frames = 0;
        // Track 1 is counted from the start of the file: the one top-level frame plus the
        // container's three.
        EXPECT_TRUE(comp.count_track_frames(1, frames));
        EXPECT_EQ(frames, 4);
        std::vector<int> layers;
        for (int i = 0; i < frames; ++i) {
            jpx_frame frame = comp.access_frame(1, i, false);
            ASSERT_TRUE(frame.exists());
            std::int64_t start = 0, duration = 0;
            const int count = frame.get_info(start, duration);
            orr_coords sp, ss, tp, ts;
            bool t = false, v = false, h = false;
            layers.push_back(frame.get_instruction(count - 1, sp, ss, tp, ts, t, v, h));
        }
        EXPECT_EQ(layers, (std::vector<int>{0, 1, 2, 3}));
        // The track's frames make the animation one of several frames.
        const std::vector<int> feats = features(src.access_compatibility());
        EXPECT_NE(std::find(feats.begin(), feats.end(), 26), feats.end());
        EXPECT_EQ(std::find(feats.begin(), feats.end(), 24), feats.end());
        src.close();
    }
}

// More than 16 packed entries nest: a box of capacity 20 holds a sub-box of
// 16 leaf tables and one of 4. Its info box gives the count and, while every
// sub-box used is full, the sub-boxes' common size with the fan-out's
// exponent (16 = 2^4). Every code-stream's fragment table is found again.
TEST(JpxTarget, PackedFragmentTablesNest)
{
    Streams& s = streams();
    const std::string external = writeExternal(s);
    const orr_coords full(48, 64), none;
    struct Case {
        int written;
        Bytes j2ci;
    };
    const Case cases[] = {
        {16, cat({be32(16), be32((4U << 26) + 16 * 32 + 24)})},
        {18, cat({be32(18), be32(0)})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        const std::string path = s.dir.path() + "/nested.jpx";
        writeTarget(path, [&](jpx_target& jpx) {
            // A capacity of 20 is more than 16 leaves, which is what brings the nesting about. All
            // the tables still end up in a single top-level j2cx.
            jpx.configure_codestream_packing(20, 65536);
            jpx_codestream_target cs0 = jpx.add_codestream();
            dimensionsFromStream(cs0, s.rgb);
            jpx.add_layer().add_colour().init(16);
            jpx_composition top = jpx.access_composition();
            top.add_instruction(top.add_frame(100, 0, true), 0, 0, none, none, none, full);
            jpx_container_target con = jpx.add_container(1, 1, c.written);
            jpx_codestream_target base = con.access_codestream(0);
            dimensionsFromStream(base, s.rgb);
            con.access_layer(0).add_colour().init(16);
            while (jpx.write_headers() != nullptr) {
            }
            // The top-level code-stream uses a fragment table as well, but it is not packed: it
            // appears as the separate ftbl in front of the j2cx.
            cs0.add_fragment(external.c_str(), 0, static_cast<std::int64_t>(s.rgb.size()), true);
            cs0.write_fragment_table();
            for (int rep = 0; rep < c.written; ++rep) {
                // Each repetition names a different range, so that the
                // tables can be told apart.
                base.add_fragment(external.c_str(), rep, static_cast<std::int64_t>(s.rgb.size()) - rep, true);
                base.write_fragment_table();
            }
        });
        EXPECT_EQ(topBoxes(path), "jP  ,ftyp,rreq,comp,jp2h,jpch,jplh,jclx,ftbl,j2cx,dtbl");
        MemoryFamily f(readFile(path));
        jp2_input_box j2cx, j2ci;
        ASSERT_TRUE(findBox(j2cx, nullptr, &f.src, "j2cx"));
        ASSERT_TRUE(findBox(j2ci, &j2cx, nullptr, "j2ci"));
        EXPECT_EQ(readAll(j2ci), c.j2ci);
        j2ci.close();
        j2cx.close();
        MemoryFamily rf(readFile(path));
        jpx_source src;
        ASSERT_EQ(src.open(&rf.src, true), 1);
        int n = 0;
        EXPECT_TRUE(src.count_codestreams(n));
        EXPECT_EQ(n, c.written + 1);
        for (int i = 1; i <= c.written; ++i) {
            SCOPED_TRACE(i);
            jpx_codestream_source cs = src.access_codestream(i);
            ASSERT_TRUE(cs.exists());
            const jpx_fragment_list* frags = cs.access_fragment_list();
            ASSERT_NE(frags, nullptr);
            // Code-stream i belongs to repetition i - 1, whose range was shortened by that many
            // bytes. Code-stream 1 has the full length and code-stream 3 is two bytes shorter, so
            // swapped tables would be noticed.
            EXPECT_EQ(frags->get_total_length(), static_cast<std::int64_t>(s.rgb.size()) - (i - 1));
        }
        src.close();
    }
}

// Rewriting a container file from what our reader makes of it (attributes
// of every code-stream and layer, the top-level composition and the track)
// gives the same file again.
TEST(JpxTarget, ContainerFileCopiesFromItsReading)
{
    Streams& s = streams();
    // Takes the setup as a parameter so that the original and the copy go through identical
    // writing steps; any difference between the files then comes from the attributes. The setup
    // must return the container, from which the base code-stream is taken.
    const auto write = [&s](const std::string& path, const std::function<jpx_container_target(jpx_target&,
                                                                                             jpx_codestream_target)>& setup) {
        writeTarget(path, [&](jpx_target& jpx) {
            jpx_codestream_target cs0 = jpx.add_codestream();
            jpx_codestream_target base = setup(jpx, cs0).access_codestream(0);
            while (jpx.write_headers() != nullptr) {
            }
            // Handles are copied into this list, and three of them refer to the same target: one
            // pass for each repetition of the container.
            for (jpx_codestream_target cs : {cs0, base, base, base}) {
                jp2_output_box* box = cs.open_stream();
                EXPECT_TRUE(box->write(s.rgb.data(), static_cast<int>(s.rgb.size())));
                EXPECT_TRUE(box->close());
            }
        });
    };
    const std::string path = s.dir.path() + "/original.jpx", copy = s.dir.path() + "/copy.jpx";
    write(path, addTrackedContainer);
    MemoryFamily f(readFile(path));
    jpx_source src;
    ASSERT_EQ(src.open(&f.src, true), 1);
    int n = 0;
    ASSERT_TRUE(src.count_codestreams(n));
    // Container, layer and track are created with the same counts as in the original, since those
    // are passed explicitly here; only the contents come from the reader.
    write(copy, [&src](jpx_target& jpx, jpx_codestream_target cs0) {
        cs0.copy_attributes(src.access_codestream(0));
        jpx.add_layer().copy_attributes(src.access_layer(0));
        jpx.access_composition().copy(src.access_composition());
        jpx_container_source from = src.access_container(0);
        jpx_container_target con = jpx.add_container(1, 1, 3);
        // The arguments are the base index and the repetition. Repetition 0 is taken because its
        // numbers are the ones a base header holds.
        con.access_codestream(0).copy_attributes(from.access_codestream(0, 0));
        con.access_layer(0).copy_attributes(from.access_layer(0, 0));
        con.add_presentation_track(1).copy(from.access_presentation_track(1));
        return con;
    });
    // A layer of a later repetition registers that repetition's code-stream.
    jp2_family_tgt tgt;
    MemoryTarget mem;
    tgt.open(&mem);
    jpx_target jpx;
    jpx.open(&tgt);
    jpx_layer_target l = jpx.add_layer();
    // Repetition 2 of the container's layer uses code-stream 1 + 2 = 3, and the copy must register
    // that one and not the base code-stream 1.
    l.copy_attributes(src.access_container(0).access_layer(0, 2));
    EXPECT_TRUE(l.uses_codestream(3));
    EXPECT_FALSE(l.uses_codestream(1));
    // This target serves only to look at the copied registration. It never writes headers, and the
    // result of closing it is not looked at.
    jpx.close();
    src.close();
    EXPECT_EQ(readFile(copy), readFile(path));
}

// Containers of one-layer presentation tracks, each track one frame on its
// own layer, after a one-frame top-level composition. Every track continues
// the same-numbered track of the container before; a container with fewer
// tracks carries the extra ones on in its last track, and tracks beyond the
// earlier container's count follow its last track; a container without
// tracks (one layer) is passed over. The writer links the tracks that way
// (forward and back), and our reader finds each track's frames through all
// containers on the same layers. Without containers the top-level frame is
// every track's only frame.
TEST(JpxTarget, TracksContinueAcrossContainers)
{
    Streams& s = streams();
    const orr_coords full(48, 64), none;
    // Each container has its own frame duration, so a frame read back can be traced to its
    // container, and the start times differ as well.
    const std::int64_t durations[] = {50, 70, 90};
    struct Case {
        std::vector<int> tracks; // per container
    };
    // More tracks before than after, fewer before than after, a container without tracks in
    // between, and no containers at all.
    const Case cases[] = {{{3, 1}}, {{2, 3}}, {{2, 0, 1}}, {{}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.tracks));
        const std::string path = s.dir.path() + "/tracks.jpx";
        // Each container's track compositions, as the writer holds them.
        std::vector<std::vector<jpx_composition_state*>> written(c.tracks.size());
        writeTarget(path, [&](jpx_target& jpx) {
            jpx_codestream_target cs0 = jpx.add_codestream();
            dimensionsFromStream(cs0, s.rgb);
            jpx.add_layer().add_colour().init(16);
            jpx_composition top = jpx.access_composition();
            jpx_frame f = top.add_frame(100, 0, true);
            top.add_instruction(f, 0, 0, none, none, none, full);
            jpx_composition_state* top_state = f.get_state()->owner;
            for (std::size_t k = 0; k < c.tracks.size(); ++k) {
                const int n = c.tracks[k];
                // A container needs at least one layer even without tracks. With tracks it has one
                // layer for each, and since every track takes one base layer, none is left unused.
                jpx_container_target con = jpx.add_container(0, std::max(n, 1), 1);
                for (int i = 0; i < std::max(n, 1); ++i) {
                    jpx_layer_target l = con.access_layer(i);
                    l.add_colour().init(16);
                    l.access_channels().init(3);
                    for (int ch = 0; ch < 3; ++ch)
                        l.access_channels().set_colour_channel(ch, ch, -1, 0);
                }
                for (int i = 0; i < n; ++i) {
                    jpx_composition track = con.add_presentation_track(1);
                    // Layer 0 in the instruction below is relative to the track's own layers, so
                    // the second track of a container shows the container's second layer without
                    // naming it.
                    jpx_frame tf = track.add_frame(durations[k], 0, true);
                    track.add_instruction(tf, 0, 0, none, none, none, full);
                    written[k].push_back(tf.get_state()->owner);
                }
            }
            while (jpx.write_headers() != nullptr) {
            }
            // The writer's links: back to the matching (or last) track
            // before, forward to the matching (or last) track after, over
            // containers that have tracks.
            std::vector<std::vector<jpx_composition_state*>> chain = {{top_state}};
            for (const auto& w : written)
                if (!w.empty())
                    chain.push_back(w);
            for (std::size_t k = 0; k < chain.size(); ++k)
                for (std::size_t i = 0; i < chain[k].size(); ++i) {
                    SCOPED_TRACE(std::to_string(k) + "/" + std::to_string(i));
                    if (k > 0) {
                        // For {2, 3} the third track of the second container has index 2, and
                        // min(2, 1) = 1 makes the second track of the first container its
                        // predecessor.
                        EXPECT_EQ(chain[k][i]->prev_container_track,
                                  chain[k - 1][std::min(i, chain[k - 1].size() - 1)]);
                    }
                    // For {3, 1} all three tracks of the first container lead to the single track
                    // of the second, because min(i, 0) is 0. The last container in the chain has
                    // no successor.
                    const jpx_composition_state* after =
                        k + 1 == chain.size() ? nullptr : chain[k + 1][std::min(i, chain[k + 1].size() - 1)];
                    EXPECT_EQ(chain[k][i]->next_container_track, after);
                }
            jp2_output_box* box = cs0.open_stream();
            EXPECT_TRUE(box->write(s.rgb.data(), static_cast<int>(s.rgb.size())));
            EXPECT_TRUE(box->close());
        });

        MemoryFamily f(readFile(path));
        jpx_source src;
        ASSERT_EQ(src.open(&f.src, true), 1);
        jpx_composition comp = src.access_composition();
        // Starts at 1, so that the case without containers still asks for track 1 and must get the
        // top-level frame alone.
        int max_tracks = 1;
        for (int n : c.tracks)
            max_tracks = std::max(max_tracks, n);
        for (int t = 1; t <= max_tracks; ++t) {
            SCOPED_TRACE(t);
            // Layer, start and duration of each frame of track t.
            std::vector<std::array<std::int64_t, 3>> expected = {{0, 0, 100}}, got;
            // The container layers begin after the one top-level layer, and their frames begin
            // when the 100 ms top-level frame ends.
            std::int64_t first_layer = 1, start = 100;
            for (std::size_t k = 0; k < c.tracks.size(); ++k) {
                if (c.tracks[k] > 0) {
                    // For {2, 0, 1} and track 2 the first container gives layer 1 + 2 - 1 = 2 from
                    // 100 ms on for 50 ms. The second container only uses up layer 3. The third
                    // has one track, so it gives 4 + 1 - 1 = 4 from 150 ms on for 90 ms.
                    expected.push_back({first_layer + std::min(t, c.tracks[k]) - 1, start, durations[k]});
                    start += durations[k];
                }
                // A container without tracks still holds one layer, so the layer count moves on
                // even where the start time does not.
                first_layer += std::max(c.tracks[k], 1);
            }
            int frames = 0;
            EXPECT_TRUE(comp.count_track_frames(t, frames));
            for (int i = 0; i < frames; ++i) {
                jpx_frame frame = comp.access_frame(t, i, false);
                ASSERT_TRUE(frame.exists());
                std::int64_t at = 0, duration = 0;
                const int count = frame.get_info(at, duration);
                orr_coords sp, ss, tp, ts;
                bool tr = false, v = false, h = false;
                got.push_back({frame.get_instruction(count - 1, sp, ss, tp, ts, tr, v, h), at, duration});
            }
            // Compared besides the lists themselves so that a wrong frame count is reported as
            // such.
            EXPECT_EQ(frames, static_cast<int>(expected.size()));
            EXPECT_EQ(got, expected);
        }
        src.close();
    }
}

// Boxes opened in a simulation mode are measured, not written: the file
// keeps its bytes while each box reports where it would start, boxes
// simulated one after another lie one after another, and code-stream
// headers and containers last written in another mode count as unwritten.
// Writing the same boxes for real then puts them at the positions the
// simulation gave; a new simulation starts from the file's new end.
TEST(JpxTarget, SimulatedBoxesAreMeasuredNotWritten)
{
    MemoryTarget mem;
    jp2_family_tgt tgt;
    tgt.open(&mem);
    // The state object is used directly, without a jpx_target around it, because the mode argument
    // and the counters checked here belong to the internal classes.
    jpx_target_state st;
    st.tgt = &tgt;
    jp2_output_box sig;
    // The returned value is the box's start, 0 in an empty file. The box takes 12 bytes, which is
    // where the first simulated box must then start.
    EXPECT_EQ(st.open_top_box(&sig, jp2_box_type("jP  ")), 0);
    sig.write(std::uint32_t(0x0D0A870A));
    EXPECT_TRUE(sig.close());
    const Bytes start = mem.bytes;

    jpx_codestream_target_state cs;
    cs.owner = &st;
    dimensionsFromStream(jpx_codestream_target(&cs), streams().rgb);
    cs.finalize();
    // A minimal container put together by hand: one layer, one repetition, no code-streams. Its
    // layer has file index 1, as if one top-level layer came before it. finalize has to run before
    // writing.
    jpx_container_target_state con;
    con.owner = &st;
    con.num_base_layers = 1;
    con.repetitions = 1;
    con.layers.push_back(std::make_unique<jpx_layer_target_state>());
    con.layers[0]->owner = &st;
    con.layers[0]->container = &con;
    con.layers[0]->index = 1;
    con.finalize();

    // The positions of the first and last box and the end, per mode.
    jp2_output_box xml, free;
    // Writes one fixed sequence of four boxes: xml, jpch, jclx and free. Since the positions are
    // returned instead of checked here, the runs in different modes can be compared with each
    // other.
    const auto write_all = [&](int mode) {
        const std::int64_t first = st.open_top_box(&xml, jp2_box_type("xml "), mode);
        xml.write(reinterpret_cast<const std::uint8_t*>("<a/>"), 4);
        EXPECT_TRUE(xml.close());
        EXPECT_EQ(cs.write_header(nullptr, mode), nullptr);
        EXPECT_EQ(con.write(nullptr, nullptr, nullptr, false, mode), nullptr);
        const std::int64_t last = st.open_top_box(&free, jp2_box_type("free"), mode);
        free.write(std::uint32_t(7));
        EXPECT_TRUE(free.close());
        // Mode 0 writes to the real target and its count is the file size. The other modes are
        // counted on the state's simulation target, which continues from the real end.
        return std::array<std::int64_t, 3>{first, last, (mode == 0 ? tgt : st.sim_tgt).get_bytes_written()};
    };
    const std::array<std::int64_t, 3> simulated = write_all(1);
    EXPECT_EQ(mem.bytes, start);
    EXPECT_EQ(simulated[0], 12);
    // header_written is set by a simulated write too, so it cannot tell whether the box is in the
    // file; written_for_real makes that distinction.
    EXPECT_TRUE(cs.header_written);
    EXPECT_FALSE(cs.written_for_real());
    EXPECT_TRUE(con.written);
    // The counter for real writing has not moved, while the cursor for mode 1 has passed the
    // container.
    EXPECT_EQ(st.next_to_write, 0U);
    EXPECT_EQ(st.container_cursor(1), 1U);
    // A container already written in this mode is not written again.
    EXPECT_EQ(con.write(nullptr, nullptr, nullptr, false, 1), nullptr);
    EXPECT_EQ(st.sim_tgt.get_bytes_written(), simulated[2]);

    // The flags left by the simulation must not suppress the real boxes. If the header or the
    // container were skipped here, the last start and the end would be smaller than simulated.
    const std::array<std::int64_t, 3> real = write_all(0);
    EXPECT_EQ(real, simulated);
    EXPECT_EQ(static_cast<std::int64_t>(mem.bytes.size()), real[2]);
    EXPECT_TRUE(cs.written_for_real());
    EXPECT_EQ(st.next_to_write, 1U);
    std::vector<std::uint32_t> types;
    MemoryFamily f(mem.bytes);
    jp2_input_box box;
    for (bool more = box.open(&f.src, jp2_locator(0)); more; more = box.open_next()) {
        types.push_back(box.get_box_type());
        box.close();
    }
    // The types are read from the bytes themselves, so the check does not rely on the positions
    // that the writer reported.
    EXPECT_EQ(types, (std::vector<std::uint32_t>{jp2_box_type("jP  "), jp2_box_type("xml "), jp2_box_type("jpch"),
                                                 jp2_box_type("jclx"), jp2_box_type("free")}));

    jp2_output_box again;
    // Mode 2 has not been used before. Its first box starts at the real end of the file, not where
    // the earlier simulation stopped counting.
    EXPECT_EQ(st.open_top_box(&again, jp2_box_type("free"), 2), real[2]);
    again.write(std::uint32_t(1));
    EXPECT_TRUE(again.close());
    // The file still has the size it had after the real run, although a box was opened, filled and
    // closed.
    EXPECT_EQ(static_cast<std::int64_t>(mem.bytes.size()), real[2]);
}

// An indefinitely repeated container (with a breakpoint on its layer) grows
// by one code-stream and layer per repetition written; its track's frame,
// repeated indefinitely, is split once. A fixed container left short is
// reported when the file is closed.
TEST(JpxTarget, IndefiniteAndUnfinishedContainers)
{
    Streams& s = streams();
    const orr_coords full(48, 64), none;
    struct Case {
        const char* name;
        int repetitions, written;
        // With repetitions left open, the number follows what was written: 1 + 2 = 3. A fixed
        // count of three gives 1 + 3 = 4, even though only two of them have data.
        int codestreams; // as read back (a fixed container declares all of its own)
        std::string warning;
    };
    const Case cases[] = {
        {"indefinite, two written", 0, 2, 3, ""},
        {"two of three written", 3, 2, 4,
         "Warning in Orrery File Format Support:\nStarted writing a JPX file, but failed to complete the writing of "
         "all JPX containers and/or all of their associated codestreams."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = s.dir.path() + "/indefinite.jpx";
        // Lives outside the inner block, so that the text can be checked after target and sinks
        // are gone.
        RecordingSink warnings;
        {
            ScopedSinks sinks(nullptr, &warnings);
            jp2_family_tgt tgt;
            tgt.open(path.c_str());
            jpx_target jpx;
            jpx.open(&tgt);
            jpx_codestream_target cs0 = jpx.add_codestream();
            dimensionsFromStream(cs0, s.rgb);
            jpx.add_layer().add_colour().init(16);
            jpx_composition top = jpx.access_composition();
            top.add_instruction(top.add_frame(100, 0, true), 0, 0, none, none, none, full);
            jpx_container_target con = jpx.add_container(1, 1, c.repetitions);
            jpx_codestream_target base = con.access_codestream(0);
            dimensionsFromStream(base, s.rgb);
            jpx_layer_target layer = con.access_layer(0);
            layer.add_colour().init(16);
            layer.access_channels().init(3);
            for (int k = 0; k < 3; ++k)
                layer.access_channels().set_colour_channel(k, k, -1, base.get_codestream_id());
            // The breakpoint is on a layer inside a container, and the same write_headers loop has
            // to deliver it as for a top-level layer.
            layer.set_breakpoint(7, nullptr);
            jpx_composition track = con.add_presentation_track(1);
            // A repeat count of -1 means without end, which is accepted because the increment of 1
            // moves the instruction to a new layer each time.
            track.add_instruction(track.add_frame(50, -1, true), 0, 1, none, none, none, full);
            int i_param = 0;
            jp2_output_box* open = jpx.write_headers(&i_param);
            ASSERT_NE(open, nullptr);
            EXPECT_EQ(open->get_box_type(), jp2_box_type("jplh"));
            EXPECT_EQ(i_param, 7);
            EXPECT_EQ(jpx.write_headers(), nullptr);
            // One stream for the top level and two for the container. That is a complete file when
            // the repetitions are left open, and one short when three were promised.
            for (jpx_codestream_target cs : {cs0, base, base}) {
                jp2_output_box* box = cs.open_stream();
                EXPECT_TRUE(box->write(s.rgb.data(), static_cast<int>(s.rgb.size())));
                EXPECT_TRUE(box->close());
            }
            EXPECT_TRUE(jpx.close());
            EXPECT_TRUE(tgt.close());
        }
        // The whole text is compared, so the indefinite case has to close without a single
        // warning.
        EXPECT_EQ(warnings.text(), c.warning);
        MemoryFamily f(readFile(path));
        jp2_input_box jclx, jlxi;
        ASSERT_TRUE(findBox(jclx, nullptr, &f.src, "jclx"));
        ASSERT_TRUE(findBox(jlxi, &jclx, nullptr, "jlxi"));
        // M, C, L, T, F (the frame and its split-off copy, or three
        // frames) and LIFE-START after the top-level frame.
        EXPECT_EQ(readAll(jlxi), cat({be32(static_cast<std::uint32_t>(c.repetitions)), be32(1), be32(1), be32(1),
                                      be32(c.repetitions == 0 ? 2 : 3), be32(100)}));
        jlxi.close();
        jclx.close();
        MemoryFamily rf(readFile(path));
        jpx_source src;
        ASSERT_EQ(src.open(&rf.src, true), 1);
        int n = 0;
        EXPECT_TRUE(src.count_codestreams(n));
        EXPECT_EQ(n, c.codestreams);
        // Layer 2 is the one of the second repetition, after the top-level layer 0 and the first
        // repetition's layer 1, and it must use code-stream 2.
        jpx_layer_source l = src.access_layer(2);
        ASSERT_TRUE(l.exists());
        EXPECT_EQ(l.get_codestream_id(0), 2);
        src.close();
    }
}

// Refusals of the targets, with their texts.
TEST(JpxTarget, Refusals)
{
    // Runs one case on a fresh target that already has a code-stream and an sRGB layer, and
    // returns the error text it caused. With this valid start, a case needs to add only the thing
    // that is to be refused.
    const auto withTarget = [](const std::function<void(jpx_target&, jpx_codestream_target&, jpx_layer_target&)>& f) {
        Streams& s = streams();
        jp2_family_tgt tgt;
        tgt.open((s.dir.path() + "/refused.jpx").c_str());
        jpx_target jpx;
        jpx.open(&tgt);
        jpx_codestream_target cs = jpx.add_codestream();
        dimensionsFromStream(cs, s.rgb);
        jpx_layer_target l = jpx.add_layer();
        l.add_colour().init(16);
        const std::string error = errorText([&] { f(jpx, cs, l); });
        RecordingSink quiet;
        ScopedSinks sinks(&quiet, &quiet);
        // Closing after a refusal can fail too, for instance when a code-stream box is still open.
        // Library errors arrive as a thrown int; this one is swallowed, as the text of interest
        // has already been taken.
        try {
            jpx.close();
        } catch (int) {
        }
        return error;
    };
    struct Case {
        const char* name;
        std::function<void(jpx_target&, jpx_codestream_target&, jpx_layer_target&)> body;
        // The start of the expected message without the heading, or the marker that errorText
        // returns when nothing was refused.
        std::string text;
    };
    const std::string frameless = "You must add at least one compositing instruction to every frame created using "
                                  "`jpx_composition::add_frame'.";
    const std::string regIllegal =
        "Illegal alignment or sampling parameters passed to `jpx_layer_target::set_codestream_registration'.";
    // The limits are tested on both sides where possible: precedence 128 and approx 5 are refused,
    // while 127 together with 4 has to pass.
    const Case cases[] = {
        {"open twice", [](jpx_target& t, auto&, auto&) { t.open(nullptr); },
         "Attempting to open a `jpx_target' object which is already opened for writing a JPX file."},
        {"precedence 128", [](auto&, auto&, jpx_layer_target& l) { l.add_colour(128, 0); },
         "Invalid `precedence' or `approx' parameter supplied to `jpx_layer_target::add_colour'."},
        {"approx 5", [](auto&, auto&, jpx_layer_target& l) { l.add_colour(0, 5); },
         "Invalid `precedence' or `approx' parameter supplied to `jpx_layer_target::add_colour'."},
        {"precedence 127 approx 4 accepted", [](auto&, auto&, jpx_layer_target& l) { l.add_colour(127, 4); },
         "<no error>"},
        {"denominators differ",
         [](auto&, auto&, jpx_layer_target& l) {
             // The last argument holds the denominators, which all registrations of a layer must
             // share. The second call changes only that pair, from {2, 2} to {2, 3}.
             l.set_codestream_registration(0, {0, 0}, {2, 2}, {2, 2});
             l.set_codestream_registration(0, {0, 0}, {2, 2}, {2, 3});
         },
         "The denominator values supplied via all calls to `jpx_layer_target::set_codestream_registration' within "
         "the same compositing layer must be identical."},
        {"alignment at the denominator",
         [](auto&, auto&, jpx_layer_target& l) { l.set_codestream_registration(0, {2, 0}, {2, 2}, {2, 2}); },
         regIllegal},
        {"sampling 0", [](auto&, auto&, jpx_layer_target& l) { l.set_codestream_registration(0, {0, 0}, {0, 1}, {1, 1}); },
         regIllegal},
        {"registered code-stream no channel uses",
         [](jpx_target& t, auto&, jpx_layer_target& l) {
             // The call itself is accepted. Whether a channel uses code-stream 3 can be judged
             // only when the layer is completed, so the refusal comes from write_headers.
             l.set_codestream_registration(3, {0, 0}, {1, 1}, {1, 1});
             t.write_headers();
         },
         "Registration information has been supplied via the `jpx_layer_target::set_codestream_registration' for a "
         "codestream which is not used by any channel defined for the compositing layer in question!  The "
         "codestream in question has (zero-based) index 3 and the compositing layer has (zero-based) index 0."},
        {"channel of a missing code-stream",
         [](jpx_target& t, auto&, jpx_layer_target& l) {
             l.access_channels().init(3);
             for (int c = 0; c < 3; ++c)
                 l.access_channels().set_colour_channel(c, c, -1, 2);
             t.write_headers();
         },
         "Application has configured a JPX compositing layer box which utilizes a non-existent codestream!"},
        {"frame without instructions",
         [](jpx_target& t, auto&, auto&) {
             t.access_composition().add_frame(10, 0, true);
             t.write_headers();
         },
         frameless},
        {"frame after finalizing",
         [](jpx_target& t, auto&, auto&) {
             t.write_headers();
             t.access_composition().add_frame(10, 0, true);
         },
         "Attempting to add frames to a JPX composition after the composition has been finalized for writing."},
        {"loop count 256", [](jpx_target& t, auto&, auto&) { t.access_composition().set_loop_count(256); },
         "Illegal loop count supplied to `jpx_composition::set_loop_count'."},
        {"endless frame on one layer",
         [](jpx_target& t, auto&, auto&) {
             jpx_composition c = t.access_composition();
             // Endless repetition with an increment of 0 would show the same layer for ever, in
             // contrast to the track of the previous test, which moves on by one.
             c.add_instruction(c.add_frame(10, -1, true), 0, 0, {}, {}, {}, {48, 64});
             t.write_headers();
         },
         "A JPX composition frame that repeats indefinitely must move at least one of its instructions on"},
        {"container after headers, not expected",
         [](jpx_target& t, auto&, auto&) {
             t.write_headers();
             t.add_container(1, 1, 1);
         },
         "In order to retain the right to add JPX containers after the first call to `jpx_target::write_headers'"},
        {"container after headers, expected",
         [](jpx_target& t, auto&, auto&) {
             // Announcing containers before the headers is what keeps add_container allowed
             // afterwards. The composition is needed as well, as the case after this one shows.
             t.expect_containers();
             jpx_composition c = t.access_composition();
             c.add_instruction(c.add_frame(10, 0, true), 0, 0, {}, {}, {}, {48, 64});
             t.write_headers();
             t.add_container(1, 1, 1);
         },
         "<no error>"},
        {"expected containers without a composition",
         [](jpx_target& t, auto&, auto&) {
             t.expect_containers();
             t.write_headers();
         },
         "JPX containers may not be written to a file that contains no top-level composition box."},
        {"indefinite container without code-streams",
         [](jpx_target& t, auto&, auto&) { t.add_container(0, 1, 0); },
         "A JPX container for which the number of repetitions is not fixed (zero repetition factor supplied) must "
         "have at least one codestream header box"},
        {"container without layers", [](jpx_target& t, auto&, auto&) { t.add_container(1, 0, 1); },
         "JPX containers must have at least one compositing layer header box."},
        {"container after an indefinite one",
         [](jpx_target& t, auto&, auto&) {
             t.add_container(1, 1, 0);
             t.add_container(1, 1, 1);
         },
         "A JPX container must either have a fixed number of repetitions or be the last one in the file"},
        {"top-level code-stream after a container",
         [](jpx_target& t, auto&, auto&) {
             t.add_container(1, 1, 1);
             t.add_codestream();
         },
         "Addition of top-level codestreams to a JPX file via `jpx_target::add_codestream' must cease"},
        {"tracks of 4 and 5 frames",
         [](jpx_target& t, auto&, auto&) {
             jpx_composition c = t.access_composition();
             c.add_instruction(c.add_frame(10, 0, true), 0, 0, {}, {}, {}, {48, 64});
             jpx_container_target con = t.add_container(0, 2, 1);
             for (int k = 0; k < 2; ++k) {
                 jpx_composition track = con.add_presentation_track(1);
                 // The first track gets four frames and the second five. Each has one of the
                 // container's two layers, so the frame count is the only thing wrong.
                 for (int f = 0; f < 4 + k; ++f)
                     track.add_instruction(track.add_frame(10, 0, true), 0, 0, {}, {}, {}, {48, 64});
             }
             t.write_headers();
         },
         "All presentation tracks added to a JPX container must have exactly the same total number of frames."},
        {"track beyond the base layers",
         [](jpx_target& t, auto&, auto&) { t.add_container(0, 1, 1).add_presentation_track(2); },
         "Invalid number of track layers passed to `jpx_container_target::add_presentation_track'."},
        {"track without frames",
         [](jpx_target& t, auto&, auto&) {
             jpx_composition c = t.access_composition();
             c.add_instruction(c.add_frame(10, 0, true), 0, 0, {}, {}, {}, {48, 64});
             t.add_container(0, 1, 1).add_presentation_track(1);
             t.write_headers();
         },
         "Presentation track added to JPX container has no compositing instructions defined!"},
        {"track leaving a layer unused",
         [](jpx_target& t, auto&, auto&) {
             jpx_composition c = t.access_composition();
             c.add_instruction(c.add_frame(10, 0, true), 0, 0, {}, {}, {}, {48, 64});
             // Two repetitions give the track two layers, but its single frame shows only the
             // first, leaving the second without a use.
             jpx_composition track = t.add_container(0, 1, 2).add_presentation_track(1);
             track.add_instruction(track.add_frame(10, 0, true), 0, 0, {}, {}, {}, {48, 64});
             t.write_headers();
         },
         "You have defined one or more presentation tracks for a JPX container"},
        {"container after 2^32 ms of frames",
         [](jpx_target& t, auto&, auto&) {
             jpx_composition c = t.access_composition();
             // The frame lasts exactly 2^32 ms, the first value refused: the start time in the
             // container's info box is a 32-bit number.
             c.add_instruction(c.add_frame(std::int64_t(1) << 32, 0, true), 0, 0, {}, {}, {}, {48, 64});
             t.add_container(0, 1, 1);
             t.write_headers();
         },
         "Cumulative frame times for all compositing instructions that appear prior to a JPX container may not "
         "equal or exceed 2^32 milliseconds"},
        {"container code-stream out of order",
         [](jpx_target& t, auto&, auto&) {
             jpx_composition c = t.access_composition();
             c.add_instruction(c.add_frame(10, 0, true), 0, 0, {}, {}, {}, {48, 64});
             // Two base code-streams in two repetitions have to be written in the order 0, 1, 0,
             // 1. Writing 0 a second time before 1 breaks that order.
             jpx_container_target con = t.add_container(2, 1, 2);
             for (int k = 0; k < 2; ++k)
                 dimensionsFromStream(con.access_codestream(k), streams().rgb);
             con.access_layer(0).add_colour().init(16);
             t.write_headers();
             con.access_codestream(0).add_fragment(nullptr, 0, 10);
             con.access_codestream(0).write_fragment_table();
             con.access_codestream(0).add_fragment(nullptr, 0, 10);
             con.access_codestream(0).write_fragment_table();
         },
         "You appear to be generating contiguous codestreams or fragment tables out of order for codestreams that "
         "are described within a JPX container."},
        {"open_stream before headers", [](auto&, jpx_codestream_target& cs, auto&) { cs.open_stream(); },
         "You may not call `jpx_codestream_target::open_stream' or `jpx_codestream_target::write_fragment_table' "
         "until after the JPX file header has been written using `jpx_target::write_headers'."},
        {"code-stream after headers",
         [](jpx_target& t, auto&, auto&) {
             t.write_headers();
             t.add_codestream();
         },
         "Addition of top-level codestreams to a JPX file via `jpx_target::add_codestream' must cease after the "
         "first call to `jpx_target::write_headers' or `jpx_target::add_container'."},
        {"layer after headers",
         [](jpx_target& t, auto&, auto&) {
             t.write_headers();
             t.add_layer();
         },
         "Addition of top-level compositing layers to a JPX file via `jpx_target::add_layer' must cease after the "
         "first call to `jpx_target::write_headers' or `jpx_target::add_container'."},
        {"box while a code-stream is open",
         [](jpx_target& t, jpx_codestream_target& cs, auto&) {
             t.write_headers();
             cs.open_stream();
             t.close();
         },
         "Attempting to open a new top-level box or a new code-stream, while another contiguous code-stream box is "
         "still open."},
        {"fragment table while a code-stream is open",
         [](jpx_target& t, jpx_codestream_target& cs, auto&) {
             t.write_headers();
             cs.open_stream();
             cs.write_fragment_table();
         },
         "You may not call `write_fragment_table' on a `jpx_codestream_target' object before closing any existing "
         "open box obtained via a previous call to `open_stream'."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string error = withTarget(c.body);
        // The marker is compared in full. For a refusal, rfind with position 0 tests whether the
        // error starts with the expected text, so long messages can be cut short in the table.
        if (c.text == "<no error>")
            EXPECT_EQ(error, c.text);
        else
            EXPECT_EQ(error.rfind(kLead + c.text, 0), 0U) << error;
    }
    // A target that was never opened has nothing to finish, and its close returns false without
    // raising an error.
    jpx_target never;
    EXPECT_FALSE(never.close());
    // A target destroyed with its code-stream box still open reports the
    // refusal and ends without taking the program down.
    {
        RecordingSink errors;
        ScopedSinks sinks(&errors, &errors);
        Streams& s = streams();
        jp2_family_tgt tgt;
        MemoryTarget mem;
        tgt.open(&mem);
        {
            // The target lives in an inner scope so that its destructor runs while the error sink
            // is still installed and the memory target still exists.
            jpx_target jpx;
            jpx.open(&tgt);
            jpx_codestream_target cs = jpx.add_codestream();
            dimensionsFromStream(cs, s.rgb);
            jpx.add_layer().add_colour().init(16);
            jpx.write_headers();
            cs.open_stream();
        }
        EXPECT_NE(errors.text().find("while another contiguous code-stream box is still open"), std::string::npos);
    }
    // No layer at all.
    jp2_family_tgt tgt;
    MemoryTarget mem;
    tgt.open(&mem);
    jpx_target jpx;
    jpx.open(&tgt);
    // A code-stream without any layer. The refusal comes from write_headers, because a layer could
    // still have been added up to then.
    jpx.add_codestream();
    EXPECT_EQ(errorText([&] { jpx.write_headers(); }),
              kLead + "Attempting to write a JPX file which has no top-level code-stream, or no top-level "
                      "compositing layer.");
    // Closing succeeds even though the headers were refused, as no box had been written that would
    // need completing.
    EXPECT_TRUE(jpx.close());
    EXPECT_TRUE(mem.bytes.empty()); // nothing was started
}

} // namespace

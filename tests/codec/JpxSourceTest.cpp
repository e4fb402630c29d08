/*
 * Checks a JPX reader from opening a file to querying frames, mostly on files assembled byte by
 * byte in memory and partly on fixtures written by a script or by other programs. Small builders
 * make single boxes, which a test joins into a file, wraps in an OpenJpx and opens before it asks
 * for code-streams, layers, containers or compositions. Most tests run a table of named cases and
 * compare the error text exactly, an empty text standing for success. Where real code-stream bytes
 * matter, the expected bytes come from the source files or from an independent box walker, not
 * from the reader under test. A code-stream's stream must be closed before the same code-stream is
 * opened again.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>

#include "Jp2TestSupport.h"
#include "orr/codestream/orr_codestream.h"
#include "orr/jp2/jpx/jpx_fragment_list.h"
#include "orr/jp2/jpx/jpx_input_box.h"
#include "orr/jp2/jpx/jpx_source.h"
#include "orr/jp2/jpx/jpx_stream_box_index.h"
#include "orr/jp2/jpx/ord_fragment_file.h"
#include "orr/jp2/jpx/ord_jpx_state.h"
#include "orr/params/orr_attribute_names.h"
#include "orr/params/orr_params.h"

using namespace codec_test;
namespace fs = std::filesystem;

namespace {

// Expected errors are compared whole, so this heading and its line break are part of each expected
// text built from it. A change in the wording or spacing of a message has to be made here or in
// the case tables too.
const std::string kLead = "Error in Orrery File Format Support:\n";

// The box is 12 bytes long: 4 of length, 4 of type and the 4-byte word. The file-type box
// therefore starts at offset 12, which the three-code-stream test relies on when it overwrites
// that box in place.
Bytes signature()
{
    return cat({be32(12), text("jP  "), be32(0x0D0A870A)});
}

// The body is the brand, a zero version word and the compatible brands of 4 bytes each. With the
// 8-byte box header, two compatible brands give 8 + 8 + 2 * 4 = 24 bytes. The list and not the
// brand decides how the file is classed, so the tests vary the two separately.
Bytes ftyp(const char* brand, std::initializer_list<const char*> compat)
{
    Bytes body = cat({text(brand), be32(0)});
    for (const char* c : compat)
        body = cat({body, text(c)});
    return box("ftyp", body);
}

// Height comes before width, as in the box itself. The fixed bytes after the component count give
// 8-bit samples (depth minus one, 7) and the compression type 7, followed by two cleared flags.
Bytes ihdr(std::uint32_t h, std::uint32_t w, std::uint16_t nc = 1)
{
    return box("ihdr", cat({be32(h), be32(w), be16(nc), Bytes{7, 7, 0, 0}}));
}

// The first byte, 1, selects the enumerated method; the two zeros are precedence and
// approximation. The tests pass 16 for sRGB and 17 for greyscale and read the same number back
// through get_space().
Bytes colrEnum(std::uint32_t cs)
{
    return box("colr", cat({Bytes{1, 0, 0}, be32(cs)}));
}

// Reader requirements with no features: mask length 1.
Bytes rreqEmpty()
{
    // After the mask length come two one-byte masks and then the two counts, of standard and of
    // vendor features, both zero. The counts are needed even when empty: a box that ends before
    // them is refused, as the ReaderRequirements cases show.
    return box("rreq", cat({Bytes{1, 0, 0}, be16(0), be16(0)}));
}

// Builds the start of a JPX file in the order the reader needs: signature, file type, reader
// requirements directly after it, then one JP2 header box holding the boxes passed in. Passing no
// ihdr or no colrEnum is how a test makes a file without that default. Code-streams are left to
// the caller, since a file with none is an error of its own.
Bytes jpxHead(std::initializer_list<Bytes> header)
{
    Bytes h;
    for (const Bytes& b : header)
        h = cat({h, b});
    return cat({signature(), ftyp("jpx ", {"jpx ", "jp2 "}), rreqEmpty(), box("jp2h", h)});
}

// Writes the two grid densities and then 6 bytes per entry, so the body is 4 + 6k bytes for k
// entries. An entry is the code-stream number, the horizontal and vertical resolution and the
// horizontal and vertical offset. The number takes 16 bits but the other four one byte, so values
// above 255 would be cut off by the casts.
Bytes creg(std::uint16_t xs, std::uint16_t ys, std::initializer_list<std::array<int, 5>> entries)
{
    Bytes body = cat({be16(xs), be16(ys)});
    for (const auto& e : entries)
        body = cat({body, be16(static_cast<std::uint32_t>(e[0])),
                    Bytes{std::uint8_t(e[1]), std::uint8_t(e[2]), std::uint8_t(e[3]), std::uint8_t(e[4])}});
    return box("creg", body);
}

// A JPX source over bytes in memory.
struct OpenJpx {
    // Takes the bytes by value and moves them into the family source, so the file lives as long as
    // this object and a caller may pass a temporary.
    explicit OpenJpx(Bytes data) : family(std::move(data)) {}
    // The result is 1 for an opened file. With the default argument a file of another kind gives
    // -1 without an error; with false the same file raises an error that says why. A malformed box
    // raises an error in either mode.
    int open(bool return_if_incompatible = true) { return jpx.open(&family.src, return_if_incompatible); }
    // Declared before the JPX source on purpose: members are destroyed in reverse order, so the
    // source that reads from this family goes first.
    MemoryFamily family;
    jpx_source jpx;
};

// Runs `body` over a JPX source opened on `file`; the error text or "".
template <typename F> std::string withJpx(const Bytes& file, F&& body)
{
    // A fresh source for each call keeps the cases of a table independent, whatever state an error
    // left behind.
    OpenJpx j(file);
    // ASSERT_EQ leaves the enclosing function with a plain return, so it needs a lambda without a
    // result. If the open does not give 1, the body is skipped and the failure is recorded even
    // though the returned text may be empty. Errors from opening and from the body end up in the
    // same text, so a case need not say which of the two raises it.
    return errorOrEmpty([&] {
        ASSERT_EQ(j.open(), 1);
        body(j.jpx);
    });
}

// Reads from the current position until a read gives nothing more. The stream is left open at its
// end, so a caller that wants to open the same code-stream again closes it first.
Bytes readStream(orr_compressed_source* s)
{
    Bytes out;
    std::uint8_t buf[37]; // an odd size, so reads straddle fragment ends
    for (int n; (n = s->read(buf, sizeof(buf))) > 0;)
        out.insert(out.end(), buf, buf + n);
    return out;
}

void writeFile(const std::string& path, const Bytes& data)
{
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file, so a script started right afterwards sees the whole of it. Binary mode keeps line-end
    // bytes unchanged.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                 static_cast<std::streamsize>(data.size()));
}

// One line of the walker's listing. Depth 1 is the top level, the offset is that of the box header
// and not of its contents, and a length of 0 means that the box runs to the end of the file.
struct WalkedBox {
    int depth;
    std::int64_t offset, length;
    std::string type;
};

// Expects lines of the form depth, offset, length and type, parted by blanks. The boxes keep the
// order of the listing, which the callers compare with code-stream numbers.
std::vector<WalkedBox> walked(const std::string& text)
{
    std::vector<WalkedBox> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        WalkedBox b{};
        std::istringstream l(line);
        l >> b.depth >> b.offset >> b.length;
        // Drops the one blank before the type, and getline then takes the rest of the line as it
        // is. Reading the type with >> would lose trailing blanks, and box types may contain them,
        // as "jP  " does.
        l.get();
        std::getline(l, b.type);
        out.push_back(b);
    }
    return out;
}

// The bodies of the top-level "jp2c" boxes, as the fixture script's
// independent walker finds them.
std::vector<Bytes> jp2cBodies(const std::string& path)
{
    // The whole file is read because the walker gives only positions; the bodies are cut out of
    // this copy.
    const Bytes file = readFile(path);
    std::vector<Bytes> out;
    for (const WalkedBox& b : walked(scriptWalk(path)))
        if (b.depth == 1 && b.type == "jp2c") {
            // A last box of length 0 has no end of its own and is closed by the file size. Adding
            // its length to the offset would give an end before the start of the contents.
            const std::int64_t end = b.length == 0 ? static_cast<std::int64_t>(file.size()) : b.offset + b.length;
            // The 8 bytes skipped are the length and type words, so this fits boxes with the short
            // header.
            out.emplace_back(file.begin() + b.offset + 8, file.begin() + end);
        }
    return out;
}

// Grey code-streams of the given size made by opj_compress, as files.
std::string greyStream(const TempDir& dir, int width, int height, const std::string& name)
{
    const std::string pgm = dir.path() + "/" + name + ".pgm";
    // The picture has one component and is written as a file, since opj_compress reads its input
    // from disk.
    writePnm(pgm, width, height, 1);
    const std::string out = dir.path() + "/" + name + ".j2k";
    // Two resolution levels keep these small pictures simple to code. The bytes returned are saved
    // again because the fixture script takes paths and not data.
    writeFile(out, opjCompress(dir, pgm, "-n 2"));
    return out;
}

} // namespace

// ---------------------------------------------------------------------------
// Opening: signature, file type, reader requirements

TEST(JpxSource, OpeningRefusesWhatIsNotJp2OrJpx)
{
    // Each case is opened up to twice, once in each mode of open(). The three flags are what the
    // compatibility object should say after the first of these, and they are all false when the
    // file was not accepted.
    struct Case {
        const char* name;
        Bytes file;
        int result;       // of open(.., true)
        bool plain, compatible, baseline;
        std::string error; // of open(.., false); empty: same as result
    };
    const std::string noSig = kLead + "The file does not begin with a valid JP2-family signature box.";
    const std::string noFtyp = kLead + "The file has no complete file-type (ftyp) box right after its signature box.";
    const std::string noBrand = kLead + "The file is not a JP2 or JPX file: its file-type (ftyp) box does not list JP2 "
                                        "('jp2 ') among its compatible brands, nor JPX ('jpx ' or 'jpxb').";
    const std::string noRreq =
        kLead + "The JPX file has no complete reader requirements (rreq) box after its file-type box.";
    // A result of 1 goes with an empty error and -1 with the text that the strict mode raises. A
    // result of 0 marks a file that raises in both modes, so the quiet open is left out for it.
    // The signature cases change one thing at a time: the last byte of the word, one letter of the
    // type, a length of 13 in place of 12, and a length of 0. A JPX brand in the compatible list
    // calls for a requirements box; with JP2 alone in the list the file is plain JP2, whatever its
    // main brand.
    const Case cases[] = {
        {"jp2", cat({signature(), ftyp("jp2 ", {"jp2 "})}), 1, true, true, false, ""},
        {"jpx", cat({signature(), ftyp("jpx ", {"jpx ", "jp2 "}), rreqEmpty()}), 1, false, true, false, ""},
        {"only jpxb", cat({signature(), ftyp("jpx ", {"jpxb"}), rreqEmpty()}), 1, false, false, true, ""},
        {"jpx brand, jp2 listed: plain", cat({signature(), ftyp("jpx ", {"jp2 "})}), 1, true, true, false, ""},
        {"brand alone", cat({signature(), ftyp("jpx ", {"abcd"})}), -1, false, false, false, noBrand},
        {"signature word", cat({be32(12), text("jP  "), be32(0x0D0A870B), ftyp("jp2 ", {"jp2 "})}), -1, false,
         false, false, noSig},
        {"signature type", cat({be32(12), text("jP2 "), be32(0x0D0A870A), ftyp("jp2 ", {"jp2 "})}), -1, false,
         false, false, noSig},
        {"signature too long", cat({be32(13), text("jP  "), be32(0x0D0A870A), Bytes{0}, ftyp("jp2 ", {"jp2 "})}),
         -1, false, false, false, noSig},
        {"signature to the end", cat({be32(0), text("jP  "), be32(0x0D0A870A)}), -1, false, false, false, noSig},
        {"short stream", Bytes{0, 0, 0, 12, 'j', 'P'}, -1, false, false, false, noSig},
        {"ftyp missing", cat({signature(), box("free", {})}), -1, false, false, false, noFtyp},
        {"jpx without further box", cat({signature(), ftyp("jpx ", {"jpx "})}), -1, false, false, false, noRreq},
        {"ftyp of 2 odd bytes", cat({signature(), box("ftyp", cat({text("jp2 "), be32(0), text("jp2 "), Bytes{0, 0}}))}),
         0, false, false, false, kLead + "JP2-family data source contains a malformed file type box."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The malformed file-type box raises even when incompatibility is only to be reported.
        // Without this test the error would leave the test function uncaught.
        if (c.result != 0) {
            // The quiet open needs a source of its own: when it succeeds the source stays open,
            // and a second open() on it would raise a different error from the one expected below.
            OpenJpx j(c.file);
            EXPECT_EQ(j.open(true), c.result);
            const jpx_compatibility compat = j.jpx.access_compatibility();
            // The compatibility handle is empty unless the open succeeded, and its three questions
            // are still answered, with false, on an empty handle.
            EXPECT_EQ(compat.exists(), c.result == 1);
            EXPECT_EQ(compat.is_plain_jp2(), c.plain);
            EXPECT_EQ(compat.is_jp2_compatible(), c.compatible);
            EXPECT_EQ(compat.is_jpx_baseline(), c.baseline);
        }
        OpenJpx j(c.file);
        const std::string error = errorOrEmpty([&] { j.open(false); });
        EXPECT_EQ(error, c.error);
    }
    // An open source cannot be opened again until it is closed.
    OpenJpx j(cat({signature(), ftyp("jp2 ", {"jp2 "})}));
    // Only a completed open blocks the next one. The sequence is open, refused open, close, a
    // second close that reports there was nothing to close, and a new open that succeeds on the
    // same family source.
    ASSERT_EQ(j.open(), 1);
    EXPECT_EQ(errorText([&] { j.open(); }), kLead + "Attempting invoke `jpx_source::open' on a JPX source object which "
                                                    "has been completely opened, but not yet closed.");
    EXPECT_TRUE(j.jpx.close());
    EXPECT_FALSE(j.jpx.close());
    EXPECT_EQ(j.open(), 1);
}

// Varies the body of the requirements box while the rest of the file stays the same. No
// code-stream is present, which does not matter here: open() gives 1 as soon as the file type and
// requirements are read, and the lack of code-streams shows up only when they are asked for.
TEST(JpxSource, ReaderRequirements)
{
    // The two texts differ only in the blanks after the full stop, two here and one in the other.
    // Which of them appears depends on the field that was cut off: the feature part gives the
    // first, the vendor part the second.
    const std::string terminated2 =
        kLead + "Malformed reader requirements (rreq) box found in JPX data source.  Box terminated unexpectedly.";
    const std::string terminated1 =
        kLead + "Malformed reader requirements (rreq) box found in JPX data source. Box terminated unexpectedly.";
    const Bytes uuid(16, 0xAB);
    // Mask length 33: the 33rd byte of each mask is skipped, so the counts
    // and features behind it are read where they are.
    Bytes mask33(33, 0);
    // Both top bits are set in the first byte. The same mask serves as each of the box's two masks
    // and as the mask of feature 5, so that one feature covers both bits.
    mask33[0] = 0xC0;
    struct Case {
        const char* name;
        Bytes body;
        std::string error;
        int features;
        bool fully_understood;
    };
    // In the first case bit 0x80 hangs on feature 1 and bit 0x40 on feature 16 alone, and the file
    // is not fully understood; with bit 0x80 alone it is. The cut-off cases end at different
    // fields: before the feature count, after the first of three promised features, and 8 bytes
    // into a 16-byte vendor identifier. The last case is complete but has one byte left over,
    // which is an error as well.
    const Case cases[] = {
        {"features 1 and 16", cat({Bytes{1, 0xC0, 0xC0}, be16(2), be16(1), Bytes{0x80}, be16(16), Bytes{0x40}, be16(0)}),
         "", 2, false},
        {"feature 1 covers the mask", cat({Bytes{1, 0x80, 0x80}, be16(1), be16(1), Bytes{0x80}, be16(0)}), "", 1, true},
        {"mask of 33 bytes", cat({Bytes{33}, mask33, mask33, be16(1), be16(5), mask33, be16(0)}), "", 1, true},
        {"no feature count", Bytes{1, 0, 0}, terminated2, 0, false},
        {"no vendor count", cat({Bytes{1, 0, 0}, be16(3), be16(1)}), terminated2, 0, false},
        {"short vendor uuid", cat({Bytes{1, 0, 0}, be16(0), be16(1), Bytes(8, 1)}), terminated1, 0, false},
        {"vendor feature", cat({Bytes{1, 0, 0}, be16(0), be16(1), uuid, Bytes{0}}), "", 0, true},
        {"too long", cat({Bytes{1, 0, 0}, be16(0), be16(0), Bytes{0}}),
         kLead + "Malformed reader requirements (rreq) box found in JPX data source.  Box appears to be too long.", 0,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpenJpx j(cat({signature(), ftyp("jpx ", {"jpx "}), box("rreq", c.body)}));
        const std::string error = errorOrEmpty([&] { j.open(); });
        EXPECT_EQ(error, c.error);
        // After an error there is no opened file to question, so the feature checks are for the
        // well-formed boxes only.
        if (!c.error.empty())
            continue;
        const jpx_compatibility compat = j.jpx.access_compatibility();
        EXPECT_TRUE(compat.has_reader_requirements());
        std::uint16_t feature = 0;
        bool supported = false;
        int n = 0;
        // Features are fetched by index until the first index that has none, so the final index is
        // their number. Both output arguments are overwritten on the way and are not looked at.
        while (compat.get_standard_feature(n, feature, supported))
            ++n;
        EXPECT_EQ(n, c.features);
        EXPECT_EQ(compat.test_fully_understand(), c.fully_understood);
    }
    // Opens the 33-byte mask file once more to look a feature up by its number. Finding 5 shows
    // that the field was read from the right place behind the long masks; 16 is not listed and is
    // not found.
    OpenJpx j(cat({signature(), ftyp("jpx ", {"jpx "}),
                   box("rreq", cat({Bytes{33}, mask33, mask33, be16(1), be16(5), mask33, be16(0)}))}));
    ASSERT_EQ(j.open(), 1);
    EXPECT_TRUE(j.jpx.access_compatibility().check_standard_feature(5));
    EXPECT_FALSE(j.jpx.access_compatibility().check_standard_feature(16));
}

// ---------------------------------------------------------------------------
// Top-level parsing

TEST(JpxSource, TopLevelBoxRules)
{
    // Twenty zero bytes are not a code-stream. They will do here because counting code-streams and
    // looking up header boxes do not look inside the box.
    const Bytes fake = box("jp2c", Bytes(20, 0));
    const Bytes head = jpxHead({ihdr(8, 8), colrEnum(17)});
    struct Case {
        const char* name;
        Bytes file;
        std::string error;
    };
    // Each file breaks one rule on how often or in which order top-level boxes may come. The rules
    // on order are: a stream box before the first j2cx and none after it, a layer header before
    // the first jclx and none after it. The info box of the jclx case is spelled out as five
    // words: one repetition, one code-stream, one layer, no tracks, no frames. The last case is
    // accepted and has to count its single code-stream.
    const Case cases[] = {
        {"second jp2h", cat({head, box("jp2h", ihdr(8, 8)), fake}),
         kLead + "JP2-family data source contains more than one top-level JP2 header (jp2h) box."},
        {"second dtbl", cat({head, box("dtbl", be16(0)), box("dtbl", be16(0)), fake}),
         kLead + "JP2-family data source appears to contain more than one data reference (dtbl) box.  At most one "
                 "should be found in the file."},
        {"no code-streams", cat({head, box("free", {})}),
         kLead + "JPX data source appears to contain no codestreams at all."},
        {"j2cx first", cat({head, box("j2cx", {}), fake}),
         kLead + "At least one top-level Contiguous Codestream box or Fragment Table box must precede any Multiple "
                 "Codestream box in a legal JPX file."},
        {"jp2c after j2cx", cat({head, fake, box("j2cx", box("j2ci", cat({be32(0), be32(0)}))), fake}),
         kLead + "Top-level Contiguous Codestream boxes and Fragment Table boxes must all precede any Multiple "
                 "Codestream boxes in a JPX file."},
        {"jclx before any layer", cat({head, box("jpch", {}), box("jclx", {}), fake}),
         kLead + "At least one top-level Compositing Layer box must precede any Compositing Layer Extensions box in a "
                 "legal JPX file."},
        {"jplh after jclx",
         cat({head, box("jpch", {}), box("jplh", {}), box("comp", {}),
              box("jclx", cat({box("jlxi", cat({be32(1), be32(1), be32(1), be32(0), be32(0)})), box("jpch", {}),
                               box("jplh", {})})),
              box("jplh", {}), fake}),
         kLead + "Top-level Compositing Layer Header boxes must all precede any Compositing Layer Extensions boxes in a "
                 "JPX file."},
        {"two comp boxes only warn", cat({head, box("comp", {}), box("comp", {}), fake}), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The count makes the reader go through the top level, so an error that open() does not
        // raise comes up in the callback. For the faulty files the two checks behind it are then
        // not reached.
        EXPECT_EQ(withJpx(c.file,
                          [](jpx_source& jpx) {
                              int n = 0;
                              EXPECT_TRUE(jpx.count_codestreams(n));
                              EXPECT_EQ(n, 1);
                          }),
                  c.error);
    }
}

// Looks at where a code-stream gets its image header, palette and mapping from: its own header box
// first and the JP2 header for what is lacking there. The contents of the code-streams play no
// part, so the dimensions can be freely made up.
TEST(JpxSource, CodestreamHeadersAndJp2Defaults)
{
    const Bytes fake = box("jp2c", Bytes(20, 0));
    // Two entries in one column of 8 bits, with the values 10 and 20. The mapping below sends
    // component 0 through column 0 of it.
    const Bytes pclr = box("pclr", cat({be16(2), Bytes{1, 7}, Bytes{10, 20}}));
    const Bytes cmap = box("cmap", cat({be16(0), Bytes{1, 0}}));
    struct Case {
        const char* name;
        Bytes file;
        std::string error;
        int height, width, components;
    };
    // The JP2 header says 8 x 9 and the code-stream header 30 x 40 with three components, so the
    // numbers show which of them was used. The fallback works box by box: in the second palette
    // case the palette comes from the code-stream header and its mapping from the JP2 header, and
    // together they are complete. In the last case there is neither header, and the error is the
    // same as for a missing ihdr.
    const Case cases[] = {
        {"own ihdr", cat({jpxHead({ihdr(8, 9), colrEnum(17)}), box("jpch", ihdr(30, 40, 3)), fake}), "", 30, 40, 3},
        {"ihdr of the JP2 header", cat({jpxHead({ihdr(8, 9), colrEnum(17)}), box("jpch", {}), fake}), "", 8, 9, 1},
        {"ihdr nowhere", cat({jpxHead({colrEnum(17)}), box("jpch", {}), fake}),
         kLead + "JPX source contains no image header box for a codestream.  The image header (ihdr) box cannot be "
                 "found in a codestream header (chdr) box, and does not exist within a default JP2 header (jp2h) "
                 "box.",
         0, 0, 0},
        {"palette without mapping", cat({jpxHead({ihdr(8, 9), colrEnum(16)}), box("jpch", pclr), fake}),
         kLead + "JPX source contains a codestream with a palette (pclr) box, but no component mapping (cmap) box.  "
                 "This illegal situation has been detected after examining both the codestream header (chdr) box, "
                 "if any, for that codestream, and the default JP2 header (jp2h) box, if any.",
         0, 0, 0},
        {"palette here, mapping in the JP2 header", cat({jpxHead({ihdr(8, 9), colrEnum(17), cmap}), box("jpch", pclr),
                                                         fake}),
         "", 8, 9, 1},
        {"no JP2 header", cat({signature(), ftyp("jpx ", {"jpx "}), rreqEmpty(), fake}),
         kLead + "JPX source contains no image header box for a codestream.  The image header (ihdr) box cannot be "
                 "found in a codestream header (chdr) box, and does not exist within a default JP2 header (jp2h) "
                 "box.",
         0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(withJpx(c.file,
                          [&](jpx_source& jpx) {
                              jpx_codestream_source cs = jpx.access_codestream(0);
                              ASSERT_TRUE(cs.exists());
                              // In a size, y is the height and x the width, and coordinate pairs
                              // are built in the same order, height first.
                              const jp2_dimensions d = cs.access_dimensions();
                              EXPECT_EQ(d.get_size().y, c.height);
                              EXPECT_EQ(d.get_size().x, c.width);
                              EXPECT_EQ(d.get_num_components(), c.components);
                          }),
                  c.error);
    }
}

// The fixture has a picture of 101 x 100 and one of 50 x 50 under a single JP2 header. The header
// therefore tells the truth about one size only, which lets the test tell header dimensions from
// those in the code-stream itself.
TEST(JpxSource, ThreeContiguousCodestreamsOfOneJp2Header)
{
    TempDir dir;
    const std::string s = greyStream(dir, 101, 100, "s");
    const std::string x = greyStream(dir, 50, 50, "x");
    const std::string path = makeFixture(dir, "jpx-three-jp2c", s, x);
    // Taking the bodies from the walker gives expected bytes that do not depend on the reader. The
    // comparison with the small picture's file then makes sure that the walker cut them at the
    // right places.
    const std::vector<Bytes> bodies = jp2cBodies(path);
    ASSERT_EQ(bodies.size(), 3u);
    EXPECT_EQ(bodies[1], readFile(x));

    OpenJpx j(readFile(path));
    ASSERT_EQ(j.open(), 1);
    int n = 0;
    EXPECT_TRUE(j.jpx.count_codestreams(n));
    EXPECT_EQ(n, 3);
    // The file has no layer headers of its own choosing to check here; what counts is that the JPX
    // type yields one layer per code-stream, in contrast to the JP2 type at the end of this test.
    EXPECT_TRUE(j.jpx.count_compositing_layers(n));
    EXPECT_EQ(n, 3);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        jpx_codestream_source cs = j.jpx.access_codestream(i);
        ASSERT_TRUE(cs.exists());
        EXPECT_EQ(cs.get_codestream_id(), i);
        // Every code-stream takes the JP2 header's dimensions.
        EXPECT_EQ(cs.access_dimensions().get_size().x, 101);
        orr_compressed_source* stream = cs.open_stream();
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(readStream(stream), bodies[static_cast<std::size_t>(i)]);
        // The record's own box is in use until it is closed.
        EXPECT_NE(errorText([&] { cs.open_stream(); }).find("a second time"), std::string::npos);
        // Closing gives the code-stream's box back. Otherwise the later open of code-stream 1
        // would raise the "a second time" error checked just above.
        stream->close();
        jpx_layer_source layer = j.jpx.access_layer(i);
        ASSERT_TRUE(layer.exists());
        EXPECT_EQ(layer.get_codestream_id(0), i);
        EXPECT_EQ(layer.access_colour(0).get_space(), 17);
    }
    // With the code-stream's own main header, the second code-stream's
    // dimensions become its true size, also while the stream is open.
    orr_compressed_source* open = j.jpx.access_codestream(1).open_stream();
    ASSERT_NE(open, nullptr);
    // The argument true asks for the sizes in the main header of the code-stream. The result goes
    // from the 101 of the JP2 header, seen in the loop, to the real 50 x 50, and it is still
    // readable after the stream is closed.
    const jp2_dimensions d = j.jpx.access_codestream(1).access_dimensions(true);
    open->close();
    EXPECT_EQ(d.get_size().y, 50);
    EXPECT_EQ(d.get_size().x, 50);
    // A number past the last code-stream or layer gives an empty handle and no error, so callers
    // have to test exists() before they use the result.
    EXPECT_FALSE(j.jpx.access_codestream(3).exists());
    EXPECT_FALSE(j.jpx.access_layer(3).exists());

    // The same boxes under a JP2 file type: one layer, three code-streams.
    Bytes plain = readFile(path);
    // The replacement must be as long as the box it overwrites, or every later box would move.
    // That is why the brand is listed twice: two entries make 24 bytes, the length checked on the
    // next line.
    const Bytes jp2Ftyp = ftyp("jp2 ", {"jp2 ", "jp2 "});
    ASSERT_EQ(jp2Ftyp.size(), 24u);
    // Offset 12 is the end of the signature box. The file-type box is exchanged there and the rest
    // of the file stays byte for byte the same.
    std::copy(jp2Ftyp.begin(), jp2Ftyp.end(), plain.begin() + 12);
    OpenJpx p(plain);
    ASSERT_EQ(p.open(), 1);
    EXPECT_TRUE(p.jpx.count_codestreams(n));
    EXPECT_EQ(n, 3);
    // The code-stream count does not change with the file type but the layer count does: a plain
    // JP2 file has a single layer however many code-streams follow.
    EXPECT_TRUE(p.jpx.count_compositing_layers(n));
    EXPECT_EQ(n, 1);
    EXPECT_TRUE(p.jpx.access_layer(0).exists());
    EXPECT_FALSE(p.jpx.access_layer(1).exists());
}

// ---------------------------------------------------------------------------
// Compositing layers

TEST(JpxLayers, RegistrationColoursAndSize)
{
    TempDir dir;
    const std::string s = greyStream(dir, 101, 100, "s");
    const std::string x = greyStream(dir, 50, 50, "x");
    const std::string path = makeFixture(dir, "jpx-creg", s, x);
    OpenJpx j(readFile(path));
    ASSERT_EQ(j.open(), 1);

    // The size is half of the 100 x 101 of code-stream 0, rounded up: 50 by 51, height first. The
    // JP2 header supplies two colour descriptions, with precedence 0 and 1, and index 2 is past
    // the end.
    jpx_layer_source l0 = j.jpx.access_layer(0);
    ASSERT_TRUE(l0.exists());
    EXPECT_EQ(l0.get_layer_size(), orr_coords(50, 51));
    EXPECT_EQ(l0.access_colour(0).get_precedence(), 0);
    EXPECT_EQ(l0.access_colour(1).get_precedence(), 1);
    EXPECT_FALSE(l0.access_colour(2).exists());
    int comp = -1, lut = -1, stream = -1;
    ASSERT_TRUE(l0.access_channels().get_colour_mapping(0, comp, lut, stream));
    EXPECT_EQ(stream, 0);

    // The layer covers what its code-streams have in common. Of 200 x 202 and 201 x 201 that is
    // 200 x 201, and divided by the density 2 and rounded up it is 100 x 101, the size expected
    // below. Taking the larger extents instead would give a height of 101.
    jpx_layer_source l1 = j.jpx.access_layer(1);
    ASSERT_TRUE(l1.exists());
    // Code-stream 0 (100 x 101) at twice the density, code-stream 1 (50 x 50)
    // at four times plus one: 200 x 202 and 201 x 201 on a grid of density 2.
    EXPECT_EQ(l1.get_layer_size(), orr_coords(100, 101));
    orr_coords align, sampling, denominator;
    // The result is the number of the code-stream at this index of the registration, and -1 once
    // the index is past the last one. The outputs are in units of the grid: an offset of 1 and a
    // sampling of 4 over a density of 2.
    EXPECT_EQ(l1.get_codestream_registration(1, align, sampling, denominator), 1);
    EXPECT_EQ(align, orr_coords(1, 1));
    EXPECT_EQ(sampling, orr_coords(4, 4));
    EXPECT_EQ(denominator, orr_coords(2, 2));
    EXPECT_EQ(l1.get_codestream_registration(2, align, sampling, denominator), -1);
    // Its colour comes from its colour group, not from the JP2 header.
    EXPECT_EQ(l1.access_colour(0).get_precedence(), 2);
    EXPECT_FALSE(l1.access_colour(1).exists());
    // The same facts are available from the source by layer number, without going through a layer
    // handle.
    EXPECT_EQ(j.jpx.get_num_layer_codestreams(1), 2);
    EXPECT_EQ(j.jpx.get_layer_codestream_id(1, 1), 1);
    EXPECT_FALSE(j.jpx.access_layer(2).exists());
}

// The faults here belong to a layer, and access_layer(0) is the call that has to bring them up.
// The code-stream contents do not matter for that.
TEST(JpxLayers, RegistrationAndDefaultErrors)
{
    const Bytes fake = box("jp2c", Bytes(20, 0));
    const Bytes head = jpxHead({ihdr(100, 101), colrEnum(17)});
    const std::string malformed = kLead + "Malformed Codestream Registration (creg) box found in JPX data source.  ";
    struct Case {
        const char* name;
        Bytes file;
        std::string error;
    };
    // Entries are number, two resolutions, two offsets. In the first case code-stream 7 does not
    // exist either, but the zero resolution is what gets reported. An offset equal to the density,
    // 2 of 2, is already too large. Seven bytes after the densities are not a multiple of six. The
    // case without colour has an ihdr in its code-stream header, so that the missing JP2 header is
    // felt only by the layer. In the last case a height of 2^31 - 1 at resolution 2 and density 1
    // would come to nearly 2^32.
    const Case cases[] = {
        {"XR = 0", cat({head, box("jplh", creg(2, 2, {{7, 0, 1, 0, 0}})), fake, fake}),
         malformed + "Illegal (zero-valued) resolution parameters found for codestream 7."},
        {"XO = XS", cat({head, box("jplh", creg(2, 2, {{0, 1, 1, 2, 0}})), fake}),
         malformed + "Alignment offsets must be strictly less than the denominator (point density) parameters, as "
                     "explained in the JPX standard (accounting for corrigenda)."},
        {"XS = 0", cat({head, box("jplh", creg(0, 2, {{0, 1, 1, 0, 0}})), fake}),
         malformed + "Insufficient or illegal fields encountered."},
        {"4 + 7 bytes", cat({head, box("jplh", box("creg", cat({be16(1), be16(1), Bytes(7, 1)}))), fake}),
         malformed + "Box size does not seem to be equal to 4+6k where k must be the number of referenced "
                     "codestreams."},
        {"two creg", cat({head, box("jplh", cat({creg(1, 1, {{0, 1, 1, 0, 0}}), creg(1, 1, {{0, 1, 1, 0, 0}})})),
                          fake}),
         kLead + "JPX data source appears to contain multiple JPX Codestream Registration (creg) boxes within the "
                 "same compositing layer header (jplh) box."},
        {"missing code-stream", cat({head, box("jplh", creg(1, 1, {{5, 1, 1, 0, 0}})), fake}),
         kLead + "Encountered a JPX compositing layer box which utilizes a non-existent codestream!"},
        {"no colour anywhere", cat({signature(), ftyp("jpx ", {"jpx "}), rreqEmpty(), box("jpch", ihdr(8, 8)),
                                    box("jplh", {}), fake}),
         kLead + "Expected a JP2 Header box to complete the descriptive metadata (e.g., colour, channel bindings, "
                 "etc.) for a compositing layer that does not have all this information.  The file appears to be "
                 "invalid."},
        {"registration of 2^31 samples", cat({jpxHead({ihdr(0x7FFFFFFF, 8), colrEnum(17)}),
                                              box("jplh", creg(1, 1, {{0, 2, 2, 0, 0}})), fake}),
         kLead + "JPX compositing layer is too large: its codestream registration gives a height or width of 2^31 or "
                 "more."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(withJpx(c.file, [](jpx_source& jpx) { EXPECT_TRUE(jpx.access_layer(0).exists()); }), c.error);
    }
}

// ---------------------------------------------------------------------------
// Stream boxes, fragment lists and fragment files

TEST(JpxFragments, ListsMergeContiguousFragments)
{
    // Needs no file: the list only holds triples of URL index, offset and length. Index 0 stands
    // for the file itself, higher ones for other files.
    jpx_fragment_list list;
    list.add_fragment(0, 100, 50);
    list.add_fragment(0, 150, 25); // continues the first
    EXPECT_EQ(list.count_fragments(), 1);
    EXPECT_EQ(list.get_total_length(), 75);
    list.add_fragment(0, 200, 10); // a gap
    list.add_fragment(1, 210, 10); // another file
    list.add_fragment(1, 220, 5);  // continues it
    EXPECT_EQ(list.count_fragments(), 3);
    EXPECT_EQ(list.get_total_length(), 100);
    int url = -1;
    std::int64_t offset = -1, length = -1, into = -1;
    // After the five additions the list holds 75 bytes from offset 100, 10 from offset 200 and, in
    // the other file, 15 from offset 210. The fragment at 210 was not joined to the one ending
    // there, because the file differs.
    ASSERT_TRUE(list.get_fragment(2, url, offset, length));
    EXPECT_EQ(url, 1);
    EXPECT_EQ(offset, 210);
    EXPECT_EQ(length, 15);
    // Positions count through the joined contents: the first fragment covers 0 to 74 and the
    // second 75 to 84, so position 80 lies 5 bytes into fragment 1. The total length, 100, is
    // itself already outside, and so is a negative position.
    EXPECT_EQ(list.locate_fragment(80, into), 1);
    EXPECT_EQ(into, 5);
    EXPECT_EQ(list.locate_fragment(100, into), -1);
    EXPECT_EQ(list.locate_fragment(-1, into), -1);
    EXPECT_TRUE(list.any_local_fragments());

    // An index that the inline form cannot hold starts a list of nodes.
    jpx_fragment_list high;
    high.add_fragment(65535, 0, 4);
    EXPECT_EQ(high.get_kind(), JPX_FRAGMENT_CHAIN);
    EXPECT_FALSE(high.any_local_fragments());
    // The index has to fit 16 bits. 65535 is accepted above and 65536 is the first one refused.
    EXPECT_EQ(errorText([&] { high.add_fragment(65536, 0, 1); }),
              kLead + "The URL index passed to `jpx_fragment_list::add_fragment' must lie in the range 0 to 65535.");
    // Only the fact that an error is raised is checked for a negative index, not its wording.
    EXPECT_NE(errorText([&] { high.add_fragment(-1, 0, 1); }), "<no error>");
}

// The index is a tree with 64 entries to a node, and its root shift tells how many slots one root
// entry spans: shift 0 covers slots 0 to 63, shift 6 up to 4095, shift 12 up to 2^18 - 1. Slots 64
// and 4096 are the first that do not fit and so add a level each.
TEST(JpxFragments, StreamBoxIndexGrowsByLevelsOf64)
{
    jpx_stream_box_index index;
    index.record_slot(0).set_placeholder(JPX_JP2C_PLACEHOLDER, 10);
    EXPECT_EQ(index.root_shift(), 0);
    index.record_slot(64).set_placeholder(JPX_JP2C_PLACEHOLDER, 20);
    EXPECT_EQ(index.root_shift(), 6);
    EXPECT_EQ(index.root_child_base(0), 0);
    EXPECT_EQ(index.root_child_base(1), 64);
    index.record_slot(4096).set_placeholder(JPX_JP2C_PLACEHOLDER, 30);
    EXPECT_EQ(index.root_shift(), 12);
    // The lookups come after both growth steps, so they also show that older records stay
    // reachable when a new root is put above them.
    ASSERT_NE(index.find(64), nullptr);
    EXPECT_EQ(index.find(64)->get_position(), 20);
    EXPECT_EQ(index.find(4096)->get_position(), 30);
    EXPECT_EQ(index.find(0)->get_position(), 10);
    // Slot 1 is within the range covered but was never recorded, while 2^20 is beyond the 2^18
    // slots of this tree. Both lookups give null, and neither one makes a record.
    EXPECT_EQ(index.find(1), nullptr);
    EXPECT_EQ(index.find(1 << 20), nullptr);
    // A slot in use is never replaced.
    EXPECT_EQ(errorText([&] { index.record_slot(64); }),
              kLead + "JPX data source contains more than one stream box (jp2c or ftbl) for the same codestream.");
}

TEST(JpxFragments, FragmentTablesReadAsTheWholeCodestream)
{
    TempDir dir;
    const std::string s = greyStream(dir, 101, 100, "s");
    const Bytes whole = readFile(s);
    struct Case {
        const char* recipe;
        int fragments;
    };
    // In the first recipe the listed fragments adjoin and are merged into one; in the second a gap
    // keeps them apart. The contents have to read the same in both.
    for (const Case c : {Case{"ftbl-contiguous", 1}, Case{"ftbl-gap", 2}}) {
        SCOPED_TRACE(c.recipe);
        OpenJpx j(readFile(makeFixture(dir, c.recipe, s)));
        ASSERT_EQ(j.open(), 1);
        jpx_codestream_source cs = j.jpx.access_codestream(0);
        ASSERT_TRUE(cs.exists());
        ASSERT_NE(cs.access_fragment_list(), nullptr);
        EXPECT_EQ(cs.access_fragment_list()->count_fragments(), c.fragments);
        jpx_input_box box;
        // The stream is opened into the caller's own box, and that box is what comes back. It
        // allows the box functions, such as seeking, to be used on the joined fragments.
        ASSERT_EQ(cs.open_stream(&box), &box);
        EXPECT_EQ(readStream(&box), whole);
        // Seeks stay within the contents.
        EXPECT_TRUE(box.seek(-5));
        EXPECT_EQ(box.get_pos(), 0);
        // A target beyond the end is cut to the length of the contents and the call still
        // succeeds. The 2^20 used here is assumed to be larger than the small coded picture.
        EXPECT_TRUE(box.seek(1 << 20));
        EXPECT_EQ(box.get_pos(), static_cast<std::int64_t>(whole.size()));
        // Reads 3 bytes on either side of the middle, which checks that a seek into the joined
        // contents finds the right fragment and that reading goes on from there.
        EXPECT_TRUE(box.seek(static_cast<std::int64_t>(whole.size()) / 2 - 3));
        std::uint8_t six[6];
        ASSERT_EQ(box.read(six, 6), 6);
        EXPECT_TRUE(std::equal(six, six + 6, whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 2 - 3)));
        // Fragments are joined into one box with nothing after it, so there is no next box to move
        // on to.
        EXPECT_FALSE(box.open_next());
        // The box must be closed before the code-stream is opened a second time below; its record
        // is in use until then.
        box.close();
        // The code-stream machinery reads its main header through the box.
        ASSERT_NE(cs.open_stream(&box), nullptr);
        orr_codestream codestream;
        EXPECT_EQ(errorOrEmpty([&] { codestream.create(&box); }), "");
        int width = 0;
        ASSERT_TRUE(codestream.exists());
        // The size attribute holds the height at index 0 and the width at index 1. The 101 can
        // only have come from the main header read through the fragments.
        EXPECT_TRUE(codestream.access_siz()->get_int(Ssize, 0, 1, width));
        EXPECT_EQ(width, 101);
        // The code-stream machinery reads from the box, so it is destroyed while the box still
        // exists. The box itself goes at the end of this pass.
        codestream.destroy();
    }
}

// The fixture keeps the first half of a code-stream in the JPX file and refers to a second file
// for the rest. A reference that is not followed raises no error: the stream just ends after the
// first half. The length read is thus what tells an opened file from a refused one.
TEST(JpxFragments, FragmentsInOtherFilesOpenOnlyInsideTheImageFolder)
{
    TempDir dir;
    const std::string s = greyStream(dir, 101, 100, "s");
    const Bytes whole = readFile(s);
    const std::size_t half = whole.size() / 2;
    const fs::path images = fs::path(dir.path()) / "images";
    const fs::path elsewhere = fs::path(dir.path()) / "elsewhere";
    fs::create_directories(images);
    fs::create_directories(elsewhere);
    struct Case {
        const char* name;
        std::string url;
        bool whole_stream;
    };
    // This file lies outside the image's folder and is a real copy of the second half. A refusal
    // therefore comes from its place and not from a missing file.
    const std::string outside = (elsewhere / "part-b.j2c").string();
    // The three accepted forms all name a file beside the image: a bare name, a file URL that
    // starts with a dot, and a dot with a backslash as separator. The refused ones lead out of the
    // folder by an absolute path, a parent step or a link, or use a scheme other than file.
    const Case cases[] = {
        {"relative", "part-b.j2c", true},
        {"dot slash file URL", "file:///./part-b.j2c", true},
        {"dot backslash", ".\\part-b.j2c", true},
        {"absolute file URL", "file://" + outside, false},
        {"absolute path", outside, false},
        {"parent folder", "../elsewhere/part-b.j2c", false},
        {"symbolic link out of the folder", "link-out.j2c", false},
        {"other scheme", "http://example.org/part-b.j2c", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string urlFile = dir.path() + "/url.txt";
        writeFile(urlFile, text(c.url));
        const std::string made = makeFixture(dir, "ftbl-url", s, urlFile);
        const fs::path path = images / "image.jpx";
        // The JPX file gets a folder of its own, since the folder of the image is what decides
        // which references may be opened. The second half, which the script leaves next to the
        // fixture, is moved after it.
        fs::rename(made, path);
        fs::rename(fs::path(dir.path()) / "part-b.j2c", images / "part-b.j2c");
        // Made afresh in each pass, as the script writes the second half again each time.
        // Overwriting is needed from the second pass on.
        fs::copy_file(images / "part-b.j2c", outside, fs::copy_options::overwrite_existing);
        // A link cannot be created where one exists, so the one from the previous pass is removed
        // first. In the first pass there is nothing to remove, and fs::remove then just returns
        // false.
        fs::remove(images / "link-out.j2c");
        fs::create_symlink(outside, images / "link-out.j2c");

        jp2_family_src family;
        // Opening by path is what gives the source a folder to look in. The in-memory sources at
        // the end of this test have none until a path is set.
        family.open(path.c_str());
        jpx_source jpx;
        ASSERT_EQ(jpx.open(&family, true), 1);
        jpx_codestream_source cs = jpx.access_codestream(0);
        ASSERT_TRUE(cs.exists());
        orr_compressed_source* stream = cs.open_stream();
        ASSERT_NE(stream, nullptr);
        const Bytes got = readStream(stream);
        if (c.whole_stream)
            EXPECT_EQ(got, whole);
        else
            EXPECT_EQ(got, Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(half)));
        stream->close();
    }
    // A source that names no file reaches no other file.
    const std::string urlFile = dir.path() + "/url.txt";
    writeFile(urlFile, text("part-b.j2c"));
    // The script puts the second half next to this fixture as well, so the file exists and its
    // name is one of the accepted forms. What is lacking is only the path of the image, and the
    // stream ends after the first half.
    OpenJpx j(readFile(makeFixture(dir, "ftbl-url", s, urlFile)));
    ASSERT_EQ(j.open(), 1);
    EXPECT_EQ(readStream(j.jpx.access_codestream(0).open_stream()).size(), half);
    // Told its path, it does.
    OpenJpx k(readFile(makeFixture(dir, "ftbl-url", s, urlFile)));
    // The path has to be set before the fragment is read. It names the fixture as the script left
    // it, so that the second half is found in the same folder although the JPX bytes still come
    // from memory.
    k.family.src.set_file_path((dir.path() + "/ftbl-url.jpx").c_str());
    ASSERT_EQ(k.open(), 1);
    EXPECT_EQ(readStream(k.jpx.access_codestream(0).open_stream()), whole);
}

// Calls the opening function directly, with references of many kinds, and looks only at whether a
// file comes back. The setup makes real files for the refused local targets where it can, so that
// their refusal is not due to something missing.
TEST(JpxFragments, RefusedReferences)
{
    TempDir dir;
    const fs::path folder = fs::path(dir.path()) / "img";
    fs::create_directories(folder / "sub");
    const fs::path image = folder / "image.jpx";
    // The image holds a single byte. Only its path is passed on, to name the folder, so its
    // contents do not matter.
    writeFile(image.string(), {1});
    writeFile((folder / "a.j2c").string(), {1});
    writeFile((folder / "sub" / "b.j2c").string(), {1});
    writeFile((fs::path(dir.path()) / "outside.j2c").string(), {1});
    // One link leads to a file in the same folder and the other out of it. The first opens and the
    // second does not, so it is the target of a link that decides and not the fact that it is a
    // link.
    fs::create_symlink(folder / "a.j2c", folder / "link-in");
    fs::create_symlink(fs::path(dir.path()) / "outside.j2c", folder / "link-out");
    // A link to a device, which is outside the folder and not a regular file on top of that.
    fs::create_symlink("/dev/zero", folder / "zero");
    // Opening a FIFO for reading normally waits until something opens it for writing. Nothing does
    // so here, hence a null result also shows that the call did not wait.
    ASSERT_EQ(mkfifo((folder / "fifo").c_str(), 0600), 0);
    struct Case {
        std::string reference;
        bool opens;
    };
    // The first five open, among them one with backslashes as separators and a link that stays
    // inside. Absolute paths and parent steps are refused even where they lead back to a.j2c, as
    // "../img/a.j2c" and "sub/../a.j2c" do. Drive letters, host shares, device names, schemes and
    // a colon after the name are refused in the same way, also on systems where these have no
    // special meaning. A folder, an empty name and a missing file give null too.
    const Case cases[] = {
        {"a.j2c", true},
        {"./a.j2c", true},
        {"sub/b.j2c", true},
        {".\\sub\\b.j2c", true},
        {"link-in", true},
        {"", false},
        {(folder / "a.j2c").string(), false},
        {"/etc/passwd", false},
        {"C:/img/a.j2c", false},
        {"C:a.j2c", false},
        {"\\\\host\\share\\a.j2c", false},
        {"//host/share/a.j2c", false},
        {"\\\\?\\C:\\img\\a.j2c", false},
        {"\\\\.\\pipe\\x", false},
        {"../img/a.j2c", false},
        {"sub/../a.j2c", false},
        {"..\\outside.j2c", false},
        {"link-out", false},
        {"zero", false},
        {"fifo", false},
        {"sub", false},
        {"missing.j2c", false},
        {"CON", false},
        {"sub/nul.txt", false},
        {"COM1", false},
        {"http://host/a.j2c", false},
        {"a.j2c:stream", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reference);
        std::FILE* fp = ord_open_fragment_file(image.c_str(), c.reference.c_str());
        // The file handle belongs to the caller, who has to close it when it is not null.
        EXPECT_EQ(fp != nullptr, c.opens);
        if (fp != nullptr)
            std::fclose(fp);
    }
    // Without an image path there is no folder to look in, so even a good name gives null.
    EXPECT_EQ(ord_open_fragment_file(nullptr, "a.j2c"), nullptr);
}

// ---------------------------------------------------------------------------
// Files written by other programs

TEST(JpxSource, Jp2FilesWrittenByOpenJpegAndGdal)
{
    // Files from encoders that know nothing of this reader guard against builder and reader
    // sharing the same mistake. The expected sizes and band counts are taken from gdalinfo for the
    // same reason.
    TempDir dir;
    struct Case {
        const char* kind;
        int space;
        // Colour channels without opacity: a picture with four bands can thus have three colours
        // and an opacity channel.
        int colours;
        bool opacity;
    };
    std::vector<std::pair<std::string, Case>> files;
    for (const Case c : {Case{"grey", 17, 1, false}, Case{"rgb", 16, 3, false}, Case{"rgba", 16, 3, true},
                         Case{"grey-alpha", 17, 1, true}})
        files.emplace_back(opjImage(dir, c.kind, std::string(c.kind) + ".jp2"), c);
    const std::string tif = dir.path() + "/rgb.tif";
    // Makes a colour gradient as a PNG, turns it into a TIFF and lets GDAL's OpenJPEG driver write
    // the JP2 from that. The steps are joined by &&, so a failure in one of them gives a status
    // other than 0 and stops the test here.
    ASSERT_EQ(run("convert -size 40x30 gradient:red-blue -depth 8 'PNG24:" + dir.path() + "/g.png' && "
                  "gdal_translate -q -of GTiff '" + dir.path() + "/g.png' '" + tif + "' && " +
                  "gdal_translate -q -of JP2OpenJPEG '" + tif + "' '" + dir.path() + "/gdal.jp2'"),
              0);
    files.emplace_back(dir.path() + "/gdal.jp2", Case{"gdal", 16, 3, false});

    for (const auto& [path, c] : files) {
        SCOPED_TRACE(path);
        const std::vector<Bytes> bodies = jp2cBodies(path);
        ASSERT_EQ(bodies.size(), 1u);
        // gdalinfo tells the size and band count independently.
        const std::string info = capture("gdalinfo '" + path + "'");
        int width = 0, height = 0;
        const std::size_t at = info.find("Size is ");
        // The position must be known to be valid before it is added to the text pointer in the
        // sscanf call.
        ASSERT_NE(at, std::string::npos);
        std::sscanf(info.c_str() + at, "Size is %d, %d", &width, &height);
        int bands = 0;
        // The line break in the search text restricts it to headings at the start of a line.
        // Stepping one past each match keeps the search from finding the same heading again.
        for (std::size_t p = 0; (p = info.find("\nBand ", p)) != std::string::npos; ++p)
            ++bands;

        jp2_family_src family;
        family.open(path.c_str());
        jpx_source jpx;
        ASSERT_EQ(jpx.open(&family, true), 1);
        EXPECT_TRUE(jpx.access_compatibility().is_plain_jp2());
        int n = 0;
        EXPECT_TRUE(jpx.count_codestreams(n));
        EXPECT_EQ(n, 1);
        jpx_codestream_source cs = jpx.access_codestream(0);
        ASSERT_TRUE(cs.exists());
        // Components are compared with bands including opacity, unlike the colour count further
        // down: rgba has 4 components but 3 colours.
        EXPECT_EQ(cs.access_dimensions().get_num_components(), bands);
        orr_compressed_source* stream = cs.open_stream();
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(readStream(stream), bodies[0]);
        stream->close();
        jpx_layer_source layer = jpx.access_layer(0);
        ASSERT_TRUE(layer.exists());
        // gdalinfo prints the width first, while the coordinates take the height first, hence the
        // changed order.
        EXPECT_EQ(layer.get_layer_size(), orr_coords(height, width));
        EXPECT_EQ(layer.access_colour(0).get_space(), c.space);
        jp2_channels channels = layer.access_channels();
        EXPECT_EQ(channels.get_num_colours(), c.colours);
        EXPECT_EQ(channels.has_opacity(), c.opacity);
    }
}

// ---------------------------------------------------------------------------
// Multiple Codestream boxes, containers and compositions

namespace {

// Arguments in the order of the box: repetitions, code-streams and layers per repetition, tracks,
// frames per track and the start time of the first frame. A repetition count of 0 stands for an
// indefinite number.
Bytes jlxi(std::uint32_t m, std::uint32_t c, std::uint32_t l, std::uint32_t t = 0, std::uint32_t f = 0,
           std::uint32_t start = 0)
{
    Bytes body = cat({be32(m), be32(c), be32(l), be32(t), be32(f)});
    // The start time is written only when there are tracks. The body is 20 bytes without it and 24
    // with it, so a start passed together with zero tracks is dropped.
    return box("jlxi", t != 0 ? cat({body, be32(start)}) : body);
}

// The first word is the number of code-streams inside the box, where 0 leaves it open and makes
// the reader scan the sub-boxes. The second is the length in bytes of each group of sub-boxes, 0
// meaning that there are no groups to jump to.
Bytes j2ci(std::uint32_t ncs, std::uint32_t ltbl = 0)
{
    return box("j2ci", cat({be32(ncs), be32(ltbl)}));
}

// Height and width of the composition, then the loop byte. The byte is one less than the number of
// plays, so 0 plays once and 4 five times, while 255 means without end.
Bytes copt(std::uint32_t h, std::uint32_t w, std::uint8_t loop)
{
    return box("copt", cat({be32(h), be32(w), Bytes{loop}}));
}

// An instruction-set box: Ityp, REPT, TICK and the instruction fields.
Bytes inst(std::uint16_t ityp, std::uint16_t rept, std::uint32_t tick, std::initializer_list<std::uint32_t> fields)
{
    // The type word says which fields each instruction has, and the caller must supply them to
    // match. With 1 | 4 | 64 an instruction takes five words: two for the offset, x first, then
    // life, next and rotation; bit 2 would add width and height after the offset. The number of
    // instructions is not written anywhere; it follows from the length of the box.
    Bytes body = cat({be16(ityp), be16(rept), be32(tick)});
    for (std::uint32_t f : fields)
        body = cat({body, be32(f)});
    return box("inst", body);
}

// Takes a vector, so that a test can build the list of parts in a loop before it joins them.
Bytes concat(const std::vector<Bytes>& parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The bodies of every "jp2c" box at any depth, in file order, as the fixture
// script's independent walker finds them.
std::vector<Bytes> allJp2cBodies(const std::string& path)
{
    // Unlike jp2cBodies this takes boxes at all depths, and it needs an explicit length in each of
    // them: a box running to the end of the file, with length 0, would not fit the sum below.
    const Bytes file = readFile(path);
    std::vector<Bytes> out;
    for (const WalkedBox& b : walked(scriptWalk(path)))
        if (b.type == "jp2c")
            out.emplace_back(file.begin() + b.offset + 8, file.begin() + b.offset + b.length);
    return out;
}

// Wraps the inner bytes in the given number of boxes, one inside the other. The code-stream count
// is left open at each level, so the reader has to go down through the boxes to find out what is
// there.
Bytes deepJ2cx(int depth, const Bytes& inner)
{
    Bytes b = box("j2cx", cat({j2ci(0), inner}));
    for (int d = 1; d < depth; ++d)
        b = box("j2cx", cat({j2ci(0), b}));
    return b;
}

// What the tests compare of a frame. Times are in ticks already multiplied by the instruction
// box's tick length.
struct FrameView {
    std::int64_t start, duration;
    int layer;
};

// Lists the frames of one composition by index and checks on the way that each handle exists and
// gives back the index it was asked for.
std::vector<FrameView> framesOf(const jpx_composition& comp)
{
    std::vector<FrameView> out;
    for (int n = 0; n < comp.count_frames(); ++n) {
        const jpx_frame f = comp.access_frame(n);
        EXPECT_TRUE(f.exists());
        EXPECT_EQ(f.get_frame_idx(), n);
        FrameView v{};
        f.get_info(v.start, v.duration);
        orr_coords sp, ss, tp, ts;
        bool t = false, vf = false, hf = false;
        // The result is the layer number of the frame's first instruction. In a frame of several
        // instructions the others are not looked at, and the geometry outputs are dropped.
        v.layer = f.get_instruction(0, sp, ss, tp, ts, t, vf, hf);
        out.push_back(v);
    }
    return out;
}

} // namespace

// Compares code-streams stored in nested and grouped boxes with the files they were made from,
// once through the walker and once through the reader. The walker's check comes first, so that a
// mistake in the fixture is not taken for one in the reader.
TEST(JpxMultipleCodestreams, MembersReadAsTheirSourceCodestreams)
{
    TempDir dir;
    const std::string s = greyStream(dir, 101, 100, "s");
    const std::string x = greyStream(dir, 50, 50, "x");
    const Bytes sb = readFile(s), xb = readFile(x);
    struct Case {
        const char* recipe;
        std::vector<Bytes> streams;
    };
    // The two pictures alternate, so a code-stream delivered under a neighbour's number shows up
    // at once. The groups-of-one recipe repeats one picture; there the numbers themselves are
    // checked by get_codestream_id().
    const Case cases[] = {
        {"j2cx-plain", {sb, xb, sb, xb}},
        {"j2cx-nested", {sb, xb, sb, xb, sb}},
        {"j2cx-groups", {sb, xb, sb, xb, sb}},
        {"j2cx-groups-of-one", {sb, sb, sb, sb}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.recipe);
        const std::string path = makeFixture(dir, c.recipe, s, x);
        // The independent walker sees the code-streams in the same order.
        EXPECT_EQ(allJp2cBodies(path), c.streams);
        const int n = static_cast<int>(c.streams.size());
        // Code-streams are asked for last first, so that grouped boxes are
        // entered at random and boxes of open count are scanned on demand.
        OpenJpx j(readFile(path));
        ASSERT_EQ(j.open(), 1);
        // Starting with the highest number makes the reader find it with nothing before it visited
        // yet. The lower ones are then fetched from boxes partly known.
        for (int i = n - 1; i >= 0; --i) {
            SCOPED_TRACE(i);
            jpx_codestream_source cs = j.jpx.access_codestream(i);
            ASSERT_TRUE(cs.exists());
            EXPECT_EQ(cs.get_codestream_id(), i);
            orr_compressed_source* stream = cs.open_stream();
            ASSERT_NE(stream, nullptr);
            EXPECT_EQ(readStream(stream), c.streams[static_cast<std::size_t>(i)]);
            stream->close();
            // Every code-stream has a layer of its own.
            jpx_layer_source layer = j.jpx.access_layer(i);
            ASSERT_TRUE(layer.exists());
            EXPECT_EQ(layer.get_layer_id(), i);
            EXPECT_EQ(layer.get_codestream_id(0), i);
            EXPECT_EQ(layer.access_colour(0).get_space(), 17);
        }
        // One past the last gives an empty handle. The counts are asked for only after that, when
        // the boxes have been searched to the end.
        EXPECT_FALSE(j.jpx.access_codestream(n).exists());
        int count = 0;
        EXPECT_TRUE(j.jpx.count_codestreams(count));
        EXPECT_EQ(count, n);
        EXPECT_TRUE(j.jpx.count_compositing_layers(count));
        EXPECT_EQ(count, n);
        // Counting first, on a fresh source, gives the same.
        OpenJpx k(readFile(path));
        ASSERT_EQ(k.open(), 1);
        EXPECT_TRUE(k.jpx.count_codestreams(count));
        EXPECT_EQ(count, n);
        EXPECT_TRUE(k.jpx.count_containers(count));
        EXPECT_EQ(count, 0); // the implicit container is not a box of the file
    }
}

// The file has one code-stream and layer at the top level and a container that repeats one of each
// three times, which makes code-streams and layers 0 to 3. Number 0 is the large picture and the
// others are the small one.
TEST(JpxContainers, RepeatedContainerWithATrack)
{
    TempDir dir;
    const std::string s = greyStream(dir, 101, 100, "s");
    const std::string x = greyStream(dir, 50, 50, "x");
    const std::string path = makeFixture(dir, "jclx-track", s, x);
    const std::vector<Bytes> bodies = allJp2cBodies(path);
    ASSERT_EQ(bodies.size(), 4u);

    OpenJpx j(readFile(path));
    ASSERT_EQ(j.open(), 1);
    int n = 0;
    EXPECT_TRUE(j.jpx.count_codestreams(n));
    EXPECT_EQ(n, 4);
    EXPECT_TRUE(j.jpx.count_compositing_layers(n));
    EXPECT_EQ(n, 4);
    EXPECT_TRUE(j.jpx.count_containers(n));
    EXPECT_EQ(n, 1);
    jpx_container_source c = j.jpx.access_container(0);
    ASSERT_TRUE(c.exists());
    EXPECT_FALSE(j.jpx.access_container(1).exists());
    int count = 0;
    EXPECT_EQ(c.get_container_id(), 0);
    // These calls return the first number that belongs to the container and put the amount per
    // repetition into the argument. Here both are 1: code-stream 1 is the first after the
    // top-level one, and a repetition adds one.
    EXPECT_EQ(c.get_base_codestreams(count), 1);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(c.get_base_layers(count), 1);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(c.count_repetitions(), 3);
    EXPECT_EQ(c.get_num_top_codestreams(), 1);
    // A number moves on by the code-streams per repetition: 1 + 2 * 1 = 3 for repetition 2.
    EXPECT_EQ(c.map_codestream_id(1, 2), 3);
    EXPECT_EQ(c.map_codestream_id(0, 2), 0); // top-level numbers stay
    // Repetitions run from 0 to 2, so 3 is the first one that does not exist. With the quiet flag
    // the result is -1, without it the same request raises an error.
    EXPECT_EQ(c.map_layer_id(1, 3, true), -1);
    EXPECT_NE(errorText([&] { c.map_layer_id(1, 3); }).find("Invalid repetition index"), std::string::npos);

    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        jpx_layer_source layer = j.jpx.access_layer(i);
        ASSERT_TRUE(layer.exists());
        EXPECT_EQ(layer.get_layer_id(), i);
        EXPECT_EQ(layer.get_codestream_id(0), i);
        jpx_codestream_source cs = j.jpx.access_codestream(i);
        ASSERT_TRUE(cs.exists());
        EXPECT_EQ(cs.get_codestream_id(), i);
        // The container's header describes every repetition's code-stream.
        EXPECT_EQ(cs.access_dimensions().get_size().x, i == 0 ? 101 : 50);
        orr_compressed_source* stream = cs.open_stream();
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(readStream(stream), bodies[static_cast<std::size_t>(i)]);
        // A second pass at the end of the contents yields nothing. It does not run on into the
        // next box or start again.
        EXPECT_EQ(readStream(stream).size(), 0u);
        stream->close();
    }
    EXPECT_EQ(bodies[3], readFile(x));
    EXPECT_FALSE(j.jpx.access_layer(4).exists());
    // Within the container a layer is named by its place in one repetition and the repetition
    // number, so index 0 exists for repetitions 0 to 2.
    EXPECT_TRUE(c.access_layer(0, 2).exists());
    EXPECT_FALSE(c.access_layer(0, 3).exists());

    // Top level: 64 x 48, looping indefinitely (255), one frame of 5 x 10
    // ticks on layer 0.
    jpx_composition top = j.jpx.access_composition();
    ASSERT_TRUE(top.exists());
    orr_coords size;
    EXPECT_EQ(top.get_global_info(size), 0);
    EXPECT_EQ(size, orr_coords(64, 48));
    const std::vector<FrameView> first = framesOf(top);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].duration, 50);
    EXPECT_EQ(first[0].layer, 0);
    // The track: REPT 2 over one instruction of 10 x 100 ticks, one frame per
    // repetition of the container, on layers 1, 2 and 3, after the top-level
    // animation.
    EXPECT_EQ(c.count_tracks(), 1);
    // Returns the first layer of the track and counts the layers per repetition, in the same
    // manner as get_base_layers above.
    EXPECT_EQ(c.get_track_layers(1, count), 1);
    EXPECT_EQ(count, 1);
    jpx_composition track = c.access_presentation_track(1);
    ASSERT_TRUE(track.exists());
    bool last = false;
    EXPECT_EQ(track.get_track_idx(last), 1);
    EXPECT_TRUE(last);
    // The track has one frame for each of three layers: an instruction box played REPT + 1 = 3
    // times and a container repeated three times agree here.
    EXPECT_EQ(track.count_repetitions(), 3);
    const std::vector<FrameView> frames = framesOf(track);
    ASSERT_EQ(frames.size(), 3u);
    for (int f = 0; f < 3; ++f) {
        SCOPED_TRACE(f);
        // The first frame starts where the 50 ticks of the top-level animation end. The following
        // ones start at 1050 and 2050.
        EXPECT_EQ(frames[static_cast<std::size_t>(f)].start, 50 + 1000 * f);
        EXPECT_EQ(frames[static_cast<std::size_t>(f)].duration, 1000);
        EXPECT_EQ(frames[static_cast<std::size_t>(f)].layer, 1 + f);
    }
    // The track's first instruction mapped to each repetition of the
    // container; the top-level frame keeps its own layer.
    {
        // Handles are made from stored frame records and not through access_frame, because the
        // mapping to a repetition of the container is a question about the record itself.
        jpx_frame f0 = jpx_frame::make_handle(track.get_next_frame(nullptr), 0, false);
        jpx_frame top0 = jpx_frame::make_handle(top.get_next_frame(nullptr), 0, false);
        orr_coords sp, ss, tp, ts;
        bool tr = false, vf = false, hf = false, reuses = false;
        int consumed = 0;
        // Goes one step beyond the valid repetitions on either side. For 0, 1 and 2 the layer is
        // 1, 2 and 3, and outside of that the result is -1.
        for (int r = -1; r <= 3; ++r)
            EXPECT_EQ(f0.get_instruction(0, r, consumed, reuses, sp, ss, tp, ts, tr, vf, hf),
                      r >= 0 && r < 3 ? 1 + r : -1)
                << r;
        EXPECT_EQ(top0.get_instruction(0, 2, consumed, reuses, sp, ss, tp, ts, tr, vf, hf), 0);
    }
    // Compacted: the first pass is one frame record, the two others a copy
    // repeated once.
    std::int64_t duration = 0;
    int repeat = 0;
    bool persistent = false;
    // Passing null gives the first record, and each further call the one after its argument. There
    // are two records for three frames.
    jpx_frame_state* r0 = track.get_next_frame(nullptr);
    jpx_frame_state* r1 = track.get_next_frame(r0);
    ASSERT_NE(r1, nullptr);
    EXPECT_EQ(track.get_next_frame(r1), nullptr);
    EXPECT_EQ(jpx_frame::make_handle(r1, 0, false).get_summary(duration, repeat, persistent), 1);
    EXPECT_EQ(repeat, 1);
    // A record repeated once stands for two frames, numbered 0 and 1. The handle for number 2 is
    // therefore empty.
    EXPECT_FALSE(jpx_frame::make_handle(r1, 2, false).exists());
}

// Puts different containers behind one and the same valid top level, so that an error can only
// come from the container. Counting the code-streams is enough to have the containers parsed.
TEST(JpxContainers, InfoAndHeaderRules)
{
    const Bytes fake = box("jp2c", Bytes(20, 0));
    // Has everything that must precede a container: a code-stream header, a layer header, a
    // code-stream and a composition box. It brings in code-stream 0 and layer 0, so what a
    // container adds starts at 1.
    const Bytes top = cat({jpxHead({ihdr(8, 8), colrEnum(17)}), box("jpch", {}), box("jplh", {}), fake,
                           box("comp", {})});
    // Container layers bound to top-level code-stream 0.
    const Bytes jplh = box("jplh", creg(1, 1, {{0, 1, 1, 0, 0}})), jpch = box("jpch", {});
    const Bytes track = inst(4, 0, 1, {1, 0});
    // A box that means nothing to the container. Put between two instruction boxes it splits them
    // into two groups, and after the headers it shows that no more of them follow directly.
    const Bytes pad = box("free", Bytes(8, 0));
    const std::string prefix = kLead + "Error in Compositing Layer Extensions Info box: ";
    struct Case {
        const char* name;
        Bytes containers;
        std::string error;
        int codestreams;
    };
    // The first cases concern the info box alone, the next ones header boxes that do not agree
    // with its counts, and the later ones the groups of instruction boxes, each group making one
    // track. With five frames promised, two repetitions of one layer under a single instruction
    // cannot supply enough. The last file is valid and checks how the numbers add up: one
    // code-stream at the top level, 2 * 1 and 4 * 3.
    const Case cases[] = {
        {"Mjclx 0, Cjclx 0", box("jclx", cat({jlxi(0, 0, 1), jplh})),
         prefix + "indefinite repetition (Mjclx=0) is allowed only for boxes that provide at least one new Codestream "
                  "Header (Cjclx > 0).",
         0},
        {"no base layers", box("jclx", cat({jlxi(1, 1, 0), jpch})),
         prefix + "the number of base compositing layers must be non-zero.", 0},
        {"frames without tracks", box("jclx", cat({jlxi(1, 0, 1, 0, 2), jplh})),
         prefix + "the number of presentation threads (or tracks) is declared as zero, yet the number of presentation "
                  "frames is declared non-zero.",
         0},
        {"no info box", box("jclx", {}), prefix + "box appears to be prematurely trunctated.", 0},
        {"short info box", box("jclx", box("jlxi", be32(1))), prefix + "box appears to be prematurely trunctated.", 0},
        {"too many jplh", box("jclx", cat({jlxi(1, 0, 1), jplh, jplh})),
         kLead + "Too many Compositing Layer headers found inside Compositing Layer Extensions box, given count "
                 "advertised by its JCLI (INFO) sub-box.",
         0},
        {"too many jpch", box("jclx", cat({jlxi(1, 1, 1), jpch, jpch, jplh})),
         kLead + "Too many Codestream headers found inside Compositing Layer Extensions box, given count advertised in "
                 "itsJCLI (INFO) sub-box.",
         0},
        {"missing jpch", box("jclx", cat({jlxi(1, 1, 1), jplh, pad})),
         kLead + "Insufficient Codestream or Compositing Layer header boxes found inside Compositing Layer Extensions "
                 "box, given the counts advertised by its JCLI (INFO) sub-box.",
         0},
        // 2^31 - 1 headers of each kind cannot fit a box of 44 bytes: refused
        // before a record is made.
        {"counts beyond the box", box("jclx", cat({jlxi(1, 0x7FFFFFFF, 0x7FFFFFFF), jplh})),
         kLead + "Insufficient Codestream or Compositing Layer header boxes found inside Compositing Layer Extensions "
                 "box, given the counts advertised by its JCLI (INFO) sub-box.",
         0},
        // 2^31 - 1 repetitions of a code-stream cannot all be numbered.
        {"repetitions beyond numbering", box("jclx", cat({jlxi(0xFFFFFFFF, 1, 1), jpch, jplh})),
         kLead + "Compositing Layer Extensions Info box describes more codestreams or compositing layers than a JPX "
                 "file can number.",
         0},
        // A box whose length claims far more than the file holds: records are
        // made only for the headers really there.
        {"counts beyond the file", boxWithLength(0xFFFFFF00, "jclx", cat({jlxi(1, 1 << 26, 1 << 26, 1 << 26), jplh})),
         kLead + "Insufficient Codestream or Compositing Layer header boxes found inside Compositing Layer Extensions "
                 "box, given the counts advertised by its JCLI (INFO) sub-box.",
         0},
        {"container after an indefinite one",
         cat({box("jclx", cat({jlxi(0, 1, 1), jpch, jplh})), box("jclx", cat({jlxi(1, 0, 1), jplh}))}),
         kLead + "A Compositing Layer Extensions box that specifies indefinite repetition (Mjclx=0) should not be "
                 "followed by further Compositing Layer Extensions boxes.",
         0},
        {"more groups than tracks", box("jclx", cat({jlxi(1, 0, 1, 1), jplh, track, pad, track})),
         kLead + "Number of groups of Instruction Set boxes encountered within a Compositing Layer Extensions box "
                 "exceeds the number of presentation tracks (or threads) advertised by its INFO sub-box.",
         0},
        {"a group without new layers", box("jclx", cat({jlxi(1, 0, 2, 2), jplh, track, pad, track})),
         kLead + "The Instruction Set boxes that define a Presentation Track (or thread) within a Compositing Layer "
                 "Extensions box must appear one after the other, without any other boxes in between.",
         0},
        {"fewer groups than tracks", box("jclx", cat({jlxi(1, 0, 1, 2), jplh, track, pad})),
         kLead + "Number of distinct collections of Instruction Set boxes found in Compositing Layer Extensions box "
                 "does not agree with the number of presentation threads (or tracks) advertised by the JCLI (INFO) "
                 "sub-box.",
         0},
        {"more frames promised than formed", box("jclx", cat({jlxi(2, 0, 1, 1, 5), jplh, track})),
         kLead + "Compositing Layer Extensions Info box identifies a frame count for its presentation tracks which is "
                 "larger than the number of frames that can be synthesized using the compositing layers and "
                 "compositing instructions recorded in its parent Compositing Layer Extensions box.",
         0},
        // Two containers: three code-streams of the second repeat four times
        // after one of the first repeated twice.
        {"two fixed containers",
         cat({box("jclx", cat({jlxi(2, 1, 1), jpch, jplh})),
              box("jclx", cat({jlxi(4, 3, 1), jpch, jpch, jpch, box("jplh", creg(1, 1, {{1, 1, 1, 0, 0}}))}))}),
         "", 1 + 2 + 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int n = 0;
        // The counter lives outside the callback so that it can be checked after the error text.
        // For the faulty files its value means nothing and is not compared.
        EXPECT_EQ(withJpx(cat({top, c.containers}), [&](jpx_source& jpx) { jpx.count_codestreams(n); }), c.error);
        if (c.error.empty()) {
            EXPECT_EQ(n, c.codestreams);
        }
    }
    // A top-level layer cannot name a code-stream that only a container
    // defines: it has no repetition through which to reach it.
    const Bytes file = cat({jpxHead({ihdr(8, 8), colrEnum(17)}), jpch, box("jplh", creg(1, 1, {{2, 1, 1, 0, 0}})),
                            fake, box("comp", {}), box("jclx", cat({jlxi(2, 1, 1), jpch, jplh}))});
    // The container's two repetitions define code-streams 1 and 2, so number 2 does exist in this
    // file. It is still refused for the layer header at the top level.
    EXPECT_EQ(withJpx(file, [](jpx_source& jpx) { jpx.access_layer(0); }),
              kLead + "Encountered a JPX compositing layer box which utilizes a non-existent codestream!");
}

TEST(JpxContainers, IndefiniteRepetitionFollowsTheCodestreamsKnown)
{
    // Five top-level code-streams, then an indefinite container of one
    // code-stream per repetition: with three more code-streams known, from a
    // Multiple Codestream box before it, M = 3; from one of open count after
    // it, M grows from 1 to 3 once that box is scanned.
    const Bytes fake = box("jp2c", Bytes(20, 0));
    // The first part is the file's beginning. Five code-stream headers, one layer header, five
    // code-streams and the composition box are added in this order, which is the order that the
    // top-level rules ask for.
    std::vector<Bytes> topParts{jpxHead({ihdr(8, 8), colrEnum(17)})};
    for (int i = 0; i < 5; ++i)
        topParts.push_back(box("jpch", {}));
    topParts.push_back(box("jplh", {}));
    for (int i = 0; i < 5; ++i)
        topParts.push_back(fake);
    topParts.push_back(box("comp", {}));
    const Bytes top = concat(topParts);
    // In the registration the number 5 is the first one after the top level's 0 to 4, so it means
    // the container's own code-stream. In repetition r it stands for code-stream 5 + r.
    const Bytes jclx = box("jclx", cat({jlxi(0, 1, 1), box("jpch", {}), box("jplh", creg(1, 1, {{5, 1, 1, 0, 0}}))}));
    // States its count, so the three code-streams are known without a look inside. The box after
    // it has the same contents but an open count, and they are known only once it has been
    // scanned.
    const Bytes given = box("j2cx", cat({j2ci(3), fake, fake, fake}));
    const Bytes open = box("j2cx", cat({j2ci(0), fake, fake, fake}));
    for (const Bytes& file : {cat({top, given, jclx}), cat({top, jclx, open})}) {
        OpenJpx j(file);
        ASSERT_EQ(j.open(), 1);
        int n = 0;
        EXPECT_TRUE(j.jpx.count_codestreams(n));
        // Five at the top level and three in the box. Counting is what brings the scan of the open
        // box about, and the container's repetitions are then worked out from the total: (8 - 5) /
        // 1 = 3.
        EXPECT_EQ(n, 8);
        jpx_container_source c = j.jpx.access_container(0);
        ASSERT_TRUE(c.exists());
        EXPECT_EQ(c.count_repetitions(), 3);
        // The first code-stream of the container is 5. The amount per repetition also goes into n,
        // which is set anew by the next call.
        EXPECT_EQ(c.get_base_codestreams(n), 5);
        EXPECT_TRUE(j.jpx.count_compositing_layers(n));
        EXPECT_EQ(n, 1 + 3);
        // Layer 3 is repetition 2 of the container's layer, on code-stream 7.
        jpx_layer_source layer = j.jpx.access_layer(3);
        ASSERT_TRUE(layer.exists());
        EXPECT_EQ(layer.get_codestream_id(0), 7);
        // Beyond the code-streams known, a repetition is absent.
        EXPECT_FALSE(j.jpx.access_layer(4).exists());
        EXPECT_FALSE(j.jpx.access_codestream(8).exists());
    }
}

// The faults lie inside a j2cx box and come up only when a code-stream is asked for that needs the
// faulty part. Each case therefore names the number to ask for.
TEST(JpxMultipleCodestreams, MalformedBoxes)
{
    const Bytes fake = box("jp2c", Bytes(20, 0));
    // Holds code-stream 0, as a j2cx must not come first. The code-streams of the box under test
    // are thus numbered from 1, and asking for 4 means its fourth.
    const Bytes head = cat({jpxHead({ihdr(8, 8), colrEnum(17)}), fake});
    const Bytes nested = box("j2cx", cat({j2ci(1), fake}));
    const std::string more = kLead + "Multiple Codestream (J2CX) box advertises more codestreams than can be found "
                                     "within its sub-boxes.";
    struct Case {
        const char* name;
        Bytes j2cx;
        int ask;
        std::string error;
    };
    // A stream box here is 28 bytes long, 8 of header and 20 of contents, so groups of 1000 bytes
    // reach past the end of the j2cx. In the case of groups of one, the group length is exactly
    // that of a nested j2cx, where a single stream box is expected. In the last case the length 8
    // fits an empty free box, so the jump itself succeeds but there is no code-stream at its
    // target.
    const Case cases[] = {
        {"short info", box("j2cx", cat({box("j2ci", be32(3)), fake})), 1,
         kLead + "Invalid J2CI (Multiple Codetream Info) box found while parsing JPX source -- each such box should "
                 "hold two unsigned 32-bit integers: Ncs and Ltbl."},
        // Ncs 5 over four code-stream boxes: the fourth is there, the fifth
        // is not.
        {"Ncs 5 over 4: code-stream 4", box("j2cx", cat({j2ci(5), fake, fake, fake, fake})), 4, ""},
        {"Ncs 5 over 4: code-stream 5", box("j2cx", cat({j2ci(5), fake, fake, fake, fake})), 5, more},
        {"something else than a stream box", box("j2cx", cat({j2ci(2), fake, box("free", {})})), 2, more},
        {"groups beyond the box", box("j2cx", cat({j2ci(4, 1000), fake, fake, fake, fake})), 3,
         kLead + "Multiple Codestream (J2CX) box appears malformed; embedded J2CI (info) sub-box advertises existence "
                 "of sub-boxes that cannot be read.  This error could also arise if your data source does not support "
                 "seeking."},
        {"groups of one holding a box of several",
         box("j2cx", cat({j2ci(2, static_cast<std::uint32_t>(nested.size())), nested, nested})), 1,
         kLead + "Multiple Codestream (J2CX) box appears to have invalid J2CI info sub-box, advertising the fact that "
                 "all sub-boxes refer to at most one codestream whereas at least one sub-box appears to refer to "
                 "multiple codestreams."},
        // Nested 200 deep: the box reader refuses boxes below its nesting
        // limit, so the nested records never go deeper.
        {"nesting beyond the depth limit", deepJ2cx(200, fake), 1,
         kLead + "JP2-family data source contains boxes nested more than 64 levels deep."},
        {"group holding something else", box("j2cx", cat({j2ci(2, 8), box("free", {}), box("free", {})})), 2, more},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(withJpx(cat({head, c.j2cx}), [&](jpx_source& jpx) { jpx.access_codestream(c.ask); }), c.error);
    }
    // A count of 2^31 - 1 is a number, not a reservation: counting costs
    // nothing and the first missing code-stream is an error.
    OpenJpx j(cat({head, box("j2cx", cat({j2ci(0xFFFFFFFF), fake}))}));
    ASSERT_EQ(j.open(), 1);
    int n = 0;
    // The count field of 2^32 - 1 together with the code-stream before the box is held at 2^31 -
    // 1, the largest number the int can take.
    EXPECT_TRUE(j.jpx.count_codestreams(n));
    EXPECT_EQ(n, 0x7FFFFFFF);
    // The one code-stream really present is still delivered. The error is left to the first
    // request that goes beyond it.
    EXPECT_TRUE(j.jpx.access_codestream(1).exists());
    EXPECT_EQ(errorText([&] { j.jpx.access_codestream(1000000); }), more);
}

// Each case supplies the inside of a composition box; the file around it stays the same. Valid
// cases are checked for their number of plays and for the layer, duration and start of each frame.
TEST(JpxComposition, OptionsInstructionsAndFrames)
{
    const Bytes fake = box("jp2c", Bytes(20, 0));
    // Three code-streams without layer headers give the layers 0 to 2, which is as many as the
    // frames below need.
    const Bytes head = cat({jpxHead({ihdr(8, 8), colrEnum(17)}), fake, fake, fake});
    const std::string malformed = kLead + "Malformed Instruction Set (inst) box found in JPX data source.  ";
    struct Case {
        const char* name;
        Bytes comp;
        std::string error;
        int loop;                // of get_global_info
        std::vector<int> layers; // of the frames, in order
        std::vector<std::int64_t> durations;
    };
    // The number of plays comes back as the loop byte plus one, and as 0 for endless looping.
    // Instructions are pairs of life and next, the life being multiplied by the tick. In the
    // conflicting case instruction 0 hands its layer on two places and instruction 1 its own one
    // place, so both claim instruction 2. For the rotation, 5 and 16 are the values just outside
    // the two permitted ranges. Cases with options alone have no frames at all.
    const Case cases[] = {
        {"copt height 0", copt(0, 8, 0),
         kLead + "Malformed Composition Options (copt) box found in JPX data source.  Insufficient or illegal field "
                 "values encountered.  The height and width parameters must also be non-zero.",
         0, {}, {}},
        {"copt short", box("copt", be32(8)),
         kLead + "Malformed Composition Options (copt) box found in JPX data source.  Insufficient or illegal field "
                 "values encountered.  The height and width parameters must also be non-zero.",
         0, {}, {}},
        {"loop 255 plays indefinitely", copt(8, 8, 255), "", 0, {}, {}},
        {"loop 0 plays once", copt(8, 8, 0), "", 1, {}, {}},
        {"loop 4 plays five times", copt(8, 8, 4), "", 5, {}, {}},
        {"ROT 5", cat({copt(8, 8, 0), inst(64 | 4, 0, 1, {1, 0, 5})}), malformed +
                                                                            "ROT parameter must either be 0 or else "
                                                                            "take values in the range 1 to 4 or 17 to "
                                                                            "20.",
         0, {}, {}},
        {"ROT 16", cat({copt(8, 8, 0), inst(64 | 4, 0, 1, {1, 0, 16})}), malformed +
                                                                             "ROT parameter must either be 0 or else "
                                                                             "take values in the range 1 to 4 or 17 "
                                                                             "to 20.",
         0, {}, {}},
        {"short header", cat({copt(8, 8, 0), box("inst", cat({be16(4), be16(0)}))}),
         malformed + "Insufficient fields encountered.", 0, {}, {}},
        {"instruction cut short", cat({copt(8, 8, 0), inst(4, 0, 1, {1})}), malformed + "Terminated unexpectedly.", 0,
         {}, {}},
        {"trailing bytes", cat({copt(8, 8, 0), box("inst", cat({be16(4), be16(0), be32(1), be32(1), be32(0),
                                                                Bytes{0, 0}}))}),
         kLead + "Malformed Instruction Set (inst) box encountered in JPX data source.  Box appears to be too long.", 0,
         {}, {}},
        // REPT 2 over one instruction of LIFE 10 and TICK 100: three frames
        // of 1000 ticks on layers 0, 1 and 2.
        {"REPT 2", cat({copt(8, 8, 0), inst(4, 2, 100, {10, 0})}), "", 1, {0, 1, 2}, {1000, 1000, 1000}},
        // Instruction 0 is shown again by instruction 3 (NEXT 3); instruction
        // 2, of no life and not persistent, joins the frame of instruction 3
        // and is dropped from it.
        {"re-use", cat({copt(8, 8, 0), inst(4, 0, 10, {1, 3, 2, 0, 0, 0, 3, 0})}), "", 1, {0, 1, 0}, {10, 20, 30}},
        {"conflicting re-use", cat({copt(8, 8, 0), inst(4, 0, 1, {1, 2, 1, 1, 1, 0})}),
         kLead + "Illegal re-use count found in a compositing instruction within the JPX composition box.  The "
                 "specified re-use counts found in the box lead to multiple conflicting definitions for the "
                 "compositing layer which should be used by a particular instruction.",
         0, {}, {}},
        // 65536 passes of 17 frames each are far beyond what one composition
        // may hold.
        {"endless passes", cat({copt(8, 8, 0), inst(4, 65535, 1, {1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1,
                                                                   0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0})}),
         kLead + "JPX composition holds more compositing instructions than this reader accepts (instruction-set boxes "
                 "repeated too often).",
         0, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<FrameView> frames;
        // Starts at a number that none of the cases expects, so a query that was never reached
        // cannot pass for a result.
        int loop = -2;
        const std::string error = withJpx(cat({head, box("comp", c.comp)}), [&](jpx_source& jpx) {
            int n = 0;
            // The count goes first so that the top level has been read to its end before the
            // composition is asked for.
            jpx.count_codestreams(n);
            jpx_composition comp = jpx.access_composition();
            ASSERT_TRUE(comp.exists());
            orr_coords size;
            loop = comp.get_global_info(size);
            frames = framesOf(comp);
        });
        EXPECT_EQ(error, c.error);
        if (!c.error.empty())
            continue;
        EXPECT_EQ(loop, c.loop);
        // Stops the test when the sizes differ, since the loop below uses the frame index in the
        // expected lists too.
        ASSERT_EQ(frames.size(), c.layers.size());
        // Frames follow one another without gaps, so each start must be the sum of the durations
        // before it.
        std::int64_t start = 0;
        for (std::size_t f = 0; f < frames.size(); ++f) {
            EXPECT_EQ(frames[f].layer, c.layers[f]);
            EXPECT_EQ(frames[f].duration, c.durations[f]);
            EXPECT_EQ(frames[f].start, start);
            start += frames[f].duration;
        }
    }
}

// The first half follows two instructions with different orientation, one of them persistent. The
// second half looks at a repetition that would show the same picture endlessly.
TEST(JpxComposition, OrientationPersistenceAndEndlessRepetition)
{
    const Bytes fake = box("jp2c", Bytes(20, 0));
    const Bytes head = cat({jpxHead({ihdr(8, 8), colrEnum(17)}), fake, fake});
    // Instruction 0: offset (3, 4), ROT 18, persistent, 5 ticks; instruction
    // 1: ROT 3, 7 ticks.
    const Bytes comp = box("comp", cat({copt(16, 16, 0), inst(1 | 4 | 64, 0, 1,
                                                              {4, 3, 0x80000005, 0, 18, 0, 0, 7, 0, 3})}));
    OpenJpx j(cat({head, comp}));
    ASSERT_EQ(j.open(), 1);
    jpx_composition c = j.jpx.access_composition();
    // Instruction 0 has a life of 5 ticks and so closes a frame of its own, which leaves
    // instruction 1 to the second frame.
    ASSERT_EQ(c.count_frames(), 2);
    orr_coords sp, ss, tp, ts;
    bool t = false, v = false, h = false;
    const jpx_frame f0 = c.access_frame(0);
    EXPECT_TRUE(f0.is_persistent());
    EXPECT_EQ(f0.get_instruction(0, sp, ss, tp, ts, t, v, h), 0);
    // The box stores x before y, as 4 and 3, and the coordinates are given height first, hence (3,
    // 4). No size field is present in this instruction type.
    EXPECT_EQ(tp, orr_coords(3, 4));
    EXPECT_EQ(ts, orr_coords(16, 16)); // the composition's size by default
    // ROT 18 comes out as a transposition without flips. ROT 3, checked below for the second
    // frame, is half a turn and comes out as both flips without a transposition.
    EXPECT_EQ((std::array<bool, 3>{t, v, h}), (std::array<bool, 3>{true, false, false}));
    // Following persistence, frame 1 first shows frame 0's instruction.
    const jpx_frame f1 = c.access_frame(1, true);
    std::int64_t start = 0, duration = 0;
    // The result counts the instructions shown, the one carried over and the frame's own. The
    // start is the 5 ticks of the first frame; the persistence bit in its life field is not part
    // of that time.
    EXPECT_EQ(f1.get_info(start, duration), 2);
    EXPECT_EQ(start, 5);
    EXPECT_EQ(f1.get_num_persistent_instructions(), 1);
    // Carried-over instructions take the lowest indices, so layer 0 is at index 0 and the frame's
    // own layer 1 comes after it.
    EXPECT_EQ(f1.get_instruction(0, sp, ss, tp, ts, t, v, h), 0);
    EXPECT_EQ(f1.get_instruction(1, sp, ss, tp, ts, t, v, h), 1);
    EXPECT_EQ((std::array<bool, 3>{t, v, h}), (std::array<bool, 3>{false, true, true}));
    EXPECT_EQ(f1.access_prev().get_frame_idx(), 0);
    EXPECT_FALSE(f1.access_next().exists());

    // REPT 65535 over one instruction that re-uses its layer each time: the
    // same content forever, shown once after a warning.
    RecordingSink warnings;
    // Has to be in place before the source is opened and the composition read, or the warning
    // would go elsewhere. It stays in force until the end of the test.
    ScopedSinks sinks(nullptr, &warnings);
    OpenJpx e(cat({head, box("comp", cat({copt(8, 8, 0), inst(4, 65535, 1, {1, 1})}))}));
    ASSERT_EQ(e.open(), 1);
    jpx_composition ec = e.jpx.access_composition();
    EXPECT_NE(warnings.text().find("describe an endless repetition of frames"), std::string::npos);
    const std::vector<FrameView> frames = framesOf(ec);
    // One frame for the first pass and one for all that follow, where 65536 passes were written.
    // Both show layer 0, because each pass hands its layer on to the next.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].layer, 0);
    EXPECT_EQ(frames[1].layer, 0);
}

TEST(JpxComposition, TimesSaturateInsteadOfWrapping)
{
    // Frames of (2^31 - 2) x (2^32 - 1) ticks: the third starts beyond what
    // 64 bits hold.
    const Bytes fake = box("jp2c", Bytes(20, 0));
    // The life takes up the lower 31 bits of its word, as the top bit marks persistence. Together
    // with the largest 32-bit tick it gives about the longest frame that can be written.
    const Bytes file = cat({jpxHead({ihdr(8, 8), colrEnum(17)}), fake, fake, fake,
                            box("comp", cat({copt(8, 8, 0), inst(4, 2, 0xFFFFFFFF, {0x7FFFFFFE, 0})}))});
    OpenJpx j(file);
    ASSERT_EQ(j.open(), 1);
    const std::vector<FrameView> frames = framesOf(j.jpx.access_composition());
    ASSERT_EQ(frames.size(), 3u);
    // The first factor is made 64 bits wide before the multiplication, which would otherwise be
    // done in 32 bits. The product is 2^63 - 2^33 - 2^31 + 2 and still fits.
    const std::int64_t d = std::int64_t(0x7FFFFFFE) * 0xFFFFFFFF;
    EXPECT_EQ(frames[1].start, d);
    // Twice the duration does not fit 64 bits, so the start stays at the largest value. The
    // duration of that frame is not affected.
    EXPECT_EQ(frames[2].start, INT64_MAX);
    EXPECT_EQ(frames[2].duration, d);
}

// ---------------------------------------------------------------------------
// Queries over tracks, frames and containers

namespace {

// The first instruction's layer, start time and duration of a frame; layer
// -2 for an empty handle.
struct Shown {
    // Holds -2 for a missing frame, because -1 is already what get_instruction gives for an
    // instruction that has no layer.
    int layer;
    std::int64_t start, duration;
    // Compares the three members one by one, which lets the tests check a frame in a single
    // EXPECT_EQ.
    friend bool operator==(const Shown&, const Shown&) = default;
};

Shown shown(const jpx_frame& f)
{
    // An empty handle must not be asked for its times, so it gets a fixed value that the tables
    // can expect.
    if (!f.exists())
        return {-2, 0, 0};
    Shown s{};
    f.get_info(s.start, s.duration);
    orr_coords sp, ss, tp, ts;
    bool t = false, v = false, h = false;
    s.layer = f.get_instruction(0, sp, ss, tp, ts, t, v, h);
    return s;
}

// GoogleTest uses this to print both sides when a comparison fails; without it the message would
// show raw bytes. It has to stand in the same namespace as the type to be found.
std::ostream& operator<<(std::ostream& os, const Shown& s)
{
    return os << "{layer " << s.layer << ", start " << s.start << ", duration " << s.duration << "}";
}

} // namespace

TEST(JpxTracks, FramesChainThroughTheContainersTrackByTrack)
{
    // Top level: one frame of 50 ticks on layer 0. Container A (two
    // repetitions, one track, starting at 50): frames of 100 ticks on layers
    // 1 and 2. Container B (two base layers, two tracks, starting at 1000 as
    // its info box says): track 1 shows layer 3 for 200 ticks, track 2 layer
    // 4 for 300; B's track 2 continues A's only track.
    const Bytes fake = box("jp2c", Bytes(20, 0));
    // The number is relative to the container: 0 is the top-level code-stream, and the container's
    // own start at 1. For container B, 1 and 2 become the code-streams 3 and 4, after the two that
    // A's repetitions take up.
    const auto layerOn = [](int relative) { return box("jplh", creg(1, 1, {{relative, 1, 1, 0, 0}})); };
    // Container A states two repetitions, one track of two frames and the start 50, and plays its
    // instruction twice. Container B states two tracks of one frame each and the start 1000. In B
    // an instruction box follows each layer header, which is how the two tracks are told apart.
    // The four code-streams at the end belong to the containers.
    const Bytes file = concat(
        {jpxHead({ihdr(8, 8), colrEnum(17)}), box("jpch", {}), box("jplh", {}), fake,
         box("comp", cat({copt(16, 16, 0), inst(4, 0, 10, {5, 0})})),
         box("jclx", cat({jlxi(2, 1, 1, 1, 2, 50), box("jpch", {}), layerOn(1), inst(4, 1, 10, {10, 0})})),
         box("jclx", cat({jlxi(1, 2, 2, 2, 1, 1000), box("jpch", {}), box("jpch", {}), layerOn(1),
                          inst(4, 0, 10, {20, 0}), layerOn(2), inst(4, 0, 10, {30, 0})})),
         fake, fake, fake, fake});
    OpenJpx j(file);
    ASSERT_EQ(j.open(), 1);
    jpx_composition top = j.jpx.access_composition();
    ASSERT_TRUE(top.exists());

    int count = 0;
    // The number of tracks is that of the container with the most of them, here B.
    EXPECT_TRUE(top.count_tracks(count));
    EXPECT_EQ(count, 2);
    std::int64_t time = 0;
    for (int t : {1, 2}) {
        // Both tracks have four frames: one from the top level, two from A and one from B. They
        // share the first three.
        EXPECT_TRUE(top.count_track_frames(t, count));
        EXPECT_EQ(count, 4);
        EXPECT_TRUE(top.check_frames(t, 3));
        EXPECT_TRUE(top.check_frames(t, 4)); // there is none, and none can come
    }
    EXPECT_TRUE(top.count_track_time(1, time));
    // The time of a track runs to the end of its last frame: 1000 + 200 on track 1 and 1000 + 300
    // on track 2. The gap between A's end at 250 and B's start is included.
    EXPECT_EQ(time, 1200);
    EXPECT_TRUE(top.count_track_time(2, time));
    EXPECT_EQ(time, 1300);

    struct Case {
        int track, frame;
        Shown expected;
    };
    // Frames are numbered from the top level on through the containers. Track 2 shows A's frames
    // as well, since A has no second track, and parts from track 1 at frame 3. An index of 4 or -1
    // gives an empty handle, and a track number that is too high is taken as the last track.
    const Case cases[] = {
        {1, 0, {0, 0, 50}},      {1, 1, {1, 50, 100}},   {1, 2, {2, 150, 100}}, {1, 3, {3, 1000, 200}},
        {2, 2, {2, 150, 100}},   {2, 3, {4, 1000, 300}}, {1, 4, {-2, 0, 0}},    {1, -1, {-2, 0, 0}},
        {7, 3, {4, 1000, 300}}, // beyond the tracks: the last
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.track) + "/" + std::to_string(c.frame));
        EXPECT_EQ(shown(top.access_frame(c.track, c.frame, false)), c.expected);
    }

    // Walking forward from the top level follows track 1; backward from
    // B's track 2 returns through A.
    std::vector<int> forward, backward;
    // The handle remembers its place, so following it leads out of the top-level composition and
    // into the containers without a new lookup.
    for (jpx_frame f = top.access_frame(0); f.exists(); f = f.access_next())
        forward.push_back(shown(f).layer);
    EXPECT_EQ(forward, (std::vector<int>{0, 1, 2, 3}));
    for (jpx_frame f = top.access_frame(2, 3, false); f.exists(); f = f.access_prev())
        backward.push_back(shown(f).layer);
    EXPECT_EQ(backward, (std::vector<int>{4, 2, 1, 0}));

    // Matching layers along a track, from a given frame on.
    const auto match = [&](const jpx_frame& from, int t, std::vector<int> layers) {
        // Starts at -1, and the search must leave it so when nothing matches. A match gives 0,
        // because every frame in this file has a single instruction.
        int inst = -1;
        const jpx_frame f =
            top.find_layer_match(from, inst, t, layers.data(), static_cast<int>(layers.size()), false);
        EXPECT_EQ(inst, f.exists() ? 0 : -1);
        return shown(f);
    };
    // An empty starting frame means from the beginning of the track. Layer 4 is shown on track 2
    // alone, so it is not found on track 1 in the next check.
    EXPECT_EQ(match({}, 1, {2}), (Shown{2, 150, 100}));
    EXPECT_EQ(match({}, 1, {4}), (Shown{-2, 0, 0}));
    EXPECT_EQ(match({}, 2, {4}), (Shown{4, 1000, 300}));
    // The earliest frame that shows one of the listed layers wins, whatever their order in the
    // list. Starting from frame 1, the one showing layer 0 is already past and layer 3 is the next
    // match.
    EXPECT_EQ(match({}, 1, {3, 0}), (Shown{0, 0, 50}));
    EXPECT_EQ(match(top.access_frame(1, 1, false), 1, {3, 0}), (Shown{3, 1000, 200}));
}

// Uses the repeated container again for queries that have to tell a number as stored, for the
// first repetition, from the number it becomes in a later one.
TEST(JpxTracks, RepeatedContainerMembersAndLayerMatches)
{
    // One top-level code-stream and layer, then a container repeated three
    // times over one code-stream and layer, whose track shows layers 1, 2
    // and 3 (the last two through one repeated frame record).
    TempDir dir;
    const std::string s = greyStream(dir, 101, 100, "s");
    const std::string x = greyStream(dir, 50, 50, "x");
    OpenJpx j(readFile(makeFixture(dir, "jclx-track", s, x)));
    ASSERT_EQ(j.open(), 1);
    jpx_composition top = j.jpx.access_composition();
    jpx_container_source c = j.jpx.access_container(0);
    ASSERT_TRUE(c.exists());

    int inst = -1;
    const int three[] = {3};
    jpx_frame f = top.find_layer_match({}, inst, 1, three, 1);
    ASSERT_TRUE(f.exists());
    // The index counts within the container's track. Counted from the top level, the same frame is
    // number 3.
    EXPECT_EQ(f.get_frame_idx(), 2); // of the track's own frames
    EXPECT_EQ(shown(f), (Shown{3, 2050, 1000}));
    jpx_frame_state* record = nullptr;
    int rep = -1, idx = -1;
    // Splits the frame into the record it comes from and the repetition of that record. The last
    // two frames share the second record, so the third frame is its repetition 1, and the record
    // is the one after the first.
    ASSERT_TRUE(f.locate_instruction(inst, record, rep, idx));
    EXPECT_EQ(rep, 1);
    EXPECT_EQ(record, c.access_presentation_track(1).get_next_frame(c.access_presentation_track(1).get_next_frame(nullptr)));

    // A number list inside the container names base layer 1: it matches the
    // frame of each repetition in turn; top-level layer 0 is the same in
    // every list.
    const int base[] = {1};
    std::vector<int> layers;
    // Each search begins at the frame after the last match, so the loop collects all matches in
    // order.
    for (jpx_frame g = top.match_numlist({}, inst, 1, c, base, 1); g.exists();) {
        layers.push_back(shown(g).layer);
        // An empty frame would make the search start over from the beginning, so the end of the
        // track has to be caught here. Passing it on would keep the loop running without end.
        const jpx_frame next = g.access_next();
        g = next.exists() ? top.match_numlist(next, inst, 1, c, base, 1) : jpx_frame();
    }
    EXPECT_EQ(layers, (std::vector<int>{1, 2, 3}));
    // Number 0 belongs to the top level and is not moved by repetitions. It matches the top-level
    // frame, and from frame 1 on there is nothing left that shows it.
    const int zero[] = {0};
    EXPECT_EQ(shown(top.match_numlist({}, inst, 1, c, zero, 1)).layer, 0);
    EXPECT_FALSE(top.match_numlist(top.access_frame(1, 1, false), inst, 1, c, zero, 1).exists());

    // The frame showing layer 2 draws code-stream 2 over the whole
    // composition.
    const jpx_frame second = top.access_frame(1, 2, false);
    ASSERT_EQ(shown(second).layer, 2);
    int layer = -1;
    orr_dims source, target;
    // Returns the index of the instruction in the frame and fills in its layer and rectangles. A
    // code-stream that the frame does not use gives -1, and the layer is then set to -1 too, so
    // that no earlier value remains.
    EXPECT_EQ(top.get_member_for_codestream(second, 2, layer, source, target), 0);
    EXPECT_EQ(layer, 2);
    EXPECT_EQ(target, orr_dims(orr_coords(0, 0), orr_coords(64, 48)));
    EXPECT_EQ(top.get_member_for_codestream(second, 1, layer, source, target), -1);
    EXPECT_EQ(layer, -1);
    jpx_frame_expander expander;
    EXPECT_TRUE(expander.construct(second));
    ASSERT_EQ(expander.get_num_members(), 1);
    bool covers = false;
    // The member covers the whole 64 x 48 composition, and so the expander reports no members that
    // leave part of it open.
    jpx_layer_source member = expander.get_member(0, inst, layer, covers, source, target);
    EXPECT_TRUE(member.exists());
    EXPECT_EQ(member.get_layer_id(), 2);
    EXPECT_TRUE(covers);
    EXPECT_FALSE(expander.has_non_covering_members());

    // Which layers use a code-stream, and which container numbers belong to.
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        jpx_codestream_source cs = j.jpx.access_codestream(k);
        ASSERT_TRUE(cs.exists());
        // Without an argument the first layer using the code-stream is returned, with one the next
        // layer after it. Each code-stream here serves a single layer of the same number, so the
        // second call gives -1.
        EXPECT_EQ(cs.enum_layer_ids(), k);
        EXPECT_EQ(cs.enum_layer_ids(k), -1);
    }
    // Two lists of numbers and what the container should say of them: whether they belong to its
    // base repetition, whether they do so in some repetition, and whether a search over the file
    // finds a container for them.
    struct Numbers {
        std::vector<int> codestreams, layers;
        bool base, any_rep, found;
    };
    // The container covers code-streams and layers 1 to 3, of which 1 is the base. Code-stream 3
    // and layer 2 come from different repetitions and are still accepted together when repetitions
    // may vary. Top-level numbers are compatible with the container, but a list of nothing else
    // finds no container. One number out of range, like layer 4, spoils the whole list.
    const Numbers numbers[] = {
        {{0}, {0}, true, true, false}, // top-level only: no container
        {{1}, {}, true, true, true},   {{3}, {2}, false, true, true}, {{0, 3}, {}, false, true, true},
        {{4}, {}, false, false, false}, // beyond the third repetition
        {{}, {1, 4}, false, false, false},
    };
    for (const Numbers& n : numbers) {
        SCOPED_TRACE(::testing::PrintToString(n.codestreams) + ::testing::PrintToString(n.layers));
        const int nc = static_cast<int>(n.codestreams.size()), nl = static_cast<int>(n.layers.size());
        EXPECT_EQ(c.check_compatibility(nc, n.codestreams.data(), nl, n.layers.data()), n.base);
        EXPECT_EQ(c.check_compatibility(nc, n.codestreams.data(), nl, n.layers.data(), true), n.any_rep);
        const jpx_container_source found = j.jpx.find_container(nc, n.codestreams.data(), nl, n.layers.data());
        EXPECT_EQ(found.exists(), n.found);
        if (n.found) {
            EXPECT_EQ(found.get_container_id(), 0);
        }
    }
    // Searching by number from a container finds the container itself, and a number that no
    // container has gives an empty handle.
    EXPECT_EQ(c.find_by_id(0).get_container_id(), 0);
    EXPECT_FALSE(c.find_by_id(1).exists());
}

TEST(JpxTracks, ExpanderLeavesOutWhatCannotBeSeen)
{
    // One frame of four instructions on layers 0 to 3 of a 16 x 16
    // composition (the first three persistent, of no life of their own):
    // layer 0 covers everything, layer 1 lies outside, layer 2 lies under
    // layer 3.
    const Bytes fake = box("jp2c", Bytes(20, 0));
    // The top bit of the life field marks an instruction as persistent. Used alone it means a life
    // of 0, so the instruction does not end the frame and the next one joins it.
    const std::uint32_t keep = 0x80000000;
    // Each instruction has six words: x, y, width, height, life and next. Layer 1 begins at 20 and
    // so lies outside the 16 x 16 area. Layer 2 spans 4 to 7 both ways, within the 2 to 9 of layer
    // 3 drawn over it. Only the last one has a life, 5 ticks, and completes the frame.
    const Bytes file = concat({jpxHead({ihdr(8, 8), colrEnum(17)}), fake, fake, fake, fake,
                               box("comp", cat({copt(16, 16, 0),
                                                inst(1 | 2 | 4, 0, 1,
                                                     {0, 0, 16, 16, keep, 0, 20, 20, 4, 4, keep, 0, 4, 4, 4, 4,
                                                      keep, 0, 2, 2, 8, 8, 5, 0})}))});
    OpenJpx j(file);
    ASSERT_EQ(j.open(), 1);
    jpx_composition comp = j.jpx.access_composition();
    const jpx_frame frame = comp.access_frame(0);
    ASSERT_EQ(frame.get_num_instructions(), 4);
    jpx_frame_expander expander;
    EXPECT_TRUE(expander.construct(frame));
    // The members are left in the order of the instructions, lowest first: index 0 is the layer
    // below, index 1 is layer 3. The two hidden ones are dropped from the list, though the frame
    // still has four instructions.
    ASSERT_EQ(expander.get_num_members(), 2);
    int inst = -1, layer = -1;
    bool covers = false;
    orr_dims source, target;
    EXPECT_TRUE(expander.get_member(0, inst, layer, covers, source, target).exists());
    EXPECT_EQ(inst, 0);
    EXPECT_TRUE(covers);
    EXPECT_TRUE(expander.get_member(1, inst, layer, covers, source, target).exists());
    EXPECT_EQ(layer, 3);
    EXPECT_FALSE(covers);
    EXPECT_EQ(target, orr_dims(orr_coords(2, 2), orr_coords(8, 8)));
    EXPECT_TRUE(expander.has_non_covering_members());
    // Past the last member the handle is empty, and the instruction index is set to -1 instead of
    // keeping the previous one.
    EXPECT_FALSE(expander.get_member(2, inst, layer, covers, source, target).exists());
    EXPECT_EQ(inst, -1);

    // The member for a code-stream is the uppermost instruction using it,
    // seen or not; a layer restriction can exclude it.
    EXPECT_EQ(comp.get_member_for_codestream(frame, 2, layer, source, target), 2);
    EXPECT_EQ(target, orr_dims(orr_coords(4, 4), orr_coords(4, 4)));
    // Restricts the search to instructions that show layer 0. Code-stream 2 is used by layer 2
    // only and is then not found, while code-stream 0 still is.
    const int only0[] = {0};
    EXPECT_EQ(comp.get_member_for_codestream(frame, 2, layer, source, target, only0, 1), -1);
    EXPECT_EQ(comp.get_member_for_codestream(frame, 0, layer, source, target, only0, 1), 0);
    EXPECT_EQ(comp.get_member_for_codestream(frame, 9, layer, source, target), -1);
    // An empty frame cannot be expanded, and the members of the earlier frame are cleared away, so
    // the expander can be used again without stale entries.
    EXPECT_FALSE(expander.construct(jpx_frame()));
    EXPECT_EQ(expander.get_num_members(), 0);
}

TEST(JpxTracks, PromisedFramesThatCannotBeFormed)
{
    // An indefinite container promising 5 frames per track, with code-streams
    // for two repetitions only: frames 0 and 1 exist, 2 to 4 are promised
    // but cannot be formed, 5 was never promised.
    const Bytes fake = box("jp2c", Bytes(20, 0));
    // The info box gives 0 repetitions, meaning indefinite, one track and 5 frames for it. The
    // instruction would play 65536 times, so the limit comes from the two code-streams in the box
    // of open count. The top-level composition has options but no instructions, hence frame 0 of
    // the track is the container's first.
    const Bytes file = concat(
        {jpxHead({ihdr(8, 8), colrEnum(17)}), box("jpch", {}), box("jplh", {}), fake, box("comp", copt(8, 8, 0)),
         box("jclx", cat({jlxi(0, 1, 1, 1, 5), box("jpch", {}), box("jplh", creg(1, 1, {{1, 1, 1, 0, 0}})),
                          inst(4, 65535, 1, {1, 0})})),
         box("j2cx", cat({j2ci(0), fake, fake}))});
    OpenJpx j(file);
    ASSERT_EQ(j.open(), 1);
    jpx_composition top = j.jpx.access_composition();
    int count = 0;
    // Counts the frames that can be formed and not the five that are promised.
    EXPECT_TRUE(top.count_track_frames(1, count));
    EXPECT_EQ(count, 2);
    EXPECT_EQ(shown(top.access_frame(1, 1, false)).layer, 2);
    // Asking for a promised frame is an error, as the file contradicts itself there. A frame that
    // was not promised is simply absent, as the last check shows with an empty handle.
    EXPECT_EQ(errorText([&] { top.access_frame(1, 3, false); }),
              kLead + "Inconsistency detected between frame count recorded in Compositing Layer Extensions Info box "
                      "and the number of frames that can actually be formed from the compositing instructions found "
                      "within the Compositing Layer Extensions box.");
    EXPECT_FALSE(top.access_frame(1, 5, false).exists());
}

// Sets up the container's state by hand and calls its mapping directly, which allows combinations
// of numbers without a file for each.
TEST(JpxContainers, NumberListsStoreBaseRepetitionNumbers)
{
    // Top level: 1 code-stream and 2 layers; the container starts at
    // code-stream 3 and layer 4 (an earlier container took the numbers in
    // between) with 2 code-streams and 1 layer per repetition, 3 repetitions.
    jpx_container_state c;
    // These values make the container's code-streams 3 to 8, two per repetition, and its layers 4
    // to 6, one per repetition. The top level has code-stream 0 and layers 0 and 1, so
    // code-streams 1 and 2 and layers 2 and 3 belong to neither.
    c.top_codestreams = 1;
    c.top_layers = 2;
    c.first_codestream = 3;
    c.first_layer = 4;
    c.num_codestreams = 2;
    c.num_layers = 1;
    c.reps = 3;
    const std::string error = kLead + "Attempting to create a container-embedded number list with one or more "
                                      "codestream or compositing layer indices that do not belong to the relevant JPX "
                                      "container.";
    struct Case {
        bool layer, indefinite;
        int n, base;
    };
    // Top-level numbers stay as they are. The others are reduced to the first repetition:
    // code-stream 6 is 3 past the start, 3 modulo 2 leaves 1, and the base is 4. Code-stream 9 is
    // just past the end and is refused, but with indefinite repetition it becomes 3, as 6 modulo 2
    // is 0. Layers have one per repetition, so 6 and even 900 lead back to 4.
    const Case cases[] = {
        {false, false, 0, 0}, {false, false, 3, 3}, {false, false, 6, 4}, {false, false, 9, -1},
        {false, false, 2, -1}, {false, true, 9, 3}, {true, false, 1, 1},  {true, false, 6, 4},
        {true, false, 7, -1}, {true, false, 3, -1}, {true, true, 900, 4},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.n) + (k.layer ? " layer" : " code-stream"));
        // The one state is used for all cases and only this flag changes, so it must be set before
        // each mapping.
        c.indefinite = k.indefinite;
        const auto map = [&](bool quiet) { return k.layer ? c.base_layer(k.n, quiet) : c.base_codestream(k.n, quiet); };
        EXPECT_EQ(map(true), k.base);
        // The same number is tried in both modes: quietly it gives -1, otherwise it raises the
        // error. A number that belongs to the container must not raise anything.
        EXPECT_EQ(errorOrEmpty([&] { map(false); }), k.base < 0 ? error : "");
    }
}

TEST(JpxTracks, NumberListMatchesFollowTheBaseLayerOfEachFrame)
{
    // A container of two base layers repeated twice, one track over both:
    // four frames (one read, three as a repeated copy) on layers 1 to 4,
    // whose base layers alternate 1, 2, 1, 2.
    const Bytes fake = box("jp2c", Bytes(20, 0));
    // Relative numbers 1 and 2 are the container's own two code-streams. The two layers thus use
    // different ones, and with two repetitions the file needs four beside the top-level one.
    const auto layerOn = [](int relative) { return box("jplh", creg(1, 1, {{relative, 1, 1, 0, 0}})); };
    const Bytes file = concat({jpxHead({ihdr(8, 8), colrEnum(17)}), box("jpch", {}), box("jplh", {}), fake,
                               box("comp", copt(8, 8, 0)),
                               box("jclx", cat({jlxi(2, 2, 2, 1, 4), box("jpch", {}), box("jpch", {}), layerOn(1),
                                                layerOn(2), inst(4, 3, 1, {1, 0})})),
                               fake, fake, fake, fake});
    OpenJpx j(file);
    ASSERT_EQ(j.open(), 1);
    jpx_composition top = j.jpx.access_composition();
    jpx_container_source c = j.jpx.access_container(0);
    ASSERT_TRUE(c.exists());
    // Collects the indices of all matching frames, by base numbers through match_numlist or by
    // actual layer numbers through find_layer_match. Everything else about the two searches is the
    // same, so a difference in the result comes from the kind of number.
    const auto all = [&](std::vector<int> wanted, bool numlist) {
        std::vector<int> frames;
        int inst = -1;
        const auto find = [&](const jpx_frame& from) {
            return numlist ? top.match_numlist(from, inst, 1, c, wanted.data(), static_cast<int>(wanted.size()))
                           : top.find_layer_match(from, inst, 1, wanted.data(), static_cast<int>(wanted.size()));
        };
        for (jpx_frame f = find({}); f.exists();) {
            frames.push_back(f.get_frame_idx());
            const jpx_frame next = f.access_next();
            // As in the earlier loop, an empty frame stands for the beginning of the track and
            // must not be passed on as a starting point.
            f = next.exists() ? find(next) : jpx_frame();
        }
        return frames;
    };
    // Base layer 2 is shown as layer 2 in the first repetition and as layer 4 in the second, which
    // are frames 1 and 3. Asked for by its actual number, layer 4 is in frame 3 alone.
    EXPECT_EQ(all({2}, true), (std::vector<int>{1, 3}));
    EXPECT_EQ(all({1}, true), (std::vector<int>{0, 2}));
    EXPECT_EQ(all({4}, true), (std::vector<int>{})); // not a base number
    EXPECT_EQ(all({4}, false), (std::vector<int>{3}));
    EXPECT_EQ(all({2, 3}, false), (std::vector<int>{1, 2}));
}

// Walks through the frames and notes three things for each: the layer, how far a repeated record
// moves on in layers, and whether the layer has been shown before.
TEST(JpxComposition, InstructionsTellWhetherTheyShowALayerAgain)
{
    const Bytes fake = box("jp2c", Bytes(20, 0));
    const Bytes head = cat({jpxHead({ihdr(8, 8), colrEnum(17)}), fake, fake, fake, fake});
    struct Case {
        const char* name;
        Bytes inst;
        // The second list holds the step from one repetition to the next and not a running total:
        // 0 for a frame read from the box, and for the fresh layers 1 in each frame of the copy.
        std::vector<int> layers, consumed;
        std::vector<bool> reuses;
    };
    // The first case passes a layer on within one box and the other two across passes of it. In
    // the repeated re-use the very first frame is not a repeated showing, while the three after it
    // are. They come from one copied record with a step of 0, so the flag and not the step is what
    // tells them from new layers.
    const Case cases[] = {
        // Instruction 0 passes its layer to instruction 2 (NEXT 2).
        {"re-use count", inst(4, 0, 10, {1, 2, 1, 0, 1, 0}), {0, 1, 0}, {0, 0, 0}, {false, false, true}},
        // Four passes of one instruction re-using its layer (NEXT 1): one
        // frame read and a copy repeated twice, all on layer 0.
        {"repeated re-use", inst(4, 3, 1, {1, 1}), {0, 0, 0, 0}, {0, 0, 0, 0}, {false, true, true, true}},
        // Four passes taking fresh layers: the copy moves on by one.
        {"fresh layers", inst(4, 3, 1, {1, 0}), {0, 1, 2, 3}, {0, 1, 1, 1}, {false, false, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpenJpx j(cat({head, box("comp", cat({copt(8, 8, 0), c.inst}))}));
        ASSERT_EQ(j.open(), 1);
        jpx_composition comp = j.jpx.access_composition();
        std::vector<int> layers, consumed;
        std::vector<bool> reuses;
        // Moving on through access_next() visits the repetitions of a copied record one by one, so
        // three frames from one record give three entries.
        for (jpx_frame f = comp.access_frame(0); f.exists(); f = f.access_next()) {
            orr_coords sp, ss, tp, ts;
            bool t = false, v = false, h = false, again = false;
            // Set to -1 for each frame so that a call which leaves the step untouched would show
            // in the comparison.
            int moves = -1;
            layers.push_back(f.get_instruction(0, moves, again, sp, ss, tp, ts, t, v, h));
            consumed.push_back(moves);
            reuses.push_back(again);
        }
        EXPECT_EQ(layers, c.layers);
        EXPECT_EQ(consumed, c.consumed);
        EXPECT_EQ(reuses, c.reuses);
    }
}

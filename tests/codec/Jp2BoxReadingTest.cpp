/*
 * Checks how jp2_input_box opens, reads, seeks and closes JP2 boxes, and which misuse or malformed
 * data it refuses. Most tests build a small file from byte strings and serve it through a
 * MemoryFamily; the last two use files made by tools and compare the box list with that of a
 * separate walker. A box is opened at a locator or inside a super-box, and has to be closed before
 * open_next moves on. While a sub-box is open its super-box is locked, which is why the order of
 * closes matters throughout.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "Jp2TestSupport.h"

using namespace codec_test;

namespace {

// Messages are mostly compared whole, so this heading line is part of the expected text.
const std::string kLead = "Error in Orrery File Format Support:\n";
const std::string kIllegalLength = kLead + "Illegal box length field encountered in JP2 file.";
const std::string kPlaceholder = kLead + "Illegal placeholder box encountered.  Placeholders must not use the extended "
                                         "length field and must have a length of at least 28 bytes!";

std::string typeOf(const jp2_input_box& box)
{
    // The type is packed with its first character in the highest byte: 0x6A703263 gives "jp2c".
    const std::uint32_t t = box.get_box_type();
    return {char(t >> 24), char(t >> 16), char(t >> 8), char(t)};
}

TEST(Jp2BoxReading, HeaderLengthsAndTheirRefusals)
{
    // Refused cases leave the loop before the two lengths are looked at, so their zeros carry no
    // expectation.
    struct Case {
        const char* name;
        Bytes file;
        std::string error; // empty: opens
        std::int64_t header_length;
        std::int64_t bytes_left;
    };
    // An LBox of 1 moves the length to an 8-byte XLBox, making the header 4 + 4 + 8 = 16 bytes. So
    // 16 is the smallest legal XLBox and means no contents, while 15 would end inside the header,
    // just as an LBox of 7 ends inside the plain 8-byte one. The first placeholder has 8 + 19 = 27
    // bytes, one short of the minimum. A bytes_left of -1 marks a rubber length, whose end is not
    // known yet.
    const Case cases[] = {
        {"XLBox 16: empty contents", cat({be32(1), text("abcd"), be64(16)}), "", 16, 0},
        {"XLBox 15", cat({be32(1), text("abcd"), be64(15)}), kIllegalLength, 0, 0},
        {"XLBox above 2^63", cat({be32(1), text("abcd"), be64(~0ull)}), kIllegalLength, 0, 0},
        {"LBox 7", boxWithLength(7, "abcd", {}), kIllegalLength, 0, 0},
        {"LBox 0 runs to the end", boxWithLength(0, "abcd", text("xyz")), "", 8, -1},
        {"phld of 27 bytes", boxWithLength(27, "phld", Bytes(19)), kPlaceholder, 0, 0},
        {"phld with XLBox", cat({be32(1), text("phld"), be64(40), Bytes(24)}), kPlaceholder, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryFamily f(c.file);
        jp2_input_box box;
        if (!c.error.empty()) {
            EXPECT_EQ(errorText([&] { box.open(&f.src, jp2_locator()); }), c.error);
            EXPECT_FALSE(box.exists());
            continue;
        }
        ASSERT_TRUE(box.open(&f.src, jp2_locator()));
        EXPECT_EQ(box.get_box_header_length(), c.header_length);
        EXPECT_EQ(box.bytes_left(), c.bytes_left);
    }
}

TEST(Jp2BoxReading, TruncatedHeadersEndTheWalkSoftly)
{
    // The files stop at different points of a header: inside LBox, inside the type, halfway
    // through XLBox, and, after a valid box, one byte short of a 16-byte header. Each must yield
    // false rather than an error.
    for (const Bytes& file : {Bytes{0, 0, 0}, cat({be32(20), text("ab")}), cat({be32(1), text("abcd"), be32(0)}),
                              cat({box("free", {}), be32(1), text("abcd"), Bytes(7)})}) {
        MemoryFamily f(file);
        jp2_input_box box;
        bool open = box.open(&f.src, jp2_locator());
        if (open) { // the valid first box; the truncated one follows
            box.close();
            open = box.open_next();
        }
        EXPECT_FALSE(open);
        EXPECT_FALSE(box.exists());
    }
}

TEST(Jp2BoxReading, RubberLengthTopLevelBoxIsTheLastOfTheFile)
{
    MemoryFamily f(cat({box("ftyp", text("jp2 ")), boxWithLength(0, "jp2c", text("0123456789"))}));
    jp2_input_box box;
    ASSERT_TRUE(box.open(&f.src, jp2_locator()));
    box.close();
    ASSERT_TRUE(box.open_next());
    EXPECT_EQ(typeOf(box), "jp2c");
    EXPECT_EQ(box.bytes_left(), -1);
    EXPECT_EQ(readAll(box), text("0123456789"));
    // The length is known once the contents have been read to the end: 8 of header and 10 of
    // contents.
    EXPECT_EQ(box.total_length(), 18);
    EXPECT_TRUE(box.close());
    EXPECT_FALSE(box.open_next());
}

// A sub-box of rubber length ends with its super-box: the end of the
// super-box's length, or of the data when the super-box is of rubber length
// too (which then closes with it and opens no further sub-box).
TEST(Jp2BoxReading, RubberLengthSubBoxEndsWithItsSuperBox)
{
    // The four bytes after the super-box show whether the sub-box stops in time; reading "3456789"
    // would mean that it ran on.
    const Bytes bounded = cat({box("jp2h", cat({box("ihdr", text("12")), boxWithLength(0, "colr", text("345"))})),
                               text("6789")});
    for (const bool inMemory : {false, true}) {
        SCOPED_TRACE(inMemory);
        MemoryFamily f(bounded);
        jp2_input_box super, sub;
        ASSERT_TRUE(super.open(&f.src, jp2_locator()));
        // The same rules must hold when the super-box is served from memory. Its contents are 10 +
        // 11 = 21 bytes, well under the limit given.
        if (inMemory) {
            ASSERT_TRUE(super.hold_in_memory(1000));
        }
        ASSERT_TRUE(sub.open(&super));
        sub.close();
        ASSERT_TRUE(sub.open_next());
        // The super-box has a known end, so the rubber sub-box reports a real count here and not
        // -1.
        EXPECT_EQ(sub.bytes_left(), 3);
        EXPECT_EQ(readAll(sub), text("345"));
        EXPECT_TRUE(sub.close());
        EXPECT_TRUE(super.exists());
        EXPECT_FALSE(sub.open_next());
        EXPECT_TRUE(super.close());
    }
    {
        // With both lengths open nothing stops the sub-box before the end of the file, so the
        // trailing "6789" becomes part of its contents.
        MemoryFamily f(cat({boxWithLength(0, "asoc", cat({box("lbl ", text("12")),
                                                           boxWithLength(0, "xml ", text("345"))})),
                            text("6789")}));
        jp2_input_box super, sub;
        ASSERT_TRUE(super.open(&f.src, jp2_locator()));
        ASSERT_TRUE(sub.open(&super));
        sub.close();
        ASSERT_TRUE(sub.open_next());
        EXPECT_EQ(readAll(sub), text("3456789"));
        EXPECT_TRUE(sub.close());
        EXPECT_FALSE(super.exists());
        // Nothing follows, neither in the super-box nor after it.
        EXPECT_FALSE(sub.open_next());
        EXPECT_FALSE(sub.open(&super));
        // Closing the sub-box already closed this one, and closing a box that is not open returns
        // true.
        EXPECT_TRUE(super.close());
        EXPECT_FALSE(super.open_next());
    }
}

TEST(Jp2BoxReading, TypeZeroBoxesAreSkippedAndEndTheWalkWhenRubber)
{
    const Bytes zero8 = boxWithLength(12, "\0\0\0\0", Bytes(4));
    {
        MemoryFamily f(cat({box("aaaa", {}), zero8, box("bbbb", {}), box("jp2h", cat({zero8, box("cccc", {})}))}));
        // A line of the walk holds depth, position, total length and type. The skipped box takes
        // bytes 8 to 20, which puts bbbb at 20. Inside jp2h, at 28, cccc comes after an 8-byte
        // header and another skipped 12, at 48.
        EXPECT_EQ(walkBoxes(f.src), "1 0 8 aaaa\n1 20 8 bbbb\n1 28 28 jp2h\n2 48 8 cccc\n");
    }
    {
        MemoryFamily f(cat({box("aaaa", {}), boxWithLength(0, "\0\0\0\0", text("bbbb"))}));
        // The rubber box takes in everything up to the end of the file, so "bbbb" is its contents
        // and not another box.
        EXPECT_EQ(walkBoxes(f.src), "1 0 8 aaaa\n");
    }
    {
        MemoryFamily f(zero8);
        jp2_input_box box;
        // Stepping over the only box leaves nothing to open. At a locator that is an error,
        // whereas open_next and opening a sub-box return false when nothing is left.
        EXPECT_EQ(errorText([&] { box.open(&f.src, jp2_locator()); }),
                  kLead + "Unable to open the box identified by the `jp2_locator' object supplied to "
                          "`jp2_input_box::open'.  The server is deliberately preventing access to the box or any "
                          "stream equivalent.");
        EXPECT_FALSE(box.exists());
    }
}

TEST(Jp2BoxReading, PlaceholdersOfAPlainSourceAreEmptyFillers)
{
    // Whatever a placeholder stands for lives in data-bins, which a plain
    // source does not have: walks step over it, also when it stands for a
    // super-box (whose contents would otherwise be the file's start again).
    for (std::uint32_t flags : {0u, 1u, 2u, 4u | 8u}) {
        SCOPED_TRACE(flags);
        // The placeholder is 56 bytes long, so jp2h has 8 + 56 + 9 = 73 bytes and cccc sits at 16
        // + 56 = 72. The listing must be the same for each flags value.
        const Bytes phld = cat({be32(56), text("phld"), be32(flags), be64(5), be32(20), text("jp2h"), be64(6),
                                be32(16), text("jp2h"), be64(0), be32(1)});
        MemoryFamily f(cat({box("aaaa", {}), box("jp2h", cat({phld, box("cccc", text("c"))})), box("dddd", {})}));
        EXPECT_EQ(walkBoxes(f.src), "1 0 8 aaaa\n1 8 73 jp2h\n2 72 9 cccc\n1 81 8 dddd\n");
    }
    // Its fields lie within its own length, which lies within its super-box.
    {
        // The placeholder's 8 + 4 + 16 bytes fill its length of 28 exactly. Past it, the zero
        // bytes read as a type-zero box of rubber length, which ends the walk without an error.
        MemoryFamily f(box("jp2h", cat({boxWithLength(28, "phld", cat({be32(4), Bytes(16)})), Bytes(40)})));
        jp2_input_box super, sub;
        ASSERT_TRUE(super.open(&f.src, jp2_locator()));
        EXPECT_FALSE(sub.open(&super));
    }
    // The placeholder claims 40 bytes while its super-box has only 8 + 28 = 36 to give.
    MemoryFamily overrun(box("jp2h", cat({boxWithLength(40, "phld", Bytes(28))})));
    jp2_input_box super, sub;
    ASSERT_TRUE(super.open(&overrun.src, jp2_locator()));
    EXPECT_EQ(errorText([&] { sub.open(&super); }), kIllegalLength);
    // A placeholder at a locator gives no access.
    MemoryFamily top(cat({be32(28), text("phld"), be32(0), be64(5), be32(20), text("jp2h")}));
    jp2_input_box box;
    // This placeholder has exactly the 28 bytes required, so the refusal is not about its length.
    // Only the start of the message is compared.
    EXPECT_NE(errorText([&] { box.open(&top.src, jp2_locator()); }).find("Unable to open the box identified"),
              std::string::npos);
}

TEST(Jp2BoxReading, SubBoxesEndWithinTheirSuperBox)
{
    // The second box claims 30 bytes, but 8 + 7 = 15 are left in the super-box.
    MemoryFamily f(box("jp2h", cat({box("ihdr", Bytes(14)), boxWithLength(30, "colr", Bytes(7))})));
    jp2_input_box super, sub;
    ASSERT_TRUE(super.open(&f.src, jp2_locator()));
    ASSERT_TRUE(sub.open(&super));
    EXPECT_EQ(sub.get_depth(), 2);
    sub.close();
    // Closing the first sub-box unread is allowed; the bad length shows up only when the next
    // header is read.
    EXPECT_EQ(errorText([&] { sub.open_next(); }), kIllegalLength);
    EXPECT_FALSE(sub.exists());
    // The super-box is unlocked again and closes.
    EXPECT_FALSE(super.close());
}

TEST(Jp2BoxReading, CloseReportsSkippedContents)
{
    MemoryFamily f(box("abcd", text("12345678")));
    jp2_input_box box;
    ASSERT_TRUE(box.open(&f.src, jp2_locator()));
    std::uint8_t buf[4];
    EXPECT_EQ(box.read(buf, 4), 4);
    EXPECT_FALSE(box.close());
    // The false above reports the four unread bytes once. A second close finds no open box and
    // returns true.
    EXPECT_TRUE(box.close());
    // Opening at the same locator starts again from the first byte of the contents, so all 8 are
    // read.
    ASSERT_TRUE(box.open(&f.src, jp2_locator()));
    EXPECT_EQ(readAll(box).size(), 8u);
    EXPECT_TRUE(box.close());
}

TEST(Jp2BoxReading, WordReadsKeepPartialWordsWaiting)
{
    MemoryFamily f(box("abcd", {1, 2, 3, 4, 5, 6}));
    jp2_input_box box;
    ASSERT_TRUE(box.open(&f.src, jp2_locator()));
    std::uint32_t word = 0;
    ASSERT_TRUE(box.read(word));
    EXPECT_EQ(word, 0x01020304u);
    // Only two of the four bytes needed are there. They are kept for a later 4-byte read, so the
    // position stays at 4 and two bytes still count as left.
    EXPECT_FALSE(box.read(word));
    EXPECT_EQ(box.get_pos(), 4);
    EXPECT_EQ(box.bytes_left(), 2);
    std::uint16_t half = 0;
    // A 2-byte read would split the waiting word, so it is refused although two bytes remain.
    EXPECT_EQ(errorText([&] { box.read(half); }),
              kLead + "Attempting to read a 2-byte word from a JP2 box, after first reading a partial 4-byte word!");
}

TEST(Jp2BoxReading, SignatureBoxHasNothingLeftAfterItsWord)
{
    MemoryFamily f(cat({box("jP  ", be32(0x0D0A870A))}));
    jp2_input_box box;
    ASSERT_TRUE(box.open(&f.src, jp2_locator()));
    std::uint32_t word = 0;
    ASSERT_TRUE(box.read(word));
    EXPECT_EQ(word, 0x0D0A870Au);
    // The count must drop to 0 as soon as the word is taken, without a further read to discover
    // the end.
    EXPECT_EQ(box.bytes_left(), 0);
}

TEST(Jp2BoxReading, SeeksClampToTheContentsAndNeedASeekableSource)
{
    const Bytes file = box("abcd", text("0123456789"));
    for (bool seekable : {true, false}) {
        SCOPED_TRACE(seekable ? "seekable" : "not seekable");
        MemoryFamily f(file, seekable);
        jp2_input_box box;
        ASSERT_TRUE(box.open(&f.src, jp2_locator()));
        // Sequential access counts 1 and seeking adds 2.
        EXPECT_EQ(box.get_capabilities(), seekable ? 3 : 1);
        // Position 100 lies past the 10 bytes of contents: a seekable source accepts it and stops
        // at 10, and a negative one below stops at 0.
        EXPECT_EQ(box.seek(100), seekable);
        if (!seekable) {
            EXPECT_FALSE(box.hold_in_memory(100));
            continue;
        }
        EXPECT_EQ(box.get_pos(), 10);
        EXPECT_TRUE(box.seek(-5));
        EXPECT_EQ(box.get_pos(), 0);
        // The argument is the most bytes that may be held, so 9 is too few for 10 bytes of
        // contents and 10 is just enough.
        EXPECT_FALSE(box.hold_in_memory(9));
        ASSERT_TRUE(box.hold_in_memory(10));
        EXPECT_TRUE(box.seek(100));
        EXPECT_EQ(box.get_pos(), 10);
        EXPECT_TRUE(box.seek(7));
        EXPECT_EQ(readAll(box), text("789"));
        std::int64_t pos = -1;
        const std::uint8_t* end = nullptr;
        // The span covers the whole contents whatever has been read; pos reports the read
        // position, here at the end after readAll.
        std::uint8_t* start = box.get_memory_span(pos, end);
        ASSERT_NE(start, nullptr);
        EXPECT_EQ(pos, 10);
        EXPECT_EQ(end - start, 10);
    }
}

TEST(Jp2BoxReading, NonSeekableSourcesMustBeReadSequentially)
{
    MemoryFamily f(cat({box("aaaa", text("0123456789")), box("bbbb", text("abcdefghij"))}), false);
    jp2_input_box a, b;
    ASSERT_TRUE(a.open(&f.src, jp2_locator()));
    // The first box takes 8 + 10 bytes, so the second starts at 18. Once that one is read, the
    // contents of the first lie behind a source that cannot go back.
    ASSERT_TRUE(b.open(&f.src, jp2_locator(18)));
    std::uint8_t buf[4];
    EXPECT_EQ(b.read(buf, 4), 4); // skips a's contents
    EXPECT_EQ(errorText([&] { a.read(buf, 4); }),
              kLead + "Non-seekable JP2 sources must be read sequentially.  You are probably trying to read from "
                      "multiple boxes simultaneously.");
}

TEST(Jp2BoxReading, MisuseIsRefused)
{
    MemoryFamily f(box("jp2h", box("ihdr", Bytes(14))));
    jp2_input_box super, sub, other;
    EXPECT_EQ(errorText([&] { other.open_next(); }),
              kLead + "You may not use `jp2_input_box::open_next' unless the object has been previously used to open "
                      "and then close a box within the source.");
    ASSERT_TRUE(super.open(&f.src, jp2_locator()));
    // From here on the super-box is locked, which is what the read, the seek and the second
    // sub-box below run into.
    ASSERT_TRUE(sub.open(&super));
    std::uint8_t byte;
    EXPECT_EQ(errorText([&] { super.read(&byte, 1); }),
              kLead + "Illegal attempt to read from a JP2 box which is either not open or else has an open sub-box.");
    EXPECT_EQ(errorText([&] { super.seek(0); }),
              kLead + "Attempting to seek inside a JP2 box which is not open, or is sharing its read pointer with an "
                      "open sub-box.");
    EXPECT_EQ(errorText([&] { other.open(&super); }),
              kLead + "Attempting to open a sub-box of a box which is not itself open, or which has already been "
                      "locked by another open sub-box which has not yet been closed.");
    EXPECT_EQ(errorText([&] { super.open(&f.src, jp2_locator()); }),
              kLead + "Attempting to call `jp2_input_box::open' without first closing the box.");
    jp2_family_src again;
    // The object must stay usable after a failed open: the open from a memory source further down
    // succeeds.
    EXPECT_EQ(errorText([&] { again.open("/nonexistent/x.jp2"); }),
              kLead + "Unable to open input file, \"/nonexistent/x.jp2\".");
    EXPECT_EQ(again.get_id(), 1);
    MemorySource source(Bytes{});
    again.open(&source);
    EXPECT_EQ(errorText([&] { again.open(&source); }),
              kLead + "Attempting to open a `jp2_family_src' object which is already open.");
    // Of the two opens made since the id was 1, just one moved it.
    EXPECT_EQ(again.get_id(), 2);
}

TEST(Jp2BoxReading, TransplantAndForkHandBoxesOver)
{
    MemoryFamily f(box("jp2h", cat({box("ihdr", text("0123456789")), box("colr", text("abc"))})));
    jp2_input_box super, sub, kept, copy;
    ASSERT_TRUE(super.open(&f.src, jp2_locator()));
    ASSERT_TRUE(sub.open(&super));
    std::uint8_t buf[2];
    // Two bytes are consumed first, so that both handed-over boxes must carry on at "2" and not at
    // the start.
    ASSERT_EQ(sub.read(buf, 2), 2);
    ASSERT_TRUE(sub.hold_in_memory(100));
    copy.fork(&sub);
    // Holding the contents in memory adds 8 to the 3 of a seekable source.
    EXPECT_EQ(copy.get_capabilities(), 11);
    // The transplanted-from box ends up closed but keeps its place in the super-box, which lets
    // open_next reach the following box.
    kept.transplant(&sub);
    EXPECT_FALSE(sub.exists());
    // The super-box moved past the transplanted box.
    ASSERT_TRUE(sub.open_next());
    EXPECT_EQ(typeOf(sub), "colr");
    EXPECT_EQ(readAll(kept), text("23456789"));
    // Both boxes return the same eight characters, so reading one does not move the other.
    EXPECT_EQ(readAll(copy), text("23456789"));
    EXPECT_EQ(readAll(sub), text("abc"));
}

TEST(Jp2BoxReading, OpenAsPresentsAKnownRange)
{
    MemoryFamily f(box("jp2c", text("0123456789")));
    jp2_input_box box;
    // The header is taken as the distance between the two locators, 10 bytes, and the contents as
    // the 4 bytes from position 10. As the real contents start at 8, that gives "2345" and a total
    // of 14.
    ASSERT_TRUE(box.open_as(jp2_codestream_4cc, &f.src, jp2_locator(0), jp2_locator(10), 4));
    EXPECT_EQ(box.get_box_header_length(), 10);
    EXPECT_EQ(box.total_length(), 14);
    EXPECT_EQ(readAll(box), text("2345"));
    box.close();
    // The start plus the length would pass the largest 64-bit position, so the range is refused
    // with false, as is a box type of 0 below.
    EXPECT_FALSE(box.open_as(jp2_codestream_4cc, &f.src, jp2_locator(0), jp2_locator(INT64_MAX - 2), 10));
    EXPECT_FALSE(box.open_as(0, &f.src, jp2_locator(0), jp2_locator(8), 1));
}

TEST(Jp2BoxReading, NestingDeeperThanTheLimitIsRefusedAndTheFileStillWalks)
{
    TempDir dir;
    const std::string stream = opjImage(dir, "grey", "grey.j2c");
    const std::string path = makeFixture(dir, "deep-asoc", stream);
    jp2_family_src src;
    src.open(path.c_str());
    // Opening level 65 is refused.
    {
        jp2_input_box top;
        ASSERT_TRUE(findBox(top, nullptr, &src, "asoc"));
        // The boxes are held by pointer because each one is opened on the address of the one
        // before, which must not change when the vector grows.
        std::vector<std::unique_ptr<jp2_input_box>> chain;
        jp2_input_box* super = &top;
        // Opens one box per level until the limit is reached; the next one has to fail.
        while (super->get_depth() < JP2_MAX_BOX_DEPTH) {
            chain.push_back(std::make_unique<jp2_input_box>());
            ASSERT_TRUE(chain.back()->open(super));
            super = chain.back().get();
        }
        jp2_input_box deeper;
        EXPECT_EQ(errorText([&] { deeper.open(super); }),
                  kLead + "JP2-family data source contains boxes nested more than 64 levels deep.");
        // Each rubber-length box ends with its super-box: closing the
        // innermost skips its unread contents and leaves the chain open.
        EXPECT_FALSE(chain.back()->close());
        EXPECT_TRUE(top.exists());
        // Works outwards from the second innermost box, since a box can be closed only after the
        // one inside it. The contents skipped on the way make the return values uninteresting.
        for (auto box = chain.rbegin() + 1; box != chain.rend(); ++box)
            (*box)->close();
        EXPECT_TRUE(top.exists());
    }
    // A walker that checks the depth first lists what the independent walker
    // lists, and reaches the code-stream after the deep box.
    const std::string ours = walkBoxes(src);
    EXPECT_EQ(ours, scriptWalk(path));
    // The code-stream is the end of the file, so its box starts 8 header bytes before it. A file
    // of 1000 bytes with a stream of 300 would list a top-level box at 692.
    EXPECT_NE(ours.find("1 " + std::to_string(std::filesystem::file_size(path) -
                                                 std::filesystem::file_size(stream) - 8)),
              std::string::npos);
}

TEST(Jp2BoxReading, BoxListsOfToolWrittenFilesEqualAnIndependentWalk)
{
    TempDir dir;
    std::vector<std::string> files = {opjImage(dir, "rgb", "rgb.jp2"), opjImage(dir, "rgba", "rgba.jp2"),
                                      opjImage(dir, "grey-alpha", "ga.jp2")};
    const std::string stream = opjImage(dir, "rgb", "rgb.j2c");
    // These recipes all wrap the same raw code-stream, so the files differ in the boxes around it.
    for (const char* recipe : {"res", "dtbl-xl-rubber", "cdef-premult", "opct-chroma-key"})
        files.push_back(makeFixture(dir, recipe, stream));
    // The palette image is the input of both conversions below, so it has to be made first.
    ASSERT_EQ(run("convert -size 64x48 gradient:red-blue -colors 16 -type Palette '" + dir.path() + "/pal.tif'"), 0);
    ASSERT_EQ(run("gdal_translate -q -of JP2OpenJPEG '" + dir.path() + "/pal.tif' '" + dir.path() + "/pal.jp2'"), 0);
    files.push_back(dir.path() + "/pal.jp2");
    // Georeferenced: GeoJP2 and GMLJP2 boxes, associations nested two deep.
    ASSERT_EQ(run("gdal_translate -q -of JP2OpenJPEG -a_srs EPSG:4326 -a_ullr 10 50 11 49 '" + dir.path() +
                  "/pal.tif' '" + dir.path() + "/geo.jp2'"),
              0);
    files.push_back(dir.path() + "/geo.jp2");
    for (const std::string& path : files) {
        SCOPED_TRACE(path);
        jp2_family_src src;
        src.open(path.c_str());
        const std::string ours = walkBoxes(src);
        EXPECT_EQ(ours, scriptWalk(path));
        // Two walks that both stopped early could still agree; requiring the code-stream box rules
        // that out.
        EXPECT_NE(ours.find(" jp2c\n"), std::string::npos);
    }
}

} // namespace

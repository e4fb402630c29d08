/*
 * Checks the bytes that JP2 output boxes produce and the errors they raise when misused. Boxes
 * write to a target that is in turn opened on a byte sink in memory, on a file, or as a pure byte
 * counter. The tests follow the point at which a box's length becomes known: normally that is at
 * close, with the contents buffered until then, whereas a declared or rubber length lets header
 * and data go out at once. Further tests cover nested boxes, going back to patch bytes already
 * written, and failing targets.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Jp2TestSupport.h"
#include "orr/jp2/jp2_family_tgt.h"
#include "orr/jp2/jp2_output_box.h"

using namespace codec_test;

namespace {

// The error tests compare complete messages, so this lead-in, with its line break, has to match
// the library's exactly.
const std::string kLead = "Error in Orrery File Format Support:\n";

// Taking the array by reference means that a literal of any length other than four characters does
// not compile.
constexpr std::uint32_t T(const char (&t)[5])
{
    return jp2_box_type(t);
}

// Passes on the result of the write. Many callers drop it, because they check the final bytes
// instead.
bool put(jp2_output_box& box, const std::string& s)
{
    return box.write(reinterpret_cast<const std::uint8_t*>(s.data()), static_cast<int>(s.size()));
}

// The length field covers the header as well as the contents, and can be filled in only once the
// contents are complete.
TEST(Jp2BoxWriting, HeadersFollowTheFinalLength)
{
    struct Case {
        const char* name;
        int bytes;
        bool long_header;
        Bytes header;
    };
    // Ten bytes of contents make 8 + 10 = 18. With the long header the 32-bit field holds 1 and
    // the true length follows in 64 bits: 16 + 10 = 26.
    const Case cases[] = {
        {"10 bytes", 10, false, cat({be32(18), text("abcd")})},
        {"empty", 0, false, cat({be32(8), text("abcd")})},
        {"long header", 10, true, cat({be32(1), text("abcd"), be64(26)})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryTarget out;
        jp2_family_tgt tgt;
        tgt.open(&out);
        jp2_output_box box;
        box.open(&tgt, T("abcd"));
        if (c.long_header) {
            // Returns the resulting header size. The long form must be requested while the header
            // is still unwritten, so it comes before the contents.
            EXPECT_EQ(box.use_long_header(), 16);
        }
        EXPECT_TRUE(put(box, std::string(c.bytes, 'x')));
        EXPECT_TRUE(out.bytes.empty()); // buffered until the length is known
        EXPECT_TRUE(box.close());
        EXPECT_EQ(out.bytes, cat({c.header, Bytes(c.bytes, 'x')}));
        // The target counts headers as well as contents.
        EXPECT_EQ(tgt.get_bytes_written(), static_cast<std::int64_t>(out.bytes.size()));
    }
}

TEST(Jp2BoxWriting, NestedBoxesReadBackThroughOurReader)
{
    MemoryTarget out;
    jp2_family_tgt tgt;
    tgt.open(&out);
    jp2_output_box top, sub, inner, lost;
    top.open(&tgt, T("asoc"));
    sub.open(&top, T("lbl "));
    put(sub, "label");
    sub.close();
    // Reuses the closed object for the next box under the same parent, here the second child of
    // the outer asoc.
    sub.open_next(T("asoc"));
    inner.open(&sub, T("xml "));
    put(inner, "<a/>");
    inner.close();
    lost.open(&sub, T("free")); // destroyed without close: contributes nothing
    // Two boxes are finished or under way by now, but a sub-box only adds to its parent's buffer;
    // bytes reach the target when the top-level box closes.
    EXPECT_TRUE(out.bytes.empty());
    {
        // Unlike the box above, this one has contents when it goes out of scope; they are
        // discarded with it.
        jp2_output_box dropped;
        dropped.open(&sub, T("free"));
        put(dropped, "never");
    }
    sub.close();
    top.close();
    top.open_next(T("jp2c"));
    put(top, "cs");
    top.close();

    MemoryFamily f(out.bytes);
    // Each line gives depth, offset, length and type. The lengths add up from the inside: xml is 8
    // + 4 = 12, the inner asoc 8 + 12 = 20, lbl 8 + 5 = 13, and the outer asoc 8 + 13 + 20 = 41,
    // which is also where jp2c starts.
    EXPECT_EQ(walkBoxes(f.src), "1 0 41 asoc\n"
                                "2 8 13 lbl \n"
                                "2 21 20 asoc\n"
                                "3 29 12 xml \n"
                                "1 41 10 jp2c\n");
}

TEST(Jp2BoxWriting, DeclaredLengthsWriteThroughAndAreEnforced)
{
    MemoryTarget out;
    jp2_family_tgt tgt;
    tgt.open(&out);
    jp2_output_box box;
    box.open(&tgt, T("abcd"));
    put(box, "ab");
    // Declaring four bytes fixes the total at 12, so the header and the two bytes buffered so far
    // are written immediately.
    box.set_target_size(4);
    EXPECT_EQ(out.bytes, cat({be32(12), text("abcd"), text("ab")}));
    // Two bytes are already in, so three more would make five where four were declared.
    EXPECT_EQ(errorText([&] { put(box, "xyz"); }),
              kLead + "Attempting to write more bytes to a JP2 output box than the number which was specified via a "
                      "previous call to `jp2_output_box::set_target_size'.");

    jp2_output_box shortBox;
    shortBox.open(&tgt, T("efgh"));
    put(shortBox, "ab");
    shortBox.set_target_size(4);
    put(shortBox, "c");
    // Three of the four declared bytes were written. The header is already out with the larger
    // length, so the shortfall cannot be corrected at close.
    EXPECT_EQ(errorText([&] { shortBox.close(); }),
              kLead + "Attempting to close an output JP2 box whose length was defined ahead of time, having written "
                      "less bytes than indicated by that length value.");

    jp2_output_box tooLate;
    tooLate.open(&tgt, T("ijkl"));
    put(tooLate, "abc");
    // The declared size may not be smaller than what the box already holds, here three bytes.
    EXPECT_EQ(errorText([&] { tooLate.set_target_size(2); }),
              kLead + "Attempting to set the target size of a JP2 box to which a larger number of bytes has already "
                      "been written.");
}

TEST(Jp2BoxWriting, ExtendedLengthFromTheLengthRuleAlone)
{
    // Declaring the length writes the header at once, so the header of a box
    // of more than 4 GiB is seen without writing its contents.
    struct Case {
        std::int64_t contents;
        Bytes header;
        int header_size;
    };
    // The smallest contents whose total with a short header, 2^32, no longer fits the 32-bit
    // length field.
    const std::int64_t limit = (std::int64_t(1) << 32) - 8;
    // One byte less gives 0xFFFFFFFF and still uses the short header. At the limit itself the
    // header grows to 16 bytes, and these count in the stored length too, making 2^32 + 8.
    const Case cases[] = {
        {limit - 1, cat({be32(0xFFFFFFFF), text("jp2c")}), 8},
        {limit, cat({be32(1), text("jp2c"), be64(std::uint64_t(limit) + 16)}), 16},
        {std::int64_t(5) << 32, cat({be32(1), text("jp2c"), be64((std::uint64_t(5) << 32) + 16)}), 16},
    };
    for (const Case& c : cases) {
        MemoryTarget out;
        jp2_family_tgt tgt;
        tgt.open(&out);
        jp2_output_box box;
        box.open(&tgt, T("jp2c"));
        box.set_target_size(c.contents);
        EXPECT_EQ(out.bytes, c.header) << c.contents;
        EXPECT_EQ(box.header_size(), c.header_size);
        EXPECT_EQ(box.full_length(), c.contents + c.header_size);
    }
    // A simulated target counts the bytes of a box that large.
    jp2_family_tgt simulated;
    // The count starts from the given position, so 100 plus the 16 bytes of the long header makes
    // 116. The declared contents are not counted until they are written.
    simulated.open(std::int64_t(100));
    jp2_output_box big;
    big.open(&simulated, T("jp2c"));
    big.set_target_size(limit);
    EXPECT_EQ(simulated.get_bytes_written(), 116);
}

TEST(Jp2BoxWriting, RubberLengths)
{
    MemoryTarget out;
    jp2_family_tgt tgt;
    tgt.open(&out);
    jp2_output_box top, sub;
    top.open(&tgt, T("jp2h"));
    put(top, "ab");
    sub.open(&top, T("jp2c"), true); // makes its parent rubber-length too
    // A length field of 0 means that the box runs to the end of the data. As no length has to be
    // awaited, the parent's header and its buffered "ab" go out together with the sub-box header.
    EXPECT_EQ(out.bytes, cat({be32(0), text("jp2h"), text("ab"), be32(0), text("jp2c")}));
    put(sub, "data");
    sub.close();
    top.close();
    // Two headers of 8 bytes, "ab" and "data"; closing adds nothing, since there is no length to
    // fill in.
    EXPECT_EQ(out.bytes.size(), 22u);
    jp2_output_box after;
    // Another box after a rubber one would be read as part of its contents, so the target refuses
    // it.
    EXPECT_EQ(errorText([&] { after.open(&tgt, T("free")); }),
              kLead + "Attempting to open a `jp2_output_box' to write to a `jp2_family_tgt' object which already "
                      "contains a rubber length box.  Any rubber length box must be the last box in the data "
                      "stream.");

    MemoryTarget out2;
    jp2_family_tgt tgt2;
    tgt2.open(&out2);
    jp2_output_box declared, rubber;
    declared.open(&tgt2, T("asoc"));
    declared.set_target_size(100);
    // The rubber length would have to spread to the parent, whose header has already been written
    // with a fixed length.
    EXPECT_EQ(errorText([&] { rubber.open(&declared, T("jp2c"), true); }),
              kLead + "Attempting to set a rubber length for a JP2 box whose total length has already been declared, "
                      "or is to be written at the end.");
}

TEST(Jp2BoxWriting, FreeBoxFillsTheRest)
{
    MemoryTarget out;
    jp2_family_tgt tgt;
    tgt.open(&out);
    jp2_output_box box;
    box.open(&tgt, T("abcd"));
    put(box, "xy");
    // The 12 bytes include the free box's own header, which leaves four bytes of zero filling. The
    // outer box becomes 8 + 2 + 12 = 22.
    EXPECT_TRUE(box.write_free_and_close(12));
    EXPECT_EQ(out.bytes, cat({be32(22), text("abcd"), text("xy"), be32(12), text("free"), Bytes(4, 0)}));
    box.open(&tgt, T("abcd"));
    EXPECT_EQ(errorText([&] { box.write_free_and_close(7); }),
              kLead + "When invoking `jp2_output_box::write_free_and_close', the supplied length for the free box to "
                      "be written at the end must be >= 8 bytes, in order to accommodate the header length.");
    jp2_output_box fixed;
    fixed.open(&tgt, T("efgh"));
    fixed.set_target_size(20);
    // All 20 declared bytes are still unwritten, so only a free box of exactly 20 would be
    // accepted.
    EXPECT_EQ(errorText([&] { fixed.write_free_and_close(8); }),
              kLead + "When invoking `jp2_output_box::write_free_and_close' on a JP2 output box whose total size is "
                      "fixed/known, the `free' sub-box to be written before closure must precisely span all "
                      "remaining bytes in the box.");
}

TEST(Jp2BoxWriting, HeaderWrittenLastReplacesItsPlaceholder)
{
    TempDir dir;
    const std::string path = dir.path() + "/last.jp2";
    {
        jp2_family_tgt tgt;
        tgt.open(path.c_str());
        jp2_output_box box;
        box.open(&tgt, T("abcd"));
        // An empty box comes first, so that the placeholder lies at offset 8 and the header must
        // be put back there, not at the start of the file.
        box.close();
        box.open_next(T("jp2c"));
        // The placeholder has to be sized before the length is known, so the long form is used
        // even for small contents: 16 + 10 = 26.
        box.write_header_last();
        put(box, "0123456789");
        EXPECT_TRUE(box.close());
        // The target is closed, and the scope left, before the file is read back.
        EXPECT_TRUE(tgt.close());
    }
    EXPECT_EQ(readFile(path), cat({be32(8), text("abcd"), be32(1), text("jp2c"), be64(26), text("0123456789")}));

    // A compressed target must be able to step back; a sub-box never can.
    MemoryTarget out;
    jp2_family_tgt tgt;
    tgt.open(&out);
    jp2_output_box box, sub;
    box.open(&tgt, T("jp2c"));
    box.write_header_last();
    put(box, "abc");
    box.close();
    EXPECT_EQ(out.bytes, cat({be32(1), text("jp2c"), be64(19), text("abc")}));
    const std::string refused = kLead + "You cannot use `jp2_output_box::write_header_last' unless this is a top level "
                                        "box and the underlying `jp2_family_tgt' object represents a file.";
    box.open(&tgt, T("asoc"));
    sub.open(&box, T("lbl "));
    EXPECT_EQ(errorText([&] { sub.write_header_last(); }), refused);
    MemoryTarget forward;
    forward.rewindable = false;
    jp2_family_tgt tgt2;
    tgt2.open(&forward);
    jp2_output_box box2;
    box2.open(&tgt2, T("jp2c"));
    EXPECT_EQ(errorText([&] { box2.write_header_last(); }), refused);
}

// A rewrite section covers the last bytes written to a box that is still open; its argument counts
// back from the current end.
TEST(Jp2BoxWriting, RewriteSectionsPatchWrittenBytes)
{
    // Buffered and write-through boxes alike: the patched bytes land where they
    // were first written, and writing continues at the end.
    for (bool declared : {false, true}) {
        SCOPED_TRACE(declared);
        MemoryTarget out;
        jp2_family_tgt tgt;
        tgt.open(&out);
        jp2_output_box top, sub;
        top.open(&tgt, T("asoc"));
        sub.open(&top, T("jp2c"));
        if (declared)
            sub.set_target_size(8);
        put(sub, "abcdef");
        // Only six bytes have been written, so a section of seven is refused.
        EXPECT_FALSE(sub.open_rewrite(7));
        // Four bytes back from the end of "abcdef" is offset 2, so the section covers "cdef".
        ASSERT_TRUE(sub.open_rewrite(4));
        EXPECT_TRUE(put(sub, "XY"));
        // Two places are left after "XY". They take "ZZ", and the false result reports that the
        // third byte was dropped.
        EXPECT_FALSE(put(sub, "ZZZ")); // cut at the section's end
        EXPECT_TRUE(sub.close_rewrite());
        put(sub, "gh");
        sub.close();
        top.close();
        EXPECT_EQ(out.bytes, cat({be32(24), text("asoc"), be32(16), text("jp2c"), text("abXYZZgh")}));
    }
}

TEST(Jp2BoxWriting, OverwriteAClosedBox)
{
    MemoryTarget out;
    jp2_family_tgt tgt;
    tgt.open(&out);
    jp2_output_box top, sub;
    top.open(&tgt, T("asoc"));
    sub.open(&top, T("free"));
    put(sub, "0000");
    sub.close();
    top.close();
    // Reopens the closed box under a new type, starting at offset 1 of its contents. The result is
    // the room left, 4 - 1 = 3 bytes.
    EXPECT_EQ(sub.overwrite_at(T("lbl "), 1), 3);
    EXPECT_TRUE(put(sub, "ab"));
    // One byte of room is left, and the write of two is rejected as a whole: the last "0" stays as
    // it was. A rewrite section, in contrast, would take the part that fits.
    EXPECT_EQ(errorText([&] { put(sub, "cd"); }),
              kLead + "Attempting to write beyond the end of a re-opened JP2 output box.");
    sub.close();
    // The type in the header has changed, while the length of 12 has not, as an overwrite cannot
    // resize the box.
    EXPECT_EQ(out.bytes, cat({be32(20), text("asoc"), be32(12), text("lbl "), text("0ab0")}));
    EXPECT_EQ(out.pos, out.bytes.size()); // the target is back at its end
    top.open(&tgt, T("abcd"));
    EXPECT_EQ(sub.overwrite_at(T("lbl "), 0), -1); // an open parent box cannot reach back
}

// A box opened with a type alone keeps its contents until it is emitted, and emitting does not
// consume them, so it can be done more than once before closing.
TEST(Jp2BoxWriting, BoxWithoutParentIsEmittedOnRequest)
{
    jp2_output_box box;
    box.open(T("uuid"));
    put(box, "payload");
    MemoryTarget out;
    jp2_family_tgt tgt;
    tgt.open(&out);
    // The full box is 8 + 7 = 15 bytes; with the second argument set, only the 7 bytes of contents
    // are written.
    EXPECT_EQ(box.emit_to_target(&tgt), 15);
    EXPECT_EQ(box.emit_to_target(&tgt, true), 7);
    EXPECT_EQ(out.bytes, cat({be32(15), text("uuid"), text("payload"), text("payload")}));
    EXPECT_TRUE(box.close());
}

TEST(Jp2BoxWriting, FailedWritesAreReportedByClose)
{
    MemoryTarget out;
    jp2_family_tgt tgt;
    tgt.open(&out);
    jp2_output_box box;
    box.open(&tgt, T("abcd"));
    put(box, "xy");
    // The failure is switched on only after the write, which succeeded because it was merely
    // buffered. Close is the first step to reach the target here.
    out.fail = true;
    EXPECT_FALSE(box.close());
    out.fail = false;
    // With a rubber length the header goes out while the target still works and later data is
    // passed straight on, so here the write itself reports the failure.
    box.open(&tgt, T("abcd"), true);
    out.fail = true;
    EXPECT_FALSE(put(box, "a"));
    out.fail = false;
    // The target works again by now, but the box remembers the failure, because its data would
    // have a gap.
    EXPECT_FALSE(put(box, "b")); // every later write fails too
    EXPECT_FALSE(box.close());
}

TEST(Jp2BoxWriting, MisuseIsRefused)
{
    MemoryTarget out;
    jp2_family_tgt tgt;
    tgt.open(&out);
    EXPECT_EQ(errorText([&] { tgt.open(&out); }),
              kLead + "Attempting to open a `jp2_family_tgt' object which is already open.");
    jp2_output_box box;
    EXPECT_EQ(errorText([&] { box.open_next(T("abcd")); }),
              kLead + "You cannot call `jp2_output_box::open_next' on a box which has never been opened either as a "
                      "sub-box of another box or as a top-level box within a valid `jp2_family_tgt' object.");
    box.open(&tgt, T("abcd"));
    EXPECT_EQ(errorText([&] { box.open(&tgt, T("abcd")); }),
              kLead + "Attempting to open a `jp2_output_box' object which is already open.");
    jp2_family_tgt file;
    // The message includes the path that could not be opened.
    EXPECT_EQ(errorText([&] { file.open("/nonexistent-dir/x.jp2"); }),
              kLead + "Unable to open output file, \"/nonexistent-dir/x.jp2\".");
    jp2_output_box top;
    top.open(&tgt, T("asoc"));
    jp2_output_box closed;
    EXPECT_EQ(errorText([&] { closed.use_long_header(); }),
              kLead + "You cannot call `jp2_output_box::use_long_header' unless the box is open.");
    EXPECT_EQ(errorText([&] { closed.write_header_last(); }),
              kLead + "You cannot use `jp2_output_box::write_header_last' unless the box is open.");
    // A rubber sub-box makes its parent rubber as well, so a parent set to the long header has to
    // refuse it.
    jp2_output_box longSub, rubberSub;
    longSub.open(&top, T("asoc"));
    longSub.use_long_header();
    EXPECT_EQ(errorText([&] { rubberSub.open(&longSub, T("jp2c"), true); }),
              kLead + "Attempting to set a rubber length for a JP2 box for which `jp2_output_box::use_long_headers' "
                      "has been called -- rubber length boxes must use the short (8 byte) header style.");
    jp2_output_box rubber;
    rubber.open(&tgt, T("jp2c"), true);
    // The opposite order is refused too: the short header of the rubber box has already been
    // written.
    EXPECT_EQ(errorText([&] { rubber.use_long_header(); }),
              kLead + "You cannot call `jp2_output_box::use_long_header' if the JP2 box in question has already been "
                      "assigned a rubber length -- rubber lengths must be written using the short header format with "
                      "8 bytes instead of 16 bytes.");
    EXPECT_EQ(errorText([&] { rubber.set_target_size(10); }),
              kLead + "Attempting to set the target size of a JP2 box which has already been assigned a rubber "
                      "length.");
    jp2_output_box declared;
    declared.open(&top, T("lbl "));
    declared.set_target_size(4);
    // A second declaration is an error even when it repeats the same size.
    EXPECT_EQ(errorText([&] { declared.set_target_size(4); }),
              kLead + "Attempting to set the target size of a JP2 box whose content length is already known, or is "
                      "to be written at the end.");
    put(declared, "ab");
    ASSERT_TRUE(declared.open_rewrite(1));
    EXPECT_FALSE(declared.open_rewrite(1)); // one section at a time
    EXPECT_TRUE(declared.close_rewrite());
    // With no section open there is nothing to close, which is reported by the result and not by
    // an error.
    EXPECT_FALSE(declared.close_rewrite());
}

} // namespace

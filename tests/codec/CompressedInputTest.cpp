/*
 * Tests how compressed code-stream bytes are read: the buffered input with its limits, exclusion
 * and marker scanning, then the marker reader on top of it, comment segments and packed headers. A
 * vector-backed source feeds the input, and its capability flags decide whether the input can seek
 * or reach the memory directly. The input is compared step by step with a small reference model
 * under random operations, and the marker rules are tested from tables of short byte strings.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "CodecFixtures.h"
#include "orr/codestream/markers/ord_code_buffer_pool.h"
#include "orr/codestream/markers/ord_code_buffer_server.h"
#include "orr/codestream/markers/ord_compressed_input.h"
#include "orr/codestream/markers/ord_marker_reader.h"
#include "orr/codestream/markers/ord_pph_input.h"
#include "orr/codestream/orr_codestream_comment.h"
#include "orr/orr_compressed_source.h"

using codec_test::RecordingSink;
using codec_test::ScopedSinks;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Serves a byte vector as a compressed source. The flags given to the constructor are reported as
// they are, so the same data can act as a sequential, seekable or in-memory source.
class VectorSource : public orr_compressed_source {
public:
    VectorSource(Bytes data, int caps)
        : data_(std::move(data))
        , caps_(caps)
    {
    }
    int get_capabilities() override { return caps_; }
    int read(std::uint8_t* buf, int n) override
    {
        reads++;
        // Clamping gives a short count near the end and 0 at or past it: with 1000 bytes, position
        // 980 and n = 100, it returns 20.
        int k = static_cast<int>(std::clamp<std::int64_t>(static_cast<std::int64_t>(data_.size()) - pos_, 0, n));
        std::memcpy(buf, data_.data() + pos_, static_cast<size_t>(k));
        pos_ += k;
        return k;
    }
    bool seek(std::int64_t offset) override
    {
        // Refuses without the seekable flag and leaves the position alone. With the flag, an
        // offset past the end is accepted and later reads return 0.
        if (!(caps_ & ORR_SOURCE_CAP_SEEKABLE))
            return false;
        pos_ = offset;
        return true;
    }
    std::int64_t get_pos() override { return pos_; }
    std::uint8_t* get_memory_span(std::int64_t& pos, const std::uint8_t*& end) override
    {
        // The span is the whole vector starting at position 0. It stays valid for the life of the
        // source, as data_ is not changed after construction.
        pos = 0;
        end = data_.data() + data_.size();
        return data_.data();
    }
    int reads = 0;

private:
    Bytes data_;
    int caps_;
    std::int64_t pos_ = 0;
};

Bytes patterned(size_t n)
{
    Bytes b(n);
    // The i / 251 term shifts the sequence a little every 251 bytes, so it does not simply repeat
    // every 128 and a read from a wrong offset is likely to show.
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<std::uint8_t>((i * 7 + i / 251) & 0x7F); // no 0xFF: no markers
    return b;
}

// What the input must do, in terms of one position and one limit.
struct InputModel {
    std::int64_t size;
    bool in_memory;
    // furthest is one less than the highest position held before a seek. Reads don't update it, so
    // the test has to fold in the last position itself.
    std::int64_t limit = ord_compressed_input::NO_LIMIT, pos = 0, furthest = 0;
    bool exhausted = false;
    std::int64_t end() const { return std::min(size, limit); }
    // Coming up short sets exhausted, but reaching the end exactly does not. From 4900 of 5000,
    // read(100) returns 100 and leaves the flag clear, and the next read(1) returns 0 and sets it.
    // Once set, reads return nothing until a seek clears it.
    int read(int n)
    {
        if (exhausted)
            return 0;
        std::int64_t k = std::clamp<std::int64_t>(end() - pos, 0, n);
        pos += k;
        if (k < n)
            exhausted = true;
        return static_cast<int>(k);
    }
    void seek(std::int64_t a)
    {
        // A seek to the current position does nothing at all, so it does not clear exhausted
        // either.
        if (a == pos)
            return;
        // Recorded before pos moves, because a backward seek would otherwise lose how far the
        // input had got.
        furthest = std::max(furthest, pos - 1);
        if (a >= limit) {
            // An input over memory stays where it was.
            exhausted = true;
            if (!in_memory)
                pos = limit;
            return;
        }
        // Landing on or past the end counts as exhausted at once, unlike reading up to it. For
        // 5300 in 5000 bytes, an input over memory stops at 5000 and the other kind keeps 5300. A
        // seek to a valid byte clears the flag.
        exhausted = a >= size;
        pos = (in_memory && exhausted) ? size : a;
    }
    void set_limit(std::int64_t l)
    {
        // The limit can only be lowered. Standing exactly on the new limit is not yet exhaustion,
        // but standing beyond it is.
        if (l >= limit)
            return;
        limit = l;
        if (pos > l)
            exhausted = true;
    }
};

TEST(CodecCompressedInput, RandomOperationsFollowTheReferenceModel)
{
    const Bytes data = patterned(5000);
    for (int caps : { ORR_SOURCE_CAP_SEQUENTIAL | ORR_SOURCE_CAP_SEEKABLE,
             ORR_SOURCE_CAP_SEQUENTIAL | ORR_SOURCE_CAP_SEEKABLE | ORR_SOURCE_CAP_IN_MEMORY }) {
        for (unsigned seed = 1; seed <= 20; seed++) {
            // Input and model start afresh for each seed, and each operation goes to both. The
            // trace names flags, seed and step, so a failure can be replayed.
            VectorSource src(data, caps);
            ord_compressed_input in(&src);
            InputModel model { static_cast<std::int64_t>(data.size()), (caps & ORR_SOURCE_CAP_IN_MEMORY) != 0 };
            std::mt19937 rng(seed);
            for (int op = 0; op < 300; op++) {
                SCOPED_TRACE(
                    "caps " + std::to_string(caps) + " seed " + std::to_string(seed) + " op " + std::to_string(op));
                unsigned kind = rng() % 6;
                switch (kind) {
                case 0:
                case 1: {
                    int n = static_cast<int>(rng() % 700);
                    Bytes got(static_cast<size_t>(n) + 1);
                    // Saved first, because model.read moves pos on and the bytes have to be
                    // compared from where the read began.
                    std::int64_t from = model.pos;
                    int k = in.read(got.data(), n);
                    ASSERT_EQ(k, model.read(n));
                    ASSERT_TRUE(std::equal(got.begin(), got.begin() + k, data.begin() + from));
                    break;
                }
                case 2: {
                    std::uint8_t b;
                    std::int64_t from = model.pos;
                    bool ok = in.get(b);
                    ASSERT_EQ(ok, model.read(1) == 1);
                    if (ok) {
                        ASSERT_EQ(b, data[static_cast<size_t>(from)]);
                    }
                    break;
                }
                case 3: {
                    std::int64_t n = rng() % 1500;
                    std::int64_t before = model.pos;
                    std::int64_t moved = in.ignore(n);
                    std::int64_t want = 0;
                    if (caps & ORR_SOURCE_CAP_IN_MEMORY) {
                        // Skipped by reading: reaching the end exactly is no exhaustion.
                        want = model.read(static_cast<int>(n));
                    } else if (!model.exhausted && n > 0) {
                        // Here the skip is a seek, so the distance depends on where it lands. With
                        // the limit at 1000, ignoring 300 from 900 stops at 1000 and counts 100.
                        // With no limit, ignoring 1000 from 4900 of 5000 bytes counts all 1000.
                        model.seek(before + n);
                        want = model.pos - before;
                    }
                    ASSERT_EQ(moved, want);
                    break;
                }
                case 4: {
                    // Reaches up to 5599, past the 5000 bytes, so that seeks beyond the end come
                    // up as well.
                    std::int64_t a = rng() % 5600;
                    in.seek(a);
                    model.seek(a);
                    break;
                }
                case 5:
                    if (rng() % 4 == 0) {
                        // Lies between 300 behind and 599 ahead of the position. A limit behind it
                        // exercises the case where bytes already delivered exceed the new limit.
                        std::int64_t l = model.pos + static_cast<std::int64_t>(rng() % 900) - 300;
                        l = std::max<std::int64_t>(l, 0);
                        in.set_max_bytes(l);
                        model.set_limit(l);
                    }
                    break;
                }
                ASSERT_EQ(in.is_exhausted(), model.exhausted);
            }
            // The final position has not gone through a seek, so it is added to furthest before
            // the offsets are compared.
            model.furthest = std::max(model.furthest, model.pos - 1);
            EXPECT_EQ(in.get_offset(), model.furthest + 1);
        }
    }
}

TEST(CodecCompressedInput, ALimitSetAfterSomeBytesLetsTheRestThrough)
{
    VectorSource src(patterned(1000), ORR_SOURCE_CAP_SEQUENTIAL | ORR_SOURCE_CAP_SEEKABLE);
    ord_compressed_input in(&src);
    Bytes buf(100);
    ASSERT_EQ(in.read(buf.data(), 80), 80);
    in.set_max_bytes(100);
    in.set_max_bytes(500); // raising the limit changes nothing
    // The limit counts from the start of the stream, not from the moment it was set: 100 - 80
    // leaves 20.
    EXPECT_EQ(in.read(buf.data(), 100), 20);
    std::uint8_t b;
    EXPECT_FALSE(in.get(b));
    EXPECT_TRUE(in.is_exhausted());
    EXPECT_EQ(in.get_offset(), 100);
}

TEST(CodecCompressedInput, ExcludedBytesDoNotCountAgainstTheLimit)
{
    VectorSource src(patterned(1000), ORR_SOURCE_CAP_SEQUENTIAL | ORR_SOURCE_CAP_SEEKABLE);
    ord_compressed_input in(&src);
    Bytes buf(1000);
    in.set_max_bytes(100);
    ASSERT_EQ(in.read(buf.data(), 50), 50);
    in.set_excluded(true);
    ASSERT_EQ(in.read(buf.data(), 600), 600); // the cut is undone while excluding
    in.set_excluded(false);
    EXPECT_EQ(in.get_excluded_bytes(), 600);
    // The 600 excluded bytes push the cut from 100 to 700. The position is 650, so 50 bytes
    // remain.
    EXPECT_EQ(in.read(buf.data(), 100), 50);
    EXPECT_TRUE(in.is_exhausted());
}

TEST(CodecCompressedInput, SeekingASourceThatCannotSeekIsAnError)
{
    VectorSource src(patterned(3000), ORR_SOURCE_CAP_SEQUENTIAL);
    ord_compressed_input in(&src);
    Bytes buf(100);
    ASSERT_EQ(in.read(buf.data(), 100), 100);
    in.seek(10); // inside the buffered bytes: no source seek needed
    std::uint8_t b;
    ASSERT_TRUE(in.get(b));
    EXPECT_EQ(b, patterned(3000)[10]);
    // The earlier seek to 10 stayed within bytes already held. 2000 is not among them, so the
    // source itself would have to seek, and its refusal is reported as an error.
    EXPECT_EQ(codec_test::errorText([&] { in.seek(2000); }),
        "Orrery Core Error:\nAttempting to seek inside a compressed data source which does not appear to "
        "support seeking.  The source may have been implemented incorrectly.");
    // Without seeking, ignore reads its way forward.
    VectorSource seq(patterned(3000), ORR_SOURCE_CAP_SEQUENTIAL);
    ord_compressed_input in2(&seq);
    // The byte after the skip is checked too, so a wrong count and a wrong position would both
    // show.
    EXPECT_EQ(in2.ignore(2500), 2500);
    ASSERT_TRUE(in2.get(b));
    EXPECT_EQ(b, patterned(3000)[2500]);
}

// Without throw_all only an SOT with length 10 or an SOP with length 4 stops the reading. The same
// codes with another length, or with the length cut off by the end of the data, pass as ordinary
// bytes.
TEST(CodecCompressedInput, ScanningThrowsOnlyAtGenuineSegmentStarts)
{
    struct Case {
        Bytes data;
        bool throw_all;
        int thrown_code; // 0: none
        // Counts the 0xFF that opens a marker as well. It is handed out first, and the exception
        // comes when the byte after it is fetched, so a marker after one data byte gives 2.
        int delivered;
    };
    const Case cases[] = {
        { { 1, 0xFF, 0x90, 0x00, 0x0A, 7 }, false, 0xFF90, 2 }, { { 1, 0xFF, 0x91, 0x00, 0x04, 7 }, false, 0xFF91, 2 },
        { { 1, 0xFF, 0x90, 0x00, 0x0B, 7 }, false, 0, 6 }, { { 1, 0xFF, 0x92, 0x00, 0x04, 7 }, false, 0, 6 },
        { { 1, 0xFF, 0x92, 0x00 }, true, 0xFF92, 2 }, { { 1, 0xFF, 0x7F, 0xFF }, true, 0, 4 },
        { { 1, 2, 0xFF, 0x91, 0x00 }, false, 0, 5 }, // truncated look-ahead: data
    };
    for (const auto& c : cases) {
        VectorSource src(c.data, ORR_SOURCE_CAP_SEQUENTIAL);
        ord_compressed_input in(&src);
        in.enable_marker_scanning(c.throw_all);
        int delivered = 0, thrown = 0;
        std::uint8_t b;
        // The loop ends either at the end of the data, which leaves thrown at 0, or with the
        // exception.
        try {
            while (in.get(b))
                delivered++;
        } catch (const ord_marker_exception& e) {
            thrown = e.code;
        }
        EXPECT_EQ(thrown, c.thrown_code);
        EXPECT_EQ(delivered, c.delivered);
        if (thrown) {
            // The marker was put back: reading resumes at it.
            in.disable_marker_scanning();
            // With scanning off by now, the same two marker bytes come out as plain data instead
            // of throwing again.
            ASSERT_TRUE(in.get(b));
            EXPECT_EQ(b, 0xFF);
            ASSERT_TRUE(in.get(b));
            EXPECT_EQ(b, thrown & 0xFF);
        }
    }
}

// One row of the marker table. The order of the flags here is not the argument order of read,
// which takes exclude_stuff before skip.
struct MarkerCase {
    const char* name;
    Bytes data;
    bool resilient;
    bool skip;
    bool exclude_stuff;
    int code; // 0: fails
    std::string warnings;
    bool exhausted_after;
};

TEST(CodecMarkerReader, FindsMarkersByTheParsingRules)
{
    const std::string lead = "Orrery Core Warning:\n";
    // A length field counts its own two bytes, so a value of 1 is rejected, and 8 asks for six
    // more bytes where only two follow. With skipping on, a corrupt SOP or SOT is passed over up
    // to the next marker. With it off, the read fails with the same warning.
    const MarkerCase cases[] = {
        { "final EOC fails silently", { 0xFF, 0xD9 }, false, false, false, 0, "", true },
        { "EOC with more data ends a strict stream", { 0xFF, 0xD9, 0x00 }, false, true, false, 0, "", true },
        { "resilient streams skip a non-terminal EOC", { 0xFF, 0xD9, 0x00, 0xFF, 0x52, 0x00, 0x02 }, true, true, false,
            0xFF52, lead + "Disregarding non-terminal EOC marker.", false },
        // Whether it ends the code-stream is for the tile-part walk to say.
        { "resilient reading without skipping stops at a non-terminal EOC", { 0xFF, 0xD9, 0x00 }, true, false, false, 0,
            "", false },
        { "corrupt SOP length", { 0xFF, 0x91, 0x00, 0x05, 0x00, 0xFF, 0x93 }, false, true, false, 0xFF93,
            lead + "Skipping over corrupt SOP marker code!", false },
        { "corrupt SOT length", { 0xFF, 0x90, 0x00, 0x0B, 0xFF, 0x93 }, false, true, false, 0xFF93,
            lead + "Skipping over corrupt SOT marker code!", false },
        { "corrupt SOT without skipping", { 0xFF, 0x90, 0x00, 0x0B, 0xFF, 0x93 }, false, false, false, 0,
            lead + "Skipping over corrupt SOT marker code!", false },
        { "reserved codes warned once", { 0xFF, 0x30, 0xFF, 0x3F, 0xFF, 0x52, 0x00, 0x03, 0x09 }, false, false, false,
            0xFF52,
            lead + "Encountered one or more marker codes in the range 0xFF30 to 0xFF3F.  These are to be ignored.",
            false },
        { "not a marker", { 0x12, 0x34 }, false, false, false, 0, "", false },
        { "unknown marker", { 0xFF, 0x70, 0x00, 0x02 }, false, false, false, 0xFF70,
            lead + "Unrecognized/unimplemented marker code, 0xff70, found in code-stream.", false },
        { "stuff bytes passed over", { 0xFF, 0x00, 0xFF, 0x93 }, false, true, true, 0xFF93, "", false },
        { "segment shorter than its length", { 0xFF, 0x52, 0x00, 0x08, 1, 2 }, false, false, false, 0, "", true },
        { "length below 2", { 0xFF, 0x52, 0x00, 0x01 }, false, false, false, 0, "", false },
    };
    for (const auto& c : cases) {
        // New sinks for each row, so the collected text holds only that row's warnings.
        // ScopedSinks comes before the reader so that it is in place for all of its messages.
        RecordingSink errors, warnings;
        ScopedSinks sinks(&errors, &warnings);
        VectorSource src(c.data, ORR_SOURCE_CAP_SEQUENTIAL);
        ord_compressed_input in(&src);
        // The reader takes the flag by address, so it sits in a local that outlives the reader.
        bool resilient = c.resilient;
        ord_marker_reader reader(&in, &resilient);
        bool ok = reader.read(c.exclude_stuff, c.skip);
        // A failed read must also leave the code at 0, which the next line checks with the same
        // table value.
        EXPECT_EQ(ok, c.code != 0) << c.name;
        EXPECT_EQ(reader.get_code(), c.code) << c.name;
        EXPECT_EQ(warnings.text(), c.warnings) << c.name;
        EXPECT_EQ(in.is_exhausted(), c.exhausted_after) << c.name;
    }
}

TEST(CodecMarkerReader, SegmentsAndFailedReadsLeaveTheInputInPlace)
{
    Bytes data = { 0x12, 0xFF, 0x52, 0x00, 0x05, 1, 2, 3, 0xFF, 0x93 };
    VectorSource src(data, ORR_SOURCE_CAP_SEQUENTIAL);
    ord_compressed_input in(&src);
    bool resilient = false;
    ord_marker_reader reader(&in, &resilient);
    // The first byte is not 0xFF, so the read fails and must give the byte back. The get below
    // would otherwise return 0xFF instead of 0x12.
    EXPECT_FALSE(reader.read());
    std::uint8_t b;
    ASSERT_TRUE(in.get(b));
    EXPECT_EQ(b, 0x12);
    ASSERT_TRUE(reader.read());
    // The stored length of 5 includes the length field itself, which leaves three bytes of
    // content. get_bytes starts after that field.
    EXPECT_EQ(reader.get_length(), 3);
    EXPECT_EQ(Bytes(reader.get_bytes(), reader.get_bytes() + 3), (Bytes { 1, 2, 3 }));
    ASSERT_TRUE(reader.read());
    EXPECT_EQ(reader.get_code(), ORR_SOD);
    // SOD has no segment, so the length goes back to 0 instead of keeping the 3 of the marker
    // before.
    EXPECT_EQ(reader.get_length(), 0);
}

TEST(CodecMarkerReader, MarkerNames)
{
    RecordingSink sink;
    print_marker_code(ORR_SOT, sink);
    // A code without a name is printed in hexadecimal. The sink has to be back in decimal mode
    // afterwards, or numbers printed later would come out in hex.
    print_marker_code(0xFF50, sink);
    print_marker_code(ORR_EOC, sink);
    EXPECT_EQ(sink.text(), "<SOT>0xff50<EOC>");
    EXPECT_FALSE(sink.get_hex_mode());
}

TEST(CodecComments, ComSegmentsBecomeReadOnlyComments)
{
    ord_comment_list list;
    // The first two bytes give the kind of content: 0, 1 for text and 0, 0 for binary. Another
    // kind is dropped, and so is a segment that holds nothing beyond these two bytes.
    const Bytes text = { 0, 1, 'h', 'i' };
    const Bytes binary = { 0, 0, 9, 8, 7 };
    const Bytes other = { 0, 2, 'x', 'y' };
    const Bytes short_one = { 0, 1 };
    list.add_from_segment(text.data(), 4);
    list.add_from_segment(other.data(), 4);
    list.add_from_segment(short_one.data(), 2);
    list.add_from_segment(binary.data(), 5);
    orr_codestream_comment first(list.first());
    ASSERT_TRUE(first.exists());
    EXPECT_STREQ(first.get_text(), "hi");
    EXPECT_TRUE(first.is_readonly());
    // Asking with a null buffer only returns the count: 'h', 'i' and the terminator make 3.
    EXPECT_EQ(first.get_data(nullptr, 0, 100), 3); // the terminating zero counts
    // The dropped segments leave no gap, so the binary comment added last comes straight after the
    // text one.
    orr_codestream_comment second(first.get_state()->next);
    ASSERT_TRUE(second.exists());
    // A binary comment gives an empty string as its text, while the empty handle further down
    // gives a null pointer.
    EXPECT_STREQ(second.get_text(), "");
    std::uint8_t buf[4] = {};
    // Starting at index 1 of { 9, 8, 7 }, only 2 of the 5 bytes asked for exist, so the first one
    // copied is 8. An offset at or past the end gives 0.
    EXPECT_EQ(second.get_data(buf, 1, 5), 2);
    EXPECT_EQ(buf[0], 8);
    EXPECT_EQ(second.get_data(buf, 3, 5), 0);
    EXPECT_EQ(second.get_data(buf, 9, 5), 0);
    EXPECT_EQ(second.get_state()->next, nullptr);
    orr_codestream_comment none;
    EXPECT_EQ(none.get_text(), nullptr);
    EXPECT_TRUE(none.is_readonly());
}

TEST(CodecPackedHeaderInput, DeliversItsBytesAndReturnsItsBuffers)
{
    // The pool has to outlive the server and the input, because it is still questioned after the
    // detach. It is given up with release_ref instead of delete.
    auto* pool = new ord_code_buffer_pool;
    {
        ord_code_buffer_server server;
        server.attach(pool);
        Bytes data = patterned(3000);
        {
            ord_pph_input in(&server);
            in.add_bytes(data.data(), 1000);
            // The two pieces must read back as one run of bytes, with no break at 1000.
            in.add_bytes(data.data() + 1000, 2000);
            Bytes got(3001);
            // Asks for one byte more than was added. The short count is what marks the input as
            // exhausted.
            EXPECT_EQ(in.read(got.data(), 3001), 3000);
            EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin()));
            EXPECT_TRUE(in.is_exhausted());
        }
        // The inner scope has already destroyed the input, so its buffers are back with the
        // server. Detaching then returns them to the pool, and a group still in use would mean a
        // buffer was lost.
        server.detach();
        EXPECT_EQ(pool->get_groups_in_use(), 0);
    }
    pool->release_ref();
}

} // namespace

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "CodecFixtures.h"
#include "OneBlockStream.h"
#include "ReferenceBlockDecoder.h"
#include "orr/codestream/packets/orr_code_block.h"
#include "orr/coding/ord_block_decoder.h"

using namespace codec_test;

namespace {

const char kWarning[] = "Orrery Core Warning:\nOne or more corrupted block bit-streams detected.\n";
const char kError[] = "Orrery Core Error:\nEncountered incorrectly terminated codeword segment, or invalid SEGMARK "
                      "symbol in code-block bit-stream.  You may like to use the \"resilient\" mode to recover from "
                      "and conceal such errors.";
// Bytes placed right after the stored data; the decoder plants its markers
// there and must put them back.
constexpr std::uint8_t kSentinel[2] = {0x3C, 0xC3};

ReferenceBlock fromStream(const OneBlockStream& s)
{
    ReferenceBlock b;
    b.rows = s.height;
    b.columns = s.width;
    b.magnitude_planes = s.magnitude_planes;
    b.missing_msbs = s.missing_msbs;
    b.modes = s.modes;
    b.band = 0;
    b.passes = s.passes;
    b.pass_lengths = s.pass_lengths;
    b.bytes = s.bytes;
    return b;
}

void load(orr_code_block& rec, const ReferenceBlock& b, bool resilient = false, bool fussy = false)
{
    rec.size = orr_coords(b.rows, b.columns);
    rec.modes = b.modes;
    rec.orientation = b.band;
    rec.K_max_prime = b.magnitude_planes;
    rec.missing_msbs = b.missing_msbs;
    rec.num_passes = b.passes;
    rec.reserve_pass_arrays(static_cast<int>(b.pass_lengths.size()), false);
    std::copy(b.pass_lengths.begin(), b.pass_lengths.end(), rec.pass_lengths);
    rec.reserve_byte_buffer(static_cast<int>(b.bytes.size()) + 2, false);
    std::copy(b.bytes.begin(), b.bytes.end(), rec.byte_buffer);
    rec.byte_buffer[b.bytes.size()] = kSentinel[0];
    rec.byte_buffer[b.bytes.size() + 1] = kSentinel[1];
    rec.resilient = resilient;
    rec.fussy = fussy;
}

std::vector<std::int32_t> samples(orr_code_block& rec)
{
    return decodedWords(rec);
}

// The integer value of a completely decoded sample word.
int integerValue(std::int32_t word, int planes)
{
    int magnitude = static_cast<int>((static_cast<std::uint32_t>(word) & 0x7FFFFFFFu) >> (31 - planes));
    return word < 0 ? -magnitude : magnitude;
}

class BlockDecoderTest : public ::testing::Test {
protected:
    BlockDecoderTest() : decoder(ord_block_decoder::create()), record(std::make_unique<orr_code_block>()) {}

    // Decodes `b` through the record; fails the test when the decoder
    // disagrees with the reference over the passes it kept, or when it did
    // not restore the bytes after the data.
    std::vector<std::int32_t> decodeAndCompare(const ReferenceBlock& b, bool resilient = false, bool fussy = false)
    {
        load(*record, b, resilient, fussy);
        // The samples of the block decoded before are still in the buffer:
        // every sample of this block must be written, zeros included.
        if (record->sample_buffer)
            std::fill_n(record->sample_buffer, record->sample_capacity, 0x5A5A5A5A);
        // Likewise the context words: the decoder clears what it uses.
        if (record->context_buffer)
            std::fill_n(record->context_buffer, record->context_capacity, 0x5A5A5A5A);
        decoder->decode(record.get());
        EXPECT_EQ(record->byte_buffer[b.bytes.size()], kSentinel[0]);
        EXPECT_EQ(record->byte_buffer[b.bytes.size() + 1], kSentinel[1]);
        ReferenceBlock kept = b;
        kept.passes = record->num_passes;
        auto fast = samples(*record);
        EXPECT_EQ(fast, referenceDecode(kept)) << "modes " << b.modes << ", " << b.rows << "x" << b.columns
                                               << ", passes " << record->num_passes;
        return fast;
    }

    TempDir dir;
    std::unique_ptr<orr_block_decoder_base> decoder;
    std::unique_ptr<orr_code_block> record;
};

struct OracleImage {
    int width, height, bits;
    bool allModes;
};

// Lossless one-block streams written by OpenJPEG in every combination of
// BYPASS, RESET, RESTART, CAUSAL, ERTERM and SEGMARK decode to the samples
// that opj_decompress writes (which are the source's: opj_decompress is run on
// the first and last stream of each image to hold it to that), pass their
// termination checks, and agree with the reference decoder.
TEST_F(BlockDecoderTest, LosslessStreamsMatchOpenJpegInEveryMode)
{
    const OracleImage images[] = {
        {64, 64, 8, true}, {64, 64, 16, false}, {37, 23, 8, false}, {61, 10, 12, false}, {9, 5, 8, false}};
    const int someModes[] = {0, 1, 2, 4, 5, 8, 16, 21, 32, 48, 63};
    for (const OracleImage& im : images) {
        std::string pgm = dir.path() + "/in.pgm";
        writeBlockTestPgm(pgm, im.width, im.height, im.bits, 17);
        int w = 0, h = 0;
        const auto source = readPgm(pgm, w, h);
        ASSERT_FALSE(source.empty());
        std::vector<int> modes;
        for (int m = 0; m < 64; ++m)
            if (im.allModes || std::find(std::begin(someModes), std::end(someModes), m) != std::end(someModes))
                modes.push_back(m);
        for (int m : modes) {
            SCOPED_TRACE(std::to_string(im.width) + "x" + std::to_string(im.height) + " " + std::to_string(im.bits) +
                         " bits, -M " + std::to_string(m));
            auto cs = opjCompress(dir, pgm, "-n 1 -b 64,64 -M " + std::to_string(m));
            OneBlockStream s;
            std::string why;
            ASSERT_TRUE(parseOneBlockStream(cs, s, why)) << why;
            ASSERT_EQ(s.modes, m);
            RecordingSink warnings;
            ScopedSinks sinks(nullptr, &warnings);
            auto words = decodeAndCompare(fromStream(s), true);
            EXPECT_EQ(record->num_passes, s.passes);
            EXPECT_EQ(warnings.text(), "");
            // Rows below the block in its last stripe stay empty.
            for (int i = s.height * s.width; i < (s.height + 3) / 4 * 4 * s.width; ++i)
                ASSERT_EQ(record->sample_buffer[i], 0) << "padding sample " << i;

            if (m == modes.front() || m == modes.back()) {
                std::string out = dir.path() + "/out.pgm";
                ASSERT_EQ(run("opj_decompress -i '" + dir.path() + "/out.j2c' -o '" + out + "' >/dev/null"), 0);
                ASSERT_EQ(readPgm(out, w, h), source);
            }
            ASSERT_EQ(source.size(), words.size());
            const int shift = 1 << (s.precision - 1);
            for (std::size_t i = 0; i < words.size(); ++i)
                ASSERT_EQ(integerValue(words[i], s.magnitude_planes) + shift, source[i]) << "sample " << i;
        }
    }
}

// Rate-limited irreversible streams end in a truncated segment, which is
// never termination-checked; the dequantised samples come close to
// opj_decompress's.
TEST_F(BlockDecoderTest, TruncatedLossyStreamsMatchOpenJpeg)
{
    std::string pgm = dir.path() + "/in.pgm";
    writeBlockTestPgm(pgm, 64, 64, 8, 5);
    for (int m : {0, 1, 4, 16, 21, 53}) {
        SCOPED_TRACE("-M " + std::to_string(m));
        auto cs = opjCompress(dir, pgm, "-n 1 -b 64,64 -I -r 6 -M " + std::to_string(m));
        OneBlockStream s;
        std::string why;
        ASSERT_TRUE(parseOneBlockStream(cs, s, why)) << why;
        ASSERT_FALSE(s.reversible);
        ASSERT_LT(s.passes, 3 * (s.magnitude_planes - s.missing_msbs) - 2);
        RecordingSink warnings;
        ScopedSinks sinks(nullptr, &warnings);
        auto words = decodeAndCompare(fromStream(s), true);
        EXPECT_EQ(warnings.text(), "");

        std::string out = dir.path() + "/out.pgm";
        ASSERT_EQ(run("opj_decompress -i '" + dir.path() + "/out.j2c' -o '" + out + "' >/dev/null"), 0);
        int w = 0, h = 0;
        auto expected = readPgm(out, w, h);
        ASSERT_EQ(expected.size(), words.size());
        const double step = std::ldexp(1.0 + s.mantissa / 2048.0, s.precision - s.exponent);
        double squared = 0;
        for (std::size_t i = 0; i < words.size(); ++i) {
            double magnitude = std::ldexp(static_cast<double>(words[i] & 0x7FFFFFFF), s.magnitude_planes - 31);
            double value = (words[i] < 0 ? -magnitude : magnitude) * step + 128.0;
            double d = std::clamp(std::round(value), 0.0, 255.0) - expected[i];
            squared += d * d;
        }
        double mse = squared / static_cast<double>(words.size());
        EXPECT_TRUE(mse == 0 || 10 * std::log10(255.0 * 255.0 / mse) > 45) << "mse " << mse;
    }
}

// Random bytes (never 0xFF, so neither decoder meets a carry its register
// width would treat differently) in every combination of the eight mode
// switches, each band and awkward block shapes (the widest and the tallest
// legal blocks among them): the fast decoder and the reference plan the same
// segments and decode the same samples.
TEST_F(BlockDecoderTest, AgreesWithTheReferenceOnArbitraryDataInAllModes)
{
    struct Shape {
        int rows, columns;
    };
    const Shape shapes[] = {{64, 64}, {1, 7}, {2, 33}, {3, 16}, {5, 9}, {17, 64}, {4, 1}, {128, 32}, {4, 1024}, {1024, 4}};
    std::mt19937 rng(2024);
    for (int modes = 0; modes < 256; ++modes) {
        for (int i = 0; i < 2; ++i) {
            const Shape& shape = shapes[rng() % std::size(shapes)];
            ReferenceBlock b;
            b.rows = shape.rows;
            b.columns = shape.columns;
            b.modes = modes;
            b.band = static_cast<int>(rng() % 4);
            b.magnitude_planes = 3 + static_cast<int>(rng() % 12);
            b.missing_msbs = static_cast<int>(rng() % 3);
            b.passes = std::max(1, 3 * (b.magnitude_planes - b.missing_msbs) - 2 - static_cast<int>(rng() % 4));
            for (int z = 0; z < b.passes; ++z)
                b.pass_lengths.push_back(static_cast<std::int32_t>(rng() % 24));
            for (auto l : b.pass_lengths)
                for (int k = 0; k < l; ++k)
                    b.bytes.push_back(static_cast<std::uint8_t>(rng() % 0xFF));
            SCOPED_TRACE("modes " + std::to_string(modes));
            decodeAndCompare(b);
            EXPECT_EQ(record->num_passes, b.passes);
        }
    }
}

// Bytes 0xFF amid the data, each followed by a byte below 0x80 (a stuffed
// bit, so no carry) or by 0x90 or more (a marker, from which on the decoder
// feeds 1-bits), from rare to dense, with passes and segments ending anywhere
// among them: the fast decoder, which reads ahead several bytes at a time
// only away from 0xFF and gives back what it read ahead at the end of each
// pass, agrees with the reference, which reads one byte at a time.
TEST_F(BlockDecoderTest, AgreesWithTheReferenceAroundStuffedBytesAndMarkers)
{
    struct Mix {
        const char* name;
        int ffPercent;     // bytes that are 0xFF
        int markerPercent; // of those, the ones followed by a marker code
    };
    const Mix mixes[] = {
        {"rare stuffing", 2, 0}, {"dense stuffing", 30, 0}, {"stuffing and markers", 6, 25}, {"a marker early", 1, 100}};
    std::mt19937 rng(4242);
    for (const Mix& mix : mixes) {
        for (int modes = 0; modes < 256; ++modes) {
            ReferenceBlock b;
            b.rows = 1 + static_cast<int>(rng() % 64);
            b.columns = 1 + static_cast<int>(rng() % 64);
            b.modes = modes;
            b.band = static_cast<int>(rng() % 4);
            b.magnitude_planes = 4 + static_cast<int>(rng() % 12);
            b.missing_msbs = static_cast<int>(rng() % 3);
            b.passes = std::max(1, 3 * (b.magnitude_planes - b.missing_msbs) - 2 - static_cast<int>(rng() % 4));
            std::size_t total = 0;
            for (int z = 0; z < b.passes; ++z) {
                b.pass_lengths.push_back(static_cast<std::int32_t>(rng() % 40));
                total += static_cast<std::size_t>(b.pass_lengths.back());
            }
            while (b.bytes.size() < total) {
                if (static_cast<int>(rng() % 100) < mix.ffPercent) {
                    b.bytes.push_back(0xFF);
                    bool marker = static_cast<int>(rng() % 100) < mix.markerPercent;
                    b.bytes.push_back(static_cast<std::uint8_t>(marker ? 0x90 + rng() % 0x70 : rng() % 0x80));
                } else {
                    b.bytes.push_back(static_cast<std::uint8_t>(rng() % 0xFF));
                }
            }
            b.bytes.resize(total);
            SCOPED_TRACE(std::string(mix.name) + ", modes " + std::to_string(modes));
            decodeAndCompare(b);
        }
    }
}

TEST_F(BlockDecoderTest, BlocksWithNothingToDecodeAreZero)
{
    struct Case {
        const char* name;
        int planes, missing, passes;
    };
    const Case cases[] = {
        {"no passes", 8, 0, 0}, {"K equals missing", 5, 5, 4}, {"K below missing", 3, 7, 4}, {"missing beyond 30", 40, 31, 4}};
    for (const Case& c : cases) {
        ReferenceBlock b;
        b.rows = b.columns = 16;
        b.magnitude_planes = c.planes;
        b.missing_msbs = c.missing;
        b.passes = c.passes;
        b.pass_lengths.assign(static_cast<std::size_t>(c.passes), 4);
        b.bytes.assign(static_cast<std::size_t>(4 * c.passes), 0x5E);
        // A previous block leaves its samples behind.
        std::fill_n(record->sample_buffer ? record->sample_buffer : nullptr, record->sample_capacity, 7);
        auto words = decodeAndCompare(b);
        EXPECT_EQ(std::count(words.begin(), words.end(), 0), static_cast<long>(words.size())) << c.name;
    }
}

// A block of more than 30 magnitude bit-planes decodes every pass, whatever
// its missing planes, into words that hold them all; the 32-bit form keeps
// its top 31 planes. With 31 planes, passes down to plane 0 (bit 0) count.
TEST_F(BlockDecoderTest, DeepBlocksDecodeEveryPass)
{
    struct Case {
        int planes, missing, passes;
    };
    for (const Case& c : {Case{34, 1, 95}, Case{31, 0, 91}, Case{48, 20, 82}}) {
        std::mt19937 rng(3);
        ReferenceBlock b;
        b.rows = b.columns = 8;
        b.magnitude_planes = c.planes;
        b.missing_msbs = c.missing;
        b.passes = c.passes;
        for (int z = 0; z < b.passes; ++z)
            b.pass_lengths.push_back(3);
        b.bytes.resize(3 * static_cast<std::size_t>(b.passes));
        for (auto& v : b.bytes)
            v = static_cast<std::uint8_t>(rng() % 0xFF);
        auto words = decodeAndCompare(b);
        EXPECT_EQ(record->num_passes, c.passes) << c.planes;
        EXPECT_TRUE(std::any_of(words.begin(), words.end(), [](std::int32_t w) { return (w & 1) != 0; }))
            << c.planes;
    }
}

// Pass lengths that run past the stored bytes, or make no sense, drop those
// passes and all after them as if the block had been truncated there.
TEST_F(BlockDecoderTest, PassesBeyondTheStoredBytesAreDropped)
{
    std::string pgm = dir.path() + "/in.pgm";
    writeBlockTestPgm(pgm, 32, 32, 8, 9);
    auto cs = opjCompress(dir, pgm, "-n 1 -b 64,64 -M 20");
    OneBlockStream s;
    std::string why;
    ASSERT_TRUE(parseOneBlockStream(cs, s, why)) << why;
    ASSERT_GT(s.passes, 6);
    struct Case {
        int pass;
        std::int32_t length;
    };
    for (const Case& c : {Case{6, 1 << 20}, Case{3, -5}, Case{0, 0x7FFFFFFF}, Case{s.passes - 1, 16384}}) {
        ReferenceBlock b = fromStream(s);
        b.pass_lengths[static_cast<std::size_t>(c.pass)] = c.length;
        RecordingSink warnings;
        ScopedSinks sinks(nullptr, &warnings);
        load(*record, b, true);
        decoder->decode(record.get());
        EXPECT_EQ(record->num_passes, c.pass) << "length " << c.length << " at pass " << c.pass;
        EXPECT_EQ(warnings.text(), "");
        ReferenceBlock kept = fromStream(s);
        kept.passes = c.pass;
        EXPECT_EQ(samples(*record), referenceDecode(kept));
    }
}

// A damaged ERTERM + SEGMARK block: concealed with one warning per record in
// resilient mode, refused with the error in fussy mode, decoded blindly with
// neither.
TEST_F(BlockDecoderTest, CorruptedBlocksAreConcealedOrRefused)
{
    std::string pgm = dir.path() + "/in.pgm";
    writeBlockTestPgm(pgm, 64, 64, 8, 11);
    for (int m : {48, 52, 20}) {
        SCOPED_TRACE("-M " + std::to_string(m));
        auto cs = opjCompress(dir, pgm, "-n 1 -b 64,64 -M " + std::to_string(m));
        OneBlockStream s;
        std::string why;
        ASSERT_TRUE(parseOneBlockStream(cs, s, why)) << why;
        ReferenceBlock damaged = fromStream(s);
        damaged.bytes[damaged.bytes.size() / 2] ^= 0x31;
        record = std::make_unique<orr_code_block>();

        RecordingSink warnings;
        {
            ScopedSinks sinks(nullptr, &warnings);
            decodeAndCompare(damaged, true);
            EXPECT_LT(record->num_passes, s.passes);
            EXPECT_GT(record->num_passes, 0);
            decodeAndCompare(damaged, true); // the same record: no second warning
        }
        EXPECT_EQ(warnings.text(), kWarning);

        std::string text = errorText([&] {
            load(*record, damaged, false, true);
            decoder->decode(record.get());
        });
        EXPECT_EQ(text, kError);
        EXPECT_EQ(record->byte_buffer[damaged.bytes.size()], kSentinel[0]);

        warnings.clear();
        auto fresh = std::make_unique<orr_code_block>();
        {
            ScopedSinks sinks(nullptr, &warnings);
            load(*fresh, damaged);
            decoder->decode(fresh.get());
        }
        EXPECT_EQ(fresh->num_passes, s.passes);
        EXPECT_EQ(warnings.text(), "");
    }
}

// A byte 0xFF added at the end of a terminated segment leaves every symbol
// as it was (the decoder reads the planted 0xFF there anyway) but breaks the
// segment's termination. The passes kept are those before the failing
// segment, or under SEGMARK those before the failing bit-plane. A cleanup
// segment of zeros breaks its SEGMARK symbols or its termination: with
// RESTART either keeps the passes before it.
TEST_F(BlockDecoderTest, ConcealmentKeepsThePassesBeforeTheFailingSegment)
{
    std::string pgm = dir.path() + "/in.pgm";
    writeBlockTestPgm(pgm, 64, 64, 8, 11);
    struct Case {
        int modes;
        int lastPassOfSegment;
        int kept;
        bool zeroed = false;
    };
    const Case cases[] = {
        {16, 21, 0},  // ERTERM: one segment
        {48, 21, 19}, // + SEGMARK: the cleanup at 18 was confirmed
        {17, 9, 0},   // BYPASS + ERTERM: the first (MQ) segment
        {49, 9, 7},   // + SEGMARK
        {17, 11, 10}, // a raw segment (passes 10 and 11)
        {49, 11, 10},
        {53, 4, 4},   // RESTART: every pass its own segment
        {52, 6, 6, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("-M " + std::to_string(c.modes) + ", segment ending at pass " + std::to_string(c.lastPassOfSegment));
        auto cs = opjCompress(dir, pgm, "-n 1 -b 64,64 -M " + std::to_string(c.modes));
        OneBlockStream s;
        std::string why;
        ASSERT_TRUE(parseOneBlockStream(cs, s, why)) << why;
        ASSERT_EQ(s.passes, 22);
        ReferenceBlock damaged = fromStream(s);
        std::size_t end = 0;
        for (int z = 0; z <= c.lastPassOfSegment; ++z)
            end += static_cast<std::size_t>(damaged.pass_lengths[static_cast<std::size_t>(z)]);
        if (c.zeroed) {
            auto length = damaged.pass_lengths[static_cast<std::size_t>(c.lastPassOfSegment)];
            std::fill_n(damaged.bytes.begin() + static_cast<std::ptrdiff_t>(end) - length, length, 0);
        } else {
            damaged.bytes.insert(damaged.bytes.begin() + static_cast<std::ptrdiff_t>(end), 0xFF);
            damaged.pass_lengths[static_cast<std::size_t>(c.lastPassOfSegment)] += 1;
        }

        record = std::make_unique<orr_code_block>();
        RecordingSink warnings;
        ScopedSinks sinks(nullptr, &warnings);
        auto concealed = decodeAndCompare(damaged, true);
        EXPECT_EQ(record->num_passes, c.kept);
        EXPECT_EQ(warnings.text(), kWarning);
        ReferenceBlock intact = fromStream(s);
        intact.passes = c.kept;
        EXPECT_EQ(concealed, referenceDecode(intact));
    }
}

TEST_F(BlockDecoderTest, TimingRepeatsTheDecodeAndCountsSamples)
{
    std::mt19937 rng(8);
    ReferenceBlock b;
    b.rows = 12;
    b.columns = 20;
    b.magnitude_planes = 6;
    b.passes = 16;
    b.pass_lengths.assign(16, 5);
    for (int i = 0; i < 80; ++i)
        b.bytes.push_back(static_cast<std::uint8_t>(rng() % 0xFF));
    record->timing_repetitions = 3;
    decodeAndCompare(b);
    EXPECT_EQ(record->sample_count, 12 * 20);
    EXPECT_GE(record->cpu_seconds, 0.0);
}

TEST(CodeBlockRecordTest, ReservationsFollowTheirCapacityRules)
{
    auto rec = std::make_unique<orr_code_block>();
    EXPECT_EQ(rec->pass_capacity, 96);
    EXPECT_EQ(rec->byte_capacity, 16383);
    rec->reserve_sample_buffer(1, 100);
    EXPECT_EQ(rec->reserved_capacity(1), 116);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(rec->reserved_buffer(1)) % 64, 0u);
    rec->reserved_buffer(1)[115] = 1; // the spare entries are usable
    rec->reserve_sample_buffer(1, 50);
    EXPECT_EQ(rec->reserved_capacity(1), 116);

    rec->byte_buffer[-1] = 0x11;
    rec->byte_buffer[0] = 0x22;
    rec->byte_buffer[16382] = 0x33;
    rec->reserve_byte_buffer(20000, true);
    EXPECT_EQ(rec->byte_capacity, 20000);
    EXPECT_EQ(rec->byte_buffer[-1], 0x11);
    EXPECT_EQ(rec->byte_buffer[0], 0x22);
    EXPECT_EQ(rec->byte_buffer[16382], 0x33);

    rec->pass_lengths[95] = 77;
    rec->pass_slopes[95] = 0xFFFF;
    rec->reserve_pass_arrays(200, true);
    EXPECT_EQ(rec->pass_capacity, 200);
    EXPECT_EQ(rec->pass_lengths[95], 77);
    EXPECT_EQ(rec->pass_slopes[95], 0xFFFF);
    EXPECT_THROW(rec->reserve_pass_arrays(1 << 30, false), std::bad_alloc);
}

} // namespace

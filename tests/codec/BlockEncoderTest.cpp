#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "CodecFixtures.h"
#include "OneBlockStream.h"
#include "ReferenceBlockDecoder.h"
#include "orr/codestream/packets/orr_code_block.h"
#include "orr/coding/ord_block_decoder.h"
#include "orr/coding/ord_block_encoder.h"
#include "orr/coding/ord_mq_decoder.h"
#include "orr/coding/ord_mq_encoder.h"
#include "orr/ord_startup.h"

using namespace codec_test;

namespace {

// The MQ coder test sequence of the JBIG2 standard (same coder, one context
// starting in state 0 with MPS 0).
const std::vector<std::uint8_t> kH2Input = {0x00, 0x02, 0x00, 0x51, 0x00, 0x00, 0x00, 0xC0, 0x03, 0x52, 0x87,
                                            0x2A, 0xAA, 0xAA, 0xAA, 0xAA, 0x82, 0xC0, 0x20, 0x00, 0xFC, 0xD7,
                                            0x9E, 0xF6, 0xBF, 0x7F, 0xED, 0x90, 0x4F, 0x46, 0xA3, 0xBF};
const std::vector<std::uint8_t> kH2Coded = {0x84, 0xC7, 0x3B, 0xFC, 0xE1, 0xA1, 0x43, 0x04, 0x02, 0x20,
                                            0x00, 0x00, 0x41, 0x0D, 0xBB, 0x86, 0xF4, 0x31, 0x7F, 0xFF,
                                            0x88, 0xFF, 0x37, 0x47, 0x1A, 0xDB, 0x6A, 0xDF, 0xFF, 0xAC};

// Two spare bytes in front (the encoder borrows the one before a segment)
// and plenty after.
struct SegmentBuffer {
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(1 << 16, 0x5A);
    std::uint8_t* start() { return bytes.data() + 2; }
};

// One symbol of a random MQ test: the context it is coded in (-1 raw).
struct Symbol {
    int context;
    int bit;
};

std::vector<Symbol> randomSymbols(std::mt19937& rng, int count, bool raw)
{
    std::vector<Symbol> out;
    std::bernoulli_distribution skew(0.12);
    for (int i = 0; i < count; ++i) {
        int context = raw ? -1 : static_cast<int>(rng() % 5);
        // Skewed contexts make long runs of the MPS and many 0xFF bytes.
        int bit = context == 0 ? static_cast<int>(rng() & 1) : skew(rng) ? 1 : 0;
        out.push_back({context, bit});
    }
    return out;
}

// Decodes the first `count` symbols from a segment of `length` bytes and
// reports the first mismatch; returns the termination check.
bool decodesTo(std::uint8_t* segment, int length, bool mq, const std::vector<Symbol>& symbols, std::size_t count)
{
    ord_mq_decoder dec;
    dec.start(segment, length, mq);
    ord_mq_context ctx[5];
    for (auto& c : ctx)
        c = ord_mq_make_context(0, 0);
    for (std::size_t i = 0; i < count; ++i) {
        const Symbol& s = symbols[i];
        int got = s.context < 0 ? dec.raw_decode() : dec.decode(ctx[s.context]);
        if (got != s.bit) {
            ADD_FAILURE() << "symbol " << i << " of " << count << ", length " << length;
            dec.finish(false);
            return false;
        }
    }
    return dec.finish(true);
}

class MqEncoderTest : public ::testing::Test {
protected:
    void SetUp() override { ord_initialise_codec(); }
};

TEST_F(MqEncoderTest, EncodesTheStandardTestSequence)
{
    SegmentBuffer buffer;
    buffer.start()[-1] = 0x77;
    ord_mq_encoder enc;
    enc.start(buffer.start(), true);
    ord_mq_enc_context ctx = ord_mq_make_enc_context(0, 0);
    for (std::size_t i = 0; i < kH2Input.size() * 8; ++i)
        enc.encode((kH2Input[i / 8] >> (7 - i % 8)) & 1, ctx);
    enc.terminate(true);
    // The published bytes end with the standard's own flush; every byte
    // before it is fixed by the symbols.
    const std::size_t fixed = kH2Coded.size() - 3;
    ASSERT_GE(enc.length(), static_cast<int>(fixed));
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.start(), buffer.start() + fixed),
              std::vector<std::uint8_t>(kH2Coded.begin(), kH2Coded.begin() + fixed));
    EXPECT_EQ(buffer.start()[-1], 0x77) << "the borrowed byte is given back";

    std::vector<Symbol> symbols;
    for (std::size_t i = 0; i < kH2Input.size() * 8; ++i)
        symbols.push_back({0, (kH2Input[i / 8] >> (7 - i % 8)) & 1});
    EXPECT_TRUE(decodesTo(buffer.start(), enc.length(), true, symbols, symbols.size()));
}

TEST_F(MqEncoderTest, TablesMatchTheDecodersStateMachine)
{
    for (int i = 0; i < 94; ++i) {
        const ord_mq_enc_transition& e = ord_mq_enc_transitions[i];
        const ord_mq_transition& d = ord_mq_dec_transitions[i];
        for (auto [ec, dc] : {std::pair{e.mps, d.mps}, std::pair{e.lps, d.lps}}) {
            EXPECT_EQ(ec.word & 0x7FFFFFFFu, static_cast<std::uint32_t>(dc.word) >> 8) << i;
            EXPECT_EQ(ec.word >> 31, static_cast<std::uint32_t>(dc.word & 1)) << i;
            EXPECT_EQ(ec.transition - ord_mq_enc_transitions, dc.transition - ord_mq_dec_transitions) << i;
        }
    }
}

// Random symbol streams, MQ and raw, terminated either way: every segment
// decodes back, predictable terminations pass the decoder's check, and the
// truncation length of every intermediate point decodes the symbols coded up
// to it.
TEST_F(MqEncoderTest, SegmentsAndTruncationPointsDecodeBack)
{
    std::mt19937 rng(51);
    for (int trial = 0; trial < 400; ++trial) {
        const bool mq = trial % 3 != 0;
        const bool predictable = trial % 2 == 0;
        const int count = static_cast<int>(rng() % (trial < 40 ? 12 : 3000));
        auto symbols = randomSymbols(rng, count, !mq);
        SegmentBuffer buffer;
        buffer.start()[-1] = 0x77;
        ord_mq_encoder enc;
        enc.start(buffer.start(), mq);
        ord_mq_enc_context ctx[5];
        for (auto& c : ctx)
            c = ord_mq_make_enc_context(0, 0);
        std::vector<std::pair<ord_mq_encoder, std::size_t>> points;
        for (int i = 0; i < count; ++i) {
            const Symbol& s = symbols[i];
            if (s.context < 0)
                enc.raw_encode(s.bit);
            else
                enc.encode(s.bit, ctx[s.context]);
            if (rng() % 97 == 0)
                points.emplace_back(enc, i + 1);
        }
        enc.terminate(predictable);
        SCOPED_TRACE("trial " + std::to_string(trial));
        ASSERT_EQ(buffer.start()[-1], 0x77);
        const int length = enc.length();
        if (length > 0) {
            EXPECT_NE(buffer.start()[length - 1], 0xFF) << "a segment never ends on 0xFF";
        }
        bool check = decodesTo(buffer.start(), length, mq, symbols, symbols.size());
        if (predictable) {
            EXPECT_TRUE(check) << "predictable termination fails the check";
        }
        for (auto& [state, n] : points) {
            int cut = state.find_truncation(length);
            ASSERT_LE(cut, length);
            decodesTo(buffer.start(), cut, mq, symbols, n);
        }
    }
}

// ---------------------------------------------------------------------------
// The block encoder.

struct BlockSpec {
    int rows, columns, band, planes, modes;
};

// A quantised block: sign in bit 31, K magnitude planes from bit 30 down.
// Mostly zero, with a few large values, so that every pass type and run
// mode occur.
std::vector<std::int32_t> randomBlock(std::mt19937& rng, int rows, int columns, int planes)
{
    std::vector<std::int32_t> out(static_cast<std::size_t>(rows) * columns);
    std::geometric_distribution<int> level(0.35);
    const int density = static_cast<int>(rng() % 4);
    for (auto& v : out) {
        if (static_cast<int>(rng() % 4) < density)
            continue;
        std::uint32_t m = static_cast<std::uint32_t>(rng()) >> (32 - planes);
        m >>= std::min(planes - 1, level(rng));
        v = static_cast<std::int32_t>((rng() & 1) << 31 | m << (31 - planes));
    }
    return out;
}

int leadingZeroPlanes(const std::vector<std::int32_t>& samples, int planes)
{
    std::uint32_t all = 0;
    for (auto v : samples)
        all |= static_cast<std::uint32_t>(v) & 0x7FFFFFFFu;
    if (all == 0)
        return planes;
    return __builtin_clz(all) - 1;
}

// What a decoder gives back after all planes down to bit position p: the
// bits at p and above and the half step below.
std::vector<std::int32_t> reconstructed(const std::vector<std::int32_t>& samples, int p)
{
    std::vector<std::int32_t> out;
    for (auto v : samples) {
        std::uint32_t m = (static_cast<std::uint32_t>(v) & 0x7FFFFFFFu) >> p << p;
        out.push_back(m == 0 ? 0 : static_cast<std::int32_t>((static_cast<std::uint32_t>(v) & 0x80000000u) | m | (1u << (p - 1))));
    }
    return out;
}

class BlockEncoderTest : public ::testing::Test {
protected:
    BlockEncoderTest() : encoder(ord_block_encoder::create()), decoder(ord_block_decoder::create()) {}

    // Encodes `samples` into `enc`; returns the reference form of the result.
    ReferenceBlock encode(const BlockSpec& s, const std::vector<std::int32_t>& samples, bool reversible = true,
                          double weight = 1.0, int threshold = 0)
    {
        enc.size = orr_coords(s.rows, s.columns);
        enc.modes = s.modes;
        enc.orientation = s.band;
        enc.K_max_prime = s.planes;
        enc.missing_msbs = leadingZeroPlanes(samples, s.planes);
        const int stripes = (s.rows + 3) / 4;
        enc.reserve_sample_buffer(2, 4 * stripes * s.columns);
        enc.sample_buffer = enc.reserved_buffer(2);
        enc.sample_capacity = enc.reserved_capacity(2);
        std::copy(samples.begin(), samples.end(), enc.sample_buffer);
        encoder->encode(&enc, reversible, weight, threshold);

        ReferenceBlock b;
        b.rows = s.rows;
        b.columns = s.columns;
        b.magnitude_planes = s.planes;
        b.missing_msbs = enc.missing_msbs;
        b.modes = s.modes;
        b.band = s.band;
        b.passes = enc.num_passes;
        b.pass_lengths.assign(enc.pass_lengths, enc.pass_lengths + enc.num_passes);
        std::int64_t total = 0;
        for (auto l : b.pass_lengths) {
            EXPECT_GE(l, 0);
            total += l;
        }
        b.bytes.assign(enc.byte_buffer, enc.byte_buffer + total);
        return b;
    }

    // Decodes the first `passes` passes of `b` with the codec's decoder in
    // resilient mode (so terminations and segmentation symbols are checked)
    // and with the reference; both must agree and find nothing corrupt.
    std::vector<std::int32_t> decode(const ReferenceBlock& b, int passes)
    {
        orr_code_block dec;
        dec.size = orr_coords(b.rows, b.columns);
        dec.modes = b.modes;
        dec.orientation = b.band;
        dec.K_max_prime = b.magnitude_planes;
        dec.missing_msbs = b.missing_msbs;
        dec.num_passes = passes;
        dec.reserve_pass_arrays(passes + 1, false);
        std::copy_n(b.pass_lengths.begin(), passes, dec.pass_lengths);
        dec.reserve_byte_buffer(static_cast<int>(b.bytes.size()) + 2, false);
        std::copy(b.bytes.begin(), b.bytes.end(), dec.byte_buffer);
        dec.resilient = 1;
        decoder->decode(&dec);
        EXPECT_EQ(dec.num_passes, passes) << "the decoder found a corrupt segment";
        EXPECT_FALSE(dec.corruption_reported);
        std::vector<std::int32_t> fast = decodedWords(dec);
        ReferenceBlock kept = b;
        kept.passes = passes;
        EXPECT_EQ(fast, referenceDecode(kept)) << "decoders disagree";
        return fast;
    }

    std::unique_ptr<orr_block_encoder_base> encoder;
    std::unique_ptr<orr_block_decoder_base> decoder;
    orr_code_block enc;
};

TEST_F(BlockEncoderTest, RoundTripsInEveryModeShapeAndBand)
{
    const std::pair<int, int> shapes[] = {{64, 64}, {1, 1}, {1, 7}, {2, 33}, {3, 16}, {5, 9}, {17, 64}, {4, 1}, {32, 128}};
    std::mt19937 rng(7);
    for (int modes = 0; modes < 256; ++modes) {
        for (int i = 0; i < 3; ++i) {
            auto [rows, columns] = shapes[rng() % std::size(shapes)];
            BlockSpec s{rows, columns, static_cast<int>(rng() % 4), 1 + static_cast<int>(rng() % 16), modes};
            auto samples = randomBlock(rng, rows, columns, s.planes);
            SCOPED_TRACE("modes " + std::to_string(modes) + ", " + std::to_string(rows) + "x" +
                         std::to_string(columns) + ", K " + std::to_string(s.planes));
            ReferenceBlock b = encode(s, samples);
            const int coded = s.planes - b.missing_msbs;
            ASSERT_EQ(b.passes, coded > 0 ? 3 * coded - 2 : 0);
            EXPECT_EQ(decode(b, b.passes), reconstructed(samples, 31 - s.planes));
        }
    }
}

// The last pass of the code-word segment that holds pass z.
int segmentEnd(int z, int modes, int passes)
{
    int end = passes - 1;
    if (modes & orr_code_block::RESTART)
        end = z;
    else if (modes & orr_code_block::BYPASS) {
        int bypass = 10 - ((modes & orr_code_block::BYPASS_E1) ? 3 : 0) - ((modes & orr_code_block::BYPASS_E2) ? 6 : 0);
        int type = (z + 2) % 3; // 0 significance, 1 refinement, 2 cleanup
        end = z < bypass ? bypass - 1 : type == 0 ? z + 1 : z;
    }
    return std::min(end, passes - 1);
}

// Every pass boundary is a valid truncation point: the block cut there
// decodes exactly like the whole block decoded for that many passes (the
// decoder is told the pass count but gets every byte of the segment).
TEST_F(BlockEncoderTest, EveryPassBoundaryDecodesLikeTheWholeStream)
{
    const int modeSet[] = {0, 1, 2, 4, 8, 16, 32, 16 | 32, 1 | 16, 1 | 64 | 128, 1 | 4 | 16, 2 | 8 | 16 | 32};
    std::mt19937 rng(11);
    for (int modes : modeSet) {
        for (int i = 0; i < 6; ++i) {
            BlockSpec s{1 + static_cast<int>(rng() % 40), 1 + static_cast<int>(rng() % 40), static_cast<int>(rng() % 4),
                        4 + static_cast<int>(rng() % 10), modes};
            auto samples = randomBlock(rng, s.rows, s.columns, s.planes);
            ReferenceBlock b = encode(s, samples);
            SCOPED_TRACE("modes " + std::to_string(modes) + ", passes " + std::to_string(b.passes));
            for (int n = 1; n < b.passes; ++n) {
                auto cut = decode(b, n);
                // The same passes with the rest of their segment's bytes.
                ReferenceBlock whole = b;
                whole.passes = n;
                std::int64_t tail = 0;
                for (int z = n; z <= segmentEnd(n - 1, modes, b.passes); ++z)
                    tail += b.pass_lengths[z];
                whole.pass_lengths[n - 1] += static_cast<std::int32_t>(tail);
                ASSERT_EQ(cut, referenceDecode(whole)) << "cut after " << n << " passes";
                if (n % 3 == 1) { // a whole bit-plane
                    ASSERT_EQ(cut, reconstructed(samples, 31 - s.planes + (b.passes - n) / 3));
                }
            }
        }
    }
}

// Noise in every plane of a large block needs several times the bytes the
// record holds at first: the buffer grows while the segment's encoders are
// running and keep pointers into it.
TEST_F(BlockEncoderTest, NoiseOutgrowsTheByteBufferWhileCoding)
{
    std::mt19937 rng(9);
    for (int modes : {0, 1 | 4 | 16, 32 | 2}) {
        orr_code_block fresh;
        const int initial = fresh.byte_capacity;
        BlockSpec s{128, 128, 3, 30, modes};
        std::vector<std::int32_t> samples(128 * 128);
        for (auto& v : samples)
            v = static_cast<std::int32_t>((static_cast<std::uint32_t>(rng()) & 0xFFFFFFFEu));
        ReferenceBlock b = encode(s, samples);
        EXPECT_GT(static_cast<int>(b.bytes.size()), 3 * initial);
        EXPECT_EQ(decode(b, b.passes), reconstructed(samples, 1));
    }
}

// Bits of a packet header, with a stuffed 0 bit after every 0xFF byte.
class HeaderBits {
public:
    void put(int bit)
    {
        byte_ = byte_ << 1 | bit;
        if (++count_ == width_)
            flush();
    }
    void put(unsigned value, int bits)
    {
        for (int i = bits - 1; i >= 0; --i)
            put((value >> i) & 1);
    }
    std::vector<std::uint8_t> finish()
    {
        while (count_ != 0)
            put(0);
        if (!out_.empty() && out_.back() == 0xFF)
            out_.push_back(0);
        return out_;
    }

private:
    void flush()
    {
        out_.push_back(static_cast<std::uint8_t>(byte_));
        width_ = byte_ == 0xFF ? 7 : 8;
        byte_ = 0;
        count_ = 0;
    }
    std::vector<std::uint8_t> out_;
    unsigned byte_ = 0;
    int count_ = 0;
    int width_ = 8;
};

void put16(std::vector<std::uint8_t>& v, unsigned x)
{
    v.push_back(static_cast<std::uint8_t>(x >> 8));
    v.push_back(static_cast<std::uint8_t>(x));
}
void put32(std::vector<std::uint8_t>& v, unsigned x)
{
    put16(v, x >> 16);
    put16(v, x & 0xFFFF);
}

// A code-stream of one unsigned grey component, one tile, no wavelet levels,
// reversible, one layer and one code-block holding `b`.
std::vector<std::uint8_t> oneBlockStream(const ReferenceBlock& b, int bits)
{
    std::vector<std::uint8_t> cs = {0xFF, 0x4F, 0xFF, 0x51};
    put16(cs, 41);
    put16(cs, 0);
    // Image size, origin, tile size and tile origin.
    put32(cs, b.columns);
    put32(cs, b.rows);
    put32(cs, 0);
    put32(cs, 0);
    put32(cs, b.columns);
    put32(cs, b.rows);
    put32(cs, 0);
    put32(cs, 0);
    put16(cs, 1);
    cs.insert(cs.end(), {static_cast<std::uint8_t>(bits - 1), 1, 1});
    cs.insert(cs.end(), {0xFF, 0x52, 0, 12, 0, 0, 0, 1, 0, 0, 4, 4, static_cast<std::uint8_t>(b.modes), 1});
    // Two guard bits; the exponent makes K = bits + 1.
    cs.insert(cs.end(), {0xFF, 0x5C, 0, 4, 0x40, static_cast<std::uint8_t>(bits << 3)});

    HeaderBits h;
    h.put(1);               // not empty
    h.put(1);               // included in layer 0
    for (int i = 0; i < b.missing_msbs; ++i)
        h.put(0);
    h.put(1);               // missing bit-planes
    const int n = b.passes; // passes
    if (n == 1)
        h.put(0);
    else if (n == 2)
        h.put(2, 2);
    else if (n <= 5)
        h.put(0xC0 | (n - 3), 4 + 2);
    else if (n <= 36)
        h.put(0x1E0 | (n - 6), 4 + 5);
    else
        h.put((0x1FFu << 7) | static_cast<unsigned>(n - 37), 9 + 7);
    // One length per code-word segment, each in Lblock + log2(its passes)
    // bits, after one common raise of Lblock.
    struct Segment {
        std::int64_t length;
        int bits;
    };
    std::vector<Segment> segments;
    for (int z = 0; z < n;) {
        int end = segmentEnd(z, b.modes, n);
        Segment seg{0, 0};
        for (int i = z; i <= end; ++i)
            seg.length += b.pass_lengths[i];
        while ((2 << seg.bits) <= end - z + 1)
            ++seg.bits;
        segments.push_back(seg);
        z = end + 1;
    }
    int lblock = 3;
    for (const Segment& seg : segments)
        while (seg.length >= (std::int64_t{1} << (lblock + seg.bits))) {
            h.put(1);
            ++lblock;
        }
    h.put(0);
    for (const Segment& seg : segments)
        h.put(static_cast<unsigned>(seg.length), lblock + seg.bits);
    std::vector<std::uint8_t> packet = h.finish();
    packet.insert(packet.end(), b.bytes.begin(), b.bytes.end());

    cs.insert(cs.end(), {0xFF, 0x90, 0, 10, 0, 0});
    put32(cs, static_cast<unsigned>(12 + 2 + packet.size()));
    cs.insert(cs.end(), {0, 1, 0xFF, 0x93});
    cs.insert(cs.end(), packet.begin(), packet.end());
    cs.insert(cs.end(), {0xFF, 0xD9});
    return cs;
}

// OpenJPEG decodes what the encoder writes, in every combination of the
// switches it knows, back to the source.
TEST_F(BlockEncoderTest, OpenJpegDecodesEncodedBlocks)
{
    TempDir dir;
    const std::string pgm = dir.path() + "/in.pgm";
    const std::string j2c = dir.path() + "/ours.j2c";
    const std::string out = dir.path() + "/out.pgm";
    for (int bits : {8, 12}) {
        writeBlockTestPgm(pgm, 61, 37, bits, 3);
        int w = 0, hgt = 0;
        const auto source = readPgm(pgm, w, hgt);
        ASSERT_FALSE(source.empty());
        std::vector<std::int32_t> samples;
        for (int v : source) {
            int shifted = v - (1 << (bits - 1));
            samples.push_back(static_cast<std::int32_t>((shifted < 0 ? 0x80000000u : 0u) |
                                                        static_cast<std::uint32_t>(std::abs(shifted)) << (30 - bits)));
        }
        for (int modes = 0; modes < 64; modes += bits == 8 ? 1 : 5) {
            SCOPED_TRACE(std::to_string(bits) + " bits, modes " + std::to_string(modes));
            ReferenceBlock b = encode(BlockSpec{hgt, w, 0, bits + 1, modes}, samples);
            auto cs = oneBlockStream(b, bits);
            OneBlockStream parsed;
            std::string why;
            ASSERT_TRUE(parseOneBlockStream(cs, parsed, why)) << why;
            ASSERT_EQ(parsed.passes, b.passes);
            ASSERT_EQ(parsed.bytes, b.bytes);
            {
                std::FILE* f = std::fopen(j2c.c_str(), "wb");
                ASSERT_NE(f, nullptr);
                std::fwrite(cs.data(), 1, cs.size(), f);
                std::fclose(f);
            }
            ASSERT_EQ(run("opj_decompress -i '" + j2c + "' -o '" + out + "' >/dev/null 2>&1"), 0);
            int ow = 0, oh = 0;
            EXPECT_EQ(readPgm(out, ow, oh), source);
        }
    }
}

TEST_F(BlockEncoderTest, BlocksWithoutCodedPlanesHaveNoPasses)
{
    BlockSpec s{8, 8, 1, 10, 0};
    std::vector<std::int32_t> zeros(64, 0);
    encode(s, zeros);
    EXPECT_EQ(enc.missing_msbs, 10);
    EXPECT_EQ(enc.num_passes, 0);
}

TEST_F(BlockEncoderTest, DeepBlocksRoundTripToTheLastPlane)
{
    // K = 31: the encoder codes down to bit 0 (91 passes), and the decoder
    // takes them all back.
    std::mt19937 rng(3);
    BlockSpec s{8, 8, 3, 31, 0};
    auto samples = randomBlock(rng, s.rows, s.columns, s.planes);
    samples[0] = 0x7FFFFFFF;
    ReferenceBlock b = encode(s, samples);
    ASSERT_EQ(b.passes, 91);
    EXPECT_EQ(decode(b, 91), samples);
    EXPECT_EQ(decode(b, 88), reconstructed(samples, 1));
}

TEST_F(BlockEncoderTest, DistortionTablesSpotValues)
{
    ord_initialise_codec();
    EXPECT_EQ(ord_sig_distortion_lossy[0], 53952);
    EXPECT_EQ(ord_sig_distortion_lossy[31], 240448);
    EXPECT_EQ(ord_sig_distortion_lossless[0], 67600);
    EXPECT_EQ(ord_sig_distortion_lossless[31], 258064);
    EXPECT_EQ(ord_ref_distortion_lossy[0], 42816);
    EXPECT_EQ(ord_ref_distortion_lossy[31], -16704);
    EXPECT_EQ(ord_ref_distortion_lossy[63], 54976);
    EXPECT_EQ(ord_ref_distortion_lossless[32], 1168);
    EXPECT_EQ(ord_ref_distortion_lossless[63], 72592);
}

// Slopes: hull passes have strictly falling non-zero slopes; early
// termination cuts a detail block at a high threshold but never an LL block;
// a reversible block coded to the end keeps its last pass.
TEST_F(BlockEncoderTest, SlopesAndEarlyTermination)
{
    std::mt19937 rng(5);
    BlockSpec detail{64, 64, 3, 12, 0};
    auto samples = randomBlock(rng, 64, 64, 12);
    samples[5] = static_cast<std::int32_t>(0x7FF00000u);

    ReferenceBlock full = encode(detail, samples, true, 1.0, 0);
    ASSERT_GT(full.passes, 6);
    int previous = 65536;
    for (int z = 0; z < full.passes; ++z) {
        int slope = enc.pass_slopes[z];
        if (slope == 0 || z == full.passes - 1)
            continue;
        EXPECT_LT(slope, previous) << "pass " << z;
        previous = slope;
    }
    EXPECT_GE(enc.pass_slopes[full.passes - 1], 1);

    const int high = 65000;
    ReferenceBlock cut = encode(detail, samples, false, 1.0, high);
    EXPECT_LT(cut.passes, full.passes);
    EXPECT_GT(cut.passes, 0);
    decode(cut, cut.passes);

    BlockSpec ll = detail;
    ll.band = 0;
    ReferenceBlock kept = encode(ll, samples, false, 1.0, high);
    EXPECT_EQ(kept.passes, full.passes);

    // No weight: no slopes, apart from the kept last pass of reversible coding.
    encode(detail, samples, true, 0.0, high);
    EXPECT_EQ(enc.num_passes, full.passes);
    EXPECT_EQ(enc.pass_slopes[0], 0);
    EXPECT_EQ(enc.pass_slopes[full.passes - 1], 1);
}

} // namespace

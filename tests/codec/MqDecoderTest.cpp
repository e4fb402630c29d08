#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ReferenceBlockDecoder.h"
#include "orr/coding/ord_context_luts.h"
#include "orr/coding/ord_mq_decoder.h"
#include "orr/ord_startup.h"

using codec_test::kQeTable;

namespace {

class MqDecoderTest : public ::testing::Test {
protected:
    void SetUp() override { ord_initialise_codec(); }

    // A segment followed by two bytes of its own, which the decoder plants on.
    static std::vector<std::uint8_t> withTail(std::vector<std::uint8_t> bytes, std::uint8_t a = 0x5A, std::uint8_t b = 0xA5)
    {
        bytes.push_back(a);
        bytes.push_back(b);
        return bytes;
    }
};

// The MQ coder test sequence of the JBIG2 standard (same coder, one context
// starting in state 0 with MPS 0): 32 bytes of input bits and their coded form.
const std::vector<std::uint8_t> kH2Input = {0x00, 0x02, 0x00, 0x51, 0x00, 0x00, 0x00, 0xC0, 0x03, 0x52, 0x87,
                                            0x2A, 0xAA, 0xAA, 0xAA, 0xAA, 0x82, 0xC0, 0x20, 0x00, 0xFC, 0xD7,
                                            0x9E, 0xF6, 0xBF, 0x7F, 0xED, 0x90, 0x4F, 0x46, 0xA3, 0xBF};
const std::vector<std::uint8_t> kH2Coded = {0x84, 0xC7, 0x3B, 0xFC, 0xE1, 0xA1, 0x43, 0x04, 0x02, 0x20,
                                            0x00, 0x00, 0x41, 0x0D, 0xBB, 0x86, 0xF4, 0x31, 0x7F, 0xFF,
                                            0x88, 0xFF, 0x37, 0x47, 0x1A, 0xDB, 0x6A, 0xDF, 0xFF, 0xAC};

TEST_F(MqDecoderTest, DecodesTheStandardTestSequence)
{
    auto buffer = withTail(kH2Coded);
    ord_mq_decoder dec;
    dec.start(buffer.data(), static_cast<int>(kH2Coded.size()), true);
    ord_mq_context ctx = ord_mq_make_context(0, 0);
    codec_test::ReferenceMq reference(kH2Coded);
    int index = 0, mps = 0;
    for (std::size_t i = 0; i < kH2Input.size() * 8; ++i) {
        int expected = (kH2Input[i / 8] >> (7 - i % 8)) & 1;
        ASSERT_EQ(dec.decode(ctx), expected) << "symbol " << i;
        ASSERT_EQ(reference.decode(index, mps), expected) << "reference symbol " << i;
    }
    dec.finish(false);
    EXPECT_EQ(buffer[kH2Coded.size()], 0x5A);
    EXPECT_EQ(buffer[kH2Coded.size() + 1], 0xA5);
}

TEST_F(MqDecoderTest, TablesFollowTheProbabilityStateTable)
{
    for (int s = 0; s < 47; ++s) {
        ASSERT_EQ(ord_mq_qe_values[s], kQeTable[s].qe) << "state " << s;
        for (int m = 0; m < 2; ++m) {
            const ord_mq_transition& t = ord_mq_dec_transitions[2 * s + m];
            const int nmps = kQeTable[s].nmps, nlps = kQeTable[s].nlps;
            const int lpsMps = kQeTable[s].swap ? 1 - m : m;
            EXPECT_EQ(t.mps.word, kQeTable[nmps].qe << 8 | m) << "state " << s;
            EXPECT_EQ(t.mps.transition, &ord_mq_dec_transitions[2 * nmps + m]);
            EXPECT_EQ(t.lps.word, kQeTable[nlps].qe << 8 | lpsMps) << "state " << s;
            EXPECT_EQ(t.lps.transition, &ord_mq_dec_transitions[2 * nlps + lpsMps]);
        }
    }
    // The uniform context never leaves state 46 nor changes its MPS.
    for (int m = 0; m < 2; ++m) {
        EXPECT_EQ(ord_mq_dec_transitions[92 + m].mps.transition, &ord_mq_dec_transitions[92 + m]);
        EXPECT_EQ(ord_mq_dec_transitions[92 + m].lps.transition, &ord_mq_dec_transitions[92 + m]);
    }
}

TEST_F(MqDecoderTest, ContextTablesFollowTheStandardLabels)
{
    // Spot values.
    EXPECT_EQ(ord_sig_context_lut_of_band[0][1 << 3], 5); // LL: only the left neighbour
    EXPECT_EQ(ord_sig_context_lut_of_band[1][1 << 1], 5); // HL: only the one above
    EXPECT_EQ(ord_sig_context_lut_of_band[3][0x145], 8);  // HH: four diagonal neighbours
    EXPECT_EQ(ord_sign_context_lut[0x03], (1 << 1) | 1);  // above significant and negative
    EXPECT_EQ(ord_sign_context_lut[0x04], (3 << 1) | 0);  // left significant and positive
    EXPECT_EQ(ord_sig_context_lut_of_band[2], ord_sig_context_lut_of_band[0]);

    // Every significance entry against the labels of the reference.
    for (int band = 0; band < 4; ++band)
        for (int i = 0; i < 512; ++i) {
            auto bit = [i](int n) { return (i >> n) & 1; };
            int h = bit(3) + bit(5), v = bit(1) + bit(7), d = bit(0) + bit(2) + bit(6) + bit(8);
            ASSERT_EQ(ord_sig_context_lut_of_band[band][i & 0x1EF], codec_test::referenceSignificanceLabel(band, h, v, d))
                << "band " << band << " index " << i;
        }
}

TEST_F(MqDecoderTest, StartPlantsTwoMarkerBytesAndFinishRestoresThem)
{
    for (bool mq : {true, false}) {
        auto buffer = withTail({0x12, 0x34, 0x56});
        ord_mq_decoder dec;
        dec.start(buffer.data(), 3, mq);
        EXPECT_EQ(buffer[3], 0xFF);
        EXPECT_EQ(buffer[4], 0xFF);
        ord_mq_context ctx = ord_mq_make_context(0, 0);
        for (int i = 0; i < 200; ++i) {
            mq ? dec.decode(ctx) : dec.raw_decode();
            // Reading never passes the first planted byte.
            ASSERT_LE(dec.read_pos, buffer.data() + 4);
        }
        dec.finish(true);
        EXPECT_EQ(buffer[3], 0x5A);
        EXPECT_EQ(buffer[4], 0xA5);
    }
}

TEST_F(MqDecoderTest, EmptySegmentDecodesOnOneBits)
{
    auto buffer = withTail({});
    ord_mq_decoder dec;
    dec.start(buffer.data(), 0, true);
    // The first planted byte is read as data, the second acts as a marker.
    EXPECT_EQ(dec.read_pos, buffer.data() + 1);
    EXPECT_EQ(dec.marker_count, 1);
    ord_mq_context ctx = ord_mq_make_context(0, 0);
    codec_test::ReferenceMq reference({});
    int index = 0, mps = 0;
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(dec.decode(ctx), reference.decode(index, mps)) << "symbol " << i;
    EXPECT_EQ(dec.read_pos, buffer.data() + 1);
    dec.finish(false);
    EXPECT_EQ(buffer[0], 0x5A);
}

TEST_F(MqDecoderTest, MarkerInsideTheSegmentStopsReading)
{
    // Everything from the marker on reads as 1-bits, exactly as if the
    // segment ended before the marker's second byte.
    std::vector<std::uint8_t> marked = {0x12, 0x34, 0xFF, 0x91, 0x56, 0x78};
    auto buffer = withTail(marked);
    auto shorter = withTail({0x12, 0x34, 0xFF});
    ord_mq_decoder a, b;
    a.start(buffer.data(), 6, true);
    b.start(shorter.data(), 3, true);
    ord_mq_context ca = ord_mq_make_context(0, 0), cb = ca;
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(a.decode(ca), b.decode(cb)) << "symbol " << i;
    EXPECT_EQ(a.read_pos, buffer.data() + 3);
    EXPECT_FALSE(a.finish(true));
    b.finish(false);
}

TEST_F(MqDecoderTest, SegmentEndingInFFFailsTheTerminationCheck)
{
    auto buffer = withTail({0x12, 0xFF});
    ord_mq_decoder dec;
    dec.start(buffer.data(), 2, true);
    ord_mq_context ctx = ord_mq_make_context(0, 0);
    for (int i = 0; i < 100; ++i)
        dec.decode(ctx);
    EXPECT_EQ(dec.read_pos, buffer.data() + 2);
    EXPECT_FALSE(dec.finish(true));
    EXPECT_EQ(buffer[2], 0x5A);
}

TEST_F(MqDecoderTest, RawTerminationAcceptsOnlyTheAlternatingPad)
{
    struct Case {
        std::vector<std::uint8_t> bytes;
        int bitsRead;
        bool terminated;
    };
    const Case cases[] = {
        {{0xCA}, 3, true},         // 110 then pad 01010
        {{0xCB}, 3, false},        // 110 then 01011
        {{0xD5}, 3, false},        // pad starting with 1
        {{0x80}, 1, false},        // 1 then 0000000
        {{0x2A}, 1, true},         // 0 then 0101010
        {{0xAB}, 8, true},         // nothing left to pad
        {{0xAB, 0x55}, 8, false},  // a whole byte left unread
        {{0xFF, 0x2A}, 8, true},   // the byte stuffed after 0xFF
        {{0xFF, 0x55}, 8, false},
        {{0xFF, 0x15}, 9, true},   // one of its 7 bits read: 010101 left
        {{0x12, 0xFF}, 16, false}, // the bit stuffed after 0xFF is missing
    };
    for (const Case& c : cases) {
        auto buffer = withTail(c.bytes);
        ord_mq_decoder dec;
        dec.start(buffer.data(), static_cast<int>(c.bytes.size()), false);
        for (int i = 0; i < c.bitsRead; ++i)
            dec.raw_decode();
        EXPECT_EQ(dec.finish(true), c.terminated) << "first byte " << int(c.bytes[0]) << ", " << c.bitsRead << " bits";
    }
}

TEST_F(MqDecoderTest, RawReaderSkipsTheStuffedBitAndFeedsOnesPastTheEnd)
{
    auto buffer = withTail({0xFF, 0x55, 0x0F});
    ord_mq_decoder dec;
    dec.start(buffer.data(), 3, false);
    std::vector<int> bits;
    for (int i = 0; i < 8 + 7 + 8 + 16; ++i)
        bits.push_back(dec.raw_decode());
    std::vector<int> expected = {1, 1, 1, 1, 1, 1, 1, 1, /* 0x55 without its top bit */ 1, 0, 1, 0, 1, 0, 1,
                                 0, 0, 0, 0, 1, 1, 1, 1};
    expected.resize(bits.size(), 1);
    EXPECT_EQ(bits, expected);
    EXPECT_EQ(dec.read_pos, buffer.data() + 4);
    dec.finish(false);
}

} // namespace

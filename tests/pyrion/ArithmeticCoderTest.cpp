/*
 * Verifies the QV3 arithmetic coder against a published sequence, against its decoder and against
 * a variant that ends with the standard flush. Both encoders take an array of symbols with one
 * context label for each, and adapt the context set they are given, so every independent encoding
 * starts from a set that has just been initialised. Decoding starts from its own fresh set and
 * needs the same labels in the same order. The trimming helper states how the outputs of the two
 * encoders relate.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "pyrion/coding/QV3ArithmeticCoder.h"

using namespace Norvane;

namespace {

// The labels also decide how many symbols are decoded, as no count is passed with the codeword.
// They must be replayed in the encoder's order, because each decoded symbol adapts the context
// that the next one with that label uses.
std::vector<std::uint8_t> decodeAll(const NVBacData& codeword, const std::vector<std::uint8_t>& labels)
{
    QV3ContextSet contexts;
    contexts.init();
    QV3MQDecoder decoder(codeword.bytes.data(), codeword.length());
    std::vector<std::uint8_t> symbols;
    for (std::uint8_t label : labels) {
        symbols.push_back(static_cast<std::uint8_t>(decoder.decode(contexts, label)));
    }
    return symbols;
}

// The trimming rule applied to the standard coder's flushed output.
std::vector<std::uint8_t> trimmed(std::vector<std::uint8_t> bytes)
{
    // Repeats until neither case applies: 12 FF 7F FF loses its last FF, then the 7F behind an FF,
    // then that FF, and ends as 12. A 7F behind any other byte stays. The size test keeps the look
    // at the byte before the last one inside the vector.
    while (!bytes.empty() &&
           (bytes.back() == 0xFF || (bytes.back() == 0x7F && bytes.size() >= 2 && bytes[bytes.size() - 2] == 0xFF))) {
        bytes.pop_back();
    }
    return bytes;
}

} // namespace

// The encoder test sequence published with the standard coder (ITU-T T.88,
// H.2): 256 bits in one context starting at state 0.
TEST(QV3ArithmeticCoder, MatchesTheStandardTestSequence)
{
    const std::uint8_t data[] = {0x00, 0x02, 0x00, 0x51, 0x00, 0x00, 0x00, 0xC0, 0x03, 0x52, 0x87,
                                 0x2A, 0xAA, 0xAA, 0xAA, 0xAA, 0x82, 0xC0, 0x20, 0x00, 0xFC, 0xD7,
                                 0x9E, 0xF6, 0xBF, 0x7F, 0xED, 0x90, 0x4F, 0x46, 0xA3, 0xBF};
    const std::vector<std::uint8_t> expected = {0x84, 0xC7, 0x3B, 0xFC, 0xE1, 0xA1, 0x43, 0x04, 0x02, 0x20,
                                                0x00, 0x00, 0x41, 0x0D, 0xBB, 0x86, 0xF4, 0x31, 0x7F, 0xFF,
                                                0x88, 0xFF, 0x37, 0x47, 0x1A, 0xDB, 0x6A, 0xDF};
    std::vector<std::uint8_t> symbols;
    for (std::uint8_t byte : data) {
        // The most significant bit comes first, so 0x02 gives 0, 0, 0, 0, 0, 0, 1, 0.
        for (int bit = 7; bit >= 0; --bit) {
            symbols.push_back(static_cast<std::uint8_t>((byte >> bit) & 1));
        }
    }
    const std::vector<std::uint8_t> labels(symbols.size(), 1); // context 1 starts at state 0
    QV3ContextSet contexts;
    contexts.init();
    std::vector<std::uint8_t> bytes;
    qv3EncodeBitplaneStandardFlush(symbols.data(), labels.data(), static_cast<std::uint32_t>(symbols.size()),
                                   contexts, bytes);
    ASSERT_GE(bytes.size(), expected.size());
    // Only the 28 published bytes are compared; the flush may add more behind them.
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + expected.size()), expected);

    // The format's codeword is that output trimmed, and decodes back.
    QV3ContextSet fresh;
    // The encoding above has adapted its contexts, so a second run must start from a new set to
    // produce comparable bytes.
    fresh.init();
    NVBacData codeword;
    qv3EncodeBitplane(symbols.data(), labels.data(), static_cast<std::uint32_t>(symbols.size()), fresh, codeword);
    EXPECT_EQ(codeword.bytes, trimmed(bytes));
    EXPECT_EQ(decodeAll(codeword, labels), symbols);
}

TEST(QV3ArithmeticCoder, RandomStreamsRoundTrip)
{
    // The seed makes the generator's raw output repeatable. The standard library's distributions
    // are not specified bit for bit, so the streams may still differ between implementations.
    std::mt19937 random(1234);
    for (int trial = 0; trial < 400; ++trial) {
        // The first 20 trials cover the lengths 1 to 20 one by one, since the end of a short
        // stream is where flushing and trimming matter most; later ones draw from 1 to 5000.
        const std::uint32_t count = trial < 20 ? static_cast<std::uint32_t>(trial + 1) : random() % 5000 + 1;
        // From nearly constant to uniform, so that long runs of one byte occur.
        const double ones = std::uniform_real_distribution<double>(0.0, 0.5)(random);
        // Uses between 1 and 19 contexts, and 19 is the size of the whole set.
        const int contextSpan = static_cast<int>(random() % 19) + 1;
        std::vector<std::uint8_t> symbols(count);
        std::vector<std::uint8_t> labels(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            symbols[i] = std::bernoulli_distribution(ones)(random) ? 1 : 0;
            labels[i] = static_cast<std::uint8_t>(random() % contextSpan);
        }
        QV3ContextSet contexts;
        contexts.init();
        NVBacData codeword;
        qv3EncodeBitplane(symbols.data(), labels.data(), count, contexts, codeword);
        // The encoder keeps at least one byte even where the trimming rule alone would leave none.
        ASSERT_GE(codeword.length(), 1u);
        ASSERT_EQ(decodeAll(codeword, labels), symbols) << "trial " << trial;

        contexts.init();
        std::vector<std::uint8_t> flushed;
        qv3EncodeBitplaneStandardFlush(symbols.data(), labels.data(), count, contexts, flushed);
        const std::vector<std::uint8_t> expected = trimmed(flushed);
        if (!expected.empty()) {
            EXPECT_EQ(codeword.bytes, expected) << "trial " << trial;
        } else {
            // Nothing remained: one byte, and 0x7F behind a 0xFF.
            EXPECT_TRUE(codeword.length() == 1 || (codeword.length() == 2 && codeword.bytes[0] == 0xFF &&
                                                   codeword.bytes[1] == 0x7F));
        }
    }
}

TEST(QV3ArithmeticCoder, ShortCodewordsAndStateSwitches)
{
    for (std::uint8_t symbol : {0, 1}) {
        // Labels 0, 17 and 18 are the contexts whose special starting estimates are checked at the
        // end of this test.
        for (std::uint8_t label : {0, 9, 17, 18}) {
            QV3ContextSet contexts;
            contexts.init();
            NVBacData codeword;
            qv3EncodeBitplane(&symbol, &label, 1, contexts, codeword);
            ASSERT_GE(codeword.length(), 1u);
            EXPECT_EQ(decodeAll(codeword, {label}), std::vector<std::uint8_t>{symbol});
        }
    }
    // Long MPS runs end in bytes that trimming removes entirely.
    std::vector<std::uint8_t> zeros(3000, 0);
    std::vector<std::uint8_t> labels(3000, 18);
    QV3ContextSet contexts;
    contexts.init();
    NVBacData codeword;
    qv3EncodeBitplane(zeros.data(), labels.data(), 3000, contexts, codeword);
    // Context 18 starts in state 46, which in the standard table leads back to itself. The short
    // result is therefore due to trimming and not to adaptation, and the decoder has to recover
    // 3000 symbols long after the stored bytes have run out.
    EXPECT_LE(codeword.length(), 2u);
    EXPECT_EQ(decodeAll(codeword, labels), zeros);

    // The more probable symbol flips on an LPS in the states whose switch is set.
    for (std::uint8_t state : {0, 6, 14}) {
        QV3ContextSet set;
        set.init();
        // The set holds the estimate beside the state index, so both are replaced together;
        // otherwise the coder would work with the estimate of the old state. The symbol 1 is the
        // less probable one here, so coding it once must flip mps.
        set.state[1] = state;
        set.qe[1] = qv3MQStates[state].qe;
        const std::uint8_t one = 1;
        const std::uint8_t label = 1;
        NVBacData out;
        qv3EncodeBitplane(&one, &label, 1, set, out);
        EXPECT_EQ(set.mps[1], 1) << int(state);
    }
    EXPECT_EQ(QV3ContextSet{}.kCount, 19);
    QV3ContextSet initial;
    initial.init();
    EXPECT_EQ(initial.qe[0], 0x0521);
    EXPECT_EQ(initial.qe[17], 0x0AC1);
    EXPECT_EQ(initial.qe[18], 0x5601);
    // States 0 and 46 share the estimate 0x5601 in the standard table, so the state index is
    // checked as well.
    EXPECT_EQ(initial.state[18], 46);
}

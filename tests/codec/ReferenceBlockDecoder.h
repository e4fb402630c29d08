#pragma once
// A plain code-block decoder written straight from the arithmetic-decoding
// and block-coding procedures of JPEG 2000 (16-bit A register, 32-bit C
// register, one state array per sample), used to check the codec's fast block
// decoder bit for bit. It decodes the passes it is told to and checks
// nothing: concealment is the fast decoder's business.

#include <cstdint>
#include <vector>

class orr_code_block;

namespace codec_test {

struct ReferenceBlock {
    int rows = 0;
    int columns = 0;
    int magnitude_planes = 0; // K, region-of-interest up-shift included
    int missing_msbs = 0;
    int modes = 0;
    int band = 0; // 0 LL, 1 HL, 2 LH, 3 HH
    int passes = 0;
    std::vector<std::int32_t> pass_lengths;
    std::vector<std::uint8_t> bytes;
};

// Sample words (sign in bit 31, magnitude with the top plane at bit 30 and a
// half step below the last decoded plane), rows x columns, row-major. Blocks
// of up to 30 planes are decoded down to bit 1; deeper ones keep every pass
// and then as many planes as fit from bit 30 down.
std::vector<std::int32_t> referenceDecode(const ReferenceBlock& block);

// The codec's decoded samples of `record` in the same form, rows x columns:
// the 64-bit words of a block of more than 30 planes are narrowed first (in
// the record's buffer).
std::vector<std::int32_t> decodedWords(orr_code_block& record);

// The probability-state table of the MQ coder: Qe, NMPS, NLPS, SWITCH.
struct QeRow {
    std::uint16_t qe;
    std::uint8_t nmps, nlps, swap;
};
extern const QeRow kQeTable[47];

// The significance context label (0 to 8) of a sample with h significant
// horizontal, v vertical and d diagonal neighbours in a block of `band`.
int referenceSignificanceLabel(int band, int h, int v, int d);

// The standard's MQ decoder on one segment, for the decoder's own tests.
class ReferenceMq {
public:
    explicit ReferenceMq(std::vector<std::uint8_t> segment);
    // Decodes with the context (state index, MPS) given by reference.
    int decode(int& index, int& mps);

private:
    std::uint8_t byteAt(std::size_t i) const { return i < data_.size() ? data_[i] : 0xFF; }
    void byteIn();
    void renormalise();

    std::vector<std::uint8_t> data_;
    std::size_t bp_ = 0;
    std::uint32_t a_ = 0;
    std::uint32_t c_ = 0;
    int ct_ = 0;
};

} // namespace codec_test

#pragma once
// Decoding of a QV2 image strip by strip at any resolution level: a tree of
// subband regions per strip, leaves filled from the Huffman-coded blocks of
// the band database, synthesis with the floating-point CDF 9/7 lifting
// steps, and the YIQ to RGB or CMYK output.
//
// Consecutive strips share subband rows because the synthesis filters reach
// beyond a strip. Each leaf keeps the rows it decoded for the last strip;
// the next strip copies the rows both need and decodes only the rows below
// them, resuming inside the code blocks where the last strip stopped.
#include <cstdint>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include "pyrion/qv2/QV2Database.h"

namespace Norvane {

class NVIInterruptDelegate;
class NVISceneBuffer;

// Where decoding of a code block stopped.
struct QV2ResumePoint {
    std::uint32_t byteOffset = 0;
    std::uint8_t currentByte = 0;
    std::uint32_t bitPosition = 0;
    std::uint64_t count = 0;
};

// The canonical Huffman code of one band of one tile as a binary tree of at
// most 256 nodes. Construction throws NVUtilException(8022) for counts and
// symbols that do not form a prefix code fitting the tree.
class QV2HuffmanDecoder {
public:
    QV2HuffmanDecoder(const std::uint8_t counts[16], const std::uint8_t* symbols, std::uint32_t numSymbols);

    // Decodes the coefficients of a block that fall in the clip into out
    // (wc x hc, zeroed by the caller). The bytes hold the block and the two
    // bytes after it, and are never read beyond. Returns whether a resume
    // point was left (the clip ends before the block's last column or row).
    // Throws 8021 for a block without its marker, 8022 for bad codes or
    // running out of bytes.
    bool decodeBlock(const std::uint8_t* bytes, std::uint32_t length, std::int32_t* out, const QV2Rect& block,
                     const QV2Rect& clip, const QV2ResumePoint* resume, QV2ResumePoint& next) const;

private:
    std::uint16_t left_[256];
    std::uint16_t right_[256];
};

// The 128 x 128 dither table subtracted from band 0 of dithered files.
float qv2DitherValue(std::uint32_t row, std::uint32_t col);

// Integers in, floats out, in place; dither offsets apply when given.
void qv2Dequantize(std::int32_t* data, std::uint32_t count, float step);
void qv2ApplyDither(float* data, const QV2Rect& clip, float step, std::uint32_t ditherCol, std::uint32_t ditherRow);

// One-dimensional synthesis of positions s..e of a signal of nL + nH
// samples from its low-pass samples (first index lowStart, lowCount of them)
// and high-pass samples (highStart, highCount), each stride floats apart.
void qv2SynthesizeLine(float* out, std::int64_t s, std::int64_t e, const float* low, std::int64_t lowStart,
                       std::int64_t lowCount, const float* high, std::int64_t highStart, std::int64_t highCount,
                       std::int64_t stride, std::int64_t nL, std::int64_t nH);

// One node of a strip's subband tree.
struct QV2Subband {
    std::int32_t level = 0;
    std::uint32_t leaf = 0;
    std::int64_t bandWidth = 0;
    std::int64_t bandHeight = 0;
    float gain = 1.0f;
    QV2Rect region;
    std::unique_ptr<QV2Subband> children[2][2]; // [column kind][row kind], 0 low-pass
    std::vector<std::vector<float>> planes;

    bool isLeaf() const { return !children[0][0]; }
};

// The root over a rectangle at a level; throws 8008 for regions outside
// their bands (an image too small for its levels) and 8009 for level > L.
std::unique_ptr<QV2Subband> qv2CreateSubbandTree(std::uint32_t width, std::uint32_t height,
                                                 std::uint32_t levels, const QV2Rect& rect, std::int32_t level);

class QV2Decoder {
public:
    // The database pointer is the reader's, so the decoder uses whatever
    // database the reader holds.
    QV2Decoder(QV2DBInfo* const* database, NVIInterruptDelegate* interrupt);
    ~QV2Decoder();

    NVStatus initialize();
    NVStatus decodeBegin(const QV2Rect& rect, std::int32_t level, std::uint32_t stripHeight);
    NVStatus decodeStrip(NVISceneBuffer& buffer);
    NVStatus decodeEnd();

    std::uint32_t getNumStrips() const { return numStrips_; }
    const QV2Rect& getDecodeArea() const { return area_; }
    void setInterruptDelegate(NVIInterruptDelegate* interrupt) { interrupt_ = interrupt; }

private:
    struct LeafRows {
        QV2Rect region;
        std::vector<std::vector<float>> planes;
    };
    using ResumeKey = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>;

    QV2Rect stripRect(std::uint32_t k) const;
    void decodeStripRegion(const QV2Rect& strip, NVISceneBuffer& buffer);
    void fillLeaves(QV2Subband& node);
    void fillLeaf(QV2Subband& leaf);
    void decodeLeafRows(QV2Subband& leaf, const QV2Rect& rows);
    void synthesize(QV2Subband& node);
    void checkInterrupt();
    void writeOutput(NVISceneBuffer& buffer, const QV2Subband& root) const;
    void reset();

    QV2DBInfo* const* database_;
    NVIInterruptDelegate* interrupt_;
    std::int32_t level_ = 0;
    std::uint32_t stripHeight_ = 64;
    std::uint32_t stripCounter_ = 0;
    std::uint32_t numStrips_ = 0;
    QV2Rect requested_;
    QV2Rect area_;
    bool open_ = false;
    std::map<std::uint32_t, LeafRows> previousLeaves_;
    std::map<ResumeKey, QV2ResumePoint> resumeCache_;
};

} // namespace Norvane

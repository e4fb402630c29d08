#pragma once
// The inverse 5/3 wavelet transform of a region at a chosen resolution,
// produced row by row from the top: each inverted level keeps only the few
// rows its next output row needs and computes only the columns the region
// needs, pulling band rows from the decoding context.
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/NVStatus.h"
#include "pyrion/container/QV3ImageInfo.h"

namespace Norvane {

class DecodeBase;
class NVISceneBuffer;

// One-dimensional inverse step on low and high coefficients with whole-sample
// symmetric extension; out receives nLow + nHigh samples.
void qv3Inverse53Line(const std::int32_t* low, std::int32_t nLow, const std::int32_t* high, std::int32_t nHigh,
                      std::int32_t* out);

class PipelinedWaveletDecoder {
public:
    // The region is inclusive, at the decoded resolution of a = levels
    // inverted levels (the e = levelOffset finest levels left out). Null for
    // a decoded size of 2 or less, an empty or outside region, no planes, a
    // negative level offset or no memory.
    static PipelinedWaveletDecoder* create(const QV3Rect& region, std::uint8_t levels, std::int32_t height,
                                           std::int32_t width, std::uint16_t planeCount, std::int8_t levelOffset,
                                           const QV3ImageInfo& info, DecodeBase& base);
    ~PipelinedWaveletDecoder();

    NVStatus begin(std::int32_t stripHeight, std::int32_t valueMinimum, std::int32_t valueMaximum);
    // Rows y0..y1 of the region's columns into rows[p][(y - y0) * stride + x - x0].
    // Rows only move forward: 2009 for rows above the last produced one.
    NVStatus getRows(std::int32_t y0, std::int32_t y1, std::int32_t* const* rows, std::int32_t stride);
    // Rows t0..t1 (decoded-resolution rows inside the region) into the scene
    // buffer, clamped to the value range for 8- and 16-bit samples, scaled by
    // the plane ranges for 32-bit float samples.
    NVStatus decodeStrip(std::int32_t t0, std::int32_t t1, NVISceneBuffer& buffer);
    NVStatus end();

private:
    struct Level;
    PipelinedWaveletDecoder(const QV3Rect& region, const QV3ImageInfo& info, DecodeBase& base);
    NVStatus produceRow(std::int32_t y, std::vector<std::vector<std::int32_t>>& out);

    QV3Rect m_region;
    const QV3ImageInfo& m_info;
    DecodeBase& m_base;
    std::uint8_t m_levels = 0;
    std::int8_t m_levelOffset = 0;
    std::uint16_t m_planeCount = 0;
    std::int32_t m_width = 0;
    std::int32_t m_height = 0;
    std::int32_t m_valueMinimum = 0;
    std::int32_t m_valueMaximum = 0;
    std::int32_t m_lastRow = -1;
    std::vector<std::unique_ptr<Level>> m_pipe; // [0] the finest inverted level
    std::vector<std::vector<std::int32_t>> m_rows;
};

} // namespace Norvane

#pragma once
// The inverse 5/3 wavelet transform of a region at a chosen resolution,
// produced row by row from the top: each inverted level keeps only the few
// rows its next output row needs and computes only the columns the region
// needs, pulling band rows from the decoding context.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "foundation/NVStatus.h"
#include "pyrion/container/QV3ImageInfo.h"
#include "pyrion/wavelet/DecodeBase.h"

namespace Norvane {

class NVISceneBuffer;

// One-dimensional inverse step on low and high coefficients with whole-sample
// symmetric extension; out receives nLow + nHigh samples.
void qv3Inverse53Line(const std::int32_t* low, std::int32_t nLow, const std::int32_t* high, std::int32_t nHigh,
                      std::int32_t* out);

class PipelinedWaveletDecoder {
public:
    // The region is inclusive, at the decoded resolution of a = levels
    // inverted levels (the e = levelOffset finest levels left out). A
    // negative offset enlarges: the -e finest of the a levels lie above full
    // size and take zero detail, so a must then be the stored levels plus -e.
    // Null for a decoded size of 2 or less, an empty or outside region, no
    // planes or no memory.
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

    // Copies of decoded edge subblocks held for the neighbouring stripes at
    // most: beyond it a stripe decodes what its neighbour already has.
    static constexpr std::size_t kSharedEdgeBytes = std::size_t{32} << 20;

    // How many column stripes a region of this width is decoded in, side by
    // side, with this many threads: one for narrow regions.
    static std::int32_t stripeCount(std::int32_t regionWidth, std::int32_t threads);
    static constexpr std::int32_t kMinimumStripeWidth = 512;

private:
    struct Level;
    // Columns x0..x1 of the region with their own inverted levels and their
    // own decoding context (the first stripe uses the caller's).
    struct Stripe {
        Stripe();
        Stripe(Stripe&&) noexcept;
        ~Stripe();
        std::int32_t x0 = 0;
        std::int32_t x1 = -1;
        std::unique_ptr<DecodeBase> owned;
        DecodeBase* base = nullptr;
        std::vector<std::unique_ptr<Level>> pipe; // [0] the finest inverted level
    };
    // Takes row y of a stripe, its planes' values of columns x0..x1.
    using RowSink = std::function<void(const Stripe& stripe, std::int32_t y,
                                       const std::vector<std::vector<std::int32_t>>& row)>;

    PipelinedWaveletDecoder(const QV3Rect& region, const QV3ImageInfo& info, DecodeBase& base);
    NVStatus produceRow(Stripe& stripe, std::int32_t y, std::vector<std::vector<std::int32_t>>& out);
    NVStatus stripeRows(Stripe& stripe, std::int32_t y0, std::int32_t y1, const RowSink& sink);
    // Rows y0..y1 of every stripe, the stripes side by side; each row goes
    // to the sink on the thread that made it.
    NVStatus produceRows(std::int32_t y0, std::int32_t y1, const RowSink& sink);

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
    // Declared before the stripes, whose contexts point at it.
    std::unique_ptr<DecodeBase::SharedEdges> m_shared;
    std::vector<Stripe> m_stripes;
};

} // namespace Norvane

#pragma once
// One subblock position (band, subblock number) for all planes at once, and
// its coding: each plane's coefficients become up to 32 bit-plane records,
// most significant first, each one terminated codeword of the arithmetic
// coder, or raw bits once arithmetic coding stops paying. Any prefix of a
// plane's records decodes.
#include <cstdint>
#include <memory>

#include "foundation/NVStatus.h"

namespace Norvane {

class QV3ImageInfo;

class QV3SubblockBitplane {
public:
    static constexpr std::uint8_t kCoded = 0x80;
    static constexpr std::uint8_t kHasData = 0x40;
    static constexpr std::uint8_t kOwnsBytes = 0x04;
    static constexpr std::uint8_t kRaw = 0x02;

    QV3SubblockBitplane() = default;
    QV3SubblockBitplane(const QV3SubblockBitplane&) = delete;
    QV3SubblockBitplane& operator=(const QV3SubblockBitplane&) = delete;
    ~QV3SubblockBitplane() { clear(); }

    // Frees owned bytes and keeps only the flag bits 0x3F.
    void clear();
    // A copy of the other's bytes, owned (2012).
    NVStatus copyFrom(const QV3SubblockBitplane& other);
    // Like copyFrom, but owned bytes change hands instead of being copied.
    NVStatus takeFrom(QV3SubblockBitplane& other);
    // Replaces the record; it has data when bytes are given and length > 0.
    // Owned bytes come from new[].
    void set(std::uint8_t* bytes, bool owns, std::uint32_t length, std::int16_t distortion, bool raw);
    void setData(std::uint8_t* bytes, bool owns);

    bool hasData() const { return (flags & kHasData) != 0; }
    bool isRaw() const { return (flags & kRaw) != 0; }
    // The float32 distortion estimate whose upper 16 bits are kept.
    float distortionValue() const;

    std::uint8_t* bytes = nullptr;
    std::uint32_t length = 0;
    std::uint32_t keyNumber = 0;
    std::int16_t distortion = 0;
    std::uint8_t flags = 0;
};

class QV3Subblock {
public:
    static constexpr int kBitplanes = 32;

    QV3Subblock() = default;
    QV3Subblock(const QV3Subblock&) = delete;
    QV3Subblock& operator=(const QV3Subblock&) = delete;
    ~QV3Subblock() = default;

    NVStatus setPlaneCount(std::uint16_t count);
    // Derives the rectangle, its size and the coded region of the encode region.
    void setPosition(std::uint8_t band, std::uint32_t subblockNumber, const QV3ImageInfo& info);
    void resetPosition(std::uint8_t band, std::uint32_t subblockNumber);
    // A subblock of the given size with the whole of it coded; for callers
    // that code blocks outside an image description.
    void setGeometry(std::uint8_t band, std::int32_t width, std::int32_t height);
    void clearBitplanes();
    NVStatus copyFrom(const QV3Subblock& other, bool withData);

    // Codes the coefficients at rows[p] + offset + y * stride + x (stride -1:
    // the width). The coded region is turned into sign-magnitude in place.
    // distortionTable holds 257 entries (buildDistortionTable), entry 0 the
    // band weight. 2012 out of memory; 2009 for a coefficient of -2^31,
    // whose magnitude has no room beside the sign bit.
    NVStatus encode(std::int32_t* const* rows, std::int32_t stride, std::int32_t offset,
                    const float* distortionTable, bool skip);
    // Decodes every plane's leading records into the same layout; samples
    // outside the coded region are zero. With midpoint, the magnitudes are
    // reconstructed inside the interval the last decoded bit plane leaves.
    NVStatus decode(std::int32_t* const* rows, std::int32_t stride, std::int32_t offset, bool midpoint) const;

    QV3SubblockBitplane& record(std::uint16_t plane, int bitplane) { return m_records[plane * kBitplanes + bitplane]; }
    const QV3SubblockBitplane& record(std::uint16_t plane, int bitplane) const
    {
        return m_records[plane * kBitplanes + bitplane];
    }

    std::uint16_t getPlaneCount() const { return m_planeCount; }
    std::uint8_t getBand() const { return m_band; }
    std::uint32_t getSubblockNumber() const { return m_subblockNumber; }
    std::int32_t getWidth() const { return m_width; }
    std::int32_t getHeight() const { return m_height; }
    std::int32_t x0 = 0;
    std::int32_t y0 = 1;
    std::int32_t x1 = -1;
    std::int32_t y1 = 0;
    // The coded region, inclusive, in subblock coordinates.
    std::int32_t codedX0 = 0;
    std::int32_t codedX1 = -1;
    std::int32_t codedY0 = 0;
    std::int32_t codedY1 = -1;

private:
    void resetGeometry();

    std::unique_ptr<QV3SubblockBitplane[]> m_records;
    std::uint16_t m_planeCount = 0;
    std::uint8_t m_band = 0;
    std::uint32_t m_subblockNumber = 0;
    std::int32_t m_width = 0;
    std::int32_t m_height = 0;
};

// 257 entries: entry 0 the band weight (set per subblock), then the energy
// removed by a sample becoming significant (128) and by a refinement bit (128).
void buildDistortionTable(float* table);
float bandWeight(std::uint32_t band);

} // namespace Norvane

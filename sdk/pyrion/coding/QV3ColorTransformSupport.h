#pragma once
// The exactly reversible integer colour transform of colour images: the
// first three planes are decorrelated into a luma and two chroma planes, so
// lossless images stay lossless.
#include <cstdint>

namespace Norvane {

class QV3ImageInfo;

// A count of planes and a bit set of the selected ones.
struct QV3PlaneSelection {
    std::uint32_t count = 0;
    const std::uint8_t* bits = nullptr; // bit p of byte p / 8

    bool isSelected(std::uint32_t plane) const { return (bits[plane / 8] >> (plane % 8)) & 1; }
};

class QV3ColorTransformSupport {
public:
    class Transformer {
    public:
        virtual ~Transformer() = default;
        // Transforms the three samples at Pk + offset + r * stride + c in place.
        virtual void apply(std::int32_t* p0, std::int32_t* p1, std::int32_t* p2, std::int32_t stride,
                           std::int32_t offset, std::int32_t columns, std::int32_t rows) const = 0;
    };
    class RGB2YIQ : public Transformer {
    public:
        void apply(std::int32_t* p0, std::int32_t* p1, std::int32_t* p2, std::int32_t stride, std::int32_t offset,
                   std::int32_t columns, std::int32_t rows) const override;
        static void forward(std::int32_t& r, std::int32_t& g, std::int32_t& b);
    };
    class YIQ2RGB : public Transformer {
    public:
        void apply(std::int32_t* p0, std::int32_t* p1, std::int32_t* p2, std::int32_t stride, std::int32_t offset,
                   std::int32_t columns, std::int32_t rows) const override;
        static void inverse(std::int32_t& y, std::int32_t& i, std::int32_t& q);
    };

    // -1 when either base code is outside 1..16; 1 for equal codes; 10 for
    // RGB or multispectral stored as YIQ; 13 for CMYK stored as YIQK; else 0.
    static int chooseTransform(std::uint32_t sourceColorCode, std::uint32_t storedColorCode);
    static bool isTransformValid(std::uint32_t sourceColorCode, std::uint32_t storedColorCode,
                                 std::uint32_t transform);
    // A new transformer for transforms 4, 7, 10 and 13 (inverse: YIQ2RGB),
    // or null. A selection of fewer planes must hold the first three.
    static Transformer* createTransformer(const QV3ImageInfo& info, bool inverse, const QV3PlaneSelection* selection);
};

} // namespace Norvane

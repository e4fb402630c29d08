/*
 * Identifies a metadata packet by three signed numbers that are set at construction and compared
 * together.
 */
#pragma once
// The key of one metadata packet: kind, index and member image number.
#include <cstdint>

namespace Norvane {

class QV3MetadataKey {
public:
    // Kinds are held as plain integers, so a number without a name here is kept unchanged.
    enum Kind : std::int32_t {
        kClassic = 1,
        kGeoInfo = 3,
        kXMP = 4,
        kExif = 5,
        kICCProfile = 6,
        kPhotoshop = 7,
    };

    // Not explicit and fully defaulted, so a bare kind converts to a key: 4 becomes kind 4, index
    // 0, image number 0.
    QV3MetadataKey(std::int32_t kind = 0, std::int32_t index = 0, std::int32_t imageNumber = 0)
        : m_kind(kind), m_index(index), m_imageNumber(imageNumber)
    {
    }
    bool operator==(const QV3MetadataKey& other) const
    {
        return m_kind == other.m_kind && m_index == other.m_index && m_imageNumber == other.m_imageNumber;
    }
    std::int32_t getKind() const { return m_kind; }
    std::int32_t getIndex() const { return m_index; }
    std::int32_t getImageNumber() const { return m_imageNumber; }

private:
    std::int32_t m_kind;
    std::int32_t m_index;
    std::int32_t m_imageNumber;
};

} // namespace Norvane

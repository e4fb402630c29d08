#pragma once
// Bounded reading of the tile-index file's chunks: every value is read from
// inside the chunk's body, so a count or a string length that claims more
// than the body holds is refused before anything is allocated for it.
#include <cstdint>
#include <string>

#include "geometry/BigEndianIO.h"
#include "foundation/NVIOStreamInf.h"

namespace Norvane::TileIndexFormat {

class BodyReader {
public:
    BodyReader(NVIOStreamInf& stream, std::int64_t start, std::int64_t end)
        : stream_(stream), position_(start), end_(end) {}

    std::int64_t remaining() const { return end_ - position_; }

    bool bytes(void* buffer, std::uint32_t count)
    {
        if (remaining() < count || !BigEndianIO::readBytes(stream_, buffer, count))
            return false;
        position_ += count;
        return true;
    }
    template <class T>
    bool number(T& value)
    {
        std::uint8_t raw[sizeof(T)];
        if (!bytes(raw, sizeof(T)))
            return false;
        value = static_cast<T>(BigEndianIO::decode(raw, sizeof(T)));
        return true;
    }
    bool float64(double& value)
    {
        std::uint8_t raw[8];
        if (!bytes(raw, 8))
            return false;
        value = BigEndianIO::float64At(raw);
        return true;
    }
    bool string(std::string& text)
    {
        std::uint16_t length = 0;
        if (!number(length) || remaining() < length)
            return false;
        text.resize(length);
        return length == 0 || bytes(text.data(), length);
    }
    // A count of entries of at least minSize bytes each that the rest of the
    // body can hold.
    bool count(std::uint32_t& value, std::uint32_t minSize)
    {
        return number(value) && static_cast<std::uint64_t>(value) * minSize <= static_cast<std::uint64_t>(remaining());
    }

private:
    NVIOStreamInf& stream_;
    std::int64_t position_;
    std::int64_t end_;
};

// A tile record takes at least: directory index, empty name, pixel area,
// time and WKT index.
constexpr std::uint32_t kMinTileRecordSize = 4 + 2 + 8 + 8 + 4;

} // namespace Norvane::TileIndexFormat

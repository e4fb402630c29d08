#pragma once
// Hand-made TIFF blocks for the directory tests, and moving blocks between
// byte vectors and the directory model through memory streams.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/NVIODynamicMemStream.h"
#include "foundation/NVIOMemStream.h"
#include "foundation/TIFFDirectory.h"

namespace Norvane::test {

// Appends numbers in a chosen byte order.
class TIFFBytes {
public:
    explicit TIFFBytes(bool bigEndian = false) : m_bigEndian(bigEndian) {}

    TIFFBytes& u8(std::uint8_t v)
    {
        bytes.push_back(v);
        return *this;
    }
    TIFFBytes& u16(std::uint16_t v) { return number(v, 2); }
    TIFFBytes& u32(std::uint32_t v) { return number(v, 4); }
    TIFFBytes& u64(std::uint64_t v) { return number(v, 8); }
    TIFFBytes& text(const std::string& s)
    {
        bytes.insert(bytes.end(), s.begin(), s.end());
        return *this;
    }
    TIFFBytes& zeros(std::size_t n)
    {
        bytes.insert(bytes.end(), n, 0);
        return *this;
    }
    // Classic header with the first directory at 8.
    TIFFBytes& classicHeader(std::uint32_t first = 8)
    {
        return text(m_bigEndian ? "MM" : "II").u16(42).u32(first);
    }
    TIFFBytes& bigHeader(std::uint64_t first = 16)
    {
        return text(m_bigEndian ? "MM" : "II").u16(43).u16(8).u16(0).u64(first);
    }
    // A classic entry whose 4-byte value field is given as raw bytes.
    TIFFBytes& entry(std::uint16_t tag, std::uint16_t type, std::uint32_t count, const std::vector<std::uint8_t>& field)
    {
        u16(tag).u16(type).u32(count);
        std::vector<std::uint8_t> f = field;
        f.resize(4, 0);
        bytes.insert(bytes.end(), f.begin(), f.end());
        return *this;
    }
    // A classic entry whose value field holds a number of the field's width
    // (an offset, or a Long value).
    TIFFBytes& entry32(std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t field)
    {
        return u16(tag).u16(type).u32(count).u32(field);
    }
    TIFFBytes& shortEntry(std::uint16_t tag, std::uint16_t value)
    {
        return u16(tag).u16(3).u32(1).u16(value).u16(0);
    }
    void put32(std::size_t at, std::uint32_t v)
    {
        TIFFBytes tmp(m_bigEndian);
        tmp.u32(v);
        std::memcpy(bytes.data() + at, tmp.bytes.data(), 4);
    }
    std::size_t size() const { return bytes.size(); }

    std::vector<std::uint8_t> bytes;

private:
    TIFFBytes& number(std::uint64_t v, int width)
    {
        for (int i = 0; i < width; ++i) {
            const int shift = m_bigEndian ? 8 * (width - 1 - i) : 8 * i;
            bytes.push_back(std::uint8_t(v >> shift));
        }
        return *this;
    }
    bool m_bigEndian;
};

inline std::uint16_t be16(const std::vector<std::uint8_t>& b, std::size_t at)
{
    return std::uint16_t(b.at(at) << 8 | b.at(at + 1));
}

inline std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at)
{
    return std::uint32_t(be16(b, at)) << 16 | be16(b, at + 2);
}

// A stream that reads the given bytes.
class ByteSource {
public:
    explicit ByteSource(std::vector<std::uint8_t> bytes) : m_bytes(std::move(bytes))
    {
        m_stream.initialize(m_bytes.data(), m_bytes.size());
        m_stream.open();
    }
    NVIOMemStream& stream() { return m_stream; }

private:
    std::vector<std::uint8_t> m_bytes;
    NVIOMemStream m_stream;
};

inline NVStatus loadBlock(const std::vector<std::uint8_t>& bytes, TIFFDirectoryHolder& holder)
{
    ByteSource source(bytes);
    return loadTIFFDirectory(holder, source.stream());
}

// Writes a stream with `write` and hands back its bytes.
template <typename Write>
NVStatus writeToBytes(Write write, std::vector<std::uint8_t>& bytes)
{
    NVIODynamicMemStream stream;
    if (NVStatus st = stream.initialize(4096, 2.0f); st != NV_SUCCESS) {
        return st;
    }
    if (NVStatus st = stream.open(); st != NV_SUCCESS) {
        return st;
    }
    const NVStatus st = write(stream);
    const auto* data = static_cast<const std::uint8_t*>(stream.getData());
    bytes.assign(data, data + stream.getSize());
    return st;
}

inline NVStatus writeBlock(TIFFDirectoryHolder& holder, std::vector<std::uint8_t>& bytes, bool bigEndian = true)
{
    return writeToBytes([&](NVIOStreamInf& s) { return writeTIFFDirectory(holder, s, bigEndian); }, bytes);
}

} // namespace Norvane::test

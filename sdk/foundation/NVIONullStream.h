#pragma once
// A stream that stores nothing: reads and writes only advance a byte count,
// which is its position. A default target for copies nobody collects.
#include <cstdint>

#include "foundation/NVIOStreamInf.h"

namespace Norvane {

class NVIONullStream : public NVIOStreamInf {
public:
    NVIONullStream() = default;
    ~NVIONullStream() override = default;

    bool isEOF() override { return false; }
    bool isOpen() override { return m_open; }
    NVStatus open() override;
    NVStatus close() override;
    // Counts the bytes; the buffer is not touched.
    std::uint32_t read(void* buffer, std::uint32_t count) override;
    std::uint32_t write(const void* buffer, std::uint32_t count) override;
    // From the start or the current position only.
    NVStatus seek(std::int64_t offset, SeekOrigin origin) override;
    std::int64_t tell() override { return m_count; }
    NVIOStreamInf* duplicate() override;
    NVStatus getLastError() override { return NV_SUCCESS; }
    const char* getID() override { return "null://null"; }
    // Reads deliver no data, so there is never a delimiter to find.
    char* readUntil(char delimiter) override;

private:
    std::uint32_t advance(std::uint32_t count);

    std::int64_t m_count = 0;
    bool m_open = false;
};

} // namespace Norvane

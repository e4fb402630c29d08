#pragma once
// A stream over a fixed-size buffer, owned or borrowed. Writes never grow it:
// bytes beyond the end are dropped.
#include <cstdint>

#include "foundation/NVIOStreamInf.h"

namespace Norvane {

class NVIOMemStream : public NVIOStreamInf {
public:
    static constexpr std::uint64_t kClosedPosition = 0xFFFFFFFFu;

    NVIOMemStream() = default;
    ~NVIOMemStream() override;

    bool isEOF() override { return m_eof; }
    bool isOpen() override { return m_open; }
    NVStatus open() override;
    NVStatus close() override;
    std::uint32_t read(void* buffer, std::uint32_t count) override;
    std::uint32_t write(const void* buffer, std::uint32_t count) override;
    // No bounds check: a position past the end sets the end-of-file flag.
    NVStatus seek(std::int64_t offset, SeekOrigin origin) override;
    std::int64_t tell() override { return static_cast<std::int64_t>(m_position); }
    NVIOStreamInf* duplicate() override;
    NVStatus getLastError() override { return NV_FAILURE; }
    const char* getID() override { return "nv_memstream:"; }

    // An owned buffer of that many bytes.
    virtual NVStatus initialize(std::uint64_t size);
    // Borrows the buffer (never freed here); a null buffer allocates one.
    virtual NVStatus initialize(void* buffer, std::uint64_t size);

private:
    void releaseData();

    std::uint8_t* m_data = nullptr;
    std::uint64_t m_size = 0;
    std::uint64_t m_position = kClosedPosition;
    bool m_ownsData = false;
    bool m_open = false;
    bool m_eof = false;
};

} // namespace Norvane

#pragma once
// A stream over an already open stdio file (standard input, output, error or
// a log file). The file is never closed here; duplicates share it, and with
// it its position.
#include <cstdint>
#include <cstdio>

#include "foundation/NVIOStreamInf.h"

namespace Norvane {

class NVSTDIOStream : public NVIOStreamInf {
public:
    NVSTDIOStream() = default;
    ~NVSTDIOStream() override = default;

    bool isEOF() override;
    bool isOpen() override { return m_file != nullptr; }
    NVStatus open() override { return m_file ? NV_SUCCESS : NV_FAILURE; }
    // Flushes; the file stays open.
    NVStatus close() override;
    std::uint32_t read(void* buffer, std::uint32_t count) override;
    std::uint32_t write(const void* buffer, std::uint32_t count) override;
    // Offsets must fit 32 bits.
    NVStatus seek(std::int64_t offset, SeekOrigin origin) override;
    std::int64_t tell() override;
    NVIOStreamInf* duplicate() override;
    // The file's error indicator, non-zero when set.
    NVStatus getLastError() override;
    const char* getID() override { return "nv_stdiostream:"; }

    // Adopts the file; 1 when it is null.
    virtual NVStatus initialize(std::FILE* file);

    void clearError();
    int getErrorFlag();
    // fflush's result.
    int flush();

private:
    std::FILE* m_file = nullptr;
};

} // namespace Norvane

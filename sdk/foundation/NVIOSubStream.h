#pragma once
// A window [start, end) of another stream. It has no position of its own: its
// position is the parent's minus start, so every stream sharing the parent
// shares the position.
#include <cstdint>

#include "foundation/NVIOStreamInf.h"

namespace Norvane {

class NVIOSubStream : public NVIOStreamInf {
public:
    NVIOSubStream() = default;
    // Closes the parent, also one it does not own, and deletes an owned one.
    ~NVIOSubStream() override;

    bool isEOF() override { return m_eof; }
    bool isOpen() override;
    NVStatus open() override;
    NVStatus close() override;
    std::uint32_t read(void* buffer, std::uint32_t count) override;
    std::uint32_t write(const void* buffer, std::uint32_t count) override;
    // Targets outside [start, end] are refused.
    NVStatus seek(std::int64_t offset, SeekOrigin origin) override;
    std::int64_t tell() override;
    // A stream on the same parent and window that does not own the parent.
    NVIOStreamInf* duplicate() override;
    NVStatus getLastError() override { return NV_FAILURE; }
    const char* getID() override { return "nv_substream:"; }

    // Releases any parent held before. When end < start the result is 1 and
    // the parent is kept without being owned.
    virtual NVStatus initialize(NVIOStreamInf* parent, std::int64_t start, std::int64_t end, bool ownsParent);
    // Releases the parent as the destructor does; the window becomes 0, 0.
    NVStatus releaseParent();

private:
    NVIOStreamInf* m_parent = nullptr;
    bool m_ownsParent = false;
    std::int64_t m_start = 0;
    std::int64_t m_end = 0;
    bool m_eof = false;
};

} // namespace Norvane

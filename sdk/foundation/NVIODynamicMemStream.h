#pragma once
// A memory stream whose buffer grows geometrically while it is written, so
// that rendering a large response costs amortised constant time per byte.
// Data and size survive a close: a stream can be written, closed, opened
// again and read from the start. Sizes stay below 2^31 bytes.
#include <cstddef>
#include <cstdint>

#include "foundation/NVIOStreamInf.h"

namespace Norvane {

class NVIODynamicMemStream : public NVIOStreamInf {
public:
    using AllocateFunction = void* (*)(std::size_t);
    using ReleaseFunction = void (*)(void*);
    using ReallocateFunction = void* (*)(void*, std::size_t);

    static constexpr std::uint32_t kMaxSize = 0x7FFFFFFF;

    NVIODynamicMemStream() = default;
    ~NVIODynamicMemStream() override;

    bool isEOF() override { return m_eof; }
    bool isOpen() override { return m_open; }
    NVStatus open() override;
    NVStatus close() override;
    std::uint32_t read(void* buffer, std::uint32_t count) override;
    // Writing past the data fills the gap with zero bytes.
    std::uint32_t write(const void* buffer, std::uint32_t count) override;
    // Positions beyond the data are allowed; offsets must fit 32 bits.
    NVStatus seek(std::int64_t offset, SeekOrigin origin) override;
    std::int64_t tell() override;
    // A closed copy of the data.
    NVIOStreamInf* duplicate() override;
    NVStatus getLastError() override { return m_lastError; }
    const char* getID() override { return "nv_dynamicmemstream:"; }
    char* readUntil(char delimiter) override;

    // Stores the allocator functions (reallocate may be null), then initialize.
    virtual NVStatus initializeWithAllocator(std::uint32_t initialSize, AllocateFunction allocate,
                                             ReleaseFunction release, ReallocateFunction reallocate, float growth);
    // The stream stays closed; growth must lie in (1, 2].
    virtual NVStatus initialize(std::uint32_t initialSize, float growth);

    const std::uint8_t* getData() const { return m_data; }
    std::uint32_t getSize() const { return m_size; }
    std::uint32_t getCapacity() const { return m_capacity; }
    // Hands the buffer to the caller, who frees it with the release function
    // (free() by default), and closes the stream.
    NVStatus detachBuffer(std::uint8_t*& buffer);

private:
    static void* defaultAllocate(std::size_t size);
    static void defaultRelease(void* data);
    static void* defaultReallocate(void* data, std::size_t size);

    bool makeRoom(std::uint32_t count);
    void releaseData();

    std::uint8_t* m_data = nullptr;
    std::uint32_t m_initialSize = 0;
    std::uint32_t m_capacity = 0;
    std::uint32_t m_size = 0;
    std::int32_t m_position = -1;
    bool m_open = false;
    AllocateFunction m_allocate = &defaultAllocate;
    ReleaseFunction m_release = &defaultRelease;
    ReallocateFunction m_reallocate = &defaultReallocate;
    NVStatus m_lastError = NV_FAILURE;
    bool m_eof = false;
    float m_growth = 0.0f;
};

} // namespace Norvane

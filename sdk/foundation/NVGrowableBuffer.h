#pragma once
// A byte buffer that grows on demand and never shrinks.
#include <cstdint>

namespace Norvane {

class NVGrowableBuffer {
public:
    NVGrowableBuffer();
    explicit NVGrowableBuffer(std::uint64_t size);
    ~NVGrowableBuffer();
    NVGrowableBuffer(const NVGrowableBuffer&) = delete;
    NVGrowableBuffer& operator=(const NVGrowableBuffer&) = delete;

    // Sets the size in use; reallocates only to grow. When growing fails the
    // old block is released and the buffer is empty. Returns whether the
    // buffer holds a block.
    bool resize(std::uint64_t size);
    // Sets every byte in use to `value`.
    void fill(std::uint8_t value);

    std::uint8_t* data() { return m_data; }
    const std::uint8_t* data() const { return m_data; }
    std::uint64_t getSize() const { return m_size; }
    std::uint64_t getCapacity() const { return m_capacity; }
    // Whether the last resize allocated.
    bool wasReallocated() const { return m_reallocated; }

private:
    std::uint64_t m_capacity = 0;
    std::uint64_t m_size = 0;
    std::uint8_t* m_data = nullptr;
    bool m_reallocated = false;
};

} // namespace Norvane

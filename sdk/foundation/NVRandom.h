#pragma once
// The Park-Miller minimal standard generator: state = 16807 x state mod
// (2^31 - 1). Predictable by design; not for key or salt material.
#include <cstdint>

namespace Norvane {

class NVRandom {
public:
    using TickSource = std::uint32_t (*)();

    static constexpr std::int32_t kModulus = 0x7FFFFFFF;

    // A range that is not positive means 0x7FFFFFFF. Seeded from the system
    // tick count (or `ticks`).
    explicit NVRandom(std::int32_t range);
    NVRandom(std::int32_t range, TickSource ticks);

    // One step, then state mod range: 0 to range - 1.
    std::int32_t next();
    void setRange(std::int32_t range);
    // Remainder by 0x7FFFFFFF (sign kept), at least 1, then two steps.
    void seed(std::int32_t number);

    // One generator step in Schrage's form, which needs no 64-bit product.
    static std::int32_t step(std::int32_t state);

private:
    std::int32_t m_state = 1;
    std::int32_t m_range = kModulus;
};

} // namespace Norvane

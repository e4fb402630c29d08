/*
 * Seeds and steps a small pseudo-random generator whose state is one 32-bit integer shared by all
 * its methods. A null tick source falls back to getTickCount.
 */
#include "foundation/NVRandom.h"

#include "foundation/SystemUtilities.h"

namespace Norvane {

NVRandom::NVRandom(std::int32_t range) : NVRandom(range, &getTickCount) {}

NVRandom::NVRandom(std::int32_t range, TickSource ticks)
{
    setRange(range);
    seed(static_cast<std::int32_t>(ticks ? ticks() : getTickCount()));
}

std::int32_t NVRandom::step(std::int32_t state)
{
    constexpr std::int32_t kMultiplier = 16807;
    constexpr std::int32_t kQuotient = 127773; // kModulus / kMultiplier
    constexpr std::int32_t kRemainder = 2836;  // kModulus % kMultiplier
    // Schrage's split keeps both products within 32 bits. State 127774 gives 16807 * 1 - 2836 * 1
    // = 13971; state 127773 gives -2836, which adding kModulus turns into 2147480811.
    std::int32_t next = kMultiplier * (state % kQuotient) - kRemainder * (state / kQuotient);
    if (next <= 0) {
        next += kModulus;
    }
    return next;
}

std::int32_t NVRandom::next()
{
    m_state = step(m_state);
    return m_state % m_range;
}

void NVRandom::setRange(std::int32_t range) { m_range = range > 0 ? range : kModulus; }

void NVRandom::seed(std::int32_t number)
{
    std::int32_t state = number % kModulus;
    // Zero must not get in: one step would turn it into kModulus, which then repeats for ever.
    if (state < 1) {
        state = 1;
    }
    m_state = step(step(state));
}

} // namespace Norvane

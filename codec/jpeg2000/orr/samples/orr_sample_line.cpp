/*
 * Places sample lines in a shared pool in two passes. The first computes a line's byte offset and
 * adds its size to the pool's running total; the second, once the pool is finalised, turns that
 * offset into a pointer. Both must round the left extension alike, or sample 0 would miss its
 * reserved place.
 */
#include "orr/samples/orr_sample_line.h"

#include "orr/messaging/orr_error.h"
#include "orr/samples/orr_sample_pool.h"

namespace {

constexpr std::uint64_t round_up(std::uint64_t value, std::uint64_t unit)
{
    return (value + unit - 1) / unit * unit;
}

// Whole vectors of samples: 16 of 16 bits or 8 of 32 bits, 32 bytes either way.
constexpr int vector_samples(bool use_shorts)
{
    return use_shorts ? 16 : 8;
}

} // namespace

void orr_sample_line::pre_create(orr_sample_pool* pool, int width, bool absolute, bool use_shorts,
                                 std::uint8_t left_extension, std::uint8_t right_extension)
{
    const int vector = vector_samples(use_shorts);
    const std::uint64_t sample_bytes = use_shorts ? 2 : 4;
    width_ = width;
    left_extension_ = left_extension;
    right_extension_ = static_cast<std::uint16_t>(round_up(right_extension, vector));
    flags_ = static_cast<std::uint8_t>((absolute ? absolute_flag : 0) | (use_shorts ? shorts_flag : 0));
    pool_ = pool;
    samples_ = nullptr;

    pool->begin_reservation(64);
    // The line starts at the next multiple of 64 above the running total (an
    // exact multiple still advances by 64).
    const std::uint64_t total = pool->reserved_;
    if (total > ~std::uint64_t{ 0 } - 64)
        pool->overflow_ = true;
    pool_offset_ = (total + 64) / 64 * 64;
    if (width < 0)
        pool->overflow_ = true;
    const std::uint64_t samples = static_cast<std::uint64_t>(width < 0 ? 0 : width) + right_extension_;
    // For width 100, 16-bit, extensions 5 and 3, the right one becomes 16, so 116 samples take 232
    // bytes, rounded to 256, plus 32 for the left.
    pool->add_reservation(pool_offset_, round_up(samples * sample_bytes, 32) + round_up(left_extension * sample_bytes, 32));
    pre_created_ = 1;
}

void orr_sample_line::create()
{
    if (!pre_created_)
        return;
    if (pool_->is_reserving() || !pool_->get_base()) {
        orr_error e("Orrery Core Error:\n");
        e << "Attempting to create a sample line whose `orr_sample_pool' has not yet been finalized.";
    }
    // Skipping whole vectors rather than the bare extension keeps sample 0 on a 32-byte boundary.
    const std::uint64_t lead = round_up(left_extension_, vector_samples(has_shorts())) * (has_shorts() ? 2 : 4);
    samples_ = pool_->get_base() + pool_offset_ + lead;
    // A repeated call now returns early.
    pre_created_ = 0;
}

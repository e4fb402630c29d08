#include "orr/samples/orr_sample_pool.h"

#include <limits>
#include <new>

#include "orr/messaging/orr_error.h"

namespace {

constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();

// The sample alignment the codec is built with: a line's samples may be read
// up to this many bytes past its reservation, lines start 64-byte aligned,
// and extensions come in whole vectors of 16 (16-bit) or 8 (32-bit) samples.
// The pool's block leaves at least one alignment unit (128 bytes) of slack
// after the last line, which covers the over-read.
constexpr int overread_bytes = 128;
constexpr int prealign_bytes = 64;
constexpr std::uint64_t reset_alignment = 128;
static_assert(reset_alignment >= overread_bytes && reset_alignment % prealign_bytes == 0);

[[noreturn]] void report_allocation_failure(const char* text)
{
    {
        orr_error e("Orrery Core Error:\n");
        e << "Memory allocation failure in sub-system \"Core sample processing\" with message: \"" << text << "\".";
    }
    throw -1; // not reached: ending an error throws
}

} // namespace

orr_sample_pool::~orr_sample_pool() = default;

void orr_sample_pool::reset()
{
    reserving_ = true;
    overflow_ = false;
    reserved_ = 0;
    alignment_ = reset_alignment;
}

void orr_sample_pool::begin_reservation(std::uint64_t align)
{
    if (!reserving_) {
        orr_error e("Orrery Core Error:\n");
        e << "Attempting to reserve sample memory in an `orr_sample_pool' that has already been finalized; the "
             "pool must be reset before new reservations are made.";
    }
    while (alignment_ < align)
        alignment_ *= 2;
}

void orr_sample_pool::add_reservation(std::uint64_t offset, std::uint64_t bytes)
{
    if (bytes > max_u64 - offset) {
        overflow_ = true;
        reserved_ = max_u64;
    }
    else
        reserved_ = offset + bytes;
}

std::uint64_t orr_sample_pool::reserve(std::uint64_t bytes)
{
    begin_reservation(prealign_bytes);
    std::uint64_t offset = reserved_;
    if (offset % prealign_bytes) {
        if (offset > max_u64 - prealign_bytes)
            overflow_ = true;
        else
            offset += prealign_bytes - offset % prealign_bytes;
    }
    add_reservation(offset, bytes);
    return offset;
}

void orr_sample_pool::finalize()
{
    if (overflow_)
        report_allocation_failure("internal error (numerical overflow)");
    reserving_ = false;
    if (base_ && block_capacity_ >= reserved_ && block_alignment_ >= alignment_)
        return; // the block of an earlier tile serves
    raw_.reset();
    base_ = nullptr;
    block_bytes_ = block_capacity_ = block_alignment_ = 0;
    if (reserved_ > max_u64 - 3 * alignment_)
        report_allocation_failure("internal error (numerical overflow)");
    const std::uint64_t bytes = 3 * alignment_ + reserved_;
    if (bytes > std::numeric_limits<std::size_t>::max())
        report_allocation_failure("internal error (numerical overflow)");
    raw_.reset(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(bytes)]);
    if (!raw_)
        report_allocation_failure("not enough memory for the sample lines");
    // The base is the block's first alignment boundary plus one more unit, so
    // at least one alignment unit of slack lies before and after the lines.
    const auto addr = reinterpret_cast<std::uintptr_t>(raw_.get());
    const std::uint64_t lead = (alignment_ - addr % alignment_) % alignment_ + alignment_;
    base_ = raw_.get() + lead;
    block_bytes_ = bytes;
    block_capacity_ = reserved_;
    block_alignment_ = alignment_;
    block_allocations_++;
}

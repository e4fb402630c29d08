#pragma once
// One line of samples, the unit in which the codec's sample-processing stages
// (subband decoders, the inverse wavelet transform, the multi-component
// engine, the stripe decompressor) hand decoded samples to each other.
//
// A line takes one of four forms, decided before its memory exists:
//   reversible, 16-bit:   int16 integers centred on zero;
//   reversible, 32-bit:   int32 integers, for depths that do not fit 16 bits;
//   irreversible, 16-bit: int16 fixed point with 13 fraction bits, the
//                         nominal range -0.5 .. 0.5 being -4096 .. 4096;
//   irreversible, 32-bit: floats of nominal range -0.5 .. 0.5.
// Absolute means reversible; precise means 32-bit.
//
// Its memory lives in an orr_sample_pool: `pre_create` reserves it while the
// pool is reserving; once the pool is finalised, `create` binds the line to
// its samples. Samples may be addressed from -left extension to width + right
// extension - 1; the right extension is rounded up to whole vectors (16
// samples of 16 bits, 8 of 32 bits), since vector kernels run over whole
// vectors past the end of a line.

#include <cstdint>

class orr_sample_pool;

class orr_sample_line {
public:
    // Flag bits.
    static constexpr std::uint8_t absolute_flag = 1; // reversible samples
    static constexpr std::uint8_t shorts_flag = 2;   // 16-bit samples
    static constexpr std::uint8_t ring_flag = 4;     // in a code-stream component's row ring

    // Reserves the line's memory in a pool that is still reserving and marks
    // the line pre-created. A negative width counts as a reservation overflow
    // (the pool's finalisation reports it).
    void pre_create(orr_sample_pool* pool, int width, bool absolute, bool use_shorts,
                    std::uint8_t left_extension = 0, std::uint8_t right_extension = 0);

    // Binds a pre-created line to its samples in its finalised pool; a line
    // that is not pre-created is left as it is.
    void create();

    void mark_ring_line() { flags_ |= ring_flag; }

    int get_width() const { return width_; }
    int get_left_extension() const { return left_extension_; }
    // Rounded up to whole vectors.
    int get_right_extension() const { return right_extension_; }
    std::uint8_t get_flags() const { return flags_; }
    bool is_absolute() const { return (flags_ & absolute_flag) != 0; }
    bool has_shorts() const { return (flags_ & shorts_flag) != 0; }
    bool is_ring_line() const { return (flags_ & ring_flag) != 0; }
    bool is_pre_created() const { return pre_created_ != 0; }
    orr_sample_pool* get_pool() const { return pool_; }

    // Sample 0 of the line in its own form; null for another form and before
    // the line is created.
    std::int16_t* get_buf16() const { return has_shorts() ? static_cast<std::int16_t*>(samples_) : nullptr; }
    std::int32_t* get_buf32() const
    {
        return !has_shorts() && is_absolute() ? static_cast<std::int32_t*>(samples_) : nullptr;
    }
    float* get_fbuf() const { return !has_shorts() && !is_absolute() ? static_cast<float*>(samples_) : nullptr; }
    // Sample 0 in whichever form (null before the line is created).
    void* get_samples() const { return samples_; }
    // Gives the line `samples` as its storage and returns the storage it had.
    // A producer whose own storage has this line's form and size hands over a
    // finished row this way instead of copying it.
    void* exchange_samples(void* samples)
    {
        void* old = samples_;
        samples_ = samples;
        return old;
    }

private:
    std::int32_t width_ = 0;
    std::uint8_t left_extension_ = 0;
    std::uint16_t right_extension_ = 0; // rounded up, so up to 256
    std::uint8_t flags_ = 0;
    std::uint8_t pre_created_ = 0;
    orr_sample_pool* pool_ = nullptr;
    std::uint64_t pool_offset_ = 0; // while pre-created
    void* samples_ = nullptr;       // once created
};

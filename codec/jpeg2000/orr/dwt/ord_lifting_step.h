#pragma once
// One lifting step of a wavelet kernel as the sample-processing stages apply
// it to whole lines, with its generic arithmetic and the slots for the
// vector routines that a processor level may put in its place.
//
// A step of index s reads the samples of one parity and updates those of the
// other: for a target sample t with sources a_0 .. a_{N-1},
//   integer lines (reversible, and irreversible 16-bit fixed point):
//     t -/+= (rounding offset + sum of integer coefficient_j x a_j) >> downshift
//   float lines (irreversible 32-bit):
//     t -/+= sum of coefficient_j x a_j
// synthesis subtracting, analysis adding. Integer sums are formed in 32 bits
// and wrap; 16-bit results are stored at 16 bits and wrap too.

#include <cstdint>

struct ord_lifting_step;

// Vector routines. Vertical: (sources, input, output, count from index 0,
// step, synthesis?). Horizontal: (source, target, count from index 0, step,
// synthesis?), the target updated in place. 32-bit forms receive float lines
// as int32 pointers to the same storage when the step is irreversible.
using ord_vlift16_func = void (*)(std::int16_t** sources, std::int16_t* input, std::int16_t* output, int count,
    const ord_lifting_step* step, bool synthesis);
using ord_vlift32_func = void (*)(std::int32_t** sources, std::int32_t* input, std::int32_t* output, int count,
    const ord_lifting_step* step, bool synthesis);
using ord_hlift16_func = void (*)(
    std::int16_t* source, std::int16_t* target, int count, const ord_lifting_step* step, bool synthesis);
using ord_hlift32_func = void (*)(
    std::int32_t* source, std::int32_t* target, int count, const ord_lifting_step* step, bool synthesis);

struct ord_lifting_step {
    std::uint8_t step_idx = 0;
    // Number of taps; 0 means the step does nothing.
    std::uint8_t support_length = 0;
    std::uint8_t downshift = 0;
    // Samples of boundary extension the horizontal pass of this step needs
    // on each side of the source samples it reads.
    std::uint8_t extend = 0;
    // Offset of the first tap, in source samples.
    std::int16_t support_min = 0;
    std::int16_t rounding_offset = 0;
    // support_length values each.
    const float* coefficients = nullptr;
    const std::int32_t* icoeffs = nullptr;
    bool reversible = false;
    // 0 W9X7, 1 W5X3, any other value a kernel of explicit steps.
    std::uint8_t kernel_id = 0;
    // Set when the chosen 16-bit routine adds its two source rows in 16 bits
    // before scaling, which halves the headroom of the intermediate values.
    bool vert_add_shorts_first = false;
    bool hor_add_shorts_first = false;
    // Null selects the generic arithmetic.
    ord_vlift16_func vlift16 = nullptr;
    ord_vlift32_func vlift32 = nullptr;
    ord_hlift16_func hlift16 = nullptr;
    ord_hlift32_func hlift32 = nullptr;
};

// Applies `step` to samples first .. first + width - 1: dst[k] = src[k] minus
// (synthesis) or plus (analysis) the lifting term of sources[0..N-1][k]. dst
// may be src. When the step has a vector routine for the line's sample width,
// that routine runs instead, from index 0 over first + width samples.
void ord_lifting_step_apply16(const ord_lifting_step* step, std::int16_t** sources, std::int16_t* dst,
    std::int16_t* src, int width, int first, bool synthesis);
// The same for 32-bit lines: integers when the step is reversible, floats
// (passed as int32 pointers to the same storage) otherwise.
void ord_lifting_step_apply32(const ord_lifting_step* step, std::int32_t** sources, std::int32_t* dst,
    std::int32_t* src, int width, int first, bool synthesis);

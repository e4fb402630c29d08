/*
 * Applies one lifting step to a line of samples, adding a weighted sum of source rows to each
 * sample for analysis or subtracting it for synthesis. The two entry points deal first with empty
 * widths and steps without taps, then hand the line to the step's vector routine if one is set.
 * Otherwise a 16-bit line takes the integer loop, and a 32-bit line takes the integer or float
 * loop according to the step's reversible flag.
 */
#include "orr/dwt/ord_lifting_step.h"

#include <cstring>

namespace {

// The integer lifting term: the sum wraps at 32 bits (formed unsigned so that
// a corrupt stream's overflow stays defined), then an arithmetic shift.
inline std::int32_t integer_term(std::uint32_t sum, int downshift)
{
    // The shift rounds towards minus infinity, so -7 >> 1 gives -4, not -3.
    return static_cast<std::int32_t>(sum) >> downshift;
}

template <typename T>
void apply_integer(const ord_lifting_step* step, T** sources, T* dst, const T* src, int width, int first,
    bool synthesis)
{
    // Analysis and synthesis form the same term from the same sources, which makes the step
    // exactly invertible. With coefficients -1, offset 1, downshift 1 and sources 3 and 4, the
    // term is (1 - 7) >> 1 = -3: analysis turns 10 into 7, synthesis turns 7 back into 10.
    const int n = step->support_length;
    const int ds = step->downshift;
    const std::uint32_t offset = static_cast<std::uint32_t>(static_cast<std::int32_t>(step->rounding_offset));
    const int end = first + width;
    // Equal coefficients need one multiply at most; modulo 2^32 the sum matches the general
    // loop's.
    if (n == 2 && step->icoeffs[0] == step->icoeffs[1]) {
        const std::int32_t c = step->icoeffs[0];
        const T* a = sources[0];
        const T* b = sources[1];
        for (int k = first; k < end; k++) {
            // Negative 16-bit samples sign-extend in this conversion, so the wrapped sum still
            // reads correctly as signed.
            std::uint32_t pair = static_cast<std::uint32_t>(a[k]) + static_cast<std::uint32_t>(b[k]);
            if (c == -1)
                pair = 0u - pair;
            else if (c != 1)
                pair *= static_cast<std::uint32_t>(c);
            const std::int32_t term = integer_term(offset + pair, ds);
            const std::uint32_t v = synthesis ? static_cast<std::uint32_t>(src[k]) - static_cast<std::uint32_t>(term)
                                              : static_cast<std::uint32_t>(src[k]) + static_cast<std::uint32_t>(term);
            dst[k] = static_cast<T>(static_cast<std::int32_t>(v));
        }
        return;
    }
    for (int k = first; k < end; k++) {
        std::uint32_t sum = offset;
        for (int j = 0; j < n; j++)
            sum += static_cast<std::uint32_t>(step->icoeffs[j]) * static_cast<std::uint32_t>(sources[j][k]);
        const std::int32_t term = integer_term(sum, ds);
        const std::uint32_t v = synthesis ? static_cast<std::uint32_t>(src[k]) - static_cast<std::uint32_t>(term)
                                          : static_cast<std::uint32_t>(src[k]) + static_cast<std::uint32_t>(term);
        dst[k] = static_cast<T>(static_cast<std::int32_t>(v));
    }
}

void apply_float(const ord_lifting_step* step, float** sources, float* dst, const float* src, int width, int first,
    bool synthesis)
{
    const int n = step->support_length;
    const int end = first + width;
    // Adding before multiplying can round differently from the general loop below.
    if (n == 2 && step->coefficients[0] == step->coefficients[1]) {
        const float c = step->coefficients[0];
        const float* a = sources[0];
        const float* b = sources[1];
        for (int k = first; k < end; k++) {
            const float term = (a[k] + b[k]) * c;
            dst[k] = synthesis ? src[k] - term : src[k] + term;
        }
        return;
    }
    for (int k = first; k < end; k++) {
        float term = 0.0f;
        for (int j = 0; j < n; j++)
            term += step->coefficients[j] * sources[j][k];
        dst[k] = synthesis ? src[k] - term : src[k] + term;
    }
}

template <typename T> void copy_range(T* dst, const T* src, int width, int first)
{
    if (dst != src && width > 0)
        std::memmove(dst + first, src + first, static_cast<std::size_t>(width) * sizeof(T));
}

} // namespace

void ord_lifting_step_apply16(const ord_lifting_step* step, std::int16_t** sources, std::int16_t* dst,
    std::int16_t* src, int width, int first, bool synthesis)
{
    // Must precede the vector call: with first 4 and width 0, that call would still process 4
    // samples.
    if (width <= 0)
        return;
    // Without taps the line passes through unchanged, and even the rounding offset is not applied.
    if (step->support_length == 0) {
        copy_range(dst, src, width, first);
        return;
    }
    if (step->vlift16) {
        step->vlift16(sources, src, dst, first + width, step, synthesis);
        return;
    }
    apply_integer(step, sources, dst, src, width, first, synthesis);
}

void ord_lifting_step_apply32(const ord_lifting_step* step, std::int32_t** sources, std::int32_t* dst,
    std::int32_t* src, int width, int first, bool synthesis)
{
    if (width <= 0)
        return;
    if (step->support_length == 0) {
        copy_range(dst, src, width, first);
        return;
    }
    if (step->vlift32) {
        step->vlift32(sources, src, dst, first + width, step, synthesis);
        return;
    }
    if (step->reversible) {
        apply_integer(step, sources, dst, src, width, first, synthesis);
        return;
    }
    // Irreversible 32-bit lines hold floats in the same storage.
    float* fsources[256];
    // Only the row pointers are reinterpreted, no sample is converted. The 8-bit support_length
    // cannot exceed 255, so the array always suffices.
    for (int j = 0; j < step->support_length; j++)
        fsources[j] = reinterpret_cast<float*>(sources[j]);
    apply_float(step, fsources, reinterpret_cast<float*>(dst), reinterpret_cast<const float*>(src), width, first,
        synthesis);
}

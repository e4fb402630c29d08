/*
 * Moves the coefficient arrays of one index between MCT marker segments and three pairs of size
 * and coefficient attributes. An array may be spread over a numbered series of segments; parsing
 * appends each one to what is already stored and tracks progress separately for each array type.
 * After reading, finalize uses that state to detect an unfinished series, so clear_marked_hook has
 * to reset it before another set of segments is read. Generation splits long arrays into such
 * series and chooses integers or floats for a whole array.
 */
#include "orr/params/mct_params.h"

#include <cmath>
#include <vector>

#include "orr/params/ord_param_markers.h"
#include "orr/params/ord_param_report.h"
#include "orr/params/ord_segment_reader.h"
#include "orr/params/ord_segment_writer.h"
#include "orr/params/orr_attribute_names.h"

mct_params::mct_params() : orr_params("MCT", true, false, true, false, true)
{
    define_attribute(Mmatrix_size,
                     "Number of matrix coefficients.",
                     "I", 0);
    define_attribute(Mmatrix_coeffs,
                     "Matrix coefficients in row-major order (integers for reversible transforms).",
                     "F", ORD_ATTR_MULTI_RECORD);
    define_attribute(Mvector_size,
                     "Number of vector (offset) coefficients.",
                     "I", 0);
    define_attribute(Mvector_coeffs,
                     "Offsets added after the inverse transform; the last value repeats.",
                     "F", ORD_ATTR_MULTI_RECORD | ORD_ATTR_CAN_EXTRAPOLATE);
    define_attribute(Mtriang_size,
                     "Number of coefficients of a sub-triangular (dependency) matrix.",
                     "I", 0);
    define_attribute(Mtriang_coeffs,
                     "Sub-triangular coefficients, row by row from the second row.",
                     "F", ORD_ATTR_MULTI_RECORD);
}

namespace {

// Size and coefficient attributes of the three array types, in the order of
// the segment's array-type codes.
constexpr const char* SIZE_NAMES[3] = {Mtriang_size, Mmatrix_size, Mvector_size};
// Must stay parallel to SIZE_NAMES, as both are indexed by the same type code.
constexpr const char* COEFF_NAMES[3] = {Mtriang_coeffs, Mmatrix_coeffs, Mvector_coeffs};

} // namespace

bool mct_params::accepts_marker_segment(std::uint16_t code, int num_bytes, const std::uint8_t* bytes, int& idx)
{
    if (code != ORD_MARKER_MCT || num_bytes < 4)
        return false;
    idx = bytes[3];
    // The byte before the index holds the array type in its low two bits. Code 3 has no entry in
    // the name tables and would index past their end.
    return idx >= 1 && (bytes[2] & 3) != 3;
}

bool mct_params::parse_marker_segment(std::uint16_t code, int num_bytes, const std::uint8_t* bytes, int tpart_idx)
{
    if (tpart_idx != 0 || code != ORD_MARKER_MCT || num_bytes < 4 || inst_idx_ == 0 || bytes[3] != inst_idx_ ||
        (bytes[2] & 3) == 3)
        return false;
    auto read_body = [&](const std::uint8_t*& bp, const std::uint8_t* end) {
        int z = static_cast<int>(ord_read_big(bp, end, 2));
        // The low byte is the instance index, bits 8-9 the array type and bits 10-11 the element
        // type. For example 0x0505 is instance 5, a matrix, with 32-bit integers.
        unsigned imct = ord_read_big(bp, end, 2);
        int type = static_cast<int>((imct >> 8) & 3);
        int element_type = static_cast<int>((imct >> 10) & 3);
        // References, so the progress made here stays in the object for the next segment of the
        // series.
        int& read = series_read_[type];
        int& last = series_last_[type];
        // Only the first segment of a series carries the number of the last one. Until it arrives,
        // last is -1, and any later segment fails the check below.
        if (z == 0)
            last = static_cast<int>(ord_read_big(bp, end, 2));
        if (z > last || z < read)
            ord_core_error("Encountered repeat or out-of-range `Zmct' field while parsing an MCT marker segment.  "
                           "The `Zmct' field is used to enumerate marker segments which belong to a common series, "
                           "but the value encountered is inconsistent with the rest of the series.  This is a "
                           "malformed codestream.");
        // Here z can only be ahead of the expected number, since the check above has dealt with
        // repeats. In a series announced with last = 2, the numbers must arrive as 0, 1, 2.
        if (z != read)
            ord_core_error("Encountered out-of-order `Zmct' field while parsing MCT marker segments belonging to a "
                           "series.  While this is not strictly illegal, it makes no sense for a content creator to "
                           "write MCT marker segments out of order.  Orrery does not currently support reordering of "
                           "these optional Part-2 marker segments.");
        ++read;
        int total = 0;
        // The size stored so far is the position where this segment's coefficients go; the first
        // segment starts again at 0.
        if (z != 0)
            get_int(SIZE_NAMES[type], 0, 0, total, false, false);
        constexpr int ELEMENT_BYTES[4] = {2, 4, 4, 8};
        int element_bytes = ELEMENT_BYTES[element_type];
        // The number of elements is not stored in the segment but follows from the bytes left. The
        // division rounds down, so an incomplete element at the end is not read.
        int n = static_cast<int>(end - bp) / element_bytes;
        set_int(SIZE_NAMES[type], 0, 0, total + n);
        for (int i = 0; i < n; ++i) {
            float value;
            switch (element_type) {
            case 0: value = static_cast<float>(ord_read_signed(bp, end, 2)); break;
            case 1: value = static_cast<float>(ord_read_signed(bp, end, 4)); break;
            case 2: value = ord_read_float(bp, end); break;
            default: value = static_cast<float>(ord_read_double(bp, end)); break;
            }
            set_float(COEFF_NAMES[type], total + i, 0, value);
        }
    };
    ord_read_segment_body(bytes, num_bytes, read_body, "MCT",
                          "Malformed MCT marker segment encountered.  Marker segment is too small.");
    return true;
}

void mct_params::clear_marked_hook()
{
    // With 0 read and last at -1 no series is open, so finalize finds nothing missing for array
    // types that never occur.
    for (int t = 0; t < 3; ++t) {
        series_read_[t] = 0;
        series_last_[t] = -1;
    }
}

void mct_params::finalize(bool after_reading)
{
    if (after_reading) {
        for (int t = 0; t < 3; ++t)
            if (series_read_[t] <= series_last_[t])
                ord_core_error("Failed to read all MCT marker segments in a series associated with a given `Imct' "
                               "index within a main or initial tile-part header.  Codestream is not correctly "
                               "constructed.");
        return;
    }
    for (int t = 0; t < 3; ++t) {
        int size;
        // An absent size means that this array type is not used, even if coefficients were
        // supplied.
        if (!get_int(SIZE_NAMES[t], 0, 0, size, false, false))
            continue;
        if (size <= 0)
            ord_core_error("Illegal value (anything <= 0) found for `Mmatrix_size', `Mvector_size' or "
                           "`Mtriang_size' attribute while finalizing the MCT transform coefficients.");
        if (inst_idx_ == 0)
            ord_core_error("It is illegal to supply `Mvector_size', `Mtriang_size' or `Mvector_size' attributes "
                           "with zero-valued instance indices (equivalently, with missing instance indices).  Use the "
                           "\":I=...\" suffix when providing MCT transform coefficients.");
        float value;
        // Testing the last coefficient covers the whole length. A vector may extrapolate, so a
        // size of 3 with a single offset is accepted and that offset is repeated.
        if (!get_float(COEFF_NAMES[t], size - 1, 0, value))
            ord_core_error("The number of `Mmatrix_coeffs', `Mvector_coeffs' or `Mtriang_coeffs' entries found while "
                           "finalizing MCT transform coefficients does not match the corresponding `Mmatrix_size', "
                           "`Mvector_size' or `Mtriang_size' value.");
    }
}

int mct_params::generate_marker_segment(orr_output* out, orr_params*, int tpart_idx)
{
    if (inst_idx_ < 1 || inst_idx_ > 255 || tpart_idx != 0 || comp_idx_ >= 0)
        return 0;
    // At four bytes each, a full segment holds 16368 bytes of coefficients, well within the 16-bit
    // length field.
    constexpr int MAX_PER_SEGMENT = 4092;
    ord_segment_writer w(out);
    for (int type = 0; type < 3; ++type) {
        int size;
        if (!get_int(SIZE_NAMES[type], 0, 0, size, false, false) || size <= 0)
            continue;
        // Elements start at zero, so a coefficient that get_float does not deliver is written as
        // 0.
        std::vector<float> values(static_cast<std::size_t>(size), 0.0f);
        bool integers = true;
        for (int i = 0; i < size; ++i) {
            get_float(COEFF_NAMES[type], i, 0, values[static_cast<std::size_t>(i)]);
            float f = values[static_cast<std::size_t>(i)];
            // Only values a 32-bit integer holds can be written as one.
            integers = integers && std::fabs(f) < 2147483520.0f && std::fabs(f - std::floor(f + 0.5f)) <= 1e-4f;
        }
        // Rounds up: 5000 coefficients take two segments, with 4092 and 908 elements.
        int segments = (size + MAX_PER_SEGMENT - 1) / MAX_PER_SEGMENT;
        for (int z = 0; z < segments; ++z) {
            w.begin_segment(ORD_MARKER_MCT);
            w.u16(static_cast<unsigned>(z));
            // Builds the field that parsing takes apart: instance 5, matrix, integers gives 5 +
            // 256 + 1024 = 1285, or 0x0505. Adding 2048 instead marks 32-bit floats.
            w.u16(static_cast<unsigned>(inst_idx_ + type * 256 + (integers ? 1 : 2) * 1024));
            // The number of the last segment, not the count, goes into the first segment only, as
            // parsing expects.
            if (z == 0)
                w.u16(static_cast<unsigned>(segments - 1));
            int end = (z + 1) * MAX_PER_SEGMENT < size ? (z + 1) * MAX_PER_SEGMENT : size;
            for (int i = z * MAX_PER_SEGMENT; i < end; ++i) {
                float f = values[static_cast<std::size_t>(i)];
                // Adding 0.5 before floor rounds to the nearest integer for both signs. The cast
                // through a signed type keeps the two's complement pattern of negatives, so -3
                // becomes 0xFFFFFFFD.
                if (integers)
                    w.u32(static_cast<std::uint32_t>(static_cast<std::int32_t>(std::floor(f + 0.5f))));
                else
                    w.f32(f);
            }
            w.end_segment();
        }
    }
    return w.finish();
}

void mct_params::copy_with_transforms(orr_params* source, int, int, bool, bool, bool)
{
    for (int t = 0; t < 3; ++t) {
        int size;
        // Array types without a positive size in the source are skipped, leaving what this object
        // already holds.
        if (!source->get_int(SIZE_NAMES[t], 0, 0, size, false, false) || size <= 0)
            continue;
        set_int(SIZE_NAMES[t], 0, 0, size);
        float v;
        // Stops at the first coefficient the source cannot supply, although the full size has
        // already been stored.
        for (int i = 0; i < size && source->get_float(COEFF_NAMES[t], i, 0, v); ++i)
            set_float(COEFF_NAMES[t], i, 0, v);
    }
}

/*
 * Declares three kinds of coefficient array, matrix, vector and triangular, each as a size
 * attribute paired with a multi-record list of floats.
 */
#include "jpeg2000/params/mct_params.h"

#include "jpeg2000/params/orr_attribute_names.h"

mct_params::mct_params() : orr_params("MCT", true, false, true, false, true)
{
    define_attribute(Mmatrix_size,
                     "Number of matrix coefficients.",
                     "I", 0);
    // Row-major order makes the record index row * columns + column: with 3 columns, row 1, column
    // 2 is record 5.
    define_attribute(Mmatrix_coeffs,
                     "Matrix coefficients in row-major order (integers for reversible transforms).",
                     "F", ORD_ATTR_MULTI_RECORD);
    define_attribute(Mvector_size,
                     "Number of vector (offset) coefficients.",
                     "I", 0);
    // Extrapolation lets a short list serve more components, since the last offset repeats.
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

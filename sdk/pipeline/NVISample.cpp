/*
 * Holds one pixel component: its index, colour, data type, precision and a value kept as raw
 * bytes. dataType_ decides how those bytes are read, so conversions, limits and merges switch on
 * it, and an unknown type is answered with NaN, false, an error status or no change. As limits,
 * floating types use 0.0 and 1.0 and integer types their whole range. checkCompatible tests for
 * the shared type that the minimum and maximum merges take for granted.
 */
#include "pipeline/NVISample.h"

#include <cmath>
#include <limits>

namespace Norvane {

// With zero value bytes, setValueRaw copies nothing and setPrecision ends at 0.
NVISample::NVISample()
    : index_(0xFFFF), dataType_(NVI_DATATYPE_UNKNOWN), color_(NVI_COLOR_NONE), numBytes_(0), precision_(0),
      value_{} {}

// The precision starts at the full width, 16 bits for a 2-byte type. value must supply numBytes_
// bytes; a null one leaves zeros.
NVISample::NVISample(std::uint16_t index, NVISampleColor color, NVIDataType dataType, const void* value)
    : index_(index), dataType_(dataType), color_(color), numBytes_(getDataTypeNumBytes(dataType)),
      precision_(8 * numBytes_), value_{} {
    if (value)
        std::memcpy(value_, value, numBytes_);
}

// The upper clamp comes last, so a sample without bytes ends at 0 rather than 1. For an 8-bit
// type, 0 gives 1 and 12 gives 8.
void NVISample::setPrecision(std::uint32_t bits) {
    if (bits < 2)
        bits = 1;
    if (bits > 8 * numBytes_)
        bits = 8 * numBytes_;
    precision_ = bits;
}

// A plain byte copy: the source must hold numBytes_ bytes in this sample's own type, but needs no
// alignment.
void NVISample::setValueRaw(const void* bytes) {
    if (bytes)
        std::memcpy(value_, bytes, numBytes_);
}

// Integers of up to 32 bits and floats fit a double exactly, so nothing is rounded here.
double NVISample::getValueAsDouble() const {
    switch (dataType_) {
    case NVI_UINT8: return getValueUint8();
    case NVI_SINT8: return getValueSint8();
    case NVI_UINT16: return getValueUint16();
    case NVI_SINT16: return getValueSint16();
    case NVI_UINT32: return getValueUint32();
    case NVI_SINT32: return getValueSint32();
    case NVI_FLOAT32: return getValueFloat32();
    case NVI_FLOAT64: return getValueFloat64();
    default: return std::numeric_limits<double>::quiet_NaN();
    }
}

// Integer types truncate toward zero after the range test, and a refused value leaves the old one
// in place. For NVI_SINT8, 127.9 stores 127, while 128.0 and -128.5 are refused.
NVStatus NVISample::setValueFromDouble(double value) {
    if (dataType_ == NVI_FLOAT32) {
        setValueFloat32(static_cast<float>(value));
        return NV_SUCCESS;
    }
    if (dataType_ == NVI_FLOAT64) {
        setValueFloat64(value);
        return NV_SUCCESS;
    }
    if (!isIntegerDataType(dataType_))
        return NVI_UNSUPPORTED_DATA_TYPE;
    // Anything that truncates to the maximum is taken (255.9 stores 255);
    // written so that NaN fails the test.
    if (!(value >= getDataTypeMinValue(dataType_) && value < getDataTypeMaxValue(dataType_) + 1.0))
        return NVI_DATA_TYPE_OVERFLOW;
    // The range test has passed, so each cast is defined. The default stands for NVI_SINT32.
    switch (dataType_) {
    case NVI_UINT8: setValueUint8(static_cast<std::uint8_t>(value)); break;
    case NVI_SINT8: setValueSint8(static_cast<std::int8_t>(value)); break;
    case NVI_UINT16: setValueUint16(static_cast<std::uint16_t>(value)); break;
    case NVI_SINT16: setValueSint16(static_cast<std::int16_t>(value)); break;
    case NVI_UINT32: setValueUint32(static_cast<std::uint32_t>(value)); break;
    default: setValueSint32(static_cast<std::int32_t>(value)); break;
    }
    return NV_SUCCESS;
}

// Floating types take 0.0, not the lowest number they can hold. isMinValue tests the same limits,
// so the two switches must change together.
void NVISample::setValueToTypeMin() {
    switch (dataType_) {
    case NVI_UINT8: setValueUint8(0); break;
    case NVI_SINT8: setValueSint8(std::numeric_limits<std::int8_t>::min()); break;
    case NVI_UINT16: setValueUint16(0); break;
    case NVI_SINT16: setValueSint16(std::numeric_limits<std::int16_t>::min()); break;
    case NVI_UINT32: setValueUint32(0); break;
    case NVI_SINT32: setValueSint32(std::numeric_limits<std::int32_t>::min()); break;
    case NVI_FLOAT32: setValueFloat32(0.0f); break;
    case NVI_FLOAT64: setValueFloat64(0.0); break;
    default: break;
    }
}

// Paired with isMaxValue in the same way; floating types take 1.0, not their largest finite
// number.
void NVISample::setValueToTypeMax() {
    switch (dataType_) {
    case NVI_UINT8: setValueUint8(std::numeric_limits<std::uint8_t>::max()); break;
    case NVI_SINT8: setValueSint8(std::numeric_limits<std::int8_t>::max()); break;
    case NVI_UINT16: setValueUint16(std::numeric_limits<std::uint16_t>::max()); break;
    case NVI_SINT16: setValueSint16(std::numeric_limits<std::int16_t>::max()); break;
    case NVI_UINT32: setValueUint32(std::numeric_limits<std::uint32_t>::max()); break;
    case NVI_SINT32: setValueSint32(std::numeric_limits<std::int32_t>::max()); break;
    case NVI_FLOAT32: setValueFloat32(1.0f); break;
    case NVI_FLOAT64: setValueFloat64(1.0); break;
    default: break;
    }
}

bool NVISample::isMinValue() const {
    switch (dataType_) {
    case NVI_UINT8: return getValueUint8() == 0;
    case NVI_SINT8: return getValueSint8() == std::numeric_limits<std::int8_t>::min();
    case NVI_UINT16: return getValueUint16() == 0;
    case NVI_SINT16: return getValueSint16() == std::numeric_limits<std::int16_t>::min();
    case NVI_UINT32: return getValueUint32() == 0;
    case NVI_SINT32: return getValueSint32() == std::numeric_limits<std::int32_t>::min();
    case NVI_FLOAT32: return getValueFloat32() == 0.0f;
    case NVI_FLOAT64: return getValueFloat64() == 0.0;
    default: return false;
    }
}

// Also exact, so a floating 1.5 is not reported as the maximum although it lies above it.
bool NVISample::isMaxValue() const {
    switch (dataType_) {
    case NVI_UINT8: return getValueUint8() == std::numeric_limits<std::uint8_t>::max();
    case NVI_SINT8: return getValueSint8() == std::numeric_limits<std::int8_t>::max();
    case NVI_UINT16: return getValueUint16() == std::numeric_limits<std::uint16_t>::max();
    case NVI_SINT16: return getValueSint16() == std::numeric_limits<std::int16_t>::max();
    case NVI_UINT32: return getValueUint32() == std::numeric_limits<std::uint32_t>::max();
    case NVI_SINT32: return getValueSint32() == std::numeric_limits<std::int32_t>::max();
    case NVI_FLOAT32: return getValueFloat32() == 1.0f;
    case NVI_FLOAT64: return getValueFloat64() == 1.0;
    default: return false;
    }
}

namespace {

// Keeps the own value unless the other's compares as wanted; a NaN on
// either side keeps the own value.
template <class T, class Better>
void keep(T own, T other, Better better, NVISample& sample, void (NVISample::*set)(T)) {
    // The candidate goes first, so less picks the smaller and greater the larger. Both are strict,
    // so a tie writes nothing.
    if (better(other, own))
        (sample.*set)(other);
}

} // namespace

// Both values are read by this sample's type, which also fixes their order: byte 0xFF is 255 as
// NVI_UINT8 but -1 as NVI_SINT8. other must therefore have the same type, which is not checked
// here. 7 merged with 3 becomes 3.
void NVISample::setValueToMinOf(const NVISample& other) {
    auto less = [](auto a, auto b) { return a < b; };
    switch (dataType_) {
    case NVI_UINT8: keep(getValueUint8(), other.getValueUint8(), less, *this, &NVISample::setValueUint8); break;
    case NVI_SINT8: keep(getValueSint8(), other.getValueSint8(), less, *this, &NVISample::setValueSint8); break;
    case NVI_UINT16: keep(getValueUint16(), other.getValueUint16(), less, *this, &NVISample::setValueUint16); break;
    case NVI_SINT16: keep(getValueSint16(), other.getValueSint16(), less, *this, &NVISample::setValueSint16); break;
    case NVI_UINT32: keep(getValueUint32(), other.getValueUint32(), less, *this, &NVISample::setValueUint32); break;
    case NVI_SINT32: keep(getValueSint32(), other.getValueSint32(), less, *this, &NVISample::setValueSint32); break;
    case NVI_FLOAT32: keep(getValueFloat32(), other.getValueFloat32(), less, *this, &NVISample::setValueFloat32); break;
    case NVI_FLOAT64: keep(getValueFloat64(), other.getValueFloat64(), less, *this, &NVISample::setValueFloat64); break;
    default: break;
    }
}

// Has the same precondition on types as setValueToMinOf; 7 merged with 3 stays 7.
void NVISample::setValueToMaxOf(const NVISample& other) {
    auto greater = [](auto a, auto b) { return a > b; };
    switch (dataType_) {
    case NVI_UINT8: keep(getValueUint8(), other.getValueUint8(), greater, *this, &NVISample::setValueUint8); break;
    case NVI_SINT8: keep(getValueSint8(), other.getValueSint8(), greater, *this, &NVISample::setValueSint8); break;
    case NVI_UINT16: keep(getValueUint16(), other.getValueUint16(), greater, *this, &NVISample::setValueUint16); break;
    case NVI_SINT16: keep(getValueSint16(), other.getValueSint16(), greater, *this, &NVISample::setValueSint16); break;
    case NVI_UINT32: keep(getValueUint32(), other.getValueUint32(), greater, *this, &NVISample::setValueUint32); break;
    case NVI_SINT32: keep(getValueSint32(), other.getValueSint32(), greater, *this, &NVISample::setValueSint32); break;
    case NVI_FLOAT32: keep(getValueFloat32(), other.getValueFloat32(), greater, *this, &NVISample::setValueFloat32); break;
    case NVI_FLOAT64: keep(getValueFloat64(), other.getValueFloat64(), greater, *this, &NVISample::setValueFloat64); break;
    default: break;
    }
}

NVStatus NVISample::checkCompatible(const NVISample& other) const {
    // The type is tested first, so a sample that differs in both reports the type. Index,
    // precision and value do not count here, unlike in operator==.
    if (dataType_ != other.dataType_)
        return NVI_DATA_TYPE_IMPEDANCE;
    if (color_ != other.color_)
        return NVI_COLOR_SPACE_IMPEDANCE;
    return NV_SUCCESS;
}

bool NVISample::operator==(const NVISample& other) const {
    // Values are compared as bytes, so floating 0.0 and -0.0 differ although isMinValue accepts
    // both, and a NaN equals one with the same bits.
    return index_ == other.index_ && color_ == other.color_ && dataType_ == other.dataType_ &&
           precision_ == other.precision_ && numBytes_ == other.numBytes_ &&
           std::memcmp(value_, other.value_, numBytes_) == 0;
}

} // namespace Norvane

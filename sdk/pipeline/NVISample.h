#pragma once
// One band of a pixel description: which source band it stands for, its
// data type, colour role and precision, and one value of that type.
#include <cstdint>
#include <cstring>

#include "pipeline/NVITypes.h"

namespace Norvane {

class NVISample {
public:
    NVISample();
    NVISample(std::uint16_t index, NVISampleColor color, NVIDataType dataType, const void* value = nullptr);
    NVISample(const NVISample& other) = default;
    NVISample& operator=(const NVISample& other) = default;
    virtual ~NVISample() = default;

    std::uint16_t getIndex() const { return index_; }
    NVIDataType getDataType() const { return dataType_; }
    NVISampleColor getColor() const { return color_; }
    std::uint32_t getNumBytes() const { return numBytes_; }
    std::uint32_t getPrecision() const { return precision_; }
    void* getValueAddr() { return value_; }
    const void* getValueAddr() const { return value_; }

    void setColor(NVISampleColor color) { color_ = color; }
    // Below 2 bits gives 1; more bits than the type holds gives the type's.
    void setPrecision(std::uint32_t bits);

    // Typed access to the value storage, regardless of the data type.
    std::uint8_t getValueUint8() const { return load<std::uint8_t>(); }
    std::int8_t getValueSint8() const { return load<std::int8_t>(); }
    std::uint16_t getValueUint16() const { return load<std::uint16_t>(); }
    std::int16_t getValueSint16() const { return load<std::int16_t>(); }
    std::uint32_t getValueUint32() const { return load<std::uint32_t>(); }
    std::int32_t getValueSint32() const { return load<std::int32_t>(); }
    float getValueFloat32() const { return load<float>(); }
    double getValueFloat64() const { return load<double>(); }
    void setValueUint8(std::uint8_t v) { store(v); }
    void setValueSint8(std::int8_t v) { store(v); }
    void setValueUint16(std::uint16_t v) { store(v); }
    void setValueSint16(std::int16_t v) { store(v); }
    void setValueUint32(std::uint32_t v) { store(v); }
    void setValueSint32(std::int32_t v) { store(v); }
    void setValueFloat32(float v) { store(v); }
    void setValueFloat64(double v) { store(v); }
    // Copies the data type's number of bytes.
    void setValueRaw(const void* bytes);

    // NaN for a data type outside the eight codes.
    double getValueAsDouble() const;
    // Integers truncate toward zero, from the type's minimum up to below its
    // maximum + 1; 50117 outside that (NaN included), 50001 for an unknown
    // type. The value is unchanged on failure.
    NVStatus setValueFromDouble(double value);
    void setValueToTypeMin();
    void setValueToTypeMax();
    bool isMinValue() const;
    bool isMaxValue() const;
    // Keep the smaller (larger) of the own and the other's value, both read
    // as the own data type.
    void setValueToMinOf(const NVISample& other);
    void setValueToMaxOf(const NVISample& other);

    // 50016 when the data types differ, else 50017 when the colours differ.
    NVStatus checkCompatible(const NVISample& other) const;

    bool operator==(const NVISample& other) const;
    bool operator!=(const NVISample& other) const { return !(*this == other); }

private:
    template <class T>
    T load() const {
        T v;
        std::memcpy(&v, value_, sizeof v);
        return v;
    }
    template <class T>
    void store(T v) {
        std::memcpy(value_, &v, sizeof v);
    }

    std::uint16_t index_;
    NVIDataType dataType_;
    NVISampleColor color_;
    std::uint32_t numBytes_;
    std::uint32_t precision_;
    alignas(8) unsigned char value_[8];
};

} // namespace Norvane

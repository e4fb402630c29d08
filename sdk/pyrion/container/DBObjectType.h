#pragma once
// The type key of every object of a generic object database: what an object
// is, how its header is read and written, and how queries match it.
#include <cstdint>

#include "foundation/NVIOStreamInf.h"

namespace Norvane {

class DBObjectType {
public:
    DBObjectType() = default;
    DBObjectType(const DBObjectType&) = default;
    DBObjectType& operator=(const DBObjectType&) = default;
    virtual ~DBObjectType() = default;

    // A new copy, or null when out of memory.
    virtual DBObjectType* clone() const = 0;
    virtual bool matches(const DBObjectType& other) const = 0;
    // Reads a header at the stream's position; the body length follows it.
    virtual NVStatus read(NVIOStreamInf& stream, std::uint64_t& bodyLength) = 0;
    // Writes the lengths once the body is known.
    virtual NVStatus patchLength(NVIOStreamInf& stream, std::int64_t lengthPosition, std::uint64_t bodyLength) = 0;
    // Writes the header with a placeholder length whose position it reports.
    virtual NVStatus write(NVIOStreamInf& stream, std::int64_t& lengthPosition) const = 0;
    // The number of bytes write produces.
    virtual std::uint32_t headerSize() const = 0;
};

} // namespace Norvane

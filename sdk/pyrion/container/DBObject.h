#pragma once
// An object of a generic object database: it owns a copy of its type key and
// reads and writes its own body.
#include <cstdint>
#include <memory>

#include "pyrion/container/DBObjectType.h"

namespace Norvane {

class DBObject {
public:
    // Takes a clone of the key; throws nothing, so check getType() for null
    // when memory may have run out.
    explicit DBObject(const DBObjectType& type) : m_type(type.clone()) {}
    DBObject(const DBObject&) = delete;
    DBObject& operator=(const DBObject&) = delete;
    virtual ~DBObject() = default;

    // This object's key matches the other object's key.
    virtual bool matchesType(const DBObject& other) const
    {
        return m_type != nullptr && other.m_type != nullptr && m_type->matches(*other.m_type);
    }
    virtual DBObject* clone() const = 0;
    // Reads the body from the stream's position; the length may be "to the end".
    virtual NVStatus read(NVIOStreamInf& stream, std::uint64_t bodyLength) = 0;
    virtual NVStatus write(NVIOStreamInf& stream) = 0;

    const DBObjectType* getType() const { return m_type.get(); }

protected:
    std::unique_ptr<DBObjectType> m_type;
};

} // namespace Norvane

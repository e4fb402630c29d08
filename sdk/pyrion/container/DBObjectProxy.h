#pragma once
// The lazy handle of one database entry: its key and where its object comes
// from. The first getObject turns a body in a stream (or a delegate) into an
// object, which the proxy keeps from then on.
#include <cstdint>
#include <memory>

#include "pyrion/container/DBObject.h"
#include "pyrion/container/DBObjectType.h"

namespace Norvane {

class DB;
class DBObjectProxy;

// Writes the body of an entry that has no object yet (metadata edits).
class DBIndirectStreamDelegate {
public:
    virtual ~DBIndirectStreamDelegate() = default;
    virtual NVStatus writeBody(NVIOStreamInf& stream) = 0;
};

// Creates the object of an entry on demand.
class DBObjectDelegate {
public:
    virtual ~DBObjectDelegate() = default;
    // A new object for the key, owned by the caller; null on failure.
    virtual DBObject* createObject(const DBObjectType& type) = 0;
};

class DBObjectProxyImp {
public:
    explicit DBObjectProxyImp(DBObjectProxy& proxy) : m_proxy(&proxy) {}
    virtual ~DBObjectProxyImp() = default;
    virtual NVStatus load(DBObject*& object) = 0;
    virtual DBObject* peekObject() { return nullptr; }
    virtual NVStatus writeBody(NVIOStreamInf& stream) = 0;

    std::int64_t rewritePosition = 0;

protected:
    DBObjectProxy* m_proxy;
};

// A body lying in a stream.
class DBObjectProxyImpStream : public DBObjectProxyImp {
public:
    DBObjectProxyImpStream(DBObjectProxy& proxy, NVIOStreamInf& stream, std::int64_t bodyPosition,
                           std::uint64_t bodyLength)
        : DBObjectProxyImp(proxy), m_stream(&stream), m_bodyPosition(bodyPosition), m_bodyLength(bodyLength)
    {
    }
    NVStatus load(DBObject*& object) override;
    // Copies the body unchanged and leaves the source stream as it was.
    NVStatus writeBody(NVIOStreamInf& stream) override;

    std::int64_t getBodyPosition() const { return m_bodyPosition; }
    std::uint64_t getBodyLength() const { return m_bodyLength; }

private:
    NVIOStreamInf* m_stream;
    std::int64_t m_bodyPosition;
    std::uint64_t m_bodyLength;
};

// An object in memory, owned.
class DBObjectProxyImpObject : public DBObjectProxyImp {
public:
    DBObjectProxyImpObject(DBObjectProxy& proxy, DBObject* object) : DBObjectProxyImp(proxy), m_object(object) {}
    NVStatus load(DBObject*& object) override;
    DBObject* peekObject() override { return m_object.get(); }
    NVStatus writeBody(NVIOStreamInf& stream) override { return m_object->write(stream); }

private:
    std::unique_ptr<DBObject> m_object;
};

class DBObjectProxyImpIndirectObject : public DBObjectProxyImp {
public:
    DBObjectProxyImpIndirectObject(DBObjectProxy& proxy, DBObjectDelegate* delegate)
        : DBObjectProxyImp(proxy), m_delegate(delegate)
    {
    }
    NVStatus load(DBObject*& object) override;
    NVStatus writeBody(NVIOStreamInf& stream) override;

private:
    std::unique_ptr<DBObjectDelegate> m_delegate;
};

class DBObjectProxyImpIndirectStream : public DBObjectProxyImp {
public:
    DBObjectProxyImpIndirectStream(DBObjectProxy& proxy, DBIndirectStreamDelegate* delegate)
        : DBObjectProxyImp(proxy), m_delegate(delegate)
    {
    }
    // The delegate writes the body into memory, which a new object reads.
    NVStatus load(DBObject*& object) override;
    NVStatus writeBody(NVIOStreamInf& stream) override { return m_delegate->writeBody(stream); }

private:
    std::unique_ptr<DBIndirectStreamDelegate> m_delegate;
};

class DBObjectProxy {
public:
    // Takes a clone of the key; check getType() for null.
    DBObjectProxy(DB& database, const DBObjectType& type);
    DBObjectProxy(const DBObjectProxy&) = delete;
    DBObjectProxy& operator=(const DBObjectProxy&) = delete;
    virtual ~DBObjectProxy();

    // Both objects in memory and this one's key matches the other's.
    virtual bool operator==(const DBObjectProxy& other) const;
    // The object, read on first use; it stays owned by the proxy. On failure
    // the proxy is unchanged and a later call tries again.
    virtual NVStatus getObject(DBObject*& object);

    // Header, body and length patch, then the header again on the database's
    // shadow stream; 2025 when the body must be rewritten at the end.
    NVStatus write(NVIOStreamInf& stream);
    NVStatus rewriteBody(NVIOStreamInf& stream);

    void setImp(DBObjectProxyImp* imp) { m_imp.reset(imp); }
    DBObjectProxyImp* getImp() const { return m_imp.get(); }
    const DBObjectType* getType() const { return m_type.get(); }
    DB& getDatabase() const { return *m_database; }

private:
    DB* m_database;
    std::unique_ptr<DBObjectType> m_type;
    std::unique_ptr<DBObjectProxyImp> m_imp;
};

} // namespace Norvane

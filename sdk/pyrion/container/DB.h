#pragma once
// A generic object database: an ordered list of lazy proxies, loaded from a
// run of headers in a stream and able to write itself back.
#include <cstdint>
#include <memory>
#include <vector>

#include "pyrion/container/DBObjectProxy.h"
#include "foundation/NVIOStreamInf.h"

namespace Norvane {

class NVIProgressDelegate;
class NVIInterruptDelegate;

class DB {
public:
    using MatchTest = bool (*)(const DBObjectType& query, const DBObjectType& key);

    DB() = default;
    DB(const DB&) = delete;
    DB& operator=(const DB&) = delete;
    virtual ~DB();

    // Same number of proxies, each pair equal.
    virtual bool operator==(const DB& other) const;
    // Reads headers from the stream's position over length bytes (-1: to the
    // end) and makes one proxy per packet. Proxies appended before a failure
    // stay. Bodies must lie inside the stream.
    virtual NVStatus load(NVIOStreamInf& stream, std::int64_t length = -1);
    virtual NVStatus save(NVIOStreamInf& stream);
    // A new, empty key into which a header is read.
    virtual DBObjectType* newType() const = 0;
    // A new, empty object for the key; null when the key has no class.
    virtual DBObject* createObject(const DBObjectType& type) = 0;
    // Whether the key's body is a table of the following headers.
    virtual bool isContainerType(const DBObjectType& type) const = 0;

    NVStatus findAll(const DBObjectType& query, std::vector<DBObjectProxy*>& found, MatchTest test = nullptr) const;
    // The one proxy that matches; none when none or several do.
    NVStatus findOne(const DBObjectType& query, DBObjectProxy*& found, MatchTest test = nullptr) const;
    NVStatus findObject(const DBObjectType& query, DBObject*& object) const;
    NVStatus findObjects(const DBObjectType& query, std::vector<DBObject*>& objects) const;

    void append(DBObjectProxy* proxy) { m_proxies.emplace_back(proxy); }
    // Unlinks the proxy without deleting it; false when it is not listed.
    bool remove(DBObjectProxy* proxy);
    // New proxies with a clone of the key; null when out of memory (the
    // object or delegate is then deleted).
    DBObjectProxy* addObject(DBObject* object);
    DBObjectProxy* addStreamObject(const DBObjectType& type, NVIOStreamInf& stream, std::int64_t bodyPosition,
                                   std::uint64_t bodyLength);
    DBObjectProxy* addIndirectObject(const DBObjectType& type, DBObjectDelegate* delegate);
    DBObjectProxy* addIndirectStream(const DBObjectType& type, DBIndirectStreamDelegate* delegate);

    std::size_t size() const { return m_proxies.size(); }
    DBObjectProxy* at(std::size_t i) const { return m_proxies[i].get(); }

    void setProgressDelegate(NVIProgressDelegate* delegate) { m_progress = delegate; }
    void setInterruptDelegate(NVIInterruptDelegate* delegate) { m_interrupt = delegate; }
    void setShadowStream(NVIOStreamInf* stream) { m_shadow = stream; }
    // Withdraws a registration, so that a save never writes to a stream whose
    // owner is gone.
    void clearShadowStream(NVIOStreamInf* stream);
    // The registered stream, or one process-wide null stream.
    NVIOStreamInf& getShadowStream() const;

private:
    void reportProgress(float fraction) const;

    std::vector<std::unique_ptr<DBObjectProxy>> m_proxies;
    NVIProgressDelegate* m_progress = nullptr;
    NVIInterruptDelegate* m_interrupt = nullptr;
    NVIOStreamInf* m_shadow = nullptr;
};

} // namespace Norvane

/*
 * Keeps a database as an ordered list of proxies, fills it by scanning a stream, finds objects by
 * key and writes them out again. load records where each body lies and skips it, except for a
 * container table, whose entries it reads to learn about further packets. The add methods go
 * through makeProxy, so a proxy joins the list only once its type and implementation exist. The
 * find methods return pointers that the list still owns, while remove gives ownership up.
 */
#include "pyrion/container/DB.h"

#include <algorithm>
#include <mutex>
#include <new>

#include "pipeline/NVIInterruptDelegate.h"
#include "foundation/NVIONullStream.h"
#include "pipeline/NVIProgressDelegate.h"
#include "pyrion/container/PyrionStatus.h"
#include "pyrion/container/QV3ByteOrder.h"

namespace Norvane {

namespace {

// The default shadow stream of every database: nothing collects the headers.
NVIOStreamInf& processNullStream()
{
    static NVIONullStream stream;
    // call_once holds concurrent first callers back until open has run; the static's own
    // initialisation covers only the constructor.
    static std::once_flag opened;
    std::call_once(opened, [] { stream.open(); });
    return stream;
}

bool plainMatch(const DBObjectType& query, const DBObjectType& key) { return query.matches(key); }

} // namespace

DB::~DB() = default;

bool DB::operator==(const DB& other) const
{
    // Proxies are compared place by place, so their order counts.
    if (m_proxies.size() != other.m_proxies.size()) {
        return false;
    }
    for (std::size_t i = 0; i < m_proxies.size(); ++i) {
        if (!(*m_proxies[i] == *other.m_proxies[i])) {
            return false;
        }
    }
    return true;
}

// Adds to the list without clearing it, and after an error the proxies added so far remain. One
// loop serves two modes: a direct scan, where a body follows its key, and a table (nested), whose
// entries describe packets laid out from start onwards.
NVStatus DB::load(NVIOStreamInf& stream, std::int64_t length)
{
    const std::int64_t start = stream.tell();
    if (start < 0) {
        return PYRION_READ_ERROR;
    }
    // The stream's end bounds every body, whatever length the caller gives.
    if (stream.seek(0, NVIOStreamInf::End) != NV_SUCCESS) {
        return PYRION_READ_ERROR;
    }
    const std::int64_t streamEnd = stream.tell();
    if (streamEnd < 0 || stream.seek(start, NVIOStreamInf::Start) != NV_SUCCESS) {
        return PYRION_READ_ERROR;
    }
    // A negative or too large length means up to the end of the stream.
    if (length < 0 || length > streamEnd - start) {
        length = streamEnd - start;
    }
    if (length <= 0) {
        return NV_SUCCESS;
    }
    const std::int64_t loadEnd = start + length;

    std::int64_t remaining = length;
    bool nested = false;
    std::int64_t cursor = 0;
    std::int64_t tableEnd = 0;
    while (remaining > 0) {
        std::int64_t e = stream.tell();
        if (e < 0) {
            return stream.getLastError();
        }
        std::unique_ptr<DBObjectType> key(newType());
        if (!key) {
            return PYRION_OUT_OF_MEMORY;
        }
        std::uint64_t bodyLength = 0;
        NVStatus status = key->read(stream, bodyLength);
        if (status != NV_SUCCESS) {
            return status;
        }
        const std::int64_t f = stream.tell();
        if (f < 0) {
            return stream.getLastError();
        }
        // The body's real end: "to the end" runs to the end of the loaded range.
        const bool toEnd = bodyLength == kLengthToEnd;
        // A table entry's body lies in the packet it describes, not behind the entry. cursor is
        // where that packet starts and f - e the size of its key: with cursor = 0 and a key of 20
        // bytes the body starts at 20.
        const std::int64_t bodyStart = nested ? cursor + (f - e) : f;
        // The first test keeps the cast to signed from going negative, and subtracting instead of
        // adding avoids overflow. With loadEnd = 1000, 200 bytes at 900 are refused, since 900 >
        // 800.
        if (!toEnd && (bodyLength > static_cast<std::uint64_t>(loadEnd) ||
                       bodyStart > loadEnd - static_cast<std::int64_t>(bodyLength))) {
            return PYRION_CORRUPT_FILE;
        }
        const std::uint64_t realLength = toEnd ? static_cast<std::uint64_t>(std::max<std::int64_t>(loadEnd - bodyStart, 0))
                                               : bodyLength;
        if (!nested) {
            if (addStreamObject(*key, stream, f, bodyLength) == nullptr) {
                return PYRION_OUT_OF_MEMORY;
            }
        } else {
            cursor = bodyStart;
            // Entries for the packets up to the table itself have their proxies already.
            if (cursor > f && addStreamObject(*key, stream, cursor, bodyLength) == nullptr) {
                return PYRION_OUT_OF_MEMORY;
            }
            cursor += static_cast<std::int64_t>(realLength);
        }
        if (!nested && isContainerType(*key)) {
            // The first 4 bytes of the table are skipped below, so a shorter body cannot hold one.
            if (realLength < 4) {
                return PYRION_CORRUPT_FILE;
            }
            nested = true;
            remaining = static_cast<std::int64_t>(realLength);
            tableEnd = f + remaining;
            cursor = start;
            // Moved to the start of the body, so that this step counts the 4 skipped bytes and not
            // the key: a body of 100 bytes leaves 96 for entries.
            e = f;
            status = stream.seek(4, NVIOStreamInf::Current);
        } else if (!nested) {
            status = toEnd ? stream.seek(0, NVIOStreamInf::End)
                           : stream.seek(static_cast<std::int64_t>(bodyLength), NVIOStreamInf::Current);
            // The loaded range may end before the stream does; stopping at loadEnd brings
            // remaining to exactly 0.
            if (toEnd && status == NV_SUCCESS && loadEnd != streamEnd) {
                status = stream.seek(loadEnd, NVIOStreamInf::Start);
            }
        }
        if (status != NV_SUCCESS) {
            return status;
        }
        const std::int64_t now = stream.tell();
        if (now < 0) {
            return stream.getLastError();
        }
        // In the direct scan this takes off key and body, for a table entry only the entry itself.
        remaining -= now - e;
        if (nested && remaining < 0) {
            // A table entry that runs past the end of the table.
            return PYRION_CORRUPT_FILE;
        }
        if (nested && remaining == 0) {
            nested = false;
            // The direct scan resumes after the last packet the table
            // described, and never before the table itself: a table that
            // stops short of its own packet would otherwise be read again
            // and again.
            cursor = std::max(cursor, tableEnd);
            // When the table has described the whole range, remaining stays 0 and the loop ends.
            if (cursor - start < length) {
                status = stream.seek(cursor, NVIOStreamInf::Start);
                if (status != NV_SUCCESS) {
                    return status;
                }
                remaining = length - (cursor - start);
            }
        }
    }
    return NV_SUCCESS;
}

void DB::reportProgress(float fraction) const
{
    if (m_progress != nullptr) {
        m_progress->reportProgress(fraction);
    }
}

// Works in two passes: a proxy that answers PYRION_NEEDS_REWRITE is set aside, and its body is
// rewritten after every proxy has been through write. A failure or an interrupt returns at once
// and leaves the stream partly written.
NVStatus DB::save(NVIOStreamInf& stream)
{
    const float total = m_proxies.empty() ? 1.0f : static_cast<float>(m_proxies.size());
    std::size_t count = 0;
    std::vector<DBObjectProxy*> deferred;
    for (const auto& proxy : m_proxies) {
        reportProgress(static_cast<float>(count) / total);
        const NVStatus status = proxy->write(stream);
        if (status == PYRION_NEEDS_REWRITE) {
            deferred.push_back(proxy.get());
        } else if (status != NV_SUCCESS) {
            return status;
        } else {
            // Deferred proxies are counted in the second pass: with four proxies and one deferred,
            // that pass starts at 3 / 4 = 0.75.
            ++count;
        }
        if (m_interrupt != nullptr) {
            const NVStatus interrupted = m_interrupt->checkInterrupt();
            if (interrupted != NV_SUCCESS) {
                return interrupted;
            }
        }
    }
    for (DBObjectProxy* proxy : deferred) {
        reportProgress(static_cast<float>(count) / total);
        const NVStatus status = proxy->rewriteBody(stream);
        if (status != NV_SUCCESS) {
            return status;
        }
        if (m_interrupt != nullptr) {
            const NVStatus interrupted = m_interrupt->checkInterrupt();
            if (interrupted != NV_SUCCESS) {
                return interrupted;
            }
        }
        ++count;
    }
    reportProgress(1.0f);
    return NV_SUCCESS;
}

NVStatus DB::findAll(const DBObjectType& query, std::vector<DBObjectProxy*>& found, MatchTest test) const
{
    if (test == nullptr) {
        test = &plainMatch;
    }
    for (const auto& proxy : m_proxies) {
        // Matches are appended to what found already holds, and a proxy without a type is passed
        // over.
        if (proxy->getType() != nullptr && test(query, *proxy->getType())) {
            found.push_back(proxy.get());
        }
    }
    return NV_SUCCESS;
}

NVStatus DB::findOne(const DBObjectType& query, DBObjectProxy*& found, MatchTest test) const
{
    std::vector<DBObjectProxy*> all;
    findAll(query, all, test);
    // Several matches give null just as none does, and the status is success in both cases.
    found = all.size() == 1 ? all.front() : nullptr;
    return NV_SUCCESS;
}

NVStatus DB::findObject(const DBObjectType& query, DBObject*& object) const
{
    object = nullptr;
    DBObjectProxy* proxy = nullptr;
    findOne(query, proxy, nullptr);
    // Having no single match is not an error: object stays null and callers must test it.
    if (proxy == nullptr) {
        return NV_SUCCESS;
    }
    return proxy->getObject(object);
}

NVStatus DB::findObjects(const DBObjectType& query, std::vector<DBObject*>& objects) const
{
    std::vector<DBObjectProxy*> all;
    findAll(query, all, nullptr);
    for (DBObjectProxy* proxy : all) {
        DBObject* object = nullptr;
        const NVStatus status = proxy->getObject(object);
        // Stops at the first failure; objects appended before it stay in the caller's vector.
        if (status != NV_SUCCESS) {
            return status;
        }
        objects.push_back(object);
    }
    return NV_SUCCESS;
}

bool DB::remove(DBObjectProxy* proxy)
{
    const auto it = std::find_if(m_proxies.begin(), m_proxies.end(),
                                 [proxy](const std::unique_ptr<DBObjectProxy>& p) { return p.get() == proxy; });
    if (it == m_proxies.end()) {
        return false;
    }
    // Lets go of the proxy without deleting it, so the pointer stays valid after the slot is
    // erased and the list no longer owns it.
    it->release();
    m_proxies.erase(it);
    return true;
}

namespace {

// A proxy with a clone of the key and the implementation made for it, kept
// in the database's list; null when either allocation fails.
template <class Make>
DBObjectProxy* makeProxy(DB& database, std::vector<std::unique_ptr<DBObjectProxy>>& proxies,
                         const DBObjectType& type, Make make)
{
    std::unique_ptr<DBObjectProxy> proxy(new (std::nothrow) DBObjectProxy(database, type));
    if (!proxy || proxy->getType() == nullptr) {
        return nullptr;
    }
    DBObjectProxyImp* imp = make(*proxy);
    if (imp == nullptr) {
        return nullptr;
    }
    // The returns above destroy the proxy and leave the list unchanged.
    proxy->setImp(imp);
    proxies.push_back(std::move(proxy));
    return proxies.back().get();
}

// An implementation that takes over an owned object or delegate when it is
// made; the caller keeps ownership when it is not.
template <class Imp, class Owned>
DBObjectProxyImp* takeOver(DBObjectProxy& proxy, std::unique_ptr<Owned>& owned)
{
    auto* imp = new (std::nothrow) Imp(proxy, owned.get());
    // Released only once the implementation exists; otherwise owned deletes the object when the
    // add method returns.
    if (imp != nullptr) {
        owned.release();
    }
    return imp;
}

} // namespace

DBObjectProxy* DB::addObject(DBObject* object)
{
    // Ownership passes at the call: after a null return the object has been deleted and must not
    // be used.
    std::unique_ptr<DBObject> owned(object);
    if (!owned || owned->getType() == nullptr) {
        return nullptr;
    }
    return makeProxy(*this, m_proxies, *owned->getType(), [&owned](DBObjectProxy& p) {
        return takeOver<DBObjectProxyImpObject>(p, owned);
    });
}

DBObjectProxy* DB::addStreamObject(const DBObjectType& type, NVIOStreamInf& stream, std::int64_t bodyPosition,
                                   std::uint64_t bodyLength)
{
    return makeProxy(*this, m_proxies, type, [&](DBObjectProxy& p) -> DBObjectProxyImp* {
        return new (std::nothrow) DBObjectProxyImpStream(p, stream, bodyPosition, bodyLength);
    });
}

DBObjectProxy* DB::addIndirectObject(const DBObjectType& type, DBObjectDelegate* delegate)
{
    // The delegate is owned from here on and is deleted if no proxy can be made; addIndirectStream
    // does the same.
    std::unique_ptr<DBObjectDelegate> owned(delegate);
    return makeProxy(*this, m_proxies, type, [&owned](DBObjectProxy& p) {
        return takeOver<DBObjectProxyImpIndirectObject>(p, owned);
    });
}

DBObjectProxy* DB::addIndirectStream(const DBObjectType& type, DBIndirectStreamDelegate* delegate)
{
    std::unique_ptr<DBIndirectStreamDelegate> owned(delegate);
    return makeProxy(*this, m_proxies, type, [&owned](DBObjectProxy& p) {
        return takeOver<DBObjectProxyImpIndirectStream>(p, owned);
    });
}

void DB::clearShadowStream(NVIOStreamInf* stream)
{
    // Clears the shadow only while it is still this stream, so a late call does not drop one set
    // since.
    if (m_shadow == stream) {
        m_shadow = nullptr;
    }
}

NVIOStreamInf& DB::getShadowStream() const { return m_shadow != nullptr ? *m_shadow : processNullStream(); }

} // namespace Norvane

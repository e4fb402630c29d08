/*
 * Turns a database entry into an object on demand and writes entries back out. The proxy delegates
 * to an implementation that knows the source, be it stream bytes, an owned object or a delegate.
 * After the first successful load, getObject swaps that source for one owning the object, so later
 * writes serialize the object instead of copying the source. Saving takes two steps when a body
 * asks for it: write reports PYRION_NEEDS_REWRITE and remembers the body position, and rewriteBody
 * later returns there.
 */
#include "pyrion/container/DBObjectProxy.h"

#include <new>

#include "pyrion/container/DB.h"
#include "foundation/NVIODynamicMemStream.h"
#include "foundation/NVIOStreamFunctions.h"
#include "pyrion/container/PyrionStatus.h"
#include "pyrion/container/QV3ByteOrder.h"

namespace Norvane {

NVStatus DBObjectProxyImpStream::load(DBObject*& object)
{
    // The empty object comes first, so a key without a class fails before the stream is touched.
    // The unique_ptr frees it on every early return below.
    std::unique_ptr<DBObject> created(m_proxy->getDatabase().createObject(*m_proxy->getType()));
    if (!created) {
        return PYRION_BAD_CONTEXT;
    }
    const bool wasOpen = m_stream->isOpen();
    if (!wasOpen) {
        const NVStatus status = m_stream->open();
        if (status != NV_SUCCESS) {
            return status;
        }
    }
    NVStatus status = m_stream->seek(m_bodyPosition, NVIOStreamInf::Start);
    if (status == NV_SUCCESS) {
        status = created->read(*m_stream, m_bodyLength);
    }
    // Only a stream opened here is closed again. One that was already open stays open, and its
    // position is not restored, unlike in writeBody.
    if (!wasOpen) {
        m_stream->close();
    }
    if (status != NV_SUCCESS) {
        return status;
    }
    object = created.release();
    return NV_SUCCESS;
}

NVStatus DBObjectProxyImpStream::writeBody(NVIOStreamInf& stream)
{
    const bool wasOpen = m_stream->isOpen();
    std::int64_t restore = -1;
    if (wasOpen) {
        // The source may be in use by another reader, so its position is taken before the seek and
        // put back after the copy.
        restore = m_stream->tell();
        if (restore < 0) {
            return PYRION_IO_ERROR;
        }
    } else {
        const NVStatus status = m_stream->open();
        if (status != NV_SUCCESS) {
            return status;
        }
    }
    NVStatus status = m_stream->seek(m_bodyPosition, NVIOStreamInf::Start);
    if (status == NV_SUCCESS) {
        // An open-ended length becomes the largest signed 64-bit count, so the count itself sets
        // no practical limit on the copy.
        const std::uint64_t count = m_bodyLength == kLengthToEnd ? static_cast<std::uint64_t>(INT64_MAX) : m_bodyLength;
        status = copyStreamBytes(stream, *m_stream, count);
        if (status != NV_SUCCESS) {
            status = PYRION_WRITE_ERROR;
        }
    }
    if (wasOpen) {
        const NVStatus seekStatus = m_stream->seek(restore, NVIOStreamInf::Start);
        // The first error wins: a failed restore is reported only when the copy itself succeeded.
        if (status == NV_SUCCESS) {
            status = seekStatus;
        }
    } else {
        m_stream->close();
    }
    return status;
}

NVStatus DBObjectProxyImpObject::load(DBObject*& object)
{
    // The pointer is lent, not handed over; this implementation keeps ownership.
    object = m_object.get();
    return NV_SUCCESS;
}

NVStatus DBObjectProxyImpIndirectObject::load(DBObject*& object)
{
    object = m_delegate->createObject(*m_proxy->getType());
    return object != nullptr ? NV_SUCCESS : PYRION_OUT_OF_MEMORY;
}

NVStatus DBObjectProxyImpIndirectObject::writeBody(NVIOStreamInf& stream)
{
    // The object lives only for this write. The proxy keeps its delegate, so another write creates
    // the object anew.
    std::unique_ptr<DBObject> object(m_delegate->createObject(*m_proxy->getType()));
    if (!object) {
        return PYRION_OUT_OF_MEMORY;
    }
    return object->write(stream);
}

NVStatus DBObjectProxyImpIndirectStream::load(DBObject*& object)
{
    std::unique_ptr<DBObject> created(m_proxy->getDatabase().createObject(*m_proxy->getType()));
    if (!created) {
        return PYRION_BAD_CONTEXT;
    }
    NVIODynamicMemStream memory;
    NVStatus status = memory.initialize(4096, 2.0f);
    if (status == NV_SUCCESS) {
        status = memory.open();
    }
    if (status == NV_SUCCESS) {
        status = m_delegate->writeBody(memory);
    }
    // Writing leaves the position behind the body, so the size is taken as the body length and the
    // stream rewound before reading. Any status but success from the delegate,
    // PYRION_NEEDS_REWRITE included, fails the load.
    if (status == NV_SUCCESS) {
        const std::uint64_t length = memory.getSize();
        status = memory.seek(0, NVIOStreamInf::Start);
        if (status == NV_SUCCESS) {
            status = created->read(memory, length);
        }
    }
    if (status != NV_SUCCESS) {
        return status;
    }
    object = created.release();
    return NV_SUCCESS;
}

DBObjectProxy::DBObjectProxy(DB& database, const DBObjectType& type) : m_database(&database), m_type(type.clone()) {}

DBObjectProxy::~DBObjectProxy() = default;

bool DBObjectProxy::operator==(const DBObjectProxy& other) const
{
    // Peeking never triggers a load, so a proxy whose object is not yet in memory equals nothing,
    // not even itself.
    DBObject* mine = m_imp ? m_imp->peekObject() : nullptr;
    DBObject* theirs = other.m_imp ? other.m_imp->peekObject() : nullptr;
    return mine != nullptr && theirs != nullptr && mine->matchesType(*theirs);
}

NVStatus DBObjectProxy::getObject(DBObject*& object)
{
    object = nullptr;
    if (!m_imp) {
        return PYRION_BAD_CONTEXT;
    }
    if (DBObject* held = m_imp->peekObject()) {
        object = held;
        return NV_SUCCESS;
    }
    DBObject* loaded = nullptr;
    const NVStatus status = m_imp->load(loaded);
    if (status != NV_SUCCESS) {
        return status;
    }
    auto* imp = new (std::nothrow) DBObjectProxyImpObject(*this, loaded);
    if (imp == nullptr) {
        delete loaded;
        return PYRION_OUT_OF_MEMORY;
    }
    // This destroys the previous implementation along with any delegate it owned, so it must come
    // after load has returned and the replacement exists.
    m_imp.reset(imp);
    object = loaded;
    return NV_SUCCESS;
}

NVStatus DBObjectProxy::write(NVIOStreamInf& stream)
{
    if (!m_imp || !m_type) {
        return PYRION_BAD_CONTEXT;
    }
    if (stream.tell() < 0) {
        return PYRION_WRITE_ERROR;
    }
    std::int64_t lengthPosition = 0;
    NVStatus status = m_type->write(stream, lengthPosition);
    if (status != NV_SUCCESS) {
        return status;
    }
    const std::int64_t bodyStart = stream.tell();
    if (bodyStart < 0) {
        return PYRION_WRITE_ERROR;
    }
    status = m_imp->writeBody(stream);
    // A rewrite request is not a failure: the length is still patched and the shadow header still
    // written. Since rewriteBody patches no length, this first pass must already give the body its
    // final size.
    if (status == PYRION_NEEDS_REWRITE) {
        m_imp->rewritePosition = bodyStart;
    } else if (status != NV_SUCCESS) {
        return status;
    }
    const std::int64_t bodyEnd = stream.tell();
    if (bodyEnd < 0) {
        return PYRION_WRITE_ERROR;
    }
    // The length is measured from stream positions, not asked of the body: a start at 112 and an
    // end at 612 give 500.
    const auto length = static_cast<std::uint64_t>(bodyEnd - bodyStart);
    status = m_type->patchLength(stream, lengthPosition, length);
    if (status != NV_SUCCESS) {
        return status;
    }
    // The shadow stream gets the header with the same length but no body.
    NVIOStreamInf& shadow = m_database->getShadowStream();
    std::int64_t shadowLengthPosition = 0;
    status = m_type->write(shadow, shadowLengthPosition);
    if (status == NV_SUCCESS) {
        status = m_type->patchLength(shadow, shadowLengthPosition, length);
    }
    if (status != NV_SUCCESS) {
        return status;
    }
    return m_imp->rewritePosition != 0 ? PYRION_NEEDS_REWRITE : NV_SUCCESS;
}

NVStatus DBObjectProxy::rewriteBody(NVIOStreamInf& stream)
{
    // Position 0 doubles as the mark for no rewrite pending.
    if (!m_imp || m_imp->rewritePosition == 0) {
        return PYRION_BAD_CONTEXT;
    }
    const std::int64_t here = stream.tell();
    if (here < 0 || stream.seek(m_imp->rewritePosition, NVIOStreamInf::Start) != NV_SUCCESS) {
        return PYRION_IO_ERROR;
    }
    NVStatus status = m_imp->writeBody(stream);
    // A second request for a rewrite counts as an error, as there is no third pass. On failure the
    // stream is not moved back to where it was.
    if (status == PYRION_NEEDS_REWRITE) {
        status = PYRION_WRITE_ERROR;
    }
    if (status != NV_SUCCESS) {
        return status;
    }
    return stream.seek(here, NVIOStreamInf::Start) == NV_SUCCESS ? NV_SUCCESS : PYRION_IO_ERROR;
}

} // namespace Norvane

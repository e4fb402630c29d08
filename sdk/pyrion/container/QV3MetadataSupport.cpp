/*
 * Queues edits to metadata packets and carries them out later, in order, against a packet writer
 * or a packet database. loadKeys has to run before keys can be copied or modified, because those
 * edits check the list of existing keys; a second list holds the keys already added and blocks
 * duplicates. The writer path builds each packet in memory at once. The database path registers a
 * delegate instead, whose writeBody produces the body when it is called. Old data is always
 * fetched from the source database through copyBody, not from an edit still in the queue.
 */
#include "pyrion/container/QV3MetadataSupport.h"

#include <algorithm>
#include <new>

#include "foundation/NVIODynamicMemStream.h"
#include "foundation/NVIOStreamFunctions.h"
#include "pyrion/container/PyrionStatus.h"
#include "pyrion/container/QV3ByteOrder.h"
#include "pyrion/container/QV3MetadataPacket.h"
#include "pyrion/container/QV3PacketDB.h"
#include "pyrion/container/QV3PacketWriter.h"

namespace Norvane {

namespace {

// A growing memory stream of 4096 bytes and growth 2, opened.
NVStatus openScratch(NVIODynamicMemStream& stream)
{
    const NVStatus status = stream.initialize(4096, 2.0f);
    return status != NV_SUCCESS ? status : stream.open();
}

// Turns what was written into the stream into a metadata packet of the key
// and has the writer write it.
NVStatus writePacketFrom(NVIODynamicMemStream& data, const QV3MetadataKey& key, QV3PacketWriter& writer)
{
    std::unique_ptr<QV3MetadataPacket> packet(new (std::nothrow) QV3MetadataPacket(QV3MetadataPacket::makeType(key)));
    if (!packet || packet->getType() == nullptr) {
        return PYRION_OUT_OF_MEMORY;
    }
    // The size is taken first, because detachBuffer gives the buffer away. From setData on the
    // packet owns the bytes and frees them.
    const std::uint32_t length = data.getSize();
    std::uint8_t* bytes = nullptr;
    const NVStatus status = data.detachBuffer(bytes);
    if (status != NV_SUCCESS) {
        return status;
    }
    packet->setData(bytes, length);
    return writer.writeMetadataPacket(*packet);
}

// A new memory stream holding the existing data of the key, rewound; the
// caller owns it.
NVStatus copyOldData(QV3MetadataSupport& support, const QV3MetadataKey& key, NVIODynamicMemStream*& out)
{
    out = nullptr;
    std::unique_ptr<NVIODynamicMemStream> stream(new (std::nothrow) NVIODynamicMemStream);
    if (!stream) {
        return PYRION_OUT_OF_MEMORY;
    }
    NVStatus status = openScratch(*stream);
    if (status == NV_SUCCESS) {
        status = support.copyBody(key, *stream);
    }
    // Writing left the position at the end, so without the rewind a reader would find no data.
    if (status == NV_SUCCESS) {
        status = stream->seek(0, NVIOStreamInf::Start);
    }
    if (status != NV_SUCCESS) {
        return status;
    }
    // Ownership passes to the caller only on success; on the earlier returns the stream is freed
    // here and out stays null.
    out = stream.release();
    return NV_SUCCESS;
}

// Unlinks and deletes the one packet of the key; 2009 when it cannot be unlinked.
NVStatus removeFromDatabase(QV3PacketDB& database, const QV3MetadataKey& key, bool missingIsError)
{
    DBObjectProxy* proxy = nullptr;
    // The outcome is judged by the proxy alone, which stays null when nothing is found. A missing
    // packet is an error for a modification, but not for a removal, whose goal is then already
    // met.
    database.findOne(QV3MetadataPacket::makeType(key), proxy);
    if (proxy == nullptr) {
        return missingIsError ? PYRION_BAD_ARGUMENT : NV_SUCCESS;
    }
    if (!database.remove(proxy)) {
        return PYRION_BAD_ARGUMENT;
    }
    // remove only takes the proxy out of the database, so it still has to be deleted here.
    delete proxy;
    return NV_SUCCESS;
}

// Writes a 4-byte length and the payload, which is collected first.
template <class WritePayload>
NVStatus writeWithLengthPrefix(NVIOStreamInf& stream, WritePayload writePayload)
{
    // The length comes before the data but is known only once the payload has been produced, hence
    // the scratch stream. A payload of 10 bytes gives a body of 14: 00 00 00 0A, then the data. If
    // the payload fails, nothing has reached the target stream, and its own status is passed on;
    // failures of the streams become PYRION_WRITE_ERROR.
    NVIODynamicMemStream payload;
    if (openScratch(payload) != NV_SUCCESS) {
        return PYRION_WRITE_ERROR;
    }
    NVStatus status = writePayload(static_cast<NVIOStreamInf&>(payload));
    if (status != NV_SUCCESS) {
        return status;
    }
    if (!writeBigEndian32(stream, payload.getSize())) {
        return PYRION_WRITE_ERROR;
    }
    status = payload.seek(0, NVIOStreamInf::Start);
    if (status == NV_SUCCESS) {
        status = copyStream(stream, payload);
    }
    return status == NV_SUCCESS ? NV_SUCCESS : PYRION_WRITE_ERROR;
}

} // namespace

// Adds a packet whose data comes from the caller's delegate. The writer path calls the delegate
// immediately, the database path from writeBody.
class QV3MetadataSupport::AddAction : public Action {
public:
    AddAction(const QV3MetadataKey& key, QV3MetadataSupport& support, QV3MetadataAdderDelegate* adder)
        : Action(kAdd, key, support), m_adder(adder)
    {
    }
    NVStatus applyToWriter(QV3PacketWriter& writer) override
    {
        NVIODynamicMemStream data;
        NVStatus status = openScratch(data);
        if (status == NV_SUCCESS) {
            status = m_adder->writePayload(m_key, data);
        }
        return status != NV_SUCCESS ? status : writePacketFrom(data, m_key, writer);
    }
    NVStatus applyToDatabase(QV3PacketDB& database) override
    {
        // Passing false leaves the adder with the caller, who must keep it alive for as long as
        // the database may ask for the body.
        auto* delegate = new (std::nothrow) QV3MetadataInternalAdderDelegate(m_key, m_adder, false);
        if (delegate == nullptr) {
            return PYRION_OUT_OF_MEMORY;
        }
        return database.addIndirectStream(QV3MetadataPacket::makeType(m_key), delegate) != nullptr
                   ? NV_SUCCESS
                   : PYRION_OUT_OF_MEMORY;
    }

private:
    // Borrowed; this action does not delete it.
    QV3MetadataAdderDelegate* m_adder;
};

// Carries a packet over from the source database with its data unchanged.
class QV3MetadataSupport::CopyAction : public Action {
public:
    CopyAction(const QV3MetadataKey& key, QV3MetadataSupport& support) : Action(kCopy, key, support) {}
    NVStatus applyToWriter(QV3PacketWriter& writer) override
    {
        NVIODynamicMemStream data;
        NVStatus status = openScratch(data);
        if (status == NV_SUCCESS) {
            status = m_support->copyBody(m_key, data);
        }
        return status != NV_SUCCESS ? status : writePacketFrom(data, m_key, writer);
    }
    NVStatus applyToDatabase(QV3PacketDB& database) override
    {
        // The data is fetched now, so the body written later does not depend on the source packet
        // still being there.
        NVIODynamicMemStream* old = nullptr;
        const NVStatus status = copyOldData(*m_support, m_key, old);
        if (status != NV_SUCCESS) {
            return status;
        }
        // Ownership nests step by step: the copier owns the old stream and the delegate owns the
        // copier. On a failed allocation it is therefore enough to delete the outermost object
        // that exists.
        auto* copier = new (std::nothrow) CopierDelegate(old);
        if (copier == nullptr) {
            delete old;
            return PYRION_OUT_OF_MEMORY;
        }
        auto* delegate = new (std::nothrow) QV3MetadataInternalAdderDelegate(m_key, copier, true);
        if (delegate == nullptr) {
            delete copier;
            return PYRION_OUT_OF_MEMORY;
        }
        return database.addIndirectStream(QV3MetadataPacket::makeType(m_key), delegate) != nullptr
                   ? NV_SUCCESS
                   : PYRION_OUT_OF_MEMORY;
    }
};

// Runs the caller's modifier over the data the source database holds for the key. The new packet
// takes the place of the old one.
class QV3MetadataSupport::ModifyAction : public Action {
public:
    ModifyAction(const QV3MetadataKey& key, QV3MetadataSupport& support, QV3MetadataModifierDelegate* modifier)
        : Action(kModify, key, support), m_modifier(modifier)
    {
    }
    NVStatus applyToWriter(QV3PacketWriter& writer) override
    {
        NVIODynamicMemStream* oldRaw = nullptr;
        NVStatus status = copyOldData(*m_support, m_key, oldRaw);
        if (status != NV_SUCCESS) {
            return status;
        }
        std::unique_ptr<NVIODynamicMemStream> old(oldRaw);
        NVIODynamicMemStream data;
        status = openScratch(data);
        if (status == NV_SUCCESS) {
            status = m_modifier->modifyPayload(m_key, *old, data);
        }
        // The modifier is done with the old data here, whether it succeeded or not.
        old->close();
        return status != NV_SUCCESS ? status : writePacketFrom(data, m_key, writer);
    }
    NVStatus applyToDatabase(QV3PacketDB& database) override
    {
        NVIODynamicMemStream* old = nullptr;
        // The old data must be copied before the packet is removed, since the target may be the
        // very database it is read from. The target has to hold a packet of this key, otherwise
        // the removal fails and the copy is deleted.
        NVStatus status = copyOldData(*m_support, m_key, old);
        if (status != NV_SUCCESS) {
            return status;
        }
        status = removeFromDatabase(database, m_key, true);
        if (status != NV_SUCCESS) {
            delete old;
            return status;
        }
        // The delegate owns the copied data (true) but not the modifier (false), which must stay
        // alive until the last writeBody call.
        auto* delegate = new (std::nothrow) QV3MetadataInternalModifierDelegate(m_key, m_modifier, false, old, true);
        if (delegate == nullptr) {
            delete old;
            return PYRION_OUT_OF_MEMORY;
        }
        return database.addIndirectStream(QV3MetadataPacket::makeType(m_key), delegate) != nullptr
                   ? NV_SUCCESS
                   : PYRION_OUT_OF_MEMORY;
    }

private:
    QV3MetadataModifierDelegate* m_modifier;
};

// Takes a packet out of a database. A database without the packet counts as success.
class QV3MetadataSupport::RemoveAction : public Action {
public:
    RemoveAction(const QV3MetadataKey& key, QV3MetadataSupport& support) : Action(kRemove, key, support) {}
    // The packet is simply left out of the new file.
    NVStatus applyToWriter(QV3PacketWriter& /*writer*/) override { return NV_SUCCESS; }
    NVStatus applyToDatabase(QV3PacketDB& database) override { return removeFromDatabase(database, m_key, false); }
};

NVStatus CopierDelegate::writePayload(const QV3MetadataKey& /*key*/, NVIOStreamInf& stream)
{
    return m_source ? copyStream(stream, *m_source) : PYRION_BAD_CONTEXT;
}

QV3MetadataInternalAdderDelegate::QV3MetadataInternalAdderDelegate(const QV3MetadataKey& key,
                                                                   QV3MetadataAdderDelegate* adder, bool owned)
    : m_key(key), m_adder(adder), m_owned(owned)
{
}

QV3MetadataInternalAdderDelegate::~QV3MetadataInternalAdderDelegate()
{
    // True for the copier made by CopyAction, false for an adder that belongs to the caller.
    if (m_owned) {
        delete m_adder;
    }
}

// The adder decides who writes the length: either it writes the complete body straight to the
// stream, or its payload is collected and prefixed.
NVStatus QV3MetadataInternalAdderDelegate::writeBody(NVIOStreamInf& stream)
{
    if (!m_adder->wantsLengthPrefix()) {
        return m_adder->writePayload(m_key, stream);
    }
    return writeWithLengthPrefix(stream, [this](NVIOStreamInf& payload) { return m_adder->writePayload(m_key, payload); });
}

QV3MetadataInternalModifierDelegate::QV3MetadataInternalModifierDelegate(const QV3MetadataKey& key,
                                                                         QV3MetadataModifierDelegate* modifier,
                                                                         bool ownsModifier, NVIOStreamInf* source,
                                                                         bool ownsSource)
    : m_key(key), m_modifier(modifier), m_ownsModifier(ownsModifier), m_source(source), m_ownsSource(ownsSource)
{
}

QV3MetadataInternalModifierDelegate::~QV3MetadataInternalModifierDelegate()
{
    // The two flags are independent: ModifyAction hands over the source stream but keeps the
    // modifier out.
    if (m_ownsModifier) {
        delete m_modifier;
    }
    if (m_ownsSource) {
        delete m_source;
    }
}

NVStatus QV3MetadataInternalModifierDelegate::writeBody(NVIOStreamInf& stream)
{
    // The old data may be read more than once (a load, then a save).
    if (m_source->seek(0, NVIOStreamInf::Start) != NV_SUCCESS) {
        return PYRION_IO_ERROR;
    }
    if (!m_modifier->wantsLengthPrefix()) {
        return m_modifier->modifyPayload(m_key, *m_source, stream);
    }
    return writeWithLengthPrefix(
        stream, [this](NVIOStreamInf& payload) { return m_modifier->modifyPayload(m_key, *m_source, payload); });
}

// Actions still queued are destroyed without being applied.
QV3MetadataSupport::~QV3MetadataSupport() = default;

bool QV3MetadataSupport::isAdded(const QV3MetadataKey& key) const
{
    return std::find(m_addedKeys.begin(), m_addedKeys.end(), key) != m_addedKeys.end();
}

bool QV3MetadataSupport::isExisting(const QV3MetadataKey& key) const
{
    return std::find(m_existingKeys.begin(), m_existingKeys.end(), key) != m_existingKeys.end();
}

// Takes ownership of the action. A null action stands for a failed allocation, so callers can pass
// the result of a nothrow new directly. markAdded is false for edits of a key that is already in
// the added list, which keeps that list free of duplicates.
NVStatus QV3MetadataSupport::queue(Action* action, const QV3MetadataKey& key, bool markAdded)
{
    if (action == nullptr) {
        return PYRION_OUT_OF_MEMORY;
    }
    try {
        m_actions.emplace_back(action);
        if (markAdded) {
            m_addedKeys.push_back(key);
        }
    } catch (const std::bad_alloc&) {
        return PYRION_OUT_OF_MEMORY;
    }
    return NV_SUCCESS;
}

NVStatus QV3MetadataSupport::loadKeys()
{
    // Without a source there are no existing keys, which is a valid state for a new file.
    if (m_source == nullptr) {
        return NV_SUCCESS;
    }
    std::vector<DBObject*> packets;
    const QV3PacketType query(QV3PacketDB::kMetadata, QV3PacketType::kAny, QV3PacketType::kAny, QV3PacketType::kAny,
                              255, 255);
    const NVStatus status = m_source->findObjects(query, packets);
    if (status != NV_SUCCESS) {
        return status;
    }
    for (DBObject* object : packets) {
        const auto* packet = dynamic_cast<const QV3MetadataPacket*>(object);
        // Objects that are not metadata packets are skipped.
        if (packet != nullptr) {
            m_existingKeys.push_back(packet->getKey());
        }
    }
    return NV_SUCCESS;
}

NVStatus QV3MetadataSupport::addMetadata(const QV3MetadataKey& key, QV3MetadataAdderDelegate* adder)
{
    // The added list is not emptied when actions are applied, so a key stays refused afterwards
    // too; only removeMetadata frees it again.
    if (adder == nullptr || isAdded(key)) {
        return PYRION_BAD_ARGUMENT;
    }
    return queue(new (std::nothrow) AddAction(key, *this, adder), key, true);
}

NVStatus QV3MetadataSupport::copyMetadata(const QV3MetadataKey& key)
{
    if (isAdded(key) || !isExisting(key)) {
        return PYRION_BAD_ARGUMENT;
    }
    return queue(new (std::nothrow) CopyAction(key, *this), key, true);
}

// With markOnly the keys enter the added list but no action is queued. They can then be modified
// or removed, while adding or copying them is refused. Keys added earlier keep their queued edit.
// A failure stops the loop and leaves the keys handled so far in place.
NVStatus QV3MetadataSupport::copyAllMetadata(bool markOnly)
{
    for (const QV3MetadataKey& key : m_existingKeys) {
        if (isAdded(key)) {
            continue;
        }
        NVStatus status = NV_SUCCESS;
        if (markOnly) {
            try {
                m_addedKeys.push_back(key);
            } catch (const std::bad_alloc&) {
                status = PYRION_OUT_OF_MEMORY;
            }
        } else {
            status = copyMetadata(key);
        }
        if (status != NV_SUCCESS) {
            return status;
        }
    }
    return NV_SUCCESS;
}

NVStatus QV3MetadataSupport::copyMetadataOfKind(std::int32_t kind)
{
    for (const QV3MetadataKey& key : m_existingKeys) {
        // Added keys are skipped because copyMetadata would refuse them and end the loop with an
        // error.
        if (key.getKind() == kind && !isAdded(key)) {
            const NVStatus status = copyMetadata(key);
            if (status != NV_SUCCESS) {
                return status;
            }
        }
    }
    return NV_SUCCESS;
}

NVStatus QV3MetadataSupport::modifyMetadata(const QV3MetadataKey& key, QV3MetadataModifierDelegate* modifier)
{
    if (modifier == nullptr || !isAdded(key) || !isExisting(key)) {
        return PYRION_BAD_ARGUMENT;
    }
    // The pending copy or earlier modification is replaced, not built upon: of two modifications
    // of one key only the second runs, and it starts again from the source data.
    dropQueuedAction(key);
    return queue(new (std::nothrow) ModifyAction(key, *this, modifier), key, false);
}

NVStatus QV3MetadataSupport::removeMetadata(const QV3MetadataKey& key)
{
    if (!isAdded(key)) {
        return PYRION_BAD_ARGUMENT;
    }
    dropQueuedAction(key);
    // The key is unmarked only once the removal is queued. It can then be added again, which
    // leaves a removal followed by an addition in the queue; applied in that order to a database,
    // the old packet goes before the new one comes.
    const NVStatus status = queue(new (std::nothrow) RemoveAction(key, *this), key, false);
    if (status == NV_SUCCESS) {
        // One erase is enough, as each insertion into the list is preceded by an isAdded check.
        m_addedKeys.erase(std::find(m_addedKeys.begin(), m_addedKeys.end(), key));
    }
    return status;
}

// Drops every queued action of the key, including a removal left from before the key was added
// again.
void QV3MetadataSupport::dropQueuedAction(const QV3MetadataKey& key)
{
    m_actions.remove_if([&key](const std::unique_ptr<Action>& action) { return action->getKey() == key; });
}

// An action is popped only after it succeeded. After a failure the failing one is still at the
// front, so another call resumes with it and does not repeat those already done.
NVStatus QV3MetadataSupport::applyActions(QV3PacketWriter& writer)
{
    while (!m_actions.empty()) {
        const NVStatus status = m_actions.front()->applyToWriter(writer);
        if (status != NV_SUCCESS) {
            return status;
        }
        m_actions.pop_front();
    }
    return NV_SUCCESS;
}

// Works on the same queue as applyActions, so edits consumed by one are gone for the other.
NVStatus QV3MetadataSupport::applyActionsToDatabase(QV3PacketDB* database)
{
    if (database == nullptr) {
        return PYRION_BAD_ARGUMENT;
    }
    while (!m_actions.empty()) {
        const NVStatus status = m_actions.front()->applyToDatabase(*database);
        if (status != NV_SUCCESS) {
            return status;
        }
        m_actions.pop_front();
    }
    return NV_SUCCESS;
}

// Applies the edits of one key ahead of the rest, which keep their order. The loop goes on after a
// match because a key can have two actions, a removal and a later addition.
NVStatus QV3MetadataSupport::applyActionsForKey(const QV3MetadataKey& key, QV3PacketWriter& writer)
{
    for (auto it = m_actions.begin(); it != m_actions.end();) {
        if (!((*it)->getKey() == key)) {
            ++it;
            continue;
        }
        const NVStatus status = (*it)->applyToWriter(writer);
        if (status != NV_SUCCESS) {
            return status;
        }
        // erase returns the next element; the iterator to the erased action is no longer valid.
        it = m_actions.erase(it);
    }
    return NV_SUCCESS;
}

NVStatus QV3MetadataSupport::copyBody(const QV3MetadataKey& key, NVIOStreamInf& stream)
{
    // Fails for every key until loadKeys has filled the existing list.
    if (m_source == nullptr || !isExisting(key)) {
        return PYRION_BAD_ARGUMENT;
    }
    DBObject* object = nullptr;
    const NVStatus status = m_source->findObject(QV3MetadataPacket::makeType(key), object);
    if (status != NV_SUCCESS) {
        return status;
    }
    if (object == nullptr) {
        return PYRION_BAD_ARGUMENT;
    }
    const auto* packet = dynamic_cast<const QV3MetadataPacket*>(object);
    if (packet == nullptr) {
        return PYRION_BAD_ARGUMENT;
    }
    // Only the data is written, without its length field. Empty data writes nothing and succeeds;
    // a short write is an error.
    const std::uint32_t length = packet->getLength();
    return length == 0 || stream.write(packet->getData(), length) == length ? NV_SUCCESS : PYRION_WRITE_ERROR;
}

} // namespace Norvane

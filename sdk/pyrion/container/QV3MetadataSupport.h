#pragma once
// The queue of metadata edits with which a new file gets its metadata
// packets: each edit adds, copies, replaces or removes the packet of one key
// when the queue is applied, to a packet writer or to a packet database.
#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "pyrion/container/DBObjectProxy.h"
#include "foundation/NVIOStreamInf.h"
#include "pyrion/container/QV3MetadataKey.h"

namespace Norvane {

class QV3PacketDB;
class QV3PacketWriter;

// Writes the data of a new metadata packet.
class QV3MetadataAdderDelegate {
public:
    virtual ~QV3MetadataAdderDelegate() = default;
    virtual NVStatus writePayload(const QV3MetadataKey& key, NVIOStreamInf& stream) = 0;
    // False when the delegate writes the whole body, length included.
    virtual bool wantsLengthPrefix() const { return true; }
};

// Writes the new data of a metadata packet from its old data.
class QV3MetadataModifierDelegate {
public:
    virtual ~QV3MetadataModifierDelegate() = default;
    virtual NVStatus modifyPayload(const QV3MetadataKey& key, NVIOStreamInf& source, NVIOStreamInf& target) = 0;
    virtual bool wantsLengthPrefix() const { return true; }
};

// Copies the rest of a stream it owns.
class CopierDelegate : public QV3MetadataAdderDelegate {
public:
    explicit CopierDelegate(NVIOStreamInf* source) : m_source(source) {}
    NVStatus writePayload(const QV3MetadataKey& key, NVIOStreamInf& stream) override;

private:
    std::unique_ptr<NVIOStreamInf> m_source;
};

// The database forms of the two delegates: they write a whole packet body.
class QV3MetadataInternalAdderDelegate : public DBIndirectStreamDelegate {
public:
    QV3MetadataInternalAdderDelegate(const QV3MetadataKey& key, QV3MetadataAdderDelegate* adder, bool owned);
    ~QV3MetadataInternalAdderDelegate() override;
    NVStatus writeBody(NVIOStreamInf& stream) override;

private:
    QV3MetadataKey m_key;
    QV3MetadataAdderDelegate* m_adder;
    bool m_owned;
};

class QV3MetadataInternalModifierDelegate : public DBIndirectStreamDelegate {
public:
    QV3MetadataInternalModifierDelegate(const QV3MetadataKey& key, QV3MetadataModifierDelegate* modifier,
                                        bool ownsModifier, NVIOStreamInf* source, bool ownsSource);
    ~QV3MetadataInternalModifierDelegate() override;
    NVStatus writeBody(NVIOStreamInf& stream) override;

private:
    QV3MetadataKey m_key;
    QV3MetadataModifierDelegate* m_modifier;
    bool m_ownsModifier;
    NVIOStreamInf* m_source;
    bool m_ownsSource;
};

class QV3MetadataSupport {
public:
    class Action {
    public:
        enum Code : std::int32_t { kAdd = 1, kCopy = 2, kModify = 3, kRemove = 4 };

        Action(Code code, const QV3MetadataKey& key, QV3MetadataSupport& support)
            : m_code(code), m_key(key), m_support(&support)
        {
        }
        virtual ~Action() = default;
        virtual NVStatus applyToWriter(QV3PacketWriter& writer) = 0;
        virtual NVStatus applyToDatabase(QV3PacketDB& database) = 0;

        Code getCode() const { return m_code; }
        const QV3MetadataKey& getKey() const { return m_key; }

    protected:
        Code m_code;
        QV3MetadataKey m_key;
        QV3MetadataSupport* m_support;
    };
    class AddAction;
    class CopyAction;
    class ModifyAction;
    class RemoveAction;

    // The source database holds the metadata of an existing file; null for a
    // new file. It must outlive the support.
    explicit QV3MetadataSupport(QV3PacketDB* source = nullptr) : m_source(source) {}
    ~QV3MetadataSupport();
    QV3MetadataSupport(const QV3MetadataSupport&) = delete;
    QV3MetadataSupport& operator=(const QV3MetadataSupport&) = delete;

    // The keys of the source's metadata packets, in database order.
    NVStatus loadKeys();
    // 2009 when the key was already added.
    NVStatus addMetadata(const QV3MetadataKey& key, QV3MetadataAdderDelegate* adder);
    // The key must be an existing one not added yet (2009).
    NVStatus copyMetadata(const QV3MetadataKey& key);
    // Every existing key: only marked as added, or copied.
    NVStatus copyAllMetadata(bool markOnly);
    NVStatus copyMetadataOfKind(std::int32_t kind);
    // Replaces the data of an added, existing key (2009 otherwise).
    NVStatus modifyMetadata(const QV3MetadataKey& key, QV3MetadataModifierDelegate* modifier);
    // Leaves an added key out (2009 when it was not added).
    NVStatus removeMetadata(const QV3MetadataKey& key);

    // Applies and deletes the queued actions in order; the first failure
    // stops and leaves the rest queued.
    NVStatus applyActions(QV3PacketWriter& writer);
    NVStatus applyActionsToDatabase(QV3PacketDB* database);
    NVStatus applyActionsForKey(const QV3MetadataKey& key, QV3PacketWriter& writer);

    // The source packet's data of an existing key, written to the stream.
    NVStatus copyBody(const QV3MetadataKey& key, NVIOStreamInf& stream);

    const std::vector<QV3MetadataKey>& getExistingKeys() const { return m_existingKeys; }
    const std::vector<QV3MetadataKey>& getAddedKeys() const { return m_addedKeys; }
    std::size_t queuedActionCount() const { return m_actions.size(); }
    QV3PacketDB* getSource() const { return m_source; }

private:
    void dropQueuedAction(const QV3MetadataKey& key);
    bool isAdded(const QV3MetadataKey& key) const;
    bool isExisting(const QV3MetadataKey& key) const;
    NVStatus queue(Action* action, const QV3MetadataKey& key, bool markAdded);

    std::list<std::unique_ptr<Action>> m_actions;
    QV3PacketDB* m_source;
    std::vector<QV3MetadataKey> m_existingKeys;
    std::vector<QV3MetadataKey> m_addedKeys;
};

} // namespace Norvane

#pragma once
// Where each subblock's records begin in the plane data. The full table
// remembers every subblock; the partial table only the first recorded
// subblock of each subblock row and one bit per subblock, and finds the
// others by walking forward from the row's point.
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "pyrion/coding/QV3ColorTransformSupport.h"
#include "pyrion/coding/QV3FilePlaneReader.h"
#include "pyrion/container/QV3ImageInfo.h"

namespace Norvane {

class NVLock;
class QV3Subblock;

class QV3MSPTable {
public:
    explicit QV3MSPTable(const QV3ImageInfo& info) : m_info(info) {}
    virtual ~QV3MSPTable() = default;
    virtual NVStatus addRecordPosition(const QV3RecordKey& key, std::int64_t headerPosition,
                                       std::int64_t bytePosition) = 0;
    // Found when the subblock has a registered point at or before the key's
    // plane and bit plane.
    virtual NVStatus findRecordPosition(const QV3RecordKey& key, QV3FilePlaneReader& reader, bool& found,
                                        QV3RecordKey& foundKey, std::int64_t& bytePosition,
                                        std::int64_t& headerPosition) = 0;
    virtual bool hasSubblock(std::uint32_t band, std::uint32_t subblock) const = 0;
    virtual bool hasSubblockInRange(std::uint32_t band, std::uint32_t first, std::uint32_t last) const = 0;
    virtual std::uint32_t countSubblocksInRange(std::uint32_t band, std::uint32_t first, std::uint32_t last) const = 0;

    // The most memory the table may take, in bytes. The declared image size
    // alone says nothing about what the file holds, so the store sets this
    // from the plane data's length; a record that would need more is refused
    // with 2028.
    void setMemoryLimit(std::uint64_t bytes) { m_limit = bytes; }

protected:
    // Counts `bytes` against the limit before they are allocated.
    bool reserve(std::uint64_t bytes);

    const QV3ImageInfo& m_info;
    std::uint64_t m_limit = UINT64_MAX;
    std::uint64_t m_used = 0;
};

class QV3FullMSPTable : public QV3MSPTable {
public:
    static QV3FullMSPTable* create(const QV3ImageInfo& info);
    NVStatus addRecordPosition(const QV3RecordKey& key, std::int64_t headerPosition,
                               std::int64_t bytePosition) override;
    NVStatus findRecordPosition(const QV3RecordKey& key, QV3FilePlaneReader& reader, bool& found,
                                QV3RecordKey& foundKey, std::int64_t& bytePosition,
                                std::int64_t& headerPosition) override;
    bool hasSubblock(std::uint32_t band, std::uint32_t subblock) const override;
    bool hasSubblockInRange(std::uint32_t band, std::uint32_t first, std::uint32_t last) const override;
    std::uint32_t countSubblocksInRange(std::uint32_t band, std::uint32_t first, std::uint32_t last) const override;

private:
    struct Entry {
        std::int64_t headerPosition;
        std::int64_t bytePosition;
        std::uint16_t plane;
        std::uint8_t bitplane;
    };
    explicit QV3FullMSPTable(const QV3ImageInfo& info) : QV3MSPTable(info) {}
    const Entry* entry(std::uint32_t band, std::uint32_t subblock) const;

    // Per band, the entries of the subblocks that have records, by subblock
    // number: the table grows with what the file stores, not with the
    // declared image, so a sparse image of any size fits.
    std::vector<std::unordered_map<std::uint32_t, Entry>> m_bands;
    std::uint32_t m_entries = 0;
};

class QV3PartialMSPTable : public QV3MSPTable {
public:
    static QV3PartialMSPTable* create(const QV3ImageInfo& info);
    NVStatus addRecordPosition(const QV3RecordKey& key, std::int64_t headerPosition,
                               std::int64_t bytePosition) override;
    NVStatus findRecordPosition(const QV3RecordKey& key, QV3FilePlaneReader& reader, bool& found,
                                QV3RecordKey& foundKey, std::int64_t& bytePosition,
                                std::int64_t& headerPosition) override;
    bool hasSubblock(std::uint32_t band, std::uint32_t subblock) const override;
    bool hasSubblockInRange(std::uint32_t band, std::uint32_t first, std::uint32_t last) const override;
    std::uint32_t countSubblocksInRange(std::uint32_t band, std::uint32_t first, std::uint32_t last) const override;

private:
    struct Row {
        std::int64_t bytePosition;
        std::int64_t headerPosition;
        std::uint32_t column;
        std::uint16_t plane;
        std::uint8_t bitplane;
        std::vector<std::uint8_t> bits;
    };
    explicit QV3PartialMSPTable(const QV3ImageInfo& info) : QV3MSPTable(info) {}
    const Row* row(std::uint32_t band, std::uint32_t rowIndex) const;

    std::vector<std::vector<std::unique_ptr<Row>>> m_rows;
};

class QV3FilePlaneStore {
public:
    enum MemoryModel : std::int32_t { kFull = 2, kPartial = 3 };

    QV3FilePlaneStore(const QV3ImageInfo& info, std::int32_t memoryModel) : m_info(info), m_model(memoryModel) {}

    // The memory a decode of the image needs for its offset table and
    // records, in bytes: 8 B P S + 3.4 R / P + 11814 (B bit planes, P planes,
    // S subblocks, R records).
    static std::uint64_t estimateMemory(const QV3ImageInfo& info, std::uint64_t recordCount);
    // The model a plane source uses: NV_QV3_MEMORY_MODEL ("partial", "full",
    // "default") overrides the given one; the default (4) becomes full below
    // 256 MiB of estimate and partial above; partial stands only for
    // data-first plane data in pipeline order.
    static std::int32_t resolveMemoryModel(std::int32_t model, std::uint64_t estimate, std::uint8_t order,
                                           std::uint8_t layout, std::uint8_t versionMajor);
    // The memory an offset table over `planeDataLength` bytes of plane data
    // may take. Every subblock with records costs at least one item header
    // byte, and a band's or row's slots are allocated only at its first
    // record; 64 bytes of table (eight subblock slots) per byte of plane data
    // and a fixed 1 MiB leave room for sparse images, while a small file
    // declaring a vast image cannot make the table large.
    static std::uint64_t tableMemoryLimit(std::uint64_t planeDataLength);

    // Builds the table by one scan of the plane data; 2015 for a memory
    // model other than full and partial.
    NVStatus load(QV3FilePlaneReader& reader, std::int64_t planeDataPosition);
    // The records of one subblock that follow each other register once.
    // 2028 for a band or subblock beyond the description.
    NVStatus addRecordPosition(const QV3RecordKey& key, std::int64_t headerPosition, std::int64_t bytePosition);
    // Loads the subblock's records; a subblock without records stays empty.
    NVStatus loadSubblock(std::uint32_t band, std::uint32_t subblock, const QV3PlaneSelection* selection,
                          QV3FilePlaneReader& reader, bool& found, QV3Subblock& target);

    QV3MSPTable* getTable() const { return m_table.get(); }
    const QV3ImageInfo& getImageInfo() const { return m_info; }
    bool validSubblock(std::uint32_t band, std::uint32_t subblock) const;

private:
    const QV3ImageInfo& m_info;
    std::int32_t m_model;
    std::unique_ptr<QV3MSPTable> m_table;
    bool m_lastValid = false;
    QV3RecordKey m_last;
};

// The decoder's handle on a store: its own plane reader and plane selection.
class QV3FilePlaneStoreClient {
public:
    // Takes the reader; a null selection means every plane.
    QV3FilePlaneStoreClient(QV3FilePlaneStore& store, QV3FilePlaneReader* reader)
        : m_store(store), m_reader(reader)
    {
    }
    void setPlaneSelection(std::vector<std::uint8_t> bits, std::uint32_t count);
    // The lock of the image's security packet (not owned; null without one).
    void setLock(NVLock* lock) { m_lock = lock; }
    bool hasSubblock(std::uint32_t band, std::uint32_t subblock) const;
    bool hasSubblockInRange(std::uint32_t band, std::uint32_t first, std::uint32_t last) const;
    std::uint32_t countSubblocksInRange(std::uint32_t band, std::uint32_t first, std::uint32_t last) const;
    // Between beginReads and endReads the reader's stream is opened once
    // (one strip's decode); outside them each load opens and closes it, so
    // no handle stays open between decode calls.
    NVStatus beginReads();
    NVStatus endReads();
    // 2028 for a band or subblock beyond the description. The records come
    // as stored.
    NVStatus loadSubblock(std::uint32_t band, std::uint32_t subblock, QV3Subblock& target);
    // loadSubblock, then, with decipher and an image whose records carry key
    // numbers (a locked image), every record with data is deciphered through
    // the lock; without a lock, or when a key cannot be unlocked, 2011.
    // Several decoding contexts may read through one client at once: their
    // reads take turns on the client's plane reader.
    NVStatus readSubblock(std::uint32_t band, std::uint32_t subblock, QV3Subblock& target, bool decipher);
    // The planes the client loads, and the selection (null: every plane).
    std::uint16_t getPlaneCount() const;
    const QV3PlaneSelection* getSelection() const { return m_hasSelection ? &m_selection : nullptr; }
    const QV3ImageInfo& getImageInfo() const { return m_store.getImageInfo(); }
    const QV3FilePlaneReader* getPlaneReader() const { return m_reader.get(); }

private:
    NVStatus decipher(std::uint32_t band, std::uint32_t subblock, QV3Subblock& target);

    QV3FilePlaneStore& m_store;
    std::unique_ptr<QV3FilePlaneReader> m_reader;
    NVLock* m_lock = nullptr;
    std::vector<std::uint8_t> m_selectionBits;
    QV3PlaneSelection m_selection;
    bool m_hasSelection = false;
    bool m_reading = false;
    std::mutex m_readMutex;
};

} // namespace Norvane

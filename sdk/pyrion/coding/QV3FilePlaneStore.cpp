/*
 * Scans plane data once to note where subblocks' records begin, then uses those points to load
 * single subblocks on demand. The store's load picks one of two tables and passes itself to the
 * reader's scan; addRecordPosition checks each point it is given and forwards it to the table. A
 * lookup goes from the store to the table for a position, then to the reader, which reads the
 * records from there. The partial table may need the reader to walk forward first, so lookups take
 * the reader and keep their walk state in it. The client adds its own reader, a plane selection,
 * stream opening and deciphering. Until load has made a table, loads fail with PYRION_BAD_CONTEXT.
 */
#include "pyrion/coding/QV3FilePlaneStore.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "pyrion/lock/NVLock.h"
#include "pyrion/container/PyrionStatus.h"
#include "pyrion/coding/QV3Subblock.h"

namespace Norvane {

namespace {

// (plane, bit plane) of a registered point at or before the key's.
bool atOrBefore(std::uint16_t plane, std::uint8_t bitplane, const QV3RecordKey& key)
{
    // Planes compare first and bit planes only within one plane: plane 1, bit plane 7 comes before
    // plane 2, bit plane 0. A key left at its all-ones defaults therefore accepts every registered
    // point.
    return plane < key.plane || (plane == key.plane && bitplane <= key.bitplane);
}

std::uint64_t bandSubblocks(const QV3ImageInfo& info, std::uint32_t band)
{
    // Widened before multiplying: 65536 rows of 65536 columns would wrap to 0 in 32 bits and make
    // every subblock look invalid.
    return std::uint64_t{info.band(band).subblockRows} * info.band(band).subblockColumns;
}

} // namespace

bool QV3MSPTable::reserve(std::uint64_t bytes)
{
    // Comparing with what is left avoids the wrap that m_used + bytes could have. This relies on
    // m_used not exceeding m_limit, so set the limit before anything is counted, as load does.
    if (bytes > m_limit - m_used) {
        return false;
    }
    m_used += bytes;
    return true;
}

QV3FullMSPTable* QV3FullMSPTable::create(const QV3ImageInfo& info)
{
    auto* table = new (std::nothrow) QV3FullMSPTable(info);
    if (table == nullptr) {
        return nullptr;
    }
    // The table is still a bare pointer here, so a failed resize has to delete it before returning
    // null. On success the caller owns it.
    try {
        table->m_bands.resize(info.bandCount);
    } catch (const std::bad_alloc&) {
        delete table;
        return nullptr;
    }
    return table;
}

NVStatus QV3FullMSPTable::addRecordPosition(const QV3RecordKey& key, std::int64_t headerPosition,
                                            std::int64_t bytePosition)
{
    auto& entries = m_bands[key.band];
    // The first point registered for a subblock stays; later ones are dropped without an error.
    // The band is used as an index unchecked, because the store has already validated it.
    if (entries.find(key.subblockNumber) != entries.end()) {
        return NV_SUCCESS;
    }
    // A map node and its share of the bucket array, counted generously.
    constexpr std::uint64_t kEntryCost = 64;
    // Running into the limit is reported as a corrupt file, not as lack of memory. With the
    // store's limit, the fixed 1 MiB alone pays for 16384 entries of 64 bytes, and each byte of
    // plane data pays for one more.
    if (!reserve(kEntryCost)) {
        return PYRION_CORRUPT_FILE;
    }
    try {
        entries.emplace(key.subblockNumber, Entry{headerPosition, bytePosition, key.plane, key.bitplane});
    } catch (const std::bad_alloc&) {
        return PYRION_OUT_OF_MEMORY;
    }
    ++m_entries;
    return NV_SUCCESS;
}

const QV3FullMSPTable::Entry* QV3FullMSPTable::entry(std::uint32_t band, std::uint32_t subblock) const
{
    if (band >= m_bands.size()) {
        return nullptr;
    }
    const auto found = m_bands[band].find(subblock);
    return found != m_bands[band].end() ? &found->second : nullptr;
}

NVStatus QV3FullMSPTable::findRecordPosition(const QV3RecordKey& key, QV3FilePlaneReader& /*reader*/, bool& found,
                                             QV3RecordKey& foundKey, std::int64_t& bytePosition,
                                             std::int64_t& headerPosition)
{
    found = false;
    const Entry* e = entry(key.band, key.subblockNumber);
    // A subblock without an entry is not an error: the status is success and found stays false.
    if (e == nullptr || !atOrBefore(e->plane, e->bitplane, key)) {
        return NV_SUCCESS;
    }
    found = true;
    foundKey = key;
    // The plane and bit plane come from the entry, not from the request, because the reader must
    // know which record the positions belong to.
    foundKey.plane = e->plane;
    foundKey.bitplane = e->bitplane;
    bytePosition = e->bytePosition;
    headerPosition = e->headerPosition;
    return NV_SUCCESS;
}

bool QV3FullMSPTable::hasSubblock(std::uint32_t band, std::uint32_t subblock) const
{
    return entry(band, subblock) != nullptr;
}

bool QV3FullMSPTable::hasSubblockInRange(std::uint32_t band, std::uint32_t first, std::uint32_t last) const
{
    return countSubblocksInRange(band, first, last) != 0;
}

std::uint32_t QV3FullMSPTable::countSubblocksInRange(std::uint32_t band, std::uint32_t first,
                                                     std::uint32_t last) const
{
    std::uint32_t count = 0;
    if (band >= m_bands.size() || first > last || m_bands[band].empty()) {
        return 0;
    }
    // The subtraction cannot wrap: a band with entries has at least one valid subblock. Clamping
    // last bounds the loop, and a first beyond the band gives 0. The 64-bit counter keeps s <= end
    // from holding forever at the top of the 32-bit range.
    const std::uint64_t end = std::min<std::uint64_t>(last, bandSubblocks(m_info, band) - 1);
    for (std::uint64_t s = first; s <= end; ++s) {
        count += entry(band, static_cast<std::uint32_t>(s)) != nullptr ? 1 : 0;
    }
    return count;
}

QV3PartialMSPTable* QV3PartialMSPTable::create(const QV3ImageInfo& info)
{
    auto* table = new (std::nothrow) QV3PartialMSPTable(info);
    if (table == nullptr) {
        return nullptr;
    }
    try {
        table->m_rows.resize(info.bandCount);
    } catch (const std::bad_alloc&) {
        delete table;
        return nullptr;
    }
    return table;
}

NVStatus QV3PartialMSPTable::addRecordPosition(const QV3RecordKey& key, std::int64_t headerPosition,
                                               std::int64_t bytePosition)
{
    std::uint32_t rowIndex = 0;
    std::uint32_t column = 0;
    m_info.subblockPosition(key.band, key.subblockNumber, rowIndex, column);
    try {
        auto& rows = m_rows[key.band];
        if (rows.empty()) {
            // The band's row slots are counted and allocated only at its first record, so bands
            // without records cost nothing here.
            if (!reserve(std::uint64_t{m_info.band(key.band).subblockRows} * sizeof(std::unique_ptr<Row>))) {
                return PYRION_CORRUPT_FILE;
            }
            rows.resize(m_info.band(key.band).subblockRows);
        }
        auto& r = rows[rowIndex];
        // Only the first subblock registered in a row stores its positions. Those that follow add
        // just their bit below and are later reached by walking from this point.
        if (!r) {
            if (!reserve(sizeof(Row) + (std::uint64_t{m_info.band(key.band).subblockColumns} + 7) / 8)) {
                return PYRION_CORRUPT_FILE;
            }
            r = std::make_unique<Row>();
            *r = Row{bytePosition, headerPosition, column, key.plane, key.bitplane,
                     std::vector<std::uint8_t>((m_info.band(key.band).subblockColumns + 7) / 8, 0)};
        }
        // One bit per column, lowest bit first: column 10 sets bit 2 of byte 1, mask 0x04.
        r->bits[column / 8] |= static_cast<std::uint8_t>(1u << (column % 8));
    } catch (const std::bad_alloc&) {
        return PYRION_OUT_OF_MEMORY;
    }
    return NV_SUCCESS;
}

const QV3PartialMSPTable::Row* QV3PartialMSPTable::row(std::uint32_t band, std::uint32_t rowIndex) const
{
    // A band that has had no record has an empty slot list, so the size test covers it too. A row
    // without records in a used band yields null from its empty pointer.
    if (band >= m_rows.size() || rowIndex >= m_rows[band].size()) {
        return nullptr;
    }
    return m_rows[band][rowIndex].get();
}

NVStatus QV3PartialMSPTable::findRecordPosition(const QV3RecordKey& key, QV3FilePlaneReader& reader, bool& found,
                                                QV3RecordKey& foundKey, std::int64_t& bytePosition,
                                                std::int64_t& headerPosition)
{
    found = false;
    // The cache belongs to the reader, not the table, so clients sharing one store each keep their
    // own walk point. It is created at the first lookup and the reader then owns it.
    QV3LocationCache* cache = reader.getLocationCache();
    if (cache == nullptr) {
        cache = new (std::nothrow) QV3LocationCache;
        if (cache == nullptr) {
            return PYRION_OUT_OF_MEMORY;
        }
        reader.setLocationCache(cache);
    }
    std::uint32_t rowIndex = 0;
    std::uint32_t column = 0;
    m_info.subblockPosition(key.band, key.subblockNumber, rowIndex, column);
    const Row* r = row(key.band, rowIndex);
    // The bit settles whether the subblock has records at all, which spares a walk for empty ones.
    if (r == nullptr || (r->bits[column / 8] & (1u << (column % 8))) == 0) {
        return NV_SUCCESS;
    }
    found = true;
    // The default start is the row's registered point, described by the key of the subblock it
    // belongs to, since the walk needs to know where it stands.
    foundKey.band = key.band;
    foundKey.subblockNumber = m_info.subblockIndex(key.band, rowIndex, r->column);
    foundKey.plane = r->plane;
    foundKey.bitplane = r->bitplane;
    bytePosition = r->bytePosition;
    headerPosition = r->headerPosition;
    // The cached point serves only in the same band and row, and only if it is not past the wanted
    // column, as the walk goes forward. With the row's point at column 2 and the cache at 5, a
    // request for 7 starts at 5 and one for 4 starts at 2.
    if (cache->valid && cache->key.band == key.band && cache->row == rowIndex && column >= cache->column) {
        foundKey = cache->key;
        bytePosition = cache->bytePosition;
        headerPosition = cache->headerPosition;
    }
    // No walk is needed when the start is already the wanted subblock, and the cache keeps its
    // point.
    if (foundKey.subblockNumber == key.subblockNumber) {
        return NV_SUCCESS;
    }
    QV3RecordKey located;
    std::int64_t locatedHeader = 0;
    std::int64_t locatedBytes = 0;
    const NVStatus status = reader.locate(foundKey, headerPosition, bytePosition, key.subblockNumber, located,
                                          locatedHeader, locatedBytes);
    if (status != NV_SUCCESS) {
        found = false;
        return status;
    }
    // Success with both positions zero means the walk found nothing. The cache then keeps its
    // earlier point.
    if (locatedHeader == 0 && locatedBytes == 0) {
        found = false;
        return NV_SUCCESS;
    }
    // The point is cached before it is compared with the request, so a walk that ended on another
    // subblock can still shorten the next lookup.
    cache->valid = true;
    cache->key = located;
    m_info.subblockPosition(located.band, located.subblockNumber, cache->row, cache->column);
    cache->headerPosition = locatedHeader;
    cache->bytePosition = locatedBytes;
    if (located.subblockNumber == key.subblockNumber && atOrBefore(located.plane, located.bitplane, key)) {
        foundKey = located;
        headerPosition = locatedHeader;
        bytePosition = locatedBytes;
    } else {
        found = false;
    }
    return NV_SUCCESS;
}

bool QV3PartialMSPTable::hasSubblock(std::uint32_t band, std::uint32_t subblock) const
{
    // Queries come from the client without the store's validation, so the range is checked here
    // before the number is turned into a row and a bit index.
    if (band >= m_rows.size() || subblock >= bandSubblocks(m_info, band)) {
        return false;
    }
    std::uint32_t rowIndex = 0;
    std::uint32_t column = 0;
    m_info.subblockPosition(band, subblock, rowIndex, column);
    const Row* r = row(band, rowIndex);
    return r != nullptr && (r->bits[column / 8] & (1u << (column % 8))) != 0;
}

bool QV3PartialMSPTable::hasSubblockInRange(std::uint32_t band, std::uint32_t first, std::uint32_t last) const
{
    return countSubblocksInRange(band, first, last) != 0;
}

std::uint32_t QV3PartialMSPTable::countSubblocksInRange(std::uint32_t band, std::uint32_t first,
                                                        std::uint32_t last) const
{
    if (first > last || band >= m_rows.size() || first >= bandSubblocks(m_info, band)) {
        return 0;
    }
    std::uint32_t rowIndex = 0;
    std::uint32_t firstColumn = 0;
    std::uint32_t lastRow = 0;
    std::uint32_t lastColumn = 0;
    m_info.subblockPosition(band, first, rowIndex, firstColumn);
    m_info.subblockPosition(band, last, lastRow, lastColumn);
    // Callers pass subblocks of one row.
    if (lastRow != rowIndex) {
        // The count is cut at the end of first's row: with 10 columns, first in column 7 and last
        // in a later row, columns 7, 8 and 9 are counted. The full table counts on across row
        // ends.
        lastColumn = m_info.band(band).subblockColumns - 1;
    }
    const Row* r = row(band, rowIndex);
    if (r == nullptr) {
        return 0;
    }
    std::uint32_t count = 0;
    for (std::uint32_t c = firstColumn; c <= lastColumn; ++c) {
        count += (r->bits[c / 8] >> (c % 8)) & 1;
    }
    return count;
}

std::uint64_t QV3FilePlaneStore::estimateMemory(const QV3ImageInfo& info, std::uint64_t recordCount)
{
    const std::uint64_t cells = std::uint64_t{info.bitPlanes} * info.planeCount * info.subblockTotal;
    const double planes = info.planeCount != 0 ? info.planeCount : 1.0;
    // For 8 bit planes, 3 planes, 1000 subblocks and 30000 records: 8 * 24000 + 3.4 * 30000 / 3 =
    // 226000, and the fixed part makes it 237814. A plane count of zero divides by 1 instead.
    const double estimate = 8.0 * static_cast<double>(cells) + 3.4 * static_cast<double>(recordCount) / planes;
    // Far beyond any memory: saturate rather than convert out of range.
    if (!(estimate < 1.8e19)) {
        return UINT64_MAX;
    }
    return static_cast<std::uint64_t>(estimate) + 11814;
}

std::int32_t QV3FilePlaneStore::resolveMemoryModel(std::int32_t model, std::uint64_t estimate, std::uint8_t order,
                                                   std::uint8_t layout, std::uint8_t versionMajor)
{
    // Only the beginning of the value is compared, so longer words starting with these names match
    // too. Any other value leaves the given model unchanged.
    if (const char* value = std::getenv("NV_QV3_MEMORY_MODEL")) {
        if (std::strncmp(value, "partial", 6) == 0) {
            model = kPartial;
        } else if (std::strncmp(value, "full", 4) == 0) {
            model = kFull;
        } else if (std::strncmp(value, "default", 7) == 0) {
            model = 4;
        }
    }
    if (model == 4) {
        // 0x10000000 is 256 MiB; an estimate of exactly that much already selects partial.
        model = estimate < 0x10000000u ? kFull : kPartial;
    }
    // This comes last so that it also overrules the environment variable: partial lookups depend
    // on locate, which only the data-first layout supports. An unknown model passes through
    // unchanged and is refused by load.
    if (model == kPartial && !(order == 1 && layout == 2 && versionMajor == 0)) {
        model = kFull;
    }
    return model;
}

std::uint64_t QV3FilePlaneStore::tableMemoryLimit(std::uint64_t planeDataLength)
{
    constexpr std::uint64_t kPerByte = 64;
    constexpr std::uint64_t kAllowance = std::uint64_t{1} << 20;
    // Tested by division so that the product below cannot overflow. For example, 1000000 bytes of
    // plane data allow 64000000 + 1048576 = 65048576 bytes of table.
    if (planeDataLength > (UINT64_MAX - kAllowance) / kPerByte) {
        return UINT64_MAX;
    }
    return planeDataLength * kPerByte + kAllowance;
}

bool QV3FilePlaneStore::validSubblock(std::uint32_t band, std::uint32_t subblock) const
{
    return band < m_info.bandCount && subblock < bandSubblocks(m_info, band);
}

NVStatus QV3FilePlaneStore::load(QV3FilePlaneReader& reader, std::int64_t planeDataPosition)
{
    // The table must exist before the scan, which registers its points through this store.
    switch (m_model) {
    case kFull: m_table.reset(QV3FullMSPTable::create(m_info)); break;
    case kPartial: m_table.reset(QV3PartialMSPTable::create(m_info)); break;
    default: return PYRION_STATUS_INVALID;
    }
    if (!m_table) {
        return PYRION_OUT_OF_MEMORY;
    }
    m_table->setMemoryLimit(tableMemoryLimit(reader.dataLength()));
    // Forgets the last key of an earlier load; otherwise a scan starting with that same subblock
    // would have its first point skipped and missing from the new table.
    m_lastValid = false;
    NVStatus status = reader.ensureOpen();
    if (status != NV_SUCCESS) {
        return status;
    }
    status = reader.buildOffsetTable(*this, planeDataPosition);
    // Closes after a failed scan as well, and the scan's error takes precedence over the closing
    // one. After an error the table stays set with whatever was registered, so callers must heed
    // the status.
    const NVStatus closed = reader.closeIfOwned();
    return status != NV_SUCCESS ? status : closed;
}

NVStatus QV3FilePlaneStore::addRecordPosition(const QV3RecordKey& key, std::int64_t headerPosition,
                                              std::int64_t bytePosition)
{
    // The tables index by band and row without checks of their own, so positions must enter
    // through here.
    if (!validSubblock(key.band, key.subblockNumber)) {
        return PYRION_CORRUPT_FILE;
    }
    // Consecutive records of one subblock end here without a table lookup. If the subblock returns
    // after another one, the call goes through and the table keeps its first point.
    if (m_lastValid && m_last.band == key.band && m_last.subblockNumber == key.subblockNumber) {
        return NV_SUCCESS;
    }
    m_lastValid = true;
    m_last = key;
    // Out of memory here would leave subblocks silently empty: it is reported.
    return m_table->addRecordPosition(key, headerPosition, bytePosition);
}

NVStatus QV3FilePlaneStore::loadSubblock(std::uint32_t band, std::uint32_t subblock,
                                         const QV3PlaneSelection* selection, QV3FilePlaneReader& reader,
                                         bool& found, QV3Subblock& target)
{
    // Cleared before any check, so a failed or empty load never leaves the previous subblock's
    // records in a reused target.
    target.clearBitplanes();
    found = false;
    if (!validSubblock(band, subblock)) {
        return PYRION_CORRUPT_FILE;
    }
    if (!m_table) {
        return PYRION_BAD_CONTEXT;
    }
    // Plane and bit plane stay at all ones, so the subblock's registered point matches whatever
    // plane it starts with.
    QV3RecordKey key;
    key.band = static_cast<std::uint8_t>(band);
    key.subblockNumber = subblock;
    QV3RecordKey foundKey;
    std::int64_t bytePosition = 0;
    std::int64_t headerPosition = 0;
    NVStatus status = m_table->findRecordPosition(key, reader, found, foundKey, bytePosition, headerPosition);
    if (status != NV_SUCCESS || !found) {
        return status;
    }
    // The reader gets foundKey rather than key, because it has to know the plane and bit plane of
    // the item at these positions.
    return reader.readSubblock(headerPosition, bytePosition, foundKey, selection, target);
}

void QV3FilePlaneStoreClient::setPlaneSelection(std::vector<std::uint8_t> bits, std::uint32_t count)
{
    // The bits are moved into the member first because the selection keeps a raw pointer to them.
    // Changing m_selectionBits anywhere else would leave that pointer stale.
    m_selectionBits = std::move(bits);
    m_selection = QV3PlaneSelection{count, m_selectionBits.data()};
    m_hasSelection = true;
}

std::uint16_t QV3FilePlaneStoreClient::getPlaneCount() const
{
    if (!m_hasSelection) {
        return m_store.getImageInfo().planeCount;
    }
    std::uint16_t count = 0;
    for (std::uint16_t p = 0; p < m_store.getImageInfo().planeCount; ++p) {
        count += m_selection.isSelected(p) ? 1 : 0;
    }
    return count;
}

bool QV3FilePlaneStoreClient::hasSubblock(std::uint32_t band, std::uint32_t subblock) const
{
    // Before load there is no table, and these queries then answer as for an image without
    // records.
    return m_store.getTable() != nullptr && m_store.getTable()->hasSubblock(band, subblock);
}

bool QV3FilePlaneStoreClient::hasSubblockInRange(std::uint32_t band, std::uint32_t first, std::uint32_t last) const
{
    return m_store.getTable() != nullptr && m_store.getTable()->hasSubblockInRange(band, first, last);
}

std::uint32_t QV3FilePlaneStoreClient::countSubblocksInRange(std::uint32_t band, std::uint32_t first,
                                                             std::uint32_t last) const
{
    return m_store.getTable() != nullptr ? m_store.getTable()->countSubblocksInRange(band, first, last) : 0;
}

NVStatus QV3FilePlaneStoreClient::beginReads()
{
    if (!m_reader) {
        return PYRION_BAD_CONTEXT;
    }
    const NVStatus status = m_reader->ensureOpen();
    // Set only if the open succeeded, so endReads after a failed beginReads does not close
    // anything.
    m_reading = status == NV_SUCCESS;
    return status;
}

NVStatus QV3FilePlaneStoreClient::endReads()
{
    if (!m_reading) {
        return NV_SUCCESS;
    }
    // Cleared before closing, so a failed close is reported once and a second endReads is a
    // harmless success.
    m_reading = false;
    return m_reader->closeIfOwned();
}

NVStatus QV3FilePlaneStoreClient::loadSubblock(std::uint32_t band, std::uint32_t subblock, QV3Subblock& target)
{
    if (!m_reader) {
        return PYRION_BAD_CONTEXT;
    }
    bool found = false;
    // Within beginReads and endReads the stream is already open and must stay so. The found flag
    // is dropped in both paths: a subblock without records is a success with an empty target.
    if (m_reading) {
        return m_store.loadSubblock(band, subblock, m_hasSelection ? &m_selection : nullptr, *m_reader, found,
                                   target);
    }
    NVStatus status = m_reader->ensureOpen();
    if (status != NV_SUCCESS) {
        return status;
    }
    status = m_store.loadSubblock(band, subblock, m_hasSelection ? &m_selection : nullptr, *m_reader, found, target);
    // The stream is closed even when the load failed, and the load's error is the one returned.
    const NVStatus closed = m_reader->closeIfOwned();
    return status != NV_SUCCESS ? status : closed;
}

NVStatus QV3FilePlaneStoreClient::readSubblock(std::uint32_t band, std::uint32_t subblock, QV3Subblock& target,
                                               bool decipher)
{
    // Held until return, so deciphering is covered as well as reading. The stream position and the
    // reader's location cache are shared by all callers; loadSubblock itself takes no lock.
    const std::lock_guard<std::mutex> lock(m_readMutex);
    const NVStatus status = loadSubblock(band, subblock, target);
    if (status != NV_SUCCESS || !decipher || !m_store.getImageInfo().keyNumbersStored) {
        return status;
    }
    return this->decipher(band, subblock, target);
}

NVStatus QV3FilePlaneStoreClient::decipher(std::uint32_t band, std::uint32_t subblock, QV3Subblock& target)
{
    for (std::uint16_t plane = 0; plane < target.getPlaneCount(); ++plane) {
        for (int bitplane = 0; bitplane < QV3Subblock::kBitplanes; ++bitplane) {
            QV3SubblockBitplane& record = target.record(plane, bitplane);
            // Bit planes without stored bytes have nothing to decipher and are passed over, so an
            // empty subblock succeeds without using the lock.
            if (!record.hasData() || record.bytes == nullptr) {
                continue;
            }
            QV3BitplaneKey position;
            position.band = static_cast<std::uint8_t>(band);
            position.subblockNumber = subblock;
            position.plane = plane;
            position.bitplane = static_cast<std::uint8_t>(bitplane);
            const NVStatus status = NVLock::decipherSubblock(m_lock, position, record);
            // The first failure ends the loop with the later records not yet handed to the lock,
            // so the target must not be used after an error.
            if (status != NV_SUCCESS) {
                return status;
            }
        }
    }
    return NV_SUCCESS;
}

} // namespace Norvane

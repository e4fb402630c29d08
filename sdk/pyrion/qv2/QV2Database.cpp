/*
 * Parses the header of a QV2 image and the tile table of each subband, then reads band headers and
 * code-block bytes on demand from the same stream. QV2DBInfo::read has to run first: it fills the
 * header that QV2SubbandInfo draws its sizes and band count from, and works out where each subband
 * ends. A QV2TileIterator turns a rectangle into grid cells, looks up the tile in each and has the
 * subband load its bands; QV2Band::readBlock then fetches bytes through the subband's shared
 * buffer. Reads seek on one shared stream, so they must not interleave.
 */
#include "pyrion/qv2/QV2Database.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "foundation/NVIOStreamInf.h"
#include "foundation/NVUtilException.h"

namespace Norvane {

namespace {

// Each byte is widened before its shift, because a promoted int shifted by 24 could reach the sign
// bit. Bytes 00 00 01 02 give 258.
std::uint32_t be32(const std::uint8_t* p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// A partial read counts as failure, so callers never work on a half-filled buffer.
bool readExact(NVIOStreamInf& stream, void* buffer, std::uint32_t count)
{
    return stream.read(buffer, count) == count;
}

NVStatus readU32(NVIOStreamInf& stream, std::uint32_t& value)
{
    std::uint8_t b[4];
    if (!readExact(stream, b, 4)) {
        return QV2_READ_ERROR;
    }
    value = be32(b);
    return NV_SUCCESS;
}

NVStatus seekTo(NVIOStreamInf& stream, std::int64_t offset)
{
    return stream.seek(offset, NVIOStreamInf::Start) == NV_SUCCESS ? NV_SUCCESS : QV2_IO_ERROR;
}

// Finds the size by seeking to the end and puts the old position back, so a caller can go on
// reading where it was. Gives -1 when the end cannot be reached.
std::int64_t streamSize(NVIOStreamInf& stream)
{
    const std::int64_t here = stream.tell();
    if (stream.seek(0, NVIOStreamInf::End) != NV_SUCCESS) {
        return -1;
    }
    const std::int64_t size = stream.tell();
    if (here >= 0) {
        stream.seek(here, NVIOStreamInf::Start);
    }
    return size;
}

// ((x - 1) >> n) + 1, 0 for x = 0.
std::uint32_t ceilShift(std::uint32_t x, std::uint32_t n)
{
    // Divides by 2^n rounding up: x = 5, n = 1 gives (4 >> 1) + 1 = 3. Zero is split off because x
    // - 1 would wrap.
    return x == 0 ? 0 : ((x - 1) >> n) + 1;
}

// The grid cell of a coordinate among sorted boundaries b0 < ... < bn.
std::uint32_t cellOf(const std::vector<std::int64_t>& bounds, std::int64_t v)
{
    // n + 1 boundaries enclose n cells, so at least two boundaries are required. With {0, 64,
    // 100}, 64 falls in cell 1, as a boundary belongs to the cell it opens, and 200 is clamped to
    // cell 1 as well.
    const std::size_t n = bounds.size() - 1;
    if (v <= bounds.front()) {
        return 0;
    }
    if (v >= bounds.back()) {
        return static_cast<std::uint32_t>(n - 1);
    }
    const auto it = std::upper_bound(bounds.begin(), bounds.end(), v);
    return static_cast<std::uint32_t>((it - bounds.begin()) - 1);
}

} // namespace

QV2Rect QV2Rect::intersect(const QV2Rect& other) const
{
    QV2Rect r{std::max(x0, other.x0), std::max(y0, other.y0), std::min(x1, other.x1), std::min(y1, other.y1)};
    // Every empty outcome is reduced to the one default rectangle, so two empty intersections
    // compare equal.
    return r.isEmpty() || isEmpty() || other.isEmpty() ? QV2Rect{} : r;
}

// The fields are read strictly in file order and stored as they arrive, so after an error the
// header is only partly filled and must not be used.
NVStatus QV2Header::read(NVIOStreamInf& stream)
{
    std::uint8_t sig[4];
    if (!readExact(stream, sig, 4)) {
        return QV2_READ_ERROR;
    }
    if (std::memcmp(sig, "pyrn", 4) != 0) {
        return QV2_NOT_QV2;
    }
    if (!readExact(stream, version, 3)) {
        return QV2_READ_ERROR;
    }
    // Accepts major version 0 and versions 1.0 and 1.1; the third byte is kept but not tested.
    if (version[0] > 1 || (version[0] == 1 && version[1] > 1)) {
        return QV2_BAD_VERSION;
    }
    if (const NVStatus s = readU32(stream, bands)) {
        return s;
    }
    // Unsigned wrap sends 0 to a huge value, so one comparison rejects 0 and everything above 4,
    // leaving 1, 3 and 4. The limit of 4 also keeps a tile record within the 32-byte buffer of
    // readTileRecord.
    if (bands - 1 > 3 || bands == 2) {
        return QV2_CORRUPT;
    }
    if (const NVStatus s = readU32(stream, levels)) {
        return s;
    }
    if (levels > 9) {
        return QV2_CORRUPT;
    }
    // The height is read only if the width succeeded, and s carries the error of whichever read
    // failed.
    if (NVStatus s = readU32(stream, width); s || (s = readU32(stream, height))) {
        return s;
    }
    // One low-pass subband plus three per level: 9 levels, the maximum, give 28 offsets. An offset
    // of 0 marks a subband that is absent from the file.
    subbandOffsets.assign(3 * levels + 1, 0);
    for (std::uint32_t& offset : subbandOffsets) {
        if (const NVStatus s = readU32(stream, offset)) {
            return s;
        }
    }
    std::uint8_t marker[2];
    if (!readExact(stream, marker, 2)) {
        return QV2_READ_ERROR;
    }
    // Each optional block, once consumed, loads the next marker into the same two bytes. The tests
    // therefore recognise the blocks only in the order D0, D2, D3, and any of them may be missing.
    if (marker[0] == 0xFF && marker[1] == 0xD0) {
        if (const NVStatus s = readU32(stream, metadataOffset)) {
            return s;
        }
        if (!readExact(stream, marker, 2)) {
            return QV2_READ_ERROR;
        }
    }
    if (marker[0] == 0xFF && marker[1] == 0xD2) {
        for (std::int32_t& value : support) {
            std::uint32_t raw = 0;
            if (const NVStatus s = readU32(stream, raw)) {
                return s;
            }
            value = static_cast<std::int32_t>(raw);
        }
        hasSupport = true;
        if (!readExact(stream, marker, 2)) {
            return QV2_READ_ERROR;
        }
    }
    // Records the position just behind the marker. With another marker here, dataStart stays -1
    // and the read still goes on.
    if (marker[0] == 0xFF && marker[1] == 0xD3) {
        dataStart = stream.tell();
    }
    // Without a support block the support is the whole image at level offset 0. A zero width or
    // height wraps to -1 here and is refused by the check that follows.
    if (!hasSupport) {
        support[0] = 0;
        support[1] = 0;
        support[2] = static_cast<std::int32_t>(width - 1);
        support[3] = static_cast<std::int32_t>(height - 1);
        support[4] = 0;
    }
    // A support that is not a rectangle, or a level offset no shift can
    // serve, would feed every later computation nonsense.
    if (width == 0 || height == 0 || width > 0x7FFFFFFFu || height > 0x7FFFFFFFu || support[0] < 0 ||
        support[1] < 0 || support[2] < support[0] || support[3] < support[1] || support[2] == INT32_MAX ||
        support[3] == INT32_MAX || support[4] < -31 ||
        support[4] > 31) {
        // Corners equal to INT32_MAX are among the refused values because QV2Rect::width() and
        // height() add one in 32 bits.
        return QV2_CORRUPT;
    }
    return NV_SUCCESS;
}

// Parses a complete header into a temporary. An offset of 0 with NV_SUCCESS means the file has no
// metadata block, so the status is needed to tell that from a failure.
NVStatus QV2Header::readMetadataOffset(NVIOStreamInf& stream, std::uint32_t& offset)
{
    QV2Header header;
    const NVStatus status = header.read(stream);
    offset = status == NV_SUCCESS ? header.metadataOffset : 0;
    return status;
}

// Subbands are numbered from the coarsest level to the finest, three per level after the low-pass
// one. The index must not exceed 3 * levels, or the level would reach 0 and the shift by level - 1
// would wrap.
void qv2SubbandSize(std::uint32_t width, std::uint32_t height, std::uint32_t levels, std::uint32_t subband,
                    std::uint32_t& subbandWidth, std::uint32_t& subbandHeight)
{
    if (subband == 0) {
        subbandWidth = ceilShift(width, levels);
        subbandHeight = ceilShift(height, levels);
        return;
    }
    // For a 101 x 51 image with 2 levels, subband 1 lies at level 2 and subband 4 at level 1.
    const std::uint32_t level = levels - (subband - 1) / 3;
    const std::uint32_t kind = (subband - 1) % 3;
    // The size of the area that this level splits. In the 101 x 51 example it is 51 x 26 for
    // subband 1, which becomes 25 x 13: the high half rounds down and the low half takes the odd
    // sample.
    const std::uint32_t w = ceilShift(width, level - 1);
    const std::uint32_t h = ceilShift(height, level - 1);
    const bool highCols = kind != 1;
    const bool highRows = kind != 0;
    subbandWidth = highCols ? w >> 1 : (w + 1) >> 1;
    subbandHeight = highRows ? h >> 1 : (h + 1) >> 1;
}

// Lengths are not stored: a block runs to the start of the next one, the last to bandEnd. readBand
// has checked that offsets never decrease, so the difference cannot wrap, though it may be 0. The
// index itself is not checked here.
std::uint32_t QV2Band::getBlockLength(std::uint32_t j) const
{
    const std::uint32_t next = j + 1 < blockOffsets.size() ? blockOffsets[j + 1] : bandEnd;
    return next - blockOffsets[j];
}

NVStatus QV2Band::readBlock(std::uint32_t j, const std::uint8_t*& data, std::uint32_t& length) const
{
    if (j >= blockOffsets.size()) {
        return QV2_INTERNAL_ERROR;
    }
    length = getBlockLength(j);
    // Two bytes more than the reported length are fetched, so length excludes them. For the last
    // block they lie beyond bandEnd but must still exist in the stream.
    return subband->readBlockBytes(blockOffsets[j], length + 2, data);
}

// Computes the size from the database's header, which must already be parsed. No file access
// happens until read().
QV2SubbandInfo::QV2SubbandInfo(QV2DBInfo& db, std::uint32_t index, std::uint32_t offset)
    : db_(db), index_(index), offset_(offset)
{
    qv2SubbandSize(db.getWidth(), db.getHeight(), db.getNumLevels(), index, width_, height_);
}

NVStatus QV2SubbandInfo::readTileRecord(NVIOStreamInf& stream, std::uint32_t tile,
                                        std::vector<std::uint32_t>& bandOffsets, QV2Rect& rect)
{
    const std::uint32_t bands = db_.getNumBands();
    // Records have a fixed size, so any tile can be reached directly: with 3 bands a record takes
    // 28 bytes, and tile 2 starts at offset_ + 8 + 56. The product is formed in 64 bits.
    const std::int64_t at = std::int64_t(offset_) + 8 + std::int64_t(tile) * (bands + 4) * 4;
    if (const NVStatus s = seekTo(stream, at)) {
        return s;
    }
    // Holds the largest record: 4 band offsets and 4 corners of 4 bytes each.
    std::uint8_t record[32];
    if (!readExact(stream, record, (bands + 4) * 4)) {
        return QV2_READ_ERROR;
    }
    bandOffsets.resize(bands);
    for (std::uint32_t b = 0; b < bands; ++b) {
        bandOffsets[b] = be32(record + 4 * b);
    }
    const std::uint8_t* r = record + 4 * bands;
    rect = {static_cast<std::int32_t>(be32(r)), static_cast<std::int32_t>(be32(r + 4)),
            static_cast<std::int32_t>(be32(r + 8)), static_cast<std::int32_t>(be32(r + 12))};
    // Corners are inclusive and relative to the subband. A file value above INT32_MAX turns
    // negative in the cast and fails the first test.
    const auto inside = [](std::int32_t v, std::uint32_t size) { return v >= 0 && std::uint32_t(v) < size; };
    // Reversed corners would make a negative tile and a bogus block count.
    if (!inside(rect.x0, width_) || !inside(rect.x1, width_) || !inside(rect.y0, height_) ||
        !inside(rect.y1, height_) || rect.x1 < rect.x0 || rect.y1 < rect.y0) {
        return QV2_TILE_OUTSIDE_SUBBAND;
    }
    return NV_SUCCESS;
}

// Loads the tile table but no band headers; getTileBands reads those later. A subband with zero
// tiles succeeds with hasData false, and its tables stay empty.
NVStatus QV2SubbandInfo::read(NVIOStreamInf& stream, std::uint32_t subbandEnd, bool& hasData)
{
    hasData = false;
    if (const NVStatus s = seekTo(stream, offset_)) {
        return s;
    }
    std::uint8_t head[8];
    if (!readExact(stream, head, 8)) {
        return QV2_READ_ERROR;
    }
    if (head[0] != 0xFF || head[1] != 0xAC) {
        return QV2_BAD_MARKER;
    }
    ditherCol_ = head[2];
    ditherRow_ = head[3];
    numTiles_ = be32(head + 4);
    if (numTiles_ == 0) {
        return NV_SUCCESS;
    }
    // The tile count comes from the file, so the stream must be long enough to hold that many
    // records before the vectors are sized from it.
    const std::int64_t size = streamSize(stream);
    const std::uint64_t recordBytes = std::uint64_t(numTiles_) * (db_.getNumBands() + 4) * 4;
    if (size < 0 || std::uint64_t(offset_) + 8 + recordBytes > std::uint64_t(size)) {
        return QV2_READ_ERROR;
    }
    if (subbandEnd > std::uint64_t(size)) {
        return QV2_CORRUPT;
    }
    std::vector<QV2Rect> rects(numTiles_);
    // The extra slot at the end receives subbandEnd. It serves as the end of the last tile and as
    // the upper limit that readBand checks against.
    tileStarts_.assign(numTiles_ + 1, 0);
    std::vector<std::uint32_t> bandOffsets;
    for (std::uint32_t t = 0; t < numTiles_; ++t) {
        if (const NVStatus s = readTileRecord(stream, t, bandOffsets, rects[t])) {
            return s;
        }
        // The first nonzero band offset stands for the start of the tile's data. A tile without
        // any bands keeps 0, which getTileBands skips when it looks for the next start.
        for (std::uint32_t o : bandOffsets) {
            if (o != 0) {
                tileStarts_[t] = o;
                break;
            }
        }
    }
    tileStarts_[numTiles_] = subbandEnd;
    buildTileGrid(rects);
    // A non-empty cache_ is what tells getTileBands that caching is on, so it is sized only when
    // requested.
    if (db_.cacheTiles_) {
        cache_.resize(numTiles_);
    }
    hasData = true;
    return NV_SUCCESS;
}

// Needs at least one rectangle, which read() ensures by returning early for zero tiles.
void QV2SubbandInfo::buildTileGrid(const std::vector<QV2Rect>& rects)
{
    // Starting from 0 makes the grid cover the origin even if no tile touches it. As every far
    // edge is at least 1, both lists end up with the two boundaries cellOf requires.
    colBounds_ = {0};
    rowBounds_ = {0};
    bbox_ = rects.front();
    for (const QV2Rect& r : rects) {
        colBounds_.push_back(r.x0);
        // The far edge is stored as one past the inclusive corner, so adjacent tiles share a
        // boundary: columns 0..63 and 64..99 give {0, 64, 100}, hence two cells.
        colBounds_.push_back(std::int64_t(r.x1) + 1);
        rowBounds_.push_back(r.y0);
        rowBounds_.push_back(std::int64_t(r.y1) + 1);
        bbox_ = {std::min(bbox_.x0, r.x0), std::min(bbox_.y0, r.y0), std::max(bbox_.x1, r.x1),
                 std::max(bbox_.y1, r.y1)};
    }
    // Shared edges occur more than once; sorting and removing duplicates gives the strictly rising
    // order that cellOf searches.
    for (auto* bounds : {&colBounds_, &rowBounds_}) {
        std::sort(bounds->begin(), bounds->end());
        bounds->erase(std::unique(bounds->begin(), bounds->end()), bounds->end());
    }
    // One entry per occupied cell, kept sorted by column within its row: a
    // sparse grid, so that many irregular tiles cannot make it quadratic.
    grid_.assign(rowBounds_.size() - 1, {});
    // A tile is filed only under the cell of its top-left corner, so a walk over the cells meets
    // it at most once even if it spans several.
    for (std::uint32_t t = 0; t < rects.size(); ++t) {
        const std::uint32_t col = cellOf(colBounds_, rects[t].x0);
        const std::uint32_t row = cellOf(rowBounds_, rects[t].y0);
        auto& cells = grid_[row];
        cells.push_back(col);
        cells.push_back(t);
    }
    // Pairs (column, tile); a later tile in the same cell replaces an earlier one.
    for (auto& cells : grid_) {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
        for (std::size_t i = 0; i + 1 < cells.size(); i += 2) {
            pairs.emplace_back(cells[i], cells[i + 1]);
        }
        // The stable sort keeps tiles of one column in tile order, so the last of each run is the
        // latest. Pairs (2,0), (0,1), (2,5) end up as the flat list 0, 1, 2, 5.
        std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        cells.clear();
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            if (i + 1 < pairs.size() && pairs[i + 1].first == pairs[i].first) {
                continue;
            }
            cells.push_back(pairs[i].first);
            cells.push_back(pairs[i].second);
        }
    }
}

// Binary search over the row's pairs: column at index 2 * i, tile at 2 * i + 1. A cell without a
// tile is normal and gives false, with the tile argument left as it was.
bool QV2SubbandInfo::findTileAt(std::uint32_t row, std::uint32_t col, std::uint32_t& tile) const
{
    if (row >= grid_.size()) {
        return false;
    }
    const auto& cells = grid_[row];
    std::size_t lo = 0;
    std::size_t hi = cells.size() / 2;
    while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        if (cells[2 * mid] < col) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    if (lo < cells.size() / 2 && cells[2 * lo] == col) {
        tile = cells[2 * lo + 1];
        return true;
    }
    return false;
}

bool QV2SubbandInfo::findTileRange(const QV2Rect& rect, std::uint32_t& col0, std::uint32_t& col1,
                                   std::uint32_t& row0, std::uint32_t& row1) const
{
    if (numTiles_ == 0 || rect.isEmpty()) {
        return false;
    }
    // Compared as unsigned, so a negative coordinate lies beyond every tile.
    const auto u = [](std::int32_t v) { return std::int64_t(std::uint32_t(v)); };
    if (u(rect.x0) >= colBounds_.back() || u(rect.y0) >= rowBounds_.back() || u(rect.x1) < colBounds_.front() ||
        u(rect.y1) < rowBounds_.front()) {
        return false;
    }
    // cellOf clamps, so a rectangle reaching past the last tile still ends in the last cell: with
    // {0, 64, 100}, columns 70..500 give cell 1 to cell 1. The cell numbers are set only once the
    // rectangle is known to meet the grid.
    col0 = cellOf(colBounds_, u(rect.x0));
    col1 = cellOf(colBounds_, u(rect.x1));
    row0 = cellOf(rowBounds_, u(rect.y0));
    row1 = cellOf(rowBounds_, u(rect.y1));
    return col0 <= col1 && row0 <= row1;
}

// Reads the marker, 16 counts, the symbols, the step with the block size, and the block offset
// table. The number of blocks is not stored in the band, so it is derived from the tile rectangle,
// which must be the one readTileRecord validated.
NVStatus QV2SubbandInfo::readBand(NVIOStreamInf& stream, std::uint32_t offset, std::uint32_t end,
                                  const QV2Rect& rect, QV2Band& band)
{
    band.subband = this;
    band.bandEnd = end;
    // Band offsets come from the file: a band must end inside its subband,
    // which ends inside the stream, before any block is sized from it.
    if (end <= offset || end > tileStarts_[numTiles_]) {
        return QV2_CORRUPT;
    }
    if (const NVStatus s = seekTo(stream, offset)) {
        return s;
    }
    std::uint8_t marker[2];
    if (!readExact(stream, marker, 2)) {
        return QV2_READ_ERROR;
    }
    if (marker[0] != 0xFF || marker[1] != 0xAA) {
        return QV2_BAD_MARKER;
    }
    if (!readExact(stream, band.counts, 16)) {
        return QV2_READ_ERROR;
    }
    // The counts must be deciphered before they are summed, since the sum decides how many symbol
    // bytes follow. Counts and symbols are separate messages, so the two decrypt calls cannot be
    // merged.
    if (db_.cipher_) {
        db_.cipher_->decrypt(band.counts, 16);
    }
    std::uint32_t total = 0;
    for (std::uint8_t c : band.counts) {
        total += c;
    }
    // At most 255 symbols fit the 256-entry decoding tree.
    if (total > 255) {
        return QV2_DECODE_ERROR;
    }
    band.symbols.resize(total);
    if (total && !readExact(stream, band.symbols.data(), total)) {
        return QV2_READ_ERROR;
    }
    if (db_.cipher_ && total) {
        db_.cipher_->decrypt(band.symbols.data(), total);
    }
    std::uint8_t rest[12];
    if (!readExact(stream, rest, 12)) {
        return QV2_READ_ERROR;
    }
    const std::uint32_t stepBits = be32(rest);
    // Copies the bit pattern into the float; a numeric conversion would give a different value.
    std::memcpy(&band.quantStep, &stepBits, 4);
    band.blockWidth = static_cast<std::int32_t>(be32(rest + 4));
    band.blockHeight = static_cast<std::int32_t>(be32(rest + 8));
    // Must precede the divisions below, which would otherwise divide by zero or by a negative size
    // turned huge.
    if (band.blockWidth <= 0 || band.blockHeight <= 0) {
        return QV2_CORRUPT;
    }
    const std::uint32_t tw = static_cast<std::uint32_t>(rect.width());
    const std::uint32_t th = static_cast<std::uint32_t>(rect.height());
    // Rounds up so that a partial block at the edge counts: a tile 100 wide with blocks of 32
    // needs 99 / 32 + 1 = 4. The tile is at least 1 wide, so tw - 1 cannot wrap.
    band.blocksAcross = (tw - 1) / std::uint32_t(band.blockWidth) + 1;
    band.blocksDown = (th - 1) / std::uint32_t(band.blockHeight) + 1;
    const std::uint64_t n = std::uint64_t(band.blocksAcross) * band.blocksDown;
    // The 30 fixed bytes are the marker (2), the counts (16) and the step with block size (12).
    // Both block counts stay below 2^31, so the 64-bit sum with 4 * n cannot wrap.
    const std::uint64_t tableStart = std::uint64_t(offset) + 30 + total;
    // The offset table and every block must lie inside the band's bytes.
    if (tableStart + 4 * n > end) {
        return QV2_CORRUPT;
    }
    std::vector<std::uint8_t> raw(static_cast<std::size_t>(4 * n));
    if (!raw.empty() && !readExact(stream, raw.data(), static_cast<std::uint32_t>(raw.size()))) {
        return QV2_READ_ERROR;
    }
    band.blockOffsets.resize(static_cast<std::size_t>(n));
    // The first block may not start before the end of the offset table. Equal neighbours are
    // allowed and describe an empty block; a decreasing offset is refused because getBlockLength
    // subtracts neighbours.
    std::uint64_t previous = tableStart + 4 * n;
    for (std::size_t j = 0; j < n; ++j) {
        const std::uint32_t o = be32(raw.data() + 4 * j);
        if (o < previous || o >= end) {
            return QV2_CORRUPT;
        }
        band.blockOffsets[j] = o;
        previous = o;
    }
    return NV_SUCCESS;
}

// Nothing here opens the stream, so the caller must call openStream() first if QV2DBInfo::read
// closed it. On an error bands is null and nothing enters the cache, so a later call tries again.
NVStatus QV2SubbandInfo::getTileBands(std::uint32_t tile, QV2TileBands*& bands, bool& owned)
{
    bands = nullptr;
    owned = false;
    if (tile >= numTiles_) {
        return QV2_INTERNAL_ERROR;
    }
    if (!cache_.empty() && cache_[tile]) {
        bands = cache_[tile].get();
        return NV_SUCCESS;
    }
    NVIOStreamInf& stream = db_.stream_;
    std::vector<std::uint32_t> offsets;
    auto result = std::make_unique<QV2TileBands>();
    result->tile = tile;
    // The record is read again because read() kept only the tile starts, not the rectangles or the
    // single band offsets.
    if (const NVStatus s = readTileRecord(stream, tile, offsets, result->rect)) {
        return s;
    }
    // A band ends at the next band of the record, else where the next tile
    // with data starts, else at the subband's end.
    std::uint32_t tileEnd = tileStarts_[numTiles_];
    for (std::uint32_t t = tile + 1; t < numTiles_; ++t) {
        if (tileStarts_[t] != 0) {
            tileEnd = tileStarts_[t];
            break;
        }
    }
    result->bands.resize(offsets.size());
    for (std::size_t b = 0; b < offsets.size(); ++b) {
        if (offsets[b] == 0) {
            // The slot stays null, so the index in bands remains the band number.
            continue;
        }
        // With offsets {1000, 0, 1400} and tileEnd 2000, band 0 ends at 1400 and band 2 at 2000.
        std::uint32_t end = tileEnd;
        for (std::size_t next = b + 1; next < offsets.size(); ++next) {
            if (offsets[next] != 0) {
                end = offsets[next];
                break;
            }
        }
        auto band = std::make_unique<QV2Band>();
        if (const NVStatus s = readBand(stream, offsets[b], end, result->rect, *band)) {
            return s;
        }
        result->bands[b] = std::move(band);
    }
    // A cached tile belongs to this subband and lives as long as it does. Without a cache the
    // caller receives the only pointer and must delete it, as QV2TileIterator::release does.
    if (!cache_.empty()) {
        cache_[tile] = std::move(result);
        bands = cache_[tile].get();
        return NV_SUCCESS;
    }
    bands = result.release();
    owned = true;
    return NV_SUCCESS;
}

NVStatus QV2SubbandInfo::readBlockBytes(std::uint32_t offset, std::uint32_t length, const std::uint8_t*& data)
{
    // The buffer only grows, so repeated block reads rarely allocate. Growing may move it and each
    // read overwrites it, which ends the validity of any pointer handed out before.
    if (readBuffer_.size() < length) {
        readBuffer_.resize(length);
    }
    NVIOStreamInf& stream = db_.stream_;
    if (const NVStatus s = seekTo(stream, offset)) {
        return s;
    }
    if (!readExact(stream, readBuffer_.data(), length)) {
        return QV2_READ_ERROR;
    }
    data = readBuffer_.data();
    return NV_SUCCESS;
}

// Deletes the tile only if it is not held by the cache. Clearing both fields makes repeated calls
// harmless, as start(), step() and the destructor rely on.
void QV2TileIterator::release()
{
    if (owned_) {
        delete current_;
    }
    current_ = nullptr;
    owned_ = false;
}

// Already loads the first tile, so a loop looks at current() before it calls step(). NV_SUCCESS
// with a null current() means the rectangle meets no tile.
NVStatus QV2TileIterator::start(const QV2Rect& rect)
{
    release();
    std::uint32_t row0 = 0;
    done_ = !subband_.findTileRange(rect, col0_, col1_, row0, row1_);
    if (done_) {
        return NV_SUCCESS;
    }
    row_ = row0;
    col_ = col0_;
    return step();
}

// Frees the previous tile first, so an uncached pointer taken from current() is dead after this
// call. The walk is over when it returns NV_SUCCESS and current() is null.
NVStatus QV2TileIterator::step()
{
    release();
    while (!done_) {
        // The cell is copied and the cursor moved on before the lookup, so returning with a tile
        // leaves the cursor on the next cell. For columns 1..2 and rows 0..1 the order is (0,1),
        // (0,2), (1,1), (1,2) as row and column.
        const std::uint32_t row = row_;
        const std::uint32_t col = col_;
        if (col_ == col1_) {
            col_ = col0_;
            if (row_ == row1_) {
                // Set while the last cell is still to be looked up in this pass; only the next
                // pass ends the loop.
                done_ = true;
            } else {
                ++row_;
            }
        } else {
            ++col_;
        }
        std::uint32_t tile = 0;
        if (subband_.findTileAt(row, col, tile)) {
            return subband_.getTileBands(tile, current_, owned_);
        }
    }
    return NV_SUCCESS;
}

// Only stores its arguments; read() does the file access. The stream and cipher are not owned and
// must outlive this object.
QV2DBInfo::QV2DBInfo(NVIOStreamInf& stream, QV2Cipher* cipher, bool dither, bool keepStreamOpen, bool cacheTiles)
    : stream_(stream), cipher_(cipher), dither_(dither), keepStreamOpen_(keepStreamOpen), cacheTiles_(cacheTiles)
{
}

QV2DBInfo::~QV2DBInfo() = default;

NVStatus QV2DBInfo::openStream()
{
    if (!stream_.isOpen() && stream_.open() != NV_SUCCESS) {
        return QV2_IO_ERROR;
    }
    return NV_SUCCESS;
}

// With keepStreamOpen_ set this does nothing and reports success, so callers may pair it with
// openStream() unconditionally.
NVStatus QV2DBInfo::closeStream()
{
    if (!keepStreamOpen_ && stream_.isOpen() && stream_.close() != NV_SUCCESS) {
        return QV2_IO_ERROR;
    }
    return NV_SUCCESS;
}

// Once the stream is open, every outcome passes through closeStream(), and an earlier error takes
// precedence over a failed close.
NVStatus QV2DBInfo::read()
{
    if (const NVStatus s = openStream()) {
        return s;
    }
    NVStatus status = seekTo(stream_, 0);
    if (status == NV_SUCCESS) {
        status = header_.read(stream_);
    }
    if (status == NV_SUCCESS) {
        subbands_.clear();
        subbands_.resize(header_.subbandOffsets.size());
        const std::int64_t size = streamSize(stream_);
        for (std::size_t i = 0; i < subbands_.size() && status == NV_SUCCESS; ++i) {
            const std::uint32_t s = header_.subbandOffsets[i];
            if (s == 0) {
                continue;
            }
            std::int64_t end = -1;
            // A subband ends where the next one present in the file begins, so absent ones with
            // offset 0 are passed over. Offsets {100, 0, 700} end subband 0 at 700.
            for (std::size_t j = i + 1; j < subbands_.size(); ++j) {
                if (header_.subbandOffsets[j] != 0) {
                    end = header_.subbandOffsets[j];
                    break;
                }
            }
            if (end < 0) {
                // The last subband stops at the metadata, or two bytes before the end of the
                // stream. Those two bytes are also what readBlock fetches beyond the very last
                // block.
                end = header_.metadataOffset != 0 ? std::int64_t(header_.metadataOffset) : size - 2;
            }
            // An unknown stream size or one below 2 makes the end negative; an end above 32 bits
            // cannot be held in tileStarts_.
            if (end < 0 || end > 0xFFFFFFFFll) {
                status = QV2_CORRUPT;
                break;
            }
            auto info = std::make_unique<QV2SubbandInfo>(*this, static_cast<std::uint32_t>(i), s);
            bool hasData = false;
            status = info->read(stream_, static_cast<std::uint32_t>(end), hasData);
            // A subband without tiles is dropped, so getSubband returns null for it just as for an
            // absent one.
            if (status == NV_SUCCESS && hasData) {
                subbands_[i] = std::move(info);
            }
        }
    }
    const NVStatus closed = closeStream();
    return status != NV_SUCCESS ? status : closed;
}

QV2Rect QV2DBInfo::getSupport() const
{
    return {header_.support[0], header_.support[1], header_.support[2], header_.support[3]};
}

bool QV2DBInfo::getRegionAtLevel(std::int32_t level, QV2Rect& region) const
{
    if (level < -31 || level > 31) {
        return false;
    }
    // 64-bit values are needed because a 31-bit coordinate may be shifted left by up to 31.
    const std::int64_t x0 = header_.support[0], y0 = header_.support[1];
    const std::int64_t x1 = header_.support[2], y1 = header_.support[3];
    std::int64_t a0, b0, a1, b1;
    if (level >= 0) {
        // The far corner comes from the shifted extent, not from shifting the corner itself, so
        // the size does not depend on the position: x from 3 to 4 at level 2 gives 0..0, although
        // 4 >> 2 is 1.
        a0 = x0 >> level;
        b0 = y0 >> level;
        a1 = a0 + ((x1 - x0) >> level);
        b1 = b0 + ((y1 - y0) >> level);
    } else {
        const std::int32_t m = -level;
        // Negative levels enlarge, each sample becoming 2^m: at level -1, 0..99 becomes 0..199.
        // The extent is taken with + 1 and reduced by 1 again because corners are inclusive.
        a0 = x0 << m;
        b0 = y0 << m;
        a1 = a0 + ((x1 - x0 + 1) << m) - 1;
        b1 = b0 + ((y1 - y0 + 1) << m) - 1;
    }
    // The level and the offset each lie within 31 of zero, but their sum can reach 62, so it needs
    // its own range check before it is used as a shift.
    const std::int32_t e = level + getLevelOffset();
    const std::int64_t w = header_.width, h = header_.height;
    if (e < -31 || e > 31) {
        return false;
    }
    if (e < 0) {
        a1 = std::min(a1, (w << -e) - 1);
        b1 = std::min(b1, (h << -e) - 1);
    } else {
        a1 = std::min(a1, (w - 1) << e);
        b1 = std::min(b1, (h - 1) << e);
    }
    // Corners below INT32_MAX keep every width and height in 32 bits.
    const auto fits = [](std::int64_t v) { return v >= 0 && v < INT32_MAX; };
    if (!fits(a0) || !fits(b0) || !fits(a1) || !fits(b1)) {
        return false;
    }
    // The limits above may have moved the far corner before the near one, so a true result can
    // still carry an empty region; getDimsAtLevel tests for that.
    region = {std::int32_t(a0), std::int32_t(b0), std::int32_t(a1), std::int32_t(b1)};
    return true;
}

NVStatus QV2DBInfo::getDimsAtLevel(std::int32_t level, std::uint32_t& width, std::uint32_t& height) const
{
    QV2Rect r;
    if (!getRegionAtLevel(level, r) || r.isEmpty()) {
        return QV2_OUTSIDE_SUPPORT;
    }
    width = static_cast<std::uint32_t>(r.width());
    height = static_cast<std::uint32_t>(r.height());
    return NV_SUCCESS;
}

// Takes a rectangle relative to the region's corner and converts both arguments in place, so a
// second call on the same variables would shift them twice. On failure neither is changed.
NVStatus QV2DBInfo::mapSceneRegion(QV2Rect& rect, std::int32_t& level) const
{
    QV2Rect r;
    if (!getRegionAtLevel(level, r)) {
        return QV2_OUTSIDE_SUPPORT;
    }
    const std::int64_t x0 = std::int64_t(rect.x0) + r.x0, y0 = std::int64_t(rect.y0) + r.y0;
    const std::int64_t x1 = std::int64_t(rect.x1) + r.x0, y1 = std::int64_t(rect.y1) + r.y0;
    // The rectangle must lie wholly inside the region; it is not clipped. For a region of 10..99,
    // columns 0..19 become 10..29, while 0..90 is refused because it would end at 100.
    if (rect.isEmpty() || x0 < r.x0 || y0 < r.y0 || x1 > r.x1 || y1 > r.y1) {
        return QV2_OUTSIDE_SUPPORT;
    }
    rect = {std::int32_t(x0), std::int32_t(y0), std::int32_t(x1), std::int32_t(y1)};
    // Comes after getRegionAtLevel, which expects the level without the file's offset and adds it
    // itself.
    level += getLevelOffset();
    return NV_SUCCESS;
}

} // namespace Norvane

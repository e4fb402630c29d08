/*
 * Reads an index of image tiles from a file and opens the tiles it lists as image stages.
 * readIndex() checks the header and takes the chunks in a fixed order (description, directories,
 * optional overview, coordinate systems, tiles, tree) into the members. createImageStage() then
 * works per tile: it opens the file through the opener, warps it onto the mosaic's grid where
 * needed and matches its bands. The stream stays open after open() because the tree reads from it;
 * openAndClose() gives up both and keeps the records.
 */
#include "geometry/PersistentImageStageManager.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>

#include "filters/NVIAddAlphaFilter.h"
#include "filters/NVIBandSelectFilter.h"
#include "geometry/NVIDiskRStarTree.h"
#include "georef/NVIGDALWarpFilter.h"
#include "pipeline/NVIImageStage.h"
#include "foundation/NVIOStreamFunctions.h"
#include "geometry/NVIRStarTree.h"
#include "foundation/NVUtilException.h"
#include "geometry/TileIndexFormat.h"
#include "geometry/TileReprojection.h"

namespace Norvane {

namespace {

using TileIndexFormat::BodyReader;

constexpr NVStatus kUnsupportedInputFormat = 50814;

template <class T>
void releaseAndNull(T*& object)
{
    if (object)
        object->release();
    object = nullptr;
}

bool isKnownColorSpace(NVIColorSpace code)
{
    switch (getColorSpaceWithoutAlpha(code)) {
    case NVI_CS_GRAYSCALE:
    case NVI_CS_PALETTE:
    case NVI_CS_RGB:
    case NVI_CS_CMY:
    case NVI_CS_YIQ:
    case NVI_CS_RGBK:
    case NVI_CS_CMYK:
    case NVI_CS_YIQK:
    case NVI_CS_MULTISPECTRAL:
        break;
    default:
        return false;
    }
    // The upper 16 bits hold the alpha flags. Just the three patterns listed pass, so an unknown
    // flag there makes the whole code unknown.
    const NVIColorSpace alpha = code & 0xFFFF0000u;
    return alpha == 0 || alpha == NVI_CS_ALPHA || alpha == NVI_CS_PREMULTIPLIED;
}

// Band count and colour space agree: at least the colour bands the code
// names (any number for multispectral), plus one for alpha. Bands beyond
// the named ones are other bands, as images describe them (a grey image
// with two more bands, RGB with three more).
bool bandsMatchColorSpace(NVIColorSpace code, std::uint16_t bands)
{
    const std::uint16_t alpha = colorSpaceHasAlpha(code) ? 1 : 0;
    // Bits 8 to 15 of the code hold its number of colour bands, 0xFF meaning any number. With 3
    // there and alpha set, 4 is the least count that passes: 3 + 1 <= 3 fails, while 3 + 1 <= 6
    // passes with two other bands.
    const std::uint16_t named = (code >> 8) & 0xFF;
    if (bands <= alpha)
        return false;
    return named == 0xFF || named + alpha <= bands;
}

bool readTileRecord(BodyReader& body, PersistentImageStageManager::TileRecord& record)
{
    std::uint32_t directory = 0;
    std::uint32_t wkt = 0;
    // The fields are read in file order and the first one that fails ends the reading, so the
    // order of these terms is part of the format.
    if (!body.number(directory) || !body.string(record.name) || !body.float64(record.pixelArea) ||
        !body.number(record.lastWriteTime) || !body.number(wkt))
        return false;
    // Indices beyond int32 name nothing that exists; they are kept as "none".
    record.directoryIndex = directory <= 0x7FFFFFFFu ? static_cast<std::int32_t>(directory) : -1;
    record.wktIndex = wkt <= 0x7FFFFFFFu ? static_cast<std::int32_t>(wkt) : -1;
    return true;
}

// The description of the "info" chunk.
NVStatus readDescription(BodyReader& body, PersistentImageStageManager::ImageInfo& info, std::string& crsText)
{
    constexpr NVStatus bad = PersistentImageStageManager::kReadError;
    std::uint64_t flags = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t bands = 0;
    std::uint8_t dataType = 0;
    std::uint32_t colorSpace = 0;
    if (!body.number(flags) || !body.number(width) || !body.number(height) || !body.number(bands) ||
        !body.number(dataType) || !body.number(colorSpace))
        return bad;
    const bool hasBackground = flags & 1;
    const bool hasNoData = flags & 2;
    const bool hasGeo = flags & 4;
    // Bytes each band takes in the chunk: type and colour (2), minimum and maximum (16) and 8 for
    // each optional value. Three bands with a background need 3 * 26 = 78 bytes; fewer left in the
    // body is an error found before the vectors are sized.
    const std::uint32_t bandSize = 2 + 16 + (hasBackground ? 8 : 0) + (hasNoData ? 8 : 0);
    // The overall data type is only range-checked; the pixel is built from the types of the
    // individual bands.
    if (width == 0 || height == 0 || width > 0x7FFFFFFFu || height > 0x7FFFFFFFu || dataType > NVI_FLOAT64 ||
        !isKnownColorSpace(colorSpace) || !bandsMatchColorSpace(colorSpace, bands) ||
        static_cast<std::int64_t>(bands) * bandSize > body.remaining())
        return bad;
    std::vector<NVISample> samples;
    std::vector<double> minimum(bands);
    std::vector<double> maximum(bands);
    std::vector<double> background(bands);
    std::vector<double> noData(bands);
    for (std::uint16_t b = 0; b < bands; ++b) {
        std::uint8_t type = 0;
        std::uint8_t color = 0;
        if (!body.number(type) || !body.number(color) || !body.float64(minimum[b]) || !body.float64(maximum[b]) ||
            (hasBackground && !body.float64(background[b])) || (hasNoData && !body.float64(noData[b])))
            return bad;
        if (type < NVI_UINT8 || type > NVI_FLOAT64 || color < 1 || color > NVI_COLOR_PREMULTIPLIED_ALPHA)
            return bad;
        samples.emplace_back(b, color, type);
    }
    const NVIPixel props(samples.data(), bands, colorSpace);
    // Values that do not fit their band's type make the description unusable.
    auto withValues = [&](const std::vector<double>& values, NVIPixel& pixel) {
        for (std::uint16_t b = 0; b < bands; ++b)
            if (pixel.getSample(b).setValueFromDouble(values[b]) != NV_SUCCESS)
                return false;
        return true;
    };
    NVIPixel low(props);
    NVIPixel high(props);
    NVStatus s = info.setDimensions(width, height);
    if (!s)
        s = info.setPixelProps(props);
    if (s)
        return s;
    if (!withValues(minimum, low) || !withValues(maximum, high))
        return bad;
    if ((s = info.setDynamicRange(low, high)))
        return s;
    if (hasBackground) {
        NVIPixel pixel(props);
        if (!withValues(background, pixel))
            return bad;
        if ((s = info.setBackgroundPixel(&pixel)))
            return s;
    }
    if (hasNoData) {
        NVIPixel pixel(props);
        if (!withValues(noData, pixel))
            return bad;
        if ((s = info.setNoDataPixel(&pixel)))
            return s;
    }
    if (hasGeo) {
        double v[6];
        std::string wkt;
        for (double& value : v)
            if (!body.float64(value))
                return bad;
        if (!body.string(wkt))
            return bad;
        // The finite test comes first because NaN would get past the comparison with zero below.
        for (double value : v)
            if (!std::isfinite(value))
                return bad;
        // The mosaic divides by both resolutions.
        if (v[2] == 0.0 || v[3] == 0.0)
            return bad;
        NVIGeoCoord geo(v[0], v[1], v[2], v[3], v[4], v[5], wkt.empty() ? nullptr : wkt.c_str());
        if ((s = info.setGeoCoord(geo)))
            return s;
    } else if ((s = info.useImplicitGeoCoord())) {
        return s;
    }
    return body.string(crsText) ? NV_SUCCESS : bad;
}

} // namespace

// ImageInfo

PersistentImageStageManager::ImageInfo* PersistentImageStageManager::ImageInfo::create()
{
    return new (std::nothrow) ImageInfo();
}

NVStatus PersistentImageStageManager::ImageInfo::getDimsAtMag(double magnification, std::uint32_t& width,
                                                              std::uint32_t& height) const
{
    return computeDimsAtMagnification(getWidth(), getHeight(), magnification, width, height);
}

// The level at which the longer side is down to about 64 pixels. For 8192 x 4096 it is min(64 /
// 8192, 64 / 4096) = 1/128, giving 64 x 32. For 32 x 32 the quotient is 2 and the cap brings it to
// 1.0. Sizes of 0 count as 1 to avoid a division by zero.
double PersistentImageStageManager::ImageInfo::getMinMagnification() const
{
    const double w = std::max<std::uint32_t>(getWidth(), 1);
    const double h = std::max<std::uint32_t>(getHeight(), 1);
    // A mosaic smaller than 64 pixels would otherwise get a minimum above its
    // maximum of 1.0 and could not be read at all.
    return std::min(1.0, snapMagnificationToLevel(std::min(64.0 / w, 64.0 / h), kLevelSnapBias));
}

// SimpleFileOpener

PersistentImageStageManager::SimpleFileOpener* PersistentImageStageManager::SimpleFileOpener::create()
{
    return new (std::nothrow) SimpleFileOpener();
}

namespace {
// Shared by all openers in the process; atomic, so it may be set while another thread is opening
// files.
std::atomic<PersistentImageStageManager::SimpleFileOpener::PyrionOpener> pyrionOpener{nullptr};
} // namespace

void PersistentImageStageManager::SimpleFileOpener::setPyrionOpener(PyrionOpener opener)
{
    pyrionOpener.store(opener);
}

NVStatus PersistentImageStageManager::SimpleFileOpener::open(const NVFileSpec& file, NVFileType type,
                                                              NVIImageStage*& stage)
{
    stage = nullptr;
    // Loaded once, so that the null test and the call see the same function even if it is replaced
    // in between.
    const PyrionOpener opener = pyrionOpener.load();
    if (type != NVFileType::PYRION || !opener) {
        return kUnsupportedInputFormat;
    }
    const NVStatus status = opener(file, stage);
    if (status == NV_SUCCESS && !stage) {
        return NV_FAILURE;
    }
    return status;
}

// PersistentImageStageManager

PersistentImageStageManager* PersistentImageStageManager::create()
{
    return new (std::nothrow) PersistentImageStageManager();
}

PersistentImageStageManager::~PersistentImageStageManager()
{
    clearIndex();
}

// readIndex() calls this first, so that records of an earlier index do not mix with new ones.
void PersistentImageStageManager::clearIndex()
{
    // The tree reads from the stream, so it goes first.
    releaseAndNull(tree_);
    releaseAndNull(description_);
    releaseAndNull(opener_);
    if (stream_) {
        stream_->close();
        stream_.reset();
    }
    crsText_.clear();
    overview_.reset();
    wkts_.clear();
    directories_.clear();
    tiles_.clear();
    setNumImages(0);
}

NVStatus PersistentImageStageManager::open(const NVFileSpec& indexFile, FileOpener* opener)
{
    NVIOFileStream* file = openFileStream(indexFile, "rb");
    // Without a file the method returns before readIndex(), so an index loaded earlier stays
    // loaded.
    if (!file)
        return NV_FAILURE;
    return readIndex(file, indexFile.getParent(), opener);
}

// The file is closed whatever the result, and the tree goes with it since it cannot read without
// the stream. Tiles can still be opened by index, because that uses the records, description and
// opener alone.
NVStatus PersistentImageStageManager::openAndClose(const NVFileSpec& indexFile, FileOpener* opener)
{
    const NVStatus status = open(indexFile, opener);
    if (stream_) {
        releaseAndNull(tree_);
        stream_->close();
        stream_.reset();
    }
    return status;
}

NVStatus PersistentImageStageManager::loadTree(NVIOStreamInf& stream, std::uint64_t size)
{
    NVIDiskRStarTree* tree = NVIDiskRStarTree::create();
    if (!tree)
        return NV_OUT_OF_MEMORY;
    const NVStatus status = tree->load(stream, size);
    if (status != NV_SUCCESS) {
        tree->release();
        return status;
    }
    releaseAndNull(tree_);
    tree_ = tree;
    return NV_SUCCESS;
}

NVStatus PersistentImageStageManager::readIndex(NVIOStreamInf* stream, const NVFileSpec& directory,
                                                FileOpener* opener)
{
    clearIndex();
    if (!stream)
        return NV_NULL_POINTER;
    // Ownership passes here, so on each later return, failures included, the stream belongs to the
    // manager and is closed by clearIndex().
    stream_.reset(stream);
    indexDirectory_ = directory;
    if (opener) {
        opener->retain();
        opener_ = opener;
    }
    try {
        const std::int64_t size = getStreamSize(*stream);
        if (size < 0 || stream->seek(0, NVIOStreamInf::Start) != NV_SUCCESS)
            return kReadError;
        {
            // The file starts with 4 bytes of tag and 4 of version, hence the first chunk at
            // offset 8. A file too short for them is a read error, other contents a version error.
            BodyReader head(*stream, 0, size);
            char tag[4];
            std::uint32_t version = 0;
            if (!head.bytes(tag, 4))
                return kReadError;
            if (std::string(tag, 4) != "rrtr")
                return kBadVersion;
            if (!head.number(version))
                return kReadError;
            if (version != kVersion)
                return kBadVersion;
        }

        // Each chunk: its tag must be the expected one, and its body must lie
        // inside the file.
        std::int64_t next = 8;
        std::int64_t bodyStart = 0;
        std::int64_t bodyEnd = 0;
        // Moves to the chunk at next: 4 bytes of tag, 4 of body size, then the body. A body of 100
        // bytes in the chunk at 8 spans 16 to 116, and next becomes 116. Another tag where the
        // chunk is optional succeeds with found false and leaves next alone, so the following call
        // reads the same header again. Unread bytes at the end of a body are skipped, since each
        // call seeks to next.
        auto chunk = [&](const char* expected, bool optional, bool& found) {
            found = false;
            char tag[4];
            std::uint32_t bodySize = 0;
            BodyReader header(*stream, next, size);
            if (stream->seek(next, NVIOStreamInf::Start) != NV_SUCCESS || !header.bytes(tag, 4))
                return false;
            if (std::string(tag, 4) != expected)
                return optional;
            // Added in 64 bits, so a body size near 4 GiB cannot wrap around and pass the test.
            if (!header.number(bodySize) || next + 8 + static_cast<std::int64_t>(bodySize) > size)
                return false;
            found = true;
            bodyStart = next + 8;
            bodyEnd = bodyStart + bodySize;
            next = bodyEnd;
            return true;
        };
        bool found = false;

        ImageInfo* info = ImageInfo::create();
        if (!info)
            return NV_OUT_OF_MEMORY;
        description_ = info;
        if (!chunk("info", false, found) || !found)
            return kReadError;
        {
            BodyReader body(*stream, bodyStart, bodyEnd);
            if (const NVStatus s = readDescription(body, *info, crsText_))
                return s;
        }

        if (!chunk("dirr", false, found) || !found)
            return kReadError;
        {
            BodyReader body(*stream, bodyStart, bodyEnd);
            std::uint32_t count = 0;
            if (!body.count(count, 2))
                return kReadError;
            directories_.reserve(count);
            for (std::uint32_t i = 0; i < count; ++i) {
                std::string path;
                if (!body.string(path))
                    return kReadError;
                // Stored with '/', which is also this platform's separator.
                directories_.emplace_back(path.c_str(), NVFileSpec::kUTF8);
            }
        }

        // A missing overview is no error: chunk() succeeds and found tells. The record is stored
        // once it has been read in full.
        if (!chunk("over", true, found))
            return kReadError;
        if (found) {
            BodyReader body(*stream, bodyStart, bodyEnd);
            auto record = std::make_unique<TileRecord>();
            if (!readTileRecord(body, *record))
                return kReadError;
            overview_ = std::move(record);
        }

        if (!chunk("wkts", false, found) || !found)
            return kReadError;
        {
            BodyReader body(*stream, bodyStart, bodyEnd);
            std::uint32_t count = 0;
            if (!body.count(count, 2))
                return kReadError;
            wkts_.reserve(count);
            for (std::uint32_t i = 0; i < count; ++i) {
                std::string text;
                if (!body.string(text))
                    return kReadError;
                wkts_.push_back(std::move(text));
            }
        }

        if (!chunk("path", false, found) || !found)
            return kReadError;
        {
            BodyReader body(*stream, bodyStart, bodyEnd);
            std::uint32_t count = 0;
            if (!body.count(count, TileIndexFormat::kMinTileRecordSize))
                return kReadError;
            // A record's place in this chunk is the index by which createImageStage() and
            // getTileRecord() find it.
            tiles_.resize(count);
            for (TileRecord& record : tiles_)
                if (!readTileRecord(body, record))
                    return kReadError;
        }

        if (!chunk("tree", false, found) || !found)
            return kReadError;
        // The tree loads from the stream itself and is told only its size, so the stream must
        // stand at the start of the body.
        if (stream->seek(bodyStart, NVIOStreamInf::Start) != NV_SUCCESS)
            return kReadError;
        if (const NVStatus s = loadTree(*stream, static_cast<std::uint64_t>(bodyEnd - bodyStart)))
            return s;
    } catch (const std::bad_alloc&) {
        return NV_OUT_OF_MEMORY;
    } catch (const NVUtilException& e) {
        // An exception that carries success is reported as out of memory, so a read that was cut
        // short is not taken for a complete one.
        return e.status != NV_SUCCESS ? e.status : NV_OUT_OF_MEMORY;
    }
    // Set last: clearIndex() left the count at 0, so after a failed read no images are reported.
    setNumImages(static_cast<std::uint32_t>(tiles_.size()));
    return NV_SUCCESS;
}

// An estimate made of fixed amounts per object and the lengths of the texts; a tile with a 20-byte
// name counts 32 + 20 = 52. The tree is not included.
std::uint64_t PersistentImageStageManager::getMemoryUsage() const
{
    std::uint64_t bytes = 232;
    if (description_)
        bytes += 88;
    if (overview_)
        bytes += 88;
    bytes += crsText_.size();
    for (const TileRecord& tile : tiles_)
        bytes += 32 + tile.name.size();
    for (const NVFileSpec& dir : directories_)
        bytes += 24 + (dir.getUTF8String() ? std::strlen(dir.getUTF8String()) : 0);
    for (const std::string& wkt : wkts_)
        bytes += 32 + wkt.size();
    return bytes;
}

// An absolute name is used as it is; a relative one is put under its directory and, if still
// relative, under the index file's own. Name a.img with directoryIndex 2, a second directory tiles
// and an index in /data give /data/tiles/a.img. directoryIndex counts from 1; 0, -1 or a number
// past the list skips the middle step.
NVFileSpec PersistentImageStageManager::getTilePath(const TileRecord& record) const
{
    if (record.name.empty())
        return NVFileSpec();
    NVFileSpec path(record.name.c_str(), NVFileSpec::kUTF8);
    const auto k = record.directoryIndex;
    if (!path.isAbsolute() && k >= 1 && static_cast<std::size_t>(k) <= directories_.size())
        path = NVFileSpec(directories_[static_cast<std::size_t>(k) - 1], path);
    if (!path.isAbsolute() && !indexDirectory_.isEmpty())
        path = NVFileSpec(indexDirectory_, path);
    return path;
}

// Index 0 is the index's own coordinate system and -1 stands for none, so neither asks for a warp;
// a tile that is not north up does, whatever its index.
bool PersistentImageStageManager::needsReprojection(const TileRecord& record, const NVIGeoCoord& geoCoord)
{
    return record.wktIndex > 0 || geoCoord.isNonNorthUp();
}

// Null past the end. The pointer goes into the vector and is valid until the index is cleared or
// read again.
const PersistentImageStageManager::TileRecord* PersistentImageStageManager::getTileRecord(std::uint32_t index) const
{
    return index < tiles_.size() ? &tiles_[index] : nullptr;
}

// Counts from 0, unlike TileRecord::directoryIndex: a record's directory k is found here as k - 1.
const NVFileSpec* PersistentImageStageManager::getDirectory(std::uint32_t index) const
{
    return index < directories_.size() ? &directories_[index] : nullptr;
}

const char* PersistentImageStageManager::getWKT(std::uint32_t index) const
{
    return index < wkts_.size() ? wkts_[index].c_str() : nullptr;
}

NVStatus PersistentImageStageManager::createImage(std::uint32_t, NVIImageStage*& stage)
{
    stage = nullptr;
    return NV_BAD_CONTEXT;
}

NVStatus PersistentImageStageManager::openTile(const TileRecord& record, NVIImageStage*& stage) const
{
    stage = nullptr;
    if (!opener_)
        return NV_NULL_POINTER;
    const NVFileSpec path = getTilePath(record);
    NVFileStat info;
    if (const NVStatus s = path.stat(info))
        return s;
    NVIImageStage* opened = nullptr;
    const NVStatus s = opener_->open(path, getFileTypeFromSpec(path), opened);
    if (s) {
        // An opener may fail after it has set the stage, so that reference is given back.
        releaseAndNull(opened);
        return s;
    }
    // The mosaic relies on a stage for every member it asks for.
    if (!opened)
        return NV_FAILURE;
    stage = opened;
    return NV_SUCCESS;
}

// head is replaced step by step, and at each return it holds one reference that the caller must
// release, also when the warp fails with the alpha filter already in place.
NVStatus PersistentImageStageManager::reprojectTile(const TileRecord& record, NVIImageStage*& head) const
{
    const char* indexWKT = wkts_.empty() || wkts_[0].empty() ? nullptr : wkts_[0].c_str();
    const NVIGeoCoord source = TileReprojection::sourcePlacement(head->getGeoCoord(), indexWKT);
    // The target grid keeps the tile's detail: the mosaic's pixels scaled by
    // the power of two nearest the ratio of the two pixel sizes (the square
    // root of the ratio of the stored pixel areas). Its pixels sit on the
    // mosaic's own lattice, so a tile that needs only turning or flipping
    // lands on the mosaic's pixels exactly.
    const NVIGeoCoord& mosaic = description_->getGeoCoord();
    // The pixel area from the determinant, which also holds for a rotated mosaic. With resolutions
    // 2 and -2 it is 4; a tile with pixel area 1 has ratio 0.25, square root 0.5 and so f = 0.5,
    // and the target gets resolutions 1 and -1.
    const double mosaicArea = std::fabs(mosaic.getXRes() * mosaic.getYRes() - mosaic.getXRot() * mosaic.getYRot());
    const double ratio = record.pixelArea / mosaicArea;
    // Written as a negation so that NaN fails too; a mosaic area of 0 gives infinity or NaN.
    if (!(ratio > 0.0) || !std::isfinite(ratio))
        return kReadError;
    const double f = snapMagnificationToLevel(std::sqrt(ratio), kLevelSnapBias);
    NVIRStarTree::Box box;
    double area = 0.0;
    NVStatus s = TileReprojection::boxInIndex(head->getWidth(), head->getHeight(), source, indexWKT, box, area);
    NVIGeoCoord target;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    if (!s)
        s = TileReprojection::gridOnLattice(box, mosaic, mosaic.getXRes() * f, mosaic.getYRes() * f, indexWKT,
                                            target, width, height);
    if (s)
        return s;
    // An alpha band (transparent where the tile has no data) that the warp
    // carries along, so that what the reprojected tile does not cover stays
    // transparent and the tiles below show through.
    if (!head->getPixelProps().hasAlpha()) {
        NVIAddAlphaFilter* alpha = NVIAddAlphaFilter::create();
        if (!alpha)
            return NV_OUT_OF_MEMORY;
        s = alpha->initialize(head);
        if (!s)
            s = alpha->setAlphaMode(9);
        if (s) {
            alpha->release();
            return s;
        }
        head->release();
        head = alpha;
    }
    NVIGDALWarpFilter* warp = NVIGDALWarpFilter::create();
    if (!warp)
        return NV_OUT_OF_MEMORY;
    s = warp->initialize(head, source, target, width, height, warpResampleMethod_, 0.125, nullptr, true,
                         kLevelSnapBias);
    if (s) {
        warp->release();
        return s;
    }
    head->release();
    head = warp;
    return NV_SUCCESS;
}

// Gives the tile the mosaic's number of colour bands; equal counts are left alone, whatever the
// colour spaces. Extra bands are dropped and missing ones repeat the last common band: a grey tile
// in a three-band mosaic maps to 0, 0, 0, a three-band tile in a one-band mosaic to 0.
NVStatus PersistentImageStageManager::matchBands(NVIImageStage*& head) const
{
    const std::uint16_t n = head->getPixelProps().getNumBandsWithoutAlpha();
    const NVIPixel& mosaic = description_->getPixelProps();
    const std::uint16_t m = mosaic.getNumBandsWithoutAlpha();
    if (n == m)
        return NV_SUCCESS;
    std::vector<std::uint16_t> map;
    const std::uint16_t common = std::min(n, m);
    for (std::uint16_t b = 0; b < common; ++b)
        map.push_back(b);
    while (map.size() < m)
        map.push_back(static_cast<std::uint16_t>(common - 1));
    // Alpha follows the colour bands, so its number is n: the grey tile with alpha gives 0, 0, 0,
    // 1.
    if (head->getPixelProps().hasAlpha())
        map.push_back(n);
    NVIBandSelectFilter* select = NVIBandSelectFilter::create();
    if (!select)
        return NV_OUT_OF_MEMORY;
    NVIColorSpace colorSpace = mosaic.getColorSpaceWithoutAlpha();
    if (head->getPixelProps().hasAlpha())
        colorSpace |= NVI_CS_ALPHA;
    const NVStatus s = select->initialize(head, map.data(), static_cast<std::uint16_t>(map.size()), colorSpace);
    if (s) {
        select->release();
        return s;
    }
    head->release();
    head = select;
    return NV_SUCCESS;
}

NVStatus PersistentImageStageManager::createImageStage(std::uint32_t index, NVIImageStage*& stage)
{
    stage = nullptr;
    if (index >= tiles_.size() || !description_)
        return NVI_INVALID_ARGUMENT;
    const TileRecord& record = tiles_[index];
    NVIImageStage* head = nullptr;
    NVStatus s = openTile(record, head);
    if (s)
        return s;
    try {
        // The warp comes before the bands are matched because it can add an alpha band, which
        // matchBands() then has to carry along. Both replace head in place, so after a failure or
        // an exception the release below frees whatever pipeline stands.
        if (needsReprojection(record, head->getGeoCoord()))
            s = reprojectTile(record, head);
        if (!s)
            s = matchBands(head);
    } catch (const std::bad_alloc&) {
        s = NV_OUT_OF_MEMORY;
    } catch (const NVUtilException& e) {
        s = e.status != NV_SUCCESS ? e.status : NV_OUT_OF_MEMORY;
    }
    if (s) {
        releaseAndNull(head);
        return s;
    }
    stage = head;
    return NV_SUCCESS;
}

// An index without an overview is a success with a null stage, so callers must test both. The
// overview is returned as opened, without warping or band matching.
NVStatus PersistentImageStageManager::createOverviewImage(NVIImageStage*& stage)
{
    stage = nullptr;
    if (!overview_)
        return NV_SUCCESS;
    return openTile(*overview_, stage);
}

} // namespace Norvane

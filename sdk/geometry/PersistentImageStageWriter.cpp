/*
 * Builds a tile index in memory and writes it out as one chunked big-endian file. begin() sets the
 * target, the opener and an empty in-memory tree, and must come first. addTile() then opens a
 * tile, records where it lies, inserts its box into the tree and merges its pixel description and
 * placement into the mosaic's. write() needs a non-empty tile list and goes through a temporary
 * file. The steps share the inherited tile, directory and WKT lists, the tree, and the finest
 * pixel size met so far. Tree entries are numbered by position in tiles_, so the two must grow
 * together.
 */
#include "geometry/PersistentImageStageWriter.h"

#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "geometry/BigEndianIO.h"
#include "georef/CoordinateSystemHelpers.h"
#include "geometry/TileReprojection.h"
#include "pipeline/NVIImageStage.h"
#include "geometry/NVIMemoryRStarTree.h"
#include "foundation/NVIOStreamFunctions.h"
#include "foundation/NVUtilException.h"

namespace Norvane {

namespace {

using namespace BigEndianIO;

template <class T>
void releaseAndNull(T*& object)
{
    if (object)
        object->release();
    object = nullptr;
}

// Writes a uint16 byte count, then the bytes without a terminator, so 65535 bytes is the longest
// text that fits. A longer one returns false, which ends the whole write with kWriteError.
bool writeString(NVIOStreamInf& stream, const std::string& text)
{
    if (text.size() >= 65536)
        return false;
    return writeUnsigned<std::uint16_t>(stream, static_cast<std::uint16_t>(text.size())) &&
           (text.empty() || stream.write(text.data(), static_cast<std::uint32_t>(text.size())) == text.size());
}

// The fields carry no names or padding, so a reader must take them in exactly this order. A
// wktIndex of -1 is stored as kNoWKT. A record with a 9-byte name takes 4 + 2 + 9 + 8 + 8 + 4 = 35
// bytes.
bool writeRecord(NVIOStreamInf& stream, const PersistentImageStageManager::TileRecord& record)
{
    return writeUnsigned<std::uint32_t>(stream, static_cast<std::uint32_t>(record.directoryIndex)) &&
           writeString(stream, record.name) && writeFloat64(stream, record.pixelArea) &&
           writeUnsigned<std::uint64_t>(stream, record.lastWriteTime) &&
           writeUnsigned<std::uint32_t>(stream, record.wktIndex < 0 ? PersistentImageStageManager::kNoWKT
                                                                    : static_cast<std::uint32_t>(record.wktIndex));
}

// Tag, a size patched in once the body is written, the body.
template <class Body>
bool writeChunk(NVIOStreamInf& stream, const char* tag, Body&& body)
{
    // The body's size is unknown until it has been written, so the tag's position is kept for the
    // patch below. This needs a stream that can seek.
    const std::int64_t start = stream.tell();
    if (start < 0 || stream.write(tag, 4) != 4 || !writeUnsigned<std::uint32_t>(stream, 0) || !body())
        return false;
    // The eight bytes of tag and size are not counted. A chunk that starts at 8 with a 100-byte
    // body ends at 116, so 116 - 8 - 8 = 100 is written at offset 12.
    const std::int64_t end = stream.tell();
    if (end < 0 || end - start - 8 > 0xFFFFFFFFll)
        return false;
    // After the patch the position must return to the end, or the next chunk would overwrite this
    // body.
    return stream.seek(start + 4, NVIOStreamInf::Start) == NV_SUCCESS &&
           writeUnsigned<std::uint32_t>(stream, static_cast<std::uint32_t>(end - start - 8)) &&
           stream.seek(end, NVIOStreamInf::Start) == NV_SUCCESS;
}

// The absolute determinant of the pixel-to-world transform. Resolutions 0.5 and -0.5 without
// rotation give 0.25; the sign is dropped because a north-up YRes is negative.
double pixelArea(const NVIGeoCoord& g)
{
    return std::fabs(g.getXRes() * g.getYRes() - g.getXRot() * g.getYRot());
}

} // namespace

PersistentImageStageWriter* PersistentImageStageWriter::create()
{
    try {
        return new PersistentImageStageWriter();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

PersistentImageStageWriter::~PersistentImageStageWriter()
{
    // The base releases the tree; memoryTree_ is the same object.
    memoryTree_ = nullptr;
}

// Overrides the disk tree of the base with one held in memory, which addTile() can insert into.
// The new tree is installed only after it has been read completely, so a failed read leaves the
// present one in place.
NVStatus PersistentImageStageWriter::loadTree(NVIOStreamInf& stream, std::uint64_t)
{
    NVIMemoryRStarTree* tree = NVIMemoryRStarTree::create();
    if (!tree)
        return NV_OUT_OF_MEMORY;
    const NVStatus status = tree->readFrom(stream);
    if (status != NV_SUCCESS) {
        tree->release();
        return status;
    }
    // Only tree_ owns the reference; memoryTree_ is the same object under its concrete type. Both
    // must change together, or tiles would be inserted into a different tree from the one
    // getRStarTree() returns.
    releaseAndNull(tree_);
    tree_ = tree;
    memoryTree_ = tree;
    return NV_SUCCESS;
}

NVStatus PersistentImageStageWriter::begin(const NVFileSpec& indexFile, FileOpener* opener, const char* crsText)
{
    clearIndex();
    memoryTree_ = nullptr;
    xRes_ = yRes_ = 0.0;
    indexFile_ = indexFile;
    // Tile directories are later stored relative to this one.
    indexDirectory_ = indexFile.getParent();
    // The opener is used after this call returns, so a reference is taken. A null opener is
    // accepted here, but addTile() and setOverview() then return NV_NULL_POINTER.
    if (opener) {
        opener->retain();
        opener_ = opener;
    }
    memoryTree_ = NVIMemoryRStarTree::create();
    if (!memoryTree_)
        return NV_OUT_OF_MEMORY;
    tree_ = memoryTree_;
    try {
        // The text is kept as given for the "info" chunk, while the WKT derived from it becomes
        // wkts_[0], the index's own system. Without a text the list stays empty until makeRecord()
        // meets a file that has a WKT.
        if (crsText && *crsText) {
            crsText_ = crsText;
            std::string wkt;
            if (const NVStatus s = userInputToWKT(crsText, wkt))
                return s;
            wkts_.push_back(wkt);
        }
    } catch (const std::bad_alloc&) {
        return NV_OUT_OF_MEMORY;
    }
    return NV_SUCCESS;
}

// Fills every field except pixelArea, which the callers set because it can depend on reprojection.
// May append to directories_ and wkts_ on the way.
NVStatus PersistentImageStageWriter::makeRecord(const NVFileSpec& file, const NVIImageStage& stage,
                                                TileRecord& record)
{
    record.name = file.getBaseName() ? file.getBaseName() : "";
    NVFileSpec relative;
    if (const NVStatus s = relative.makeRelative(indexDirectory_, file.getParent()))
        return s;
    // An empty or "." relative path means the file lies beside the index, which is index 0 and
    // takes no entry in directories_.
    const char* dir = relative.getUTF8String();
    if (!dir || !*dir || std::strcmp(dir, ".") == 0) {
        record.directoryIndex = 0;
    } else {
        // Here -1 only marks "not found yet". Stored indices are one-based since 0 is taken: a
        // directory appended to a list of two gets index 3.
        record.directoryIndex = -1;
        for (std::size_t i = 0; i < directories_.size(); ++i)
            if (directories_[i] == relative)
                record.directoryIndex = static_cast<std::int32_t>(i + 1);
        if (record.directoryIndex < 0) {
            directories_.push_back(relative);
            record.directoryIndex = static_cast<std::int32_t>(directories_.size());
        }
    }
    NVFileStat info;
    // A failed stat does not reject the file; its time is just recorded as unknown.
    record.lastWriteTime = file.stat(info) == NV_SUCCESS && info.modifyTime > 0
                               ? static_cast<std::uint64_t>(info.modifyTime)
                               : 0;
    const NVIGeoCoord& geo = stage.getGeoCoord();
    const char* wkt = geo.getWKT();
    // With no system chosen in begin(), the first WKT met becomes the index's system, and later
    // tiles are measured against it.
    if (wkts_.empty() && wkt && *wkt)
        wkts_.emplace_back(wkt);
    if (wkts_.empty()) {
        record.wktIndex = -1;
    } else if (!wkt || !*wkt) {
        // A file that names no system is taken to be in the index's own.
        record.wktIndex = 0;
    } else {
        record.wktIndex = -1;
        // Entries are compared with isSameCRS() rather than as text, and the loop stops at the
        // first match because wktIndex is then no longer negative.
        for (std::size_t i = 0; i < wkts_.size() && record.wktIndex < 0; ++i)
            if (isSameCRS(wkts_[i].c_str(), wkt, true))
                record.wktIndex = static_cast<std::int32_t>(i);
        if (record.wktIndex < 0) {
            wkts_.emplace_back(wkt);
            record.wktIndex = static_cast<std::int32_t>(wkts_.size() - 1);
        }
    }
    return NV_SUCCESS;
}

namespace {

bool isPlain(const NVIPixel& pixel, NVIColorSpace colorSpace, std::uint16_t bands)
{
    return pixel.getColorSpaceWithoutAlpha() == colorSpace && pixel.getNumBandsWithoutAlpha() == bands;
}

// 50017 or 50018 for a tile the mosaic cannot show through its description.
NVStatus checkMergeable(const NVIPixel& mosaic, const NVIPixel& tile)
{
    // The one allowed mix of colour spaces is one-band grey with three-band RGB, in either order
    // and regardless of alpha. Two-band grey with RGB falls through to the colour space error.
    const bool greyAndRGB = (isPlain(mosaic, NVI_CS_GRAYSCALE, 1) && isPlain(tile, NVI_CS_RGB, 3)) ||
                            (isPlain(mosaic, NVI_CS_RGB, 3) && isPlain(tile, NVI_CS_GRAYSCALE, 1));
    if (greyAndRGB)
        return NV_SUCCESS;
    if (mosaic.getColorSpaceWithoutAlpha() != tile.getColorSpaceWithoutAlpha())
        return NVI_COLOR_SPACE_IMPEDANCE;
    if (mosaic.getNumBandsWithoutAlpha() != tile.getNumBandsWithoutAlpha())
        return NVI_NUM_BANDS_IMPEDANCE;
    return NV_SUCCESS;
}

} // namespace

NVStatus PersistentImageStageWriter::mergeDescription(const NVIImageStage& stage, const NVIGeoCoord& geo)
{
    const NVIPixel& props = stage.getPixelProps();
    // The first tile sets the pixel layout, dynamic range, background and no-data value, and also
    // the signs of the resolutions that later tiles must match.
    if (!description_) {
        description_ = ImageInfo::create();
        if (!description_)
            return NV_OUT_OF_MEMORY;
        NVStatus s = description_->setPixelProps(props);
        if (!s)
            s = description_->setDynamicRange(stage.getMinDynamicRange(), stage.getMaxDynamicRange());
        if (!s)
            s = description_->setBackgroundPixel(stage.getBackgroundPixel());
        if (!s)
            s = description_->setNoDataPixel(stage.getNoDataPixel());
        if (s)
            return s;
        xRes_ = geo.getXRes();
        yRes_ = geo.getYRes();
    } else {
        if ((geo.getXRes() < 0.0) != (xRes_ < 0.0))
            return 50206;
        if ((geo.getYRes() < 0.0) != (yRes_ < 0.0))
            return 50207;
        // The mosaic takes the finest pixel size on each axis and keeps the sign. With yRes_ at -2
        // and a tile at -0.5, the smaller magnitude 0.5 gets the old sign back and yRes_ becomes
        // -0.5.
        xRes_ = std::copysign(std::min(std::fabs(xRes_), std::fabs(geo.getXRes())), xRes_);
        yRes_ = std::copysign(std::min(std::fabs(yRes_), std::fabs(geo.getYRes())), yRes_);
        // Only a data type conflict is refused by this check; differences in colour space and band
        // count are left to checkMergeable().
        const NVIPixel& current = description_->getPixelProps();
        if (const NVStatus s = props.getSample(0).checkCompatible(current.getSample(0));
            s == NVI_DATA_TYPE_IMPEDANCE)
            return s;
        // Grey and RGB tiles together make an RGB mosaic; otherwise every
        // tile has the colour space and colour bands of the first, since the
        // mosaic shows each tile through the mosaic's description. Alpha
        // anywhere gives the mosaic alpha.
        if (const NVStatus s = checkMergeable(current, props))
            return s;
        const std::uint16_t colour = std::max(current.getNumBandsWithoutAlpha(), props.getNumBandsWithoutAlpha());
        const bool alpha = current.hasAlpha() || props.hasAlpha();
        const NVIPixel& wider =
            props.getNumBandsWithoutAlpha() > current.getNumBandsWithoutAlpha() ? props : current;
        // The description is rebuilt only when it gains colour bands or alpha. A plain grey mosaic
        // meeting an RGB tile with alpha gets colour 3 and alpha true, hence a four-band merged
        // layout.
        if (colour != current.getNumBandsWithoutAlpha() || alpha != current.hasAlpha()) {
            if (colour > 1 && wider.getNumBandsWithoutAlpha() != colour)
                return NVI_NUM_BANDS_IMPEDANCE;
            NVIColorSpace cs = wider.getColorSpaceWithoutAlpha() | (alpha ? NVI_CS_ALPHA : 0);
            const NVIPixel merged(cs, static_cast<std::uint16_t>(colour + (alpha ? 1 : 0)), current.getDataType());
            // Carries a pixel of the old layout into the merged one: first a fill at the type's
            // minimum or maximum, then the old colour values, then alpha at its maximum.
            auto widen = [&](const NVIPixel* old, bool atMax) {
                NVIPixel pixel(merged);
                if (atMax)
                    pixel.setSampleValuesToMax();
                else
                    pixel.setSampleValuesToMin();
                if (old)
                    pixel.copyColorValues(*old);
                if (alpha)
                    pixel.getSample(pixel.getNumBands() - 1).setValueToTypeMax();
                return pixel;
            };
            // All four pixels are built before setPixelProps() runs, because they are read from
            // the description that it changes.
            const NVIPixel low = widen(&description_->getMinDynamicRange(), false);
            const NVIPixel high = widen(&description_->getMaxDynamicRange(), true);
            std::unique_ptr<NVIPixel> bg;
            std::unique_ptr<NVIPixel> nd;
            if (const NVIPixel* p = description_->getBackgroundPixel())
                bg = std::make_unique<NVIPixel>(widen(p, false));
            if (const NVIPixel* p = description_->getNoDataPixel())
                nd = std::make_unique<NVIPixel>(widen(p, false));
            NVStatus s = description_->setPixelProps(merged);
            if (!s)
                s = description_->setDynamicRange(low, high);
            if (!s)
                s = description_->setBackgroundPixel(bg.get());
            if (!s)
                s = description_->setNoDataPixel(nd.get());
            if (s)
                return s;
        }
        // The first background found is kept; a later tile's differing value does not replace it.
        // The same goes for no-data below.
        if (!description_->getBackgroundPixel() && stage.getBackgroundPixel()) {
            NVIPixel pixel(description_->getPixelProps());
            pixel.copyValues(*stage.getBackgroundPixel());
            if (const NVStatus s = description_->setBackgroundPixel(&pixel))
                return s;
        }
        if (!description_->getNoDataPixel() && stage.getNoDataPixel()) {
            NVIPixel pixel(description_->getPixelProps());
            pixel.copyValues(*stage.getNoDataPixel());
            if (const NVStatus s = description_->setNoDataPixel(&pixel))
                return s;
        }
        if (props.getDataType() == description_->getDataType()) {
            // Widens the range band by band, limited to the colour bands both sides have. A mosaic
            // range of 0 to 1000 and a tile range of 200 to 4000 give 0 to 4000.
            NVIPixel low(description_->getMinDynamicRange());
            NVIPixel high(description_->getMaxDynamicRange());
            const std::uint16_t n = std::min(low.getNumBandsWithoutAlpha(), props.getNumBandsWithoutAlpha());
            for (std::uint16_t b = 0; b < n; ++b) {
                low.getSample(b).setValueToMinOf(stage.getMinDynamicRange().getSample(b));
                high.getSample(b).setValueToMaxOf(stage.getMaxDynamicRange().getSample(b));
            }
            if (const NVStatus s = description_->setDynamicRange(low, high))
                return s;
        }
    }
    // The bounds come from the tree, so the new tile's box must already have been inserted. Size
    // and placement are recomputed for each tile.
    const NVIRStarTree::Box b = memoryTree_->getBounds();
    // The placement names the centre of the upper-left pixel, half a pixel inside the bounds. With
    // xmin 100, ymax 200 and resolutions 2 and -2 it is (101, 199).
    NVIGeoCoord mosaic(b.xmin + xRes_ / 2.0, b.ymax + yRes_ / 2.0, xRes_, yRes_, 0.0, 0.0,
                       wkts_.empty() ? nullptr : wkts_[0].c_str());
    // Rounds to the nearest whole pixel: 1001 units at 2 per pixel is 500.5, which becomes 501.
    const double width = std::floor((b.xmax - b.xmin) / std::fabs(xRes_) + 0.5);
    const double height = std::floor((b.ymax - b.ymin) / std::fabs(yRes_) + 0.5);
    // Written as a negated condition so that NaN is refused as well.
    if (!(width >= 1.0 && height >= 1.0 && width <= 2147483647.0 && height <= 2147483647.0))
        return NVI_INTEGER_OVERFLOW;
    NVStatus s = description_->setDimensions(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
    if (!s)
        s = description_->setGeoCoord(mosaic);
    return s;
}

NVStatus PersistentImageStageWriter::addTile(const NVFileSpec& file)
{
    // There is no tree to insert into until begin() has succeeded in making one.
    if (!memoryTree_)
        return NV_BAD_CONTEXT;
    TileRecord record;
    NVIImageStage* stage = nullptr;
    NVStatus s = NV_SUCCESS;
    try {
        record.name = file.getBaseName() ? file.getBaseName() : "";
        record.directoryIndex = 0;
        // Opened through its absolute path, as the reader will find it.
        if ((s = opener_ ? opener_->open(file, getFileTypeFromSpec(file), stage) : NV_NULL_POINTER))
            return s;
        // An opener may report success yet deliver nothing; that counts as a failure too.
        if (!stage)
            return NV_FAILURE;
        // A tile in another system, or not north-up, counts with the box and
        // pixel size it gets when reprojected into the index's system.
        NVIGeoCoord geo = stage->getGeoCoord();
        s = makeRecord(file, *stage, record);
        if (!s && !(geo.getXRes() != 0.0 && geo.getYRes() != 0.0 && std::isfinite(geo.getXRes()) &&
                    std::isfinite(geo.getYRes())))
            s = NVI_INVALID_ARGUMENT;
        NVIRStarTree::Box box;
        if (!s && needsReprojection(record, geo)) {
            const char* indexWKT = wkts_.empty() || wkts_[0].empty() ? nullptr : wkts_[0].c_str();
            // Yields both the tile's box in the index's system and, through the last argument, its
            // pixel area there.
            s = TileReprojection::boxInIndex(stage->getWidth(), stage->getHeight(),
                                             TileReprojection::sourcePlacement(geo, indexWKT), indexWKT, box,
                                             record.pixelArea);
            // North-up pixels of that area, as the tile shows in the mosaic.
            const double side = std::sqrt(record.pixelArea);
            // A pixel area of 0.25 gives square pixels of side 0.5. For a box with xmin 10 and
            // ymax 20 the first pixel centre is then (10.25, 19.75).
            geo = NVIGeoCoord(box.xmin + side / 2.0, box.ymax - side / 2.0, side, -side, 0.0, 0.0, indexWKT);
        } else if (!s) {
            // A north-up tile already in the index's system keeps its own box and resolution.
            box = sceneToGeoBox(NVIScene(0, 0, stage->getWidth(), stage->getHeight(), 1.0), geo);
            record.pixelArea = pixelArea(geo);
        }
        // The entry gets the number the tile will have in tiles_ once it is appended below.
        if (!s)
            s = memoryTree_->insert(box, static_cast<std::uint32_t>(tiles_.size()));
        if (!s)
            s = mergeDescription(*stage, geo);
        // The record is appended only after both insert and merge succeeded. If the merge failed,
        // the tree is one entry ahead of tiles_, and that entry is taken out again so its number
        // is free for the next tile.
        if (!s) {
            tiles_.push_back(record);
            setNumImages(static_cast<std::uint32_t>(tiles_.size()));
        } else if (memoryTree_->getNumEntries() > tiles_.size()) {
            (void)memoryTree_->remove(static_cast<std::uint32_t>(tiles_.size()), false);
        }
    } catch (const std::bad_alloc&) {
        s = NV_OUT_OF_MEMORY;
    } catch (const NVUtilException& e) {
        // An exception that carries a success status must still be reported as a failure.
        s = e.status != NV_SUCCESS ? e.status : NV_OUT_OF_MEMORY;
    }
    // The index keeps only the record, not the opened stage, so the reference goes on success and
    // failure alike.
    releaseAndNull(stage);
    return s;
}

// Records a file as the mosaic's overview. It goes into neither tiles_ nor the tree and leaves the
// mosaic's description unchanged. An earlier overview is replaced only if all steps succeed.
NVStatus PersistentImageStageWriter::setOverview(const NVFileSpec& file)
{
    NVIImageStage* stage = nullptr;
    NVStatus s = opener_ ? opener_->open(file, getFileTypeFromSpec(file), stage) : NV_NULL_POINTER;
    if (!s && !stage)
        s = NV_FAILURE;
    try {
        auto record = std::make_unique<TileRecord>();
        if (!s)
            s = makeRecord(file, *stage, *record);
        if (!s)
            record->pixelArea = pixelArea(stage->getGeoCoord());
        if (!s)
            overview_ = std::move(record);
    } catch (const std::bad_alloc&) {
        s = NV_OUT_OF_MEMORY;
    }
    releaseAndNull(stage);
    return s;
}

// Needs description_ and memoryTree_ to be set, which write() checks first. Nothing in the index
// is changed; the gap value below goes only into the file.
NVStatus PersistentImageStageWriter::writeTo(NVIOStreamInf& stream) const
{
    const ImageInfo& info = *description_;
    const NVIPixel& props = info.getPixelProps();
    const NVIPixel* background = info.getBackgroundPixel();
    NVIPixel gapNoData(props);
    const NVIPixel* noData = info.getNoDataPixel();
    // Applies only when the mosaic has neither a no-data value nor alpha, since either could
    // already mark uncovered areas.
    if (!noData && !props.hasAlpha() && memoryTree_->hasGaps(xRes_, yRes_)) {
        // Uncovered areas then read as no data.
        gapNoData.setSampleValuesToMin();
        noData = &gapNoData;
    }
    const bool explicitGeo = !info.isGeoCoordImplicit();
    // The flags tell a reader which optional values follow. Background and explicit placement
    // without no-data give 1 + 4 = 5.
    const std::uint64_t flags = (background ? 1 : 0) | (noData ? 2 : 0) | (explicitGeo ? 4 : 0);
    auto info_body = [&] {
        if (!writeUnsigned<std::uint64_t>(stream, flags) || !writeUnsigned<std::uint32_t>(stream, info.getWidth()) ||
            !writeUnsigned<std::uint32_t>(stream, info.getHeight()) ||
            !writeUnsigned<std::uint16_t>(stream, props.getNumBands()) ||
            !writeUnsigned<std::uint8_t>(stream, static_cast<std::uint8_t>(props.getDataType())) ||
            !writeUnsigned<std::uint32_t>(stream, props.getColorSpace()))
            return false;
        // Each band takes 18 bytes, plus 8 for a background and 8 for a no-data value, so 34 with
        // both. Values are written as doubles whatever the sample type.
        for (std::uint16_t b = 0; b < props.getNumBands(); ++b) {
            const NVISample& sample = props.getSample(b);
            if (!writeUnsigned<std::uint8_t>(stream, static_cast<std::uint8_t>(sample.getDataType())) ||
                !writeUnsigned<std::uint8_t>(stream, static_cast<std::uint8_t>(sample.getColor())) ||
                !writeFloat64(stream, info.getMinDynamicRange().getSample(b).getValueAsDouble()) ||
                !writeFloat64(stream, info.getMaxDynamicRange().getSample(b).getValueAsDouble()) ||
                (background && !writeFloat64(stream, background->getSample(b).getValueAsDouble())) ||
                (noData && !writeFloat64(stream, noData->getSample(b).getValueAsDouble())))
                return false;
        }
        if (explicitGeo) {
            const NVIGeoCoord& g = info.getGeoCoord();
            for (double v : {g.getX(), g.getY(), g.getXRes(), g.getYRes(), g.getXRot(), g.getYRot()})
                if (!writeFloat64(stream, v))
                    return false;
            if (!writeString(stream, g.getWKT() ? g.getWKT() : ""))
                return false;
        }
        return writeString(stream, crsText_);
    };
    // Writes a count, then the strings in list order; records refer to them by position, so the
    // order must not change.
    auto strings = [&](auto& list, auto text) {
        if (!writeUnsigned<std::uint32_t>(stream, static_cast<std::uint32_t>(list.size())))
            return false;
        for (const auto& item : list)
            if (!writeString(stream, text(item)))
                return false;
        return true;
    };
    // The chain stops at the first failure. The order of the chunks is part of the format, and
    // "over" is left out entirely when there is no overview.
    const bool ok =
        stream.write("rrtr", 4) == 4 && writeUnsigned<std::uint32_t>(stream, kVersion) &&
        writeChunk(stream, "info", info_body) &&
        writeChunk(stream, "dirr",
                   [&] {
                       return strings(directories_, [](const NVFileSpec& d) {
                           return std::string(d.getUTF8String() ? d.getUTF8String() : "");
                       });
                   }) &&
        (!overview_ || writeChunk(stream, "over", [&] { return writeRecord(stream, *overview_); })) &&
        writeChunk(stream, "wkts", [&] { return strings(wkts_, [](const std::string& w) { return w; }); }) &&
        writeChunk(stream, "path",
                   [&] {
                       // The position of a record in this chunk is the number its box carries in
                       // the "tree" chunk.
                       if (!writeUnsigned<std::uint32_t>(stream, static_cast<std::uint32_t>(tiles_.size())))
                           return false;
                       for (const TileRecord& record : tiles_)
                           if (!writeRecord(stream, record))
                               return false;
                       return true;
                   }) &&
        writeChunk(stream, "tree", [&] { return memoryTree_->writeTo(stream) == NV_SUCCESS; });
    return ok ? NV_SUCCESS : kWriteError;
}

NVStatus PersistentImageStageWriter::write()
{
    if (!memoryTree_ || !description_ || tiles_.empty())
        return kEmptyIndex;
    // The index is written beside its target under an added ".part", so a failed write does not
    // leave a half-written file under the final name.
    const std::string target = indexFile_.getUTF8String() ? indexFile_.getUTF8String() : "";
    const NVFileSpec temporary((target + ".part").c_str(), NVFileSpec::kUTF8);
    NVIOFileStream* stream = openFileStream(temporary, "w+b");
    if (!stream)
        return kOpenError;
    NVStatus s = NV_SUCCESS;
    try {
        s = writeTo(*stream);
    } catch (const std::bad_alloc&) {
        s = NV_OUT_OF_MEMORY;
    } catch (const NVUtilException& e) {
        s = e.status != NV_SUCCESS ? e.status : NV_OUT_OF_MEMORY;
    }
    // The stream is closed even after a failed write. Closing can itself fail, for instance when
    // buffered data is flushed, but an earlier error takes precedence.
    if (closeAndDeleteStream(stream) != NV_SUCCESS && !s)
        s = kWriteError;
    // The move comes after the close, so only a completely written file takes the target's name.
    if (!s && temporary.moveFile(indexFile_) != NV_SUCCESS)
        s = kWriteError;
    // Whatever step failed, the partial file is removed; a failure to delete it does not hide the
    // first error.
    if (s)
        (void)temporary.deleteFile();
    return s;
}

} // namespace Norvane

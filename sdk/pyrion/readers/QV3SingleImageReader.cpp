/*
 * Presents one member image of a container as an image reader. initialize() opens the image
 * source, reads the classic metadata into the reader's database, and sets size, pixel type, value
 * range, magnification range and placement from the two. Decoding is set up late: the first
 * decodeBegin() builds the plane source and the decoder tool, which later decodes reuse. The tool
 * works on the plane source and the plane source refers to the image source, so they are built up
 * from the image source and torn down in reverse. Metadata blobs come either from bytes taken out
 * of the classic metadata or from the container's metadata index.
 */
#include "pyrion/readers/QV3SingleImageReader.h"

#include <cmath>
#include <cstring>
#include <new>

#include "foundation/NVIMetadataClassicalReader.h"
#include "foundation/NVIMetadataDatabase.h"
#include "pipeline/NVIMetadataReadHelper.h"
#include "foundation/NVIMetadataRecord.h"
#include "pipeline/NVIMetadataWriteHelper.h"
#include "foundation/NVIODynamicMemStream.h"
#include "foundation/NVIOMemStream.h"
#include "pipeline/NVIPixelLookupTable.h"
#include "pipeline/NVIScene.h"
#include "pipeline/NVITypes.h"
#include "foundation/NVUtilException.h"
#include "pyrion/container/PyrionStatus.h"
#include "pyrion/container/QV3Container.h"
#include "pyrion/readers/QV3FileSimpleDecoderTool.h"
#include "pyrion/readers/QV3FileSimpleImageSource.h"
#include "pyrion/readers/QV3FileSimplePlaneSource.h"

namespace Norvane {

namespace {

constexpr NVStatus kMagnificationOutOfRange = 50015;
constexpr NVStatus kBandCountMismatch = 50022;
constexpr NVStatus kUnsupportedColorSpace = 50601;
constexpr NVStatus kUnsupportedDataType = 50602;
constexpr NVStatus kInvalidMemoryModel = 50603;
constexpr NVStatus kMetadataReadError = 50605;
constexpr std::int32_t kICCProfileTag = 500;
constexpr std::int32_t kPhotoshopTag = 501;

// The metadata kind of a blob name; 0 for names without one.
std::int32_t blobKind(const char* type)
{
    if (!type) {
        return 0;
    }
    // The comparison is exact, case included: "XMP" gives 0, and callers report such a name as
    // having no blob, not as an error.
    if (std::strcmp(type, "xmp") == 0) {
        return QV3MetadataKey::kXMP;
    }
    if (std::strcmp(type, "exif") == 0) {
        return QV3MetadataKey::kExif;
    }
    if (std::strcmp(type, "iccprofile") == 0) {
        return QV3MetadataKey::kICCProfile;
    }
    if (std::strcmp(type, "photoshop") == 0) {
        return QV3MetadataKey::kPhotoshop;
    }
    return 0;
}

// Takes a one-dimensional record out of the database into bytes.
bool extractBlob(NVIMetadataDatabase& database, std::int32_t tag, std::vector<std::uint8_t>& bytes)
{
    const NVIMetadataRecord* record = nullptr;
    if (database.getRecordByTag(tag, record) != NV_SUCCESS || !record || !record->isVector()) {
        return false;
    }
    std::uint32_t count = 0;
    const void* data = record->getVectorData(count);
    const std::size_t size = record->getDataSize();
    const auto* first = static_cast<const std::uint8_t*>(data);
    // The bytes are copied before removeRecordByTag(), since the record belongs to the database.
    // The length is the size in bytes, not the element count, and a vector without data gives an
    // empty blob that still counts as found.
    bytes.assign(first, first + (data ? size : 0));
    database.removeRecordByTag(tag);
    return true;
}

} // namespace

QV3SingleImageReader* QV3SingleImageReader::create()
{
    return new (std::nothrow) QV3SingleImageReader(false);
}

QV3SingleImageReader::QV3SingleImageReader(bool selectsBandsItself) : PyrionSingleImageReaderBase(selectsBandsItself)
{
}

QV3SingleImageReader::~QV3SingleImageReader()
{
    // The tool goes first because it was initialized with the plane source, which in turn holds a
    // reference to the image source.
    if (m_tool) {
        m_tool->release();
    }
    m_planeSource.reset();
    m_imageSource.reset();
}

NVStatus QV3SingleImageReader::memoryModelOfSetting(std::int32_t setting, std::int32_t& model)
{
    switch (setting) {
    case 1: model = QV3FileSimplePlaneSource::kDefault; return NV_SUCCESS;
    case 2: model = QV3FileSimplePlaneSource::kPartial; return NV_SUCCESS;
    case 3:
    case 4: model = QV3FileSimplePlaneSource::kFull; return NV_SUCCESS;
    default: return kInvalidMemoryModel;
    }
}

// The order matters: createImageSource() supplies the description and georeferencing,
// readClassicMetadata() fills the database, and setProperties() draws on both. The memory setting
// is translated later, by createDecoderTool() at the first decode. Exceptions from these steps are
// turned into a status.
NVStatus QV3SingleImageReader::initialize(NVIImageStageManager* manager, QV3FileSimpleContainer& container,
                                          std::int32_t imageNumber, NVIOStreamInf* worldFile,
                                          std::int32_t memorySetting, std::int32_t streamSetting)
{
    try {
        m_container = &container;
        m_imageNumber = imageNumber;
        if (const NVStatus status = NVIGeoImageReader::init(false)) {
            return status;
        }
        const QV3Version version = container.getVersion();
        const std::uint8_t bytes[4] = {version.major, version.minor, version.revision, version.letter};
        setInterfaceFields(memorySetting, streamSetting, bytes);
        holdManager(manager);
        if (const NVStatus status = setStripHeight(kStripHeight)) {
            return status;
        }
        if (const NVStatus status = createImageSource()) {
            return status;
        }
        if (const NVStatus status = readClassicMetadata()) {
            return status;
        }
        return setProperties(worldFile);
    } catch (...) {
        return statusFromException();
    }
}

NVStatus QV3SingleImageReader::createImageSource()
{
    std::unique_ptr<QV3FileSimpleImageSource> source(new (std::nothrow)
                                                         QV3FileSimpleImageSource(*m_container, m_imageNumber));
    if (!source) {
        return NV_OUT_OF_MEMORY;
    }
    if (const NVStatus status = source->open()) {
        return status;
    }
    // Stored only once open, so a non-null m_imageSource means its description can be read;
    // getNumLevels(), isLocked() and getDimsAtMag() rely on this.
    m_imageSource = std::move(source);
    return NV_SUCCESS;
}

NVStatus QV3SingleImageReader::readClassicMetadata()
{
    const QV3MetadataKey key(QV3MetadataKey::kClassic, 0, m_imageNumber);
    const QV3MetadataIndex* index = m_container->getMetadataIndex();
    if (!index || !index->hasKey(key)) {
        return NV_SUCCESS;
    }
    NVIODynamicMemStream memory;
    if (memory.initialize(4096, 2.0f) != NV_SUCCESS || memory.open() != NV_SUCCESS) {
        return kMetadataReadError;
    }
    NVStatus status = index->writeBody(key, memory);
    // The stream is released whether or not the body was read; a release error counts only if the
    // read succeeded.
    const NVStatus release = m_container->releaseStream();
    if (status == NV_SUCCESS) {
        status = release;
    }
    if (status == NV_SUCCESS) {
        // Writing the body left the position at its end, so the stream is rewound for the reader
        // below.
        status = memory.seek(0, NVIOStreamInf::Start);
    }
    if (status != NV_SUCCESS) {
        return status;
    }
    NVIMetadataDatabase& database = *getMetadataDatabase();
    status = NVIMetadataClassicalReader(database, memory).read();
    // Both blobs are taken out even when the read reports an error. From here on getMetadataBlob()
    // serves them from the member vectors.
    m_hasICCProfile = extractBlob(database, kICCProfileTag, m_iccProfile);
    m_hasPhotoshop = extractBlob(database, kPhotoshopTag, m_photoshop);
    return status;
}

// Every band gets the same limits from the image description. Copying props first gives both
// pixels its colour space, band count and data type, so only the values need setting.
NVStatus QV3SingleImageReader::deriveDynamicRange(const NVIPixel& props, NVIPixel& minimum, NVIPixel& maximum) const
{
    const QV3ImageInfo& info = m_imageSource->getImageInfo();
    minimum = props;
    maximum = props;
    for (std::uint16_t b = 0; b < props.getNumBands(); ++b) {
        minimum.getSample(b).setValueFromDouble(info.valueMinimum);
        maximum.getSample(b).setValueFromDouble(info.valueMaximum);
    }
    return NV_SUCCESS;
}

// For value range, background and no-data the metadata is asked first and the image's own records
// fill what it lacks. Placement is the exception: there the record's numbers win. A setter that
// fails ends the setup with its status.
NVStatus QV3SingleImageReader::setProperties(NVIOStreamInf* worldFile)
{
    const QV3ImageInfo& info = m_imageSource->getImageInfo();
    const NVIMetadataDatabase& metadata = *getMetadataDatabase();
    const NVIMetadataReadHelper helper(metadata);
    if (const NVStatus status = setDimensions(static_cast<std::uint32_t>(m_imageSource->getWidth()),
                                              static_cast<std::uint32_t>(m_imageSource->getHeight()))) {
        return status;
    }
    const NVIColorSpace colorSpace = qv3ColorSpaceFromColorCode(info.sourceColorCode);
    if (colorSpace == 0) {
        return kUnsupportedColorSpace;
    }
    const NVIDataType dataType = qv3DataTypeFromSampleType(info.sampleType);
    if (dataType == 0) {
        return kUnsupportedDataType;
    }
    // Extra planes beyond the colour bands are accepted, fewer are not: with a three-band colour
    // space, planeCount 4 passes and 2 returns 50022.
    if (info.planeCount < getNumBandsOfColorSpace(colorSpace)) {
        return kBandCountMismatch;
    }
    NVIPixel props(colorSpace, info.planeCount, dataType);
    if (const NVStatus status = helper.getPixelProps(props)) {
        return status;
    }
    NVIPixel minimum(props);
    NVIPixel maximum(props);
    // Any failure here, not just a missing entry, falls back to the virtual deriveDynamicRange(),
    // so a derived reader can supply its own limits.
    if (helper.getDynamicRange(minimum, maximum) != NV_SUCCESS) {
        if (const NVStatus status = deriveDynamicRange(props, minimum, maximum)) {
            return status;
        }
    }
    if (const NVStatus status = setPixelProps(props)) {
        return status;
    }
    if (const NVStatus status = setDynamicRange(minimum, maximum)) {
        return status;
    }
    const QV3GeoInfo& geo = m_imageSource->getGeoInfo();
    NVIPixel background(props);
    if (helper.getBackgroundPixel(background) == NV_SUCCESS) {
        if (const NVStatus status = setBackgroundPixel(&background)) {
            return status;
        }
    } else if (const NVStatus status = setBackgroundPixel(geo.getBackgroundPixel())) {
        return status;
    }
    NVIPixel noData(props);
    if (helper.getNoDataPixel(noData) == NV_SUCCESS) {
        if (const NVStatus status = setNoDataPixel(&noData)) {
            return status;
        }
    } else if (const NVStatus status = setNoDataPixel(geo.getNoDataPixel())) {
        return status;
    }
    std::unique_ptr<NVIPixelLookupTable> table;
    if (helper.getPixelLookupTable(props, table) == NV_SUCCESS) {
        if (const NVStatus status = setPixelLookupTable(table.get())) {
            return status;
        }
    }
    const std::int32_t levels = getNumLevels();
    // The lower limit halves with each level and the upper one is fixed at 2^20. With 5 levels the
    // range is 0.03125 to 1048576, the bounds getDimsAtMag() checks against.
    if (const NVStatus status = setMagnification(std::ldexp(1.0, -levels), std::ldexp(1.0, 20))) {
        return status;
    }
    // The record gives the placement, the metadata the coordinate system.
    NVIGeoCoord placement;
    bool found = false;
    if (const NVStatus status = readGeoCoordFromMetadata(placement, found)) {
        return status;
    }
    NVIGeoCoord fromRecord;
    if (m_imageSource->getGeoCoord(fromRecord)) {
        // Only position, resolution and rotation are taken over; replacing the whole object would
        // lose the coordinate system read from the metadata.
        placement.set(fromRecord.getX(), fromRecord.getY(), fromRecord.getXRes(), fromRecord.getYRes(),
                      fromRecord.getXRot(), fromRecord.getYRot());
        found = true;
    }
    if (found) {
        if (const NVStatus status = setGeoCoord(placement)) {
            return status;
        }
    } else if (const NVStatus status = setDefaultGeoCoord(*this)) {
        return status;
    }
    if (worldFile) {
        bool read = false;
        if (const NVStatus status = readWorldFile(*worldFile, read, false)) {
            return status;
        }
    }
    // This must stay last, because the helper above reads the pixel properties, range and
    // background from this same database.
    return NVIMetadataWriteHelper(*getMetadataDatabase()).removeImageProperties();
}

std::uint8_t QV3SingleImageReader::getNumLevels() const
{
    return m_imageSource ? m_imageSource->getNumLevels() : 0;
}

bool QV3SingleImageReader::isLocked() const
{
    return m_imageSource && m_imageSource->getImageInfo().keyNumbersStored;
}

std::int32_t QV3SingleImageReader::getNumThreads() const
{
    // Once the tool exists its own count is reported; before that, the requested one, which starts
    // as -1.
    return m_tool ? m_tool->getNumThreads() : m_threadCount;
}

NVStatus QV3SingleImageReader::getDimsAtMag(double magnification, std::uint32_t& width, std::uint32_t& height) const
{
    // Written as a negated range test so that a NaN magnification, for which both comparisons are
    // false, is rejected as well.
    if (!(magnification >= getMinMagnification() && magnification <= getMaxMagnification()) || !m_imageSource) {
        return kMagnificationOutOfRange;
    }
    const std::int32_t level = QV3FileSimpleDecoderTool::magnificationToLevel(magnification);
    return m_imageSource->getDimsAtLevel(static_cast<std::int8_t>(level), width, height);
}

bool QV3SingleImageReader::hasMetadataBlob(const char* type) const
{
    const std::int32_t kind = blobKind(type);
    if (kind == 0) {
        return false;
    }
    // The flags are needed because extraction removed these blobs from the database; the index is
    // asked when neither flag answers.
    if ((kind == QV3MetadataKey::kICCProfile && m_hasICCProfile) ||
        (kind == QV3MetadataKey::kPhotoshop && m_hasPhotoshop)) {
        return true;
    }
    const QV3MetadataIndex* index = m_container ? m_container->getMetadataIndex() : nullptr;
    return index && index->hasKey(QV3MetadataKey(kind, 0, m_imageNumber));
}

// Success with a null stream means the image has no such blob, so callers must test the stream and
// not just the status. Bytes extracted from the classic metadata take precedence over a body in
// the metadata index.
NVStatus QV3SingleImageReader::getMetadataBlob(const char* type, std::unique_ptr<NVIOStreamInf>& stream) const
{
    stream.reset();
    const std::int32_t kind = blobKind(type);
    if (kind == 0) {
        return NV_SUCCESS;
    }
    const std::vector<std::uint8_t>* extracted = nullptr;
    if (kind == QV3MetadataKey::kICCProfile && m_hasICCProfile) {
        extracted = &m_iccProfile;
    } else if (kind == QV3MetadataKey::kPhotoshop && m_hasPhotoshop) {
        extracted = &m_photoshop;
    }
    if (extracted) {
        auto memory = std::unique_ptr<NVIOMemStream>(new (std::nothrow) NVIOMemStream());
        if (!memory) {
            return NV_OUT_OF_MEMORY;
        }
        // The stream reads the reader's bytes; they live as long as the reader.
        void* data = const_cast<std::uint8_t*>(extracted->data());
        if (const NVStatus status = memory->initialize(data, extracted->size())) {
            return status;
        }
        if (const NVStatus status = memory->open()) {
            return status;
        }
        stream = std::move(memory);
        return NV_SUCCESS;
    }
    const QV3MetadataKey key(kind, 0, m_imageNumber);
    const QV3MetadataIndex* index = m_container ? m_container->getMetadataIndex() : nullptr;
    if (!index || !index->hasKey(key)) {
        return NV_SUCCESS;
    }
    // An indexed body is copied into a growing memory stream, so the result does not depend on the
    // container's stream, which is released right after the copy.
    auto memory = std::unique_ptr<NVIODynamicMemStream>(new (std::nothrow) NVIODynamicMemStream());
    if (!memory || memory->initialize(4096, 2.0f) != NV_SUCCESS || memory->open() != NV_SUCCESS) {
        return kMetadataReadError;
    }
    NVStatus status = index->writeBody(key, *memory);
    const NVStatus release = m_container->releaseStream();
    if (status == NV_SUCCESS) {
        status = release;
    }
    if (status == NV_SUCCESS) {
        status = memory->seek(0, NVIOStreamInf::Start);
    }
    if (status != NV_SUCCESS) {
        return status;
    }
    stream = std::move(memory);
    return NV_SUCCESS;
}

void QV3SingleImageReader::setProgressDelegate(NVIProgressDelegate* delegate)
{
    // The base keeps the delegate so that createDecoderTool() can pass it to a tool made later; an
    // existing tool is told at once.
    PyrionSingleImageReaderBase::setProgressDelegate(delegate);
    if (m_tool) {
        m_tool->setProgressDelegate(delegate);
    }
}

void QV3SingleImageReader::setInterruptDelegate(NVIInterruptDelegate* delegate)
{
    PyrionSingleImageReaderBase::setInterruptDelegate(delegate);
    if (m_tool) {
        m_tool->setInterruptDelegate(delegate);
    }
}

const char* QV3SingleImageReader::getSourceName() const { return m_container ? m_container->getID() : nullptr; }

// Does nothing once a tool exists. Plane source and tool stay local until every step has
// succeeded, so a failed attempt leaves both members null and the next decode starts over.
NVStatus QV3SingleImageReader::createDecoderTool()
{
    if (m_tool) {
        return NV_SUCCESS;
    }
    std::int32_t model = 0;
    if (const NVStatus status = memoryModelOfSetting(m_memorySetting, model)) {
        return status;
    }
    std::unique_ptr<QV3FileSimplePlaneSource> planes(new (std::nothrow)
                                                         QV3FileSimplePlaneSource(*m_imageSource, model));
    if (!planes) {
        return NV_OUT_OF_MEMORY;
    }
    if (const NVStatus status = planes->open()) {
        return status;
    }
    QV3FileSimpleDecoderTool* tool = QV3FileSimpleDecoderTool::create();
    if (!tool) {
        return NV_OUT_OF_MEMORY;
    }
    if (const NVStatus status = tool->initialize(*planes, m_threadCount)) {
        // Released here while planes is still alive, since the tool was given a reference to it.
        tool->release();
        return status;
    }
    tool->setStripHeight(getStripHeight());
    tool->setProgressDelegate(getProgressDelegate());
    tool->setInterruptDelegate(getInterruptDelegate());
    // Moving the pointer does not move the plane source itself, so a reference the tool keeps
    // stays valid.
    m_planeSource = std::move(planes);
    m_tool = tool;
    return NV_SUCCESS;
}

NVStatus QV3SingleImageReader::decodeBegin(const NVIPixel& pixelProps, const NVIScene& scene)
{
    if (const NVStatus status = createDecoderTool()) {
        return status;
    }
    // Set again on each decode, since the strip height may have changed after the tool was made.
    m_tool->setStripHeight(getStripHeight());
    std::vector<std::uint16_t> positions(pixelProps.getNumBands());
    for (std::uint16_t i = 0; i < pixelProps.getNumBands(); ++i) {
        positions[i] = pixelProps.getSample(i).getIndex();
    }
    // The request is built from the tool's own pixel and keeps just the samples named: bands with
    // indices 0 and 2 make a two-band request for planes 0 and 2.
    const NVIPixel request(m_tool->getPixelProps(), positions.data(), static_cast<std::uint16_t>(positions.size()));
    return m_tool->readBegin(request, scene);
}

NVStatus QV3SingleImageReader::decodeStrip(NVISceneBuffer& buffer, const NVIScene& stripScene)
{
    // Without a tool no decodeBegin() has succeeded, so the call is out of order.
    return m_tool ? m_tool->readStrip(buffer, stripScene) : PYRION_BAD_CONTEXT;
}

NVStatus QV3SingleImageReader::decodeEnd() { return m_tool ? m_tool->readEnd() : PYRION_BAD_CONTEXT; }

} // namespace Norvane

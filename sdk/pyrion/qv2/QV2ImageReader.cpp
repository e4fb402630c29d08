/*
 * Opens one QV2 image from a stream and serves it strip by strip. initialize reads the trailing
 * metadata first, since its dither and lock records steer the later decoding, then builds the band
 * database and takes size, colour space, placement and magnification range from the two.
 * decodeBegin unlocks the image when needed, makes the decoder on first use and turns a scene into
 * a rectangle and a level; decodeStrip and decodeEnd hand over to that decoder. The decoder, the
 * database and the cipher work through pointers and references to what the reader owns, so
 * creation and destruction follow a fixed order.
 */
#include "pyrion/qv2/QV2ImageReader.h"

#include <cmath>
#include <cstring>
#include <new>

#include "pyrion/lock/Encryption.h"
#include "foundation/LevelArithmetic.h"
#include "pipeline/NVIGeoCoord.h"
#include "foundation/NVIMetadataClassicalReader.h"
#include "foundation/NVIMetadataDatabase.h"
#include "pipeline/NVIMetadataWriteHelper.h"
#include "foundation/NVIOStreamFunctions.h"
#include "foundation/NVIOStreamInf.h"
#include "foundation/NVIOSubStream.h"
#include "pipeline/NVIPixel.h"
#include "pipeline/NVIScene.h"
#include "pipeline/NVITypes.h"
#include "foundation/NVUtilException.h"
#include "pyrion/qv2/QV2Decoder.h"
#include "pyrion/container/PyrionStatus.h"
#include "pyrion/container/QV3QV2Packet.h"

namespace Norvane {

namespace {

constexpr std::int32_t kTagInputName = 102;
constexpr std::int32_t kTagNoDither = 105;
constexpr std::int32_t kTagInputFileSize = 106;

// The band database deciphers through the image cipher once it holds the key.
class EncryptionCipher : public QV2Cipher {
public:
    explicit EncryptionCipher(const Encryption& encryption) : encryption_(encryption) {}
    void decrypt(std::uint8_t* data, std::uint32_t length) override { encryption_.decrypt(data, length); }

private:
    // Held by reference, so the Encryption has to outlive this cipher; the reader owns both and
    // destroys the cipher first.
    const Encryption& encryption_;
};

} // namespace

QV2ImageReader* QV2ImageReader::create() { return new (std::nothrow) QV2ImageReader(); }

QV2ImageReader::QV2ImageReader() : PyrionSingleImageReaderBase(false) {}

QV2ImageReader::~QV2ImageReader()
{
    // Users go before what they use: the decoder holds the address of database_, the database
    // holds a raw pointer to the cipher, and the cipher refers to encryption_. The stream goes
    // last because the database was built on it.
    decoder_.reset();
    delete database_;
    cipher_.reset();
    encryption_.reset();
    if (ownsStream_ && stream_) {
        stream_->close();
        delete stream_;
    }
}

NVStatus QV2ImageReader::initializeEmbedded(NVIOStreamInf& container, const QV3QV2Packet& packet,
                                            std::int32_t memorySetting, std::int32_t streamSetting)
{
    NVIOStreamInf* parent = container.duplicate();
    if (!parent) {
        return PYRION_CORRUPT_FILE;
    }
    auto* window = new (std::nothrow) NVIOSubStream();
    if (!window) {
        delete parent;
        return NV_OUT_OF_MEMORY;
    }
    if (window->initialize(parent, packet.getBodyStart(), packet.getBodyEnd(), true) != NV_SUCCESS) {
        delete window;
        return PYRION_CORRUPT_FILE;
    }
    // From here the window belongs to the reader: initialize stores it with its ownership flag
    // before the first step that can fail, so the destructor closes and deletes it even when
    // initialisation fails.
    return initialize(window, true, nullptr, memorySetting, streamSetting);
}

// Leaves the stream at an arbitrary position, so the caller must seek before it reads on. An image
// without a metadata block is accepted and simply adds no records; a block that is announced but
// cannot be reached or read gives kMetadataError.
NVStatus QV2ImageReader::readTrailingMetadata()
{
    NVIOStreamInf& stream = *stream_;
    if (stream.seek(0, NVIOStreamInf::Start) != NV_SUCCESS) {
        return kMetadataError;
    }
    QV2Header header;
    if (const NVStatus status = header.read(stream)) {
        // A band count that no colour space has is the image's colour space
        // failing, whatever else the header holds.
        const bool colourBands = header.bands == 1 || header.bands == 3 || header.bands == 4;
        // For example, a corrupt header with 2 bands gives 50601, while a corrupt header with 3
        // bands keeps QV2_CORRUPT.
        return status == QV2_CORRUPT && !colourBands ? kUnsupportedColorSpace : status;
    }
    const std::uint32_t offset = header.metadataOffset;
    if (offset == 0) {
        return NV_SUCCESS;
    }
    std::uint8_t marker[2];
    if (stream.seek(offset, NVIOStreamInf::Start) != NV_SUCCESS || stream.read(marker, 2) != 2) {
        return kMetadataError;
    }
    // Other bytes at the offset mean that no classic block is stored there, which is not an error.
    // When the marker matches, the stream already stands just behind it, and the metadata reader
    // starts from that position.
    if (marker[0] != 0xFF || marker[1] != 0xD1) {
        return NV_SUCCESS;
    }
    // A block that is there but cannot be read could hide the lock, and
    // enciphered tables would then be used as plain ones.
    if (NVIMetadataClassicalReader(*getMetadataDatabase(), stream).read() != NV_SUCCESS) {
        return kMetadataError;
    }
    return NV_SUCCESS;
}

NVStatus QV2ImageReader::initialize(NVIImageStageManager* manager, NVIOStreamInf* stream, bool ownsStream,
                                    NVIOStreamInf* worldFile, std::int32_t memorySetting, std::int32_t streamSetting)
{
    if (!stream) {
        return NV_BAD_PARAMETER;
    }
    // Recorded before anything else can fail, so that an owned stream is released by the
    // destructor on every later error return.
    stream_ = stream;
    ownsStream_ = ownsStream;
    if (const NVStatus status = NVIGeoImageReader::init(false)) {
        return status;
    }
    if (!stream->isOpen()) {
        if (const NVStatus status = stream->open()) {
            return status;
        }
    }
    if (const NVStatus status = stream->seek(0, NVIOStreamInf::Start)) {
        return status;
    }
    std::uint8_t signature[8];
    if (stream->read(signature, 8) != 8) {
        // A file shorter than 8 bytes is a format error; a short read for another reason reports
        // the stream's own status.
        return stream->isEOF() ? kInvalidFormat : stream->getLastError();
    }
    // These bytes are copied to m_signature further down, so the eighth byte of getSignature is 0
    // whatever the file holds.
    signature[7] = 0;
    if (const NVStatus status = readTrailingMetadata()) {
        return status;
    }
    if (stream->seek(0, NVIOStreamInf::End) != NV_SUCCESS) {
        return stream->getLastError();
    }
    // The end position is the file size. It is taken now because the stream is closed right after,
    // before the database is built on it.
    const std::int64_t size = stream->tell();
    if (size < 0) {
        return stream->getLastError();
    }
    if (const NVStatus status = stream->close()) {
        return status;
    }
    NVIMetadataDatabase& metadata = *getMetadataDatabase();
    NVIMetadataWriteHelper helper(metadata);
    // A size or name record that is already in the metadata wins over the value found here.
    if (!metadata.hasRecordByTag(kTagInputFileSize)) {
        if (const NVStatus status = helper.setFloat64ByTag(kTagInputFileSize, double(size))) {
            return status;
        }
    }
    const char* id = stream->getID();
    if (!metadata.hasRecordByTag(kTagInputName) && id && *id) {
        if (const NVStatus status = helper.setStringByTag(kTagInputName, id)) {
            return status;
        }
    }
    // The presence of a record decides; its value is not read. The dither flag has to be known
    // here because the database takes it in its constructor.
    dither_ = !metadata.hasRecordByTag(kTagNoDither);
    locked_ = metadata.hasRecordByTag(kTagFileIsLocked);

    try {
        encryption_ = std::make_unique<Encryption>();
        database_ = new QV2DBInfo(*stream, nullptr, dither_, streamSetting == 2, memorySetting == 4);
        // No cipher has been set yet: a locked image is opened without its key, which is first
        // asked for in decodeBegin.
        if (const NVStatus status = database_->read()) {
            delete database_;
            database_ = nullptr;
            return status;
        }
    } catch (const NVUtilException& e) {
        // database_ is still null if the constructor itself threw, and deleting null does nothing.
        // Resetting it matters because getNumLevels, getDimsAtMag and decodeBegin take a non-null
        // pointer as a usable database.
        delete database_;
        database_ = nullptr;
        return e.status;
    } catch (const std::bad_alloc&) {
        delete database_;
        database_ = nullptr;
        return NV_OUT_OF_MEMORY;
    } catch (...) {
        delete database_;
        database_ = nullptr;
        return kInitError;
    }

    setInterfaceFields(memorySetting, streamSetting, signature + 4);
    // Must follow setInterfaceFields, which writes "pyrn" into the first four bytes; this puts the
    // file's own bytes there instead.
    std::memcpy(m_signature, signature, 4);
    holdManager(manager);
    const QV2Rect support = database_->getSupport();
    if (const NVStatus status =
            setDimensions(std::uint32_t(support.width()), std::uint32_t(support.height()))) {
        return status;
    }
    NVIColorSpace colorSpace = 0;
    switch (database_->getNumBands()) {
    case 1: colorSpace = NVI_CS_GRAYSCALE; break;
    case 3: colorSpace = NVI_CS_RGB; break;
    case 4: colorSpace = NVI_CS_CMYK; break;
    default: return kUnsupportedColorSpace;
    }
    try {
        const NVIPixel props(colorSpace, static_cast<std::uint16_t>(database_->getNumBands()), NVI_UINT8);
        if (const NVStatus status = setPixelProps(props)) {
            return status;
        }
        NVIGeoCoord geo;
        bool found = false;
        if (const NVStatus status = readGeoCoordFromMetadata(geo, found)) {
            return status;
        }
        if (const NVStatus status = found ? setGeoCoord(geo) : setDefaultGeoCoord(*this)) {
            return status;
        }
        // The properties are read from a copy, since metadata refers to the reader's own database,
        // which the call may be changing as it sets them.
        const NVIMetadataDatabase copy(metadata);
        if (const NVStatus status = setPropertiesFromMetadata(copy, props, true, false)) {
            return status;
        }
    } catch (const NVUtilException& e) {
        return e.status;
    }
    setIsSelective(false);
    if (const NVStatus status = setStripHeight(kStripHeight)) {
        return status;
    }
    // The smallest magnification is one halving per level: 5 levels give 2^-5 = 0.03125. The
    // largest is 2^20.
    if (const NVStatus status = setMagnification(std::ldexp(1.0, -std::int32_t(getNumLevels())), 1048576.0)) {
        return status;
    }
    // Taken again from the metadata as it stands after the properties were set; unlock relies on
    // this value.
    locked_ = metadata.hasRecordByTag(kTagFileIsLocked);
    if (worldFile) {
        bool found = false;
        return readWorldFile(*worldFile, found, false);
    }
    return NV_SUCCESS;
}

std::uint8_t QV2ImageReader::getNumLevels() const
{
    // Levels skipped by the offset are not offered: 7 levels with an offset of 2 count as 5.
    // Without a database the answer is 0.
    return database_ ? static_cast<std::uint8_t>(database_->getNumLevels() - database_->getLevelOffset()) : 0;
}

NVStatus QV2ImageReader::getDimsAtMag(double magnification, std::uint32_t& width, std::uint32_t& height) const
{
    // Written as a negated range test so that a NaN magnification, for which both comparisons are
    // false, is rejected too.
    if (!database_ || !(magnification >= getMinMagnification() && magnification <= getMaxMagnification())) {
        return NVI_MAGNIFICATION_OUT_OF_RANGE;
    }
    return database_->getDimsAtLevel(magnificationToLevel(magnification), width, height);
}

// Does its work once. unlocked_ is set only after the cipher has reached the database, so a failed
// attempt changes neither flag and can be repeated.
NVStatus QV2ImageReader::unlock()
{
    if (!locked_ || unlocked_) {
        return NV_SUCCESS;
    }
    if (!encryption_) {
        return QV2_INTERNAL_ERROR;
    }
    try {
        if (const NVStatus status = unlockQV2Image(*encryption_, *getMetadataDatabase())) {
            return status;
        }
        cipher_ = std::make_unique<EncryptionCipher>(*encryption_);
    } catch (...) {
        return statusFromException();
    }
    database_->setCipher(cipher_.get());
    unlocked_ = true;
    return NV_SUCCESS;
}

NVStatus QV2ImageReader::decodeBegin(const NVIPixel&, const NVIScene& scene)
{
    if (!database_) {
        return QV2_INTERNAL_ERROR;
    }
    // The decoder is kept for later decodes. It is made only after unlock succeeds, so after a
    // failure decoder_ is still null and the next call comes through here again.
    if (!decoder_) {
        if (const NVStatus status = unlock()) {
            return status;
        }
        // The decoder gets the address of the member, not its value, and so follows database_ for
        // as long as the reader lives.
        decoder_.reset(new (std::nothrow) QV2Decoder(&database_, getInterruptDelegate()));
        if (!decoder_) {
            return NV_OUT_OF_MEMORY;
        }
        if (const NVStatus status = decoder_->initialize()) {
            decoder_.reset();
            return status;
        }
    }
    // Refreshed on each decode, because the delegate may have changed since the decoder was made.
    decoder_->setInterruptDelegate(getInterruptDelegate());
    const std::int64_t x0 = scene.getUpperLeftCol();
    const std::int64_t y0 = scene.getUpperLeftRow();
    // The corners are inclusive: column 10 with 100 columns ends at 109. The sums are made in 64
    // bits so that an end beyond the 32-bit range is seen and refused before the narrowing casts.
    const std::int64_t x1 = x0 + scene.getNumCols() - 1;
    const std::int64_t y1 = y0 + scene.getNumRows() - 1;
    if (x1 > INT32_MAX || y1 > INT32_MAX) {
        return QV2_OUTSIDE_SUPPORT;
    }
    QV2Rect rect{std::int32_t(x0), std::int32_t(y0), std::int32_t(x1), std::int32_t(y1)};
    std::int32_t level = magnificationToLevel(scene.getMagnification());
    if (const NVStatus status = database_->mapSceneRegion(rect, level)) {
        return status;
    }
    return decoder_->decodeBegin(rect, level, getStripHeight());
}

NVStatus QV2ImageReader::decodeStrip(NVISceneBuffer& buffer, const NVIScene&)
{
    return decoder_ ? decoder_->decodeStrip(buffer) : QV2_INTERNAL_ERROR;
}

// Ending without a decoder succeeds, so a caller can clean up after a decodeBegin that failed
// early; decodeStrip reports an error in the same state.
NVStatus QV2ImageReader::decodeEnd() { return decoder_ ? decoder_->decodeEnd() : NV_SUCCESS; }

const char* QV2ImageReader::getSourceName() const { return stream_ ? stream_->getID() : nullptr; }

} // namespace Norvane

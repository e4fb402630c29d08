/*
 * Encodes the strips of a source image stage into a JPEG output stream. Initialization accepts or
 * refuses the source's pixel type; beginning a write starts the compressor and copies the EXIF,
 * XMP and ICC blobs into markers, after which strips are appended and the end call completes the
 * file. compressor_ exists only while a write is running, and its absence makes the strip and end
 * calls return NV_BAD_CONTEXT. A failure while beginning or finishing aborts the output through
 * the base class.
 */
#include "formats/jpeg/JpegImageWriter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <string>

#include <cpl_conv.h>
#include <cpl_minixml.h>

#include "foundation/ExifAccessors.h"
#include "formats/jpeg/JpegCompressor.h"
#include "formats/jpeg/JpegMarkers.h"
#include "georef/NVGDALQuietErrors.h"
#include "pipeline/NVIImageStage.h"
#include "pipeline/NVIMetadataReadHelper.h"
#include "foundation/NVIOStreamFunctions.h"
#include "pipeline/NVISceneBuffer.h"
#include "foundation/TIFFDirectory.h"

namespace Norvane {

namespace {

constexpr NVStatus kUnsupportedColorSpace = 50402;
constexpr NVStatus kUnsupportedDataType = 50403;
// APP1 carries both the EXIF and the XMP payload, APP2 the chunks of the ICC profile.
constexpr int kApp1 = 0xE1;
constexpr int kApp2 = 0xE2;

// Closes and deletes a blob stream the source handed over.
void discardBlob(std::unique_ptr<NVIOStreamInf>& blob)
{
    if (blob) {
        blob->close();
        blob.reset();
    }
}

// The failure status of a stream operation: the stream's own, or 1 when it
// names none.
NVStatus streamFailure(NVIOStreamInf& stream)
{
    const NVStatus status = stream.getLastError();
    return status != NV_SUCCESS ? status : NV_FAILURE;
}

// The blob's length from its current position's stream: tell, seek to the
// end, tell, seek to the start.
NVStatus blobLength(NVIOStreamInf& blob, std::int64_t& length)
{
    if (blob.tell() < 0) {
        return streamFailure(blob);
    }
    if (blob.seek(0, NVIOStreamInf::End) != NV_SUCCESS) {
        return streamFailure(blob);
    }
    length = blob.tell();
    if (length < 0) {
        return streamFailure(blob);
    }
    // The rewind is part of the contract: readWholeBlob reads straight on from here and would
    // otherwise start at the end.
    if (blob.seek(0, NVIOStreamInf::Start) != NV_SUCCESS) {
        return streamFailure(blob);
    }
    return NV_SUCCESS;
}

// The whole blob; 1 for a negative length or a short read.
NVStatus readWholeBlob(NVIOStreamInf& blob, std::vector<unsigned char>& bytes)
{
    std::int64_t length = 0;
    if (const NVStatus status = blobLength(blob, length)) {
        return status;
    }
    bytes.resize(static_cast<std::size_t>(length));
    std::size_t done = 0;
    while (done < bytes.size()) {
        // The stream takes a 32-bit count, so large blobs are read in pieces of at most 1 GiB: 2.5
        // GiB takes reads of 1, 1 and 0.5 GiB. An empty blob skips the loop and succeeds with no
        // bytes.
        const auto chunk = static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        if (blob.read(bytes.data() + done, chunk) != chunk) {
            return NV_FAILURE;
        }
        done += chunk;
    }
    return NV_SUCCESS;
}

// Truncated toward zero, then the low 16 bits; values beyond any integer
// (and NaN) count as 0.
std::uint16_t jfifDensity(float value)
{
    const double truncated = std::trunc(static_cast<double>(value));
    // The negated comparison also catches NaN. The bound lies just under 2^63 (about 9.223e18),
    // which keeps the conversion to a 64-bit integer below defined.
    if (!(std::fabs(truncated) < 9.2e18)) {
        return 0;
    }
    // For example 300.7 gives 300, while 70000 keeps only its low 16 bits and gives 4464.
    return static_cast<std::uint16_t>(static_cast<std::uint64_t>(static_cast<std::int64_t>(truncated)) & 0xFFFFu);
}

} // namespace

JpegImageWriter::JpegImageWriter() : NVIGeoFileImageWriter(true) {}

JpegImageWriter::~JpegImageWriter() = default;

// Checks the source before any output exists. Quality and smoothing are only stored here and reach
// the compressor in beginCompression.
NVStatus JpegImageWriter::initialize(NVIImageStage* source, std::int32_t quality, std::int32_t smoothing)
{
    quality_ = quality;
    smoothing_ = smoothing;
    if (const NVStatus status = init(source)) {
        return status;
    }
    const NVIDataType type = source->getDataType();
    if (type == NVI_UINT16) {
        // 16-bit data is accepted only for the 12-bit build, so the declared maximum decides, not
        // the pixels themselves. Only the first band's maximum is looked at.
        const NVIPixel& maximum = source->getMaxDynamicRange();
        // A NaN maximum passes, as any value not above 4096 does.
        if (maximum.getNumBands() == 0 || maximum.getSample(0).getValueAsDouble() > 4096.0) {
            return kUnsupportedDataType;
        }
    } else if (type != NVI_UINT8) {
        return kUnsupportedDataType;
    }
    const NVIColorSpace colorSpace = source->getColorSpace();
    const std::uint16_t bands = source->getNumBands();
    // Multispectral sources pass with 1 or 3 bands because beginCompression writes them as
    // grayscale or RGB; the two places have to agree on the accepted combinations.
    const bool accepted = (colorSpace == NVI_CS_GRAYSCALE && bands == 1) ||
                          (colorSpace == NVI_CS_MULTISPECTRAL && (bands == 1 || bands == 3)) ||
                          (colorSpace == NVI_CS_RGB && bands == 3) || (colorSpace == NVI_CS_CMYK && bands == 4);
    if (!accepted) {
        return kUnsupportedColorSpace;
    }
    // Selects the library build that beginCompression asks for: 8-bit for UINT8, 12-bit for
    // UINT16.
    eightBit_ = type == NVI_UINT8;
    return NV_SUCCESS;
}

NVStatus JpegImageWriter::writeBegin(const NVIScene& scene)
{
    // If the base class fails to begin, its status is returned as it is; every later failure in
    // this method goes through the cleanup below.
    if (const NVStatus status = NVIGeoFileImageWriter::writeBegin(scene)) {
        return status;
    }
    NVStatus status = NV_SUCCESS;
    try {
        status = beginCompression(scene);
    } catch (const std::bad_alloc&) {
        // The marker payloads and the XMP text are built in vectors and strings, which throw when
        // memory runs out; callers expect a status instead.
        status = NV_OUT_OF_MEMORY;
    }
    if (status != NV_SUCCESS) {
        // The pull loop ends at once after a failed begin; nothing of the
        // output may stay behind.
        compressor_.reset();
        // Comes after the compressor is gone, because the compressor was given the output stream
        // that this call gives up.
        NVIGeoFileImageWriter::abortWrite();
    }
    return status;
}

// Sets up the compressor from the source's properties and writes the metadata markers. libjpeg
// takes extra markers only between the start of compression and the first row, so all of them are
// written here and none in writeStrip.
NVStatus JpegImageWriter::beginCompression(const NVIScene& scene)
{
    NVIImageStage* source = getImage();
    NVIOStreamInf* output = getOutputStream();
    if (!source) {
        return NV_NULL_POINTER;
    }
    if (!output) {
        return NVI_NO_OUTPUT_TARGET;
    }
    JpegCompressor::Settings settings;
    const NVIColorSpace colorSpace = source->getColorSpace();
    const std::uint16_t bands = source->getNumBands();
    if (colorSpace == NVI_CS_GRAYSCALE || (colorSpace == NVI_CS_MULTISPECTRAL && bands == 1)) {
        settings.color = JpegCompressor::Color::Grayscale;
    } else if (colorSpace == NVI_CS_RGB || (colorSpace == NVI_CS_MULTISPECTRAL && bands == 3)) {
        settings.color = JpegCompressor::Color::RGB;
    } else if (colorSpace == NVI_CS_CMYK) {
        settings.color = JpegCompressor::Color::CMYK;
    } else {
        return kUnsupportedColorSpace;
    }
    // Negative sizes become 0 before the cast, which would otherwise turn -1 into 4294967295.
    settings.width = static_cast<std::uint32_t>(std::max(scene.getNumCols(), 0));
    settings.height = static_cast<std::uint32_t>(std::max(scene.getNumRows(), 0));
    settings.components = bands;
    settings.quality = quality_;
    settings.smoothing = smoothing_;

    PrintResolution resolution;
    // A source without a print resolution is no error: resolution.known stays unset, and
    // writeExifMarker then leaves the resolution in the EXIF block alone.
    if (NVIMetadataReadHelper(source->getMetadata()).getPrintResolution(resolution.x, resolution.y,
                                                                        resolution.unit) == NV_SUCCESS) {
        resolution.known = true;
        settings.densityKnown = true;
        settings.xDensity = jfifDensity(resolution.x);
        settings.yDensity = jfifDensity(resolution.y);
        // The reverse of the reader's mapping: unit 2 (per inch) becomes JFIF code 1, unit 3 (per
        // centimeter) becomes 2, and other units become 0, which marks the densities as a mere
        // aspect ratio.
        settings.densityUnit = resolution.unit == 2 ? 1 : resolution.unit == 3 ? 2 : 0;
    }

    compressor_.reset(JpegCompressor::create(eightBit_));
    if (!compressor_) {
        return NV_OUT_OF_MEMORY;
    }
    if (const NVStatus status = compressor_->begin(*output, settings)) {
        return status;
    }
    if (const NVStatus status = writeExifMarker(resolution)) {
        return status;
    }
    if (const NVStatus status = writeXmpMarker()) {
        return status;
    }
    return writeIccMarker();
}

// A JPEG marker's 16-bit length counts its own two bytes, so a payload can hold at most 65533
// bytes. Callers have to keep within that, as this method does not split.
NVStatus JpegImageWriter::writePayload(int marker, const std::vector<unsigned char>& payload)
{
    return compressor_->writeMarker(marker, payload.data(), static_cast<std::uint32_t>(payload.size()));
}

// A source without an EXIF blob, or one that fails to deliver it, simply gets no marker. A blob
// that fits one marker is copied byte for byte when no resolution is known; otherwise its
// directory is loaded and changed first.
NVStatus JpegImageWriter::writeExifMarker(const PrintResolution& resolution)
{
    std::unique_ptr<NVIOStreamInf> blob;
    if (getImage()->getMetadataBlob("exif", blob) != NV_SUCCESS || !blob) {
        return NV_SUCCESS;
    }
    std::int64_t size = 0;
    NVStatus status = blobLength(*blob, size);
    if (status == NV_SUCCESS && (resolution.known || size > std::int64_t(JpegMarkers::kMaxExifBlob))) {
        // Rewritten from its directory: with the print resolution, and trimmed
        // to what one marker holds. A block that is no TIFF block stays as it is.
        TIFFDirectoryHolder holder;
        if (loadTIFFDirectory(holder, *blob) == NV_SUCCESS) {
            bool changed = false;
            if (resolution.known &&
                setExifResolution(holder, resolution.x, resolution.y, resolution.unit) == NV_SUCCESS) {
                changed = true;
            }
            if (trimTIFFDirectory(holder, JpegMarkers::kMaxExifBlob)) {
                changed = true;
            }
            if (changed) {
                std::unique_ptr<NVIOStreamInf> rewritten(openDynamicMemStream());
                // The old blob is dropped only once the new one is completely written, so a failed
                // rewrite falls back to the original bytes.
                if (rewritten && writeTIFFDirectory(holder, *rewritten, true) == NV_SUCCESS) {
                    discardBlob(blob);
                    blob = std::move(rewritten);
                } else {
                    discardBlob(rewritten);
                }
            }
        }
        // Measured again because blob may now be the rewritten stream, and the size test below
        // must see the new length.
        status = blobLength(*blob, size);
    }
    std::vector<unsigned char> bytes;
    // A block still too large for one marker is left out, and the write goes on with success.
    if (status == NV_SUCCESS && size <= std::int64_t(JpegMarkers::kMaxExifBlob)) {
        status = readWholeBlob(*blob, bytes);
        if (status == NV_SUCCESS) {
            status = writePayload(kApp1, JpegMarkers::buildExifPayload(bytes.data(), bytes.size()));
        }
    }
    discardBlob(blob);
    return status;
}

// Unlike a missing packet, one that cannot be read or parsed fails the whole write: the status
// travels through beginCompression to writeBegin, which aborts the output.
NVStatus JpegImageWriter::writeXmpMarker()
{
    std::unique_ptr<NVIOStreamInf> blob;
    if (getImage()->getMetadataBlob("xmp", blob) != NV_SUCCESS || !blob) {
        return NV_SUCCESS;
    }
    std::vector<unsigned char> bytes;
    NVStatus status = readWholeBlob(*blob, bytes);
    discardBlob(blob);
    if (status != NV_SUCCESS) {
        return status;
    }
    // CPLParseXMLString expects a C string, and the blob's bytes bring no terminator of their own.
    bytes.push_back(0);

    // The marker carries GDAL's serialisation of the packet.
    std::string packet;
    {
        NVGDALQuietErrors quiet;
        CPLXMLNode* tree = CPLParseXMLString(reinterpret_cast<const char*>(bytes.data()));
        if (!tree) {
            return NV_FAILURE;
        }
        char* text = CPLSerializeXMLTree(tree);
        CPLDestroyXMLNode(tree);
        if (!text) {
            return NV_FAILURE;
        }
        // packet takes its own copy, so GDAL's buffer can be freed right after.
        packet = text;
        CPLFree(text);
    }
    const std::vector<unsigned char> payload = JpegMarkers::buildXmpPayload(packet);
    // An empty payload means there is nothing to write as a marker, which counts as success.
    return payload.empty() ? NV_SUCCESS : writePayload(kApp1, payload);
}

NVStatus JpegImageWriter::writeIccMarker()
{
    std::unique_ptr<NVIOStreamInf> blob;
    if (getImage()->getMetadataBlob("iccprofile", blob) != NV_SUCCESS || !blob) {
        return NV_SUCCESS;
    }
    std::int64_t size = 0;
    NVStatus status = blobLength(*blob, size);
    std::vector<unsigned char> bytes;
    // A profile too large for 255 chunks is left out without being read.
    if (status == NV_SUCCESS && size > 0 && std::uint64_t(size) <= JpegMarkers::kMaxIccProfile) {
        status = readWholeBlob(*blob, bytes);
    }
    discardBlob(blob);
    if (status != NV_SUCCESS) {
        return status;
    }
    // The chunks go out in the order they were built; the first one that fails ends the loop and
    // the write.
    for (const std::vector<unsigned char>& payload : JpegMarkers::buildIccPayloads(bytes.data(), bytes.size())) {
        if (const NVStatus written = writePayload(kApp2, payload)) {
            return written;
        }
    }
    return NV_SUCCESS;
}

// Only the number of rows is passed on, not their position, so strips have to arrive from top to
// bottom without gaps.
NVStatus JpegImageWriter::writeStrip(NVISceneBuffer& buffer, const NVIScene& stripScene)
{
    if (!compressor_) {
        return NV_BAD_CONTEXT;
    }
    return compressor_->writeRows(buffer, static_cast<std::uint32_t>(std::max(stripScene.getNumRows(), 0)));
}

NVStatus JpegImageWriter::writeEnd()
{
    if (!compressor_) {
        return NV_BAD_CONTEXT;
    }
    const NVStatus status = compressor_->finish();
    // The compressor goes before the base class ends or aborts the output it was writing to. It
    // also means a second call returns NV_BAD_CONTEXT.
    compressor_.reset();
    if (status != NV_SUCCESS) {
        // A stream that failed at its end is no output either.
        NVIGeoFileImageWriter::abortWrite();
        return status;
    }
    return NVIGeoFileImageWriter::writeEnd();
}

} // namespace Norvane

/*
 * Chooses which reader class handles a file from its suffix, and supplies the table rows that
 * create and initialise the PNG, JPEG, TIFF and camera-raw readers. A row is a set of plain
 * function pointers, so the code that opens images works with NVIImageStage and never names a
 * reader class. The casts inside a row hold only for a reader that the same row's create made. A
 * small adapter also fits the GDAL side-file reader to the table's signature.
 */
#include "formats/FormatTable.h"

#include <algorithm>
#include <string_view>

#include "foundation/NVFileSpec.h"
#include "foundation/NVFileType.h"
#include "formats/gdal/AuxXmlDataset.h"
#include "formats/jpeg/JpegImageReader.h"
#include "formats/png/PNGImageReader.h"
#include "formats/raw/CameraRawImageReader.h"
#include "formats/tiff/TIFFXImageReader.h"

namespace Norvane {

namespace {

// ASCII case folding only: the process locale must not change which reader
// a suffix chooses.
bool equalsIgnoreCase(std::string_view a, std::string_view b)
{
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

} // namespace

// The first test that accepts the suffix wins, so moving a test changes the result for any suffix
// that two of them accept.
FileKind chooseFileKind(const char* suffix, bool haveCache)
{
    // A null suffix becomes an empty one, because equalsIgnoreCase builds a string_view, which
    // must not be made from null.
    if (!suffix) {
        suffix = "";
    }
    if (isPyrionExtension(suffix)) {
        return FileKind::Pyrion;
    }
    if (isJpeg2000Extension(suffix)) {
        return FileKind::JPEG2000;
    }
    if (isPngExtension(suffix)) {
        return FileKind::PNG;
    }
    if (isJpegExtension(suffix)) {
        return FileKind::JPEG;
    }
    if (isTiffExtension(suffix)) {
        return FileKind::TIFF;
    }
    // "INDEX" with a cache gives TileIndex; without one it falls through to the camera-raw test
    // and then to Unsupported.
    if (haveCache && equalsIgnoreCase(suffix, "index")) {
        return FileKind::TileIndex;
    }
    if (isCameraRawExtension(suffix)) {
        return FileKind::CameraRaw;
    }
    return FileKind::Unsupported;
}

const ReaderEntry& pngReaderEntry()
{
    // Built on the first call and kept until the program ends, so callers may hold the reference.
    // The optional functions stay null, which leaves the fixed memory estimate in force.
    static const ReaderEntry entry = {
        "PNGImageReader",
        []() -> NVIImageStage* { return PNGImageReader::create(); },
        [](NVIImageStage& reader, const NVFileSpec& file, bool worldFile) {
            return static_cast<PNGImageReader&>(reader).initialize(file, worldFile, true);
        },
    };
    return entry;
}

const ReaderEntry& jpegReaderEntry()
{
    static const ReaderEntry entry = {
        "JPEGImageReader",
        []() -> NVIImageStage* { return JpegImageReader::create(); },
        [](NVIImageStage& reader, const NVFileSpec& file, bool worldFile) {
            return static_cast<JpegImageReader&>(reader).initialize(file, worldFile);
        },
        nullptr,
        // The raster rows' fixed estimate plus the coefficient buffer a
        // progressive or multi-scan decode keeps while the reader sits idle.
        [](const NVIImageStage& reader) -> std::uint64_t {
            // The estimate depends on the open file, so ask after initialize has run.
            return kRasterReaderMemory + static_cast<const JpegImageReader&>(reader).getDecoderMemory();
        },
    };
    return entry;
}

const ReaderEntry& tiffReaderEntry()
{
    static const ReaderEntry entry = {
        "TIFFXImageReader",
        []() -> NVIImageStage* { return TIFFXImageReader::create(); },
        [](NVIImageStage& reader, const NVFileSpec& file, bool worldFile) {
            return static_cast<TIFFXImageReader&>(reader).initialize(file, worldFile);
        },
        [](const NVIImageStage& reader) { return static_cast<const TIFFXImageReader&>(reader).getOrientation(); },
        // A TIFF reader keeps decoded tiles between reads: the fixed estimate
        // plus the most it keeps.
        [](const NVIImageStage& reader) -> std::uint64_t {
            return kRasterReaderMemory + static_cast<const TIFFXImageReader&>(reader).getDecoderMemory();
        },
    };
    return entry;
}

const ReaderEntry& cameraRawReaderEntry()
{
    static const ReaderEntry entry = {
        "CameraRawImageReader",
        []() -> NVIImageStage* { return CameraRawImageReader::create(); },
        [](NVIImageStage& reader, const NVFileSpec& file, bool) {
            // The world-file flag is dropped here, since this reader's initialize has no parameter
            // for it.
            return static_cast<CameraRawImageReader&>(reader).initialize(file);
        },
        nullptr,
        nullptr,
        [](const NVIImageStage& reader) {
            // Reported as shared memory, not per copy, so that several copies of one reader do not
            // count the decoded raster repeatedly.
            return static_cast<const CameraRawImageReader&>(reader).getDecodedSize();
        },
    };
    return entry;
}

NVStatus readAuxXmlSideFile(NVIImageStage& stage, const NVFileSpec& file)
{
    // The result is discarded because the table's signature has no place for it.
    bool found = false;
    return readAuxXmlGeoCoord(&stage, file, found);
}

} // namespace Norvane

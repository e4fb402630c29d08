/*
 * Reads rasters through GDAL for the image pipeline. initialize opens the dataset, describes its
 * size, colour and data type to the base class, then imports statistics, sensor-model
 * coefficients, print resolution and placement; decodeStrip later reads pixels from the same open
 * dataset. Decoding is steered by state fixed during initialisation: the dataset pointer, whether
 * palette indices are replaced by colours, and the bit depth of low-bit grey. GDAL calls run under
 * a dataset guard, and helpers such as readBand and decodeExpanded rely on their caller holding
 * it.
 */
#include "formats/gdal/GDALImageReader.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <string>

#include <cpl_conv.h>
#include <cpl_string.h>
#include <gdal_priv.h>

#include "formats/gdal/AuxXmlDataset.h"
#include "georef/NVGDALDatasetGuard.h"
#include "pipeline/NVIMetadataWriteHelper.h"
#include "foundation/NVIOStreamFunctions.h"
#include "foundation/NVIOStreamInf.h"
#include "pipeline/NVIPixelLookupTable.h"
#include "pipeline/NVISceneBuffer.h"
#include "foundation/NVUtilException.h"
#include "georef/RPCCoefficientRecords.h"
#include "foundation/StatusData.h"

namespace Norvane {

namespace {

constexpr NVStatus kCannotOpenFile = 7012;
constexpr NVStatus kNoRasterBands = 7016;
constexpr NVStatus kGDALError = 50310;
constexpr NVStatus kCannotDecodeFile = 50311;
constexpr NVStatus kUnsupportedColorSpace = 50312;
constexpr NVStatus kColorTableInMultiBandFile = 50313;
constexpr NVStatus kUnsupportedDataType = 50314;
constexpr NVStatus kMultipleDataTypes = 50315;
constexpr NVStatus kMissingGeoTransform = 50316;

// GDAL's block cache is shared by the whole process, so this bounds all datasets together, not one
// reader.
constexpr int kGDALBlockCacheBytes = 50000000;
// Levels are added while the smaller side is above this many pixels.
constexpr std::uint32_t kSmallestLevelSide = 64;

const char* const kICCProfileBlob = "iccprofile";

struct DatasetCloser {
    void operator()(GDALDataset* dataset) const {
        if (dataset)
            GDALClose(GDALDataset::ToHandle(dataset));
    }
};
using DatasetHandle = std::unique_ptr<GDALDataset, DatasetCloser>;

// The names in the image's folder that GDAL may open along with it (world
// files, side files, overviews). One that begins with the image's name but is
// no regular file is left out: GDAL would open a pipe of that name and wait
// for a writer for ever. An empty list when the folder cannot be read lets
// GDAL look for itself.
CPLStringList regularSiblings(const char* path) {
    // Both parts are copied into strings because CPL returns them in buffers that later CPL path
    // calls may reuse.
    const std::string folder = CPLGetDirname(path);
    const std::string stem = CPLGetBasename(path);
    CPLStringList names(VSIReadDir(folder.c_str()), TRUE);
    CPLStringList kept;
    for (int i = 0; i < names.size(); ++i) {
        const char* name = names[i];
        // For "scan.tif" the stem is "scan", so "scan.tfw", "scan.tif.aux.xml" and also
        // "scanner.txt" are checked, ignoring case. Names with another beginning are kept without
        // touching the file system.
        if (EQUALN(name, stem.c_str(), stem.size())) {
            const char* sibling = CPLFormFilename(folder.c_str(), name, nullptr);
            if (!NVFileSpec(sibling, NVFileSpec::kUTF8).isRegularFile())
                continue;
            // An oversized GDAL side file left out of the list is one GDAL
            // does not parse.
            const std::size_t length = std::strlen(name);
            // The length test keeps the suffix pointer inside the name and demands at least one
            // character before ".aux.xml".
            if (length > 8 && EQUAL(name + length - 8, ".aux.xml") && !isAuxXmlWithinBound(sibling))
                continue;
        }
        kept.AddString(name);
    }
    return kept;
}

// The driver list and the sibling list both narrow what GDAL may do: the first limits which
// drivers may try the file, the second which neighbouring files they are told about. A failed open
// gives an empty handle and leaves the reason in GDAL's error state.
DatasetHandle openReadOnly(const char* path, const char* const* allowedDrivers) {
    const CPLStringList siblings = regularSiblings(path);
    return DatasetHandle(GDALDataset::FromHandle(
        GDALOpenEx(path, GDAL_OF_RASTER | GDAL_OF_READONLY, allowedDrivers, nullptr, siblings.List())));
}

bool hasGeoTransform(GDALDataset& dataset) {
    double transform[6];
    return dataset.GetGeoTransform(transform) == CE_None;
}

// The colour space one band stands for; false for an interpretation the
// SDK has no colour for.
bool colorSpaceOfBand(GDALColorInterp interpretation, NVIColorSpace& colorSpace) {
    switch (interpretation) {
    case GCI_Undefined: colorSpace = NVI_CS_MULTISPECTRAL; return true;
    case GCI_GrayIndex: colorSpace = NVI_CS_GRAYSCALE; return true;
    case GCI_PaletteIndex: colorSpace = NVI_CS_PALETTE; return true;
    case GCI_RedBand:
    case GCI_GreenBand:
    case GCI_BlueBand:
    case GCI_YCbCr_YBand:
    case GCI_YCbCr_CbBand:
    case GCI_YCbCr_CrBand: colorSpace = NVI_CS_RGB; return true;
    case GCI_AlphaBand: colorSpace = NVI_CS_ALPHA; return true;
    case GCI_CyanBand:
    case GCI_MagentaBand:
    case GCI_YellowBand:
    case GCI_BlackBand: colorSpace = NVI_CS_CMYK; return true;
    default: return false;
    }
}

// Band 1 sets the colour space and the others may only confirm it or reduce it to multispectral.
// Red, green, blue and alpha give RGB with alpha; grey followed by red gives multispectral; grey
// followed by an undefined band stays grey. Alpha is noted apart and added at the end, so that it
// does not count as a mismatch.
NVStatus colorSpaceOfDataset(GDALDataset& dataset, NVIColorSpace& colorSpace) {
    if (!colorSpaceOfBand(dataset.GetRasterBand(1)->GetColorInterpretation(), colorSpace))
        return kUnsupportedColorSpace;
    bool alphaSeen = false;
    for (int i = 2; i <= dataset.GetRasterCount(); ++i) {
        const GDALColorInterp interpretation = dataset.GetRasterBand(i)->GetColorInterpretation();
        if (interpretation == GCI_AlphaBand) {
            alphaSeen = true;
            continue;
        }
        NVIColorSpace band = 0;
        if (!colorSpaceOfBand(interpretation, band))
            return kUnsupportedColorSpace;
        if (band != colorSpace && band != NVI_CS_MULTISPECTRAL)
            colorSpace = NVI_CS_MULTISPECTRAL;
    }
    if (alphaSeen)
        colorSpace |= NVI_CS_ALPHA;
    return NV_SUCCESS;
}

bool dataTypeOfBand(GDALDataType type, NVIDataType& dataType) {
    switch (type) {
    case GDT_Byte: dataType = NVI_UINT8; return true;
    case GDT_UInt16: dataType = NVI_UINT16; return true;
    case GDT_Int16: dataType = NVI_SINT16; return true;
    case GDT_Float32: dataType = NVI_FLOAT32; return true;
    default: return false;
    }
}

// One data type has to serve the whole image, so bands that differ are refused instead of
// converted. An unaccepted type is reported by GDAL's name for it, while a mix of accepted types
// has its own status.
NVStatus dataTypeOfDataset(GDALDataset& dataset, NVIDataType& dataType) {
    for (int i = 1; i <= dataset.GetRasterCount(); ++i) {
        const GDALDataType type = dataset.GetRasterBand(i)->GetRasterDataType();
        NVIDataType band = 0;
        if (!dataTypeOfBand(type, band)) {
            StatusData::begin(kUnsupportedDataType);
            StatusData::pushString(GDALGetDataTypeName(type));
            StatusData::end();
            return kUnsupportedDataType;
        }
        if (i == 1)
            dataType = band;
        else if (band != dataType)
            return kMultipleDataTypes;
    }
    return NV_SUCCESS;
}

// The lookup table of a GDAL colour table, and whether every entry maps
// the index onto itself.
NVStatus buildLookupTable(const GDALColorTable& colors, std::unique_ptr<NVIPixelLookupTable>& table, bool& identity) {
    const int entries = colors.GetColorEntryCount();
    NVIColorSpace colorSpace = 0;
    std::uint16_t numBands = 0;
    // The number of components that decide the table's sample width and the identity test. For RGB
    // it is 3 although 4 bands are stored, so the alpha component influences neither.
    int decidingValues = 0;
    switch (colors.GetPaletteInterpretation()) {
    case GPI_Gray: colorSpace = NVI_CS_GRAYSCALE; numBands = 1; decidingValues = 1; break;
    case GPI_RGB: colorSpace = NVI_CS_RGB | NVI_CS_ALPHA; numBands = 4; decidingValues = 3; break;
    case GPI_CMYK: colorSpace = NVI_CS_CMYK; numBands = 4; decidingValues = 4; break;
    default: return kUnsupportedColorSpace;
    }

    // The limits start inverted so that the first value replaces both. The caller passes a table
    // with at least one entry; an empty one would leave them inverted and identity true.
    int smallest = std::numeric_limits<int>::max();
    int largest = std::numeric_limits<int>::min();
    identity = true;
    for (int i = 0; i < entries; ++i) {
        const GDALColorEntry* entry = colors.GetColorEntry(i);
        const int values[4] = {entry->c1, entry->c2, entry->c3, entry->c4};
        for (int v = 0; v < decidingValues; ++v) {
            smallest = std::min(smallest, values[v]);
            largest = std::max(largest, values[v]);
            identity = identity && values[v] == i;
        }
    }
    if (smallest < 0 || largest > 65535)
        return kUnsupportedDataType;
    // A largest value of 255 keeps 8-bit samples; 256 makes the whole table 16-bit.
    const NVIDataType dataType = largest < 256 ? NVI_UINT8 : NVI_UINT16;

    table = std::make_unique<NVIPixelLookupTable>(NVIPixel(colorSpace, numBands, dataType),
                                                  static_cast<std::uint32_t>(entries));
    auto* block = static_cast<unsigned char*>(table->getTable());
    for (int i = 0; i < entries; ++i) {
        const GDALColorEntry* entry = colors.GetColorEntry(i);
        const short values[4] = {entry->c1, entry->c2, entry->c3, entry->c4};
        for (std::uint16_t band = 0; band < numBands; ++band) {
            // The table is stored band after band, not entry after entry. With 256 entries, entry
            // 5 of band 2 lies at 2 x 256 + 5 = 517. decodeExpanded relies on the same layout.
            const std::size_t at = std::size_t(band) * std::size_t(entries) + std::size_t(i);
            if (dataType == NVI_UINT8) {
                block[at] = static_cast<std::uint8_t>(values[band] & 0xFF);
            } else {
                const auto value = static_cast<std::uint16_t>(values[band]);
                // Copied as bytes because the block is addressed as unsigned char; the offset is
                // doubled for two-byte samples.
                std::memcpy(block + at * 2, &value, 2);
            }
        }
    }
    return NV_SUCCESS;
}

NVStatus gdalErrorStatus(CPLErr error) {
    StatusData::begin(kGDALError);
    StatusData::pushString("Failure");
    StatusData::pushInt(static_cast<std::int32_t>(error));
    StatusData::pushString("internal error");
    StatusData::end();
    return kGDALError;
}

// The unit of GDAL's resolution-unit item: "1 (unitless)", "2 (pixels/inch)"
// and "3 (pixels/cm)" as drivers write it, or the bare number as side files
// keep it; any other text is unknown (0).
std::int32_t parseResolutionUnit(const char* text) {
    // A missing unit means inch, which is also the default of the TIFF resolution unit tag.
    if (!text)
        return NVI_PRINT_UNIT_INCH;
    char* end = nullptr;
    const long unit = std::strtol(text, &end, 10);
    // Parsing has to end at the end of the text or at a space: "2 (pixels/inch)" gives 2, while
    // "2x" and "inch" give unknown.
    if (end == text || (*end != '\0' && *end != ' '))
        return NVI_PRINT_UNIT_UNKNOWN;
    return unit >= NVI_PRINT_UNIT_NONE && unit <= NVI_PRINT_UNIT_CM ? static_cast<std::int32_t>(unit)
                                                                     : NVI_PRINT_UNIT_UNKNOWN;
}

// Guards the narrowing to float, which is undefined for a double outside float's range. NaN and
// infinities fail the first test.
bool fitsFloat(double value) {
    return std::isfinite(value) && std::fabs(value) <= double(std::numeric_limits<float>::max());
}

} // namespace

GDALImageReader* GDALImageReader::create() { return new (std::nothrow) GDALImageReader(); }

GDALImageReader::GDALImageReader() : NVIGeoImageReader(true) {}

// dataset_ is a raw pointer that this reader owns from openDataset on. It is closed under the
// guard, like other GDAL work, and this also covers an initialize that failed after the open.
GDALImageReader::~GDALImageReader() {
    if (dataset_) {
        NVGDALDatasetGuard guard;
        DatasetCloser()(dataset_);
    }
}

// Does nothing here. initialize calls it under the guard and before the open, so a driver
// registered at this point would be available to that open.
void GDALImageReader::registerDriver() {}

const char* GDALImageReader::getSourceName() const {
    const char* path = file_.getUTF8String();
    return path ? path : "";
}

NVStatus GDALImageReader::makePixelProps(std::unique_ptr<NVIPixel>& pixel, NVIColorSpace colorSpace,
                                         std::uint16_t numBands, NVIDataType dataType) {
    pixel.reset(new (std::nothrow) NVIPixel(colorSpace, numBands, dataType));
    return pixel ? NV_SUCCESS : NV_OUT_OF_MEMORY;
}

// The steps build on each other: file_ is needed by the open, the dataset by the description, and
// the pixel properties by the statistics. Call it once per reader, since openDataset stores its
// handle in dataset_ without looking at an earlier one. The first failing step ends it with that
// step's status, and exceptions are turned into a status as well.
NVStatus GDALImageReader::initialize(const NVFileSpec& file, bool useWorldFile, bool expandPalette) {
    try {
        file_ = file;
        NVGDALDatasetGuard guard;
        static std::once_flag cacheLimited;
        // The limit is process-wide, so it is set by the first reader alone and not again for each
        // file.
        std::call_once(cacheLimited, [] { GDALSetCacheMax(kGDALBlockCacheBytes); });
        registerDriver();
        if (const NVStatus status = openDataset())
            return status;
        if (const NVStatus status = NVIGeoImageReader::init(useWorldFile))
            return status;
        // This is only the caller's wish. describeDataset clears it when there is no usable table
        // or when expanding would change nothing, and the later steps read the settled value.
        expandPalette_ = expandPalette;
        const std::int32_t width = dataset_->GetRasterXSize();
        const std::int32_t height = dataset_->GetRasterYSize();
        if (const NVStatus status = describeDataset(width, height))
            return status;
        if (!file_.isEmpty()) {
            NVIMetadataWriteHelper writer(*getMetadataDatabase());
            if (const NVStatus status = writer.setInputName(file_.getUTF8String()))
                return status;
            const std::int64_t size = file_.getFileSize();
            // A negative size is passed on as -1.
            if (const NVStatus status = writer.setInputFileSize(size < 0 ? -1.0 : double(size)))
                return status;
        }
        if (const NVStatus status = importBandStatistics())
            return status;
        return importMetadata();
    } catch (...) {
        return statusFromException(NV_OUT_OF_MEMORY, NV_FAILURE);
    }
}

NVStatus GDALImageReader::checkFile(const NVFileSpec&) { return NV_SUCCESS; }

NVStatus GDALImageReader::openDataset() {
    if (const NVStatus status = checkFile(file_))
        return status;
    // Clears the thread's last GDAL error so that the message examined after a failed open is not
    // left over from earlier work.
    CPLErrorReset();
    DatasetHandle dataset = openReadOnly(file_.getUTF8String(), allowedDrivers_);
    if (!dataset) {
        // A file that a driver took up and then found invalid gets the
        // decoder's own reason; one that could not be opened or that no
        // driver knows stays "cannot open".
        const std::string reason = CPLGetLastErrorMsg();
        if (CPLGetLastErrorNo() != CPLE_OpenFailed && !reason.empty()) {
            StatusData::begin(kCannotDecodeFile);
            StatusData::pushString(reason);
            StatusData::end();
            return kCannotDecodeFile;
        }
        StatusData::begin(kCannotOpenFile);
        StatusData::pushFileSpec(file_);
        StatusData::end();
        return kCannotOpenFile;
    }
    if (dataset->GetRasterCount() < 1)
        return kNoRasterBands;
    GDALDriver* driver = dataset->GetDriver();
    // Taken from the file that was asked for. It stays set when a sub-dataset replaces that
    // dataset below, and importGeoCoord then insists on a geotransform.
    isPDF_ = driver && std::strcmp(driver->GetDescription(), "PDF") == 0;

    // A PDF page without placement may have a georeferenced sub-dataset.
    if (isPDF_ && !hasGeoTransform(*dataset)) {
        CSLConstList subdatasets = dataset->GetMetadata("SUBDATASETS");
        const int count = CSLCount(subdatasets);
        for (int j = 0; j < count; ++j) {
            // GDAL numbers sub-datasets from 1 and lists a name and a description for each, so
            // index 0 finds nothing and the entry count reaches beyond the last number. Two
            // sub-datasets give 4 entries; indices 1 and 2 match, 0 and 3 are skipped.
            const std::string key = "SUBDATASET_" + std::to_string(j) + "_NAME";
            const char* name = CSLFetchNameValue(subdatasets, key.c_str());
            if (!name)
                continue;
            DatasetHandle candidate = openReadOnly(name, allowedDrivers_);
            if (candidate && candidate->GetRasterCount() >= 1 && hasGeoTransform(*candidate)) {
                // The assignment closes the outer dataset, which owns the subdatasets list, so the
                // loop must end here without reading that list again.
                dataset = std::move(candidate);
                break;
            }
        }
    }
    // Ownership passes to the member only now; each earlier return lets the handle close the
    // dataset.
    dataset_ = dataset.release();
    return NV_SUCCESS;
}

// Settles what the image looks like to the rest of the pipeline: size, levels, default placement,
// colour space, band count and data type. It also fixes expandPalette_ and lowBitDepth_, on which
// the statistics and the decoder depend, so it has to run before both.
NVStatus GDALImageReader::describeDataset(std::int32_t width, std::int32_t height) {
    const auto w = static_cast<std::uint32_t>(width);
    const auto h = static_cast<std::uint32_t>(height);
    const std::uint32_t levels = getNumLevelsForSize(w, h, kSmallestLevelSide);
    if (const NVStatus status = setMagnification(getMagnificationOfLevel(static_cast<std::int32_t>(levels)), 1.0))
        return status;
    if (const NVStatus status = setDimensions(w, h))
        return status;
    // A starting placement; importGeoCoord replaces it when the file has a geotransform.
    if (const NVStatus status = setDefaultGeoCoord(*this))
        return status;

    NVIColorSpace colorSpace = 0;
    if (const NVStatus status = colorSpaceOfDataset(*dataset_, colorSpace))
        return status;
    NVIDataType dataType = 0;
    if (const NVStatus status = dataTypeOfDataset(*dataset_, dataType))
        return status;
    auto numBands = static_cast<std::uint16_t>(dataset_->GetRasterCount());

    // A palette image leaves this branch in one of three forms: plain grey when the table is
    // unusable, grey indices with the table attached, or the table's own colours when it is to be
    // expanded.
    if (colorSpace == NVI_CS_PALETTE) {
        if (numBands > 1)
            return kColorTableInMultiBandFile;
        GDALRasterBand* band = dataset_->GetRasterBand(1);
        const GDALColorTable* colors = band->GetColorTable();
        // Indices count as grey samples unless the expansion below replaces colour space, band
        // count and data type.
        colorSpace = NVI_CS_GRAYSCALE;
        bool useTable = colors != nullptr && colors->GetColorEntryCount() > 0;
        if (useTable) {
            int hasMinimum = FALSE;
            int hasMaximum = FALSE;
            const double reportedMinimum = band->GetMinimum(&hasMinimum);
            const double reportedMaximum = band->GetMaximum(&hasMaximum);
            const double minimum = hasMinimum ? reportedMinimum : 0.0;
            const double maximum = hasMaximum ? reportedMaximum : double(colors->GetColorEntryCount() - 1);
            // The table is used only when the band's values can index it. With 256 entries a
            // reported maximum of 255 passes and 300 does not. A limit that GDAL does not report
            // is taken as 0 or as the last entry, which passes.
            useTable = GDALDataTypeIsInteger(band->GetRasterDataType()) && minimum >= 0.0 &&
                       maximum < double(colors->GetColorEntryCount());
        }
        if (!useTable) {
            expandPalette_ = false;
        } else {
            std::unique_ptr<NVIPixelLookupTable> table;
            bool identity = false;
            if (const NVStatus status = buildLookupTable(*colors, table, identity))
                return status;
            if (const NVStatus status = setPixelLookupTable(table.get()))
                return status;
            // In an identity table the index already equals the colour value, so the indices are
            // delivered as they are.
            if (!expandPalette_ || identity) {
                expandPalette_ = false;
            } else {
                // From here on the image is described by the table: an RGB palette over one 8-bit
                // band is announced as four bands, although the dataset still has one.
                colorSpace = table->getColorSpace();
                numBands = table->getNumBands();
                dataType = table->getDataType();
            }
        }
    } else {
        expandPalette_ = false;
    }

    // Grey stored with 1, 2 or 4 bits arrives as 0..2^n-1 in bytes; it is
    // meant as the whole grey range, as PNG readers show it.
    lowBitDepth_ = 0;
    // Tested after the palette branch because, with a table attached, small values are indices and
    // must not be widened.
    if (colorSpace == NVI_CS_GRAYSCALE && dataType == NVI_UINT8 && !getPixelLookupTable()) {
        if (const char* bits = dataset_->GetRasterBand(1)->GetMetadataItem("NBITS", "IMAGE_STRUCTURE")) {
            // Text that is no number gives 0 and leaves the depth unset.
            const int n = std::atoi(bits);
            if (n >= 1 && n < 8)
                lowBitDepth_ = n;
        }
    }

    std::unique_ptr<NVIPixel> pixelProps;
    if (const NVStatus status = makePixelProps(pixelProps, colorSpace, numBands, dataType))
        return status;
    return setPixelProps(*pixelProps);
}

// Carries each band's minimum, maximum and no-data value into pixels shaped like the image's own.
// It needs the pixel properties, lowBitDepth_ and expandPalette_ in their final state, so that the
// values match the samples the decoder delivers.
NVStatus GDALImageReader::importBandStatistics() {
    const NVIPixel& props = getPixelProps();
    NVIPixel minimum(props);
    NVIPixel maximum(props);
    NVIPixel noData(props);
    bool anyNoData = false;
    bool anyRange = false;
    // Values of low-bit grey are given in its own scale; samples come out
    // widened to 8 bits.
    const double widen = lowBitDepth_ ? 255.0 / double((1 << lowBitDepth_) - 1) : 1.0;
    const auto scaled = [widen](double v) { return widen == 1.0 || !std::isfinite(v) ? v : std::round(v * widen); };
    const int rasterCount = dataset_->GetRasterCount();
    // Both counts limit the loop, because an expanded palette has more sample bands than the
    // dataset has raster bands.
    for (int i = 1; i <= rasterCount && i <= props.getNumBands(); ++i) {
        GDALRasterBand* band = dataset_->GetRasterBand(i);
        int reported = FALSE;
        minimum.getSample(std::uint16_t(i - 1)).setValueFromDouble(scaled(band->GetMinimum(&reported)));
        // One flag serves all bands: a single reported limit is enough for the range to be set.
        anyRange = anyRange || reported;
        maximum.getSample(std::uint16_t(i - 1)).setValueFromDouble(scaled(band->GetMaximum(&reported)));
        anyRange = anyRange || reported;
        const double noDataValue = band->GetNoDataValue(&reported);
        anyNoData = anyNoData || reported;
        if (expandPalette_ && i == 1) {
            // The no-data value of an expanded image is a colour: the entry
            // the no-data index shows. An index the table lacks marks no pixel.
            const NVIPixelLookupTable* table = getPixelLookupTable();
            std::unique_ptr<NVIPixel> entry;
            // The value has to be a whole number inside the table before it is used as an index;
            // with 256 entries, 255 is looked up, while 256, -1 and 3.5 are not.
            if (reported && table && noDataValue >= 0.0 && noDataValue < double(table->getTableSize()) &&
                noDataValue == std::floor(noDataValue))
                entry = table->getEntry(static_cast<std::uint32_t>(noDataValue));
            if (entry)
                noData = *entry;
            else
                anyNoData = false;
        } else {
            noData.getSample(std::uint16_t(i - 1)).setValueFromDouble(scaled(noDataValue));
        }
    }
    if (anyNoData) {
        if (const NVStatus status = setNoDataPixel(&noData))
            return status;
    }
    // With an expanded palette the limits describe indices, not colours, so they are not stored as
    // the image's range.
    if (anyRange && !expandPalette_)
        return setDynamicRange(minimum, maximum);
    return NV_SUCCESS;
}

// Runs last in initialize. The world file is read after GDAL's own placement, and whether one was
// found is not passed on; its status becomes the result of initialize.
NVStatus GDALImageReader::importMetadata() {
    NVIMetadataDatabase& metadata = *getMetadataDatabase();
    if (CSLConstList rpc = dataset_->GetMetadata("RPC")) {
        if (const NVStatus status = writeRPCRecordsFromGDALMetadata(metadata, rpc))
            return status;
    }
    if (const NVStatus status = importPrintResolution())
        return status;
    if (const NVStatus status = importGeoCoord())
        return status;
    bool found = false;
    return readWorldFile(file_, found, true);
}

NVStatus GDALImageReader::importPrintResolution() {
    const char* xText = dataset_->GetMetadataItem("TIFFTAG_XRESOLUTION");
    if (!xText)
        return NV_SUCCESS;
    const char* yText = dataset_->GetMetadataItem("TIFFTAG_YRESOLUTION");
    // GDAL's drivers name the unit item without an underscore before UNIT.
    const char* unitText = dataset_->GetMetadataItem("TIFFTAG_RESOLUTIONUNIT");
    if (!unitText)
        unitText = dataset_->GetMetadataItem("TIFFTAG_RESOLUTION_UNIT");
    const double x = std::strtod(xText, nullptr);
    // A missing vertical density takes the horizontal one. A missing horizontal density has
    // already ended the import.
    const double y = yText ? std::strtod(yText, nullptr) : x;
    // Densities that a float cannot hold are no resolution at all.
    if (!fitsFloat(x) || !fitsFloat(y))
        return NV_SUCCESS;
    return NVIMetadataWriteHelper(*getMetadataDatabase())
        .setPrintResolution(static_cast<float>(x), static_cast<float>(y), parseResolutionUnit(unitText));
}

// Needs the default placement from describeDataset, because the case without a geotransform adds
// to it instead of replacing it. The guard is taken although initialize already holds one, so it
// has to allow nesting on one thread.
NVStatus GDALImageReader::importGeoCoord() {
    NVGDALDatasetGuard guard;
    double transform[6];
    const bool hasTransform = dataset_->GetGeoTransform(transform) == CE_None;
    // openDataset has already searched a PDF's sub-datasets, so a PDF that still lacks a
    // geotransform fails to initialise, while other formats keep the implicit placement.
    if (!hasTransform && isPDF_)
        return kMissingGeoTransform;
    const char* wkt = dataset_->GetProjectionRef();
    // GDAL returns an empty string for an absent projection; it is turned into null so that one
    // test covers both.
    if (wkt && !*wkt)
        wkt = nullptr;
    if (!hasTransform) {
        // A coordinate system without a geotransform (an image placed by its
        // sensor model) places nothing: the placement stays the implicit one,
        // and the system rides along for the sensor model's orthorectification.
        if (wkt && geoCoord_) {
            try {
                geoCoord_->setWKT(wkt);
            } catch (const NVUtilException& e) {
                return e.status;
            }
        }
        return NV_SUCCESS;
    }
    // GDAL places the outer corner of the upper-left pixel, the SDK its
    // centre: half a pixel in along both image axes (rotation terms included).
    const NVIGeoCoord placement(transform[0] + 0.5 * (transform[1] + transform[2]),
                                transform[3] + 0.5 * (transform[4] + transform[5]), transform[1], transform[5],
                                transform[2], transform[4], wkt);
    return setGeoCoord(placement);
}

// Serves the ICC profile from GDAL's metadata and leaves other types, a null type and a reader
// without a dataset to the base class. A missing or undecodable profile is no error: the status is
// success and the stream stays null, so callers must test the stream.
NVStatus GDALImageReader::getMetadataBlob(const char* type, std::unique_ptr<NVIOStreamInf>& stream) const {
    if (!type || std::strcmp(type, kICCProfileBlob) != 0 || !dataset_)
        return NVIGeoImageReader::getMetadataBlob(type, stream);
    stream.reset();
    NVGDALDatasetGuard guard;
    const char* encoded = dataset_->GetMetadataItem("SOURCE_ICC_PROFILE", "COLOR_PROFILE");
    if (!encoded)
        return NV_SUCCESS;
    // The base64 text is decoded in place, so it is duplicated first; the original belongs to
    // GDAL's metadata. The duplicate is freed on return, hence the stream is made with
    // openMemStreamCopy.
    std::unique_ptr<char, decltype(&VSIFree)> bytes(CPLStrdup(encoded), &VSIFree);
    const int length = CPLBase64DecodeInPlace(reinterpret_cast<GByte*>(bytes.get()));
    if (length <= 0)
        return NV_SUCCESS;
    NVIOStreamInf* copy = nullptr;
    const NVStatus status = openMemStreamCopy(copy, bytes.get(), static_cast<std::uint32_t>(length));
    stream.reset(copy);
    return status;
}

// Tests only that the metadata item is present, without decoding it.
bool GDALImageReader::hasMetadataBlob(const char* type) const {
    if (!type || std::strcmp(type, kICCProfileBlob) != 0 || !dataset_)
        return NVIGeoImageReader::hasMetadataBlob(type);
    NVGDALDatasetGuard guard;
    return dataset_->GetMetadataItem("SOURCE_ICC_PROFILE", "COLOR_PROFILE") != nullptr;
}

NVStatus GDALImageReader::decodeBegin(const NVIPixel&, const NVIScene&) { return NV_SUCCESS; }

NVStatus GDALImageReader::decodeEnd() { return NV_SUCCESS; }

// Turns one block of palette indices into one colour band of the buffer. decodeStrip calls it once
// per wanted band with the same indices, which are packed without row padding, while the output
// rows are spaced by the buffer's total width.
NVStatus GDALImageReader::decodeExpanded(NVISceneBuffer& buffer, std::uint16_t band, const unsigned char* indices,
                                         std::uint32_t cols, std::uint32_t rows, std::uint32_t indexBytes,
                                         bool signedIndex) const {
    const NVIPixelLookupTable& table = *getPixelLookupTable();
    const std::uint32_t entries = table.getTableSize();
    const std::uint16_t tableBand = buffer.getSampleIndexOfBand(band);
    const std::uint32_t sampleBytes = getDataTypeNumBytes(table.getDataType());
    // The samples are copied without conversion, so the buffer's sample width has to equal the
    // table's, and the wanted band has to exist in the table.
    if (tableBand >= table.getNumBands() || sampleBytes != buffer.getPixelProps().getSample(band).getNumBytes())
        return NVI_NUM_BANDS_IMPEDANCE;
    // Start of this band's run in the table; the index then counts samples from here.
    const auto* values = static_cast<const unsigned char*>(table.getTable()) + std::size_t(tableBand) * entries * sampleBytes;
    auto* output = static_cast<unsigned char*>(buffer.getBandData(band));
    const std::size_t outputStride = std::size_t(buffer.getTotalNumCols()) * sampleBytes;
    for (std::uint32_t r = 0; r < rows; ++r) {
        const unsigned char* in = indices + std::size_t(r) * cols * indexBytes;
        unsigned char* out = output + r * outputStride;
        for (std::uint32_t c = 0; c < cols; ++c) {
            std::int64_t index = 0;
            if (indexBytes == 1) {
                index = in[c];
            } else {
                std::uint16_t raw = 0;
                std::memcpy(&raw, in + std::size_t(c) * 2, 2);
                // The same two bytes mean different indices: 0xFFFF is -1 in a signed band and
                // 65535 in an unsigned one.
                index = signedIndex ? std::int64_t(static_cast<std::int16_t>(raw)) : std::int64_t(raw);
            }
            // An index the table lacks shows entry 0.
            if (index < 0 || index >= std::int64_t(entries))
                index = 0;
            std::memcpy(out + std::size_t(c) * sampleBytes, values + std::size_t(index) * sampleBytes, sampleBytes);
        }
    }
    return NV_SUCCESS;
}

// Reads a window of file band t into buffer band k, scaled to cols x rows. Ordinary samples go
// straight from GDAL into the buffer; low-bit grey takes the slower path below. The caller has
// clipped the window to the image and checked that the band exists, and it holds the guard.
NVStatus GDALImageReader::readBand(NVISceneBuffer& buffer, std::uint16_t k, std::uint16_t t, int xOff, int yOff,
                                   int xSize, int ySize, int cols, int rows) const {
    // t counts from 0, GDAL's bands from 1.
    GDALRasterBand* band = dataset_->GetRasterBand(t + 1);
    // A reduced window is averaged: picking every n-th sample aliases fine
    // detail into noise or solid colours. Samples that stand for table
    // entries are picked.
    GDALRasterIOExtraArg extra;
    // Sets nearest neighbour as the default, which stays in force for windows at full size and for
    // images with a table.
    INIT_RASTERIO_EXTRA_ARG(extra);
    if ((xSize != cols || ySize != rows) && !getPixelLookupTable())
        extra.eResampleAlg = GRIORA_Average;
    // GDAL averages through a buffer of whole blocks covering the window,
    // as many block rows as one output row spans: a very wide image read
    // small (a few header bytes can declare one) would need hundreds of
    // megabytes for a single call. Beyond a bound the samples are picked
    // instead, which reads block by block through GDAL's bounded cache.
    if (extra.eResampleAlg == GRIORA_Average) {
        constexpr std::uint64_t kMaxAverageBytes = 64ull << 20;
        int blockCols = 0, blockRows = 0;
        band->GetBlockSize(&blockCols, &blockRows);
        // The width is rounded up to whole blocks, counted from the start of the block that holds
        // xOff. With blocks of 1024, xOff 1000 and xSize 100 the sum is 1000 + 100 + 1023 = 2123,
        // which gives 2 blocks or 2048 samples.
        const std::uint64_t span = blockCols > 0
            ? (std::uint64_t(xOff % blockCols) + std::uint64_t(xSize) + std::uint64_t(blockCols) - 1) /
                  std::uint64_t(blockCols) * std::uint64_t(blockCols)
            : std::uint64_t(xSize);
        // The two added rows allow for a partly covered row at either end. At 32 bytes a sample
        // the bound is 2097152 samples, so a span of 2048 is averaged up to 1024 rows per output
        // row.
        const std::uint64_t rowsPerOutput = std::uint64_t(ySize) / std::uint64_t(std::max(rows, 1)) + 2;
        // Eight bytes a sample for GDAL's widest working type, four bands.
        if (span * rowsPerOutput * 32 > kMaxAverageBytes)
            extra.eResampleAlg = GRIORA_NearestNeighbour;
    }
    if (!lowBitDepth_) {
        const GSpacing sampleBytes = buffer.getPixelProps().getSample(k).getNumBytes();
        // The band's own type is requested, so GDAL converts nothing, and the spacing comes from
        // the buffer's samples. The two agree because the pixel properties were derived from the
        // bands' type.
        const CPLErr error = band->RasterIO(GF_Read, xOff, yOff, xSize, ySize, buffer.getBandData(k), cols, rows,
                                            band->GetRasterDataType(), sampleBytes,
                                            sampleBytes * GSpacing(buffer.getTotalNumCols()), &extra);
        return error == CE_None ? NV_SUCCESS : gdalErrorStatus(error);
    }
    // Low-bit grey: GDAL would average the raw 0..2^n-1 values in bytes and
    // lose the fractions (a 1-bit checkerboard would stay black or white),
    // so the window is read at full resolution, a few rows at a time, widened
    // to 0..255 and averaged here, leaving out the no-data value as GDAL does.
    const double widen = 255.0 / double((1 << lowBitDepth_) - 1);
    int hasNoData = FALSE;
    const double noData = band->GetNoDataValue(&hasNoData);
    const double sx = double(xSize) / cols;
    const double sy = double(ySize) / rows;
    constexpr int kSliceRows = 64;
    // Only a slice of at most 64 full-width rows is held at a time, so memory grows with the
    // window's width and not with its height.
    std::unique_ptr<unsigned char[]> slice(
        new (std::nothrow) unsigned char[std::size_t(xSize) * std::size_t(std::min(ySize, kSliceRows))]);
    std::unique_ptr<double[]> sums(new (std::nothrow) double[std::size_t(cols)]);
    std::unique_ptr<std::uint32_t[]> counts(new (std::nothrow) std::uint32_t[std::size_t(cols)]);
    std::unique_ptr<int[]> firstColumn(new (std::nothrow) int[std::size_t(cols) + 1]);
    if (!slice || !sums || !counts || !firstColumn)
        return NV_OUT_OF_MEMORY;
    // Boundaries of the source columns under each output column, with one extra entry for the end.
    // For xSize 10 and cols 4 the step is 2.5 and the entries are 0, 2, 5, 7, 10, so the output
    // columns average 2, 3, 2 and 3 source columns.
    for (int c = 0; c <= cols; ++c)
        firstColumn[c] = std::min(xSize, int(std::floor(c * sx)));
    auto* output = static_cast<unsigned char*>(buffer.getBandData(k));
    const std::size_t stride = buffer.getTotalNumCols();
    for (int r = 0; r < rows; ++r) {
        const int top = std::min(ySize - 1, int(std::floor(r * sy)));
        // At least one source row is taken even when the image is enlarged, where neighbouring
        // output rows can start at the same source row.
        const int bottom = std::max(top + 1, std::min(ySize, int(std::floor((r + 1) * sy))));
        std::fill(sums.get(), sums.get() + cols, 0.0);
        std::fill(counts.get(), counts.get() + cols, 0u);
        // Sums and counts carry over from slice to slice: an output row that spans 200 source rows
        // is gathered in reads of 64, 64, 64 and 8.
        for (int y = top; y < bottom; y += kSliceRows) {
            const int n = std::min(kSliceRows, bottom - y);
            const CPLErr error = band->RasterIO(GF_Read, xOff, yOff + y, xSize, n, slice.get(), xSize, n, GDT_Byte, 1,
                                                GSpacing(xSize), nullptr);
            if (error != CE_None)
                return gdalErrorStatus(error);
            for (int c = 0; c < cols; ++c) {
                const int left = std::min(xSize - 1, firstColumn[c]);
                // The same minimum of one column as for rows. For xSize 2 and cols 4 the
                // boundaries are 0, 0, 1, 1, 2, and the output columns read source columns 0, 0, 1
                // and 1.
                const int right = std::max(left + 1, firstColumn[c + 1]);
                for (int j = 0; j < n; ++j) {
                    const unsigned char* in = slice.get() + std::size_t(j) * std::size_t(xSize);
                    for (int x = left; x < right; ++x) {
                        // The comparison uses the raw value, before widening, because GDAL reports
                        // the no-data value in the band's own scale.
                        if (hasNoData && double(in[x]) == noData)
                            continue;
                        sums[c] += in[x];
                        ++counts[c];
                    }
                }
            }
        }
        unsigned char* out = output + std::size_t(r) * stride;
        for (int c = 0; c < cols; ++c) {
            // Each output pixel covers at least one sample, so a count of 0 means that all of them
            // were no-data, and the pixel becomes no-data too.
            const double raw = counts[c] ? sums[c] / counts[c] : noData;
            // Widening follows the averaging, so fractions survive: a 1-bit checkerboard averages
            // 0.5 and gives 127.5, rounded to 128.
            const double v = std::round(raw * widen);
            out[c] = static_cast<unsigned char>(v < 0.0 ? 0.0 : v > 255.0 ? 255.0 : v);
        }
    }
    return NV_SUCCESS;
}

// Fills the buffer with one strip of the scene. Scene coordinates are at the strip's
// magnification; they are mapped back to a full-resolution window, from which each wanted band is
// read and scaled. Failures, exceptions included, come back as a status, and bands already written
// stay in the buffer.
NVStatus GDALImageReader::decodeStrip(NVISceneBuffer& buffer, const NVIScene& stripScene) {
    try {
        NVGDALDatasetGuard guard;
        const std::int32_t a = stripScene.getUpperLeftCol();
        const std::int32_t b = stripScene.getUpperLeftRow();
        const std::int32_t c = stripScene.getNumCols();
        const std::int32_t d = stripScene.getNumRows();
        const double m = stripScene.getMagnification();
        // Written as !(m > 0.0) so that a NaN magnification is refused along with zero and
        // negative ones; the divisions below need a positive value.
        if (!dataset_ || c <= 0 || d <= 0 || !(m > 0.0) || std::uint32_t(c) > buffer.getNumCols() ||
            std::uint32_t(d) > buffer.getNumRows())
            return NVI_SCENE_SIZE_DIFFERS;

        // The full-resolution window under the strip; RasterIO scales it.
        const double width = dataset_->GetRasterXSize();
        const double height = dataset_->GetRasterYSize();
        // At magnification 0.25 a strip from column 10 with 5 columns covers source columns 40 to
        // 60. In an image 58 pixels wide the end is clipped to 58, and the remaining 18 columns
        // still fill all 5 output columns.
        const double x0 = std::max(0.0, std::floor(a / m));
        const double x1 = std::min(width, std::floor((double(a) + c) / m));
        const double y0 = std::max(0.0, std::floor(b / m));
        const double y1 = std::min(height, std::floor((double(b) + d) / m));
        // Clipping can leave nothing, as for a strip beyond the image's edge. The tests also
        // ensure that xSize and ySize are at least 1, which readBand's averaging needs.
        if (!(x1 > x0) || !(y1 > y0))
            return NVI_SCENE_OUT_OF_RANGE;
        const int xOff = static_cast<int>(x0);
        const int yOff = static_cast<int>(y0);
        const int xSize = static_cast<int>(x1 - x0);
        const int ySize = static_cast<int>(y1 - y0);

        const NVIPixel& wanted = buffer.getPixelProps();
        // Declared outside the loop so that the indices are read from the file once and serve each
        // colour band of the strip.
        std::unique_ptr<unsigned char[]> indices;
        std::uint32_t indexBytes = 0;
        bool signedIndex = false;
        for (std::uint16_t k = 0; k < wanted.getNumBands(); ++k) {
            const NVISample& sample = wanted.getSample(k);
            // The band's number in the file, which differs from its position k when the caller
            // wants a subset or another order.
            const std::uint16_t t = sample.getIndex();
            if (expandPalette_ && getPixelLookupTable()) {
                if (!indices) {
                    GDALRasterBand* indexBand = dataset_->GetRasterBand(1);
                    const GDALDataType indexType = indexBand->GetRasterDataType();
                    if (indexType == GDT_Byte)
                        indexBytes = 1;
                    else if (indexType == GDT_UInt16 || indexType == GDT_Int16)
                        indexBytes = 2;
                    else
                        return kUnsupportedDataType;
                    // Remembered for decodeExpanded, which sees only bytes and could not tell a
                    // negative index from a large one.
                    signedIndex = indexType == GDT_Int16;
                    indices.reset(new (std::nothrow) unsigned char[std::size_t(c) * std::size_t(d) * indexBytes]);
                    if (!indices)
                        return NV_OUT_OF_MEMORY;
                    // Indices are picked, never averaged.
                    const CPLErr error = indexBand->RasterIO(GF_Read, xOff, yOff, xSize, ySize, indices.get(), c, d,
                                                             indexType, indexBytes, GSpacing(c) * indexBytes, nullptr);
                    if (error != CE_None)
                        return gdalErrorStatus(error);
                }
                if (const NVStatus status = decodeExpanded(buffer, k, indices.get(), std::uint32_t(c),
                                                           std::uint32_t(d), indexBytes, signedIndex))
                    return status;
                continue;
            }
            if (int(t) + 1 > dataset_->GetRasterCount())
                return NVI_NUM_BANDS_IMPEDANCE;
            if (const NVStatus status = readBand(buffer, k, t, xOff, yOff, xSize, ySize, c, d))
                return status;
        }
        return NV_SUCCESS;
    } catch (...) {
        return statusFromException(NV_OUT_OF_MEMORY, NV_FAILURE);
    }
}

} // namespace Norvane

/*
 * Takes an image's placement and coordinate system from a GDAL side file by letting GDAL parse it.
 * A dataset without pixels is given the image's path, size and bands, GDAL loads the side file
 * into it, and the result is moved onto the stage. The size check runs before GDAL sees the file,
 * and persistent metadata is switched on for the calling thread while the dataset lives.
 */
#include "formats/gdal/AuxXmlDataset.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <cpl_conv.h>
#include <ogr_spatialref.h>

#include "formats/gdal/AuxXmlRasterBand.h"
#include "foundation/NVFileSpec.h"
#include "georef/NVGDALAccessGuard.h"
#include "pipeline/NVIGeoCoord.h"
#include "pipeline/NVIImageStage.h"
#include "foundation/NVLogHandle.h"

namespace Norvane {

namespace {

constexpr const char* kPamOption = "GDAL_PAM_ENABLED";

GDALDataType gdalTypeOf(NVIDataType type)
{
    switch (type) {
    case NVI_UINT8:
    case NVI_SINT8:
        return GDT_Byte;
    case NVI_UINT16:
        return GDT_UInt16;
    case NVI_SINT16:
        return GDT_Int16;
    case NVI_UINT32:
        return GDT_UInt32;
    case NVI_SINT32:
        return GDT_Int32;
    case NVI_FLOAT32:
        return GDT_Float32;
    case NVI_FLOAT64:
        return GDT_Float64;
    default:
        return GDT_Unknown;
    }
}

// Turns PAM on for the calling thread only, and puts back the thread's own
// setting (or none) when it goes.
class ThreadPamEnabled {
public:
    // The old value is copied into a string before the option is set, because GDAL owns the text
    // behind the pointer and setting the option can release it.
    ThreadPamEnabled()
    {
        if (const char* value = CPLGetThreadLocalConfigOption(kPamOption, nullptr)) {
            m_saved = value;
        }
        CPLSetThreadLocalConfigOption(kPamOption, "YES");
    }
    // Passing null removes the thread's own setting, so the global configuration applies again.
    ~ThreadPamEnabled() { CPLSetThreadLocalConfigOption(kPamOption, m_saved ? m_saved->c_str() : nullptr); }
    ThreadPamEnabled(const ThreadPamEnabled&) = delete;
    ThreadPamEnabled& operator=(const ThreadPamEnabled&) = delete;

private:
    std::optional<std::string> m_saved;
};

// Marks the dataset as not to be saved before closing it, since closing a PAM dataset can
// otherwise write a side file.
struct DatasetCloser {
    void operator()(AuxXmlDataset* dataset) const
    {
        if (dataset) {
            dataset->neverSave();
            GDALClose(GDALDataset::ToHandle(dataset));
        }
    }
};

} // namespace

AuxXmlDataset::~AuxXmlDataset() = default;

bool isAuxXmlWithinBound(const char* sideFilePath)
{
    const std::int64_t size = NVFileSpec(sideFilePath, NVFileSpec::kUTF8).getFileSize();
    // The bound itself is accepted: 4194304 bytes pass, 4194305 do not.
    if (size <= kMaxAuxXmlBytes) {
        return true;
    }
    NVLogHandle().warning("GDAL side file '%s' passed over: %lld bytes, more than the %lld read", sideFilePath,
                          static_cast<long long>(size), static_cast<long long>(kMaxAuxXmlBytes));
    return false;
}

// The order matters. GDAL derives the side file's name from the physical file name and matches its
// band records to existing bands, so both must be in place before TryLoadXML.
NVStatus setupAuxXmlDataset(AuxXmlDataset& dataset, const NVIImage& image, const NVFileSpec& imageFile)
{
    const int width = static_cast<int>(image.getWidth());
    const int height = static_cast<int>(image.getHeight());
    dataset.nRasterXSize = width;
    dataset.nRasterYSize = height;
    dataset.eAccess = GA_ReadOnly;
    const char* path = imageFile.getUTF8String() ? imageFile.getUTF8String() : "";
    dataset.SetDescription(path);
    dataset.SetPhysicalFilename(path);
    const GDALDataType type = gdalTypeOf(image.getDataType());
    for (int band = 1; band <= image.getNumBands(); ++band) {
        // The dataset takes ownership of the band and deletes it when it closes. GDAL numbers
        // bands from 1.
        dataset.SetBand(band, new AuxXmlRasterBand(&dataset, band, width, height, type));
    }
    dataset.TryLoadXML();
    return NV_SUCCESS;
}

NVStatus readAuxXmlGeoCoord(NVIImageStage* stage, const NVFileSpec& imageFile, bool& found)
{
    if (!stage) {
        return NV_NULL_POINTER;
    }
    // Cleared before any work, so each later exit reports false unless a placement was stored. A
    // null stage returns earlier and leaves it untouched.
    found = false;
    try {
        const char* imagePath = imageFile.getUTF8String();
        const std::string sideFile = std::string(imagePath ? imagePath : "") + ".aux.xml";
        if (!isAuxXmlWithinBound(sideFile.c_str())) {
            return NV_SUCCESS;
        }
        NVGDALAccessGuard guard;
        const ThreadPamEnabled pam;
        // Declared after the guard and the PAM switch, so it is destroyed first, while both are
        // still in effect.
        std::unique_ptr<AuxXmlDataset, DatasetCloser> dataset(new AuxXmlDataset());
        if (const NVStatus status = setupAuxXmlDataset(*dataset, *stage, imageFile)) {
            return status;
        }
        if (!dataset->GetPamInfo()) {
            return NV_SUCCESS;
        }
        // Works on a copy; the stage changes only at setGeoCoord, once both parts have been read.
        NVIGeoCoord geo(stage->getGeoCoord());
        double gt[6];
        const bool hasTransform = dataset->GetGeoTransform(gt) == CE_None;
        // With the transform {100, 2, 0, 500, 0, -2} the corner (100, 500) becomes the centre
        // (101, 499).
        if (hasTransform) {
            // GDAL places the outer corner of the upper-left pixel, the SDK
            // its centre.
            geo = NVIGeoCoord(gt[0] + 0.5 * (gt[1] + gt[2]), gt[3] + 0.5 * (gt[4] + gt[5]), gt[1], gt[5], gt[2], gt[4],
                              geo.getWKT());
        }
        const OGRSpatialReference* srs = dataset->GetSpatialRef();
        if (srs) {
            char* wkt = nullptr;
            if (srs->exportToWkt(&wkt) == OGRERR_NONE && wkt && *wkt) {
                geo.setWKT(wkt);
            }
            // exportToWkt allocates the text for the caller, so it is freed whether or not it was
            // used.
            CPLFree(wkt);
        }
        // A coordinate system alone places nothing: it is kept only for a
        // placement the image already has.
        if (hasTransform || (srs && !stage->isGeoCoordImplicit())) {
            stage->setGeoCoord(geo);
            found = true;
        }
        return NV_SUCCESS;
    } catch (...) {
        return NV_FAILURE;
    }
}

} // namespace Norvane

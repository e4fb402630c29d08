#pragma once
// GDAL side files (the image path followed by ".aux.xml", written by GDAL's
// persistent auxiliary metadata): a dataset that describes an image of this
// system without holding its pixels, so that GDAL's own code loads the side
// file into it. Side files are read, never written.
#include <cstdint>

#include <gdal_pam.h>

#include "foundation/NVStatus.h"

namespace Norvane {

class NVFileSpec;
class NVIImage;
class NVIImageStage;

class AuxXmlDataset : public GDALPamDataset {
public:
    AuxXmlDataset() = default;
    ~AuxXmlDataset() override;

    // The image's size, bands and data type, its path as description and
    // physical file name; then GDAL loads the side file when there is one.
    friend NVStatus setupAuxXmlDataset(AuxXmlDataset& dataset, const NVIImage& image, const NVFileSpec& imageFile);

    // Keeps GDAL from writing a side file when the dataset closes.
    void neverSave() { nPamFlags |= GPF_NOSAVE; }
};

NVStatus setupAuxXmlDataset(AuxXmlDataset& dataset, const NVIImage& image, const NVFileSpec& imageFile);

// GDAL's own side files are kilobytes. One larger than this is passed over,
// as an unusable side file, rather than parsed whole each time its image
// opens (its XML tree costs several times its size).
constexpr std::int64_t kMaxAuxXmlBytes = std::int64_t(4) << 20;

// False, with a log line, when the side file at the path (UTF-8) is larger
// than kMaxAuxXmlBytes; true otherwise, a missing file included.
bool isAuxXmlWithinBound(const char* sideFilePath);

// Replaces the stage's placement by the side file's geotransform (moved to
// the centre of the upper-left pixel) and its WKT by the side file's
// coordinate system, each when the side file has one; found tells whether
// anything was replaced. A coordinate system alone is taken only for a
// placement that is not the implicit one. 7 for a null stage; 1 when GDAL
// failed unexpectedly. A side file above kMaxAuxXmlBytes is passed over.
// Side files are honoured even where GDAL_PAM_ENABLED turns PAM off.
NVStatus readAuxXmlGeoCoord(NVIImageStage* stage, const NVFileSpec& imageFile, bool& found);

} // namespace Norvane

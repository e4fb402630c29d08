#pragma once
// GDAL side files (the image path followed by ".aux.xml", written by GDAL's
// persistent auxiliary metadata): a dataset that describes an image of this
// system without holding its pixels, so that GDAL's own code loads the side
// file into it. Side files are read, never written.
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

// Replaces the stage's placement by the side file's geotransform (moved to
// the centre of the upper-left pixel) and its WKT by the side file's
// coordinate system, each when the side file has one; found tells whether
// anything was replaced. 7 for a null stage; 1 when GDAL failed unexpectedly.
// Side files are honoured even where GDAL_PAM_ENABLED turns PAM off.
NVStatus readAuxXmlGeoCoord(NVIImageStage* stage, const NVFileSpec& imageFile, bool& found);

} // namespace Norvane

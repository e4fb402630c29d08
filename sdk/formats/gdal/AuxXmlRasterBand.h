#pragma once
// A band of a side-file dataset: it has the image's size and data type so
// that GDAL can match the side file's band records, and no pixels.
#include <gdal_pam.h>

namespace Norvane {

class AuxXmlRasterBand : public GDALPamRasterBand {
public:
    AuxXmlRasterBand(GDALDataset* dataset, int band, int width, int height, GDALDataType dataType);
    ~AuxXmlRasterBand() override;

protected:
    // There are no pixels to read.
    CPLErr IReadBlock(int blockX, int blockY, void* data) override;
};

} // namespace Norvane

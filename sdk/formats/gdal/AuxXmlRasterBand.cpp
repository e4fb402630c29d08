/*
 * Gives GDAL a band with the image's size and data type, in blocks of one row, whose block reads
 * fail because it holds no pixels.
 */
#include "formats/gdal/AuxXmlRasterBand.h"

namespace Norvane {

AuxXmlRasterBand::AuxXmlRasterBand(GDALDataset* dataset, int band, int width, int height, GDALDataType dataType)
{
    poDS = dataset;
    nBand = band;
    nRasterXSize = width;
    nRasterYSize = height;
    eAccess = GA_Update;
    eDataType = dataType;
    nBlockXSize = width;
    nBlockYSize = 1;
}

AuxXmlRasterBand::~AuxXmlRasterBand() = default;

CPLErr AuxXmlRasterBand::IReadBlock(int, int, void*)
{
    return CE_Failure;
}

} // namespace Norvane

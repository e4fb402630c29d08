#include "JpegDecompressor.h"

#include "JpegBuilds.h"

namespace Norvane {

JpegDecompressor* JpegDecompressor::create(bool eightBit)
{
    return eightBit ? JpegBuild8::createDecompressor() : JpegBuild12::createDecompressor();
}

} // namespace Norvane

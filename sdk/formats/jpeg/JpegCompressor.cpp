/*
 * Turns the sample-depth flag into a compressor from the matching libjpeg build.
 */
#include "formats/jpeg/JpegCompressor.h"

#include "formats/jpeg/JpegBuilds.h"

namespace Norvane {

JpegCompressor* JpegCompressor::create(bool eightBit)
{
    return eightBit ? JpegBuild8::createCompressor() : JpegBuild12::createCompressor();
}

} // namespace Norvane

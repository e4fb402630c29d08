/*
 * Keeps one process-wide limit on coefficient memory, starting at the compiled-in maximum, and
 * creates decompressors from the 8-bit or the 12-bit library build.
 */
#include "formats/jpeg/JpegDecompressor.h"

#include <algorithm>
#include <atomic>

#include "formats/jpeg/JpegBuilds.h"

namespace Norvane {

namespace {

std::atomic<std::uint64_t> coefficientLimit{JpegDecompressor::kMaxCoefficientBytes};

} // namespace

void JpegDecompressor::setCoefficientLimit(std::uint64_t bytes)
{
    // Relaxed order is enough, since the value guards no other data.
    coefficientLimit.store(std::min(bytes, kMaxCoefficientBytes), std::memory_order_relaxed);
}

std::uint64_t JpegDecompressor::getCoefficientLimit()
{
    return coefficientLimit.load(std::memory_order_relaxed);
}

JpegDecompressor* JpegDecompressor::create(bool eightBit)
{
    return eightBit ? JpegBuild8::createDecompressor() : JpegBuild12::createDecompressor();
}

} // namespace Norvane

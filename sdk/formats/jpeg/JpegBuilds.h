#pragma once
// Factories of the two library builds' compressors and decompressors
// (JpegBuild.inc, compiled once per build).

namespace Norvane {

class JpegCompressor;
class JpegDecompressor;

namespace JpegBuild8 {
JpegCompressor* createCompressor();
JpegDecompressor* createDecompressor();
} // namespace JpegBuild8

namespace JpegBuild12 {
JpegCompressor* createCompressor();
JpegDecompressor* createDecompressor();
} // namespace JpegBuild12

} // namespace Norvane

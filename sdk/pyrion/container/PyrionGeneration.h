#pragma once
// The signature test of Pyrion files: "pyrn" and the generation byte tell a
// QV2 file, a QV3/QV4 container and the LiDAR generation apart.
#include <cstdint>

#include "foundation/NVStatus.h"

namespace Norvane {

class NVFileSpec;
class NVIOStreamInf;

constexpr NVStatus PYRION_INVALID_FORMAT = 50607;
constexpr NVStatus PYRION_UNKNOWN_MEMBER_FORMAT = 50612;
constexpr NVStatus PYRION_CANNOT_OPEN_FILE = 50613;
constexpr NVStatus PYRION_UNSUPPORTED_VERSION = 50614;
constexpr NVStatus PYRION_BAND_SELECTED_TWICE = 50615;
constexpr NVStatus PYRION_LIDAR_FILE = 50617;

// Generation 2 (QV2), 3 (QV3 container) or 4 (QV4 container, or LiDAR when
// raster is false). 50607 without the signature, 50614 for another
// generation byte.
NVStatus getPyrionGenerationFromHeader(const std::uint8_t header[8], std::uint8_t& generation, bool& raster);
// Reads the first eight bytes and seeks back to the start.
NVStatus getPyrionGenerationFromStream(NVIOStreamInf& stream, std::uint8_t& generation, bool& raster);
// 50607 when the file cannot be opened.
NVStatus getPyrionGeneration(const NVFileSpec& file, std::uint8_t& generation, bool& raster);

// Reads the eight signature bytes at the start of the stream and seeks back:
// 50607 when the stream ends early, else the stream's error.
NVStatus readPyrionSignature(NVIOStreamInf& stream, std::uint8_t header[8]);

} // namespace Norvane

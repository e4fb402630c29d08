/*
 * Names the 16-bit codes that open marker segments in a JPEG 2000 code-stream, where they are
 * stored most significant byte first.
 */
#pragma once
// Codes of the marker segments that carry code-stream parameters.

#include <cstdint>

constexpr std::uint16_t ORD_MARKER_CAP = 0xFF50;
constexpr std::uint16_t ORD_MARKER_SIZ = 0xFF51;
constexpr std::uint16_t ORD_MARKER_COD = 0xFF52;
constexpr std::uint16_t ORD_MARKER_COC = 0xFF53;
constexpr std::uint16_t ORD_MARKER_QCD = 0xFF5C;
constexpr std::uint16_t ORD_MARKER_QCC = 0xFF5D;
constexpr std::uint16_t ORD_MARKER_RGN = 0xFF5E;
constexpr std::uint16_t ORD_MARKER_POC = 0xFF5F;
constexpr std::uint16_t ORD_MARKER_CRG = 0xFF63;
// The codes from here on belong to the extensions in Part 2 of the JPEG 2000 standard.
constexpr std::uint16_t ORD_MARKER_DFS = 0xFF72;
constexpr std::uint16_t ORD_MARKER_ADS = 0xFF73;
constexpr std::uint16_t ORD_MARKER_MCT = 0xFF74;
constexpr std::uint16_t ORD_MARKER_MCC = 0xFF75;
constexpr std::uint16_t ORD_MARKER_MCO = 0xFF77;
constexpr std::uint16_t ORD_MARKER_CBD = 0xFF78;
constexpr std::uint16_t ORD_MARKER_ATK = 0xFF79;

#pragma once
// Lossless Pyrion files for tests and benchmarks, written independently of
// the library's packet and plane writers: a whole-image forward and inverse
// 5/3 reference transform, subblocks coded from chosen coefficients, and
// whole containers (file header, contents, header, metadata and plane-set
// packets) in every plane layout, subblock order and plane-set body version.
//
// Typical use:
//   PyrionFixtureImage image;
//   image.info = ...;                        // width, height, levels, S, planes, sample type
//   image.bands = forward53(image.info, pixels);
//   PyrionFixtureFile file;
//   file.images.push_back(std::move(image));
//   std::vector<std::uint8_t> bytes = writePyrionFile(file);
#include <cstdint>
#include <memory>
#include <vector>

#include "pyrion/container/QV3ImageInfo.h"
#include "pyrion/coding/QV3Subblock.h"
#include "pyrion/container/QV3Version.h"

namespace Norvane::test {

// One plane of samples or of a band's coefficients, row-major.
using PyrionPlane = std::vector<std::int32_t>;
// The coefficients of every band of an image: [band][plane], each of the
// band's width x height.
using PyrionBands = std::vector<std::vector<PyrionPlane>>;

struct PyrionFixtureImage {
    // The description; the writer computes its band layout.
    QV3ImageInfo info;
    PyrionBands bands;
    std::uint8_t order = 1;         // subblock order, 1 or 5
    std::uint8_t layout = 2;        // 0 interleaved, 2 data-first
    std::uint8_t planesetMinor = 1; // 0: short item headers, 4-byte offset from the packet start
    // The body of an XMP metadata packet; none when empty.
    std::vector<std::uint8_t> xmp;
};

struct PyrionFixtureFile {
    QV3Version version = QV3Version::qv4Version();
    // Body version of a leading contents packet (0 or 1); -1 writes none.
    std::int32_t contentsVersion = -1;
    std::int32_t overviewImage = -1;
    // Images 1..n, in file order.
    std::vector<PyrionFixtureImage> images;
};

// The whole-image forward 5/3 of the planes ([plane][y * width + x]) over
// info.levels levels; the residual bands are zero. Needs a computed band
// layout (QV3ImageInfo::computeBandLayout).
PyrionBands forward53(const QV3ImageInfo& info, const std::vector<PyrionPlane>& planes);

// The whole-image inverse of a plane over the first `levels` levels, as rows
// of the result; with `addResidual`, the residual band 4 * levels + 1 is
// added to the result (a decode that leaves the finer levels out).
std::vector<PyrionPlane> inverse53(const QV3ImageInfo& info, const PyrionBands& bands, std::uint16_t plane,
                                   int levels, bool addResidual);

// The one-dimensional forward and inverse steps (symmetric extension,
// round half to even), on a line of n = low + high samples.
void forward53Line(const std::int32_t* x, std::int32_t n, std::int32_t* low, std::int32_t* high);
std::vector<std::int32_t> inverse53Line(const std::vector<std::int32_t>& low, const std::vector<std::int32_t>& high);

// The coefficients of one subblock, plane after plane.
std::vector<std::int32_t> subblockCoefficients(const QV3ImageInfo& info, const PyrionBands& bands, std::uint32_t band,
                                               std::uint32_t number);

// Every subblock coded ([band][number]); key numbers, when the description
// stores them, are a fixed pattern of their width.
std::vector<std::vector<std::unique_ptr<QV3Subblock>>> codeSubblocks(const QV3ImageInfo& info,
                                                                     const PyrionBands& bands);

// One plane-set packet (packet header and body) of the coded subblocks.
std::vector<std::uint8_t> planesetPacket(const QV3ImageInfo& info,
                                         const std::vector<std::vector<std::unique_ptr<QV3Subblock>>>& subblocks,
                                         std::uint32_t imageNumber, std::uint8_t order, std::uint8_t layout,
                                         std::uint8_t minor);

// A whole container. Images are numbered from 1; the band layouts of the
// descriptions are computed in place of the file's copy.
std::vector<std::uint8_t> writePyrionFile(const PyrionFixtureFile& file);

} // namespace Norvane::test

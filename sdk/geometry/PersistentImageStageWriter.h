#pragma once
// Builds a tile-index file from image files: each added tile is opened
// through the opener to learn its size, pixels and placement, recorded with
// its directory relative to the index, and put into an in-memory R*-tree;
// the mosaic's description follows the tiles. write() stores the index in
// the layout that PersistentImageStageManager reads.
#include <memory>

#include "geometry/PersistentImageStageManager.h"

namespace Norvane {

class NVIMemoryRStarTree;

class PersistentImageStageWriter final : public PersistentImageStageManager {
public:
    static PersistentImageStageWriter* create();

    // Starts an empty index that write() will store at indexFile. The
    // coordinate-system text is kept as given; when it is set its WKT is
    // the mosaic's system, else the first tile's.
    NVStatus begin(const NVFileSpec& indexFile, FileOpener* opener, const char* crsText);
    // Adds a tile; one in another coordinate system or not north-up counts
    // with the grid it gets when reprojected into the index's system. 50206 /
    // 50207 for resolutions of another sign, 50016 to 50018 for pixels that
    // cannot join the mosaic, the reprojection's failures.
    NVStatus addTile(const NVFileSpec& file);
    NVStatus setOverview(const NVFileSpec& file);
    // Writes the index through a temporary file renamed into place; no
    // partial file is left. 50826 without tiles, 50821 when writing fails.
    NVStatus write();

    NVStatus loadTree(NVIOStreamInf& stream, std::uint64_t size) override;

private:
    PersistentImageStageWriter() = default;
    ~PersistentImageStageWriter() override;

    NVStatus makeRecord(const NVFileSpec& file, const NVIImageStage& stage, TileRecord& record);
    NVStatus mergeDescription(const NVIImageStage& stage, const NVIGeoCoord& geo);
    NVStatus writeTo(NVIOStreamInf& stream) const;

    NVFileSpec indexFile_;
    NVIMemoryRStarTree* memoryTree_ = nullptr;
    // The finest resolutions so far, with the signs of the first tile's.
    double xRes_ = 0.0;
    double yRes_ = 0.0;
};

} // namespace Norvane

#pragma once
// The image-stage manager of a tile-index file (".index"): it reads the
// index once, keeps the file open for the R*-tree stored in it, and turns
// member i into a stage for tile i: the tile's file is opened by a tile
// opener that the caller supplies, reprojected into the mosaic's coordinate
// system when it needs it, and given the mosaic's band layout. Its
// description image and tree are what NVIMosaicFilter::initializeFromIndex
// needs.
//
// The file: "rrtr", uint32 version 4, then the chunks "info", "dirr", an
// optional "over", "wkts", "path" and "tree", each a tag, a uint32 body size
// and the body; everything big-endian.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/NVFileSpec.h"
#include "foundation/NVFileType.h"
#include "pipeline/NVIImage.h"
#include "pipeline/NVIImageStageManager.h"
#include "pipeline/NVIOverrideDimensions.h"
#include "pipeline/NVIOverrideGeoCoord.h"
#include "pipeline/NVIOverrideMetadata.h"
#include "pipeline/NVIOverridePixelProps.h"

namespace Norvane {

class NVIImageStage;
class NVIOStreamInf;
class NVIRStarTree;

class PersistentImageStageManager : public NVIImageStageManager {
public:
    static constexpr NVStatus kOpenError = 50820;
    static constexpr NVStatus kWriteError = 50821;
    static constexpr NVStatus kReadError = 50822;
    static constexpr NVStatus kBadVersion = 50823;
    static constexpr NVStatus kUnsupportedProjection = 50825;
    static constexpr NVStatus kEmptyIndex = 50826;
    static constexpr std::uint32_t kVersion = 4;
    static constexpr std::uint32_t kNoWKT = 0xFFFFFFFFu;
    // log2(4/3), the level-snapping bias of the mosaic's magnifications.
    static constexpr double kLevelSnapBias = 0.4150374992788438;

    // Opens the tile files; reference counted. open delivers a stage holding
    // one reference for the caller.
    class FileOpener : public NVIReferenceCountedObject {
    public:
        virtual NVStatus open(const NVFileSpec& file, NVFileType type, NVIImageStage*& stage) = 0;
    };

    // The built-in opener. It opens Pyrion files only, through the opener
    // the Pyrion reader installs in programs that contain it; any other
    // file, or a program without that reader, gives 50814.
    class SimpleFileOpener final : public FileOpener {
    public:
        using PyrionOpener = NVStatus (*)(const NVFileSpec& file, NVIImageStage*& stage);
        static SimpleFileOpener* create();
        static void setPyrionOpener(PyrionOpener opener);
        NVStatus open(const NVFileSpec& file, NVFileType type, NVIImageStage*& stage) override;

    private:
        SimpleFileOpener() = default;
    };

    // The mosaic's description: size, pixel props (with background, no-data
    // and dynamic range) and placement read from the "info" chunk, without
    // metadata; readable from about 64 pixels on the longer side up to 1.0.
    class ImageInfo final
        : public NVIOverrideDimensions<NVIOverridePixelProps<NVIOverrideGeoCoord<NVIOverrideMetadata<NVIImage>>>> {
    public:
        static ImageInfo* create();

        NVStatus getDimsAtMag(double magnification, std::uint32_t& width, std::uint32_t& height) const override;
        const NVIPixelLookupTable* getPixelLookupTable() const override { return nullptr; }
        double getMinMagnification() const override;
        double getMaxMagnification() const override { return 1.0; }
        bool isSelective() const override { return true; }
        NVIModificationFlags getModifications(const NVIScene&) const override { return 0; }

        // The implicit placement (lower-left pixel at world (0, 0)).
        NVStatus useImplicitGeoCoord() { return setDefaultGeoCoord(*this); }

    private:
        ImageInfo() = default;
    };

    struct TileRecord {
        std::int32_t directoryIndex = 0;  // 0 the index's directory, k >= 1 the k-th of "dirr"
        std::int32_t wktIndex = -1;       // position in "wkts"; -1 when the list was empty
        std::string name;                 // the file's last path component; empty for none
        std::uint64_t lastWriteTime = 0;  // seconds since 1970, 0 when unknown
        double pixelArea = 0.0;           // in the index's coordinate system
    };

    // A new manager holding one reference; null when out of memory.
    static PersistentImageStageManager* create();

    // Opens the index "rb" (1 when it cannot be opened) and reads it.
    NVStatus open(const NVFileSpec& indexFile, FileOpener* opener);
    // Reads an index from the stream, which the manager takes over; tile
    // directories are relative to the given directory. 50822 for a damaged
    // file, 50823 for another magic or version.
    NVStatus readIndex(NVIOStreamInf* stream, const NVFileSpec& directory, FileOpener* opener);

    ImageInfo* getImageInfo() const { return description_; }
    NVIRStarTree* getRStarTree() const { return tree_; }
    std::uint64_t getMemoryUsage() const;

    // Where a tile's file is: empty for a record without a name.
    NVFileSpec getTilePath(const TileRecord& record) const;
    // Whether a tile must be reprojected into the mosaic's system: another
    // coordinate system, or a placement that is not north-up.
    static bool needsReprojection(const TileRecord& record, const NVIGeoCoord& geoCoord);

    const char* getCRSText() const { return crsText_.empty() ? nullptr : crsText_.c_str(); }
    const TileRecord* getOverviewRecord() const { return overview_.get(); }
    const TileRecord* getTileRecord(std::uint32_t index) const;
    const NVFileSpec* getDirectory(std::uint32_t index) const;
    const char* getWKT(std::uint32_t index) const;
    std::uint32_t getNumDirectories() const { return static_cast<std::uint32_t>(directories_.size()); }
    std::uint32_t getNumWKTs() const { return static_cast<std::uint32_t>(wkts_.size()); }
    // Reads the index and closes the file again (the tree is then unusable).
    NVStatus openAndClose(const NVFileSpec& indexFile, FileOpener* opener);

    // Members of a tile index are made through createImageStage only: 4.
    NVStatus createImage(std::uint32_t index, NVIImageStage*& stage) override;
    using NVIImageStageManager::createImage;
    NVStatus createImageStage(std::uint32_t index, NVIImageStage*& stage) override;
    NVStatus createOverviewImage(NVIImageStage*& stage) override;
    // Makes an NVIDiskRStarTree over the stream's next size bytes.
    virtual NVStatus loadTree(NVIOStreamInf& stream, std::uint64_t size);

protected:
    PersistentImageStageManager() = default;
    ~PersistentImageStageManager() override;

    // Opens a tile's file through the opener: 1 when it gives no stage.
    NVStatus openTile(const TileRecord& record, NVIImageStage*& stage) const;
    // Puts a reprojection over head (counted, replaced) onto the mosaic's
    // grid at the tile's pixel size.
    NVStatus reprojectTile(const TileRecord& record, NVIImageStage*& head) const;
    // Puts a band selection over head (counted, replaced) when its colour
    // bands differ in number from the mosaic's.
    NVStatus matchBands(NVIImageStage*& head) const;
    void clearIndex();

    NVFileSpec indexDirectory_;
    std::unique_ptr<NVIOStreamInf> stream_;
    FileOpener* opener_ = nullptr;
    std::string crsText_;
    ImageInfo* description_ = nullptr;
    NVIRStarTree* tree_ = nullptr;
    std::vector<TileRecord> tiles_;
    std::vector<NVFileSpec> directories_;
    std::vector<std::string> wkts_;
    std::unique_ptr<TileRecord> overview_;
    std::int32_t warpResampleMethod_ = 1;
};

} // namespace Norvane

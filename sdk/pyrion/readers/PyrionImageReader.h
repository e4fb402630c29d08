#pragma once
// The stage through which any Pyrion file is read: a filter over the file's
// single member reader, or over a mosaic of its members when it holds two
// or more images.
#include <cstdint>

#include "pipeline/NVIImageFilter.h"
#include "pyrion/readers/PyrionImageReaderInterface.h"

namespace Norvane {

class NVFileSpec;
class NVIMosaicFilter;
class PyrionImageStageManager;

class PyrionImageReader : public NVIImageFilter, public PyrionImageReaderInterface {
public:
    static constexpr std::uint32_t kStripHeight = 64;

    static PyrionImageReader* create();

    // With useWorldFile, a world file beside the image places it; one that
    // cannot be read is ignored.
    NVStatus initialize(const NVFileSpec& file, bool useWorldFile, std::int32_t memorySetting,
                        std::int32_t streamSetting);

    NVIModificationFlags getModifications(const NVIScene& scene) const override;
    std::uint8_t getNumLevels() const override { return m_maxLevels; }
    bool isLocked() const override { return m_anyLocked; }
    void setNumThreads(std::int32_t count) override;
    std::int32_t getNumThreads() const override;

    PyrionImageStageManager* getStageManager() const { return m_manager; }
    NVIMosaicFilter* getMosaic() const { return m_mosaic; }
    NVIImageStage* getSingleMember() const { return m_single; }

protected:
    PyrionImageReader() = default;
    ~PyrionImageReader() override;

private:
    NVStatus build(NVIOStreamInf* worldFile);

    PyrionImageStageManager* m_manager = nullptr;
    NVIMosaicFilter* m_mosaic = nullptr;
    NVIImageStage* m_single = nullptr;
    std::uint8_t m_maxLevels = 0;
    bool m_anyLocked = false;
};

// Opens a Pyrion tile of a tile-index mosaic; the built-in tile opener calls
// it once the Pyrion reader is part of the program.
NVStatus openPyrionTile(const NVFileSpec& file, NVIImageStage*& stage);

} // namespace Norvane

#pragma once
// The reader of one QV3 member image of a container. It takes its
// properties from the member's packets and metadata and decodes through a
// decoder tool made on the first decode. A QV3 reader decodes every plane;
// the reader base selects the bands asked for.
#include <cstdint>
#include <memory>
#include <vector>

#include "pyrion/readers/PyrionSingleImageReaderBase.h"

namespace Norvane {

class NVIOStreamInf;
class QV3FileSimpleContainer;
class QV3FileSimpleDecoderTool;
class QV3FileSimpleImageSource;
class QV3FileSimplePlaneSource;

class QV3SingleImageReader : public PyrionSingleImageReaderBase {
public:
    static QV3SingleImageReader* create();

    NVStatus initialize(NVIImageStageManager* manager, QV3FileSimpleContainer& container, std::int32_t imageNumber,
                        NVIOStreamInf* worldFile, std::int32_t memorySetting, std::int32_t streamSetting);

    std::uint8_t getNumLevels() const override;
    bool isLocked() const override;
    void setNumThreads(std::int32_t count) override { m_threadCount = count; }
    std::int32_t getNumThreads() const override;

    NVStatus getDimsAtMag(double magnification, std::uint32_t& width, std::uint32_t& height) const override;
    NVStatus getMetadataBlob(const char* type, std::unique_ptr<NVIOStreamInf>& stream) const override;
    bool hasMetadataBlob(const char* type) const override;
    void setProgressDelegate(NVIProgressDelegate* delegate) override;
    void setInterruptDelegate(NVIInterruptDelegate* delegate) override;
    NVStatus decodeBegin(const NVIPixel& pixelProps, const NVIScene& scene) override;
    NVStatus decodeStrip(NVISceneBuffer& buffer, const NVIScene& stripScene) override;
    NVStatus decodeEnd() override;
    const char* getSourceName() const override;

    std::int32_t getImageNumber() const { return m_imageNumber; }
    // The plane-source memory model of a memory setting: 1 default, 2
    // partial, 3 and 4 full; 50603 for another setting.
    static NVStatus memoryModelOfSetting(std::int32_t setting, std::int32_t& model);

protected:
    explicit QV3SingleImageReader(bool selectsBandsItself);
    ~QV3SingleImageReader() override;

    NVStatus createImageSource();
    NVStatus createDecoderTool();
    // The format's own dynamic range when the metadata records none.
    virtual NVStatus deriveDynamicRange(const NVIPixel& props, NVIPixel& minimum, NVIPixel& maximum) const;

    QV3FileSimpleContainer* m_container = nullptr;
    std::unique_ptr<QV3FileSimpleImageSource> m_imageSource;
    std::unique_ptr<QV3FileSimplePlaneSource> m_planeSource;
    QV3FileSimpleDecoderTool* m_tool = nullptr;
    std::int32_t m_imageNumber = 0;
    std::int32_t m_threadCount = -1;

private:
    NVStatus readClassicMetadata();
    NVStatus setProperties(NVIOStreamInf* worldFile);

    std::vector<std::uint8_t> m_iccProfile;
    std::vector<std::uint8_t> m_photoshop;
    bool m_hasICCProfile = false;
    bool m_hasPhotoshop = false;
};

} // namespace Norvane

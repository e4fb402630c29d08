#pragma once
// Decodes a region of one QV3/QV4 member image at one resolution level,
// strip by strip: it turns a scene into a level, a decode rectangle and a
// plane selection, and builds a wavelet decoder for every read. The file
// stays closed between decode calls unless the container keeps it open.
#include <cstdint>
#include <memory>

#include "pipeline/NVIImageReader.h"
#include "pyrion/container/QV3ImageInfo.h"

namespace Norvane {

class DecodeBase;
class PipelinedWaveletDecoder;
class QV3FilePlaneStoreClient;
class QV3FileSimplePlaneSource;

class QV3FileSimpleDecoderTool : public NVIImageReader {
public:
    static QV3FileSimpleDecoderTool* create();

    // A thread count of 0 or less takes the scheduler's default.
    NVStatus initialize(QV3FileSimplePlaneSource& planeSource, std::int32_t threadCount);

    NVStatus getDimsAtMag(double magnification, std::uint32_t& width, std::uint32_t& height) const override;
    NVStatus decodeBegin(const NVIPixel& pixelProps, const NVIScene& scene) override;
    NVStatus decodeStrip(NVISceneBuffer& buffer, const NVIScene& stripScene) override;
    NVStatus decodeEnd() override;
    const char* getSourceName() const override;

    std::int32_t getNumThreads() const { return m_threadCount; }
    // The level a scene of that magnification is decoded at (the images'
    // own level, before the region's offset).
    static std::int32_t magnificationToLevel(double magnification);

protected:
    QV3FileSimpleDecoderTool();
    ~QV3FileSimpleDecoderTool() override;

private:
    NVStatus begin(const NVIPixel& pixelProps, const NVIScene& scene);
    NVStatus strip(NVISceneBuffer& buffer, const NVIScene& stripScene);
    NVStatus releaseStreams(NVStatus status);
    void dropDecoder();

    QV3FileSimplePlaneSource* m_planeSource = nullptr;
    std::unique_ptr<QV3FilePlaneStoreClient> m_client;
    std::unique_ptr<DecodeBase> m_base;
    std::unique_ptr<PipelinedWaveletDecoder> m_decoder;
    std::uint8_t m_levels = 0;
    std::int32_t m_threadCount = 0;
    // The decode rectangle at the decoded level, in image coordinates of
    // that level, and the offset that takes scene pixels there.
    QV3Rect m_decodeRect;
    std::int32_t m_shiftX = 0;
    std::int32_t m_shiftY = 0;
};

} // namespace Norvane

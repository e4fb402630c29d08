#pragma once
// The QV4 image writer: one scene of an image stage as a QV4 file. It adds
// an alpha band when the source has none, derives and checks the encoding
// parameters from the source, fits the source to the scene, prepares the
// metadata and hands the whole source to the encoder.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/NVIGeoFileImageWriter.h"
#include "pipeline/NVIScene.h"
#include "foundation/NVStatus.h"
#include "pyrion/writer/QV3EncoderTool.h"

namespace Norvane {

class NVIImageStage;
class NVIMaskSource;
class NVIMetadataWriteHelper;
class NVIOStreamInf;

// Rate-control parameters.
class QV4OptimizerParams {
public:
    QV4OptimizerParams() = default;
    ~QV4OptimizerParams();
    QV4OptimizerParams(const QV4OptimizerParams&) = delete;
    QV4OptimizerParams& operator=(const QV4OptimizerParams&) = delete;

    // Total coded bytes wanted; 0 or less: lossless. With the alpha rule on
    // and flag set, a positive size is split into the groups {colour bands:
    // size, alpha: lossless}.
    NVStatus setTargetSize(std::int64_t size, bool alphaRule);
    // 50730 for more groups than bands, 50731 for a map entry not below the
    // count. A last band in a group of non-zero size moves to a lossless
    // group of its own.
    NVStatus setBandGroups(std::uint16_t count, const std::uint16_t* map, const std::int64_t* sizes);
    NVStatus setMSE(bool on);
    NVStatus setTwoPass(bool on);
    NVStatus setFrequencyBalance(float x);
    NVStatus setWeight(float x);
    NVStatus setKWeight(float x);
    NVStatus setSharpness(float x);
    // 5 <= n <= maximum block size, else 50706.
    NVStatus setBlockSize(std::uint16_t n);

    // The area of interest, in pixels of the written image: a scene (its
    // magnification chooses the coarsest level the area reaches) or a mask
    // source (retained); setting one drops the other, null clears.
    NVStatus setAOIScene(const NVIScene* scene);
    NVStatus setAOIMask(NVIMaskSource* mask);
    // As setTargetSize and setBandGroups, for the area; the area's groups
    // keep the map as given.
    NVStatus setAOITargetSize(std::int64_t size, bool alphaRule);
    NVStatus setAOIBandGroups(std::uint16_t count, const std::uint16_t* map, const std::int64_t* sizes);
    // How much more the area's distortion counts than the surround's; a
    // negative weight gives 50727.
    NVStatus setAOIWeight(float weight);
    // The mask mode and its source (retained; null: none) for the rate
    // control.
    NVStatus setMask(std::uint32_t mode, NVIMaskSource* source);
    // Kept with the parameters for callers that set them; the encoder does
    // not use them. Negative values give 3.
    NVStatus setReservedByte(std::uint8_t value);
    NVStatus setReservedLow(double value);
    NVStatus setReservedHigh(double value);

    std::int64_t getTargetSize() const { return m_targetSize; }
    bool getAlphaRule() const { return m_alphaRule; }
    std::uint16_t getBands() const { return m_bands; }
    std::uint16_t getBandGroupCount() const { return m_groupCount; }
    const std::vector<std::uint16_t>& getBandGroupMap() const { return m_groupMap; }
    const std::vector<std::int64_t>& getGroupSizes() const { return m_groupSizes; }
    std::uint16_t getBlockSize() const { return m_blockSize; }
    std::uint16_t getDefaultBlockSize() const { return m_defaultBlockSize; }
    std::uint16_t getMaxBlockSize() const { return m_maxBlockSize; }
    bool isMSE() const { return m_mse; }
    bool isTwoPass() const { return m_twoPass; }
    float getFrequencyBalance() const { return m_frequencyBalance; }
    float getWeight() const { return m_weight; }
    float getKWeight() const { return m_kWeight; }
    float getSharpness() const { return m_sharpness; }
    const std::optional<NVIScene>& getAOIScene() const { return m_aoiScene; }
    NVIMaskSource* getAOIMask() const { return m_aoiMask; }
    std::int64_t getAOITargetSize() const { return m_aoiTargetSize; }
    float getAOIWeight() const { return m_aoiWeight; }
    std::uint16_t getAOIBandGroupCount() const { return m_aoiGroupCount; }
    const std::vector<std::uint16_t>& getAOIBandGroupMap() const { return m_aoiGroupMap; }
    const std::vector<std::int64_t>& getAOIGroupSizes() const { return m_aoiGroupSizes; }
    std::uint32_t getMaskMode() const { return m_maskMode; }
    NVIMaskSource* getMaskSource() const { return m_maskSource; }
    std::uint8_t getReservedByte() const { return m_reservedByte; }
    double getReservedLow() const { return m_reservedLow; }
    double getReservedHigh() const { return m_reservedHigh; }

protected:
    std::int64_t m_targetSize = 0;
    bool m_alphaRule = true;
    std::uint16_t m_bands = 0;
    std::uint16_t m_groupCount = 0;
    std::vector<std::uint16_t> m_groupMap;
    std::vector<std::int64_t> m_groupSizes;
    bool m_mse = true;
    bool m_twoPass = false;
    float m_frequencyBalance = 2.0f;
    float m_weight = 2.0f;
    float m_kWeight = 2.0f;
    float m_sharpness = 0.0f;
    std::optional<NVIScene> m_aoiScene;
    NVIMaskSource* m_aoiMask = nullptr;
    std::int64_t m_aoiTargetSize = 0;
    float m_aoiWeight = 1.0f;
    std::uint16_t m_aoiGroupCount = 0;
    std::vector<std::uint16_t> m_aoiGroupMap;
    std::vector<std::int64_t> m_aoiGroupSizes;
    std::uint32_t m_maskMode = 0;
    NVIMaskSource* m_maskSource = nullptr;
    std::uint16_t m_blockSize = 0;
    std::uint16_t m_defaultBlockSize = 0;
    std::uint16_t m_maxBlockSize = 0;
    std::uint8_t m_reservedByte = 4;
    double m_reservedLow = 0.0;
    double m_reservedHigh = 16384.0;

private:
    // A size under the alpha rule, as a size or as the groups {size, 0}.
    NVStatus storeTargetSize(std::int64_t size, bool alphaRule, std::int64_t& target, std::uint16_t& count,
                             std::vector<std::uint16_t>& map, std::vector<std::int64_t>& sizes) const;
    NVStatus storeBandGroups(std::uint16_t count, const std::uint16_t* map, const std::int64_t* sizes,
                             std::uint16_t& storedCount, std::vector<std::uint16_t>& storedMap,
                             std::vector<std::int64_t>& storedSizes) const;
};

class QV4WriterParams : public QV4OptimizerParams {
public:
    // 1 <= n <= maximum levels, else 50703.
    NVStatus setLevels(std::uint32_t n);
    // Per-band minimum, maximum, mean and standard deviation of the encoded
    // pixels, stored with the image.
    NVStatus setGenerateStatistics(bool on);
    // Bit 0: store the dynamic range measured while encoding (an even value
    // turns it off); bit 1: round each band's range up to a full bit depth;
    // bit 3: one common range for the three colour bands of RGB (or colour
    // transformed) data; bit 2 otherwise: one common range for every band.
    NVStatus setDynamicRangeEnabled(std::int32_t flags);
    // Zero stores the colour bands as they are, non-zero through the
    // reversible colour transform. Set once: a second setting gives 8.
    NVStatus setInnerColorTransform(std::uint8_t transform);
    std::uint32_t getLevels() const { return m_levels; }
    std::uint32_t getDefaultLevels() const { return m_defaultLevels; }
    std::uint32_t getMaxLevels() const { return m_maxLevels; }
    const std::vector<QV3FloatRange>& getFloatRanges() const { return m_floatRanges; }
    bool getGenerateStatistics() const { return m_statistics; }
    std::int32_t getDynamicRangeFlags() const { return m_dynamicRangeFlags; }
    const std::optional<std::uint8_t>& getInnerColorTransform() const { return m_innerColorTransform; }

    // From the source's pixel and the scene's size; 50733 for FLOAT32
    // without ranges, 50734 for ranges that cannot be coded.
    NVStatus deriveFromSource(const NVIPixel& pixel, std::uint32_t columns, std::uint32_t rows,
                              const QV3FloatRange* ranges);

protected:
    std::vector<QV3FloatRange> m_floatRanges;
    std::uint32_t m_levels = 0;
    std::uint32_t m_defaultLevels = 0;
    std::uint32_t m_maxLevels = 0;
    bool m_statistics = false;
    std::int32_t m_dynamicRangeFlags = 0;
    std::optional<std::uint8_t> m_innerColorTransform;
};

class QV4ImageWriter : public NVIGeoFileImageWriter {
public:
    QV4ImageWriter();
    ~QV4ImageWriter() override;

    // ranges: one per source band for FLOAT32 sources, else null.
    NVStatus initialize(NVIImageStage* source, const NVIScene& scene, const QV3FloatRange* ranges);
    NVStatus initialize(NVIImageStage* source, const QV3FloatRange* ranges);
    QV4WriterParams& getWriterParams() { return m_params; }

    NVStatus setEncodingApplication(const char* name, const char* version, const char* comment) override;
    void setThreadCount(std::int32_t n);
    // The stream the plane data's items wait in until they are appended;
    // without one, the writer uses a temporary file beside the output
    // (or in $TMPDIR, else /tmp, when the output is no file).
    NVStatus setTempStream(NVIOStreamInf* stream);
    // The bytes that the last write kept in its own temporary file (0 when
    // a stream was given).
    std::int64_t getScratchFileBytes() const { return m_scratchBytes; }
    // Names the temporary file the system refused when that ended the write.
    std::string getFailureCause() const override { return m_failureCause; }

    NVStatus write(const NVIScene& scene) override;
    // The encoder reads the whole source itself: 50729.
    NVStatus writeStrip(NVISceneBuffer& buffer, const NVIScene& stripScene) override;
    std::uint32_t getDefaultStripHeight() override { return 4; }

    // Writes the classic metadata block after the plane data, with the
    // statistics and the dynamic range measured while encoding.
    class MetadataAdder;

private:
    NVStatus checkSource(const NVIImageStage& source) const;
    NVStatus applyColorTransform(QV3EncoderTool& tool) const;
    NVStatus applyParams(QV3EncoderTool& tool, std::uint32_t defaultLevels, const NVIImageStage& source);
    NVStatus applyAreaOfInterest(QV3EncoderTool& tool, const NVIImageStage& source);
    NVStatus writeAreaOfInterest(NVIMetadataWriteHelper& helper, const NVIImageStage& source) const;
    void computeValueRange(const NVIImageStage& source, std::int32_t& minimum, std::int32_t& maximum) const;

    QV4WriterParams m_params;
    std::unique_ptr<std::string> m_application;
    std::unique_ptr<std::string> m_comment;
    std::int32_t m_threadCount;
    NVIOStreamInf* m_tempStream = nullptr;
    std::int64_t m_scratchBytes = 0;
    std::string m_failureCause;
};

} // namespace Norvane

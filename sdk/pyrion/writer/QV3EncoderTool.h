#pragma once
// The encoder: one image stage into a QV3 or QV4 packet container. It holds
// the compression options (checked against the image description), writes
// the header, georeferencing, security and plane-set packets, and runs the
// passes the rate control asks for: transform, code, choose records.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pipeline/NVITypes.h"
#include "foundation/NVStatus.h"
#include "pyrion/container/QV3ImageInfo.h"
#include "pyrion/coding/QV3SubblockLocator.h"
#include "pyrion/container/QV3MetadataKey.h"
#include "pyrion/container/QV3Version.h"

namespace Norvane {

class NVIImageStage;
class NVIInterruptDelegate;
class NVIMaskSource;
class NVIOStreamInf;
class NVIPixel;
class NVIProgressDelegate;
class QV3MetadataAdderDelegate;
class QV3MetadataSupport;
class QV3OptAlg;
class QV3PacketWriter;
class NVLock;
class QV3PlaneWriter;
struct QV3ScratchFailure;

// The quantisation of a FLOAT32 band: samples are clamped to [minimum,
// maximum] and counted in steps from the minimum; a sample equal to the
// no-data value (NaN: none) is coded as -42.
struct QV3FloatRange {
    float minimum = 0.0f;
    float maximum = 0.0f;
    float noData = NAN;
    float step = 0.0f;
};

// One row of source samples as the integers the transform takes: 8- and
// 16-bit samples as they are, FLOAT32 ones quantised on the band's range (a
// NaN sample that is not the no-data value as the minimum).
// 2023 for FLOAT32 without a range, 2009 for any other sample type.
NVStatus qv3SamplesToIntegers(NVIDataType type, const void* samples, std::int32_t width, const QV3FloatRange* range,
                              std::int32_t* out);

// One rate-control settings record.
struct QV3EncoderSettings {
    explicit QV3EncoderSettings(const QV3ImageInfo& description) : info(description)
    {
        info.subblockOrder = 1;
        info.planeLayout = 2;
    }
    QV3ImageInfo info; // what the rate control and the header packet use
    std::int64_t targetSize = 0;
    bool targetSizeFlag = true;
    double quality = 1.0;
    std::uint16_t groupCount = 0;
    std::vector<std::uint16_t> groupMap;
    std::vector<std::int64_t> groupSizes;
    float weight = 2.0f;
    float kWeight = -1.0f;
    float frequencyBalance = 2.0f;
    float sharpness = 0.0f;
    // One factor per band and plane (band-major) of the layout they were
    // given for, in place of the weight, k-weight and frequency balance;
    // empty: none.
    std::vector<float> bandWeights;
    bool twoPass = false;
    QV3Rect areaRect;            // the located area, full-resolution pixels
    bool areaDiffers = false;    // it is not the encode region
    bool areaFlag = false;       // records count by the area's coverage
    std::uint8_t areaLevel = 0;  // level offset of the located area
    bool levelDiffers = false;
    float areaWeight = 1.0f;
    std::unique_ptr<QV3SubblockLocator> areaLocator;
    // The mask mode is the value the area's rate control adds to its band-0
    // samples under the band masks (one per band; none: everywhere). Both
    // records share the masks.
    std::uint32_t maskMode = 0;
    std::shared_ptr<const NVIRunMask> sceneMask;
    std::shared_ptr<const std::vector<NVIRunMask>> bandMasks;
};

// What every coding tool reports to and asks: progress and interrupt
// delegates, neither owned.
class QV3Tool {
public:
    QV3Tool() = default;
    virtual ~QV3Tool() = default;
    QV3Tool(const QV3Tool&) = delete;
    QV3Tool& operator=(const QV3Tool&) = delete;

    void setProgressDelegate(NVIProgressDelegate* delegate) { m_progress = delegate; }
    NVIProgressDelegate* getProgressDelegate() const { return m_progress; }
    void setInterruptDelegate(NVIInterruptDelegate* delegate) { m_interrupt = delegate; }
    NVIInterruptDelegate* getInterruptDelegate() const { return m_interrupt; }

protected:
    NVIProgressDelegate* m_progress = nullptr;
    NVIInterruptDelegate* m_interrupt = nullptr;
};

class QV3CompressionOptions : public QV3Tool {
public:
    explicit QV3CompressionOptions(bool encoder) : m_encoder(encoder) {}
    ~QV3CompressionOptions() override = default;

    // Setters return false (or a status) and change nothing when refused.
    bool setMSE(bool on);
    bool setOptimizerType(std::uint32_t type);
    void setFrequencyBalance(float x) { forBoth([x](QV3EncoderSettings& s) { s.frequencyBalance = x; }); }
    void setWeight(float x) { forBoth([x](QV3EncoderSettings& s) { s.weight = x; }); }
    void setKWeight(float x) { forBoth([x](QV3EncoderSettings& s) { s.kWeight = x; }); }
    void setSharpness(float x) { forBoth([x](QV3EncoderSettings& s) { s.sharpness = x; }); }
    // Count must be the description's bands times its planes (both
    // records); null clears. Levels cannot change while weights are set.
    bool setBandWeights(const float* weights, std::uint32_t count);
    bool setSubblockOrder(std::uint32_t order);
    bool setPlaneLayout(std::uint32_t layout);
    bool setTargetSize(std::int64_t size, bool flag);
    // 2009 for a map entry not below count, 2012 out of memory.
    NVStatus setBandGroups(std::uint16_t count, const std::uint16_t* map, const std::int64_t* sizes);
    bool setQuality(double quality);
    // The area of interest, located for levels first to last on the
    // description as the options leave it so far: block size and levels
    // come first and are refused once an area is set. 2009 for a negative
    // weight or the locator's refusal.
    NVStatus setAOIRect(const QV3Rect& rect, std::uint8_t first, std::uint8_t last, float weight);
    NVStatus setAOIMask(NVIMaskSource& mask, std::uint8_t first, std::uint8_t last, float weight);
    // Only once an area is set (and, for size and quality, with the
    // distortion-stored flag on).
    bool setAOITargetSize(std::int64_t size, bool flag);
    bool setAOIQuality(double quality);
    // 2010 without an area, 2009 for a map entry not below count.
    NVStatus setAOIBandGroups(std::uint16_t count, const std::uint16_t* map, const std::int64_t* sizes);
    const QV3EncoderSettings* getAOISettings() const { return m_aoiSettings.get(); }
    // The mask mode and, from the source's mask of the whole image, the band
    // masks (both records); no source: no band masks. The source's failure
    // or 8 out of memory, and nothing changes.
    NVStatus setMask(std::uint32_t mode, NVIMaskSource* source);
    virtual bool setBlockSize(std::uint32_t size);
    virtual std::uint32_t getMaxBlockSize() const = 0;

    const QV3EncoderSettings* getSettings() const { return m_settings.get(); }
    std::uint32_t getOptimizerType() const { return m_optimizerType; }

protected:
    // Options that hold for the whole image and for the area alike.
    template <typename F>
    void forBoth(F f)
    {
        f(*m_settings);
        if (m_aoiSettings) {
            f(*m_aoiSettings);
        }
    }
    // Whether the encoder's own description measures distortions: size and
    // quality targets need them, whether or not the records store them.
    bool distortionsMeasured() const;
    NVStatus createAOISettings();
    NVStatus adoptAOILocator(std::unique_ptr<QV3SubblockLocator> locator, float weight, bool keepWhenWhole);
    // Locates an area (a rectangle or a mask) with a new locator of the
    // given kind and adopts it; a refused first area leaves no area behind.
    template <class Locator, class Area>
    NVStatus locateAOI(Area& area, std::uint8_t first, std::uint8_t last, float weight, bool keepWhenWhole);
    NVStatus createSettings(const QV3ImageInfo& description);

    std::unique_ptr<QV3EncoderSettings> m_settings;
    std::unique_ptr<QV3EncoderSettings> m_aoiSettings;
    std::uint32_t m_optimizerType = 1;
    bool m_encoder;
};

class QV3EncoderTool : public QV3CompressionOptions {
public:
    QV3EncoderTool();
    ~QV3EncoderTool() override;

    // The source is read by every pass; ranges (one per band) are needed
    // for FLOAT32 sources (2023 without). A thread count below 1 takes the
    // scheduler's default.
    NVStatus setup(NVIImageStage& source, const QV3FloatRange* ranges, NVIProgressDelegate* progress,
                   NVIInterruptDelegate* interrupt, std::int32_t threadCount);

    void setQV4Mode(bool on) { m_qv4Mode = on; }
    void setAlwaysWriteGeoInfo(bool on) { m_alwaysWriteGeoInfo = on; }
    // The delegate is owned from here on. 2009 for a key added twice.
    NVStatus addMetadata(const QV3MetadataKey& key, QV3MetadataAdderDelegate* adder);
    bool setBlockSize(std::uint32_t size) override;
    std::uint32_t getMaxBlockSize() const override;
    bool setLevels(std::uint32_t levels);
    bool setValueRange(std::int32_t minimum, std::int32_t maximum);
    bool setColorCodes(std::uint32_t source, std::uint32_t stored, std::uint32_t transform);
    void getDefaultColorCodes(std::uint32_t& source, std::uint32_t& stored, std::uint32_t& transform) const;
    bool setStripHeight(std::uint32_t rows);
    bool setTempStream(NVIOStreamInf* stream);
    // Where rate control that needs several passes keeps the coded
    // subblocks between them (an unlinked file); empty: $TMPDIR or /tmp.
    void setSpoolDirectory(const std::string& directory) { m_spoolDirectory = directory; }
    // Where the system's refusals of the spool's writes are noted.
    void setScratchFailure(QV3ScratchFailure* failure) { m_scratchFailure = failure; }
    // Locking: key type 5 is no lock. A lock is prepared before anything is
    // written; one that cannot be prepared ends the encode with its status.
    // The worker never locks; tests write locked files through these.
    void setKeyType(std::uint32_t type) { m_keyType = type; }
    // Kind 1 whole image, 2 the scales up to the first level, 3 the
    // rectangle (full-resolution pixels, inclusive; the sentinel (0, 1, -1,
    // 0) is the whole image) at those scales.
    void setLockOptions(std::int32_t kind, std::uint8_t firstLevel, const QV3Rect& rect)
    {
        m_lockKind = kind;
        m_firstLockedLevel = firstLevel;
        m_lockRect = rect;
    }

    QV3Version chooseFileVersion() const;
    NVStatus encodeToStream(NVIOStreamInf& stream, bool writeFileHeader);
    NVStatus encode(QV3PacketWriter& writer);

    const QV3ImageInfo& getImageInfo() const { return m_info; }
    std::uint8_t getRangeHeadroom() const { return m_headroom; }

protected:
    // The lock of the image, or none for key type 5: 2011 for a first level
    // above the levels, 2010 for another kind, 2009 for a rectangle outside
    // the image, 4010 when no key provider serves the key type.
    virtual NVStatus createLock(bool& locked);
    // The plane data: the rate control's passes over the source, which is
    // read once (position: the file's bytes before the plane data).
    virtual NVStatus writePlaneData(QV3PlaneWriter& writer, QV3OptAlg& rateControl, std::int64_t position);

    NVIImageStage* source() const { return m_source; }
    const std::vector<QV3FloatRange>& floatRanges() const { return m_ranges; }
    std::uint32_t stripHeight() const { return m_stripHeight; }
    std::int32_t windowLow() const { return m_windowLow; }
    std::int32_t windowHigh() const { return m_windowHigh; }
    NVIProgressDelegate* progressDelegate() const { return m_progress; }
    NVIInterruptDelegate* interruptDelegate() const { return m_interrupt; }
    std::int32_t threadCount() const { return m_threadCount; }

private:
    friend class QV3EncoderPlanesetPacket;
    std::unique_ptr<QV3OptAlg> createOptAlg(QV3EncoderSettings& settings, std::uint32_t algorithm,
                                            QV3PlaneWriter& writer);
    std::unique_ptr<QV3OptAlg> createROIOptAlg(QV3EncoderSettings& settings, QV3EncoderSettings* area,
                                               QV3PlaneWriter& writer);
    static std::uint32_t chooseAlgorithm(const QV3EncoderSettings& settings);

    std::uint32_t m_stripHeight = 4;
    bool m_qv4Mode = false;
    bool m_alwaysWriteGeoInfo = false;
    bool m_headerOption = false;
    std::uint32_t m_keyType = 5;
    std::int32_t m_lockKind = 1;
    std::uint8_t m_firstLockedLevel = 0;
    QV3Rect m_lockRect{0, 1, -1, 0};
    std::unique_ptr<NVLock> m_lock;
    std::uint32_t m_imageNumber = 0;
    NVIImageStage* m_source = nullptr;
    QV3ImageInfo m_info;
    std::vector<QV3FloatRange> m_ranges;
    std::int32_t m_windowLow = 0;
    std::int32_t m_windowHigh = 0;
    std::uint8_t m_headroom = 0;
    NVIOStreamInf* m_tempStream = nullptr;
    std::string m_spoolDirectory;
    QV3ScratchFailure* m_scratchFailure = nullptr;
    // The queued actions refer to these, so they outlive the support.
    std::vector<std::unique_ptr<QV3MetadataAdderDelegate>> m_delegates;
    std::unique_ptr<QV3MetadataSupport> m_metadata;
    std::int32_t m_threadCount = 1;
};

// The number of halvings of min(width, height) while it is above 31.
std::uint8_t qv3EncoderLevelCount(std::int32_t width, std::int32_t height);
// How many levels the low band of [a, b] stays inside the window.
std::uint8_t computeRangeHeadroom(std::int32_t a, std::int32_t b, std::int32_t low, std::int32_t high);

} // namespace Norvane

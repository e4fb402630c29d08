#pragma once
// Opens a Pyrion file of any generation, lists its member images and makes
// one reader per member on demand: QV3 and QV4 members through the file's
// container, QV2 images (whole files, or embedded in a container through a
// window of its stream) through the QV2 reader.
#include <cstdint>
#include <memory>
#include <vector>

#include "pipeline/NVIImageStageManager.h"

namespace Norvane {

class NVFileSpec;
class NVIOStreamInf;
class NVIImageStage;
class QV3FileSimpleContainer;

class PyrionImageStageManager : public NVIImageStageManager {
public:
    enum ReaderKind : std::int32_t { kQV2Reader = 1, kQV3Reader = 2, kQV4Reader = 3 };
    struct MemberInfo {
        std::int32_t imageNumber = 0;
        std::int32_t readerKind = 0;
        std::uint8_t numLevels = 0;
        bool locked = false;
    };
    static PyrionImageStageManager* create();

    // 50613 when the file cannot be opened.
    NVStatus open(const NVFileSpec& file, std::int32_t memorySetting, std::int32_t streamSetting);
    // The stream stays the caller's.
    NVStatus openStream(NVIOStreamInf* stream, std::int32_t memorySetting, std::int32_t streamSetting);

    NVStatus createImageStage(std::uint32_t index, NVIImageStage*& stage) override;
    NVStatus createOverviewImage(NVIImageStage*& stage) override;

    const MemberInfo* getMemberInfo(std::uint32_t index) const;
    const MemberInfo* getOverviewInfo() const { return m_overview.get(); }
    QV3FileSimpleContainer* getContainer() const { return m_container.get(); }
    std::int32_t getMemorySetting() const { return m_memorySetting; }
    std::int32_t getStreamSetting() const { return m_streamSetting; }
    const std::uint8_t* getVersionBytes() const { return m_version; }
    std::int32_t getNumThreads() const { return m_threads; }
    void setNumThreads(std::int32_t count) { m_threads = count; }
    bool hasQV2Members() const { return m_hasQV2; }
    bool hasQV3Members() const { return m_hasQV3; }
    bool hasQV4Members() const { return m_hasQV4; }

protected:
    PyrionImageStageManager() = default;
    ~PyrionImageStageManager() override;

    NVStatus loadPackets();
    NVStatus createQV2Reader(std::int32_t imageNumber, NVIImageStage*& stage);
    NVStatus createQV3Reader(std::int32_t imageNumber, NVIImageStage*& stage);
    NVStatus createQV4Reader(std::int32_t imageNumber, NVIImageStage*& stage);

private:
    NVStatus createMember(MemberInfo& member, std::int32_t kind, NVIImageStage*& stage);

    NVIOStreamInf* m_stream = nullptr;
    bool m_ownsStream = false;
    std::int32_t m_memorySetting = 1;
    std::int32_t m_streamSetting = 3;
    std::uint8_t m_version[4] = {0, 0, 0, 0};
    std::unique_ptr<QV3FileSimpleContainer> m_container;
    std::vector<MemberInfo> m_members;
    std::unique_ptr<MemberInfo> m_overview;
    bool m_hasQV2 = false;
    bool m_hasQV3 = false;
    bool m_hasQV4 = false;
    std::int32_t m_threads = -1;
};

} // namespace Norvane

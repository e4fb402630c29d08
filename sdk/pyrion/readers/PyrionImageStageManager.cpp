/*
 * Opens a Pyrion file and makes readers for the images in it. openStream checks the signature and
 * sorts files: a generation 2 file is itself the one QV2 image, while later ones go through a
 * container whose contents become the member list, with the overview image kept apart. loadPackets
 * then settles the memory setting, which must happen before readers are created because they
 * receive it. createImageStage and createOverviewImage both go through createMember, which also
 * writes the lock state and level count of the new reader back into the member's record.
 */
#include "pyrion/readers/PyrionImageStageManager.h"

#include <new>

#include "foundation/NVFileSpec.h"
#include "pipeline/NVIImageStage.h"
#include "foundation/NVIOFileStream.h"
#include "foundation/NVIOStreamFunctions.h"
#include "pyrion/container/PyrionGeneration.h"
#include "pyrion/qv2/QV2ImageReader.h"
#include "pyrion/container/QV3Container.h"
#include "pyrion/readers/QV3SingleImageReader.h"
#include "pyrion/readers/QV4SingleImageReader.h"
#include "foundation/StatusData.h"

namespace Norvane {

namespace {

// 2^28 bytes, or 256 MiB. An estimate of exactly this size still keeps memory setting 1.
constexpr std::uint64_t kPartialThreshold = 0x10000000;

// A QV3 or QV4 member reader of the container, handed over with one
// reference, or the status of its initialisation.
template <class Reader>
NVStatus createMemberReader(NVIImageStageManager* manager, QV3FileSimpleContainer& container, std::int32_t imageNumber,
                            std::int32_t memorySetting, std::int32_t streamSetting, NVIImageStage*& stage)
{
    // The new reader starts with one reference. It passes to the caller through stage on success
    // and is released here on failure, in which case stage is left untouched.
    Reader* reader = Reader::create();
    if (!reader) {
        return NV_OUT_OF_MEMORY;
    }
    if (const NVStatus status =
            reader->initialize(manager, container, imageNumber, nullptr, memorySetting, streamSetting)) {
        reader->release();
        return status;
    }
    stage = reader;
    return NV_SUCCESS;
}

} // namespace

PyrionImageStageManager* PyrionImageStageManager::create() { return new (std::nothrow) PyrionImageStageManager(); }

PyrionImageStageManager::~PyrionImageStageManager()
{
    // The container was built on the stream and has to go first. A stream given to openStream
    // directly stays the caller's, as only open sets m_ownsStream.
    m_container.reset();
    if (m_ownsStream && m_stream) {
        m_stream->close();
        delete m_stream;
    }
}

NVStatus PyrionImageStageManager::open(const NVFileSpec& file, std::int32_t memorySetting, std::int32_t streamSetting)
{
    NVIOFileStream* stream = openFileStream(file, "rb");
    if (!stream) {
        // Stores the file with the status, so that an error message can name it.
        StatusData::begin(PYRION_CANNOT_OPEN_FILE);
        StatusData::pushFileSpec(file);
        StatusData::end();
        return PYRION_CANNOT_OPEN_FILE;
    }
    const NVStatus status = openStream(stream, memorySetting, streamSetting);
    if (status != NV_SUCCESS) {
        m_container.reset();
        // openStream may have stored the stream before it failed. Clearing the pointer leaves no
        // reference to the object deleted here.
        m_stream = nullptr;
        stream->close();
        delete stream;
        return status;
    }
    // Ownership is taken only after success; until then this method deletes the stream itself, so
    // it is never deleted twice.
    m_ownsStream = true;
    return NV_SUCCESS;
}

// Does not take ownership: the stream must stay valid as long as the manager and its readers use
// it.
NVStatus PyrionImageStageManager::openStream(NVIOStreamInf* stream, std::int32_t memorySetting,
                                             std::int32_t streamSetting)
{
    if (!stream) {
        return NV_BAD_PARAMETER;
    }
    std::uint8_t header[8];
    if (const NVStatus status = readPyrionSignature(*stream, header)) {
        return status;
    }
    std::uint8_t generation = 0;
    bool raster = false;
    if (const NVStatus status = getPyrionGenerationFromHeader(header, generation, raster)) {
        return status;
    }
    if (!raster) {
        return PYRION_LIDAR_FILE;
    }
    // The last four of the eight header bytes are the version bytes that readers later show as
    // part of their signature.
    for (int i = 0; i < 4; ++i) {
        m_version[i] = header[4 + i];
    }
    m_stream = stream;
    m_memorySetting = memorySetting;
    m_streamSetting = streamSetting;
    // There is no container in this case, and createQV2Reader recognises a stand-alone file by the
    // null m_container. loadPackets is skipped, so the memory setting stays as requested.
    if (generation == 2) {
        m_members.assign(1, MemberInfo{0, kQV2Reader, 0, false});
        m_hasQV2 = true;
        setNumImages(1);
        return NV_SUCCESS;
    }
    m_container.reset(new (std::nothrow) QV3FileSimpleContainer(*stream, streamSetting == 2));
    if (!m_container) {
        return NV_OUT_OF_MEMORY;
    }
    if (const NVStatus status = m_container->open()) {
        m_container.reset();
        return status;
    }
    try {
        for (const QV3Container::ContentsEntry& entry : m_container->getContents()) {
            std::int32_t kind = 0;
            switch (entry.kind) {
            // The format flags are set before the overview test below, so they cover the overview
            // image as well as the members.
            case QV3Container::kEmbeddedQV2: kind = kQV2Reader; m_hasQV2 = true; break;
            case QV3Container::kQV3: kind = kQV3Reader; m_hasQV3 = true; break;
            case QV3Container::kQV4: kind = kQV4Reader; m_hasQV4 = true; break;
            default: m_container.reset(); return PYRION_UNKNOWN_MEMBER_FORMAT;
            }
            // The overview does not count as a member: contents of three images, one of them the
            // overview, give two members. A file with only an overview has none, and
            // PyrionImageReader then shows the overview itself.
            if (entry.imageNumber == m_container->getOverviewImage()) {
                m_overview = std::make_unique<MemberInfo>(MemberInfo{entry.imageNumber, kind, 0, false});
                continue;
            }
            m_members.push_back(MemberInfo{entry.imageNumber, kind, 0, false});
        }
    } catch (const std::bad_alloc&) {
        m_container.reset();
        return NV_OUT_OF_MEMORY;
    }
    setNumImages(static_cast<std::uint32_t>(m_members.size()));
    const NVStatus status = loadPackets();
    if (status != NV_SUCCESS) {
        m_container.reset();
    }
    return status;
}

// Decides whether memory setting 1 can stand for this file. The estimates of the QV3 and QV4
// images, overview included, are added up, and a sum above kPartialThreshold changes the setting
// to 2; two images of 150 MiB make 300 MiB and do so. Other settings are left as they are.
NVStatus PyrionImageStageManager::loadPackets()
{
    if (!m_container) {
        return NV_SUCCESS;
    }
    if (const NVStatus status = m_container->reopenStream()) {
        return status;
    }
    std::uint64_t sum = 0;
    NVStatus status = NV_SUCCESS;
    if (m_memorySetting == 1) {
        for (const QV3Container::ContentsEntry& entry : m_container->getContents()) {
            // Embedded QV2 images take no part in the estimate.
            if (entry.kind == QV3Container::kEmbeddedQV2) {
                continue;
            }
            if (entry.kind != QV3Container::kQV3 && entry.kind != QV3Container::kQV4) {
                status = PYRION_UNKNOWN_MEMBER_FORMAT;
                break;
            }
            std::uint64_t bytes = 0;
            status = m_container->estimateMemory(entry.imageNumber, bytes);
            if (status != NV_SUCCESS) {
                break;
            }
            // The sum sticks at the maximum instead of wrapping round to a small value that would
            // pass the threshold test. With sum at UINT64_MAX - 10 and 20 more bytes, 20 exceeds
            // the 10 left and the result is UINT64_MAX.
            sum = bytes > UINT64_MAX - sum ? UINT64_MAX : sum + bytes;
        }
    }
    // The stream is released even when an estimate failed, and the estimate's status is then the
    // one returned.
    const NVStatus release = m_container->releaseStream();
    if (status != NV_SUCCESS) {
        return status;
    }
    if (release != NV_SUCCESS) {
        return release;
    }
    if (m_memorySetting == 1 && sum > kPartialThreshold) {
        m_memorySetting = 2;
    }
    return NV_SUCCESS;
}

// The pointer leads into m_members, so the record shows what createMember has stored so far: 0
// levels and unlocked until a reader was made for it.
const PyrionImageStageManager::MemberInfo* PyrionImageStageManager::getMemberInfo(std::uint32_t index) const
{
    return index < m_members.size() ? &m_members[index] : nullptr;
}

NVStatus PyrionImageStageManager::createMember(MemberInfo& member, std::int32_t kind, NVIImageStage*& stage)
{
    NVStatus status = NV_SUCCESS;
    switch (kind) {
    case kQV4Reader: status = createQV4Reader(member.imageNumber, stage); break;
    case kQV3Reader: status = createQV3Reader(member.imageNumber, stage); break;
    case kQV2Reader: status = createQV2Reader(member.imageNumber, stage); break;
    default: return PYRION_UNKNOWN_MEMBER_FORMAT;
    }
    if (status != NV_SUCCESS) {
        return status;
    }
    // The reader interface is a second base beside the stage, so it is reached by a cast across
    // the object at run time. The record keeps these values after the reader is gone, and the new
    // reader takes over the manager's thread count.
    if (auto* reader = dynamic_cast<PyrionImageReaderInterface*>(stage)) {
        member.locked = reader->isLocked();
        member.numLevels = reader->getNumLevels();
        reader->setNumThreads(m_threads);
    }
    return NV_SUCCESS;
}

NVStatus PyrionImageStageManager::createImageStage(std::uint32_t index, NVIImageStage*& stage)
{
    stage = nullptr;
    if (index >= m_members.size()) {
        return NV_BAD_PARAMETER;
    }
    return createMember(m_members[index], m_members[index].readerKind, stage);
}

NVStatus PyrionImageStageManager::createOverviewImage(NVIImageStage*& stage)
{
    stage = nullptr;
    // Having no overview is not an error: the caller gets success and a null stage, and must test
    // the pointer.
    if (!m_overview) {
        return NV_SUCCESS;
    }
    return createMember(*m_overview, kQV4Reader, stage);
}

NVStatus PyrionImageStageManager::createQV2Reader(std::int32_t imageNumber, NVIImageStage*& stage)
{
    QV2ImageReader* reader = QV2ImageReader::create();
    if (!reader) {
        return NV_OUT_OF_MEMORY;
    }
    NVStatus status = NV_SUCCESS;
    if (!m_container) {
        // A stand-alone image is read through the manager's own stream, which the reader does not
        // own. The reader is given the manager to hold, which keeps that stream alive.
        status = reader->initialize(this, m_stream, false, nullptr, m_memorySetting, m_streamSetting);
    } else {
        NVIOStreamInf* embedded = nullptr;
        status = m_container->openEmbeddedQV2Stream(imageNumber, embedded);
        if (status == NV_SUCCESS) {
            // An embedded image gets a stream of its own and owns it from this call on, so
            // releasing the reader after a failure disposes of the stream too.
            status = reader->initialize(this, embedded, true, nullptr, m_memorySetting, m_streamSetting);
        }
    }
    if (status != NV_SUCCESS) {
        reader->release();
        return status;
    }
    stage = reader;
    return NV_SUCCESS;
}

NVStatus PyrionImageStageManager::createQV3Reader(std::int32_t imageNumber, NVIImageStage*& stage)
{
    // m_container is set whenever this is reached, because QV3 and QV4 kinds are recorded only for
    // files opened through a container.
    return createMemberReader<QV3SingleImageReader>(this, *m_container, imageNumber, m_memorySetting, m_streamSetting,
                                                    stage);
}

NVStatus PyrionImageStageManager::createQV4Reader(std::int32_t imageNumber, NVIImageStage*& stage)
{
    // As with QV3, the memory setting passed on is the one loadPackets settled, not necessarily
    // the one given to open.
    return createMemberReader<QV4SingleImageReader>(this, *m_container, imageNumber, m_memorySetting, m_streamSetting,
                                                    stage);
}

} // namespace Norvane

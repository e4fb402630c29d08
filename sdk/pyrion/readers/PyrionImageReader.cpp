/*
 * Reads a Pyrion file as one image stage, whatever number of images it holds. initialize lets a
 * stage manager open the file, then build picks the source: the overview alone, a single member,
 * or a mosaic over the manager's members. The chosen stage becomes the previous stage of this
 * filter, and lock state and level count are gathered from the manager's member records
 * afterwards. An optional world file is applied last, over the placement taken from the source.
 * Loading the code also registers openPyrionTile with the tile-index mosaic's opener.
 */
#include "pyrion/readers/PyrionImageReader.h"

#include <algorithm>
#include <memory>
#include <new>

#include "foundation/NVFileSpec.h"
#include "pipeline/NVIGeoCoord.h"
#include "geometry/NVIMosaicFilter.h"
#include "foundation/NVIOFileStream.h"
#include "foundation/NVIOStreamFunctions.h"
#include "foundation/NVUtilException.h"
#include "geometry/PersistentImageStageManager.h"
#include "pyrion/readers/PyrionImageStageManager.h"

namespace Norvane {

namespace {

// Programs that contain the Pyrion reader let the tile-index mosaic's
// built-in opener use it.
const bool tileOpenerInstalled = [] {
    // The call sits in the initialiser of a namespace-scope constant, so no start-up code has to
    // make it; the bool only gives it a place to run.
    PersistentImageStageManager::SimpleFileOpener::setPyrionOpener(&openPyrionTile);
    return true;
}();

} // namespace

// On success the caller receives the reader's one reference and must release it. On failure stage
// stays null and the half-built reader is released here.
NVStatus openPyrionTile(const NVFileSpec& file, NVIImageStage*& stage)
{
    (void)tileOpenerInstalled;
    stage = nullptr;
    PyrionImageReader* reader = PyrionImageReader::create();
    if (!reader) {
        return NV_OUT_OF_MEMORY;
    }
    if (const NVStatus status = reader->initialize(file, false, 1, 3)) {
        reader->release();
        return status;
    }
    stage = reader;
    return NV_SUCCESS;
}

PyrionImageReader* PyrionImageReader::create() { return new (std::nothrow) PyrionImageReader(); }

// The previous stage is let go first, then the reader's own references to the source. The manager
// comes last because member readers work on the stream or container it owns.
PyrionImageReader::~PyrionImageReader()
{
    releasePreviousStage();
    if (m_mosaic) {
        m_mosaic->release();
    }
    if (m_single) {
        m_single->release();
    }
    if (m_manager) {
        m_manager->release();
    }
}

NVStatus PyrionImageReader::initialize(const NVFileSpec& file, bool useWorldFile, std::int32_t memorySetting,
                                       std::int32_t streamSetting)
{
    // A reader is initialised once. m_manager stays set after a failed open or build, so another
    // attempt needs a new reader.
    if (m_manager) {
        return NV_BAD_CONTEXT;
    }
    m_manager = PyrionImageStageManager::create();
    if (!m_manager) {
        return NV_OUT_OF_MEMORY;
    }
    if (const NVStatus status = m_manager->open(file, memorySetting, streamSetting)) {
        return status;
    }
    std::unique_ptr<NVIOFileStream> worldFile;
    if (useWorldFile) {
        char suffix[8] = {0};
        if (NVIGeoCoord::getWorldFileExtension(file, suffix) == NV_SUCCESS) {
            const NVFileSpec world = file.replaceSuffix(suffix);
            if (world.exists()) {
                // If the file cannot be opened the pointer stays null, and build goes on as if no
                // world file existed.
                worldFile.reset(openFileStream(world, "rb"));
            }
        }
    }
    NVStatus status = NV_SUCCESS;
    try {
        status = build(worldFile.get());
    } catch (...) {
        // Exceptions become a status here, so the world file is closed below on both paths.
        status = statusFromException();
    }
    if (worldFile) {
        worldFile->close();
    }
    return status;
}

NVStatus PyrionImageReader::build(NVIOStreamInf* worldFile)
{
    setInterfaceFields(m_manager->getMemorySetting(), m_manager->getStreamSetting(), m_manager->getVersionBytes());
    const std::uint32_t members = m_manager->getNumImages();
    NVIImageStage* previous = nullptr;
    if (members == 0 && m_manager->getOverviewInfo()) {
        // A file that holds only its overview image shows that image.
        if (const NVStatus status = m_manager->createOverviewImage(m_single)) {
            return status;
        }
        // createOverviewImage reports success with a null stage when there is no overview, so the
        // status alone is not enough.
        if (!m_single) {
            return NV_BAD_PARAMETER;
        }
        previous = m_single;
    } else if (members < 2) {
        // A file with neither members nor an overview also arrives here; index 0 is then out of
        // range and the manager answers NV_BAD_PARAMETER.
        if (const NVStatus status = m_manager->createImageStage(0, m_single)) {
            return status;
        }
        previous = m_single;
    } else {
        m_mosaic = NVIMosaicFilter::create();
        if (!m_mosaic) {
            return NV_OUT_OF_MEMORY;
        }
        m_mosaic->setCloseImagesAfterUse(true);
        m_mosaic->setCenterSampling(false);
        if (const NVStatus status = m_mosaic->initialize(m_manager, nullptr, true, true, 0)) {
            return status;
        }
        m_mosaic->setMergeMode(1, 16.0);
        previous = m_mosaic;
    }
    if (const NVStatus status = init(previous)) {
        return status;
    }
    if (const NVStatus status = previous->setStripHeight(kStripHeight)) {
        return status;
    }
    // Must come after the stages are made: a member record starts with 0 levels and unlocked, and
    // is filled in when the manager creates its reader. Members with 5 and 7 levels, one of them
    // locked, give 7 and true.
    m_anyLocked = false;
    m_maxLevels = 0;
    for (std::uint32_t i = 0; i < members; ++i) {
        if (const PyrionImageStageManager::MemberInfo* member = m_manager->getMemberInfo(i)) {
            m_anyLocked = m_anyLocked || member->locked;
            m_maxLevels = std::max(m_maxLevels, member->numLevels);
        }
    }
    if (members == 0 && m_manager->getOverviewInfo()) {
        m_anyLocked = m_manager->getOverviewInfo()->locked;
        m_maxLevels = m_manager->getOverviewInfo()->numLevels;
    }
    if (worldFile) {
        // The world file is read into a copy, so one that fails halfway leaves the stage's
        // placement as it was.
        NVIGeoCoord placement(getGeoCoord());
        if (placement.readWorldFile(*worldFile) == NV_SUCCESS) {
            if (const NVStatus status = setGeoCoord(placement)) {
                return status;
            }
        }
    }
    return NV_SUCCESS;
}

NVIModificationFlags PyrionImageReader::getModifications(const NVIScene& scene) const
{
    const NVIImageStage* previous = getPreviousStage();
    // The filter adds no modifications of its own, and reports 0 before it has a source.
    return previous ? previous->getModifications(scene) : 0;
}

void PyrionImageReader::setNumThreads(std::int32_t count)
{
    // The manager hands its count to readers it creates later; a single member already exists and
    // has to be told directly. With a mosaic m_single is null, and so is the result of the cast.
    if (m_manager) {
        m_manager->setNumThreads(count);
    }
    if (auto* member = dynamic_cast<PyrionImageReaderInterface*>(m_single)) {
        member->setNumThreads(count);
    }
}

std::int32_t PyrionImageReader::getNumThreads() const
{
    // The member's own answer comes first: a QV2 member says 1 whatever was set. Before initialize
    // the result is -1.
    if (const auto* member = dynamic_cast<const PyrionImageReaderInterface*>(m_single)) {
        return member->getNumThreads();
    }
    return m_manager ? m_manager->getNumThreads() : -1;
}

} // namespace Norvane

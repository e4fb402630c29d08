#include "DecodeService.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <string>

#include "georef/CoordinateSystemHelpers.h"
#include "foundation/Error.h"
#include "ImageCache.h"
#include "pipeline/ImageStageRef.h"
#include "foundation/NVFileSpec.h"
#include "pipeline/NVIEmbeddedImage.h"
#include "pipeline/NVIGeoCoord.h"
#include "pipeline/NVIImageWriter.h"
#include "geometry/NVIMultiResFilter.h"
#include "foundation/NVIOFileStream.h"
#include "pipeline/NVITypes.h"
#include "foundation/NVLogHandle.h"
#include "foundation/NVTimer.h"
#include "foundation/StringConversion.h"
#include "OutputParams.h"
#include "PipelineParams.h"
#include "SceneParams.h"
#include "PipelineStages.h"
#include "StageInterruptScope.h"
#include "foundation/URI.h"

namespace Norvane {

namespace {

constexpr NVStatus kSourceCrsNotSet = 51109;
constexpr NVStatus kDestinationCrsNotSupported = 51110;

// Releases and clears the caller's head whichever way the core leaves.
class HeadRelease {
public:
    explicit HeadRelease(ImageStageRef& head) : head_(head) {}
    ~HeadRelease() { head_.clear(); }
    HeadRelease(const HeadRelease&) = delete;
    HeadRelease& operator=(const HeadRelease&) = delete;

private:
    ImageStageRef& head_;
};

// 2 to the power -floor(-log2(m) + bias): the level at or above m, moved
// down one level per unit of bias.
double snapToLevel(double magnification, double bias)
{
    return std::exp2(-std::floor(-std::log2(magnification) + bias));
}

void pushMultiResFilter(ImageStageRef& head, const SceneParams& scene, ResampleMethod method)
{
    NVIImageStage& image = *head.stage;
    const double magnification = scene.getMagnification(image);
    const double lo = image.getMinMagnification();
    const double hi = image.getMaxMagnification();
    const double aspect = scene.getAspectRatio(&image);
    if (!DecodeService::needsMultiResFilter(magnification, lo, hi,
                                            image.hasCapability(NVI_CAPABILITY_ANY_MAGNIFICATION), aspect)) {
        return;
    }
    NVIMultiResFilter* filter = NVIMultiResFilter::create();
    if (!filter) {
        throw NV_ERROR(NV_OUT_OF_MEMORY).appendf("could not add multi res filter");
    }
    double lower = 0.0;
    double upper = 0.0;
    DecodeService::getMultiResRange(magnification, lo, hi, lower, upper);
    // x and y are scaled apart so that the pixel area is kept.
    const double s = std::sqrt(std::fabs(aspect));
    filter->setScale(s, 1.0 / s);
    const NVStatus status = filter->initialize(head.stage, 1.0, lower, upper);
    if (status != NV_SUCCESS) {
        filter->release();
        throw NV_ERROR(status).appendf("could not add multi res filter");
    }
    // A method the image's data type has no kernel for keeps the filter's
    // own nearest-neighbour resampling.
    filter->setResampleMethod(static_cast<std::int32_t>(method));
    head.reset(filter);
    filter->release();
}

void setDelegates(NVIImageWriter& writer, DecodeService::Delegate& delegate)
{
    writer.setProgressDelegate(delegate.getProgressDelegate());
    writer.setInterruptDelegate(delegate.getInterruptDelegate());
}

// A name beside the target that no file has yet: hidden, with the process
// and a counter, so concurrent decodes into one folder never meet.
NVFileSpec temporarySibling(const NVFileSpec& target, std::uint32_t attempt)
{
    static std::atomic<std::uint32_t> counter{0};
    const std::string name = std::string(".") + target.getBaseName() + "." + std::to_string(::getpid()) + "-" +
                             std::to_string(counter.fetch_add(1)) + "-" + std::to_string(attempt) + ".part";
    const NVFileSpec parent = target.getParent();
    return parent.isEmpty() ? NVFileSpec(name.c_str(), NVFileSpec::kUTF8) : NVFileSpec(parent, name.c_str());
}

// The system's reason for the last failure, as it follows a colon.
std::string systemReason(int error)
{
    char text[256];
    return formatSystemReason(error, text, sizeof text);
}

// Opens a new file beside the target for writing; the mode creates it
// exclusively, so an existing file is never truncated. A failure gives the
// system's reason (a missing or read-only folder).
NVStatus openTemporarySibling(const NVFileSpec& target, NVIOFileStream& stream, NVFileSpec& temporary,
                              std::string& reason)
{
    constexpr std::uint32_t kAttempts = 16;
    NVStatus status = NV_FAILURE;
    for (std::uint32_t attempt = 0; attempt < kAttempts; ++attempt) {
        temporary = temporarySibling(target, attempt);
        status = stream.initialize(temporary, "w+bx");
        if (status == NV_SUCCESS) {
            errno = 0;
            status = stream.open();
            if (status != NV_SUCCESS && errno != 0) {
                reason = systemReason(errno);
            }
        }
        if (status == NV_SUCCESS || !temporary.exists()) {
            break;
        }
    }
    return status;
}

// Where the output really goes. The output is renamed into place, so a link
// is followed (the file it names is replaced and the link stays), and a name
// that is no regular file (a device, a pipe, a folder, a dangling link) is
// refused: renaming over it would replace the device or pipe itself. An
// existing file keeps its permission bits.
struct OutputTarget {
    NVFileSpec file;
    bool exists = false;
    mode_t mode = 0;
};

NVStatus resolveOutputTarget(const NVFileSpec& file, OutputTarget& target, std::string& reason)
{
    const char* path = file.getUTF8String();
    if (!path || !*path) {
        return NV_BAD_PARAMETER;
    }
    struct stat info {};
    if (::stat(path, &info) == 0) {
        if (!S_ISREG(info.st_mode)) {
            reason = "not a regular file";
            return NV_BAD_PARAMETER;
        }
        char resolved[PATH_MAX];
        if (!::realpath(path, resolved)) {
            reason = systemReason(errno);
            return NV_BAD_PARAMETER;
        }
        target.file = NVFileSpec(resolved, NVFileSpec::kUTF8);
        target.exists = true;
        target.mode = info.st_mode & 07777;
        return NV_SUCCESS;
    }
    if (errno == ENOENT && ::lstat(path, &info) == 0) {
        reason = "a link to a missing file";
        return NV_BAD_PARAMETER;
    }
    target.file = file;
    return NV_SUCCESS;
}

} // namespace

DecodeService::Delegate::~Delegate() = default;

void DecodeService::Delegate::updatePipelineParams(NVIImageStage&, PipelineParams&) {}

NVIProgressDelegate* DecodeService::Delegate::getProgressDelegate()
{
    return nullptr;
}

std::uint64_t DecodeService::Delegate::getMaxOutputBytes()
{
    return 0;
}

void DecodeService::Delegate::keepWorkingMemory(ImageCache::WorkingMemory& memory)
{
    memory.release();
}

ImageCache::WorkingMemory DecodeService::Delegate::reserveWorkingMemory(ImageCache& cache, std::uint64_t bytes)
{
    return cache.reserveWorkingMemory(bytes, getInterruptDelegate());
}

void DecodeService::Delegate::roomFellShort(ImageCache::WorkingMemory&) {}

ImageCache::RoomBooker* DecodeService::Delegate::getCopyBooker()
{
    return nullptr;
}

NVIInterruptDelegate* DecodeService::Delegate::getInterruptDelegate()
{
    return nullptr;
}

std::uint32_t DecodeService::getStripHeight(std::uint32_t bytesPerPixel, std::uint32_t columns, std::uint32_t rows,
                                            bool withProgress)
{
    if (bytesPerPixel == 0 || columns == 0 || rows == 0) {
        return 0;
    }
    std::uint64_t height = kStripBudget / bytesPerPixel / columns;
    if (withProgress) {
        height = std::min<std::uint64_t>(height, (std::uint64_t(rows) + 7) / 8);
    }
    height = std::max<std::uint64_t>(height, 2);
    height = std::min<std::uint64_t>(height, 2 * std::uint64_t(rows));
    if (height % 2 != 0) {
        ++height;
    }
    // At most twice a 32-bit row count, plus one: fits once rows < 2^31.
    return height > UINT32_MAX ? UINT32_MAX - 1 : std::uint32_t(height);
}

std::uint64_t DecodeService::getWorkingBytes(std::uint32_t bytesPerPixel, std::uint32_t columns, std::uint32_t rows,
                                            std::uint32_t stripHeight, bool keptOutput)
{
    // In floating point: columns x rows x bytes may pass 2^64.
    const double rowBytes = double(bytesPerPixel) * double(columns);
    double strip = rowBytes * double(std::min(stripHeight, rows));
    if (strip >= double(NVIImageWriter::kOverlapBytes) && stripHeight < rows) {
        strip *= 2;
    }
    const double bytes = strip + (keptOutput ? rowBytes * double(rows) : 0.0);
    return bytes >= 1.8e19 ? UINT64_MAX : std::uint64_t(bytes);
}

bool DecodeService::needsMultiResFilter(double magnification, double minMagnification, double maxMagnification,
                                        bool anyMagnification, double aspect)
{
    return magnification < minMagnification || magnification > maxMagnification ||
           (!isPowerOfTwo(magnification) && !anyMagnification) || aspect != 1.0;
}

void DecodeService::getMultiResRange(double magnification, double minMagnification, double maxMagnification,
                                     double& lower, double& upper)
{
    lower = std::min(minMagnification, snapToLevel(magnification, 1.0) * 0.5);
    upper = std::max(maxMagnification, snapToLevel(magnification, 0.0) * 2.0);
}

void DecodeService::pushRPCWarpFilter(ImageStageRef& head, ResampleMethod method)
{
    const NVStatus status = stages::pushRPCWarpFilter(head, method);
    if (status != NV_SUCCESS) {
        throw NV_ERROR(status).appendf("could not add rpc warp filter");
    }
}

void DecodeService::pushReprojection(ImageStageRef& head, const char* crs, ResampleMethod method,
                                     double inverseAspect, bool snapOutward, bool logReprojection)
{
    const NVIGeoCoord& source = head.stage->getGeoCoord();
    const char* sourceWkt = source.getWKT();
    if (!sourceWkt || !*sourceWkt) {
        throw NV_ERROR(kSourceCrsNotSet).appendf("the source crs is not set");
    }
    // A coordinate system without a placement cannot be reprojected (its
    // image has only the implicit pixel grid).
    if (head.stage->isGeoCoordImplicit()) {
        throw NV_ERROR(kSourceCrsNotSet).appendf("the source has no placement");
    }
    std::string destinationWkt;
    if (userInputToWKT(crs, destinationWkt) != NV_SUCCESS) {
        throw NV_ERROR(kDestinationCrsNotSupported).appendf("the destination crs is not supported");
    }
    if (isSameCRS(destinationWkt.c_str(), sourceWkt, true)) {
        return;
    }
    if (logReprojection) {
        NVLogHandle().debug("reprojecting to '%s'", crs);
    }
    NVIGeoCoord destination;
    destination.setWKT(destinationWkt.c_str());
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    NVStatus status = stages::guessWarpOutputSize(*head.stage, destination, inverseAspect, snapOutward, width, height);
    if (status != NV_SUCCESS) {
        throw NV_ERROR(status).appendf("could not guess projected image size");
    }
    bool created = true;
    status = stages::addWarpFilter(head, destination, width, height, method, created);
    if (!created) {
        throw NV_ERROR(NV_OUT_OF_MEMORY).appendf("could not add warp filter");
    }
    if (status != NV_SUCCESS) {
        throw NV_ERROR(status).appendf("could not add warp filter");
    }
}

void DecodeService::decode(ImageCache& cache, const URI& location, const PipelineParams& pipeline,
                           const SceneParams& scene, const OutputParams& output, NVIOStreamInf& stream,
                           Delegate& delegate)
{
    ImageStageRef head;
    cache.getImageReader(head, location, true, pipeline.getCacheReader(), nullptr, delegate.getCopyBooker());
    decode(location.toString(), head, pipeline, scene, output, stream, delegate, &cache);
}

void DecodeService::decode(ImageCache& cache, const URI& location, const PipelineParams& pipeline,
                           const SceneParams& scene, const OutputParams& output, const NVFileSpec& file,
                           Delegate& delegate)
{
    // As the messages quote it, short enough to leave room for the cause.
    const std::string quoted = shortenedForMessage(file.getUTF8String() ? file.getUTF8String() : "");
    const char* path = quoted.c_str();
    NVIOFileStream stream;
    NVFileSpec temporary;
    OutputTarget target;
    std::string reason;
    NVStatus openStatus = file.isEmpty() ? NV_BAD_PARAMETER : resolveOutputTarget(file, target, reason);
    if (openStatus == NV_SUCCESS) {
        openStatus = openTemporarySibling(target.file, stream, temporary, reason);
    }
    if (openStatus != NV_SUCCESS) {
        Error error = NV_ERROR(openStatus);
        error.appendf("could not open: '%s'", path);
        if (!reason.empty()) {
            error.appendf(": %s", reason.c_str());
        }
        throw error;
    }
    try {
        try {
            decode(cache, location, pipeline, scene, output, stream, delegate);
        } catch (const Error& e) {
            // A write the system refused (a full disk) is the cause, whatever
            // the writer made of it.
            const int cause = stream.getWriteError();
            if (cause != 0 && e.getCode() != static_cast<int>(NVI_INTERRUPTED)) {
                throw NV_ERROR(static_cast<NVStatus>(e.getCode()))
                    .appendf("could not write: '%s': %s", path, systemReason(cause).c_str());
            }
            throw;
        }
        // What the stream still buffers is written now: a full disk may
        // refuse it here.
        errno = 0;
        NVStatus status = stream.close();
        if (status == NV_SUCCESS && target.exists && temporary.getUTF8String() &&
            ::chmod(temporary.getUTF8String(), target.mode) != 0) {
            status = NV_FAILURE;
        }
        if (status == NV_SUCCESS) {
            status = temporary.moveFile(target.file);
        }
        if (status != NV_SUCCESS) {
            const int cause = errno;
            Error error = NV_ERROR(status);
            error.appendf("could not close: '%s'", path);
            if (cause != 0) {
                error.appendf(": %s", systemReason(cause).c_str());
            }
            throw error;
        }
    } catch (...) {
        stream.close();
        temporary.deleteFile();
        throw;
    }
}

void DecodeService::decode(const std::string& location, ImageStageRef& head, const PipelineParams& pipeline,
                           const SceneParams& scene, const OutputParams& output, NVIOStreamInf& stream,
                           Delegate& delegate, ImageCache* cache)
{
    const HeadRelease release(head);
    if (!head.stage) {
        throw NV_ERROR(NV_NULL_POINTER).appendf("could not decode scene");
    }
    NVTimer timer;
    timer.start();
    const NVLogHandle log;
    const ResampleMethod method = pipeline.getResample();
    const char* crs = pipeline.getCrs();

    if (scene.isGeoScene() || crs) {
        pushRPCWarpFilter(head, method);
    }
    if (crs) {
        pushReprojection(head, crs, method, 1.0 / scene.getAspectRatio(nullptr), false, true);
    }

    {
        // The request's own parameters stay as they are.
        PipelineParams adapted(pipeline);
        output.updatePipelineParams(*head.stage, adapted);
        delegate.updatePipelineParams(*head.stage, adapted);
        adapted.buildPipeline(head);
    }

    pushMultiResFilter(head, scene, method);

    NVIScene area;
    scene.getScene(*head.stage, area);
    if (const std::uint64_t bound = delegate.getMaxOutputBytes()) {
        // Checked in floating point: columns x rows x bytes may pass 2^64.
        const double bytes = double(std::max(area.getNumCols(), 0)) * double(std::max(area.getNumRows(), 0)) *
                             double(head.stage->getPixelProps().getNumBytes());
        if (bytes > double(bound)) {
            throw NV_ERROR(NV_BAD_PARAMETER)
                .appendf("the scene of %d x %d pixels needs %.0f bytes, more than the %llu this server renders at once",
                         area.getNumCols(), area.getNumRows(), bytes, static_cast<unsigned long long>(bound));
        }
    }
    const NVStatus embedStatus = pushEmbeddedImage(head.stage, area, nullptr);
    if (embedStatus != NV_SUCCESS) {
        throw NV_ERROR(embedStatus).appendf("could not add an embedded image filter");
    }

    const std::unique_ptr<NVIImageWriter> writer = output.createImageWriter(*head.stage, area, stream);
    setDelegates(*writer, delegate);
    // The stages ask the interrupt delegate too, so that a request can stop
    // inside a long strip.
    const StageInterruptScope interruptScope(*head.stage, delegate.getInterruptDelegate());

    log.debug("begin decoding: url = %s scene = (%d, %d x %d, %d @ %f)", location.c_str(), area.getUpperLeftCol(),
              area.getUpperLeftRow(), area.getNumCols(), area.getNumRows(), area.getMagnification());

    const std::uint32_t pixelBytes = head.stage->getPixelProps().getNumBytes();
    const auto columns = std::uint32_t(std::max(area.getNumCols(), 0));
    const auto rows = std::uint32_t(std::max(area.getNumRows(), 0));
    const std::uint32_t stripHeight =
        getStripHeight(pixelBytes, columns, rows,
                       delegate.getProgressDelegate() != nullptr || delegate.getInterruptDelegate() != nullptr);
    if (stripHeight == 0) {
        throw NV_ERROR(NVI_INVALID_SCENE).appendf("could not set the strip height");
    }
    NVStatus status = writer->setStripHeight(stripHeight);
    if (status != NV_SUCCESS) {
        throw NV_ERROR(status).appendf("could not set the strip height");
    }

    // Many requests at once each hold their strips and reply: without room
    // for them in the account, this one waits for others to finish rather
    // than take the process past "maxmemory".
    ImageCache::WorkingMemory working;
    if (cache) {
        working = delegate.reserveWorkingMemory(
            *cache, getWorkingBytes(pixelBytes, columns, rows, stripHeight, delegate.getMaxOutputBytes() != 0));
    }

    {
        // What the stages book while they read (source strips, a whole read
        // of a stream without levels) joins the request's room, in the same
        // line.
        const RequestMemory::Scope memoryScope(cache ? &working : nullptr);
        status = writer->write(area);
    }
    // A stage that found no room for more stopped the read (even where a
    // stage passed over that and went on, the output is not whole): the
    // request runs again with all it needs booked first.
    if (cache && working.fellShort()) {
        delegate.roomFellShort(working);
        if (status == NV_SUCCESS) {
            status = NVI_INTERRUPTED;
        }
    }
    if (status != NV_SUCCESS) {
        const std::string cause = writer->getFailureCause();
        throw NV_ERROR(status).appendf("%s", cause.empty() ? "could not decode scene" : cause.c_str());
    }
    if (cache) {
        delegate.keepWorkingMemory(working);
    }

    timer.stop();
    log.debug("end decoding: url = %s scene = (%d, %d x %d, %d @ %f) elapsed time = %f secs", location.c_str(),
              area.getUpperLeftCol(), area.getUpperLeftRow(), area.getNumCols(), area.getNumRows(),
              area.getMagnification(), timer.getElapsedSeconds());
}

} // namespace Norvane

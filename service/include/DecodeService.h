#pragma once
// Renders one scene of one image into an output stream or file: the common
// core of the "/decode" endpoint, which writes into a growing memory stream,
// and of the transcode job, which writes into a file. The stages a request
// needs go onto the cached reader in a fixed order (RPC warp, reprojection,
// the processing stages, a multi-resolution stage, an embedded-image stage);
// the output parameters make the writer, whose pull loop then runs strip by
// strip.
#include <cstdint>
#include <string>

#include "ImageCache.h"
#include "ResampleMethod.h"
#include "pipeline/NVIImageWriter.h"

namespace Norvane {

class ImageCache;
class NVFileSpec;
class NVIImageStage;
class NVIInterruptDelegate;
class NVIOStreamInf;
class NVIProgressDelegate;
class OutputParams;
class PipelineParams;
class SceneParams;
class URI;
struct ImageStageRef;

class DecodeService {
public:
    // Lets a caller adjust the pipeline parameters of one decode and give the
    // writer progress and interrupt delegates. Never owned by the service.
    class Delegate {
    public:
        virtual ~Delegate();
        // Called once per decode on the service's copy of the pipeline
        // parameters, after the output format has narrowed them and before
        // the pipeline is built. The base does nothing.
        virtual void updatePipelineParams(NVIImageStage& image, PipelineParams& params);
        // Null for none (the base).
        virtual NVIProgressDelegate* getProgressDelegate();
        virtual NVIInterruptDelegate* getInterruptDelegate();
        // The most bytes the decoded scene may hold (columns x rows x pixel
        // size of the pipeline's output) when the output is kept in memory;
        // a larger scene is refused before anything is allocated. 0 (the
        // base): no bound beyond the output format's own.
        virtual std::uint64_t getMaxOutputBytes();
        // Called once the output is written, by a decode with a cache, with
        // the room the request holds in the cache's account. The base lets
        // it go now; a delegate whose output is kept in memory keeps what
        // the output holds booked until the output is gone.
        virtual void keepWorkingMemory(ImageCache::WorkingMemory& memory);
        // Books the room the request renders with (its strips, and its
        // output when kept in memory) in the cache's account, by a decode
        // with a cache, once the scene is known and before anything is
        // read. The base waits its turn on this thread, asking the
        // interrupt delegate; a delegate may instead end the decode by an
        // exception of its own and run it again once the room is booked.
        virtual ImageCache::WorkingMemory reserveWorkingMemory(ImageCache& cache, std::uint64_t bytes);
        // Called, by a decode with a cache, where the room that delegate
        // booked fell short mid-way (it never waits for more: see
        // ImageCache::WorkingMemory): the delegate ends the decode by an
        // exception of its own and runs it again once its whole need is
        // booked. Room the base books waits for more and never falls short;
        // where the call returns, the decode fails.
        virtual void roomFellShort(ImageCache::WorkingMemory& held);
        // Books the room of a new reader copy, by a decode with a cache,
        // where the copies other requests hold fill the limit (see
        // ImageCache::getImageReader). Null (the base): the copy opens
        // without it.
        virtual ImageCache::RoomBooker* getCopyBooker();
    };

    // The rows of a full-width strip that fit in this many bytes of pixels
    // (the write loop's budget, which its two overlapping strips share).
    static constexpr std::uint32_t kStripBudget = static_cast<std::uint32_t>(NVIImageWriter::kStripBudget);

    // The stream form: the location's reader from the cache, held busy for
    // the decode. The stream must be open; it is not closed here. Throws Error.
    static void decode(ImageCache& cache, const URI& location, const PipelineParams& pipeline,
                       const SceneParams& scene, const OutputParams& output, NVIOStreamInf& stream,
                       Delegate& delegate);

    // The file form. The output is written beside the file under a temporary
    // name and renamed into place once complete, so a failed decode leaves
    // neither a partial output nor damage to a file that was there before.
    // Throws Error.
    static void decode(ImageCache& cache, const URI& location, const PipelineParams& pipeline,
                       const SceneParams& scene, const OutputParams& output, const NVFileSpec& file,
                       Delegate& delegate);

    // The core. Takes over the caller's head: it is released and cleared on
    // return and on every failure. The location's text serves the log only.
    // With a cache, what the write holds beside its readers (its strips, and
    // the output when it is kept in memory) is reserved in the cache's
    // account before the first strip, waiting for room there. Throws Error.
    static void decode(const std::string& location, ImageStageRef& head, const PipelineParams& pipeline,
                       const SceneParams& scene, const OutputParams& output, NVIOStreamInf& stream,
                       Delegate& delegate, ImageCache* cache = nullptr);

    // What writing the scene holds beside its readers: its strips (two
    // where they overlap) and, with `keptOutput`, the scene's pixels again
    // for the output kept in memory.
    static std::uint64_t getWorkingBytes(std::uint32_t bytesPerPixel, std::uint32_t columns, std::uint32_t rows,
                                         std::uint32_t stripHeight, bool keptOutput);

    // The steps the info service shares. pushRPCWarpFilter wraps the head in
    // an RPC warp filter when the image has RPC coefficients. pushReprojection
    // warps the head into the coordinate system of the "crs" text unless it
    // is already in it; inverseAspect is the pixel aspect of the output grid,
    // snapOutward moves its bounds outward to whole output pixels, and
    // logReprojection logs the change at debug level. Both throw Error.
    static void pushRPCWarpFilter(ImageStageRef& head, ResampleMethod method);
    static void pushReprojection(ImageStageRef& head, const char* crs, ResampleMethod method, double inverseAspect,
                                 bool snapOutward, bool logReprojection);

    // The strip height of a scene: the rows of its width that fit in the
    // strip budget, at most an eighth of the scene with progress reports, at
    // least 2, at most twice the scene's rows, and even. 0 when the scene has
    // no columns or rows or the pixel no bytes.
    static std::uint32_t getStripHeight(std::uint32_t bytesPerPixel, std::uint32_t columns, std::uint32_t rows,
                                        bool withProgress);

    // Whether the head needs a multi-resolution stage to deliver the
    // magnification at the aspect ratio: outside the head's range, a
    // magnification that is no power of two on a head that reads only those,
    // or an aspect other than 1.
    static bool needsMultiResFilter(double magnification, double minMagnification, double maxMagnification,
                                    bool anyMagnification, double aspect);
    // The magnification range of that stage: the head's widened to the
    // levels around the magnification.
    static void getMultiResRange(double magnification, double minMagnification, double maxMagnification,
                                 double& lower, double& upper);
};

} // namespace Norvane

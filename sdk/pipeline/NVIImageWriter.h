#pragma once
// The consumer at the end of a chain: pulls a scene from its source stage
// strip by strip and hands each strip to its subclass's encoding. Writers are
// not reference counted; their creator deletes them.
//
// Use: construct; initialise with the source (which calls init); set the
// output, delegates and, when wanted, the strip height; write once; delete.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pipeline/NVIPixel.h"
#include "pipeline/NVIScene.h"
#include "foundation/NVStatus.h"

namespace Norvane {

class NVIImageStage;
class NVIInterruptDelegate;
class NVIProgressDelegate;
class NVISceneBuffer;

class NVIImageWriter {
public:
    // The strip memory of the write loop: one growable buffer per band,
    // sized to the strip and kept from strip to strip.
    class BandBuffers {
    public:
        // Throws NVUtilException(8) when the props or buffers cannot be made.
        explicit BandBuffers(const NVIPixel& pixelProps);
        BandBuffers(const BandBuffers&) = delete;
        BandBuffers& operator=(const BandBuffers&) = delete;
        ~BandBuffers();

        // Every band buffer sized to n samples of its band, growing to exactly
        // that when it must; false when a band has no memory afterwards (a
        // failed growth, or 0 samples in a buffer never grown).
        bool reserve(std::uint64_t samples);
        void fill(unsigned char value);
        void* const* getBandPointers() const { return bandPointers_.data(); }
        // Non-zero when a band buffer reallocated in the last reserve.
        std::int32_t getReallocated() const { return reallocated_; }

    private:
        struct Release {
            void operator()(unsigned char* data) const;
        };
        struct Buffer {
            std::size_t capacity = 0;
            std::size_t size = 0;
            std::unique_ptr<unsigned char, Release> data;
            bool reallocated = false;
        };

        std::vector<Buffer> buffers_;
        NVIPixel pixelProps_;
        std::uint16_t numBands_;
        std::vector<void*> bandPointers_;
        std::int32_t reallocated_ = 0;
    };

    // The pixel memory of the write loop's strips: a strip of the scene's
    // full width is at most this large, and when a strip is written on a
    // helper thread while the next one is read, the two together are.
    static constexpr std::uint64_t kStripBudget = 536870912;
    // Strips at least this large are written on a helper thread while the
    // source reads the next one.
    static constexpr std::uint64_t kOverlapBytes = std::uint64_t{4} << 20;

    // The rows of the strips the write loop reads for a scene at the given
    // strip height: the height itself, or, when strips big enough to overlap
    // would not fit twice in the strip budget, the largest even height whose
    // two strips do (the height itself when not even two rows do).
    static std::uint32_t getOverlapStripHeight(const NVIPixel& pixelProps, const NVIScene& scene,
                                               std::uint32_t stripHeight);
    // Whether the loop writes a strip on a helper thread while the next one
    // is read: more than one strip, the first big enough, and two of them
    // within the strip budget.
    static bool overlapsStrips(const NVIPixel& pixelProps, const NVIScene& firstStrip, std::uint32_t numStrips);

    NVIImageWriter();
    NVIImageWriter(const NVIImageWriter&) = delete;
    NVIImageWriter& operator=(const NVIImageWriter&) = delete;
    // Releases the source.
    virtual ~NVIImageWriter();

    // The pull loop. A failure of writeBegin is returned with nothing else
    // called; any later failure ends the source's read and runs writeEnd and
    // abortWrite before it is returned.
    virtual NVStatus write(const NVIScene& scene);
    virtual NVStatus writeBegin(const NVIScene& scene) = 0;
    virtual NVStatus writeStrip(NVISceneBuffer& buffer, const NVIScene& stripScene) = 0;
    virtual NVStatus writeEnd() = 0;
    // Discards a failed output.
    virtual NVStatus abortWrite() = 0;
    // The source's strip height, unless the writer prefers its own.
    virtual std::uint32_t getDefaultStripHeight();
    // Ignored unless the writer records the encoding application.
    virtual NVStatus setEncodingApplication(const char* name, const char* version, const char* comment);
    // After a failed write: what failed, in words, when the writer knows more
    // than its status says (a temporary file the system refused, with the
    // system's cause); empty otherwise.
    virtual std::string getFailureCause() const { return {}; }

    // Retains the source (7 without one) and takes the default strip
    // height. Every writer's initialisation calls it first, once.
    NVStatus init(NVIImageStage* source);
    NVIImageStage* getImage() const { return source_; }
    std::uint32_t getStripHeight() const { return stripHeight_; }
    // Also set on the source, whose status is returned.
    NVStatus setStripHeight(std::uint32_t rows);
    void setProgressDelegate(NVIProgressDelegate* delegate) { progressDelegate_ = delegate; }
    void setInterruptDelegate(NVIInterruptDelegate* delegate) { interruptDelegate_ = delegate; }
    NVIProgressDelegate* getProgressDelegate() const { return progressDelegate_; }
    NVIInterruptDelegate* getInterruptDelegate() const { return interruptDelegate_; }

    // writeEnd then abortWrite, their statuses ignored; the given status.
    NVStatus abortWithStatus(NVStatus status);
    // The writer's own interrupt check and progress report after a strip.
    NVStatus updateProgress(const NVIScene& scene, const NVIScene& stripScene);

private:
    NVStatus checkAndReport(float fraction);

    NVIImageStage* source_ = nullptr;
    std::uint32_t stripHeight_ = 0;
    NVIProgressDelegate* progressDelegate_ = nullptr;
    NVIInterruptDelegate* interruptDelegate_ = nullptr;
};

} // namespace Norvane

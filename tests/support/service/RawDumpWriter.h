#pragma once
// A writer for tests only: the JPEG, PNG and TIFF formats of the output
// parameters write a raw dump of the samples (band-interleaved, strip after
// strip) while a ScopedRawDumpWriter is alive, so that tests of the decode
// service and the transcoder see the exact samples, whatever a format's
// encoding would do to them. The format's own narrowing of data types and
// colour spaces still applies.
// Never part of the worker itself.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "PipelineStages.h"
#include "ScopedFormatTable.h"

namespace Norvane::test {

// What the dump writers of the process did.
struct RawDumpStats {
    // The strip height of each write, in order; requests of a server may
    // write at once.
    std::vector<std::uint32_t> stripHeights;
    std::mutex stripHeightsMutex;
    // Writers alive now.
    static std::atomic<std::int32_t> live;
};

// Puts the dump writers in the format table for the JPEG, PNG and TIFF
// formats while alive; every other stage stays as the table had it.
class ScopedRawDumpWriter {
public:
    ScopedRawDumpWriter();
    ScopedRawDumpWriter(const ScopedRawDumpWriter&) = delete;
    ScopedRawDumpWriter& operator=(const ScopedRawDumpWriter&) = delete;

    // The strip (from 0) whose writing fails with the status; none by default.
    void failStrip(std::uint32_t index, NVStatus status)
    {
        failIndex_ = index;
        failStatus_ = status;
    }

    RawDumpStats stats;

    // The dump writers the table's stand-ins call.
    static inline std::atomic<ScopedRawDumpWriter*> current{nullptr};

private:
    WriterStatus make(NVIImageStage& image, NVIOStreamInf& stream, std::unique_ptr<NVIImageWriter>& writer);

    WriterStatus makeJpegWriter(NVIImageStage& image, std::int32_t quality, std::int32_t smoothing,
                                NVIOStreamInf& stream, std::unique_ptr<NVIImageWriter>& writer);
    WriterStatus makePNGWriter(NVIImageStage& image, std::int32_t paletteSize, NVIOStreamInf& stream,
                               std::unique_ptr<NVIImageWriter>& writer);
    WriterStatus makeTIFFWriter(NVIImageStage& image, std::int32_t compression, std::int32_t quality, bool bigTIFF,
                                NVIOStreamInf& stream, std::unique_ptr<NVIImageWriter>& writer);

    std::uint32_t failIndex_ = UINT32_MAX;
    NVStatus failStatus_ = 0;
    ScopedCurrent<ScopedRawDumpWriter> current_{this};
    ScopedFormatTable table_;
};

} // namespace Norvane::test

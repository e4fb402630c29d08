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
#include <vector>

#include "StageFactory.h"

namespace Norvane::test {

// What the dump writers of the process did.
struct RawDumpStats {
    // The strip height of each write, in order.
    std::vector<std::uint32_t> stripHeights;
    // Writers alive now.
    static std::atomic<std::int32_t> live;
};

// Installs the dump writers for the JPEG, PNG and TIFF formats while alive;
// every other stage keeps the built-in factory's answer.
class ScopedRawDumpWriter : public StageFactory {
public:
    ScopedRawDumpWriter() { StageFactory::set(this); }
    ~ScopedRawDumpWriter() override { StageFactory::set(nullptr); }
    ScopedRawDumpWriter(const ScopedRawDumpWriter&) = delete;
    ScopedRawDumpWriter& operator=(const ScopedRawDumpWriter&) = delete;

    // The strip (from 0) whose writing fails with the status; none by default.
    void failStrip(std::uint32_t index, NVStatus status)
    {
        failIndex_ = index;
        failStatus_ = status;
    }

    WriterStatus makeJpegWriter(NVIImageStage& image, std::int32_t quality, std::int32_t smoothing,
                                NVIOStreamInf& stream, std::unique_ptr<NVIImageWriter>& writer) override;
    WriterStatus makePNGWriter(NVIImageStage& image, std::int32_t paletteSize, NVIOStreamInf& stream,
                               std::unique_ptr<NVIImageWriter>& writer) override;
    WriterStatus makeTIFFWriter(NVIImageStage& image, std::int32_t compression, std::int32_t quality, bool bigTIFF,
                                NVIOStreamInf& stream, std::unique_ptr<NVIImageWriter>& writer) override;

    RawDumpStats stats;

private:
    WriterStatus make(NVIImageStage& image, NVIOStreamInf& stream, std::unique_ptr<NVIImageWriter>& writer);

    std::uint32_t failIndex_ = UINT32_MAX;
    NVStatus failStatus_ = 0;
};

} // namespace Norvane::test

/*
 * Replaces the table's JPEG, PNG and TIFF writer factories with ones that make a raw stream
 * writer. Each table slot calls a member of the current ScopedRawDumpWriter, and all three end in
 * make, which hands the new writer the shared stats and the strip failure set by failStrip.
 */
#include "RawDumpWriter.h"

#include <new>

#include "foundation/NVIOStreamInf.h"
#include "pipeline/NVISceneBuffer.h"
#include "TestPipeline.h"

namespace Norvane::test {

std::atomic<std::int32_t> RawDumpStats::live{0};

namespace {

class RawDumpWriter : public RawStreamWriter {
public:
    RawDumpWriter(RawDumpStats& stats, std::uint32_t failIndex, NVStatus failStatus)
        : stats_(stats), failIndex_(failIndex), failStatus_(failStatus)
    {
        ++RawDumpStats::live;
    }
    ~RawDumpWriter() override { --RawDumpStats::live; }

    NVStatus writeBegin(const NVIScene& scene) override
    {
        {
            // The lock covers only the shared list and is released before the base class starts
            // writing.
            const std::lock_guard lock(stats_.stripHeightsMutex);
            stats_.stripHeights.push_back(getStripHeight());
        }
        return RawStreamWriter::writeBegin(scene);
    }

    NVStatus writeStrip(NVISceneBuffer& buffer, const NVIScene& stripScene) override
    {
        // Counts calls from 0: with index 2, two strips are written and the third call returns the
        // status without writing.
        if (strips_++ == failIndex_) {
            return failStatus_;
        }
        return RawStreamWriter::writeStrip(buffer, stripScene);
    }

private:
    // Refers to the ScopedRawDumpWriter's own member, so that object must outlive its writers.
    RawDumpStats& stats_;
    std::uint32_t failIndex_;
    NVStatus failStatus_;
    std::uint32_t strips_ = 0;
};

} // namespace

ScopedRawDumpWriter::ScopedRawDumpWriter()
{
    StageReplacements& slots = table_.replaced();
    slots.makeJpegWriter = &CallCurrent<&ScopedRawDumpWriter::makeJpegWriter>::call;
    slots.makePNGWriter = &CallCurrent<&ScopedRawDumpWriter::makePNGWriter>::call;
    slots.makeTIFFWriter = &CallCurrent<&ScopedRawDumpWriter::makeTIFFWriter>::call;
    // Comes after the slots are filled; current_ is declared before table_, so the pointer the
    // slots use is already set.
    table_.apply();
}

WriterStatus ScopedRawDumpWriter::make(NVIImageStage& image, NVIOStreamInf& stream,
                                       std::unique_ptr<NVIImageWriter>& writer)
{
    // The failure settings are copied here, so a later failStrip affects only writers made after
    // it.
    auto dump = std::unique_ptr<RawDumpWriter>(new (std::nothrow) RawDumpWriter(stats, failIndex_, failStatus_));
    if (!dump) {
        return {NV_OUT_OF_MEMORY, WriterStatus::Step::Create};
    }
    NVStatus status = dump->init(&image);
    if (status == NV_SUCCESS) {
        status = dump->setOutputStream(&stream);
    }
    if (status != NV_SUCCESS) {
        return {status, WriterStatus::Step::Setup};
    }
    writer = std::move(dump);
    return {};
}

WriterStatus ScopedRawDumpWriter::makeJpegWriter(NVIImageStage& image, std::int32_t, std::int32_t,
                                                 NVIOStreamInf& stream, std::unique_ptr<NVIImageWriter>& writer)
{
    return make(image, stream, writer);
}

WriterStatus ScopedRawDumpWriter::makePNGWriter(NVIImageStage& image, std::int32_t, NVIOStreamInf& stream,
                                                std::unique_ptr<NVIImageWriter>& writer)
{
    return make(image, stream, writer);
}

WriterStatus ScopedRawDumpWriter::makeTIFFWriter(NVIImageStage& image, std::int32_t, std::int32_t, bool,
                                                 NVIOStreamInf& stream, std::unique_ptr<NVIImageWriter>& writer)
{
    return make(image, stream, writer);
}

} // namespace Norvane::test

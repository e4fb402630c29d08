/*
 * Runs image stages and writers over generated pixels, with a log that shows the order of calls.
 * The source computes each strip from its generator, stages are stacked on it through push, and a
 * writer or readScene pulls the pixels through the last stage. Sources, writers, progress and
 * interrupt delegates can share one log, so a test can check how their calls interleave. Status 0
 * means success; any other value is handed back to the caller at once or after clean-up.
 */
#include "TestPipeline.h"

#include <cmath>
#include <cstring>

#include "foundation/NVIODynamicMemStream.h"
#include "foundation/NVUtilException.h"

namespace Norvane::test {

double defaultSample(std::uint16_t band, std::uint32_t col, std::uint32_t row) {
    // Band 1, column 2, row 3 gives 61 + 14 + 39 = 114. The 64-bit products keep large positions
    // from wrapping before the modulo, and results stay within 0 to 250.
    return double((std::uint64_t(band) * 61 + std::uint64_t(col) * 7 + std::uint64_t(row) * 13) % 251);
}

TestImageReader::TestImageReader(std::uint32_t width, std::uint32_t height, const NVIPixel& pixelProps,
                                 SampleGenerator generator)
    : NVIGeoImageReader(false), generator_(std::move(generator)) {
    init(false);
    setDimensions(width, height);
    setPixelProps(pixelProps);
    setDefaultGeoCoord(*this);
}

NVStatus TestImageReader::decodeBegin(const NVIPixel&, const NVIScene&) {
    record("decodeBegin");
    return NV_SUCCESS;
}

NVStatus TestImageReader::decodeStrip(NVISceneBuffer& buffer, const NVIScene& stripScene) {
    // Counted before the failure test and not reset by decodeBegin: after a first read of 4
    // strips, the next read starts at index 4. A failing strip is therefore counted and logged as
    // well.
    const std::uint32_t index = stripsDecoded_++;
    record("decodeStrip " + std::to_string(stripScene.getUpperLeftRow()) + " " +
           std::to_string(stripScene.getNumRows()));
    if (index == failIndex_)
        return failStatus_;
    const double magnification = stripScene.getMagnification();
    const std::int32_t firstCol = stripScene.getUpperLeftCol();
    const std::int32_t firstRow = stripScene.getUpperLeftRow();
    // Taking the smaller size keeps the writes inside the buffer when the strip scene and the
    // buffer differ.
    const std::uint32_t cols = std::min<std::uint32_t>(stripScene.getNumCols(), buffer.getNumCols());
    const std::uint32_t rows = std::min<std::uint32_t>(stripScene.getNumRows(), buffer.getNumRows());
    for (std::uint16_t band = 0; band < buffer.getNumBands(); ++band) {
        NVISample value = buffer.getPixelProps().getSample(band);
        for (std::uint32_t r = 0; r < rows; ++r) {
            // Uses the position in the whole scene, not in the strip, so neighbouring strips join
            // without a seam. Scene row 13 reads source row 26 at magnification 0.5, and row 6 at
            // 2.0.
            const auto sourceRow = static_cast<std::uint32_t>(std::floor((firstRow + r) / magnification));
            for (std::uint32_t c = 0; c < cols; ++c) {
                const auto sourceCol = static_cast<std::uint32_t>(std::floor((firstCol + c) / magnification));
                // The band passed on is the index held by the sample's properties, not the
                // position in the buffer, as the two can differ when bands are selected.
                value.setValueFromDouble(generator_(value.getIndex(), sourceCol, sourceRow));
                std::memcpy(buffer.getSampleAddr(c, r, band), value.getValueAddr(), value.getNumBytes());
            }
        }
    }
    return NV_SUCCESS;
}

NVStatus TestImageReader::decodeEnd() {
    record("decodeEnd");
    return NV_SUCCESS;
}

NVStatus RawStreamWriter::writeBegin(const NVIScene& scene) {
    record("writeBegin");
    // A scripted failure returns before the base class begins, but after the call is logged.
    if (beginStatus_)
        return beginStatus_;
    return NVIGeoFileImageWriter::writeBegin(scene);
}

NVStatus RawStreamWriter::writeStrip(NVISceneBuffer& buffer, const NVIScene& stripScene) {
    record("writeStrip " + std::to_string(stripScene.getUpperLeftRow()) + " " +
           std::to_string(stripScene.getNumRows()));
    NVIOStreamInf* stream = getOutputStream();
    if (!stream)
        return NV_NULL_POINTER;
    return buffer.exportDataBIP(*stream);
}

NVStatus RawStreamWriter::writeEnd() {
    record("writeEnd");
    return NVIGeoFileImageWriter::writeEnd();
}

NVStatus RawStreamWriter::abortWrite() {
    record("abortWrite");
    return NVIGeoFileImageWriter::abortWrite();
}

NVStatus RecordingProgress::reportProgress(float fraction) {
    // Numbered before the push, so the first report is call 0 and a failing report is still
    // recorded. With failAt_ 2, calls 0 and 1 succeed and every later one answers status_.
    const std::size_t call = fractions.size();
    fractions.push_back(fraction);
    if (log_)
        log_->push_back(name_ + " " + std::to_string(fraction).substr(0, 4));
    return call >= failAt_ ? status_ : NV_SUCCESS;
}

NVStatus ScriptedInterrupt::checkInterrupt() {
    const std::size_t call = calls++;
    if (log_)
        log_->push_back(name_);
    return call >= interruptAt_ ? status_ : NV_SUCCESS;
}

TestPipeline::~TestPipeline() {
    if (last_)
        last_->release();
}

bool TestPipeline::push(const StageBuilder& builder) {
    // The builder gets a reference to the last stage, so the source must not be null. Until it
    // succeeds nothing is released, which leaves the chain usable after a failure.
    NVIImageStage* stage = builder(*last_);
    if (!stage)
        return false;
    // The new stage holds its own reference to the previous one.
    last_->release();
    last_ = stage;
    return true;
}

NVIScene TestPipeline::wholeScene() const { return NVIScene(0.0, 0.0, last_->getWidth(), last_->getHeight(), 1.0); }

NVStatus writeToFile(NVIGeoFileImageWriter& writer, const NVIScene& scene, const std::string& path) {
    if (const NVStatus status = writer.setOutputFileSpec(path.c_str()))
        return status;
    return writer.write(scene);
}

NVStatus writeToMemory(NVIGeoFileImageWriter& writer, const NVIScene& scene, std::vector<unsigned char>& bytes) {
    NVIODynamicMemStream stream;
    if (const NVStatus status = stream.initialize(4096, 1.6f))
        return status;
    if (const NVStatus status = stream.open())
        return status;
    if (const NVStatus status = writer.setOutputStream(&stream))
        return status;
    const NVStatus status = writer.write(scene);
    // Copied before the stream closes and whatever the status, so a test can also look at what a
    // failed write left behind.
    bytes.assign(stream.getData(), stream.getData() + stream.getSize());
    stream.close();
    return status;
}

NVStatus readScene(NVIImageStage& stage, const NVIScene& scene, std::unique_ptr<NVISceneBuffer>& buffer,
                   const NVIPixel* pixelProps) {
    try {
        // Negative sizes are raised to 0 first, since -1 cast to unsigned would ask for 4294967295
        // columns. If construction throws, the caller's buffer keeps its old content and the
        // exception's status is returned like any other failure.
        buffer = std::make_unique<NVISceneBuffer>(pixelProps ? *pixelProps : stage.getPixelProps(),
                                                  static_cast<std::uint32_t>(std::max(scene.getNumCols(), 0)),
                                                  static_cast<std::uint32_t>(std::max(scene.getNumRows(), 0)));
    } catch (const NVUtilException& e) {
        return e.status;
    }
    return stage.read(*buffer, scene);
}

double sampleAt(const NVISceneBuffer& buffer, std::uint32_t col, std::uint32_t row, std::uint16_t band) {
    // The band's own sample properties supply the data type by which the raw bytes are read and
    // converted.
    NVISample sample = buffer.getPixelProps().getSample(band);
    sample.setValueRaw(buffer.getSampleAddr(col, row, band));
    return sample.getValueAsDouble();
}

} // namespace Norvane::test

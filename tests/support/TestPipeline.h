#pragma once
// A test pipeline driver for every test area: a synthetic source stage,
// optional stages stacked on it, and a writer run over the last stage into a
// file or into memory. Link nv_test_support and include "TestPipeline.h".
//
//   auto* source = new test::TestImageReader(64, 48, NVIPixel(NVI_CS_RGB, 3, NVI_UINT8));
//   test::TestPipeline pipeline(source);              // adopts the reference
//   pipeline.push([](NVIImageStage& previous) -> NVIImageStage* {
//       auto* filter = SomeFilter::create();          // any stage over `previous`
//       return filter && filter->initialize(&previous) == 0 ? filter : nullptr;
//   });
//   JpegImageWriter writer;                           // any NVIGeoFileImageWriter
//   ASSERT_EQ(writer.initialize(&pipeline.last(), 90, 0), 0);
//   std::vector<unsigned char> bytes;
//   ASSERT_EQ(test::writeToMemory(writer, pipeline.wholeScene(), bytes), 0);
//   // or test::writeToFile(writer, pipeline.wholeScene(), "/tmp/.../out.jpg")
//
// test::readScene reads any scene of a stage into a new buffer, and
// test::sampleAt reads one sample of it as a double, for pixel-by-pixel
// comparisons with the source's generator.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pipeline/NVIGeoFileImageWriter.h"
#include "pipeline/NVIGeoImageReader.h"
#include "pipeline/NVIInterruptDelegate.h"
#include "pipeline/NVIProgressDelegate.h"
#include "pipeline/NVISceneBuffer.h"

namespace Norvane::test {

// The value of band b at column c, row r of the source at magnification 1.0.
using SampleGenerator = std::function<double(std::uint16_t band, std::uint32_t col, std::uint32_t row)>;

// The default generator: (b * 61 + c * 7 + r * 13) modulo 251, distinct per
// band and position and inside every data type's range.
double defaultSample(std::uint16_t band, std::uint32_t col, std::uint32_t row);

// A reader over generated pixels. It reads any power-of-two magnification in
// its range (taking the source pixel under each scaled pixel), lets the base
// select bands, logs its decode calls when given a log, and can fail a strip.
class TestImageReader : public NVIGeoImageReader {
public:
    TestImageReader(std::uint32_t width, std::uint32_t height, const NVIPixel& pixelProps,
                    SampleGenerator generator = defaultSample);

    void setSourceName(std::string name) { sourceName_ = std::move(name); }
    // Entries "decodeBegin", "decodeStrip <y> <rows>", "decodeEnd".
    void setCallLog(std::vector<std::string>* log) { log_ = log; }
    // decodeStrip number `index` (from 0, counted over the reader's life)
    // answers status.
    void failStrip(std::uint32_t index, NVStatus status) {
        failIndex_ = index;
        failStatus_ = status;
    }
    // The magnifications it reads (by default only 1.0).
    void setMagnificationRange(double minimum, double maximum) { setMagnification(minimum, maximum); }
    bool isReading() const { return stripState_ != nullptr; }
    double sample(std::uint16_t band, std::uint32_t col, std::uint32_t row) const {
        return generator_(band, col, row);
    }

    const char* getSourceName() const override { return sourceName_.c_str(); }
    NVStatus decodeBegin(const NVIPixel& pixelProps, const NVIScene& scene) override;
    NVStatus decodeStrip(NVISceneBuffer& buffer, const NVIScene& stripScene) override;
    NVStatus decodeEnd() override;

private:
    void record(const std::string& entry) {
        if (log_)
            log_->push_back(entry);
    }

    SampleGenerator generator_;
    std::string sourceName_ = "test-source.raw";
    std::vector<std::string>* log_ = nullptr;
    std::uint32_t stripsDecoded_ = 0;
    std::uint32_t failIndex_ = UINT32_MAX;
    NVStatus failStatus_ = 0;
};

// A writer of raw band-interleaved samples, strip after strip, through the
// output stream; logs its calls ("writeBegin", "writeStrip <y> <rows>",
// "writeEnd", "abortWrite") when given a log. The simplest complete writer,
// for tests of the write loop and of the chains before a format writer.
class RawStreamWriter : public NVIGeoFileImageWriter {
public:
    RawStreamWriter() : NVIGeoFileImageWriter(true) {}

    void setCallLog(std::vector<std::string>* log) { log_ = log; }
    void failBegin(NVStatus status) { beginStatus_ = status; }

    NVStatus writeBegin(const NVIScene& scene) override;
    NVStatus writeStrip(NVISceneBuffer& buffer, const NVIScene& stripScene) override;
    NVStatus writeEnd() override;
    NVStatus abortWrite() override;

private:
    void record(const std::string& entry) {
        if (log_)
            log_->push_back(entry);
    }

    std::vector<std::string>* log_ = nullptr;
    NVStatus beginStatus_ = 0;
};

// Records every progress report; answers `status` from call `failAt` (from 0) on.
class RecordingProgress : public NVIProgressDelegate {
public:
    explicit RecordingProgress(std::vector<std::string>* log = nullptr, const char* name = "progress")
        : log_(log), name_(name) {}
    void failAt(std::size_t call, NVStatus status) {
        failAt_ = call;
        status_ = status;
    }
    NVStatus reportProgress(float fraction) override;

    std::vector<float> fractions;

private:
    std::vector<std::string>* log_;
    std::string name_;
    std::size_t failAt_ = SIZE_MAX;
    NVStatus status_ = 0;
};

// Answers 50031 (or another status) from call `interruptAt` (from 0) on.
class ScriptedInterrupt : public NVIInterruptDelegate {
public:
    explicit ScriptedInterrupt(std::size_t interruptAt = SIZE_MAX, NVStatus status = 50031,
                               std::vector<std::string>* log = nullptr, const char* name = "interrupt")
        : interruptAt_(interruptAt), status_(status), log_(log), name_(name) {}
    NVStatus checkInterrupt() override;

    std::size_t calls = 0;

private:
    std::size_t interruptAt_;
    NVStatus status_;
    std::vector<std::string>* log_;
    std::string name_;
};

// Holds a chain of stages by its last stage's reference and releases it
// (and with it the whole chain) on destruction.
class TestPipeline {
public:
    // Adopts the caller's reference to the source.
    explicit TestPipeline(NVIImageStage* source) : last_(source) {}
    ~TestPipeline();
    TestPipeline(const TestPipeline&) = delete;
    TestPipeline& operator=(const TestPipeline&) = delete;

    // Builds a stage over the current last stage; the builder returns a new
    // stage holding its own reference to the previous one (as filters do),
    // or null on failure (then false is returned and the chain is unchanged).
    using StageBuilder = std::function<NVIImageStage*(NVIImageStage& previous)>;
    bool push(const StageBuilder& builder);

    NVIImageStage& last() const { return *last_; }
    // The whole image of the last stage at magnification 1.0.
    NVIScene wholeScene() const;

private:
    NVIImageStage* last_;
};

// Runs an initialised writer (its own initialisation done with the stage
// to write) over the scene into the named file, or into memory.
NVStatus writeToFile(NVIGeoFileImageWriter& writer, const NVIScene& scene, const std::string& path);
NVStatus writeToMemory(NVIGeoFileImageWriter& writer, const NVIScene& scene, std::vector<unsigned char>& bytes);

// Reads the scene of the stage with its own pixel props (or the given
// ones) into a new buffer of the scene's size.
NVStatus readScene(NVIImageStage& stage, const NVIScene& scene, std::unique_ptr<NVISceneBuffer>& buffer,
                   const NVIPixel* pixelProps = nullptr);
double sampleAt(const NVISceneBuffer& buffer, std::uint32_t col, std::uint32_t row, std::uint16_t band);

} // namespace Norvane::test

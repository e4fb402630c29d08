/*
 * Provides an image source whose pixels a test can predict and a strip-by-strip consumer to drive
 * any stage. readScene begins a read, asks the stage for its strips in order, lets each be written
 * straight into its place in one output buffer, and then ends the read. When that read reaches a
 * FakeSource, it logs the begin, strip and end calls and fills strips from its pixel function, so
 * a test can check values and call order alike. Stages are reference counted; StageRef gives one
 * reference back at scope end.
 */
#pragma once
// A synthetic source stage for the geometry tests: its pixels come from a
// function of (column, row, band, magnification), it has a configurable
// magnification range, capability and selectivity, and it records every read
// it serves.
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pipeline/NVIImageReader.h"
#include "pipeline/NVIImageStage.h"
#include "pipeline/NVISceneBuffer.h"

namespace Norvane::geometry_test {

using PixelFunction = std::function<double(double col, double row, std::uint16_t band, double magnification)>;

class FakeSource final : public NVIImageReader {
public:
    struct Call {
        std::string what; // "begin", "strip", "end"
        NVIScene scene;
        std::uint16_t bands = 0;
    };

    // The caller owns the returned reference and must release it, for instance through StageRef.
    static FakeSource* create(std::uint32_t width, std::uint32_t height, const NVIPixel& props, PixelFunction f) {
        auto* s = new FakeSource(std::move(f));
        s->init(nullptr);
        s->setDimensions(width, height);
        s->setPixelProps(props);
        s->setDefaultGeoCoord(*s);
        return s;
    }

    void setRange(double minimum, double maximum) { setMagnification(minimum, maximum); }
    void setAnyMagnification(bool flag) { anyMagnification_ = flag; }
    void setSelective(bool flag) { setIsSelective(flag); }

    const char* getSourceName() const override { return "fake"; }
    bool hasCapability(std::int32_t c) const override {
        return c == NVI_CAPABILITY_ANY_MAGNIFICATION && anyMagnification_;
    }

    NVStatus decodeBegin(const NVIPixel& props, const NVIScene& scene) override {
        calls.push_back({"begin", scene, props.getNumBands()});
        return NV_SUCCESS;
    }
    NVStatus decodeStrip(NVISceneBuffer& buffer, const NVIScene& strip) override {
        calls.push_back({"strip", strip, buffer.getNumBands()});
        // The pixel function gets positions in the strip's own magnified grid, not offsets into
        // the buffer: in a strip that starts at column 8, buffer column 3 is evaluated at column
        // 11.
        const std::int32_t x0 = strip.getUpperLeftCol();
        const std::int32_t y0 = strip.getUpperLeftRow();
        for (std::uint16_t b = 0; b < buffer.getNumBands(); ++b) {
            // The buffer may hold a selection of bands, so its band b is mapped to the band number
            // the pixel function knows, while the sample type still comes from b.
            const std::uint16_t band = buffer.getSampleIndexOfBand(b);
            NVISample sample = buffer.getPixelProps().getSample(b);
            for (std::int32_t r = 0; r < strip.getNumRows(); ++r)
                for (std::int32_t c = 0; c < strip.getNumCols(); ++c) {
                    sample.setValueFromDouble(f_(x0 + c, y0 + r, band, strip.getMagnification()));
                    std::memcpy(buffer.getSampleAddr(c, r, b), sample.getValueAddr(), sample.getNumBytes());
                }
        }
        return NV_SUCCESS;
    }
    NVStatus decodeEnd() override {
        calls.push_back({"end", NVIScene(), 0});
        return NV_SUCCESS;
    }

    std::vector<std::string> callNames() const {
        std::vector<std::string> names;
        for (const Call& c : calls)
            names.push_back(c.what);
        return names;
    }
    std::size_t count(const std::string& what) const {
        std::size_t n = 0;
        for (const Call& c : calls)
            n += c.what == what;
        return n;
    }

    // Nothing here empties the log, so reads add up until a test clears it.
    std::vector<Call> calls;

private:
    explicit FakeSource(PixelFunction f) : NVIImageReader(true), f_(std::move(f)) {}

    PixelFunction f_;
    bool anyMagnification_ = false;
};

// Releases a stage at the end of a scope.
struct StageRef {
    NVIImageStage* stage = nullptr;
    // Takes over the caller's reference without retaining; null is allowed.
    explicit StageRef(NVIImageStage* s) : stage(s) {}
    ~StageRef() {
        if (stage)
            stage->release();
    }
    // A copy would release the same reference twice.
    StageRef(const StageRef&) = delete;
    StageRef& operator=(const StageRef&) = delete;
};

// Reads a scene strip by strip into one buffer of the scene's size, as a
// consumer of the pull protocol does; the buffer is prefilled with `fill`.
inline NVStatus readScene(NVIImageStage& stage, const NVIPixel& props, const NVIScene& scene,
                          std::unique_ptr<NVISceneBuffer>& out, double fill = 0.0) {
    out = std::make_unique<NVISceneBuffer>(props, scene.getNumCols(), scene.getNumRows());
    for (std::uint16_t b = 0; b < props.getNumBands(); ++b) {
        NVISample s = props.getSample(b);
        s.setValueFromDouble(fill);
        for (std::uint32_t r = 0; r < out->getNumRows(); ++r)
            for (std::uint32_t c = 0; c < out->getNumCols(); ++c)
                std::memcpy(out->getSampleAddr(c, r, b), s.getValueAddr(), s.getNumBytes());
    }
    // A read that fails to begin is returned at once, without readEnd.
    NVStatus status = stage.readBegin(props, scene);
    if (status != NV_SUCCESS)
        return status;
    for (std::uint32_t i = 0; i < stage.getNumStrips() && status == NV_SUCCESS; ++i) {
        const NVIScene strip = stage.getStripScene(i);
        // The window shares the memory of `out`. Its row is relative to the scene: with a scene
        // from row 100, a strip at row 164 lands at row 64. Column 0 is right because strips span
        // the scene's width.
        NVISceneBuffer window(*out, 0, std::uint32_t(strip.getUpperLeftRow() - scene.getUpperLeftRow()),
                              std::uint32_t(strip.getNumCols()), std::uint32_t(strip.getNumRows()));
        status = stage.readStrip(window, strip);
    }
    // Runs after a failed strip too, so that a begun read is closed; the strip's failure then
    // takes precedence over the status of the end.
    const NVStatus end = stage.readEnd();
    return status != NV_SUCCESS ? status : end;
}

inline double sampleAt(const NVISceneBuffer& buffer, std::uint32_t c, std::uint32_t r, std::uint16_t b = 0) {
    NVISample s = buffer.getPixelProps().getSample(b);
    s.setValueRaw(buffer.getSampleAddr(c, r, b));
    return s.getValueAsDouble();
}

} // namespace Norvane::geometry_test

// The value filters of colour and alpha over a 2048 x 512 image held in
// memory: an ICC conversion, the formula colour-space conversions and the
// key-colour alpha (exact, tolerant and edge-aware).
#include <benchmark/benchmark.h>

#include <cstring>
#include <functional>

#include "BenchSupport.h"
#include "IccTestProfiles.h"
#include "filters/NVIAddAlphaFilter.h"
#include "filters/NVIApplyColorProfileFilter.h"
#include "filters/NVIColorTransformer.h"
#include "foundation/NVIOStreamFunctions.h"

using namespace Norvane;

namespace {

// Times one filter stage at a time by pulling a whole image through it in strips. Each benchmark
// gives run() a source pixel format and a builder that puts its filter on top of a MemoryReader;
// run() then repeats the cycle of readBegin, readStrip and readEnd on the last stage. The filter's
// input is copied from an image made before timing starts, which keeps sample generation out of
// the figures. A builder that fails returns null, and run() then skips the benchmark.
constexpr std::uint32_t kCols = 2048;
constexpr std::uint32_t kRows = 512;

// Serves strips from a buffer filled once, so that the filter's own work is
// what is timed.
class MemoryReader : public test::TestImageReader {
public:
    // image_ is filled through a separate pipeline with an ordinary TestImageReader, so
    // decodeStrip is not needed to build it. makeFilledBuffer labels any multi-band image RGB,
    // even the four CMYK bands; that does no harm because decodeStrip copies band by band.
    explicit MemoryReader(const NVIPixel& props)
        : test::TestImageReader(kCols, kRows, props, bench::texturedSample),
          image_(bench::makeFilledBuffer(kCols, kRows, props.getNumBands(), props.getDataType()))
    {
    }
    NVStatus decodeStrip(NVISceneBuffer& buffer, const NVIScene& strip) override
    {
        const auto cols = std::uint32_t(strip.getNumCols());
        const auto rows = std::uint32_t(strip.getNumRows());
        // The strip's upper-left corner is used directly as an offset into image_, so strips must
        // lie inside 2048 x 512 at full resolution: a strip starting at row 64 reads from row 64
        // of image_.
        NVISceneBuffer window(*image_, std::uint32_t(strip.getUpperLeftCol()), std::uint32_t(strip.getUpperLeftRow()),
                              cols, rows);
        for (std::uint16_t b = 0; b < buffer.getNumBands(); ++b) {
            if (const NVStatus status = buffer.copyBand(b, window, buffer.getSampleIndexOfBand(b)))
                return status;
        }
        return NV_SUCCESS;
    }

private:
    std::unique_ptr<NVISceneBuffer> image_;
};

void run(benchmark::State& state, const NVIPixel& props,
         const std::function<NVIImageStage*(NVIImageStage&)>& build)
{
    test::TestPipeline pipeline(new MemoryReader(props));
    if (!pipeline.push(build)) {
        state.SkipWithError("set-up failed");
        return;
    }
    NVIImageStage& stage = pipeline.last();
    // Allocated outside the timed loop and reused, so each strip overwrites the one before. It has
    // the pixel format of the filter's output, whose band count can differ from that of props.
    NVISceneBuffer out(stage.getPixelProps(), kCols, 64);
    for (auto _ : state) {
        if (stage.readBegin(stage.getPixelProps(), pipeline.wholeScene()) != NV_SUCCESS) {
            state.SkipWithError("read failed");
            break;
        }
        for (std::uint32_t i = 0; i < stage.getNumStrips(); ++i) {
            if (stage.readStrip(out, stage.getStripScene(i)) != NV_SUCCESS)
                state.SkipWithError("strip failed");
        }
        stage.readEnd();
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * kCols * kRows);
}

void BM_ICCProfileRGBToCMYK(benchmark::State& state)
{
    static const std::vector<unsigned char> srgb = test::makeSRGBProfile();
    static const std::vector<unsigned char> cmyk = test::makeCMYKProfile();
    run(state, NVIPixel(NVI_CS_RGB, 3, NVI_UINT8), [](NVIImageStage& previous) -> NVIImageStage* {
        NVIOStreamInf* from = nullptr;
        NVIOStreamInf* to = nullptr;
        openMemStreamCopy(from, srgb.data(), std::uint32_t(srgb.size()));
        openMemStreamCopy(to, cmyk.data(), std::uint32_t(cmyk.size()));
        // Wrapped at once, so that the streams are also freed when initialize fails.
        std::unique_ptr<NVIOStreamInf> a(from), b(to);
        auto* filter = NVIApplyColorProfileFilter::create();
        if (filter->initialize(&previous, a, b, false) != NV_SUCCESS) {
            filter->release();
            return nullptr;
        }
        return filter;
    });
}

// Not registered itself: the wrappers below supply the formats and have the one-argument signature
// that BENCHMARK expects.
void BM_ColorTransform(benchmark::State& state, NVIColorSpace from, std::uint16_t fromBands, NVIColorSpace to,
                       std::uint16_t toBands)
{
    run(state, NVIPixel(from, fromBands, NVI_UINT8), [&](NVIImageStage& previous) -> NVIImageStage* {
        auto* transformer = NVIColorTransformer::create();
        if (transformer->initialize(&previous, NVIPixel(to, toBands, NVI_UINT8)) != NV_SUCCESS) {
            transformer->release();
            return nullptr;
        }
        return transformer;
    });
}

void BM_CMYKToRGB(benchmark::State& state) { BM_ColorTransform(state, NVI_CS_CMYK, 4, NVI_CS_RGB, 3); }
void BM_RGBToGray(benchmark::State& state) { BM_ColorTransform(state, NVI_CS_RGB, 3, NVI_CS_GRAYSCALE, 1); }

void BM_KeyAlpha(benchmark::State& state)
{
    const auto mode = static_cast<std::int32_t>(state.range(0));
    // Declared outside the builder so that the pointer given to the source stage stays valid for
    // the whole of run(). The texture is 0 in all three bands at column 0, row 0 and repeats every
    // 256 columns and rows, so black pixels do occur.
    NVIPixel noData(NVI_CS_RGB, 3, NVI_UINT8);
    noData.setSampleValuesToMin();
    run(state, NVIPixel(NVI_CS_RGB, 3, NVI_UINT8), [&](NVIImageStage& previous) -> NVIImageStage* {
        previous.setNoDataPixel(&noData);
        auto* filter = NVIAddAlphaFilter::create();
        if (filter->initialize(&previous) != NV_SUCCESS || filter->setAlphaMode(mode) != NV_SUCCESS) {
            filter->release();
            return nullptr;
        }
        return filter;
    });
}

} // namespace

BENCHMARK(BM_ICCProfileRGBToCMYK)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CMYKToRGB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RGBToGray)->Unit(benchmark::kMillisecond);
// Modes 3 exact key, 9 key within the tolerance, 7 edge-aware.
BENCHMARK(BM_KeyAlpha)->Arg(3)->Arg(9)->Arg(7)->Unit(benchmark::kMillisecond);

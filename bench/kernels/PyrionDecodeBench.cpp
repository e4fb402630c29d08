// Decoding a lossless 4096 x 4096 8-bit RGB Pyrion image (six levels,
// 64 x 64 subblocks, YIQ planes, data-first layout): the whole image and a
// 512 x 512 region, at 1 and 8 decoding threads. The plane data is built
// once, from a forward 5/3 transform of a textured image.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "BenchSupport.h"
#include "DecodeBase.h"
#include "NVIODynamicMemStream.h"
#include "NVIOStreamFunctions.h"
#include "PipelinedWaveletDecoder.h"
#include "QV3ColorTransformSupport.h"
#include "QV3FilePlaneStore.h"
#include "QV3FilePlaneWriter.h"
#include "QV3PacketType.h"
#include "QV3PlanesetPacket.h"
#include "QV3Subblock.h"
#include "QV3SubblockIter.h"

using namespace Norvane;

namespace {

constexpr std::int32_t kSide = 4096;
constexpr std::uint8_t kLevels = 6;

using Plane = std::vector<std::int32_t>;

inline std::int64_t rne2(std::int64_t s) { return (s >> 1) + (s & (s >> 1) & 1); }
inline std::int64_t rne4(std::int64_t s) { return (s >> 2) + ((s | (s >> 2)) & (s >> 1) & 1); }

// Forward 5/3 step of one line (the exact inverse of the decoder's step).
void forwardLine(const std::int32_t* x, std::int32_t n, std::int32_t* low, std::int32_t* high)
{
    auto mirror = [n](std::int32_t p) {
        while (p < 0 || p >= n) {
            p = p < 0 ? -p : 2 * (n - 1) - p;
        }
        return p;
    };
    for (std::int32_t i = 0; 2 * i + 1 < n; ++i) {
        high[i] = static_cast<std::int32_t>(x[2 * i + 1] - rne2(std::int64_t{x[2 * i]} + x[mirror(2 * i + 2)]));
    }
    for (std::int32_t i = 0; 2 * i < n; ++i) {
        const std::int64_t a = n > 1 ? high[mirror(2 * i - 1) / 2] : 0;
        const std::int64_t b = n > 1 ? high[mirror(2 * i + 1) / 2] : 0;
        low[i] = static_cast<std::int32_t>(x[2 * i] + rne4(a + b));
    }
}

struct Fixture {
    QV3ImageInfo info;
    std::unique_ptr<NVIODynamicMemStream> file;
    std::unique_ptr<QV3PlanesetPacket> planeset;
    std::unique_ptr<QV3FilePlaneStore> store;

    Fixture()
    {
        info.width = kSide;
        info.height = kSide;
        info.levels = kLevels;
        info.subblockSizeS = 64;
        info.planeCount = 3;
        info.bitPlanes = 32;
        info.sampleType = 5;
        info.valueMaximum = 255;
        info.sourceColorCode = 10;
        info.storedColorCode = 8;
        info.colorTransform = 10;
        info.computeBandLayout();
        // bands[b][plane]: the coefficients of every band.
        std::vector<std::vector<Plane>> bands(info.bandCount, std::vector<Plane>(3));
        for (std::uint16_t p = 0; p < 3; ++p) {
            Plane image(static_cast<std::size_t>(kSide) * kSide);
            for (std::int32_t y = 0; y < kSide; ++y) {
                for (std::int32_t x = 0; x < kSide; ++x) {
                    image[static_cast<std::size_t>(y) * kSide + x] =
                        static_cast<std::int32_t>(bench::texturedSample(p, static_cast<std::uint32_t>(x),
                                                                        static_cast<std::uint32_t>(y)));
                }
            }
            std::int32_t w = kSide;
            std::int32_t h = kSide;
            for (std::int32_t g = kLevels; g >= 1; --g) {
                const std::int32_t wl = (w + 1) / 2;
                const std::int32_t wh = w / 2;
                const std::int32_t hl = (h + 1) / 2;
                Plane rowsLow(static_cast<std::size_t>(h) * wl);
                Plane rowsHigh(static_cast<std::size_t>(h) * wh);
                for (std::int32_t y = 0; y < h; ++y) {
                    forwardLine(&image[static_cast<std::size_t>(y) * w], w, &rowsLow[static_cast<std::size_t>(y) * wl],
                                &rowsHigh[static_cast<std::size_t>(y) * wh]);
                }
                auto columns = [h](const Plane& in, std::int32_t width, Plane& low, Plane& high) {
                    low.assign(static_cast<std::size_t>((h + 1) / 2) * width, 0);
                    high.assign(static_cast<std::size_t>(h / 2) * width, 0);
                    std::vector<std::int32_t> column(h), l((h + 1) / 2), hi(h / 2 + 1);
                    for (std::int32_t x = 0; x < width; ++x) {
                        for (std::int32_t y = 0; y < h; ++y) {
                            column[y] = in[static_cast<std::size_t>(y) * width + x];
                        }
                        forwardLine(column.data(), h, l.data(), hi.data());
                        for (std::int32_t y = 0; y < (h + 1) / 2; ++y) {
                            low[static_cast<std::size_t>(y) * width + x] = l[y];
                        }
                        for (std::int32_t y = 0; y < h / 2; ++y) {
                            high[static_cast<std::size_t>(y) * width + x] = hi[y];
                        }
                    }
                };
                Plane ll, lh, hlBand, hhBand;
                columns(rowsLow, wl, ll, lh);
                columns(rowsHigh, wh, hlBand, hhBand);
                bands[4 * g - 3][p].assign(static_cast<std::size_t>(wl) * hl, 0); // no clipping: zero residual
                bands[4 * g - 2][p] = std::move(hlBand);
                bands[4 * g - 1][p] = std::move(lh);
                bands[4 * g][p] = std::move(hhBand);
                image = std::move(ll);
                w = wl;
                h = hl;
            }
            bands[0][p] = std::move(image);
        }
        // Stored as YIQ planes, transformed sample by sample on the coefficients.
        for (auto& band : bands) {
            for (std::size_t i = 0; i < band[0].size(); ++i) {
                QV3ColorTransformSupport::RGB2YIQ::forward(band[0][i], band[1][i], band[2][i]);
            }
        }
        file = std::make_unique<NVIODynamicMemStream>();
        file->initialize(1 << 24, 2.0f);
        file->open();
        NVIODynamicMemStream scratch;
        scratch.initialize(1 << 20, 2.0f);
        scratch.open();
        QV3PacketType type(4, 0, 0, 1, 0, 1);
        std::int64_t lengthPosition = 0;
        type.write(*file, lengthPosition);
        const std::int64_t bodyStart = file->tell();
        QV3DataFirstPlaneWriter writer(1, *file, scratch, false, 0);
        writer.begin();
        std::vector<float> table(257);
        buildDistortionTable(table.data());
        std::unique_ptr<QV3SubblockIter> it(createSubblockIter(1));
        it->init(info);
        QV3Subblock subblock;
        subblock.setPlaneCount(3);
        std::vector<std::int32_t> work;
        for (it->reset(); !it->atEnd(); it->advance(1)) {
            const std::uint32_t b = it->band;
            subblock.setPosition(static_cast<std::uint8_t>(b), it->subblockNumber, info);
            const std::int32_t bw = info.band(b).width;
            const std::size_t area = static_cast<std::size_t>(subblock.getWidth()) * subblock.getHeight();
            work.resize(area * 3);
            std::int32_t* rows[3];
            for (std::uint16_t p = 0; p < 3; ++p) {
                rows[p] = work.data() + p * area;
                for (std::int32_t y = 0; y < subblock.getHeight(); ++y) {
                    const std::int32_t* from = &bands[b][p][static_cast<std::size_t>(subblock.y0 + y) * bw + subblock.x0];
                    std::copy(from, from + subblock.getWidth(), rows[p] + static_cast<std::size_t>(y) * subblock.getWidth());
                }
            }
            table[0] = bandWeight(b);
            subblock.encode(rows, -1, 0, table.data(), false);
            writer.writeSubblock(subblock);
        }
        writer.finish();
        type.patchLength(*file, lengthPosition, static_cast<std::uint64_t>(file->tell() - bodyStart));
        file->seek(0, NVIOStreamInf::Start);
        QV3PacketType read(0, 0, 0, 0, 0, 0);
        std::uint64_t length = 0;
        read.read(*file, length);
        planeset = std::make_unique<QV3PlanesetPacket>(read);
        planeset->read(*file, length);
        store = std::make_unique<QV3FilePlaneStore>(info, QV3FilePlaneStore::kFull);
        std::unique_ptr<QV3FilePlaneReader> scanner(createPlaneReader(info, *planeset, file.get(), false, true));
        store->load(*scanner, planeset->getPlaneDataPosition());
    }
};

Fixture& fixture()
{
    static Fixture instance;
    return instance;
}

void decodeRegion(benchmark::State& state, std::int32_t side)
{
    Fixture& f = fixture();
    const auto threads = static_cast<std::int32_t>(state.range(0));
    const std::int32_t origin = (kSide - side) / 2;
    const QV3Rect region{origin, origin, origin + side - 1, origin + side - 1};
    NVIPixel pixel(NVI_CS_RGB, 3, NVI_UINT8);
    NVISceneBuffer strip(pixel, static_cast<std::uint32_t>(side), 64);
    for (auto _ : state) {
        QV3FilePlaneStoreClient client(*f.store, createPlaneReader(f.info, *f.planeset, f.file.get(), false, true));
        DecodeBase base(f.info, client, nullptr, threads);
        std::unique_ptr<PipelinedWaveletDecoder> decoder(
            PipelinedWaveletDecoder::create(region, kLevels, kSide, kSide, 3, 0, f.info, base));
        decoder->begin(64, 0, 255);
        for (std::int32_t t0 = region.y0; t0 <= region.y1; t0 += 64) {
            if (decoder->decodeStrip(t0, std::min(t0 + 63, region.y1), strip) != NV_SUCCESS) {
                state.SkipWithError("decode failed");
                return;
            }
        }
        benchmark::DoNotOptimize(strip.getBandData(0));
    }
    // The last strip must hold the source pixels: the fixture is lossless.
    const std::int32_t lastTop = region.y0 + ((side - 1) / 64) * 64;
    for (std::uint16_t band = 0; band < 3; ++band) {
        const auto* samples = static_cast<const std::uint8_t*>(strip.getBandData(band));
        for (std::int32_t x = 0; x < side; x += 7) {
            const auto expected = static_cast<std::uint8_t>(bench::texturedSample(
                band, static_cast<std::uint32_t>(region.x0 + x), static_cast<std::uint32_t>(lastTop)));
            if (samples[x] != expected) {
                state.SkipWithError("decoded pixels differ from the source");
                return;
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * side * side);
}

void decodeWhole(benchmark::State& state) { decodeRegion(state, kSide); }
void decodeRegion512(benchmark::State& state) { decodeRegion(state, 512); }

} // namespace

BENCHMARK(decodeWhole)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(decodeRegion512)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

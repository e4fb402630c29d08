// Decoding a lossless 4096 x 4096 8-bit RGB Pyrion image (six levels,
// 64 x 64 subblocks, YIQ planes, data-first layout): the whole image and a
// 512 x 512 region, at 1 and 8 decoding threads. The plane data is built
// once, from the tests' forward 5/3 transform of a textured image.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "BenchSupport.h"
#include "pyrion/wavelet/DecodeBase.h"
#include "foundation/NVIODynamicMemStream.h"
#include "pyrion/wavelet/PipelinedWaveletDecoder.h"
#include "PyrionFixtureWriter.h"
#include "pyrion/coding/QV3ColorTransformSupport.h"
#include "pyrion/coding/QV3FilePlaneStore.h"
#include "pyrion/container/QV3PacketType.h"
#include "pyrion/container/QV3PlanesetPacket.h"
#include "pyrion/coding/QV3Subblock.h"

using namespace Norvane;

namespace {

// Measures region decoding from plane data held in memory, and checks the result against the
// source pixels. A shared fixture makes the image, codes it into a packet, parses that packet back
// and loads a plane store from it. Both benchmarks then run decodeRegion, which builds a decoder
// on that store in each iteration and pulls the region through it in strips of 64 rows.
constexpr std::int32_t kSide = 4096;
constexpr std::uint8_t kLevels = 6;

// The constructor's steps depend on each other: the band layout shapes the transform, the coded
// packet fills the stream, and the parsed planeset tells the store where its data begins.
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
        // Takes no arguments, so the fields it works from must be set before this call. Six
        // halvings take 4096 down to 64, so the coarsest band is the size of one subblock.
        info.computeBandLayout();
        std::vector<test::PyrionPlane> pixels(3, test::PyrionPlane(static_cast<std::size_t>(kSide) * kSide));
        for (std::uint16_t p = 0; p < 3; ++p) {
            for (std::int32_t y = 0; y < kSide; ++y) {
                for (std::int32_t x = 0; x < kSide; ++x) {
                    pixels[p][static_cast<std::size_t>(y) * kSide + x] =
                        static_cast<std::int32_t>(bench::texturedSample(p, static_cast<std::uint32_t>(x),
                                                                        static_cast<std::uint32_t>(y)));
                }
            }
        }
        test::PyrionBands bands = test::forward53(info, pixels);
        // Stored as YIQ planes, transformed sample by sample on the coefficients.
        for (auto& band : bands) {
            // The transform changes its three arguments in place and needs the same position in
            // all three planes, so the planes of a band must be equally long.
            for (std::size_t i = 0; i < band[0].size(); ++i) {
                QV3ColorTransformSupport::RGB2YIQ::forward(band[0][i], band[1][i], band[2][i]);
            }
        }
        const std::vector<std::uint8_t> packet =
            test::planesetPacket(info, test::codeSubblocks(info, bands), 1, 1, 2, 1);
        file = std::make_unique<NVIODynamicMemStream>();
        file->initialize(static_cast<std::uint32_t>(packet.size()), 2.0f);
        file->open();
        file->write(packet.data(), static_cast<std::uint32_t>(packet.size()));
        // Writing leaves the position at the end; the packet is parsed from the start.
        file->seek(0, NVIOStreamInf::Start);
        // The zeros are placeholders: read fills in the header and the length, and leaves the
        // stream where the planeset's own read goes on.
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

// Built on the first call and kept until the program ends. decodeRegion calls it ahead of its
// timed loop, so the costly setup is neither measured nor repeated between runs.
Fixture& fixture()
{
    static Fixture instance;
    return instance;
}

void decodeRegion(benchmark::State& state, std::int32_t side)
{
    Fixture& f = fixture();
    const auto threads = static_cast<std::int32_t>(state.range(0));
    // Centres the region: a side of 512 starts at (4096 - 512) / 2 = 1792 and ends at 2303
    // inclusive; the full side starts at 0.
    const std::int32_t origin = (kSide - side) / 2;
    const QV3Rect region{origin, origin, origin + side - 1, origin + side - 1};
    NVIPixel pixel(NVI_CS_RGB, 3, NVI_UINT8);
    NVISceneBuffer strip(pixel, static_cast<std::uint32_t>(side), 64);
    for (auto _ : state) {
        // Client, base and decoder are made anew in each iteration, so their setup counts in the
        // time. They are destroyed in reverse order, the decoder before the base and client it was
        // built on.
        QV3FilePlaneStoreClient client(*f.store, createPlaneReader(f.info, *f.planeset, f.file.get(), false, true));
        DecodeBase base(f.info, client, nullptr, threads);
        std::unique_ptr<PipelinedWaveletDecoder> decoder(
            PipelinedWaveletDecoder::create(region, kLevels, kSide, kSide, 3, 0, f.info, base));
        decoder->begin(64, 0, 255);
        // The step matches the 64 rows given to begin and the strip buffer's height. Every strip
        // overwrites the one before it.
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
    // Only the last strip is still in the buffer. For a side of 512 its top row is 1792 + (511 /
    // 64) * 64 = 2240, and that row is compared at each 7th column.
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

// Wall-clock time is used because the main thread's CPU time would leave out work done on other
// decoding threads.
BENCHMARK(decodeWhole)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(decodeRegion512)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

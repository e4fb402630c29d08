// Reads arbitrary bytes as a histogram side file, for an 8-bit RGB and a
// 16-bit gray pixel. A read either fails or leaves every histogram's count
// equal to the sum of its bins.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "foundation/NVIOMemStream.h"
#include "filters/NVIPixelHistogram.h"

using namespace Norvane;

namespace {

void readAs(const NVIPixel& pixel, std::vector<std::uint8_t> input)
{
    NVIOMemStream in;
    if (in.initialize(input.data(), input.size()) != NV_SUCCESS || in.open() != NV_SUCCESS) {
        std::abort();
    }
    auto histograms = NVIPixelHistogram::create(pixel);
    if (!histograms) {
        std::abort();
    }
    if (histograms->read(in) != NV_SUCCESS) {
        return;
    }
    for (std::int32_t band = -1; band < pixel.getNumBands(); ++band) {
        const NVIHistogram& h = *histograms->getHistogram(band);
        double total = 0;
        for (std::int32_t v = h.getFirst(); v <= h.getLast(); ++v) {
            total += h.getBin(v);
        }
        if (total != h.getStatistics().count) {
            std::abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::vector<std::uint8_t> input(data, data + size);  // the stream wants a writable buffer
    readAs(NVIPixel(NVI_CS_RGB, 3, NVI_UINT8), input);
    readAs(NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_UINT16), input);
    return 0;
}

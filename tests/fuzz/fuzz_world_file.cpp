// Reads arbitrary bytes as a world file. A read either fails and leaves the
// placement as it was, or succeeds with six numbers stored.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "pipeline/NVIGeoCoord.h"
#include "foundation/NVIOMemStream.h"

using namespace Norvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::uint8_t> input(data, data + size);  // the stream wants a writable buffer
    NVIOMemStream in;
    if (in.initialize(input.data(), input.size()) != NV_SUCCESS || in.open() != NV_SUCCESS) {
        std::abort();
    }
    NVIGeoCoord geo(1, 2, 3, 4, 5, 6, "WKT");
    const NVIGeoCoord before(geo);
    if (geo.readWorldFile(in) != NV_SUCCESS && !(geo == before)) {
        std::abort();
    }
    return 0;
}

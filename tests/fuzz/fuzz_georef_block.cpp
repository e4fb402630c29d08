// Parses arbitrary bytes as the georeferencing block of a JP2 world-transform
// box. Nothing may read past the bytes; a block that parses cleanly writes
// back as the same bytes (its end marker, which is not examined, aside).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "jpeg2000/MDChunkList.h"

using namespace Norvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // A copy of exactly the input's size, so that an over-read is caught.
    std::vector<std::uint8_t> input(data, data + size);
    MDChunkList block;
    if (block.parse(input.data(), input.size()) != 0)
        return 0;
    if (block.getSerializedSize() != size)
        std::abort();
    std::vector<std::uint8_t> out(size);
    std::size_t written = out.size();
    if (!block.serialize(out.data(), written) || written != size || std::memcmp(out.data(), data, size - 6) != 0)
        std::abort();
    return 0;
}

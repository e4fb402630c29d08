// Decodes arbitrary bytes as one JPEG 2000 code-block. The input starts with
// the block's description (rows - 1, columns - 1, mode switches, band index
// with the resilient and fussy flags, magnitude bit-planes, missing bit-planes
// as a signed byte, pass count), then two bytes of length per pass, then the
// compressed bytes (those beyond the record's byte buffer are left out).
// Pass lengths may claim more than the input holds. The
// decoder must keep the record's bytes as they were, never raise the pass
// count, and fail only by the codec's error (in fussy mode).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "orr/codestream/packets/orr_code_block.h"
#include "orr/coding/ord_block_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 7)
        return 0;
    static auto decoder = ord_block_decoder::create();
    auto record = std::make_unique<orr_code_block>();
    record->size = orr_coords((data[0] & 63) + 1, (data[1] & 63) + 1);
    record->modes = data[2];
    record->orientation = data[3] & 3;
    record->resilient = (data[3] >> 2) & 1;
    record->fussy = (data[3] >> 3) & 1;
    record->K_max_prime = data[4];
    record->missing_msbs = static_cast<std::int8_t>(data[5]);
    const int passes = data[6] % 100;
    std::size_t pos = 7;
    record->num_passes = passes;
    record->reserve_pass_arrays(passes, false);
    for (int z = 0; z < passes; ++z, pos += 2)
        record->pass_lengths[z] = pos + 1 < size ? (data[pos] << 8 | data[pos + 1]) : 0;
    // The compressed bytes, as many as the record's buffer holds.
    const std::size_t body =
        std::min(pos < size ? size - pos : 0, static_cast<std::size_t>(record->byte_capacity));
    if (body > 0)
        std::copy_n(data + pos, body, record->byte_buffer);
    std::vector<std::uint8_t> before(record->byte_buffer, record->byte_buffer + record->byte_capacity);
    try {
        decoder->decode(record.get());
    } catch (int value) {
        if (value != -1 || !record->fussy)
            std::abort();
    }
    if (record->num_passes > passes ||
        !std::equal(before.begin(), before.end(), record->byte_buffer))
        std::abort();
    return 0;
}

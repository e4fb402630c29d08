// Decodes arbitrary bytes as a JPEG 2000 code-stream through the whole decode
// road (tiles, packets, block decoding, inverse wavelet transform, the
// multi-component engine and the stripe decompressor). The first byte
// chooses the run: bits 0-2 the resolution levels discarded, bit 3 the
// resilient mode, bit 4 16-bit irreversible lines, bit 5 one-row stripes.
// Codec errors end in the thrown integer; anything else (a crash, a hang, a
// leak, another exception) is a fault.
#include <cstddef>
#include <cstdint>

#include "J2kDecodeSupport.h"
#include "orr/messaging/orr_message_handlers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    orr_set_error_handler(nullptr);
    orr_set_warning_handler(nullptr);
    codec_test::DecodeOptions o;
    o.discard_levels = data[0] & 7;
    o.resilient = (data[0] & 8) != 0;
    o.flags = (data[0] & 16) ? 2 : 0;
    o.stripe_rows = (data[0] & 32) ? 1 : 0;
    // Images are decoded whole into memory here; big ones are left out, and
    // so are those of very many tile-components, since each costs an engine
    // of its own however few samples it has (a row of thousands of
    // one-column tiles is open at once in one-row stripes).
    o.max_samples = 1 << 20;
    o.max_tile_components = 2048;
    try {
        codec_test::decodeCodestream(data + 1, size - 1, o);
    } catch (int) {
    }
    return 0;
}

#pragma once
// Decodes a raw JPEG 2000 code-stream held in memory through the codec's
// whole road (code-stream, restrictions, stripe decompressor) into one plane
// of native samples per output component, as the reader drives it. Used by
// the end-to-end tests and the decoding fuzz target.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "orr/orr_dims.h"

class orr_codestream;
class orr_compressed_source;
class orr_interrupt;

namespace codec_test {

struct DecodeOptions {
    int discard_levels = 0;
    int max_layers = 0; // 0: all
    bool has_region = false;
    orr_dims region; // on the full-resolution canvas
    std::vector<int> components; // output components; empty: all
    int stripe_rows = 0;         // rows of component 0 per pull; 0: the recommended heights
    bool resilient = false;
    bool persistent = false;
    int flags = 0; // 1 precise, 2 fast (the stripe decompressor's options)
    // Refuse images above this many samples before decoding (0: no limit).
    std::int64_t max_samples = 0;
    // Refuse code-streams of more tile-components than this (tiles in the
    // image times components; 0: no limit): every tile-component costs an
    // engine of its own whatever its size.
    std::int64_t max_tile_components = 0;
    // 0: everything on the calling thread; n: a thread environment of n
    // threads (the caller and n - 1 workers).
    int threads = 0;
    // With threads: the stripe decompressor's tile concurrency (0 or less:
    // its own choice) and double-buffering height.
    int tile_concurrency = 0;
    int dbuf_height = -1;
    // With `persistent`: after the first decode the same code-stream is
    // restricted to this region (same components and levels) and decoded
    // again; the result is the second decode's.
    bool has_second_region = false;
    orr_dims second_region;
    // Above 0: the first of the two decodes is abandoned after this many
    // pulls.
    int first_pulls = 0;
    // A limit on the code-stream bytes read (0: none).
    std::int64_t max_bytes = 0;
    // The code-stream's bound on the precinct records it holds (bytes; 0:
    // none) and its interrupt (null: none).
    std::int64_t precinct_record_limit = 0;
    orr_interrupt* interrupt = nullptr;
};

struct Plane {
    int x0 = 0, y0 = 0, width = 0, height = 0;
    int bits = 0;
    bool is_signed = false;
    std::vector<std::int32_t> samples;
};

struct DecodeResult {
    std::vector<Plane> planes;
    bool complete = false;          // finish reported every row delivered
    std::uint64_t late_allocations = 0; // sample blocks made after the first pull
    int tile_records = 0;               // the decompressor's tile records at the end
    std::int64_t blocks_opened = 0;     // code-blocks the decode opened
};

// Native samples: the 16-bit pull form at the component's own precision and
// signedness up to 16 bits, the 32-bit form above. Codec errors are thrown
// as the integer -1 (after the installed error sink got the message).
DecodeResult decodeCodestream(const std::uint8_t* data, std::size_t size, const DecodeOptions& options);
// The same from any compressed source (a cache-backed box, for one).
DecodeResult decodeSource(orr_compressed_source& source, const DecodeOptions& options);
// One read of a code-stream already open (as a reader makes each of its
// reads): the options' components, levels, layers and region restrict it;
// the code-stream's own settings and limits are left as they are.
DecodeResult decodeOpened(orr_codestream& cs, const DecodeOptions& options);

} // namespace codec_test

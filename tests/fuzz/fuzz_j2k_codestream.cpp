// Opens arbitrary bytes as a JPEG 2000 code-stream, restricts it to a
// resolution, region and appearance taken from the input, and opens, walks
// and closes every tile. Codec errors end in the thrown integer; anything
// else (a crash, a leak, another exception) is a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "orr/codestream/orr_codestream.h"
#include "orr/messaging/orr_message_handlers.h"
#include "orr/orr_compressed_source.h"

namespace {

// Serves the input from memory. It does not own or copy the bytes, so they must outlive it, and it
// must outlive the code-stream that reads from it.
class BytesSource : public orr_compressed_source {
public:
    BytesSource(const std::uint8_t* data, std::size_t size)
        : data_(data)
        , size_(static_cast<std::int64_t>(size))
    {
    }
    int get_capabilities() override { return ORR_SOURCE_CAP_SEQUENTIAL | ORR_SOURCE_CAP_SEEKABLE; }
    // Returns the number of bytes copied: with 10 bytes, position 8 and n = 5 it copies 2, and the
    // next call returns 0.
    int read(std::uint8_t* buf, int n) override
    {
        std::int64_t k = size_ - pos_;
        if (k > n)
            k = n;
        // k is negative after a seek past the end, which counts as end of data too.
        if (k <= 0)
            return 0;
        for (std::int64_t i = 0; i < k; i++)
            buf[i] = data_[pos_ + i];
        pos_ += k;
        return static_cast<int>(k);
    }
    // Only negative offsets are refused. A position past the end is accepted and shows up as an
    // empty read.
    bool seek(std::int64_t offset) override
    {
        if (offset < 0)
            return false;
        pos_ = offset;
        return true;
    }
    std::int64_t get_pos() override { return pos_; }

private:
    const std::uint8_t* data_;
    std::int64_t size_;
    std::int64_t pos_ = 0;
};

// Queries the geometry of each component, resolution and subband and drops the results.
void walk(orr_tile tile)
{
    for (int c = 0; c < tile.get_num_components(); c++) {
        orr_tile_component comp = tile.access_component(c);
        // The input restrictions can leave a component out, so it must be tested before use.
        if (!comp.exists())
            continue;
        for (int r = 0; r < comp.get_num_resolutions(); r++) {
            orr_resolution res = comp.access_resolution(r);
            orr_dims dims, precincts;
            res.get_dims(dims);
            res.get_valid_precincts(precincts);
            int min_idx = 0;
            int bands = res.get_valid_band_indices(min_idx);
            // Band indices start at min_idx, not 0: with min_idx = 1 and three bands this visits
            // 1, 2 and 3.
            for (int b = min_idx; b < min_idx + bands; b++) {
                orr_subband band = res.access_subband(b);
                band.get_dims(dims);
            }
        }
    }
    int si, so, bi, bo;
    tile.get_mct_block_info(0, 0, si, so, bi, bo);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Three bytes of restrictions plus at least one byte of code-stream.
    if (size < 4)
        return 0;
    // The last bytes choose the restrictions; the rest is the code-stream.
    std::uint8_t discard = data[size - 1] % 8;
    std::uint8_t view = data[size - 2];
    std::uint8_t crop = data[size - 3];
    size -= 3;
    orr_set_error_handler(nullptr);
    orr_set_warning_handler(nullptr);
    BytesSource source(data, size);
    orr_codestream cs;
    try {
        cs.create(&source);
        cs.set_resilient();
        cs.change_appearance(view & 1, view & 2, view & 4);
        orr_dims image;
        cs.get_dims(-1, image);
        orr_dims region = image;
        // Each side is divided by 1 to 4 while the position stays. For crop = 6 the low two bits
        // are 2 and the next two are 1, so x is divided by 3 and y by 2.
        region.size.x = region.size.x / (1 + (crop & 3));
        region.size.y = region.size.y / (1 + ((crop >> 2) & 3));
        orr_dims mapped;
        cs.map_region(-1, region, mapped);
        // The top bit of crop makes the pair {1, 0} or {0, 0}; the second form names the same
        // component twice.
        int comps[2] = { crop >> 7, 0 };
        cs.apply_input_restrictions(2, comps, discard, 0, &mapped, 0);
        orr_dims tiles;
        cs.get_valid_tiles(tiles);
        // Multiplied in 64 bits because the product of two ints can overflow. The limit bounds the
        // time spent on one input that declares a huge grid.
        if (static_cast<std::int64_t>(tiles.size.y) * tiles.size.x <= 4096) {
            cs.open_tiles(tiles);
            for (int y = 0; y < tiles.size.y; y++)
                for (int x = 0; x < tiles.size.x; x++) {
                    // The coordinates take y before x, and the grid need not start at 0, so the
                    // position is added.
                    orr_tile t = cs.access_tile(orr_coords(tiles.pos.y + y, tiles.pos.x + x));
                    if (t.exists())
                        walk(t);
                }
            cs.close_tiles(tiles);
        }
    } catch (int) {
        // A codec error: the code-stream is refused.
    }
    // Placed after the handler so that it runs on both paths, also when an error left tiles open.
    cs.destroy();
    return 0;
}

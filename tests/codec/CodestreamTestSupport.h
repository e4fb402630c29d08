#pragma once
// Test support of the code-stream core suites: a compressed source over
// bytes in memory, hand-made main headers and the sizes of the images the
// OpenJPEG tools write.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "orr/codestream/orr_interrupt.h"
#include "orr/orr_compressed_source.h"

namespace codestream_test {

using Bytes = std::vector<std::uint8_t>;

// A source over a copy of `data`; seekable unless told otherwise, and in
// memory only when the capabilities say so.
class VectorSource : public orr_compressed_source {
public:
    explicit VectorSource(Bytes data, int caps = ORR_SOURCE_CAP_SEQUENTIAL | ORR_SOURCE_CAP_SEEKABLE);
    int get_capabilities() override { return caps_; }
    int read(std::uint8_t* buf, int n) override;
    bool seek(std::int64_t offset) override;
    std::int64_t get_pos() override { return pos_; }
    std::uint8_t* get_memory_span(std::int64_t& pos, const std::uint8_t*& end) override;

private:
    Bytes data_;
    int caps_;
    std::int64_t pos_ = 0;
};

struct SizComponent {
    int precision = 8;
    bool is_signed = false;
    int sub_y = 1, sub_x = 1;
};

// SOC and a SIZ segment (vertical values first, as the codec keeps them),
// with `rsiz` as the capabilities word.
struct SizSpec {
    std::uint32_t size_y = 64, size_x = 64, origin_y = 0, origin_x = 0;
    std::uint32_t tiles_y = 64, tiles_x = 64, tile_origin_y = 0, tile_origin_x = 0;
    std::uint16_t rsiz = 0;
    // One component; not from a list, which g++ 12 takes for uninitialised.
    std::vector<SizComponent> components = std::vector<SizComponent>(1);
};
Bytes mainHeaderStart(const SizSpec& spec);
// Appends a marker segment (length field included).
void appendSegment(Bytes& stream, std::uint16_t code, const Bytes& body);

// Says stop from its `n`+1-th question on, counting the questions.
class StopAfter : public orr_interrupt {
public:
    explicit StopAfter(int n)
        : left_(n)
    {
    }
    bool should_stop() override
    {
        asks++;
        return --left_ < 0;
    }
    int asks = 0;

private:
    int left_;
};

// Width and height from a PGX header.
std::pair<int, int> pgxSize(const std::string& path);

} // namespace codestream_test

namespace codestream_test {

// A COD segment body: no precincts, LRCP, `layers` layers, the colour
// transform when asked, `levels` levels, 64x64 blocks, the 5/3 kernel.
Bytes codBody(int levels, int layers = 1, bool ycc = false);
// A reversible QCD body with one ranging exponent per subband of `levels`
// levels (Part-1 decompositions), or `count` of them when given.
Bytes qcdBody(int levels, int count = -1);
// `tiles` tiles of 16 x 16 in a row, each of `components` 8-bit components
// of `levels` levels (5/3 kernel, `layers` layers in the `progression`
// order, 0 LRCP to 4 CPRL), each tile one tile-part
// of empty packets (a zero byte each): legal streams whose few header bytes
// ask for tiles x components x resolutions of per-tile state. With
// `coc_qcc`, the main header has a COC and a QCC for every component.
// `in_tiles`: the COC and QCC segments are in every tile-part header instead
// of the main header. `tile_cod`: every tile-part header holds a COD (the
// main header's values) as well.
Bytes manyComponentTiles(
    int tiles, int components, int levels, bool coc_qcc = false, bool in_tiles = false, bool tile_cod = false,
    int layers = 1, int progression = 0);
// A main header with COD and QCD ending in an empty tile-part of tile 0.
Bytes simpleStream(const SizSpec& spec, int levels, int layers = 1, bool ycc = false);

} // namespace codestream_test

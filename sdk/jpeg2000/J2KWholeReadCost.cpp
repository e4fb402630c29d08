#include "jpeg2000/J2KWholeReadCost.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "jpeg2000/Jpeg2000ReaderSource.h"
#include "orr/codestream/orr_codestream.h"
#include "orr/codestream/orr_tile_part_headers.h"
#include "orr/orr_compressed_source.h"
#include "orr/params/orr_attribute_names.h"
#include "orr/params/orr_params.h"
#include "pipeline/RequestInterruptScope.h"

namespace Norvane {

namespace {

// Tiles times components beyond which the partition is not counted.
constexpr std::int64_t kMaxTileComponents = std::int64_t(1) << 22;
// Precincts without a size of their own span the whole resolution.
constexpr int kWholePrecinct = 1 << 15;
// The rows a thumbnail read row by row reads, each walking the packets of
// the tiles it meets.
constexpr std::int64_t kThumbnailRows = 256;
// A decoded code-block's samples, 32 bits each.
constexpr std::int64_t kSampleBytes = 4;

int paramInt(orr_params* params, const char* name, int record, int field, int fallback)
{
    int value = fallback;
    if (params != nullptr && !params->get_int(name, record, field, value))
        value = fallback;
    return value;
}

// The cells of a partition of step `step` (anchored at 0) that [from, to)
// meets.
std::int64_t cells(std::int64_t from, std::int64_t to, std::int64_t step)
{
    if (to <= from || step <= 0)
        return 0;
    return (to + step - 1) / step - from / step;
}

// The end of a seekable source at or after `from`: found by reading one
// byte at doubling, then halving, distances, so that a last tile-part of
// hundreds of megabytes is measured without reading it.
std::int64_t streamEnd(orr_compressed_source& src, std::int64_t from)
{
    const auto holds = [&src](std::int64_t at) {
        std::uint8_t byte = 0;
        return src.seek(at) && src.read(&byte, 1) == 1;
    };
    if (!holds(from))
        return from;
    std::int64_t in = from; // a byte is there
    std::int64_t out = -1;  // none is
    // Steps stop far past any file (2^62 bytes), where no byte is.
    for (std::int64_t step = 1 << 16; out < 0; step = std::min<std::int64_t>(2 * step, std::int64_t(1) << 62)) {
        if (step > INT64_MAX - in) {
            out = INT64_MAX;
            break;
        }
        if (holds(in + step))
            in += step;
        else
            out = in + step;
    }
    while (out - in > 1) {
        const std::int64_t mid = in + (out - in) / 2;
        (holds(mid) ? in : out) = mid;
    }
    return out;
}

// The bytes of each tile's tile-parts, in tile order; false when they
// cannot be followed to the end of the stream.
bool tileBytes(orr_compressed_source& src, std::int64_t firstTilePart, std::vector<std::int64_t>& bytes,
               NVStatus& stopped)
{
    orr_tile_part_headers headers(&src, firstTilePart,
                                  [&stopped] { return (stopped = RequestInterruptScope::check()) == NV_SUCCESS; });
    headers.set_wanted({});
    while (headers.next_tile_part()) {
        const std::int64_t pos = headers.get_pos();
        std::int64_t end = headers.get_end();
        if (end < 0) // the last tile-part runs to the stream's end
            end = streamEnd(src, pos);
        const int tile = headers.get_tile();
        if (tile >= 0 && tile < static_cast<int>(bytes.size()) && end > pos)
            bytes[std::size_t(tile)] += end - pos;
        if (headers.get_end() < 0)
            break;
    }
    return stopped == NV_SUCCESS;
}

WholeReadCost measure(const orr_codestream& codestream, Jpeg2000ReaderSource& source, int index, NVStatus& stopped)
{
    WholeReadCost cost;
    orr_codestream& cs = const_cast<orr_codestream&>(codestream);
    orr_dims tiles;
    cs.get_valid_tiles(tiles);
    const int components = cs.get_num_components();
    const std::int64_t count = std::int64_t(tiles.size.x) * tiles.size.y;
    if (count <= 0 || components <= 0 || count * components > kMaxTileComponents)
        return cost;

    std::vector<std::int64_t> bytes(static_cast<std::size_t>(count), 0);
    bool followed = false;
    const NVStatus walked = source.walkCodestream(index, [&](orr_compressed_source& src) {
        followed = tileBytes(src, cs.get_first_tile_part_pos(), bytes, stopped);
        return NV_SUCCESS;
    });
    if (walked != NV_SUCCESS || !followed)
        return cost;

    // The main header's coding: with no levels the only resolution is the
    // tile-component itself, its code-blocks no larger than its precincts.
    orr_params* siz = cs.access_siz();
    orr_params* cod = siz != nullptr ? siz->access_cluster("COD") : nullptr;
    bool usePrecincts = false;
    if (cod != nullptr)
        cod->get_bool(Cuse_precincts, 0, 0, usePrecincts);
    const int precinctHeight = usePrecincts ? paramInt(cod, Cprecincts, 0, 0, kWholePrecinct) : kWholePrecinct;
    const int precinctWidth = usePrecincts ? paramInt(cod, Cprecincts, 0, 1, kWholePrecinct) : kWholePrecinct;
    const std::int64_t blockHeight = std::min(paramInt(cod, Cblk, 0, 0, 64), precinctHeight);
    const std::int64_t blockWidth = std::min(paramInt(cod, Cblk, 0, 1, 64), precinctWidth);
    const std::int64_t layers = std::max(paramInt(cod, Clayers, 0, 0, 1), 1);

    std::int64_t most = 0, walk = 0, area = 0;
    std::int64_t counted = 0;
    for (int y = 0; y < tiles.size.y; y++) {
        std::int64_t precincts = 0, blocks = 0, data = 0, samples = 0;
        for (int x = 0; x < tiles.size.x; x++) {
            // Up to millions of tile-components are counted: the request's
            // stop is heard on the way.
            counted += components;
            if (counted >= 4096) {
                counted = 0;
                if ((stopped = RequestInterruptScope::check()) != NV_SUCCESS)
                    return cost;
            }
            data += bytes[std::size_t(std::int64_t(y) * tiles.size.x + x)];
            for (int c = 0; c < components; c++) {
                orr_dims dims;
                cs.get_tile_dims(orr_coords(tiles.pos.y + y, tiles.pos.x + x), c, dims);
                const std::int64_t x0 = dims.pos.x, y0 = dims.pos.y;
                const std::int64_t x1 = x0 + dims.size.x, y1 = y0 + dims.size.y;
                precincts += cells(x0, x1, precinctWidth) * cells(y0, y1, precinctHeight);
                blocks += cells(x0, x1, blockWidth) * cells(y0, y1, blockHeight);
                samples += std::int64_t(dims.size.x) * blockHeight * kSampleBytes;
                area += std::int64_t(dims.size.x) * dims.size.y;
            }
        }
        most = std::max(most, orr_codestream::estimate_read_bytes(precincts, blocks, data) + samples);
        walk += precincts * layers + data;
    }
    cost.need = most;
    cost.rowsAreCheaper = walk * kThumbnailRows <= area;
    return cost;
}

} // namespace

WholeReadCost wholeReadCost(const orr_codestream& codestream, Jpeg2000ReaderSource& source, int index,
                            NVStatus& stopped)
{
    stopped = NV_SUCCESS;
    // The readers of one opening (the summary's member, then the one kept)
    // measure the stream once.
    if (const std::optional<WholeReadCost> known = source.measuredWholeReadCost(index))
        return *known;
    const WholeReadCost cost = measure(codestream, source, index, stopped);
    if (stopped == NV_SUCCESS)
        source.setWholeReadCost(index, cost);
    return cost;
}

} // namespace Norvane

#include "jpeg2000/J2KWholeReadCost.h"

#include <algorithm>
#include <bit>
#include <cmath>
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
// The exponent of a precinct without a size of its own: it spans the whole
// resolution.
constexpr int kWholePrecinct = 15;
// The rows a thumbnail read row by row reads, each walking the packets of
// the tiles it meets.
constexpr std::int64_t kThumbnailRows = 256;
// A decoded code-block's samples, 32 bits each.
constexpr std::int64_t kSampleBytes = 4;
// Counts are held at most at this, far past any decode limit, so that
// sums and products of huge partitions cannot overflow.
constexpr std::int64_t kFar = std::int64_t(1) << 40;
// The request's stop is heard every so many tile-components counted or
// marker segments read.
constexpr std::uint32_t kStepsPerQuestion = 4096;
// Tiles beyond which what each holds is not kept (a 64-byte record each),
// only its row's sum: a region of such a stream books what a whole read does.
constexpr std::int64_t kMaxKeptTiles = std::int64_t(1) << 12;
// The samples around a region whose code-blocks a read of it decodes too.
constexpr std::int64_t kRegionMargin = 64;

constexpr std::uint16_t kCod = 0xFF52;
constexpr std::uint16_t kCoc = 0xFF53;

std::int64_t add(std::int64_t a, std::int64_t b) { return std::min(a + b, kFar); }

std::int64_t mul(std::int64_t a, std::int64_t b) { return a != 0 && b > kFar / a ? kFar : std::min(a * b, kFar); }

// The cells of a partition of step 2^`exponent` (anchored at 0) that
// [from, to) meets.
std::int64_t cells(std::int64_t from, std::int64_t to, int exponent)
{
    if (to <= from)
        return 0;
    return ((to - 1) >> exponent) - (from >> exponent) + 1;
}

// [from, to) of a grid reduced `times` times by two.
std::int64_t reduced(std::int64_t at, int times) { return (at + (std::int64_t(1) << times) - 1) >> times; }

// How a tile-component is coded, as far as what a read holds depends on
// it: its levels, code-block and precinct sizes (exponents).
struct Coding {
    int levels = 0;
    int blockX = 6;
    int blockY = 6;
    // Per resolution, lowest first: the precinct exponents, y << 4 | x.
    std::uint8_t precincts[33] = {};

    int precinctX(int r) const { return precincts[r] & 15; }
    int precinctY(int r) const { return precincts[r] >> 4; }
};

int exponent(int size) { return size > 0 ? std::min(std::countr_zero(unsigned(size)), kWholePrecinct) : 0; }

// The main header's coding of component `c`: its COC where it has one, else
// the COD.
Coding mainCoding(orr_params* cods, int c)
{
    Coding coding;
    orr_params* cod = cods != nullptr ? cods->access_instance(-1, c, 0, true) : nullptr;
    int levels = 0, height = 64, width = 64;
    bool usePrecincts = false;
    if (cod != nullptr) {
        if (!cod->get_int(Clevels, 0, 0, levels) || levels < 0 || levels > 32)
            levels = 0;
        if (!cod->get_int(Cblk, 0, 0, height) || !cod->get_int(Cblk, 0, 1, width))
            height = width = 64;
        cod->get_bool(Cuse_precincts, 0, 0, usePrecincts);
    }
    coding.levels = levels;
    coding.blockY = exponent(height);
    coding.blockX = exponent(width);
    for (int r = 0; r <= levels; r++) {
        int py = 1 << kWholePrecinct, px = 1 << kWholePrecinct;
        if (usePrecincts &&
            (!cod->get_int(Cprecincts, levels - r, 0, py) || !cod->get_int(Cprecincts, levels - r, 1, px)))
            py = px = 1 << kWholePrecinct;
        coding.precincts[r] = std::uint8_t(exponent(py) << 4 | exponent(px));
    }
    return coding;
}

// The coding fields of a COD body (`cod`) or of a COC body after its
// component index: Scod or Scoc, for COD the progression, layers and
// transform fields, then the levels, code-block exponents, style,
// transform and the precinct sizes where Scod or Scoc gives them. False
// where they cannot be read as a decoder takes them.
bool readCoding(const std::uint8_t* bytes, int n, bool cod, Coding& coding, int& layers)
{
    const int head = cod ? 5 : 1;
    if (n < head + 5)
        return false;
    const std::uint8_t* sp = bytes + head;
    const int levels = sp[0];
    if (levels > 32 || sp[1] > 8 || sp[2] > 8 || sp[1] + sp[2] > 8)
        return false;
    const bool given = (bytes[0] & 1) != 0;
    if (given && n < head + 5 + levels + 1)
        return false;
    if (cod)
        layers = std::max(bytes[2] << 8 | bytes[3], 1);
    coding.levels = levels;
    coding.blockX = sp[1] + 2;
    coding.blockY = sp[2] + 2;
    for (int r = 0; r <= levels; r++)
        coding.precincts[r] = given ? sp[5 + r] : std::uint8_t(kWholePrecinct << 4 | kWholePrecinct);
    return true;
}

// What one row of tiles holds read whole.
struct Row {
    std::int64_t precincts = 0;
    std::int64_t blocks = 0;
    std::int64_t data = 0;
    std::int64_t samples = 0;
};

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

// The count of a whole read: every tile-component with the coding that
// applies to it (its tile's COC, else its tile's COD, else the main
// header's COC, else its COD; a tile's first tile-part header holds the
// tile's own), tile row by tile row.
class Estimate {
public:
    Estimate(orr_codestream& cs, const orr_dims& tiles, int components, NVStatus& stopped)
        : cs_(cs), tiles_(tiles), components_(components), componentBytes_(components < 257 ? 1 : 2),
          stopped_(stopped), rows_(std::size_t(tiles.size.y)), met_(std::size_t(tiles.size.x) * tiles.size.y, false),
          own_(std::size_t(components)), hasOwn_(std::size_t(components), false)
    {
        const std::int64_t count = std::int64_t(tiles.size.x) * tiles.size.y;
        if (count <= kMaxKeptTiles) {
            tileCosts_ = std::make_shared<std::vector<WholeReadCost::Tile>>(std::size_t(count));
            for (std::int64_t t = 0; t < count; t++) {
                orr_dims dims;
                cs.get_tile_dims(orr_coords(tiles.pos.y + int(t / tiles.size.x), tiles.pos.x + int(t % tiles.size.x)),
                                 0, dims);
                WholeReadCost::Tile& tile = (*tileCosts_)[std::size_t(t)];
                tile.x0 = dims.pos.x;
                tile.y0 = dims.pos.y;
                tile.x1 = std::int64_t(dims.pos.x) + dims.size.x;
                tile.y1 = std::int64_t(dims.pos.y) + dims.size.y;
            }
        }
        orr_params* siz = cs.access_siz();
        orr_params* cods = siz != nullptr ? siz->access_cluster("COD") : nullptr;
        if (cods == nullptr || !cods->get_int(Clayers, 0, 0, mainLayers_) || mainLayers_ < 1)
            mainLayers_ = 1;
        main_.reserve(std::size_t(components));
        for (int c = 0; c < components; c++)
            main_.push_back(mainCoding(cods, c));
    }

    // Walks the tile-parts from `firstTilePart`: each one's bytes, and the
    // coding its first tile-part sets. False where the request stopped it,
    // or a tile's coding cannot be read.
    bool walk(orr_compressed_source& src, std::int64_t firstTilePart)
    {
        orr_tile_part_headers headers(&src, firstTilePart,
                                      [this] { return (stopped_ = RequestInterruptScope::check()) == NV_SUCCESS; });
        headers.set_wanted({kCod, kCoc});
        const std::int64_t count = std::int64_t(tiles_.size.x) * tiles_.size.y;
        while (headers.next_tile_part() && heard()) {
            const std::int64_t pos = headers.get_pos();
            const int tile = headers.get_tile();
            const bool inGrid = tile >= 0 && tile < count;
            // Later tile-parts cannot change a tile's coding: their headers
            // are passed over.
            if (inGrid && headers.get_tpart() == 0 && !met_[std::size_t(tile)]) {
                met_[std::size_t(tile)] = true;
                if (!tileCoding(headers) || !countTile(tile, true))
                    return false;
            }
            std::int64_t end = headers.get_end();
            if (end < 0) // the last tile-part runs to the stream's end
                end = streamEnd(src, pos);
            if (inGrid && end > pos) {
                std::int64_t& data = rows_[std::size_t(tile / tiles_.size.x)].data;
                data = add(data, std::min(end - pos, kFar));
                if (tileCosts_) {
                    std::int64_t& own = (*tileCosts_)[std::size_t(tile)].data;
                    own = add(own, std::min(end - pos, kFar));
                }
            }
            if (headers.get_end() < 0)
                break;
        }
        return stopped_ == NV_SUCCESS;
    }

    // The tiles whose first tile-part was not met are read with the main
    // header's coding. False where the request stopped the count.
    bool countTheRest()
    {
        for (std::size_t tile = 0; tile < met_.size(); tile++)
            if (!met_[tile] && !countTile(std::int64_t(tile), false))
                return false;
        return true;
    }

    WholeReadCost cost() const
    {
        WholeReadCost cost;
        std::int64_t most = 0;
        for (const Row& row : rows_)
            most = std::max(most,
                            orr_codestream::estimate_read_bytes(row.precincts, row.blocks, row.data) + row.samples);
        std::int64_t walk = packets_;
        for (const Row& row : rows_)
            walk = add(walk, row.data);
        cost.need = most;
        cost.rowsAreCheaper = mul(walk, kThumbnailRows) <= area_;
        cost.tiles = tileCosts_;
        cost.tilesAcross = tiles_.size.x;
        return cost;
    }

private:
    bool heard()
    {
        if (++steps_ % kStepsPerQuestion == 0)
            stopped_ = RequestInterruptScope::check();
        return stopped_ == NV_SUCCESS;
    }

    // Reads the COD and COC segments of the current tile-part's header into
    // the tile's own coding. False where one cannot be read (the tile's
    // decode refuses it; the estimate leaves the choice to the safe side)
    // or the request stopped the walk.
    bool tileCoding(orr_tile_part_headers& headers)
    {
        for (const int c : touched_)
            hasOwn_[std::size_t(c)] = false;
        touched_.clear();
        hasTileCod_ = false;
        tileLayers_ = mainLayers_;
        while (headers.next_segment()) {
            if (!heard())
                return false;
            const std::uint16_t code = headers.get_code();
            const std::uint8_t* bytes = headers.get_bytes();
            const int length = headers.get_length();
            if (code == kCod) {
                if (!readCoding(bytes, length, true, tileCod_, tileLayers_))
                    return false;
                hasTileCod_ = true;
            } else if (code == kCoc) {
                if (length < componentBytes_)
                    return false;
                const int c = componentBytes_ == 1 ? bytes[0] : bytes[0] << 8 | bytes[1];
                if (c >= components_)
                    continue;
                int unused = 0;
                if (!readCoding(bytes + componentBytes_, length - componentBytes_, false, own_[std::size_t(c)], unused))
                    return false;
                if (!hasOwn_[std::size_t(c)])
                    touched_.push_back(c);
                hasOwn_[std::size_t(c)] = true;
            }
        }
        return stopped_ == NV_SUCCESS;
    }

    // Adds tile `tile`'s precincts, code-blocks and samples to its row: with
    // the coding just read (`own`) or the main header's.
    bool countTile(std::int64_t tile, bool own)
    {
        const int x = int(tile % tiles_.size.x), y = int(tile / tiles_.size.x);
        Row& row = rows_[std::size_t(y)];
        const int layers = own ? tileLayers_ : mainLayers_;
        Row alone;
        for (int c = 0; c < components_; c++) {
            if (!heard())
                return false;
            const Coding& coding = own && hasOwn_[std::size_t(c)] ? own_[std::size_t(c)]
                                   : own && hasTileCod_       ? tileCod_
                                                              : main_[std::size_t(c)];
            orr_dims dims;
            cs_.get_tile_dims(orr_coords(tiles_.pos.y + y, tiles_.pos.x + x), c, dims);
            count(coding, dims, layers, alone);
        }
        row.precincts = add(row.precincts, alone.precincts);
        row.blocks = add(row.blocks, alone.blocks);
        row.samples = add(row.samples, alone.samples);
        if (tileCosts_) {
            WholeReadCost::Tile& kept = (*tileCosts_)[std::size_t(tile)];
            kept.precincts = alone.precincts;
            kept.blocks = alone.blocks;
            kept.samples = alone.samples;
        }
        return true;
    }

    // One tile-component: the precincts of each resolution, the code-blocks
    // of each subband (no larger than the precincts, halved above the
    // lowest resolution), and a row of code-blocks' samples at the top.
    void count(const Coding& coding, const orr_dims& dims, int layers, Row& row)
    {
        const std::int64_t x0 = dims.pos.x, y0 = dims.pos.y;
        const std::int64_t x1 = x0 + dims.size.x, y1 = y0 + dims.size.y;
        std::int64_t precincts = 0;
        int topBlockY = 0;
        for (int r = 0; r <= coding.levels; r++) {
            const int d = coding.levels - r;
            const int px = coding.precinctX(r), py = coding.precinctY(r);
            precincts = add(precincts, mul(cells(reduced(x0, d), reduced(x1, d), px),
                                           cells(reduced(y0, d), reduced(y1, d), py)));
            // The lowest resolution is one subband; each above it three,
            // on the grid of the resolution below.
            const int b = r == 0 ? d : d + 1;
            const int bx = std::min(coding.blockX, std::max(r == 0 ? px : px - 1, 0));
            const int by = std::min(coding.blockY, std::max(r == 0 ? py : py - 1, 0));
            const std::int64_t blocks = mul(cells(reduced(x0, b), reduced(x1, b), bx),
                                            cells(reduced(y0, b), reduced(y1, b), by));
            row.blocks = add(row.blocks, mul(blocks, r == 0 ? 1 : 3));
            topBlockY = by;
        }
        row.precincts = add(row.precincts, precincts);
        row.samples = add(row.samples, mul(mul(dims.size.x, std::int64_t(1) << topBlockY), kSampleBytes));
        packets_ = add(packets_, mul(precincts, layers));
        area_ = add(area_, mul(dims.size.x, dims.size.y));
    }

    orr_codestream& cs_;
    const orr_dims tiles_;
    const int components_;
    const int componentBytes_;
    NVStatus& stopped_;
    std::uint32_t steps_ = 0;
    std::vector<Coding> main_;
    int mainLayers_ = 1;
    std::vector<Row> rows_;
    std::vector<bool> met_;
    // The current tile's own coding: its COD, and its components' COCs.
    Coding tileCod_;
    bool hasTileCod_ = false;
    int tileLayers_ = 1;
    std::vector<Coding> own_;
    std::vector<bool> hasOwn_;
    std::vector<int> touched_;
    // Packets a thumbnail read row by row walks per row (precincts times
    // layers), and the samples of the image.
    std::int64_t packets_ = 0;
    std::int64_t area_ = 0;
    // Each tile's own counts, where they are few enough to keep.
    std::shared_ptr<std::vector<WholeReadCost::Tile>> tileCosts_;
};

WholeReadCost measure(const orr_codestream& codestream, Jpeg2000ReaderSource& source, int index, NVStatus& stopped)
{
    orr_codestream& cs = const_cast<orr_codestream&>(codestream);
    orr_dims tiles;
    cs.get_valid_tiles(tiles);
    const int components = cs.get_num_components();
    const std::int64_t count = std::int64_t(tiles.size.x) * tiles.size.y;
    if (count <= 0 || components <= 0 || count * components > kMaxTileComponents)
        return {};

    Estimate estimate(cs, tiles, components, stopped);
    bool walked = false;
    const NVStatus opened = source.walkCodestream(index, [&](orr_compressed_source& src) {
        walked = estimate.walk(src, cs.get_first_tile_part_pos());
        return NV_SUCCESS;
    });
    if (opened != NV_SUCCESS || !walked || !estimate.countTheRest())
        return {};
    return estimate.cost();
}

} // namespace

std::int64_t WholeReadCost::regionNeed(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) const
{
    if (need < 0 || !tiles || tilesAcross <= 0)
        return need;
    const std::vector<Tile>& all = *tiles;
    std::int64_t most = 0;
    for (std::size_t first = 0; first < all.size(); first += std::size_t(tilesAcross)) {
        Row row;
        bool met = false;
        for (std::size_t t = first; t < std::min(all.size(), first + std::size_t(tilesAcross)); t++) {
            const Tile& tile = all[t];
            const std::int64_t width = tile.x1 - tile.x0, height = tile.y1 - tile.y0;
            if (width <= 0 || height <= 0 || x1 <= tile.x0 || x0 >= tile.x1 || y1 <= tile.y0 || y0 >= tile.y1)
                continue;
            met = true;
            const std::int64_t w =
                std::min(x1 + kRegionMargin, tile.x1) - std::max(x0 - kRegionMargin, tile.x0);
            const std::int64_t h =
                std::min(y1 + kRegionMargin, tile.y1) - std::max(y0 - kRegionMargin, tile.y0);
            // The part of the tile the region's code-blocks cover, rounded up.
            const double part = double(w) / double(width) * (double(h) / double(height));
            const auto share = [part](std::int64_t whole) {
                return std::min(whole, std::int64_t(std::ceil(double(whole) * part)));
            };
            row.precincts = add(row.precincts, share(tile.precincts));
            row.blocks = add(row.blocks, share(tile.blocks));
            row.data = add(row.data, share(tile.data));
            row.samples = add(row.samples, std::min(tile.samples, mul(tile.samples / width + 1, w)));
        }
        if (met)
            most = std::max(most, orr_codestream::estimate_read_bytes(row.precincts, row.blocks, row.data) + row.samples);
    }
    return std::min(most, need);
}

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

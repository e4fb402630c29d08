#pragma once
// What reading a code-stream whole, top to bottom, holds at once, for a
// stream without wavelet levels: its only resolution is the image, so a
// read of a few rows walks the packets of every precinct those rows meet,
// and a thumbnail read row by row walks them again for every row. Read
// whole, each row of tiles is read once, holding its packet data and
// code-block state together; this says how much that is, so that a reader
// reads such a stream whole only where it fits the decode limit, and
// whether its rows cost so little that reading them one by one is cheaper.
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/NVStatus.h"

class orr_codestream;

namespace Norvane {

class Jpeg2000ReaderSource;

struct WholeReadCost {
    // About the most a whole read holds at once: for each row of tiles, the
    // tile-parts' bytes, the precincts and code-blocks of the coding each
    // tile-component is read with (its tile's COC or COD, else the main
    // header's COC or COD), and a row of code-blocks' samples; the largest
    // row. -1 when that cannot be told (tile-parts that cannot be followed,
    // a tile's coding that cannot be read, or too many tiles and components
    // to count).
    std::int64_t need = -1;
    // True where reading a thumbnail's rows one by one walks fewer packets
    // and bytes, all rows together, than a whole read has samples: a stream
    // of few packets that hold next to nothing (empty packets in one
    // precinct per component), whose rows cost almost nothing to read.
    bool rowsAreCheaper = false;

    // One tile: its place on component 0's grid and what reading it whole
    // holds (its share of its row's counts).
    struct Tile {
        std::int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        std::int64_t precincts = 0, blocks = 0, data = 0, samples = 0;
    };
    // Every tile in raster order, where they are few enough to keep (null
    // otherwise), and the tiles across.
    std::shared_ptr<const std::vector<Tile>> tiles;
    std::int64_t tilesAcross = 0;

    // About the most a read of [x0, x1) x [y0, y1) of component 0's grid
    // holds at once: for each row of tiles it meets, the part of each tile
    // it meets that its code-blocks cover (a code-block's margin around the
    // region), the largest row. A region over the whole image holds what
    // `need` says; so does any region where the tiles were not kept.
    std::int64_t regionNeed(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) const;
};

// The cost of a whole read of code-stream `index` of `source` (open, its
// main header read as `codestream`). `stopped` is the request's status when
// it stopped the walk over the tile-parts (nothing is then told).
WholeReadCost wholeReadCost(const orr_codestream& codestream, Jpeg2000ReaderSource& source, int index,
                            NVStatus& stopped);

} // namespace Norvane

// Tile-index mosaics end to end: imbrix-index writes the index over real
// tiles, the worker renders it through "/decode", and GDAL's own mosaic of
// the same tiles is the oracle.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "HttpTestClient.h"
#include "WorkerProcess.h"

namespace {

using Norvane::test::findFreeLoopbackPort;
using Norvane::test::httpGet;
using Norvane::test::HttpReply;
using Norvane::test::urlEncode;

// The parentheses make the redirection cover a whole "cd ... && a && b" chain, not only its last
// program. With "&&" the first failing step ends the chain, so a true result means that each step
// succeeded.
bool run(const std::string& command)
{
    return std::system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0;
}

// A tile is 64 pixels of 2 units, so 128 units wide, and the 3 x 3 mosaic spans 384: x from 500000
// to 500384, y from 4000000 down to 3999616. The tests also spell out 64, 128 and 192 as literals,
// which have to change together with kTile.
constexpr int kTile = 64;
constexpr double kRes = 2.0;
constexpr double kLeft = 500000.0;
constexpr double kTop = 4000000.0;

// Cuts a 3 x 3 grid of PNG tiles with world files (2-unit pixels) from the
// source into dir/tiles; the tile names are returned row by row.
std::vector<std::string> cutGrid(const TempDir& dir, const std::string& source)
{
    std::filesystem::create_directories(dir / "tiles");
    std::vector<std::string> tiles;
    for (int row = 0; row < 3; ++row) {
        for (int col = 0; col < 3; ++col) {
            const std::string tile = dir / ("tiles/t" + std::to_string(row) + std::to_string(col) + ".png");
            // ImageMagick's geometry is width x height + x + y: row 1, column 2 gives
            // "64x64+128+64".
            const std::string crop = std::to_string(kTile) + "x" + std::to_string(kTile) + "+" +
                                     std::to_string(col * kTile) + "+" + std::to_string(row * kTile);
            // "+repage" drops the crop's offset, which the PNG would otherwise keep as a page
            // position. PNG24 forces three 8-bit bands whatever colours a crop happens to hold.
            // EXPECT is used because ASSERT cannot return from a function that has a result.
            EXPECT_TRUE(run("convert '" + source + "' -crop " + crop + " +repage PNG24:'" + tile + "'"));
            std::ofstream world(tile.substr(0, tile.size() - 3) + "pgw");
            // The default of six digits would print the top row's y of 3999999 as 4e+06 and shift
            // the tile by a unit.
            world.precision(17);
            // A world file holds the x pixel size, two rotation terms, the y pixel size (negative
            // when rows run south) and then the centre of the first pixel, hence the half pixel.
            // Row 1, column 2 gives x = 500000 + 256 + 1 = 500257 and y = 4000000 - 128 - 1 =
            // 3999871.
            world << kRes << "\n0\n0\n" << -kRes << "\n"
                  << kLeft + col * kTile * kRes + kRes / 2 << "\n"
                  << kTop - row * kTile * kRes - kRes / 2 << "\n";
            // The tile of a row and column lands at row * 3 + col; the tests rely on this when
            // they replace [4], the centre, and [7], the middle of the bottom row.
            tiles.push_back(tile);
        }
    }
    return tiles;
}

// Runs imbrix-index with the index path first and the tiles after it. A failure is recorded but
// does not stop the test: the path is returned either way, and a later request for it then fails
// too.
std::string writeIndex(const TempDir& dir, const std::string& name, const std::vector<std::string>& tiles)
{
    std::string command = std::string(NV_INDEX_EXE) + " '" + (dir / name) + "'";
    for (const std::string& t : tiles) {
        command += " '" + t + "'";
    }
    EXPECT_TRUE(run(command)) << command;
    return dir / name;
}

// At mag=1 one output pixel stands for one mosaic pixel, and PNG is lossless, so callers can
// compare samples byte by byte.
HttpReply decode(std::uint16_t port, const std::string& image)
{
    return httpGet(port, "/decode?image=" + urlEncode(image) + "&mag=1&outputformat=png");
}

// Builds three indexes over the same ground (plain, one grey tile, one flipped tile) before
// starting a single worker that renders them all. GDAL's mosaic of the plain tiles serves as the
// reference for each, with only the grey tile's area expected to differ.
TEST(TileIndexServer, AGridOfTilesRendersAsGdalMosaicsThem)
{
    // Reprojection needs GDAL's data; the worker and imbrix-index take it
    // from the environment they inherit.
    ::setenv("GDAL_DATA", "/usr/share/gdal", 0);
    TempDir dir("index");
    const std::string source = dir / "source.png";
    // The fixed seed gives the same picture on each run; 192 is three tiles of 64.
    ASSERT_TRUE(run("convert -seed 27 -size 192x192 plasma:fractal -depth 8 PNG24:'" + source + "'"));
    std::vector<std::string> tiles = cutGrid(dir, source);
    const std::string index = writeIndex(dir, "mosaic.index", tiles);

    // This must run before grey.png and flipped.png are written to the same folder, or the
    // wildcard would take them into the reference mosaic.
    ASSERT_TRUE(run("cd '" + dir.path + "' && gdalbuildvrt -r nearest grid.vrt tiles/*.png && "
                    "gdal_translate -of PNG grid.vrt oracle.png"));

    // One tile made grey: in the RGB mosaic its single band is repeated.
    const std::string grey = dir / "tiles/grey.png";
    ASSERT_TRUE(run("convert '" + tiles[4] + "' -colorspace Gray -type Grayscale PNG:'" + grey + "'"));
    // The grey tile takes the centre tile's place, so it needs the same world file under its own
    // base name.
    std::filesystem::copy_file(tiles[4].substr(0, tiles[4].size() - 3) + "pgw", dir / "tiles/grey.pgw");
    std::vector<std::string> withGrey = tiles;
    withGrey[4] = grey;
    const std::string greyIndex = writeIndex(dir, "grey.index", withGrey);

    // One tile stored bottom-up (positive y resolution): it is reprojected
    // onto the mosaic's north-up grid, which for a flip is exact.
    const std::string flipped = dir / "tiles/flipped.png";
    ASSERT_TRUE(run("convert '" + tiles[7] + "' -flip PNG24:'" + flipped + "'"));
    {
        // The enclosing block closes the file, and so flushes it, before imbrix-index reads it.
        std::ofstream world(dir / "tiles/flipped.pgw");
        world.precision(17);
        // The first stored row is now the southernmost, so y starts half a pixel above the bottom
        // edge: 4000000 - 384 + 1 = 3999617, with x = 500000 + 128 + 1 = 500129.
        world << kRes << "\n0\n0\n" << kRes << "\n" << kLeft + kTile * kRes + kRes / 2 << "\n"
              << kTop - 3 * kTile * kRes + kRes / 2 << "\n";
    }
    std::vector<std::string> withFlipped = tiles;
    withFlipped[7] = flipped;
    const std::string flippedIndex = writeIndex(dir, "flipped.index", withFlipped);

    const std::uint16_t port = findFreeLoopbackPort();
    RunningWorker worker({"server", std::to_string(port), "nope", "{}"});
    ASSERT_TRUE(waitForServer(port));

    HttpReply reply = httpGet(port, "/info?image=" + urlEncode(index));
    // Stops here on an error reply, whose body need not be JSON and could make the parse throw.
    ASSERT_EQ(reply.status, 200) << reply.body;
    const nlohmann::json info = nlohmann::json::parse(reply.body);
    EXPECT_EQ(info["image"]["width"], 192);
    EXPECT_EQ(info["image"]["height"], 192);
    EXPECT_EQ(info["image"]["inputformat"], "Composite Pyrion");

    reply = decode(port, index);
    ASSERT_EQ(reply.status, 200) << reply.body;
    // The temporary stream is destroyed at the end of the statement, so the file is complete when
    // rgbSamples reads it.
    std::ofstream(dir / "out.png", std::ios::binary) << reply.body;
    const std::string oracle = rgbSamples(dir / "oracle.png");
    ASSERT_EQ(oracle.size(), 192u * 192u * 3u);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 110,592 bytes.
    EXPECT_TRUE(rgbSamples(dir / "out.png") == oracle);
    // Checks the reference itself: cutting the source and joining it again with GDAL lost nothing.
    EXPECT_TRUE(oracle == rgbSamples(source));

    reply = decode(port, greyIndex);
    ASSERT_EQ(reply.status, 200) << reply.body;
    std::ofstream(dir / "grey-out.png", std::ios::binary) << reply.body;
    const std::string out = rgbSamples(dir / "grey-out.png");
    const std::string greyRgb = rgbSamples(grey);
    ASSERT_EQ(out.size(), oracle.size());
    // The two size checks keep the indexing below within both strings.
    ASSERT_EQ(greyRgb.size(), std::size_t(kTile * kTile * 3));
    std::size_t wrong = 0;
    for (int y = 0; y < 192; ++y) {
        for (int x = 0; x < 192; ++x) {
            const bool inGrey = x >= kTile && x < 2 * kTile && y >= kTile && y < 2 * kTile;
            for (int b = 0; b < 3; ++b) {
                // Inside the grey tile the position is taken relative to its corner: pixel (100,
                // 70) is (36, 6) in the tile, sample (6 * 64 + 36) * 3 = 1260, against (70 * 192 +
                // 100) * 3 = 40620 in the mosaic.
                const char expected = inGrey ? greyRgb[((y - kTile) * kTile + x - kTile) * 3 + b]
                                             : oracle[(y * 192 + x) * 3 + b];
                // Counts differing samples, so that a bad render gives one failure with a total
                // instead of one per sample.
                wrong += out[(y * 192 + x) * 3 + b] != expected;
            }
        }
    }
    EXPECT_EQ(wrong, 0u);

    reply = decode(port, flippedIndex);
    ASSERT_EQ(reply.status, 200) << reply.body;
    std::ofstream(dir / "flipped-out.png", std::ios::binary) << reply.body;
    const std::string flippedOut = rgbSamples(dir / "flipped-out.png");
    ASSERT_EQ(flippedOut.size(), oracle.size());
    // Turning the rows over and the sign of the y resolution cancel out on the ground, so the
    // plain mosaic is the expected result here as well.
    std::size_t differing = 0;
    for (std::size_t i = 0; i < oracle.size(); ++i) {
        differing += flippedOut[i] != oracle[i];
    }
    EXPECT_EQ(differing, 0u);

    ASSERT_TRUE(worker.send(frame("quit")));
    EXPECT_EQ(worker.wait().exitCode, 0);
}

// The fraction of equal RGB pixels of two decodes within a rectangle.
double equalFraction(const std::string& a, const std::string& b, int width, int x0, int y0, int x1, int y1)
{
    // The rectangle is half open, x1 and y1 excluded, and must not be empty, since its area is the
    // divisor. Both strings must cover it; the caller checks their sizes first.
    std::size_t equal = 0;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            const std::size_t i = (std::size_t(y) * width + x) * 3;
            // A pixel counts only when all three of its samples agree.
            equal += a.compare(i, 3, b, i, 3) == 0;
        }
    }
    return double(equal) / double((x1 - x0) * (y1 - y0));
}

TEST(TileIndexServer, GeoTiffTilesInOneSystemMatchGdalAndATileInAnotherIsReprojected)
{
    ::setenv("GDAL_DATA", "/usr/share/gdal", 0);
    TempDir dir("index");
    const std::string source = dir / "source.png";
    ASSERT_TRUE(run("convert -seed 5 -size 192x192 plasma:fractal -depth 8 PNG24:'" + source + "'"));
    // The corners are given as left, top, right, bottom: 384 units over 192 pixels make 2-unit
    // pixels, as in the world-file test.
    ASSERT_TRUE(run("gdal_translate -a_srs EPSG:32633 -a_ullr 500000 4000384 500384 4000000 '" + source + "' '" +
                    (dir / "source.tif") + "'"));
    std::filesystem::create_directories(dir / "tiles");
    std::vector<std::string> tiles;
    for (int row = 0; row < 3; ++row) {
        for (int col = 0; col < 3; ++col) {
            const std::string tile = dir / ("tiles/g" + std::to_string(row) + std::to_string(col) + ".tif");
            // "-srcwin" takes x offset, y offset, width and height: row 2, column 1 gives "64 128
            // 64 64". gdal_translate works out each tile's placement from source.tif, so no world
            // files are needed.
            ASSERT_TRUE(run("gdal_translate -srcwin " + std::to_string(col * kTile) + " " +
                            std::to_string(row * kTile) + " 64 64 '" + (dir / "source.tif") + "' '" + tile + "'"));
            tiles.push_back(tile);
        }
    }
    const std::string index = writeIndex(dir, "geotiff.index", tiles);
    ASSERT_TRUE(run("cd '" + dir.path + "' && gdalbuildvrt -r nearest grid.vrt tiles/g*.tif && "
                    "gdal_translate -of PNG grid.vrt oracle.png"));

    // The centre tile in geographic coordinates.
    std::vector<std::string> mixed = tiles;
    mixed[4] = dir / "tiles/wgs84.tif";
    // Nearest sampling copies source values without blending them, so a pixel that returns to its
    // place has exactly its old colour.
    ASSERT_TRUE(run("gdalwarp -t_srs EPSG:4326 -r near '" + tiles[4] + "' '" + mixed[4] + "'"));
    const std::string mixedIndex = writeIndex(dir, "mixed.index", mixed);

    const std::uint16_t port = findFreeLoopbackPort();
    RunningWorker worker({"server", std::to_string(port), "nope", "{}"});
    ASSERT_TRUE(waitForServer(port));
    HttpReply reply = decode(port, index);
    ASSERT_EQ(reply.status, 200) << reply.body;
    std::ofstream(dir / "out.png", std::ios::binary) << reply.body;
    const std::string oracle = rgbSamples(dir / "oracle.png");
    ASSERT_EQ(oracle.size(), 192u * 192u * 3u);
    EXPECT_TRUE(rgbSamples(dir / "out.png") == oracle);

    reply = decode(port, mixedIndex);
    ASSERT_EQ(reply.status, 200) << reply.body;
    std::ofstream(dir / "mixed.png", std::ios::binary) << reply.body;
    const std::string out = rgbSamples(dir / "mixed.png");
    ASSERT_EQ(out.size(), oracle.size());
    // The other tiles are untouched; the centre one, warped there and back
    // with nearest sampling, keeps most of its pixels in place.
    EXPECT_EQ(equalFraction(out, oracle, 192, 0, 0, 192, 64), 1.0);
    EXPECT_EQ(equalFraction(out, oracle, 192, 0, 128, 192, 192), 1.0);
    // The window stays six pixels inside the centre tile (64 to 127), away from the edges, where
    // the warped outline matters. Of its 52 x 52 = 2704 pixels at least 2164 must match.
    EXPECT_GT(equalFraction(out, oracle, 192, 70, 70, 122, 122), 0.8);

    ASSERT_TRUE(worker.send(frame("quit")));
    EXPECT_EQ(worker.wait().exitCode, 0);
}

// GDAL's checksum of every band, as gdalinfo prints them.
std::string bandChecksums(const std::string& image)
{
    const std::string out = image + ".checksums";
    std::system(("gdalinfo -checksum '" + image + "' | grep -o 'Checksum=[0-9]*' > '" + out + "' 2>/dev/null").c_str());
    std::stringstream text;
    // The text holds one line per band, in band order. If gdalinfo cannot read the image the
    // result is empty, so two failures would compare equal; callers must check one side for
    // emptiness.
    text << std::ifstream(out).rdbuf();
    return text.str();
}

// Six-band GeoTIFFs and three-band min-is-black TIFFs (what gdalwarp writes)
// index and render like the image they were cut from; tiles whose colour
// spaces cannot be merged are refused, naming the tile, and leave no index.
TEST(TileIndexServer, MultibandTilesIndexLikeTheirTilesAndUnmergeableOnesAreRefused)
{
    TempDir dir("index-bands");
    const std::string rgb = dir / "rgb.png";
    ASSERT_TRUE(run("convert -seed 9 -size 128x64 plasma:fractal -depth 8 PNG24:'" + rgb + "'"));
    // The name prefixes the set's files, options shape the whole image, and tileOptions are passed
    // again when tiles are cut, because creation options apply only to the file being written.
    struct Set {
        const char* name;
        const char* options;
        const char* tileOptions;
    };
    // The six bands are the RGB ones followed by the same in reverse, so a lost or reordered band
    // changes the list of checksums.
    const Set sets[] = {{"six", "-b 1 -b 2 -b 3 -b 3 -b 2 -b 1", ""},
                        {"minisblack", "-co PHOTOMETRIC=MINISBLACK", "-co PHOTOMETRIC=MINISBLACK"}};
    std::vector<std::string> firstTiles;
    const std::uint16_t port = findFreeLoopbackPort();
    RunningWorker worker({"server", std::to_string(port), "nope", "{}"});
    ASSERT_TRUE(waitForServer(port));
    for (const Set& set : sets) {
        SCOPED_TRACE(set.name);
        const std::string whole = dir / (std::string(set.name) + ".tif");
        ASSERT_TRUE(run(std::string("gdal_translate ") + set.options +
                        " -a_srs EPSG:32633 -a_ullr 500000 4000128 500256 4000000 '" + rgb + "' '" + whole + "'"));
        std::vector<std::string> tiles;
        for (int col = 0; col < 2; ++col) {
            tiles.push_back(dir / (std::string(set.name) + "-" + std::to_string(col) + ".tif"));
            ASSERT_TRUE(run(std::string("gdal_translate ") + set.tileOptions + " -srcwin " +
                            std::to_string(col * 64) + " 0 64 64 '" + whole + "' '" + tiles.back() + "'"));
        }
        // Kept in the order of the sets for the refusals below: [0] is a six-band tile, [1] a
        // min-is-black one.
        firstTiles.push_back(tiles[0]);
        const std::string index = writeIndex(dir, std::string(set.name) + ".index", tiles);
        const HttpReply info = httpGet(port, "/info?image=" + urlEncode(index));
        ASSERT_EQ(info.status, 200) << info.body;
        // Raw TIFF is lossless and can carry six bands, which PNG cannot.
        const HttpReply reply =
            httpGet(port, "/decode?image=" + urlEncode(index) + "&mag=1&outputformat=tiff&tiffcompression=raw");
        ASSERT_EQ(reply.status, 200) << reply.body;
        const std::string out = dir / (std::string(set.name) + "-out.tif");
        std::ofstream(out, std::ios::binary) << reply.body;
        const std::string expected = bandChecksums(whole);
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(bandChecksums(out), expected);
    }
    ASSERT_TRUE(worker.send(frame("quit")));
    EXPECT_EQ(worker.wait().exitCode, 0);

    // Grey with two more bands and RGB: three bands each, colour spaces apart.
    const std::string rgbTile = dir / "rgb-tile.tif";
    // The right half of the picture, placed at x 500128 to 500256, directly beside the first
    // tiles, so that placement and coordinate system give no reason for a refusal.
    ASSERT_TRUE(run("gdal_translate -srcwin 64 0 64 64 -a_srs EPSG:32633 -a_ullr 500128 4000128 500256 4000000 '" +
                    rgb + "' '" + rgbTile + "'"));
    const std::string sixTile = firstTiles[0];
    for (const std::vector<std::string>& pair :
         {std::vector<std::string>{firstTiles[1], rgbTile}, std::vector<std::string>{sixTile, rgbTile}}) {
        SCOPED_TRACE(pair[0]);
        const std::string index = pair[0] + ".refused.index";
        const std::string log = dir / "refused.log";
        // Not started through run(), which would discard the error text that is examined here.
        const std::string command = std::string(NV_INDEX_EXE) + " '" + index + "' '" + pair[0] + "' '" + pair[1] +
                                    "' 2> '" + log + "'";
        EXPECT_NE(std::system(command.c_str()), 0);
        std::stringstream text;
        text << std::ifstream(log).rdbuf();
        EXPECT_NE(text.str().find(pair[1]), std::string::npos) << text.str();
        EXPECT_FALSE(std::filesystem::exists(index));
        EXPECT_FALSE(std::filesystem::exists(index + ".part"));
    }
}

// Makes four damaged copies of one good index, each spoilt in a different way, and decodes them
// through one worker. The good index comes last, to show that the refusals did not harm the
// server.
TEST(TileIndexServer, DamagedIndexesAreRefusedAndTheServerCarriesOn)
{
    TempDir dir("index");
    const std::string source = dir / "source.png";
    ASSERT_TRUE(run("convert -size 192x192 gradient:red-blue -depth 8 PNG24:'" + source + "'"));
    const std::string index = writeIndex(dir, "mosaic.index", cutGrid(dir, source));
    std::ifstream in(index, std::ios::binary);
    const std::string good((std::istreambuf_iterator<char>(in)), {});
    // Makes sure that the fixed offsets edited below exist.
    ASSERT_GT(good.size(), 100u);

    std::string version3 = good;
    version3[7] = 3;
    std::ofstream(dir / "v3.index", std::ios::binary) << version3;
    std::ofstream(dir / "short.index", std::ios::binary) << good.substr(0, good.size() / 2);
    std::string hostile = good;
    // Every byte of the tree chunk's nodes scrambled.
    const std::size_t tree = hostile.find("tree");
    ASSERT_NE(tree, std::string::npos);
    // Starts 14 bytes after the start of the tag and changes each third byte up to the end of the
    // file. A byte never equals its complement (0x10 becomes 0xEF), so each one touched really
    // changes.
    for (std::size_t i = tree + 14; i < hostile.size(); i += 3) {
        hostile[i] = static_cast<char>(0xFF - hostile[i]);
    }
    std::ofstream(dir / "hostile.index", std::ios::binary) << hostile;
    // A tile count of four thousand million in a small chunk.
    std::string counts = good;
    const std::size_t path = counts.find("path");
    ASSERT_NE(path, std::string::npos);
    // Read as little-endian the four bytes are 0xFFFFFFF0, or 4,294,967,280. Replacing four bytes
    // with four leaves everything after them in place.
    counts.replace(path + 8, 4, "\xF0\xFF\xFF\xFF");
    std::ofstream(dir / "counts.index", std::ios::binary) << counts;

    const std::uint16_t port = findFreeLoopbackPort();
    RunningWorker worker({"server", std::to_string(port), "nope", "{}"});
    ASSERT_TRUE(waitForServer(port));
    HttpReply reply = decode(port, dir / "v3.index");
    EXPECT_NE(reply.status, 200);
    EXPECT_NE(reply.body.find("bad index file version"), std::string::npos) << reply.body;
    reply = decode(port, dir / "short.index");
    EXPECT_NE(reply.status, 200);
    EXPECT_NE(reply.body.find("error reading"), std::string::npos) << reply.body;
    reply = decode(port, dir / "hostile.index");
    // Damage inside a chunk has to be answered with exactly 400, while the version and truncation
    // cases above accept any status but 200.
    EXPECT_EQ(reply.status, 400);
    EXPECT_NE(reply.body.find("error reading r*tree file"), std::string::npos) << reply.body;
    reply = decode(port, dir / "counts.index");
    EXPECT_EQ(reply.status, 400);
    EXPECT_NE(reply.body.find("error reading index file"), std::string::npos) << reply.body;
    reply = decode(port, index);
    EXPECT_EQ(reply.status, 200) << reply.body;

    // An exit code of 0 after "quit" shows that the worker lived through all the requests and
    // ended in an orderly way.
    ASSERT_TRUE(worker.send(frame("quit")));
    EXPECT_EQ(worker.wait().exitCode, 0);
}

} // namespace

/*
 * Serialises a QV2Fixture into the bytes of a QV2 file, held in one growing buffer. Offsets in the
 * file are absolute positions in that buffer, so each is first written as a zero slot and patched
 * once the data it points to begins. The run goes from the header through the subbands and their
 * tiles to one writeBand call per band, and ends with the metadata or an end marker. writeBand
 * turns every block into symbols first, because the Huffman table built from their counts stands
 * ahead of the coded blocks.
 */
#pragma once
// A test-only writer of QV2 files built from the format's byte layouts: the
// header with its optional blocks, one block per subband with a grid of
// tiles, band headers with a canonical Huffman code of the symbols each band
// uses, code blocks with byte stuffing, and the trailing classic metadata.
// Coefficients are given as integers per subband and band.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <queue>
#include <string>
#include <vector>

#include "foundation/NVIMetadataClassicalWriter.h"
#include "foundation/NVIMetadataDatabase.h"
#include "foundation/NVIMetadataValueType.h"
#include "pipeline/NVIMetadataWriteHelper.h"
#include "foundation/NVIODynamicMemStream.h"

namespace Norvane::test {

// A subband that has data needs one vector per band, each with the width times height samples that
// qv2SubbandDims gives; the writer indexes them without checking.
struct QV2Fixture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t levels = 0;
    std::uint32_t bands = 1;
    // coefficients[subband][band]: the subband's samples in raster order;
    // a subband with no vectors is written without data.
    std::vector<std::vector<std::vector<std::int32_t>>> coefficients;
    // steps[subband][band]; 1 when missing.
    std::vector<std::vector<float>> steps;
    // Tile counts and block sizes must be at least 1, as the writer divides by them. A subband
    // narrower or lower than the tile count gets fewer tiles.
    std::uint32_t tilesAcross = 1;
    std::uint32_t tilesDown = 1;
    std::int32_t blockWidth = 8;
    std::int32_t blockHeight = 8;
    std::uint8_t ditherCol = 0;
    std::uint8_t ditherRow = 0;
    std::uint8_t version[3] = {1, 1, 0};
    bool metadata = true;
    // This flag is a record of the trailing metadata, so it has no effect when `metadata` is
    // false.
    bool noDither = true;
    // Marks the image locked (key type 1, the password type) and enciphers
    // every band's counts and symbols, each as one message, with this
    // function; IMAGE::KEY and IMAGE::SIGNATURE come from addMetadata.
    std::function<void(std::uint8_t*, std::size_t)> encipher;
    // Extra records of the trailing metadata.
    std::function<void(NVIMetadataDatabase&)> addMetadata;
    // Blocks of zeros written as the empty-block marker.
    bool emptyBlockMarker = true;
};

// Subband 0 is the coarsest low-pass image; the others follow in threes from the coarsest level to
// the finest. Within a three, the halved width is rounded down for kinds 0 and 2 and the height
// for kinds 1 and 2, the other sides up. For 13 x 9 with two levels, subband 0 is 4 x 3, subband 1
// splits a 7 x 5 image and is 3 x 3, and subband 4 splits the full size and is 6 x 5.
inline void qv2SubbandDims(std::uint32_t w, std::uint32_t h, std::uint32_t levels, std::uint32_t i,
                           std::uint32_t& sw, std::uint32_t& sh)
{
    // Divides by 2^n rounding up. Subtracting first avoids an overflow near the top of the range,
    // and zero is kept apart because 0 - 1 would wrap.
    const auto ceilShift = [](std::uint32_t x, std::uint32_t n) { return x == 0 ? 0 : ((x - 1) >> n) + 1; };
    if (i == 0) {
        sw = ceilShift(w, levels);
        sh = ceilShift(h, levels);
        return;
    }
    const std::uint32_t level = levels - (i - 1) / 3;
    const std::uint32_t kind = (i - 1) % 3;
    const std::uint32_t lw = ceilShift(w, level - 1);
    const std::uint32_t lh = ceilShift(h, level - 1);
    sw = kind != 1 ? lw >> 1 : (lw + 1) >> 1;
    sh = kind != 0 ? lh >> 1 : (lh + 1) >> 1;
}

class QV2TestWriter {
public:
    // A fresh writer for each call, so that positions in its buffer are positions in the file.
    static std::vector<std::uint8_t> write(const QV2Fixture& f)
    {
        QV2TestWriter w;
        return w.run(f);
    }

private:
    // A Huffman-coded byte, followed in the stream by `extraBits` plain bits of `extra` when that
    // is not zero.
    struct Symbol {
        std::uint8_t symbol;
        int extraBits;
        std::uint32_t extra;
    };

    std::vector<std::uint8_t> out_;

    void u8(std::uint8_t v) { out_.push_back(v); }
    void u32(std::uint32_t v)
    {
        for (int s = 24; s >= 0; s -= 8) {
            out_.push_back(static_cast<std::uint8_t>(v >> s));
        }
    }
    // Overwrites four bytes already in the buffer, big-endian like u32; it never extends the
    // output.
    void patch(std::size_t at, std::uint32_t v)
    {
        for (int i = 0; i < 4; ++i) {
            out_[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
        }
    }

    // Symbols 1 to 100 are zero runs of that length, 101 to 104 larger values by sign and size,
    // 105 and 106 longer runs, and 107 to 255 the values -73 to 75. The samples 0, 0, 0, 5, -80
    // become symbol 3, symbol 185, and symbol 102 with 80 in 8 extra bits.
    static void symbolsOf(const std::vector<std::int32_t>& values, std::vector<Symbol>& symbols)
    {
        std::size_t i = 0;
        while (i < values.size()) {
            if (values[i] == 0) {
                std::size_t run = 0;
                // The cap keeps a run within the 16 extra bits of symbol 106; zeros beyond it
                // start another run.
                while (i < values.size() && values[i] == 0 && run < 65535) {
                    ++run;
                    ++i;
                }
                if (run <= 100) {
                    symbols.push_back({std::uint8_t(run), 0, 0});
                } else if (run <= 255) {
                    symbols.push_back({105, 8, std::uint32_t(run)});
                } else {
                    symbols.push_back({106, 16, std::uint32_t(run)});
                }
                continue;
            }
            const std::int32_t v = values[i++];
            // Zero would map to 180, but zeros have been taken by the run branch, so that symbol
            // is not produced.
            if (v >= -73 && v <= 75) {
                symbols.push_back({std::uint8_t(v + 180), 0, 0});
            } else if (v > 0 && v <= 255) {
                symbols.push_back({101, 8, std::uint32_t(v)});
            } else if (v < 0 && v >= -255) {
                symbols.push_back({102, 8, std::uint32_t(-v)});
            } else if (v > 0) {
                // The sign lies in the choice of 103 or 104 and the extra bits hold the magnitude,
                // of which only the low 16 bits are kept.
                symbols.push_back({103, 16, std::uint32_t(std::uint16_t(std::int16_t(v)))});
            } else {
                symbols.push_back({104, 16, std::uint32_t(std::uint16_t(std::int16_t(-v)))});
            }
        }
    }

    // Huffman code lengths of the used symbols, at most 16 bits.
    static std::map<std::uint8_t, int> codeLengths(const std::map<std::uint8_t, std::uint64_t>& freq)
    {
        std::map<std::uint8_t, int> lengths;
        // A lone symbol would never be merged and would keep length 0, so it is given one bit.
        if (freq.size() == 1) {
            lengths[freq.begin()->first] = 1;
            return lengths;
        }
        struct Node {
            std::uint64_t weight;
            std::vector<std::uint8_t> symbols;
        };
        // The comparison is reversed because priority_queue puts the largest on top, and the
        // merging needs the lightest.
        auto cmp = [](const Node& a, const Node& b) { return a.weight > b.weight; };
        std::priority_queue<Node, std::vector<Node>, decltype(cmp)> queue(cmp);
        for (const auto& [s, n] : freq) {
            queue.push({n, {s}});
            lengths[s] = 0;
        }
        // Each merge places both groups one level deeper, adding a bit to every symbol in them.
        // Weights 5, 2 and 1 first join 2 with 1, then that pair with 5, which gives lengths 1, 2
        // and 2.
        while (queue.size() > 1) {
            Node a = queue.top();
            queue.pop();
            Node b = queue.top();
            queue.pop();
            for (auto s : a.symbols) {
                ++lengths[s];
            }
            for (auto s : b.symbols) {
                ++lengths[s];
            }
            a.symbols.insert(a.symbols.end(), b.symbols.begin(), b.symbols.end());
            queue.push({a.weight + b.weight, a.symbols});
        }
        int longest = 0;
        for (const auto& [s, l] : lengths) {
            longest = std::max(longest, l);
        }
        // The table has counts for lengths 1 to 16 only. Eight bits for all is a valid prefix code
        // whatever the symbols, as a byte has no more than 256 values.
        if (longest > 16) {
            for (auto& [s, l] : lengths) {
                l = 8;
            }
        }
        return lengths;
    }

    // Packs bits from the highest down and appends straight to the referenced buffer, so nothing
    // else may write there until finish has been called.
    struct BitWriter {
        std::vector<std::uint8_t>& out;
        std::uint32_t acc = 0;
        int n = 0;
        void put(std::uint32_t bits, int count)
        {
            for (int i = count - 1; i >= 0; --i) {
                acc = (acc << 1) | ((bits >> i) & 1u);
                if (++n == 8) {
                    flushByte();
                }
            }
        }
        void flushByte()
        {
            out.push_back(std::uint8_t(acc));
            // A zero after each 0xFF keeps coded data from looking like a marker.
            if (std::uint8_t(acc) == 0xFF) {
                out.push_back(0x00);
            }
            acc = 0;
            n = 0;
        }
        void finish()
        {
            if (n > 0) {
                // Fills the last byte with zero bits on the right: the three bits 101 become
                // 10100000.
                acc <<= (8 - n);
                n = 8;
                flushByte();
            }
        }
    };

    // Writes one band of one tile: marker, code table, step, block size, block offsets, then the
    // blocks. The corners x1 and y1 are inclusive, and `sw` is the row length of the whole
    // subband, not of the tile.
    void writeBand(const QV2Fixture& f, const std::vector<std::int32_t>& plane, std::uint32_t sw, std::uint32_t x0,
                   std::uint32_t y0, std::uint32_t x1, std::uint32_t y1, float step)
    {
        const std::uint32_t tw = x1 - x0 + 1, th = y1 - y0 + 1;
        const std::uint32_t bw = std::uint32_t(f.blockWidth), bh = std::uint32_t(f.blockHeight);
        // Rounded up, so a tile 20 wide with blocks of 8 has three across, the last only 4 wide.
        const std::uint32_t across = (tw + bw - 1) / bw, down = (th + bh - 1) / bh;
        std::vector<std::vector<Symbol>> blocks;
        std::vector<bool> empty;
        std::map<std::uint8_t, std::uint64_t> freq;
        for (std::uint32_t by = 0; by < down; ++by) {
            for (std::uint32_t bx = 0; bx < across; ++bx) {
                std::vector<std::int32_t> values;
                for (std::uint32_t y = y0 + by * bh; y <= std::min(y1, y0 + by * bh + bh - 1); ++y) {
                    for (std::uint32_t x = x0 + bx * bw; x <= std::min(x1, x0 + bx * bw + bw - 1); ++x) {
                        values.push_back(plane[std::size_t(y) * sw + x]);
                    }
                }
                const bool zero = std::all_of(values.begin(), values.end(), [](std::int32_t v) { return v == 0; });
                // Symbols of an all-zero block are still counted below, so the table can hold
                // codes that only marker blocks would have used.
                empty.push_back(zero && f.emptyBlockMarker);
                std::vector<Symbol> symbols;
                symbolsOf(values, symbols);
                for (const Symbol& s : symbols) {
                    ++freq[s.symbol];
                }
                blocks.push_back(std::move(symbols));
            }
        }
        // The code assignment reads the first entry of the sorted list, so the table must not be
        // empty.
        if (freq.empty()) {
            freq[0] = 1;
        }
        const auto lengths = codeLengths(freq);
        // Canonical codes: by length, then by symbol value.
        std::vector<std::pair<int, std::uint8_t>> order;
        for (const auto& [s, l] : lengths) {
            order.emplace_back(l, s);
        }
        std::sort(order.begin(), order.end());
        std::uint8_t counts[16] = {};
        std::vector<std::uint8_t> symbolValues;
        std::map<std::uint8_t, std::pair<std::uint32_t, int>> codes;
        // Each code is the one before plus one, shifted left by the growth in length. Lengths 1, 2
        // and 2 give 0, 10 and 11, so a reader can rebuild the codes from the counts and the
        // symbol order alone.
        std::uint32_t code = 0;
        int length = order.front().first;
        for (const auto& [l, s] : order) {
            code <<= (l - length);
            length = l;
            codes[s] = {code++, l};
            ++counts[l - 1];
            symbolValues.push_back(s);
        }
        u8(0xFF);
        u8(0xAA);
        // Done after the codes are assigned, so the blocks are coded with the plain table. The
        // function works in place on two separate messages, and the coded blocks stay
        // unenciphered.
        if (f.encipher) {
            f.encipher(counts, 16);
            f.encipher(symbolValues.data(), symbolValues.size());
        }
        out_.insert(out_.end(), counts, counts + 16);
        out_.insert(out_.end(), symbolValues.begin(), symbolValues.end());
        // The float's bit pattern is copied unchanged, then written big-endian like the integers.
        std::uint32_t stepBits;
        std::memcpy(&stepBits, &step, 4);
        u32(stepBits);
        u32(bw);
        u32(bh);
        // Where the blocks start is known only as they are written, so their offsets get zero
        // slots here.
        const std::size_t table = out_.size();
        for (std::size_t j = 0; j < blocks.size(); ++j) {
            u32(0);
        }
        for (std::size_t j = 0; j < blocks.size(); ++j) {
            patch(table + 4 * j, std::uint32_t(out_.size()));
            u8(0xFF);
            u8(0xA3);
            if (empty[j]) {
                u8(0xFF);
                u8(0xD9);
                continue;
            }
            // A new bit writer for each block, so every block starts on a whole byte and can be
            // read from its offset alone.
            BitWriter bits{out_};
            for (const Symbol& s : blocks[j]) {
                const auto& [c, l] = codes.at(s.symbol);
                bits.put(c, l);
                if (s.extraBits) {
                    bits.put(s.extra, s.extraBits);
                }
            }
            bits.finish();
        }
    }

    std::vector<std::uint8_t> run(const QV2Fixture& f)
    {
        out_.clear();
        for (char c : std::string("pyrn")) {
            u8(std::uint8_t(c));
        }
        u8(f.version[0]);
        u8(f.version[1]);
        u8(f.version[2]);
        u32(f.bands);
        u32(f.levels);
        u32(f.width);
        u32(f.height);
        const std::uint32_t subbands = 3 * f.levels + 1;
        // A slot left at zero means that the subband has no data.
        const std::size_t offsets = out_.size();
        for (std::uint32_t i = 0; i < subbands; ++i) {
            u32(0);
        }
        std::size_t metadataAt = 0;
        if (f.metadata) {
            u8(0xFF);
            u8(0xD0);
            metadataAt = out_.size();
            u32(0);
        }
        u8(0xFF);
        u8(0xD3);
        for (std::uint32_t i = 0; i < subbands && i < f.coefficients.size(); ++i) {
            if (f.coefficients[i].empty()) {
                continue;
            }
            std::uint32_t sw = 0, sh = 0;
            qv2SubbandDims(f.width, f.height, f.levels, i, sw, sh);
            // Small images with many levels have subbands without samples: at width 1, kind 0 has
            // width 0. Going on would clamp the tile count to zero and divide by it.
            if (sw == 0 || sh == 0) {
                continue;
            }
            patch(offsets + 4 * i, std::uint32_t(out_.size()));
            // Clamped so that each tile has at least one sample each way, which keeps the
            // inclusive end from falling before the start.
            const std::uint32_t ta = std::min(f.tilesAcross, sw), td = std::min(f.tilesDown, sh);
            u8(0xFF);
            u8(0xAC);
            u8(f.ditherCol);
            u8(f.ditherRow);
            u32(ta * td);
            const std::size_t records = out_.size();
            // Each tile's record is one offset per band and four corner values of 4 bytes, so 28
            // bytes for three bands. All records come before the first band's data.
            out_.resize(out_.size() + std::size_t(ta) * td * (f.bands + 4) * 4);
            for (std::uint32_t ty = 0; ty < td; ++ty) {
                for (std::uint32_t tx = 0; tx < ta; ++tx) {
                    const std::uint32_t t = ty * ta + tx;
                    // Neighbouring tiles share the same division, so they leave no gap or overlap:
                    // a width of 10 in three tiles gives 0 to 2, 3 to 5 and 6 to 9.
                    const std::uint32_t x0 = tx * sw / ta, x1 = (tx + 1) * sw / ta - 1;
                    const std::uint32_t y0 = ty * sh / td, y1 = (ty + 1) * sh / td - 1;
                    const std::size_t record = records + std::size_t(t) * (f.bands + 4) * 4;
                    for (std::uint32_t b = 0; b < f.bands; ++b) {
                        patch(record + 4 * b, std::uint32_t(out_.size()));
                        const float step =
                            i < f.steps.size() && b < f.steps[i].size() ? f.steps[i][b] : 1.0f;
                        writeBand(f, f.coefficients[i][b], sw, x0, y0, x1, y1, step);
                    }
                    patch(record + 4 * f.bands, x0);
                    patch(record + 4 * f.bands + 4, y0);
                    patch(record + 4 * f.bands + 8, x1);
                    patch(record + 4 * f.bands + 12, y1);
                }
            }
        }
        if (f.metadata) {
            // The metadata comes after all subbands, so its position is known only now.
            patch(metadataAt, std::uint32_t(out_.size()));
            NVIMetadataDatabase db;
            const std::uint8_t one = 1;
            if (f.noDither) {
                db.setVectorByTag<std::uint8_t>(NVI_METADATA_UINT8, 105, &one, 1);
            }
            // The key type is stored in the metadata, so a locked fixture needs `metadata` left
            // on.
            if (f.encipher) {
                NVIMetadataWriteHelper(db).setUInt8ByTag(121, one);
            }
            // Called after the writer's own records are set and before the database is serialised,
            // so what it adds reaches the file.
            if (f.addMetadata) {
                f.addMetadata(db);
            }
            NVIODynamicMemStream stream;
            stream.initialize(4096, 2.0f);
            stream.open();
            NVIMetadataClassicalWriter(db, NVIMetadataClassicalWriter::kFramed, stream).write();
            out_.insert(out_.end(), stream.getData(), stream.getData() + stream.getSize());
        } else {
            // The last subband's data ends two bytes before the end.
            u8(0xFF);
            u8(0xD9);
        }
        return out_;
    }
};

} // namespace Norvane::test

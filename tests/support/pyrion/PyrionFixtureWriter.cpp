/*
 * Builds whole Pyrion containers in memory from wavelet coefficients supplied by the caller, for
 * instance from forward53. For each image, writePyrionFile computes the band layout, serialises a
 * header packet and an optional metadata packet, then has codeSubblocks code the bands and
 * planesetPacket lay out the coded records. Packets stay separate byte vectors until the end,
 * because a version 1 contents packet precedes them in the file yet repeats their headers. The 5/3
 * arithmetic has its own rounding and mirroring here, and inverse53 undoes forward53 step by step.
 * A failed check throws through require instead of returning a status.
 */
#include "PyrionFixtureWriter.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "foundation/NVIODynamicMemStream.h"
#include "foundation/NVIOStreamFunctions.h"
#include "pyrion/container/QV3ByteOrder.h"
#include "pyrion/container/QV3HeaderPacket.h"
#include "pyrion/container/QV3MetadataPacket.h"
#include "pyrion/container/QV3PacketType.h"
#include "pyrion/container/QV3PacketWriter.h"
#include "pyrion/coding/QV3PlaneItems.h"
#include "pyrion/coding/QV3SubblockIter.h"

namespace Norvane::test {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Turns a failed library status or a bad argument into an exception, so no caller here goes on to
// return a partly built file.
void require(bool condition, const char* what)
{
    if (!condition) {
        throw std::runtime_error(std::string("Pyrion fixture: ") + what);
    }
}

// Gives each packet a stream of its own. Writing starts at position 0, so a stream position
// doubles as an offset from the packet's first byte, which the short form in planesetPacket
// depends on.
std::unique_ptr<NVIODynamicMemStream> memoryStream()
{
    auto stream = std::make_unique<NVIODynamicMemStream>();
    stream->initialize(1 << 16, 2.0f);
    stream->open();
    return stream;
}

Bytes bytesOf(const NVIODynamicMemStream& stream)
{
    return Bytes(stream.getData(), stream.getData() + stream.getSize());
}

void append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

// With d = 2, s = 3 has floor 1 and remainder 1, a tie on an odd quotient, so the result is 2; s =
// 1 stays 0; s = -3 has floor -2, already even, and stays -2; s = -1 has floor -1 and becomes 0.
// The 64-bit argument lets callers add two 32-bit coefficients without overflow. d must be
// positive.
std::int64_t divideHalfEven(std::int64_t s, int d)
{
    // Division rounded to nearest with ties to even, written plainly.
    std::int64_t q = s >= 0 ? s / d : -((-s + d - 1) / d);
    // q is the floor for negative s too, so r lies in 0..d-1 and one tie test serves both signs.
    const std::int64_t r = s - q * d;
    if (2 * r > d || (2 * r == d && (q & 1) != 0)) {
        ++q;
    }
    return q;
}

// Reflects an index about 0 and n - 1 without repeating the end sample: for n = 5, -1 becomes 1
// and 5 becomes 3. Both reflections keep the parity of p, so an odd position stays odd and its
// half remains a valid index into the high band. With n = 1 an outside index would bounce between
// -1 and 1 forever, so the line transforms handle that length before calling this.
int mirror(int p, int n)
{
    while (p < 0 || p >= n) {
        p = p < 0 ? -p : 2 * (n - 1) - p;
    }
    return p;
}

using Rows = std::vector<PyrionPlane>; // [row][column]

// Cuts the flat row-major plane into one vector per row. A band of zero height gives no rows, and
// one of zero width gives empty rows; inverse53 meets both on images one sample high or wide.
Rows rowsOf(const QV3ImageInfo& info, const PyrionBands& bands, std::uint32_t band, std::uint16_t plane)
{
    const QV3BandInfo& b = info.band(band);
    Rows rows(b.height, PyrionPlane(b.width));
    for (std::int32_t y = 0; y < b.height; ++y) {
        std::copy_n(bands[band][plane].begin() + static_cast<std::ptrdiff_t>(y) * b.width, b.width, rows[y].begin());
    }
    return rows;
}

// For a record, number is its byte length and bits points at it; for a run, number counts
// consecutive absent bitplanes and bits is null. The pointer refers into the caller's subblocks,
// which must outlive the items.
struct Item {
    bool record;
    std::uint64_t number;
    const QV3SubblockBitplane* bits;
};

// The items of the plane data in the order: records and runs of absent ones.
std::vector<Item> itemsOf(const QV3ImageInfo& info,
                          const std::vector<std::vector<std::unique_ptr<QV3Subblock>>>& subblocks, std::uint8_t order)
{
    std::unique_ptr<QV3SubblockIter> it(createSubblockIter(order));
    require(it != nullptr && it->init(info), "subblock order");
    std::vector<Item> items;
    // The run is kept outside all the loops, so absent bitplanes at the end of one plane or
    // subblock join those at the start of the next. If a subblock ends with 3 absent ones and the
    // next begins with 5, a single run of 8 is emitted.
    std::uint64_t run = 0;
    for (it->reset(); !it->atEnd(); it->advance(1)) {
        // The iterator's subblock number indexes the vector directly, which works because
        // codeSubblocks appends the subblocks of a band in number order.
        const QV3Subblock& sb = *subblocks[it->band][it->subblockNumber];
        for (std::uint16_t p = 0; p < info.planeCount; ++p) {
            for (int j = 0; j < 32; ++j) {
                const QV3SubblockBitplane& record = sb.record(p, j);
                if (!record.hasData()) {
                    ++run;
                    continue;
                }
                if (run != 0) {
                    items.push_back({false, run, nullptr});
                    run = 0;
                }
                items.push_back({true, record.length, &record});
            }
        }
    }
    // A run still open after the last subblock has no record behind it to flush it, so it is
    // written here.
    if (run != 0) {
        items.push_back({false, run, nullptr});
    }
    return items;
}

// The raw flag is read only for records, since a run has no bits to ask. The short form narrows
// the number to 32 bits.
void writeItem(NVIOStreamInf& stream, const Item& item, bool longForm)
{
    const bool raw = item.record && item.bits->isRaw();
    const bool written = longForm ? writeItemHeader(stream, item.record, raw, item.number)
                                  : writeShortItemHeader(stream, item.record, raw, static_cast<std::uint32_t>(item.number));
    require(written, "item header");
}

// The stored distortion and key number come before the coded bytes. The item header's number is
// record.length alone, so it does not include these extra fields.
void writeRecordBytes(NVIOStreamInf& stream, const QV3ImageInfo& info, const QV3SubblockBitplane& record)
{
    if (info.distortionStored) {
        writeBigEndian16(stream, static_cast<std::uint16_t>(record.distortion));
    }
    if (info.keyNumbersStored) {
        writeBigEndianVarWidth(stream, info.keyNumberWidth, record.keyNumber);
    }
    stream.write(record.bytes, record.length);
}

// A packet of the type with the body, header first.
Bytes packetOf(QV3PacketType type, const Bytes& body)
{
    // The header is written first with its length still open; patchLength then fills it in at the
    // position that write reported.
    auto stream = memoryStream();
    std::int64_t lengthPosition = 0;
    require(type.write(*stream, lengthPosition) == NV_SUCCESS, "packet header");
    require(type.patchLength(*stream, lengthPosition, body.size()) == NV_SUCCESS, "packet length");
    Bytes bytes = bytesOf(*stream);
    append(bytes, body);
    return bytes;
}

// The length of the packet header a packet's bytes begin with.
std::size_t headerLength(const Bytes& packet)
{
    // The size is found by parsing: the header is read back from the start of the packet, and the
    // stream position after that read is its length.
    auto stream = memoryStream();
    stream->write(packet.data(), static_cast<std::uint32_t>(packet.size()));
    stream->seek(0, NVIOStreamInf::Start);
    QV3PacketType type(0, 0, 0, 0, 0, 0);
    std::uint64_t length = 0;
    require(type.read(*stream, length) == NV_SUCCESS, "packet header");
    return static_cast<std::size_t>(stream->tell());
}

// Unlike packetOf, which takes a finished body, this leaves both header and body to the library's
// packet writer.
Bytes libraryPacket(QV3Packet& packet)
{
    auto stream = memoryStream();
    require(QV3PacketWriter::writePacket(*stream, packet) == NV_SUCCESS, "packet");
    return bytesOf(*stream);
}

} // namespace

// Fills high first, because each low sample is corrected by the high samples beside it. For x =
// {1, 5, 2}, high[0] = 5 - round(3 / 2) = 5 - 2 = 3, then low = {1 + round(6 / 4), 2 + round(6 /
// 4)} = {3, 4}. The output needs (n + 1) / 2 low and n / 2 high places; for n = 1 the sample is
// copied and high is not touched.
void forward53Line(const std::int32_t* x, std::int32_t n, std::int32_t* low, std::int32_t* high)
{
    if (n == 1) {
        low[0] = x[0];
        return;
    }
    for (std::int32_t i = 0; 2 * i + 1 < n; ++i) {
        high[i] = static_cast<std::int32_t>(x[2 * i + 1] -
                                            divideHalfEven(std::int64_t{x[2 * i]} + x[mirror(2 * i + 2, n)], 2));
    }
    for (std::int32_t i = 0; 2 * i < n; ++i) {
        // The odd neighbours are mirrored before halving. At i = 0, position -1 becomes 1 and so
        // high[0], which means the first low sample uses the same high sample twice.
        const std::int64_t a = high[mirror(2 * i - 1, n) / 2];
        const std::int64_t b = high[mirror(2 * i + 1, n) / 2];
        low[i] = static_cast<std::int32_t>(x[2 * i] + divideHalfEven(a + b, 4));
    }
}

// Runs the two forward steps backwards with the same rounding, which makes it exact. Low {3, 4}
// and high {3} give evens 3 - 2 = 1 and 4 - 2 = 2, then the odd sample 3 + round(3 / 2) = 5. low
// must hold as many samples as high, or one more.
std::vector<std::int32_t> inverse53Line(const std::vector<std::int32_t>& low, const std::vector<std::int32_t>& high)
{
    const int n = static_cast<int>(low.size() + high.size());
    if (n == 1) {
        return {low[0]};
    }
    std::vector<std::int32_t> out(n);
    for (int p = 0; p < n; p += 2) {
        out[p] = static_cast<std::int32_t>(
            low[p / 2] - divideHalfEven(std::int64_t{high[mirror(p - 1, n) / 2]} + high[mirror(p + 1, n) / 2], 4));
    }
    // The odd samples are predicted from restored even ones, so this loop has to come after the
    // one above.
    for (int p = 1; p < n; p += 2) {
        out[p] = static_cast<std::int32_t>(high[p / 2] + divideHalfEven(std::int64_t{out[p - 1]} + out[mirror(p + 1, n)], 2));
    }
    return out;
}

// Each level splits rows, then columns, and passes only the low quarter on to the next. The
// dimensions halve rounding up, so a 5 x 3 image gives a 3 x 2 low band and a side of length 1
// stays 1.
PyrionBands forward53(const QV3ImageInfo& info, const std::vector<PyrionPlane>& planes)
{
    require(info.bandCount == 4 * info.levels + 1, "band layout");
    PyrionBands bands(info.bandCount, std::vector<PyrionPlane>(planes.size()));
    for (std::size_t p = 0; p < planes.size(); ++p) {
        PyrionPlane image = planes[p];
        std::int32_t w = info.width;
        std::int32_t h = info.height;
        require(image.size() == static_cast<std::size_t>(w) * h, "plane size");
        // Runs from the finest level to the coarsest. With two levels, g = 2 fills bands 5 to 8, g
        // = 1 fills bands 1 to 4, and what is left becomes band 0.
        for (std::int32_t g = info.levels; g >= 1; --g) {
            const std::int32_t wl = (w + 1) / 2;
            const std::int32_t wh = w / 2;
            PyrionPlane rowsLow(static_cast<std::size_t>(h) * wl);
            PyrionPlane rowsHigh(static_cast<std::size_t>(h) * wh);
            for (std::int32_t y = 0; y < h; ++y) {
                forward53Line(image.data() + static_cast<std::size_t>(y) * w, w,
                              rowsLow.data() + static_cast<std::size_t>(y) * wl,
                              rowsHigh.data() + static_cast<std::size_t>(y) * wh);
            }
            auto columns = [h](const PyrionPlane& in, std::int32_t width, PyrionPlane& low, PyrionPlane& high) {
                low.assign(static_cast<std::size_t>((h + 1) / 2) * width, 0);
                high.assign(static_cast<std::size_t>(h / 2) * width, 0);
                // The high buffer has one spare element, so it is never empty, even when h is 1
                // and forward53Line writes no high sample.
                std::vector<std::int32_t> column(h), l((h + 1) / 2), hi(h / 2 + 1);
                for (std::int32_t x = 0; x < width; ++x) {
                    for (std::int32_t y = 0; y < h; ++y) {
                        column[y] = in[static_cast<std::size_t>(y) * width + x];
                    }
                    forward53Line(column.data(), h, l.data(), hi.data());
                    for (std::int32_t y = 0; y < (h + 1) / 2; ++y) {
                        low[static_cast<std::size_t>(y) * width + x] = l[y];
                    }
                    for (std::int32_t y = 0; y < h / 2; ++y) {
                        high[static_cast<std::size_t>(y) * width + x] = hi[y];
                    }
                }
            };
            PyrionPlane ll, lh, hl, hh;
            // The horizontally low half yields ll and lh, the horizontally high half hl and hh.
            // The second letter is the vertical direction, so lh is as wide as ll but has h / 2
            // rows.
            columns(rowsLow, wl, ll, lh);
            columns(rowsHigh, wh, hl, hh);
            // Lossless without clipping: a zero residual.
            bands[4 * g - 3][p].assign(ll.size(), 0);
            bands[4 * g - 2][p] = std::move(hl);
            bands[4 * g - 1][p] = std::move(lh);
            bands[4 * g][p] = std::move(hh);
            image = std::move(ll);
            w = wl;
            h = (h + 1) / 2;
        }
        bands[0][p] = std::move(image);
    }
    return bands;
}

// Stopping early gives a reduced image of the size that the next group's residual band has.
// addResidual therefore needs levels below info.levels; at the full count there is no band 4 *
// levels + 1. For levels = 1 the loop uses bands 0 to 4 and the final addition uses band 5.
std::vector<PyrionPlane> inverse53(const QV3ImageInfo& info, const PyrionBands& bands, std::uint16_t plane, int levels,
                                   bool addResidual)
{
    Rows low = rowsOf(info, bands, 0, plane);
    auto add = [](Rows& to, const Rows& residual) {
        for (std::size_t y = 0; y < to.size(); ++y) {
            for (std::size_t x = 0; x < to[y].size(); ++x) {
                to[y][x] += residual[y][x];
            }
        }
    };
    for (int g = 1; g <= levels; ++g) {
        // The residual belongs to the low band as it was before clipping, so it goes in before
        // this level is inverted.
        add(low, rowsOf(info, bands, 4 * g - 3, plane));
        const Rows hl = rowsOf(info, bands, 4 * g - 2, plane);
        const Rows lh = rowsOf(info, bands, 4 * g - 1, plane);
        const Rows hh = rowsOf(info, bands, 4 * g, plane);
        const int h = static_cast<int>(low.size() + lh.size());
        const int wl = static_cast<int>(low[0].size());
        const int wh = hl.empty() ? 0 : static_cast<int>(hl[0].size());
        Rows lowColumns(h, PyrionPlane(wl));
        Rows highColumns(h, PyrionPlane(wh));
        auto columns = [h](const Rows& l, const Rows& hi, int width, Rows& out) {
            std::vector<std::int32_t> a(l.size()), b(hi.size());
            for (int x = 0; x < width; ++x) {
                for (std::size_t y = 0; y < l.size(); ++y) a[y] = l[y][x];
                for (std::size_t y = 0; y < hi.size(); ++y) b[y] = hi[y][x];
                const std::vector<std::int32_t> column = inverse53Line(a, b);
                for (int y = 0; y < h; ++y) out[y][x] = column[y];
            }
        };
        // Columns are undone before rows, the reverse of forward53. Since the steps round, the
        // other order would not restore the samples exactly.
        columns(low, lh, wl, lowColumns);
        columns(hl, hh, wh, highColumns);
        Rows out(h);
        for (int y = 0; y < h; ++y) {
            out[y] = inverse53Line(lowColumns[y], highColumns[y]);
        }
        low = std::move(out);
    }
    if (addResidual) {
        add(low, rowsOf(info, bands, 4 * levels + 1, plane));
    }
    return low;
}

// A temporary subblock is positioned only to learn its rectangle in the band. The result is packed
// without gaps: sample (x, y) of plane p sits at (p * h + y) * w + x, where w and h are the
// subblock's own size and may be smaller at a band's edge.
std::vector<std::int32_t> subblockCoefficients(const QV3ImageInfo& info, const PyrionBands& bands, std::uint32_t band,
                                               std::uint32_t number)
{
    QV3Subblock sb;
    sb.setPlaneCount(info.planeCount);
    sb.setPosition(static_cast<std::uint8_t>(band), number, info);
    const std::int32_t w = sb.getWidth();
    const std::int32_t h = sb.getHeight();
    const std::int32_t bw = info.band(band).width;
    std::vector<std::int32_t> values(static_cast<std::size_t>(w) * h * info.planeCount);
    for (std::uint16_t p = 0; p < info.planeCount; ++p) {
        for (std::int32_t y = 0; y < h; ++y) {
            const auto from = bands[band][p].begin() + static_cast<std::ptrdiff_t>(sb.y0 + y) * bw + sb.x0;
            std::copy(from, from + w, values.begin() + (static_cast<std::ptrdiff_t>(p) * h + y) * w);
        }
    }
    return values;
}

// Checks the number of bands, planes and samples first, because the copying in
// subblockCoefficients has no bounds checks. A band without subblocks leaves an empty vector, so
// the outer index stays equal to the band number.
std::vector<std::vector<std::unique_ptr<QV3Subblock>>> codeSubblocks(const QV3ImageInfo& info,
                                                                     const PyrionBands& bands)
{
    require(bands.size() == info.bandCount, "band count");
    std::vector<float> table(257);
    buildDistortionTable(table.data());
    std::vector<std::vector<std::unique_ptr<QV3Subblock>>> subblocks(info.bandCount);
    for (std::uint32_t band = 0; band < info.bandCount; ++band) {
        require(bands[band].size() == info.planeCount, "plane count");
        const QV3BandInfo& b = info.band(band);
        for (const PyrionPlane& plane : bands[band]) {
            require(plane.size() == static_cast<std::size_t>(b.width) * b.height, "band size");
        }
        const std::uint32_t count = b.subblockRows * b.subblockColumns;
        for (std::uint32_t n = 0; n < count; ++n) {
            auto sb = std::make_unique<QV3Subblock>();
            sb->setPlaneCount(info.planeCount);
            sb->setPosition(static_cast<std::uint8_t>(band), n, info);
            std::vector<std::int32_t> work = subblockCoefficients(info, bands, band, n);
            const std::size_t area = static_cast<std::size_t>(sb->getWidth()) * sb->getHeight();
            std::vector<std::int32_t*> rows;
            for (std::uint16_t p = 0; p < info.planeCount; ++p) {
                rows.push_back(work.data() + p * area);
            }
            // Slot 0 of the shared table carries the weight of the current band, so it is set
            // before encode is called.
            table[0] = bandWeight(band);
            require(sb->encode(rows.data(), -1, 0, table.data(), false) == NV_SUCCESS, "subblock coding");
            const std::uint32_t key = info.keyNumberWidth == 1   ? 0xA5u
                                      : info.keyNumberWidth == 2 ? 0x5678u
                                                                 : 0x12345678u;
            // Every bitplane slot gets the key, including those without data, so it does not
            // matter here which records itemsOf will later select.
            for (std::uint16_t p = 0; p < info.planeCount; ++p) {
                for (int j = 0; j < 32; ++j) {
                    sb->record(p, j).keyNumber = info.keyNumbersStored ? key : 0;
                }
            }
            subblocks[band].push_back(std::move(sb));
        }
    }
    return subblocks;
}

// Layout 0 puts each item header directly before its record; layout 2 writes all record bytes,
// then all item headers, with an offset field pointing to the latter. The minor version selects
// the long or short form for item headers and offset alike.
std::vector<std::uint8_t> planesetPacket(const QV3ImageInfo& info,
                                         const std::vector<std::vector<std::unique_ptr<QV3Subblock>>>& subblocks,
                                         std::uint32_t imageNumber, std::uint8_t order, std::uint8_t layout,
                                         std::uint8_t minor)
{
    require(layout == 0 || layout == 2, "layout");
    require(minor <= 1, "body version");
    auto stream = memoryStream();
    QV3PacketType type(4, 0, 0, imageNumber, 0, minor);
    std::int64_t lengthPosition = 0;
    require(type.write(*stream, lengthPosition) == NV_SUCCESS, "packet header");
    const std::int64_t bodyStart = stream->tell();
    const std::vector<Item> items = itemsOf(info, subblocks, order);
    // Runs of absent bitplanes are items too but are left out of this count.
    std::uint64_t records = 0;
    for (const Item& item : items) {
        records += item.record ? 1 : 0;
    }
    writeByte(*stream, order);
    writeByte(*stream, layout);
    writeUInt64BE(*stream, records);
    const bool longForm = minor == 1;
    if (layout == 0) {
        for (const Item& item : items) {
            writeItem(*stream, item, longForm);
            if (item.record) {
                writeRecordBytes(*stream, info, *item.bits);
            }
        }
    } else {
        // The order byte, layout byte and 8-byte count put this field at body offset 10. It is
        // reserved as zero since the size of the data is not yet known. With 100 bytes of record
        // data, the long form later stores 10 + 8 + 100 = 118.
        const std::int64_t offsetAt = stream->tell();
        longForm ? writeUInt64BE(*stream, 0) : writeBigEndian32(*stream, 0);
        for (const Item& item : items) {
            if (item.record) {
                writeRecordBytes(*stream, info, *item.bits);
            }
        }
        const std::int64_t itemsAt = stream->tell();
        for (const Item& item : items) {
            writeItem(*stream, item, longForm);
        }
        const std::int64_t end = stream->tell();
        stream->seek(offsetAt, NVIOStreamInf::Start);
        if (longForm) {
            // Counted from the body's first byte.
            writeUInt64BE(*stream, static_cast<std::uint64_t>(itemsAt - bodyStart));
        } else {
            // Counted from the packet's first byte.
            writeBigEndian32(*stream, static_cast<std::uint32_t>(itemsAt));
        }
        // The position must return to the end, because the packet length below is taken from
        // tell(); left behind the offset field, it would cut the length short.
        stream->seek(end, NVIOStreamInf::Start);
    }
    const std::int64_t end = stream->tell();
    require(type.patchLength(*stream, lengthPosition, static_cast<std::uint64_t>(end - bodyStart)) == NV_SUCCESS,
            "packet length");
    return bytesOf(*stream);
}

// The packets are serialised before the file header and contents, then joined in file order. All
// packets of an image carry the same number.
std::vector<std::uint8_t> writePyrionFile(const PyrionFixtureFile& file)
{
    std::vector<Bytes> packets;
    std::uint32_t number = 1;
    for (const PyrionFixtureImage& image : file.images) {
        // A copy, because computeBandLayout changes the description and the caller's file is
        // const. The header, the coding and the plane-set packet all use this copy.
        QV3ImageInfo info = image.info;
        require(info.computeBandLayout() == NV_SUCCESS, "image description");
        QV3HeaderPacket header(QV3HeaderPacket::makeType(number, info));
        header.setImageInfo(&info, false);
        packets.push_back(libraryPacket(header));
        if (!image.xmp.empty()) {
            QV3MetadataPacket metadata(QV3PacketType(2, 4, 0, number, 0, 0));
            // The metadata packet is given a malloc buffer of its own, not the vector's storage,
            // and this function does not free it after the call.
            auto* bytes = static_cast<std::uint8_t*>(std::malloc(image.xmp.size()));
            require(bytes != nullptr, "memory");
            std::memcpy(bytes, image.xmp.data(), image.xmp.size());
            metadata.setData(bytes, static_cast<std::uint32_t>(image.xmp.size()));
            packets.push_back(libraryPacket(metadata));
        }
        packets.push_back(
            planesetPacket(info, codeSubblocks(info, image.bands), number, image.order, image.layout, image.planesetMinor));
        ++number;
    }
    auto stream = memoryStream();
    require(file.version.writeFileHeader(*stream) == NV_SUCCESS, "file header");
    Bytes out = bytesOf(*stream);
    if (file.contentsVersion >= 0) {
        const QV3PacketType type(6, 0, 0, 0, static_cast<std::uint8_t>(file.contentsVersion), 0);
        Bytes body(4);
        for (int i = 0; i < 4; ++i) {
            // Stored with the highest byte first: image 1 gives 00 00 00 01, and the default -1
            // gives FF FF FF FF.
            body[i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(file.overviewImage) >> (24 - 8 * i));
        }
        if (file.contentsVersion == 1) {
            // The table of every packet header in file order, this packet's
            // own first, each with its 8-byte body length.
            std::size_t tableSize = type.headerSize();
            for (const Bytes& packet : packets) {
                tableSize += headerLength(packet);
            }
            // The packet's own header holds its body length, which counts the table that includes
            // this very header. Coding a zero-filled body of the final size, 4 + tableSize, gives
            // the right length, and cutting the result to headerSize() keeps just the header.
            Bytes own = packetOf(type, Bytes(4 + tableSize));
            own.resize(type.headerSize());
            append(body, own);
            for (const Bytes& packet : packets) {
                body.insert(body.end(), packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(headerLength(packet)));
            }
        }
        append(out, packetOf(type, body));
    }
    for (const Bytes& packet : packets) {
        append(out, packet);
    }
    return out;
}

} // namespace Norvane::test

#include "J2KOracleCases.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "J2KTestFiles.h"
#include "PackedHeaderStreams.h"

namespace Norvane::test {

namespace {

using packed_streams::Bytes;

constexpr J2KHeaders kPlain = J2KHeaders::plain;
// The stream of the packed-header cases: irreversible, precincts with SOP
// and EPH, PCRL, two layers, origin (17, 12), and more tiles than a
// persistent reader keeps, so that later reads load some tiles again.
constexpr const char* kPackedOptions = "-n 3 -I -t 8,8 -T 13,9 -p PCRL -c [32,32],[16,16],[16,16] -r 20,5 -SOP -EPH";

using NorvaneTest::run;

bool writeBytes(const std::string& path, const Bytes& data)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return bool(out);
}

// A smooth ramp with some texture, of the component's depth.
std::int32_t patternSample(const J2KCase& c, int comp, int x, int y)
{
    const std::int64_t range = std::int64_t(1) << c.precision;
    const std::int64_t v = (std::int64_t(x) * 5 + std::int64_t(y) * 3 + comp * 37 + ((x / 4) ^ (y / 4)) * 2) *
                           std::max<std::int64_t>(range / 256, 1);
    std::int64_t s = v % range;
    if (c.isSigned)
        s -= range / 2;
    return static_cast<std::int32_t>(s);
}

// Component after component, 1 byte per sample up to 8 bits, else 2 bytes
// most significant first.
Bytes rawSamples(const J2KCase& c)
{
    Bytes raw;
    for (int comp = 0; comp < c.components; comp++)
        for (int y = 0; y < c.height; y++)
            for (int x = 0; x < c.width; x++) {
                const std::int32_t v = patternSample(c, comp, x, y);
                if (c.precision > 8)
                    raw.push_back(static_cast<std::uint8_t>((v >> 8) & 255));
                raw.push_back(static_cast<std::uint8_t>(v & 255));
            }
    return raw;
}

// Pixel-interleaved 8-bit samples for ImageMagick's raw RGBA reader.
Bytes interleavedSamples(const J2KCase& c)
{
    Bytes raw;
    for (int y = 0; y < c.height; y++)
        for (int x = 0; x < c.width; x++)
            for (int comp = 0; comp < c.components; comp++)
                raw.push_back(static_cast<std::uint8_t>(patternSample(c, comp, x, y)));
    return raw;
}

} // namespace

const std::vector<J2KCase>& j2kCases()
{
    // Canvas sizes are the component sizes times the sub-sampling, so that
    // every component has the size given whatever the origin.
    static const std::vector<J2KCase> cases = {
        {"grey8", 70, 66, 1, 8, false, 1, 1, 0, 0, "-n 4", kPlain, false, false},
        {"bilevel_odd_origin", 50, 40, 1, 1, false, 1, 1, 3, 5, "-n 3", kPlain, false, false},
        {"three_bits_two_components", 40, 36, 2, 3, false, 1, 1, 0, 0, "-n 3", kPlain, false, false},
        {"rgb8_rct", 66, 50, 3, 8, false, 1, 1, 0, 0, "-n 3 -mct 1", kPlain, false, false},
        {"rgb8_ict_odd_tiles", 75, 61, 3, 8, false, 1, 1, 7, 9, "-n 3 -I -mct 1 -t 32,24 -T 3,5 -r 30,10", kPlain,
         true, false},
        {"rgb8_lossy_no_colour_transform", 64, 52, 3, 8, false, 1, 1, 0, 0, "-n 3 -I -mct 0 -r 20", kPlain, true,
         false},
        {"four_components_10bit_layers", 48, 40, 4, 10, false, 1, 1, 0, 0, "-n 3 -r 20,10,1", kPlain, false, false},
        {"five_components_signed7", 40, 34, 5, 7, true, 1, 1, 1, 1, "-n 3", kPlain, false, false},
        {"grey9_signed", 44, 38, 1, 9, true, 1, 1, 0, 0, "-n 3", kPlain, false, false},
        {"signed12_rct", 48, 40, 3, 12, true, 1, 1, 0, 0, "-n 3 -mct 1", kPlain, false, false},
        {"signed8_rct", 64, 64, 3, 8, true, 1, 1, 0, 0, "-n 5 -mct 1", kPlain, false, false},
        {"grey15_lossy", 52, 44, 1, 15, false, 1, 1, 0, 0, "-n 3 -I", kPlain, true, false},
        {"grey16", 50, 42, 1, 16, false, 1, 1, 0, 0, "-n 3", kPlain, false, false},
        {"signed16_lossy", 50, 42, 2, 16, true, 1, 1, 0, 0, "-n 3 -I", kPlain, true, false},
        // Sub-sampled components, with the origin at 0 and odd.
        {"sub2x1", 40, 48, 1, 8, false, 2, 1, 0, 0, "-n 3", kPlain, false, false},
        {"sub2x1_origin_5_0", 64, 64, 1, 8, false, 2, 1, 5, 0, "-n 5", kPlain, false, false},
        {"sub1x2_odd_origin", 40, 36, 2, 8, false, 1, 2, 3, 7, "-n 3", kPlain, false, false},
        {"sub4x4", 36, 32, 3, 8, false, 4, 4, 0, 0, "-n 3", kPlain, false, false},
        {"sub4x4_origin_2_7", 32, 24, 3, 8, false, 4, 4, 2, 7, "-n 3", kPlain, false, false},
        {"sub5x3_origin_1_160", 30, 40, 1, 8, false, 5, 3, 1, 160, "-n 3", kPlain, false, false},
        // An odd origin: the reduced levels are one sample short of the
        // image's size at their magnification.
        {"odd_origin_65x47", 65, 47, 1, 8, false, 1, 1, 17, 31, "-n 3", kPlain, false, false},
        // The same tiled stream with its packet headers in the packets, in
        // the main header and in the tile-part headers.
        {"headers_plain", 80, 60, 3, 8, false, 1, 1, 17, 12, kPackedOptions, kPlain, true, false},
        {"headers_ppm", 80, 60, 3, 8, false, 1, 1, 17, 12, kPackedOptions, J2KHeaders::ppm, true, false},
        {"headers_ppt", 80, 60, 3, 8, false, 1, 1, 17, 12, kPackedOptions, J2KHeaders::ppt, true, false},
        {"rgba_channel_definition", 60, 50, 4, 8, false, 1, 1, 0, 0, "", kPlain, false, true},
        // Twenty layers at rates that rise to lossless, in precincts of up to
        // 16 x 16 blocks of 4 x 4 per band: most blocks first enter in a late
        // layer, so that the packet headers pass over runs of blocks their
        // tag trees exclude.
        {"late_layers_small_blocks", 128, 128, 1, 8, false, 1, 1, 0, 0,
         "-n 3 -b 4,4 -c [128,128] -r 200,150,120,100,80,60,50,40,32,26,20,16,12,10,8,6,4,3,2,1", kPlain, false,
         false},
    };
    return cases;
}

void PrintTo(const J2KCase& c, std::ostream* os) { *os << c.name; }

std::string makeJ2KFile(const J2KCase& c, const std::string& folder, std::string& error)
{
    const std::string base = folder + "/" + c.name;
    if (c.alpha) {
        const std::string png = base + ".png", jp2 = base + ".jp2";
        if (!writeBytes(base + ".rgba", interleavedSamples(c))) {
            error = "cannot write the samples";
            return {};
        }
        const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
        if (run("convert -size " + size + " -depth 8 'rgba:" + base + ".rgba' 'PNG32:" + png + "'") != 0) {
            error = "convert failed";
            return {};
        }
        if (run("gdal_translate -q -of JP2OpenJPEG -co ALPHA=YES -co REVERSIBLE=YES -co QUALITY=100 "
                "-co RESOLUTIONS=3 '" + png + "' '" + jp2 + "'") != 0) {
            error = "gdal_translate failed";
            return {};
        }
        return jp2;
    }
    const std::string raw = base + ".raw", j2k = base + ".j2k";
    if (!writeBytes(raw, rawSamples(c))) {
        error = "cannot write the samples";
        return {};
    }
    std::ostringstream format;
    format << c.width * c.dx << "," << c.height * c.dy << "," << c.components << "," << c.precision << ","
           << (c.isSigned ? "s" : "u") << "@";
    for (int comp = 0; comp < c.components; comp++)
        format << (comp ? ":" : "") << c.dx << "x" << c.dy;
    std::string command = "opj_compress -i '" + raw + "' -o '" + j2k + "' -F " + format.str() + " " + c.options;
    if (c.originX != 0 || c.originY != 0)
        command += " -d " + std::to_string(c.originX) + "," + std::to_string(c.originY);
    if (run(command) != 0) {
        error = "opj_compress failed: " + command;
        return {};
    }
    if (c.headers != J2KHeaders::plain) {
        try {
            const packed_streams::Parsed parsed = packed_streams::parseSopEph(NorvaneTest::readFile(j2k));
            const auto packing =
                c.headers == J2KHeaders::ppm ? packed_streams::Packing::ppm : packed_streams::Packing::ppt;
            if (!writeBytes(j2k, packed_streams::rewrite(parsed, packing, 200))) {
                error = "cannot write the packed stream";
                return {};
            }
        } catch (const std::exception& e) {
            error = e.what();
            return {};
        }
    }
    return j2k;
}

std::int32_t J2KPlane::at(std::int64_t x, std::int64_t y) const
{
    x = std::clamp<std::int64_t>(x, 0, width - 1);
    y = std::clamp<std::int64_t>(y, 0, height - 1);
    return samples[std::size_t(y) * std::size_t(width) + std::size_t(x)];
}

std::vector<J2KPlane> opjDecodeLevel(const std::string& file, int level, const std::string& folder)
{
    const std::string base = folder + "/oracle-" + std::to_string(level);
    for (int comp = 0; comp < 16384; comp++) {
        if (std::remove((base + "_" + std::to_string(comp) + ".pgx").c_str()) != 0)
            break;
    }
    if (run("opj_decompress -i '" + file + "' -o '" + base + ".pgx' -r " + std::to_string(level)) != 0)
        return {};
    std::vector<J2KPlane> planes;
    for (int comp = 0;; comp++) {
        std::ifstream in(base + "_" + std::to_string(comp) + ".pgx", std::ios::binary);
        if (!in)
            break;
        // "PG ML +|- depth width height", then the samples, most
        // significant byte first.
        std::string magic, order, sign;
        int depth = 0;
        J2KPlane plane;
        in >> magic >> order >> sign >> depth >> plane.width >> plane.height;
        in.get();
        if (magic != "PG" || order != "ML" || depth < 1 || depth > 16 || plane.width <= 0 || plane.height <= 0)
            return {};
        const bool isSigned = sign == "-";
        const std::size_t n = std::size_t(plane.width) * std::size_t(plane.height);
        for (std::size_t i = 0; i < n; i++) {
            std::int32_t v = in.get();
            if (depth > 8)
                v = (v << 8) | in.get();
            if (isSigned && depth <= 8)
                v = static_cast<std::int8_t>(v);
            else if (isSigned)
                v = static_cast<std::int16_t>(v);
            plane.samples.push_back(v);
        }
        if (!in)
            return {};
        planes.push_back(std::move(plane));
    }
    return planes;
}

int j2kTolerance(const J2KCase& c)
{
    if (!c.lossy)
        return 0;
    return c.precision <= 8 ? 1 : 3;
}

} // namespace Norvane::test

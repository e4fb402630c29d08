/*
 * Serves both ends of an encode test. makeImage builds the planes, setImageSiz and the two
 * attribute parsers fill in the parameters, and pushTileRows feeds rows to the forward transforms.
 * Once the stream is written, opjDecodePlanes passes it through files to opj_decompress and
 * returns planes laid out like those of Image, so the two can be compared directly. SIZ attributes
 * go in before the code-stream is created and the others after, hence the separate entry points.
 */
#include "EncodeSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "orr/params/siz_params.h"
#include "orr/mct/orr_multi_analysis.h"
#include "orr/samples/orr_sample_line.h"

namespace codec_test {

Image makeImage(int w, int h, int comps, unsigned seed, const Wave& wave)
{
    Image im;
    im.width = w;
    im.height = h;
    im.comps = comps;
    // One generator runs through the components in order, so the planes of a given seed do not
    // change when more components are added.
    std::mt19937 rng(seed);
    for (int c = 0; c < comps; c++) {
        std::vector<int> p(static_cast<std::size_t>(w * h));
        // With noise 12, the generator's value modulo 25, less 12, gives -12 to 12.
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                p[static_cast<std::size_t>(y * w + x)]
                    = std::clamp(static_cast<int>(128 + 90 * std::sin((x + wave.shift * c) * wave.fx) * std::cos(y * wave.fy))
                            + static_cast<int>(rng() % static_cast<unsigned>(2 * wave.noise + 1)) - wave.noise,
                        0, 255);
        im.planes.push_back(std::move(p));
    }
    return im;
}

void setImageSiz(siz_params& siz, int width, int height, const std::vector<int>& precisions)
{
    // Index 0 is the vertical size and index 1 the horizontal.
    siz.set_int("Ssize", 0, 0, height);
    siz.set_int("Ssize", 0, 1, width);
    siz.set_int("Scomponents", 0, 0, static_cast<int>(precisions.size()));
    for (std::size_t c = 0; c < precisions.size(); c++) {
        siz.set_int("Sprecision", static_cast<int>(c), 0, precisions[c]);
        siz.set_bool("Ssigned", static_cast<int>(c), 0, false);
        siz.set_int("Ssampling", static_cast<int>(c), 0, 1);
        siz.set_int("Ssampling", static_cast<int>(c), 1, 1);
    }
}

namespace {

void parseAttributes(orr_params* params, const std::vector<std::string>& attributes, bool siz)
{
    for (const std::string& a : attributes)
        if ((a[0] == 'S') == siz) {
            EXPECT_TRUE(params->parse_attribute_string(a.c_str())) << a;
        }
}

} // namespace

void parseSizAttributes(siz_params& siz, const std::vector<std::string>& attributes)
{
    parseAttributes(&siz, attributes, true);
}

void parseCodingAttributes(orr_params* root, const std::vector<std::string>& attributes)
{
    parseAttributes(root, attributes, false);
}

std::vector<std::vector<int>> opjDecodePlanes(const TempDir& dir, const std::vector<std::uint8_t>& cs, int comps,
    std::size_t plane_samples, int layers)
{
    const std::string in = dir.path() + "/decode.j2k", out = dir.path() + "/decode.raw";
    // The temporary stream closes at the end of this statement, so the file is written out before
    // the tool runs.
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(cs.data()), static_cast<std::streamsize>(cs.size()));
    // Removes an earlier result, which would otherwise be read back if the tool wrote nothing.
    std::remove(out.c_str());
    std::string cmd = "opj_decompress -i '" + in + "' -o '" + out + "'";
    if (layers > 0)
        cmd += " -l " + std::to_string(layers);
    if (run(cmd + " >/dev/null 2>&1") != 0)
        return {};
    const std::vector<std::uint8_t> raw = readFile(out);
    if (comps <= 0 || raw.empty() || raw.size() % static_cast<std::size_t>(comps) != 0)
        return {};
    const std::size_t n = raw.size() / static_cast<std::size_t>(comps);
    if (plane_samples != 0 && n != plane_samples)
        return {};
    std::vector<std::vector<int>> planes(static_cast<std::size_t>(comps));
    // The output holds the planes one after another: 3 components in 30000 bytes put component 1
    // at bytes 10000 to 19999.
    for (std::size_t c = 0; c < planes.size(); c++)
        planes[c].assign(raw.begin() + static_cast<std::ptrdiff_t>(c * n), raw.begin() + static_cast<std::ptrdiff_t>((c + 1) * n));
    return planes;
}

void pushTileRows(orr_multi_analysis& fwd, const std::vector<orr_dims>& dims,
    const std::function<int(int c, int y, int x)>& sample)
{
    const int comps = static_cast<int>(dims.size());
    std::vector<int> next(dims.size(), 0);
    std::vector<orr_sample_line*> lines(dims.size(), nullptr);
    for (bool more = true; more;) {
        more = false;
        for (int c = 0; c < comps; c++) {
            const orr_dims& d = dims[std::size_t(c)];
            // The first exchange only fetches a line; later ones hand over the filled line and
            // return the next.
            orr_sample_line* l = lines[std::size_t(c)] ? lines[std::size_t(c)] : fwd.exchange_line(c, false);
            // A null line is not the end: the component is passed over and asked again in the next
            // round while rows remain.
            if (!l || next[std::size_t(c)] >= d.size.y)
                continue;
            const int y = next[std::size_t(c)]++;
            for (int x = 0; x < d.size.x; x++) {
                const int v = sample(c, y, x);
                // A sample of 64 becomes 0.25 in a float line and 2048 in an irreversible 16-bit
                // line; absolute lines take 64 as it is.
                if (l->get_fbuf())
                    l->get_fbuf()[x] = static_cast<float>(v) / 256.0f;
                else if (l->get_buf16())
                    // Irreversible 16-bit lines hold 13 fraction bits.
                    l->get_buf16()[x] = static_cast<std::int16_t>(l->is_absolute() ? v : std::lround(v / 256.0f * 8192.0f));
                else
                    l->get_buf32()[x] = v;
            }
            lines[std::size_t(c)] = fwd.exchange_line(c, true);
            more = true;
        }
        for (int c = 0; c < comps; c++)
            more = more || next[std::size_t(c)] < dims[std::size_t(c)].size.y;
    }
}

} // namespace codec_test

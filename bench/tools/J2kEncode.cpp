// Encodes a PGM/PPM or PGX image into a raw JPEG 2000 code-stream through the
// codec's code-stream generation, with the codec's attribute strings as
// options. Used by bench/j2k-encode and for checking the codec by hand beside
// opj_compress / opj_decompress.
//
//   nv_j2k_encode -i <in.pgm|.ppm|.pgx> -o <out.j2c> [attribute ...]
//                 [-bytes b1,b2,...] [-slopes s1,s2,...] [-rate r1,r2,...]
//
// Attributes are the codec's own strings ("Clevels=5", "Corder=RPCL",
// "Stiles={512,512}", "Cblk={32,32}", "ORGgen_plt=yes", ...). `-bytes` gives
// cumulative byte targets per quality layer (0: no target; the last layer
// then takes all that is left), `-slopes` slope thresholds instead; the
// number of entries sets `Clayers` unless an attribute does. `-rate` gives
// the layers as compression ratios against the raw image, as opj_compress
// -r does (1 or 0: everything left).
//
// Reversible streams (the default) have their code-blocks coded here with
// the codec's block encoder from a reversible 5/3 forward transform
// computed in this tool (with the reversible colour transform for three or
// more components when `Cycc` is on). With `Creversible=no` the image rows
// go through the codec's own forward road instead (colour transform, 9/7
// wavelet, quantisation and the subband encoders).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "jpeg2000/codestream/orr_code_block.h"
#include "jpeg2000/codestream/orr_codestream.h"
#include "jpeg2000/coding/ord_block_encoder.h"
#include "jpeg2000/messaging/orr_message_handlers.h"
#include "jpeg2000/orr_compressed_target.h"
#include "jpeg2000/orr_message.h"
#include "jpeg2000/params/siz_params.h"
#include "jpeg2000/transform/orr_multi_analysis.h"
#include "jpeg2000/transform/orr_sample_line.h"

namespace {

class ErrorSink : public orr_message {
public:
    void put_text(const char* text) override { std::cerr << text; }
    void flush(bool end_of_message) override
    {
        if (end_of_message)
            std::cerr << std::endl;
    }
};

class FileTarget : public orr_compressed_target {
public:
    explicit FileTarget(const std::string& path) : file_(std::fopen(path.c_str(), "wb")) {}
    ~FileTarget() override
    {
        if (file_)
            std::fclose(file_);
    }
    bool ok() const { return file_ != nullptr; }
    bool write(const std::uint8_t* buf, int n) override
    {
        return std::fwrite(buf, 1, static_cast<std::size_t>(n), file_) == static_cast<std::size_t>(n);
    }
    bool open_rewrite(std::int64_t back) override
    {
        std::fflush(file_);
        end_ = ftello(file_);
        return back <= end_ && fseeko(file_, end_ - static_cast<off_t>(back), SEEK_SET) == 0;
    }
    bool close_rewrite() override { return std::fflush(file_) == 0 && fseeko(file_, end_, SEEK_SET) == 0; }

private:
    std::FILE* file_;
    off_t end_ = 0;
};

struct Image {
    int width = 0, height = 0, bits = 8;
    bool is_signed = false;
    std::vector<std::vector<int>> planes;
};

bool read_token(std::istream& in, std::string& tok)
{
    tok.clear();
    int ch;
    while ((ch = in.get()) != EOF) {
        if (ch == '#') {
            while ((ch = in.get()) != EOF && ch != '\n') {
            }
            continue;
        }
        if (!std::isspace(ch)) {
            tok.push_back(static_cast<char>(ch));
            break;
        }
    }
    while ((ch = in.peek()) != EOF && !std::isspace(ch)) {
        tok.push_back(static_cast<char>(in.get()));
    }
    return !tok.empty();
}

bool read_image(const std::string& path, Image& im)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    const bool pgx = path.size() > 4 && path.compare(path.size() - 4, 4, ".pgx") == 0;
    std::string magic;
    long w = 0, h = 0, maxval = 0;
    bool big_endian = true;
    if (pgx) {
        // "PG ML|LM +|- bits width height" then the samples.
        std::string order, sign, bits_s, ws, hs;
        if (!read_token(in, magic) || magic != "PG" || !read_token(in, order) || !read_token(in, sign))
            return false;
        big_endian = order == "ML";
        if (sign != "+" && sign != "-") {
            bits_s = sign;
            sign = "+";
        } else if (!read_token(in, bits_s))
            return false;
        if (!read_token(in, ws) || !read_token(in, hs))
            return false;
        im.is_signed = sign == "-";
        im.bits = std::atoi(bits_s.c_str());
        w = std::atol(ws.c_str());
        h = std::atol(hs.c_str());
        in.get();
        im.planes.resize(1);
    } else {
        std::string ws, hs, ms;
        if (!read_token(in, magic) || (magic != "P5" && magic != "P6") || !read_token(in, ws) || !read_token(in, hs)
            || !read_token(in, ms))
            return false;
        in.get();
        w = std::atol(ws.c_str());
        h = std::atol(hs.c_str());
        maxval = std::atol(ms.c_str());
        if (maxval < 1 || maxval > 65535)
            return false;
        im.bits = 1;
        while ((1L << im.bits) - 1 < maxval)
            im.bits++;
        im.planes.resize(magic == "P6" ? 3 : 1);
    }
    if (w < 1 || h < 1 || w > 1 << 16 || h > 1 << 16 || im.bits < 1 || im.bits > 16)
        return false;
    im.width = static_cast<int>(w);
    im.height = static_cast<int>(h);
    const int bytes = im.bits > 8 ? 2 : 1;
    const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
    for (auto& p : im.planes)
        p.resize(n);
    std::vector<std::uint8_t> raw(n * im.planes.size() * static_cast<size_t>(bytes));
    if (!in.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(raw.size())))
        return false;
    for (size_t i = 0; i < n; i++)
        for (size_t c = 0; c < im.planes.size(); c++) {
            size_t at = (i * im.planes.size() + c) * static_cast<size_t>(bytes);
            int v = bytes == 1 ? raw[at]
                               : (big_endian ? (raw[at] << 8) | raw[at + 1] : (raw[at + 1] << 8) | raw[at]);
            if (im.is_signed && v >= (1 << (im.bits - 1)))
                v -= 1 << im.bits;
            im.planes[c][i] = v;
        }
    return true;
}

// One reversible 5/3 analysis of the samples at positions [i0, i1) of a
// line (x[k] for position i0 + k), in place, interleaved: even positions
// become low-pass, odd ones high-pass.
void analyse_53(int* x, int i0, int i1)
{
    const int n = i1 - i0;
    if (n == 1) {
        if (i0 & 1)
            x[0] *= 2;
        return;
    }
    auto at = [&](int pos) {
        while (pos < i0 || pos >= i1)
            pos = pos < i0 ? 2 * i0 - pos : 2 * (i1 - 1) - pos;
        return pos - i0;
    };
    for (int p = i0 | 1; p < i1; p += 2)
        x[p - i0] -= (x[at(p - 1)] + x[at(p + 1)]) >> 1; // floor division
    for (int p = (i0 + 1) & ~1; p < i1; p += 2)
        x[p - i0] += (x[at(p - 1)] + x[at(p + 1)] + 2) >> 2;
}

struct Band {
    int y0, x0, rows, cols;
    std::vector<int> v;
};

int ceil_half(int v)
{
    return (v + 1) >> 1;
}
int floor_half(int v)
{
    return v >> 1;
}

// The subbands of `levels` 5/3 levels over a region of rows [y0, y1) and
// columns [x0, x1): bands[0] is the lowest LL, then per level from the
// lowest HL, LH, HH.
std::vector<Band> transform(std::vector<int> a, int y0, int y1, int x0, int x1, int levels)
{
    std::vector<Band> details;
    for (int l = 0; l < levels; l++) {
        const int rows = y1 - y0, cols = x1 - x0;
        std::vector<int> col(static_cast<size_t>(rows));
        for (int x = 0; x < cols; x++) {
            for (int y = 0; y < rows; y++)
                col[static_cast<size_t>(y)] = a[static_cast<size_t>(y * cols + x)];
            analyse_53(col.data(), y0, y1);
            for (int y = 0; y < rows; y++)
                a[static_cast<size_t>(y * cols + x)] = col[static_cast<size_t>(y)];
        }
        for (int y = 0; y < rows; y++)
            analyse_53(a.data() + static_cast<size_t>(y * cols), x0, x1);
        // Split: low positions are even, high ones odd.
        const int ly0 = ceil_half(y0), ly1 = ceil_half(y1), hy0 = floor_half(y0), hy1 = floor_half(y1);
        const int lx0 = ceil_half(x0), lx1 = ceil_half(x1), hx0 = floor_half(x0), hx1 = floor_half(x1);
        auto take = [&](bool high_y, bool high_x) {
            Band b;
            b.y0 = high_y ? hy0 : ly0;
            b.x0 = high_x ? hx0 : lx0;
            b.rows = high_y ? hy1 - hy0 : ly1 - ly0;
            b.cols = high_x ? hx1 - hx0 : lx1 - lx0;
            for (int y = y0; y < y1; y++)
                for (int x = x0; x < x1; x++)
                    if (((y & 1) != 0) == high_y && ((x & 1) != 0) == high_x)
                        b.v.push_back(a[static_cast<size_t>((y - y0) * cols + (x - x0))]);
            return b;
        };
        std::vector<Band> level = { take(false, true), take(true, false), take(true, true) };
        details.insert(details.begin(), level.begin(), level.end());
        Band ll = take(false, false);
        a = std::move(ll.v);
        y0 = ly0;
        y1 = ly1;
        x0 = lx0;
        x1 = lx1;
    }
    Band ll { y0, x0, y1 - y0, x1 - x0, std::move(a) };
    details.insert(details.begin(), std::move(ll));
    return details;
}

std::vector<long long> parse_list(const char* s)
{
    std::vector<long long> v;
    std::stringstream ss(s);
    std::string item;
    while (std::getline(ss, item, ','))
        v.push_back(std::atoll(item.c_str()));
    return v;
}

std::vector<double> parse_rates(const char* s)
{
    std::vector<double> v;
    std::stringstream ss(s);
    std::string item;
    while (std::getline(ss, item, ','))
        v.push_back(std::atof(item.c_str()));
    return v;
}

// The rows of every component of `tile` through the codec's forward road
// (centred samples: integers for reversible lines, -0.5 .. 0.5 otherwise,
// x 8192 on 16-bit lines).
void push_through_analysis(orr_codestream cs, orr_tile tile, const Image& im, int origin_y, int origin_x)
{
    const int comps = static_cast<int>(im.planes.size());
    orr_dims td;
    tile.access_component(0).access_resolution(tile.access_component(0).get_num_resolutions() - 1).get_dims(td);
    orr_multi_analysis fwd;
    struct Guard {
        orr_multi_analysis& a;
        ~Guard() { a.destroy(); }
    } guard { fwd };
    fwd.create(cs, tile);
    const int offset = im.is_signed ? 0 : 1 << (im.bits - 1);
    const float scale = 1.0f / static_cast<float>(1 << im.bits);
    std::vector<orr_sample_line*> lines(static_cast<size_t>(comps), nullptr);
    std::vector<int> next(static_cast<size_t>(comps), 0);
    for (bool more = true; more;) {
        more = false;
        for (int c = 0; c < comps; c++) {
            const size_t k = static_cast<size_t>(c);
            if (next[k] >= td.size.y)
                continue;
            more = true;
            if (lines[k] == nullptr && (lines[k] = fwd.exchange_line(c, false)) == nullptr)
                continue;
            const int* src = im.planes[k].data()
                + static_cast<size_t>(td.pos.y - origin_y + next[k]) * static_cast<size_t>(im.width)
                + static_cast<size_t>(td.pos.x - origin_x);
            orr_sample_line* l = lines[k];
            for (int x = 0; x < td.size.x; x++) {
                const int v = src[x] - offset;
                if (l->get_buf16())
                    l->get_buf16()[x] = static_cast<std::int16_t>(
                        l->is_absolute() ? v : static_cast<int>(std::lround(v * scale * 8192.0f)));
                else if (l->get_buf32())
                    l->get_buf32()[x] = v;
                else
                    l->get_fbuf()[x] = static_cast<float>(v) * scale;
            }
            next[k]++;
            lines[k] = fwd.exchange_line(c, true);
        }
    }
    fwd.destroy();
}

int usage()
{
    std::cerr << "usage: nv_j2k_encode -i <in.pgm|.ppm|.pgx> -o <out.j2c> [attribute ...] [-bytes b1,b2,...] "
                 "[-slopes s1,s2,...] [-rate r1,r2,...]\n";
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::string in_path, out_path;
    std::vector<std::string> attributes;
    std::vector<long long> bytes, slopes;
    std::vector<double> rates;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "-i" && i + 1 < argc)
            in_path = argv[++i];
        else if (a == "-o" && i + 1 < argc)
            out_path = argv[++i];
        else if (a == "-bytes" && i + 1 < argc)
            bytes = parse_list(argv[++i]);
        else if (a == "-slopes" && i + 1 < argc)
            slopes = parse_list(argv[++i]);
        else if (a == "-rate" && i + 1 < argc)
            rates = parse_rates(argv[++i]);
        else if (!a.empty() && a[0] != '-')
            attributes.push_back(a);
        else
            return usage();
    }
    if (in_path.empty() || out_path.empty())
        return usage();
    Image im;
    if (!read_image(in_path, im)) {
        std::cerr << "Cannot read the image " << in_path << "\n";
        return 1;
    }
    FileTarget target(out_path);
    if (!target.ok()) {
        std::cerr << "Cannot write " << out_path << "\n";
        return 1;
    }
    ErrorSink sink;
    orr_set_error_handler(&sink);
    orr_set_warning_handler(&sink);

    const int comps = static_cast<int>(im.planes.size());
    orr_codestream cs;
    auto start = std::chrono::steady_clock::now();
    try {
        siz_params siz;
        siz.set_int("Ssize", 0, 0, im.height);
        siz.set_int("Ssize", 0, 1, im.width);
        siz.set_int("Scomponents", 0, 0, comps);
        for (int c = 0; c < comps; c++) {
            siz.set_int("Sprecision", c, 0, im.bits);
            siz.set_bool("Ssigned", c, 0, im.is_signed);
            siz.set_int("Ssampling", c, 0, 1);
            siz.set_int("Ssampling", c, 1, 1);
        }
        for (const std::string& a : attributes)
            if (a[0] == 'S' && !siz.parse_attribute_string(a.c_str())) {
                std::cerr << "Unknown attribute " << a << "\n";
                return 2;
            }
        // The image sits at the canvas origin asked for.
        int origin_y = 0, origin_x = 0;
        siz.get_int("Sorigin", 0, 0, origin_y);
        siz.get_int("Sorigin", 0, 1, origin_x);
        siz.set_int("Ssize", 0, 0, im.height + origin_y);
        siz.set_int("Ssize", 0, 1, im.width + origin_x);
        siz.finalize(false);
        cs.create(&siz, &target);
        orr_params* root = cs.access_siz();
        // Reversible unless asked otherwise.
        if (std::none_of(attributes.begin(), attributes.end(),
                [](const std::string& a) { return a.compare(0, 11, "Creversible") == 0; }))
            root->parse_attribute_string("Creversible=yes");
        if (!rates.empty()) {
            // Ratios against the raw image, as opj_compress -r counts them.
            const double raw = static_cast<double>(im.width) * im.height * comps * im.bits / 8.0;
            // Highest ratio (smallest layer) first; 1 or 0 (everything) last.
            auto key = [](double r) { return r <= 1.0 ? 0.0 : r; };
            std::sort(rates.begin(), rates.end(), [&](double a, double b) { return key(a) > key(b); });
            bytes.clear();
            for (double r : rates)
                bytes.push_back(r <= 1.0 ? 0 : static_cast<long long>(raw / r));
        }
        int layers = static_cast<int>(std::max(bytes.size(), slopes.size()));
        if (layers > 0)
            root->parse_attribute_string(("Clayers=" + std::to_string(layers)).c_str());
        for (const std::string& a : attributes)
            if (a[0] != 'S' && !root->parse_attribute_string(a.c_str())) {
                std::cerr << "Unknown attribute " << a << "\n";
                return 2;
            }

        auto coder = ord_block_encoder::create();
        orr_dims tiles;
        cs.get_valid_tiles(tiles);
        for (int ty = 0; ty < tiles.size.y; ty++)
            for (int tx = 0; tx < tiles.size.x; tx++) {
                orr_tile tile = cs.open_tile(orr_coords(tiles.pos.y + ty, tiles.pos.x + tx));
                if (!tile.access_component(0).get_reversible()) {
                    push_through_analysis(cs, tile, im, origin_y, origin_x);
                    tile.close();
                    continue;
                }
                // The tile's samples, level shifted, through the colour transform.
                const int top = tile.access_component(0).get_num_resolutions() - 1;
                orr_dims td;
                tile.access_component(0).access_resolution(top).get_dims(td);
                const size_t n = static_cast<size_t>(td.size.y) * static_cast<size_t>(td.size.x);
                std::vector<std::vector<int>> t(static_cast<size_t>(comps), std::vector<int>(n));
                for (int c = 0; c < comps; c++)
                    for (int y = 0; y < td.size.y; y++)
                        for (int x = 0; x < td.size.x; x++)
                            t[static_cast<size_t>(c)][static_cast<size_t>(y * td.size.x + x)]
                                = im.planes[static_cast<size_t>(c)]
                                           [static_cast<size_t>(td.pos.y - origin_y + y) * static_cast<size_t>(im.width)
                                               + static_cast<size_t>(td.pos.x - origin_x + x)]
                                - (im.is_signed ? 0 : 1 << (im.bits - 1));
                if (tile.get_ycc() && comps >= 3)
                    for (size_t i = 0; i < n; i++) {
                        int r = t[0][i], g = t[1][i], b = t[2][i];
                        t[0][i] = (r + 2 * g + b) >> 2;
                        t[1][i] = b - g;
                        t[2][i] = r - g;
                    }
                for (int c = 0; c < comps; c++) {
                    orr_tile_component tc = tile.access_component(c);
                    const int levels = tc.get_num_resolutions() - 1;
                    std::vector<Band> bands = transform(std::move(t[static_cast<size_t>(c)]), td.pos.y,
                        td.pos.y + td.size.y, td.pos.x, td.pos.x + td.size.x, levels);
                    for (size_t k = 0; k < bands.size(); k++) {
                        const int r = k == 0 ? 0 : 1 + static_cast<int>((k - 1) / 3);
                        const int b = k == 0 ? 0 : 1 + static_cast<int>((k - 1) % 3);
                        orr_subband band = tc.access_resolution(r).access_subband(b);
                        const Band& src = bands[k];
                        orr_dims bd, blocks;
                        band.get_dims(bd);
                        if (bd.pos.y != src.y0 || bd.pos.x != src.x0 || bd.size.y != src.rows || bd.size.x != src.cols) {
                            std::cerr << "Subband geometry differs from the transform's\n";
                            return 1;
                        }
                        band.get_valid_blocks(blocks);
                        orr_coords nominal, first;
                        band.get_block_size(nominal, first);
                        for (int by = blocks.pos.y; by < blocks.pos.y + blocks.size.y; by++)
                            for (int bx = blocks.pos.x; bx < blocks.pos.x + blocks.size.x; bx++) {
                                orr_code_block* cb = band.open_block(orr_coords(by, bx));
                                const int y0 = std::max(bd.pos.y, by * nominal.y) - bd.pos.y;
                                const int x0 = std::max(bd.pos.x, bx * nominal.x) - bd.pos.x;
                                const int rows = cb->size.y, cols = cb->size.x;
                                const int words = 4 * ((rows + 3) / 4) * cols;
                                cb->reserve_sample_buffer(2, words);
                                cb->sample_buffer = cb->reserved_buffer(2);
                                cb->sample_capacity = cb->reserved_capacity(2);
                                std::fill(cb->sample_buffer, cb->sample_buffer + words, 0);
                                const int K = cb->K_max_prime;
                                std::uint32_t all = 0;
                                for (int y = 0; y < rows; y++)
                                    for (int x = 0; x < cols; x++) {
                                        int v = src.v[static_cast<size_t>((y0 + y) * src.cols + x0 + x)];
                                        std::uint32_t word = (static_cast<std::uint32_t>(std::abs(v)) << (31 - K))
                                            | (v < 0 ? 0x80000000u : 0u);
                                        cb->sample_buffer[y * cols + x] = static_cast<std::int32_t>(word);
                                        all |= word & 0x7FFFFFFFu;
                                    }
                                cb->missing_msbs = all ? __builtin_clz(all) - 1 : K;
                                coder->encode(cb, true, band.get_msb_distortion_weight(), 0);
                                band.close_block(cb);
                            }
                    }
                }
                tile.close();
            }
        int num_layers = 1;
        {
            int v = 1;
            orr_params* cod = cs.access_siz()->access_cluster("COD");
            if (cod && cod->get_int("Clayers", 0, 0, v))
                num_layers = v;
        }
        std::vector<std::int64_t> layer_bytes(static_cast<size_t>(num_layers), 0);
        std::vector<std::uint16_t> thresholds(static_cast<size_t>(num_layers), 0);
        for (size_t l = 0; l < bytes.size() && l < layer_bytes.size(); l++)
            layer_bytes[l] = bytes[l];
        for (size_t l = 0; l < slopes.size() && l < thresholds.size(); l++)
            thresholds[l] = static_cast<std::uint16_t>(slopes[l]);
        cs.flush(layer_bytes.data(), num_layers, thresholds.data());
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::cerr << "encoded " << im.width << "x" << im.height << "x" << comps << " in " << seconds << " s;";
        for (int l = 0; l < num_layers; l++)
            std::cerr << " layer " << l << ": " << layer_bytes[static_cast<size_t>(l)] << " bytes (slope "
                      << thresholds[static_cast<size_t>(l)] << ")";
        std::cerr << "\n";
        cs.destroy();
    } catch (...) {
        if (cs.exists())
            cs.destroy();
        return 1;
    }
    return 0;
}

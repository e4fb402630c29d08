// Encodes a PGM/PPM or PGX image into a JPEG 2000 code-stream through the
// codec's code-stream generation, with the codec's attribute strings as
// options. Used by bench/j2k-encode and for checking the codec by hand beside
// opj_compress / opj_decompress.
//
//   nv_j2k_encode -i <in.pgm|.ppm|.pgx> -o <out.j2c|.jp2|.jpx> [attribute ...]
//                 [-bytes b1,b2,...] [-slopes s1,s2,...]
//
// An output name ending in .jp2 gets a JP2 file, .jpx (or .jpf) a JPX file
// of one code-stream and one layer (sRGB for three or more components, else
// greyscale); any other name the raw code-stream. The output is written
// under a temporary name and renamed when complete, so a failed run leaves
// no file behind.
// Attributes are the codec's own strings ("Clevels=5", "Corder=RPCL",
// "Stiles={512,512}", "Cblk={32,32}", "ORGgen_plt=yes", ...). `-bytes` gives
// cumulative byte targets per quality layer (0: no target; the last layer
// then takes all that is left), `-slopes` slope thresholds instead; the
// number of entries sets `Clayers` unless an attribute does.
//
// The code-blocks are coded here with the codec's block encoder from a
// reversible 5/3 forward transform computed in this tool (with the
// reversible colour transform for three or more components when `Cycc` is
// on), so the streams are lossless with all layers; irreversible coding
// waits for the codec's own forward transform road.
#include <algorithm>
#include <chrono>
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
#include "jpeg2000/jp2/jp2_family_tgt.h"
#include "jpeg2000/jp2/jp2_target.h"
#include "jpeg2000/jp2/jpx/jpx_target.h"
#include "jpeg2000/coding/ord_block_encoder.h"
#include "jpeg2000/messaging/orr_message_handlers.h"
#include "jpeg2000/orr_compressed_target.h"
#include "jpeg2000/orr_message.h"
#include "jpeg2000/params/siz_params.h"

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
    ~FileTarget() override { close_file(); }
    // False when a write or the close failed.
    bool close_file()
    {
        if (file_ == nullptr)
            return true;
        const bool ok = !std::ferror(file_);
        const bool closed = std::fclose(file_) == 0;
        file_ = nullptr;
        return ok && closed;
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

// Ends the encoding early with the exit code (bad options, unusable input).
struct Refused {
    int code;
};

bool ends_with(const std::string& s, const char* tail)
{
    const std::size_t n = std::strlen(tail);
    if (s.size() < n)
        return false;
    for (std::size_t i = 0; i < n; i++)
        if (std::tolower(static_cast<unsigned char>(s[s.size() - n + i])) != tail[i])
            return false;
    return true;
}

int usage()
{
    std::cerr << "usage: nv_j2k_encode -i <in.pgm|.ppm|.pgx> -o <out.j2c|.jp2|.jpx> [attribute ...] [-bytes b1,b2,...] "
                 "[-slopes s1,s2,...]\n";
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::string in_path, out_path;
    std::vector<std::string> attributes;
    std::vector<long long> bytes, slopes;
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
    enum class Format { raw, jp2, jpx } format = Format::raw;
    if (ends_with(out_path, ".jp2"))
        format = Format::jp2;
    else if (ends_with(out_path, ".jpx") || ends_with(out_path, ".jpf"))
        format = Format::jpx;
    const std::string temp_path = out_path + ".part";
    std::unique_ptr<FileTarget> raw;
    if (format == Format::raw) {
        raw = std::make_unique<FileTarget>(temp_path);
        if (!raw->ok()) {
            std::cerr << "Cannot write " << out_path << "\n";
            return 1;
        }
    }
    ErrorSink sink;
    orr_set_error_handler(&sink);
    orr_set_warning_handler(&sink);

    const int comps = static_cast<int>(im.planes.size());
    // The file-format layers (declared before the code-stream so that they
    // outlive it).
    std::unique_ptr<jp2_family_tgt> family;
    std::unique_ptr<jp2_target> jp2;
    std::unique_ptr<jpx_target> jpx;
    jpx_codestream_target jpx_stream;
    jp2_output_box* jpx_box = nullptr;
    bool complete = false;
    int failure_code = 1; // 2 for bad options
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
                throw Refused{2};
            }
        // The image sits at the canvas origin asked for.
        int origin_y = 0, origin_x = 0;
        siz.get_int("Sorigin", 0, 0, origin_y);
        siz.get_int("Sorigin", 0, 1, origin_x);
        siz.set_int("Ssize", 0, 0, im.height + origin_y);
        siz.set_int("Ssize", 0, 1, im.width + origin_x);
        siz.finalize(false);
        orr_compressed_target* target = raw.get();
        if (format != Format::raw) {
            family = std::make_unique<jp2_family_tgt>();
            family->open(temp_path.c_str());
            const int space = comps >= 3 ? 16 : 17; // sRGB or greyscale
            if (format == Format::jp2) {
                jp2 = std::make_unique<jp2_target>();
                jp2->open(family.get());
                jp2->access_dimensions().init(&siz);
                jp2->access_colour().init(space);
                jp2->write_header();
                jp2->open_codestream(false);
                target = jp2.get();
            } else {
                jpx = std::make_unique<jpx_target>();
                jpx->open(family.get());
                jpx_stream = jpx->add_codestream();
                jpx_stream.access_dimensions().init(&siz);
                jpx->add_layer().add_colour().init(space);
                while (jpx->write_headers() != nullptr) {
                }
                jpx_box = jpx_stream.open_stream();
                target = jpx_box;
            }
        }
        cs.create(&siz, target);
        orr_params* root = cs.access_siz();
        root->parse_attribute_string("Creversible=yes");
        int layers = static_cast<int>(std::max(bytes.size(), slopes.size()));
        if (layers > 0)
            root->parse_attribute_string(("Clayers=" + std::to_string(layers)).c_str());
        for (const std::string& a : attributes)
            if (a[0] != 'S' && !root->parse_attribute_string(a.c_str())) {
                std::cerr << "Unknown attribute " << a << "\n";
                throw Refused{2};
            }

        auto coder = ord_block_encoder::create();
        orr_dims tiles;
        cs.get_valid_tiles(tiles);
        for (int ty = 0; ty < tiles.size.y; ty++)
            for (int tx = 0; tx < tiles.size.x; tx++) {
                orr_tile tile = cs.open_tile(orr_coords(tiles.pos.y + ty, tiles.pos.x + tx));
                if (!tile.access_component(0).get_reversible()) {
                    std::cerr << "This tool codes reversibly only (Creversible=yes).\n";
                    throw Refused{2};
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
                            throw Refused{1};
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
                                coder->encode(cb, true, 1.0, 0);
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
        bool ok = true;
        if (jp2)
            ok = jp2->close();
        if (jpx) {
            ok = jpx_box->close();
            ok = jpx->close() && ok;
        }
        if (family)
            ok = family->close() && ok;
        complete = ok;
    } catch (const Refused& r) {
        failure_code = r.code;
        if (cs.exists())
            cs.destroy();
    } catch (...) {
        if (cs.exists())
            cs.destroy();
    }
    // Everything is closed before the file is kept or removed.
    try {
        jpx.reset();
        jp2.reset();
        family.reset();
    } catch (...) {
        complete = false;
    }
    if (raw)
        complete = complete && raw->close_file();
    raw.reset();
    if (!complete || std::rename(temp_path.c_str(), out_path.c_str()) != 0) {
        std::remove(temp_path.c_str());
        std::cerr << "Failed to write " << out_path << "\n";
        return failure_code;
    }
    return 0;
}

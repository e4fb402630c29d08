// Encodes a PGM/PPM or PGX image into a JPEG 2000 code-stream through the
// codec's code-stream generation, with the codec's attribute strings as
// options. Used by bench/j2k-encode and for checking the codec by hand beside
// opj_compress / opj_decompress.
//
//   nv_j2k_encode -i <in.pgm|.ppm|.pgx> -o <out.j2c|.jp2|.jpx> [attribute ...]
//                 [-bytes b1,b2,...] [-slopes s1,s2,...] [-rate r1,r2,...] [-threads n]
//                 [-max_bytes b]
//
// An output name ending in .jp2 gets a JP2 file, .jpx (or .jpf) a JPX file
// of one code-stream and one layer (sRGB for three or more components, else
// greyscale); any other name the raw code-stream. The output is written
// under a temporary name and renamed when complete, so a failed run leaves
// no file behind.
// Attributes are the codec's own strings ("Clevels=5", "Corder=RPCL",
// "Stiles={512,512}", "Cblk={32,32}", "ORGgen_plt=yes", ...). `-bytes` gives
// cumulative byte targets per quality layer (0: no target; such a layer gets
// a share of the bytes between its neighbours' targets, the last one all that
// is left), `-slopes` slope thresholds instead; the
// number of entries sets `Clayers` unless an attribute does. `-rate` gives
// the layers as compression ratios against the raw image, as opj_compress
// -r does (1 or 0: everything left). `-max_bytes` sets the code-stream's
// byte budget before coding (`orr_codestream::set_max_bytes`): block coders
// may then stop early and stored passes are trimmed as the rate statistics
// grow.
//
// `-threads n` codes with a thread group of n threads (the calling thread and
// n - 1 workers); 0, the default, codes on the calling thread alone. The
// code-stream is the same whatever the count.
//
// Each tile goes through the codec's forward transforms (multi-component,
// colour, wavelet) and subband encoders; `Creversible=yes` is the default,
// `Creversible=no` codes irreversibly.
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

#include "orr/codestream/packets/orr_code_block.h"
#include "orr/codestream/orr_codestream.h"
#include "orr/jp2/jp2_family_tgt.h"
#include "orr/jp2/jp2_target.h"
#include "orr/jp2/jpx_write/jpx_target.h"
#include "orr/messaging/orr_message_handlers.h"
#include "orr/orr_compressed_target.h"
#include "orr/orr_message.h"
#include "orr/params/siz_params.h"
#include "orr/threads/orr_thread.h"
#include "orr/mct/orr_multi_analysis.h"
#include "orr/samples/orr_sample_line.h"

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
        // "PG ML|LM [+|-] bits width height" then the samples; writers put
        // the sign apart from the depth or attached to it ("-12").
        std::string order, sign, bits_s, ws, hs;
        if (!read_token(in, magic) || magic != "PG" || !read_token(in, order) || !read_token(in, sign))
            return false;
        big_endian = order == "ML";
        if (sign == "+" || sign == "-") {
            if (!read_token(in, bits_s))
                return false;
        } else if (sign[0] == '+' || sign[0] == '-') {
            bits_s = sign.substr(1);
            sign.resize(1);
        } else {
            bits_s = sign;
            sign = "+";
        }
        if (bits_s.empty() || bits_s.size() > 2 || bits_s.find_first_not_of("0123456789") != std::string::npos)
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
            if (im.is_signed) {
                // Negative samples come sign-extended to the whole storage
                // word (as decoders write them) or in the low `bits` alone.
                const int word = 8 * bytes;
                if (v >= 1 << (word - 1))
                    v -= 1 << word;
                else if (v >= 1 << (im.bits - 1))
                    v -= 1 << im.bits;
                if (v < -(1 << (im.bits - 1)) || v >= 1 << (im.bits - 1))
                    return false;
            } else if (v >= 1 << im.bits)
                return false;
            im.planes[c][i] = v;
        }
    return true;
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

std::vector<double> parse_rates(const char* s)
{
    std::vector<double> v;
    std::stringstream ss(s);
    std::string item;
    while (std::getline(ss, item, ','))
        v.push_back(std::atof(item.c_str()));
    return v;
}

int usage()
{
    std::cerr << "usage: nv_j2k_encode -i <in.pgm|.ppm|.pgx> -o <out.j2c|.jp2|.jpx> [attribute ...] [-bytes b1,b2,...] "
                 "[-slopes s1,s2,...] [-rate r1,r2,...] [-threads n] [-max_bytes b]\n";
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::string in_path, out_path;
    std::vector<std::string> attributes;
    std::vector<long long> bytes, slopes;
    std::vector<double> rates;
    int threads = 0;
    long long max_bytes = 0;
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
        else if (a == "-max_bytes" && i + 1 < argc) {
            max_bytes = std::atoll(argv[++i]);
            if (max_bytes <= 0)
                return usage();
        } else if (a == "-threads" && i + 1 < argc) {
            threads = std::atoi(argv[++i]);
            if (threads < 0 || threads > orr_thread_entity::MAX_THREADS)
                return usage();
        }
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
    // The group outlives the code-stream.
    orr_thread_env env;
    if (threads > 0) {
        env.create();
        for (int t = 1; t < threads; t++)
            if (!env.add_thread()) {
                std::cerr << "Cannot start " << threads << " threads\n";
                raw.reset();
                std::remove(temp_path.c_str());
                return 1;
            }
    }
    orr_thread_env* const envp = threads > 0 ? &env : nullptr;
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
        // Reversible unless an attribute says otherwise.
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
        // A `Clayers` attribute wins over the number of list entries.
        int layers = static_cast<int>(std::max(bytes.size(), slopes.size()));
        if (layers > 0
            && std::none_of(attributes.begin(), attributes.end(),
                [](const std::string& a) { return a.compare(0, 7, "Clayers") == 0; }))
            root->parse_attribute_string(("Clayers=" + std::to_string(layers)).c_str());
        for (const std::string& a : attributes)
            if (a[0] != 'S' && !root->parse_attribute_string(a.c_str())) {
                std::cerr << "Unknown attribute " << a << "\n";
                throw Refused{2};
            }
        if (max_bytes > 0)
            cs.set_max_bytes(max_bytes);

        orr_dims tiles;
        cs.get_valid_tiles(tiles);
        for (int ty = 0; ty < tiles.size.y; ty++)
            for (int tx = 0; tx < tiles.size.x; tx++) {
                orr_tile tile = cs.open_tile(orr_coords(tiles.pos.y + ty, tiles.pos.x + tx), envp);
                orr_multi_analysis engine;
                struct Guard {
                    orr_multi_analysis& e;
                    ~Guard() { e.destroy(); }
                } guard { engine };
                engine.create(cs, tile, envp);
                // Rows of every component in turn; a component whose line is
                // not free yet (the colour transform waits for the others)
                // is taken up again on the next round.
                std::vector<orr_dims> dims(static_cast<size_t>(comps));
                for (int c = 0; c < comps; c++) {
                    orr_tile_component tc = tile.access_component(c);
                    tc.access_resolution(tc.get_num_resolutions() - 1).get_dims(dims[static_cast<size_t>(c)]);
                }
                std::vector<int> next(static_cast<size_t>(comps), 0);
                std::vector<orr_sample_line*> lines(static_cast<size_t>(comps), nullptr);
                for (bool more = true; more;) {
                    more = false;
                    for (int c = 0; c < comps; c++) {
                        const size_t k = static_cast<size_t>(c);
                        const orr_dims& d = dims[k];
                        if (next[k] >= d.size.y)
                            continue;
                        more = true;
                        orr_sample_line* l = lines[k] ? lines[k] : engine.exchange_line(c, false, envp);
                        if (!l)
                            continue;
                        const int* src = im.planes[k].data()
                            + static_cast<size_t>(d.pos.y - origin_y + next[k]) * static_cast<size_t>(im.width)
                            + static_cast<size_t>(d.pos.x - origin_x);
                        const int offset = im.is_signed ? 0 : 1 << (im.bits - 1);
                        const float scale = 1.0f / static_cast<float>(1 << im.bits);
                        if (std::int16_t* b16 = l->get_buf16()) {
                            // Irreversible 16-bit lines hold 13 fraction bits.
                            for (int x = 0; x < d.size.x; x++)
                                b16[x] = static_cast<std::int16_t>(l->is_absolute()
                                        ? src[x] - offset
                                        : std::lround((src[x] - offset) * scale * 8192.0f));
                        } else if (std::int32_t* b32 = l->get_buf32()) {
                            for (int x = 0; x < d.size.x; x++)
                                b32[x] = src[x] - offset;
                        } else if (float* f = l->get_fbuf()) {
                            for (int x = 0; x < d.size.x; x++)
                                f[x] = static_cast<float>(src[x] - offset) * scale;
                        }
                        next[k]++;
                        lines[k] = engine.exchange_line(c, true, envp);
                    }
                }
                engine.destroy();
                tile.close(envp);
            }
        // Transforms and block coding (what threads share) apart from the
        // rate control and packet writing of the flush.
        const double coding_seconds
            = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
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
        std::cerr << "encoded " << im.width << "x" << im.height << "x" << comps << " in " << seconds << " s (coding "
                  << coding_seconds << " s);";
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

// Decodes a raw JPEG 2000 code-stream through the codec's stripe
// decompressor and writes the samples as PGX (one file per component, named
// like opj_decompress names them), PGM/PPM, or planar big-endian raw, or
// only decodes them to memory (no output name). Used by bench/j2k-decode and
// for checking the codec by hand beside opj_decompress.
//
//   nv_j2k_decode -i <in.j2c> [-o <out.pgx|.pgm|.ppm|.raw>] [-r discard]
//                 [-l layers] [-d x0,y0,x1,y1] [-c c0,c1,...] [-s stripe rows]
//                 [-repeat n] [-threads n [-tiles n] [-dbuf rows]]
//
// With -threads n (1 to 64) the decode runs with a thread environment of n
// threads (the calling thread and n - 1 workers); without it, everything runs
// on the calling thread. -tiles and -dbuf set the stripe decompressor's tile
// concurrency (default 0: its own choice) and double-buffering height
// (default -1: its own choice; 0: none).
//
// Reports the best decode time of the runs (the code-stream is read from its
// file as decoding needs it; only the last run writes the output) and
// MPixel/s of component 0 on standard error.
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

#include "orr/codestream/orr_codestream.h"
#include "orr/messaging/orr_message_handlers.h"
#include "orr/orr_compressed_source.h"
#include "orr/orr_message.h"
#include "orr/ord_startup.h"
#include "orr/threads/orr_thread.h"
#include "orr/mct/ord_colour_transforms.h"
#include "orr/simd/ord_processor_probe.h"
#include "orr/output/orr_stripe_decompressor.h"

namespace {

// Reads the code-stream from its file as the reader's stream adapters do, so
// that the process holds no copy of the compressed data.
class FileSource : public orr_compressed_source {
public:
    explicit FileSource(const std::string& path) : file_(std::fopen(path.c_str(), "rb")) {}
    ~FileSource() override
    {
        if (file_)
            std::fclose(file_);
    }
    bool ok() const { return file_ != nullptr; }
    int get_capabilities() override { return ORR_SOURCE_CAP_SEQUENTIAL | ORR_SOURCE_CAP_SEEKABLE; }
    int read(std::uint8_t* buf, int n) override
    {
        return n <= 0 ? 0 : static_cast<int>(std::fread(buf, 1, static_cast<std::size_t>(n), file_));
    }
    bool seek(std::int64_t offset) override { return fseeko(file_, static_cast<off_t>(offset), SEEK_SET) == 0; }
    std::int64_t get_pos() override { return static_cast<std::int64_t>(ftello(file_)); }

private:
    std::FILE* file_;
};

class ErrorSink : public orr_message {
public:
    void put_text(const char* text) override { std::cerr << text; }
    void flush(bool end) override
    {
        if (end)
            std::cerr << "\n";
    }
};

// Runs `body`, which works on `cs`. On a codec error (its text already
// went to the error sink) or an exception the code-stream is destroyed and
// the answer is false.
template <class Body>
bool run_on(orr_codestream& cs, Body&& body)
{
    try {
        body();
        return true;
    } catch (int) {
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
    }
    if (cs.exists())
        cs.destroy();
    return false;
}

std::vector<int> numbers(const std::string& text)
{
    std::vector<int> v;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');)
        v.push_back(std::atoi(item.c_str()));
    return v;
}

struct Component {
    int width = 0, height = 0, bits = 0;
    bool is_signed = false;
    int done = 0;
};

// Writes rows of native samples in the chosen format as they arrive.
class Writer {
public:
    Writer(const std::string& name, const std::vector<Component>& comps) : comps_(comps)
    {
        const std::string ext = name.size() > 4 ? name.substr(name.size() - 4) : "";
        if (ext == ".pgx") {
            kind_ = pgx;
            for (size_t c = 0; c < comps.size(); c++) {
                const std::string path = name.substr(0, name.size() - 4) + "_" + std::to_string(c) + ".pgx";
                files_.emplace_back(path, std::ios::binary);
                files_.back() << "PG ML " << (comps[c].is_signed ? "- " : "+ ") << comps[c].bits << " "
                              << comps[c].width << " " << comps[c].height << "\n";
            }
        } else if (ext == ".pgm" || ext == ".ppm") {
            kind_ = pnm;
            const int n = ext == ".ppm" ? 3 : 1;
            if (static_cast<int>(comps.size()) < n)
                throw std::runtime_error("not enough components for " + ext);
            for (int c = 1; c < n; c++)
                if (comps[static_cast<size_t>(c)].width != comps[0].width
                    || comps[static_cast<size_t>(c)].height != comps[0].height)
                    throw std::runtime_error("components of different sizes cannot share a PNM file");
            pnm_channels_ = n;
            files_.emplace_back(name, std::ios::binary);
            files_.back() << (n == 3 ? "P6\n" : "P5\n") << comps[0].width << " " << comps[0].height << "\n"
                          << ((1 << std::min(comps[0].bits, 16)) - 1) << "\n";
            pending_.resize(static_cast<size_t>(n));
        } else {
            kind_ = raw;
            files_.emplace_back(name, std::ios::binary);
            std::int64_t at = 0;
            for (const Component& c : comps) {
                offsets_.push_back(at);
                at += static_cast<std::int64_t>(c.width) * c.height * (c.bits <= 8 ? 1 : 2);
            }
        }
    }

    // One row of component c.
    void row(size_t c, const std::int32_t* s, int y)
    {
        const Component& comp = comps_[c];
        const int bytes = comp.bits <= 8 ? 1 : comp.bits <= 16 ? 2 : 4;
        std::string out(static_cast<size_t>(comp.width * bytes), '\0');
        for (int x = 0; x < comp.width; x++)
            for (int b = 0; b < bytes; b++)
                out[static_cast<size_t>(x * bytes + b)] = static_cast<char>(s[x] >> (8 * (bytes - 1 - b)));
        if (kind_ == pgx)
            files_[c].write(out.data(), static_cast<std::streamsize>(out.size()));
        else if (kind_ == raw) {
            files_[0].seekp(offsets_[c] + static_cast<std::int64_t>(y) * comp.width * bytes);
            files_[0].write(out.data(), static_cast<std::streamsize>(out.size()));
        } else if (static_cast<int>(c) < pnm_channels_) {
            pending_[c].push_back(out);
            // Rows go out once every channel holds one.
            while (std::all_of(pending_.begin(), pending_.end(), [](const auto& q) { return !q.empty(); })) {
                std::string line;
                for (int x = 0; x < comp.width; x++)
                    for (auto& q : pending_)
                        line.append(q.front(), static_cast<size_t>(x * bytes), static_cast<size_t>(bytes));
                files_[0].write(line.data(), static_cast<std::streamsize>(line.size()));
                for (auto& q : pending_)
                    q.erase(q.begin());
            }
        }
    }

private:
    enum { pgx, pnm, raw } kind_;
    const std::vector<Component>& comps_;
    std::vector<std::ofstream> files_;
    std::vector<std::int64_t> offsets_;
    int pnm_channels_ = 0;
    std::vector<std::vector<std::string>> pending_;
};

} // namespace

int main(int argc, char** argv)
{
    std::string input, output;
    int discard = 0, layers = 0, stripe = 0, repeat = 1, threads = 0, simd = -1, tiles = 0, dbuf = -1;
    std::vector<int> window, comps;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string opt = argv[i], val = argv[i + 1];
        if (opt == "-i")
            input = val;
        else if (opt == "-o")
            output = val;
        else if (opt == "-r")
            discard = std::atoi(val.c_str());
        else if (opt == "-l")
            layers = std::atoi(val.c_str());
        else if (opt == "-d")
            window = numbers(val);
        else if (opt == "-c")
            comps = numbers(val);
        else if (opt == "-s")
            stripe = std::atoi(val.c_str());
        else if (opt == "-repeat")
            repeat = std::max(1, std::atoi(val.c_str()));
        else if (opt == "-simd")
            simd = std::atoi(val.c_str());
        else if (opt == "-threads")
            threads = std::clamp(std::atoi(val.c_str()), 0, orr_thread_entity::MAX_THREADS);
        else if (opt == "-tiles")
            tiles = std::atoi(val.c_str());
        else if (opt == "-dbuf")
            dbuf = std::atoi(val.c_str());
        else {
            std::cerr << "unknown option " << opt << "\n";
            return 2;
        }
    }
    if (input.empty() || (!window.empty() && window.size() != 4)) {
        std::cerr << "usage: nv_j2k_decode -i <in.j2c> [-o <out.pgx|.pgm|.ppm|.raw>] [-r discard] [-l layers]"
                     " [-d x0,y0,x1,y1] [-c c0,c1,...] [-s stripe rows] [-repeat n] [-threads n] [-tiles n] [-dbuf rows] [-simd level]\n";
        return 2;
    }
    if (simd >= 0) {
        // Kernels are chosen when objects are configured: force the level first.
        ord_initialise_codec();
        ord_force_simd_level(simd);
        ord_select_colour_transform_kernels();
    }
    ErrorSink sink;
    orr_set_error_handler(&sink);
    orr_set_warning_handler(&sink);

    const auto restrict = [&](orr_codestream& cs) {
        orr_dims region;
        if (!window.empty())
            region = orr_dims(orr_coords(window[1], window[0]), orr_coords(window[3] - window[1], window[2] - window[0]));
        if (comps.empty())
            cs.apply_input_restrictions(0, 0, discard, layers, window.empty() ? nullptr : &region);
        else
            cs.apply_input_restrictions(static_cast<int>(comps.size()), comps.data(), discard, layers,
                window.empty() ? nullptr : &region);
    };
    const int preferred = stripe > 0 ? stripe : 8, most = stripe > 0 ? stripe : 1024;

    // Stripes go into one buffer per component, reused by every run; memory
    // stays at one stripe whatever the image size. The buffers are sized for
    // the tallest stripe and written once before any timing starts, so the
    // page faults of a first touch are not counted as decode time.
    std::vector<std::vector<std::int16_t>> buf16;
    std::vector<std::vector<std::int32_t>> buf32;
    {
        FileSource source(input);
        if (!source.ok()) {
            std::cerr << "cannot read " << input << "\n";
            return 1;
        }
        orr_codestream cs;
        if (!run_on(cs, [&] {
            cs.create(&source);
            restrict(cs);
            const int n = cs.get_num_components(true);
            bool wide = false;
            for (int c = 0; c < n; c++)
                wide = wide || cs.get_bit_depth(c, true) > 16;
            std::vector<int> heights(static_cast<size_t>(n)), tallest(static_cast<size_t>(n));
            orr_stripe_decompressor d;
            d.start(cs, false, false, nullptr);
            if (n > 0)
                d.get_recommended_stripe_heights(preferred, most, heights.data(), tallest.data());
            d.finish();
            d.reset(true);
            buf16.resize(static_cast<size_t>(n));
            buf32.resize(static_cast<size_t>(n));
            for (int c = 0; c < n; c++) {
                orr_dims dims;
                cs.get_dims(c, dims, true);
                const size_t need = static_cast<size_t>(std::max(tallest[static_cast<size_t>(c)], 0))
                    * static_cast<size_t>(std::max(dims.size.x, 0));
                if (wide)
                    buf32[static_cast<size_t>(c)].resize(need);
                else
                    buf16[static_cast<size_t>(c)].resize(need);
            }
            cs.destroy();
        }))
            return 1;
    }

    double best = 1e30;
    std::int64_t pixels = 0;
    for (int run = 0; run < repeat; run++) {
        FileSource source(input);
        if (!source.ok()) {
            std::cerr << "cannot read " << input << "\n";
            return 1;
        }
        // The environment outlives the code-stream and the decompressor.
        orr_thread_env env;
        if (threads > 0) {
            env.create();
            for (int t = 1; t < threads; t++)
                env.add_thread();
        }
        orr_thread_env* const envp = threads > 0 ? &env : nullptr;
        orr_codestream cs;
        if (!run_on(cs, [&] {
            const auto t0 = std::chrono::steady_clock::now();
            cs.create(&source, envp);
            restrict(cs);
            const int n = cs.get_num_components(true);
            std::vector<Component> cinfo(static_cast<size_t>(n));
            bool wide = false;
            pixels = 0;
            for (int c = 0; c < n; c++) {
                orr_dims d;
                cs.get_dims(c, d, true);
                Component& k = cinfo[static_cast<size_t>(c)];
                k.width = d.size.x;
                k.height = d.size.y;
                k.bits = cs.get_bit_depth(c, true);
                k.is_signed = cs.get_signed(c, true);
                wide = wide || k.bits > 16;
                if (c == 0)
                    pixels = static_cast<std::int64_t>(k.width) * k.height;
            }
            std::unique_ptr<Writer> writer;
            if (!output.empty() && run == repeat - 1)
                writer = std::make_unique<Writer>(output, cinfo);
            std::vector<int> heights(static_cast<size_t>(n)), precisions(static_cast<size_t>(n));
            std::unique_ptr<bool[]> is_signed(new bool[static_cast<size_t>(std::max(n, 1))]);
            buf16.resize(static_cast<size_t>(n));
            buf32.resize(static_cast<size_t>(n));
            std::vector<std::int16_t*> p16(static_cast<size_t>(n));
            std::vector<std::int32_t*> p32(static_cast<size_t>(n));
            std::vector<std::int32_t> row;
            for (int c = 0; c < n; c++) {
                precisions[static_cast<size_t>(c)] = cinfo[static_cast<size_t>(c)].bits;
                is_signed[static_cast<size_t>(c)] = cinfo[static_cast<size_t>(c)].is_signed;
            }
            orr_stripe_decompressor d;
            d.start(cs, false, false, envp, nullptr, dbuf, tiles);
            for (bool more = n > 0; more;) {
                d.get_recommended_stripe_heights(preferred, most, heights.data());
                for (int c = 0; c < n; c++) {
                    const auto k = static_cast<size_t>(c);
                    const size_t need = static_cast<size_t>(heights[k]) * static_cast<size_t>(cinfo[k].width);
                    if (wide) {
                        if (buf32[k].size() < need)
                            buf32[k].resize(need);
                        p32[k] = buf32[k].data();
                    } else {
                        if (buf16[k].size() < need)
                            buf16[k].resize(need);
                        p16[k] = buf16[k].data();
                    }
                }
                more = wide ? d.pull_line(p32.data(), heights.data(), nullptr, nullptr, precisions.data(), is_signed.get())
                            : d.pull_line(p16.data(), heights.data(), nullptr, nullptr, precisions.data(), is_signed.get());
                if (writer)
                    for (int c = 0; c < n; c++) {
                        const auto k = static_cast<size_t>(c);
                        Component& comp = cinfo[k];
                        row.resize(static_cast<size_t>(comp.width));
                        for (int r = 0; r < heights[k]; r++, comp.done++) {
                            for (int x = 0; x < comp.width; x++) {
                                const size_t at = static_cast<size_t>(r) * static_cast<size_t>(comp.width) + static_cast<size_t>(x);
                                std::int32_t v = wide ? p32[k][at] : p16[k][at];
                                if (!wide && !comp.is_signed)
                                    v = static_cast<std::uint16_t>(v);
                                row[static_cast<size_t>(x)] = v;
                            }
                            writer->row(k, row.data(), comp.done);
                        }
                    }
            }
            d.finish();
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            best = std::min(best, seconds);
            d.reset(true);
            cs.destroy();
        }))
            return 1;
    }
    std::cerr << "decode time: " << best * 1000 << " ms, " << static_cast<double>(pixels) / best / 1e6
              << " MPixel/s\n";
    return 0;
}

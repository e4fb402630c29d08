/*
 * Supplies the codec tests with inputs and with ways to inspect results. The image writers make
 * repeatable pictures from fixed random seeds, the command helpers pass them to the OpenJPEG tools
 * through the shell, and the two parsers split the resulting code-stream into marker segments. The
 * sinks record messages in call order, and temporary folders keep the files of concurrent tests
 * apart.
 */
#include "CodecFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <sys/wait.h>
#include <unistd.h>

#include "orr/messaging/orr_message_handlers.h"

namespace codec_test {

// Characters outside ASCII become '?', one for each UTF-16 unit, so a surrogate pair gives two.
void RecordingSink::put_text(const char16_t* text)
{
    std::string s;
    for (const char16_t* p = text; *p; ++p)
        s += static_cast<char>(*p < 0x80 ? *p : '?');
    events.push_back("wide:" + s);
}

void RecordingSink::put_text(const char* text)
{
    events.push_back(std::string("text:") + text);
}

void RecordingSink::flush(bool end_of_message)
{
    events.push_back(end_of_message ? "flush:1" : "flush:0");
}

void RecordingSink::start_message()
{
    events.push_back("start");
}

std::string RecordingSink::text() const
{
    std::string all;
    for (const std::string& e : events)
        if (e.rfind("text:", 0) == 0)
            all += e.substr(5);
    return all;
}

ScopedSinks::ScopedSinks(orr_message* errors, orr_message* warnings)
{
    orr_set_error_handler(errors);
    orr_set_warning_handler(warnings);
}

// Clears both handlers instead of restoring earlier ones, so after a nested scope ends the outer
// sinks are no longer installed.
ScopedSinks::~ScopedSinks()
{
    orr_set_error_handler(nullptr);
    orr_set_warning_handler(nullptr);
}

TempDir::TempDir()
{
    static std::atomic<int> counter{0};
    // The process id separates test programs running at once and the atomic counter separates
    // folders within one program.
    path_ = std::string(NV_TEST_BINARY_DIR) + "/codec-fixtures/" + std::to_string(::getpid()) + "-" +
            std::to_string(counter++);
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir()
{
    // The error-code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

namespace {
// A smooth gradient with some noise: compresses like a photograph, so every
// coding pass and layer gets data.
int sampleAt(std::mt19937& rng, int x, int y, int c, int maxval)
{
    // The divisor is 2710, so for 8 bits the point x=100, y=50, c=0 gives 850 * 255 / 2710 = 79.
    // Images beyond about 256 by 256 can pass maxval, which the clamp below catches.
    int base = ((x * 7 + y * 3 + c * 50) * maxval) / (7 * 256 + 3 * 256 + 150);
    // Noise runs from -8 to 8 and is scaled with the depth: steps of 2 at maxval 255, steps of 258
    // at 65535.
    int noise = static_cast<int>(rng() % 17) - 8;
    return std::clamp(base + noise * (maxval / 255 + 1), 0, maxval);
}

void putBigEndian(std::ofstream& out, int v, int bytes)
{
    // Sends the highest byte first. Masking keeps the two's complement bits of negative samples,
    // so -2 in two bytes becomes FF FE.
    for (int b = bytes - 1; b >= 0; --b)
        out.put(static_cast<char>((v >> (8 * b)) & 0xFF));
}
} // namespace

void writePnm(const std::string& path, int width, int height, int components, int bits)
{
    std::mt19937 rng(1234);
    int maxval = (1 << bits) - 1;
    std::ofstream out(path, std::ios::binary);
    out << (components == 1 ? "P5" : "P6") << "\n" << width << " " << height << "\n" << maxval << "\n";
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < components; ++c)
                putBigEndian(out, sampleAt(rng, x, y, c, maxval), bits > 8 ? 2 : 1);
}

void writePgx(const std::string& path, int width, int height, int bits, bool is_signed)
{
    std::mt19937 rng(99);
    int maxval = (1 << bits) - 1;
    std::ofstream out(path, std::ios::binary);
    out << "PG ML " << (is_signed ? "-" : "+") << bits << " " << width << " " << height << "\n";
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            int v = sampleAt(rng, x, y, 0, maxval);
            // Moves the range to be centred on zero: 8-bit values 0..255 become -128..127.
            if (is_signed)
                v -= 1 << (bits - 1);
            putBigEndian(out, v, bits > 8 ? 2 : 1);
        }
}

void writeRaw(const std::string& path, int width, int height, int bits, const std::vector<std::pair<int, int>>& sampling)
{
    std::mt19937 rng(7);
    int maxval = (1 << bits) - 1;
    std::ofstream out(path, std::ios::binary);
    for (std::size_t c = 0; c < sampling.size(); ++c) {
        // Rounds up so that a partly covered last column still has a sample: width 101 with factor
        // 2 gives 51.
        int w = (width + sampling[c].first - 1) / sampling[c].first;
        int h = (height + sampling[c].second - 1) / sampling[c].second;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                putBigEndian(out, sampleAt(rng, x, y, static_cast<int>(c), maxval), bits > 8 ? 2 : 1);
    }
}

int run(const std::string& command)
{
    int status = std::system((command + " >/dev/null 2>&1").c_str());
    // A command ended by a signal has no exit status and is reported as -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The exit status is dropped, so a failing command yields whatever it printed, possibly nothing.
std::string capture(const std::string& command)
{
    std::string result;
    FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (!pipe)
        return result;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), pipe)) > 0)
        result.append(buf, n);
    ::pclose(pipe);
    return result;
}

std::vector<std::uint8_t> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::uint8_t> opjCompress(const TempDir& dir, const std::string& input, const std::string& options)
{
    std::string out = dir.path() + "/out.j2c";
    // The output name is the same for each call on a folder, so an old result must go before it
    // could be read as the new one.
    std::filesystem::remove(out);
    // Paths are quoted for the shell and must not contain a single quote; options stay unquoted so
    // that they split into words.
    int status = run("opj_compress -i '" + input + "' -o '" + out + "' " + options);
    EXPECT_EQ(status, 0) << "opj_compress " << options;
    if (status != 0)
        return {};
    return readFile(out);
}

std::string opjDump(const std::string& path)
{
    return capture("opj_dump -i '" + path + "'");
}

std::vector<MarkerSegment> mainHeaderSegments(const std::vector<std::uint8_t>& s)
{
    std::vector<MarkerSegment> segments;
    std::size_t pos = 2; // after SOC
    while (pos + 4 <= s.size()) {
        std::uint16_t code = static_cast<std::uint16_t>(s[pos] << 8 | s[pos + 1]);
        if (code == 0xFF90)
            break;
        std::size_t length = static_cast<std::size_t>(s[pos + 2] << 8 | s[pos + 3]);
        // The length counts its own two bytes but not the marker, so length 5 means 3 body bytes
        // and a step of 7. A smaller or overrunning length ends the walk, keeping the segments
        // found so far.
        if (length < 2 || pos + 2 + length > s.size())
            break;
        segments.push_back({code, std::vector<std::uint8_t>(s.begin() + static_cast<std::ptrdiff_t>(pos + 4),
                                                            s.begin() + static_cast<std::ptrdiff_t>(pos + 2 + length))});
        pos += 2 + length;
    }
    return segments;
}

std::vector<TilePartHeader> tilePartHeaders(const std::vector<std::uint8_t>& s)
{
    // Does no bounds check, so each loop condition must test the size before reading.
    auto u16 = [&](std::size_t p) { return static_cast<std::size_t>(s[p] << 8 | s[p + 1]); };
    std::vector<TilePartHeader> headers;
    std::size_t pos = 2;
    // Skips the main header; each step is at least 2, so the loop ends even on a zero length.
    while (pos + 4 <= s.size() && u16(pos) != 0xFF90)
        pos += 2 + u16(pos + 2);
    // An SOT segment takes 12 bytes: tile index at offset 4, tile-part length at 6 and tile-part
    // index at 10.
    while (pos + 12 <= s.size() && u16(pos) == 0xFF90) {
        TilePartHeader header{static_cast<int>(u16(pos + 4)), s[pos + 10], {}};
        std::size_t psot = u16(pos + 6) << 16 | u16(pos + 8);
        std::size_t p = pos + 12;
        while (p + 4 <= s.size() && u16(p) != 0xFF93) {
            std::size_t length = u16(p + 2);
            if (length < 2 || p + 2 + length > s.size())
                break;
            header.segments.push_back({static_cast<std::uint16_t>(u16(p)),
                                       std::vector<std::uint8_t>(s.begin() + static_cast<std::ptrdiff_t>(p + 4),
                                                                 s.begin() + static_cast<std::ptrdiff_t>(p + 2 + length))});
            p += 2 + length;
        }
        headers.push_back(std::move(header));
        // SOT and SOD alone take 12 + 2 = 14 bytes, so a shorter length cannot lead to a next
        // tile-part. This includes 0, which means the tile-part runs to the end of the stream.
        if (psot < 14)
            break;
        // The length is counted from the first byte of the SOT marker, so this lands on the next
        // one.
        pos += psot;
    }
    return headers;
}

} // namespace codec_test

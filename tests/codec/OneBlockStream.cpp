/*
 * Takes the coding parameters, pass lengths and compressed bytes out of a one-block JPEG 2000
 * code-stream, and also writes and reads binary grey PGM images. The parser walks the marker
 * segments up to SOD, then gives that position to a bit reader that decodes the packet header, and
 * last copies the block's bytes from behind the header. The mode bits from the COD segment decide
 * how many lengths the header holds, so the markers have to be read first. The PGM writer and
 * reader agree on row-major samples, high byte first when a sample takes two bytes.
 */
#include "OneBlockStream.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace codec_test {

namespace {

unsigned be16(const std::uint8_t* p) { return static_cast<unsigned>(p[0] << 8 | p[1]); }
unsigned be32(const std::uint8_t* p) { return be16(p) << 16 | be16(p + 2); }

// Packet-header bits: after a byte 0xFF the next byte carries only 7 bits.
class HeaderBits {
public:
    HeaderBits(const std::vector<std::uint8_t>& s, std::size_t pos) : s_(s), pos_(pos) {}
    bool ok() const { return ok_; }
    int bit()
    {
        // Past the end of the stream this returns 0 and leaves ok_ false for good, so a caller may
        // read on and test ok() once at the end. A loop that waits for a 1 bit must test ok() on
        // every turn or it would not stop.
        if (left_ == 0) {
            if (pos_ >= s_.size()) {
                ok_ = false;
                return 0;
            }
            left_ = last_ == 0xFF ? 7 : 8;
            last_ = s_[pos_++];
        }
        return (last_ >> --left_) & 1;
    }
    unsigned bits(int n)
    {
        unsigned v = 0;
        while (n-- > 0)
            v = v << 1 | static_cast<unsigned>(bit());
        return v;
    }
    // The position after the header: a final 0xFF is followed by the byte
    // that holds its stuffed bit.
    std::size_t end() const { return pos_ + (last_ == 0xFF ? 1 : 0); }

private:
    const std::vector<std::uint8_t>& s_;
    std::size_t pos_;
    int last_ = 0;
    int left_ = 0;
    bool ok_ = true;
};

int floorLog2(int v)
{
    int r = 0;
    while (v > 1) {
        v >>= 1;
        ++r;
    }
    return r;
}

} // namespace

// `out` is filled while parsing goes on, so after a false return it can hold fields of the
// rejected stream.
bool parseOneBlockStream(const std::vector<std::uint8_t>& s, OneBlockStream& out, std::string& why)
{
    if (s.size() < 4 || be16(s.data()) != 0xFF4F) {
        why = "no SOC";
        return false;
    }
    std::size_t pos = 2;
    bool sop = false, eph = false;
    int levels = -1, layers = 0;
    std::size_t body = 0;
    while (pos + 4 <= s.size()) {
        unsigned code = be16(&s[pos]);
        if (code == 0xFF93) { // SOD
            body = pos + 2;
            break;
        }
        // The length counts its own two bytes but not the marker, which puts the next marker at
        // pos + 2 + length.
        std::size_t length = be16(&s[pos + 2]);
        if (length < 2 || pos + 2 + length > s.size()) {
            why = "bad marker length";
            return false;
        }
        const std::uint8_t* b = &s[pos + 4];
        if (code == 0xFF51) {
            out.width = static_cast<int>(be32(b + 2) - be32(b + 10));
            out.height = static_cast<int>(be32(b + 6) - be32(b + 14));
            if (be16(b + 34) != 1) {
                why = "not one component";
                return false;
            }
            out.precision = (b[36] & 0x7F) + 1;
            out.is_signed = b[36] & 0x80;
        } else if (code == 0xFF52) {
            sop = b[0] & 2;
            eph = b[0] & 4;
            layers = static_cast<int>(be16(b + 2));
            levels = b[5];
            out.modes = b[8];
            out.reversible = b[9] == 1;
        } else if (code == 0xFF5C) {
            out.guard_bits = b[0] >> 5;
            // Style 0 keeps a bare exponent in the top five bits of one byte; the other styles
            // pack 5 bits of exponent and 11 of mantissa into two. The bytes 0x40 0x48 give 2
            // guard bits and exponent 9, hence 10 magnitude planes.
            if ((b[0] & 0x1F) == 0) {
                out.exponent = b[1] >> 3;
            } else {
                out.exponent = static_cast<int>(be16(b + 1) >> 11);
                out.mantissa = static_cast<int>(be16(b + 1) & 0x7FF);
            }
        } else if (code == 0xFF90 && length != 10) {
            why = "bad SOT";
            return false;
        }
        pos += 2 + length;
    }
    // body is still 0 when no SOD was met, and levels is still -1 without a COD segment, so both
    // end here too.
    if (body == 0 || levels != 0 || layers != 1) {
        why = "not a one-block stream (levels " + std::to_string(levels) + ", layers " + std::to_string(layers) + ")";
        return false;
    }
    out.magnitude_planes = out.guard_bits + out.exponent - 1;
    if (sop && body + 6 <= s.size() && be16(&s[body]) == 0xFF91)
        body += 6;

    HeaderBits h(s, body);
    if (!h.bit() || !h.bit()) { // empty packet, or block not included in layer 0
        why = "empty packet";
        return false;
    }
    int missing = 0;
    // With one block the tag tree is a single node, so the value is plain unary: 0001 means 3.
    while (h.ok() && !h.bit())
        ++missing;
    out.missing_msbs = missing;
    int passes;
    // The codes grow with the count: 0 is 1 pass, 10 is 2, 11xx is 3 to 5, 1111 and five bits is 6
    // to 36, and nine 1s and seven bits is 37 to 164. A field of all 1s is the escape to the next
    // longer form.
    if (!h.bit())
        passes = 1;
    else if (!h.bit())
        passes = 2;
    else if (int v = static_cast<int>(h.bits(2)); v < 3)
        passes = 3 + v;
    else if (int w = static_cast<int>(h.bits(5)); w < 31)
        passes = 6 + w;
    else
        passes = 37 + static_cast<int>(h.bits(7));
    int lblock = 3;
    while (h.ok() && h.bit())
        ++lblock;
    out.passes = passes;
    out.pass_lengths.assign(static_cast<std::size_t>(passes), 0);
    // First pass of the bypass region: 10, or 7, 4 or 1 as mode bits 6 and 7 bring it forward.
    const int rawFrom = 10 - 3 * (((out.modes >> 6) & 1) + 2 * ((out.modes >> 7) & 1));
    // Each turn reads the length of one codeword segment of g passes and stores it at the
    // segment's first pass; the others keep 0. With bypass alone, 13 passes split into 10, 2 and
    // 1, whose lengths take lblock + 3, + 1 and + 0 bits.
    for (int z = 0; z < passes;) {
        int g;
        if (out.modes & 4)
            g = 1;
        else if (!(out.modes & 1))
            g = passes;
        else if (z < rawFrom)
            g = rawFrom - z;
        else
            g = (z - rawFrom) % 3 == 0 ? 2 : 1;
        g = std::min(g, passes - z);
        out.pass_lengths[static_cast<std::size_t>(z)] = static_cast<std::int32_t>(h.bits(lblock + floorLog2(g)));
        z += g;
    }
    if (!h.ok()) {
        why = "packet header runs past the stream";
        return false;
    }
    std::size_t data = h.end();
    if (eph && data + 2 <= s.size() && be16(&s[data]) == 0xFF92)
        data += 2;
    std::size_t total = 0;
    for (auto l : out.pass_lengths)
        total += static_cast<std::size_t>(l);
    if (data + total > s.size()) {
        why = "packet body runs past the stream";
        return false;
    }
    out.bytes.assign(s.begin() + static_cast<std::ptrdiff_t>(data), s.begin() + static_cast<std::ptrdiff_t>(data + total));
    return true;
}

void writeBlockTestPgm(const std::string& path, int width, int height, int bits, unsigned seed)
{
    std::mt19937 rng(seed);
    const int maxval = (1 << bits) - 1;
    const int mid = 1 << (bits - 1);
    std::ofstream out(path, std::ios::binary);
    out << "P5\n" << width << " " << height << "\n" << maxval << "\n";
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            double v;
            if (y < height / 4)
                v = mid; // flat: all-zero stripes after the level shift
            else if (x < width / 3)
                v = mid + (x * 13 + y * 7) % 97 * (maxval / 400.0); // ramps
            else if (x < 2 * width / 3)
                v = ((x / 5 + y / 7) % 2) ? maxval : 0; // hard edges of both signs
            else
                v = mid + std::normal_distribution<double>(0.0, maxval / 20.0)(rng);
            // The noise can leave the sample range, so clamping comes before the split into bytes.
            int s = static_cast<int>(std::lround(std::clamp(v, 0.0, static_cast<double>(maxval))));
            if (bits > 8)
                out.put(static_cast<char>(s >> 8));
            out.put(static_cast<char>(s & 0xFF));
        }
    }
}

std::vector<int> readPgm(const std::string& path, int& width, int& height)
{
    std::ifstream in(path, std::ios::binary);
    // Header tokens, with '#' comments (OpenJPEG writes one) skipped.
    auto token = [&in]() {
        std::string t;
        while (in >> t && t[0] == '#')
            std::getline(in, t);
        return t;
    };
    std::string magic = token();
    width = std::atoi(token().c_str());
    height = std::atoi(token().c_str());
    int maxval = std::atoi(token().c_str());
    // Exactly one whitespace byte separates maxval from the samples; skipping more could swallow
    // sample bytes that look like blanks.
    in.get();
    if (!in || magic != "P5" || width <= 0 || height <= 0)
        return {};
    std::vector<int> samples(static_cast<std::size_t>(width) * height);
    for (int& v : samples) {
        // A read past the end sets the stream's fail state, which lasts, so one check after the
        // loop finds a short file.
        v = in.get();
        if (maxval > 255)
            v = v << 8 | in.get();
    }
    if (!in)
        return {};
    return samples;
}

} // namespace codec_test

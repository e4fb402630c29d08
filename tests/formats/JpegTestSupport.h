#pragma once
// Helpers of the JPEG tests: PNM files for cjpeg and djpeg (libjpeg-turbo's
// own tools, the oracles), whole-file bytes, and a walker over the markers of
// a JPEG stream.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "GDALTestSupport.h"

namespace NorvaneTest {

inline std::vector<unsigned char> readFileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFileBytes(const std::string& path, const std::vector<unsigned char>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// An 8-bit image, pixel-interleaved.
struct PnmImage {
    int width = 0;
    int height = 0;
    int components = 0; // 1 (PGM) or 3 (PPM)
    std::vector<unsigned char> samples;

    unsigned char at(int x, int y, int k) const { return samples[(std::size_t(y) * width + x) * components + k]; }
};

inline void writePnm(const std::string& path, const PnmImage& image)
{
    std::ofstream out(path, std::ios::binary);
    out << (image.components == 1 ? "P5\n" : "P6\n") << image.width << ' ' << image.height << "\n255\n";
    out.write(reinterpret_cast<const char*>(image.samples.data()), static_cast<std::streamsize>(image.samples.size()));
}

// Binary PGM/PPM with maxval 255; an empty image when the file is not one.
inline PnmImage readPnm(const std::string& path)
{
    PnmImage image;
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int maxval = 0;
    in >> magic >> image.width >> image.height >> maxval;
    in.get();
    if (!in || maxval != 255 || (magic != "P5" && magic != "P6")) {
        return PnmImage{};
    }
    image.components = magic == "P5" ? 1 : 3;
    image.samples.resize(std::size_t(image.width) * image.height * image.components);
    in.read(reinterpret_cast<char*>(image.samples.data()), static_cast<std::streamsize>(image.samples.size()));
    return in ? image : PnmImage{};
}

// A smooth pattern with some detail, so that JPEG has work to do.
inline PnmImage makePattern(int width, int height, int components)
{
    PnmImage image{width, height, components, {}};
    image.samples.resize(std::size_t(width) * height * components);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int k = 0; k < components; ++k) {
                int v = (x * (k + 1) * 3 + y * (3 - k) * 2 + ((x / 8 + y / 8) % 2) * 40 + (x * y) % 17) % 256;
                image.samples[(std::size_t(y) * width + x) * components + k] = static_cast<unsigned char>(v);
            }
        }
    }
    return image;
}

struct JpegSegment {
    int marker = 0;                     // 0xC0 .. 0xFE
    std::vector<unsigned char> payload; // after the length field
};

// The marker segments before the first scan (SOS included, its payload
// empty), in file order.
inline std::vector<JpegSegment> listJpegSegments(const std::vector<unsigned char>& file)
{
    std::vector<JpegSegment> segments;
    if (file.size() < 4 || file[0] != 0xFF || file[1] != 0xD8) {
        return segments;
    }
    std::size_t p = 2;
    while (p + 4 <= file.size() && file[p] == 0xFF) {
        const int marker = file[p + 1];
        const std::size_t length = (std::size_t(file[p + 2]) << 8) | file[p + 3];
        if (length < 2 || p + 2 + length > file.size()) {
            break;
        }
        JpegSegment segment;
        segment.marker = marker;
        if (marker != 0xDA) {
            segment.payload.assign(file.begin() + std::ptrdiff_t(p + 4), file.begin() + std::ptrdiff_t(p + 2 + length));
        }
        segments.push_back(std::move(segment));
        if (marker == 0xDA) {
            break;
        }
        p += 2 + length;
    }
    return segments;
}

// Payloads of the APPn segments whose payload starts with the prefix.
inline std::vector<std::vector<unsigned char>> findAppSegments(const std::vector<unsigned char>& file, int marker,
                                                               const std::string& prefix)
{
    std::vector<std::vector<unsigned char>> found;
    for (const JpegSegment& s : listJpegSegments(file)) {
        if (s.marker == marker && s.payload.size() >= prefix.size() &&
            std::equal(prefix.begin(), prefix.end(), s.payload.begin())) {
            found.push_back(s.payload);
        }
    }
    return found;
}

// A JPEG file with extra application markers put right after SOI.
inline std::vector<unsigned char> insertAppSegments(const std::vector<unsigned char>& jpeg,
                                                    const std::vector<JpegSegment>& segments)
{
    std::vector<unsigned char> out(jpeg.begin(), jpeg.begin() + 2);
    for (const JpegSegment& s : segments) {
        const std::size_t length = s.payload.size() + 2;
        out.push_back(0xFF);
        out.push_back(static_cast<unsigned char>(s.marker));
        out.push_back(static_cast<unsigned char>(length >> 8));
        out.push_back(static_cast<unsigned char>(length & 0xFF));
        out.insert(out.end(), s.payload.begin(), s.payload.end());
    }
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

} // namespace NorvaneTest

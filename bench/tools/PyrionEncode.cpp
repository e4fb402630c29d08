// Encodes a binary PPM (or a grey image generated row by row and never held,
// "synthetic:<width>x<height>") as QV4 through the QV4 writer into a file and
// reports the encode time, how much the process's peak memory grew during
// the encode, the file size and, for a PPM, the PSNR of the colour bands
// decoded back at full resolution. Used by bench/pyrion-encode beside
// opj_compress.
//
//   nv_pyrion_encode <in.ppm | synthetic:WxH> <out.qv4> <threads> <ratio: 0 lossless, r > 1>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "pyrion/wavelet/DecodeBase.h"
#include "foundation/NVIODynamicMemStream.h"
#include "pipeline/NVIPixel.h"
#include "pipeline/NVISceneBuffer.h"
#include "pyrion/wavelet/PipelinedWaveletDecoder.h"
#include "pyrion/coding/QV3FilePlaneStore.h"
#include "pyrion/container/QV3HeaderPacket.h"
#include "pyrion/container/QV3PacketDB.h"
#include "pyrion/container/QV3PlanesetPacket.h"
#include "pyrion/writer/QV4ImageWriter.h"
#include "TestPipeline.h"

using namespace Norvane;

namespace {

// Reads the header as four whitespace-separated fields and accepts only 8-bit P6 with non-zero
// sides. On false the output arguments may already have been changed, so the caller must not use
// them.
bool readPPM(const char* path, std::uint32_t& width, std::uint32_t& height, std::vector<unsigned char>& rgb)
{
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    unsigned maxval = 0;
    in >> magic >> width >> height >> maxval;
    // Exactly one whitespace byte separates maxval from the samples. Skipping more would eat
    // samples whose value happens to be a space or newline.
    in.get();
    if (!in || magic != "P6" || maxval != 255 || width == 0 || height == 0) {
        return false;
    }
    // Widening the first factor makes the whole product 64-bit on a 64-bit build; 40000 x 40000 x
    // 3 would not fit in 32 bits.
    rgb.resize(std::size_t{width} * height * 3);
    in.read(reinterpret_cast<char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
    // A file shorter than its header promises is refused rather than encoded with zeros at the
    // end.
    return static_cast<std::size_t>(in.gcount()) == rgb.size();
}

// The colour planes of the file at full resolution.
NVStatus decodeFile(const std::vector<unsigned char>& bytes, QV3ImageInfo& info,
                    std::vector<std::vector<std::int32_t>>& planes)
{
    // The packet readers work on a stream, so the file's bytes are copied into one in memory and
    // rewound before the version header is read.
    NVIODynamicMemStream file;
    file.initialize(static_cast<std::uint32_t>(bytes.size()), 2.0f);
    file.open();
    file.write(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    file.seek(0, NVIOStreamInf::Start);
    QV3Version version;
    NVStatus status = version.readFileHeader(file);
    std::unique_ptr<QV3PlanesetPacket> planeset;
    while (status == NV_SUCCESS && file.tell() < static_cast<std::int64_t>(bytes.size())) {
        QV3PacketType type(0, 0, 0, 0, 0, 0);
        std::uint64_t length = 0;
        if ((status = type.read(file, length)) != NV_SUCCESS) {
            break;
        }
        // The position after the packet's type and length is kept so that the seek below reaches
        // the next packet however much of the body was read, including packets of other types,
        // which are skipped whole.
        const std::int64_t body = file.tell();
        if (type.type == QV3PacketDB::kHeader) {
            QV3HeaderPacket header(type);
            if ((status = header.read(file, length)) == NV_SUCCESS) {
                info.copyConstruct(*header.getImageInfo());
            }
        } else if (type.type == QV3PacketDB::kPlaneset) {
            // If the file has several planeset packets, the last one read is the one decoded.
            planeset = std::make_unique<QV3PlanesetPacket>(type);
            status = planeset->read(file, length);
        }
        file.seek(body + static_cast<std::int64_t>(length), NVIOStreamInf::Start);
    }
    if (status != NV_SUCCESS || !planeset) {
        return status != NV_SUCCESS ? status : 2005;
    }
    QV3FilePlaneStore store(info, QV3FilePlaneStore::kFull);
    // One plane reader scans the file to load the store, and a second, made with the same
    // arguments, goes to the client that serves the wavelet decoder.
    std::unique_ptr<QV3FilePlaneReader> scanner(createPlaneReader(info, *planeset, &file, false, true));
    if (!scanner || (status = store.load(*scanner, planeset->getPlaneDataPosition())) != NV_SUCCESS) {
        return status != NV_SUCCESS ? status : 2005;
    }
    QV3FilePlaneStoreClient client(store, createPlaneReader(info, *planeset, &file, false, true));
    DecodeBase base(info, client, nullptr, 0);
    QV3Rect region;
    // The region's far corner is inclusive, so an image 640 wide ends at column 639.
    region.x1 = info.width - 1;
    region.y1 = info.height - 1;
    std::unique_ptr<PipelinedWaveletDecoder> decoder(
        PipelinedWaveletDecoder::create(region, info.levels, info.height, info.width, info.planeCount, 0, info, base));
    if (!decoder || (status = decoder->begin(16, info.valueMinimum, info.valueMaximum)) != NV_SUCCESS) {
        return status != NV_SUCCESS ? status : 2012;
    }
    // The planes are allocated once at full size and not resized afterwards, which keeps the row
    // pointers gathered below valid through the decode.
    planes.assign(info.planeCount, std::vector<std::int32_t>(std::size_t(info.width) * info.height));
    std::vector<std::int32_t*> pointers;
    for (auto& plane : planes) {
        pointers.push_back(plane.data());
    }
    // Rows are asked for in groups of 64 with an inclusive last row: a height of 150 gives 0-63,
    // 64-127 and 128-149.
    for (std::int32_t y = 0; y < info.height && status == NV_SUCCESS; y += 64) {
        const std::int32_t last = std::min(y + 63, info.height - 1);
        std::vector<std::int32_t*> rows;
        for (auto* p : pointers) {
            // getRows gets one pointer per plane, moved to row y, and the image width as the
            // distance between rows.
            rows.push_back(p + std::size_t(y) * info.width);
        }
        status = decoder->getRows(y, last, rows.data(), info.width);
    }
    return status != NV_SUCCESS ? status : decoder->end();
}

// The process's peak resident memory so far, in bytes.
std::int64_t peakResident()
{
    // Linux gives ru_maxrss in kilobytes, hence the factor 1024. The figure is a high-water mark
    // that does not fall when memory is freed, so the difference of two calls is growth beyond the
    // earlier peak, not current use.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::int64_t>(usage.ru_maxrss) * 1024;
}

// The test reader with its rows filled directly at full resolution, so that
// the figures are the encoder's and not the generic sample conversion's.
class FastSource : public test::TestImageReader {
public:
    using Row = std::function<void(std::uint16_t band, std::uint32_t row, std::uint32_t firstCol, std::uint32_t cols,
                                   unsigned char* out)>;
    FastSource(std::uint32_t width, std::uint32_t height, const NVIPixel& pixel, test::SampleGenerator generator,
               Row row)
        : TestImageReader(width, height, pixel, std::move(generator)), m_row(std::move(row))
    {
    }
    // Takes the direct path for 8-bit strips at magnification 1.0 and leaves the others to the
    // base class, which works from the sample generator. Both functions given to the constructor
    // must therefore describe the same image.
    NVStatus decodeStrip(NVISceneBuffer& buffer, const NVIScene& strip) override
    {
        if (strip.getMagnification() != 1.0 || buffer.getPixelProps().getDataType() != NVI_UINT8) {
            return TestImageReader::decodeStrip(buffer, strip);
        }
        // The copy is bounded by both the strip and the buffer, so a strip larger than the buffer
        // does not write past its rows.
        const auto cols = std::min<std::uint32_t>(static_cast<std::uint32_t>(strip.getNumCols()), buffer.getNumCols());
        const auto rows = std::min<std::uint32_t>(static_cast<std::uint32_t>(strip.getNumRows()), buffer.getNumRows());
        for (std::uint16_t b = 0; b < buffer.getNumBands(); ++b) {
            // The buffer may hold a selection or reordering of bands, so its band b is mapped to
            // the source band index before the row is fetched.
            const std::uint16_t band = buffer.getPixelProps().getSample(b).getIndex();
            for (std::uint32_t r = 0; r < rows; ++r) {
                m_row(band, static_cast<std::uint32_t>(strip.getUpperLeftRow()) + r,
                      static_cast<std::uint32_t>(strip.getUpperLeftCol()), cols,
                      static_cast<unsigned char*>(buffer.getSampleAddr(0, r, b)));
            }
        }
        return NV_SUCCESS;
    }

private:
    Row m_row;
};

// Texture with some structure, computed from the position alone.
double synthetic(std::uint16_t, std::uint32_t x, std::uint32_t y)
{
    // The hash relies on unsigned arithmetic wrapping around; its top four bits add 0 to 15 of
    // noise below.
    std::uint32_t h = x * 73856093u ^ y * 19349663u;
    h = (h ^ (h >> 13)) * 0x5bd1e995u;
    // The structured part stays below 192 and the noise below 16, so the largest value is 191 + 15
    // = 206 and fits a byte. At x 14, y 10 the structure is 2 + 2 + 4 = 8.
    return static_cast<double>((x / 7 + y / 5 + (x ^ y) % 61) % 192 + (h >> 28));
}

} // namespace

// Loads or describes the source image, encodes it with the clock and memory figures taken around
// the write alone, then for a PPM decodes the result and compares it with the input held in
// memory.
int main(int argc, char** argv)
{
    if (argc != 5) {
        std::cerr << "usage: nv_pyrion_encode <in.ppm> <out.qv4> <threads> <ratio>\n";
        return 2;
    }
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<unsigned char> rgb;
    const std::string input = argv[1];
    const bool generated = input.rfind("synthetic:", 0) == 0;
    if (generated) {
        // The offset 10 is the length of the "synthetic:" prefix, so scanning starts at the width.
        if (std::sscanf(input.c_str() + 10, "%ux%u", &width, &height) != 2 || width == 0 || height == 0) {
            std::cerr << "bad size " << input << "\n";
            return 2;
        }
    } else if (!readPPM(argv[1], width, height, rgb)) {
        std::cerr << "cannot read " << argv[1] << "\n";
        return 1;
    }
    const int threads = std::atoi(argv[3]);
    const double ratio = std::atof(argv[4]);
    test::TestImageReader* source = nullptr;
    if (generated) {
        source = new FastSource(width, height, NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_UINT8), synthetic,
                                [](std::uint16_t b, std::uint32_t r, std::uint32_t c0, std::uint32_t n, unsigned char* out) {
                                    for (std::uint32_t i = 0; i < n; ++i) {
                                        out[i] = static_cast<unsigned char>(synthetic(b, c0 + i, r));
                                    }
                                });
    } else {
        // Both functions hold `rgb` and `width` by reference and read them during the encode, so
        // these must outlive it. Note the argument order: the sample generator takes column then
        // row, the row filler takes row then first column.
        source = new FastSource(
            width, height, NVIPixel(NVI_CS_RGB, 3, NVI_UINT8),
            [&](std::uint16_t b, std::uint32_t c, std::uint32_t r) { return rgb[(std::size_t(r) * width + c) * 3 + b]; },
            [&](std::uint16_t b, std::uint32_t r, std::uint32_t c0, std::uint32_t n, unsigned char* out) {
                // The pointer starts at the wanted band of the first pixel and steps by three,
                // picking one band out of the interleaved samples.
                const unsigned char* in = rgb.data() + (std::size_t(r) * width + c0) * 3 + b;
                for (std::uint32_t i = 0; i < n; ++i) {
                    out[i] = in[i * 3];
                }
            });
    }
    const int colourBands = generated ? 1 : 3;
    test::TestPipeline pipeline(source);
    QV4ImageWriter writer;
    NVStatus status = writer.initialize(source, nullptr);
    writer.setThreadCount(threads);
    if (status == NV_SUCCESS) {
        status = writer.setEncodingApplication("nv_pyrion_encode", "1", nullptr);
    }
    // The target is the raw size divided by the ratio: 1000 x 800 in three bands at ratio 10 gives
    // 240000 bytes. A ratio of 1 or less passes 0, which sets no size.
    const std::int64_t target =
        ratio > 1.0 ? static_cast<std::int64_t>(std::size_t{width} * height * colourBands / ratio) : 0;
    if (status == NV_SUCCESS) {
        status = writer.getWriterParams().setTargetSize(target, true);
    }
    if (status == NV_SUCCESS) {
        status = writer.setOutputFileSpec(argv[2]);
    }
    // Taken after the PPM has been loaded, so the input's own memory is already part of the
    // starting peak.
    const std::int64_t peakBefore = peakResident();
    const auto start = std::chrono::steady_clock::now();
    if (status == NV_SUCCESS) {
        status = writer.write(NVIScene(0.0, 0.0, width, height, 1.0));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double growthMB = static_cast<double>(peakResident() - peakBefore) / (1024.0 * 1024.0);
    if (status != NV_SUCCESS) {
        std::cerr << "encode failed: " << status << "\n";
        return 1;
    }
    if (generated) {
        // A generated image has no stored original to compare with, so the PSNR is printed as a
        // dash and the file size comes from the file system without loading the file.
        std::printf("encode_seconds %.3f peak_growth_mb %.1f bytes %ju psnr -\n", seconds, growthMB,
                    static_cast<std::uintmax_t>(std::filesystem::file_size(argv[2])));
        return 0;
    }
    std::ifstream in(argv[2], std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    QV3ImageInfo info;
    std::vector<std::vector<std::int32_t>> planes;
    if ((status = decodeFile(bytes, info, planes)) != NV_SUCCESS) {
        std::cerr << "decode failed: " << status << "\n";
        return 1;
    }
    double sum = 0.0;
    // `rgb` is indexed by pixel and band, the planes by band and pixel; the error is summed over
    // the three bands together, giving one figure for the image.
    for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {
        for (int b = 0; b < 3; ++b) {
            const double d = double(planes[b][i]) - rgb[i * 3 + b];
            sum += d * d;
        }
    }
    const double mse = sum / (double(width) * height * 3);
    // Identical images have zero error, and the ratio would divide by zero, so infinity is set
    // directly. A mean squared error of 6.5 gives about 40 dB.
    const double psnr = mse == 0.0 ? INFINITY : 10.0 * std::log10(255.0 * 255.0 / mse);
    std::printf("encode_seconds %.3f peak_growth_mb %.1f bytes %zu psnr %.2f\n", seconds, growthMB, bytes.size(),
                psnr);
    return 0;
}

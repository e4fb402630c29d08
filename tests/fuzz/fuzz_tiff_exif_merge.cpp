// Writes a small TIFF whose source carries arbitrary bytes as its EXIF block,
// so that the writer's merge reads them, joins what it can into the written
// directory and rewrites it. The write either fails with a status or leaves a
// file whose directory reads back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "foundation/NVIOMemStream.h"
#include "foundation/TIFFDirectory.h"
#include "formats/tiff/TIFFImageWriter.h"
#include "TestPipeline.h"

using namespace Norvane;

namespace {

// A generated grey image whose "exif" blob is the fuzzer's input.
class ExifSource : public test::TestImageReader {
public:
    ExifSource(const std::uint8_t* data, std::size_t size)
        : TestImageReader(6, 4, NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_UINT8)), exif_(data, data + size)
    {
    }

    NVStatus getMetadataBlob(const char* type, std::unique_ptr<NVIOStreamInf>& stream) const override
    {
        if (std::string(type) != "exif") {
            return TestImageReader::getMetadataBlob(type, stream);
        }
        auto memory = std::make_unique<NVIOMemStream>();
        if (const NVStatus status = memory->initialize(exif_.size())) {
            return status;
        }
        if (const NVStatus status = memory->open()) {
            return status;
        }
        if (!exif_.empty() && memory->write(exif_.data(), static_cast<std::uint32_t>(exif_.size())) != exif_.size()) {
            return NV_FAILURE;
        }
        memory->seek(0, NVIOStreamInf::Start);
        stream = std::move(memory);
        return NV_SUCCESS;
    }
    bool hasMetadataBlob(const char* type) const override { return std::string(type) == "exif"; }

private:
    std::vector<std::uint8_t> exif_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    test::TestPipeline pipeline(new ExifSource(data, size));
    TIFFImageWriter writer;
    if (writer.initialize(&pipeline.last()) != NV_SUCCESS) {
        std::abort();
    }
    std::vector<unsigned char> bytes;
    if (test::writeToMemory(writer, pipeline.wholeScene(), bytes) != NV_SUCCESS) {
        return 0;
    }
    NVIOMemStream written;
    if (written.initialize(bytes.data(), bytes.size()) != NV_SUCCESS || written.open() != NV_SUCCESS) {
        std::abort();
    }
    TIFFDirectoryHolder back;
    if (loadTIFFDirectory(back, written) != NV_SUCCESS || !back) {
        std::abort();
    }
    return 0;
}

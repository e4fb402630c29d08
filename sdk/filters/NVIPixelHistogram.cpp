/*
 * Builds a set of histograms for a pixel layout and moves it to and from a binary side file. The
 * file has a three-byte header, the version and then the band count with its high byte first,
 * followed by one record per band and a last one for the whole pixel. A record is a data type byte
 * and then whatever the histogram itself writes. Reading needs an object whose layout matches the
 * file, while the check for a valid file walks the same layout without any object.
 */
#include "filters/NVIPixelHistogram.h"

#include <atomic>
#include <cstdio>
#include <new>
#include <string>

#include <unistd.h>

#include "foundation/NVFileSpec.h"
#include "foundation/NVIOStreamFunctions.h"

namespace Norvane {

namespace {

constexpr std::uint8_t kFileVersion = 0;
constexpr NVStatus kDatatypeMismatch = 50204;
constexpr NVStatus kUnsupportedVersion = 50240;
constexpr NVStatus kBandsMismatch = 50241;
constexpr NVStatus kCannotOpen = 50242;
constexpr NVStatus kReadError = 50243;
constexpr NVStatus kWriteError = 50244;

// Shared by all threads of the process, so two writers of the same target get different temporary
// names; the process id in the name separates processes.
std::atomic<std::uint32_t> temporaryCounter{0};

// Closes a stream on every way out.
struct StreamCloser {
    NVIOFileStream* stream;
    ~StreamCloser()
    {
        if (stream) {
            closeAndDeleteStream(stream);
        }
    }
};

NVStatus readType(NVIOStreamInf& stream, NVIDataType expected)
{
    std::uint8_t type = 0;
    if (stream.read(&type, 1) != 1) {
        return kReadError;
    }
    return type == expected ? NV_SUCCESS : kDatatypeMismatch;
}

NVStatus writeType(NVIOStreamInf& stream, NVIDataType type)
{
    const auto byte = static_cast<std::uint8_t>(type);
    return stream.write(&byte, 1) == 1 ? NV_SUCCESS : kWriteError;
}

} // namespace

std::unique_ptr<NVIPixelHistogram> NVIPixelHistogram::create(const NVIPixel& pixel)
{
    std::unique_ptr<NVIPixelHistogram> result(new (std::nothrow) NVIPixelHistogram(pixel));
    // A copy of the pixel description that came out with another band count is turned down, since
    // later code takes pixel_ and bands_ to agree.
    if (!result || result->pixel_.getNumBands() != pixel.getNumBands()) {
        return nullptr;
    }
    try {
        // Only this call needs the handler: once the room is reserved, the push_back calls below
        // do not reallocate.
        result->bands_.reserve(pixel.getNumBands());
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    for (std::uint16_t b = 0; b < pixel.getNumBands(); ++b) {
        auto histogram = NVIHistogram::create(pixel.getSample(b).getDataType());
        if (!histogram) {
            return nullptr;
        }
        result->bands_.push_back(std::move(histogram));
    }
    result->whole_ = NVIHistogram::create(pixel.getDataType());
    if (!result->whole_) {
        return nullptr;
    }
    return result;
}

NVIHistogram* NVIPixelHistogram::getHistogram(std::int32_t band) const
{
    if (band == -1) {
        return whole_.get();
    }
    if (band < 0 || static_cast<std::size_t>(band) >= bands_.size()) {
        return nullptr;
    }
    return bands_[static_cast<std::size_t>(band)].get();
}

NVStatus NVIPixelHistogram::read(NVIOStreamInf& stream)
{
    std::uint8_t header[3];
    if (stream.read(header, 3) != 3) {
        return kReadError;
    }
    const std::uint32_t bands = (std::uint32_t{header[1]} << 8) | header[2];
    // Header bytes 1 and 2 hold the count, so 1 and 2 mean 258 bands. The count is compared before
    // the version, so a file wrong in both answers kBandsMismatch.
    if (bands != pixel_.getNumBands()) {
        return kBandsMismatch;
    }
    if (header[0] != kFileVersion) {
        return kUnsupportedVersion;
    }
    // Nothing is rolled back: when a record fails, the bands before it have already been read from
    // the stream.
    for (std::uint32_t b = 0; b < bands; ++b) {
        NVStatus status = readType(stream, bands_[b]->getDataType());
        if (status == NV_SUCCESS) {
            status = bands_[b]->read(stream);
        }
        if (status != NV_SUCCESS) {
            return status;
        }
    }
    const NVStatus status = readType(stream, whole_->getDataType());
    return status != NV_SUCCESS ? status : whole_->read(stream);
}

NVStatus NVIPixelHistogram::write(NVIOStreamInf& stream) const
{
    const std::uint16_t bands = pixel_.getNumBands();
    const std::uint8_t header[3] = {kFileVersion, static_cast<std::uint8_t>(bands >> 8),
                                    static_cast<std::uint8_t>(bands)};
    if (stream.write(header, 3) != 3) {
        return kWriteError;
    }
    for (const auto& histogram : bands_) {
        NVStatus status = writeType(stream, histogram->getDataType());
        if (status == NV_SUCCESS) {
            status = histogram->write(stream);
        }
        if (status != NV_SUCCESS) {
            return status;
        }
    }
    const NVStatus status = writeType(stream, whole_->getDataType());
    return status != NV_SUCCESS ? status : whole_->write(stream);
}

NVStatus NVIPixelHistogram::readFromFile(const NVFileSpec& fileSpec)
{
    StreamCloser file{openFileStream(fileSpec, "rb")};
    if (!file.stream) {
        return kCannotOpen;
    }
    NVStatus status = read(*file.stream);
    if (status == NV_SUCCESS) {
        std::uint8_t extra = 0;
        if (file.stream->read(&extra, 1) != 0) {
            status = kReadError;
        }
    }
    return status;
}

NVStatus NVIPixelHistogram::writeToFile(const NVFileSpec& fileSpec) const
{
    if (fileSpec.isEmpty()) {
        return kCannotOpen;
    }
    const std::string target = fileSpec.getNativeString();
    // A new file of our own ("x" refuses an existing one), beside the target
    // so that the rename stays within one file system.
    std::string temporary;
    StreamCloser file{nullptr};
    // The "x" mode fails on a name that exists, and each attempt takes a new counter value. For
    // target "a", process 12 and counter 0 the name is "a.12.0.tmp".
    for (int attempt = 0; attempt < 16 && !file.stream; ++attempt) {
        temporary = target + "." + std::to_string(static_cast<long>(::getpid())) + "." +
                    std::to_string(temporaryCounter.fetch_add(1)) + ".tmp";
        file.stream = openFileStreamFromPath(temporary.c_str(), "wbx");
    }
    if (!file.stream) {
        return kCannotOpen;
    }
    NVStatus status = write(*file.stream);
    // Closed before the rename, because buffered bytes may reach the disk only now; a failed close
    // counts as a failed write and keeps the old target in place.
    const NVStatus closed = closeAndDeleteStream(file.stream);
    if (status == NV_SUCCESS && closed != NV_SUCCESS) {
        status = kWriteError;
    }
    if (status == NV_SUCCESS && std::rename(temporary.c_str(), target.c_str()) != 0) {
        status = kWriteError;
    }
    if (status != NV_SUCCESS) {
        std::remove(temporary.c_str());
    }
    return status;
}

bool NVIPixelHistogram::isHistogramFile(const NVFileSpec& fileSpec)
{
    StreamCloser file{openFileStream(fileSpec, "rb")};
    if (!file.stream) {
        return false;
    }
    NVIOStreamInf& stream = *file.stream;
    std::uint8_t header[3];
    if (stream.read(header, 3) != 3 || header[0] != kFileVersion) {
        return false;
    }
    const std::uint32_t bands = (std::uint32_t{header[1]} << 8) | header[2];
    if (bands == 0) {
        return false;
    }
    // Walks the records by their sizes without reading the bins.
    std::int64_t position = 3;
    // One round more than there are bands, for the whole-pixel record at the end.
    for (std::uint32_t record = 0; record <= bands; ++record) {
        std::uint8_t typeAndVersion[2];
        if (stream.read(typeAndVersion, 2) != 2 || typeAndVersion[1] != 0) {
            return false;
        }
        std::int32_t first = 0;
        std::int32_t last = 0;
        if (!NVIHistogram::getRange(typeAndVersion[0], first, last)) {
            return false;
        }
        // Two bytes for type and version plus four per bin: a range of 0 to 255 takes 2 + 4 x 256
        // = 1026 bytes, so a file with one such band and a whole-pixel record of that type ends at
        // 3 + 2 x 1026 = 2055. The sum is 64-bit because many 16-bit bands pass 4 GB.
        position += 2 + 4 * (static_cast<std::int64_t>(last) - first + 1);
        if (stream.seek(position, NVIOStreamInf::Start) != NV_SUCCESS) {
            return false;
        }
    }
    // The seeks may pass the end; the size must be exactly the records'.
    if (stream.seek(0, NVIOStreamInf::End) != NV_SUCCESS) {
        return false;
    }
    return stream.tell() == position;
}

} // namespace Norvane

// Feeds the camera raw reader's EXIF callback as LibRaw would while parsing a
// file: the input opens with a list of callbacks (tag with LibRaw's directory
// prefix, field type, count, byte order, position of the value), the rest is
// the file the values are read from. Then the "exif" blob is built from what
// was kept. Counts, offsets and sub-directory pointers all come from the
// input; nothing may crash, read out of bounds or allocate without bound.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include <libraw/libraw.h>

#include "formats/raw/CameraRawState.h"
#include "foundation/NVIOStreamInf.h"

using namespace Norvane;

namespace {

constexpr std::size_t kRecordSize = 13;
constexpr std::size_t kMaxCalls = 32;

template <class T>
T take(const std::uint8_t* at)
{
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1) {
        return 0;
    }
    const std::size_t calls = std::min<std::size_t>(data[0], kMaxCalls);
    const std::size_t header = 1 + calls * kRecordSize;
    if (size < header) {
        return 0;
    }
    // LibRaw's stream over the file part (the stream does not copy it).
    LibRaw_buffer_datastream stream(const_cast<std::uint8_t*>(data + header), size - header);
    CameraRawImageReader::State state(NVFileSpec("fuzz.dng", NVFileSpec::kUTF8));
    for (std::size_t i = 0; i < calls; ++i) {
        const std::uint8_t* record = data + 1 + i * kRecordSize;
        const std::int32_t tag = take<std::int32_t>(record);
        const std::uint16_t type = take<std::uint16_t>(record + 4);
        const std::int32_t count = take<std::int32_t>(record + 6);
        const unsigned order = (record[10] & 1) ? 0x4D4D : 0x4949;
        const std::uint16_t position = take<std::uint16_t>(record + 11);
        stream.seek(position, SEEK_SET);
        CameraRawImageReader::exifCallback(&state, tag, type, count, order, &stream, 0);
    }
    std::unique_ptr<NVIOStreamInf> blob;
    state.writeExifBlob(blob);
    return 0;
}

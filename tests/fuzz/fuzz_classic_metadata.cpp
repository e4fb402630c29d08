// Reads arbitrary bytes as a classic metadata block. Whatever the reader keeps
// must write out and read back to the same block.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/NVIMetadataClassicalReader.h"
#include "foundation/NVIMetadataClassicalWriter.h"
#include "foundation/NVIMetadataDatabase.h"
#include "foundation/NVIOMemStream.h"
#include "foundation/NVIOStreamFunctions.h"

using namespace Norvane;

namespace {

// Serialises the database to bytes. A write failure aborts, since whatever the reader accepted
// must be writable. The bytes are copied out because the stream is destroyed on return.
std::vector<std::uint8_t> writeAll(const NVIMetadataDatabase& db)
{
    std::unique_ptr<NVIODynamicMemStream> out(openDynamicMemStream());
    if (!out || NVIMetadataClassicalWriter(db, NVIMetadataClassicalWriter::kKeepInputName, *out).write() != NV_SUCCESS) {
        std::abort();
    }
    return std::vector<std::uint8_t>(out->getData(), out->getData() + out->getSize());
}

// Returns the status of the parse alone; trouble setting up the stream aborts instead.
NVStatus readAll(std::uint8_t* data, std::size_t size, NVIMetadataDatabase& db)
{
    NVIOMemStream in;
    if (in.initialize(data, size) != NV_SUCCESS || in.open() != NV_SUCCESS) {
        std::abort();
    }
    return NVIMetadataClassicalReader(db, in).read();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::uint8_t> input(data, data + size);  // the stream wants a writable buffer
    NVIMetadataDatabase db;
    // The status is ignored on purpose: whatever db holds after a failed read must still survive
    // the round trip.
    readAll(input.data(), input.size(), db);

    std::vector<std::uint8_t> first = writeAll(db);
    NVIMetadataDatabase again;
    if (readAll(first.data(), first.size(), again) != NV_SUCCESS || again.getRecordCount() != db.getRecordCount()) {
        std::abort();
    }
    // Compares the two written forms, not the input, because damaged input need not be reproduced
    // byte for byte.
    if (writeAll(again) != first) {
        std::abort();
    }
    return 0;
}

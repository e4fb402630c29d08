#pragma once
// Writer of the classic metadata block (see NVIMetadataClassicalReader): the
// database's records sorted by name between the "IMAGE::SOM" and "IMAGE::EOM"
// marker records, all numbers big-endian.
#include <cstdint>

#include "foundation/NVIMetadataWriter.h"

namespace Norvane {

class NVIOStreamInf;

class NVIMetadataClassicalWriter : public NVIMetadataWriter {
public:
    // FF D1 before the block and FF D2 after it.
    static constexpr std::uint32_t kFramed = 1;
    // FF FF FF FF after the block when it is not framed.
    static constexpr std::uint32_t kEndMark = 2;
    // Keep "IMAGE::INPUT_NAME"; it is left out otherwise.
    static constexpr std::uint32_t kKeepInputName = 4;

    NVIMetadataClassicalWriter(const NVIMetadataDatabase& database, std::uint32_t flags, NVIOStreamInf& stream)
        : NVIMetadataWriter(database), m_flags(flags), m_stream(stream)
    {
    }

    // 0, or 1 for a short marker write, 50509 for any other short write or a
    // record without a classic type code, 8 out of memory. A failed write
    // leaves a partial block in the stream.
    NVStatus write() override;

private:
    std::uint32_t m_flags;
    NVIOStreamInf& m_stream;
};

} // namespace Norvane

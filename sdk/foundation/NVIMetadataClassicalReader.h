#pragma once
// Reader of the classic metadata block: a big-endian version and reserved
// field, then records (name, type code, value count, dimensions, values) up to
// the "IMAGE::EOM" record or an empty name. The block comes from files, so
// every count is checked against what the stream still holds before anything
// is allocated for it.
#include "foundation/NVIMetadataReader.h"

namespace Norvane {

class NVIOStreamInf;

class NVIMetadataClassicalReader : public NVIMetadataReader {
public:
    // The stream must be positioned at the block's version field.
    NVIMetadataClassicalReader(NVIMetadataDatabase& database, NVIOStreamInf& stream)
        : NVIMetadataReader(database), m_stream(stream)
    {
    }

    // Records read replace those of the same name. On failure the records read
    // before it stay in the database: 50508 short read, 50510 corrupt record,
    // 50511 unsupported version, 8 out of memory, or the stream's own code.
    NVStatus read() override;

private:
    NVIOStreamInf& m_stream;
};

} // namespace Norvane

#pragma once
// Writes a database, which it does not own or change, as a stored metadata block.
#include "foundation/NVStatus.h"

namespace Norvane {

class NVIMetadataDatabase;

class NVIMetadataWriter {
public:
    explicit NVIMetadataWriter(const NVIMetadataDatabase& database) : m_database(database) {}
    NVIMetadataWriter(const NVIMetadataWriter&) = delete;
    NVIMetadataWriter& operator=(const NVIMetadataWriter&) = delete;
    virtual ~NVIMetadataWriter() = default;

    virtual NVStatus write() = 0;

protected:
    const NVIMetadataDatabase& m_database;
};

} // namespace Norvane

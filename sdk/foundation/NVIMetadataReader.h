#pragma once
// Reads a stored metadata block into a database it does not own.
#include "foundation/NVStatus.h"

namespace Norvane {

class NVIMetadataDatabase;

class NVIMetadataReader {
public:
    explicit NVIMetadataReader(NVIMetadataDatabase& database) : m_database(database) {}
    NVIMetadataReader(const NVIMetadataReader&) = delete;
    NVIMetadataReader& operator=(const NVIMetadataReader&) = delete;
    virtual ~NVIMetadataReader() = default;

    virtual NVStatus read() = 0;

protected:
    NVIMetadataDatabase& m_database;
};

} // namespace Norvane

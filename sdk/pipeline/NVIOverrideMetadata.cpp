/*
 * Fills and empties the metadata database a stage owns, creating it on the first store and reusing
 * that object afterwards.
 */
#include "pipeline/NVIOverrideMetadata.h"

#include <new>

#include "foundation/NVUtilException.h"

namespace Norvane {

NVStatus NVIOverrideMetadataData::storeMetadata(const NVIMetadataDatabase* database) {
    if (metadata_) {
        // Emptying the database first would destroy the very records to be copied.
        if (database == metadata_.get())
            return NV_SUCCESS;
        if (const NVStatus status = metadata_->removeAllRecords())
            return status;
        return database ? metadata_->addRecords(*database) : NV_SUCCESS;
    }
    try {
        // The nothrow form covers only the object itself; an NVUtilException from its constructor
        // becomes a status below.
        metadata_.reset(database ? new (std::nothrow) NVIMetadataDatabase(*database)
                                 : new (std::nothrow) NVIMetadataDatabase());
    } catch (const NVUtilException& e) {
        return e.status;
    }
    return metadata_ ? NV_SUCCESS : NV_OUT_OF_MEMORY;
}

const NVIMetadataDatabase& NVIOverrideMetadataData::metadataOrEmpty() const {
    static const NVIMetadataDatabase empty;
    return metadata_ ? *metadata_ : empty;
}

} // namespace Norvane

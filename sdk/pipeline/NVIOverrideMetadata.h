#pragma once
// Property mixin: the stage keeps its own metadata database.
#include <memory>

#include "foundation/NVIMetadataDatabase.h"
#include "foundation/NVStatus.h"

namespace Norvane {

class NVIOverrideMetadataData {
public:
    // The stored database, null until one was set; the stacking class fills
    // it through this pointer.
    NVIMetadataDatabase* getMetadataDatabase() const { return metadata_.get(); }

protected:
    // The same database: nothing. Otherwise the stored one is emptied and
    // given copies of the records (none given: left empty), or a new one is
    // made when none is stored; 8 when out of memory.
    NVStatus storeMetadata(const NVIMetadataDatabase* database);
    const NVIMetadataDatabase& metadataOrEmpty() const;

    std::unique_ptr<NVIMetadataDatabase> metadata_;
};

template <class Base>
class NVIOverrideMetadata : public Base, public NVIOverrideMetadataData {
public:
    using Base::Base;

    const NVIMetadataDatabase& getMetadata() const override { return metadataOrEmpty(); }
    // Not marked override: the mixin also stacks over plain images, which
    // have no setters.
    virtual NVStatus setMetadata(const NVIMetadataDatabase& metadata) { return storeMetadata(&metadata); }
};

} // namespace Norvane

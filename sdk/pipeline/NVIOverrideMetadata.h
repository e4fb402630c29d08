#pragma once
// Property mixin: the stage keeps its own metadata database.
#include <memory>
#include <type_traits>

#include "pipeline/NVIImageStage.h"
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

// The setter overrides a stage's; over a plain image, which has no setters,
// it is a new virtual function (a separate layer, so that each class marks
// every function it overrides).
template <class Base, bool = std::is_base_of_v<NVIImageStage, Base>>
class NVIOverrideMetadataSetter : public Base, public NVIOverrideMetadataData {
public:
    using Base::Base;

    NVStatus setMetadata(const NVIMetadataDatabase& metadata) override { return storeMetadata(&metadata); }
};

template <class Base>
class NVIOverrideMetadataSetter<Base, false> : public Base, public NVIOverrideMetadataData {
public:
    using Base::Base;

    virtual NVStatus setMetadata(const NVIMetadataDatabase& metadata) { return storeMetadata(&metadata); }
};

template <class Base>
class NVIOverrideMetadata : public NVIOverrideMetadataSetter<Base> {
public:
    using NVIOverrideMetadataSetter<Base>::NVIOverrideMetadataSetter;

    const NVIMetadataDatabase& getMetadata() const override { return this->metadataOrEmpty(); }
};

} // namespace Norvane

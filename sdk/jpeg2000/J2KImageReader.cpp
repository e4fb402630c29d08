#include "jpeg2000/J2KImageReader.h"

#include <new>

#include "foundation/NVIMetadataDatabase.h"
#include "foundation/NVUtilException.h"
#include "jpeg2000/Jpeg2000Georef.h"

namespace Norvane {

J2KImageReader* J2KImageReader::create() { return new (std::nothrow) J2KImageReader(); }

J2KImageReader::~J2KImageReader()
{
    // The code-stream reader closes its code-stream on the source, so both
    // references to it go before the source.
    releasePreviousStage();
    if (member_ != nullptr)
        member_->release();
    member_ = nullptr;
    source_.reset();
}

NVStatus J2KImageReader::initialize(const NVFileSpec& file, bool isPersistent, float rate, bool useWorldFile)
{
    source_.reset(new (std::nothrow) Jpeg2000ReaderStreamSource());
    if (!source_)
        return NV_OUT_OF_MEMORY;
    try {
        if (const NVStatus status = source_->initialize(file, useWorldFile))
            return status;
    } catch (const NVUtilException& e) {
        return e.status;
    } catch (...) {
        return J2K_NOT_JPEG2000;
    }
    return initializeFromSource(isPersistent, rate);
}

NVStatus J2KImageReader::initialize(NVIOStreamInf* stream, bool isPersistent, float rate)
{
    source_.reset(new (std::nothrow) Jpeg2000ReaderStreamSource());
    if (!source_)
        return NV_OUT_OF_MEMORY;
    try {
        if (const NVStatus status = source_->initialize(stream, nullptr))
            return status;
    } catch (const NVUtilException& e) {
        return e.status;
    } catch (...) {
        return J2K_NOT_JPEG2000;
    }
    return initializeFromSource(isPersistent, rate);
}

NVStatus J2KImageReader::initializeFromSource(bool isPersistent, float rate)
{
    JPCReader* member = JPCReader::create();
    if (member == nullptr)
        return NV_OUT_OF_MEMORY;
    // Georeferencing inside the file: the UUID boxes go into the member's
    // metadata, a world file beside the image overrides them, and GMLJP2
    // applies only without a world file.
    NVIMetadataDatabase uuidMetadata;
    const bool haveUUIDMetadata = collectUUIDMetadata(*source_, uuidMetadata);
    NVStatus status =
        member->initialize(source_.get(), 0, isPersistent, rate, haveUUIDMetadata ? &uuidMetadata : nullptr);
    if (status == NV_SUCCESS && source_->isJP2Family()) {
        GMLJP2Info gml;
        // Damaged GMLJP2 boxes only lose their own placement.
        status = readGMLJP2(*source_, gml);
        if (status == NV_SUCCESS)
            status = applyGMLJP2(gml, source_->getWorldFileStream() != nullptr, *member);
        else if (status != NV_OUT_OF_MEMORY)
            status = NV_SUCCESS;
    }
    if (status != NV_SUCCESS) {
        member->release();
        return status;
    }
    member_ = member;
    return init(member);
}

NVIModificationFlags J2KImageReader::getModifications(const NVIScene& scene) const
{
    return member_ != nullptr ? member_->getModifications(scene) : 0;
}

NVStatus J2KImageReader::readUUIDBox(const std::uint8_t id[16], NVIOStreamInf& target)
{
    return source_ ? source_->readUUIDBox(id, target) : NV_NULL_POINTER;
}

} // namespace Norvane

#include "jpeg2000/J2KImageReader.h"

#include <new>

#include "foundation/NVUtilException.h"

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
    const NVStatus status = member->initialize(source_.get(), 0, isPersistent, rate, nullptr);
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

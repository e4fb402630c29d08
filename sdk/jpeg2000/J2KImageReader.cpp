#include "jpeg2000/J2KImageReader.h"

#include <new>
#include <string>

#include "foundation/NVUtilException.h"
#include "foundation/StatusData.h"

namespace Norvane {

namespace {

// A file refused when it is opened because it is cut short inside a box
// header, or inside a box the open reads whole, is named where it ends,
// before whatever reason the codec gave (often that it found no
// code-stream, which is where the cut left it).
NVStatus noteCut(Jpeg2000ReaderStreamSource* source, NVStatus status)
{
    if (status != J2K_NOT_JPEG2000 || source == nullptr)
        return status;
    try {
        std::string where;
        if (!source->describeCut(where))
            return status;
        const char* name = source->getName();
        const std::string lead = std::string(name != nullptr ? name : "") + ": ";
        std::int32_t code = -1;
        const char* note = nullptr;
        std::string reason;
        // Only this refusal's own reason: the note must be about this file.
        if (StatusData::beginReading(code) == NV_SUCCESS && code == J2K_NOT_JPEG2000 &&
            StatusData::getNote(note) == NV_SUCCESS && note != nullptr &&
            std::string(note).compare(0, lead.size(), lead) == 0)
            reason = std::string(note).substr(lead.size());
        StatusData::setNote(J2K_NOT_JPEG2000, lead + where + (reason.empty() ? "" : "; " + reason));
    } catch (const std::bad_alloc&) {
        // The refusal stands with what it had.
    }
    return status;
}

} // namespace

J2KImageReader* J2KImageReader::create() { return new (std::nothrow) J2KImageReader(); }

J2KImageReader::~J2KImageReader()
{
    // Member 0 closes its code-stream on the source, which the manager
    // deletes when its last reference goes.
    releasePreviousStage();
    if (member_ != nullptr)
        member_->release();
    member_ = nullptr;
    source_ = nullptr;
    if (manager_ != nullptr)
        manager_->release();
    manager_ = nullptr;
}

NVStatus J2KImageReader::createManager()
{
    if (manager_ != nullptr || member_ != nullptr)
        return NV_BAD_CONTEXT;
    manager_ = Jpeg2000ReaderManager::create();
    return manager_ != nullptr ? NV_SUCCESS : NV_OUT_OF_MEMORY;
}

NVStatus J2KImageReader::initialize(const NVFileSpec& file, bool isPersistent, float rate, bool useWorldFile)
{
    if (const NVStatus status = createManager())
        return status;
    std::unique_ptr<Jpeg2000ReaderStreamSource> source(new (std::nothrow) Jpeg2000ReaderStreamSource());
    if (!source)
        return NV_OUT_OF_MEMORY;
    NVStatus status = NV_SUCCESS;
    manager_->setOpeningSource(source.get());
    {
        const Jpeg2000ReaderManager::MessageScope messages(*manager_, -1);
        try {
            status = source->initialize(file, useWorldFile);
        } catch (...) {
            status = manager_->statusOfCurrentException(J2K_NOT_JPEG2000);
        }
    }
    manager_->setOpeningSource(nullptr);
    if (status != NV_SUCCESS)
        return noteCut(source.get(), status);
    return initializeFromSource(std::move(source), isPersistent, rate);
}

NVStatus J2KImageReader::initialize(NVIOStreamInf* stream, bool isPersistent, float rate)
{
    if (const NVStatus status = createManager())
        return status;
    std::unique_ptr<Jpeg2000ReaderStreamSource> source(new (std::nothrow) Jpeg2000ReaderStreamSource());
    if (!source)
        return NV_OUT_OF_MEMORY;
    NVStatus status = NV_SUCCESS;
    manager_->setOpeningSource(source.get());
    {
        const Jpeg2000ReaderManager::MessageScope messages(*manager_, -1);
        try {
            status = source->initialize(stream, nullptr);
        } catch (...) {
            status = manager_->statusOfCurrentException(J2K_NOT_JPEG2000);
        }
    }
    manager_->setOpeningSource(nullptr);
    if (status != NV_SUCCESS)
        return noteCut(source.get(), status);
    return initializeFromSource(std::move(source), isPersistent, rate);
}

NVStatus J2KImageReader::initializeFromSource(std::unique_ptr<Jpeg2000ReaderStreamSource> source, bool isPersistent,
                                              float rate)
{
    source_ = source.get();
    JPCReader* member = nullptr;
    NVStatus status = NV_SUCCESS;
    {
        const Jpeg2000ReaderManager::MessageScope messages(*manager_, -1);
        try {
            // The manager owns the source from here, also when it fails.
            status = manager_->initialize(source.release(), true);
            // Member 0 takes the settings given here, not its stored ones.
            if (status == NV_SUCCESS)
                status = manager_->createJPCReader(0, isPersistent, rate, member);
        } catch (...) {
            status = manager_->statusOfCurrentException(J2K_NOT_JPEG2000);
        }
    }
    if (status == J2K_INTERNAL_ERROR) {
        // What the codec refuses while the file is opened is the file's
        // fault, not ours: it is no JPEG 2000 file we can read, and the
        // codec's text stays the note.
        const char* note = nullptr;
        std::int32_t code = -1;
        if (StatusData::beginReading(code) != NV_SUCCESS || code != J2K_INTERNAL_ERROR ||
            StatusData::getNote(note) != NV_SUCCESS || note == nullptr)
            note = manager_->getSourceName();
        try {
            const std::string text = note != nullptr ? note : "";
            StatusData::setNote(J2K_NOT_JPEG2000, text);
        } catch (const std::bad_alloc&) {
            StatusData::setNote(J2K_NOT_JPEG2000, nullptr);
        }
        status = J2K_NOT_JPEG2000;
    }
    if (status != NV_SUCCESS) {
        if (member != nullptr)
            member->release();
        return noteCut(source_, status);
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
    return manager_ != nullptr && source_ != nullptr ? manager_->readUUIDBox(id, target) : NV_NULL_POINTER;
}

} // namespace Norvane

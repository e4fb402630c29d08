/*
 * Manages the output target of a writer, which is either a named file or a caller's stream, with
 * each setter dropping the other kind. ownsStream_ tells the two modes apart and decides whether a
 * stream may be closed here. A write runs from writeBegin to writeEnd, which closes the file
 * before placing the world file, while abortWrite removes what was produced.
 */
#include "pipeline/NVIGeoFileImageWriter.h"

#include <new>

#include "pipeline/NVIGeoCoord.h"
#include "pipeline/NVIImageStage.h"
#include "foundation/NVIOStreamFunctions.h"

namespace Norvane {

NVIGeoFileImageWriter::NVIGeoFileImageWriter(bool usesStream) : usesStream_(usesStream) {}

NVIGeoFileImageWriter::~NVIGeoFileImageWriter() {
    if (ownsStream_ && stream_)
        closeAndDeleteStream(stream_);
}

NVStatus NVIGeoFileImageWriter::setOutputFileSpec(const char* path) {
    return setOutputFileSpec(NVFileSpec(path, NVFileSpec::kNative));
}

NVStatus NVIGeoFileImageWriter::setOutputFileSpec(const NVFileSpec& fileSpec) {
    // A caller's stream is only forgotten; one this writer opened is closed.
    if (ownsStream_ && stream_)
        closeAndDeleteStream(stream_);
    stream_ = nullptr;
    // Marks file mode before any stream exists; writeBegin opens one only when this is set.
    ownsStream_ = true;
    fileSpec_.reset(new (std::nothrow) NVFileSpec(fileSpec));
    // An empty copy of a non-empty spec counts as a failed allocation, as does a null pointer.
    if (!fileSpec_ || fileSpec_->isEmpty() != fileSpec.isEmpty())
        return NV_OUT_OF_MEMORY;
    return NV_SUCCESS;
}

NVStatus NVIGeoFileImageWriter::setOutputStream(NVIOStreamInf* stream) {
    // Refused before any state changes, so the earlier target stays in force.
    if (!usesStream_)
        return NVI_OPERATION_NOT_SUPPORTED;
    if (ownsStream_ && stream_)
        closeAndDeleteStream(stream_);
    stream_ = stream;
    ownsStream_ = false;
    fileSpec_.reset();
    return NV_SUCCESS;
}

NVStatus NVIGeoFileImageWriter::writeBegin(const NVIScene& scene) {
    writtenScene_ = scene;
    // Forgets the world file of an earlier write, so that aborting this one cannot delete it.
    writtenWorldFile_.reset();
    if (ownsStream_ && usesStream_) {
        if (!fileSpec_)
            return NVI_NO_OUTPUT_TARGET;
        if (stream_)
            closeAndDeleteStream(stream_);
        stream_ = openFileStream(*fileSpec_, "wb+");
        if (!stream_)
            return NVI_ERROR_OPENING_OUTPUT;
    }
    // Reached in file mode by a writer without streams too, for which the file spec alone is
    // enough.
    return stream_ || fileSpec_ ? NV_SUCCESS : NVI_NO_OUTPUT_TARGET;
}

NVStatus NVIGeoFileImageWriter::writeEnd() {
    if (ownsStream_ && stream_) {
        if (const NVStatus status = closeAndDeleteStream(stream_)) {
            abortWrite();
            return status;
        }
    }
    if (!writeWorldFile_ || !fileSpec_ || !getImage())
        return NV_SUCCESS;
    // The world file must describe the written region, not the whole image, hence the scene kept
    // by writeBegin.
    const NVIGeoCoord placement = getImage()->getGeoCoord().getForScene(writtenScene_);
    const NVStatus status = placement.writeWorldFile(*fileSpec_, true);
    if (status == NV_SUCCESS) {
        char suffix[8] = {};
        if (NVIGeoCoord::getWorldFileExtension(*fileSpec_, suffix) == NV_SUCCESS)
            writtenWorldFile_.reset(new (std::nothrow) NVFileSpec(fileSpec_->replaceSuffix(suffix)));
    }
    return status;
}

NVStatus NVIGeoFileImageWriter::abortWrite() {
    // Closed before the deletion, since some platforms refuse to delete an open file.
    if (ownsStream_ && stream_)
        closeAndDeleteStream(stream_);
    if (fileSpec_)
        fileSpec_->deleteFile();
    if (writtenWorldFile_) {
        writtenWorldFile_->deleteFile();
        writtenWorldFile_.reset();
    }
    return NV_SUCCESS;
}

} // namespace Norvane

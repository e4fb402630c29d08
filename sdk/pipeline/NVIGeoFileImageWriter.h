#pragma once
// A writer whose output is a file given by name or a caller's stream, with
// an optional world file written beside an output file. Every output writer
// of the system derives from it; a subclass that overrides writeBegin,
// writeEnd or abortWrite calls these.
#include <memory>

#include "foundation/NVFileSpec.h"
#include "pipeline/NVIImageWriter.h"

namespace Norvane {

class NVIOStreamInf;

class NVIGeoFileImageWriter : public NVIImageWriter {
public:
    // usesStream: the writer produces its output through a stream.
    explicit NVIGeoFileImageWriter(bool usesStream);
    // Closes and deletes a stream it opened itself.
    ~NVIGeoFileImageWriter() override;

    // A file by name: the writer opens, closes and, on failure, deletes it.
    virtual NVStatus setOutputFileSpec(const char* path);
    virtual NVStatus setOutputFileSpec(const NVFileSpec& fileSpec);
    // A caller's stream, never closed or deleted by the writer; drops a file
    // spec. 50002 for a writer that does not write through streams.
    virtual NVStatus setOutputStream(NVIOStreamInf* stream);
    virtual void setWriteWorldFile(bool write) { writeWorldFile_ = write; }

    // Opens the output file (50032 when it cannot be; 50011 without a target).
    NVStatus writeBegin(const NVIScene& scene) override;
    // Closes an output file and writes its world file when asked.
    NVStatus writeEnd() override;
    // Closes and deletes an output file and the world file written for it.
    NVStatus abortWrite() override;

    // Null when none was set.
    const NVFileSpec* getOutputFileSpec() const { return fileSpec_.get(); }
    // The caller's stream, or in file mode the one writeBegin opened.
    NVIOStreamInf* getOutputStream() const { return stream_; }

private:
    bool usesStream_;
    std::unique_ptr<NVFileSpec> fileSpec_;
    NVIOStreamInf* stream_ = nullptr;
    bool ownsStream_ = false;
    bool writeWorldFile_ = false;
    NVIScene writtenScene_;
    // The world file this writer wrote, so that an abort removes it too.
    std::unique_ptr<NVFileSpec> writtenWorldFile_;
};

} // namespace Norvane

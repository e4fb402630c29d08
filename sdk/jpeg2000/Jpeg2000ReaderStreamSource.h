#pragma once
// The JPEG 2000 source over a file or a stream: detects whether it holds a
// JP2-family file or a raw code-stream, opens the codec's sources on it and
// keeps the file open until the source goes.
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/NVFileSpec.h"
#include "foundation/NVIOFileStream.h"
#include "jpeg2000/Jpeg2000ReaderSource.h"

namespace Norvane {

class Jpeg2000ReaderStreamSource : public Jpeg2000ReaderSource {
public:
    Jpeg2000ReaderStreamSource() = default;
    ~Jpeg2000ReaderStreamSource() override;

    // Opens the file (owned) and, with useWorldFile, finds the world file
    // beside it. 50950 when the file does not exist, 50951 when it cannot be
    // opened or read, 50952 when it is not JPEG 2000. Fragments of a JPX file
    // held in other files are looked for in the file's folder.
    NVStatus initialize(const NVFileSpec& fileSpec, bool useWorldFile);
    // An open stream, not owned; the world-file stream may be null. Fragments
    // in other files are not reached.
    NVStatus initialize(NVIOStreamInf* stream, NVIOStreamInf* worldFileStream);

    const char* getName() override;
    std::int64_t getLength() override { return m_streamLength; }
    NVStatus openCodestream(int index, bool withoutPointers = false) override;

    // For a file refused when it was opened: true, with where, when it is a
    // JP2-family file that ends inside a box header, or inside a box the
    // open reads whole (the signature, file-type and header boxes and the
    // header's sub-boxes).
    bool describeCut(std::string& where);

private:
    void openWorldFileStream(const NVFileSpec& fileSpec);

    NVIOStreamInf* m_stream = nullptr;
    std::unique_ptr<NVIOFileStream> m_ownedStream;
    std::unique_ptr<NVIOFileStream> m_worldFile;
    bool m_isJP2Family = false;
    std::int64_t m_streamLength = -1;
    // The file's path when opened by name.
    std::string m_path;
};

} // namespace Norvane

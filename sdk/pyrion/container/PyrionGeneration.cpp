/*
 * Classifies a file by its first eight bytes. The file variant opens a stream and passes it to the
 * stream variant, which reads the signature and leaves the decision to the header test, the one
 * place where bytes are mapped to a generation. Outputs are meaningful only on success.
 */
#include "pyrion/container/PyrionGeneration.h"

#include <cstring>
#include <memory>

#include "foundation/NVFileSpec.h"
#include "foundation/NVIOFileStream.h"
#include "foundation/NVIOStreamFunctions.h"
#include "foundation/NVIOStreamInf.h"

namespace Norvane {

NVStatus readPyrionSignature(NVIOStreamInf& stream, std::uint8_t header[8])
{
    if (const NVStatus status = stream.seek(0, NVIOStreamInf::Start)) {
        return status;
    }
    if (stream.read(header, 8) != 8) {
        // A short read at the end of the stream means the file is too small to carry a signature.
        // Otherwise the stream's own error is passed on, with a fallback so that a short read
        // never returns success.
        if (stream.isEOF()) {
            return PYRION_INVALID_FORMAT;
        }
        const NVStatus error = stream.getLastError();
        return error != NV_SUCCESS ? error : PYRION_INVALID_FORMAT;
    }
    return stream.seek(0, NVIOStreamInf::Start);
}

NVStatus getPyrionGenerationFromHeader(const std::uint8_t header[8], std::uint8_t& generation, bool& raster)
{
    if (std::memcmp(header, "pyrn", 4) != 0) {
        return PYRION_INVALID_FORMAT;
    }
    raster = true;
    switch (header[4]) {
    case 1:
    case 2:
        generation = 2;
        return NV_SUCCESS;
    case 3:
        // Byte 4 alone does not separate generations 3 and 4; byte 5 decides. Bytes 3, 3 give
        // generation 3, while 3, 4 give generation 4, still raster.
        generation = header[5] <= 3 ? 3 : 4;
        return NV_SUCCESS;
    case 4:
        generation = 4;
        raster = false;
        return NV_SUCCESS;
    default:
        return PYRION_UNSUPPORTED_VERSION;
    }
}

NVStatus getPyrionGenerationFromStream(NVIOStreamInf& stream, std::uint8_t& generation, bool& raster)
{
    std::uint8_t header[8];
    if (const NVStatus status = readPyrionSignature(stream, header)) {
        return status;
    }
    return getPyrionGenerationFromHeader(header, generation, raster);
}

NVStatus getPyrionGeneration(const NVFileSpec& file, std::uint8_t& generation, bool& raster)
{
    std::unique_ptr<NVIOFileStream> stream(openFileStream(file, "rb"));
    if (!stream) {
        return PYRION_INVALID_FORMAT;
    }
    // Eight bytes are all that is read; no buffer needs filling for them.
    stream->setBuffering(nullptr, 4, 0);
    const NVStatus status = getPyrionGenerationFromStream(*stream, generation, raster);
    stream->close();
    return status;
}

} // namespace Norvane

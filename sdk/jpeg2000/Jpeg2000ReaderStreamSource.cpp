#include "jpeg2000/Jpeg2000ReaderStreamSource.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "foundation/NVIOStreamFunctions.h"
#include "jpeg2000/JPCReader.h"
#include "jpeg2000/Jpeg2000StreamDetection.h"
#include "orr/messaging/orr_warning.h"
#include "orr/params/orr_attribute_names.h"
#include "orr/params/orr_params.h"
#include "pipeline/NVIGeoCoord.h"

namespace Norvane {

Jpeg2000ReaderStreamSource::~Jpeg2000ReaderStreamSource()
{
    // The codec objects read through the stream: they go first.
    releaseCodec();
    if (m_stream != nullptr && m_stream->isOpen())
        m_stream->close();
    m_ownedStream.reset();
    if (m_worldFile) {
        m_worldFile->close();
        m_worldFile.reset();
    }
    m_worldFileStream = nullptr;
}

const char* Jpeg2000ReaderStreamSource::getName()
{
    return m_stream != nullptr ? m_stream->getID() : nullptr;
}

void Jpeg2000ReaderStreamSource::openWorldFileStream(const NVFileSpec& fileSpec)
{
    char suffix[8] = {};
    if (NVIGeoCoord::getWorldFileExtension(fileSpec, suffix) != NV_SUCCESS)
        return;
    const NVFileSpec worldFile = fileSpec.replaceSuffix(suffix);
    if (!worldFile.exists())
        return;
    auto stream = std::make_unique<NVIOFileStream>();
    if (stream->initialize(worldFile, "rb") != NV_SUCCESS)
        return;
    m_worldFile = std::move(stream);
}

namespace {

// A file that cannot be reopened fails at once instead of holding the
// request for minutes.
class NoRetryClock : public NVIOFileStream::RetryClock {
public:
    bool nowSeconds(std::int64_t&) override { return false; }
    void sleepMilliseconds(std::uint32_t) override {}
};

} // namespace

NVStatus Jpeg2000ReaderStreamSource::initialize(const NVFileSpec& fileSpec, bool useWorldFile)
{
    static NoRetryClock noRetry;
    if (!fileSpec.exists())
        return J2K_FILE_NOT_FOUND;
    try {
        auto stream = std::make_unique<NVIOFileStream>();
        if (stream->initialize(fileSpec, "rb") != NV_SUCCESS || stream->open() != NV_SUCCESS)
            return J2K_ERROR_READING_FILE;
        stream->setRetryClock(&noRetry);
        m_ownedStream = std::move(stream);
        m_worldFile.reset();
        if (useWorldFile)
            openWorldFileStream(fileSpec);
        m_path = fileSpec.getNativeString() ? fileSpec.getNativeString() : "";
    } catch (const std::bad_alloc&) {
        return NV_OUT_OF_MEMORY;
    }
    const NVStatus status = initialize(m_ownedStream.get(), m_worldFile.get());
    return status;
}

NVStatus Jpeg2000ReaderStreamSource::initialize(NVIOStreamInf* stream, NVIOStreamInf* worldFileStream)
{
    if (stream == nullptr)
        return NV_NULL_POINTER;
    releaseCodec();
    if (stream != m_ownedStream.get())
        m_path.clear();
    m_stream = stream;
    m_worldFileStream = worldFileStream;
    m_streamLength = getStreamSize(*stream);

    int kind = kJpeg2000Neither;
    if (detectJpeg2000Stream(*stream, kind) != NV_SUCCESS)
        return J2K_ERROR_READING_FILE;
    if (kind == kJpeg2000Neither)
        return J2K_NOT_JPEG2000;
    m_isJP2Family = kind == kJpeg2000Family;
    try {
        m_compressedSource = std::make_unique<Jpeg2000CompressedSource>(stream);
        // The stream stays open for the source's life: the persistent
        // code-streams read through it across the strips of a read and
        // across reads, and a file reopened by name could be another file
        // than the one whose addresses they hold.
        m_accessControl = std::make_unique<Jpeg2000CompressedSourceControl>(stream, true);
        if (m_isJP2Family) {
            m_familySource = std::make_unique<jp2_family_src>();
            m_familySource->open(m_compressedSource.get());
            m_familySource->set_interrupt(&m_boxWalkInterrupt);
            if (!m_path.empty())
                m_familySource->set_file_path(m_path.c_str());
            m_jpxSource = std::make_unique<jpx_source>();
            // A refusal raises the codec's error, which names its cause.
            m_jpxSource->open(m_familySource.get(), false);
        }
    } catch (const std::bad_alloc&) {
        return NV_OUT_OF_MEMORY;
    }
    return prepareCodestreams();
}

bool Jpeg2000ReaderStreamSource::describeCut(std::string& where)
{
    const std::int64_t length = m_streamLength;
    if (m_stream == nullptr || length < 1)
        return false;
    // Only a file that starts as a JP2-family file does: its first box's
    // length and as much of its type as the file holds (a file cut inside
    // the first box's length field has nothing else to go by).
    static const std::uint8_t kStart[8] = {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20};
    std::uint8_t head[8] = {};
    if (m_stream->seek(0, NVIOStreamInf::Start) != NV_SUCCESS)
        return false;
    const std::uint32_t got = m_stream->read(head, 8);
    if (got < 1 || got != std::uint64_t(std::min<std::int64_t>(length, 8)) || std::memcmp(head, kStart, got) != 0)
        return false;
    const auto typeText = [](std::uint32_t type) {
        std::string text;
        for (int i = 3; i >= 0; i--) {
            const char c = static_cast<char>((type >> (8 * i)) & 0xFF);
            text += c >= 0x20 && c < 0x7F ? c : '?';
        }
        return "'" + text + "'";
    };
    const std::string end = "the file ends at byte " + std::to_string(length) + ", inside ";
    // A file refused at open holds few boxes before its cut; a walk that
    // meets more than this many passes the search over.
    int budget = 4096;
    std::string container;
    std::int64_t at = 0, stop = length;
    std::uint32_t previous = 0;
    while (at < stop && budget-- > 0) {
        std::uint8_t bytes[16];
        const std::int64_t left = length - at;
        std::int64_t header = 8, boxLength = 0;
        std::uint32_t type = 0;
        bool headerCut = left < 8;
        if (!headerCut) {
            if (m_stream->seek(at, NVIOStreamInf::Start) != NV_SUCCESS || m_stream->read(bytes, 8) != 8)
                return false;
            boxLength = std::int64_t(bytes[0]) << 24 | std::int64_t(bytes[1]) << 16 | std::int64_t(bytes[2]) << 8 |
                        bytes[3];
            type = std::uint32_t(bytes[4]) << 24 | std::uint32_t(bytes[5]) << 16 | std::uint32_t(bytes[6]) << 8 |
                   bytes[7];
            if (boxLength == 1) {
                header = 16;
                headerCut = left < 16;
                if (!headerCut) {
                    if (m_stream->read(bytes + 8, 8) != 8)
                        return false;
                    boxLength = 0;
                    for (int i = 8; i < 16; i++)
                        boxLength = (boxLength << 8) | bytes[i];
                    if (boxLength < 0)
                        return false;
                }
            } else if (boxLength == 0) {
                boxLength = stop - at;
            }
        }
        if (headerCut) {
            where = end + "the header of a box" + (container.empty() ? "" : " in " + container) +
                    (previous != 0 ? " after " + typeText(previous) : "");
            return true;
        }
        if (boxLength < header)
            return false;
        if (boxLength > stop - at) {
            // The header box is read whole: the cut may lie in one of its
            // sub-boxes.
            if (container.empty() && type == 0x6A703268 /* jp2h */) {
                container = typeText(type);
                previous = 0;
                at += header;
                continue;
            }
            // Boxes after the header (the code-stream's, metadata) are the
            // concern of their own readers.
            if (!container.empty() || type == 0x6A502020 /* jP */ || type == 0x66747970 /* ftyp */) {
                where = end + "its " + typeText(type) + " box" + (container.empty() ? "" : " in " + container);
                return true;
            }
            return false;
        }
        previous = type;
        at += boxLength;
    }
    if (container.empty() || budget < 0)
        return false;
    where = end + "its " + container + " box";
    return true;
}

NVStatus Jpeg2000ReaderStreamSource::openCodestream(int index, bool withoutPointers)
{
    if (index < 0 || index >= m_count)
        return J2K_INVALID_CODESTREAM_INDEX;
    const std::size_t i = static_cast<std::size_t>(index);
    if (m_codestreams[i])
        return NV_SUCCESS;
    Jpeg2000SourceAccess access(*m_accessControl);
    try {
        orr_compressed_source* source = nullptr;
        if (m_isJP2Family) {
            m_codestreamSources[i] = m_jpxSource->access_codestream(index, true);
            source = m_codestreamSources[i].open_stream();
            // A code-stream whose stream box cannot be located has no bytes
            // to create a code-stream on.
            if (source == nullptr) {
                m_codestreamSources[i] = jpx_codestream_source();
                return NV_FAILURE;
            }
            m_codestreamBoxes[i] = static_cast<jpx_input_box*>(source);
        } else {
            m_compressedSource->seek(0);
            source = m_compressedSource.get();
        }
        auto codestream = std::make_unique<orr_codestream>();
        try {
            // The main header's walk asks the request the calling thread
            // works for; the reader sets its own interrupt for decoding. What
            // the header's parameter objects take is held against the decode
            // limit from the start.
            const std::uint64_t limit = JPCReader::getDecodeMemoryLimit();
            const std::int64_t memoryLimit = limit > std::uint64_t(INT64_MAX) ? INT64_MAX : std::int64_t(limit);
            if (withoutPointers)
                codestream->create_without_pointers(source, nullptr, &m_boxWalkInterrupt, memoryLimit);
            else
                codestream->create(source, nullptr, &m_boxWalkInterrupt, memoryLimit);
            codestream->set_interrupt(nullptr);
        } catch (...) {
            const bool retry = !withoutPointers && codestream->pointers_failed();
            m_memoryRefused = codestream->exists() && codestream->take_memory_refusal();
            // A code-stream that failed to open is not left half-open.
            if (codestream->exists())
                codestream->destroy();
            if (m_codestreamBoxes[i] != nullptr)
                m_codestreamBoxes[i]->close();
            m_codestreamBoxes[i] = nullptr;
            m_codestreamSources[i] = jpx_codestream_source();
            if (!retry)
                throw;
            // The tile-parts can still be found from SOT to SOT.
            {
                orr_warning w("Orrery Core Warning:\n");
                w << "The TLM segments of the main header cannot be used; the code-stream is read from tile-part to "
                     "tile-part.";
            }
            return openCodestream(index, true);
        }
        m_codestreams[i] = std::move(codestream);
        auto record = std::make_unique<OriginAndSize>();
        orr_params* siz = m_codestreams[i]->access_siz();
        int oy = 0, ox = 0, sy = 0, sx = 0;
        if (siz == nullptr || !siz->get_int(Sorigin, 0, 0, oy) || !siz->get_int(Sorigin, 0, 1, ox) ||
            !siz->get_int(Ssize, 0, 0, sy) || !siz->get_int(Ssize, 0, 1, sx))
            return NV_FAILURE;
        record->originY = oy;
        record->originX = ox;
        record->sizeY = sy;
        record->sizeX = sx;
        m_originAndSize[i] = std::move(record);
    } catch (const std::bad_alloc&) {
        return NV_OUT_OF_MEMORY;
    }
    return NV_SUCCESS;
}

} // namespace Norvane

#pragma once
// The one object per JPEG 2000 file that owns the byte stream's codec
// adapters and every codec object reading it: the JP2-family source and JPX
// source of a JP2/JPX file, and one code-stream per member, opened on demand.
// The image reader and its code-stream readers open and close code-streams,
// look up UUID boxes and reach the world file through it. Used on one thread
// at a time.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "foundation/NVIOStreamInf.h"
#include "foundation/NVStatus.h"
#include "jpeg2000/Jpeg2000CompressedSource.h"
#include "jpeg2000/Jpeg2000CompressedSourceControl.h"
#include "jpeg2000/J2KWholeReadCost.h"
#include "jpeg2000/MetadataBoxBudget.h"
#include "orr/codestream/orr_codestream.h"
#include "orr/jp2/jp2_family_src.h"
#include "orr/jp2/jpx/jpx_input_box.h"
#include "orr/jp2/jpx/jpx_source.h"

namespace Norvane {

class JPXBox;
class NVIPixel;
class NVIScene;
class NVIInterruptDelegate;

// Status codes of the JPEG 2000 reader.
constexpr NVStatus J2K_ERROR_READING_METADATA = 50910;
constexpr NVStatus J2K_UUID_NOT_FOUND = 50911;
constexpr NVStatus J2K_FILE_NOT_FOUND = 50950;
constexpr NVStatus J2K_ERROR_READING_FILE = 50951;
constexpr NVStatus J2K_NOT_JPEG2000 = 50952;
constexpr NVStatus J2K_INVALID_CODESTREAM_INDEX = 50954;

// The rest of an open box, read until it ends, in a new buffer; 50910 when
// a read fails or the payload is larger than any metadata box the reader
// takes (64 MiB).
NVStatus readBoxPayload(jp2_input_box& box, std::unique_ptr<std::uint8_t[]>& data, std::int64_t& length);
// The same with the caller's cap; overCap tells a payload over the cap from
// a failed read. Asks the calling thread's request between pieces and ends
// with its status when it is interrupted.
NVStatus readBoxPayload(jp2_input_box& box, std::unique_ptr<std::uint8_t[]>& data, std::int64_t& length,
                        std::int64_t cap, bool* overCap = nullptr);

// The payload after the 16-byte identifier of the file's first top-level
// "uuid" box whose identifier is `id`, in a new buffer, walking the file's
// boxes from its start; 50911 when no box has it, 50910 when a box is
// shorter than its identifier or its payload cannot be read within the
// general cap.
NVStatus findJP2UUIDBox(jp2_family_src& familySource, const std::uint8_t id[16],
                        std::unique_ptr<std::uint8_t[]>& data, std::int64_t& length);

class Jpeg2000ReaderSource {
public:
    // Where code-stream i lies on the reference grid, from its SIZ segment.
    struct OriginAndSize {
        std::int32_t originY = 0, originX = 0;
        std::int32_t sizeY = 0, sizeX = 0;
    };
    // The file's top-level metadata boxes as trees.
    using MetadataBoxList = std::vector<JPXBox*>;
    // What a reader may keep of one file's metadata in all: the codec's
    // colour descriptions (embedded profiles among them) and metadata nodes,
    // the boxes kept here as trees, and the records made of the "uuid"
    // boxes and the GMLJP2 association. Whatever does not fit is passed over
    // with one warning per file; the reader's memory is booked at what it
    // keeps (getMetadataMemory).
    static constexpr std::int64_t kMaxKeptMetadataBytes = std::int64_t(16) << 20;
    // Of that, what the kept boxes may hold, each counted with its record:
    // a file of many small or deeply nested boxes keeps what fits. The codec
    // leaves them that share while it reads the file's boxes.
    static constexpr std::int64_t kMaxMetadataTreeBytes = std::int64_t(4) << 20;

    Jpeg2000ReaderSource() = default;
    Jpeg2000ReaderSource(const Jpeg2000ReaderSource&) = delete;
    Jpeg2000ReaderSource& operator=(const Jpeg2000ReaderSource&) = delete;
    virtual ~Jpeg2000ReaderSource();

    virtual const char* getName() = 0;
    virtual std::int64_t getLength() { return 0; }
    virtual NVIOStreamInf* getWorldFileStream() { return m_worldFileStream; }
    // Opens code-stream `index` once; 0 when it is open already. With
    // withoutPointers its pointer segments (TLM, PLT) are passed over; a
    // code-stream whose main-header pointers cannot be followed is opened
    // so anyway, with a warning.
    virtual NVStatus openCodestream(int index, bool withoutPointers = false) = 0;
    virtual NVStatus closeCodestream(int index);
    // Hooks of the code-stream readers around each strip; nothing to do here.
    virtual NVStatus onDecodeStrip(const NVIPixel*, const NVIScene*, NVIInterruptDelegate*, int) { return NV_SUCCESS; }
    virtual void onDecodeBegin(int) {}

    // Hands `walk` the bytes of open code-stream `index` from its first
    // byte, through a reading of its own: where the codec reads the
    // code-stream is left as it was. The walk's status; 50954 for an index
    // not open, 1 when the bytes cannot be read so.
    NVStatus walkCodestream(int index, const std::function<NVStatus(orr_compressed_source&)>& walk);

    // Whether the tile-part headers of code-stream `index` were judged at
    // an earlier opening of it through this source: the verdict is one of
    // its bytes, so every later reader of the code-stream takes it.
    bool headersJudged(int index) const
    {
        return index >= 0 && index < static_cast<int>(m_headersJudged.size()) &&
               m_headersJudged[static_cast<std::size_t>(index)] != 0;
    }
    void setHeadersJudged(int index)
    {
        if (index >= 0 && index < static_cast<int>(m_headersJudged.size()))
            m_headersJudged[static_cast<std::size_t>(index)] = 1;
    }

    // What a whole read of code-stream `index` costs, as its first reader
    // through this source measured it (a walk over its tile-parts); none
    // before. The readers after it take it.
    std::optional<WholeReadCost> measuredWholeReadCost(int index) const
    {
        if (index < 0 || index >= static_cast<int>(m_wholeReadCosts.size()))
            return std::nullopt;
        return m_wholeReadCosts[static_cast<std::size_t>(index)];
    }
    void setWholeReadCost(int index, const WholeReadCost& cost)
    {
        if (index >= 0 && index < static_cast<int>(m_wholeReadCosts.size()))
            m_wholeReadCosts[static_cast<std::size_t>(index)] = cost;
    }

    int getNumCodestreams() const { return m_count; }
    bool isJP2Family() const { return m_jpxSource != nullptr; }
    // Null while code-stream `index` is not open.
    orr_codestream* getCodestream(int index) const;
    const OriginAndSize* getOriginAndSize(int index) const;
    jpx_source* getJpxSource() const { return m_jpxSource.get(); }
    Jpeg2000CompressedSourceControl* getAccessControl() const { return m_accessControl.get(); }

    int getNumMetadataBoxes() const;
    JPXBox* getMetadataBox(int i) const;
    // The payload after the 16-byte identifier of the "uuid" box `id`,
    // written to `target`; 50911 for a raw code-stream or when no box has it.
    NVStatus readUUIDBox(const std::uint8_t id[16], NVIOStreamInf& target);
    // The same payload handed to the caller; no buffer on failure.
    NVStatus readUUIDBoxData(const std::uint8_t id[16], std::unique_ptr<std::uint8_t[]>& data, std::int64_t& length);
    // The payload of the "uuid" box `id` read for `purpose`, booked in
    // `booking` first. A box over the purpose's cap or too large for the
    // metadata account is passed over (passedOver, status 0, no data); 8
    // when the account cannot take it now; the request's status when it is
    // interrupted.
    NVStatus readUUIDBoxFor(MetadataBoxBudget::Purpose purpose, const std::uint8_t id[16],
                            MetadataBoxBudget::Booking& booking, std::unique_ptr<std::uint8_t[]>& data,
                            std::int64_t& length, bool& passedOver);
    void deleteMetadataBoxes();
    // What the reader keeps of the file's metadata (see
    // kMaxKeptMetadataBytes); 0 for a raw code-stream.
    std::uint64_t getMetadataMemory() const;
    // Books `bytes` of records made of the file's metadata in what the file
    // may keep; false, with the one warning, when they do not fit (the
    // caller then drops them). True for a raw code-stream.
    bool keepMetadata(std::int64_t bytes);
    // The status of the request that stopped the codec's last walk over the
    // file's boxes (the codec then fails with no message of its own);
    // cleared when taken, 0 when no request stopped it.
    NVStatus takeInterruptStatus() { return m_boxWalkInterrupt.take(); }
    // Whether the last code-stream that failed to open was refused for the
    // memory its main header's parameter objects need (the codec's text
    // says what); cleared when taken.
    bool takeMemoryRefusal()
    {
        const bool refused = m_memoryRefused;
        m_memoryRefused = false;
        return refused;
    }

protected:
    // Counts the code-streams, makes the per-code-stream records and collects
    // the metadata boxes.
    NVStatus prepareCodestreams();
    NVStatus collectMetadataBoxes();
    // The tree of one metadata box; none for a box of another kind.
    NVStatus readMetadataBox(jp2_input_box& box, JPXBox*& tree);
    NVStatus readMetadataTree(jp2_input_box& box, std::unique_ptr<JPXBox>& tree);
    // A box that does not fit in what the trees may still hold, or in what
    // the file may keep.
    void passOverTreeBox(jp2_input_box& box, std::int64_t length);
    // The one warning of a file whose metadata was passed over for what it
    // may keep (the box's type, or null when the codec passed it over).
    void warnMetadataPassedOver(const char* type, std::int64_t length);
    // A box that claims more than the file holds; warned once per file.
    void passOverShortBox(std::uint32_t type, std::int64_t length);
    // Opens the first top-level "uuid" box whose identifier is `id`, after
    // the identifier, through the positions noted when the metadata boxes
    // were collected (walking the file's boxes when there are too many);
    // 50911 when there is none.
    NVStatus openUUIDBox(const std::uint8_t id[16], jp2_input_box& box);
    // The payload of the "uuid" box `id`: booked for `purpose` first when a
    // booking is given (see readUUIDBoxFor), else read within the general
    // payload cap.
    NVStatus readUUIDPayload(const std::uint8_t id[16], MetadataBoxBudget::Booking* booking,
                             MetadataBoxBudget::Purpose purpose, std::unique_ptr<std::uint8_t[]>& data,
                             std::int64_t& length, bool& passedOver);
    // Destroys every codec object.
    void releaseCodec();

    // Asked by the codec while it walks the file's boxes (counting the
    // code-streams, reading headers and metadata): the request the calling
    // thread works for, as the reader's own walks ask it.
    class BoxWalkInterrupt : public orr_interrupt {
    public:
        bool should_stop() override;
        NVStatus take()
        {
            const NVStatus status = status_;
            status_ = NV_SUCCESS;
            return status;
        }

    private:
        NVStatus status_ = NV_SUCCESS;
    };
    BoxWalkInterrupt m_boxWalkInterrupt;
    bool m_memoryRefused = false;

    std::unique_ptr<MetadataBoxList> m_metadataBoxes;
    // What the trees may still hold, and whether a box was passed over.
    std::int64_t m_treeBytesLeft = kMaxMetadataTreeBytes;
    bool m_keptWarned = false;
    bool m_shortBoxWarned = false;
    // Where the top-level "uuid" boxes start, when they were all noted.
    std::vector<std::int64_t> m_uuidBoxes;
    bool m_uuidIndexComplete = false;
    NVIOStreamInf* m_worldFileStream = nullptr;
    std::unique_ptr<Jpeg2000CompressedSource> m_compressedSource;
    std::unique_ptr<Jpeg2000CompressedSourceControl> m_accessControl;
    std::unique_ptr<jp2_family_src> m_familySource;
    std::unique_ptr<jpx_source> m_jpxSource;
    std::vector<std::unique_ptr<orr_codestream>> m_codestreams;
    std::vector<jpx_codestream_source> m_codestreamSources;
    std::vector<jpx_input_box*> m_codestreamBoxes;
    std::vector<std::unique_ptr<OriginAndSize>> m_originAndSize;
    std::vector<std::uint8_t> m_headersJudged; // a byte each: members may open side by side
    std::vector<std::optional<WholeReadCost>> m_wholeReadCosts;
    int m_count = 0;
};

} // namespace Norvane

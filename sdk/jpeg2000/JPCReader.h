#pragma once
// The image stage of one code-stream of a JPEG 2000 file: a raw code-stream's
// only code-stream, or code-stream i of a JP2 or JPX file. Initialisation
// reads the code-stream's SIZ and COD parameters and sets the image's
// properties; each read hands the scene to the codec's stripe decompressor at
// the resolution level its magnification selects, for the requested
// components and region only, and pulls one strip of rows per decodeStrip.
// The image's size at a magnification is its size scaled and rounded up, as
// for every reader; where an odd origin leaves a reduced level a line
// smaller than that, the scene's last column or row repeats the level's edge.
// A persistent reader keeps its code-stream between reads: the main header,
// tile-part addresses and, within a bounded budget, the tiles last decoded
// are reused by later reads instead of being read and parsed again.
// A JP2 file's bands are its colours in the colour space's order, each from
// the channel its channel definitions name, then its other components, then
// its opacity. A paletted JP2 file is described by its palette's columns:
// its reads decode the index components and expand them through the palette.
#include <cstdint>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "jpeg2000/J2KWholeReadCost.h"
#include "pipeline/RequestMemory.h"
#include "pipeline/NVIImageReader.h"
#include "pipeline/NVIPixel.h"
#include "pipeline/NVIScene.h"
#include "jpeg2000/ClosedTileBudget.h"
#include "jpeg2000/Jpeg2000ReaderSource.h"

class orr_stripe_decompressor;
class orr_thread_env;

namespace Norvane {

class NVFileSpec;
class NVIMetadataDatabase;
class Jpeg2000ReaderManager;

constexpr NVStatus J2K_UNSUPPORTED_COLORSPACE = 50902;
constexpr NVStatus J2K_UNSUPPORTED_DATATYPE = 50903;
constexpr NVStatus J2K_INTERNAL_ERROR = 50904;
constexpr NVStatus J2K_INVALID_REGION = 50906;
constexpr NVStatus J2K_BAD_PRECISION = 50912;
constexpr NVStatus J2K_BAD_QUALITY_LAYERS = 50915;
constexpr NVStatus J2K_BAD_PROGRESSION_ORDER = 50920;
constexpr NVStatus J2K_IRREGULAR_BANDS = 50926;
constexpr NVStatus J2K_SECOND_DECODE = 50953;

class JPCReader : public NVIImageReader {
public:
    // A new reader holding one reference; null when out of memory.
    static JPCReader* create();

    // Opens code-stream `codestreamIndex` of the source (not owned; it must
    // outlive the reader) and sets the image's properties. With isPersistent
    // every later read decodes afresh; without it only the first one may.
    // A rate above 0 limits the bytes read to rate bits per pixel of the
    // largest component. The records of uuidMetadata (may be null) are
    // copied into the reader's metadata.
    NVStatus initialize(Jpeg2000ReaderSource* source, int codestreamIndex, bool isPersistent, float rate,
                        const NVIMetadataDatabase* uuidMetadata);
    // The same for a member of a manager (retained until the reader goes):
    // every codec call then runs under the manager's message sinks, so a
    // codec error's text becomes the failure's note and a damaged image is
    // reported once.
    NVStatus initialize(Jpeg2000ReaderManager* manager, Jpeg2000ReaderSource* source, int codestreamIndex,
                        bool isPersistent, float rate, const NVIMetadataDatabase* uuidMetadata);

    NVStatus getDimsAtMag(double magnification, std::uint32_t& width, std::uint32_t& height) const override;
    NVIModificationFlags getModifications(const NVIScene& scene) const override;
    std::uint32_t getDecodedSizeKB() const { return 0; }
    NVStatus decodeBegin(const NVIPixel& pixelProps, const NVIScene& scene) override;
    NVStatus decodeStrip(NVISceneBuffer& buffer, const NVIScene& stripScene) override;
    NVStatus decodeEnd() override;
    const char* getSourceName() const override;

    // Samples are delivered in 8 or 16 bits: deeper ones are refused.
    static constexpr int kMaxSampleBits = 16;

    NVStatus setQualityLayers(std::int32_t n);
    NVStatus setOutputPrecision(std::int32_t p);
    void setNotifySourceOnStrip(bool notify) { notifySourceOnStrip_ = notify; }
    // The thread environment later reads decode with (not owned; null: on
    // the calling thread). Its group decodes the code-blocks while the
    // reading thread synthesises the rows; the environment serves one read at
    // a time and must outlive the reader. Output does not depend on it.
    void setThreadEnv(orr_thread_env* env) { threadEnv_ = env; }
    orr_thread_env* getThreadEnv() const { return threadEnv_; }

    // The codec memory the reader holds now: the code-stream's compressed
    // data and code-block state, and the sample pools its decompressor keeps
    // for the next read.
    std::uint64_t getDecoderMemory() const;
    // The same without the closed tiles the reader's entry books for it, so
    // that the two bookings together hold what the reader holds.
    std::uint64_t getDecoderMemoryBesideClosedTiles() const;
    // The entry of an image cache's account the reader books in (none: it
    // books nothing); set before the reader's first read. See
    // ReaderMemoryAccount.
    void setMemoryEntry(std::shared_ptr<ReaderMemoryEntry> entry) { tileBudget_.setEntry(std::move(entry)); }
    // The bytes of closed tiles the reader's entry books for it now.
    std::int64_t getClosedTileAllowance() const { return tileBudget_.allowance(); }
    // A stream without levels that a whole read suits is read whole. In a
    // request's memory the read books what it holds as it begins, waiting
    // its turn for room; outside one, only where the room is reserved now in
    // the account of the reader's entry, the reduction otherwise reading it
    // row by row.
    bool claimWholeRead() override;

    // Persistent readers keep closed tiles for later reads (their
    // compressed data and structure, every record a tile makes per
    // component and resolution included). Each read reserves room for up
    // to this many bytes of them beyond what the reader keeps, and up to an
    // eighth of the decode limit below that; as it ends, the reader keeps
    // what it closed as far as its account finds room (a reader an image
    // cache keeps: as far as the cache's "maxmemory" allows, idle copies
    // going least recently used first; any other: up to this figure). The
    // rest are unloaded and read again through their tile-part and packet
    // addresses when needed.
    static constexpr std::uint64_t kTileCacheBytes = 16 << 20;
    static int tileCacheBytes();
    // Of what it keeps, a persistent reader holds at most this much beside
    // its tiles' structure while any of it is precincts its tiles can find
    // again by their packets' addresses (up to an eighth of the decode limit
    // below that): a tile of a whole image keeps its structure and gives up
    // its least recently used precincts, which a later read finds again
    // cheaply, rather than being unloaded whole. An eighth of it is the most
    // a reader keeps of free code buffers for its next read.
    static constexpr std::uint64_t kKeptPrecinctBytes = 16 << 20;
    static std::int64_t keptPrecinctBytes();

    // What the code-block records and tag trees of the precincts one reader
    // reads may take at once, process-wide (the worker's "maxmemory"); set
    // before readers are opened. A precinct that would pass it is refused
    // with NV_OUT_OF_MEMORY and a note naming the precinct and its need.
    static void setDecodeMemoryLimit(std::uint64_t bytes);
    static std::uint64_t getDecodeMemoryLimit();
    static constexpr std::uint64_t kDefaultDecodeMemoryLimit = std::uint64_t(1) << 30;

    Jpeg2000CompressedSourceControl* getAccessControl() const { return accessControl_; }
    orr_codestream* getCodestream() const { return codestream_; }
    Jpeg2000ReaderSource* getSource() const { return source_; }
    Jpeg2000ReaderManager* getManager() const { return manager_; }
    std::int32_t getNumLevels() const { return numLevels_; }
    // What reading the stream whole, top to bottom, holds at once (see
    // wholeReadCost), measured at the open of a stream read at its full
    // resolution only; -1 where it cannot be told or was not measured.
    std::int64_t getWholeReadNeed() const { return wholeReadNeed_; }
    // What a read of the scene (at the full resolution, in image samples)
    // holds at once, by the same measure: the tiles it meets, each as far
    // as the scene's code-blocks cover it, the largest row of them. -1
    // where it cannot be told.
    std::int64_t getReadNeed(const NVIScene& scene) const;
    void getCodeBlockSize(std::int32_t& width, std::int32_t& height) const
    {
        width = codeBlockWidth_;
        height = codeBlockHeight_;
    }
    std::int32_t getNumLayers() const { return numLayers_; }
    std::int32_t getPrecision() const { return nativePrecision_; }
    std::int32_t getQualityLayers() const { return qualityLayers_; }
    std::int32_t getMaxQualityLayers() const { return maxQualityLayers_; }
    std::int32_t getMinQualityLayers() const { return minQualityLayers_; }
    std::int32_t getOutputPrecision() const { return outputPrecision_; }
    std::int32_t getMaxPrecision() const { return maxPrecision_; }
    std::int32_t getMinPrecision() const { return minPrecision_; }
    // 1 by 1 for a level without a precinct size of its own.
    void getPrecinctSize(std::int32_t level, std::int32_t& width, std::int32_t& height) const;
    std::int32_t getNumPrecinctSizes() const { return numPrecinctSizes_; }
    // 1 LRCP, 2 RLCP, 3 RPCL, 4 PCRL, 5 CPRL.
    std::int32_t getProgressionOrder() const { return progressionOrder_; }
    void getTileSize(std::int32_t& width, std::int32_t& height) const
    {
        width = tileWidth_;
        height = tileHeight_;
    }
    bool isYCC() const { return isYCC_; }
    bool isWavelet97() const { return isWavelet97_; }
    bool isSigned(std::int32_t component) const;
    // The byte limit that the rate set; 0 without one.
    std::int64_t getMaxBytes() const { return maxBytes_; }
    // Writes the code-stream's coding parameters as an XML "Jp2Profile"
    // file. 50901 when the file cannot be written, 50920 for a progression
    // order outside 1 to 5 (the file is left as written so far).
    NVStatus writeProfile(const NVFileSpec& file) const;

protected:
    JPCReader();
    ~JPCReader() override;

private:
    NVStatus readCodestreamParams(Jpeg2000ReaderSource* source, int index, bool isPersistent, float rate);
    // The reader's settings of its code-stream (interrupt, resilient
    // parsing, persistence and its budgets, the byte limit).
    void configureCodestream();
    // The code-stream's compressed data and code-block state and the
    // decompressor's sample pools (the account's lock held, or none needed).
    std::uint64_t heldMemory() const;
    // The code-stream's compressed data and code-block state.
    std::int64_t codestreamBytes() const;
    // The bytes the code-stream's closed tiles hold now: its compressed data
    // and structure beyond what it held when it was opened.
    std::int64_t closedTileBytes() const;
    // Lets the code-stream keep `bytes` of closed tiles, unloading those
    // beyond; returns what its closed tiles hold then.
    std::int64_t keepClosedTiles(std::int64_t bytes);
    // Moves the code-stream's allowance to `bytes` of closed tiles, without
    // unloading.
    void setTileAllowance(std::int64_t bytes);
    // Before a persistent read's end unloads what it may not keep: its
    // entry finds room for what its closed tiles hold, as far as it can.
    void widenClosedTiles();
    // The end of a persistent read: the closed tiles it leaves are booked
    // in its entry, the rest of its reservation goes back.
    void settleClosedTiles();
    // decodeBegin and decodeEnd within the reader's part in its image's
    // budget.
    NVStatus beginRead(const NVIPixel& pixelProps, const NVIScene& scene);
    NVStatus finishRead();
    // After a codec failure caused by pointer segments (TLM, PLT) that
    // cannot be followed: opens the code-stream again without them, with
    // one warning; false when that was not the cause or it cannot be done.
    // A stop met while it is opened again (the request's, or its main
    // header refused for memory) is left in `status`, the read's status.
    bool reopenWithoutPointers(NVStatus& status);
    // Closes the code-stream and opens it again from its main header with
    // the reader's settings (without pointer segments once they failed);
    // until that succeeds the next read tries again.
    NVStatus reopenCodestream();
    // In a catch block: the status a read that threw ends with. A stop of
    // the request or the reader, asked first (also when the codec did not
    // ask), wins over the failure it caused; either way the next read opens
    // the code-stream afresh.
    NVStatus failedReadStatus();
    // After a read that failed (and is not tried again): the code-stream it
    // leaves is closed now, so that nothing the read made (the tiles and
    // walk state of a refused read, half-read tile-parts) is held beside
    // the memory the image cache books; the next read opens it afresh.
    void closeFailedCodestream();
    // Says, on the calling thread, the damage that threads of the group
    // met since the last call: their own warnings reach only the group.
    void relayDamage();
    // Begins the current read again on a reopened code-stream and passes
    // over the rows already delivered, using `buffer` as scratch.
    NVStatus restartRead(NVISceneBuffer& buffer);
    NVStatus readImageProps(const NVIMetadataDatabase* database);
    NVIColorSpace colorSpaceFromFile(int numBands) const;
    // The bands: the colours in the order of the colour space, each from the
    // channel the channel definitions name for it, then the components that
    // are neither a colour nor the opacity, then the opacity; through the
    // palette for a paletted file.
    NVStatus readChannels();
    NVStatus readPalette(std::vector<int>& comps, std::vector<int>& luts);
    // 50903 with a note naming the precision and the reader's limit.
    NVStatus unsupportedPrecision(int bits) const;
    // 50902 with a note: the file's header maps a channel to component
    // `comp`, which the code-stream does not hold.
    NVStatus missingComponent(int comp) const;
    NVStatus expandStrip(NVISceneBuffer& buffer, std::int32_t rows);
    // The size of component 0 at a resolution level: on a grid of its own
    // that starts at its origin reduced by the level, so that with an odd
    // origin it is a line short of the image's size at that magnification.
    void dimsAtLevel(std::int32_t level, std::uint32_t& width, std::uint32_t& height) const;
    // The image's size at a level's magnification, which every scene
    // builder gives it: its size divided by 2^level, rounded up.
    void sceneDimsAtLevel(std::int32_t level, std::uint32_t& width, std::uint32_t& height) const;
    NVStatus pullStrip(NVISceneBuffer& buffer, std::int32_t rows);
    // Fills the strip's columns beyond the decoded ones and its rows beyond
    // the `pulled` decoded ones with the edge samples.
    void padStrip(NVISceneBuffer& buffer, std::int32_t pulled, std::int32_t rows);
    NVStatus guardedDecodeBegin(const NVIPixel& pixelProps, const NVIScene& scene);
    NVStatus guardedDecodeStrip(NVISceneBuffer& buffer);
    void destroyDecompressor();
    // Ends the current read, if any, keeping the decompressor's memory for
    // the next read of a persistent reader.
    void endRead();
    NVStatus statusOfCurrentException() const;

    // Asked by the codec before each tile it opens and each code-block it
    // reads: the request the calling thread works for (stopped by its client
    // leaving, or a job by its cancel) and the reader's own interrupt
    // delegate. Only the thread that began the read asks them (delegates
    // are not shared between threads), other threads only a request that
    // declares itself thread-safe (a job's cancel); keeps the status that
    // stopped it.
    class CodecInterrupt : public orr_interrupt {
    public:
        explicit CodecInterrupt(const JPCReader& reader) : reader_(reader) {}
        bool should_stop() override;
        // A new read by the calling thread.
        void begin();

        NVStatus status = NV_SUCCESS;

    private:
        const JPCReader& reader_;
        std::thread::id reading_;
        // The read's request when any thread may ask it (null otherwise).
        std::atomic<NVIInterruptDelegate*> shared_{nullptr};
    };

    Jpeg2000ReaderManager* manager_ = nullptr;
    Jpeg2000CompressedSourceControl* accessControl_ = nullptr;
    orr_codestream* codestream_ = nullptr;
    Jpeg2000ReaderSource* source_ = nullptr;
    std::int32_t codestreamIndex_ = 0;
    std::unique_ptr<orr_stripe_decompressor> decompressor_;
    CodecInterrupt codecInterrupt_{*this};
    // True between a read's start and its end.
    bool decoding_ = false;
    orr_thread_env* threadEnv_ = nullptr;
    bool isPersistent_ = false;
    // The closed tiles the reader keeps, booked in its entry.
    ClosedTileBudget tileBudget_{[this](std::int64_t bytes) { return keepClosedTiles(bytes); }};
    // What a whole read of a stream without levels holds (-1: not told;
    // claimed only where the stream is read whole); the closed tiles the
    // read in flight began with leave, and whether it holds a whole read's
    // reservation.
    std::int64_t wholeReadNeed_ = -1;
    WholeReadCost wholeReadCost_;
    std::int64_t readKeep_ = 0;
    bool wholeRead_ = false;
    // What the read in flight of a stream without levels holds, booked in
    // its request's memory whatever road the read takes.
    RequestMemory::Booking readBooking_;
    // What the code-stream held when it was opened, and its allowance in
    // the codec (that and the closed tiles it may keep beyond it).
    std::int64_t openedBytes_ = 0;
    std::int64_t codecAllowance_ = 0;
    // The code-stream was opened again without its pointer segments.
    bool withoutPointers_ = false;
    // A read failed: the next one opens the code-stream afresh.
    bool reopenPending_ = false;
    // The code-stream's damage notes said so far.
    std::uint64_t damageSeen_ = 0;
    // The current read's pixel and scene, for beginning it again.
    std::optional<NVIPixel> readPixel_;
    std::optional<NVIScene> readScene_;
    std::int32_t outputPrecision_ = 0;
    std::int32_t nativePrecision_ = 0;
    std::int32_t minPrecision_ = 1;
    std::int32_t maxPrecision_ = 8;
    std::int32_t numLevels_ = 0;
    // Component 0's origin on its own sampling grid (the canvas origin
    // divided by its sub-sampling, rounded up).
    std::int64_t componentOriginX_ = 0;
    std::int64_t componentOriginY_ = 0;
    std::int32_t numComponents_ = 0;
    std::unique_ptr<int[]> rowGaps_;
    std::unique_ptr<int[]> precisions_;
    std::unique_ptr<int[]> stripeHeights_;
    std::unique_ptr<bool[]> signedFlags_;
    std::int32_t qualityLayers_ = 0;
    std::int32_t numLayers_ = 0;
    std::int32_t minQualityLayers_ = 1;
    std::int32_t maxQualityLayers_ = 0;
    std::int32_t tileWidth_ = 0;
    std::int32_t tileHeight_ = 0;
    std::int32_t numPrecinctSizes_ = 0;
    std::unique_ptr<std::int32_t[]> precinctWidths_;
    std::unique_ptr<std::int32_t[]> precinctHeights_;
    std::int32_t progressionOrder_ = 0;
    std::int32_t codeBlockWidth_ = 0;
    std::int32_t codeBlockHeight_ = 0;
    bool isWavelet97_ = false;
    bool isYCC_ = false;
    std::int32_t decodeCount_ = 0;
    bool notifySourceOnStrip_ = false;
    std::int64_t maxBytes_ = 0;
    // The current read: the requested components in band order, the size
    // of the region decoded at the level, the scene's size (the decoded
    // region's or a line more each way, repeating its edge), and the rows
    // decoded and delivered so far.
    std::unique_ptr<int[]> components_;
    std::int32_t numRequested_ = 0;
    std::int32_t regionWidth_ = 0;
    std::int32_t regionHeight_ = 0;
    std::int32_t sceneWidth_ = 0;
    std::int32_t sceneHeight_ = 0;
    std::int32_t rowsPulled_ = 0;
    std::int32_t rowsDelivered_ = 0;
    // The last decoded row of each band, for a repeated bottom row that
    // falls into a later strip.
    std::vector<std::vector<std::uint8_t>> lastRows_;
    // The components the current read decodes (the first numDecoded_ of
    // components_); for a paletted file each requested band names the one
    // it is expanded from.
    std::int32_t numDecoded_ = 0;
    std::vector<int> bandSlots_;
    std::vector<int> bandOfRequest_;
    std::vector<std::int32_t> indexRows_;

    // For each band the component it comes from and the palette table it
    // goes through (-1: the component directly); the opacity of the last
    // band (0: none). A paletted file also has each table's entries as
    // samples of the table's depth and signedness, and for each band how far
    // it is scaled up to the bands' depth.
    std::vector<int> bandComponents_;
    std::vector<int> bandLuts_;
    NVIColorSpace opacity_ = 0;
    bool paletted_ = false;
    bool paletteSigned_ = false;
    std::vector<int> bandShifts_;
    std::vector<std::vector<std::int32_t>> lutSamples_;
};

} // namespace Norvane

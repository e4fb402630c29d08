#pragma once
// Decoded band rows for the inverse transform. Per band one strip of
// subblock rows is held; a request outside it decodes a new strip, its
// subblocks in parallel: a serial stage reads each subblock's records in
// file order, a parallel stage decodes them into their column slots. With
// more than one thread, the same run also decodes the strips of that
// subblock row of the level's other bands into a second slot per band,
// which their next requests take over.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/NVStatus.h"
#include "pyrion/coding/QV3ColorTransformSupport.h"

namespace Norvane {

class NVIInterruptDelegate;
class QV3FilePlaneStoreClient;
class QV3ImageInfo;

class DecodeBase {
public:
    struct StripCache {
        bool valid = false;
        std::uint32_t first = 0;
        std::uint32_t last = 0;
        std::uint32_t width = 0;
        std::vector<std::int32_t> samples;
        std::vector<std::int32_t*> planes;

        void clearSubblock(std::uint32_t number, std::int32_t w, std::int32_t h, std::uint32_t s);
    };

    // Subblocks that several contexts decoding neighbouring column stripes
    // all need (the columns just past each stripe's edges, and at the
    // coarser levels columns that span several stripes): the first context
    // to need one decodes it and leaves a copy, the others take the copy.
    // A copy goes when every context that needs it has taken it; the copies
    // held at once stay under a byte cap, past which contexts decode for
    // themselves. Contexts that reach a subblock while another is decoding
    // it decode it too rather than wait.
    class SharedEdges {
    public:
        SharedEdges(const QV3ImageInfo& info, std::uint16_t planeCount, std::size_t byteCap);
        // Building: one more context needs columns c0..c1 of the band.
        void addUser(std::uint32_t band, std::int32_t c0, std::int32_t c1);

        enum class Claim { NotShared, Taken, Decode, DecodeAndLeave };
        // For subblock n of the band, w x h samples at `at` (plane stride
        // planeStride, row stride rowStride) of the caller's strip: Taken
        // when its samples were copied there from another context's copy.
        Claim claim(std::uint32_t band, std::uint32_t n, std::int32_t w, std::int32_t h, std::int32_t* const* planes,
                    std::size_t offset, std::size_t rowStride);
        // After DecodeAndLeave: the decoded samples, for the others.
        void leave(std::uint32_t band, std::uint32_t n, std::int32_t w, std::int32_t h, std::int32_t* const* planes,
                   std::size_t offset, std::size_t rowStride);

    private:
        struct Copy {
            bool ready = false;
            std::uint16_t remaining = 0;
            std::vector<std::int32_t> samples;
        };
        std::uint16_t users(std::uint32_t band, std::uint32_t n) const;

        const QV3ImageInfo& m_info;
        std::uint16_t m_planeCount;
        std::size_t m_byteCap;
        std::size_t m_bytes = 0;
        std::vector<std::vector<std::uint16_t>> m_users; // [band][subblock column]
        std::mutex m_mutex;
        std::map<std::uint64_t, Copy> m_copies;
    };

    // A thread count of 0 or less takes the scheduler's default.
    DecodeBase(const QV3ImageInfo& info, QV3FilePlaneStoreClient& client, NVIInterruptDelegate* interrupt,
               std::int32_t threadCount);
    ~DecodeBase();
    DecodeBase(const DecodeBase&) = delete;
    DecodeBase& operator=(const DecodeBase&) = delete;

    // out[p] points at sample (x0, y) of the band, plane p; valid until the
    // next request of the band that needs another strip. A band beyond the
    // band count leaves out untouched (its rows are zero to the caller).
    // 2009 outside the band, 2012 out of memory; read and decode failures
    // pass through and leave the band without a strip.
    NVStatus decodeSubblockRow(std::int32_t** out, std::uint32_t band, std::int32_t y, std::int32_t x0,
                               std::int32_t x1);
    void releaseStrips();
    std::int32_t threadCount() const { return m_threadCount; }
    // A second context over the same image, client, interrupt delegate and
    // thread count, with strips of its own, for decoding other columns at
    // the same time (the client serialises their reads). Null without memory.
    std::unique_ptr<DecodeBase> createSibling() const;
    // Subblocks shared with the other stripes' contexts; null for none.
    void setSharedEdges(SharedEdges* shared) { m_shared = shared; }

private:
    struct StripJob {
        std::uint32_t band;
        StripCache* strip;
    };
    struct ColumnRange {
        bool known = false;
        std::uint32_t c0 = 0;
        std::uint32_t c1 = 0;
    };
    NVStatus prepareStrip(StripCache& strip, std::uint32_t band, std::uint32_t row, std::uint32_t c0,
                          std::uint32_t c1);
    NVStatus loadStrips(const std::vector<StripJob>& jobs);
    NVStatus decodeInto(StripCache& strip, class QV3Subblock& subblock);
    SharedEdges::Claim claimShared(StripCache& strip, std::uint32_t band, const class QV3Subblock& subblock);
    void leaveShared(StripCache& strip, std::uint32_t band, const class QV3Subblock& subblock);

    const QV3ImageInfo& m_info;
    QV3FilePlaneStoreClient& m_client;
    NVIInterruptDelegate* m_interrupt;
    std::int32_t m_threadCount;
    std::uint16_t m_subblockSize;
    std::uint8_t m_bandCount;
    std::uint16_t m_planeCount;
    std::unique_ptr<QV3ColorTransformSupport::Transformer> m_colorTransform;
    std::vector<StripCache> m_strips;
    std::vector<StripCache> m_ahead;
    // The subblock columns each band was asked for last.
    std::vector<ColumnRange> m_columns;
    SharedEdges* m_shared = nullptr;
};

} // namespace Norvane

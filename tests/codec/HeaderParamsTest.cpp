// The parameter objects a main header makes beyond the cluster heads (a COC
// and a QCC for every component here) are booked in the code-stream's memory
// figure, the one a reader's cache books, and held against the decode limit
// the reader gives at open: refused with their cause beyond it. Each costs little (its
// class's attribute table is shared, its values made when written), and the
// open's walks over components and objects hear the interrupt. The streams
// are one tile of 16 x 16 whose packets are one byte each.

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <malloc.h>
#include <string>

#include "CodecFixtures.h"
#include "CodestreamTestSupport.h"
#include "J2kDecodeSupport.h"
#include "orr/codestream/orr_codestream.h"
#include "orr/codestream/orr_interrupt.h"

using namespace codec_test;
using namespace codestream_test;

namespace {

constexpr std::int64_t MiB = std::int64_t(1) << 20;

struct Opened {
    VectorSource source;
    orr_codestream cs;
    std::string error;
    explicit Opened(const Bytes& stream, orr_interrupt* interrupt = nullptr)
        : source(stream)
    {
        error = errorText([&] { cs.create(&source, nullptr, interrupt); });
    }
    ~Opened()
    {
        if (cs.exists())
            cs.destroy();
    }
    // The code-stream's memory figure (what a reader's cache books).
    std::int64_t figure() const { return cs.get_compressed_state_memory(false); }
};

// Bytes the heap has handed out and not taken back.
std::int64_t heapInUse()
{
    const struct mallinfo2 m = mallinfo2();
    return static_cast<std::int64_t>(m.uordblks + m.hblkhd);
}

} // namespace

TEST(CodecHeaderParams, ObjectsOfTheMainHeaderAreBookedSmallAndBounded)
{
    // Per component: what the figure and the decode-limit count gain with a
    // COC and a QCC, and what the heap gains.
    struct Figures {
        std::int64_t booked, held, heap;
    };
    auto measure = [](int components) {
        const Bytes plain = manyComponentTiles(1, components, 0);
        const Bytes own = manyComponentTiles(1, components, 0, true);
        const std::int64_t heap0 = heapInUse();
        Opened a(plain);
        const std::int64_t heap1 = heapInUse();
        Opened b(own);
        const std::int64_t heap2 = heapInUse();
        EXPECT_EQ(a.error, "<no error>");
        EXPECT_EQ(b.error, "<no error>");
        return Figures { b.figure() - a.figure(), b.cs.get_precinct_record_bytes() - a.cs.get_precinct_record_bytes(),
            (heap2 - heap1) - (heap1 - heap0) };
    };
    const Figures small = measure(512);
    const Figures large = measure(4096);
    std::printf("main-header parameter objects: %lld bytes booked and %lld taken from the heap per object\n",
        static_cast<long long>(large.booked / (2 * 4096)), static_cast<long long>(large.heap / (2 * 4096)));
    // Two objects per component, each a record with its attributes' values.
    EXPECT_GE(small.booked, 512 * 2 * 256);
    EXPECT_EQ(small.held, small.booked);
    EXPECT_EQ(large.held, large.booked);
    // Linear in the objects.
    EXPECT_GE(large.booked, 7 * small.booked);
    EXPECT_LE(large.booked, 9 * small.booked);
    // (A sanitizer's allocator reports no figures: nothing to compare.)
    if (large.heap > 0) {
        // What is booked is what the objects take.
        EXPECT_GE(large.booked, large.heap * 3 / 4) << large.heap;
        EXPECT_LE(large.booked, large.heap * 3 / 2) << large.heap;
        // Small: about 4 KB an object before, when every object parsed and
        // kept its class's attribute table.
        EXPECT_LT(large.heap / (2 * 4096), 1200) << large.heap;
    }

    // The figure counts the tree's objects alone: nothing else of the open
    // is booked.
    const Bytes stream = manyComponentTiles(1, 4096, 0, true);
    {
        Opened s(stream);
        EXPECT_EQ(s.figure(), large.booked);
    }

    // Beyond the limit the header is refused at open with what its objects
    // need, as they are made (a COC and QCC cost well under a KiB each
    // here: 1 MiB holds a few hundred components' worth).
    DecodeOptions o;
    o.components = { 0 };
    o.precinct_record_limit = 1 * MiB;
    const std::string error = errorText([&] { decodeCodestream(stream.data(), stream.size(), o); });
    EXPECT_NE(error.find("main header: "), std::string::npos) << error;
    EXPECT_NE(error.find(" parameter objects of component, POC and table segments need "), std::string::npos)
        << error;
    EXPECT_NE(error.find("; maxmemory is 1 MiB"), std::string::npos) << error;
    o.precinct_record_limit = 256 * MiB;
    EXPECT_EQ(errorText([&] { decodeCodestream(stream.data(), stream.size(), o); }), "<no error>");
}

TEST(CodecHeaderParams, TheOpensWalksHearTheInterrupt)
{
    // 16,384 components and three header segments: every ask comes from the
    // walks over components (their records, their coding styles).
    const Bytes plain = manyComponentTiles(1, 16384, 0);
    StopAfter never(INT_MAX);
    {
        Opened s(plain, &never);
        EXPECT_EQ(s.error, "<no error>");
    }
    EXPECT_GE(never.asks, 3 * 16384 / 512);
    StopAfter soon(3);
    {
        Opened s(plain, &soon);
        EXPECT_NE(s.error, "<no error>");
    }
    EXPECT_EQ(soon.asks, 4);

    // With a COC and a QCC for each: the walk over their objects asks too,
    // beside the walk over the segments.
    const Bytes own = manyComponentTiles(1, 16384, 0, true);
    StopAfter counting(INT_MAX);
    {
        Opened s(own, &counting);
        EXPECT_EQ(s.error, "<no error>");
    }
    EXPECT_GE(counting.asks, never.asks + (2 * 16384 + 2 * 16384) / 512);
    std::printf("opening 16,384 components asks the interrupt %d times, %d with a COC and a QCC for each\n",
        never.asks, counting.asks);
}

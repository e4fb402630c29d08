// What a code-stream kept between reads holds is what its memory figure says
// (the figure a reader's cache books and evicts by): the objects its tiles'
// headers make, the state a refused read built, the state of many components
// in several tiles. The heap is counted by the test binary's own operator
// new, so that the comparison holds under the sanitizers too.

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "AllocationCounter.h"
#include "CodecFixtures.h"
#include "CodestreamTestSupport.h"
#include "J2kDecodeSupport.h"
#include "orr/codestream/orr_codestream.h"

using namespace codec_test;
using namespace codestream_test;

namespace {

constexpr std::int64_t KiB = 1024;
constexpr std::int64_t MiB = KiB * KiB;

// A code-stream opened as a persistent reader opens it: a decode limit, and
// closed tiles kept within an allowance of bytes.
struct Reader {
    VectorSource source;
    orr_codestream cs;
    Reader(const Bytes& stream, std::int64_t limit, int allowance)
        : source(stream)
    {
        cs.create(&source, nullptr, nullptr, limit);
        cs.set_persistent();
        cs.set_precinct_record_limit(limit);
        cs.set_tile_unloading_threshold(INT_MAX);
        cs.add_cache_allowance(allowance);
    }
    ~Reader()
    {
        if (cs.exists())
            cs.destroy();
    }
    std::int64_t figure() const
    {
        return cs.get_compressed_state_memory(false) + cs.get_compressed_data_memory(false);
    }
    // One read of component 0 of the whole image, as a thumbnail makes it.
    std::string read()
    {
        DecodeOptions o;
        o.components = { 0 };
        return errorText([&] { decodeOpened(cs, o); });
    }
};

struct Fixture {
    const char* name;
    Bytes stream;
    std::int64_t limit;
    bool refused;
};

} // namespace

TEST(CodecHeldMemory, WhatAReaderHoldsIsWhatItBooks)
{
    // Every tile is unloaded after each read (the allowance for closed
    // tiles is small), as the large files' tiles are: a later read makes
    // their state and their headers' objects anew. What the code-stream
    // holds beyond what it held once open is at most what its figure grew
    // by, within 256 KiB (the recycled tile records, the packet walk's
    // pools); and reads after the first, refused or not, hold no more.
    const Fixture fixtures[] = {
        { "COC and QCC per component in every tile-part header", manyComponentTiles(4, 1024, 0, true, true),
            256 * MiB, false },
        { "a COD in every tile-part header beside per-component main-header objects",
            manyComponentTiles(4, 1024, 0, true, false, true), 256 * MiB, false },
        { "many components in several tiles", manyComponentTiles(4, 1024, 2), 256 * MiB, false },
        { "a walk refused for the components it holds", manyComponentTiles(1, 1024, 8), 1 * MiB, true },
    };
    for (const Fixture& f : fixtures) {
        SCOPED_TRACE(f.name);
        Reader reader(f.stream, f.limit, static_cast<int>(64 * KiB));
        const std::int64_t opened = bytesInUse();
        const std::int64_t booked = reader.figure();
        std::int64_t first = 0;
        for (int k = 0; k < 4; k++) {
            const std::string error = reader.read();
            EXPECT_EQ(error == "<no error>", !f.refused) << error;
            if (k == 0)
                first = bytesInUse();
        }
        const std::int64_t held = bytesInUse() - opened;
        EXPECT_LE(held, reader.figure() - booked + 256 * KiB) << "booked " << reader.figure() - booked;
        EXPECT_LE(bytesInUse() - first, 4 * KiB);
    }
}

TEST(CodecHeldMemory, AReadHoldsNoMoreThanItsDecodeLimit)
{
    // A walk through 1,024 components of 100 layers, one of them shown:
    // every component it passes counts its packets per resolution and layer
    // (9.6 KB each), beside the resolutions and precincts it makes. Whether
    // the read is answered or refused, the heap it takes at its peak is
    // within the decode limit and a small margin (the packet walk's pools).
    constexpr std::int64_t limit = 12 * MiB;
    for (const int order : { 0, 1, 2 }) {
        SCOPED_TRACE("progression " + std::to_string(order));
        Reader reader(manyComponentTiles(1, 1024, 5, false, false, false, 100, order), limit, 0);
        const std::int64_t opened = bytesInUse();
        resetPeakBytesInUse();
        const std::string error = reader.read();
        EXPECT_LE(peakBytesInUse() - opened, limit + 1 * MiB) << error;
    }
}

TEST(CodecHeldMemory, ARefusedReadHoldsItsLimitAndSaysWhatItNeeds)
{
    // Reads refused for memory: a thumbnail's strips end inside a row of
    // tiles of many components, so that every tile of the row is open at
    // once (each with its records, packet statistics and packet order); a
    // tile's decoding engine of many components (a subband decoder per band,
    // a synthesis stage per level, their tables). The heap a refused read
    // takes at its peak is its decode limit and a small margin (the output
    // and the code-stream's own objects), and the refusal says by how much
    // the step it stopped at passed the limit and, where a row of tiles is
    // held at once, what the whole row needs.
    struct Row {
        const char* name;
        Bytes stream;
        std::vector<int> components;
        int stripe_rows;
        int threads;
        std::int64_t margin; // with threads, their own buffers too
        const char* says;
    };
    constexpr std::int64_t limit = 3 * MiB;
    const Row rows[] = {
        { "a row of 16 tiles open at once", manyComponentTiles(16, 1024, 0), { 0 }, 4, 0, 512 * KiB,
            " of the 16 tiles across its region at once, which all need about " },
        { "a tile's engine", manyComponentTiles(1, 256, 5), {}, 0, 0, 512 * KiB, "the sample lines and decoding stages of " },
        { "a tile's engine, 4 threads", manyComponentTiles(1, 256, 5), {}, 0, 4, 768 * KiB,
            "the sample lines and decoding stages of " },
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        DecodeOptions o;
        o.components = r.components;
        o.stripe_rows = r.stripe_rows;
        o.threads = r.threads;
        o.precinct_record_limit = limit;
        const std::int64_t before = bytesInUse();
        resetPeakBytesInUse();
        const std::string error = errorText([&] { decodeCodestream(r.stream.data(), r.stream.size(), o); });
        EXPECT_LE(peakBytesInUse() - before, limit + r.margin) << error;
        EXPECT_NE(error.find(r.says), std::string::npos) << error;
        EXPECT_NE(error.find("; maxmemory is 3 MiB, "), std::string::npos) << error;
        EXPECT_NE(error.find(" too little for this step"), std::string::npos) << error;
        // What the row needs is more than the limit (its 16 tiles hold
        // about 5 MiB of records when read with a larger one).
        if (const std::size_t at = error.find("need about "); r.stripe_rows > 0 && at != std::string::npos) {
            const std::string figure = error.substr(at + 11);
            EXPECT_NE(figure.find(" MiB"), std::string::npos) << error;
            EXPECT_GT(std::stod(figure), 4.0) << error;
            EXPECT_LT(std::stod(figure), 8.0) << error;
        }
    }
}

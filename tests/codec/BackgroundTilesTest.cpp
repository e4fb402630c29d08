// A code-stream used from a thread group: tiles scheduled for opening or
// closing in the background, waiting for a scheduled opening, cancelling
// scheduled work, ending the code-stream's threaded processing, and block
// closes queued for the next holder of the code-stream's lock.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "CodecFixtures.h"
#include "CodestreamTestSupport.h"
#include "orr/codestream/ord_codestream_state.h"
#include "orr/codestream/packets/ord_precinct_state.h"
#include "orr/codestream/tiles/ord_tile_state.h"
#include "orr/codestream/packets/orr_code_block.h"
#include "orr/codestream/orr_codestream.h"
#include "orr/threads/orr_thread.h"

using namespace codec_test;

namespace {

bool contains(const std::string& text, const char* part)
{
    return text.find(part) != std::string::npos;
}

// 128 x 128 grey in 4 x 4 tiles of 32 x 32.
const std::vector<std::uint8_t>& tiledStream()
{
    static const std::vector<std::uint8_t> stream = [] {
        TempDir dir;
        writePnm(dir.path() + "/in.pgm", 128, 128, 1);
        return opjCompress(dir, dir.path() + "/in.pgm", "-t 32,32 -n 3");
    }();
    return stream;
}

// A group of `threads` threads (the caller and workers) and a code-stream
// made with it.
struct Fixture {
    explicit Fixture(int threads, bool persistent = false)
        : source(tiledStream())
    {
        env.create();
        for (int t = 1; t < threads; t++)
            env.add_thread();
        cs.create(&source, &env);
        if (persistent)
            cs.set_persistent();
    }
    ~Fixture()
    {
        if (cs.exists())
            cs.destroy();
        env.destroy();
    }
    orr_thread_env env;
    codestream_test::VectorSource source;
    orr_codestream cs;
};

const orr_dims all_tiles(orr_coords(0, 0), orr_coords(4, 4));
const char* const discarded_text = "Attempting to use access a tile which has already been discarded or permanently closed!";

} // namespace

// Tiles scheduled for background opening are open once waited for; a tile
// outside the region of a non-persistent code-stream is found discarded.
// With the caller alone in the group nothing opens until it waits (the
// waiting thread runs the background job itself).
TEST(CodecBackgroundTiles, ScheduledTilesOpenWhenWaitedFor)
{
    ASSERT_FALSE(tiledStream().empty());
    for (int threads : { 1, 4 }) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        Fixture f(threads);
        const orr_dims top_half(orr_coords(0, 0), orr_coords(64, 128));
        f.cs.apply_input_restrictions(0, 0, 0, 0, &top_half, 0, &f.env);
        f.cs.open_tiles(all_tiles, true, &f.env);
        if (threads == 1) {
            EXPECT_FALSE(f.cs.access_tile(orr_coords(0, 0), false, &f.env).exists());
        }
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++) {
                SCOPED_TRACE("tile " + std::to_string(y) + "," + std::to_string(x));
                if (y < 2) {
                    orr_tile t = f.cs.access_tile(orr_coords(y, x), true, &f.env);
                    ASSERT_TRUE(t.exists());
                    EXPECT_EQ(t.get_tile_idx().y, y);
                    t.close(&f.env);
                } else
                    EXPECT_TRUE(contains(
                        errorText([&] { f.cs.access_tile(orr_coords(y, x), true, &f.env); }), discarded_text));
            }
        EXPECT_TRUE(f.env.cs_terminate(f.cs));
    }
}

// Closing a range cancels its scheduled openings: waiting finds the tile not
// open (and not discarded, so it can still be opened directly).
TEST(CodecBackgroundTiles, CloseTilesCancelsScheduledOpenings)
{
    Fixture f(1);
    f.cs.open_tiles(all_tiles, true, &f.env);
    f.cs.close_tiles(orr_dims(orr_coords(0, 0), orr_coords(1, 4)), &f.env);
    EXPECT_FALSE(f.cs.access_tile(orr_coords(0, 1), true, &f.env).exists());
    orr_tile t = f.cs.open_tile(orr_coords(0, 1), &f.env);
    EXPECT_TRUE(t.exists());
    EXPECT_TRUE(f.cs.access_tile(orr_coords(1, 1), true, &f.env).exists());
    t.close(&f.env);
}

// A global join ends the background queue with the group's other queues:
// scheduling afterwards is refused until `cs_terminate`, after which the
// code-stream sets itself up again.
TEST(CodecBackgroundTiles, GlobalJoinEndsBackgroundProcessingUntilTerminated)
{
    Fixture f(2);
    f.cs.open_tiles(orr_dims(orr_coords(0, 0), orr_coords(1, 4)), true, &f.env);
    EXPECT_TRUE(f.env.join(nullptr));
    // The job scheduled before the join ran.
    EXPECT_TRUE(f.cs.access_tile(orr_coords(0, 2), false, &f.env).exists());
    EXPECT_TRUE(contains(errorText([&] { f.cs.open_tiles(orr_dims(orr_coords(1, 0), orr_coords(1, 4)), true, &f.env); }),
        "Something is seriously wrong; a background codestream processing job is being scheduled"));
    EXPECT_TRUE(f.env.cs_terminate(f.cs));
    f.cs.open_tiles(orr_dims(orr_coords(2, 0), orr_coords(1, 4)), true, &f.env);
    EXPECT_TRUE(f.cs.access_tile(orr_coords(2, 3), true, &f.env).exists());
}

// A closing scheduled in the background must be done before restrictions
// change, which takes a thread of the group: without an environment the
// change is refused, with one the closing is done and the tile can be
// opened again under the new restrictions.
TEST(CodecBackgroundTiles, RestrictionsNeedAnEnvironmentWhileClosingsAreScheduled)
{
    Fixture f(1, true);
    orr_tile t = f.cs.open_tile(orr_coords(1, 1), &f.env);
    ASSERT_TRUE(t.exists());
    t.close(&f.env, true);
    EXPECT_FALSE(f.cs.access_tile(orr_coords(1, 1), false, &f.env).exists());
    EXPECT_TRUE(contains(errorText([&] { f.cs.apply_input_restrictions(0, 0, 1, 0, nullptr); }),
        "You must pass a non-NULL `env' argument to the `orr_codestream::apply_input_restrictions' function"));
    EXPECT_TRUE(contains(errorText([&] { f.cs.change_appearance(false, true, false); }),
        "You must pass a non-NULL `env' argument to the `orr_codestream::change_appearance' function"));
    f.cs.apply_input_restrictions(0, 0, 1, 0, nullptr, 0, &f.env);
    t = f.cs.open_tile(orr_coords(1, 1), &f.env);
    ASSERT_TRUE(t.exists());
    orr_dims dims;
    f.cs.get_tile_dims(orr_coords(1, 1), 0, dims, true);
    EXPECT_EQ(dims.size.x, 16); // half resolution
    t.close(&f.env);
}

// Background work still scheduled or running when the code-stream's threaded
// processing ends, however it ends, is stopped cleanly (ASan reports any job
// left touching what was destroyed, and any leak).
TEST(CodecBackgroundTiles, PendingBackgroundWorkEndsCleanly)
{
    enum Ending { terminate_first, codestream_first, group_first };
    for (Ending ending : { terminate_first, codestream_first, group_first })
        for (bool persistent : { false, true }) {
            SCOPED_TRACE(std::to_string(ending) + (persistent ? " persistent" : ""));
            auto f = std::make_unique<Fixture>(4, persistent);
            orr_tile t = f->cs.open_tile(orr_coords(3, 3), &f->env);
            f->cs.open_tiles(all_tiles, true, &f->env);
            t.close(&f->env, true);
            if (ending == terminate_first) {
                EXPECT_TRUE(f->env.cs_terminate(f->cs));
            }
            if (ending == codestream_first)
                f->cs.destroy();
            if (ending == group_first) {
                EXPECT_TRUE(f->env.destroy());
            }
            f.reset();
        }
}

// A block-row notifier attaches only under a thread context, once per
// subband; the thread context is reached only with an entity of the group.
TEST(CodecBackgroundTiles, BlockNotifiersAndThreadContextNeedTheGroup)
{
    Fixture f(2);
    orr_tile t = f.cs.open_tile(orr_coords(0, 0), &f.env);
    ASSERT_TRUE(t.exists());
    orr_subband band = t.access_component(0).access_resolution().access_subband(1);
    orr_thread_queue first, second;
    EXPECT_FALSE(band.attach_block_notifier(&first));
    EXPECT_TRUE(band.detach_block_notifier(&first));
    EXPECT_EQ(band.access_thread_context(nullptr), nullptr);
    EXPECT_NE(band.access_thread_context(&f.env), nullptr);

    EXPECT_TRUE(band.attach_block_notifier(&first, &f.env));
    EXPECT_FALSE(band.attach_block_notifier(&second, &f.env));
    EXPECT_FALSE(band.detach_block_notifier(&second, &f.env));
    EXPECT_TRUE(band.detach_block_notifier(&first, &f.env));
    EXPECT_TRUE(band.attach_block_notifier(&second, &f.env));
    EXPECT_TRUE(band.detach_block_notifier(&second, &f.env));

    orr_thread_env other;
    ASSERT_TRUE(other.create());
    EXPECT_TRUE(contains(errorText([&] { band.access_thread_context(&other); }),
        "must all belong to a single thread group"));
    other.destroy();
    t.close(&f.env);
}

// Closing a block with an environment takes no lock: the close is queued and
// the precinct, whose only block it was, stays live with its bytes until the
// next holder of the lock counts it and releases the precinct. Every point
// after which a queued close could no longer be counted safely counts it:
// closing the tile (also without an environment) and ending the threaded
// processing.
TEST(CodecBackgroundTiles, BlockClosesWithAnEnvironmentWaitForTheLock)
{
    struct Point {
        const char* what;
        std::function<void(Fixture&, orr_tile&)> count;
        bool tile_stays = true; // the precinct's slot can be looked at after
    } points[] = {
        { "a block opened", [](Fixture& f, orr_tile& t) {
             orr_subband band = t.access_component(0).access_resolution(1).access_subband(1);
             orr_dims valid;
             band.get_valid_blocks(valid);
             // Closed without the environment: released at once, not queued.
             band.close_block(band.open_block(valid.pos, nullptr, &f.env));
         } },
        { "a tile accessed", [](Fixture& f, orr_tile&) { f.cs.access_tile(orr_coords(0, 0), false, &f.env); } },
        { "threaded processing ended", [](Fixture& f, orr_tile&) { EXPECT_TRUE(f.env.cs_terminate(f.cs)); } },
        { "the tile closed without an environment", [](Fixture&, orr_tile& t) { t.close(); }, false },
        { "the tile closed with one", [](Fixture& f, orr_tile& t) { t.close(&f.env); }, false },
    };
    for (const Point& point : points) {
        SCOPED_TRACE(point.what);
        Fixture f(1);
        ord_codestream_state* st = f.cs.get_state();
        orr_tile t = f.cs.open_tile(orr_coords(0, 0), &f.env);
        ASSERT_TRUE(t.exists());
        const std::uint64_t* slot = st->tile_refs[0].tile->comps[0].resolutions[0].precinct_slots.at(0);
        orr_subband ll = t.access_component(0).access_resolution(0).access_subband(0);
        orr_dims valid;
        ll.get_valid_blocks(valid);
        ASSERT_EQ(valid.size.y * valid.size.x, 1);
        orr_code_block* block = ll.open_block(valid.pos, nullptr, &f.env);
        EXPECT_GT(block->num_passes, 0);
        ll.close_block(block, &f.env);
        EXPECT_NE(st->deferred_releases.load(), nullptr);
        EXPECT_EQ(ord_precinct_state::of_slot(*slot)->blocks_remaining, 1);
        point.count(f, t);
        EXPECT_EQ(st->deferred_releases.load(), nullptr);
        if (point.tile_stays) {
            EXPECT_EQ(*slot, 3u) << "released, never to be opened again";
            EXPECT_TRUE(contains(errorText([&] { ll.open_block(valid.pos); }),
                "You are permitted to open each code-block only once"));
        }
        if (t.exists())
            t.close();
    }
}

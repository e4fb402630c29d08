#pragma once
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace Norvane {

class ClosedTileBudget;

// The closed tiles that persistent readers keep between reads, booked
// together: an image cache gives its readers one pool, and its "maxmemory"
// bounds the pool with everything else the cache books.
//
// A reader keeps its closed tiles up to its own bound while the pool has
// room. When the pool needs room (a reader ending a read keeps more, or the
// cache lowers the pool's capacity to book a reader it opens), the tiles of
// the readers that are not reading go, least recently read first, whichever
// image they belong to. A reader that is reading is never cut; what a read
// holds while it runs is the read's own memory, and it books what it keeps
// when it ends.
class ClosedTilePool {
public:
    ClosedTilePool() = default;
    ClosedTilePool(const ClosedTilePool&) = delete;
    ClosedTilePool& operator=(const ClosedTilePool&) = delete;

    // What the readers may keep together. Lowering it unloads tiles of the
    // readers that are not reading, least recently read first, until they
    // fit or only readers that are reading hold any.
    void setCapacity(std::int64_t bytes);
    std::int64_t getCapacity() const;
    // What the readers' allowances add up to: what the pool books. The
    // closed tiles of every reader that is not reading lie within its
    // allowance.
    std::int64_t getHeld() const;
    // The pool of the readers no cache books: without a capacity, so that
    // each keeps up to its own bound.
    static const std::shared_ptr<ClosedTilePool>& unbounded();

private:
    friend class ClosedTileBudget;
    // Cuts the allowances of readers that are not reading, least recently
    // read first, except `keep`, until `need` bytes are free or no such
    // reader holds any. The lock is held.
    void makeRoom(std::int64_t need, const ClosedTileBudget* keep);

    mutable std::mutex mutex_;
    std::int64_t capacity_ = INT64_MAX;
    std::int64_t held_ = 0;
    // Least recently read first.
    std::list<ClosedTileBudget*> readers_;
};

// One reader's allowance of closed tiles in its pool.
class ClosedTileBudget {
public:
    // `keep` sets the bytes of closed tiles the code-stream may keep,
    // unloads those beyond, and returns the bytes its closed tiles hold
    // then. The pool calls it from other readers' threads too, but never
    // while this reader reads.
    explicit ClosedTileBudget(std::function<std::int64_t(std::int64_t)> keep) : keep_(std::move(keep)) {}
    ~ClosedTileBudget() { leave(); }
    ClosedTileBudget(const ClosedTileBudget&) = delete;
    ClosedTileBudget& operator=(const ClosedTileBudget&) = delete;

    // The pool the reader books its tiles in (the unbounded one until set).
    // Tiles kept under another pool are unloaded first. Not while reading.
    void setPool(std::shared_ptr<ClosedTilePool> pool);
    // A read begins: until finishRead the pool cuts nothing of this reader.
    void startRead();
    // The read ends with `closed` bytes of closed tiles: the reader is
    // booked for as many of them as its bound allows, from the room the
    // pool has and then from the readers that are not reading, least
    // recently read first; unloads the rest (through `keep`) and books what
    // is left. Within a read.
    void settle(std::int64_t closed, std::int64_t bound);
    void finishRead();
    bool reading() const { return reading_; }
    // The code-stream and its closed tiles are gone: the allowance goes back.
    void giveBack();
    // Gives the allowance back and leaves the pool.
    void leave();
    std::int64_t allowance() const;
    // Calls `measure` with the allowance while the pool changes nothing of
    // this reader.
    std::uint64_t measure(const std::function<std::uint64_t(std::int64_t)>& measure) const;

private:
    friend class ClosedTilePool;
    // Joins the pool (the unbounded one when none was set) as the most
    // recently read reader.
    void join();

    const std::function<std::int64_t(std::int64_t)> keep_;
    std::shared_ptr<ClosedTilePool> pool_;
    std::list<ClosedTileBudget*>::iterator place_;
    bool joined_ = false;
    std::int64_t allowance_ = 0;
    bool reading_ = false;
};

} // namespace Norvane

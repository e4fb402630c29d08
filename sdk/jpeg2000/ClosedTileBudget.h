#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace Norvane {

class ClosedTileBudget;
struct ReaderMemoryEntry;

// One account for what JPEG 2000 readers keep between reads (their closed
// tiles) and for what their reads in flight may hold. An image cache is such
// an account: it books each reader copy it keeps as one entry, the copy and
// what its readers hold together, and gives entries up whole, least recently
// used first, when it needs room. The account's lock is the cache's lock, so
// the booking and the order of giving up are kept in one place.
class ReaderMemoryAccount {
public:
    ReaderMemoryAccount() = default;
    virtual ~ReaderMemoryAccount() = default;
    ReaderMemoryAccount(const ReaderMemoryAccount&) = delete;
    ReaderMemoryAccount& operator=(const ReaderMemoryAccount&) = delete;

    // Guards every figure of the account, its entries and their readers.
    std::mutex& mutex() const { return mutex_; }
    // What the readers book together: the closed tiles they keep and what
    // their reads have reserved.
    std::int64_t getHeld() const;
    // The same with the lock held.
    std::int64_t heldLocked() const { return held_; }

    // With the lock held: the entry's copy goes, and its readers with it.
    // What they book goes back now; they book nothing more.
    void giveUpLocked(ReaderMemoryEntry& entry);
    // With the lock held: room reserved for a whole read that never began
    // (its request went without reading) goes back.
    void dropClaimsLocked(ReaderMemoryEntry& entry);

protected:
    friend class ClosedTileBudget;
    // With the lock held: finds up to `need` bytes of room for a reader of
    // `entry`, giving up other entries that are idle, least recently used
    // first; returns the bytes found (0 to `need`), which the caller books.
    virtual std::int64_t makeRoomLocked(const ReaderMemoryEntry& entry, std::int64_t need) = 0;
    // Without the lock, after each change of a reader's booking: releases
    // what makeRoomLocked gave up (a reader's teardown takes the lock
    // itself), and lets those waiting for room look again.
    virtual void releaseGivenUp() = 0;
    // The most closed tiles one reader may keep.
    virtual std::int64_t readerBound() const = 0;
    // The room a read reserves as it begins for the closed tiles it may
    // keep beyond those its reader keeps.
    virtual std::int64_t readStep() const = 0;
    // With the lock held: the reads of the account's readers in flight,
    // the one beginning included.
    std::int32_t readsInFlightLocked() const { return readsInFlight_; }

private:
    mutable std::mutex mutex_;
    std::int64_t held_ = 0;
    std::int32_t readsInFlight_ = 0;
};

// The readers of one kept copy of an image (a JPEG 2000 file's code-stream
// readers, JPX members included): booked together in their account and
// given up together with the copy. Figures are guarded by the account's lock.
struct ReaderMemoryEntry {
    explicit ReaderMemoryEntry(std::shared_ptr<ReaderMemoryAccount> owner) : account(std::move(owner)) {}
    ReaderMemoryEntry(const ReaderMemoryEntry&) = delete;
    ReaderMemoryEntry& operator=(const ReaderMemoryEntry&) = delete;

    const std::shared_ptr<ReaderMemoryAccount> account;
    // What its readers book now.
    std::int64_t held = 0;
    // Reads of its readers in flight; an entry with any is never given up.
    std::int32_t reading = 0;
    // The copy went: nothing of its readers is booked any more.
    bool givenUp = false;
    std::vector<ClosedTileBudget*> budgets;
};

// One reader's part in its entry: the closed tiles it keeps (its allowance)
// and the room its read in flight has reserved. A reader without an entry
// (one no cache keeps) books nothing and keeps up to its own bound.
class ClosedTileBudget {
public:
    // `keep` sets the bytes of closed tiles the code-stream may keep,
    // unloads those beyond, and returns the bytes its closed tiles hold
    // then. Only the reader's own thread calls it.
    explicit ClosedTileBudget(std::function<std::int64_t(std::int64_t)> keep) : keep_(std::move(keep)) {}
    ~ClosedTileBudget() { leave(); }
    ClosedTileBudget(const ClosedTileBudget&) = delete;
    ClosedTileBudget& operator=(const ClosedTileBudget&) = delete;

    // The entry the reader books in (none: it books nothing). Tiles kept
    // under another are unloaded first. Not while reading.
    void setEntry(std::shared_ptr<ReaderMemoryEntry> entry);

    // Before a read that holds `need` bytes itself (a whole read of a
    // stream without levels): reserves them, all or nothing, from the room
    // the account has, giving up idle entries for it. True when reserved or
    // nothing is booked; the next read holds the reservation until it ends.
    bool claim(std::int64_t need);
    // A read begins: reserves room for closed tiles beyond those the reader
    // keeps (the account's step; outside one, up to `ownBound` in all), as
    // far as the account finds it. Returns the closed tiles the read may
    // keep (its allowance and what it reserved).
    std::int64_t startRead(std::int64_t ownBound);
    // Before the read's end unloads what it may not keep: the reader would
    // keep `closed` bytes, up to `bound` (-1: what the account lets one
    // reader keep, or `ownBound` outside any account). Widens the read's
    // reservation as far as room is found; returns what it may keep. What
    // is given up for it is released when the read finishes.
    std::int64_t widen(std::int64_t closed, std::int64_t bound, std::int64_t ownBound);
    // The read ends keeping `kept` bytes of closed tiles: they become the
    // reader's allowance, and the rest of its reservation goes back.
    void settle(std::int64_t kept);
    void finishRead();
    bool reading() const { return reading_; }
    // What the read in flight may keep now (0 when not reading).
    std::int64_t readAllowance() const;
    // The code-stream and its closed tiles are gone: the allowance goes back.
    void giveBack();
    // Gives everything back and leaves the entry.
    void leave();
    std::int64_t allowance() const;
    // The whole read's reservation held now.
    std::int64_t claimed() const;
    // Calls `measure` with the allowance while nothing of it changes.
    std::uint64_t measure(const std::function<std::uint64_t(std::int64_t)>& measure) const;

private:
    friend class ReaderMemoryAccount;
    std::mutex& lock() const { return entry_ ? entry_->account->mutex() : ownMutex_; }
    // The account bookings go to; null without an entry or once given up.
    ReaderMemoryAccount* bookingAccount() const
    {
        return entry_ && !entry_->givenUp ? entry_->account.get() : nullptr;
    }
    // Lock held: books `delta` more bytes.
    void bookLocked(std::int64_t delta);
    // Lock held: finds up to `need` bytes of room.
    std::int64_t roomLocked(std::int64_t need) const;
    void releaseGivenUp() const;
    // Lock held: forgets every figure without booking (the entry is gone).
    void clearLocked();
    // Lock held: the read in flight, if any, no longer counts as one.
    void stopReadingLocked();

    const std::function<std::int64_t(std::int64_t)> keep_;
    std::shared_ptr<ReaderMemoryEntry> entry_;
    mutable std::mutex ownMutex_;
    std::int64_t allowance_ = 0;
    // Reserved by the read in flight for closed tiles.
    std::int64_t reserved_ = 0;
    // Reserved for what a whole read holds itself (claimed before it).
    std::int64_t claimed_ = 0;
    bool reading_ = false;
};

} // namespace Norvane

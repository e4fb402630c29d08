/*
 * Books the bytes of closed tiles that readers keep, or reserve for reads, in an account shared
 * through their entry. A read goes through claim (where needed), startRead, widen, settle and
 * finishRead: room is reserved first, and settle turns what was really kept into the allowance.
 * The figures change under one mutex, the account's when the reader has an entry and its own
 * otherwise. Entries given up are released only once that mutex is free, because their teardown
 * takes it again.
 */
#include "jpeg2000/ClosedTileBudget.h"

#include <algorithm>

namespace Norvane {

std::int64_t ReaderMemoryAccount::getHeld() const
{
    const std::lock_guard lock(mutex_);
    return held_;
}

void ReaderMemoryAccount::giveUpLocked(ReaderMemoryEntry& entry)
{
    if (entry.givenUp)
        return;
    // The entry's whole sum goes back at once, so its readers are then cleared without booking;
    // booking each one as well would subtract the same bytes twice.
    held_ -= entry.held;
    entry.held = 0;
    entry.givenUp = true;
    for (ClosedTileBudget* budget : entry.budgets)
        budget->clearLocked();
}

void ReaderMemoryAccount::dropClaimsLocked(ReaderMemoryEntry& entry)
{
    // A reader already reading keeps its claim, which settle or finishRead gives back.
    for (ClosedTileBudget* budget : entry.budgets)
        if (!budget->reading_ && budget->claimed_ > 0) {
            budget->bookLocked(-budget->claimed_);
            budget->claimed_ = 0;
        }
}

void ClosedTileBudget::bookLocked(std::int64_t delta)
{
    if (ReaderMemoryAccount* account = bookingAccount()) {
        account->held_ += delta;
        entry_->held += delta;
    }
}

std::int64_t ClosedTileBudget::roomLocked(std::int64_t need) const
{
    if (need <= 0)
        return 0;
    ReaderMemoryAccount* account = bookingAccount();
    return account ? std::clamp<std::int64_t>(account->makeRoomLocked(*entry_, need), 0, need) : need;
}

void ClosedTileBudget::releaseGivenUp() const
{
    if (entry_)
        entry_->account->releaseGivenUp();
}

void ClosedTileBudget::clearLocked()
{
    allowance_ = 0;
    reserved_ = 0;
    claimed_ = 0;
}

void ClosedTileBudget::stopReadingLocked()
{
    // Tests the entry and not bookingAccount, because startRead counts the read even in an entry
    // given up, and both counts must come down again.
    if (reading_ && entry_) {
        --entry_->reading;
        --entry_->account->readsInFlight_;
    }
    reading_ = false;
}

void ClosedTileBudget::setEntry(std::shared_ptr<ReaderMemoryEntry> entry)
{
    if (entry == entry_)
        return;
    if (entry_) {
        if (allowance() > 0)
            keep_(0);
        // Leaves before entry_ changes, because lock() picks the mutex through entry_ and the old
        // bookings must go back to the old account.
        leave();
    }
    entry_ = std::move(entry);
    if (entry_) {
        const std::lock_guard lock(entry_->account->mutex());
        entry_->budgets.push_back(this);
    }
}

bool ClosedTileBudget::claim(std::int64_t need)
{
    need = std::max<std::int64_t>(need, 0);
    bool claimed = true;
    {
        const std::lock_guard guard(lock());
        if (claimed_ < need && bookingAccount()) {
            // Room already claimed for a read that never came counts.
            const std::int64_t more = need - claimed_;
            // All or nothing: with 300 claimed and 500 needed, 200 more must be found; if only 150
            // are, nothing is booked and the claim stays 300.
            claimed = roomLocked(more) == more;
            if (claimed) {
                bookLocked(more);
                claimed_ = need;
            }
        }
    }
    releaseGivenUp();
    return claimed;
}

std::int64_t ClosedTileBudget::startRead(std::int64_t ownBound)
{
    std::int64_t keep = 0;
    {
        const std::lock_guard guard(lock());
        reading_ = true;
        if (entry_) {
            ++entry_->reading;
            ++entry_->account->readsInFlight_;
        }
        const ReaderMemoryAccount* account = bookingAccount();
        // Outside an account, an ownBound of 100 with 30 kept asks for 70; in one, the step comes
        // on top of the allowance.
        const std::int64_t grant =
            roomLocked(account ? account->readStep() : std::max<std::int64_t>(ownBound - allowance_, 0));
        bookLocked(grant);
        reserved_ = grant;
        keep = allowance_ + reserved_;
    }
    releaseGivenUp();
    return keep;
}

std::int64_t ClosedTileBudget::widen(std::int64_t closed, std::int64_t bound, std::int64_t ownBound)
{
    std::int64_t keep = 0;
    {
        const std::lock_guard guard(lock());
        if (bound < 0) {
            const ReaderMemoryAccount* account = bookingAccount();
            bound = account ? account->readerBound() : ownBound;
        }
        const std::int64_t want = std::clamp<std::int64_t>(std::min(closed, bound), 0, INT64_MAX);
        const std::int64_t have = allowance_ + reserved_;
        if (want > have) {
            const std::int64_t grant = roomLocked(want - have);
            bookLocked(grant);
            reserved_ += grant;
        }
        // With closed 120, bound 100, allowance 60 and 20 reserved, 20 more are sought; if 5 are
        // found, the read may keep 85.
        keep = std::min(want, allowance_ + reserved_);
    }
    // What was given up goes as the read finishes, outside the codec's calls.
    return keep;
}

void ClosedTileBudget::settle(std::int64_t kept)
{
    {
        const std::lock_guard guard(lock());
        kept = std::max<std::int64_t>(kept, 0);
        // One booking replaces the three figures with what was kept: 50 allowed, 40 reserved and
        // 10 claimed with 70 kept books -30.
        bookLocked(kept - allowance_ - reserved_ - claimed_);
        allowance_ = kept;
        reserved_ = 0;
        claimed_ = 0;
        // The codec unloads whole tiles and counts its allowance in groups
        // of buffers, so a reader can keep a little more than it was
        // granted; idle entries make up for it where they can.
        if (ReaderMemoryAccount* account = bookingAccount())
            account->makeRoomLocked(*entry_, 0);
    }
    releaseGivenUp();
}

void ClosedTileBudget::finishRead()
{
    {
        const std::lock_guard guard(lock());
        if (!reading_)
            return;
        // A read that ended without settling (its code-stream gone) gives
        // its reservations back here.
        bookLocked(-reserved_ - claimed_);
        reserved_ = 0;
        claimed_ = 0;
        stopReadingLocked();
    }
    releaseGivenUp();
}

std::int64_t ClosedTileBudget::readAllowance() const
{
    const std::lock_guard guard(lock());
    return reading_ ? allowance_ + reserved_ : 0;
}

void ClosedTileBudget::giveBack()
{
    {
        const std::lock_guard guard(lock());
        bookLocked(-allowance_);
        allowance_ = 0;
    }
    releaseGivenUp();
}

void ClosedTileBudget::leave()
{
    if (!entry_)
        return;
    {
        const std::lock_guard guard(lock());
        bookLocked(-allowance_ - reserved_ - claimed_);
        clearLocked();
        stopReadingLocked();
        std::erase(entry_->budgets, this);
    }
    releaseGivenUp();
    // Comes last, because the entry may hold the final reference to the account and its mutex,
    // which the guard and releaseGivenUp still use.
    entry_.reset();
}

std::int64_t ClosedTileBudget::claimed() const
{
    const std::lock_guard guard(lock());
    return claimed_;
}

std::int64_t ClosedTileBudget::allowance() const
{
    const std::lock_guard guard(lock());
    return allowance_;
}

std::uint64_t ClosedTileBudget::measure(const std::function<std::uint64_t(std::int64_t)>& measure) const
{
    const std::lock_guard guard(lock());
    // Runs under the lock, which is not recursive, so the callback must not call methods here that
    // take it.
    return measure(allowance_);
}

} // namespace Norvane

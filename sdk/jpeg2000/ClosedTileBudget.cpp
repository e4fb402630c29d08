#include "jpeg2000/ClosedTileBudget.h"

#include <algorithm>

namespace Norvane {

void ClosedTilePool::setCapacity(std::int64_t bytes)
{
    const std::lock_guard lock(mutex_);
    capacity_ = std::max<std::int64_t>(bytes, 0);
    if (held_ > capacity_)
        makeRoom(0, nullptr);
}

std::int64_t ClosedTilePool::getCapacity() const
{
    const std::lock_guard lock(mutex_);
    return capacity_;
}

std::int64_t ClosedTilePool::getHeld() const
{
    const std::lock_guard lock(mutex_);
    return held_;
}

const std::shared_ptr<ClosedTilePool>& ClosedTilePool::unbounded()
{
    static const std::shared_ptr<ClosedTilePool> pool = std::make_shared<ClosedTilePool>();
    return pool;
}

void ClosedTilePool::makeRoom(std::int64_t need, const ClosedTileBudget* keep)
{
    for (ClosedTileBudget* reader : readers_) {
        const std::int64_t shortfall = need - (capacity_ - held_);
        if (shortfall <= 0)
            return;
        if (reader == keep || reader->reading_ || reader->allowance_ == 0)
            continue;
        const std::int64_t target = std::max<std::int64_t>(reader->allowance_ - shortfall, 0);
        // Whole tiles go, so the reader may keep less than the target; what
        // cannot be unloaded stays booked.
        const std::int64_t kept = std::clamp<std::int64_t>(reader->keep_(target), 0, reader->allowance_);
        held_ -= reader->allowance_ - kept;
        reader->allowance_ = kept;
    }
}

void ClosedTileBudget::join()
{
    if (joined_)
        return;
    if (!pool_)
        pool_ = ClosedTilePool::unbounded();
    const std::lock_guard lock(pool_->mutex_);
    place_ = pool_->readers_.insert(pool_->readers_.end(), this);
    joined_ = true;
}

void ClosedTileBudget::setPool(std::shared_ptr<ClosedTilePool> pool)
{
    if (pool == pool_)
        return;
    if (joined_) {
        {
            const std::lock_guard lock(pool_->mutex_);
            if (allowance_ > 0)
                keep_(0);
        }
        leave();
    }
    pool_ = std::move(pool);
}

void ClosedTileBudget::startRead()
{
    join();
    const std::lock_guard lock(pool_->mutex_);
    reading_ = true;
    pool_->readers_.splice(pool_->readers_.end(), pool_->readers_, place_);
}

void ClosedTileBudget::settle(std::int64_t closed, std::int64_t bound)
{
    if (!joined_)
        return;
    ClosedTilePool& pool = *pool_;
    const std::int64_t want = std::clamp<std::int64_t>(std::min(closed, bound), 0, INT64_MAX);
    std::int64_t grant = 0;
    {
        const std::lock_guard lock(pool.mutex_);
        if (want - allowance_ > pool.capacity_ - pool.held_)
            pool.makeRoom(want - allowance_, this);
        // Within what the others leave: a capacity lowered during the read
        // lowers what the reader keeps.
        grant = std::clamp<std::int64_t>(pool.capacity_ - (pool.held_ - allowance_), 0, want);
        // Booked before the tiles are kept: what is kept never passes it.
        pool.held_ += std::max<std::int64_t>(grant - allowance_, 0);
        allowance_ = std::max(allowance_, grant);
    }
    // No other reader touches this one's tiles while it reads.
    const std::int64_t kept = std::max<std::int64_t>(keep_(grant), 0);
    const std::lock_guard lock(pool.mutex_);
    pool.held_ += kept - allowance_;
    allowance_ = kept;
    // The codec unloads whole tiles and counts its allowance in groups of
    // buffers, so a reader can keep a little more than it was granted; the
    // readers that are not reading make up for it where they can.
    if (pool.held_ > pool.capacity_)
        pool.makeRoom(0, this);
}

void ClosedTileBudget::finishRead()
{
    if (!joined_)
        return;
    const std::lock_guard lock(pool_->mutex_);
    reading_ = false;
    pool_->readers_.splice(pool_->readers_.end(), pool_->readers_, place_);
}

void ClosedTileBudget::giveBack()
{
    if (!joined_)
        return;
    const std::lock_guard lock(pool_->mutex_);
    pool_->held_ -= allowance_;
    allowance_ = 0;
}

void ClosedTileBudget::leave()
{
    if (!joined_)
        return;
    const std::lock_guard lock(pool_->mutex_);
    pool_->held_ -= allowance_;
    pool_->readers_.erase(place_);
    allowance_ = 0;
    reading_ = false;
    joined_ = false;
}

std::int64_t ClosedTileBudget::allowance() const
{
    if (!joined_)
        return 0;
    const std::lock_guard lock(pool_->mutex_);
    return allowance_;
}

std::uint64_t ClosedTileBudget::measure(const std::function<std::uint64_t(std::int64_t)>& measure) const
{
    if (!joined_)
        return measure(0);
    const std::lock_guard lock(pool_->mutex_);
    return measure(allowance_);
}

} // namespace Norvane

#include "jpeg2000/ClosedTileBudget.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace Norvane {

struct ClosedTileBudget::Image {
    std::string name;
    std::mutex mutex;
    std::vector<ClosedTileBudget*> copies;
    // Copies reading now, and the copies' allowances together.
    std::int64_t reading = 0;
    std::int64_t held = 0;
};

namespace {

std::mutex tableMutex;

} // namespace

// The images whose copies hold allowances now, by name; an image leaves the
// table with its last copy.
std::map<std::string, std::shared_ptr<ClosedTileBudget::Image>>& ClosedTileBudget::table()
{
    static std::map<std::string, std::shared_ptr<Image>> images;
    return images;
}

void ClosedTileBudget::startRead(const std::string& image)
{
    if (!image_) {
        std::shared_ptr<Image> joined;
        const std::lock_guard lock(tableMutex);
        if (!image.empty()) {
            std::shared_ptr<Image>& entry = table()[image];
            if (!entry) {
                entry = std::make_shared<Image>();
                entry->name = image;
            }
            joined = entry;
        } else {
            joined = std::make_shared<Image>();
        }
        const std::lock_guard imageLock(joined->mutex);
        joined->copies.push_back(this);
        image_ = std::move(joined);
    }
    const std::lock_guard lock(image_->mutex);
    if (!reading_) {
        reading_ = true;
        image_->reading++;
    }
}

std::int64_t ClosedTileBudget::share(std::int64_t budget)
{
    if (!image_)
        return allowance_;
    Image& shared = *image_;
    const std::lock_guard lock(shared.mutex);
    budget = std::max<std::int64_t>(budget, 0);
    const std::int64_t target = budget / std::max<std::int64_t>(shared.reading, 1);
    if (allowance_ > target) {
        apply_(target - allowance_);
        shared.held -= allowance_ - target;
        allowance_ = target;
        return allowance_;
    }
    const std::int64_t need = target - allowance_;
    // What idle copies hold is taken (their tiles unloaded first) only where
    // what no copy holds falls short.
    for (ClosedTileBudget* other : shared.copies) {
        const std::int64_t room = budget - shared.held;
        if (room >= need)
            break;
        if (other == this || other->reading_ || other->allowance_ == 0)
            continue;
        const std::int64_t cut = std::min(other->allowance_, need - std::max<std::int64_t>(room, 0));
        other->apply_(-cut);
        other->allowance_ -= cut;
        shared.held -= cut;
    }
    const std::int64_t raise = std::min(need, std::max<std::int64_t>(budget - shared.held, 0));
    if (raise > 0) {
        shared.held += raise;
        allowance_ += raise;
        apply_(raise);
    }
    return allowance_;
}

void ClosedTileBudget::finishRead()
{
    if (!image_)
        return;
    const std::lock_guard lock(image_->mutex);
    if (reading_) {
        reading_ = false;
        image_->reading--;
    }
}

void ClosedTileBudget::giveBack()
{
    if (!image_)
        return;
    const std::lock_guard lock(image_->mutex);
    image_->held -= allowance_;
    allowance_ = 0;
}

void ClosedTileBudget::leave()
{
    if (!image_)
        return;
    {
        const std::lock_guard lock(tableMutex);
        const std::lock_guard imageLock(image_->mutex);
        image_->held -= allowance_;
        if (reading_)
            image_->reading--;
        auto& copies = image_->copies;
        copies.erase(std::find(copies.begin(), copies.end(), this));
        if (copies.empty() && !image_->name.empty())
            table().erase(image_->name);
    }
    allowance_ = 0;
    reading_ = false;
    image_.reset();
}

std::uint64_t ClosedTileBudget::measure(const std::function<std::uint64_t()>& measure) const
{
    if (!image_)
        return measure();
    const std::lock_guard lock(image_->mutex);
    return measure();
}

std::int64_t ClosedTileBudget::heldBy(const std::string& image)
{
    const std::lock_guard lock(tableMutex);
    const auto found = table().find(image);
    if (found == table().end())
        return 0;
    const std::lock_guard imageLock(found->second->mutex);
    return found->second->held;
}

} // namespace Norvane

#include "jpeg2000/ClosedTileBudget.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace Norvane {

struct ClosedTileBudget::Image {
    std::string name;
    std::mutex mutex;
    // Copies counted, and their allowances together.
    std::int64_t copies = 0;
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

std::int64_t ClosedTileBudget::share(const std::string& image, std::int64_t budget,
                                     const std::function<void(std::int64_t)>& apply)
{
    if (!image_) {
        std::shared_ptr<Image> joined;
        {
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
            joined->copies++;
        }
        image_ = std::move(joined);
    }
    Image& shared = *image_;
    const std::lock_guard lock(shared.mutex);
    const std::int64_t target = std::max<std::int64_t>(budget, 0) / shared.copies;
    std::int64_t change = 0;
    if (allowance_ > target)
        change = target - allowance_;
    else if (allowance_ < target)
        change = std::min(target - allowance_, std::max<std::int64_t>(budget - shared.held, 0));
    if (change != 0) {
        // Lowered before the others may take it; raised after it is taken.
        if (change < 0)
            apply(change);
        shared.held += change;
        allowance_ += change;
        if (change > 0)
            apply(change);
    }
    return allowance_;
}

void ClosedTileBudget::leave()
{
    if (!image_)
        return;
    {
        const std::lock_guard lock(tableMutex);
        const std::lock_guard imageLock(image_->mutex);
        image_->held -= allowance_;
        if (--image_->copies == 0 && !image_->name.empty())
            table().erase(image_->name);
    }
    allowance_ = 0;
    image_.reset();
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

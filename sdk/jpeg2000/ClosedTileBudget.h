#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace Norvane {

// The bytes of closed tiles a persistent reader may keep between reads, out
// of one budget per image: the copies of one image (which the image cache
// opens for parallel requests) keep their closed tiles within it together,
// while readers of other images have budgets of their own, so that how many
// images are open changes no reader's allowance (the image cache's
// "maxmemory" bounds the readers of all images together).
//
// Each copy holds an allowance, and the allowances of one image's copies
// never add up to more than the budget. A copy's allowance moves toward an
// equal share of the budget each time the copy asks (at its reads): down at
// once, up as far as the other copies leave room. A copy takes part from its
// first read on, so that a reader that keeps no closed tiles takes no share.
class ClosedTileBudget {
public:
    ClosedTileBudget() = default;
    ~ClosedTileBudget() { leave(); }
    ClosedTileBudget(const ClosedTileBudget&) = delete;
    ClosedTileBudget& operator=(const ClosedTileBudget&) = delete;

    // Joins the copies of the image `image` names (if not among them yet; an
    // empty name is an image of its own) and moves this copy's allowance
    // toward its share of `budget` bytes. `apply` is given the change while no
    // other copy can take what this one gives back, so that a lowered
    // allowance is in force (its surplus tiles unloaded) before another copy
    // grows. Returns the allowance.
    std::int64_t share(const std::string& image, std::int64_t budget, const std::function<void(std::int64_t)>& apply);
    // Gives the allowance back to the other copies and no longer counts
    // among them (the closed tiles it covered are gone).
    void leave();
    std::int64_t allowance() const { return allowance_; }

    // What the copies of the image `image` names hold together now.
    static std::int64_t heldBy(const std::string& image);

private:
    struct Image;
    static std::map<std::string, std::shared_ptr<Image>>& table();
    std::shared_ptr<Image> image_;
    std::int64_t allowance_ = 0;
};

} // namespace Norvane

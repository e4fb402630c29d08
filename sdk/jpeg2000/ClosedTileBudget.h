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
// never add up to more than the budget. A copy beginning a read takes an
// equal share among the copies reading at that moment: from what no copy
// holds, then from copies that are not reading (whose surplus tiles are
// unloaded at once). A copy takes part from its first read on, so that a
// reader that keeps no closed tiles takes no share.
class ClosedTileBudget {
public:
    // `apply` is given each change of this copy's allowance, while no other
    // copy can take what it gives back: it moves the code-stream's allowance
    // and unloads the tiles beyond a lowered one. It is called from the
    // thread of another copy's read too, but never while this copy reads.
    explicit ClosedTileBudget(std::function<void(std::int64_t)> apply) : apply_(std::move(apply)) {}
    ~ClosedTileBudget() { leave(); }
    ClosedTileBudget(const ClosedTileBudget&) = delete;
    ClosedTileBudget& operator=(const ClosedTileBudget&) = delete;

    // A read of this copy begins: it joins the copies of the image `image`
    // names (if not among them yet; an empty name is an image of its own).
    // Until finishRead no other copy changes this one's allowance.
    void startRead(const std::string& image);
    // Moves this copy's allowance to its share of `budget` bytes among the
    // copies reading now (within a read). Returns the allowance.
    std::int64_t share(std::int64_t budget);
    void finishRead();
    // The code-stream and its closed tiles are gone: the allowance goes back
    // to the other copies.
    void giveBack();
    // Gives the allowance back and no longer counts among the copies.
    void leave();
    std::int64_t allowance() const { return allowance_; }
    // Calls `measure` while no other copy changes this one's allowance.
    std::uint64_t measure(const std::function<std::uint64_t()>& measure) const;

    // What the copies of the image `image` names hold together now.
    static std::int64_t heldBy(const std::string& image);

private:
    struct Image;
    static std::map<std::string, std::shared_ptr<Image>>& table();
    const std::function<void(std::int64_t)> apply_;
    std::shared_ptr<Image> image_;
    std::int64_t allowance_ = 0;
    bool reading_ = false;
};

} // namespace Norvane

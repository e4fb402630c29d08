/*
 * Derives subband region-of-interest masks on demand from the mask rows of one DWT node. A pull on
 * a subband node runs the splitter's advance() until that subband has a line; each advance handles
 * one node row and also queues lines for the taken sibling subbands. The splitter keeps a ring of
 * source rows tall enough for the vertical filter reach, ORs them into one work row, then spreads
 * that row horizontally. Subbands should be taken before the first pull, since lines are not
 * queued for untaken ones.
 */
#include "orr/dwt/ord_roi_level.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

// ---- subband nodes ----

std::uint8_t* ord_roi_level_node::add_line()
{
    const int capacity = static_cast<int>(ring_.size());
    // An empty ring also lands here, so the modulo below never divides by zero. With capacity 2,
    // oldest_ 1 and held_ 2, entries 1 and 0 move to 0 and 1, and the new line is entry 2.
    if (held_ == capacity) {
        // Grow by two lines, keeping the held lines in order from entry 0.
        std::vector<std::vector<std::uint8_t>> grown;
        grown.reserve(static_cast<std::size_t>(capacity + 2));
        for (int k = 0; k < held_; k++)
            grown.push_back(std::move(ring_[static_cast<std::size_t>((oldest_ + k) % capacity)]));
        for (int k = 0; k < 2; k++)
            grown.emplace_back(static_cast<std::size_t>(std::max(0, width_)), std::uint8_t{ 0 });
        ring_ = std::move(grown);
        oldest_ = 0;
    }
    std::vector<std::uint8_t>& line = ring_[static_cast<std::size_t>((oldest_ + held_) % static_cast<int>(ring_.size()))];
    held_++;
    // A reused line still holds its old mask, so the caller must write all width_ bytes.
    return line.data();
}

void ord_roi_level_node::pull(std::uint8_t* line, int width)
{
    if (width <= 0)
        return;
    // One advance may serve only the other vertical band: with a vertical split, even rows feed
    // bands 0 and 1, odd rows bands 2 and 3. Hence the loop.
    while (held_ == 0 && rows_left_ > 0 && wants_lines()) {
        if (!splitter_->advance())
            break;
    }
    if (held_ == 0 || rows_left_ <= 0) {
        std::memset(line, 0, static_cast<std::size_t>(width));
        return;
    }
    const std::vector<std::uint8_t>& oldest = ring_[static_cast<std::size_t>(oldest_)];
    const int n = std::min(width, width_);
    std::memcpy(line, oldest.data(), static_cast<std::size_t>(n));
    if (width > n)
        std::memset(line + n, 0, static_cast<std::size_t>(width - n));
    oldest_ = (oldest_ + 1) % static_cast<int>(ring_.size());
    held_--;
    rows_left_--;
}

// Clearing the flags first makes wants_lines() false, so later advances skip this band while its
// siblings continue.
void ord_roi_level_node::release()
{
    created_ = taken_ = false;
    ring_.clear();
    oldest_ = held_ = 0;
    splitter_->child_released(band_);
}

// ---- the splitter ----

std::unique_ptr<ord_roi_level_splitter> ord_roi_level_splitter::create(orr_dwt_node node, orr_roi_node* source)
{
    std::unique_ptr<ord_roi_level_splitter> s(new ord_roi_level_splitter());
    s->source_ = source;
    node.get_dims(s->dims_);
    for (int b = 0; b < 4; b++) {
        orr_dwt_node child = node.access_child(b);
        if (!child.exists())
            continue;
        orr_dims cd;
        child.get_dims(cd);
        s->children_[b] = std::make_unique<ord_roi_level_node>(
            s.get(), b, std::max(0, cd.size.x), std::max(0, cd.size.y));
        s->child_x_[b] = cd.pos.x;
        s->released_[b] = false;
        // The count starts at 4 with all bands marked released, so absent subbands never hold up
        // the release of the source.
        s->num_released_--;
    }
    s->hsplit_ = s->children_[1] != nullptr;
    s->vsplit_ = s->children_[2] != nullptr;
    for (int d = 0; d < 2; d++) { // 0 vertical, 1 horizontal
        if (!(d == 0 ? s->vsplit_ : s->hsplit_))
            continue;
        int num_steps = 0;
        float low_gain = 1.0f, high_gain = 1.0f;
        bool symmetric = true, symmetric_ext = true;
        node.get_kernel_info(d == 0, num_steps, low_gain, high_gain, symmetric, symmetric_ext, s->extent_[d][0],
            s->extent_[d][1], s->extent_[d][2], s->extent_[d][3]);
    }
    // The ring must hold rows c - a to c + a at once: a largest offset of 2 gives 5 rows. Without
    // a vertical split one row is enough.
    int a = 0;
    if (s->vsplit_)
        for (int e : s->extent_[0])
            a = std::max(a, std::abs(e));
    const std::size_t width = static_cast<std::size_t>(std::max(0, s->dims_.size.x));
    s->ring_.assign(static_cast<std::size_t>(2 * a + 1), std::vector<std::uint8_t>(width, 0));
    s->work_.assign(width, 0);
    s->first_held_ = s->next_row_ = s->dims_.pos.y;
    return s;
}

ord_roi_level_splitter::~ord_roi_level_splitter()
{
    for (auto& child : children_)
        child.reset();
    if (source_ != nullptr)
        source_->release();
}

ord_roi_level_node* ord_roi_level_splitter::access_child(int band)
{
    if (band < 0 || band > 3 || !children_[band])
        return nullptr;
    children_[band]->taken_ = true;
    return children_[band].get();
}

void ord_roi_level_splitter::child_released(int band)
{
    if (released_[band])
        return;
    released_[band] = true;
    if (++num_released_ == 4 && source_ != nullptr) {
        source_->release();
        // Cleared so that the destructor does not release the source a second time; advance() then
        // returns false.
        source_ = nullptr;
    }
}

const std::uint8_t* ord_roi_level_splitter::held_row(std::int64_t row) const
{
    const std::int64_t size = static_cast<std::int64_t>(ring_.size());
    return ring_[static_cast<std::size_t>((row - dims_.pos.y) % size)].data();
}

bool ord_roi_level_splitter::advance()
{
    const std::int64_t y_min = dims_.pos.y, y_max = y_min + dims_.size.y - 1;
    const std::int64_t c = next_row_;
    if (c > y_max || source_ == nullptr)
        return false;
    // Parity is that of the absolute row, not the offset from the node's top, so a node starting
    // on an odd row makes a high-pass line first.
    const bool odd = (c & 1) != 0;
    std::int64_t lo = c, hi = c;
    if (vsplit_) {
        lo = c + extent_[0][odd ? 2 : 0];
        hi = c + extent_[0][odd ? 3 : 1];
    }
    lo = std::max(lo, y_min);
    hi = std::min(hi, y_max);
    const int width = static_cast<int>(work_.size());
    const std::int64_t size = static_cast<std::int64_t>(ring_.size());
    while (first_held_ + num_held_ <= hi) {
        const std::int64_t row = first_held_ + num_held_;
        // The incoming row maps to the same entry as the oldest one, which must be dropped before
        // the pull overwrites it.
        if (num_held_ == size) {
            first_held_++;
            num_held_--;
        }
        source_->pull(ring_[static_cast<std::size_t>((row - y_min) % size)].data(), width);
        num_held_++;
    }
    std::fill(work_.begin(), work_.end(), std::uint8_t{ 0 });
    for (std::int64_t r = std::max(lo, first_held_); r <= hi; r++) {
        const std::uint8_t* src = held_row(r);
        for (int k = 0; k < width; k++)
            work_[static_cast<std::size_t>(k)] |= src[k];
    }
    const int first_band = (vsplit_ && odd) ? 2 : 0;
    if (!hsplit_) {
        ord_roi_level_node* child = children_[first_band].get();
        if (child && child->wants_lines())
            std::memcpy(child->add_line(), work_.data(), work_.size());
    } else {
        for (int b = first_band; b < first_band + 2; b++) {
            ord_roi_level_node* child = children_[b].get();
            if (!child || !child->wants_lines())
                continue;
            const int p = b & 1;
            const int e0 = extent_[1][p ? 2 : 0], e1 = extent_[1][p ? 3 : 1];
            std::uint8_t* out = child->add_line();
            // With the node at column 5, a low-pass child starting at 3 has its first centre at 2
            // * 3 + 0 - 5 = 1, and a high-pass child starting at 2 at 2 * 2 + 1 - 5 = 0.
            for (int k = 0; k < child->width_; k++) {
                // The child's sample k sits at this column of the node.
                const std::int64_t centre = 2 * (child_x_[b] + k) + p - dims_.pos.x;
                const std::int64_t from = std::max<std::int64_t>(0, centre + e0);
                const std::int64_t to = std::min<std::int64_t>(width - 1, centre + e1);
                std::uint8_t v = 0;
                for (std::int64_t x = from; x <= to; x++)
                    v |= work_[static_cast<std::size_t>(x)];
                out[k] = v;
            }
        }
    }
    next_row_ = c + 1;
    return true;
}

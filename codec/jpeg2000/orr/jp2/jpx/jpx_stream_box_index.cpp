/*
 * Finds or creates a code-stream's slot by taking six bits of its number per tree level. Recording
 * first raises the root until the number fits, then builds missing nodes on the way down; lookup
 * walks the same path without creating any. The caller fills the returned slot, and only a
 * non-empty slot counts as recorded.
 */
#include "orr/jp2/jpx/jpx_stream_box_index.h"

#include "orr/jp2/ord_jp2_report.h"

jpx_stream_box_index::jpx_stream_box_index() : root_(std::make_unique<node>())
{
    root_->slots = std::make_unique<std::array<jpx_fragment_list, 64>>();
}

jpx_fragment_list& jpx_stream_box_index::record_slot(int k)
{
    if (k < 0)
        ord_jp2_error("Attempting to record a JPX stream box for a negative codestream index.");
    // Each root has base 0, so the old one becomes child 0 and existing slots keep their
    // addresses. For k = 5000 the shift grows from 0 to 6 (5000 >> 6 = 78, too large) to 12
    // (giving 1).
    while (((k - root_->base) >> root_->shift) >= 64) {
        auto grown = std::make_unique<node>();
        grown->base = 0;
        grown->shift = root_->shift + 6;
        grown->children[0] = std::move(root_);
        root_ = std::move(grown);
    }
    node* n = root_.get();
    while (n->shift > 0) {
        const int j = static_cast<int>((k - n->base) >> n->shift);
        std::unique_ptr<node>& child = n->children[static_cast<std::size_t>(j)];
        if (!child) {
            child = std::make_unique<node>();
            // With k = 5000, child 1 starts at 4096, then child 14 at 4992, leaving slot 8.
            child->base = n->base + (std::int64_t(j) << n->shift);
            child->shift = n->shift - 6;
            if (child->shift <= 0)
                child->slots = std::make_unique<std::array<jpx_fragment_list, 64>>();
        }
        n = child.get();
    }
    jpx_fragment_list& slot = (*n->slots)[static_cast<std::size_t>(k - n->base)];
    if (!slot.is_empty())
        ord_jp2_error("JPX data source contains more than one stream box (jp2c or ftbl) for the same codestream.");
    return slot;
}

jpx_fragment_list* jpx_stream_box_index::find(int k)
{
    const node* n = root_.get();
    // A negative k fails this test at the root and yields null.
    while (n != nullptr && k >= n->base) {
        const std::int64_t j = (k - n->base) >> n->shift;
        if (j >= 64)
            return nullptr;
        if (n->shift <= 0) {
            jpx_fragment_list& slot = (*n->slots)[static_cast<std::size_t>(j)];
            return slot.is_empty() ? nullptr : &slot;
        }
        n = n->children[static_cast<std::size_t>(j)].get();
    }
    return nullptr;
}

std::int64_t jpx_stream_box_index::root_child_base(int j) const
{
    if (j < 0 || j >= 64 || root_->shift <= 0 || !root_->children[static_cast<std::size_t>(j)])
        return -1;
    return root_->children[static_cast<std::size_t>(j)]->base;
}

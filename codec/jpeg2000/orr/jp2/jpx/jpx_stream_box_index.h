#pragma once
// The stream box of every code-stream of a JPX file, by code-stream number: a
// tree of nodes of 64 slots. A leaf holds the fragment lists of 64 consecutive
// code-streams; an interior node of shift s holds 64 children of 2^s
// code-streams each. The root starts as a leaf for code-streams 0 to 63 and a
// new root is put above it whenever a number lies beyond its reach.

#include <array>
#include <cstdint>
#include <memory>

#include "orr/jp2/jpx/jpx_fragment_list.h"

class jpx_stream_box_index {
public:
    jpx_stream_box_index();

    // The slot of code-stream `k` (k >= 0), created when missing. A slot that
    // already holds a stream box is refused: a fragment list may be in use by
    // an open box.
    jpx_fragment_list& record_slot(int k);
    // The slot of code-stream `k`, or null when it holds nothing.
    jpx_fragment_list* find(int k);
    // Shift of the root node (0 while the root is a leaf).
    int root_shift() const { return root_->shift; }
    // First code-stream covered by child `j` of the root, or -1 when there is
    // no such child (diagnostics and tests).
    std::int64_t root_child_base(int j) const;

private:
    struct node {
        std::int64_t base = 0;
        int shift = 0;
        std::array<std::unique_ptr<node>, 64> children;
        std::unique_ptr<std::array<jpx_fragment_list, 64>> slots;
    };
    std::unique_ptr<node> root_;
};

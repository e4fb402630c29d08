#pragma once
// Region-of-interest masks through one DWT level. A splitter takes the mask
// rows of a node (the level above) and makes the mask of each of its
// subbands: a subband sample is foreground when any sample of the node that
// its synthesis filter touches is foreground. The splitter's nodes for the
// subbands are mask sources in turn; the low-pass one feeds the splitter of
// the next level down.

#include <cstdint>
#include <memory>
#include <vector>

#include "orr/codestream/tiles/orr_tile.h"
#include "orr/orr_dims.h"
#include "orr/samples/orr_roi_node.h"

class ord_roi_level_splitter;

// The mask of one subband of a splitter's node.
class ord_roi_level_node : public orr_roi_node {
public:
    ord_roi_level_node(ord_roi_level_splitter* splitter, int band, int width, int height)
        : splitter_(splitter)
        , band_(band)
        , width_(width)
        , rows_left_(height)
    {
    }
    // The consumer is done with this subband; it receives no more lines.
    void release() override;
    // Copies the next mask row; past the subband's last row the line is
    // cleared.
    void pull(std::uint8_t* line, int width) override;

private:
    friend class ord_roi_level_splitter;
    bool wants_lines() const { return created_ && taken_; }
    // A new line at the end of the ring (grown by two lines when full).
    std::uint8_t* add_line();

    ord_roi_level_splitter* splitter_;
    int band_;
    bool created_ = true, taken_ = false;
    int width_;
    int rows_left_;
    std::vector<std::vector<std::uint8_t>> ring_;
    int oldest_ = 0, held_ = 0;
};

class ord_roi_level_splitter {
public:
    // Builds the splitter of `node` over `source`, the node's own mask. The
    // source stays the caller's; it is released once all four subbands are
    // (or when the splitter is destroyed still holding it).
    static std::unique_ptr<ord_roi_level_splitter> create(orr_dwt_node node, orr_roi_node* source);
    ~ord_roi_level_splitter();
    ord_roi_level_splitter(const ord_roi_level_splitter&) = delete;
    ord_roi_level_splitter& operator=(const ord_roi_level_splitter&) = delete;

    // The node of band 0..3 (LL, HL, LH, HH), or null when the level has no
    // such subband; it is marked taken.
    ord_roi_level_node* access_child(int band);

private:
    friend class ord_roi_level_node;
    ord_roi_level_splitter() = default;
    // Makes the subband lines of the next row of the node; false when every
    // row is done.
    bool advance();
    void child_released(int band);
    const std::uint8_t* held_row(std::int64_t row) const;

    orr_roi_node* source_ = nullptr;
    std::unique_ptr<ord_roi_level_node> children_[4];
    // Column of each child's first sample, in the child's own coordinates.
    std::int64_t child_x_[4] = { 0, 0, 0, 0 };
    bool released_[4] = { true, true, true, true };
    int num_released_ = 4;
    orr_dims dims_;
    bool vsplit_ = false, hsplit_ = false;
    // Low-pass lowest and highest, high-pass lowest and highest offset of
    // the synthesis filters: [0] vertical, [1] horizontal.
    int extent_[2][4] = {};
    // Source rows held: row r in entry (r - first row of the node) modulo
    // the ring size.
    std::vector<std::vector<std::uint8_t>> ring_;
    std::int64_t first_held_ = 0;
    int num_held_ = 0;
    std::vector<std::uint8_t> work_;
    std::int64_t next_row_ = 0;
};

#pragma once
// Where the bytes of one code-stream lie: the fragments of a Fragment Table
// box ("ftbl"), each a byte range of this file (data reference 0) or of a file
// named in the data reference table, or, until the bytes are needed, a
// placeholder that remembers where the stream box itself lies. A single
// fragment is held inline; more fragments form a list.

#include <cstdint>
#include <memory>
#include <vector>

class jp2_input_box;

// Kinds of a record that holds no inline fragment.
constexpr std::uint16_t JPX_FRAGMENT_CHAIN = 0xFFFF;
constexpr std::uint16_t JPX_FTBL_PLACEHOLDER = 0xFFFE;
constexpr std::uint16_t JPX_JP2C_PLACEHOLDER = 0xFFFD;
constexpr std::uint16_t JPX_CACHED_PLACEHOLDER = 0xFFFC;
// The largest data-reference index an inline fragment can carry.
constexpr int JPX_MAX_INLINE_URL_IDX = 65531;

struct jpx_fragment {
    std::int64_t offset = 0;
    std::int64_t length = 0;
    int url_idx = 0;
    // Where the fragment starts in the fragments' concatenation, so that a
    // position is found by a binary search however many fragments a table
    // lists.
    std::int64_t start = 0;
};

class jpx_fragment_list {
public:
    jpx_fragment_list() = default;
    jpx_fragment_list(const jpx_fragment_list&) = delete;
    jpx_fragment_list& operator=(const jpx_fragment_list&) = delete;
    jpx_fragment_list(jpx_fragment_list&&) = default;
    jpx_fragment_list& operator=(jpx_fragment_list&&) = default;

    // Appends a fragment, merged with the previous one when it continues it in
    // the same file.
    void add_fragment(int url_idx, std::int64_t offset, std::int64_t length);
    // Reads an open Fragment List box ("flst") into this list, which is emptied
    // first, and closes it. Without `must_complete` a box that ends early
    // gives false; with it, an error.
    bool read_flst_box(jp2_input_box* box, bool must_complete);
    // A record that stands for a stream box not yet read (`kind` one of the
    // placeholder kinds), with the file offset of its header.
    void set_placeholder(std::uint16_t kind, std::int64_t position);
    void reset();

    bool is_empty() const { return get_total_length() == 0; }
    std::uint16_t get_kind() const { return kind_; }
    bool is_placeholder() const { return kind_ >= JPX_CACHED_PLACEHOLDER && kind_ < JPX_FRAGMENT_CHAIN; }
    std::int64_t get_position() const { return position_; }
    std::int64_t get_total_length() const { return (std::int64_t(length_high_) << 32) | length_low_; }
    int count_fragments() const;
    // Fragment `n`; false when there is none.
    bool get_fragment(int n, int& url_idx, std::int64_t& offset, std::int64_t& length) const;
    // The fragment holding byte `pos` of the contents and the offset into it;
    // -1 for a negative position or one at or past the end.
    int locate_fragment(std::int64_t pos, std::int64_t& bytes_into_fragment) const;
    bool any_local_fragments() const;
    // Whether some fragment lies in another file.
    bool any_remote_fragments() const;

private:
    void set_total(std::int64_t total);

    // Inline fragment's file offset, or a placeholder's box offset.
    std::int64_t position_ = 0;
    std::uint32_t length_low_ = 0;
    std::uint16_t length_high_ = 0;
    // Inline fragment's data-reference index, or a kind above.
    std::uint16_t kind_ = 0;
    std::unique_ptr<std::vector<jpx_fragment>> chain_;
};

#pragma once
#include <cstdint>
#include <vector>

// One COM marker segment of a code-stream.
struct ord_codestream_comment {
    bool readonly = false;
    bool is_text = false;
    bool is_binary = false;
    // For text, the data ends with a zero byte that the length counts.
    std::vector<std::uint8_t> data;
    // Above 0: the COM segment takes exactly this many bytes (marker
    // included), the data cut or padded with zeros to fit.
    int fixed_size = 0;
    ord_codestream_comment* next = nullptr;
};

// The comments of a code-stream, in the order of their segments.
class ord_comment_list {
public:
    ord_comment_list() = default;
    ~ord_comment_list();
    ord_comment_list(const ord_comment_list&) = delete;
    ord_comment_list& operator=(const ord_comment_list&) = delete;

    // Keeps a COM segment body (Rcme first) when it holds more than its
    // Rcme field and Rcme says arbitrary bytes (0) or Latin text (1). What
    // segments keep is limited to `kMaxReadBytes` (the records counted with
    // their data): a header may repeat COM segments without bound, and
    // nothing reads comments past the first few. A segment that would pass
    // the limit is passed over and counted (passed_over); the bytes kept
    // are what `add_from_segment` returns (0 when none).
    static constexpr std::int64_t kMaxReadBytes = 1 << 20;
    std::int64_t add_from_segment(const std::uint8_t* body, int length);
    // COM segments passed over for the limit, and the bytes kept from
    // segments.
    std::int64_t passed_over() const { return passed_over_; }
    std::int64_t read_bytes() const { return read_bytes_; }
    ord_codestream_comment* first() const { return head_; }
    // Appends an empty writable comment.
    ord_codestream_comment* append();
    // Deletes every comment.
    void clear();
    // Deletes the text comments that begin with `prefix`.
    void remove_text_starting(const char* prefix);

private:
    ord_codestream_comment* head_ = nullptr;
    ord_codestream_comment* tail_ = nullptr;
    std::int64_t read_bytes_ = 0;
    std::int64_t passed_over_ = 0;
};

// A handle on a comment; null when there is none.
class orr_codestream_comment {
public:
    orr_codestream_comment() = default;
    explicit orr_codestream_comment(ord_codestream_comment* state)
        : state_(state)
    {
    }
    bool exists() const { return state_ != nullptr; }
    bool operator!() const { return state_ == nullptr; }

    // The text, the empty string for binary data, null for a null handle.
    const char* get_text() const;
    // Copies up to `length` bytes from `offset` into `buf` (when not null)
    // and returns how many there are.
    int get_data(std::uint8_t* buf, int offset, int length) const;
    bool is_readonly() const { return state_ == nullptr || state_->readonly; }
    // Writing: appends text to a text comment, or bytes to a binary one;
    // false for a null or read-only comment or one of the other kind. A
    // comment is cut (with a warning) at 65531 bytes, the most a COM
    // segment holds.
    bool put_text(const char* text);
    bool put_data(const std::uint8_t* data, int num_bytes);

    ord_codestream_comment* get_state() const { return state_; }

private:
    ord_codestream_comment* state_ = nullptr;
};

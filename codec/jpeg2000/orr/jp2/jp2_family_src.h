#pragma once
// The data source of one JP2-family file (JP2, JPX and their relatives): a
// compressed byte source or a file opened by name. Boxes opened on it
// (`jp2_input_box`) share its read position; each box keeps its own and the
// source is repositioned, or skipped forward when it cannot seek, before each
// read.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "orr/codestream/orr_interrupt.h"
#include "orr/orr_compressed_source.h"

class jp2_input_box;

// A cache of data-bins, as a client of an interactive image server keeps
// them: the boxes of a JP2-family file arrive in numbered metadata bins, a
// contiguous code-stream in its main-header, tile-header and precinct bins.
// `read` and `seek` work inside the data-bin selected last. The cache is the
// caller's; a family source only reads it.
class jp2_data_bin_cache : public orr_compressed_source {
public:
    // Data-bin classes.
    static constexpr int PRECINCT = 0;
    static constexpr int TILE_HEADER = 1;
    static constexpr int MAIN_HEADER = 3;
    static constexpr int METADATA = 4;

    // Makes the data-bin the one `read` and `seek` work in, positioned at its
    // start; returns how many of its bytes the cache holds and sets
    // `complete` when that is the whole data-bin.
    virtual int select_data_bin(int bin_class, std::int64_t codestream_id, std::int64_t bin_id,
                                bool& complete) = 0;
    // The same answer without selecting the data-bin.
    virtual int query_data_bin(int bin_class, std::int64_t codestream_id, std::int64_t bin_id,
                               bool& complete) = 0;
};

class jp2_family_src {
public:
    jp2_family_src() = default;
    jp2_family_src(const jp2_family_src&) = delete;
    jp2_family_src& operator=(const jp2_family_src&) = delete;
    virtual ~jp2_family_src();

    // Reads boxes from a cache of data-bins; the cache is not owned.
    virtual void open(jp2_data_bin_cache* cache);

    // Reads through `indirect`, which must support sequential reading; seeks
    // when it reports the seekable capability. The source is not owned.
    virtual void open(orr_compressed_source* indirect);
    // Opens the file with mode "rb".
    virtual void open(const char* fname, bool allow_seeks = true);
    // Detaches the file or source. Keeps `seekable` and the open count.
    virtual void close();
    // Every access of a box to the underlying file or source is made between
    // these two; a family source shared by several threads would serialise
    // them in a derived class.
    virtual void lock() {}
    virtual void unlock() {}
    // Forgets the selected data-bin and the read position, so that the next
    // access selects the data-bin again (after the cache has changed under
    // the source). Nothing without a cache.
    virtual void refresh_cache_state();

    // Whether the cache holds the whole main header of the code-stream; true
    // without a cache.
    bool codestream_header_cached(std::int64_t codestream_id);
    // Whether the cache holds all of the top-level boxes; true without a
    // cache.
    bool top_level_cached();
    jp2_data_bin_cache* get_cache() const { return cache_; }

    bool exists() const { return fp_ != nullptr || indirect_ != nullptr || cache_ != nullptr; }
    bool is_seekable() const { return seekable_; }
    // Grows with every `open`, so a user that remembered it can tell that the
    // object has since been reopened on other data.
    int get_id() const { return open_count_; }
    // The file name when opened by name, else null.
    const char* get_filename() const { return fp_ ? fname_.c_str() : nullptr; }
    // The path of the file an indirect source reads, when the caller knows it
    // (set after `open`); files that fragment tables refer to are looked for
    // in its folder.
    void set_file_path(const char* path) { file_path_ = path ? path : ""; }
    // The file name when opened by name, else the path given to
    // `set_file_path`, else null.
    const char* get_file_path() const
    {
        if (fp_)
            return fname_.c_str();
        return file_path_.empty() ? nullptr : file_path_.c_str();
    }
    // Asked, once every 64 box headers that walks over the source read,
    // whether the work is still wanted: a file of millions of boxes cannot
    // hold its reader. Once the answer is true, the walk ends as a failed
    // codec call does (the integer -1 is thrown, with no message; the caller
    // knows why), leaving the box it was to open closed. Not owned; null
    // asks nothing. Stays across `close` and `open`.
    void set_interrupt(orr_interrupt* interrupt)
    {
        interrupt_ = interrupt;
        headers_since_question_ = 0;
    }

    // What the readers of this source keep of its metadata: embedded colour
    // profiles and every colour description, metadata tree nodes and their
    // texts, and whatever a caller adds for what it keeps. With a limit set
    // (none at first), a piece that would take the total past it is passed
    // over, and the source remembers that one was. Kept across `open`.
    void set_metadata_limit(std::int64_t bytes) { metadata_limit_ = bytes; }
    std::int64_t get_metadata_limit() const { return metadata_limit_; }
    // Books `bytes` (0 or more); false, with nothing booked, when they do
    // not fit under the limit.
    bool keep_metadata(std::int64_t bytes);
    // Books `bytes` whatever the limit, for the one piece a reader cannot do
    // without (the first usable colour description of a header): it may
    // take the total past the limit by its own size.
    void keep_metadata_beyond_limit(std::int64_t bytes)
    {
        kept_metadata_.fetch_add(std::max<std::int64_t>(bytes, 0), std::memory_order_relaxed);
    }
    std::int64_t get_kept_metadata() const { return kept_metadata_.load(std::memory_order_relaxed); }
    bool metadata_passed_over() const { return metadata_passed_over_; }
    // True the first time only: a source warns once for all the colour
    // descriptions it passes over for the limit.
    bool first_colour_passed_over() { return !std::exchange(colour_passed_over_, true); }

private:
    friend class jp2_input_box;
    void check_not_open() const;
    // Called before each box header a walk reads; throws when the interrupt
    // says stop.
    void ask_interrupt();
    static constexpr int kHeadersPerQuestion = 64;
    // Selects the data-bin in the cache unless it is the selected one; run
    // under the lock.
    void select_bin(int bin_class, std::int64_t codestream_id, std::int64_t bin_id);
    void forget_bin();

    std::string fname_;
    std::string file_path_;
    std::FILE* fp_ = nullptr;
    orr_compressed_source* indirect_ = nullptr;
    jp2_data_bin_cache* cache_ = nullptr;
    // Where the file's or source's own read pointer stands; -1 when unknown.
    std::int64_t last_read_pos_ = -1;
    // Small reads from a seekable indirect source (box headers above all:
    // a file of millions of tiny boxes reads one per box) are served from a
    // read-ahead block, so each costs a copy instead of a call through the
    // source. The block holds the source's bytes [ahead_start_,
    // ahead_start_ + ahead_bytes_).
    static constexpr int kReadAhead = 4096;
    std::uint8_t ahead_[kReadAhead];
    std::int64_t ahead_start_ = 0;
    int ahead_bytes_ = 0;
    // The data-bin selected last in the cache (class -1: none), how many of
    // its bytes the cache holds and whether that is all of it.
    std::int64_t cached_bin_id_ = -1;
    std::int64_t cached_bin_codestream_ = -1;
    int cached_bin_class_ = -1;
    int cached_bin_length_ = 0;
    bool cached_bin_complete_ = false;
    bool seekable_ = false;
    int open_count_ = 0;
    std::int64_t metadata_limit_ = -1;
    std::atomic<std::int64_t> kept_metadata_{0};
    bool metadata_passed_over_ = false;
    bool colour_passed_over_ = false;
    orr_interrupt* interrupt_ = nullptr;
    int headers_since_question_ = 0;
};

/*
 * Opens and closes the source behind a JP2-family file, which is a named file, a compressed source
 * or a data-bin cache, one at a time. For a cache it remembers the last bin selected, so that
 * repeated use of the same bin needs no new request; that memory is a snapshot and has to be
 * forgotten before newly arrived data is seen. It also budgets the metadata kept and lets a caller
 * interrupt long parsing.
 */
#include "orr/jp2/jp2_family_src.h"

#include "orr/jp2/ord_jp2_report.h"
#include "orr/orr_compressed_source.h"

jp2_family_src::~jp2_family_src()
{
    close();
}

void jp2_family_src::check_not_open() const
{
    if (exists())
        ord_jp2_error("Attempting to open a `jp2_family_src' object which is already open.");
}

void jp2_family_src::ask_interrupt()
{
    // Only one call in kHeadersPerQuestion reaches should_stop, and calls made without an
    // interrupt object are not counted. Stopping throws the int -1, so a handler must catch int.
    if (interrupt_ == nullptr || ++headers_since_question_ < kHeadersPerQuestion)
        return;
    headers_since_question_ = 0;
    if (interrupt_->should_stop())
        throw -1;
}

void jp2_family_src::open(jp2_data_bin_cache* cache)
{
    check_not_open();
    ++open_count_;
    cache_ = cache;
    last_read_pos_ = -1;
    // Without this, a bin remembered from an earlier cache could match in select_bin and hide the
    // new one.
    forget_bin();
    seekable_ = true;
}

void jp2_family_src::forget_bin()
{
    cached_bin_id_ = cached_bin_codestream_ = -1;
    cached_bin_class_ = -1;
    cached_bin_length_ = 0;
    cached_bin_complete_ = false;
}

void jp2_family_src::select_bin(int bin_class, std::int64_t codestream_id, std::int64_t bin_id)
{
    // All three identifiers must match, since the same bin number can occur in several classes and
    // code-streams.
    if (cached_bin_class_ == bin_class && cached_bin_codestream_ == codestream_id && cached_bin_id_ == bin_id)
        return;
    bool complete = false;
    const int held = cache_->select_data_bin(bin_class, codestream_id, bin_id, complete);
    cached_bin_class_ = bin_class;
    cached_bin_codestream_ = codestream_id;
    cached_bin_id_ = bin_id;
    // A negative length from the cache is stored as 0, so an absent bin looks like an empty one.
    cached_bin_length_ = held < 0 ? 0 : held;
    cached_bin_complete_ = complete;
    last_read_pos_ = 0;
}

void jp2_family_src::refresh_cache_state()
{
    if (cache_ == nullptr)
        return;
    lock();
    forget_bin();
    last_read_pos_ = -1;
    unlock();
}

bool jp2_family_src::codestream_header_cached(std::int64_t codestream_id)
{
    if (cache_ == nullptr)
        return true;
    bool complete = false;
    const int held = cache_->query_data_bin(jp2_data_bin_cache::MAIN_HEADER, codestream_id, 0, complete);
    // The remembered length and completeness may now be out of date, so the next select_bin has to
    // ask the cache again.
    if (cached_bin_class_ == jp2_data_bin_cache::MAIN_HEADER && cached_bin_codestream_ == codestream_id &&
        cached_bin_id_ == 0)
        refresh_cache_state();
    // A header that is complete but holds no bytes does not count as cached.
    return held > 0 && complete;
}

bool jp2_family_src::top_level_cached()
{
    if (cache_ == nullptr)
        return true;
    lock();
    // Held under the lock because it changes the shared bin selection and read position. It may
    // answer from memory, so refresh_cache_state comes first when new data is expected.
    select_bin(jp2_data_bin_cache::METADATA, 0, 0);
    const bool complete = cached_bin_complete_;
    unlock();
    return complete;
}

void jp2_family_src::open(orr_compressed_source* indirect)
{
    check_not_open();
    ++open_count_;
    // A null source gets no capabilities and so fails the sequential test below.
    const int caps = indirect ? indirect->get_capabilities() : 0;
    if (!(caps & ORR_SOURCE_CAP_SEQUENTIAL))
        ord_jp2_error("The `orr_compressed_source' object supplied to `jp2_family_src::open' must support "
                      "sequential reading.");
    indirect_ = indirect;
    last_read_pos_ = 0;
    ahead_bytes_ = 0;
    seekable_ = (caps & ORR_SOURCE_CAP_SEEKABLE) != 0;
}

void jp2_family_src::open(const char* fname, bool allow_seeks)
{
    check_not_open();
    ++open_count_;
    fp_ = fname ? std::fopen(fname, "rb") : nullptr;
    if (!fp_)
        ord_jp2_error("Unable to open input file, \"", fname ? fname : "", "\".");
    fname_ = fname;
    last_read_pos_ = 0;
    seekable_ = allow_seeks;
}

bool jp2_family_src::keep_metadata(std::int64_t bytes)
{
    const std::int64_t kept = kept_metadata_.load(std::memory_order_relaxed);
    // A negative limit means no limit. Subtracting instead of adding keeps the test from
    // overflowing: with a limit of 1000 and 900 kept, 100 bytes fit and 101 do not. A refusal
    // leaves the total alone, so a smaller item may still fit later.
    if (bytes < 0 || (metadata_limit_ >= 0 && (kept > metadata_limit_ || bytes > metadata_limit_ - kept))) {
        metadata_passed_over_ = true;
        return false;
    }
    kept_metadata_.store(kept + bytes, std::memory_order_relaxed);
    return true;
}

void jp2_family_src::close()
{
    // The file was opened here and is closed here; the indirect source and the cache are merely
    // let go. Clearing the pointers makes a second close harmless, as when the destructor follows
    // an explicit one.
    if (fp_)
        std::fclose(fp_);
    fp_ = nullptr;
    fname_.clear();
    file_path_.clear();
    indirect_ = nullptr;
    cache_ = nullptr;
    last_read_pos_ = -1;
    ahead_bytes_ = 0;
    forget_bin();
}

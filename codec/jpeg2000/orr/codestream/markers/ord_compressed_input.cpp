/*
 * Feeds compressed bytes to the parser from a source, either straight from the source's memory or
 * through a buffer that load_buf refills. A byte limit ends delivery, but bytes consumed between
 * set_excluded(true) and set_excluded(false) are not charged against it: `excluded_` adds them up
 * and moves the limit outward. Selecting a cached precinct or tile header switches to cached mode,
 * where limit, exclusion and offsets no longer apply.
 */
#include "orr/codestream/markers/ord_compressed_input.h"

#include <algorithm>

#include "orr/messaging/orr_error.h"
#include "orr/orr_compressed_source.h"

ord_compressed_input::ord_compressed_input(orr_compressed_source* source)
    : source_(source)
{
    int caps = source_->get_capabilities();
    seekable_ = (caps & ORR_SOURCE_CAP_SEEKABLE) != 0;
    if (caps & ORR_SOURCE_CAP_IN_MEMORY) {
        std::int64_t pos = 0;
        const std::uint8_t* end = nullptr;
        std::uint8_t* start = source_->get_memory_span(pos, end);
        // Without a usable span the input falls back to reading through the buffer. With one, the
        // whole span counts as a single load that is never refilled.
        if (start && end && end >= start) {
            in_memory_ = true;
            memory_start_ = start;
            first_unread_ = start;
            first_unwritten_ = const_cast<std::uint8_t*>(end);
            last_load_ = end - start;
            data_end_ = last_load_;
        }
    }
}

void ord_compressed_input::read_fresh(std::int64_t max_read)
{
    int want = static_cast<int>(std::clamp<std::int64_t>(max_read, 0, LOAD_BYTES));
    int got = want > 0 ? source_->read(data_start(), want) : 0;
    // Guards the buffer pointers against a source that reports a negative count or more than was
    // asked for.
    got = std::clamp(got, 0, want);
    first_unread_ = data_start();
    first_unwritten_ = data_start() + got;
    last_load_ = got;
    // A short read is taken as the end of the data. Loading at position 4000, asking for 500 and
    // getting 120 sets the end to 4120; a later read can only lower it.
    if (got < want && !cached_mode_ && (data_end_ < 0 || buf_pos_ + got < data_end_))
        data_end_ = buf_pos_ + got;
    if (got == 0)
        exhausted_ = true;
}

bool ord_compressed_input::load_buf()
{
    if (in_memory_) {
        exhausted_ = true;
        return false;
    }
    std::uint8_t* old_end = first_unwritten_;
    // The buffer position moves on by the bytes just buffered, before the pointers are reset.
    // `old_end` keeps the former end for the exclusion count below.
    buf_pos_ += first_unwritten_ - data_start();
    first_unread_ = first_unwritten_ = data_start();
    last_load_ = 0;
    if (cached_mode_) {
        read_fresh(LOAD_BYTES);
        return !exhausted_;
    }
    if (!excluded_start_) {
        saved_end_ = nullptr;
        // The limit as a source position is `max_bytes_ + excluded_`. With a limit of 300, 20
        // excluded bytes and a buffer position of 256, 64 more bytes may be loaded.
        std::int64_t allowed = excluded_ + max_bytes_ - buf_pos_;
        if (allowed <= 0) {
            exhausted_ = true;
            return false;
        }
        read_fresh(allowed);
    } else {
        // The open region is charged up to the end of the old load and restarts at the new one, so
        // that no byte counts twice. Full loads are read here whatever the limit; closing the
        // region cuts off the excess.
        excluded_ += std::max<std::int64_t>(old_end - excluded_start_, 0);
        excluded_start_ = data_start();
        read_fresh(LOAD_BYTES);
    }
    return !exhausted_;
}

void ord_compressed_input::cut_to(std::int64_t allowed, bool from_excluded_close)
{
    // `allowed` counts from the start of the load, not from the next unread byte: with 200 allowed
    // and 50 already delivered, 150 remain.
    if (allowed >= last_load_)
        return;
    // Only the first cut records the true end of the load, so that a later exclusion can bring
    // back everything loaded, even after several cuts.
    if (!saved_end_)
        saved_end_ = first_unwritten_;
    std::int64_t unread_offset = first_unread_ - load_start();
    if (allowed < unread_offset) {
        // The limit lies behind bytes already delivered. The buffered bytes
        // still end at the limit, so that seeking back never reads past it;
        // being exhausted, the input delivers nothing from here.
        if (from_excluded_close)
            excluded_ -= unread_offset - allowed;
        exhausted_ = true;
        saved_end_ = nullptr;
        allowed = std::max<std::int64_t>(allowed, 0);
    }
    first_unwritten_ = load_start() + allowed;
    last_load_ = allowed;
}

void ord_compressed_input::set_max_bytes(std::int64_t limit)
{
    // The limit can only be lowered. Inside an open region it is just recorded, and
    // set_excluded(false) applies it.
    if (cached_mode_ || limit >= max_bytes_)
        return;
    max_bytes_ = std::min(limit, NO_LIMIT);
    if (excluded_start_)
        return;
    cut_to(max_bytes_ + excluded_ - buf_pos_, false);
}

void ord_compressed_input::set_excluded(bool excluding)
{
    if (cached_mode_)
        return;
    if (excluding) {
        if (excluded_start_)
            return;
        // Regions do not nest: a second opening is ignored and one closing ends the region. Bytes
        // hidden by an earlier cut become readable again, since the limit does not bind here.
        excluded_start_ = first_unread_;
        if (saved_end_) {
            last_load_ += saved_end_ - first_unwritten_;
            first_unwritten_ = saved_end_;
            saved_end_ = nullptr;
        }
        return;
    }
    if (!excluded_start_)
        return;
    excluded_ += std::max<std::int64_t>(first_unread_ - excluded_start_, 0);
    excluded_start_ = nullptr;
    cut_to(max_bytes_ - buf_pos_ + excluded_, true);
}

std::int64_t ord_compressed_input::get_offset()
{
    if (cached_mode_)
        return 0;
    // The furthest point reached, not the current one: after reading up to 500 and seeking back to
    // 100 the result is still 500.
    furthest_ = std::max(furthest_, current_position() - 1);
    return furthest_ + 1;
}

std::int64_t ord_compressed_input::get_excluded_bytes()
{
    if (cached_mode_)
        return 0;
    if (excluded_start_) {
        // Counts the open region so far and restarts it here, so that repeated calls add nothing
        // twice.
        excluded_ += std::max<std::int64_t>(first_unread_ - excluded_start_, 0);
        excluded_start_ = first_unread_;
    }
    return excluded_;
}

std::int64_t ord_compressed_input::ignore(std::int64_t num_bytes)
{
    if (num_bytes <= 0)
        return 0;
    if (scan_markers_ || !seekable_ || in_memory_ || cached_mode_)
        return ord_input::ignore(num_bytes);
    if (exhausted_)
        return 0;
    std::int64_t from = current_position();
    // Saturates at NO_LIMIT where the sum could overflow. The distance really moved is returned,
    // which is shorter when seek stops at the limit.
    std::int64_t to = (num_bytes > NO_LIMIT - from) ? NO_LIMIT : from + num_bytes;
    seek(to);
    return current_position() - from;
}

void ord_compressed_input::seek(std::int64_t address)
{
    // Negative addresses name cached precincts: -1 selects 0 and -8 selects 7. Adding 1 before
    // negating keeps the lowest 64-bit value from overflowing.
    if (address < 0) {
        cached_mode_ = true;
        first_unread_ = first_unwritten_ = data_start();
        last_load_ = 0;
        exhausted_ = false;
        if (!source_->select_precinct(-(address + 1))) {
            orr_error e("Orrery Core Error:\n");
            e << "Attempting to load cached precinct packets from a compressed data source which "
                 "does not appear to support caching.  It is possible that the source has been "
                 "incorrectly implemented.";
        }
        read_fresh(LOAD_BYTES);
        return;
    }
    std::int64_t current = current_position();
    if (address == current)
        return;
    furthest_ = std::max(furthest_, current - 1);
    saved_end_ = nullptr;
    if (address >= max_bytes_) {
        exhausted_ = true;
        if (!in_memory_) {
            buf_pos_ = max_bytes_;
            last_load_ = 0;
            first_unread_ = first_unwritten_ = data_start();
        }
        return;
    }
    exhausted_ = false;
    // Inside the current load only the read pointer moves and the source is not touched. A cut has
    // already shortened `last_load_`, so bytes behind the cut are not reached this way.
    if (address >= buf_pos_ && address < buf_pos_ + last_load_) {
        first_unread_ = load_start() + (address - buf_pos_);
        return;
    }
    if (in_memory_) {
        // Nothing lies outside the source's memory.
        first_unread_ = first_unwritten_;
        exhausted_ = true;
        return;
    }
    if (excluded_start_) {
        // Must come before the pointers are reset below, as it needs the old read position.
        excluded_ += std::max<std::int64_t>(first_unread_ - excluded_start_, 0);
        excluded_start_ = data_start();
    }
    buf_pos_ = address;
    first_unread_ = first_unwritten_ = data_start();
    last_load_ = 0;
    if (!source_->seek(address)) {
        orr_error e("Orrery Core Error:\n");
        e << "Attempting to seek inside a compressed data source which does not appear to "
             "support seeking.  The source may have been implemented incorrectly.";
    }
    read_fresh(max_bytes_ - address);
}

bool ord_compressed_input::select_tile_header(int tile, int num_tiles)
{
    cached_mode_ = true;
    // The buffer is emptied before the source is asked, so no bytes of the previous selection can
    // be read if it has no such header.
    first_unread_ = first_unwritten_ = data_start();
    last_load_ = 0;
    exhausted_ = false;
    if (source_->select_tile_header(tile, num_tiles)) {
        read_fresh(LOAD_BYTES);
        return true;
    }
    // A caching source that lacks the header is an ordinary outcome, reported as false; only a
    // source without caching raises the error.
    if (source_->get_capabilities() & ORR_SOURCE_CAP_CACHED) {
        exhausted_ = true;
        return false;
    }
    orr_error e("Orrery Core Error:\n");
    e << "Attempting to load cached tile header data from a compressed data source which does "
         "not appear to support caching.  It is possible that the source has been incorrectly "
         "implemented.";
    return false;
}

/*
 * Presents scattered byte ranges as one continuous box, and hands each call to the base class when
 * no fragment list is set. The read position is held in contents coordinates, while a cached
 * current fragment ties it to a file offset. A read finds the fragment for the position, selects
 * its file, and takes bytes either through a nested box on the family source or from a separately
 * opened file. Seeking only moves the position or drops the cached fragment; the next read does
 * the rest.
 */
#include "orr/jp2/jpx/jpx_input_box.h"

#include <algorithm>

#include "orr/jp2/jp2_family_src.h"
#include "orr/jp2/jpx/jpx_fragment_list.h"
#include "orr/jp2/jpx/ord_fragment_file.h"
#include "orr/jp2/ord_jp2_report.h"

jpx_input_box::~jpx_input_box()
{
    forget_fragment();
    release_file();
}

void jpx_input_box::release_file()
{
    if (file_ != nullptr)
        std::fclose(file_);
    file_ = nullptr;
    file_pos_ = -1;
    // Only a separate file is lost here; reference 0 needs no descriptor, so it stays selected.
    if (open_url_ > 0)
        open_url_ = -1;
}

void jpx_input_box::forget_fragment()
{
    frag_idx_ = -1;
    frag_start_ = frag_end_ = frag_file_pos_ = 0;
    local_.close_detached();
}

bool jpx_input_box::close()
{
    forget_fragment();
    release_file();
    open_url_ = -1;
    // Noted before the list pointer is cleared, because the result depends on it: a box over
    // fragments reports success whatever the base class returns.
    const bool fragments = frag_list_ != nullptr;
    frag_list_ = nullptr;
    ultimate_src_ = nullptr;
    refs_ = jp2_data_references();
    length_ = pos_ = 0;
    const bool result = jp2_input_box::close();
    return fragments ? true : result;
}

bool jpx_input_box::open_as(jpx_fragment_list* list, jp2_data_references references, jp2_family_src* ultimate_src,
                            std::uint32_t box_type)
{
    if (exists())
        ord_jp2_error("Attempting to call `jpx_input_box::open_as' without first closing the box.");
    if (ultimate_src == nullptr)
        ord_jp2_error("You must supply a non-NULL `ultimate_src' argument to `jpx_input_box::open_as'.");
    // A placeholder is refused as well, since its position is that of a box header and its length
    // is not real; the caller must have filled in the fragments first.
    if (list == nullptr || list->is_empty() || list->is_placeholder())
        ord_jp2_error("You must supply a non-empty fragment list in calls to `jpx_input_box::open_as'.");
    // Marks the box open with its type and length; reads and seeks are then
    // served from the fragments.
    const std::int64_t total = list->get_total_length();
    // The base box gets only the type and total length, with zero locators, so its own read and
    // seek must not be used for the contents.
    if (!jp2_input_box::open_as(box_type, ultimate_src, jp2_locator(0), jp2_locator(0), total))
        return false;
    frag_list_ = list;
    refs_ = references;
    ultimate_src_ = ultimate_src;
    length_ = total;
    pos_ = 0;
    frag_idx_ = -1;
    open_url_ = -1;
    return true;
}

bool jpx_input_box::open_next()
{
    if (frag_list_ != nullptr || (!exists() && ultimate_src_ != nullptr))
        return false;
    return jp2_input_box::open_next();
}

int jpx_input_box::get_capabilities()
{
    if (frag_list_ == nullptr)
        return jp2_input_box::get_capabilities();
    return ORR_SOURCE_CAP_SEQUENTIAL | ORR_SOURCE_CAP_SEEKABLE;
}

std::uint8_t* jpx_input_box::get_memory_span(std::int64_t& pos, const std::uint8_t*& end)
{
    if (frag_list_ == nullptr)
        return jp2_input_box::get_memory_span(pos, end);
    // The fragments need not be contiguous in memory or even in one file, so there is no single
    // span to hand out.
    pos = 0;
    end = nullptr;
    return nullptr;
}

std::int64_t jpx_input_box::get_pos()
{
    return frag_list_ == nullptr ? jp2_input_box::get_pos() : pos_;
}

bool jpx_input_box::seek(std::int64_t offset)
{
    if (frag_list_ == nullptr)
        return jp2_input_box::seek(offset);
    const std::int64_t target = std::clamp<std::int64_t>(offset, 0, length_);
    // Inside the current fragment the file offset moves by the same distance: from position 120 at
    // file offset 5020, a seek to 150 gives 5050. Anywhere else, the end of the fragment included,
    // index -1 makes the next read search again.
    if (frag_idx_ >= 0 && target >= frag_start_ && target < frag_end_)
        frag_file_pos_ += target - pos_;
    else
        frag_idx_ = -1;
    pos_ = target;
    return true;
}

bool jpx_input_box::select_file(int url_idx)
{
    if (url_idx == open_url_)
        return url_idx == 0 || file_ != nullptr;
    // The old file is closed and the selection cleared before the lookup, so a failure on any path
    // below leaves nothing selected and a later read tries again.
    release_file();
    open_url_ = -1;
    if (url_idx == 0) {
        open_url_ = 0;
        return true;
    }
    if (!refs_.exists())
        return false;
    const char* name = refs_.get_file_url(url_idx);
    if (name == nullptr)
        return false;
    if (*name == '\0') {
        open_url_ = 0; // an empty path is the file itself
        return true;
    }
    file_ = ord_open_fragment_file(ultimate_src_->get_file_path(), name);
    if (file_ == nullptr)
        return false;
    open_url_ = url_idx;
    file_pos_ = 0;
    return true;
}

int jpx_input_box::read(std::uint8_t* buf, int num_bytes)
{
    if (frag_list_ == nullptr)
        return jp2_input_box::read(buf, num_bytes);
    if (!exists())
        ord_jp2_error("Attempt to read from a JP2 box which is either not open or has an open sub-box.");
    // A fragment that cannot be found, opened or read ends the loop, and the caller gets the bytes
    // delivered so far, possibly 0, rather than an error.
    int delivered = 0;
    while (delivered < num_bytes && pos_ < length_) {
        int url_idx = 0;
        std::int64_t offset = 0, length = 0;
        if (frag_idx_ < 0 || pos_ >= frag_end_) {
            std::int64_t into = 0;
            const int n = frag_list_->locate_fragment(pos_, into);
            if (n < 0 || !frag_list_->get_fragment(n, url_idx, offset, length))
                break;
            // The nested box covers one fragment only, so it must go when the fragment changes;
            // otherwise the next local fragment would be read from the old range.
            local_.close_detached();
            frag_idx_ = n;
            frag_start_ = pos_ - into;
            frag_end_ = frag_start_ + length;
            frag_file_pos_ = offset + into;
        } else
            frag_list_->get_fragment(frag_idx_, url_idx, offset, length);
        // An empty path in the table stands for this file too.
        if (!select_file(url_idx))
            break;
        // Limited to the current fragment; a request that crosses its end continues in the next
        // round with the following fragment.
        const int want = static_cast<int>(std::min<std::int64_t>(num_bytes - delivered, frag_end_ - pos_));
        int got = 0;
        if (open_url_ == 0) {
            // The fragment's bytes, read through the family source as the
            // contents of a box over the fragment's range.
            if (!local_.exists()) {
                // Steps back to the fragment's first byte: position 120 in a fragment starting at
                // 100, with file offset 5020, gives 5000.
                const std::int64_t start = frag_file_pos_ - (pos_ - frag_start_);
                if (!local_.jp2_input_box::open_as(get_box_type(), ultimate_src_, jp2_locator(start),
                                                    jp2_locator(start), frag_end_ - frag_start_))
                    break;
            }
            const std::int64_t into = pos_ - frag_start_;
            // A seek on this object moves only pos_, so the nested box may be at another place and
            // has to be brought into line.
            if (local_.get_pos() != into && !local_.seek(into))
                break;
            got = local_.read(buf + delivered, want);
        } else {
            // Sequential reads skip the seek. A failed seek leaves the stream position unknown,
            // and -1 forces a new one next time.
            if (file_pos_ != frag_file_pos_) {
                if (fseeko(file_, frag_file_pos_, SEEK_SET) != 0) {
                    file_pos_ = -1;
                    break;
                }
                file_pos_ = frag_file_pos_;
            }
            got = static_cast<int>(std::fread(buf + delivered, 1, static_cast<std::size_t>(want), file_));
            file_pos_ += got;
        }
        if (got <= 0)
            break;
        // All three positions advance together. After a partial read the loop tries again, and
        // stops once nothing more arrives.
        delivered += got;
        pos_ += got;
        frag_file_pos_ += got;
    }
    return delivered;
}

/*
 * Passes the bytes of boxes to a stdio file, a compressed target or, when simulated, nowhere, and
 * counts them in `position_`. Each `open` first runs `check_not_open`, so a target has to be
 * closed before it is opened again, and `write_bytes` picks its branch by which destination is
 * set.
 */
#include "orr/jp2/jp2_family_tgt.h"

#include <algorithm>
#include <climits>

#include "orr/jp2/ord_jp2_report.h"
#include "orr/orr_compressed_target.h"

jp2_family_tgt::~jp2_family_tgt()
{
    close();
}

void jp2_family_tgt::check_not_open() const
{
    if (exists())
        ord_jp2_error("Attempting to open a `jp2_family_tgt' object which is already open.");
}

void jp2_family_tgt::open(orr_compressed_target* indirect)
{
    check_not_open();
    indirect_ = indirect;
    position_ = 0;
    holds_rubber_box_ = false;
}

void jp2_family_tgt::open(const char* fname)
{
    check_not_open();
    fp_ = std::fopen(fname, "wb");
    if (fp_ == nullptr)
        ord_jp2_error("Unable to open output file", ", \"", (std::string(fname) + "\".").c_str());
    position_ = 0;
    holds_rubber_box_ = false;
}

void jp2_family_tgt::open(std::int64_t start_pos)
{
    check_not_open();
    simulated_ = true;
    position_ = start_pos;
    holds_rubber_box_ = false;
}

bool jp2_family_tgt::close()
{
    bool ok = true;
    // `fclose` writes out what stdio still buffers, so a full disk may show up here first; its
    // result is the answer, and the handle is dropped either way.
    if (fp_ != nullptr)
        ok = std::fclose(fp_) == 0;
    fp_ = nullptr;
    indirect_ = nullptr;
    simulated_ = false;
    holds_rubber_box_ = false;
    return ok;
}

bool jp2_family_tgt::write_bytes(const std::uint8_t* buf, std::int64_t num_bytes)
{
    bool ok = true;
    if (fp_ != nullptr)
        ok = std::fwrite(buf, 1, static_cast<std::size_t>(num_bytes), fp_) == static_cast<std::size_t>(num_bytes);
    else if (indirect_ != nullptr)
        for (std::int64_t done = 0; ok && done < num_bytes;) {
            // The target takes its count as an `int`, so a longer run goes in pieces of at most
            // INT_MAX bytes.
            const int n = static_cast<int>(std::min<std::int64_t>(num_bytes - done, INT_MAX));
            ok = indirect_->write(buf + done, n);
            done += n;
        }
    else
        ok = simulated_; // a closed target takes nothing
    position_ += num_bytes;
    return ok;
}

bool jp2_family_tgt::move_to(std::int64_t pos)
{
    if (fp_ != nullptr)
        return std::fflush(fp_) == 0 && fseeko(fp_, static_cast<off_t>(pos), SEEK_SET) == 0;
    if (indirect_ != nullptr)
        return false; // a compressed target moves only through its rewrite calls
    return simulated_;
}

/*
 * Attaches a JP2-family source to either a named file or a caller's compressed source, and
 * detaches it again; a second open without a close is an error.
 */
#include "jpeg2000/jp2/jp2_family_src.h"

#include "jpeg2000/jp2/ord_jp2_report.h"
#include "jpeg2000/orr_compressed_source.h"

jp2_family_src::~jp2_family_src()
{
    close();
}

void jp2_family_src::check_not_open() const
{
    if (exists())
        ord_jp2_error("Attempting to open a `jp2_family_src' object which is already open.");
}

void jp2_family_src::open(orr_compressed_source* indirect)
{
    check_not_open();
    // Counted before the checks below, so a failed open changes the id too.
    ++open_count_;
    const int caps = indirect ? indirect->get_capabilities() : 0;
    // A null source has no capabilities and therefore fails here.
    if (!(caps & ORR_SOURCE_CAP_SEQUENTIAL))
        ord_jp2_error("The `orr_compressed_source' object supplied to `jp2_family_src::open' must support "
                      "sequential reading.");
    indirect_ = indirect;
    last_read_pos_ = 0;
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

void jp2_family_src::close()
{
    // An indirect source is merely forgotten, and a repeated close finds no file left to close.
    if (fp_)
        std::fclose(fp_);
    fp_ = nullptr;
    fname_.clear();
    file_path_.clear();
    indirect_ = nullptr;
    last_read_pos_ = -1;
}

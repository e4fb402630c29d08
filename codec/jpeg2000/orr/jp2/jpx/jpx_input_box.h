#pragma once
// A box whose contents are the fragments of a fragment list: the code-stream
// of a Fragment Table box, read across byte ranges of this file and of the
// files named by the data reference table. Opened any other way it is an
// ordinary `jp2_input_box`. As a compressed source it is what a code-stream
// is created on.

#include <cstdint>
#include <cstdio>

#include "orr/jp2/jp2_data_references.h"
#include "orr/jp2/jp2_input_box.h"

class jpx_fragment_list;

class jpx_input_box : public jp2_input_box {
public:
    jpx_input_box() = default;
    ~jpx_input_box() override;

    // Closes the fragment file and forgets the fragment state, then closes as
    // an ordinary box.
    bool close() override;
    int read(std::uint8_t* buf, int num_bytes) override;
    // Within the contents: negative positions go to the start, positions past
    // the end to the end.
    bool seek(std::int64_t offset) override;
    std::int64_t get_pos() override;
    int get_capabilities() override;
    std::uint8_t* get_memory_span(std::int64_t& pos, const std::uint8_t*& end) override;
    jpx_input_box* as_jpx_input_box() override { return this; }
    // A box opened over a fragment list has no next box.
    bool open_next() override;

    // Opens the box over the fragments of `list` (not owned; it must outlive
    // the box's use). Fragments of other files are found through `references`
    // in the folder of `ultimate_src`'s file.
    bool open_as(jpx_fragment_list* list, jp2_data_references references, jp2_family_src* ultimate_src,
                 std::uint32_t box_type);
    using jp2_input_box::open_as;

    // Closes a fragment file held open between reads; the next read opens it
    // again. Lets a caller keep no descriptor open between its accesses.
    void release_file();

private:
    void forget_fragment();
    // Makes the file of data reference `url_idx` the open one; false when it
    // cannot be opened.
    bool select_file(int url_idx);

    jpx_fragment_list* frag_list_ = nullptr;
    jp2_data_references refs_;
    jp2_family_src* ultimate_src_ = nullptr;
    std::int64_t length_ = 0;
    std::int64_t pos_ = 0;
    int frag_idx_ = -1;
    // Contents positions at which the current fragment starts and ends.
    std::int64_t frag_start_ = 0;
    std::int64_t frag_end_ = 0;
    // File offset of the current position within the current fragment.
    std::int64_t frag_file_pos_ = 0;
    // Data reference whose file is open (-1: none; 0: this file).
    int open_url_ = -1;
    std::FILE* file_ = nullptr;
    std::int64_t file_pos_ = -1;
    // Reads fragments of this file through the family source.
    jp2_input_box local_;
};

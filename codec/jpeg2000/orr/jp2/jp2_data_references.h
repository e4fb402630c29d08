#pragma once
// The data reference table ("dtbl") of a JPX file: the URLs that fragment
// tables use to find code-stream bytes held in other files. URL index 0 stands
// for the file itself; indices 1 to the count are the table's entries.

#include <memory>
#include <string>
#include <vector>

class jp2_input_box;
class jp2_output_box;

struct j2_data_references {
    std::vector<std::string> urls;
    // Local file names, made on first request (null until then).
    std::vector<std::unique_ptr<std::string>> file_names;

    // Reads an open "dtbl" box and closes it; a box of another type is just
    // closed.
    void read_dtbl_box(jp2_input_box& box);
    // Fills the open "dtbl" box `dtbl` with one "url " box per URL and closes
    // it.
    void save_box(jp2_output_box* dtbl);
};

// A handle on a `j2_data_references` state owned elsewhere; an empty handle
// answers every query with 0 or null.
class jp2_data_references {
public:
    jp2_data_references(j2_data_references* state = nullptr) : state_(state) {}
    bool exists() const { return state_ != nullptr; }

    int get_num_urls() const;
    // The empty string for 0, null outside 0 to the count.
    const char* get_url(int idx) const;
    // The local file name that a "file" URL (or a URL without a scheme)
    // designates; null for an index out of range and for other schemes. Only
    // a name: which files may be opened is the caller's policy.
    const char* get_file_url(int idx);

    // Writer side. Index 0 finds an equal URL or appends one; a larger index
    // sets (or extends the table to) that entry. The index used, 0 when
    // nothing was added.
    int add_url(const char* url, int idx = 0);
    // Adds the "file:///" URL of a local path, escaped.
    int add_file_url(const char* path, int idx = 0);
    // Index (from 1) of the first URL equal to `url`, 0 when none.
    int find_url(const char* url) const;

private:
    j2_data_references* state_;
};

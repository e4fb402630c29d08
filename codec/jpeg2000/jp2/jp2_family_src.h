#pragma once
// The data source of one JP2-family file (JP2, JPX and their relatives): a
// compressed byte source or a file opened by name. Boxes opened on it
// (`jp2_input_box`) share its read position; each box keeps its own and the
// source is repositioned, or skipped forward when it cannot seek, before each
// read.

#include <cstdint>
#include <cstdio>
#include <string>

class orr_compressed_source;
class jp2_input_box;

class jp2_family_src {
public:
    jp2_family_src() = default;
    jp2_family_src(const jp2_family_src&) = delete;
    jp2_family_src& operator=(const jp2_family_src&) = delete;
    virtual ~jp2_family_src();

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

    bool exists() const { return fp_ != nullptr || indirect_ != nullptr; }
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

private:
    friend class jp2_input_box;
    void check_not_open() const;

    std::string fname_;
    std::string file_path_;
    std::FILE* fp_ = nullptr;
    orr_compressed_source* indirect_ = nullptr;
    // Where the file's or source's own read pointer stands; -1 when unknown.
    std::int64_t last_read_pos_ = -1;
    bool seekable_ = false;
    int open_count_ = 0;
};

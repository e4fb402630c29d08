#pragma once
// Where the header of a box lies in a JP2-family data source: a file position
// and, for sources fed from a cache of data-bins, the metadata data-bin and the
// position inside it. A plain value, copied freely.

#include <cstdint>

struct jp2_locator {
    // -1 when the position in the file is not available.
    std::int64_t file_pos = 0;
    // -1 when the header lies in no data-bin.
    std::int64_t bin_id = -1;
    std::int64_t bin_pos = 0;

    // The first top-level box of a file.
    jp2_locator() = default;
    jp2_locator(std::int64_t file_position) : file_pos(file_position) {}

    bool is_null() const { return file_pos < 0 && bin_id < 0; }
    std::int64_t get_file_pos() const { return file_pos; }
    void set_file_pos(std::int64_t pos) { file_pos = pos; }
    bool operator==(const jp2_locator& rhs) const = default;
};

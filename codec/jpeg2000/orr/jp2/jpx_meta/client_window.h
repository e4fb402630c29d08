#pragma once
// The metadata part of a client's window of interest: requests for boxes of
// a type (0 any) below a metadata data-bin, to a depth and up to a byte
// limit. A request that an earlier one already covers is not added.

#include <cstdint>
#include <vector>

struct client_metadata_request {
    std::uint32_t box_type = 0;
    int qualifier = 0;
    bool priority = false;
    int byte_limit = 0;
    bool recurse = false;
    std::int64_t root_bin_id = 0;
    int max_depth = 0;
};

class client_window {
public:
    // False when an existing request covers this one. A negative byte limit
    // or `recurse` give byte limit 0; the root bin and depth are at least 0.
    bool add_metadata_request(std::uint32_t box_type, int byte_limit, int qualifier, bool priority, bool recurse,
                              std::int64_t root_bin_id, int max_depth);
    const std::vector<client_metadata_request>& metadata_requests() const { return requests_; }
    // Whether a request with qualifier bit 1, 2, 4 or 8 has been added.
    bool has_qualifier(int bit) const { return (qualifiers_seen_ & bit) != 0; }

private:
    std::vector<client_metadata_request> requests_;
    int qualifiers_seen_ = 0;
};

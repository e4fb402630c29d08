/*
 * Clamps a metadata request to its valid ranges, then stores it unless an earlier one asks for at
 * least as much.
 */
#include "orr/jp2/jpx_meta/client_window.h"

#include <algorithm>

bool client_window::add_metadata_request(std::uint32_t box_type, int byte_limit, int qualifier, bool priority,
                                         bool recurse, std::int64_t root_bin_id, int max_depth)
{
    if (byte_limit < 0 || recurse)
        byte_limit = 0;
    root_bin_id = std::max<std::int64_t>(root_bin_id, 0);
    max_depth = std::max(max_depth, 0);
    // One earlier request must cover everything alone: type 0, depth 3 and limit 100 cover depth 2
    // and limit 50 under the same root bin.
    for (const client_metadata_request& r : requests_)
        if ((r.box_type == 0 || r.box_type == box_type) && r.root_bin_id == root_bin_id && r.max_depth >= max_depth &&
            r.byte_limit >= byte_limit && (r.priority || !priority) && (r.recurse || !recurse) &&
            (r.qualifier & qualifier) == qualifier)
            return false;
    requests_.push_back({box_type, qualifier, priority, byte_limit, recurse, root_bin_id, max_depth});
    qualifiers_seen_ |= qualifier & 15;
    return true;
}

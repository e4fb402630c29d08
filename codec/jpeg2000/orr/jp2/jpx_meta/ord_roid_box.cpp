/*
 * Converts between the bytes of a `roid' box body and jpx_roi records. The body is a count byte
 * followed by fixed-size entries: a plain rectangle or ellipse takes one entry, a general
 * quadrilateral or skewed ellipse a simple entry plus a second that refines it. Reading therefore
 * folds a refining entry into the region at the back of the list, and writing splits such a region
 * in two again. Counting, writing and reading rely on the same layout and type bits, so a change
 * to one must be matched in the others.
 */
#include "orr/jp2/jpx_meta/ord_roid_box.h"

#include <algorithm>
#include <cstdint>

#include "orr/jp2/ord_jp2_report.h"

namespace {

// Three single bytes (encoded flag, type, priority) and four 32-bit words: 3 + 4 * 4 = 19.
constexpr std::size_t ENTRY_BYTES = 19;

std::uint32_t get32(const std::uint8_t* p)
{
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

// Stores the low 32 bits, most significant byte first, as get32 reads them. A value of -1 would
// become 0xFFFFFFFF, which the reader refuses.
void put32(std::vector<std::uint8_t>& out, std::int64_t v)
{
    std::uint32_t u = static_cast<std::uint32_t>(v);
    out.push_back(static_cast<std::uint8_t>(u >> 24));
    out.push_back(static_cast<std::uint8_t>(u >> 16));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
    out.push_back(static_cast<std::uint8_t>(u));
}

void put_entry(std::vector<std::uint8_t>& out, const jpx_roi& roi, int type, std::int64_t x, std::int64_t y,
               std::int64_t w, std::int64_t h)
{
    out.push_back(roi.is_encoded ? 1 : 0);
    out.push_back(static_cast<std::uint8_t>(type));
    out.push_back(roi.coding_priority);
    put32(out, x);
    put32(out, y);
    put32(out, w);
    put32(out, h);
}

const char* const MALFORMED = "Malformed ROI Descriptions (`roid') box encountered in JPX data source.";
const char* const BAD_ORIENTED =
    "Malformed oriented elliptical region refinement information found in ROI Descriptions (`roid') box in JPX data "
    "source.  Oriented ellipses require two consecutive regions, the first of which is a simple ellipse, while the "
    "second has a centre which lies within (but not on) the bounding rectangle associated with the first ellipse.";
const char* const BAD_QUAD =
    "Malformed quadrilateral region of interest information found in ROI Descriptions (`roid') box in JPX data "
    "source.  Generic quadrilaterals require two consecutive, regions, the first of which is a simple rectangle, "
    "while the second identifies a second rectangular region, contained within the first.";

// Second entry of a general quadrilateral: its type and the inner rectangle
// through which the reader finds the vertices again.
int quadrilateral_entry(const jpx_roi& roi, std::int64_t& x, std::int64_t& y, std::int64_t& w, std::int64_t& h)
{
    const orr_coords* v = roi.vertices;
    // Vertex 0 stays out of this sort; `a` is the place, 1 to 3, of vertex 2 among the other
    // three. Stable sorting settles equal coordinates by vertex index, so the result is
    // deterministic.
    int by_y[3] = {1, 2, 3};
    std::stable_sort(by_y, by_y + 3, [v](int l, int r) { return v[l].y < v[r].y; });
    int a = 1 + static_cast<int>(std::find(by_y, by_y + 3, 2) - by_y);
    int by_x[4] = {0, 1, 2, 3};
    std::stable_sort(by_x, by_x + 4, [v](int l, int r) { return v[l].x < v[r].x; });
    int rank[4];
    for (int i = 0; i < 4; i++)
        rank[by_x[i]] = i;
    // The inner rectangle spans the two upper of vertices 1 to 3 vertically and the two middle
    // vertices horizontally, both ends included. With (x,y) vertices (5,0), (9,4), (4,9), (0,5) it
    // has y = 4, h = 2, x = 4, w = 2.
    y = v[by_y[0]].y;
    h = static_cast<std::int64_t>(v[by_y[1]].y) - v[by_y[0]].y + 1;
    x = v[by_x[1]].x;
    w = static_cast<std::int64_t>(v[by_x[2]].x) - v[by_x[1]].x + 1;
    // The ranks of vertex 0 and of the two upper vertices after the sort by y.
    int r0 = rank[0], r1 = rank[by_y[0]], r2 = rank[by_y[1]];
    // Ranks are distinct, so `f` is 1 to 3 and `g` starts as -2, -1, 1 or 2; the next line folds
    // it to 0 or 1.
    int f = ((r1 - r0) % 4 + 4) % 4;
    int g = ((r2 - r0) % 4 + 4) % 4 - f;
    g = (g >= 0) ? g - 1 : g + 2;
    int s = (a == 1) ? 3 : a - 1;
    // Equals 64 * r0 + 16 * (f - 1) + 8 * g + 2 * s, the bit fields the reader takes apart. The
    // vertices above give r0 = 2, f = 1, g = 0, s = 2, hence 132. The largest result is 238, so it
    // fits the type byte.
    return 2 * (4 * (2 * (4 * r0 + f) + g - 2) + s);
}

} // namespace

// Must agree with the conditions under which ord_write_roid_body emits a second entry, since the
// box's count byte is summed from this.
int ord_roid_entry_count(const jpx_roi& roi)
{
    if (roi.is_elliptical)
        return (roi.elliptical_skew != orr_coords()) ? 2 : 1;
    return roi.is_quadrilateral() ? 2 : 1;
}

// Returns false with `regions` empty on any failure. On success the list can be shorter than the
// count byte, because refining entries merge into their predecessor and unknown types are dropped.
bool ord_read_roid_body(const std::uint8_t* body, std::size_t length, std::vector<jpx_roi>& regions)
{
    regions.clear();
    if (length < 1) {
        ord_jp2_warning(MALFORMED);
        return false;
    }
    std::size_t count = body[0];
    // Bytes beyond the counted entries are tolerated; only a shortfall fails.
    if (length - 1 < count * ENTRY_BYTES) {
        ord_jp2_warning(MALFORMED);
        return false;
    }
    regions.reserve(count);
    for (std::size_t n = 0; n < count; n++) {
        const std::uint8_t* e = body + 1 + n * ENTRY_BYTES;
        // The file stores x before y and width before height, whereas orr_coords takes y first.
        std::uint32_t words[4] = {get32(e + 3), get32(e + 7), get32(e + 11), get32(e + 15)};
        // Positions and sizes are kept as 31-bit values; larger ones cannot
        // describe a code-stream region.
        if (e[0] > 1 || words[0] > 0x7FFFFFFF || words[1] > 0x7FFFFFFF || words[2] > 0x7FFFFFFF ||
            words[3] > 0x7FFFFFFF) {
            regions.clear();
            ord_jp2_warning(MALFORMED);
            return false;
        }
        bool encoded = e[0] == 1;
        int type = e[1];
        std::uint8_t priority = e[2];
        std::int32_t x = static_cast<std::int32_t>(words[0]), y = static_cast<std::int32_t>(words[1]);
        std::int32_t w = static_cast<std::int32_t>(words[2]), h = static_cast<std::int32_t>(words[3]);
        if (type == 0) {
            jpx_roi roi;
            roi.region = orr_dims(orr_coords(y, x), orr_coords(h, w));
            roi.is_encoded = encoded ? 1 : 0;
            roi.coding_priority = priority;
            regions.push_back(roi);
        } else if (type == 1) {
            jpx_roi roi;
            roi.set_ellipse(orr_coords(y, x), orr_coords(h, w), orr_coords(), encoded, priority);
            regions.push_back(roi);
        } else if (type == 3) {
            jpx_roi* prev = regions.empty() ? nullptr : &regions.back();
            bool ok = prev != nullptr && prev->is_elliptical && prev->elliptical_skew == orr_coords();
            if (ok) {
                // For ellipses the words are a centre and half-extents, so the centre is recovered
                // from the stored region first. The skew is the second entry's offset from it,
                // with y counted upwards; that entry's size, flag and priority are ignored.
                std::int64_t cy = static_cast<std::int64_t>(prev->region.pos.y) + (prev->region.size.y >> 1);
                std::int64_t cx = static_cast<std::int64_t>(prev->region.pos.x) + (prev->region.size.x >> 1);
                std::int64_t hy = prev->region.size.y >> 1, hx = prev->region.size.x >> 1;
                std::int64_t dy = cy - y, dx = x - cx;
                // Strict on both sides: with hx = 10, dx may run from -9 to 9.
                ok = dy < hy && -dy < hy && dx < hx && -dx < hx;
                if (ok)
                    prev->set_ellipse(orr_coords(static_cast<std::int32_t>(cy), static_cast<std::int32_t>(cx)),
                                      orr_coords(static_cast<std::int32_t>(hy), static_cast<std::int32_t>(hx)),
                                      orr_coords(static_cast<std::int32_t>(dy), static_cast<std::int32_t>(dx)),
                                      prev->is_encoded != 0, prev->coding_priority);
            }
            if (!ok) {
                regions.clear();
                ord_jp2_warning(BAD_ORIENTED);
                return false;
            }
        } else if (!(type & 1) && (type & 7) >= 2 && ((type >> 4) & 3) <= 2) {
            jpx_roi* prev = regions.empty() ? nullptr : &regions.back();
            orr_dims inner(orr_coords(y, x), orr_coords(h, w));
            // The base must still be a plain rectangle, so one region cannot be refined into a
            // quadrilateral twice.
            if (prev == nullptr || prev->is_elliptical || prev->is_quadrilateral() || !prev->region.contains(inner)) {
                regions.clear();
                ord_jp2_warning(BAD_QUAD);
                return false;
            }
            if (!prev->refine_to_quadrilateral(inner, (type >> 6) & 3, (type >> 4) & 3, (type >> 3) & 1,
                                               (type >> 1) & 3)) {
                regions.clear();
                return false;
            }
        }
        // Any other region type is not ours to interpret; the entry is dropped.
    }
    return true;
}

std::vector<std::uint8_t> ord_write_roid_body(const jpx_roi* regions, int count)
{
    // Takes the longest leading run of regions that fits, never splitting a two-entry region: with
    // 254 of 255 entries used, a quadrilateral ends the run even if a simple region follows.
    int taken = 0, entries = 0;
    for (; taken < count; taken++) {
        int need = ord_roid_entry_count(regions[taken]);
        if (entries + need > ORD_ROID_MAX_ENTRIES)
            break;
        entries += need;
    }
    if (taken < count)
        ord_jp2_warning("Cannot write all component regions to a single containing ROI Description (`roid') description "
                        "box.  The JPX file format imposes a limit of 255 individual regions, but note that general "
                        "quadrilaterals and oriented ellipses each consume 2 regions from this limit.");
    std::vector<std::uint8_t> out;
    out.reserve(1 + static_cast<std::size_t>(entries) * ENTRY_BYTES);
    out.push_back(static_cast<std::uint8_t>(entries));
    for (int i = 0; i < taken; i++) {
        const jpx_roi& roi = regions[i];
        const orr_dims& r = roi.region;
        if (roi.is_elliptical) {
            std::int64_t hw = r.size.x >> 1, hh = r.size.y >> 1;
            std::int64_t cx = r.pos.x + hw, cy = r.pos.y + hh;
            put_entry(out, roi, 1, cx, cy, hw, hh);
            if (roi.elliptical_skew != orr_coords()) {
                // Keeps the second centre strictly inside the bounding rectangle, as the reader
                // demands: with hw = 10 a skew of 12 is written as 9. The inner max keeps the
                // upper bound from falling below the lower one, which std::clamp requires.
                std::int64_t sx = std::clamp<std::int64_t>(roi.elliptical_skew.x, 1 - hw, std::max<std::int64_t>(hw - 1, 1 - hw));
                std::int64_t sy = std::clamp<std::int64_t>(roi.elliptical_skew.y, 1 - hh, std::max<std::int64_t>(hh - 1, 1 - hh));
                // Subtracting sy mirrors the reader's dy = cy - y. The 1 by 1 size carries no
                // information.
                put_entry(out, roi, 3, cx + sx, cy - sy, 1, 1);
            }
            continue;
        }
        put_entry(out, roi, 0, r.pos.x, r.pos.y, r.size.x, r.size.y);
        // The bounding rectangle has to come first, since the reader refines the region it has
        // just stored.
        if (roi.is_quadrilateral()) {
            std::int64_t x, y, w, h;
            int type = quadrilateral_entry(roi, x, y, w, h);
            put_entry(out, roi, type, x, y, w, h);
        }
    }
    return out;
}

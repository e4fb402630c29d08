#include "jpeg2000/J2KMainHeaderCheck.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "jpeg2000/Jpeg2000ReaderSource.h"
#include "orr/messaging/orr_error.h"
#include "orr/codestream/orr_codestream.h"
#include "orr/codestream/orr_tile_part_headers.h"
#include "orr/orr_compressed_source.h"
#include "orr/params/orr_attribute_names.h"
#include "orr/params/orr_params.h"
#include "orr/params/orr_tile_param_faults.h"
#include "pipeline/RequestInterruptScope.h"

namespace Norvane {

namespace {

// The largest region-of-interest up-shift the decoder represents.
constexpr int kMaxRoiShift = 37;
// The most quality layers a code-stream may have.
constexpr int kMaxLayers = 16384;
// The most tiles a tile-part can name.
constexpr std::int64_t kMaxTiles = 65535;
// The most precincts a tile-component-resolution may have.
constexpr std::int64_t kMaxPrecincts = std::int64_t(1) << 30;

// Marker segments of a tile-part header that replace main-header values.
enum Segment : unsigned {
    kCod = 1,
    kCoc = 2,
    kQcd = 4,
    kQcc = 8,
    kRgn = 16,
};

// One reason every tile using the main header's value would refuse, for
// the components whose value fails.
struct Fault {
    std::string text;
    // Set when the decoder names the tile: the text goes on with the tile's
    // number and this.
    std::string afterTile;
    // The segments that replace the value: the tile-wide ones for every
    // component, the component ones for theirs.
    unsigned replacedBy = 0;
    std::vector<bool> components;
    int count = 0;

    std::string said(int tile) const { return afterTile.empty() ? text : text + std::to_string(tile) + afterTile; }
};

// What the first tile-part header of a tile replaces: the segments for
// every component, and those of single components (few, in a map).
struct Replaced {
    unsigned tileWide = 0;
    std::map<int, unsigned> components;
};

class Faults {
public:
    explicit Faults(int components) : components_(components) {}

    void add(int component, unsigned replacedBy, const std::string& text, const std::string& afterTile = {})
    {
        for (Fault& f : faults_)
            if (f.text == text && f.afterTile == afterTile && f.replacedBy == replacedBy) {
                mark(f, component);
                return;
            }
        faults_.push_back(
            Fault{text, afterTile, replacedBy, std::vector<bool>(std::size_t(components_), false), 0});
        mark(faults_.back(), component);
    }
    bool empty() const { return faults_.empty(); }
    // The first fault a tile keeps that replaces `replaced` of the main
    // header, or null.
    const Fault* keptBy(const Replaced& replaced) const
    {
        for (const Fault& f : faults_) {
            if ((f.replacedBy & replaced.tileWide) != 0)
                continue;
            int own = 0;
            for (const auto& [component, segments] : replaced.components)
                own += component >= 0 && component < components_ && f.components[std::size_t(component)] &&
                       (segments & f.replacedBy) != 0;
            if (own < f.count)
                return &f;
        }
        return nullptr;
    }

private:
    void mark(Fault& f, int component)
    {
        if (!f.components[std::size_t(component)]) {
            f.components[std::size_t(component)] = true;
            f.count++;
        }
    }

    int components_;
    std::vector<Fault> faults_;
};

// The partition values of a COD or COC that the walk judges.
struct Coding {
    bool valid = false; // parsed, of the standard's decomposition
    int levels = 0;
    std::uint8_t precincts[33] = {}; // exponents per resolution, x low
};

// The main header's values, component by component, that a tile refuses
// when it is decoded with them (the reasons are the decoder's own texts).
void findFaults(orr_params* siz, int components, Faults& faults, std::vector<Coding>& coding)
{
    coding.assign(std::size_t(components), Coding{});
    orr_params* cods = siz != nullptr ? siz->access_cluster("COD") : nullptr;
    orr_params* qcds = siz != nullptr ? siz->access_cluster("QCD") : nullptr;
    orr_params* rgns = siz != nullptr ? siz->access_cluster("RGN") : nullptr;
    int layers = 0;
    if (cods != nullptr && cods->get_int(Clayers, 0, 0, layers) && (layers < 1 || layers > kMaxLayers))
        for (int c = 0; c < components; c++)
            faults.add(c, kCod, ORR_FAULT_LAYERS_LEAD + std::to_string(layers) + ORR_FAULT_LAYERS_MID,
                       ORR_FAULT_LAYERS_TAIL);
    for (int c = 0; c < components; c++) {
        orr_params* cod = cods != nullptr ? cods->access_instance(-1, c, 0, true) : nullptr;
        int levels = 0, kernels = 0, atk = 0, blkY = 0, blkX = 0, modes = 0;
        bool reversible = false, usePrecincts = false;
        if (cod == nullptr || !cod->get_int(Clevels, 0, 0, levels) || !cod->get_bool(Creversible, 0, 0, reversible) ||
            !cod->get_int(Ckernels, 0, 0, kernels) || !cod->get_bool(Cuse_precincts, 0, 0, usePrecincts) ||
            !cod->get_int(Cblk, 0, 0, blkY) || !cod->get_int(Cblk, 0, 1, blkX) ||
            !cod->get_int(Cmodes, 0, 0, modes) || !cod->get_int(Catk, 0, 0, atk)) {
            faults.add(c, kCod | kCoc,
                       ORR_FAULT_NO_CODING_ATTRIBUTES);
            continue;
        }
        // Above resolution 0 each subband of the standard's decomposition
        // halves its resolution's precinct both ways, so a precinct of one
        // sample there leaves no code-block. Other decomposition structures
        // (which split a level one way only) are left to the decoder.
        bool dyadic = true;
        for (int d = 0; d < levels && dyadic; d++) {
            int word = 3;
            dyadic = !cod->get_int(Cdecomp, d, 0, word) || word == 3;
        }
        if (dyadic && levels >= 0 && levels <= 32) {
            Coding& own = coding[std::size_t(c)];
            own.valid = true;
            own.levels = levels;
            for (int r = 0; r <= levels; r++) {
                int py = 1 << 15, px = 1 << 15;
                if (usePrecincts && (!cod->get_int(Cprecincts, levels - r, 0, py) ||
                                     !cod->get_int(Cprecincts, levels - r, 1, px) || py < 1 || px < 1))
                    own.valid = false;
                const auto exponent = [](int size) { return std::min(std::countr_zero(unsigned(size)), 15); };
                own.precincts[r] = std::uint8_t(exponent(py) << 4 | exponent(px));
            }
        }
        for (int r = 1; usePrecincts && dyadic && r <= levels; r++) {
            int py = 0, px = 0;
            if (cod->get_int(Cprecincts, levels - r, 0, py) && cod->get_int(Cprecincts, levels - r, 1, px) &&
                (py == 1 || px == 1)) {
                faults.add(c, kCod | kCoc,
                           ORR_FAULT_PRECINCTS_TOO_SMALL);
                break;
            }
        }
        orr_params* qcd = qcds != nullptr ? qcds->access_instance(-1, c, 0, true) : nullptr;
        int range = 0;
        bool derived = false;
        float step = 0.0f;
        // One value per subband (three per level and the lowest band) of
        // the standard's decomposition, or the first alone when derived;
        // other structures have other counts, left to the decoder.
        const int last = dyadic && levels >= 0 ? 3 * levels : 0;
        // Quantisation is judged with the coding values it goes with: a tile
        // that changes either is judged when it is decoded.
        const char* quantisation = nullptr;
        if (reversible) {
            if (qcd == nullptr || !qcd->get_int(Qabs_ranges, last, 0, range, true, false))
                quantisation = ORR_FAULT_FEW_RANGING_EXPONENTS;
        } else if (qcd == nullptr || !qcd->get_bool(Qderived, 0, 0, derived) ||
                   (derived && !qcd->get_float(Qabs_steps, 0, 0, step))) {
            quantisation = ORR_FAULT_NO_IRREVERSIBLE_QUANTISATION;
        } else if (!derived && !qcd->get_float(Qabs_steps, last, 0, step, true, false)) {
            quantisation = ORR_FAULT_FEW_STEP_SIZES;
        }
        if (quantisation != nullptr)
            faults.add(c, kCod | kCoc | kQcd | kQcc, quantisation);
        orr_params* rgn = rgns != nullptr ? rgns->access_instance(-1, c, 0, true) : nullptr;
        int shift = 0;
        if (rgn != nullptr && rgn->get_int(Rshift, 0, 0, shift) && (shift < 0 || shift > kMaxRoiShift))
            faults.add(c, kRgn,
                       ORR_FAULT_ROI_SHIFT_LEAD + std::to_string(shift) + ORR_FAULT_ROI_SHIFT_TAIL);
    }
}

unsigned be(const std::uint8_t* b, int bytes)
{
    unsigned v = 0;
    for (int i = 0; i < bytes; i++)
        v = v << 8 | b[i];
    return v;
}

// The tile grid and the components' sub-sampling, from SIZ.
struct Grid {
    std::int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;    // image area on the canvas
    std::int64_t tx0 = 0, ty0 = 0, tw = 0, th = 0;  // tile grid
    std::int64_t across = 0, tiles = 0;
    std::vector<std::pair<int, int>> sampling;      // (x, y) per component

    bool read(orr_params* siz, int components)
    {
        int v[8] = {};
        if (siz == nullptr || !siz->get_int(Ssize, 0, 0, v[0]) || !siz->get_int(Ssize, 0, 1, v[1]) ||
            !siz->get_int(Sorigin, 0, 0, v[2]) || !siz->get_int(Sorigin, 0, 1, v[3]) ||
            !siz->get_int(Stiles, 0, 0, v[4]) || !siz->get_int(Stiles, 0, 1, v[5]) ||
            !siz->get_int(Stile_origin, 0, 0, v[6]) || !siz->get_int(Stile_origin, 0, 1, v[7]))
            return false;
        y1 = v[0], x1 = v[1], y0 = v[2], x0 = v[3], th = v[4], tw = v[5], ty0 = v[6], tx0 = v[7];
        if (tw < 1 || th < 1 || x1 <= x0 || y1 <= y0 || tx0 > x0 || ty0 > y0)
            return false;
        across = (x1 - tx0 + tw - 1) / tw;
        tiles = across * ((y1 - ty0 + th - 1) / th);
        for (int c = 0; c < components; c++) {
            int sy = 1, sx = 1;
            if (!siz->get_int(Ssampling, c, 0, sy) || !siz->get_int(Ssampling, c, 1, sx) || sy < 1 || sx < 1)
                return false;
            sampling.emplace_back(sx, sy);
        }
        return true;
    }
};

std::int64_t ceilDiv(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }

// A rectangle of samples, ends excluded.
struct Rect {
    std::int64_t x0, y0, x1, y1;

    // Whether no partition of it can have more precincts than the decoder
    // takes: a partition never has more cells than samples, and one more
    // per side.
    bool small() const { return (x1 - x0 + 1) * (y1 - y0 + 1) <= kMaxPrecincts; }
};

Rect tileRect(const Grid& grid, std::int64_t tile)
{
    const std::int64_t tx = tile % grid.across, ty = tile / grid.across;
    return Rect{std::max(grid.tx0 + tx * grid.tw, grid.x0), std::max(grid.ty0 + ty * grid.th, grid.y0),
                std::min(grid.tx0 + (tx + 1) * grid.tw, grid.x1), std::min(grid.ty0 + (ty + 1) * grid.th, grid.y1)};
}

// Whether a resolution of component `c` of the tile `area`, partitioned as
// `coding` says, has more precincts than the decoder takes.
bool tooManyPrecincts(const Grid& grid, const Rect& area, int c, const Coding& coding)
{
    const auto [sx, sy] = grid.sampling[std::size_t(c)];
    const Rect comp{ceilDiv(area.x0, sx), ceilDiv(area.y0, sy), ceilDiv(area.x1, sx), ceilDiv(area.y1, sy)};
    if (comp.small())
        return false;
    for (int r = 0; r <= coding.levels; r++) {
        const std::int64_t d = std::int64_t(1) << (coding.levels - r);
        const Rect res{ceilDiv(comp.x0, d), ceilDiv(comp.y0, d), ceilDiv(comp.x1, d), ceilDiv(comp.y1, d)};
        if (res.x1 <= res.x0 || res.y1 <= res.y0)
            continue;
        const std::int64_t px = std::int64_t(1) << (coding.precincts[r] & 15);
        const std::int64_t py = std::int64_t(1) << (coding.precincts[r] >> 4);
        if ((ceilDiv(res.x1, px) - res.x0 / px) * (ceilDiv(res.y1, py) - res.y0 / py) > kMaxPrecincts)
            return true;
    }
    return false;
}

// What the walk of the tile-parts found.
struct Verdict {
    bool soundTile = false;
    std::vector<bool> judged; // per tile
    std::int64_t judgedCount = 0;
    std::string first;        // the first faulty tile's refusal
};

class TilePartWalk {
public:
    TilePartWalk(orr_compressed_source& src, std::int64_t firstTilePart, const Grid& grid, int components,
                 const Faults& faults, const std::vector<Coding>& mainCoding, Verdict& verdict)
        : headers_(&src, firstTilePart, [this] { return (status_ = RequestInterruptScope::check()) == NV_SUCCESS; }),
          grid_(grid), components_(components), componentBytes_(components < 257 ? 1 : 2), faults_(faults),
          mainCoding_(mainCoding), verdict_(verdict)
    {
        // The segments a tile is judged by; the others are passed over.
        headers_.set_wanted({0xFF52, 0xFF53, 0xFF5C, 0xFF5D, 0xFF5E});
    }

    // Judges the first tile-part of every tile (a tile's later tile-parts
    // cannot change its coding values) until a sound tile is met, the
    // tile-parts end or cannot be followed (a damaged stream is told by its
    // decode). The main header is not read again: the tile-parts start where
    // the code-stream's reading of it ended. The request's status when it
    // stopped the walk.
    NVStatus run()
    {
        while (!verdict_.soundTile && headers_.next_tile_part()) {
            const std::int64_t tile = headers_.get_tile();
            // A tile-part of a tile the grid lacks is passed over when read:
            // it judges no tile.
            if (headers_.get_tpart() == 0 && tile < grid_.tiles)
                if (const NVStatus status = judge(tile))
                    return status;
            if (const NVStatus status = stopped())
                return status;
        }
        return status_;
    }

private:
    NVStatus stopped() { return (++steps_ & 255) == 0 ? RequestInterruptScope::check() : NV_SUCCESS; }

    // Reads a COD or COC body from `bytes` (Scod or Scoc first, then for COD
    // the progression, layers and transform fields): whether its code-block
    // style is one the decoder knows.
    static bool codingOf(const std::uint8_t* bytes, int n, bool cod, Coding& coding, int& layers)
    {
        const int head = cod ? 5 : 1;
        if (n < head + 5)
            return true;
        const unsigned style = bytes[0];
        if (cod)
            layers = int(be(bytes + 2, 2));
        const std::uint8_t* sp = bytes + head;
        if (sp[3] >= 64)
            return false;
        if ((sp[0] & 0x80) != 0 || sp[0] > 32)
            return true;
        coding.levels = sp[0];
        if ((style & 1) != 0) {
            if (n < head + 5 + coding.levels + 1)
                return true;
            std::memcpy(coding.precincts, sp + 5, std::size_t(coding.levels) + 1);
        } else {
            std::memset(coding.precincts, 0xFF, sizeof coding.precincts);
        }
        coding.valid = true;
        return true;
    }

    // Judges one tile from the segments of its first tile-part header, the
    // current one of the walk.
    NVStatus judge(std::int64_t tile)
    {
        Replaced replaced;
        // The tile's first fault; its text is made only for the first
        // faulty tile, the one a refusal names.
        bool faulty = false;
        std::string fault;
        const auto say = [&](const auto& text) {
            if (!faulty && verdict_.first.empty())
                fault = text();
            faulty = true;
        };
        Coding tileCoding;
        std::map<int, Coding> componentCoding;
        while (headers_.next_segment()) {
            const unsigned marker = headers_.get_code();
            const std::uint8_t* s = headers_.get_bytes();
            const int body = headers_.get_length();
            int component = -1;
            if (marker == 0xFF53 || marker == 0xFF5D || marker == 0xFF5E) {
                if (body < componentBytes_)
                    return NV_SUCCESS;
                component = int(be(s, componentBytes_));
            }
            const std::uint8_t* rest = s + (component >= 0 ? componentBytes_ : 0);
            const int restBytes = body - (component >= 0 ? componentBytes_ : 0);
            switch (marker) {
            case 0xFF52: {
                replaced.tileWide |= kCod;
                int layers = 1;
                if (!codingOf(rest, restBytes, true, tileCoding, layers))
                    say([] { return std::string(ORR_FAULT_CODE_BLOCK_STYLE); });
                else if (restBytes >= 4 && (layers < 1 || layers > kMaxLayers))
                    say([&] {
                        return ORR_FAULT_LAYERS_LEAD + std::to_string(layers) + ORR_FAULT_LAYERS_MID +
                               std::to_string(tile) + ORR_FAULT_LAYERS_TAIL;
                    });
                break;
            }
            case 0xFF53: {
                replaced.components[component] |= kCoc;
                int layers = 0;
                if (!codingOf(rest, restBytes, false, componentCoding[component], layers))
                    say([] { return std::string(ORR_FAULT_CODE_BLOCK_STYLE); });
                break;
            }
            case 0xFF5C: replaced.tileWide |= kQcd; break;
            case 0xFF5D: replaced.components[component] |= kQcc; break;
            case 0xFF5E:
                replaced.components[component] |= kRgn;
                // Only the standard's style (0) carries an up-shift.
                if (restBytes >= 2 && rest[0] == 0 && rest[1] > kMaxRoiShift)
                    say([&] { return ORR_FAULT_ROI_SHIFT_LEAD + std::to_string(rest[1]) + ORR_FAULT_ROI_SHIFT_TAIL; });
                break;
            default: break;
            }
            if (const NVStatus status = stopped())
                return status;
        }
        // A header that cannot be followed judges nothing.
        if (!headers_.header_ended())
            return NV_SUCCESS;
        if (!faulty)
            if (const Fault* kept = faults_.keptBy(replaced))
                say([&] { return kept->said(int(tile)); });
        // The tile's partitions: a component's COC, else the tile's COD,
        // else the main header's (only a tile of more than 2^30 samples can
        // hold too many).
        const Rect area = !grid_.sampling.empty() ? tileRect(grid_, tile) : Rect{0, 0, 0, 0};
        for (int c = 0; !faulty && !area.small() && c < components_; c++) {
            const auto own = componentCoding.find(c);
            const Coding& coding = own != componentCoding.end()          ? own->second
                                   : (replaced.tileWide & kCod) != 0 ? tileCoding
                                                                     : mainCoding_[std::size_t(c)];
            if (coding.valid && tooManyPrecincts(grid_, area, c, coding))
                say([] { return std::string(ORR_FAULT_TOO_MANY_PRECINCTS); });
            if (const NVStatus status = stopped())
                return status;
        }
        if (!verdict_.judged[std::size_t(tile)]) {
            verdict_.judged[std::size_t(tile)] = true;
            verdict_.judgedCount++;
        }
        if (!faulty)
            verdict_.soundTile = true;
        else if (verdict_.first.empty())
            verdict_.first = fault;
        return NV_SUCCESS;
    }

    orr_tile_part_headers headers_;
    NVStatus status_ = NV_SUCCESS; // the request's, when it stopped a scan
    const Grid& grid_;
    int components_;
    int componentBytes_;
    const Faults& faults_;
    const std::vector<Coding>& mainCoding_;
    Verdict& verdict_;
    std::uint32_t steps_ = 0;
};

[[noreturn]] void refuse(const std::string& text)
{
    {
        orr_error e("Orrery Core Error:\n");
        e << text.c_str();
    }
    std::abort(); // the error's end throws; never reached
}

} // namespace

NVStatus checkMainHeader(const orr_codestream& codestream, int components, Jpeg2000ReaderSource& source, int index)
{
    orr_params* siz = codestream.access_siz();
    if (components < 1)
        return NV_SUCCESS;
    Faults faults(components);
    std::vector<Coding> mainCoding;
    findFaults(siz, components, faults, mainCoding);
    Grid grid;
    // A grid this check cannot follow: every tile index a tile-part can
    // carry is taken as a tile, and partitions are left to the decode.
    if (!grid.read(siz, components) || grid.tiles < 1 || grid.tiles > kMaxTiles) {
        grid.tiles = kMaxTiles + 1;
        grid.sampling.clear();
    }
    Verdict verdict;
    verdict.judged.assign(std::size_t(grid.tiles), false);
    NVStatus stopped = NV_SUCCESS;
    const NVStatus walked = source.walkCodestream(index, [&](orr_compressed_source& src) {
        stopped = TilePartWalk(src, codestream.get_first_tile_part_pos(), grid, components, faults, mainCoding,
                               verdict)
                      .run();
        return NV_SUCCESS;
    });
    if (stopped != NV_SUCCESS)
        return stopped;
    // A stream whose tile-parts cannot be looked at is judged tile by tile
    // when it is decoded.
    if (walked != NV_SUCCESS || verdict.soundTile)
        return NV_SUCCESS;
    // A tile whose first tile-part was not met is decoded with the main
    // header's values.
    if (verdict.judgedCount < grid.tiles) {
        if (faults.empty())
            return NV_SUCCESS;
        if (verdict.first.empty()) {
            std::int64_t tile = 0;
            while (verdict.judged[std::size_t(tile)])
                tile++;
            verdict.first = faults.keptBy(Replaced{})->said(int(tile));
        }
    }
    refuse(verdict.first);
}

} // namespace Norvane

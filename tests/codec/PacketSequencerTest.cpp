/*
 * Builds small JPEG 2000 headers by hand, opens each as a one-tile code-stream and checks the
 * order in which the packet sequencer hands out precinct slots. A TileSpec feeds two paths:
 * makeStream turns it into bytes that OpenTile parses and walks, and referenceOrder computes the
 * expected packets from it by sorting. The streams carry no packet data; OpenTile plays the reader
 * by placing empty precinct states in the slots and advancing their counts, which moves the
 * sequencer on. Its sequence method must run before resume, since it creates the sequencer and
 * sets the tile's packet totals.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "CodecFixtures.h"
#include "CodestreamTestSupport.h"
#include "orr/codestream/ord_codestream_state.h"
#include "orr/codestream/packets/ord_packet_sequencer.h"
#include "orr/codestream/packets/ord_precinct_state.h"
#include "orr/codestream/tiles/ord_tile_state.h"
#include "orr/codestream/tiles/ord_tile_structure.h"
#include "orr/codestream/orr_codestream.h"
#include "orr/params/orr_params.h"

using codec_test::errorText;
using namespace codestream_test;

namespace {

// These values go unchanged into the progression byte of COD and POC, and the random test draws
// orders as plain numbers from 0 to 4, so they cannot be renumbered.
constexpr int LRCP = 0, RLCP = 1, RPCL = 2, PCRL = 3, CPRL = 4;

struct CompSpec {
    int sub_y = 1, sub_x = 1;
    int levels = 2;
    // A list that is given needs levels + 1 pairs: makeStream copies it whole and referenceOrder
    // indexes it by resolution, neither checking its length.
    std::vector<std::pair<int, int>> precincts; // (PPy, PPx) per resolution, from 0; empty: maximal
};

// Minimums are inclusive, limits exclusive. There is no layer minimum: each precinct goes on from
// the first layer that earlier records left.
struct PocRecord {
    int res_min, comp_min, layer_lim, res_lim, comp_lim, order;
};

// One tile covering the whole image, whose structure and progression come
// from a hand-made main header: COD, a COC per component, QCD and POC.
struct TileSpec {
    int size_y = 64, size_x = 64, origin_y = 0, origin_x = 0;
    int layers = 2;
    int order = LRCP;
    // Must not be empty, because makeStream takes the COD level count from comps[0].
    std::vector<CompSpec> comps = { CompSpec() };
    std::vector<PocRecord> poc;
};

// High byte first, as the code-stream stores integers: 300 becomes 1, 44. Bits above the low 16
// are dropped.
void put16(Bytes& b, int v)
{
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}

Bytes makeStream(const TileSpec& t)
{
    SizSpec s;
    s.size_y = static_cast<std::uint32_t>(t.origin_y + t.size_y);
    s.size_x = static_cast<std::uint32_t>(t.origin_x + t.size_x);
    s.origin_y = static_cast<std::uint32_t>(t.origin_y);
    s.origin_x = static_cast<std::uint32_t>(t.origin_x);
    // The tile size is the far corner, not the image size, so that an offset image still fits one
    // tile: origin 40 and size 90 give 130.
    s.tiles_y = s.size_y;
    s.tiles_x = s.size_x;
    s.components.clear();
    // The single QCD serves all components, so it is made for the one with the most levels.
    int max_levels = 0;
    for (const CompSpec& c : t.comps) {
        SizComponent sc;
        sc.sub_y = c.sub_y;
        sc.sub_x = c.sub_x;
        s.components.push_back(sc);
        max_levels = std::max(max_levels, c.levels);
    }
    Bytes out = mainHeaderStart(s);
    Bytes cod = { 0, static_cast<std::uint8_t>(t.order) };
    put16(cod, t.layers);
    cod.insert(cod.end(), { 0, static_cast<std::uint8_t>(t.comps[0].levels), 4, 4, 0, 1 });
    appendSegment(out, 0xFF52, cod);
    // COD has room for one level count and no precinct sizes here, so each component, the first
    // included, states its own in a COC that overrides it.
    for (size_t c = 0; c < t.comps.size(); c++) {
        const CompSpec& cs = t.comps[c];
        Bytes coc = { static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(cs.precincts.empty() ? 0 : 1),
            static_cast<std::uint8_t>(cs.levels), 4, 4, 0, 1 };
        // One byte per resolution, lowest first, with PPy in the high four bits: the pair (3, 2)
        // becomes 0x32.
        for (auto [py, px] : cs.precincts)
            coc.push_back(static_cast<std::uint8_t>((py << 4) | px));
        appendSegment(out, 0xFF53, coc);
    }
    appendSegment(out, 0xFF5C, qcdBody(max_levels));
    if (!t.poc.empty()) {
        Bytes poc;
        // Each record takes seven bytes: the layer limit is 16 bits wide, the component fields one
        // byte, as fits a small component count.
        for (const PocRecord& r : t.poc) {
            poc.push_back(static_cast<std::uint8_t>(r.res_min));
            poc.push_back(static_cast<std::uint8_t>(r.comp_min));
            put16(poc, r.layer_lim);
            poc.push_back(static_cast<std::uint8_t>(r.res_lim));
            poc.push_back(static_cast<std::uint8_t>(r.comp_lim));
            poc.push_back(static_cast<std::uint8_t>(r.order));
        }
        appendSegment(out, 0xFF5F, poc);
    }
    // Tile 0, tile-part 0 of 1. The length 14 covers the 12 bytes of the SOT segment and the 2 of
    // the SOD marker, so the tile-part has an empty body.
    Bytes sot = { 0, 0, 0, 0, 0, 14, 0, 1 };
    appendSegment(out, 0xFF90, sot);
    out.insert(out.end(), { 0xFF, 0x93, 0xFF, 0xD9 });
    return out;
}

using Packet = std::tuple<int, int, int, int, int>; // layer, resolution, component, py, px

// The source is declared before cs, which is given its address, and is therefore destroyed after
// it.
struct OpenTile {
    VectorSource source;
    orr_codestream cs;
    ord_tile_state* tile = nullptr;
    explicit OpenTile(const TileSpec& t, const std::vector<Bytes>& tpart_pocs = {}) : source(makeStream(t))
    {
        cs.create(&source);
        // POC segments of the tile's tile-part headers, in turn.
        orr_params* siz = cs.get_state()->siz;
        // The index in the list serves as the tile-part number. The segments are dispatched and
        // finalized before open_tile, so the tile is opened with them in place.
        for (size_t i = 0; i < tpart_pocs.size(); i++)
            siz->dispatch_marker_segment(
                0xFF5F, static_cast<int>(tpart_pocs[i].size()), tpart_pocs[i].data(), 0, static_cast<int>(i));
        if (!tpart_pocs.empty())
            siz->finalize_all(0, true);
        cs.open_tile(orr_coords(0, 0));
        tile = cs.get_state()->tile_ref_at(orr_coords(0, 0))->tile;
    }
    // The code-stream is destroyed in the body, before the members go, so the precinct states that
    // the tile's slots point to are still alive.
    ~OpenTile() { cs.destroy(); }

    // Runs the sequencer as the tile's packet reading would: every packet
    // offered is read (the precinct's count moves on) and a precinct whose
    // layers are all read is complete.
    std::vector<Packet> sequence()
    {
        seq = std::make_unique<ord_packet_sequencer>(tile);
        std::int64_t total = 0;
        for (ord_tile_component_state& tc : tile->comps)
            for (int r = 0; r <= tc.dwt_levels; r++)
                total += tc.resolutions[static_cast<size_t>(r)].num_precincts;
        // A packet is one layer of one precinct: with the default 3 resolutions of one precinct
        // each and 2 layers this gives 6. It overwrites any value set before, so a test that wants
        // another total must drive a sequencer itself.
        tile->packets_to_complete = total * tile->num_layers;
        tile->completed_packets = 0;
        std::vector<Packet> out;
        if (!seq->init())
            return out;
        return resume();
    }
    // Continues the sequence where it stopped.
    std::vector<Packet> resume()
    {
        // Holds just the packets offered during this call, so a caller can compare each stretch of
        // the sequence on its own.
        std::vector<Packet> out;
        ord_resolution_state* res = nullptr;
        orr_coords idx;
        // A null slot means either the end or a stop until a later tile-part header is read;
        // calling again later is allowed.
        while (std::uint64_t* slot = seq->next_in_sequence(res, idx)) {
            // A zero slot has no precinct yet. The state made here stays owned by the precincts
            // vector; the slot merely holds its address as an integer.
            if (*slot == 0) {
                precincts.push_back(std::make_unique<ord_precinct_state>());
                *slot = reinterpret_cast<std::uint64_t>(precincts.back().get());
            }
            ord_precinct_state* p = ord_precinct_state::of_slot(*slot);
            // The count before the increment is the layer of this packet: 0 on the first visit to
            // a precinct, 1 on the second.
            out.emplace_back(p->num_packets_sequenced, res->res_level, res->tile_comp->cnum, idx.y, idx.x);
            if (++p->num_packets_sequenced == tile->num_layers)
                p->flags |= ord_precinct_state::COMPLETE;
            tile->completed_packets++;
            // Stops a sequencer that never ends: with 6 packets expected the loop breaks at 8, and
            // the surplus makes the comparison fail instead of hanging the test.
            if (out.size() > static_cast<size_t>(tile->packets_to_complete) + 1)
                break;
        }
        return out;
    }
    std::vector<std::unique_ptr<ord_precinct_state>> precincts;
    std::unique_ptr<ord_packet_sequencer> seq;
};

// The packet order of ISO/IEC 15444-1 B.12, worked out independently of the
// sequencer's walks: every packet gets the key of its progression (canvas
// positions of precinct corners for the position-dominant orders, a corner
// before the tile's start counting as the start) and each progression's
// packets are emitted in key order, a precinct's layers in turn.
std::vector<Packet> referenceOrder(const TileSpec& t)
{
    // Rounds up for a non-negative a and positive b: 7 over 2 gives (7 + 1) / 2 = 4.
    auto ceil_div = [](std::int64_t a, std::int64_t b) { return (a + b - 1) / b; };
    const int C = static_cast<int>(t.comps.size());
    int max_levels = 0;
    for (const CompSpec& c : t.comps)
        max_levels = std::max(max_levels, c.levels);
    std::vector<PocRecord> records = t.poc;
    // Without POC records the whole tile is one record in the COD order.
    if (records.empty())
        records.push_back({ 0, 0, t.layers, max_levels + 1, C, t.order });
    const std::int64_t ty0 = t.origin_y, tx0 = t.origin_x;
    const std::int64_t ty1 = ty0 + t.size_y, tx1 = tx0 + t.size_x;
    // Per component and resolution: packets emitted per precinct.
    struct Counts {
        // seen holds, per precinct, how many layers have been emitted, which is also the next
        // layer due. It lives across records, so later ones skip what earlier ones sent.
        int nx = 0;
        std::vector<int> seen;
    };
    std::vector<std::vector<Counts>> count(static_cast<size_t>(C));
    std::vector<Packet> out;
    for (const PocRecord& rec : records) {
        // Limits may lie beyond the tile, as 33 resolutions do, and are cut to what exists.
        int le = std::min(rec.layer_lim, t.layers), re = std::min(rec.res_lim, max_levels + 1),
            ce = std::min(rec.comp_lim, C);
        std::vector<std::pair<std::array<std::int64_t, 6>, Packet>> keyed;
        for (int c = rec.comp_min; c < ce; c++) {
            const CompSpec& cs = t.comps[static_cast<size_t>(c)];
            // Resizing to the same size keeps the contents, so counts from an earlier record
            // survive here and at cnt.seen below.
            count[static_cast<size_t>(c)].resize(static_cast<size_t>(cs.levels + 1));
            // Components with fewer levels than the largest simply have no packets at the higher
            // resolutions.
            for (int r = rec.res_min; r < re && r <= cs.levels; r++) {
                int d = cs.levels - r;
                int ppy = cs.precincts.empty() ? 15 : cs.precincts[static_cast<size_t>(r)].first;
                int ppx = cs.precincts.empty() ? 15 : cs.precincts[static_cast<size_t>(r)].second;
                // Tile bounds are divided by the sub-sampling first and by the resolution's power
                // of two next, rounding up each time: 5 with sub-sampling 2 and d = 1 gives 3,
                // then 2.
                std::int64_t try0 = ceil_div(ceil_div(ty0, cs.sub_y), std::int64_t(1) << d);
                std::int64_t try1 = ceil_div(ceil_div(ty1, cs.sub_y), std::int64_t(1) << d);
                std::int64_t trx0 = ceil_div(ceil_div(tx0, cs.sub_x), std::int64_t(1) << d);
                std::int64_t trx1 = ceil_div(ceil_div(tx1, cs.sub_x), std::int64_t(1) << d);
                // Precincts lie on a grid anchored at 0, so the first index rounds down and the
                // end rounds up: rows 5 to 17 with ppy = 3 touch precincts 0 to 2, ny = 3. An
                // empty resolution has none.
                std::int64_t py0 = try0 >> ppy, px0 = trx0 >> ppx;
                std::int64_t ny = (try1 > try0) ? ceil_div(try1, std::int64_t(1) << ppy) - py0 : 0;
                std::int64_t nx = (trx1 > trx0) ? ceil_div(trx1, std::int64_t(1) << ppx) - px0 : 0;
                auto& cnt = count[static_cast<size_t>(c)][static_cast<size_t>(r)];
                cnt.nx = static_cast<int>(nx);
                cnt.seen.resize(static_cast<size_t>(ny * nx));
                for (int py = 0; py < ny; py++)
                    for (int px = 0; px < nx; px++) {
                        // Scales the precinct's corner back to the canvas: index 1 with ppy = 3, d
                        // = 1 and sub-sampling 2 lands at (1 << 4) * 2 = 32. Only a first row or
                        // column can start before the tile and be raised to its edge.
                        std::int64_t vy = std::max(((py0 + py) << (ppy + d)) * cs.sub_y, ty0);
                        std::int64_t vx = std::max(((px0 + px) << (ppx + d)) * cs.sub_x, tx0);
                        std::int64_t p = py * nx + px;
                        for (int l = 0; l < le; l++) {
                            std::array<std::int64_t, 6> k {};
                            // Unused places stay 0. The position orders need no precinct index,
                            // since corners within one resolution remain distinct after the clamp;
                            // the layer comes last, which keeps a precinct's layers together.
                            switch (rec.order) {
                            case LRCP: k = { l, r, c, p, 0, 0 }; break;
                            case RLCP: k = { r, l, c, p, 0, 0 }; break;
                            case RPCL: k = { r, vy, vx, c, l, 0 }; break;
                            case PCRL: k = { vy, vx, c, r, l, 0 }; break;
                            case CPRL: k = { c, vy, vx, r, l, 0 }; break;
                            default: continue;
                            }
                            keyed.push_back({ k, Packet(l, r, c, py, px) });
                        }
                    }
            }
        }
        std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [k, pk] : keyed) {
            auto [l, r, c, py, px] = pk;
            auto& cnt = count[static_cast<size_t>(c)][static_cast<size_t>(r)];
            int& seen = cnt.seen[static_cast<size_t>(py * cnt.nx + px)];
            // Within a record a precinct's layers arrive in rising order, so this passes exactly
            // the next one due. If an earlier record sent layer 0, seen is 1: layer 0 is skipped
            // and layer 1 emitted.
            if (seen == l) {
                out.push_back(pk);
                seen++;
            }
        }
    }
    return out;
}

std::string describe(const std::vector<Packet>& v, size_t from)
{
    std::string s;
    for (size_t i = from; i < v.size() && i < from + 6; i++) {
        auto [l, r, c, py, px] = v[i];
        s += "(L" + std::to_string(l) + " R" + std::to_string(r) + " C" + std::to_string(c) + " " + std::to_string(py)
            + "," + std::to_string(px) + ") ";
    }
    return s;
}

// Finds the first mismatch and passes only when both lists end there, so a sequence that is merely
// a prefix of the other fails too.
void expectSameOrder(const std::vector<Packet>& got, const std::vector<Packet>& want, const std::string& what)
{
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i])
        i++;
    EXPECT_TRUE(i == got.size() && i == want.size())
        << what << ": differs at packet " << i << " of " << want.size() << " (got " << got.size()
        << ")\n  got:  " << describe(got, i) << "\n  want: " << describe(want, i);
}

} // namespace

TEST(CodecPacketSequencer, ExampleOrders)
{
    // LRCP, 2 layers, one component, 2 resolutions with one precinct each:
    // the same slot comes back until its count has moved on.
    TileSpec lrcp;
    lrcp.comps[0].levels = 1;
    {
        OpenTile t(lrcp);
        EXPECT_EQ(t.sequence(), (std::vector<Packet> { { 0, 0, 0, 0, 0 }, { 0, 1, 0, 0, 0 }, { 1, 0, 0, 0, 0 },
                                    { 1, 1, 0, 0, 0 } }));
    }
    // POC {0,0,1,1,3,RLCP} then {0,0,2,33,3,LRCP}: layer 0 of resolution 0
    // of the three components first, then everything else, skipping those.
    TileSpec poc;
    poc.comps = { CompSpec(), CompSpec(), CompSpec() };
    for (CompSpec& c : poc.comps)
        c.levels = 1;
    poc.poc = { { 0, 0, 1, 1, 3, RLCP }, { 0, 0, 2, 33, 3, LRCP } };
    OpenTile t(poc);
    std::vector<Packet> got = t.sequence();
    std::vector<Packet> want = { { 0, 0, 0, 0, 0 }, { 0, 0, 1, 0, 0 }, { 0, 0, 2, 0, 0 }, { 0, 1, 0, 0, 0 },
        { 0, 1, 1, 0, 0 }, { 0, 1, 2, 0, 0 } };
    // Layer 1 is untouched by the first record, so it comes whole: 6 packets, 12 in total.
    for (int r = 0; r < 2; r++)
        for (int c = 0; c < 3; c++)
            want.emplace_back(1, r, c, 0, 0);
    EXPECT_EQ(got, want);
    // Also checks referenceOrder itself against the list written by hand.
    expectSameOrder(got, referenceOrder(poc), "POC example");
}

TEST(CodecPacketSequencer, PositionOrdersNeedPowerOf2SubSampling)
{
    for (int order : { RPCL, PCRL, CPRL }) {
        TileSpec t;
        t.order = order;
        t.comps = { CompSpec(), CompSpec() };
        // A factor of 3 cannot be expressed as a shift, which RPCL and PCRL, interleaving
        // components by position, must refuse.
        t.comps[1].sub_y = t.comps[1].sub_x = 3;
        OpenTile ot(t);
        std::vector<Packet> got;
        std::string err = errorText([&] { got = ot.sequence(); });
        if (order == CPRL) {
            // Each component is walked on its own grid.
            EXPECT_EQ(err, "<no error>");
            expectSameOrder(got, referenceOrder(t), "CPRL with sub-sampling 3");
        } else
            EXPECT_NE(err.find("This is illegal when the component sub-sampling factors are not exact powers of 2!"),
                std::string::npos)
                << err;
    }
}

// Random tiles (position, size, components with their own sub-sampling,
// levels and precinct sizes, layers, orders and POC records) against the
// reference order.
TEST(CodecPacketSequencer, MatchesTheStandardsOrderOnRandomTiles)
{
    // The fixed seed repeats the same trials on each run, so a reported trial number can be
    // reproduced.
    std::mt19937 rng(108);
    // Both ends are included: pick(0, 4) can return 4.
    auto pick = [&](int lo, int hi) { return lo + static_cast<int>(rng() % static_cast<unsigned>(hi - lo + 1)); };
    for (int trial = 0; trial < 300; trial++) {
        TileSpec t;
        t.origin_y = pick(0, 40);
        t.origin_x = pick(0, 40);
        t.size_y = pick(1, 90);
        t.size_x = pick(1, 90);
        t.layers = pick(1, 3);
        t.order = pick(0, 4);
        t.comps.resize(static_cast<size_t>(pick(1, 3)));
        for (CompSpec& c : t.comps) {
            c.sub_y = 1 << pick(0, 2);
            c.sub_x = 1 << pick(0, 2);
            c.levels = pick(0, 3);
            // About a quarter of the components keep maximal precincts. The others draw exponents
            // of 1 to 4, small enough to split a tile into many precincts; 0 is left out because
            // the standard allows it at the lowest resolution only.
            if (rng() % 4 != 0)
                for (int r = 0; r <= c.levels; r++)
                    c.precincts.emplace_back(pick(1, 4), pick(1, 4));
        }
        if (rng() % 3 == 0) {
            int n = pick(1, 3);
            for (int i = 0; i < n; i++) {
                // Limits are drawn above their minimums, but a minimum may still exceed what the
                // tile has, such as component 2 of 1, giving a record that selects nothing.
                int rs = pick(0, 2), cs = pick(0, 2);
                t.poc.push_back({ rs, cs, pick(1, 4), pick(rs + 1, 5), pick(cs + 1, 4), pick(0, 4) });
            }
            // A last record that covers whatever is left.
            t.poc.push_back({ 0, 0, t.layers, 33, 4, pick(0, 4) });
        }
        std::string what = "trial " + std::to_string(trial);
        OpenTile ot(t);
        std::vector<Packet> got;
        std::string err = errorText([&] { got = ot.sequence(); });
        ASSERT_EQ(err, "<no error>") << what;
        expectSameOrder(got, referenceOrder(t), what);
        // expectSameOrder does not abort the test, so the loop stops here after the first failing
        // trial.
        if (HasFailure())
            break;
    }
}

TEST(CodecPacketSequencer, AnEmptyWalkAfterAReloadEndsTheSequence)
{
    // Counters that can never meet: the tile expects more packets than its
    // progression holds.
    TileSpec t;
    // Outlives the tile, which looks at its slots when it goes.
    std::vector<std::unique_ptr<ord_precinct_state>> store;
    OpenTile ot(t);
    ot.tile->packets_to_complete = 1000;
    // Driven directly, because OpenTile's sequence method would reset the packet total to the true
    // 6.
    ord_packet_sequencer seq(ot.tile);
    ASSERT_TRUE(seq.init());
    ord_resolution_state* res = nullptr;
    orr_coords idx;
    int offered = 0;
    while (std::uint64_t* slot = seq.next_in_sequence(res, idx)) {
        if (*slot == 0) {
            store.push_back(std::make_unique<ord_precinct_state>());
            *slot = reinterpret_cast<std::uint64_t>(store.back().get());
        }
        ord_precinct_state* p = ord_precinct_state::of_slot(*slot);
        if (++p->num_packets_sequenced == ot.tile->num_layers)
            p->flags |= ord_precinct_state::COMPLETE;
        ot.tile->completed_packets++;
        // Turns an endless walk into a failure.
        ASSERT_LT(++offered, 100);
    }
    // Three resolutions of one precinct, two layers each.
    EXPECT_EQ(offered, 3 * 2);
}

// The progression of a later tile-part's POC is used only once that
// tile-part's header has been read: until then the sequence stops for now.
TEST(CodecPacketSequencer, LaterTilePartProgressionsWaitForTheirHeader)
{
    TileSpec t;
    t.comps[0].levels = 1;
    // Tile-part 0: layer 0 of both resolutions (LRCP); tile-part 1: the
    // rest in RLCP.
    Bytes first = { 0, 0, 0, 1, 2, 1, LRCP }, second = { 0, 0, 0, 2, 2, 1, RLCP };
    OpenTile ot(t, { first, second });
    // Marks only tile-part 0's header as read, although both POC segments are already in the
    // parameters.
    ot.tile->next_tpart = 1;
    EXPECT_EQ(ot.sequence(), (std::vector<Packet> { { 0, 0, 0, 0, 0 }, { 0, 1, 0, 0, 0 } }));
    EXPECT_EQ(ot.resume(), std::vector<Packet>());
    ot.tile->next_tpart = 2;
    // The second record also spans layer 0, but those packets are already counted, so only layer 1
    // remains.
    EXPECT_EQ(ot.resume(), (std::vector<Packet> { { 1, 0, 0, 0, 0 }, { 1, 1, 0, 0, 0 } }));
}

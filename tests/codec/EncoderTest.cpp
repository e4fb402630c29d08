// The compression road: samples pushed through the forward transform (or the
// forward multi-component engine) reach the subband encoders, which quantise
// and code every code-block into its code-block state. The tests read the
// stored blocks back, decode them with the codec's block decoder and
// dequantisation, and rebuild the image with the inverse transform: exact
// for reversible coding, within a PSNR bound for irreversible coding.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "CodecFixtures.h"
#include "CodestreamTestSupport.h"
#include "ParamTree.h"
#include "orr/codestream/packets/ord_code_block_state.h"
#include "orr/codestream/ord_codestream_state.h"
#include "orr/codestream/packets/ord_precinct_state.h"
#include "orr/codestream/tiles/ord_tile_structure.h"
#include "orr/codestream/packets/orr_code_block.h"
#include "orr/codestream/orr_codestream.h"
#include "orr/codestream/tiles/orr_tile.h"
#include "orr/coding/ord_block_decoder.h"
#include "orr/subband/ord_decoder_plan.h"
#include "orr/subband/ord_encoder.h"
#include "orr/subband/ord_encoder_kernels.h"
#include "orr/simd/ord_processor_probe.h"
#include "orr/mct/ord_multi_synthesis.h"
#include "orr/dwt/ord_synthesis.h"
#include "orr/dwt/orr_analysis.h"
#include "orr/subband/orr_encoder.h"
#include "orr/mct/orr_multi_analysis.h"
#include "orr/mct/orr_multi_synthesis.h"
#include "orr/samples/orr_roi_node.h"
#include "orr/samples/orr_sample_line.h"
#include "orr/samples/orr_sample_pool.h"

using namespace codestream_test;

namespace {

using Plane = std::vector<std::vector<double>>;

// ---- streams ----

struct StreamSpec {
    // The origin shifts the image on the canvas without shrinking it: makeStream sets the canvas
    // end to origin plus size, so width 41 at origin_x 3 covers columns 3 to 43. Odd origins move
    // the low and high subband samples and leave the first code-blocks partly filled.
    int width = 64, height = 64, origin_x = 0, origin_y = 0;
    // Zero levels leaves a single subband, so images then go straight into a subband encoder with
    // no wavelet stage between.
    int levels = 2;
    bool reversible = true;
    int components = 1;
    bool ycc = false;
    int roi_shift = 0; // RGN up-shift of component 0
    // Exponents of the nominal block size, here 16 columns by 8 rows. Tests that count or locate
    // blocks depend on these defaults: a 37 x 21 image without levels has 3 x 3 blocks.
    int log2_block_x = 4, log2_block_y = 3;
    // These flags are not written into the stream. OpenStream applies them to the opened
    // codestream, so the stored blocks are still laid out in the real geometry.
    bool transpose = false, vflip = false, hflip = false; // the apparent geometry
    // Settings of a multi-component transform over the components (output
    // components included); none for a plain stream.
    std::vector<std::string> transform = {};
};

// `out` (a stream of 8-bit unsigned components) with the SIZ, CAP, CBD,
// MCT, MCC and MCO segments that a writer tree makes for `settings` in place
// of its SIZ.
Bytes withTransform(const Bytes& out, const StreamSpec& s)
{
    // Ownership passes to the parameter tree with release() below, so the pointer must not be used
    // after the tree has been built.
    auto siz = std::make_unique<siz_params>();
    // Sizes are given as rows first, then columns. The origin is not passed on, so a spec with a
    // transform has to keep origin_x and origin_y at 0; otherwise the replaced SIZ would describe
    // another image region than the rest of the stream.
    const std::string size = "Ssize={" + std::to_string(s.height) + "," + std::to_string(s.width) + "}";
    const std::string count = "Scomponents=" + std::to_string(s.components);
    for (const std::string& a : { size, count, std::string("Sprecision=8"), std::string("Ssigned=no"), std::string("Ssampling={1,1}") })
        siz->parse_attribute_string(a.c_str());
    siz->finalize(false);
    codec_test::ParamTree tree(siz.release(), 1, s.components);
    // The transform settings go in after the SIZ but before finalize_all, because the marker
    // segments are generated from the finalised tree. A setting that fails to parse is reported
    // with its own text.
    for (const std::string& a : s.transform)
        EXPECT_TRUE(tree.root->parse_attribute_string(a.c_str())) << a;
    tree.root->finalize_all(-1, false);
    codec_test::ByteOutput w;
    tree.root->generate_marker_segments(&w, -1, 0);
    w.flush();
    // Sized at once: g++ 12 takes a range insert into a 2-byte vector for an
    // overrun.
    Bytes header(2 + w.bytes.size());
    header[0] = 0xFF;
    header[1] = 0x4F;
    std::copy(w.bytes.begin(), w.bytes.end(), header.begin() + 2);
    header.insert(header.end(), { 0xFF, 0x90, 0, 10, 0, 0, 0, 0, 0, 0, 0, 1 }); // an end mark for the walk
    // The result is assembled in three parts: the start marker and the chosen segments of the
    // writer tree, then the main header of `out` without its SIZ, then the tile data. Other
    // segments that the tree writes are dropped, since coding style and quantisation must come
    // from `out`.
    Bytes result = { 0xFF, 0x4F };
    for (const codec_test::MarkerSegment& m : codec_test::mainHeaderSegments(header))
        if (m.code == 0xFF51 || m.code == 0xFF50 || m.code == 0xFF78 || (m.code >= 0xFF74 && m.code <= 0xFF77)
            || m.code == 0xFF79)
            appendSegment(result, m.code, m.body);
    // `pos` runs over the header of `out`, starting behind the two-byte start marker. Each segment
    // takes 4 bytes of marker and length plus its body, and the skipped SIZ has to be counted too,
    // or the tail copied below would start in the wrong place.
    size_t pos = 2;
    for (const codec_test::MarkerSegment& m : codec_test::mainHeaderSegments(out)) {
        if (m.code != 0xFF51)
            appendSegment(result, m.code, m.body);
        pos += 4 + m.body.size();
    }
    // The tile-part is copied unchanged. Its length field counts from its own SOT marker, so a
    // longer main header does not invalidate it.
    result.insert(result.end(), out.begin() + static_cast<std::ptrdiff_t>(pos), out.end());
    return result;
}

// Builds a complete but empty stream: a main header for the wanted coding parameters and one
// tile-part whose packets carry no data. The encoders under test later put their blocks into the
// states that the codestream creates for this layout.
Bytes makeStream(const StreamSpec& s)
{
    SizSpec siz;
    siz.origin_x = static_cast<std::uint32_t>(s.origin_x);
    siz.origin_y = static_cast<std::uint32_t>(s.origin_y);
    // Tile size equals the canvas end, so one tile covers the whole image. OpenStream relies on
    // this when it opens tile (0, 0) and nothing else.
    siz.size_x = siz.tiles_x = static_cast<std::uint32_t>(s.origin_x + s.width);
    siz.size_y = siz.tiles_y = static_cast<std::uint32_t>(s.origin_y + s.height);
    siz.components.assign(static_cast<size_t>(s.components), SizComponent());
    Bytes out = mainHeaderStart(siz);
    Bytes cod = codBody(s.levels, 1, s.ycc);
    // The COD body stores block exponents reduced by 2, with the width in byte 6 and the height in
    // byte 7. The default 16 x 8 block is therefore written as 2 and 1.
    cod[6] = static_cast<std::uint8_t>(s.log2_block_x - 2);
    cod[7] = static_cast<std::uint8_t>(s.log2_block_y - 2);
    // The wavelet kernel is the last byte of the COD body as long as no precinct sizes follow it.
    // A codBody that listed precincts would need another index here.
    if (!s.reversible)
        cod.back() = 0; // 9/7
    appendSegment(out, 0xFF52, cod);
    // Reversible streams list an exponent per subband. The irreversible form gives one step for
    // the LL band, from which the other steps are derived: 0x41 means two guard bits with derived
    // steps, and 0x4800 holds exponent 9 with mantissa 0, a step of 2^-9 of the nominal range.
    if (s.reversible)
        appendSegment(out, 0xFF5C, qcdBody(s.levels));
    else
        appendSegment(out, 0xFF5C, { (2 << 5) | 1, 0x48, 0x00 }); // scalar derived
    // The body names component 0, the implicit style 0 and the shift. Other components get no
    // region of interest.
    if (s.roi_shift > 0)
        appendSegment(out, 0xFF5E, { 0, 0, static_cast<std::uint8_t>(s.roi_shift) });
    // One empty packet per precinct (one precinct per resolution): the
    // precincts then count as read and keep what is stored in their blocks.
    const int packets = s.components * (s.levels + 1);
    // The tile-part length is 12 bytes of SOT, 2 of SOD and one per packet; three components with
    // two levels give 9 packets and a length of 23. It is written into the lowest byte alone, so
    // at most 241 packets fit.
    appendSegment(out, 0xFF90, { 0, 0, 0, 0, 0, static_cast<std::uint8_t>(14 + packets), 0, 1 });
    out.insert(out.end(), { 0xFF, 0x93 });
    // A zero byte is a whole packet: its first header bit, 0, says that the packet is empty, and
    // the rest is padding.
    out.insert(out.end(), static_cast<size_t>(packets), 0);
    out.insert(out.end(), { 0xFF, 0xD9 });
    return s.transform.empty() ? out : withTransform(out, s);
}

// Keeps a synthetic stream open with its only tile. The codestream is given the address of
// `source`, so `source` is declared first and is destroyed last, after the destructor body has
// closed the tile and destroyed the codestream.
struct OpenStream {
    VectorSource source;
    orr_codestream cs;
    orr_tile tile;
    explicit OpenStream(const StreamSpec& spec)
        : source(makeStream(spec))
    {
        cs.create(&source);
        // Coded blocks stay in their states after their blocks are closed.
        cs.set_persistent();
        // The geometry is set before the tile is opened, so that all dimensions asked of the tile
        // already come in the apparent orientation.
        cs.change_appearance(spec.transpose, spec.vflip, spec.hflip);
        tile = cs.open_tile(orr_coords(0, 0));
    }
    ~OpenStream()
    {
        if (tile.exists())
            tile.close();
        cs.destroy();
    }
};

// ---- reading the stored blocks back ----

// What the encoder stored for one block.
struct StoredBlock {
    // Number of empty magnitude planes above the first coded one, counted from the plane total
    // that includes any region-of-interest shift.
    int missing_msbs = 0;
    // One entry per coding pass, in coding order. The entries add up to the size of `bytes`, which
    // holds the code bytes of all passes back to back.
    std::vector<int> lengths;
    std::vector<int> slopes;
    std::vector<std::uint8_t> bytes;
    // Equality covers slopes as well as code bytes, so two encodings count as the same just when
    // their rate-distortion data agrees too.
    bool operator==(const StoredBlock& o) const
    {
        return missing_msbs == o.missing_msbs && lengths == o.lengths && slopes == o.slopes && bytes == o.bytes;
    }
};

// Unpacks the buffer chain of one block state. Problems are recorded as test failures and the
// function still returns a block, because a fatal assertion cannot be used in a function that
// returns a value.
StoredBlock readStored(const ord_code_block_state& s)
{
    StoredBlock b;
    // Read before the early return, because a block without passes still carries a meaningful
    // count; the all-zero test checks it.
    b.missing_msbs = s.msbs_w;
    const int passes = s.num_stored_passes;
    if (passes == 0) {
        EXPECT_EQ(s.first_buf, nullptr);
        return b;
    }
    // Without this stop the reader below would start from a null buffer.
    if (s.first_buf == nullptr) {
        ADD_FAILURE() << "a coded block has no chain";
        return b;
    }
    // Per pass a slope and a length, then the bytes.
    ord_code_buffer_reader rd{ s.first_buf, 0 };
    int total = 0;
    for (int z = 0; z < passes; z++) {
        // Slope and length alternate in the chain, so the two reads must stay in this order. The
        // sum of the lengths then tells how many code bytes follow the last pair.
        b.slopes.push_back(rd.get_word());
        b.lengths.push_back(rd.get_word());
        total += b.lengths.back();
    }
    b.bytes.resize(static_cast<size_t>(total));
    if (total > 0) {
        EXPECT_TRUE(rd.read_bytes(b.bytes.data(), total));
    }
    // The state's byte count covers the code bytes alone, not the slope and length words in front
    // of them.
    EXPECT_EQ(s.stored_bytes, static_cast<std::uint32_t>(total));
    return b;
}

// Every stored block of `band` (absolute block rectangle and its record).
std::vector<std::pair<orr_dims, StoredBlock>> storedBlocks(orr_subband band)
{
    // Goes from the subband to its resolution, visits the precincts there and picks the blocks
    // that belong to this subband. The work is done on the internal states, so the rectangles are
    // in real coordinates whatever geometry the codestream shows.
    std::vector<std::pair<orr_dims, StoredBlock>> out;
    ord_dwt_node_state* st = band.get_state();
    ord_resolution_state* res = st->resolution;
    const ord_precinct_slots& slots = res->precinct_slots;
    // One factor is widened first, so the product of the precinct counts is formed in 64 bits.
    const std::int64_t n = std::int64_t(res->precinct_indices.size.y) * res->precinct_indices.size.x;
    for (std::int64_t k = 0; k < n; k++) {
        ord_precinct_state* p = ord_precinct_state::of_slot(slots.get(k));
        // A slot may hold no precinct state; such a slot contributes no blocks.
        if (p == nullptr)
            continue;
        for (const ord_precinct_band& pb : p->bands) {
            // A precinct spans all subbands of its resolution, so the records of the sibling bands
            // have to be passed over.
            if (pb.subband != st)
                continue;
            for (int y = 0; y < pb.block_indices.size.y; y++)
                for (int x = 0; x < pb.block_indices.size.x; x++) {
                    const orr_dims& bp = st->block_partition;
                    // Block indices count within the whole block partition of the subband, while
                    // the loop counters start at 0 in each precinct. Both are needed: absolute
                    // ones for the position, local ones for the record.
                    const std::int64_t by = pb.block_indices.pos.y + y, bx = pb.block_indices.pos.x + x;
                    // The nominal cell is cut to the subband. With the partition at 0 and 16-wide
                    // blocks, a band that covers columns 2 to 46 has blocks at 2 to 15, 16 to 31
                    // and 32 to 46, thus 14, 16 and 15 samples wide. The 64-bit arithmetic keeps
                    // the cell's end from overflowing.
                    std::int64_t y0 = std::max<std::int64_t>(bp.pos.y + by * bp.size.y, st->dims.pos.y);
                    std::int64_t x0 = std::max<std::int64_t>(bp.pos.x + bx * bp.size.x, st->dims.pos.x);
                    std::int64_t y1 = std::min<std::int64_t>(bp.pos.y + (by + 1) * bp.size.y,
                        std::int64_t(st->dims.pos.y) + st->dims.size.y);
                    std::int64_t x1 = std::min<std::int64_t>(bp.pos.x + (bx + 1) * bp.size.x,
                        std::int64_t(st->dims.pos.x) + st->dims.size.x);
                    // A cell that lies wholly outside the subband has no samples, so no record is
                    // demanded for it.
                    if (y1 <= y0 || x1 <= x0)
                        continue;
                    orr_dims r(orr_coords(int(y0), int(x0)), orr_coords(int(y1 - y0), int(x1 - x0)));
                    // Records are numbered row by row within the precinct's own block grid. An
                    // absolute index would pick a wrong record in any precinct that does not start
                    // at block (0, 0).
                    if (const ord_code_block_state* s = p->block_record(pb, y * pb.block_indices.size.x + x))
                        out.emplace_back(r, readStored(*s));
                    else
                        ADD_FAILURE() << "a coded block has no record";
                }
        }
    }
    return out;
}

// Decodes the stored blocks of `band` into its samples, in the line form
// (16-bit fixed point for irreversible 16-bit lines, else line units).
Plane decodeBand(orr_subband band, bool use_shorts, float normalization, int* blocks_seen = nullptr)
{
    // Rebuilds the whole subband at once: each stored block is decoded into sign-magnitude words,
    // freed of its region-of-interest shift, dequantised and placed at its position. Samples
    // outside the stored blocks stay 0.
    orr_dims dims;
    band.get_dims(dims);
    // A negative size would become a huge count when converted to size_t, so it is raised to 0
    // first.
    Plane p(size_t(std::max(dims.size.y, 0)), std::vector<double>(size_t(std::max(dims.size.x, 0)), 0.0));
    ord_dwt_node_state* st = band.get_state();
    // K is the number of planes that quantisation produces. Kr adds the region-of-interest shift
    // and is the number that the block coder works with; without a shift the two are equal.
    const int K = band.get_magnitude_bits(), Kr = band.get_magnitude_bits_with_roi();
    const bool rev = band.get_reversible();
    // The normalisation must be the one the encoder was given, since it scales the step by which
    // the samples were divided.
    const float delta = band.get_step_size() * normalization;
    auto decoder = ord_block_decoder::create();
    auto blocks = storedBlocks(band);
    if (blocks_seen)
        *blocks_seen = static_cast<int>(blocks.size());
    for (auto& [r, b] : blocks) {
        orr_code_block cb;
        cb.size = r.size;
        cb.modes = st->resolution->tile_comp->modes;
        cb.orientation = st->orientation;
        // The decoder is told the larger count, because missing_msbs was counted from the top of
        // the shifted planes. With K here, every block of a shifted component would be decoded at
        // a wrong plane.
        cb.K_max_prime = Kr;
        cb.missing_msbs = b.missing_msbs;
        cb.num_passes = static_cast<int>(b.lengths.size());
        cb.reserve_pass_arrays(cb.num_passes + 1, false);
        std::copy(b.lengths.begin(), b.lengths.end(), cb.pass_lengths);
        cb.reserve_byte_buffer(static_cast<int>(b.bytes.size()) + 2, false);
        std::copy(b.bytes.begin(), b.bytes.end(), cb.byte_buffer);
        // In resilient mode the decoder lowers num_passes when it meets a corrupt segment. The
        // comparison after decoding turns that into a failure instead of letting damaged samples
        // pass through.
        cb.resilient = 1;
        std::vector<std::int32_t> words(size_t(r.size.y) * size_t(r.size.x), 0);
        // A block without passes is not handed to the decoder; its words keep the zeros they were
        // created with.
        if (cb.num_passes > 0) {
            decoder->decode(&cb);
            EXPECT_EQ(cb.num_passes, static_cast<int>(b.lengths.size())) << "the decoder found a corrupt segment";
            std::copy(cb.sample_buffer, cb.sample_buffer + words.size(), words.begin());
            // Has to come before dequantisation, which expects the sample in the top K planes.
            // Background words were coded further down and are moved up again here.
            ord_undo_roi_shift(words.data(), static_cast<int>(words.size()), K, Kr);
        }
        for (int y = 0; y < r.size.y; y++)
            for (int x = 0; x < r.size.x; x++) {
                // Words are sign-magnitude with the sign in bit 31 and the most significant
                // magnitude plane in bit 30. They are taken as unsigned so that the sign bit is
                // not treated as part of a two's complement number.
                const auto w = static_cast<std::uint32_t>(words[size_t(y) * size_t(r.size.x) + size_t(x)]);
                double v;
                // Reversible samples use the 32-bit form even for 16-bit lines, as the result is a
                // plain integer in both cases and StoredLeaf narrows it later. Irreversible
                // samples differ in scale, so there the line form decides.
                if (rev)
                    v = ord_dequantize_rev32(w, K);
                else if (use_shorts)
                    v = ord_dequantize_fixed16(w, ord_fixed16_scale(delta, K));
                else
                    v = ord_dequantize_float(w, ord_float_factor(delta, K));
                // Block rectangles are absolute; subtracting the band's origin gives the row and
                // column within the plane.
                p[size_t(r.pos.y - dims.pos.y + y)][size_t(r.pos.x - dims.pos.x + x)] = v;
            }
    }
    return p;
}

// A leaf of the inverse transform that delivers the decoded stored blocks.
class StoredLeaf : public orr_pull_ifc_base {
public:
    // All blocks are decoded here, in the constructor. The encoding must therefore be finished
    // before the inverse stage is built, or the leaf would deliver what was stored up to then.
    StoredLeaf(orr_subband band, bool use_shorts, float normalization, int offset)
        : rows_(decodeBand(band, use_shorts, normalization))
        , offset_(offset)
    {
    }
    bool start(orr_thread_env*) override { return true; }
    void pull(orr_sample_line& line, orr_thread_env*) override
    {
        // A fatal assertion works here because pull returns void: a pull beyond the last row is
        // recorded and returns without touching the line.
        ASSERT_LT(row_, rows_.size());
        const std::vector<double>& r = rows_[row_++];
        for (size_t k = 0; k < r.size(); k++) {
            // The offset is where this band's samples begin in the line buffer, as chosen by the
            // stage that asked for the leaf. Samples before it are left alone.
            const int at = offset_ + static_cast<int>(k);
            if (line.get_buf16())
                line.get_buf16()[at] = static_cast<std::int16_t>(r[k]);
            else if (line.get_buf32())
                line.get_buf32()[at] = static_cast<std::int32_t>(r[k]);
            else
                line.get_fbuf()[at] = static_cast<float>(r[k]);
        }
    }

private:
    Plane rows_;
    int offset_;
    size_t row_ = 0;
};

// Takes the place of the codec's own leaves in ord_synthesis, so that the inverse transform is fed
// from the stored blocks. Pool, threading and line arguments are ignored, because each leaf keeps
// its own decoded copy of the band.
class StoredLeaves : public ord_leaf_factory {
public:
    orr_pull_ifc make_leaf(orr_subband band, orr_sample_pool*, bool use_shorts, float normalization, int offset,
        orr_thread_env*, orr_thread_queue*, int, const orr_sample_line*) const override
    {
        return orr_pull_ifc(new StoredLeaf(band, use_shorts, normalization, offset));
    }
};
// Stages are handed the address of this object, so it lives at namespace scope and outlasts them
// all.
const StoredLeaves stored_leaves;

// The stage that rebuilds a code-stream component from its stored blocks.
orr_pull_ifc storedStage(orr_resolution res, orr_sample_pool* pool, bool use_shorts)
{
    // At level 0 there is nothing to synthesise and the lowest band is the image itself, so a bare
    // leaf is the stage. Higher resolutions get a synthesis stage that obtains its leaves from
    // stored_leaves. The normalisation of 1.0 matches the one used in encodeImage.
    if (res.get_res_level() == 0) {
        int min_idx = 0;
        res.get_valid_band_indices(min_idx);
        return orr_pull_ifc(new StoredLeaf(res.access_subband(min_idx), use_shorts, 1.0f, 0));
    }
    auto* s = new ord_synthesis(&stored_leaves);
    orr_pull_ifc stage(s);
    s->configure(res.access_node(), pool, use_shorts, 1.0f, 0, nullptr, nullptr, 0);
    return stage;
}

// ---- images ----

double sampleAt(int y, int x, std::uint32_t seed, bool smooth)
{
    // A hash of position and seed instead of a random generator: a sample depends on its
    // coordinates alone, so the order in which an image is filled does not matter. The arithmetic
    // is unsigned, where wrapping round is well defined.
    std::uint32_t h = static_cast<std::uint32_t>(y) * 83492791u ^ static_cast<std::uint32_t>(x) * 2654435761u ^ seed;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    const double noise = static_cast<double>(h % 1000u) / 1000.0 - 0.5; // -0.5 .. 0.5
    // The smooth form below reaches at most 0.35 + 0.1 * 0.5 = 0.40 in size, which leaves headroom
    // within the nominal range of half a unit to either side.
    if (!smooth)
        return noise;
    // Mostly smooth content, so that irreversible coding has something to
    // preserve beyond noise.
    return 0.35 * std::sin(0.11 * x + 0.07 * y + seed) + 0.1 * noise;
}

// An image in line units: reversible samples are 8-bit values centred on
// zero; irreversible ones the nominal -0.5 .. 0.5 (x 8192 for 16-bit lines).
Plane makeImage(const orr_dims& d, bool reversible, bool use_shorts, std::uint32_t seed)
{
    // Coordinates are absolute, so the content belongs to the canvas position and not to the index
    // within the plane.
    Plane p;
    for (int y = 0; y < d.size.y; y++) {
        std::vector<double> row;
        for (int x = 0; x < d.size.x; x++) {
            const double v = sampleAt(d.pos.y + y, d.pos.x + x, seed, !reversible);
            // Reversible images are pure noise from -50 to 49, whole numbers that can be compared
            // exactly. A 16-bit fixed-point line has 13 fraction bits, so a value of 0.25 becomes
            // 2048.
            row.push_back(reversible ? std::floor(v * 100.0) : use_shorts ? std::floor(v * 8192.0) : v);
        }
        p.push_back(row);
    }
    return p;
}

// Writes to whichever of the three buffers the line has. The width comes from the row, so the line
// must be at least that long. Integer lines expect whole numbers, which makeImage provides through
// floor.
void writeRow(orr_sample_line& line, const std::vector<double>& row)
{
    for (size_t x = 0; x < row.size(); x++) {
        if (line.get_buf16())
            line.get_buf16()[x] = static_cast<std::int16_t>(row[x]);
        else if (line.get_buf32())
            line.get_buf32()[x] = static_cast<std::int32_t>(row[x]);
        else
            line.get_fbuf()[x] = static_cast<float>(row[x]);
    }
}

// The width is passed in because a line may be longer than the image row. All three sample types
// fit a double exactly, so a later comparison for equality is meaningful.
std::vector<double> readRow(const orr_sample_line& line, int n)
{
    std::vector<double> v(static_cast<size_t>(n));
    for (int k = 0; k < n; k++)
        v[size_t(k)] = line.get_buf16() ? line.get_buf16()[k] : line.get_buf32() ? line.get_buf32()[k] : line.get_fbuf()[k];
    return v;
}

// PSNR of `got` against `want` for a peak-to-peak range of `peak`.
double psnr(const Plane& want, const Plane& got, double peak)
{
    // Sums squared errors over the shape of `want`; `got` must have at least as many rows and
    // columns. With a peak of 1.0, a mean squared error of 0.0001 gives 40 dB.
    double se = 0.0;
    std::size_t n = 0;
    for (size_t y = 0; y < want.size(); y++)
        for (size_t x = 0; x < want[y].size(); x++, n++)
            se += (want[y][x] - got[y][x]) * (want[y][x] - got[y][x]);
    // Identical or empty images would lead to a division by zero, so they get a fixed value well
    // above the bounds used in the tests.
    if (n == 0 || se == 0.0)
        return 200.0;
    return 10.0 * std::log10(peak * peak / (se / double(n)));
}

// Pushes `image` into the stage of `res` (forward transform, or subband
// encoder at level 0) with `mask` (or none).
void encodeImage(orr_resolution res, const Plane& image, bool use_shorts, orr_roi_node* mask = nullptr)
{
    orr_dims dims;
    res.get_dims(dims);
    const bool rev = res.get_reversible();
    // Declared before the stage and the line that draw on it, so it is destroyed after both.
    orr_sample_pool pool;
    orr_push_ifc forward;
    // The analysis stage builds the encoders for its subbands itself. Without levels there is no
    // such stage, and the encoder of the only band takes the image rows directly.
    if (res.get_res_level() > 0)
        forward = orr_analysis::create(res, &pool, use_shorts, 1.0f, mask);
    else {
        int min_idx = 0;
        res.get_valid_band_indices(min_idx);
        forward = orr_encoder(res.access_subband(min_idx), &pool, use_shorts, 1.0f, mask);
    }
    // Destroys the stage on leaving the function, also when a push throws, as several tests
    // provoke errors on purpose.
    codec_test::DestroyGuard guard { forward };
    orr_sample_line line;
    // The pool works in phases: all users announce their needs, finalize allocates the memory
    // once, and create then attaches the line to it. The stage above has already announced its own
    // needs, so finalize cannot move in front of either of them.
    line.pre_create(&pool, dims.size.x, rev, use_shorts);
    pool.finalize();
    line.create();
    EXPECT_TRUE(forward.start(nullptr));
    // The caller must supply as many rows as the resolution is high: an encoder refuses extra
    // rows, and missing ones would leave blocks uncoded.
    for (const auto& row : image) {
        writeRow(line, row);
        forward.push(line);
    }
}

// Encodes `image`, then rebuilds it from the stored blocks (plain geometry
// only: the blocks are read back in their real places).
Plane encodeAndRebuild(orr_resolution res, const Plane& image, bool use_shorts, orr_roi_node* mask = nullptr)
{
    // This comes first because storedStage decodes the stored blocks while it is being built. The
    // inverse then uses a pool of its own, so the two directions share nothing but the block
    // states.
    encodeImage(res, image, use_shorts, mask);
    orr_dims dims;
    res.get_dims(dims);
    orr_sample_pool pool;
    orr_pull_ifc inverse = storedStage(res, &pool, use_shorts);
    orr_sample_line line;
    // The line is one sample longer than the image row; readRow below takes just the first
    // dims.size.x samples.
    line.pre_create(&pool, dims.size.x + 1, res.get_reversible(), use_shorts);
    pool.finalize();
    line.create();
    Plane out;
    for (int y = 0; y < dims.size.y; y++) {
        inverse.pull(line, nullptr);
        out.push_back(readRow(line, dims.size.x));
    }
    inverse.destroy();
    return out;
}

// Exact comparison of doubles is right here, since reversible samples are small whole numbers. The
// shape is taken from `a`, so `b` has to be at least as large.
int countDifferences(const Plane& a, const Plane& b)
{
    int bad = 0;
    for (size_t y = 0; y < a.size(); y++)
        for (size_t x = 0; x < a[y].size(); x++)
            bad += a[y][x] != b[y][x];
    return bad;
}

// ---- quantisation and block planes ----

TEST(CodecEncoder, ReversibleQuantisationIsUndoneExactly)
{
    std::mt19937 rng(5);
    // Up to 15 planes the samples fit 16-bit lines and the 16-bit word path is tested; from 16
    // planes on it is the 32-bit path.
    for (int K : { 1, 8, 15, 16, 24, 31 }) {
        ord_quantizer q;
        q.set(K, true, K <= 15, 0.0f);
        // Largest magnitude that K planes can hold, for example 255 for K = 8. For K = 31 it is
        // 2147483647, so even its negative fits a 32-bit sample.
        const std::int64_t limit = (std::int64_t{ 1 } << K) - 1;
        for (int n = 0; n < 2000; n++) {
            // Random values stay at or below 32767 whatever K is. The first round then takes the
            // largest allowed magnitude, the only one that fills the upper planes when K is above
            // 15.
            std::int64_t v = static_cast<std::int64_t>(rng() % std::uint32_t(std::min<std::int64_t>(limit, 0x7FFF) + 1));
            if (n == 0)
                v = std::min<std::int64_t>(limit, K <= 15 ? 0x7FFF : limit);
            if (rng() & 1)
                v = -v;
            if (K <= 15) {
                const std::uint32_t w = q.word16(static_cast<std::int16_t>(v));
                ASSERT_EQ(ord_dequantize_rev16(w, K), v) << "K " << K;
            } else {
                const auto s = static_cast<std::int32_t>(v);
                const std::uint32_t w = q.word32(&s, 0);
                ASSERT_EQ(ord_dequantize_rev32(w, K), v) << "K " << K;
            }
        }
    }
}

TEST(CodecEncoder, IrreversibleQuantisationStaysWithinAStep)
{
    const float delta = 1.0f / 300.0f;
    const int K = 10;
    ord_quantizer qf, q16;
    qf.set(K, false, false, delta);
    q16.set(K, false, true, delta);
    // The inputs run up to 400 / 801, about 0.499. Divided by the step of 1 / 300 that gives an
    // index of 149, far below the 1024 values of 10 planes, so saturation plays no part in the
    // error bound.
    for (int n = -400; n <= 400; n++) {
        const float v = static_cast<float>(n) / 801.0f;
        const float got = ord_dequantize_float(qf.word32(&v, 0), ord_float_factor(delta, K));
        // A full step is allowed instead of half a step because the quantiser truncates towards
        // zero: a value just below one step becomes 0 and is off by nearly the whole step.
        ASSERT_LE(std::fabs(got - v), delta) << v;
        // The sign is compared for nonzero results only; small negative inputs may come back as a
        // zero of either sign.
        EXPECT_EQ(std::signbit(got) && got != 0.0f, v < 0.0f && got != 0.0f);
        const auto fixed = static_cast<std::int16_t>(std::lrint(v * 8192.0f));
        const double got16 = ord_dequantize_fixed16(q16.word16(fixed), ord_fixed16_scale(delta, K));
        // One step is 8192 / 300, about 27.3 units in the fixed-point form. The extra unit allows
        // for rounding in the integer arithmetic.
        ASSERT_LE(std::fabs(got16 - fixed), delta * 8192.0 + 1.0) << v;
    }
}

TEST(CodecEncoder, VectorKernelsGiveTheGeneralWords)
{
    if (ord_detect_simd_level() < 4)
        GTEST_SKIP() << "no SSSE3";
    // One case per line form and range of scale factor. Reversible cases leave delta at 0, as no
    // step size enters their words.
    struct Case {
        const char* name;
        bool reversible, use_shorts;
        int K;
        float delta;
    } cases[] = {
        { "rev16", true, true, 9, 0 },
        { "rev16, 15 planes", true, true, 15, 0 },
        { "rev32", true, false, 20, 0 },
        { "rev32, 31 planes", true, false, 31, 0 },
        { "fixed16, small factor", false, true, 10, 0.25f },
        { "fixed16, factor above 16 bits", false, true, 10, 1.0f / 700.0f },
        { "fixed16, factor near 32 bits", false, true, 1, 1e-4f },
        { "float32", false, false, 11, 1.0f / 500.0f },
        { "float32, saturating", false, false, 30, 1e-6f },
    };
    std::mt19937 rng(11);
    const int width = 24, rows = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ord_quantizer q;
        q.set(c.K, c.reversible, c.use_shorts, c.delta);
        // Level 4 is requested explicitly, so the same kernel is tested on machines that offer
        // more.
        const ord_encoder_quant_kernel k = ord_choose_encoder_kernel(q, false, 4);
        ASSERT_NE(k, nullptr);
        EXPECT_EQ(ord_choose_encoder_kernel(q, true, 7), nullptr) << "flipped blocks take the general path";
        // Four bytes per sample is enough for all the line forms; 16-bit cases use the first half
        // of the storage. Four columns beyond the nominal width are filled too, so that reads past
        // the block meet defined data.
        std::vector<std::vector<std::uint8_t>> store(rows, std::vector<std::uint8_t>(4 * (width + 4)));
        std::vector<void*> lines;
        for (auto& l : store)
            lines.push_back(l.data());
        std::uint32_t want_or = 0;
        // `got` is larger than the 3 x 16 words that the kernel is to write. The first word behind
        // them keeps its pattern unless the kernel writes too far.
        std::vector<std::int32_t> want(size_t(rows * width)), got(size_t(rows * width), 0x5A5A5A5A);
        for (int i = 0; i < rows; i++)
            for (int x = 0; x < width + 4; x++) {
                // Extremes first, then random values of every size.
                const int at = i * width + x;
                if (c.use_shorts) {
                    const std::int16_t edge[] = { -32768, 32767, 0, -1, 1 };
                    // The random shift varies the magnitude, so that small values, which leave the
                    // upper planes empty, turn up as well as large ones.
                    auto v = at < 5 ? edge[at] : static_cast<std::int16_t>(rng() >> (16 + rng() % 16));
                    static_cast<std::int16_t*>(lines[size_t(i)])[x] = v;
                } else if (c.reversible) {
                    const std::int32_t edge[] = { INT32_MIN, INT32_MAX, 0, -1, 1 };
                    auto v = at < 5 ? edge[at] : static_cast<std::int32_t>(rng()) >> (rng() % 32);
                    static_cast<std::int32_t*>(lines[size_t(i)])[x] = v;
                } else {
                    const float edge[] = { -0.0f, 1e30f, -1e30f, 0.49f, -0.5f };
                    float v = at < 5 ? edge[at] : (static_cast<float>(rng() % 20001) / 20000.0f - 0.5f);
                    static_cast<float*>(lines[size_t(i)])[x] = v;
                }
            }
        // Columns 2 .. 2 + 16 of each line.
        const int column = 2, w = 16;
        for (int i = 0; i < rows; i++)
            for (int x = 0; x < w; x++) {
                // word16 takes the sample itself, while word32 takes the line and an index,
                // because its samples may be integers or floats.
                const std::uint32_t word = c.use_shorts
                    ? q.word16(static_cast<std::int16_t*>(lines[size_t(i)])[column + x])
                    : q.word32(lines[size_t(i)], column + x);
                want[size_t(i * w + x)] = static_cast<std::int32_t>(word);
                // The sign bit is masked out, since the OR value serves to find the highest
                // magnitude plane in use. The kernel must return it in the same form.
                want_or |= word & 0x7FFFFFFFu;
            }
        const std::uint32_t got_or = k(lines.data(), rows, column, w, got.data(), q);
        EXPECT_EQ(std::vector<std::int32_t>(got.begin(), got.begin() + rows * w),
            std::vector<std::int32_t>(want.begin(), want.begin() + rows * w));
        EXPECT_EQ(got_or, want_or);
        EXPECT_EQ(got[size_t(rows * w)], 0x5A5A5A5A) << "wrote past the block";
    }
}

TEST(CodecEncoder, BlockPlanesAndPasses)
{
    struct Case {
        // Bit 30 of the OR value is the first plane, so the missing planes are the zero bits
        // counted down from there. The first coded plane takes one pass and each further one
        // three: with p coded planes there are 3p - 2 passes, which gives 28 for 10 planes and 91
        // for 31.
        std::uint32_t or_value;
        int planes, missing, passes;
    } cases[] = {
        { 0, 10, 10, 0 },               // all zero: the plane count
        { 0, 40, 31, 0 },               // all zero beyond 31 planes: 31
        { 0x40000000u, 10, 0, 28 },     // top plane used
        { 1u << 21, 10, 9, 1 },         // only the last plane: one cleanup pass
        { 1u << 20, 10, 10, 0 },        // below the plane count: nothing to code
        { 0x7FFFFFFFu, 31, 0, 91 },
        { 0x80000001u, 31, 30, 1 },     // the sign bit does not count
    };
    for (const Case& c : cases) {
        // Both results start at -1, a value no case expects, so an output that is not written
        // shows up as a failure.
        int missing = -1, passes = -1;
        ord_block_planes(c.or_value, c.planes, missing, passes);
        EXPECT_EQ(missing, c.missing) << std::hex << c.or_value << std::dec << " / " << c.planes;
        EXPECT_EQ(passes, c.passes) << std::hex << c.or_value << std::dec << " / " << c.planes;
    }
}

TEST(CodecEncoder, RegionOfInterestScaling)
{
    const int K = 4, up = 4; // bit-planes 30 .. 27 hold the K planes
    // The magnitude is 5 in units of the lowest of the K planes, with extra bits further down.
    // Those extra bits must vanish when an up-shift is in force, because the background occupies
    // their place.
    const std::int32_t fg = static_cast<std::int32_t>((5u << 27) | 0x00F00000u); // with bits below the planes
    const std::int32_t neg = static_cast<std::int32_t>(0x80000000u | (3u << 27));
    struct Case {
        const char* name;
        // Any nonzero mask value marks foreground; the weighting case uses 2 to show that the
        // value need not be 1.
        std::vector<std::uint8_t> mask; // empty: no mask
        int K_with_roi;
        std::vector<std::int32_t> want;
        // Planes to code. A block that is all foreground reports K alone, because nothing lies in
        // the lower planes; with any background, or with no mask, it is the full K + up.
        int planes;
        std::uint32_t or_value;
        bool foreground;
    } cases[] = {
        { "up-shift without mask keeps the K planes", {}, K + up,
            { std::int32_t(5u << 27), neg, 0 }, K + up, 7u << 27, false },
        { "background shifts down, sign kept", { 1, 0, 0 }, K + up,
            { std::int32_t(5u << 27), std::int32_t(0x80000000u | (3u << 23)), 0 }, K + up, (5u << 27) | (3u << 23),
            true },
        { "all background", { 0, 0, 0 }, K + up,
            { std::int32_t(5u << 23), std::int32_t(0x80000000u | (3u << 23)), 0 }, K + up, 7u << 23, false },
        { "all foreground counts K planes", { 1, 1, 1 }, K + up,
            { std::int32_t(5u << 27), neg, 0 }, K, 7u << 27, true },
        { "weighting only: nothing changes", { 0, 2, 0 }, K,
            { fg, neg, 0 }, K, std::uint32_t(fg) | (3u << 27), true },
        { "weighting, background only", { 0, 0, 0 }, K,
            { fg, neg, 0 }, K, std::uint32_t(fg) | (3u << 27), false },
    };
    for (const Case& c : cases) {
        // ord_apply_roi changes the words in place, so each case starts from a fresh copy.
        std::vector<std::int32_t> w = { fg, neg, 0 };
        std::uint32_t in_or = 0;
        for (std::int32_t s : w)
            in_or |= static_cast<std::uint32_t>(s) & 0x7FFFFFFFu;
        // An empty mask vector is passed as null, which means no mask at all and differs from a
        // mask of zeros: without a mask the words stay in the upper planes, with zeros they move
        // down by 4.
        const ord_roi_result r = ord_apply_roi(w.data(), c.mask.empty() ? nullptr : c.mask.data(), 3, K,
            c.K_with_roi, in_or);
        EXPECT_EQ(w, c.want) << c.name;
        EXPECT_EQ(r.planes, c.planes) << c.name;
        EXPECT_EQ(r.or_value, c.or_value) << c.name;
        EXPECT_EQ(r.foreground, c.foreground) << c.name;
        // What the decoder does with the shifted words restores them.
        if (c.K_with_roi > K) {
            // The expected words lack the low bits of `fg`: the shift back restores positions but
            // not the bits that were cut off below the K planes.
            std::vector<std::int32_t> back = w;
            ord_undo_roi_shift(back.data(), 3, K, c.K_with_roi);
            EXPECT_EQ(back, (std::vector<std::int32_t>{ std::int32_t(5u << 27), neg, 0 })) << c.name;
        }
    }
}

// ---- the road: forward transform, encoders, stored blocks, decoding ----

struct RoadCase {
    // The initialisers of `spec` are positional: width, height, origin_x, origin_y, levels,
    // reversible, components, ycc, roi_shift and the two block exponents. A new StreamSpec field
    // must not be inserted among these, or the cases change meaning.
    const char* name;
    StreamSpec spec;
    bool use_shorts;
};

TEST(CodecEncoder, ReversibleRoundTripIsExact)
{
    const RoadCase cases[] = {
        { "one level, 32-bit", { 64, 64, 0, 0, 1 }, false },
        { "odd size, 16-bit", { 37, 23, 0, 0, 3 }, true },
        { "odd origin and end", { 41, 30, 3, 5, 2 }, false },
        { "one row", { 33, 1, 0, 0, 3 }, true },
        { "one column", { 1, 29, 0, 3, 2 }, false },
        { "1x1 at odd origin", { 1, 1, 1, 1, 1 }, true },
        { "no levels", { 45, 19, 2, 1, 0 }, false },
        { "more levels than samples", { 5, 6, 1, 1, 5 }, true },
        { "64x64 blocks, several levels", { 150, 97, 1, 0, 4, true, 1, false, 0, 6, 6 }, false },
    };
    for (const RoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The body runs inside errorText so that an error raised by the codec is reported under
        // the name of its case and the remaining cases still run.
        const std::string err = codec_test::errorText([&] {
            OpenStream st(c.spec);
            orr_resolution res = st.tile.access_component(0).access_resolution();
            orr_dims dims;
            res.get_dims(dims);
            const Plane image = makeImage(dims, true, c.use_shorts, 3u);
            const Plane got = encodeAndRebuild(res, image, c.use_shorts);
            EXPECT_EQ(countDifferences(image, got), 0);
        });
        EXPECT_EQ(err, "<no error>");
    }
}

TEST(CodecEncoder, IrreversibleRoundTripKeepsQuality)
{
    // The sixth value of the spec, false, selects the 9/7 wavelet with derived step sizes.
    const RoadCase cases[] = {
        { "float lines", { 64, 48, 0, 0, 3, false }, false },
        { "fixed-point lines, odd size", { 53, 37, 1, 2, 2, false }, true },
        { "float lines, no levels", { 30, 20, 0, 0, 0, false }, false },
    };
    for (const RoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string err = codec_test::errorText([&] {
            OpenStream st(c.spec);
            orr_resolution res = st.tile.access_component(0).access_resolution();
            orr_dims dims;
            res.get_dims(dims);
            // Passing false for `reversible` selects the smooth content, in fixed-point units when
            // the lines are 16-bit. The peak for the PSNR must use the same scale, 8192 or 1.0.
            const Plane image = makeImage(dims, false, c.use_shorts, 9u);
            const Plane got = encodeAndRebuild(res, image, c.use_shorts);
            // The stream's derived steps run from about 2^-9 of the range
            // (LL) to 2^-6 (finest HH): some 43 dB over three levels.
            EXPECT_GT(psnr(image, got, c.use_shorts ? 8192.0 : 1.0), 40.0);
        });
        EXPECT_EQ(err, "<no error>");
    }
}

// A rectangle of foreground in the resolution's region.
class RectMask : public orr_roi_node {
public:
    // Both rectangles are absolute. Rows are delivered strictly from top to bottom and the row
    // counter is not reset, so a mask object serves for one encoding.
    RectMask(orr_dims dims, orr_dims fg)
        : dims_(dims)
        , fg_(fg)
    {
    }
    void pull(std::uint8_t* line, int width) override
    {
        const int y = dims_.pos.y + row_++;
        for (int k = 0; k < width; k++) {
            const int x = dims_.pos.x + k;
            line[k] = (y >= fg_.pos.y && y < fg_.pos.y + fg_.size.y && x >= fg_.pos.x && x < fg_.pos.x + fg_.size.x)
                ? 1 : 0;
        }
    }
    // The mask lives on the test's stack, so releasing it must not delete anything. Counting the
    // calls lets a test check that the engine lets go of it.
    void release() override { releases++; }
    int releases = 0;

private:
    orr_dims dims_, fg_;
    int row_ = 0;
};

TEST(CodecEncoder, RegionOfInterestUpShiftRoundTrip)
{
    // The stream's subbands have K = 10 magnitude planes: a shift of 10 is
    // the smallest that separates the regions, 9 is refused.
    struct Case {
        int shift, levels;
        const char* error; // null: round trip exact
    } cases[] = {
        { 10, 2, nullptr },
        { 12, 0, nullptr },
        { 9, 2, "You have selected too small a value for the ROI up-shift parameter." },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shift);
        // Kept outside the lambda because the mask dies inside it. The value stays -1 if an error
        // ends the lambda early.
        int releases = -1;
        const std::string err = codec_test::errorText([&] {
            StreamSpec spec{ 40, 36, 0, 0, c.levels };
            spec.roi_shift = c.shift;
            OpenStream st(spec);
            orr_resolution res = st.tile.access_component(0).access_resolution();
            // Set by hand on all resolutions of the component, before encodeAndRebuild creates the
            // forward stages that receive the mask.
            for (auto& r : res.get_state()->tile_comp->resolutions)
                r.propagate_roi = true;
            orr_dims dims;
            res.get_dims(dims);
            // Coordinates are rows first: the foreground covers rows 9 to 20 and columns 11 to 24.
            RectMask mask(dims, orr_dims(orr_coords(9, 11), orr_coords(12, 14)));
            const Plane image = makeImage(dims, true, false, 21u);
            const Plane got = encodeAndRebuild(res, image, false, &mask);
            releases = mask.releases;
            EXPECT_EQ(countDifferences(image, got), 0);
            // Blocks wholly in the background start below the shift; those
            // with foreground samples above it.
            int min_idx = 0;
            res.get_valid_band_indices(min_idx);
            // With K = 10 and a shift of 10 there are 20 planes. Background occupies the lower 10
            // and so misses at least 10, while a block with a nonzero foreground sample reaches
            // the top 10 and misses at most 9. Finding both kinds proves that the mask took
            // effect.
            int background = 0, foreground = 0;
            for (auto& [r, b] : storedBlocks(res.access_subband(min_idx)))
                (b.missing_msbs >= c.shift ? background : foreground)++;
            EXPECT_GT(background, 0);
            EXPECT_GT(foreground, 0);
        });
        if (c.error) {
            EXPECT_NE(err.find(c.error), std::string::npos) << err;
        } else {
            EXPECT_EQ(err, "<no error>");
            EXPECT_EQ(releases, 1) << "the mask is released once";
        }
    }
}

TEST(CodecEncoder, RegionOfInterestWeightRaisesForegroundSlopes)
{
    // Weighting without an up-shift: blocks with foreground samples code
    // the same bytes with their slopes raised by log2 of the squared weight
    // (2 for a weight of 2: 512 in 1/256 units); other blocks are unchanged.
    std::map<std::pair<int, int>, StoredBlock> plain, weighted;
    // The stream is opened afresh for each run, so the weighted blocks are not stored on top of
    // the plain ones.
    for (bool weight : { false, true }) {
        const std::string err = codec_test::errorText([&] {
            OpenStream st(StreamSpec{ 48, 32, 0, 0, 0 });
            orr_resolution res = st.tile.access_component(0).access_resolution();
            orr_subband band = res.access_subband(0);
            orr_dims dims;
            res.get_dims(dims);
            RectMask mask(dims, orr_dims(orr_coords(2, 3), orr_coords(4, 5)));
            // The weight is set before encodeImage creates the encoder for this band. The plain
            // run passes no mask and leaves the band state alone.
            if (weight)
                band.get_state()->roi_weight = 2.0f;
            encodeImage(res, makeImage(dims, true, false, 5u), false, weight ? &mask : nullptr);
            for (auto& [r, b] : storedBlocks(band))
                (weight ? weighted : plain)[{ r.pos.y, r.pos.x }] = b;
        });
        // Fatal, since the comparison below needs complete maps from both runs.
        ASSERT_EQ(err, "<no error>");
    }
    ASSERT_EQ(plain.size(), weighted.size());
    int raised = 0;
    for (auto& [at, b] : plain) {
        // A block missing from the weighted run would be created empty here and then fail the
        // comparisons.
        const StoredBlock& w = weighted[at];
        EXPECT_EQ(w.bytes, b.bytes);
        EXPECT_EQ(w.lengths, b.lengths);
        const bool foreground = at.first < 8 && at.second < 16; // the block holding rows 2-5, columns 3-7
        for (size_t z = 0; z < b.slopes.size(); z++) {
            // 0 (off the hull) and the reversible last pass's 1 are not slopes.
            if (!foreground || b.slopes[z] <= 1)
                EXPECT_EQ(w.slopes[z], b.slopes[z]) << at.first << "," << at.second << " pass " << z;
            else {
                // The squared weight is 4, its log2 is 2, and 2 * 256 = 512. A difference of one
                // unit is allowed because each slope is rounded separately.
                EXPECT_NEAR(w.slopes[z] - b.slopes[z], 512, 1) << "pass " << z << ": " << b.slopes[z] << " -> " << w.slopes[z];
                raised++;
            }
        }
    }
    // Guards against an empty proof: without a single raised slope the loop above could pass with
    // nothing tested.
    EXPECT_GT(raised, 0);
}

TEST(CodecEncoder, AllZeroBlocksHaveNoPasses)
{
    const std::string err = codec_test::errorText([&] {
        OpenStream st(StreamSpec{ 40, 20, 0, 0, 1 });
        orr_resolution res = st.tile.access_component(0).access_resolution();
        orr_dims dims;
        res.get_dims(dims);
        Plane image(size_t(dims.size.y), std::vector<double>(size_t(dims.size.x), 0.0));
        EXPECT_EQ(countDifferences(image, encodeAndRebuild(res, image, false)), 0);
        // Looks at the four band positions of the top resolution and skips those it lacks; with
        // one level, that resolution has detail bands but no LL band.
        for (int b = 0; b < 4; b++) {
            orr_subband band = res.access_subband(b);
            if (!band.exists())
                continue;
            int seen = 0;
            for (auto& [r, blk] : storedBlocks(band)) {
                seen++;
                EXPECT_TRUE(blk.lengths.empty());
                // With no plane in use, all of the band's planes count as missing, including those
                // of a region-of-interest shift.
                EXPECT_EQ(blk.missing_msbs, band.get_magnitude_bits_with_roi());
            }
            EXPECT_GT(seen, 0);
        }
    });
    EXPECT_EQ(err, "<no error>");
}

TEST(CodecEncoder, FlipsAndTranspositionCodeTheSameBlocks)
{
    // The same real image pushed in each apparent geometry must give the
    // code-blocks that the plain geometry gives.
    struct Case {
        bool transpose, vflip, hflip;
    } cases[] = { { false, true, false }, { false, false, true }, { true, false, false }, { true, true, true } };
    // No levels, so the blocks hold the image samples themselves, and a mistake in the flips is
    // not mixed with effects of the wavelet.
    StreamSpec base{ 37, 21, 0, 0, 0 };
    // Encodes one image and returns its blocks keyed by their real position. Since storedBlocks
    // reads the internal states, the keys agree between geometries and the maps can be compared
    // directly.
    auto encodeAll = [](OpenStream& st, const Plane& image) {
        orr_resolution res = st.tile.access_component(0).access_resolution();
        encodeImage(res, image, false);
        std::map<std::pair<int, int>, StoredBlock> blocks;
        for (auto& [r, b] : storedBlocks(res.access_subband(0)))
            blocks[{ r.pos.y, r.pos.x }] = b;
        return blocks;
    };
    std::map<std::pair<int, int>, StoredBlock> want;
    Plane real;
    {
        OpenStream st(base);
        orr_dims d;
        st.tile.access_component(0).access_resolution().get_dims(d);
        real = makeImage(d, true, false, 77u);
        want = encodeAll(st, real);
    }
    // 37 columns in blocks of 16 and 21 rows in blocks of 8 give 3 x 3 blocks.
    ASSERT_EQ(want.size(), 9u);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.transpose) + std::to_string(c.vflip) + std::to_string(c.hflip));
        const std::string err = codec_test::errorText([&] {
            StreamSpec spec = base;
            spec.transpose = c.transpose;
            spec.vflip = c.vflip;
            spec.hflip = c.hflip;
            OpenStream st(spec);
            orr_dims d;
            st.tile.access_component(0).access_resolution().get_dims(d);
            // `d` is already in the apparent geometry, so a transposed stream asks for 37 rows of
            // 21 columns.
            Plane apparent(size_t(d.size.y), std::vector<double>(size_t(d.size.x)));
            for (int i = 0; i < d.size.y; i++)
                for (int j = 0; j < d.size.x; j++) {
                    // Flips act on the apparent indices, and transposition swaps the flipped pair
                    // afterwards. With all three flags set, apparent (0, 0) becomes y = 36, x = 20
                    // and thus reads real[20][36], the last sample of the image.
                    const int y = c.vflip ? d.size.y - 1 - i : i, x = c.hflip ? d.size.x - 1 - j : j;
                    apparent[size_t(i)][size_t(j)] = c.transpose ? real[size_t(x)][size_t(y)] : real[size_t(y)][size_t(x)];
                }
            EXPECT_TRUE(encodeAll(st, apparent) == want);
        });
        EXPECT_EQ(err, "<no error>");
    }
}

TEST(CodecEncoder, Refusals)
{
    struct Case {
        const char* name;
        // The encoder is always created for 32-bit lines, so a true value here produces the
        // mismatch that the first case expects.
        bool line_shorts; // the encoder takes 32-bit lines
        int K;            // 0: the stream's
        int rows;         // rows pushed
        const char* error;
    } cases[] = {
        { "16-bit line", true, 0, 1, "pushed a line of another sample form" },
        { "more rows than the subband", false, 0, 9, "pushed more rows than its subband has" },
        { "32 reversible planes", false, 32, 8,
            "Insufficient implementation precision available for true reversible compression!" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string err = codec_test::errorText([&] {
            OpenStream st(StreamSpec{ 16, 8, 0, 0, 0 });
            orr_subband band = st.tile.access_component(0).access_resolution().access_subband(0);
            // Both counts are replaced together, since an unequal pair would mean a
            // region-of-interest shift. This happens before the encoder is created for the band.
            if (c.K > 0)
                band.get_state()->magnitude_bits = band.get_state()->magnitude_bits_with_roi = c.K;
            orr_sample_pool pool;
            orr_encoder enc(band, &pool, false, 1.0f);
            codec_test::DestroyGuard guard { enc };
            orr_sample_line line;
            line.pre_create(&pool, 16, true, c.line_shorts);
            pool.finalize();
            line.create();
            for (int y = 0; y < c.rows; y++) {
                for (int x = 0; x < 16; x++)
                    if (c.line_shorts)
                        line.get_buf16()[x] = 1;
                    else
                        line.get_buf32()[x] = 1;
                enc.push(line);
            }
        });
        // The expected text is searched for within the message, so the rest of the wording may
        // change. An encoder that accepts the input leaves "<no error>" and fails here.
        EXPECT_NE(err.find(c.error), std::string::npos) << err;
    }
}

// ---- the forward multi-component engine ----

orr_pull_ifc storedComponentStage(const ord_component_stage_request& r)
{
    // Adapts storedStage to the factory hook of the synthesis engine, which supplies the
    // resolution, pool and line form in a request.
    return storedStage(r.resolution, r.pool, r.use_shorts);
}

// Pushes `images` (one per component, output form) through the analysis
// engine, then reads them back through the synthesis engine over the
// stored blocks.
std::vector<Plane> multiRoundTrip(OpenStream& st, const std::vector<Plane>& images, int flags = 0)
{
    const int n = static_cast<int>(images.size());
    orr_multi_analysis fwd;
    codec_test::DestroyGuard guard { fwd };
    fwd.create(st.cs, st.tile, nullptr, nullptr, flags);
    // Holds the line that each component has to fill next, or null while the engine has none to
    // give. `next` counts the rows already delivered per component.
    std::vector<orr_sample_line*> lines(size_t(n), nullptr);
    std::vector<size_t> next(size_t(n), 0);
    for (int c = 0; c < n; c++)
        lines[size_t(c)] = fwd.exchange_line(c, false);
    // Round-robin, one row of each component at a time.
    bool more = true;
    bool checked_wait = false;
    while (more) {
        more = false;
        // exchange_line with true hands in the filled line and returns the next one, if it is
        // ready. A null leaves the component out of the rounds until the second loop gets a line
        // for it.
        for (int c = 0; c < n; c++) {
            orr_sample_line* l = lines[size_t(c)];
            if (!l)
                continue;
            writeRow(*l, images[size_t(c)][next[size_t(c)]++]);
            lines[size_t(c)] = fwd.exchange_line(c, true);
            if (c == 0 && n >= 3 && st.tile.get_ycc() && !checked_wait && images[0].size() > 1) {
                // The colour transform still waits for components 1 and 2.
                EXPECT_EQ(lines[0], nullptr);
                checked_wait = true;
            }
            more = true;
        }
        // Asks again for components that were turned away, with false because no filled line is
        // handed in. After a colour-transformed row, component 0 gets its next line here, once
        // components 1 and 2 have delivered theirs. Finished components are not asked, and a round
        // without any push ends the loop.
        for (int c = 0; c < n; c++)
            if (!lines[size_t(c)] && next[size_t(c)] < images[size_t(c)].size())
                lines[size_t(c)] = fwd.exchange_line(c, false);
    }
    fwd.destroy();
    // Shows that the engine took all rows of each component and did not stop handing out lines
    // early.
    for (int c = 0; c < n; c++)
        EXPECT_EQ(next[size_t(c)], images[size_t(c)].size()) << "component " << c;

    // The hook is global, so it must be cleared after use. The synthesis runs inside errorText for
    // that reason: even if it throws, control comes back here and the reset below is reached.
    ord_set_component_stage_factory(&storedComponentStage);
    std::vector<Plane> out(static_cast<size_t>(n));
    orr_multi_synthesis inv;
    const std::string err = codec_test::errorText([&] {
        inv.create(st.cs, st.tile, nullptr, nullptr, flags);
        // Every component's row y in turn, so that shared rows move on.
        for (int y = 0; y < inv.get_size(0).y; y++)
            for (int c = 0; c < n; c++) {
                orr_sample_line* l = inv.get_line(c);
                // Inside the lambda a fatal assertion leaves just the lambda, so the engine is
                // still destroyed and the hook still reset.
                ASSERT_NE(l, nullptr);
                out[size_t(c)].push_back(readRow(*l, inv.get_size(c).x));
            }
    });
    inv.destroy();
    ord_set_component_stage_factory(nullptr);
    EXPECT_EQ(err, "<no error>");
    return out;
}

TEST(CodecMultiAnalysis, ColourTransformRoundTrip)
{
    for (bool reversible : { true, false }) {
        SCOPED_TRACE(reversible ? "RCT" : "ICT");
        const std::string err = codec_test::errorText([&] {
            StreamSpec spec{ 29, 17, 1, 0, 2, reversible, 3, true };
            OpenStream st(spec);
            // Without the colour transform flag the round trip would pass too, but would test
            // nothing of the transform.
            ASSERT_TRUE(st.tile.get_ycc());
            std::vector<Plane> images;
            for (int c = 0; c < 3; c++) {
                orr_dims d;
                // The final true asks for output components, the form in which images are pushed
                // before the transform.
                st.cs.get_tile_dims(orr_coords(0, 0), c, d, true);
                // Irreversible lines are floats unless speed is asked for.
                images.push_back(makeImage(d, reversible, false, 40u + unsigned(c)));
            }
            const std::vector<Plane> got = multiRoundTrip(st, images);
            ASSERT_EQ(got.size(), 3u);
            for (int c = 0; c < 3; c++) {
                if (reversible)
                    EXPECT_EQ(countDifferences(images[size_t(c)], got[size_t(c)]), 0) << "component " << c;
                else
                    EXPECT_GT(psnr(images[size_t(c)], got[size_t(c)], 1.0), 40.0) << "component " << c;
            }
        });
        EXPECT_EQ(err, "<no error>");
    }
}

TEST(CodecMultiAnalysis, ComponentsWithoutColourTransform)
{
    const std::string err = codec_test::errorText([&] {
        // Two components with the colour transform off: each runs through its own stage, and the
        // waiting check in multiRoundTrip does not apply.
        StreamSpec spec{ 20, 13, 0, 0, 1, true, 2 };
        OpenStream st(spec);
        std::vector<Plane> images;
        for (int c = 0; c < 2; c++) {
            orr_dims d;
            st.cs.get_tile_dims(orr_coords(0, 0), c, d, true);
            images.push_back(makeImage(d, true, true, 70u + unsigned(c)));
        }
        const std::vector<Plane> got = multiRoundTrip(st, images);
        for (int c = 0; c < 2; c++)
            EXPECT_EQ(countDifferences(images[size_t(c)], got[size_t(c)]), 0) << "component " << c;
    });
    EXPECT_EQ(err, "<no error>");
}

} // namespace

namespace {

// Output images for the stream's output components, pushed forward through
// its multi-component transform and read back through the synthesis.
void transformRoundTrip(const StreamSpec& spec, double min_psnr, int flags = 0)
{
    OpenStream st(spec);
    // Lines are 16-bit fixed point only for irreversible data with the fast flag. The images and
    // the PSNR peak must both follow this choice, or they would differ by a factor of 8192.
    const bool shorts = !spec.reversible && (flags & ORR_MULTI_XFORM_FAST);
    std::vector<Plane> images;
    for (int c = 0; c < st.cs.get_num_components(true); c++) {
        orr_dims d;
        st.cs.get_tile_dims(orr_coords(0, 0), c, d, true);
        images.push_back(makeImage(d, spec.reversible, shorts, 90u + unsigned(c)));
    }
    const std::vector<Plane> got = multiRoundTrip(st, images, flags);
    ASSERT_EQ(got.size(), images.size());
    for (size_t c = 0; c < images.size(); c++) {
        // A bound of 0 or less means that the round trip must be exact.
        if (min_psnr <= 0.0)
            EXPECT_EQ(countDifferences(images[c], got[c]), 0) << "component " << c;
        else
            EXPECT_GT(psnr(images[c], got[c], shorts ? 8192.0 : 1.0), min_psnr) << "component " << c;
    }
}

// Adds what the single-stage cases share: three output components and one stage that takes
// components 0 to 2 as a single collection. Vector 9 holds the offset of 128 that most of the
// cases name in their block; the caller supplies the coefficients and the block itself.
std::vector<std::string> threeStage(std::vector<std::string> settings)
{
    for (const char* a : { "Mcomponents=3", "Mprecision=8", "Msigned=no", "Mstage_inputs:I1={0,2}",
             "Mstage_outputs:I1={0,2}", "Mstage_collections:I1={3,3}", "Mnum_stages=1", "Mstages=1",
             "Mvector_size:I9=3", "Mvector_coeffs:I9=128" })
        settings.push_back(a);
    return settings;
}

} // namespace

// Each block kind run forwards and then backwards through our own engines:
// exact for the reversible kinds, within a PSNR bound for the irreversible
// ones (whose code-stream components are also quantised).
TEST(CodecMultiAnalysis, TransformBlocksRoundTrip)
{
    struct Case {
        const char* name;
        bool reversible;
        std::vector<std::string> settings;
    };
    // In a block entry the second value names the coefficient set and the third the offset vector,
    // with 0 for none. For three components a reversible matrix needs 3 * 4 = 12 coefficients and
    // a reversible dependency 5, as they include divisors; the irreversible forms need 9 and 3.
    const Case cases[] = {
        { "SERM, last divisor -4", true,
            threeStage({ "Mmatrix_size:I3=12", "Mmatrix_coeffs:I3=1,1,1,0,0,2,0,2,1,1,0,-4",
                "Mstage_xforms:I1={MATRIX,3,9,1,0}" }) },
        { "reversible dependency with offsets", true,
            threeStage({ "Mtriang_size:I1=5", "Mtriang_coeffs:I1=1,2,-1,1,4", "Mvector_size:I2=3",
                "Mvector_coeffs:I2=0,5,-3", "Mstage_xforms:I1={DEP,1,2,1,0}" }) },
        { "5/3 wavelet, one level", true, threeStage({ "Mstage_xforms:I1={DWT,1,9,1,0}" }) },
        { "5/3 wavelet, two levels", true, threeStage({ "Mstage_xforms:I1={DWT,1,9,2,0}" }) },
        { "dependency, SERM and wavelet chained", true,
            { "Mcomponents=3", "Mprecision=8", "Msigned=no", "Mtriang_size:I1=5", "Mtriang_coeffs:I1=1,2,-1,1,4",
                "Mvector_size:I2=3", "Mvector_coeffs:I2=0,5,-3", "Mmatrix_size:I3=12",
                "Mmatrix_coeffs:I3=1,1,1,0,0,2,0,2,1,1,0,-4", "Mstage_inputs:I1={0,2}", "Mstage_outputs:I1={0,2}",
                "Mstage_collections:I1={3,3}", "Mstage_xforms:I1={DEP,1,2,1,0}", "Mstage_inputs:I2={0,2}",
                "Mstage_outputs:I2={0,2}", "Mstage_collections:I2={3,3}", "Mstage_xforms:I2={MATRIX,3,0,1,0}",
                "Mstage_inputs:I3={0,2}", "Mstage_outputs:I3={0,2}", "Mstage_collections:I3={3,3}",
                "Mvector_size:I9=3", "Mvector_coeffs:I9=128", "Mstage_xforms:I3={DWT,1,9,1,0}", "Mnum_stages=3",
                "Mstages=1,2,3" } },
        { "irreversible matrix", false,
            threeStage({ "Mmatrix_size:I2=9", "Mmatrix_coeffs:I2=0.5,0.25,0.25,-0.3,0.6,0.1,0.2,-0.1,0.9",
                "Mstage_xforms:I1={MATRIX,2,9,0,0}" }) },
        { "irreversible dependency", false,
            threeStage({ "Mtriang_size:I1=3", "Mtriang_coeffs:I1=0.5,-0.25,0.75",
                "Mstage_xforms:I1={DEP,1,9,0,0}" }) },
        { "9/7 wavelet", false, threeStage({ "Mstage_xforms:I1={DWT,0,9,1,0}" }) },
    };
    // Reversible blocks in 16-bit and 32-bit lines, irreversible ones in
    // float and 16-bit fixed-point lines.
    for (const Case& c : cases)
        for (int flags : { 0, c.reversible ? ORR_MULTI_XFORM_PRECISE : ORR_MULTI_XFORM_FAST }) {
            SCOPED_TRACE(std::string(c.name) + " flags " + std::to_string(flags));
            // The origin stays at 0 because withTransform does not carry it over.
            StreamSpec spec{ 21, 13, 0, 0, 1, c.reversible, 3 };
            spec.transform = c.settings;
            const std::string err
                = codec_test::errorText([&] { transformRoundTrip(spec, c.reversible ? 0.0 : 38.0, flags); });
            EXPECT_EQ(err, "<no error>");
        }
}

// Networks that cannot be run backwards are refused with the block's reason.
TEST(CodecMultiAnalysis, NonInvertibleTransformsAreRefused)
{
    struct Case {
        const char* name;
        bool reversible;
        std::vector<std::string> settings;
        // Text that must appear in the error, specific enough to tell the kinds of refusal apart.
        const char* reason;
    };
    // The singular matrix has a second row that is half the first, so its determinant is 0. The
    // next two cases pair irreversible blocks with reversible stream data, and the last one puts a
    // 3 where the SERM block expects a usable divisor.
    const Case cases[] = {
        { "singular matrix", false,
            threeStage({ "Mmatrix_size:I2=9", "Mmatrix_coeffs:I2=1,2,0,0.5,1,0,0,0,1",
                "Mstage_xforms:I1={MATRIX,2,9,0,0}" }),
            "Near singular irreversible decorrelation transform block" },
        { "irreversible matrix over reversible samples", true,
            threeStage({ "Mmatrix_size:I2=9", "Mmatrix_coeffs:I2=1,0,0,0,1,0,0,0,1",
                "Mstage_xforms:I1={MATRIX,2,9,0,0}" }),
            "Encountered an irreversible decorrelation transform block which operates on reversible codestream "
            "sample data." },
        { "irreversible wavelet over reversible samples", true, threeStage({ "Mstage_xforms:I1={DWT,0,9,1,0}" }),
            "Encountered an irreversible DWT transform block" },
        { "SERM divisor 3", true,
            threeStage({ "Mmatrix_size:I3=12", "Mmatrix_coeffs:I3=1,1,1,0,0,3,0,2,1,1,0,1",
                "Mstage_xforms:I1={MATRIX,3,9,1,0}" }),
            "The offending divisor is 3." },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamSpec spec{ 12, 8, 0, 0, 1, c.reversible, 3 };
        spec.transform = c.settings;
        // The refusal is expected before any image is compared, so the PSNR bound is just a
        // placeholder above 0.
        const std::string err = codec_test::errorText([&] { transformRoundTrip(spec, 1.0); });
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
        // The SERM case is checked for its own reason alone, without the general message. The name
        // is turned into a std::string because comparing the two literals directly would compare
        // addresses.
        if (std::string(c.name) != "SERM divisor 3") {
            EXPECT_NE(err.find("Cannot perform forward multi-component transform based on the source image "
                               "components supplied."),
                      std::string::npos)
                << err;
        }
    }
}

// Code-stream generation end to end: images coded block by block (no
// wavelet levels, so that each block holds level-shifted image samples),
// written by the code-stream and decoded by opj_decompress and by our own
// decoder.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "CodecFixtures.h"
#include "CodestreamTestSupport.h"
#include "EncodeSupport.h"
#include "J2kDecodeSupport.h"
#include "orr/codestream/generation/ord_flush_state.h"
#include "orr/codestream/packets/orr_code_block.h"
#include "orr/codestream/orr_codestream_comment.h"
#include "orr/codestream/orr_codestream.h"
#include "orr/coding/ord_block_encoder.h"
#include "orr/orr_compressed_source.h"
#include "orr/orr_compressed_target.h"
#include "orr/params/siz_params.h"
#include "orr/mct/orr_multi_analysis.h"
#include "orr/samples/orr_sample_line.h"

using namespace codec_test;

namespace {

// A target in memory that can go back over what it holds (for TLM).
class MemoryTarget : public orr_compressed_target {
public:
    std::vector<std::uint8_t> bytes;
    bool rewritable = true;
    bool write(const std::uint8_t* buf, int n) override
    {
        if (rewrite_at >= 0) {
            if (static_cast<size_t>(rewrite_at + n) > bytes.size())
                return false;
            std::memcpy(bytes.data() + rewrite_at, buf, static_cast<size_t>(n));
            rewrite_at += n;
            return true;
        }
        bytes.insert(bytes.end(), buf, buf + n);
        return true;
    }
    bool open_rewrite(std::int64_t back) override
    {
        if (!rewritable || back > static_cast<std::int64_t>(bytes.size()))
            return false;
        rewrite_at = static_cast<std::int64_t>(bytes.size()) - back;
        return true;
    }
    bool close_rewrite() override
    {
        if (rewrite_at < 0)
            return false;
        rewrite_at = -1;
        return true;
    }

private:
    std::int64_t rewrite_at = -1;
};

// The images of these tests.
Image makeImage(int w, int h, int comps, unsigned seed)
{
    return codec_test::makeImage(w, h, comps, seed, Wave { 3, 0.07, 0.05, 10 });
}

struct Encoding {
    std::vector<std::string> attributes;
    int layers = 1;
    std::vector<std::int64_t> layer_bytes; // cumulative targets; empty: all in the last layer
    std::vector<std::uint16_t> thresholds; // slope thresholds instead
    // Called after each code-block is closed (for flushing while coding).
    std::function<void(orr_codestream&)> after_block = nullptr;
    std::int64_t max_bytes = 0; // `set_max_bytes` budget
    int restarts = 0; // the code-stream is written again after each restart
};

// Codes every block of every tile of `im` and writes the code-stream.
std::vector<std::uint8_t> encode(const Image& im, const Encoding& e, std::vector<std::int64_t>* layer_bytes_out = nullptr,
    MemoryTarget* use_target = nullptr, const char* comment = nullptr)
{
    siz_params siz;
    setImageSiz(siz, im.width, im.height, std::vector<int>(size_t(im.comps), 8));
    parseSizAttributes(siz, e.attributes);
    siz.finalize(false);

    MemoryTarget own;
    MemoryTarget& target = use_target ? *use_target : own;
    orr_codestream cs;
    DestroyGuard destroy_on_error { cs };
    cs.create(&siz, &target);
    if (comment != nullptr)
        cs.add_comment().put_text(comment);
    orr_params* root = cs.access_siz();
    EXPECT_TRUE(root->parse_attribute_string("Clevels=0"));
    EXPECT_TRUE(root->parse_attribute_string("Creversible=yes"));
    EXPECT_TRUE(root->parse_attribute_string("Cycc=no")); // the blocks hold the components as they are
    EXPECT_TRUE(root->parse_attribute_string(("Clayers=" + std::to_string(e.layers)).c_str()));
    parseCodingAttributes(root, e.attributes);

    if (e.restarts > 0)
        cs.enable_restart();
    if (e.max_bytes > 0)
        cs.set_max_bytes(e.max_bytes);
    auto coder = ord_block_encoder::create();
    orr_dims tiles;
    cs.get_valid_tiles(tiles);
    std::vector<std::int64_t> bytes;
    std::vector<MemoryTarget> restarted(static_cast<size_t>(e.restarts));
    for (int round = 0; round <= e.restarts; round++) {
        if (round > 0) {
            cs.restart(&restarted[static_cast<size_t>(round - 1)]);
            if (comment != nullptr)
                cs.add_comment().put_text(comment);
            if (e.max_bytes > 0)
                cs.set_max_bytes(e.max_bytes);
        }
        for (int ty = 0; ty < tiles.size.y; ty++)
            for (int tx = 0; tx < tiles.size.x; tx++) {
                orr_tile tile = cs.open_tile(orr_coords(tiles.pos.y + ty, tiles.pos.x + tx));
                for (int c = 0; c < im.comps; c++) {
                    orr_subband band = tile.access_component(c).access_resolution(0).access_subband(0);
                    orr_dims bdims, blocks;
                    band.get_dims(bdims);
                    band.get_valid_blocks(blocks);
                    orr_coords nominal, first;
                    band.get_block_size(nominal, first);
                    for (int by = blocks.pos.y; by < blocks.pos.y + blocks.size.y; by++)
                        for (int bx = blocks.pos.x; bx < blocks.pos.x + blocks.size.x; bx++) {
                            orr_code_block* cb = band.open_block(orr_coords(by, bx));
                            const int y0 = std::max(bdims.pos.y, by * nominal.y);
                            const int x0 = std::max(bdims.pos.x, bx * nominal.x);
                            const int rows = cb->size.y, cols = cb->size.x;
                            const int stripes = (rows + 3) / 4;
                            cb->reserve_sample_buffer(2, 4 * stripes * cols);
                            cb->sample_buffer = cb->reserved_buffer(2);
                            cb->sample_capacity = cb->reserved_capacity(2);
                            std::fill(cb->sample_buffer, cb->sample_buffer + 4 * stripes * cols, 0);
                            const int K = cb->K_max_prime;
                            std::uint32_t all = 0;
                            for (int y = 0; y < rows; y++)
                                for (int x = 0; x < cols; x++) {
                                    int v = im.planes[static_cast<size_t>(c)]
                                                     [static_cast<size_t>((y0 + y) * im.width + x0 + x)]
                                        - 128;
                                    std::uint32_t word = (static_cast<std::uint32_t>(std::abs(v)) << (31 - K))
                                        | (v < 0 ? 0x80000000u : 0u);
                                    cb->sample_buffer[y * cols + x] = static_cast<std::int32_t>(word);
                                    all |= word & 0x7FFFFFFFu;
                                }
                            cb->missing_msbs = all ? __builtin_clz(all) - 1 : K;
                            coder->encode(cb, true, 1.0, 0);
                            band.close_block(cb);
                            if (e.after_block)
                                e.after_block(cs);
                        }
                }
                tile.close();
            }
        bytes = e.layer_bytes;
        bytes.resize(static_cast<size_t>(e.layers), 0);
        std::vector<std::uint16_t> thresholds = e.thresholds;
        thresholds.resize(static_cast<size_t>(e.layers), 0);
        cs.flush(bytes.data(), e.layers, thresholds.data());
    }
    cs.destroy();
    if (layer_bytes_out)
        *layer_bytes_out = bytes;
    // After restarts: the last code-stream, which must equal the first.
    if (e.restarts > 0) {
        EXPECT_TRUE(restarted.back().bytes == target.bytes);
        return restarted.back().bytes;
    }
    return target.bytes;
}

double psnr(const std::vector<int>& a, const std::vector<int>& b)
{
    double se = 0;
    for (size_t i = 0; i < a.size(); i++)
        se += (a[i] - b[i]) * (a[i] - b[i]);
    return se == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * static_cast<double>(a.size()) / se);
}

} // namespace

// Lossless streams in every progression order, with tiles, precincts,
// several layers, SOP/EPH, PLT, TLM and block coding modes decode exactly,
// in opj_decompress and in our own decoder.
TEST(CodecCodestreamWriting, LosslessStreamsDecodeExactlyEverywhere)
{
    TempDir dir;
    const Image im = makeImage(77, 61, 3, 9);
    std::vector<Encoding> cases;
    for (const char* order : { "LRCP", "RLCP", "RPCL", "PCRL", "CPRL" })
        cases.push_back({ { std::string("Corder=") + order, "Stiles={32,40}", "Cprecincts={16,16}", "Cblk={8,8}" }, 3,
            { 2000, 6000, 0 }, {} });
    cases.push_back({ { "Cuse_sop=yes", "Cuse_eph=yes", "ORGgen_plt=yes", "ORGgen_tlm=1", "Stiles={30,30}" }, 2,
        { 5000, 0 }, {} });
    for (const char* modes : { "Cmodes=BYPASS", "Cmodes=RESTART|CAUSAL", "Cmodes=BYPASS|RESET|ERTERM|SEGMARK" })
        cases.push_back({ { modes, "Cblk={16,16}" }, 4, { 1500, 3000, 6000, 0 }, {} });
    cases.push_back({ { "Cblk={32,32}" }, 8, {}, {} });
    // Tile-parts at layer or component changes; TLM fixing the count (empty
    // tile-parts make it up), PLT segments cut at resolution changes.
    cases.push_back({ { "ORGtparts=L", "ORGgen_tlm=5", "ORGgen_plt=yes", "ORGplt_parts=C", "Stiles={40,40}",
                          "Cprecincts={8,8}", "Cblk={8,8}" },
        3, { 3000, 8000, 0 }, {} });
    cases.push_back({ { "ORGtparts=C", "Corder=CPRL", "ORGgen_tlm=3", "ORGtlm_style={byte,long}", "Cuse_sop=yes" }, 2,
        { 6000, 0 }, {} });
    for (const Encoding& e : cases) {
        std::string name;
        for (const std::string& a : e.attributes)
            name += a + " ";
        SCOPED_TRACE(name);
        std::vector<std::uint8_t> cs;
        ASSERT_EQ(errorText([&] { cs = encode(im, e); }), "<no error>");
        ASSERT_FALSE(cs.empty());

        // Tile-parts follow each other by their lengths up to EOC, and TLM
        // (when written) records exactly those lengths.
        std::vector<std::pair<int, long>> tparts;
        size_t p = 2;
        std::vector<std::uint8_t> tlm;
        while (p + 4 <= cs.size() && !(cs[p] == 0xFF && cs[p + 1] == 0x90)) {
            size_t len = static_cast<size_t>((cs[p + 2] << 8) | cs[p + 3]);
            if (cs[p + 1] == 0x55)
                tlm.insert(tlm.end(), cs.begin() + static_cast<std::ptrdiff_t>(p + 6),
                    cs.begin() + static_cast<std::ptrdiff_t>(p + 2 + len));
            p += 2 + len;
        }
        while (p + 12 <= cs.size() && cs[p] == 0xFF && cs[p + 1] == 0x90) {
            long psot = (long(cs[p + 6]) << 24) | (long(cs[p + 7]) << 16) | (long(cs[p + 8]) << 8) | cs[p + 9];
            tparts.push_back({ (cs[p + 4] << 8) | cs[p + 5], psot });
            p += static_cast<size_t>(psot);
        }
        ASSERT_EQ(p + 2, cs.size());
        EXPECT_EQ(cs[p + 1], 0xD9);
        if (!tlm.empty()) {
            std::vector<std::pair<int, long>> recorded;
            const bool one_byte = name.find("byte") != std::string::npos;
            for (size_t q = 0; q < tlm.size();) {
                int t = one_byte ? tlm[q] : (tlm[q] << 8) | tlm[q + 1];
                q += one_byte ? 1 : 2;
                long len = (long(tlm[q]) << 24) | (long(tlm[q + 1]) << 16) | (long(tlm[q + 2]) << 8) | tlm[q + 3];
                q += 4;
                recorded.push_back({ t, len });
            }
            EXPECT_EQ(recorded, tparts);
        }
        // 4 tiles of 5 parts (3 layers, then 2 empty), or 1 tile of 3
        // (one per component).
        if (name.find("ORGgen_tlm=5") != std::string::npos) {
            EXPECT_EQ(tparts.size(), 20u);
        }
        if (name.find("ORGgen_tlm=3") != std::string::npos) {
            EXPECT_EQ(tparts.size(), 3u);
        }

        std::vector<std::vector<int>> opj = opjDecodePlanes(dir, cs, im.comps);
        ASSERT_EQ(opj.size(), static_cast<size_t>(im.comps));
        for (int c = 0; c < im.comps; c++)
            EXPECT_TRUE(opj[static_cast<size_t>(c)] == im.planes[static_cast<size_t>(c)]) << "component " << c;

        DecodeResult ours;
        ASSERT_EQ(errorText([&] { ours = decodeCodestream(cs.data(), cs.size(), DecodeOptions()); }), "<no error>");
        ASSERT_EQ(ours.planes.size(), static_cast<size_t>(im.comps));
        for (int c = 0; c < im.comps; c++) {
            const Plane& p = ours.planes[static_cast<size_t>(c)];
            std::vector<int> got(p.samples.begin(), p.samples.end());
            EXPECT_TRUE(got == im.planes[static_cast<size_t>(c)]) << "component " << c;
        }
    }
}

// Byte targets bound each layer's cumulative size (the last layer takes
// the rest); the quality rises from layer to layer, as opj_decompress sees it.
TEST(CodecCodestreamWriting, LayerByteTargetsAndMonotoneQuality)
{
    TempDir dir;
    const Image im = makeImage(128, 96, 1, 4);
    Encoding e { { "Cblk={16,16}", "Corder=LRCP" }, 4, { 1200, 3000, 6000, 0 }, {} };
    std::vector<std::int64_t> sizes;
    std::vector<std::uint8_t> cs = encode(im, e, &sizes);
    ASSERT_EQ(sizes.size(), 4u);
    for (int l = 0; l < 3; l++) {
        EXPECT_LE(sizes[static_cast<size_t>(l)], e.layer_bytes[static_cast<size_t>(l)]) << l;
        EXPECT_GE(sizes[static_cast<size_t>(l)], e.layer_bytes[static_cast<size_t>(l)] * 9 / 10) << l;
    }
    EXPECT_EQ(sizes[3], static_cast<std::int64_t>(cs.size()));
    double last = 0;
    for (int l = 1; l <= 4; l++) {
        std::vector<std::vector<int>> opj = opjDecodePlanes(dir, cs, 1, 0, l);
        ASSERT_EQ(opj.size(), 1u);
        double q = psnr(opj[0], im.planes[0]);
        EXPECT_GT(q, last) << "layer " << l;
        last = q;
    }
    EXPECT_EQ(last, 99.0);

    // Slope thresholds drive the layers when given.
    Encoding t { { "Cblk={16,16}" }, 3, {}, { 60000, 50000, 0 } };
    std::vector<std::int64_t> tsizes;
    std::vector<std::uint8_t> ts = encode(im, t, &tsizes);
    EXPECT_LT(tsizes[0], tsizes[1]);
    EXPECT_LT(tsizes[1], tsizes[2]);
    std::vector<std::vector<int>> opj = opjDecodePlanes(dir, ts, 1);
    ASSERT_EQ(opj.size(), 1u);
    EXPECT_TRUE(opj[0] == im.planes[0]);
}

// What cannot be written is refused with the codec's errors, before any
// byte goes out; a target that cannot rewrite gets no TLM, with a warning.
TEST(CodecCodestreamWriting, RefusalsAndTlmWithoutRewriting)
{
    const Image im = makeImage(20, 18, 1, 2);
    siz_params siz;
    setImageSiz(siz, im.width, im.height, { 8 });
    siz.finalize(false);
    struct Case {
        const char* what;
        std::string expect;
    };
    const Case cases[] = {
        { "twice", "Attempting to open the same code-block more than once for writing!" },
        { "uncoded", "You may not currently flush compressed code-stream data without completing the compression of "
                     "all code-blocks in all precincts of all tiles." },
        // The other precincts are never reached at all.
        { "untouched", "You may not currently flush compressed code-stream data without completing the compression "
                       "of all code-blocks in all precincts of all tiles." },
        { "layers", "A code-stream holds from 1 to 16384 quality layers; 16385 layer specifications were given to "
                    "`orr_codestream::flush'." },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryTarget target;
        orr_codestream cs;
        cs.create(&siz, &target);
        cs.access_siz()->parse_attribute_string("Clevels=0");
        cs.access_siz()->parse_attribute_string("Cblk={8,8}");
        if (std::string(c.what) == "untouched")
            cs.access_siz()->parse_attribute_string("Cprecincts={8,8}");
        std::string err = errorText([&] {
            orr_tile tile = cs.open_tile(orr_coords(0, 0));
            orr_subband band = tile.access_component(0).access_resolution(0).access_subband(0);
            orr_code_block* cb = band.open_block(orr_coords(0, 0));
            band.close_block(cb);
            if (std::string(c.what) == "twice")
                band.open_block(orr_coords(0, 0));
            tile.close();
            std::vector<std::int64_t> bytes(16385, 0);
            cs.flush(bytes.data(), std::string(c.what) == "layers" ? 16385 : 1);
        });
        EXPECT_NE(err.find(c.expect), std::string::npos) << err;
        EXPECT_TRUE(target.bytes.empty());
        cs.destroy();
    }

    MemoryTarget plain;
    plain.rewritable = false;
    std::vector<std::uint8_t> stream;
    RecordingSink warnings;
    {
        ScopedSinks sinks(nullptr, &warnings);
        Encoding e { { "ORGgen_tlm=1" }, 1, {}, {} };
        stream = encode(im, e, nullptr, &plain);
    }
    EXPECT_NE(warnings.text().find("Unable to generate the TLM marker segments"), std::string::npos);
    for (const MarkerSegment& m : mainHeaderSegments(stream))
        EXPECT_NE(m.code, 0xFF55);
    DecodeResult ours = decodeCodestream(stream.data(), stream.size(), DecodeOptions());
    ASSERT_EQ(ours.planes.size(), 1u);
    EXPECT_TRUE(std::vector<int>(ours.planes[0].samples.begin(), ours.planes[0].samples.end()) == im.planes[0]);
}

// The version comment leads the comments; the caller's follow, text and
// bytes, and read back as they were put.
TEST(CodecCodestreamWriting, Comments)
{
    const Image im = makeImage(16, 16, 1, 3);
    std::vector<std::uint8_t> stream = encode(im, Encoding { {}, 1, {}, {} }, nullptr, nullptr, "made here");
    std::vector<MarkerSegment> com;
    for (const MarkerSegment& m : mainHeaderSegments(stream))
        if (m.code == 0xFF64)
            com.push_back(m);
    ASSERT_EQ(com.size(), 2u);
    EXPECT_EQ(std::string(com[0].body.begin() + 2, com[0].body.end()), "Orrery-v1.0");
    EXPECT_EQ(com[0].body[1], 1);
    EXPECT_EQ(std::string(com[1].body.begin() + 2, com[1].body.end()), "made here");
    // Our reader finds them in that order.
    ord_comment_list read;
    for (const MarkerSegment& m : com)
        read.add_from_segment(m.body.data(), static_cast<int>(m.body.size()));
    ASSERT_NE(read.first(), nullptr);
    EXPECT_STREQ(orr_codestream_comment(read.first()->next).get_text(), "made here");

    orr_codestream_comment none;
    EXPECT_FALSE(none.put_text("x"));
    ord_comment_list list;
    orr_codestream_comment text(list.append()), data(list.append());
    EXPECT_TRUE(text.put_text("first "));
    EXPECT_TRUE(text.put_text("second"));
    EXPECT_FALSE(text.put_data(reinterpret_cast<const std::uint8_t*>("x"), 1));
    EXPECT_STREQ(text.get_text(), "first second");
    const std::uint8_t bytes[] = { 0, 1, 2 };
    EXPECT_TRUE(data.put_data(bytes, 3));
    EXPECT_FALSE(data.put_text("x"));
    EXPECT_EQ(data.get_data(nullptr, 0, 100), 3);
    RecordingSink warnings;
    {
        ScopedSinks sinks(nullptr, &warnings);
        std::string big(70000, 'a');
        orr_codestream_comment long_text(list.append());
        EXPECT_TRUE(long_text.put_text(big.c_str()));
        EXPECT_EQ(std::strlen(long_text.get_text()), 65531u);
    }
    EXPECT_NE(warnings.text().find("Comment is being truncated"), std::string::npos);
}

// Transcoding: every block of an OpenJPEG code-stream read by our decoder
// and written again with `trans_out` gives a stream that opj_decompress
// decodes exactly as the original, layer by layer; a byte budget drops the
// last layer rather than exceed the budget.
TEST(CodecCodestreamWriting, TransOutKeepsEveryLayer)
{
    TempDir dir;
    std::string rgb = dir.path() + "/rgb.ppm";
    writePnm(rgb, 150, 110, 3);
    std::vector<std::uint8_t> original
        = opjCompress(dir, rgb, "-r 40,10,1 -t 64,64 -c [32,32],[16,16] -b 16,16 -p RPCL -SOP");
    ASSERT_FALSE(original.empty());

    auto transcode = [&](std::int64_t max_bytes, std::vector<std::int64_t>& sizes) {
        codestream_test::VectorSource source(original, ORR_SOURCE_CAP_SEQUENTIAL);
        orr_codestream in;
        in.create(&source);
        MemoryTarget target;
        orr_codestream out;
        out.create(in.access_siz(), &target);
        orr_dims tiles;
        in.get_valid_tiles(tiles);
        for (int ty = 0; ty < tiles.size.y; ty++)
            for (int tx = 0; tx < tiles.size.x; tx++) {
                orr_coords t(tiles.pos.y + ty, tiles.pos.x + tx);
                orr_tile ti = in.open_tile(t), to = out.open_tile(t);
                for (int c = 0; c < ti.get_num_components(); c++) {
                    orr_tile_component ci = ti.access_component(c), co = to.access_component(c);
                    for (int r = 0; r < ci.get_num_resolutions(); r++)
                        for (int b = (r == 0 ? 0 : 1); b <= (r == 0 ? 0 : 3); b++) {
                            orr_subband bi = ci.access_resolution(r).access_subband(b);
                            orr_subband bo = co.access_resolution(r).access_subband(b);
                            orr_dims blocks;
                            bi.get_valid_blocks(blocks);
                            for (int y = blocks.pos.y; y < blocks.pos.y + blocks.size.y; y++)
                                for (int x = blocks.pos.x; x < blocks.pos.x + blocks.size.x; x++) {
                                    orr_code_block* src = bi.open_block(orr_coords(y, x));
                                    orr_code_block* dst = bo.open_block(orr_coords(y, x));
                                    int n = src->num_passes, total = 0;
                                    dst->reserve_pass_arrays(n, false);
                                    for (int p = 0; p < n; p++) {
                                        dst->pass_lengths[p] = src->pass_lengths[p];
                                        dst->pass_slopes[p] = src->pass_slopes[p];
                                        total += src->pass_lengths[p];
                                    }
                                    dst->reserve_byte_buffer(total, false);
                                    std::memcpy(dst->byte_buffer, src->byte_buffer, static_cast<size_t>(total));
                                    dst->num_passes = n;
                                    dst->missing_msbs = src->missing_msbs;
                                    bi.close_block(src);
                                    bo.close_block(dst);
                                }
                        }
                }
                ti.close();
                to.close();
            }
        sizes.assign(3, 0);
        EXPECT_EQ(out.trans_out(max_bytes, sizes.data(), 3), 3);
        out.destroy();
        in.destroy();
        return target.bytes;
    };

    std::vector<std::int64_t> sizes;
    std::vector<std::uint8_t> copy;
    ASSERT_EQ(errorText([&] { copy = transcode(0, sizes); }), "<no error>");
    EXPECT_EQ(sizes[2], static_cast<std::int64_t>(copy.size()));
    EXPECT_LT(sizes[0], sizes[1]);
    for (int layers : { 1, 2, 3 }) {
        std::vector<std::vector<int>> a = opjDecodePlanes(dir, original, 3, 0, layers), b = opjDecodePlanes(dir, copy, 3, 0, layers);
        ASSERT_EQ(a.size(), 3u);
        EXPECT_TRUE(a == b) << layers << " layers";
    }

    std::vector<std::uint8_t> cut;
    const std::int64_t budget = (sizes[1] + sizes[2]) / 2;
    ASSERT_EQ(errorText([&] { cut = transcode(budget, sizes); }), "<no error>");
    EXPECT_LE(static_cast<std::int64_t>(cut.size()), budget);
    EXPECT_TRUE(opjDecodePlanes(dir, cut, 3) == opjDecodePlanes(dir, original, 3, 0, 2));
}

// A three-component image with a reversible multi-component transform
// (a dependency transform and a 5/3 wavelet along the components) pushed through
// the forward engine into the code-stream writer, and decoded back exactly
// by our own decoder.
// The reversible matrix below is given in the standard coefficient order
// (row r, column c at r + 3c); its step divisors are 1, 2, 1 and 1.  Read in
// the transposed legacy order its first divisor would be 0.
TEST(CodecCodestreamWriting, MultiComponentTransformImageDecodesExactly)
{
    const Image im = makeImage(37, 29, 3, 11);
    const std::vector<std::string> dep = { "Mtriang_size:I1=5", "Mtriang_coeffs:I1=1,2,-1,1,4",
        "Mvector_size:I2=3", "Mvector_coeffs:I2=0,5,-3", "Mstage_inputs:I1={0,2}", "Mstage_outputs:I1={0,2}",
        "Mstage_collections:I1={3,3}", "Mstage_xforms:I1={DEP,1,2,1,0}" };
    const std::vector<std::string> serm = { "Mmatrix_size:I5=12", "Mmatrix_coeffs:I5=1,1,1,1,2,1,1,-1,0,0,1,1",
        "Mstage_inputs:I4={0,2}", "Mstage_outputs:I4={0,2}", "Mstage_collections:I4={3,3}" };
    const std::vector<std::string> dwt = { "Mstage_inputs:I3={0,2}", "Mstage_outputs:I3={0,2}",
        "Mstage_collections:I3={3,3}", "Mstage_xforms:I3={DWT,1,9,1,0}" };
    const std::vector<std::string> offsets = { "Mvector_size:I9=3", "Mvector_coeffs:I9=128" };
    auto join = [](std::initializer_list<std::vector<std::string>> parts) {
        std::vector<std::string> all;
        for (const auto& p : parts)
            all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    struct Case {
        const char* name;
        std::vector<std::string> settings;
    };
    const Case cases[] = {
        { "dependency, 5/3 wavelet", join({ dep, dwt, offsets, { "Mnum_stages=2", "Mstages=1,3" } }) },
        { "SERM only", join({ serm, offsets, { "Mstage_xforms:I4={MATRIX,5,9,1,0}", "Mnum_stages=1", "Mstages=4" } }) },
        { "dependency, SERM, 5/3 wavelet",
            join({ dep, serm, dwt, offsets, { "Mstage_xforms:I4={MATRIX,5,0,1,0}", "Mnum_stages=3", "Mstages=1,4,3" } }) },
        // The main header has no stages, so the tile needs a COD of its own.
        { "SERM stage of the tile only",
            join({ serm, offsets, { "Mstage_xforms:I4={MATRIX,5,9,1,0}", "Mnum_stages:T0=1", "Mstages:T0=4" } }) },
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        const std::vector<std::string>& settings = tc.settings;
        std::vector<std::uint8_t> bytes;
        const std::string err = errorText([&] {
            siz_params siz;
            for (const char* a : { "Ssize={29,37}", "Scomponents=3", "Sprecision=8", "Ssigned=no", "Ssampling={1,1}",
                     "Sextensions=MCT", "Mcomponents=3", "Mprecision=8", "Msigned=no" })
                EXPECT_TRUE(siz.parse_attribute_string(a)) << a;
            siz.finalize(false);
            MemoryTarget target;
            orr_codestream cs;
            cs.create(&siz, &target);
            orr_params* root = cs.access_siz();
            for (const char* a : { "Clevels=2", "Creversible=yes", "Cycc=no", "Cblk={16,16}" })
                EXPECT_TRUE(root->parse_attribute_string(a)) << a;
            for (const std::string& a : settings)
                EXPECT_TRUE(root->parse_attribute_string(a.c_str())) << a;
            orr_tile tile = cs.open_tile(orr_coords(0, 0));
            orr_multi_analysis fwd;
            DestroyGuard guard { fwd };
            fwd.create(cs, tile);
            // Round-robin, one row of each output component at a time.
            pushTileRows(fwd, std::vector<orr_dims>(3, orr_dims({ 0, 0 }, { im.height, im.width })),
                [&](int c, int y, int x) { return im.planes[size_t(c)][size_t(y * im.width + x)] - 128; });
            fwd.destroy();
            tile.close();
            std::int64_t layer_bytes = 0;
            std::uint16_t threshold = 0;
            cs.flush(&layer_bytes, 1, &threshold);
            cs.destroy();
            bytes = target.bytes;
        });
        ASSERT_EQ(err, "<no error>");
        DecodeResult ours;
        ASSERT_EQ(errorText([&] { ours = decodeCodestream(bytes.data(), bytes.size(), DecodeOptions()); }), "<no error>");
        ASSERT_EQ(ours.planes.size(), 3u);
        for (int c = 0; c < 3; c++) {
            const Plane& p = ours.planes[size_t(c)];
            EXPECT_TRUE(std::vector<int>(p.samples.begin(), p.samples.end()) == im.planes[size_t(c)]) << "component " << c;
        }
    }
}

namespace {

// opj_decompress's or grk_decompress's samples (raw, component after
// component) of every layer.
std::vector<std::vector<int>> toolDecode(
    const std::string& tool, const TempDir& dir, const std::vector<std::uint8_t>& cs, int comps)
{
    if (tool == "opj")
        return opjDecodePlanes(dir, cs, comps);
    std::string in = dir.path() + "/grk.j2k", out = dir.path() + "/grk.raw";
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(cs.data()), static_cast<std::streamsize>(cs.size()));
    std::remove(out.c_str());
    if (run("grk_decompress -i '" + in + "' -o '" + out + "' >/dev/null 2>&1") != 0)
        return {};
    std::vector<std::uint8_t> raw = readFile(out);
    if (raw.empty() || raw.size() % static_cast<size_t>(comps) != 0)
        return {};
    const size_t n = raw.size() / static_cast<size_t>(comps);
    std::vector<std::vector<int>> planes(static_cast<size_t>(comps));
    for (int c = 0; c < comps; c++)
        planes[static_cast<size_t>(c)].assign(raw.begin() + static_cast<std::ptrdiff_t>(c * n),
            raw.begin() + static_cast<std::ptrdiff_t>((c + 1) * n));
    return planes;
}

// The SOT segments of a code-stream: (tile, TPsot, TNsot) in stream order.
std::vector<std::array<int, 3>> tileParts(const std::vector<std::uint8_t>& cs)
{
    std::vector<std::array<int, 3>> parts;
    size_t p = 2;
    while (p + 4 <= cs.size() && !(cs[p] == 0xFF && cs[p + 1] == 0x90))
        p += 2 + static_cast<size_t>((cs[p + 2] << 8) | cs[p + 3]);
    while (p + 12 <= cs.size() && cs[p] == 0xFF && cs[p + 1] == 0x90) {
        const size_t psot = (size_t(cs[p + 6]) << 24) | (size_t(cs[p + 7]) << 16) | (size_t(cs[p + 8]) << 8) | cs[p + 9];
        parts.push_back({ (cs[p + 4] << 8) | cs[p + 5], cs[p + 10], cs[p + 11] });
        if (psot < 14)
            break;
        p += psot;
    }
    return parts;
}

// Flushes while coding whenever something is ready, with the layer
// specifications of `e`; records the bytes out after each flush.
struct IncrementalFlusher {
    const Encoding& e;
    MemoryTarget& target;
    std::vector<size_t> sizes;
    void operator()(orr_codestream& cs)
    {
        if (!cs.ready_for_flush())
            return;
        std::vector<std::int64_t> bytes = e.layer_bytes;
        bytes.resize(static_cast<size_t>(e.layers), 0);
        std::vector<std::uint16_t> thresholds = e.thresholds;
        thresholds.resize(static_cast<size_t>(e.layers), 0);
        cs.flush(bytes.data(), e.layers, thresholds.data());
        sizes.push_back(target.bytes.size());
    }
};

} // namespace

// Flushing whenever a precinct is ready writes the code-stream while the
// blocks are still being coded; with the same slope thresholds it decodes,
// layer by layer, exactly as the stream written by one flush at the end, in
// opj_decompress and grk_decompress.
TEST(CodecCodestreamWriting, IncrementalFlushingMatchesOneFlush)
{
    TempDir dir;
    const Image im = makeImage(70, 52, 3, 21);
    struct Case {
        std::vector<std::string> attributes;
        size_t min_flushes; // flushes that wrote something before the end
    };
    const Case cases[] = {
        { { "Corder=RPCL", "Stiles={32,40}", "Cprecincts={16,16}", "Cblk={8,8}" }, 4 },
        { { "Corder=PCRL", "Cprecincts={16,16}", "Cblk={8,8}", "Cuse_sop=yes", "Cuse_eph=yes", "ORGgen_plt=yes" }, 4 },
        { { "Corder=CPRL", "Cprecincts={32,32}", "Cblk={16,16}", "ORGgen_tlm=50" }, 2 },
        // Layer-dominant: the walk waits for the first uncoded precinct of
        // the first layer; tile-parts at resolution changes.
        { { "Corder=LRCP", "Stiles={26,70}", "Cprecincts={8,8}", "Cblk={8,8}", "ORGtparts=R" }, 1 },
    };
    for (const Case& c : cases) {
        std::string name;
        for (const std::string& a : c.attributes)
            name += a + " ";
        SCOPED_TRACE(name);
        Encoding once { c.attributes, 3, {}, { 60000, 52000, 0 } };
        std::vector<std::uint8_t> single = encode(im, once);
        ASSERT_FALSE(single.empty());

        MemoryTarget target;
        Encoding incremental = once;
        IncrementalFlusher flusher { incremental, target, {} };
        incremental.after_block = [&](orr_codestream& cs) { flusher(cs); };
        std::vector<std::uint8_t> stream;
        ASSERT_EQ(errorText([&] { stream = encode(im, incremental, nullptr, &target); }), "<no error>");
        size_t early = 0;
        for (size_t i = 0; i < flusher.sizes.size(); i++)
            if (flusher.sizes[i] > (i ? flusher.sizes[i - 1] : 0) && flusher.sizes[i] < stream.size())
                early++;
        EXPECT_GE(early, c.min_flushes);
        // Each tile's last tile-part carries the count; TLM (reserved for
        // more parts than come) still records every tile-part.
        std::vector<std::array<int, 3>> parts = tileParts(stream);
        ASSERT_FALSE(parts.empty());
        EXPECT_NE(parts.back()[2], 0);

        for (int layers = 1; layers <= 3; layers++) {
            EXPECT_TRUE(opjDecodePlanes(dir, stream, 3, 0, layers) == opjDecodePlanes(dir, single, 3, 0, layers)) << layers << " layers";
        }
        for (const char* tool : { "opj", "grk" }) {
            std::vector<std::vector<int>> got = toolDecode(tool, dir, stream, 3);
            ASSERT_EQ(got.size(), 3u) << tool;
            for (int k = 0; k < 3; k++)
                EXPECT_TRUE(got[static_cast<size_t>(k)] == im.planes[static_cast<size_t>(k)]) << tool << " component " << k;
        }
        DecodeResult ours = decodeCodestream(stream.data(), stream.size(), DecodeOptions());
        ASSERT_EQ(ours.planes.size(), 3u);
        EXPECT_TRUE(std::vector<int>(ours.planes[2].samples.begin(), ours.planes[2].samples.end()) == im.planes[2]);
    }
}

// Tile-part interruptions: a tile whose next precinct is not ready is cut
// into another tile-part only while `ORGtpart_interrupts` allows; past that
// (once per code-stream) a warning, and the packets wait for the next one.
TEST(CodecCodestreamWriting, TilePartInterruptionsAreBounded)
{
    TempDir dir;
    const Image im = makeImage(64, 64, 1, 5);
    for (int interrupts : { 0, 2, 200 }) {
        SCOPED_TRACE(interrupts);
        Encoding e { { "Corder=RPCL", "Cprecincts={16,16}", "Cblk={16,16}",
                         "ORGtpart_interrupts=" + std::to_string(interrupts) },
            1, {}, {} };
        MemoryTarget target;
        IncrementalFlusher flusher { e, target, {} };
        e.after_block = [&](orr_codestream& cs) { flusher(cs); };
        RecordingSink warnings;
        std::vector<std::uint8_t> stream;
        {
            ScopedSinks sinks(nullptr, &warnings);
            stream = encode(im, e, nullptr, &target);
        }
        // 16 precincts, each ready in turn: one tile-part per interruption
        // allowed, plus the last.
        const size_t expect = static_cast<size_t>(std::min(interrupts, 15)) + 1;
        EXPECT_EQ(tileParts(stream).size(), expect);
        const size_t said = warnings.text().find("Unable to introduce sufficient tile-part interruptions");
        EXPECT_EQ(said != std::string::npos, interrupts < 15) << warnings.text();
        if (said != std::string::npos) {
            EXPECT_EQ(warnings.text().find("Unable to introduce", said + 1), std::string::npos);
        }
        std::vector<std::vector<int>> got = opjDecodePlanes(dir, stream, 1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(got[0] == im.planes[0]);
    }
}

// Byte targets with incremental flushing: each flush sizes the layers of
// what is ready against its share of the targets, so the whole stream keeps
// within them; a layer-dominant order cannot be sized that way once packets
// of a precinct are out.
TEST(CodecCodestreamWriting, IncrementalByteTargets)
{
    TempDir dir;
    const Image im = makeImage(96, 96, 1, 8);
    Encoding e { { "Corder=RPCL", "Cprecincts={32,32}", "Cblk={16,16}" }, 2, { 2500, 5000 }, {} };
    MemoryTarget target;
    IncrementalFlusher flusher { e, target, {} };
    e.after_block = [&](orr_codestream& cs) { flusher(cs); };
    std::vector<std::int64_t> sizes;
    std::vector<std::uint8_t> stream = encode(im, e, &sizes, &target);
    ASSERT_EQ(sizes.size(), 2u);
    EXPECT_LE(sizes[0], 2500);
    EXPECT_LE(static_cast<std::int64_t>(stream.size()), 5000);
    EXPECT_EQ(sizes[1], static_cast<std::int64_t>(stream.size()));
    EXPECT_GT(stream.size(), 4000u);
    std::vector<std::vector<int>> got = opjDecodePlanes(dir, stream, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_GT(psnr(got[0], im.planes[0]), 25.0);

    Encoding lrcp { { "Corder=LRCP", "Cprecincts={32,32}", "Cblk={16,16}" }, 2, { 2500, 5000 }, {} };
    MemoryTarget t2;
    IncrementalFlusher f2 { lrcp, t2, {} };
    lrcp.after_block = [&](orr_codestream& cs) { f2(cs); };
    std::string err = errorText([&] { encode(im, lrcp, nullptr, &t2); });
    EXPECT_NE(err.find("Attempting to run rate-control simulation on a precinct for which one or more packets have "
                       "already been written"),
        std::string::npos)
        << err;
}

// Within a byte budget, a flush made when every block but the last is coded
// (97 x 97 samples in blocks of 16: the last block holds one sample) may not
// spend what the last flush needs for the precinct still waiting, its
// tile-part header and EOC. Flushing whenever a precinct is ready, the stream
// stays within the budget and opj_decompress reads it; also with layers by
// slope thresholds, the first of which alone would pass the budget, and with
// the first layer's byte target near or at the budget.
TEST(CodecCodestreamWriting, FlushesLeaveRoomForTheRestOfTheBudget)
{
    TempDir dir;
    const Image im = makeImage(97, 97, 1, 23);
    const std::int64_t budget = 5000;
    struct Case {
        std::vector<std::string> attributes;
        std::vector<std::int64_t> layer_bytes;
        std::vector<std::uint16_t> thresholds;
    };
    const Case cases[] = {
        { { "Corder=RPCL", "Cprecincts={32,32}", "Cblk={16,16}" }, { 2000, 0 }, {} },
        { { "Corder=PCRL", "Cprecincts={32,32}", "Cblk={16,16}", "Cuse_sop=yes", "Cuse_eph=yes", "ORGgen_plt=yes" },
            { 2000, 0 }, {} },
        { { "Corder=RPCL", "Stiles={64,97}", "Cprecincts={16,16}", "Cblk={16,16}" }, { 2000, 0 }, {} },
        // Past the last interruption the tile-part is held back, with its
        // PLT lengths.
        { { "Corder=RPCL", "Cprecincts={16,16}", "Cblk={16,16}", "ORGgen_plt=yes", "ORGtpart_interrupts=2" },
            { 2000, 0 }, {} },
        { { "Corder=RPCL", "Cprecincts={32,32}", "Cblk={16,16}" }, {}, { 1, 0 } },
        // The first layer's target near or at the budget: what is left for
        // the last flush goes to its first layer, and the packets of the
        // last layer still need a byte each (seven with SOP).
        { { "Corder=PCRL", "Cprecincts={16,16}", "Cblk={16,16}" }, { 4900, 0 }, {} },
        { { "Corder=PCRL", "Cprecincts={16,16}", "Cblk={16,16}", "Cuse_sop=yes" }, { budget, 0 }, {} },
    };
    for (const Case& c : cases) {
        std::string name = c.thresholds.empty() ? "" : "by thresholds: ";
        for (const std::string& a : c.attributes)
            name += a + " ";
        SCOPED_TRACE(name);
        Encoding e { c.attributes, 2, c.layer_bytes, c.thresholds, nullptr, budget };
        MemoryTarget target;
        IncrementalFlusher flusher { e, target, {} };
        e.after_block = [&](orr_codestream& cs) { flusher(cs); };
        std::vector<std::uint8_t> stream;
        ASSERT_EQ(errorText([&] { stream = encode(im, e, nullptr, &target); }), "<no error>");
        EXPECT_LE(static_cast<std::int64_t>(stream.size()), budget);
        EXPECT_GT(static_cast<std::int64_t>(stream.size()), budget * 9 / 10);
        // Written while coding, not all at the end.
        ASSERT_FALSE(flusher.sizes.empty());
        EXPECT_GT(flusher.sizes.front(), 0u);
        EXPECT_LT(flusher.sizes.front(), stream.size() / 2);
        std::vector<std::vector<int>> got = opjDecodePlanes(dir, stream, 1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_GT(psnr(got[0], im.planes[0]), 25.0);
    }
}

// A restarted code-stream writes, over its new target, the same bytes as the
// first time (tiles, layers, TLM and comments included); restarting is
// refused unless enabled before the first tile, while a tile is open, or in
// the form of the other direction.
TEST(CodecCodestreamWriting, RestartWritesTheSameCodestreamAgain)
{
    const Image im = makeImage(50, 40, 3, 13);
    const Encoding cases[] = {
        { { "Stiles={32,32}", "Cblk={8,8}", "Cprecincts={16,16}", "ORGgen_tlm=2", "ORGtparts=L" }, 2, { 3000, 0 }, {},
            nullptr, 0, 2 },
        { { "Cblk={16,16}" }, 1, {}, {}, nullptr, 2500, 1 },
    };
    for (const Encoding& e : cases) {
        std::vector<std::uint8_t> again;
        ASSERT_EQ(errorText([&] { again = encode(im, e, nullptr, nullptr, "note"); }), "<no error>");
        Encoding fresh = e;
        fresh.restarts = 0;
        EXPECT_TRUE(again == encode(im, fresh, nullptr, nullptr, "note"));
    }

    siz_params siz;
    for (const char* a : { "Ssize={16,16}", "Scomponents=1", "Sprecision=8", "Ssigned=no", "Ssampling={1,1}" })
        ASSERT_TRUE(siz.parse_attribute_string(a));
    siz.finalize(false);
    const std::vector<std::uint8_t> stream = encode(makeImage(16, 16, 1, 1), Encoding { {}, 1, {}, {} });
    struct Refusal {
        const char* what;
        const char* expect;
    };
    const Refusal refusals[] = {
        { "not enabled", "unless `orr_codestream::enable_restart' was called" },
        { "enabled late", "You may not call `orr_codestream::enable_restart' after opening the first tile." },
        { "tile open", "You must close all open tile interfaces before calling `orr_codestream::restart'." },
        { "input form on output", "You may not use the input form of `orr_codestream::restart'" },
        { "output form on input", "You may not use the output form of `orr_codestream::restart'" },
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        const std::string what = r.what;
        MemoryTarget target, other;
        codestream_test::VectorSource source(stream, ORR_SOURCE_CAP_SEQUENTIAL);
        orr_codestream cs;
        std::string err = errorText([&] {
            if (what == "output form on input") {
                cs.create(&source);
                cs.enable_restart();
                cs.restart(&other);
            }
            cs.create(&siz, &target);
            if (what != "not enabled" && what != "enabled late")
                cs.enable_restart();
            orr_tile tile = cs.open_tile(orr_coords(0, 0));
            if (what == "enabled late")
                cs.enable_restart();
            if (what == "tile open")
                cs.restart(&other);
            tile.close();
            if (what == "input form on output")
                cs.restart(&source);
            cs.restart(&other);
        });
        EXPECT_NE(err.find(r.expect), std::string::npos) << err;
        if (cs.exists())
            cs.destroy();
    }
}

// Reading: a restarted code-stream reads another code-stream (of other
// dimensions) as a new one would, keeping the discarded resolution levels.
TEST(CodecCodestreamWriting, RestartReadsAnotherCodestream)
{
    TempDir dir;
    std::string a = dir.path() + "/a.pgm", b = dir.path() + "/b.ppm";
    writePnm(a, 40, 30, 1);
    writePnm(b, 64, 48, 3);
    std::vector<std::uint8_t> first = opjCompress(dir, a, "-n 3");
    std::vector<std::uint8_t> second = opjCompress(dir, b, "-n 4 -r 10");
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    codestream_test::VectorSource s1(first, ORR_SOURCE_CAP_SEQUENTIAL), s2(second, ORR_SOURCE_CAP_SEQUENTIAL);
    orr_codestream cs;
    ASSERT_EQ(errorText([&] {
        cs.create(&s1);
        cs.enable_restart();
        cs.apply_input_restrictions(0, 0, 1, 0, nullptr);
        cs.restart(&s2);
    }),
        "<no error>");
    EXPECT_EQ(cs.get_num_components(), 3);
    orr_dims dims;
    cs.get_dims(0, dims);
    EXPECT_EQ(dims.size, orr_coords(24, 32));
    cs.destroy();
}

// `set_max_bytes` caps the whole code-stream, the last layer taking the
// budget when it has no target of its own, also where a lower layer's own
// target reaches past the budget; it may be set once.
TEST(CodecCodestreamWriting, MaxBytesCapsTheOutput)
{
    TempDir dir;
    const Image im = makeImage(96, 80, 1, 17);
    const std::pair<std::int64_t, std::int64_t> cases[] = { { 1500, 1000 }, { 4000, 1000 }, { 1500, 3000 } };
    for (const auto& [cap, first_layer] : cases) {
        SCOPED_TRACE(std::to_string(cap) + " bytes, the first layer " + std::to_string(first_layer));
        Encoding e { { "Cblk={16,16}" }, 2, { first_layer, 0 }, {}, nullptr, cap };
        std::vector<std::uint8_t> stream = encode(im, e);
        EXPECT_LE(static_cast<std::int64_t>(stream.size()), cap);
        EXPECT_GT(static_cast<std::int64_t>(stream.size()), cap * 8 / 10);
        std::vector<std::vector<int>> got = opjDecodePlanes(dir, stream, 1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_GT(psnr(got[0], im.planes[0]), 15.0);
    }
    siz_params siz;
    for (const char* a : { "Ssize={16,16}", "Scomponents=1", "Sprecision=8", "Ssigned=no", "Ssampling={1,1}" })
        ASSERT_TRUE(siz.parse_attribute_string(a));
    siz.finalize(false);
    MemoryTarget target;
    orr_codestream cs;
    std::string err = errorText([&] {
        cs.create(&siz, &target);
        cs.set_max_bytes(100);
        cs.set_max_bytes(200);
    });
    EXPECT_NE(err.find("\"orr_codestream::set_max_bytes\" may not be called multiple times."), std::string::npos);
    cs.destroy();
}

// Profile-0 wants every tile's first tile-part first, in tile order; and a
// code-stream with a textualisation sink reports each tile's attributes as
// the tile is released.
TEST(CodecCodestreamWriting, FirstTilePartOrderAndTileReports)
{
    const Image im = makeImage(256, 128, 1, 3);
    struct Case {
        std::vector<std::string> attributes;
        bool violation;
    };
    const Case cases[] = {
        { { "Sprofile=PROFILE0", "Stiles={128,128}", "Cblk={32,32}" }, false },
        { { "Sprofile=PROFILE0", "Stiles={128,128}", "Cblk={32,32}", "ORGtparts=L" }, true },
    };
    for (const Case& c : cases) {
        RecordingSink warnings;
        {
            ScopedSinks sinks(nullptr, &warnings);
            encode(im, Encoding { c.attributes, 2, {}, { 60000, 0 } });
        }
        EXPECT_EQ(warnings.text().find("all first tile-parts of all tiles must appear first") != std::string::npos,
            c.violation)
            << warnings.text();
    }

    siz_params siz;
    for (const char* a : { "Ssize={16,32}", "Stiles={16,16}", "Scomponents=1", "Sprecision=8", "Ssigned=no",
             "Ssampling={1,1}" })
        ASSERT_TRUE(siz.parse_attribute_string(a));
    siz.finalize(false);
    MemoryTarget target;
    RecordingSink report;
    orr_codestream cs;
    ASSERT_EQ(errorText([&] {
        cs.create(&siz, &target);
        cs.access_siz()->parse_attribute_string("Clevels=0");
        cs.access_siz()->parse_attribute_string("Clayers:T1=3");
        cs.set_textualization(&report);
        for (int t = 0; t < 2; t++) {
            orr_tile tile = cs.open_tile(orr_coords(0, t));
            orr_subband band = tile.access_component(0).access_resolution(0).access_subband(0);
            orr_dims blocks;
            band.get_valid_blocks(blocks);
            band.close_block(band.open_block(blocks.pos));
            tile.close();
        }
        std::int64_t bytes = 0;
        cs.flush(&bytes, 1);
        // A flush once everything is out writes nothing more and reports
        // the same.
        const size_t written = target.bytes.size();
        bytes = 0;
        std::uint16_t threshold = 0;
        cs.flush(&bytes, 1, &threshold);
        EXPECT_EQ(target.bytes.size(), written);
        EXPECT_EQ(bytes, static_cast<std::int64_t>(written));
    }),
        "<no error>");
    cs.destroy();
    const std::string text = report.text();
    const size_t t0 = text.find(">> New attributes for tile 0:"), t1 = text.find(">> New attributes for tile 1:");
    ASSERT_NE(t0, std::string::npos) << text;
    ASSERT_NE(t1, std::string::npos) << text;
    EXPECT_LT(t0, t1);
    EXPECT_NE(text.find("Clayers:T1=3", t1), std::string::npos) << text;
}

// Automatic flushing through the compression road: the subband encoders
// report their block rows, and half the code-stream is out when half the
// image is pushed; the finished stream decodes exactly.
TEST(CodecCodestreamWriting, AutoFlushWritesWhileCoding)
{
    TempDir dir;
    const Image im = makeImage(96, 160, 1, 29);
    siz_params siz;
    for (const char* a : { "Ssize={160,96}", "Scomponents=1", "Sprecision=8", "Ssigned=no", "Ssampling={1,1}" })
        ASSERT_TRUE(siz.parse_attribute_string(a));
    siz.finalize(false);
    MemoryTarget target;
    orr_codestream cs;
    size_t before_end = 0; // bytes out at half the image
    ASSERT_EQ(errorText([&] {
        cs.create(&siz, &target);
        for (const char* a : { "Clevels=2", "Creversible=yes", "Cblk={8,8}", "Cprecincts={16,16}", "Corder=PCRL" })
            EXPECT_TRUE(cs.access_siz()->parse_attribute_string(a)) << a;
        std::int64_t bytes = 0;
        std::uint16_t threshold = 0;
        cs.auto_flush(16, 16, 0, 0, &bytes, 1, &threshold);
        orr_tile tile = cs.open_tile(orr_coords(0, 0));
        orr_multi_analysis fwd;
        DestroyGuard guard { fwd };
        fwd.create(cs, tile);
        orr_sample_line* line = fwd.exchange_line(0, false);
        for (int y = 0; y < im.height && line != nullptr; y++) {
            for (int x = 0; x < im.width; x++) {
                const int v = im.planes[0][size_t(y * im.width + x)] - 128;
                if (line->get_buf16())
                    line->get_buf16()[x] = static_cast<std::int16_t>(v);
                else
                    line->get_buf32()[x] = v;
            }
            line = fwd.exchange_line(0, true);
            if (y == im.height / 2)
                before_end = target.bytes.size();
        }
        fwd.destroy();
        tile.close();
        cs.flush(&bytes, 1, &threshold);
    }),
        "<no error>");
    cs.destroy();
    EXPECT_GT(before_end, 200u);
    EXPECT_LT(before_end, target.bytes.size() * 2 / 3);
    std::vector<std::vector<int>> got = opjDecodePlanes(dir, target.bytes, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0] == im.planes[0]);
}

// Rate statistics: pass bytes go to the bin of their slope (bytes of passes
// without a slope go with the next one that has one, slopes below 0x8000 to
// bin 0); the predicted threshold is the highest bin at which the bytes from
// the top reach the budget of the samples seen (with the margin) or of the
// whole image.
TEST(CodecCodestreamWriting, RateStatisticsPredictThresholds)
{
    ord_rate_stats stats(1000, 10000, true); // 0.1 byte per sample, margin 4721
    const int lengths1[] = { 100, 50, 200 };
    const std::uint16_t slopes1[] = { 0xF000, 0, 0xA000 };
    stats.add_block(1000, 3, lengths1, slopes1);
    const int lengths2[] = { 600, 40 };
    const std::uint16_t slopes2[] = { 0xC000, 0x7000 };
    stats.add_block(1000, 2, lengths2, slopes2);
    EXPECT_EQ(stats.lowest_bin, 0);
    EXPECT_EQ(stats.highest_bin, 0xF000 / 16 - 2048);
    // Seen: (2000 + 4721) x 0.1 + 1 = 673.1 bytes, reached at bin 1024
    // (100 + 600); the whole image's 1001 bytes are never reached.
    EXPECT_EQ(stats.predicted_threshold(false), 1024 * 16 + 0x7FFF);
    EXPECT_EQ(stats.predicted_threshold(true), 0);
    const int lengths3[] = { 100 };
    const std::uint16_t slopes3[] = { 0x9000 };
    stats.add_block(500, 1, lengths3, slopes3); // 1090 bytes in all
    EXPECT_EQ(stats.predicted_threshold(true), (0x9000 / 16 - 2048) * 16 + 0x7FFF);
    // Trim points: (T + 7) / 8 samples first, then every (T + 7) / 16.
    EXPECT_TRUE(stats.trim_due());
    ord_rate_stats once(1000, 100000, false);
    once.add_block(50000, 1, lengths3, slopes3);
    EXPECT_FALSE(once.trim_due());
    // Bytes of slopes below bin 0's range bound no threshold.
    ord_rate_stats low(100, 1000, true);
    const int lengths4[] = { 60, 300 };
    const std::uint16_t slopes4[] = { 0x9000, 0x7000 };
    low.add_block(1000, 2, lengths4, slopes4);
    EXPECT_EQ(low.predicted_threshold(true), 0);
}

// Flushed as they are coded, tiles coded out of order reach the code-stream
// out of order: a Profile-0 code-stream is warned about, and TLM with
// implied tile numbers cannot record it.
TEST(CodecCodestreamWriting, TilesFlushedOutOfOrder)
{
    struct Case {
        const char* name;
        std::vector<const char*> attributes;
        const char* warning;
        const char* error;
    };
    const Case cases[] = {
        { "profile 0", { "Sprofile=PROFILE0" }, "all first tile-parts of all tiles must appear first", nullptr },
        { "implied TLM", { "ORGgen_tlm=1", "ORGtlm_style={implied,long}" }, nullptr,
            "requires tiles to be written in lexicographic order" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        siz_params siz;
        for (const char* a : { "Ssize={128,256}", "Stiles={128,128}", "Scomponents=1", "Sprecision=8", "Ssigned=no",
                 "Ssampling={1,1}" })
            ASSERT_TRUE(siz.parse_attribute_string(a));
        for (const char* a : c.attributes) {
            if (a[0] == 'S') {
                ASSERT_TRUE(siz.parse_attribute_string(a));
            }
        }
        siz.finalize(false);
        MemoryTarget target;
        RecordingSink warnings, errors;
        orr_codestream cs;
        {
            ScopedSinks sinks(&errors, &warnings);
            try {
                cs.create(&siz, &target);
                cs.access_siz()->parse_attribute_string("Clevels=0");
                for (const char* a : c.attributes)
                    if (a[0] != 'S')
                        cs.access_siz()->parse_attribute_string(a);
                for (int t : { 1, 0 }) {
                    orr_tile tile = cs.open_tile(orr_coords(0, t));
                    orr_subband band = tile.access_component(0).access_resolution(0).access_subband(0);
                    orr_dims blocks;
                    band.get_valid_blocks(blocks);
                    for (int y = 0; y < blocks.size.y; y++)
                        for (int x = 0; x < blocks.size.x; x++)
                            band.close_block(band.open_block(orr_coords(blocks.pos.y + y, blocks.pos.x + x)));
                    tile.close();
                    std::int64_t bytes = 0;
                    cs.flush(&bytes, 1);
                }
            } catch (...) {
            }
        }
        if (c.warning != nullptr) {
            EXPECT_NE(warnings.text().find(c.warning), std::string::npos) << warnings.text();
            EXPECT_EQ(errors.text(), "");
            std::vector<std::array<int, 3>> parts = tileParts(target.bytes);
            ASSERT_EQ(parts.size(), 2u);
            EXPECT_EQ(parts[0][0], 1);
        }
        if (c.error != nullptr) {
            EXPECT_NE(errors.text().find(c.error), std::string::npos) << errors.text();
        }
        cs.destroy();
    }
}

namespace {

// Codes `im` (8-bit, unsigned) tile by tile through the forward transforms
// and writes the code-stream; an error ends the encoding with its text.
std::vector<std::uint8_t> encodeThroughTransforms(const Image& im, const std::vector<std::string>& attributes, std::string& err)
{
    std::vector<std::uint8_t> bytes;
    err = errorText([&] {
        siz_params siz;
        setImageSiz(siz, im.width, im.height, std::vector<int>(size_t(im.comps), 8));
        parseSizAttributes(siz, attributes);
        siz.finalize(false);
        MemoryTarget target;
        orr_codestream cs;
        DestroyGuard destroy_on_error { cs };
        cs.create(&siz, &target);
        orr_params* root = cs.access_siz();
        parseCodingAttributes(root, attributes);
        orr_dims tiles;
        cs.get_valid_tiles(tiles);
        for (int ty = 0; ty < tiles.size.y; ty++)
            for (int tx = 0; tx < tiles.size.x; tx++) {
                orr_tile tile = cs.open_tile(orr_coords(tiles.pos.y + ty, tiles.pos.x + tx));
                orr_multi_analysis fwd;
                DestroyGuard guard { fwd };
                fwd.create(cs, tile);
                std::vector<orr_dims> dims(static_cast<size_t>(im.comps));
                for (int c = 0; c < im.comps; c++) {
                    orr_tile_component tc = tile.access_component(c);
                    tc.access_resolution(tc.get_num_resolutions() - 1).get_dims(dims[size_t(c)]);
                }
                pushTileRows(fwd, dims, [&](int c, int y, int x) {
                    return im.planes[size_t(c)][size_t(dims[size_t(c)].pos.y + y) * size_t(im.width)
                               + size_t(dims[size_t(c)].pos.x + x)]
                        - 128;
                });
                fwd.destroy();
                tile.close();
            }
        std::int64_t layer_bytes = 0;
        std::uint16_t threshold = 0;
        cs.flush(&layer_bytes, 1, &threshold);
        cs.destroy();
        bytes = target.bytes;
    });
    return bytes;
}

} // namespace

// A tile or tile-component with a decomposition structure of its own (other
// levels, or other splits with the same levels) gets quantisation values for
// its own subbands: the stream decodes exactly where reversible, and within a
// PSNR bound where not. Streams of plain dyadic structures per tile also
// decode exactly in opj_decompress.
TEST(CodecCodestreamWriting, TilesWithTheirOwnDecompositionStructure)
{
    const Image grey = makeImage(96, 80, 1, 21), rgb = makeImage(96, 80, 3, 22);
    struct Case {
        const char* name;
        const Image* im;
        bool reversible;
        bool plain; // dyadic everywhere: opj_decompress reads it
        std::vector<std::string> settings;
    };
    const Case cases[] = {
        { "splits of a tile, same levels", &grey, true, false, { "Clevels=2", "Cdecomp:T4=B(V--:V--:V--),B(-:-:-)" } },
        { "splits of a tile, same levels, irreversible", &grey, false, false,
            { "Clevels=2", "Cdecomp:T4=B(V--:V--:V--),B(-:-:-)" } },
        // The tile's values start as the main header's do; the main
        // header's shorter list must not stand for the tile's.
        { "splits of a tile, values the main header's extend to", &grey, true, false,
            { "Clevels=1", "Cdecomp:T4=B(V--:V--:V--)", "Qabs_ranges=12,12,12,12", "Qabs_ranges:T4=12,12,12,12,12,12,12" } },
        { "horizontal-only first level, fewer levels in a tile", &grey, true, false,
            { "Clevels=3", "Cdecomp=H(-),B(-:-:-)", "Clevels:T2=1" } },
        { "splits of a tile-component", &rgb, true, false, { "Clevels=2", "Cdecomp:T4C1=B(H--:V--:-),B(-:-:-)" } },
        { "splits of a tile-component, irreversible", &rgb, false, false,
            { "Clevels=2", "Cdecomp:T4C1=B(H--:V--:-),B(-:-:-)" } },
        { "levels per tile", &grey, true, true, { "Clevels=3", "Clevels:T1=1", "Clevels:T5=0" } },
        { "levels per tile-component", &rgb, true, true, { "Clevels=2", "Clevels:T4C2=4" } },
        { "levels per tile, irreversible", &rgb, false, true, { "Clevels=3", "Clevels:T1=1", "Clevels:T4C0=5" } },
    };
    TempDir dir;
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        const Image& im = *tc.im;
        std::vector<std::string> attributes = { "Stiles={32,32}", "Cblk={16,16}", "Cycc=no" };
        attributes.push_back(tc.reversible ? "Creversible=yes" : "Creversible=no");
        attributes.insert(attributes.end(), tc.settings.begin(), tc.settings.end());
        std::string err;
        const std::vector<std::uint8_t> bytes = encodeThroughTransforms(im, attributes, err);
        ASSERT_EQ(err, "<no error>");
        DecodeResult ours;
        ASSERT_EQ(errorText([&] { ours = decodeCodestream(bytes.data(), bytes.size(), DecodeOptions()); }), "<no error>");
        ASSERT_EQ(ours.planes.size(), size_t(im.comps));
        for (int c = 0; c < im.comps; c++) {
            const std::vector<int> got(ours.planes[size_t(c)].samples.begin(), ours.planes[size_t(c)].samples.end());
            if (tc.reversible)
                EXPECT_TRUE(got == im.planes[size_t(c)]) << "component " << c;
            else
                EXPECT_GT(psnr(got, im.planes[size_t(c)]), 40.0) << "component " << c;
        }
        if (!tc.plain)
            continue;
        const std::vector<std::vector<int>> opj = opjDecodePlanes(dir, bytes, im.comps);
        ASSERT_EQ(opj.size(), size_t(im.comps));
        for (int c = 0; c < im.comps; c++)
            if (tc.reversible)
                EXPECT_TRUE(opj[size_t(c)] == im.planes[size_t(c)]) << "opj_decompress, component " << c;
            else
                EXPECT_GT(psnr(opj[size_t(c)], im.planes[size_t(c)]), 40.0) << "opj_decompress, component " << c;
    }
}

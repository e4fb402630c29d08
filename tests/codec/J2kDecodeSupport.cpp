/*
 * Takes a code-stream through opening, restriction and repeated stripe pulls, and gathers the
 * output in one sample plane per component. Raw bytes are wrapped in a memory source and decoded
 * like any other source, while a code-stream that is already open skips the set-up. Both ways end
 * in decodeRestricted, which reads its dimensions under the restrictions in force, so restrictTo
 * has to run before it.
 */
#include "J2kDecodeSupport.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "orr/codestream/ord_codestream_state.h"
#include "orr/codestream/orr_codestream.h"
#include "orr/orr_compressed_source.h"
#include "orr/threads/orr_thread.h"
#include "orr/output/orr_stripe_decompressor.h"

namespace codec_test {

namespace {

class MemorySource : public orr_compressed_source {
public:
    // Keeps the pointer without copying, so the bytes must outlive the source.
    MemorySource(const std::uint8_t* data, std::size_t size)
        : data_(data), size_(static_cast<std::int64_t>(size))
    {
    }
    int get_capabilities() override { return ORR_SOURCE_CAP_SEQUENTIAL | ORR_SOURCE_CAP_SEEKABLE; }
    int read(std::uint8_t* buf, int n) override
    {
        // A read near the end is cut short: with 10 bytes, position 8 and n of 4 it gives 2, and
        // at the end 0.
        const std::int64_t k = std::clamp<std::int64_t>(size_ - pos_, 0, n);
        std::memcpy(buf, data_ + pos_, static_cast<std::size_t>(k));
        pos_ += k;
        return static_cast<int>(k);
    }
    bool seek(std::int64_t offset) override
    {
        // Keeping the position within 0 to size_ means read never computes a negative count or a
        // pointer outside the data.
        pos_ = std::clamp<std::int64_t>(offset, 0, size_);
        return true;
    }
    std::int64_t get_pos() override { return pos_; }

private:
    const std::uint8_t* data_;
    std::int64_t size_;
    std::int64_t pos_ = 0;
};

// Destroys the code-stream however the decode ends; the decompressor, made
// later, is released first.
struct Codestream {
    orr_codestream cs;
    ~Codestream()
    {
        // The holder exists before create is called, so if create throws the destructor can run
        // with no code-stream inside.
        if (cs.exists())
            cs.destroy();
    }
};

DecodeResult decodeRestricted(orr_codestream& cs, const DecodeOptions& o, orr_thread_env* envp, int max_pulls = 0);

// An empty component list is passed as count 0 with a null pointer, and a null region means no
// region limit.
void restrictTo(orr_codestream& cs, const DecodeOptions& o, const orr_dims* region, orr_thread_env* envp)
{
    if (o.components.empty())
        cs.apply_input_restrictions(0, 0, o.discard_levels, o.max_layers, region, 0, envp);
    else
        cs.apply_input_restrictions(static_cast<int>(o.components.size()), o.components.data(), o.discard_levels,
            o.max_layers, region, 0, envp);
}

} // namespace

DecodeResult decodeCodestream(const std::uint8_t* data, std::size_t size, const DecodeOptions& o)
{
    MemorySource source(data, size);
    return decodeSource(source, o);
}

DecodeResult decodeSource(orr_compressed_source& source, const DecodeOptions& o)
{
    // The environment outlives the code-stream and the decompressor.
    orr_thread_env env;
    if (o.threads > 0) {
        env.create();
        // Starts at 1 because the caller is one of the threads: 4 adds three workers, 1 adds none.
        for (int t = 1; t < o.threads; t++)
            env.add_thread();
    }
    orr_thread_env* const envp = o.threads > 0 ? &env : nullptr;
    Codestream holder;
    // The limit bounds the main header's parameter objects too, as the
    // reader gives it at open.
    holder.cs.create(&source, envp, nullptr, o.precinct_record_limit);
    orr_codestream& cs = holder.cs;
    if (o.resilient)
        cs.set_resilient();
    if (o.persistent)
        cs.set_persistent();
    if (o.max_bytes > 0)
        cs.set_max_bytes(o.max_bytes, false, true);
    cs.set_precinct_record_limit(o.precinct_record_limit);
    cs.set_interrupt(o.interrupt);
    restrictTo(cs, o, o.has_region ? &o.region : nullptr, envp);
    if (!o.has_second_region)
        return decodeRestricted(cs, o, envp);
    // This first result is dropped; the run matters for the state it leaves in the code-stream.
    // Its decompressor is gone on return, before the restrictions change. A first_pulls of 0 lets
    // it run to its end.
    decodeRestricted(cs, o, envp, o.first_pulls);
    restrictTo(cs, o, &o.second_region, envp);
    return decodeRestricted(cs, o, envp);
}

// Works on the calling thread alone: the thread count, second region and code-stream settings in
// the options have no effect here, while the size limits, stripe rows and flags still do.
DecodeResult decodeOpened(orr_codestream& cs, const DecodeOptions& o)
{
    restrictTo(cs, o, o.has_region ? &o.region : nullptr, nullptr);
    return decodeRestricted(cs, o, nullptr);
}

namespace {

DecodeResult decodeRestricted(orr_codestream& cs, const DecodeOptions& o, orr_thread_env* envp, int max_pulls)
{
    DecodeResult result;
    // The counter belongs to the code-stream and carries over from earlier decodes, so the result
    // reports the difference.
    const std::int64_t opened_before = cs.get_state()->blocks_opened;
    const int n = cs.get_num_components(true);
    result.planes.resize(static_cast<std::size_t>(n));
    std::int64_t total = 0;
    bool wide = false;
    for (int c = 0; c < n; c++) {
        Plane& p = result.planes[static_cast<std::size_t>(c)];
        orr_dims d;
        cs.get_dims(c, d, true);
        p.x0 = d.pos.x;
        p.y0 = d.pos.y;
        p.width = std::max(d.size.x, 0);
        p.height = std::max(d.size.y, 0);
        p.bits = cs.get_bit_depth(c, true);
        p.is_signed = cs.get_signed(c, true);
        // One deep component moves all of them to 32-bit buffers: depths of 8, 8 and 17 give three
        // 32-bit stripes.
        wide = wide || p.bits > 16;
        total += static_cast<std::int64_t>(p.width) * p.height;
    }
    // A refusal comes before any sample memory is taken. The caller gets the planes' geometry with
    // empty samples, and complete stays false.
    if (o.max_samples > 0 && total > o.max_samples)
        return result;
    if (o.max_tile_components > 0) {
        orr_dims tiles;
        cs.get_valid_tiles(tiles);
        const std::int64_t count = static_cast<std::int64_t>(std::max(tiles.size.x, 0)) * std::max(tiles.size.y, 0) * n;
        if (count > o.max_tile_components)
            return result;
    }
    // Zero filling means that rows an abandoned decode never delivers read as 0.
    for (Plane& p : result.planes)
        p.samples.assign(static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height), 0);

    std::vector<int> heights(static_cast<std::size_t>(n)), done(static_cast<std::size_t>(n)),
        precisions(static_cast<std::size_t>(n)), row_gaps(static_cast<std::size_t>(n));
    std::vector<std::int16_t> stripe16;
    std::vector<std::int32_t> stripe32;
    std::vector<std::int16_t*> ptr16(static_cast<std::size_t>(n));
    std::vector<std::int32_t*> ptr32(static_cast<std::size_t>(n));
    // A plain array, since std::vector<bool> cannot hand out a bool pointer.
    std::unique_ptr<bool[]> is_signed(new bool[static_cast<std::size_t>(std::max(n, 1))]);
    for (int c = 0; c < n; c++) {
        const Plane& p = result.planes[static_cast<std::size_t>(c)];
        precisions[static_cast<std::size_t>(c)] = p.bits;
        is_signed[static_cast<std::size_t>(c)] = p.is_signed;
        row_gaps[static_cast<std::size_t>(c)] = p.width;
    }
    orr_coords sub0;
    if (n > 0)
        cs.get_subsampling(0, sub0, true);

    orr_stripe_decompressor d;
    d.start(cs, (o.flags & 1) != 0, (o.flags & 2) != 0, envp, nullptr, o.dbuf_height, o.tile_concurrency);
    bool first = true;
    std::uint64_t after_first = 0;
    int pulls = 0;
    // The pull count advances only when there is a limit; a max_pulls of 2 gives at most two
    // passes. With no components nothing is pulled.
    for (bool more = n > 0; more && (max_pulls <= 0 || pulls++ < max_pulls);) {
        if (o.stripe_rows > 0) {
            const Plane& p0 = result.planes[0];
            // Component 0 sets the stripe's end on the canvas, and the others follow it. With y0
            // of 0, 16 rows and no subsampling the end is 16, so a component subsampled by 2
            // delivers (16 + 1) / 2 = 8 rows.
            const int canvas_end = (p0.y0 + std::min(done[0] + o.stripe_rows, p0.height)) * sub0.y;
            for (int c = 0; c < n; c++) {
                const Plane& p = result.planes[static_cast<std::size_t>(c)];
                orr_coords sub;
                cs.get_subsampling(c, sub, true);
                // The division rounds up: an end of 5 with a step of 2 covers rows 0, 2 and 4, so
                // 3 rows.
                const int end = std::min(p.height, (canvas_end + sub.y - 1) / sub.y - p.y0);
                // A coarse component may have no new row in a thin stripe and then asks for 0.
                heights[static_cast<std::size_t>(c)] = std::max(0, end - done[static_cast<std::size_t>(c)]);
            }
        } else
            d.get_recommended_stripe_heights(8, 1024, heights.data());
        // The stripe goes into buffers of its own and is copied out, as a
        // reader would use it.
        std::size_t need = 0;
        for (int c = 0; c < n; c++)
            need += static_cast<std::size_t>(heights[static_cast<std::size_t>(c)])
                * static_cast<std::size_t>(result.planes[static_cast<std::size_t>(c)].width);
        // Buffers only grow, and do so before the pointers below are taken, because a resize may
        // move the storage.
        if (wide)
            stripe32.resize(std::max(stripe32.size(), need));
        else
            stripe16.resize(std::max(stripe16.size(), need));
        std::size_t at = 0;
        for (int c = 0; c < n; c++) {
            ptr16[static_cast<std::size_t>(c)] = wide ? nullptr : stripe16.data() + at;
            ptr32[static_cast<std::size_t>(c)] = wide ? stripe32.data() + at : nullptr;
            at += static_cast<std::size_t>(heights[static_cast<std::size_t>(c)])
                * static_cast<std::size_t>(result.planes[static_cast<std::size_t>(c)].width);
        }
        if (wide)
            more = d.pull_line(ptr32.data(), heights.data(), nullptr, row_gaps.data(), precisions.data(),
                is_signed.get());
        else
            more = d.pull_line(ptr16.data(), heights.data(), nullptr, row_gaps.data(), precisions.data(),
                is_signed.get());
        // Copying comes after the pull whatever it returned, so the rows of the last stripe are
        // kept too.
        for (int c = 0; c < n; c++) {
            const auto k = static_cast<std::size_t>(c);
            Plane& p = result.planes[k];
            // Clipping to the rows left keeps the writes inside the plane if a stripe height
            // reaches past its end.
            const int rows = std::min(heights[k], p.height - done[k]);
            for (int r = 0; r < rows; r++)
                for (int x = 0; x < p.width; x++) {
                    const std::size_t src = static_cast<std::size_t>(r) * static_cast<std::size_t>(p.width)
                        + static_cast<std::size_t>(x);
                    std::int32_t v = wide ? ptr32[k][src] : ptr16[k][src];
                    // Unsigned samples travel in signed 16-bit words: 65535 is held as -1, and the
                    // cast restores it before widening.
                    if (!wide && !p.is_signed)
                        v = static_cast<std::uint16_t>(v);
                    p.samples[static_cast<std::size_t>(done[k] + r) * static_cast<std::size_t>(p.width)
                        + static_cast<std::size_t>(x)]
                        = v;
                }
            done[k] += rows;
        }
        // The count after the first pull is the baseline, so that late_allocations shows only
        // blocks made by later pulls.
        if (first) {
            after_first = d.get_sample_block_allocations();
            first = false;
        }
    }
    result.late_allocations = d.get_sample_block_allocations() - after_first;
    result.tile_records = d.get_num_tile_records();
    result.complete = d.finish();
    result.blocks_opened = cs.get_state()->blocks_opened - opened_before;
    return result;
}

} // namespace

} // namespace codec_test

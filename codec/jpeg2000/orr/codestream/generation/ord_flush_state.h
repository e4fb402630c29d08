#pragma once
// What code-stream generation keeps between calls to `flush`: the layer
// specifications fixed by the first call, the TLM reservation, each tile's
// tile-part progress (including a tile-part whose packets are formed but
// held back), the byte counters of the layers and the triggers of automatic
// flushing; and the rate statistics of a code-stream with a byte budget.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "orr/orr_output.h"

// A code-stream holds at most this many quality layers.
constexpr int ORD_MAX_LAYERS = 16384;

// Bytes held in memory: a tile-part whose length must be known before its
// SOT is written.
class ord_memory_output : public orr_output {
public:
    ~ord_memory_output() override = default;
    const std::vector<std::uint8_t>& get()
    {
        flush_buf();
        return bytes_;
    }
    std::int64_t size() const { return static_cast<std::int64_t>(bytes_.size()) + (next_buf_ - buffer_); }

protected:
    void flush_buf() override
    {
        bytes_.insert(bytes_.end(), buffer_, next_buf_);
        next_buf_ = buffer_;
    }

private:
    std::vector<std::uint8_t> bytes_;
};

// Where a packet lies in its tile's sequence, for dividing tile-parts and PLT
// segments at changes of resolution (1), layer (2) or component (4).
struct ord_packet_place {
    int res, layer, comp;
    bool differs(const ord_packet_place& o, int which) const
    {
        return ((which & 1) && res != o.res) || ((which & 2) && layer != o.layer) || ((which & 4) && comp != o.comp);
    }
};

// A tile-part being formed: its packets, their lengths and places.
struct ord_pending_tpart {
    ord_memory_output body;
    std::vector<std::int64_t> lengths;
    std::vector<ord_packet_place> places;
};

// A tile's tile-parts and the runs of packets its PLT segments are cut into,
// when all its packets go out in one flush.
struct ord_tpart_layout {
    bool known = false;
    std::int64_t tparts = 1;
    std::int64_t plt_runs = 1;
};

// Bytes a packet's length takes in a PLT segment (7 bits a byte).
inline std::int64_t ord_plt_length_bytes(std::int64_t length)
{
    std::int64_t n = 1;
    for (; length >= 128; length >>= 7)
        n++;
    return n;
}

// PLT segments holding `length_bytes` bytes of packet lengths cut into
// `runs` runs: at most 65532 bytes of lengths a segment (a length is never
// split, so a full segment may hold 4 bytes less), 5 bytes of marker,
// length and index each.
inline std::int64_t ord_plt_segment_bytes(std::int64_t length_bytes, std::int64_t runs)
{
    if (length_bytes <= 0)
        return 0;
    return length_bytes + 5 * (runs + length_bytes / (65535 - 3 - 4));
}

// Counts a precinct's simulated packet lengths: those of the layers being
// sized (below `num_layers`) into `total`, every layer's into the bytes its
// lengths take in PLT segments.
inline void ord_count_simulated_lengths(const std::int64_t* lengths, int all_layers, int num_layers,
    std::int64_t& total, std::int64_t& plt_lengths)
{
    for (int l = 0; l < all_layers; l++) {
        if (l < num_layers)
            total += lengths[l];
        plt_lengths += ord_plt_length_bytes(lengths[l]);
    }
}

// A tile's progress through its tile-parts.
struct ord_tile_output {
    int tparts_written = 0;
    // Tile-part interruptions still allowed (`ORGtpart_interrupts`).
    int interrupts_left = 200;
    bool all_written = false;
    bool started = false;
    // A structured target has had the tile's header.
    bool header_written = false;
    std::unique_ptr<ord_pending_tpart> pending;
};

// Pass bytes of closed code-blocks by slope: bin b holds the bytes of passes
// whose slope lies in [(b + 2048) * 16, (b + 2049) * 16) (slopes below that
// range in bin 0), with the samples of the blocks.
struct ord_rate_histogram {
    static constexpr int NUM_BINS = 2048;
    ord_rate_histogram() : bins(NUM_BINS, 0) {}

    // A closed code-block: its samples and its passes' lengths and slopes
    // (a pass without a slope carries its bytes to the next one that has one).
    void add_block(std::int64_t samples, int num_passes, const int* lengths, const std::uint16_t* slopes);
    // Adds everything counted here to `to`, bin by bin, and starts afresh;
    // false when there was nothing.
    bool move_to(ord_rate_histogram& to);

    std::int64_t samples_seen = 0;
    int lowest_bin = NUM_BINS - 1;
    int highest_bin = 0;
    std::vector<std::int64_t> bins;
};

// The byte budget of `orr_codestream::set_max_bytes` and what coding has
// produced so far. Threads of a group count the blocks they close in a
// histogram of their own, which is added to the shared one under the
// code-stream lock: the next time the thread takes the lock, and for all
// threads before the layers are sized.
class ord_rate_stats : public ord_rate_histogram {
public:
    // Thread indices of a group lie below this.
    static constexpr int MAX_THREADS = 64;
    ord_rate_stats(std::int64_t max_bytes, std::int64_t total_samples, bool trim_periodically);
    ~ord_rate_stats();
    ord_rate_stats(const ord_rate_stats&) = delete;
    ord_rate_stats& operator=(const ord_rate_stats&) = delete;

    // A block closed by thread `thread` of a group, counted in its own
    // histogram (made on its first block); no code-stream lock needed.
    void add_thread_block(
        int thread, std::int64_t samples, int num_passes, const int* lengths, const std::uint16_t* slopes);
    // Adds thread `thread`'s histogram (every thread's when negative) to
    // the shared one; under the code-stream lock. False when nothing was
    // added.
    bool collect(int thread);
    // The lowest slope threshold whose passes still fit the budget, for the
    // samples coded so far (with a margin) or for the whole image.
    std::uint16_t predicted_threshold(bool whole_image) const;
    // True once per trim point passed, when periodic trimming is allowed.
    bool trim_due();

    std::int64_t max_bytes;
    std::int64_t total_samples;
    double bytes_per_sample;
    // The whole-image prediction as block coders may use it (0: none), kept
    // up to date as the counts of closed blocks are added.
    std::atomic<std::uint16_t> coder_threshold { 0 };

private:
    struct thread_part {
        // Held by the owning thread while it counts a block, and by whoever
        // adds the part to the shared histogram.
        std::mutex guard;
        ord_rate_histogram counts;
    };
    std::uint16_t threshold_for(double budget) const;

    bool trim_periodically;
    std::int64_t margin;
    std::int64_t next_trim;
    std::atomic<thread_part*> parts_[MAX_THREADS] = {};
};

struct ord_flush_state {
    // Layers fixed by the first call (0: no call yet).
    int num_layers = 0;
    std::vector<std::int64_t> targets;
    std::vector<std::uint16_t> thresholds;
    bool by_threshold = false;
    // The thresholds of the latest flush.
    std::vector<std::uint16_t> last_thresholds;
    int flags = 0;
    // Packet bytes written per layer; bytes of everything else.
    std::vector<std::int64_t> layer_packet_bytes;
    std::int64_t overhead_bytes = 0;

    // Tile-part options and TLM.
    bool options_loaded = false;
    int tparts_at = 0;
    int plt_at = 0;
    bool gen_plt = false;
    int tlm_tparts = 0; // fixed tile-parts per tile; 0: not bound
    int tlm_t = 2;
    int tlm_p = 4;
    std::int64_t tlm_start = -1;
    std::vector<std::uint8_t> tlm;
    std::vector<std::pair<int, std::uint32_t>> tlm_entries;

    std::vector<ord_tile_output> tiles;
    std::vector<ord_tpart_layout> layouts;
    int tiles_written = 0;
    bool eoc_written = false;
    bool interrupt_warning_given = false;
    // Profile-0: the next tile whose first tile-part may come.
    int next_first_tpart = 0;

    // Automatic flushing: specifications stored by `auto_flush` and the
    // block rows left before the next attempt.
    bool auto_enabled = false;
    std::vector<std::int64_t> auto_bytes;
    std::vector<std::uint16_t> auto_thresholds;
    int auto_flags = 0;
    std::int64_t auto_rows_left = 0;
    std::int64_t auto_interval = 0;
};

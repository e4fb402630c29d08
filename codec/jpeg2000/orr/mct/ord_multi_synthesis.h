#pragma once
// The records of the multi-component engine: the lines of its network, the
// code-stream components at its bottom, the collections of lines at each
// stage boundary, the transform blocks between them, and the synthesis
// engine that pulls rows through them.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "orr/codestream/orr_codestream.h"
#include "orr/orr_coords.h"
#include "orr/threads/orr_thread.h"
#include "orr/samples/orr_pull_ifc.h"
#include "orr/samples/orr_sample_line.h"
#include "orr/samples/orr_sample_pool.h"

class ord_multi_block;

// One line of the network: a code-stream component line, a block output or a
// constant line.
struct ord_mct_line {
    orr_sample_line line;
    orr_coords size;      // rows, columns of the component in this tile; (0, 0) until known
    int row_idx = -1;     // the row held now
    int num_consumers = 0;
    int outstanding_consumers = 0;
    bool reversible = false;
    bool need_irreversible = false;
    bool need_precision = false;
    bool is_constant = false;
    int bit_depth = 0;      // 0 while not known
    int rev_offset = 0;     // added to every sample of each new row
    float irrev_offset = 0; // the same for irreversible lines, in units of 2^bit_depth
    ord_mct_line* bypass = nullptr; // the line this one stands for (then it owns no samples)
    ord_multi_block* block = nullptr; // producing block
    int codestream_idx = -1;
    bool has_buffer = false; // samples reserved in the pool
    std::uint8_t right_extension = 0; // samples of room past the width
    // Forward (analysis) direction only: something writes this line's rows
    // (the application or a block further down the network), and the line
    // holds a row not yet pushed on towards the code-stream.
    bool fed = false;
    bool holds_row = false;

    // The end of the bypass chain.
    ord_mct_line* resolve()
    {
        ord_mct_line* l = this;
        while (l->bypass)
            l = l->bypass;
        return l;
    }
    void add_offset();
    // The reverse of add_offset.
    void remove_offset();
    void copy_from(const ord_mct_line& src);
    void fill_constant();
    // Reserves the line's samples in `pool` in the form its flags ask for;
    // false when they ask for reversible and irreversible processing at once.
    bool reserve(orr_sample_pool* pool);
};

struct ord_mct_collection;

// The base of the transform blocks (the classes of each kind are in
// ord_multi_blocks.h).
class ord_multi_block {
public:
    virtual ~ord_multi_block() = default;
    // Reads the block's description from the tile, takes its inputs from
    // `in` and enters its outputs of interest into `out`.
    virtual void setup(int stage_idx, int block_idx, orr_tile tile, ord_mct_collection& in, ord_mct_collection& out)
        = 0;
    // Converts coefficients to the normalised sample representation once bit
    // depths are known.
    virtual void scale_coefficients() {}
    // Fills missing bit depths; true when it set any.
    virtual bool fill_bit_depths(bool /*inputs_missing*/, bool /*outputs_missing*/) { return false; }
    // The current row of every output from the current rows of the inputs.
    virtual void synthesize() {}
    // Forward direction: whether the block can be run backwards from those
    // of its outputs that are fed; null when it can, else the explanation.
    // May drop inputs that it will not write.
    virtual const char* check_invertible() { return "Unimplemented multi-component transform block inversion procedure."; }
    // Forward direction: the current row of every present input from the
    // current rows of the fed outputs (each less its own offsets).
    virtual void analyze() {}

    bool is_null_transform = false;
    int num_outputs = 0;
    std::unique_ptr<ord_mct_line[]> outputs;
    int num_inputs = 0;
    std::unique_ptr<ord_mct_line*[]> inputs;
    int next_input = 0;
    int outstanding_consumers = 0;
    ord_multi_block* next = nullptr;
};

// Passes its inputs through with offsets.
class ord_multi_null_block : public ord_multi_block {
public:
    ord_multi_null_block() { is_null_transform = true; }
    void setup(int stage_idx, int block_idx, orr_tile tile, ord_mct_collection& in, ord_mct_collection& out) override;
};

struct ord_mct_collection {
    int num_lines = 0;
    std::unique_ptr<ord_mct_line*[]> lines;
};

struct ord_mct_codestream_component;

// The thread queue of a code-stream component with several row buffers: one
// job at a time moves the component's rows between the ring of buffers and
// the component's stage, so that the components (and the tiles) of an image
// are processed in parallel with each other and with the thread that pulls
// or pushes the engine's rows. On the synthesis side the job pulls rows from
// the inverse wavelet transform (or the subband decoder) into free buffers
// ahead of the engine; on the analysis side it pushes the buffers the engine
// has filled into the forward wavelet transform (or the subband encoder)
// while the engine fills the next.
//
// The counter word is shared by the job and the engine: bits 16-23 count the
// buffers on the engine's side (full ones not yet released when
// synthesising, free ones not yet handed over when analysing), `ACTIVE`
// marks a job scheduled or running (so that only one works at a time) and
// `WAITING` an engine waiting for a buffer.
class ord_multi_queue : public orr_thread_queue {
public:
    static constexpr std::uint32_t FULL_UNIT = 1u << 16;
    static constexpr std::uint32_t FULL_MASK = 0xFFu << 16;
    static constexpr std::uint32_t ACTIVE = 1u << 24;
    static constexpr std::uint32_t WAITING = 1u << 30;

    // `analysis`: the job pushes rows into the component's push interface
    // instead of pulling them.
    ord_multi_queue(ord_mct_codestream_component* comp, bool analysis);
    int get_max_jobs() override { return 1; }
    // Stops filling at the next row and releases a waiting engine.
    void request_termination(orr_thread_entity* caller) override;

    // The engine's side: the first job, once the component's stage has
    // started (synthesis only: analysis jobs start with the first buffer
    // handed over).
    void launch(orr_thread_entity* caller);
    // Gives a buffer to the job (scheduling it again when it is idle).
    void release_buffer(orr_thread_entity* caller);
    // Waits, helping with the group's jobs, until a buffer for the engine
    // (full or free) is there.
    void wait_for_buffer(orr_thread_env* env);
    // Rows in the buffer the engine takes next.
    int next_buffer_rows();

    bool has_several_buffers() const;

private:
    struct fill_job : orr_thread_job {
        ord_multi_queue* queue = nullptr;
    };
    static void do_fill(orr_thread_job* job, orr_thread_entity* caller);
    void fill(orr_thread_env* env);

    ord_mct_codestream_component* comp_;
    bool analysis_;
    fill_job job_;
    std::atomic<std::uint32_t> counter_ { 0 };
    std::atomic<orr_thread_condition*> waiter_ { nullptr };
    std::atomic<bool> terminating_ { false };
    // Written only by the job (one at a time, while ACTIVE is set); the engine
    // reads the rows left once the job has dropped ACTIVE. `fill_buffer_` is
    // the buffer the job works on next.
    std::atomic<int> fill_rows_left_ { 0 };
    int fill_buffer_ = 0;
    // The engine's own.
    int take_rows_left_ = 0;
};

// A code-stream component and the stage that delivers its rows into a ring
// of lines: one buffer of rows pulled on demand by the engine's thread, or,
// with a thread environment, several buffers filled ahead by the jobs of its
// queue.
struct ord_mct_codestream_component {
    int comp_idx = -1;
    ord_mct_line line;
    int num_buffers = 1;
    int rows_per_buffer = 1;
    int ring_size = 1;
    int rows_available = 0;
    int next_pos = 0;
    int rows_left = 0;
    std::unique_ptr<orr_sample_line[]> ring;
    orr_pull_ifc pull_ifc;
    orr_push_ifc push_ifc; // the analysis side's stage instead
    bool started = false;
    // Several buffers only: the queue, and whether the engine holds the
    // buffer it takes rows from.
    std::unique_ptr<ord_multi_queue> queue;
    bool holds_buffer = false;
};

// What the engine asks of the stage of one code-stream component.
struct ord_component_stage_request {
    int component_idx; // in the code-stream
    orr_tile_component component;
    orr_resolution resolution; // the component's highest resolution
    orr_sample_pool* pool;
    bool use_shorts;
    float normalization;
    // With threads: the environment and the engine's queue, under which the
    // stage's decoders attach theirs.
    orr_thread_env* env = nullptr;
    orr_thread_queue* queue = nullptr;
};
using ord_component_stage_factory = orr_pull_ifc (*)(const ord_component_stage_request& request);
// Replaces how the engine builds component stages (null restores the inverse
// wavelet transform or subband decoder). For tests that exercise the engine
// and the stripe decompressor over stages of known content.
void ord_set_component_stage_factory(ord_component_stage_factory factory);

// The network of one tile.
class ord_multi_transform {
public:
    ~ord_multi_transform();
    void construct(orr_codestream codestream, orr_tile tile, int flags, int buffer_rows);
    // With a thread environment: the rows of each component's buffers, and
    // several buffers served by the jobs of a queue per component (attached
    // under `parent`) when `flags` ask for them.
    void plan_buffers(int flags, int buffer_rows, orr_thread_env* env, orr_thread_queue* parent, bool analysis);
    bool propagate_constraints(bool force_precise, bool constant_rule);
    // Reserves every line in the pool and makes the pool's block; what the
    // lines reserve is handed to `book_lines` first, if given.
    void allocate_lines(const std::function<void(std::int64_t)>& book_lines = {});

    bool use_ycc = false;
    ord_multi_block* first_block = nullptr;
    ord_multi_block* last_block = nullptr;
    int num_codestream_components = 0;
    std::unique_ptr<ord_mct_codestream_component[]> components;
    int num_collections = 0;
    std::unique_ptr<ord_mct_collection[]> collections; // first: code-stream lines; last: outputs
    int num_constant_lines = 0;
    std::unique_ptr<ord_mct_line[]> constant_lines;
    orr_sample_pool* pool = nullptr;
    orr_sample_pool own_pool;

    ord_mct_collection& first_collection() { return collections[0]; }
    ord_mct_collection& last_collection() { return collections[num_collections - 1]; }
};

class ord_multi_synthesis {
public:
    ~ord_multi_synthesis();
    std::int64_t create(orr_codestream codestream, orr_tile tile, int flags, int buffer_rows, orr_sample_pool* pool,
        orr_thread_env* env = nullptr, orr_thread_queue* env_queue = nullptr);
    void stop_queues(orr_thread_env* env);
    bool start(orr_thread_env* env);
    orr_coords get_line_size(int comp) const;
    orr_sample_line* get_line(int comp, orr_thread_env* env);
    bool line_needs_precision(int comp) const;
    bool line_is_reversible(int comp) const;

    // The line form each code-stream component's stage was built for; for
    // the tests of the engine's line choice.
    int get_num_codestream_components() const { return xform_.num_codestream_components; }
    const ord_mct_line& get_codestream_line(int n) const { return xform_.components[n].line; }

private:
    const ord_mct_line* output_line(int comp) const;
    ord_mct_line* produce_row(ord_mct_line* line, int row, orr_thread_env* env);
    void take_component_row(ord_mct_codestream_component& comp, orr_thread_env* env);

    ord_multi_transform xform_;
    std::unique_ptr<int[]> row_counters_;
    bool started_ = false;
    // With threads: the environment and the queue that groups the queues of
    // this tile's decoders (stopped before the engine goes).
    orr_thread_env* env_ = nullptr;
    std::unique_ptr<orr_thread_queue> queue_;
    // What this engine booked against its code-stream's decode limit, given
    // back when it goes.
    orr_codestream booked_in_;
    std::int64_t booked_bytes_ = 0;
    void book(orr_tile& tile, int components, std::int64_t bytes);
};

#pragma once
// The inner state of the JPX writer, shared by its source files.

#include <cstdint>
#include <memory>
#include <vector>

#include "orr/jp2/j2_component_map.h"
#include "orr/jp2/jp2_channels.h"
#include "orr/jp2/jp2_colour.h"
#include "orr/jp2/jp2_data_references.h"
#include "orr/jp2/jp2_dimensions.h"
#include "orr/jp2/jp2_family_tgt.h"
#include "orr/jp2/jp2_input_box.h"
#include "orr/jp2/jp2_output_box.h"
#include "orr/jp2/jp2_palette.h"
#include "orr/jp2/jp2_resolution.h"
#include "orr/jp2/jpx/jpx_compatibility.h"
#include "orr/jp2/jpx/ord_jpx_container.h"
#include "orr/jp2/jpx/ord_jpx_composition.h"
#include "orr/jp2/jpx/jpx_fragment_list.h"

struct jpx_target_state;
struct jpx_container_target_state;
struct jpx_meta_manager_state;

// 256 requirement bits, bit 0 the most significant bit of word 0.
struct jpx_requirement_bits {
    std::uint32_t words[8] = {};
    bool test(int bit) const { return (words[bit >> 5] >> (31 - (bit & 31))) & 1U; }
    void set(int bit) { words[bit >> 5] |= 1U << (31 - (bit & 31)); }
    // The first bit not yet set; -1 when all are.
    int first_clear() const;
};

// The writer's compatibility record: the reader's record (brand flags and
// the features with the masks given to them when "rreq" is written) plus the
// requirement bits each feature holds until then.
struct jpx_compatibility_record : jpx_compatibility_state {
    // Features 1, 8, 12, 31 and 20, recorded when "rreq" is written unless
    // something the file uses replaced them.
    bool default_feature[5] = {true, true, true, true, true};
    struct bits {
        jpx_requirement_bits fully_understand, decode_completely;
    };
    std::vector<bits> standard_bits, vendor_bits; // parallel to the features
    jpx_requirement_bits fu_summary, dc_summary;

    // Records a feature the file uses (unchanged when already listed).
    void record(int feature, bool decode_completely);
    int find_standard(int feature) const;
    int find_vendor(const std::uint8_t uuid[16]) const;
    int add_standard(int feature);
    int add_vendor(const std::uint8_t uuid[16]);
    void write_ftyp(jpx_target_state& target);
    void write_rreq(jpx_target_state& target);
};

struct jpx_codestream_target_state {
    jpx_target_state* owner = nullptr;
    jpx_container_target_state* container = nullptr; // null at the top level
    int index = 0;
    int streams_written = 0; // code-stream boxes and fragment tables
    bool finalized = false;
    bool header_written = false;
    bool have_breakpoint = false;
    int header_mode = 0; // simulation mode of the last header write (0: real)
    int i_param = 0;
    void* addr_param = nullptr;
    jpx_fragment_list fragments;
    j2_dimensions dimensions;
    j2_palette palette;
    j2_component_map component_map;
    jp2_output_box jpch;
    jp2_output_box stream;
    std::int64_t packed_pos = -1; // file position of a code-stream written into "mdat"

    void finalize();
    // Null once the box is closed; the open box at a breakpoint. A
    // container's code-streams write theirs into `super_box`. A header last
    // written in another `simulation` mode counts as unwritten.
    jp2_output_box* write_header(jp2_output_box* super_box = nullptr, int simulation = 0);
    bool written_for_real() const { return header_written && header_mode == 0; }
    // The checks and bookkeeping before a code-stream box or fragment table
    // is written for this code-stream (`stream_call`: open_stream).
    void check_write(bool stream_call);
    // Counts a write that `check_write` admitted.
    void count_write();
};

struct jpx_registration_record {
    int codestream = -1;
    orr_coords alignment; // y, x
    orr_coords sampling;
};

struct jpx_layer_target_state {
    jpx_target_state* owner = nullptr;
    jpx_container_target_state* container = nullptr; // null at the top level
    int index = 0;
    bool finalized = false;
    bool needs_creg = false;
    bool header_written = false;
    bool have_breakpoint = false;
    int header_mode = 0; // simulation mode of the last header write (0: real)
    int i_param = 0;
    void* addr_param = nullptr;
    j2_resolution resolution;
    j2_channels channels;
    ord_colour_list colours;
    std::vector<jpx_registration_record> registration;
    orr_coords denominator; // 0 until set
    orr_coords size;
    jp2_output_box jplh;

    j2_colour* colour(int which);
    // Whether the layer needs a "creg" box.
    bool finalize();
    jp2_output_box* write_header(bool write_creg, jp2_output_box* super_box = nullptr, int simulation = 0);
    bool written_for_real() const { return header_written && header_mode == 0; }
};

struct jpx_track_record {
    int first_layer = 0; // relative to the container's base layers
    int num_layers = 0;
    std::unique_ptr<jpx_composition_state> composition;
};

struct jpx_container_target_state {
    int index = 0;
    bool indefinite = false;
    int repetitions = 0; // 0 when indefinite
    int num_base_layers = 0, num_base_codestreams = 0;
    int top_layers = 0, top_codestreams = 0;
    int first_layer = 0, first_codestream = 0;
    jpx_target_state* owner = nullptr;
    jpx_container_target_state* prev = nullptr;
    std::vector<std::unique_ptr<jpx_layer_target_state>> layers;
    std::vector<std::unique_ptr<jpx_codestream_target_state>> codestreams;
    std::vector<jpx_track_record> tracks;
    std::int64_t frames_before = 0;
    int frames_per_track = 0;
    std::int64_t life_start = 0, duration = 0;
    bool finalized = false, written = false, box_started = false;
    int write_mode = 0; // simulation mode of the last write (0: real)
    int next_jpch = 0, next_jplh = 0, next_track = 0;
    jp2_output_box jclx;
    int reps_done = 0, streams_in_rep = 0;
    // The container as the metadata tree sees it: number lists embedded in
    // it point here.
    std::unique_ptr<jpx_container_state> meta_record;
    // Written by the metadata writer in its current sequence: a later pass
    // of the sequence writes it again.
    bool written_by_meta = false;

    void finalize();
    // Writes (or resumes writing) the "jclx" box; the open header box at a
    // breakpoint, else null once the container is written. With `super_box`
    // the box goes into it instead of the file's top level, and with
    // `keep_open` it stays open for the number lists embedded in it. A
    // container last written in another `simulation` mode is written anew.
    jp2_output_box* write(int* i_param, void** addr_param, jp2_output_box* super_box = nullptr,
                          bool keep_open = false, int simulation = 0);
    // Undoes a write into a pass that is discarded.
    void forget_write();
    // Whether every repetition's code-streams have been written.
    bool complete() const;
    jpx_codestream_target_state* find_codestream(int index);
};

// Places the fragment lists of packed code-streams as equal-sized leaf
// Fragment Table boxes in a Multiple Codestream box ("j2cx"), nested in
// sub-boxes of up to a power of 16 entries each when it holds more than 16.
struct jpx_codestream_packer {
    jp2_output_box box;
    std::int64_t leaf_size = 32;     // at least the largest table seen
    std::int64_t box_leaf_size = 32; // the leaf size the box is laid out for
    int capacity = 0, entries = 0;
    int last_capacity = 0; // of the box flushed before
    bool last_full = false;
};

struct jpx_target_state {
    jp2_family_tgt* tgt = nullptr;
    // Boxes opened in a simulation mode go here: it counts their bytes from
    // the file's position on and writes nothing, so boxes can be measured
    // before they are written.
    jp2_family_tgt sim_tgt;
    int sim_mode = 0; // the mode of the last top-level box (0: real writing)
    jp2_output_box* open_top = nullptr; // the top-level box being written
    jp2_output_box box;                 // signature, JP2 header, fragment tables
    bool need_creg = false;
    // The default JP2 header, from the first code-stream and layer.
    j2_data_references data_references;
    j2_dimensions dimensions;
    j2_palette palette;
    j2_component_map component_map;
    j2_channels channels;
    std::vector<std::unique_ptr<j2_colour>> colours;
    j2_resolution resolution;
    std::vector<std::unique_ptr<jpx_codestream_target_state>> codestreams;
    std::vector<std::unique_ptr<jpx_layer_target_state>> layers;
    std::vector<std::unique_ptr<jpx_container_target_state>> containers;
    // Code-streams and layers overall: top-level plus those of containers.
    std::int64_t total_codestreams = 0, total_layers = 0;
    bool containers_expected = false;
    std::int64_t cumulative_frames = 0, cumulative_duration = 0;
    std::size_t next_to_finalize = 0, next_to_write = 0;
    // The next container to write in the current simulation mode; forgotten
    // (-1, starting again from `next_to_write`) when the mode changes.
    std::int64_t next_to_write_sim = -1;
    int streams_written = 0; // code-stream boxes and fragment tables
    jpx_codestream_packer packer;
    jp2_output_box mdat;
    jpx_compatibility_record compatibility;
    jpx_composition_state composition; // the top-level one
    int threshold = -1;
    bool write_headers_in_progress = false;
    bool write_metadata_in_progress = false;
    bool headers_started = false;
    bool top_headers_written = false;
    int min_packing = 2, max_packing = 65536;
    jpx_codestream_target_state* open_stream = nullptr;
    // The metadata tree to write (its constructor and destructor live with
    // the metadata writer).
    std::unique_ptr<jpx_meta_manager_state> meta;
    // Set while header writing that `write_metadata` began, and that stopped
    // at a breakpoint, is to be continued by `write_metadata`.
    bool headers_for_metadata = false;

    jpx_target_state();
    ~jpx_target_state();

    // Every top-level box is opened here: one at a time, never while a
    // code-stream box is still open. The target position before the box;
    // with a non-zero `simulation` mode the box goes to the simulation
    // target, which carries on from the file's position.
    std::int64_t open_top_box(jp2_output_box* box, std::uint32_t type, int simulation = 0);
    // The container cursor of a simulation mode (0: real writing).
    std::size_t container_cursor(int simulation) const
    {
        return simulation == 0 || next_to_write_sim < 0 ? next_to_write : static_cast<std::size_t>(next_to_write_sim);
    }
    void advance_container_cursor(int simulation);
    void finish_open_stream();
    jpx_codestream_target_state* find_codestream(int index);
    // The first write_headers call: finalizes every target and takes the
    // default header and the compatibility features from them.
    void prepare_headers();
    void record_features();
    void record_codestream_features(const jpx_codestream_target_state* cs);
    void record_layer_features(jpx_layer_target_state* l);
    void record_composition_features();
    void write_jp2h();
    jp2_output_box* write_headers(int* i_param, void** addr_param, int threshold);
    void finalize_containers();
    // Whether the next code-stream box or fragment table is packed.
    bool packing_applies() const
    {
        return max_packing > 1 && streams_written >= static_cast<int>(codestreams.size());
    }
    void open_mdat();
    void close_mdat();
    // A top-level "ftbl" box, or a packed leaf.
    void write_fragment_table(const jpx_fragment_list& list);
    void place_packed(const jpx_fragment_list& list);
    bool packer_add(const jpx_fragment_list& list);
    // Closes the open "j2cx" box, keeping room for the entries still to come.
    void finish_packer();
    // Completes the "j2cx" box: its info boxes get the real entry counts.
    void flush_packer();
    void packer_write_at(std::int64_t offset, const std::uint8_t* bytes, std::int64_t num_bytes);
    void packer_free_at(std::int64_t offset, std::int64_t num_bytes);
    // Entry `k` of a subtree of `n` entries whose contents start at `offset`
    // in the box's contents.
    void packer_place(std::int64_t n, std::int64_t offset, std::int64_t k, const std::vector<std::uint8_t>& leaf);
    void packer_flush_info(std::int64_t n, std::int64_t offset, std::int64_t used);
    jp2_output_box* write_containers(int* i_param, void** addr_param);
};

// The top-level composition over `num_layers` layers, finalized for
// writing (once); its Composition box (nothing without frames); the
// instruction-set boxes of its frames into `super_box`.
void ord_finalize_composition(jpx_composition_state& c, int num_layers);
// The same for a composition whose layer numbering (first layer,
// repetitions, layers used and layers per repetition) is already set: a
// container's presentation track.
void ord_finalize_track(jpx_composition_state& c);
void ord_write_comp_box(jpx_composition_state& c, jpx_target_state& target);
void ord_write_iset_boxes(jpx_composition_state& c, jp2_output_box* super_box);

// Fragment lists as Fragment List boxes: the number of entries a list needs
// (lengths beyond 32 bits split), and the box itself, padded with empty
// entries to `padded_size` bytes when that is above 0.
int ord_count_flst_entries(const jpx_fragment_list& list);
void ord_write_flst(const jpx_fragment_list& list, jp2_output_box* super_box, int padded_size);
// Refuses a list that names a data reference the table does not hold.
void ord_check_fragment_urls(const jpx_fragment_list& list, const j2_data_references& refs);

#pragma once
// The internal records of Compositing Layer Extensions containers ("jclx")
// and Multiple Codestream boxes ("j2cx"). A container adds code-stream and
// layer headers that repeat a given (or, for the last container, an
// indefinite) number of times; a Multiple Codestream box packs stream boxes,
// possibly nested, possibly in fixed-size groups for random access.

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "orr/jp2/jp2_input_box.h"

struct jpx_source_state;
struct jpx_codestream_state;
struct jpx_layer_state;
struct jpx_composition_state;

struct jpx_container_state {
    jpx_container_state();
    ~jpx_container_state();
    jpx_source_state* owner = nullptr;
    int id = -1; // count of "jclx" boxes before it; -1 for the implicit container
    bool info_read = false;
    bool boxes_read = false;
    bool indefinite = false;
    int reps = 0;           // M
    int top_layers = 0;     // T_L
    int top_codestreams = 0; // T
    int first_layer = 0;     // F_L
    int first_codestream = 0; // F
    int num_layers = 0;       // L per repetition
    int num_codestreams = 0;  // C per repetition
    int num_tracks = 0;
    int num_frames = 0; // Fjclx
    std::uint32_t track_start_time = 0; // ticks
    int max_tracks = 0;                 // the most tracks of any container up to this one
    jp2_input_box box;
    std::vector<std::unique_ptr<jpx_codestream_state>> codestreams;
    std::vector<std::unique_ptr<jpx_layer_state>> layers;
    std::vector<std::unique_ptr<jpx_composition_state>> tracks;
    int jpch_read = 0, jplh_read = 0, groups_read = 0;
    // Layer headers covered by the group of instruction sets being collected
    // start here; -1 while no group is open.
    int group_first_header = -1;
    bool group_open = false;

    std::int64_t layer_limit() const { return std::int64_t(first_layer) + std::int64_t(num_layers) * reps; }
    std::int64_t codestream_limit() const
    {
        return std::int64_t(first_codestream) + std::int64_t(num_codestreams) * reps;
    }
    // False while the info box cannot be read yet.
    bool read_info();
    void read_boxes();
    // Grows an indefinite container as code-streams become known.
    void grow_to(std::int64_t total_codestreams);
    // Base number for repetition `rep` of a code-stream or layer number; -1
    // for a bad repetition when `quiet`, else an error.
    int map_codestream(int n, int rep, bool quiet) const;
    int map_layer(int n, int rep, bool quiet) const;
    bool valid_rep(int rep) const { return rep >= 0 && (indefinite || rep < reps); }
    // Whether every number is top-level or one of the container's base
    // numbers; with `any_rep`, or of any of its repetitions.
    bool compatible(int num_codestreams, const int* codestreams, int num_layers, const int* layers,
                    bool any_rep) const;
    // A number of a number list embedded in the container, as stored: mapped
    // to the base repetition. -1 for a number that does not belong to the
    // container when `quiet`, else an error.
    int base_codestream(int n, bool quiet) const;
    int base_layer(int n, bool quiet) const;

private:
    void close_group();
    jpx_codestream_state* add_codestream_record();
    jpx_layer_state* add_layer_record();
    jpx_composition_state* add_track();
};

struct jpx_multibox_state {
    jpx_source_state* owner = nullptr;
    jpx_multibox_state* parent = nullptr;
    int first = 0;
    std::int64_t limit = 0; // the count is open while limit <= first
    bool count_given = false;
    bool info_read = false;
    bool done = false;
    jp2_input_box box;
    std::int64_t first_sub_pos = 0;
    int group_shift = 31;
    std::int64_t stride = 0;
    bool grouped = false;
    std::map<std::int64_t, std::unique_ptr<jpx_multibox_state>> groups;
    std::vector<std::unique_ptr<jpx_multibox_state>> children;
    int next_number = 0;
    int recorded = 0;

    void read_info();
    // Records the stream box of `k` when this box holds it; true when it is
    // recorded (now or before).
    bool find(int k);
    // Reads every sub-box still unread (open counts become known).
    void scan_to_end();

private:
    bool record_sub_box(jp2_input_box& sub, int k);
    bool find_grouped(int k);
    bool scan_until(int k);
};

#pragma once
// The internal records of a composition: the top-level "comp" box, or one
// presentation track of a Compositing Layer Extensions container. Frames are
// built from the instruction-set boxes, given layer indices and finalised
// once; the handles of jpx_composition.h read them.

#include <cstdint>
#include <memory>
#include <vector>

#include "orr/jp2/jp2_input_box.h"
#include "orr/orr_coords.h"

struct jpx_source_state;
struct jpx_container_state;
struct jpx_composition_state;

struct jpx_instruction {
    // Composition-relative layer index; -1 until assigned.
    int layer_idx = -1;
    // Layers a copied instruction moves on by per repetition (0: it re-uses).
    int layers_per_rep = 0;
    std::uint32_t next_use = 0;
    bool contributes = false;
    bool reused = false; // its layer was shown by an earlier instruction
    bool persistent = false;
    int iset_idx = 0;
    int inst_idx = 0;
    orr_coords source_pos, source_size; // all 0: the whole layer
    orr_coords target_pos, target_size;
    bool transpose = false, vflip = false, hflip = false;
};

struct jpx_frame_state {
    jpx_composition_state* owner = nullptr;
    std::int64_t duration = 0;
    int repeat_count = 0; // 0 shown once, -1 repeated indefinitely
    int increment = 0;    // layers each repetition consumes
    bool indefinite = false;
    bool persistent = false;
    std::vector<jpx_instruction> instructions;
    jpx_frame_state* last_persistent = nullptr; // the last persistent frame before this one
    std::int64_t start_time = 0;
    int first_frame_idx = 0;
    int min_layer = 0, max_layer = -1, max_outliving_layer = -1;
    int cumulative_instructions = 0;
    // Re-use budget when the frame was started.
    std::int64_t budget_at_start = 0;
};

struct jpx_composition_state {
    jpx_source_state* owner = nullptr;
    jpx_container_state* container = nullptr; // null at the top level
    int track_idx = 0;                        // 1-based for tracks, 0 at the top level
    bool finished = false;
    bool reading = false;
    jp2_input_box box;
    int num_isets = 0;
    int loop_count = 1;
    std::uint32_t height = 0, width = 0;
    std::vector<std::unique_ptr<jpx_frame_state>> frames;
    int first_layer = -1;
    int repetitions = 1;
    int layers_used = 0;
    int layers_per_rep = 0;
    int num_frames = 0;
    bool frames_counted = false;
    std::int64_t counted_layers = -1; // the layer count `num_frames` was counted for
    std::int64_t start_time = 0;
    std::int64_t total_duration = 0;
    std::int64_t reuse_budget = 0;
    std::int64_t instructions_made = 0;
    bool endless_warned = false;
    jpx_composition_state* next_track = nullptr;
    jpx_composition_state* prev_container_track = nullptr;
    // The writer's forward link: the track of the following container (with
    // tracks) that carries this one on; its last track when it has fewer.
    jpx_composition_state* next_container_track = nullptr;

    // Reads the "comp" box held in `box` (copt and inst sub-boxes) and
    // finishes the composition.
    void read_comp_box();
    // Reads one open instruction-set box (closing it).
    void read_iset_box(jp2_input_box& inst);
    // Assigns layers and finalises the frames (once).
    void finish();
    // Frames that `num_layers` compositing layers can form.
    int count_frames_for(std::int64_t num_layers) const;
    int map_layer_index(int a) const;
    // Finishes the composition where it can and counts the frames that the
    // layers known can form (an indefinite container's repetitions first
    // brought up to date).
    int available_frames();
    // The composition that carries track `t` on after this one; null when
    // none can.
    jpx_composition_state* next_in_track(int t);
    // The duration of the frames counted.
    std::int64_t counted_duration();

private:
    jpx_frame_state* frame_for_next_instruction();
    // After a pass of an instruction-set box: represents the passes still to
    // come by a repeated copy of the pass's frame when that is possible;
    // lowers `remaining` by the passes the copy stands for.
    void try_compact(int& remaining, int rept, std::size_t frames_before);
    void assign_layers();
    void finalise_frames();
};

// The largest number of instruction records the compositions of one file
// make together (each repetition of an instruction-set box read out makes new
// ones). A few bytes of repetition counts can ask for any number of them, and
// with their frames they take some 250 bytes each, so the bound keeps a
// hostile file's composition within about 64 MB.
constexpr std::int64_t JPX_MAX_INSTRUCTIONS = std::int64_t(1) << 18;

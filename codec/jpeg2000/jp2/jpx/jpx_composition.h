#pragma once
// The animation of a JPX file: frames of compositing instructions over the
// compositing layers, from the top-level Composition box or from one
// presentation track of a container. Value handles on records of the
// `jpx_source`; an empty handle answers with 0, false, -1 or empty handles.

#include <cstdint>

#include "jpeg2000/orr_coords.h"

struct jpx_composition_state;
struct jpx_frame_state;
class jpx_frame;

class jpx_composition {
public:
    jpx_composition(jpx_composition_state* state = nullptr) : state_(state) {}
    bool exists() const { return state_ != nullptr; }

    // Height and width and the loop count (0: indefinitely); -1 when the
    // size is not positive.
    int get_global_info(orr_coords& size) const;
    // The track number (0 at the top level) and whether it is the last track.
    int get_track_idx(bool& last) const;
    jpx_composition get_next_track() const;
    // The repetition count given (0 = indefinitely; 1 for the top level).
    int count_repetitions() const;
    // Layer number of an instruction's layer index `a`; -1 for an empty handle.
    int map_layer_index(int a) const;
    // Frames that the layers known can form.
    int count_frames() const;
    // Frame `n` (0-based, repetitions counted); empty when there is none.
    jpx_frame access_frame(int n, bool follow_persistence = false) const;
    // Neighbouring frame records (the first for a null `frame`).
    jpx_frame_state* get_next_frame(jpx_frame_state* frame) const;
    jpx_frame_state* get_prev_frame(jpx_frame_state* frame) const;

    // Writer side (a composition of a `jpx_target`, until the first
    // `jpx_target::write_headers` finalizes it). A frame shown for
    // `duration` milliseconds (0: until the viewer moves on), `repeat_count`
    // more times (negative: indefinitely), each repetition moving its
    // instructions on by their layer increments.
    jpx_frame add_frame(std::int64_t duration, int repeat_count, bool persistent);
    // Draws layer `layer_idx` (within the composition) in `frame`: the source
    // crop (size 0: the whole layer) onto the target rectangle. The
    // instruction's index within its frame.
    int add_instruction(jpx_frame frame, int layer_idx, int layer_increment, orr_coords source_pos,
                        orr_coords source_size, orr_coords target_pos, orr_coords target_size, bool transpose = false,
                        bool vflip = false, bool hflip = false);
    // 0 (indefinite looping) to 255.
    void set_loop_count(int count);

private:
    jpx_composition_state* state_;
};

class jpx_frame {
public:
    jpx_frame() = default;
    jpx_frame(jpx_frame_state* state, int rep, bool follow_persistence)
        : state_(state), rep_(rep), follow_(follow_persistence)
    {
    }
    bool exists() const { return state_ != nullptr; }

    // The handle of repetition `rep` of `frame`; empty when `rep` is negative
    // or beyond its repeat count.
    static jpx_frame make_handle(jpx_frame_state* frame, int rep, bool follow_persistence);
    jpx_frame access_next() const;
    jpx_frame access_prev() const;
    // -1 for an empty handle.
    int get_frame_idx() const;
    // Start time and duration (ticks); the number of instructions (with
    // persistence followed, the cumulative count).
    int get_info(std::int64_t& start_time, std::int64_t& duration) const;
    int get_num_persistent_instructions() const;
    bool is_persistent() const;
    // Instruction count, duration, repeat count (-1 indefinitely) and
    // persistence of the frame record.
    int get_summary(std::int64_t& duration, int& repeat_count, bool& persistent) const;
    // Instruction `n` of the frame (with persistence followed, counting from
    // the earliest persistent frame): the layer number for the handle's
    // repetition, the source crop, the target rectangle and the orientation.
    // -1 when there is no such instruction.
    int get_instruction(int n, orr_coords& source_pos, orr_coords& source_size, orr_coords& target_pos,
                        orr_coords& target_size, bool& transpose, bool& vflip, bool& hflip) const;
    // Instruction-set box number and position of instruction `n`; false when
    // there is none.
    bool get_iset_position(int n, int& iset_idx, int& inst_idx) const;
    jpx_frame_state* get_state() const { return state_; }

private:
    jpx_frame_state* state_ = nullptr;
    int rep_ = 0;
    bool follow_ = false;
};

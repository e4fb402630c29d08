#pragma once
// The animation of a JPX file: frames of compositing instructions over the
// compositing layers, from the top-level Composition box or from one
// presentation track of a container. Value handles on records of the
// `jpx_source`; an empty handle answers with 0, false, -1 or empty handles.

#include <cstdint>
#include <vector>

#include "orr/jp2/jpx/jpx_layer_source.h"
#include "orr/orr_coords.h"
#include "orr/orr_dims.h"

struct jpx_composition_state;
struct jpx_frame_state;
class jpx_frame;
class jpx_container_source;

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
    // The last persistent frame before `frame` (possibly in an earlier track
    // of the same number); for a null `frame`, the last persistent frame of
    // this composition.
    jpx_frame_state* get_prev_persistent_frame(jpx_frame_state* frame) const;

    // Presentation tracks. Track `t` (1-based) plays this composition and
    // then, container by container, track t of each later container that
    // has tracks (its last track when it has fewer). Frame numbers below
    // count across that chain.

    // The most tracks any container has (1 without containers); true when
    // final.
    bool count_tracks(int& count);
    // The frames of track `t`; true when final.
    bool count_track_frames(int t, int& count);
    // The time (ticks) at which track `t` ends; true when final.
    bool count_track_time(int t, std::int64_t& time);
    // Whether frame `frame_idx` of track `t` is known; true as well when no
    // more frames can come (the frame then does not exist).
    bool check_frames(int t, int frame_idx);
    // Frame `frame_idx` of track `t`; empty when there is none. A container
    // track that cannot form the frames its info box promises is an error.
    jpx_frame access_frame(int t, int frame_idx, bool follow_persistence) const;
    // From `start` on (the first frame of track `t` when empty), the first
    // frame one of whose instructions (with persistence followed, also the
    // persistent ones before it) shows one of `layers`; `inst_idx` gets the
    // first such instruction. Empty when none.
    jpx_frame find_layer_match(const jpx_frame& start, int& inst_idx, int t, const int* layers, int num_layers,
                               bool follow_persistence = true) const;
    // The same for the layers of a number list embedded in `container`,
    // which stores base-repetition numbers: a frame matches when it shows
    // one of them in any repetition of the container. An empty `container`
    // matches the numbers as they are.
    jpx_frame match_numlist(const jpx_frame& start, int& inst_idx, int t, const jpx_container_source& container,
                            const int* layers, int num_layers, bool follow_persistence = true) const;
    // The uppermost instruction of `frame` whose layer uses code-stream
    // `codestream_idx` (and, when `layers` is given, is one of them): its
    // index, with its layer number, source crop and target rectangle; -1
    // when none.
    int get_member_for_codestream(const jpx_frame& frame, int codestream_idx, int& layer_idx, orr_dims& source,
                                  orr_dims& target, const int* layers = nullptr, int num_layers = 0) const;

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
    // Appends a copy of every frame of `src` that draws something (timing,
    // repetition, persistence and its drawing instructions).
    void copy(jpx_composition src);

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
    // The same, with the layers the instruction moves on by per repetition
    // of a repeated frame, and whether the layer it shows was shown before
    // (passed on by an earlier instruction's re-use count, or by the
    // repetition before).
    int get_instruction(int n, int& layers_consumed, bool& reuses, orr_coords& source_pos, orr_coords& source_size,
                        orr_coords& target_pos, orr_coords& target_size, bool& transpose, bool& vflip,
                        bool& hflip) const;
    // The same, with the layer mapped to repetition `container_rep` of the
    // container whose track holds the instruction (the frame's own mapping
    // for a top-level frame); -1 for a repetition the container does not
    // have.
    int get_instruction(int n, int container_rep, int& layers_consumed, bool& reuses, orr_coords& source_pos,
                        orr_coords& source_size, orr_coords& target_pos, orr_coords& target_size, bool& transpose,
                        bool& vflip, bool& hflip) const;
    // Instruction-set box number and position of instruction `n` (with
    // persistence followed, counting from the earliest persistent frame);
    // false when there is none.
    bool get_iset_position(int n, int& iset_idx, int& inst_idx) const;
    // The frame record, repetition and position within it of instruction `n`
    // (with persistence followed, possibly in an earlier frame or an earlier
    // track); false when there is none.
    bool locate_instruction(int n, jpx_frame_state*& frame, int& rep, int& inst_idx) const;
    // The number of instructions the handle covers (with persistence
    // followed, the cumulative count).
    int get_num_instructions() const;

    jpx_frame_state* get_state() const { return state_; }
    int get_rep() const { return rep_; }
    bool follows_persistence() const { return follow_; }

private:
    jpx_frame_state* state_ = nullptr;
    int rep_ = 0;
    bool follow_ = false;
};

// The members of one frame that can be seen: the layers its instructions
// (with persistence followed, the persistent ones before them too) draw,
// leaving out those drawn outside the composition or wholly hidden by a
// later opaque member. Members are listed bottom first.
class jpx_frame_expander {
public:
    // True when the layer of every member is available (members whose layer
    // is not are kept, and hide nothing).
    bool construct(const jpx_frame& frame);
    int get_num_members() const { return static_cast<int>(members_.size()); }
    // Member `n`: its instruction index, its layer (empty when not available),
    // its layer number, whether it alone covers the whole composition
    // opaquely, and its source crop and target rectangle. Empty for a bad `n`.
    jpx_layer_source get_member(int n, int& inst_idx, int& layer_idx, bool& covers_composition, orr_dims& source,
                                orr_dims& target) const;
    // Whether a member other than the lowest does not cover the whole
    // composition (drawing needs more than one layer).
    bool has_non_covering_members() const;

private:
    struct member {
        int inst_idx;
        int layer_idx;
        jpx_layer_source layer;
        bool covers;
        orr_dims source, target;
    };
    std::vector<member> members_;
};

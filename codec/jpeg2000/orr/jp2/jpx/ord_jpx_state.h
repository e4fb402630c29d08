#pragma once
// The internal records of a `jpx_source`: the source state, one record per
// code-stream and one per compositing layer. Only the JPX reader's own files
// include this header; users hold the value handles of jpx_source.h,
// jpx_codestream_source.h and jpx_layer_source.h.
//
// Only byte sources are read (no cache of data-bins), so every box is complete
// once it is open and no sub-box ever waits for data. Containers, Multiple
// Codestream boxes and compositions live in ord_jpx_container.h and
// ord_jpx_composition.h. Metadata boxes are read into the metadata tree of
// ord_jpx_meta.h as the top-level parse meets them.

#include <cstdint>
#include <memory>
#include <vector>

#include "orr/jp2/j2_component_map.h"
#include "orr/jp2/jp2_channels.h"
#include "orr/jp2/jp2_colour.h"
#include "orr/jp2/jp2_data_references.h"
#include "orr/jp2/jp2_dimensions.h"
#include "orr/jp2/jp2_input_box.h"
#include "orr/jp2/jp2_palette.h"
#include "orr/jp2/jp2_resolution.h"
#include "orr/jp2/jpx/jpx_compatibility.h"
#include "orr/jp2/jpx/jpx_input_box.h"
#include "orr/jp2/jpx/jpx_stream_box_index.h"
#include "orr/jp2/jpx/ord_jpx_composition.h"
#include "orr/jp2/jpx/ord_jpx_container.h"

class jp2_family_src;
struct jpx_source_state;
struct jpx_meta_manager_state;

struct jpx_codestream_state {
    jpx_source_state* owner = nullptr;
    jpx_container_state* container = nullptr; // null at the top level
    int index = 0;
    bool finished = false;
    bool dims_completed = false;
    bool header_given = false;
    bool ihdr_seen = false;
    bool bpcc_seen = false;
    bool pclr_seen = false;
    bool cmap_seen = false;
    jp2_input_box header_box;
    jp2_locator header_loc;
    j2_dimensions dims;
    j2_palette palette;
    j2_component_map cmap;
    jpx_input_box own_box;
    int confirmed_rep = -1;

    // Takes over the open "jpch" box and finishes the record as far as it can.
    void give_header_box(jp2_input_box& box);
    // Reads the header box and applies the JP2 header's defaults; false while
    // something it needs has not been parsed yet.
    bool finish();
    // The stream box is known (located and readable, with `need_stream`).
    bool confirm_stream(int rep, bool need_stream);
    // The code-stream number of repetition `rep` (the repetition error for a
    // bad one).
    int stream_number(int rep) const;
    // Takes the size and component parameters of the code-stream itself.
    void complete_dimensions();
};

struct jpx_registration_entry {
    int codestream = -1;
    jpx_codestream_state* record = nullptr; // once resolved
    int yo = 0, xo = 0, yr = 0, xr = 0;
    bool resolved = false;
};

struct jpx_registration {
    std::vector<jpx_registration_entry> entries;
    int ys = 1, xs = 1;
    // The layer's size, once its code-streams are known (0 until then).
    std::int32_t height = 0, width = 0;
};

struct jpx_layer_state {
    jpx_source_state* owner = nullptr;
    jpx_container_state* container = nullptr; // null at the top level
    int index = 0;
    bool finished = false;
    bool header_given = false;
    bool cgrp_seen = false;
    bool cdef_seen = false;
    bool res_seen = false;
    bool creg_seen = false;
    jp2_input_box header_box;
    jp2_locator header_loc;
    jp2_input_box cgrp_box;
    j2_resolution resolution;
    j2_channels channels;
    ord_colour_list colours;
    jpx_registration registration;
    int confirmed_rep = -1;

    void give_header_box(jp2_input_box& box);
    bool finish();
    // Every registered code-stream has its stream box (located, with
    // `need_stream`).
    bool confirm_streams(int rep, bool need_stream);
    void read_creg_box(jp2_input_box& box);
    void read_cgrp_box();
    // A container layer's registration names code-streams relative to a file
    // in which the container follows the top level directly.
    int map_relative_codestream(int cdn) const;
    void check_implicit_binding() const;
    bool relative_numbers_mapped = false;
};

struct jpx_source_state {
    jp2_family_src* src = nullptr;
    int src_id = 0;

    bool signature_read = false;
    bool ftyp_read = false;
    bool rreq_read = false;
    bool composition_seen = false;
    bool open_complete = false;
    bool plain_jp2 = false;
    bool in_parse = false;
    bool top_complete = false;
    bool all_known = false;

    int num_jplh = 0;
    int num_jpch = 0;
    int num_stream_boxes = 0;
    int stream_box_limit = 0;
    int num_j2cx = 0;
    int num_jclx = 0;
    // Code-streams and layers known, containers and Multiple Codestream boxes
    // included.
    std::int64_t total_codestreams = 0;
    std::int64_t total_layers = 0;

    // Containers in file order (the implicit container is the only one when
    // it exists); the first whose info is unread, or the count when none.
    std::vector<std::unique_ptr<jpx_container_state>> containers;
    std::size_t awaiting_info = 0;
    // Top-level Multiple Codestream boxes in file order; the first whose first
    // code-stream number is not yet known, and that number.
    std::vector<std::unique_ptr<jpx_multibox_state>> multiboxes;
    std::size_t mb_unplaced = 0;
    int mb_next_first = 0;
    jpx_composition_state composition;
    // Compositing instruction records made by every composition of the file.
    std::int64_t instructions_made = 0;

    jp2_input_box top_box;

    jp2_input_box jp2h_box;
    bool jp2h_seen = false;
    bool jp2h_complete = false;
    bool bpcc_seen = false;
    bool cdef_seen = false;
    j2_dimensions dims;
    j2_palette palette;
    j2_component_map cmap;
    j2_channels channels;
    ord_colour_list colours;
    j2_resolution resolution;

    jp2_input_box dtbl_box;
    j2_data_references dtbl;
    bool dtbl_seen = false;

    std::vector<std::unique_ptr<jpx_codestream_state>> codestreams;
    std::vector<std::unique_ptr<jpx_layer_state>> layers;
    jpx_compatibility_state compat;
    jpx_stream_box_index stream_boxes;
    std::unique_ptr<jpx_meta_manager_state> meta;

    jpx_source_state();
    ~jpx_source_state();

    // One top-level box; false when no box could be consumed.
    bool parse_top_level_boxes(bool box_already_open = false);
    // Whether the JP2 header's defaults can be used (also when the file has
    // no JP2 header and its top level is complete).
    bool read_jp2h_box();
    jpx_codestream_state* add_codestream();
    jpx_layer_state* add_layer();
    // The record of code-stream or layer `i` and, through `rep`, its
    // repetition (0 at the top level); null when absent or not yet known.
    jpx_codestream_state* find_codestream(int i, int* rep = nullptr);
    jpx_layer_state* find_layer(int i, int* rep = nullptr);
    // The stream box of code-stream `k`, or null while it is absent; an error
    // once the whole top level shows it has none.
    jpx_fragment_list* find_codestream_box(int k, bool& available);
    // Records the open `box` ("jp2c" or "ftbl") as the stream box of `k`.
    void record_stream_box(jp2_input_box& box, int k);
    // The record (and repetition) of code-stream or layer `i` inside the
    // containers; null when none.
    jpx_codestream_state* find_container_codestream(int i, int& rep);
    jpx_layer_state* find_container_layer(int i, int& rep);
    // Reads container infos that can be read now; false when one cannot.
    bool read_container_infos();
    // Container `ci` (file order, the implicit one included) once its info
    // box has been read, parsing as far as needed; null when there is none.
    jpx_container_state* known_container(std::size_t ci);
    // Index of `c` in the container list.
    std::size_t container_index(const jpx_container_state* c) const;
    // Gives top-level Multiple Codestream boxes their first numbers while the
    // counts before them are known.
    void place_multiboxes();
    // Scans Multiple Codestream boxes until every count is known; true when
    // nothing more can come.
    bool finish_multibox_scan();
    void raise_codestream_total(std::int64_t n);
    void update_all_known();

private:
    void act_on_top_level_box();
    void complete_top_level();
    void walk_jp2h();
    void record_top_stream_box();
    void add_container(int id);
    // Metadata inside the open top-level header box, read through a view of
    // its own so that the box's record reads it undisturbed.
    void read_header_metadata(int codestream, int layer, jpx_container_state* container);
};

// Reads an open Fragment Table box ("ftbl") into `list`; false when the box is
// not a complete "ftbl" box.
bool ord_read_ftbl_box(jp2_input_box& box, jpx_fragment_list& list);
// Reads the file-type box into `compat`; false when it lists neither JP2 nor
// JPX.
bool ord_read_ftyp_box(jp2_input_box& box, jpx_compatibility_state& compat);
void ord_read_rreq_box(jp2_input_box& box, jpx_compatibility_state& compat);
// The error for a container-relative index (of a "codestream" or a
// "compositing layer") that names neither a top-level nor a base entity.
[[noreturn]] void ord_relative_index_error(const char* entity, std::int64_t relative_index);

#pragma once
// The parameter tree of one code-stream. Each family of marker segments has a
// cluster of objects: the cluster head answers for the main header and all
// components, further objects for a tile, a component, a tile-component or a
// numbered instance. An object without values of its own for an attribute
// inherits them: tile-component from tile, tile from the main header,
// component-specific main-header object from the cluster head.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "orr/params/ord_param_attribute.h"

class orr_message;
class orr_output;
class orr_params;

// Which object answers for each (tile, component) position of a cluster;
// shared by all objects of the cluster. Only positions that were given an
// object (or cleared) are stored: every other position follows from them, as
// if each entry had been re-pointed when the more general objects appeared.
class ord_param_refs {
public:
    ord_param_refs(orr_params* head, int num_comps) : num_comps_(num_comps)
    {
        set(-1, -1, head);
    }
    orr_params* get(int t, int c) const;
    void set(int t, int c, orr_params* obj) { entries_[key(t, c)] = obj; }
    // Objects stored for exactly their own positions in tile row t (component
    // 0 and up), in component order.
    std::vector<orr_params*> row_objects(int t) const;
    // Objects stored for component c (-1: the tile defaults) in the tile rows
    // (tile 0 and up).
    std::vector<orr_params*> column_objects(int c) const;
    // Every object stored for exactly its own position, row by row.
    std::vector<orr_params*> all_objects() const;
    // Drops every entry of tile row t (its default and its components): the
    // row answers again as if it had never been given an object.
    void erase_row(int t);

private:
    std::int64_t key(int t, int c) const
    {
        return (static_cast<std::int64_t>(t) + 1) * (num_comps_ + 1) + (c + 1);
    }
    bool find(int t, int c, orr_params*& obj) const;

    int num_comps_;
    std::map<std::int64_t, orr_params*> entries_;

public:
    // What the cluster's main-header objects other than its head take (see
    // `orr_params::main_header_bytes`), and their number.
    std::int64_t main_bytes = 0;
    std::int64_t main_objects = 0;
    // The same for the objects of tile headers, whose tiles book them.
    std::int64_t tile_bytes = 0;
    std::int64_t tile_objects = 0;
};

class orr_params {
public:
    orr_params(const orr_params&) = delete;
    orr_params& operator=(const orr_params&) = delete;

    // A fresh object of the same class, for positions and instances created
    // on demand; none for classes that have only one object.
    virtual orr_params* make_object() { return nullptr; }
    virtual ~orr_params();
    virtual void copy_with_transforms(orr_params*, int, int, bool, bool, bool) {}
    virtual int generate_marker_segment(orr_output*, orr_params*, int) { return 0; }
    // Whether this class takes a marker segment; sets `idx` to the component
    // (or, for indexed instances, the instance) it belongs to.
    virtual bool accepts_marker_segment(std::uint16_t, int, const std::uint8_t*, int&) { return true; }
    virtual bool parse_marker_segment(std::uint16_t, int, const std::uint8_t*, int) { return false; }
    virtual void clear_marked_hook() {}
    // Custom ("C") fields of attribute strings: characters used, 0 on failure.
    virtual int parse_custom_field(const char*, const char*, int, int& value)
    {
        value = 0;
        return 0;
    }
    virtual void textualize_custom_field(orr_message&, const char*, int, int) {}
    virtual void finalize(bool /*after_reading*/ = false) {}

    // Tree building and navigation.
    orr_params* link(orr_params* existing, int tile_idx, int comp_idx, int num_tiles, int num_comps);
    orr_params* access_cluster(const char* cluster_name);
    orr_params* access_cluster_at(int n);
    orr_params* access_instance(int tile_idx, int comp_idx, int inst_idx, bool read_only = false);
    orr_params* find_instance(int tile_idx, int comp_idx, int inst_idx);
    // The objects of this object's cluster that hold a position of their own
    // (first instances), the main header first, row by row.
    std::vector<orr_params*> positioned_objects() const { return refs_->all_objects(); }
    orr_params* new_instance();
    bool has_changes() { return root()->changed_; }
    // What the objects of the main header beyond the cluster heads take
    // (those of a component, the instances of a table or of a POC segment:
    // a header may make thousands), whole tree; `objects` is set to their
    // number. Kept as they are made, so asking is cheap.
    std::int64_t main_header_bytes(std::int64_t& objects);
    // The same for the objects tile headers made, over every tile.
    std::int64_t tile_header_bytes(std::int64_t& objects);

    // Values.
    bool get_int(const char* name, int record, int field, int& value, bool allow_inherit = true,
                 bool allow_extend = true, bool allow_derived = true);
    bool get_float(const char* name, int record, int field, float& value, bool allow_inherit = true,
                   bool allow_extend = true, bool allow_derived = true);
    bool get_bool(const char* name, int record, int field, bool& value, bool allow_inherit = true,
                  bool allow_extend = true, bool allow_derived = true);
    void set_int(const char* name, int record, int field, int value);
    void set_float(const char* name, int record, int field, double value);
    void set_bool(const char* name, int record, int field, bool value);
    void set_derived(const char* name);
    void delete_unparsed_attribute(const char* name);

    // Whole-tree operations (on the root).
    bool dispatch_marker_segment(std::uint16_t code, int num_bytes, const std::uint8_t* bytes, int tile_idx,
                                 int tpart_idx);
    // Deletes the objects of tile `tile_idx` in every cluster (its default,
    // its tile-components and their instances) and the tile's places in the
    // clusters' tables: the tile answers as before its headers were read,
    // and reading them again makes its objects anew.
    void forget_tile(int tile_idx);
    // `poll`, when given, is called before each object of the walk
    // (components, tile-components), so that a long walk can be stopped.
    void finalize_all(int tile_idx, bool after_reading = true, const std::function<void()>& poll = {});
    bool check_typical_tile(int tile_idx, const char* excluded_clusters = nullptr);
    void clear_marks(bool for_reuse = false);
    // Writes the parameter marker segments of the main header (tile -1) or of
    // a tile-part header; without an output, only counts their bytes. The
    // bytes written (or that would be).
    int generate_marker_segments(orr_output* out, int tile_idx, int tpart_idx);
    // Copies values from another tree through each class's
    // `copy_with_transforms`: one tile (or the main header) of one cluster, or
    // of every cluster when both are roots; `copy_all` does every tile, the
    // main header first. Marked targets are refused; non-empty ones are left.
    void copy_from(orr_params* source, int source_tile, int target_tile, int instance = -1, int skip_components = 0,
                   int discard_levels = 0, bool transpose = false, bool vflip = false, bool hflip = false);
    void copy_all(orr_params* source, int skip_components = 0, int discard_levels = 0, bool transpose = false,
                  bool vflip = false, bool hflip = false);

    // Attribute strings, textualisation and descriptions.
    bool parse_attribute_string(const char* string);
    bool parse_attribute_string(const char* string, int tile_idx);
    void textualize_attributes(orr_message& msg, int first_tile = -1, int last_tile = -1, bool skip_derived = true);
    void textualize_object(orr_message& msg, bool skip_derived = true);
    void describe_attribute(const char* name, orr_message& msg, bool include_description = true);
    void describe_attributes(orr_message& msg, bool include_description = true);
    orr_params* find_string_target(const char* string, const char*& name);

    const char* identify_cluster() const { return cluster_name_; }
    int get_instance() const { return inst_idx_; }
    int get_tile_idx() const { return tile_idx_; }
    int get_comp_idx() const { return comp_idx_; }
    int get_num_comps() const { return num_comps_; }
    int get_num_tiles() const { return num_tiles_; }
    bool is_empty() const { return empty_; }
    bool is_marked() const { return marked_; }
    bool is_changed() const { return changed_; }

protected:
    // A fresh cluster head of its own tree with the given class settings.
    orr_params(const char* cluster_name, bool allow_tiles, bool allow_comps, bool allow_instances,
               bool force_comps = false, bool indexed_instances = false);

    // Appends an attribute; constructors define their attributes in order.
    void define_attribute(const char* name, const char* description, const char* pattern, int flags = 0);
    void set_dependencies(std::initializer_list<const char*> clusters);
    ord_param_attribute* find_attribute(const char* name);
    orr_params* root();
    orr_params* head() { return refs_->get(-1, -1); }
    // The first instance of the list this object belongs to.
    orr_params* first_instance() const { return first_inst_; }
    // The heap storage this object's attributes hold (not the object).
    std::int64_t heap_bytes() const;
    // What the object takes: its record, its attributes' storage and its
    // entry in the cluster's table of positions, with the allocator's own
    // words (estimated for the record of a derived class).
    std::int64_t kept_bytes() const;
    void mark_changed();

    const char* cluster_name_;
    int tile_idx_ = -1;
    int comp_idx_ = -1;
    int inst_idx_ = 0;
    int num_tiles_ = 0;
    int num_comps_ = 0;
    bool empty_ = true;
    bool marked_ = false;
    bool allow_tiles_;
    bool allow_comps_;
    bool allow_instances_;
    bool force_comps_;
    bool indexed_instances_;

private:
    friend class ord_param_refs;
    enum class value_kind { integer, real, boolean };
    bool get_value(const char* name, int record, int field, std::int32_t& value, value_kind kind,
                   bool allow_inherit, bool allow_extend, bool allow_derived);
    ord_param_attribute& attribute_for_set(const char* name, int record, int field, value_kind kind,
                                           std::int32_t value);
    void store(ord_param_attribute& att, int record, int field, std::int32_t value);
    orr_params* search_instance(int inst_idx, bool read_only);
    orr_params* make_at(int tile_idx, int comp_idx);
    void run_finalize_subtree(bool after_reading, const std::function<void()>& poll);
    // Counts a new object made at a main-header or tile position in its
    // cluster's figures (see ord_param_refs::main_bytes); values made later
    // are added as they are made, and all of it taken back when the object
    // goes.
    void count_object();
    // What the objects of main-header (or tile) positions take over every
    // cluster, and their number.
    std::int64_t counted_bytes(bool tiles, std::int64_t& objects);
    std::int64_t& counted_figure() { return tile_idx_ >= 0 ? refs_->tile_bytes : refs_->main_bytes; }
    // Makes room for `records` records of `att`, counted as above.
    void grow_values(ord_param_attribute& att, int records);
    void copy_cluster(orr_params* source, int source_tile, int target_tile, int instance, int skip_components,
                      int discard_levels, bool transpose, bool vflip, bool hflip);
    void check_changes();
    bool is_exactly(const orr_params* obj, int t, int c) const
    {
        return obj && obj->tile_idx_ == t && obj->comp_idx_ == c;
    }
    void write_attribute(orr_message& msg, ord_param_attribute& att);
    void describe(ord_param_attribute& att, orr_message& msg, bool include_description);
    bool parse_string_here(const char* string, const char* name_end, ord_param_attribute& att);

    orr_params* first_cluster_;
    orr_params* next_cluster_ = nullptr;
    std::unique_ptr<ord_param_refs> own_refs_;
    ord_param_refs* refs_;
    orr_params* first_inst_;
    orr_params* next_inst_ = nullptr;
    // Kept by the first instance of a list, which a header may lengthen
    // without bound (one instance per POC segment): its last instance, and
    // one before which every instance is marked. Both only shorten walks:
    // null, or a stale last instance, means "start from the first".
    orr_params* last_inst_ = nullptr;
    orr_params* unmarked_from_ = nullptr;
    // The last instance of the list this object heads.
    orr_params* tail_instance();
    // The class's attribute definitions and dependencies, shared.
    ord_param_table* table_;
    std::vector<ord_param_attribute> attributes_;
    // What this object counts in its cluster's main-header figures (0: not
    // counted).
    std::int64_t counted_bytes_ = 0;
    bool changed_ = false;
};

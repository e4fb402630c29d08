/*
 * Keeps coding parameters in a tree: one root leads a list of clusters, the objects of a cluster
 * share one table of tile and component positions, and a position can carry a chain of instances.
 * A read that finds no value falls back through the tile default to the main-header objects, while
 * a write is checked for name, field and kind before it is stored. Objects are made on demand,
 * with the neighbours this fall-back needs. Marker segments fill the tree or are generated from
 * it, and marks record which objects were handled until clear_marks resets them.
 */
#include "orr/params/orr_params.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <typeinfo>

#include "orr/ord_list_steps.h"
#include "orr/params/ord_param_report.h"

// ---------------------------------------------------------------------------
// Reference table

bool ord_param_refs::find(int t, int c, orr_params*& obj) const
{
    auto it = entries_.find(key(t, c));
    if (it == entries_.end())
        return false;
    // True is returned even when the stored pointer is null, which is how a destroyed object
    // differs from a position without an entry. On a miss obj keeps the caller's value, and get
    // relies on that to return null.
    obj = it->second;
    return true;
}

orr_params* ord_param_refs::get(int t, int c) const
{
    orr_params* obj = nullptr;
    if (find(t, c, obj))
        return obj;
    // A tile-component position without its own object answers with its tile
    // default when the tile has one (or null once that was destroyed), else
    // with the main-header object of its component. Both existing at once
    // always gives the position its own object.
    if (t >= 0 && c >= 0 && (find(t, -1, obj) || find(-1, c, obj)))
        return obj;
    find(-1, -1, obj);
    return obj;
}

// Returns a copy of the pointers, so callers can delete the objects or add new ones to the table
// while walking the result. The default at component -1 is not included.
std::vector<orr_params*> ord_param_refs::row_objects(int t) const
{
    std::vector<orr_params*> result;
    for (auto it = entries_.lower_bound(key(t, 0)); it != entries_.end() && it->first <= key(t, num_comps_ - 1); ++it)
        if (it->second && it->second->tile_idx_ == t && it->second->comp_idx_ >= 0)
            result.push_back(it->second);
    return result;
}

std::vector<orr_params*> ord_param_refs::column_objects(int c) const
{
    std::vector<orr_params*> result;
    // The table is ordered by tile first, so the entries of one component are scattered and the
    // scan runs to the end. Starting at tile 0 leaves out the main-header objects; c = -1 yields
    // the tile defaults.
    for (auto it = entries_.lower_bound(key(0, -1)); it != entries_.end(); ++it)
        if (it->second && it->second->comp_idx_ == c && it->second->tile_idx_ >= 0)
            result.push_back(it->second);
    return result;
}

std::vector<orr_params*> ord_param_refs::all_objects() const
{
    std::vector<orr_params*> result;
    for (const auto& [k, obj] : entries_)
        if (obj && key(obj->tile_idx_, obj->comp_idx_) == k)
            result.push_back(obj);
    return result;
}

void ord_param_refs::erase_row(int t)
{
    // Removes the entries without deleting the objects, so the caller must have destroyed them
    // first. With no entry get falls back to the main header again, whereas a null entry left
    // behind would be returned as the answer.
    entries_.erase(entries_.lower_bound(key(t, -1)), entries_.upper_bound(key(t, num_comps_ - 1)));
}

// ---------------------------------------------------------------------------
// Construction, linking and destruction

orr_params::orr_params(const char* cluster_name, bool allow_tiles, bool allow_comps, bool allow_instances,
                       bool force_comps, bool indexed_instances)
    : cluster_name_(cluster_name), allow_tiles_(allow_tiles), allow_comps_(allow_comps),
      allow_instances_(allow_instances), force_comps_(force_comps), indexed_instances_(indexed_instances),
      first_cluster_(this), own_refs_(std::make_unique<ord_param_refs>(this, 0)), refs_(own_refs_.get()),
      first_inst_(this), table_(&ord_param_table::of(cluster_name))
{
    // A new object starts as its own root, cluster head and first instance, with a table for no
    // components; link and make_at replace these later.
    attributes_.reserve(table_->size());
}

void orr_params::define_attribute(const char* name, const char* description, const char* pattern, int flags)
{
    // The index in this object doubles as the slot in the table shared by the cluster name, so
    // objects of one cluster must define their attributes in the same order. check_typical_tile
    // compares them index by index.
    attributes_.emplace_back(table_->define(attributes_.size(), name, description, pattern, flags));
}

void orr_params::set_dependencies(std::initializer_list<const char*> clusters)
{
    table_->set_dependencies(clusters);
}

orr_params* orr_params::root()
{
    if (first_cluster_)
        return first_cluster_;
    orr_params* h = head();
    return h ? h->first_cluster_ : nullptr;
}

// Joins an object to the tree of existing in one of three ways: as the head of a new cluster at
// the end of the list, as the object of a position that had none of its own, or as a further
// instance behind the object already there.
orr_params* orr_params::link(orr_params* existing, int tile_idx, int comp_idx, int num_tiles, int num_comps)
{
    tile_idx_ = tile_idx;
    comp_idx_ = comp_idx;
    num_tiles_ = num_tiles;
    num_comps_ = num_comps;
    first_cluster_ = nullptr;
    if ((num_tiles > 0 && !allow_tiles_) || (num_comps > 0 && !allow_comps_) || tile_idx < -1 ||
        tile_idx >= num_tiles || comp_idx < -1 || comp_idx >= num_comps)
        ord_core_error("Illegal tile or component indices supplied to `orr_params::link'.  Probably attempting to "
                       "specialize a parameter object to a specific tile or component, where the parameter class "
                       "in questions does not support tile or component diversity.");
    orr_params* tree = existing->root();
    orr_params* last = tree;
    for (orr_params* h = tree; h; h = h->next_cluster_) {
        last = h;
        if (std::strcmp(h->cluster_name_, cluster_name_) != 0)
            continue;
        if (h->num_tiles_ != num_tiles || h->num_comps_ != num_comps)
            ord_core_error("Call to `orr_params::link' specifies a different number of tiles or components to the "
                           "number with which the first parameter object of the same class was linked.");
        refs_ = h->refs_;
        own_refs_.reset();
        // get may answer with an inherited default, so is_exactly decides whether the position is
        // really taken.
        orr_params* e = refs_->get(tile_idx, comp_idx);
        if (!e || e == this || !is_exactly(e, tile_idx, comp_idx)) {
            refs_->set(tile_idx, comp_idx, this);
            count_object();
            return this;
        }
        if (!allow_instances_)
            ord_core_error("Call to `orr_params::link' specifies the same cluster name, tile and component indices "
                           "as an existing linked object, which does not support multiple instances.");
        orr_params* tail = e->tail_instance();
        tail->next_inst_ = this;
        e->last_inst_ = this;
        first_inst_ = e;
        // The index is set before count_object runs, because kept_bytes looks at it to estimate
        // the size.
        inst_idx_ = tail->inst_idx_ + 1;
        count_object();
        return this;
    }
    first_cluster_ = tree;
    next_cluster_ = nullptr;
    if (last != this)
        last->next_cluster_ = this;
    // The cluster name is new, so this object owns the position table that later objects of the
    // cluster borrow through refs_.
    own_refs_ = std::make_unique<ord_param_refs>(this, num_comps);
    refs_ = own_refs_.get();
    return this;
}

// Deleting an object takes its dependents with it: later instances, the objects in its row or
// column and, for the root, the other clusters. A null first_inst_ or first_cluster_ tells a child
// that its parent has already taken it off the list.
orr_params::~orr_params()
{
    if (counted_bytes_ != 0) {
        counted_figure() -= counted_bytes_;
        (tile_idx_ >= 0 ? refs_->tile_objects : refs_->main_objects)--;
    }
    if (!first_inst_)
        return; // detached by the head that destroys it
    if (first_inst_ != this) {
        orr_params* head = first_inst_;
        // The head's shortcuts must not outlive this instance. Without them tail_instance and
        // dispatch_marker_segment walk from the first instance again.
        if (head->last_inst_ == this)
            head->last_inst_ = nullptr;
        if (head->unmarked_from_ == this)
            head->unmarked_from_ = nullptr;
        orr_params* prev = head;
        while (prev && prev->next_inst_ != this)
            prev = prev->next_inst_;
        if (prev)
            prev->next_inst_ = next_inst_;
        return;
    }
    while (next_inst_) {
        orr_params* n = next_inst_;
        next_inst_ = n->next_inst_;
        n->first_inst_ = nullptr;
        delete n;
    }
    ord_param_refs* refs = refs_;
    // Nulling the entry keeps later lookups from handing out a dangling pointer; get may also have
    // answered with another object, which must stay.
    if (refs->get(tile_idx_, comp_idx_) == this)
        refs->set(tile_idx_, comp_idx_, nullptr);
    // A tile default takes the component objects of its tile, and a main component object takes
    // that component in the tiles. For the main default both steps run: main component objects go
    // first, then the tile defaults with what is left below them.
    if (comp_idx_ < 0)
        for (orr_params* obj : refs->row_objects(tile_idx_))
            delete obj;
    if (tile_idx_ < 0)
        for (orr_params* obj : refs->column_objects(comp_idx_))
            delete obj;
    // Owning the table identifies the cluster head. The root detaches and deletes the other
    // clusters, while another head just closes the gap it leaves in the list.
    if (tile_idx_ < 0 && comp_idx_ < 0 && own_refs_) {
        if (first_cluster_ == this) {
            while (next_cluster_) {
                orr_params* h = next_cluster_;
                next_cluster_ = h->next_cluster_;
                h->first_cluster_ = nullptr;
                delete h;
            }
        } else if (first_cluster_) {
            orr_params* prev = first_cluster_;
            while (prev && prev->next_cluster_ != this)
                prev = prev->next_cluster_;
            if (prev)
                prev->next_cluster_ = next_cluster_;
        }
    }
}

// ---------------------------------------------------------------------------
// Navigation

orr_params* orr_params::access_cluster(const char* cluster_name)
{
    orr_params* h = root();
    if (!cluster_name)
        return h;
    for (; h; h = h->next_cluster_)
        if (std::strcmp(h->cluster_name_, cluster_name) == 0)
            return h;
    return nullptr;
}

orr_params* orr_params::access_cluster_at(int n)
{
    orr_params* h = root();
    for (; h && n > 0; --n)
        h = h->next_cluster_;
    return n == 0 ? h : nullptr;
}

// Creates an object that borrows this cluster's table and dimensions but is not entered anywhere.
// The caller must store it in the table or splice it into an instance chain, otherwise nothing
// would own it.
orr_params* orr_params::make_at(int tile_idx, int comp_idx)
{
    orr_params* obj = make_object();
    if (!obj)
        return nullptr;
    obj->own_refs_.reset();
    obj->refs_ = refs_;
    obj->tile_idx_ = tile_idx;
    obj->comp_idx_ = comp_idx;
    obj->num_tiles_ = num_tiles_;
    obj->num_comps_ = num_comps_;
    obj->first_cluster_ = nullptr;
    obj->count_object();
    return obj;
}

void orr_params::count_object()
{
    // A nonzero counted_bytes_ means the object is in the totals already; the destructor takes off
    // just this saved figure, so counting twice would leave a remainder.
    if (counted_bytes_ != 0)
        return;
    counted_bytes_ = kept_bytes();
    counted_figure() += counted_bytes_;
    (tile_idx_ >= 0 ? refs_->tile_objects : refs_->main_objects)++;
}

std::int64_t orr_params::main_header_bytes(std::int64_t& objects)
{
    return counted_bytes(false, objects);
}

std::int64_t orr_params::tile_header_bytes(std::int64_t& objects)
{
    return counted_bytes(true, objects);
}

std::int64_t orr_params::counted_bytes(bool tiles, std::int64_t& objects)
{
    std::int64_t bytes = 0;
    objects = 0;
    for (orr_params* h = root(); h; h = h->next_cluster_) {
        bytes += tiles ? h->refs_->tile_bytes : h->refs_->main_bytes;
        objects += tiles ? h->refs_->tile_objects : h->refs_->main_objects;
    }
    return bytes;
}

// Answers a read with whatever object the position inherits from, but gives a write an object of
// its own, created if needed. Index -1 selects a default; other indices out of range give null.
orr_params* orr_params::access_instance(int tile_idx, int comp_idx, int inst_idx, bool read_only)
{
    if (tile_idx < -1 || tile_idx >= num_tiles_ || comp_idx < -1 || comp_idx >= num_comps_ || inst_idx < 0)
        return nullptr;
    orr_params* e = refs_->get(tile_idx, comp_idx);
    if (!e)
        return nullptr;
    if (!read_only && !is_exactly(e, tile_idx, comp_idx)) {
        // Without indexed instances the later ones are appended in sequence, so a position that is
        // only now being created can offer instance 0 alone.
        if (inst_idx != 0 && !indexed_instances_)
            return nullptr;
        orr_params* obj = make_at(tile_idx, comp_idx);
        if (!obj)
            return nullptr;
        // The object is entered before the calls below, which may come back to this position and
        // must find it for the recursion to end. With a main object for component 0, asking for
        // tile 2, component 1 creates (2, 1), then the tile default (2, -1), and that in turn
        // creates (2, 0).
        refs_->set(tile_idx, comp_idx, obj);
        if (comp_idx < 0) {
            // A new tile default: components with a main-header object of
            // their own need a tile-component object to keep inheriting both.
            for (orr_params* m : refs_->row_objects(-1))
                if (!is_exactly(refs_->get(tile_idx, m->comp_idx_), tile_idx, m->comp_idx_))
                    access_instance(tile_idx, m->comp_idx_, 0, false);
        } else if (tile_idx < 0) {
            // The mirror case, a new main component object. In a tile with its own default, get
            // would answer with that default and the new object's values would be passed over, so
            // the tile gets an object for this component.
            for (orr_params* d : refs_->column_objects(-1))
                if (!is_exactly(refs_->get(d->tile_idx_, comp_idx), d->tile_idx_, comp_idx))
                    access_instance(d->tile_idx_, comp_idx, 0, false);
        } else if (refs_->get(tile_idx, -1) == head()) {
            // The lookup fell through to the cluster head, so the tile has no default yet.
            // finalize_all reaches the objects of a tile through that default.
            access_instance(tile_idx, -1, 0, false);
        }
        // Clusters that name this one as a dependency get an object at the same position, if it
        // lies within their range. The list of names ends with null.
        for (orr_params* h = root(); h; h = h->next_cluster_)
            for (const char* const* d = h->table_->dependencies(); *d; ++d) {
                if (std::strcmp(*d, cluster_name_) != 0)
                    continue;
                h->access_instance(tile_idx, comp_idx, 0, false);
                // The dependent can vary by component where this cluster cannot, so its components
                // in the tile get objects too.
                if (tile_idx >= 0 && h->allow_comps_ && !allow_comps_)
                    for (int k = 0; k < h->num_comps_; ++k)
                        h->access_instance(tile_idx, k, 0, false);
            }
        e = obj;
    }
    return e->search_instance(inst_idx, read_only);
}

// Must be called on the first instance; the chain is kept in rising order of index, gaps allowed.
// With instances 0, 2 and 5, a search for 3 stops at 2. If instances are indexed, a read from a
// tile then turns to the main header, and a write inserts 3 between 2 and 5.
orr_params* orr_params::search_instance(int inst_idx, bool read_only)
{
    orr_params* cur = this;
    while (cur->inst_idx_ != inst_idx) {
        if (cur->next_inst_ && cur->next_inst_->inst_idx_ <= inst_idx) {
            cur = cur->next_inst_;
            continue;
        }
        if (!indexed_instances_)
            return nullptr;
        if (read_only) {
            // The main header is the last place to look; without this stop the call on the head
            // below would repeat endlessly.
            if (cur->tile_idx_ < 0)
                return nullptr;
            orr_params* h = head();
            return h ? h->search_instance(inst_idx, true) : nullptr;
        }
        orr_params* obj = make_at(cur->tile_idx_, cur->comp_idx_);
        if (!obj)
            return nullptr;
        obj->first_inst_ = cur->first_inst_;
        obj->inst_idx_ = inst_idx;
        // If cur was the cached tail, its next_inst_ is now set, and tail_instance takes that as a
        // sign to walk again, so last_inst_ needs no update here.
        obj->next_inst_ = cur->next_inst_;
        cur->next_inst_ = obj;
        return obj;
    }
    return cur;
}

orr_params* orr_params::find_instance(int tile_idx, int comp_idx, int inst_idx)
{
    if (tile_idx < -1 || tile_idx >= num_tiles_ || comp_idx < -1 || comp_idx >= num_comps_)
        return nullptr;
    // Unlike access_instance this neither creates nor falls back: a position that merely inherits
    // gives null, as does an index missing from the chain.
    orr_params* e = refs_->get(tile_idx, comp_idx);
    if (!is_exactly(e, tile_idx, comp_idx))
        return nullptr;
    for (; e; e = e->next_inst_)
        if (e->inst_idx_ == inst_idx)
            return e;
    return nullptr;
}

std::int64_t orr_params::heap_bytes() const
{
    std::int64_t bytes = static_cast<std::int64_t>(attributes_.capacity() * sizeof(ord_param_attribute));
    for (const ord_param_attribute& att : attributes_)
        bytes += att.value_bytes();
    return bytes;
}

namespace {

// The words the allocator keeps beside each block it hands out.
constexpr std::int64_t ORD_BLOCK_OVERHEAD = 16;
// The members a derived class adds to its record, at most.
constexpr std::int64_t ORD_DERIVED_MEMBERS = 32;
// An entry of a cluster's table of positions (a tree node).
constexpr std::int64_t ORD_POSITION_ENTRY = 48 + ORD_BLOCK_OVERHEAD;

} // namespace

// Estimates the memory of one object, block overheads included. grow_values must charge growth by
// the same rules, or the running totals drift away from this figure.
std::int64_t orr_params::kept_bytes() const
{
    std::int64_t bytes = static_cast<std::int64_t>(sizeof(orr_params)) + ORD_DERIVED_MEMBERS + ORD_BLOCK_OVERHEAD
        + heap_bytes();
    if (attributes_.capacity() > 0)
        bytes += ORD_BLOCK_OVERHEAD;
    for (const ord_param_attribute& att : attributes_)
        if (att.allocated_records > 0)
            bytes += ORD_BLOCK_OVERHEAD;
    if (inst_idx_ == 0 && first_inst_ == this)
        bytes += ORD_POSITION_ENTRY;
    return bytes;
}

void orr_params::grow_values(ord_param_attribute& att, int records)
{
    const bool first = att.allocated_records == 0;
    std::int64_t more = att.grow(records);
    // An object not yet counted needs no correction, because count_object will measure it with the
    // grown storage included.
    if (counted_bytes_ == 0 || more == 0)
        return;
    if (first)
        more += ORD_BLOCK_OVERHEAD;
    counted_bytes_ += more;
    counted_figure() += more;
}

orr_params* orr_params::tail_instance()
{
    // The cached tail is used while nothing follows it; otherwise the walk starts at this object,
    // which must be the first instance.
    orr_params* tail = last_inst_ != nullptr && last_inst_->next_inst_ == nullptr ? last_inst_ : this;
    std::uint64_t steps = 1;
    for (; tail->next_inst_ != nullptr; ++steps)
        tail = tail->next_inst_;
    ord_count_list_steps(steps);
    last_inst_ = tail;
    return tail;
}

orr_params* orr_params::new_instance()
{
    // Refuses a component default in a cluster with components, and a main-header object in a
    // cluster with tiles unless its instances are indexed. Null is an ordinary answer, which
    // dispatch_marker_segment ignores.
    if (!allow_instances_ || (comp_idx_ < 0 && num_comps_ > 0) ||
        (tile_idx_ < 0 && num_tiles_ > 0 && !indexed_instances_))
        return nullptr;
    orr_params* tail = first_inst_->tail_instance();
    orr_params* obj = make_at(tile_idx_, comp_idx_);
    if (!obj)
        return nullptr;
    obj->first_inst_ = first_inst_;
    obj->inst_idx_ = tail->inst_idx_ + 1;
    tail->next_inst_ = obj;
    first_inst_->last_inst_ = obj;
    return obj;
}

// ---------------------------------------------------------------------------
// Values

ord_param_attribute* orr_params::find_attribute(const char* name)
{
    for (ord_param_attribute& att : attributes_)
        if (att.def->name == name)
            return &att;
    // An equal text elsewhere: its first two characters sort out most.
    for (ord_param_attribute& att : attributes_) {
        const char* n = att.def->name;
        if (n[0] == name[0] && n[1] == name[1] && std::strcmp(n, name) == 0)
            return &att;
    }
    return nullptr;
}

// Looks in turn at the object, its tile default, the main component object and the main default. A
// wrong name, field or kind is reported as an error, while a value that was not set gives false
// and leaves value untouched.
bool orr_params::get_value(const char* name, int record, int field, std::int32_t& value, value_kind kind,
                           bool allow_inherit, bool allow_extend, bool allow_derived)
{
    ord_param_attribute* att = find_attribute(name);
    if (!att)
        ord_core_error("Attempt to access a code-stream attribute using the invalid name", ", \"", name, "\"!");
    if (field < 0 || field >= att->def->num_fields)
        ord_core_error("Attempt to access a code-stream attribute, with an invalid field index!\nThe attribute name is",
                       " \"", name, "\".\n", "The field index is ", field, ".");
    char type = att->def->fields[static_cast<std::size_t>(field)].kind;
    // Integer access refuses just 'F', so enumerations, flags and booleans can be read as numbers.
    // The other two accept one kind.
    if (kind == value_kind::integer && type == 'F')
        ord_core_error("Attempting to access a floating point code-stream attribute field with the integer access "
                       "method!\nThe attribute name is",
                       " \"", name, "\".");
    if (kind == value_kind::real && type != 'F')
        ord_core_error("Attempting to access an integer code-stream parameter attribute field with the floating "
                       "point access method!\nThe attribute name is",
                       " \"", name, "\".");
    if (kind == value_kind::boolean && type != 'B')
        ord_core_error("Attempting to access a non-boolean code-stream attribute field with the boolean access "
                       "method!\nThe attribute name is",
                       " \"", name, "\".");

    // Derived values are passed over unless allow_derived is set, and the search then goes on to
    // the inherited ones.
    if (att->num_records > 0 && (!att->derived || allow_derived)) {
        // Values of its own are final: nothing is inherited, even when the
        // record asked for is missing.
        if (record >= att->num_records && allow_extend && (att->def->flags & ORD_ATTR_CAN_EXTRAPOLATE))
            record = att->num_records - 1;
        // With 3 records and extrapolation in force, a request for record 5 has become record 2 by
        // now. Without it the request fails here.
        if (record < 0 || record >= att->num_records || !att->cell(record, field).is_set)
            return false;
        value = att->cell(record, field).value;
        return true;
    }
    if (!allow_inherit || (inst_idx_ != 0 && !indexed_instances_))
        return false;
    if (comp_idx_ >= 0) {
        orr_params* d = refs_->get(tile_idx_, -1);
        // If the tile has no default, get answers with the cluster head, and using its value here
        // would overrule the main object of this component, which is asked further down.
        // Inheritance is off in the call below so that the default reports just its own values.
        if (is_exactly(d, tile_idx_, -1)) {
            orr_params* d0 = d->search_instance(0, true);
            if (d0 && d0->get_value(name, record, field, value, kind, false, allow_extend, allow_derived))
                return true;
        }
    }
    if (tile_idx_ >= 0) {
        // This may be the main component object or the main default. Inheritance stays on, so a
        // main component object without the value passes the question to the main default through
        // the step above.
        orr_params* m = refs_->get(-1, comp_idx_);
        orr_params* mi = m ? m->search_instance(inst_idx_, true) : nullptr;
        if (mi)
            return mi->get_value(name, record, field, value, kind, true, allow_extend, allow_derived);
    }
    return false;
}

bool orr_params::get_int(const char* name, int record, int field, int& value, bool allow_inherit, bool allow_extend,
                         bool allow_derived)
{
    std::int32_t v;
    if (!get_value(name, record, field, v, value_kind::integer, allow_inherit, allow_extend, allow_derived))
        return false;
    value = v;
    return true;
}

bool orr_params::get_float(const char* name, int record, int field, float& value, bool allow_inherit,
                           bool allow_extend, bool allow_derived)
{
    std::int32_t v;
    if (!get_value(name, record, field, v, value_kind::real, allow_inherit, allow_extend, allow_derived))
        return false;
    // The cell holds the bits of the float, as set_float stored them, so they are reinterpreted
    // and not converted.
    value = std::bit_cast<float>(v);
    return true;
}

bool orr_params::get_bool(const char* name, int record, int field, bool& value, bool allow_inherit,
                          bool allow_extend, bool allow_derived)
{
    std::int32_t v;
    if (!get_value(name, record, field, v, value_kind::boolean, allow_inherit, allow_extend, allow_derived))
        return false;
    value = v != 0;
    return true;
}

// Checks a write before store touches anything and returns the attribute to write to. Integer
// access gets the closest check, because it may also write booleans, enumerations and flag sets.
ord_param_attribute& orr_params::attribute_for_set(const char* name, int record, int field, value_kind kind,
                                                   std::int32_t value)
{
    ord_param_attribute* att = find_attribute(name);
    if (!att)
        ord_core_error("Attempt to set a code-stream attribute using the invalid name", ", \"", name, "\"!");
    if ((att->def->flags & ORD_ATTR_ALL_COMPONENTS) && comp_idx_ >= 0)
        ord_core_error("Attempt to set a non-tile-specific code-stream attribute in a specific component!\nThe "
                       "attribute name is",
                       " \"", name, "\".");
    if (field < 0 || field >= att->def->num_fields || record < 0)
        ord_core_error("Attempt to set a code-stream attribute, with an invalid field index!\nThe attribute name is",
                       " \"", name, "\".\n", "The field index is ", field, ".");
    const ord_param_field& f = att->def->fields[static_cast<std::size_t>(field)];
    const char* problem = nullptr;
    if (kind == value_kind::integer) {
        if (f.kind == 'F') {
            problem = "Attempting to set a floating point code-stream parameter attribute field with the integer "
                      "access method!\nThe attribute name is";
        } else if (f.kind == 'B' && value != 0 && value != 1) {
            problem = "Attempting to set a boolean code-stream parameter attribute field with an integer not equal "
                      "to 0 or 1!\nThe attribute name is";
        } else if (f.kind == 'E') {
            bool found = false;
            for (const auto& item : f.items)
                found = found || item.second == value;
            if (!found)
                problem = "Attempting to set a code-stream attribute field using an integer value which does not "
                          "match any of the defined translation values for the field!\nThe attribute name is";
        } else if (f.kind == 'L') {
            // An item may span several bits and counts when all of them are present. With items 1,
            // 2 and 4 the value 5 is covered by 1 and 4 and passes; 9 leaves 8 uncovered and is
            // refused.
            std::int32_t covered = 0;
            for (const auto& item : f.items)
                if ((value & item.second) == item.second)
                    covered |= item.second;
            if (covered != value)
                problem = "Attempting to set a code-stream attribute field using an integer value which is "
                          "incompatible with the flags defined for the field!\nThe attribute name is";
        }
    } else if (kind == value_kind::real && f.kind != 'F') {
        problem = "Attempting to set an integer code-stream parameter attribute field with the floating point "
                  "access method!\nThe attribute name is";
    } else if (kind == value_kind::boolean && f.kind != 'B') {
        problem = "Attempting to set a non-boolean code-stream parameter attribute field with the boolean access "
                  "method!\nThe attribute name is";
    }
    if (problem)
        ord_core_error(problem, " \"", name, "\".");
    return *att;
}

// Raises the flag on the object, its first instance, the cluster head and the root together, so a
// change shows at each of these levels. Callers skip this when changed_ is already set, which
// relies on the levels being raised and cleared together.
void orr_params::mark_changed()
{
    changed_ = true;
    if (first_inst_)
        first_inst_->changed_ = true;
    if (orr_params* h = head())
        h->changed_ = true;
    if (orr_params* r = root())
        r->changed_ = true;
}

// num_records counts the records set in the present use of the tree, num_records_known also those
// kept from an earlier one. clear_marks can zero the first and leave the second with the old
// cells, so writing an equal value again is not taken for a change.
void orr_params::store(ord_param_attribute& att, int record, int field, std::int32_t value)
{
    bool extended = false;
    if (record >= att.num_records_known) {
        if (record >= att.allocated_records) {
            // Growing past record 0 requires the multi-record flag; record 0 itself is open to
            // attributes without it.
            if (record > 0 && !(att.def->flags & ORD_ATTR_MULTI_RECORD))
                ord_core_error("Attempting to write multiple records to a code-stream attribute", ", \"", att.def->name,
                               "\", which can accept only single attributes!");
            grow_values(att, record + 1);
        }
        att.num_records_known = record + 1;
        extended = true;
    }
    if (record >= att.num_records)
        att.num_records = record + 1;
    ord_param_value& cell = att.cell(record, field);
    // The comparison has to come before the cell is overwritten. It works on raw bits, so a float
    // going from 0.0 to -0.0 counts as a change.
    if ((!cell.is_set || cell.value != value || extended) && !changed_)
        mark_changed();
    cell.value = value;
    cell.is_set = true;
    empty_ = false;
}

void orr_params::set_int(const char* name, int record, int field, int value)
{
    store(attribute_for_set(name, record, field, value_kind::integer, value), record, field, value);
}

void orr_params::set_float(const char* name, int record, int field, double value)
{
    std::int32_t bits = std::bit_cast<std::int32_t>(static_cast<float>(value));
    store(attribute_for_set(name, record, field, value_kind::real, bits), record, field, bits);
}

void orr_params::set_bool(const char* name, int record, int field, bool value)
{
    store(attribute_for_set(name, record, field, value_kind::boolean, value ? 1 : 0), record, field, value ? 1 : 0);
}

void orr_params::set_derived(const char* name)
{
    ord_param_attribute* att = find_attribute(name);
    if (!att)
        ord_core_error("Invalid attribute name", ", \"", name, "\", ",
                       "supplied to the `orr_params::set_derived' function.");
    att->derived = true;
}

void orr_params::delete_unparsed_attribute(const char* name)
{
    ord_param_attribute* att = find_attribute(name);
    if (!att)
        ord_core_error("Attempting to delete a non-existent attribute with "
                       "\"orr_params::delete_unparsed_attribute\".");
    if (!att->parsed) {
        if (att->num_records_known * att->def->num_fields > 0 && !changed_)
            mark_changed();
        // Clears the whole allocation, not just the known records, so that old cells cannot pass
        // for set values once records are counted again. The storage is kept.
        const std::int64_t cells = static_cast<std::int64_t>(att->allocated_records) * att->def->num_fields;
        for (std::int64_t i = 0; i < cells; ++i)
            att->values[static_cast<std::size_t>(i)].is_set = false;
        att->num_records_known = 0;
        att->num_records = 0;
    }
    // The request spreads to later instances and along row and column. From the main default a
    // tile component can be reached twice, through its tile and through its component; the second
    // visit finds no records and changes nothing.
    if (first_inst_ == this)
        for (orr_params* inst = next_inst_; inst; inst = inst->next_inst_)
            inst->delete_unparsed_attribute(name);
    if (comp_idx_ < 0)
        for (orr_params* obj : refs_->row_objects(tile_idx_))
            obj->delete_unparsed_attribute(name);
    if (tile_idx_ < 0)
        for (orr_params* obj : refs_->column_objects(comp_idx_))
            obj->delete_unparsed_attribute(name);
}

// ---------------------------------------------------------------------------
// Whole-tree operations

bool orr_params::dispatch_marker_segment(std::uint16_t code, int num_bytes, const std::uint8_t* bytes, int tile_idx,
                                         int tpart_idx)
{
    // Offers the segment to the clusters in list order, and the first to accept it parses it. For
    // the main header, tile_idx -1, no cluster is skipped for its tile count.
    orr_params* h = root();
    int idx = -1;
    for (; h; h = h->next_cluster_) {
        if (h->num_tiles_ <= tile_idx)
            continue;
        idx = -1;
        if (h->accepts_marker_segment(code, num_bytes, bytes, idx))
            break;
    }
    if (!h)
        return false;
    // The number found by the cluster means an instance where instances are indexed and a
    // component elsewhere.
    int comp = h->indexed_instances_ ? -1 : idx;
    int inst = h->indexed_instances_ ? idx : 0;
    orr_params* obj = h->access_instance(tile_idx, comp, inst, false);
    if (!obj) {
        auto ending = [](int v) { return v < 0 ? " [i.e., global]" : " (starting from 0)"; };
        ord_core_error("Codestream contains a parameter marker segment with an invalid image component or tile "
                       "index: parameter type is",
                       " \"", h->cluster_name_, "\"", "; ", "tile number is", " ", tile_idx, ending(tile_idx), "; ",
                       "component index is", " ", idx, ending(idx), ".");
    }
    bool numbered = h->allow_instances_ && !h->indexed_instances_;
    if (numbered) {
        // The segment fills the first instance not yet filled; the walk to
        // it starts where the last one ended.
        orr_params* head = obj->first_inst_ != nullptr ? obj->first_inst_ : obj;
        if (head->unmarked_from_ != nullptr)
            obj = head->unmarked_from_;
        std::uint64_t steps = 1;
        for (; obj && obj->marked_; ++steps)
            obj = obj->next_inst_;
        ord_count_list_steps(steps);
        head->unmarked_from_ = obj;
    }
    // Running off the chain gives null, which refuses the segment. After a failed parse nothing is
    // marked here, so the next segment is offered to the same instance.
    if (!obj || !obj->parse_marker_segment(code, num_bytes, bytes, tpart_idx))
        return false;
    obj->marked_ = true;
    // Appends an empty instance for the next segment of this kind. unmarked_from_ still points at
    // the one just filled, so the next call finds the new one after a single move.
    if (numbered)
        obj->new_instance();
    obj->empty_ = false;
    return true;
}

void orr_params::check_changes()
{
    // store notices new or different values but not records that were left out. If an earlier use
    // had 3 records and this one set 2, the counts differ here, the change is marked and the known
    // count drops to 2.
    bool differed = false;
    for (ord_param_attribute& att : attributes_)
        if (att.num_records_known != att.num_records) {
            att.num_records_known = att.num_records;
            differed = true;
        }
    if (differed && !changed_)
        mark_changed();
}

void orr_params::run_finalize_subtree(bool after_reading, const std::function<void()>& poll)
{
    // An object is finalised before those that inherit from it, so that they look up finished
    // values.
    finalize(after_reading);
    if (after_reading)
        check_changes();
    if (first_inst_ == this)
        for (orr_params* inst = next_inst_; inst; inst = inst->next_inst_)
            inst->finalize(after_reading);
    if (comp_idx_ < 0)
        for (orr_params* obj : refs_->row_objects(tile_idx_)) {
            if (poll)
                poll();
            obj->run_finalize_subtree(after_reading, poll);
        }
    // Tile components are reached through their tile default, and main component objects do not
    // descend into tiles, so nothing is visited twice.
    if (tile_idx_ < 0 && comp_idx_ < 0)
        for (orr_params* obj : refs_->column_objects(-1)) {
            if (poll)
                poll();
            obj->run_finalize_subtree(after_reading, poll);
        }
}

void orr_params::forget_tile(int tile_idx)
{
    for (orr_params* h = root(); h; h = h->next_cluster_) {
        if (tile_idx < 0 || tile_idx >= h->num_tiles_)
            continue;
        for (orr_params* obj : h->refs_->row_objects(tile_idx))
            delete obj;
        // Where the tile has no default the lookup gives the cluster head, and the is_exactly test
        // keeps that from being deleted.
        if (orr_params* d = h->refs_->get(tile_idx, -1); is_exactly(d, tile_idx, -1))
            delete d;
        h->refs_->erase_row(tile_idx);
    }
}

void orr_params::finalize_all(int tile_idx, bool after_reading, const std::function<void()>& poll)
{
    // A negative tile_idx finalises the main header alone: cluster heads, their instances and the
    // main component objects. Otherwise just the given tile is done, in clusters where it has a
    // default of its own.
    for (orr_params* h = root(); h; h = h->next_cluster_) {
        if (tile_idx < 0) {
            h->finalize(after_reading);
            if (after_reading)
                h->check_changes();
            for (orr_params* inst = h->next_inst_; inst; inst = inst->next_inst_)
                inst->finalize(after_reading);
            for (orr_params* obj : h->refs_->row_objects(-1)) {
                if (poll)
                    poll();
                obj->run_finalize_subtree(after_reading, poll);
            }
        } else if (tile_idx < h->num_tiles_) {
            orr_params* d = h->refs_->get(tile_idx, -1);
            if (is_exactly(d, tile_idx, -1))
                d->run_finalize_subtree(after_reading, poll);
        }
    }
}

// Tells whether a tile could do with the values of the main header. It errs towards false: an
// attribute with several fields or records counts as different once the tile sets it, even if the
// values agree.
bool orr_params::check_typical_tile(int tile_idx, const char* excluded_clusters)
{
    std::vector<int> comps; // reused for every cluster
    for (orr_params* h = root(); h; h = h->next_cluster_) {
        if (h->num_tiles_ <= 0)
            continue;
        if (excluded_clusters && *excluded_clusters) {
            bool skip = false;
            std::size_t len = std::strlen(h->cluster_name_);
            // Names are separated by colons and must match in full length. For "COD:QCD" the first
            // piece has n = 3, which excludes COD but not a cluster named COD2.
            for (const char* p = excluded_clusters; *p;) {
                const char* end = std::strchr(p, ':');
                std::size_t n = end ? static_cast<std::size_t>(end - p) : std::strlen(p);
                skip = skip || (n == len && std::strncmp(p, h->cluster_name_, n) == 0);
                p += n;
                if (*p == ':')
                    ++p;
            }
            if (skip)
                continue;
        }
        if (tile_idx < 0 || tile_idx >= h->num_tiles_)
            ord_core_error("Invalid `tile_idx' supplied to `orr_params::check_typical_tile'.");
        // A component without an object of its own in the tile or in the
        // main header compares as the tile default does: only the tile
        // default and the components with objects of their own need a look.
        comps.assign(1, -1);
        for (orr_params* obj : h->refs_->row_objects(tile_idx))
            comps.push_back(obj->comp_idx_);
        for (orr_params* obj : h->refs_->row_objects(-1))
            comps.push_back(obj->comp_idx_);
        for (int c : comps) {
            orr_params* p = h->refs_->get(tile_idx, c);
            if (!p || p->tile_idx_ < 0)
                continue;
            orr_params* d = h->refs_->get(tile_idx, -1);
            if (!d || d->tile_idx_ != tile_idx)
                d = p;
            orr_params* m = h->refs_->get(-1, c);
            if (!m)
                m = h;
            for (std::size_t i = 0; i < h->attributes_.size(); ++i) {
                // On both sides the component object supplies the attribute if it has records,
                // otherwise its default does.
                ord_param_attribute* ta = p->attributes_[i].num_records > 0 ? &p->attributes_[i] : &d->attributes_[i];
                ord_param_attribute* ma = m->attributes_[i].num_records > 0 ? &m->attributes_[i] : &h->attributes_[i];
                if (ta == ma || ta->num_records <= 0)
                    continue;
                bool same = ta->def->num_fields == 1 && ta->num_records == 1 && ma->num_records == 1 &&
                            ta->cell(0, 0).is_set && ma->cell(0, 0).is_set;
                if (same) {
                    // Compared as floats and not as bits, so 0.0 and -0.0 agree while a NaN
                    // differs even from itself.
                    if (ta->def->fields[0].kind == 'F')
                        same = std::bit_cast<float>(ta->cell(0, 0).value) == std::bit_cast<float>(ma->cell(0, 0).value);
                    else
                        same = ta->cell(0, 0).value == ma->cell(0, 0).value;
                }
                if (!same)
                    return false;
            }
        }
    }
    return true;
}

void orr_params::clear_marks(bool for_reuse)
{
    for (orr_params* h = root(); h; h = h->next_cluster_)
        for (orr_params* obj : h->refs_->all_objects())
            for (orr_params* inst = obj; inst; inst = inst->next_inst_) {
                // The shortcut has to go with the marks, since the search for an unmarked instance
                // must start at the first one again.
                inst->unmarked_from_ = nullptr;
                if (inst->marked_)
                    inst->clear_marked_hook();
                inst->marked_ = false;
                inst->changed_ = false;
                // num_records_known and the cells stay, which lets store and check_changes compare
                // the next use of the tree with this one.
                if (for_reuse)
                    for (ord_param_attribute& att : inst->attributes_)
                        att.num_records = 0;
            }
}

// ---------------------------------------------------------------------------
// Marker-segment generation

int orr_params::generate_marker_segments(orr_output* out, int tile_idx, int tpart_idx)
{
    // Adds up the segment bytes for one tile, or for the main header with tile_idx -1. A null out
    // makes this a sizing pass.
    int total = 0;
    // Objects count as written once marked, or once they wrote bytes in this
    // pass (a sizing pass marks nothing but must decide as the writing pass).
    std::vector<orr_params*> wrote;
    auto is_written = [&](orr_params* o) {
        return o && (o->marked_ || std::find(wrote.begin(), wrote.end(), o) != wrote.end());
    };
    for (orr_params* h = root(); h; h = h->next_cluster_) {
        if (h->num_tiles_ <= tile_idx)
            continue;
        for (int c = -1; c < h->num_comps_; ++c) {
            orr_params* obj = h->refs_->get(tile_idx, c);
            if (!obj)
                continue;
            if (obj->tile_idx_ != tile_idx) {
                orr_params* tile_default = h->refs_->get(tile_idx, -1);
                if (c < 0 || !h->is_exactly(tile_default, tile_idx, -1) || !is_written(tile_default))
                    continue;
            }
            // The position has no component object, and the segment of its default speaks for it.
            // With force_comps_ an object is created all the same, so that the component can write
            // a segment of its own.
            if (obj->comp_idx_ != c) {
                if (!h->force_comps_)
                    continue;
                obj = h->access_instance(tile_idx, c, 0, false);
                if (!obj)
                    continue;
            }
            // Picks the reference in the order get_value inherits: tile default, main component
            // object, main default. One that has not been written cannot serve, because its values
            // are not in the code-stream.
            orr_params* ref = nullptr;
            if (c >= 0 && tile_idx >= 0 && h->is_exactly(h->refs_->get(tile_idx, -1), tile_idx, -1) &&
                is_written(h->refs_->get(tile_idx, -1)))
                ref = h->refs_->get(tile_idx, -1);
            else if (c >= 0 && h->is_exactly(h->refs_->get(-1, c), -1, c) && is_written(h->refs_->get(-1, c)))
                ref = h->refs_->get(-1, c);
            else if (is_written(h))
                ref = h;
            // When the main default is itself being generated and is already marked, the last
            // choice above is that same object, which cannot be its own reference.
            if (ref == obj)
                ref = nullptr;
            for (orr_params* inst = obj; inst; inst = inst->next_inst_) {
                orr_params* inst_ref = ref;
                if (h->indexed_instances_) {
                    // Indexed instances refer to the main-header instance of the same number.
                    // find_instance gives null for a missing one instead of creating it.
                    orr_params* main = tile_idx >= 0 ? h->find_instance(-1, -1, inst->inst_idx_) : nullptr;
                    inst_ref = is_written(main) ? main : nullptr;
                }
                int n = inst->generate_marker_segment(out, inst_ref, tpart_idx);
                total += n;
                if (n > 0) {
                    wrote.push_back(inst);
                    if (out)
                        inst->marked_ = true;
                    // The next instance is generated against this one; an instance that wrote no
                    // bytes leaves the reference as it was.
                    if (!h->indexed_instances_)
                        ref = inst;
                }
            }
        }
    }
    return total;
}

// ---------------------------------------------------------------------------
// Copying between trees

void orr_params::copy_from(orr_params* source, int source_tile, int target_tile, int instance, int skip_components,
                           int discard_levels, bool transpose, bool vflip, bool hflip)
{
    if (typeid(*source) != typeid(*this))
        ord_core_error("Trying to use `orr_params::copy_from' to copy an object to one which has been derived "
                       "differently.");
    if (source != source->head() || this != head())
        ord_core_error("Trying to use `orr_params::copy_from' to copy an object which is not a cluster head, or to "
                       "copy to another object which is not the head of its cluster.");
    copy_cluster(source, source_tile, target_tile, instance, skip_components, discard_levels, transpose, vflip, hflip);
    // Copying from root to root carries the other clusters along, matched by name, and a cluster
    // the source lacks is left as it is. Between other heads just the one cluster is copied.
    if (this != root() || source != source->root())
        return;
    for (orr_params* h = next_cluster_; h; h = h->next_cluster_) {
        orr_params* src = source->access_cluster(h->cluster_name_);
        if (src)
            h->copy_cluster(src, source_tile, target_tile, instance, skip_components, discard_levels, transpose, vflip,
                            hflip);
    }
}

void orr_params::copy_all(orr_params* source, int skip_components, int discard_levels, bool transpose, bool vflip,
                          bool hflip)
{
    if (typeid(*source) != typeid(*this))
        ord_core_error("Trying to use `orr_params::copy_all' to copy an object to one which has been derived "
                       "differently.");
    if (source != source->head() || this != head())
        ord_core_error("Trying to use `orr_params::copy_all' to copy an object which is not a cluster head, or to "
                       "copy to another object which is not the head of its cluster.");
    // The main header goes first, then the tiles both sides have: 4 tiles here and 2 in the source
    // give t = -1, 0, 1. Instance -1 stands for all instances.
    for (int t = -1; t < num_tiles_ && t < (source->num_tiles_ > 0 ? source->num_tiles_ : 0); ++t)
        copy_from(source, t, t, -1, skip_components, discard_levels, transpose, vflip, hflip);
}

void orr_params::copy_cluster(orr_params* source, int source_tile, int target_tile, int instance,
                              int skip_components, int discard_levels, bool transpose, bool vflip, bool hflip)
{
    // Clusters can differ in tile count, so the range is checked for each one; a cluster with a
    // count of 0 takes part for tile -1 alone.
    if (source_tile >= source->num_tiles_ || target_tile >= num_tiles_)
        return;
    for (int k = -1; k < num_comps_; ++k) {
        // With skip_components = 2, target component 0 takes from source component 2, while the
        // default -1 maps to -1.
        int sc = k < 0 ? -1 : k + skip_components;
        if (sc >= source->num_comps_)
            break;
        orr_params* src = source->refs_->get(source_tile, sc);
        orr_params* tgt = refs_->get(target_tile, k);
        bool src_own = source->is_exactly(src, source_tile, sc);
        bool tgt_own = is_exactly(tgt, target_tile, k);
        // If neither side has an object of its own here, the target gets the values by
        // inheritance. One on either side is enough to copy: an existing target must be filled
        // even from an inherited source.
        if (!src || (!src_own && !tgt_own))
            continue;
        if (!tgt_own)
            tgt = access_instance(target_tile, k, 0, false);
        if (!tgt)
            continue;
        orr_params* t_inst = tgt;
        for (orr_params* s_inst = src; s_inst; s_inst = s_inst->next_inst_) {
            if (instance >= 0 && s_inst->inst_idx_ != instance)
                continue;
            // Indexed instances are paired by number, the others by their order in the chain, with
            // missing ones appended.
            if (indexed_instances_) {
                t_inst = tgt->access_instance(target_tile, k, s_inst->inst_idx_, false);
            } else if (s_inst != src) {
                orr_params* next = t_inst->next_inst_ ? t_inst->next_inst_ : t_inst->new_instance();
                t_inst = next;
            }
            if (!t_inst)
                break;
            if (t_inst->marked_)
                ord_core_error("Illegal attempt to modify a `orr_params' object which has already been marked!");
            // An object that already holds values keeps them. Those that access_instance created
            // along the way are empty and get filled if the loop comes to them.
            if (t_inst->empty_)
                t_inst->copy_with_transforms(s_inst, skip_components, discard_levels, transpose, vflip, hflip);
        }
    }
}

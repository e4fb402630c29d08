// Queries on the metadata tree of a JPX source: navigation, the accessors of
// each node kind, number-list repetitions, path finding and the searches of
// the manager.

#include "orr/jp2/jpx_meta/jpx_metanode.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <unordered_set>

#include "orr/jp2/jpx_meta/ord_jpx_meta.h"
#include "orr/jp2/jpx/ord_jpx_state.h"

namespace {

// Links that a path search follows beyond this many steps are not
// followed: chains of cross-references come from the file and a search must
// not take the stack with it.
constexpr int kMaxPathDepth = 1024;

// With no types given it answers false, so callers that take an empty list to mean any type must
// test for that first.
bool listed(std::uint32_t type, int num_types, const std::uint32_t* types)
{
    for (int i = 0; i < num_types; ++i)
        if (types[i] == type)
            return true;
    return false;
}

bool live(const jpx_metanode_state* n)
{
    return n != nullptr && !n->deleted;
}

// The container is a property of the nearest number list, so a node inherits it from there. Null
// when the node has no such list or the list belongs to no container.
jpx_container_state* container_of(const jpx_metanode_state* n)
{
    const jpx_metanode_state* l = ord_nearest_numlist(const_cast<jpx_metanode_state*>(n));
    return l == nullptr ? nullptr : l->numlist->container;
}

// A count below one is read as one, so that the repetitions after the first can be counted as reps
// - 1 without going negative.
int reps_of(const jpx_container_state* c)
{
    return std::max(1, c->reps);
}

// Number-list accessors, written once for code-streams and layers.
struct numlist_view {
    // Stays null for an empty or deleted node and for one without a number list. size() is then 0,
    // and the accessors must test it before they touch the list.
    const std::vector<int>* list = nullptr;
    int top = 0;     // entries of top-level entities
    int base = 0;    // Tc or Tl
    int first = 0;   // first base entity
    int per_rep = 0; // Bc or Bl
    // Null when the list lies in no container; its entries then have no repetitions.
    const jpx_container_state* container = nullptr;

    numlist_view(const jpx_metanode_state* n, bool codestreams)
    {
        if (!live(n) || !n->numlist)
            return;
        const ord_numlist& l = *n->numlist;
        list = codestreams ? &l.codestreams : &l.layers;
        top = codestreams ? l.top_codestream_count() : l.top_layer_count();
        container = l.container;
        if (container != nullptr) {
            base = codestreams ? container->top_codestreams : container->top_layers;
            first = codestreams ? container->first_codestream : container->first_layer;
            per_rep = codestreams ? container->num_codestreams : container->num_layers;
        }
    }
    int size() const { return list == nullptr ? 0 : static_cast<int>(list->size()); }
    // Without a container there are no further repetitions, and an indefinite container accepts
    // every non-negative one.
    bool rep_ok(std::int64_t r) const
    {
        return container != nullptr && r >= 0 && (container->indefinite || r < container->reps);
    }

    // Entry `i` of the list as it stands in repetition `r`. A negative `r` makes `i` run over the
    // whole repeated sequence: the stored list first, then the container's entries once more for
    // each further repetition. Gives -1 when the index or the repetition is out of range.
    int get(int i, int r) const
    {
        const int n = size();
        const int cont = n - top;
        if (r < 0) {
            r = 0;
            // With 5 entries of which 2 are top-level, cont is 3. Index 7 gives r = (7 - 2) / 3 =
            // 1 and i = 2 + 5 % 3 = 4, the last entry as seen in repetition 1.
            if (i >= n && cont > 0) {
                r = (i - top) / cont;
                i = top + (i - top) % cont;
            }
        }
        if (i < 0 || i >= n)
            return -1;
        const std::int64_t x = (*list)[static_cast<std::size_t>(i)];
        if (r == 0)
            return static_cast<int>(x);
        if (!rep_ok(r))
            return -1;
        // Entities below the base belong to the top level and are the same in each repetition;
        // only the container's own entities are shifted.
        if (x < base)
            return static_cast<int>(x);
        // Computed in 64 bits because the repetition number may be large; a result that does not
        // fit an int is reported as -1 and not wrapped.
        const std::int64_t v = x + std::int64_t(r) * per_rep;
        return v > INT_MAX ? -1 : static_cast<int>(v);
    }

    // Counts the stored entries once and the container's entries again for each further
    // repetition: 5 entries, 2 of them top-level, with 4 repetitions give 5 + 3 * 3 = 14. The
    // result tells whether the count is final, which for an indefinite container needs its owner
    // to know everything. The count is capped at INT_MAX.
    bool total(int& count) const
    {
        std::int64_t t = size();
        if (container != nullptr)
            t += std::int64_t(size() - top) * (reps_of(container) - 1);
        count = static_cast<int>(std::min<std::int64_t>(t, INT_MAX));
        return container == nullptr || !container->indefinite ||
               (container->owner != nullptr && container->owner->all_known);
    }

    // Binary search within [from, to), so that part must be in ascending order. The result is an
    // index into the whole list, not into the part. The list must not be null; callers return
    // early on an empty one.
    int search(int from, int to, std::int64_t x) const
    {
        auto b = list->begin() + from, e = list->begin() + to;
        auto it = std::lower_bound(b, e, x);
        return (it != e && *it == x) ? static_cast<int>(it - list->begin()) : -1;
    }

    // `x` taken to the first repetition; -1 when no repetition holds it.
    std::int64_t to_base(std::int64_t x, int rep_limit) const
    {
        // Values of the top level and values before the container's first entity do not repeat and
        // pass unchanged. The test of per_rep also keeps the division below from dividing by zero.
        if (container == nullptr || x < base || per_rep <= 0 || x < first)
            return x;
        // With first = 10 and per_rep = 4, x = 19 gives r = 9 / 4 = 2 and comes back as 19 - 8 =
        // 11.
        const std::int64_t r = (x - first) / per_rep;
        if (r >= rep_limit && !container->indefinite)
            return -1;
        return x - r * per_rep;
    }

    // The position is an index into the stored list whichever repetition `x` falls in, so it does
    // not tell repetitions apart. Gives -1 when `x` is absent.
    int position_of(int x) const
    {
        const int n = size();
        if (n == 0)
            return -1;
        // The top-level entries come first and are searched as they are; only a value above the
        // last of them can belong to the container's part and needs reducing to the first
        // repetition.
        if (top > 0 && x <= (*list)[static_cast<std::size_t>(top - 1)])
            return search(0, top, x);
        const std::int64_t b = container == nullptr ? x : to_base(x, container->reps);
        return b < 0 ? -1 : search(top, n, b);
    }

    bool has(int x) const
    {
        const int n = size();
        // The first entry is taken as the smallest, so a lower value is rejected without a search.
        // The size test must come first, as the list may be null.
        if (n == 0 || x < (*list)[0])
            return false;
        // The first container entry divides the two parts: from there on `x` is reduced to the
        // first repetition and looked up among the container's entries, below it only the
        // top-level entries can match.
        if (n > top && x >= (*list)[static_cast<std::size_t>(top)]) {
            const std::int64_t b = to_base(x, reps_of(container));
            return b >= 0 && search(top, n, b) >= 0;
        }
        return search(0, top, x) >= 0;
    }
};

// Gives the container's first entity and the number per repetition, and returns the number of
// repetitions: -1 for an indefinite container, 0 when the node has no container. Both outputs are
// zero in the last case.
int container_range(const jpx_metanode_state* n, bool codestreams, int& first, int& count)
{
    first = count = 0;
    const jpx_container_state* c = live(n) ? container_of(n) : nullptr;
    if (c == nullptr)
        return 0;
    first = codestreams ? c->first_codestream : c->first_layer;
    count = codestreams ? c->num_codestreams : c->num_layers;
    return c->indefinite ? -1 : reps_of(c);
}

// With first = 4 and count = 3, index 12 lies in repetition 8 / 3 = 2. Zero stands for the first
// repetition and also for an index that the container does not cover, so a caller who must tell
// these apart has to check the range.
int container_repetition(const jpx_metanode_state* n, bool codestreams, int idx)
{
    int first = 0, count = 0;
    const int reps = container_range(n, codestreams, first, count);
    if (reps == 0 || count <= 0 || idx < first)
        return 0;
    const int r = (idx - first) / count;
    return (reps < 0 || r < reps) ? r : 0;
}

// The root matters to callers because its children are the top-level boxes, which may still be
// arriving from the source.
bool is_root(const jpx_metanode_state* n)
{
    return n->parent == nullptr && n == n->manager->root;
}

// A child's siblings in either direction.
jpx_metanode_state* step(const jpx_metanode_state* c, bool forward)
{
    return forward ? c->next_sibling : c->prev_sibling;
}

// Shared by both directions of child iteration. An empty `r` starts at the near end of the list;
// otherwise the walk goes on from `r`, which must be a child of `s`, or the result is empty.
jpx_metanode walk_children(jpx_metanode_state* s, jpx_metanode_state* r, int num_types, const std::uint32_t* types,
                           bool forward)
{
    if (!live(s) || (r != nullptr && r->parent != s))
        return {};
    jpx_metanode_state* c = r == nullptr ? (forward ? s->first_child : s->last_child) : step(r, forward);
    // The top level grows as the file is parsed.
    if (forward && c == nullptr && is_root(s) && s->manager->source != nullptr) {
        jpx_source_state& src = *s->manager->source;
        // One parse step need not yield a child, so parsing goes on until a node appears after `r`
        // or the source has no more to give. The link is read again after each step, since the new
        // node is attached behind `r`.
        while (c == nullptr && src.parse_top_level_boxes())
            c = r == nullptr ? s->first_child : r->next_sibling;
    }
    // An empty type list accepts any child here, whereas listed() would accept none.
    if (num_types == 0)
        return jpx_metanode(c);
    for (; c != nullptr; c = step(c, forward))
        if (listed(c->box_type, num_types, types))
            return jpx_metanode(c);
    return {};
}

// The node that a grouping link points at, or null for any other node; a null result must not be
// taken for a common group.
jpx_metanode_state* group_of(const jpx_metanode_state* n)
{
    if (n->kind == JPX_METANODE_KIND_LINK && n->link->link_type == JPX_GROUPING_LINK)
        return n->link->target;
    return nullptr;
}

// The state of one path search. The visiting marks are kept on the tree's nodes and not in this
// object, so two searches over the same tree must not overlap in time.
struct path_search {
    jpx_metanode_state* target;
    int num_types;
    const std::uint32_t* types;
    // Flags for each listed type: bit 1 compares the linking node's own box type, bit 2 the types
    // of its ancestors. Null means bit 1 for every type.
    const int* type_flags;
    bool unify;
    // Every node marked by this search, kept so that the destructor can clear the marks however
    // the search ends. A mark left behind would hide its node from later searches.
    std::vector<jpx_metanode_state*> visited;
    int depth = 0;

    ~path_search()
    {
        for (jpx_metanode_state* n : visited)
            n->visiting = false;
    }

    // With `unify` set, a grouping link, the node it points at and the other grouping links to
    // that node all count as the same place. The null test on the last comparison keeps two
    // ungrouped nodes from being equal.
    bool matches(const jpx_metanode_state* n) const
    {
        if (n == target)
            return true;
        if (!unify)
            return false;
        const jpx_metanode_state* gn = group_of(n);
        const jpx_metanode_state* gt = group_of(target);
        return gn == target || gt == n || (gn != nullptr && gn == gt);
    }

    // Whether the listed types exclude a linking node.
    bool excluded(const jpx_metanode_state* l) const
    {
        for (int i = 0; i < num_types; ++i) {
            const int f = type_flags == nullptr ? 1 : type_flags[i];
            if ((f & 1) && l->box_type == types[i])
                return true;
            if (f & 2)
                for (const jpx_metanode_state* a = l->parent; a != nullptr; a = a->parent)
                    if (a->box_type == types[i])
                        return true;
        }
        return false;
    }

    // Whether the target is `n` itself or can be reached from it. The path is not stored: each
    // level reports only its own neighbour, so callers advance one step per query.
    bool search(jpx_metanode_state* n, int desc, int asc)
    {
        return matches(n) || next(n, desc, asc) != nullptr;
    }

    // The neighbour of `n` through which the target is reached.
    jpx_metanode_state* next(jpx_metanode_state* n, int desc, int asc)
    {
        // Marked nodes are refused, which ends cycles made by links. The depth test bounds the
        // recursion through search(), next() and explore().
        if (n->deleted || n->visiting || depth >= kMaxPathDepth)
            return nullptr;
        // The mark stays set after the return, so a node is explored at most once per search, even
        // when several routes lead to it.
        n->visiting = true;
        visited.push_back(n);
        ++depth;
        jpx_metanode_state* found = explore(n, desc, asc);
        --depth;
        return found;
    }

    // Bit 1 of each mask allows parent and child steps, bit 2 links held by the children of `n`,
    // and bit 4 links elsewhere that point at `n`. A descending step passes both masks on, an
    // ascending one clears `desc`: a path may go down and then up, but not up and then down.
    jpx_metanode_state* explore(jpx_metanode_state* n, int desc, int asc)
    {
        if ((asc & 1) && n->parent != nullptr && !n->parent->visiting && search(n->parent, 0, asc))
            return n->parent;
        // The children are scanned for ascending steps as well, because a link to an alternate
        // parent is itself a child of the node.
        if ((desc & 3) || (asc & 2))
            for (jpx_metanode_state* c = n->first_child; c != nullptr; c = c->next_sibling) {
                if (c->visiting)
                    continue;
                if (matches(c))
                    return c;
                if ((desc & 1) && c->first_child != nullptr && search(c, desc, asc))
                    return c;
                if (c->kind != JPX_METANODE_KIND_LINK || excluded(c))
                    continue;
                jpx_metanode_state* t = c->link->target;
                if (!live(t) || t->visiting)
                    continue;
                const int type = c->link->link_type;
                // The step leads straight to the link's target, so the target is returned and not
                // the link node that was passed through.
                if (type == JPX_ALTERNATE_CHILD_LINK && (desc & 2) && search(t, desc, asc))
                    return t;
                if (type == JPX_ALTERNATE_PARENT_LINK && (asc & 2) && search(t, 0, asc))
                    return t;
            }
        // Here the links are followed backwards: a node that names `n` as its alternate parent is
        // a descending step, one that names it as its alternate child an ascending step. The
        // linking node itself is the neighbour.
        if ((desc & 4) || (asc & 4))
            for (jpx_metanode_state* l = n->first_linker; l != nullptr; l = l->link->next_link) {
                if (l->visiting || excluded(l))
                    continue;
                const int type = l->link->link_type;
                if (type == JPX_ALTERNATE_PARENT_LINK && (desc & 4) && search(l, desc, asc))
                    return l;
                if (type == JPX_ALTERNATE_CHILD_LINK && (asc & 4) && search(l, 0, asc))
                    return l;
            }
        return nullptr;
    }
};

// The number-list nodes in the order searches visit them: each distinct list
// followed by its duplicates.
std::vector<jpx_metanode_state*> numlists_in_order(jpx_meta_manager_state& m, bool with_duplicates)
{
    std::vector<jpx_metanode_state*> out;
    for (jpx_metanode_state* rep : m.numlist_index) {
        out.push_back(rep);
        if (with_duplicates)
            out.insert(out.end(), rep->numlist->duplicates.begin(), rep->numlist->duplicates.end());
    }
    return out;
}

// A list without children is not region-only, so excluding region lists does not remove it.
bool roi_only(const jpx_metanode_state* n)
{
    if (n->first_child == nullptr)
        return false;
    for (const jpx_metanode_state* c = n->first_child; c != nullptr; c = c->next_sibling)
        if (c->kind != JPX_METANODE_KIND_ROI)
            return false;
    return true;
}

// A negative `cs` or `layer` is not tested, and `rendered` only demands the mark when set. The
// indices must already be reduced to the first repetition, because the stored lists are searched
// as they are.
bool numlist_matches(const jpx_metanode_state* n, int cs, int layer, bool rendered, bool exclude_roi, bool ignore_missing)
{
    const ord_numlist& l = *n->numlist;
    if (exclude_roi && roi_only(n))
        return false;
    if (rendered && !l.rendered_result)
        return false;
    // A list that names no layers passes only with `ignore_missing`; one that names some must
    // contain the wanted layer. Code-streams follow the same rule.
    if (layer >= 0 && (l.layers.empty() ? !ignore_missing : !std::binary_search(l.layers.begin(), l.layers.end(), layer)))
        return false;
    if (cs >= 0 &&
        (l.codestreams.empty() ? !ignore_missing
                               : !std::binary_search(l.codestreams.begin(), l.codestreams.end(), cs)))
        return false;
    return true;
}

// The node's largest width is tested first and spares the scan of its regions; after that a single
// intersecting region is enough.
bool roi_matches(const jpx_metanode_state* n, const orr_dims& region, int min_size)
{
    if (n->deleted || n->kind != JPX_METANODE_KIND_ROI || n->rois->max_width < min_size)
        return false;
    for (const jpx_roi& r : n->rois->regions)
        if (r.region.intersects(region))
            return true;
    return false;
}

// An index taken to the first repetition of the container that defines it.
int to_first_repetition(const jpx_source_state* src, int idx, bool codestream)
{
    // A negative index means no criterion and has to stay negative for the caller's tests.
    if (src == nullptr || idx < 0)
        return idx;
    for (const auto& c : src->containers) {
        if (!c->info_read)
            continue;
        const int first = codestream ? c->first_codestream : c->first_layer;
        const int per = codestream ? c->num_codestreams : c->num_layers;
        if (per <= 0 || idx < first)
            continue;
        // With first = 6 and 3 entities per repetition, index 13 gives r = 7 / 3 = 2 and comes
        // back as 7. The first container whose repetitions cover the index decides; an index that
        // none covers is returned unchanged.
        const std::int64_t r = (std::int64_t(idx) - first) / per;
        if (c->indefinite || r < c->reps)
            return static_cast<int>(idx - r * per);
    }
    return idx;
}

// The touched node after `last` (the first when `last` is empty); null when
// `last` is not on the touched list or is its last node.
jpx_metanode_state* touched_after(jpx_meta_manager_state* state, const jpx_metanode& last)
{
    if (!last.exists())
        return state->touched_head;
    for (jpx_metanode_state* x = state->touched_head; x != nullptr; x = x->next_touched)
        if (jpx_metanode(x) == last)
            return x->next_touched;
    return nullptr;
}

} // namespace

// ---------------------------------------------------------------------------
// jpx_metanode

std::uint32_t jpx_metanode::get_box_type() const
{
    return live(state_) ? state_->box_type : 0;
}

jpx_metanode jpx_metanode::get_parent() const
{
    return live(state_) ? jpx_metanode(state_->parent) : jpx_metanode();
}

// A live link reports the mark of its target, not its own, and only one link deep. Its own mark
// counts when the target is unresolved or deleted.
bool jpx_metanode::is_changed() const
{
    if (!live(state_))
        return false;
    if (state_->kind == JPX_METANODE_KIND_LINK && live(state_->link->target))
        return state_->link->target->changed;
    return state_->changed;
}

// An empty handle counts as deleted, so a false result means that there is a node to work with.
bool jpx_metanode::is_deleted() const
{
    return state_ == nullptr || state_->deleted;
}

bool jpx_metanode::was_moved() const
{
    return live(state_) && state_->moved;
}

bool jpx_metanode::lost_child() const
{
    return live(state_) && state_->child_removed;
}

// Counting the root's children first reads the rest of the top level. The result tells whether the
// count is final; it is false for the root while its source is still incomplete, and the count
// then covers the children met so far.
bool jpx_metanode::count_children(int& count) const
{
    count = 0;
    if (!live(state_))
        return false;
    const bool root = is_root(state_);
    if (root)
        state_->manager->read_all();
    for (const jpx_metanode_state* c = state_->first_child; c != nullptr; c = c->next_sibling)
        ++count;
    return !root || state_->manager->source == nullptr || state_->manager->source->top_complete;
}

// Walks the sibling list from the start, so the cost grows with `n`. It counts the children
// already attached and does not parse for more, unlike next_child() on the root.
jpx_metanode jpx_metanode::get_child(int n) const
{
    if (!live(state_) || n < 0)
        return {};
    for (jpx_metanode_state* c = state_->first_child; c != nullptr; c = c->next_sibling)
        if (n-- == 0)
            return jpx_metanode(c);
    return {};
}

jpx_metanode jpx_metanode::get_child_of_types(int n, int num_types, const std::uint32_t* types) const
{
    if (!live(state_) || n < 0)
        return {};
    // The type test comes first in the condition, so `n` is only counted down by children of a
    // listed type.
    for (jpx_metanode_state* c = state_->first_child; c != nullptr; c = c->next_sibling)
        if (listed(c->box_type, num_types, types) && n-- == 0)
            return jpx_metanode(c);
    return {};
}

jpx_metanode jpx_metanode::next_child(jpx_metanode ref, int num_types, const std::uint32_t* types) const
{
    return walk_children(state_, ref.state_, num_types, types, true);
}

jpx_metanode jpx_metanode::prev_child(jpx_metanode ref, int num_types, const std::uint32_t* types) const
{
    return walk_children(state_, ref.state_, num_types, types, false);
}

// Nodes that did not come from a source are complete by nature. For the others the root needs the
// whole top level parsed, and no child link of a listed type may still lack its target.
bool jpx_metanode::is_fully_loaded(int num_types, const std::uint32_t* types) const
{
    if (!live(state_))
        return false;
    if (!state_->from_source)
        return true;
    if (is_root(state_) && state_->manager->source != nullptr && !state_->manager->source->top_complete)
        return false;
    for (const jpx_metanode_state* c = state_->first_child; c != nullptr; c = c->next_sibling) {
        if (!listed(c->box_type, num_types, types))
            continue;
        if (c->kind == JPX_METANODE_KIND_LINK && c->link->target == nullptr)
            return false;
    }
    return true;
}

const char* jpx_metanode::get_label() const
{
    return (live(state_) && state_->kind == JPX_METANODE_KIND_LABEL) ? state_->label.c_str() : nullptr;
}

// The caller's buffer is left untouched when the node has no UUID.
bool jpx_metanode::get_uuid(std::uint8_t uuid[16]) const
{
    if (!live(state_) || !state_->has_uuid)
        return false;
    std::memcpy(uuid, state_->uuid, 16);
    return true;
}

jp2_locator jpx_metanode::get_source_box(jp2_family_src*& src) const
{
    src = nullptr;
    if (!live(state_) || state_->kind != JPX_METANODE_KIND_BOX || state_->box_src == nullptr)
        return jp2_locator(-1);
    src = state_->box_src;
    return state_->source_locator;
}

// On success `fragments` points into the node's own link data and is not a copy; it is null
// whenever the result is 0.
std::uint32_t jpx_metanode::get_reference_info(const jpx_fragment_list*& fragments) const
{
    fragments = nullptr;
    if (!live(state_) || state_->kind != JPX_METANODE_KIND_LINK || state_->link->ref_type == 0)
        return 0;
    fragments = &state_->link->fragments;
    return state_->link->ref_type;
}

// An empty result has two meanings, told apart by `link_type`: JPX_LINK_PENDING when the target
// has not been met yet, 0 when the node is no link or its target is gone.
jpx_metanode jpx_metanode::get_link(int& link_type, bool try_to_resolve) const
{
    link_type = 0;
    if (!live(state_) || state_->kind != JPX_METANODE_KIND_LINK)
        return {};
    const ord_link& l = *state_->link;
    // Loading may resolve the link, and `l` is a reference, so the tests below see the updated
    // state.
    if (l.pending && try_to_resolve)
        load_containing(l.target_pos);
    if (l.pending) {
        link_type = JPX_LINK_PENDING;
        return {};
    }
    if (!live(l.target))
        return {};
    link_type = l.link_type;
    return jpx_metanode(l.target);
}

jpx_metanode jpx_metanode::next_linker(jpx_metanode last) const
{
    if (!live(state_))
        return {};
    if (!last.exists())
        return jpx_metanode(state_->first_linker);
    // The chain of linkers runs through the link nodes themselves, so `last` must still be a live
    // link to this node; otherwise the walk would go on in another node's chain.
    const jpx_metanode_state* l = last.state_;
    if (l->deleted || l->kind != JPX_METANODE_KIND_LINK || l->link->target != state_)
        return {};
    return jpx_metanode(l->link->next_link);
}

// These are the stored entries, with the container's part counted once. The total_numlist_ methods
// count the repetitions as well.
bool jpx_metanode::get_numlist_counts(int& num_codestreams, int& num_layers, bool& applies_to_rendered_result) const
{
    num_codestreams = num_layers = 0;
    applies_to_rendered_result = false;
    if (!live(state_) || !state_->numlist)
        return false;
    num_codestreams = static_cast<int>(state_->numlist->codestreams.size());
    num_layers = static_cast<int>(state_->numlist->layers.size());
    applies_to_rendered_result = state_->numlist->rendered_result;
    return true;
}

// The array is the node's own storage and holds the values of the first repetition; null for an
// empty list.
const int* jpx_metanode::numlist_codestream_array() const
{
    if (!live(state_) || !state_->numlist || state_->numlist->codestreams.empty())
        return nullptr;
    return state_->numlist->codestreams.data();
}

const int* jpx_metanode::numlist_layer_array() const
{
    if (!live(state_) || !state_->numlist || state_->numlist->layers.empty())
        return nullptr;
    return state_->numlist->layers.data();
}

int jpx_metanode::numlist_codestream(int which, int rep) const
{
    return numlist_view(state_, true).get(which, rep);
}

int jpx_metanode::numlist_layer(int which, int rep) const
{
    return numlist_view(state_, false).get(which, rep);
}

bool jpx_metanode::total_numlist_codestreams(int& count) const
{
    return numlist_view(state_, true).total(count);
}

bool jpx_metanode::total_numlist_layers(int& count) const
{
    return numlist_view(state_, false).total(count);
}

int jpx_metanode::numlist_position_of_codestream(int idx) const
{
    return numlist_view(state_, true).position_of(idx);
}

int jpx_metanode::numlist_position_of_layer(int idx) const
{
    return numlist_view(state_, false).position_of(idx);
}

bool jpx_metanode::numlist_has_codestream(int idx) const
{
    return numlist_view(state_, true).has(idx);
}

bool jpx_metanode::numlist_has_layer(int idx) const
{
    return numlist_view(state_, false).has(idx);
}

int jpx_metanode::container_id() const
{
    const jpx_container_state* c = live(state_) ? container_of(state_) : nullptr;
    return c == nullptr ? -1 : c->id;
}

int jpx_metanode::container_codestream_range(int& first, int& count) const
{
    return container_range(state_, true, first, count);
}

int jpx_metanode::container_layer_range(int& first, int& count) const
{
    return container_range(state_, false, first, count);
}

int jpx_metanode::container_codestream_repetition(int idx) const
{
    return container_repetition(state_, true, idx);
}

int jpx_metanode::container_layer_repetition(int idx) const
{
    return container_repetition(state_, false, idx);
}

jpx_metanode jpx_metanode::nearest_numlist() const
{
    return live(state_) ? jpx_metanode(ord_nearest_numlist(state_)) : jpx_metanode();
}

// Orders nodes by their nearest number lists and returns a negative, zero or positive value. Nodes
// without a list come first, then lists outside any container, then by container id; within one
// container, lists for the rendered result precede the others, and the entries decide the rest.
int jpx_metanode::order_by_numlist(jpx_metanode other) const
{
    const jpx_metanode_state* a = live(state_) ? ord_nearest_numlist(state_) : nullptr;
    const jpx_metanode_state* b = live(other.state_) ? ord_nearest_numlist(other.state_) : nullptr;
    if (a == nullptr)
        return b == nullptr ? 0 : -1;
    if (b == nullptr)
        return 1;
    const ord_numlist& la = *a->numlist;
    const ord_numlist& lb = *b->numlist;
    const int ida = la.container == nullptr ? -1 : la.container->id;
    const int idb = lb.container == nullptr ? -1 : lb.container->id;
    if (ida != idb)
        return ida - idb;
    if (la.rendered_result != lb.rendered_result)
        return la.rendered_result ? -1 : 1;
    // Layers are compared before code-streams, each entry by entry. When one list is the beginning
    // of the other the shorter goes first: {1, 2} precedes {1, 2, 3}.
    for (const auto* v : {&la.layers, &la.codestreams}) {
        const std::vector<int>& x = *v;
        const std::vector<int>& y = v == &la.layers ? lb.layers : lb.codestreams;
        for (std::size_t i = 0; i < std::min(x.size(), y.size()); ++i)
            if (x[i] != y[i])
                return x[i] < y[i] ? -1 : 1;
        if (x.size() != y.size())
            return x.size() < y.size() ? -1 : 1;
    }
    return 0;
}

// Zero also covers empty, deleted and non-region nodes. The other region accessors rely on this
// and touch `rois` only when the count is above zero.
int jpx_metanode::region_count() const
{
    return (live(state_) && state_->rois) ? static_cast<int>(state_->rois->regions.size()) : 0;
}

const jpx_roi* jpx_metanode::region_array() const
{
    return region_count() > 0 ? state_->rois->regions.data() : nullptr;
}

jpx_roi jpx_metanode::region_at(int n) const
{
    if (n < 0 || n >= region_count())
        return jpx_roi();
    return state_->rois->regions[static_cast<std::size_t>(n)];
}

orr_dims jpx_metanode::regions_bounding_box() const
{
    return region_count() > 0 ? state_->rois->bounding_box : orr_dims();
}

int jpx_metanode::regions_max_width() const
{
    return region_count() > 0 ? state_->rois->max_width : 0;
}

// Tests the single regions and not the bounding box, so a rectangle that falls into a gap between
// them does not count.
bool jpx_metanode::regions_overlap(const orr_dims& rect) const
{
    for (int i = 0; i < region_count(); ++i)
        if (state_->rois->regions[static_cast<std::size_t>(i)].region.intersects(rect))
            return true;
    return false;
}

bool jpx_metanode::has_roi_below() const
{
    if (!live(state_))
        return false;
    // A number list that names code-streams closes the search: neither this node nor any
    // descendant with such a list is looked into.
    auto stops = [](const jpx_metanode_state* n) { return n->numlist && !n->numlist->codestreams.empty(); };
    if (stops(state_))
        return false;
    // An explicit stack instead of recursion, since the depth of the tree is given by the file.
    std::vector<const jpx_metanode_state*> work{state_};
    while (!work.empty()) {
        const jpx_metanode_state* n = work.back();
        work.pop_back();
        for (const jpx_metanode_state* c = n->first_child; c != nullptr; c = c->next_sibling) {
            if (c->kind == JPX_METANODE_KIND_ROI)
                return true;
            if (c->first_child != nullptr && !stops(c))
                work.push_back(c);
        }
    }
    return false;
}

// Returns the neighbour to move to, this node itself when it already matches the target, or
// nothing when no permitted path exists. The type list restricts steps over links only, not plain
// parent and child steps.
jpx_metanode jpx_metanode::next_step_towards(jpx_metanode target, int descending, int ascending, int num_types,
                                             const std::uint32_t* types, const int* type_flags,
                                             bool unify_groups) const
{
    if (!live(state_) || !live(target.state_))
        return {};
    jpx_metanode_state* t = target.state_;
    // Without link steps and groups the path can only run along parents, so walking the ancestor
    // chains is enough and no node needs a visiting mark.
    if (!((descending | ascending) & 6) && !unify_groups) {
        if (t == state_)
            return *this;
        if (ascending & 1)
            for (const jpx_metanode_state* a = state_->parent; a != nullptr; a = a->parent)
                if (a == t)
                    return jpx_metanode(state_->parent);
        // Climbs from the target until the parent is this node; `d` is then the child on the way
        // down.
        if (descending & 1)
            for (jpx_metanode_state* d = t; d->parent != nullptr; d = d->parent)
                if (d->parent == state_)
                    return jpx_metanode(d);
        return {};
    }
    path_search s{t, types == nullptr ? 0 : num_types, types, type_flags, unify_groups, {}};
    if (s.matches(state_))
        return *this;
    return jpx_metanode(s.next(state_, descending, ascending));
}

bool jpx_metanode::load_containing(std::int64_t) const
{
    // Byte sources read each box with its whole subtree when the top level
    // meets it, so loading what contains a position is parsing the top level.
    if (!live(state_))
        return false;
    state_->manager->read_all();
    return true;
}

int jpx_metanode::add_window_requests(client_window&, int num_types, const std::uint32_t* types, int,
                                      const std::uint32_t*, bool, int, int) const
{
    if (!live(state_) || state_->kind != JPX_METANODE_KIND_LINK || !state_->from_source)
        return 0;
    const jpx_metanode_state* t = state_->link->target;
    if (!live(t))
        return 0;
    if (num_types > 0 && !listed(t->box_type, num_types, types))
        return 0;
    // Every node of a tree read from a byte source is complete, the target
    // and its descendants included: nothing is left to request.
    return 0;
}

// Works on deleted nodes too, so an application can still reach its own data after a deletion.
void* jpx_metanode::get_app_pointer() const
{
    return state_ == nullptr ? nullptr : state_->app_pointer;
}

void jpx_metanode::set_app_pointer(void* pointer) const
{
    if (state_ != nullptr)
        state_->app_pointer = pointer;
}

// ---------------------------------------------------------------------------
// jpx_meta_manager

jpx_metanode jpx_meta_manager::get_root() const
{
    return state_ == nullptr ? jpx_metanode() : jpx_metanode(state_->root);
}

// The position is that of the box header, looked up exactly: one inside a box finds nothing. Nodes
// that are deleted or still unread are not handed out.
jpx_metanode jpx_meta_manager::find_node_at(std::int64_t file_pos) const
{
    if (state_ == nullptr)
        return {};
    auto it = state_->by_header.find(file_pos);
    if (it == state_->by_header.end() || !live(it->second) || it->second->kind == JPX_METANODE_KIND_UNREAD)
        return {};
    return jpx_metanode(it->second);
}

bool jpx_meta_manager::load_matching(int, const int*, int, const int*) const
{
    // Every top-level box is read whole when the parse meets it; what remains
    // is to parse the rest of the top level.
    if (state_ == nullptr)
        return false;
    // The number of parsed nodes before and after tells whether the call brought in anything new;
    // the criteria have no influence on it.
    const std::int64_t before = state_->parsed_nodes;
    state_->read_all();
    return state_->parsed_nodes != before;
}

jpx_metanode jpx_meta_manager::find_next_match(jpx_metanode last, int codestream_idx, int layer_idx,
                                               bool applies_to_rendered_result, const orr_dims& region, int min_size,
                                               bool exclude_region_numlists, bool ignore_missing_numlist_info,
                                               bool exclude_duplicates) const
{
    if (state_ == nullptr)
        return {};
    jpx_meta_manager_state& m = *state_;
    // The rest of the top level has to be parsed before the index of lists, the regions and the
    // containers are consulted, or matches further on would be missed.
    m.read_all();
    // The number lists hold entries of the first repetition only, so the wanted indices are
    // brought to the same form once, before any comparison.
    const int cs = to_first_repetition(m.source, codestream_idx, true);
    const int layer = to_first_repetition(m.source, layer_idx, false);
    const bool criteria = cs >= 0 || layer >= 0 || applies_to_rendered_result;
    // The search keeps no state between calls: the sequence is built anew and `last` is located in
    // it. A `last` that is not in the sequence starts the search from the beginning.
    auto start_after = [&](const std::vector<jpx_metanode_state*>& seq) -> std::size_t {
        if (!last.exists())
            return 0;
        for (std::size_t i = 0; i < seq.size(); ++i)
            if (jpx_metanode(seq[i]) == last)
                return i + 1;
        return 0;
    };
    const std::vector<jpx_metanode_state*> lists = numlists_in_order(m, !exclude_duplicates);
    auto list_ok = [&](const jpx_metanode_state* n) {
        return live(n) && numlist_matches(n, cs, layer, applies_to_rendered_result, exclude_region_numlists,
                                          ignore_missing_numlist_info);
    };
    if (region.is_empty()) {
        // Without a region the result is a number-list node when any criterion is given, and
        // otherwise a label, link or box directly below the root.
        if (criteria) {
            for (std::size_t i = start_after(lists); i < lists.size(); ++i)
                if (list_ok(lists[i]))
                    return jpx_metanode(lists[i]);
            return {};
        }
        jpx_metanode_state* c = m.root->first_child;
        if (last.exists()) {
            // Stays null when `last` is not a child of the root, which ends this walk instead of
            // restarting it.
            c = nullptr;
            for (jpx_metanode_state* x = m.root->first_child; x != nullptr; x = x->next_sibling)
                if (jpx_metanode(x) == last)
                    c = x->next_sibling;
        }
        for (; c != nullptr; c = c->next_sibling)
            if (c->kind == JPX_METANODE_KIND_LABEL || c->kind == JPX_METANODE_KIND_LINK ||
                c->kind == JPX_METANODE_KIND_BOX)
                return jpx_metanode(c);
        return {};
    }
    std::vector<jpx_metanode_state*> rois;
    // With no criterion on lists, the candidates are the manager's global regions.
    if (!criteria)
        rois = m.global_regions;
    else {
        // Matching lists are gathered first, so each region node needs just one lookup of its
        // nearest list. Lists left out as duplicates are not in the set, and neither are the
        // regions below them.
        std::unordered_set<const jpx_metanode_state*> matching;
        for (jpx_metanode_state* l : lists)
            if (list_ok(l))
                matching.insert(l);
        for (auto& n : m.nodes)
            if (n->kind == JPX_METANODE_KIND_ROI && live(n.get()) && matching.count(ord_nearest_numlist(n->parent)))
                rois.push_back(n.get());
    }
    for (std::size_t i = start_after(rois); i < rois.size(); ++i)
        if (roi_matches(rois[i], region, min_size))
            return jpx_metanode(rois[i]);
    return {};
}

// Leaves the touched list as it is. Unread nodes are passed over unless they have no parent, and a
// box type of 0 accepts every type.
jpx_metanode jpx_meta_manager::peek_touched(std::uint32_t box_type, jpx_metanode last) const
{
    if (state_ == nullptr)
        return {};
    jpx_metanode_state* n = touched_after(state_, last);
    for (; n != nullptr; n = n->next_touched)
        if (!(n->kind == JPX_METANODE_KIND_UNREAD && n->parent != nullptr) && (box_type == 0 || n->box_type == box_type))
            return jpx_metanode(n);
    return {};
}

jpx_metanode jpx_meta_manager::pop_touched() const
{
    if (state_ == nullptr)
        return {};
    while (jpx_metanode_state* n = state_->touched_head) {
        // Unlinking before the test moves the head on, which lets the loop advance; unread nodes
        // that are skipped leave the list as well.
        state_->untouch(n);
        if (!(n->kind == JPX_METANODE_KIND_UNREAD && n->parent != nullptr))
            return jpx_metanode(n);
    }
    return {};
}

// Filters the list while walking it: nodes of other types are taken off for good, the node
// returned stays on and can serve as `last`. Unread nodes other than the root are passed over and
// kept.
jpx_metanode jpx_meta_manager::get_touched_of_types(int num_types, const std::uint32_t* types,
                                                    jpx_metanode last) const
{
    if (state_ == nullptr)
        return {};
    jpx_metanode_state* n = touched_after(state_, last);
    while (n != nullptr) {
        // Read before untouch(), which takes the node out of the chain this link belongs to.
        jpx_metanode_state* next = n->next_touched;
        if (n == state_->root || n->kind != JPX_METANODE_KIND_UNREAD) {
            if (listed(n->box_type, num_types, types))
                return jpx_metanode(n);
            state_->untouch(n);
        }
        n = next;
    }
    return {};
}

// One bit of each argument is used and the others are ignored. Both settings are overwritten on
// every call, so a cleared bit switches its option off.
void jpx_meta_manager::set_options(int parsing_flags, int writing_flags) const
{
    if (state_ == nullptr)
        return;
    state_->group_free_boxes = (parsing_flags & 1) != 0;
    state_->group_with_asoc = (writing_flags & 2) != 0;
}

void jpx_meta_manager::set_box_type_filter(int num_types, const std::uint32_t* types) const
{
    if (state_ == nullptr || num_types < 0)
        return;
    const std::size_t n = static_cast<std::size_t>(num_types);
    if (n > state_->filter_capacity)
        state_->filter_capacity += n;
    // Replaces the previous filter as a whole; a count of zero leaves it empty.
    state_->filter.assign(types, types + n);
}

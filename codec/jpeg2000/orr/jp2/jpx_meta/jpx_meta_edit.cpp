// Changes to the metadata tree made by an application: new nodes of each
// kind, number lists found or made for a set of indices, nodes turned into
// another kind, moved or removed.

#include <algorithm>
#include <cstring>

#include "orr/jp2/jp2_input_box.h"
#include "orr/jp2/jpx_meta/jpx_metanode.h"
#include "orr/jp2/jpx_meta/ord_jpx_meta.h"
#include "orr/jp2/jpx_write/ord_jpx_meta_write.h"
#include "orr/jp2/jpx/ord_jpx_state.h"
#include "orr/jp2/jpx_write/ord_jpx_target.h"
#include "orr/jp2/ord_jp2_report.h"

namespace {

constexpr std::uint32_t kNlst = jp2_box_type("nlst");
constexpr std::uint32_t kRoid = jp2_box_type("roid");
constexpr std::uint32_t kLbl = jp2_box_type("lbl ");
constexpr std::uint32_t kCref = jp2_box_type("cref");
constexpr std::uint32_t kGrp = jp2_box_type("grp ");

// Whether the tree belongs to a target that is in the middle of a sequence of
// header or metadata writing calls.
bool target_busy(const jpx_meta_manager_state& m)
{
    // A tree without a target, such as one read from a source, is never busy.
    return m.target != nullptr &&
           (m.write_in_progress || m.target->write_headers_in_progress || m.target->write_metadata_in_progress);
}

// Run before children go beneath `n`, by the add functions and by change_parent for the new
// parent. It is more than a test, as it clears the root's written flag. The tests that follow the
// null test rely on ord_jp2_error not returning.
void check_add(jpx_metanode_state* n)
{
    if (n == nullptr)
        ord_jp2_error("Trying to add new metadata to a `jpx_metanode' interface which is empty!");
    if (n->written) {
        if (n != n->manager->root)
            ord_jp2_error("Trying to add descendants to a metadata node that has already been written to the output "
                          "JPX file.");
        // New top-level metadata may follow an earlier write.
        n->written = false;
    }
    if (target_busy(*n->manager))
        ord_jp2_error("Trying to add metadata to a `jpx_target' object while an incomplete sequence of calls to "
                      "`jpx_target::write_headers' or `jpx_target::write_metadata' is in progress.  You must "
                      "continue to call such functions until they return NULL, before adding new content.");
    // Link types from JPX_ALTERNATE_CHILD_LINK upwards cannot have children; a grouping link can.
    if (n->kind == JPX_METANODE_KIND_LINK && n->link->link_type >= JPX_ALTERNATE_CHILD_LINK)
        ord_jp2_error("Trying to add descendants to a metadata node (`jpx_metanode') which is currently identified as "
                      "a non-grouping link node.  Any link node (node represented by a cross-reference to another "
                      "node in the metadata hierarchy) which has descendants must be a grouping link node -- one with "
                      "link-type `JPX_GROUPING_LINK'.");
}

// Run before an existing node changes its kind or its parent. Unlike check_add it makes no
// exception for a root that has been written, and it changes nothing itself.
void check_change(const jpx_metanode_state* n)
{
    if (n == nullptr)
        ord_jp2_error("Trying to change metadata via a `jpx_metanode' interface which is empty!");
    if (n->written)
        ord_jp2_error("Trying to change a metadata node that has already been written to the output JPX file.");
    if (target_busy(*n->manager))
        ord_jp2_error("Trying to change metadata within a `jpx_target' object while an incomplete sequence of calls "
                      "to `jpx_target::write_headers' or `jpx_target::write_metadata' is in progress.  You must "
                      "continue to call such functions until they return NULL, before changing existing content.");
}

// Records the top-level subtree of `n` as the last one whose output
// positions a write sequence must reach, when it comes at or after the one
// recorded.
void note_preserved_subtree(jpx_meta_manager_state& m, jpx_metanode_state* n)
{
    // Climbs to the ancestor that is a direct child of the root, as the record is kept per
    // top-level subtree.
    jpx_metanode_state* top = n;
    while (top->parent != nullptr && top->parent != m.root)
        top = top->parent;
    // True for the root itself and for a node whose chain of parents does not reach the root;
    // neither has a top-level subtree to record.
    if (top->parent != m.root)
        return;
    // Walks back from `top` to see whether the recorded subtree comes at or before it. With
    // children A, B, C and B recorded, a node under C finds B and the record moves to C; a node
    // under A does not find it and B stays.
    jpx_metanode_state* last = m.last_preserved;
    if (last != nullptr && !last->deleted && last->parent == m.root)
        for (jpx_metanode_state* x = top; x != nullptr; x = x->prev_sibling)
            if (x == last) {
                last = nullptr;
                break;
            }
    // Clearing `last` above shares this branch with a record that is empty, deleted or no longer
    // at the top level, and all of these are replaced.
    if (last == nullptr || last->deleted || last->parent != m.root)
        m.last_preserved = top;
}

// The written-target refusal of a new link, and what a target tree needs
// for a link: a written target binds the link at once from the position
// kept for it; an unwritten one must be written in the same sequence.
void refuse_written_target(const jpx_metanode_state* t, bool converting)
{
    // An unwritten target passes. A written one passes only if `preserve` was set in time, because
    // preserve_for_links refuses nodes that have been written.
    if (t->written && !t->preserve)
        ord_jp2_error(converting ? "Attempting to create a link (cross reference box) to a metanode that has already "
                                   "been written and has not been marked for target address preservation.  You can "
                                   "fix this by calling `jpx_metanode::preserve_for_links'."
                                 : "Attempting to add a metadata link (cross reference box) to a metanode that has "
                                   "already been written and has not been marked for target address preservation.  "
                                   "You can fix this by calling `jpx_metanode::preserve_for_links'.");
}

void prepare_written_link(jpx_meta_manager_state& m, jpx_metanode_state* link, jpx_metanode_state* t)
{
    if (m.target == nullptr)
        return;
    // The link must already be attached when this runs. For an unwritten target only the record of
    // the last preserved subtree may move; no position exists yet to bind to.
    if (!t->written)
        note_preserved_subtree(m, t);
    else if (t->preserved)
        ord_bind_link(link, t, t->preserved->own_start, t->preserved->asoc_length, t->preserved->own_contents,
                      t->preserved->own_length);
}

jpx_container_state* container_of(jpx_metanode_state* n)
{
    // Null has two meanings here that callers treat alike: there is no number list around `n`, or
    // the nearest one is not embedded in a container.
    jpx_metanode_state* l = ord_nearest_numlist(n);
    return l == nullptr ? nullptr : l->numlist->container;
}

// Container `id` of the source (searched in increasing id order up to the
// first whose info box is unread); null when there is none.
jpx_container_state* find_container(jpx_meta_manager_state& m, int id)
{
    // In a target the id is the index into the container vector, and the answer is the metadata
    // record of that entry. A source is searched by id instead.
    if (m.target != nullptr) {
        if (id < 0 || id >= static_cast<int>(m.target->containers.size()))
            return nullptr;
        return m.target->containers[static_cast<std::size_t>(id)]->meta_record.get();
    }
    if (m.source == nullptr || id < 0)
        return nullptr;
    for (const auto& c : m.source->containers) {
        if (c->id < 0)
            continue;
        // Without its info box a container has unknown contents, so the search gives up instead of
        // answering from later entries.
        if (!c->info_read)
            return nullptr;
        if (c->id == id)
            return c.get();
    }
    return nullptr;
}

bool index_fits(const jpx_container_state& c, bool codestream, std::int64_t x)
{
    const int top = codestream ? c.top_codestreams : c.top_layers;
    const int first = codestream ? c.first_codestream : c.first_layer;
    const int base = codestream ? c.num_codestreams : c.num_layers;
    // Indices below `top` belong to the top level of the file and fit any container.
    if (x < top)
        return true;
    if (base == 0 || x < first)
        return false;
    // The container's own range is `base` numbers per repetition. With first 2, base 3 and reps 4
    // it is 2 to 13, so 13 fits and 14 does not; an indefinite container has no upper end. The
    // product is taken in 64 bits so that large counts do not overflow an int.
    return c.indefinite || x < std::int64_t(first) + std::int64_t(base) * c.reps;
}

bool list_fits(const jpx_container_state& c, const ord_numlist& l)
{
    // Both kinds of index must fit in full; a list with no indices fits every container.
    for (int x : l.codestreams)
        if (!index_fits(c, true, x))
            return false;
    for (int x : l.layers)
        if (!index_fits(c, false, x))
            return false;
    return true;
}

// Absolute numbers of a container's repetitions taken to the first one.
int to_base(const jpx_container_state* c, bool codestream, int x)
{
    // Without a container there are no repetitions, and the absolute number is kept.
    if (c == nullptr)
        return x;
    const int top = codestream ? c->top_codestreams : c->top_layers;
    const int first = codestream ? c->first_codestream : c->first_layer;
    const int base = codestream ? c->num_codestreams : c->num_layers;
    if (x < top || base <= 0 || x < first)
        return x;
    // With first 2 and base 3, index 10 becomes 2 + 8 % 3 = 4, the same item in the first
    // repetition. Numbers already in the first repetition come out unchanged, so applying this
    // twice does no harm.
    return first + (x - first) % base;
}

// A sorted list without duplicates from absolute indices; errors for indices
// a list cannot hold.
ord_numlist build_list(jpx_meta_manager_state& m, int ncs, const int* cs, int nl, const int* ls, bool rendered)
{
    ord_numlist l;
    l.rendered_result = rendered;
    // A count of zero or less adds nothing, and the matching pointer is then not read.
    for (int i = 0; i < ncs; ++i)
        m.add_to_numlist(l, true, cs[i], false);
    for (int i = 0; i < nl; ++i)
        m.add_to_numlist(l, false, ls[i], false);
    // Sorting has to come first, as std::unique drops only neighbouring equals: {5, 2, 5} becomes
    // {2, 5}.
    for (auto* v : {&l.codestreams, &l.layers}) {
        std::sort(v->begin(), v->end());
        v->erase(std::unique(v->begin(), v->end()), v->end());
    }
    return l;
}

// Binds the list to `c`, its numbers taken to the first repetition.
void bind_list(ord_numlist& l, jpx_container_state* c)
{
    l.container = c;
    for (bool codestream : {true, false}) {
        std::vector<int>& v = codestream ? l.codestreams : l.layers;
        for (int& x : v)
            x = to_base(c, codestream, x);
        // Taking numbers to the first repetition can make them equal or change their order, so the
        // list is sorted and thinned again. With first 2 and base 3, {2, 5} becomes {2, 2} and
        // then {2}.
        std::sort(v.begin(), v.end());
        v.erase(std::unique(v.begin(), v.end()), v.end());
    }
}

// Touches the node and its descendants; children of a changed or moved node
// are marked moved.
void touch_subtree(jpx_meta_manager_state& m, jpx_metanode_state* n)
{
    ord_for_subtree(n, [&](jpx_metanode_state* x) {
        // `n` itself is left out because callers set its `changed` or `moved` flag before the
        // call. A mark given to a child is seen in turn by the child's own children, provided the
        // walk visits parents before children.
        if (x != n && x->parent != nullptr && (x->parent->changed || x->parent->moved))
            x->moved = true;
        m.touch(x);
    });
}

// Whether every number list of the subtree below (and including) `n`, whose
// nearest container would become `c`, fits it.
bool subtree_fits(jpx_metanode_state* n, const jpx_container_state* c)
{
    bool ok = true;
    ord_for_subtree(n, [&](jpx_metanode_state* x) {
        // A null `c` accepts every list, since numbers outside a container are absolute and need
        // no range.
        if (x->numlist && c != nullptr && !list_fits(*c, *x->numlist))
            ok = false;
    });
    return ok;
}

// Re-binds the number lists of the subtree from `from` to `to`.
void rebind_subtree(jpx_meta_manager_state& m, jpx_metanode_state* n, jpx_container_state* from,
                    jpx_container_state* to)
{
    ord_for_subtree(n, [&](jpx_metanode_state* x) {
        // Lists bound to another container, and header nodes, keep their binding. The others leave
        // the index while they still hold the old numbers and enter it again with the new ones;
        // changing the numbers first would leave the index out of step with the list.
        if (x->numlist && x->numlist->container == from && !x->header_node) {
            m.unindex(x);
            bind_list(*x->numlist, to);
            m.index_numlist(x);
        }
        // Region nodes have no container of their own, yet they are indexed anew wherever the walk
        // meets them, because the lists above them may just have been rebound.
        if (x->kind == JPX_METANODE_KIND_ROI) {
            m.unindex(x);
            m.index_region(x);
        }
    });
}

// Deletes the number-list ancestors that have become empty, from `p` up.
void prune_empty_numlists(jpx_meta_manager_state& m, jpx_metanode_state* p)
{
    // A list goes only when it has no children, no link refers to it, and its parent is the root
    // or another list. A list beneath a label, for instance, stays even when empty. The loop goes
    // on upwards because deleting one list may empty the next.
    while (p != nullptr && !p->deleted && p->kind == JPX_METANODE_KIND_NUMLIST && p->first_child == nullptr &&
           p->first_linker == nullptr && p->parent != nullptr &&
           (p->parent == m.root || p->parent->kind == JPX_METANODE_KIND_NUMLIST)) {
        // Read before the deletion, which may detach `p` from its parent.
        jpx_metanode_state* up = p->parent;
        m.delete_node(p);
        p = up;
    }
}

jpx_metanode_state* new_local(jpx_metanode_state* parent)
{
    // Creates a node without kind, box type or contents. Callers fill these in, then recompute the
    // parent's summaries, index the node where its kind needs it, and touch it.
    jpx_meta_manager_state& m = *parent->manager;
    jpx_metanode_state* n = m.new_node(parent);
    n->locally_created = true;
    // The shared counter gives each node made here a position of its own, rising in the order of
    // creation.
    n->pos = m.next_counter++;
    return n;
}

void refuse_link_target(const jpx_metanode_state* target, int link_type, bool converting)
{
    // Comes first because the next test reads the target. Callers also count on it as their own
    // null test.
    if (target == nullptr || target->deleted)
        ord_jp2_error(converting ? "Trying to convert a metadata node into a link which points to another metadata "
                                   "node that appears to have been deleted."
                                 : "Trying to add a metadata link to a metadata node which appears to have been "
                                   "deleted.");
    // A link may itself be a target in one case only: it is a grouping link and the new link is an
    // alternate child link.
    if (target->kind == JPX_METANODE_KIND_LINK &&
        !(target->link->link_type == JPX_GROUPING_LINK && link_type == JPX_ALTERNATE_CHILD_LINK))
        ord_jp2_error(
            converting
                ? "Attempting to convert a `jpx_metanode' entry in the metadata hierarchy into a link to another node "
                  "which is itself a link or other form of cross-reference box.  This is legal only if the target "
                  "node has the \"Grouping\" link type and node being converted is being assigned an "
                  "\"Alternate-child\" link type -- otherwise, the representation within the JPX file format would "
                  "require a cross-reference box to point to another cross-reference box."
                : "Trying to add a metadata link to a metadata node which itself is a link.  This is legal only if "
                  "the target node has the \"Grouping\" link-type (then the cross-reference can refer to its "
                  "containing `asoc' box) and then only if the link you are trying to add has the \"Alternate "
                  "Child\" link type (otherwise the cross-reference cannot refer to the `asoc' box).");
}

bool empty_numlist(const jpx_metanode_state* t)
{
    // A list that names no codestream, no layer and no rendered result. Such a list can exist, for
    // example when only a container is given, but add_numlist leaves it out of the index and links
    // to it are refused.
    return t->kind == JPX_METANODE_KIND_NUMLIST && t->numlist->codestreams.empty() && t->numlist->layers.empty() &&
           !t->numlist->rendered_result;
}

// Releases a node's contents before it takes another kind.
void release_contents(jpx_meta_manager_state& m, jpx_metanode_state* n)
{
    // Must precede the resets below, while the node still has the contents it was indexed by.
    m.unindex(n);
    if (n->link) {
        ord_link& l = *n->link;
        if (l.target != nullptr) {
            // Takes `n` out of the target's chain of linkers. Walking with a pointer to the
            // pointer treats the head and later entries alike, so no separate case is needed when
            // `n` comes first.
            jpx_metanode_state** p = &l.target->first_linker;
            while (*p != nullptr && *p != n)
                p = &(*p)->link->next_link;
            if (*p == n)
                *p = l.next_link;
        } else if (l.pending) {
            // A link still waiting for its target is in no chain but in the waiting map, where
            // several links can share one position. Its own entry has to go, or the map would
            // later lead to a node that is no longer a link. The break is needed because the
            // erased iterator cannot be advanced.
            auto range = m.waiting_links.equal_range(l.target_pos);
            for (auto it = range.first; it != range.second; ++it)
                if (it->second == n) {
                    m.waiting_links.erase(it);
                    break;
                }
        }
    }
    // Parent, children and the links that point at this node are kept; after_change brings those
    // up to date once the new kind is set.
    n->numlist.reset();
    n->rois.reset();
    n->link.reset();
    n->label.clear();
    n->has_uuid = false;
    n->delayed = false;
    n->source_locator = jp2_locator(-1);
    n->header_node = false;
}

// What follows every change of kind.
void after_change(jpx_meta_manager_state& m, jpx_metanode_state* n, jpx_container_state* old_container)
{
    n->from_source = false;
    // Set before touch_subtree, which reads this flag to mark the children as moved.
    n->changed = true;
    touch_subtree(m, n);
    // Links that point here carry a copy of this node's box type, which is now out of date. They
    // are touched as well, since their own contents have changed with it.
    for (jpx_metanode_state* l = n->first_linker; l != nullptr; l = l->link->next_link) {
        l->link->ref_type = n->box_type;
        m.touch(l);
    }
    if (n->parent != nullptr)
        m.recompute_summaries(n->parent);
    // The answer can differ from before when the node was itself a number list embedded in a
    // container: its descendants then fall under the next list further up, or under none.
    jpx_container_state* now = container_of(n);
    if (now != old_container) {
        // Every child is checked before the first one is rebound, so a refusal does not leave some
        // lists bound to the new container and others to the old.
        for (jpx_metanode_state* c = n->first_child; c != nullptr; c = c->next_sibling)
            if (!subtree_fits(c, now))
                ord_jp2_error("Atempting to move a metadata node across as a descendant of new metadata node that "
                              "is embedded within a JPX container that is not compatible with the node to be moved "
                              "or one of its descendants -- number list nodes may be embedded within JPX containers "
                              "only if the compositing layers and/or codestreams that they reference are either "
                              "top-level layers/codestreams or else layers/codestreams defined by the relevant "
                              "container.");
        for (jpx_metanode_state* c = n->first_child; c != nullptr; c = c->next_sibling)
            rebind_subtree(m, c, old_container, now);
    }
}

void place_embedded(jpx_meta_manager_state& m, jpx_metanode_state* n, const jpx_container_state* c)
{
    // Lists embedded in the same container stay together, in container
    // order, among the root's children.
    jpx_metanode_state* root = m.root;
    jpx_metanode_state* after = nullptr;
    jpx_metanode_state* before = nullptr;
    for (jpx_metanode_state* x = root->first_child; x != nullptr; x = x->next_sibling) {
        // Lists outside any container do not influence the order, and `n` must not be taken for
        // its own neighbour.
        if (x == n || !x->numlist || x->numlist->container == nullptr)
            continue;
        // `after` ends as the last list of the same container, `before` as the first list of a
        // container with a higher id. With lists of containers 1, 1, 3, a new one for 1 goes
        // behind the second, and one for 2 goes in front of the list for 3.
        if (x->numlist->container == c)
            after = x;
        else if (before == nullptr && x->numlist->container->id > c->id)
            before = x;
    }
    if (after == nullptr && before == nullptr)
        return; // already last
    // `n` leaves the chain before the neighbours are worked out; otherwise `next` could turn out
    // to be `n` itself and the chain would loop.
    m.unlink_from_parent(n, false);
    // A list of the same container takes precedence. A null `prev` means that the place is at the
    // very front of the root's children.
    jpx_metanode_state* prev = after != nullptr ? after : before->prev_sibling;
    jpx_metanode_state* next = prev != nullptr ? prev->next_sibling : root->first_child;
    n->parent = root;
    n->prev_sibling = prev;
    n->next_sibling = next;
    if (prev != nullptr)
        prev->next_sibling = n;
    else
        root->first_child = n;
    if (next != nullptr)
        next->prev_sibling = n;
    else
        root->last_child = n;
}

} // namespace

bool jpx_metanode::get_delayed_box_params(int& i_param, void*& addr_param) const
{
    // On false both output arguments keep the values the caller gave them.
    if (state_ == nullptr || state_->deleted || !state_->delayed)
        return false;
    i_param = state_->delayed_i_param;
    addr_param = state_->delayed_addr_param;
    return true;
}

jpx_metanode jpx_metanode::add_numlist(int num_codestreams, const int* codestream_indices, int num_layers,
                                       const int* layer_indices, bool applies_to_rendered_result,
                                       int container_id) const
{
    check_add(state_);
    jpx_meta_manager_state& m = *state_->manager;
    jpx_container_state* c = nullptr;
    // Built before any node exists, so an index that is refused leaves the tree as it was.
    ord_numlist l = build_list(m, num_codestreams, codestream_indices, num_layers, layer_indices,
                               applies_to_rendered_result);
    if (container_id >= 0) {
        if (state_ != m.root)
            ord_jp2_error("Attempting to embed a new number list within a JPX container via "
                          "`jpx_metanode::add_numlist' -- this is only allowed for number lists that will appear at "
                          "the top level of the metadata hierarchy.");
        c = find_container(m, container_id);
        if (c == nullptr || !list_fits(*c, l))
            ord_jp2_error("Attempting to embed a new number list within a JPX container which either does not exist "
                          "or is not compatible with the compositing layer and/or codestream indices to be recorded "
                          "in the number list.");
    } else {
        // Below the root the container is not chosen but inherited from the surrounding list, and
        // the new indices have to fit it just the same.
        c = container_of(state_);
        if (c != nullptr && !list_fits(*c, l))
            ord_jp2_error("Attempting to create a container-embedded number list with one or more codestream or "
                          "compositing layer indices that do not belong to the relevant JPX container.");
    }
    // Applies to a target's top-level lists only: once the container's box has been started, no
    // further list can be put inside it.
    if (c != nullptr && state_ == m.root && m.target != nullptr && c->id >= 0 &&
        c->id < static_cast<int>(m.target->containers.size())) {
        const jpx_container_target_state& tc = *m.target->containers[static_cast<std::size_t>(c->id)];
        if (tc.box_started || tc.written)
            ord_jp2_error("Attempting to embed a new number list within a JPX container that has already been "
                          "written to its output file.");
    }
    // Must follow the range check, as binding hides which repetition was meant. With first 2, base
    // 3 and one repetition, index 7 is out of range, but binding would turn it into 4, which fits.
    bind_list(l, c);
    jpx_metanode_state* n = new_local(state_);
    n->kind = JPX_METANODE_KIND_NUMLIST;
    n->box_type = kNlst;
    n->numlist = std::make_unique<ord_numlist>(std::move(l));
    // new_local adds the node at the end of the root's children; only embedded lists have to move
    // from there into container order.
    if (c != nullptr && state_ == m.root)
        place_embedded(m, n, c);
    m.recompute_summaries(state_);
    if (!empty_numlist(n))
        m.index_numlist(n);
    m.touch(n);
    return jpx_metanode(n);
}

jpx_metanode jpx_metanode::add_region_node(int num_regions, const jpx_roi* regions) const
{
    check_add(state_);
    // Works on copies so that make_consistent does not alter the caller's array. A negative count
    // is taken as 0 and gives a node without regions.
    std::vector<jpx_roi> copies(regions, regions + std::max(num_regions, 0));
    for (jpx_roi& r : copies)
        r.make_consistent();
    jpx_metanode_state* n = new_local(state_);
    n->kind = JPX_METANODE_KIND_ROI;
    n->box_type = kRoid;
    n->rois = std::make_unique<ord_roi_list>();
    ord_fill_roi_list(*n->rois, std::move(copies));
    state_->manager->recompute_summaries(state_);
    // The regions have to be in place by now, since the node is indexed by its contents.
    state_->manager->index_region(n);
    state_->manager->touch(n);
    return jpx_metanode(n);
}

jpx_metanode jpx_metanode::add_label_node(const char* text) const
{
    check_add(state_);
    jpx_metanode_state* n = new_local(state_);
    n->kind = JPX_METANODE_KIND_LABEL;
    n->box_type = kLbl;
    // A null text gives an empty label, because a std::string cannot be built from a null pointer.
    n->label = text == nullptr ? "" : text;
    state_->manager->recompute_summaries(state_);
    state_->manager->touch(n);
    return jpx_metanode(n);
}

jpx_metanode jpx_metanode::add_delayed_box(std::uint32_t box_type, int i_param, void* addr_param) const
{
    check_add(state_);
    jpx_metanode_state* n = new_local(state_);
    n->kind = JPX_METANODE_KIND_BOX;
    n->box_type = box_type;
    // No contents are stored, only the type and two values that get_delayed_box_params hands back.
    // The pointer is kept as given and what it points to is not copied.
    n->delayed = true;
    n->delayed_i_param = i_param;
    n->delayed_addr_param = addr_param;
    n->changed = true;
    state_->manager->recompute_summaries(state_);
    state_->manager->touch(n);
    return jpx_metanode(n);
}

jpx_metanode jpx_metanode::add_link_node(jpx_metanode target, int link_type, bool avoid_duplicates) const
{
    check_add(state_);
    jpx_metanode_state* t = target.state_;
    // Has to be the first test of `t`, because the two below read it without testing for null.
    refuse_link_target(t, link_type, false);
    if (empty_numlist(t))
        ord_jp2_error("Trying to add a metadata link to an empty number list -- these will not be assigned a "
                      "representation in a generated JPX file.");
    refuse_written_target(t, false);
    // Only direct children with both the same target and the same link type count as duplicates.
    // The refusals above have run by then, so an invalid request fails even where an equal link
    // exists.
    if (avoid_duplicates)
        for (jpx_metanode_state* c = state_->first_child; c != nullptr; c = c->next_sibling)
            if (c->kind == JPX_METANODE_KIND_LINK && c->link->target == t && c->link->link_type == link_type)
                return jpx_metanode(c);
    jpx_metanode_state* n = new_local(state_);
    n->kind = JPX_METANODE_KIND_LINK;
    n->box_type = kCref;
    n->changed = true;
    n->link = std::make_unique<ord_link>();
    n->link->link_type = link_type;
    // A copy of the target's type at this moment; after_change renews it when the target takes
    // another kind.
    n->link->ref_type = t->box_type;
    state_->manager->attach_link(n, t);
    // Comes after attach_link. For a target already written, this is where the kept position is
    // handed to the link.
    prepare_written_link(*state_->manager, n, t);
    state_->manager->recompute_summaries(state_);
    state_->manager->touch(n);
    return jpx_metanode(n);
}

bool jpx_metanode::change_parent(jpx_metanode new_parent) const
{
    check_change(state_);
    jpx_metanode_state* p = new_parent.state_;
    if (p == nullptr || p->manager != state_->manager)
        ord_jp2_error("`jpx_metanode::change_parent' may not be used to move a metanode to an empty interface or "
                      "between the metadata hierarchies managed by different objects.");
    // The new parent has to accept children just as for a newly added node, including the case of
    // a root that has been written.
    check_add(p);
    if (p == state_->parent)
        return false;
    // Moving a node beneath itself or one of its descendants would cut a ring loose from the tree.
    // The walk starts at `p`, so `p` being the node itself is caught too, and the root cannot be
    // moved for the same reason.
    for (const jpx_metanode_state* a = p; a != nullptr; a = a->parent)
        if (a == state_)
            return false;
    jpx_meta_manager_state& m = *state_->manager;
    // Taken from the parent and not from the node, which may itself be a number list with a
    // container.
    jpx_container_state* from = container_of(state_->parent);
    jpx_container_state* to = container_of(p);
    // Tested while the tree is still unaltered, so a refused move changes nothing.
    if (from != to && !subtree_fits(state_, to))
        ord_jp2_error("Atempting to move a metadata node across as a descendant of new metadata node that is embedded "
                      "within a JPX container that is not compatible with the node to be moved or one of its "
                      "descendants -- number list nodes may be embedded within JPX containers only if the "
                      "compositing layers and/or codestreams that they reference are either top-level "
                      "layers/codestreams or else layers/codestreams defined by the relevant container.");
    // Kept because the unlinking below ends the node's tie to it, while the pruning at the end
    // still needs it.
    jpx_metanode_state* old_parent = state_->parent;
    state_->from_source = false;
    m.unlink_from_parent(state_, true);
    state_->parent = p;
    // The node becomes the last child of its new parent; the old `last_child` is read here before
    // it is overwritten.
    state_->prev_sibling = p->last_child;
    if (p->last_child != nullptr)
        p->last_child->next_sibling = state_;
    else
        p->first_child = state_;
    p->last_child = state_;
    m.recompute_summaries(p);
    // Set before touch_subtree, so that the mark passes on to the descendants.
    state_->moved = true;
    // A changed container means new numbers for the lists in the subtree, and rebind_subtree
    // renews the region entries along the way. With the same container, only a moved region node
    // is indexed again.
    if (from != to)
        rebind_subtree(m, state_, from, to);
    else if (state_->kind == JPX_METANODE_KIND_ROI) {
        m.unindex(state_);
        m.index_region(state_);
    }
    touch_subtree(m, state_);
    // The old parent may be a number list that has just lost its last child. The new parent cannot
    // be pruned along with it, because it now has a child.
    prune_empty_numlists(m, old_parent);
    return true;
}

void jpx_metanode::make_delayed_box(std::uint32_t box_type, int i_param, void* addr_param) const
{
    check_change(state_);
    jpx_meta_manager_state& m = *state_->manager;
    // Asked before the contents are released: if this node is a number list, its container goes
    // away with them, and after_change needs the earlier one for comparison.
    jpx_container_state* old = container_of(state_);
    release_contents(m, state_);
    state_->kind = JPX_METANODE_KIND_BOX;
    state_->box_type = box_type;
    // release_contents has just cleared this flag, so it can only be set afterwards.
    state_->delayed = true;
    state_->delayed_i_param = i_param;
    state_->delayed_addr_param = addr_param;
    after_change(m, state_, old);
}

void jpx_metanode::make_label(const char* text) const
{
    check_change(state_);
    jpx_meta_manager_state& m = *state_->manager;
    // The same order as in make_delayed_box: remember the container, release the old contents, set
    // the new ones, then let after_change update children and links.
    jpx_container_state* old = container_of(state_);
    release_contents(m, state_);
    state_->kind = JPX_METANODE_KIND_LABEL;
    state_->box_type = kLbl;
    state_->label = text == nullptr ? "" : text;
    after_change(m, state_, old);
}

void jpx_metanode::make_link(jpx_metanode target, int link_type) const
{
    check_change(state_);
    jpx_metanode_state* t = target.state_;
    // Only null and deleted targets are dealt with here, so that the pointer can be used below.
    // The remaining target test waits until the self-link test has had its turn with its own
    // message.
    if (t == nullptr || t->deleted)
        refuse_link_target(t, link_type, true);
    // True when at least one link to this node is of a type other than alternate child; no such
    // link may point at another link.
    bool other_linkers = false;
    for (jpx_metanode_state* l = state_->first_linker; l != nullptr; l = l->link->next_link)
        if (l->link->link_type != JPX_ALTERNATE_CHILD_LINK)
            other_linkers = true;
    // A node that others link to may become a grouping link only, and then only if all those links
    // are alternate child links.
    if (state_->first_linker != nullptr && (link_type != JPX_GROUPING_LINK || other_linkers))
        ord_jp2_error("Attempting to convert a `jpx_metanode' entry in the metadata hierarchy into a link, whereas "
                      "there are other nodes which are links and point to this node.  This is legal only if the "
                      "converted node is to have the \"Grouping\" link-type and each of the existing linking nodes "
                      "has \"Alternate-child\" link-type -- otherwise the representation within the JPX file format "
                      "would require a cross-reference box to point to another cross-reference box.");
    if (t == state_)
        ord_jp2_error("Attempting to convert a `jpx_metanode' entry in the metadata hierarchy into a link which "
                      "points to itself.  This cannot be achieved legally, since a link node can be referenced by "
                      "another link node only if the referenced node has the \"Grouping\" link-type and the "
                      "referring node has the \"Alternate-child\" link-type.");
    refuse_link_target(t, link_type, true);
    // Children are allowed beneath a grouping link alone, the same rule that check_add applies
    // when children are added later.
    if (link_type != JPX_GROUPING_LINK && state_->first_child != nullptr)
        ord_jp2_error("Attempting to convert a `jpx_metanode' entry in the metadata hierarchy into a non-grouping "
                      "link, where the node being converted already has descendants.  Link nodes which have "
                      "descendants are automatically interpreted as grouping links.");
    if (empty_numlist(t))
        ord_jp2_error("Trying to convert a `jpx_metanode' entry in the metadata hierarchy into a link to an empty "
                      "number list -- these will not be assigned a representation in a generated JPX file.");
    refuse_written_target(t, true);
    jpx_meta_manager_state& m = *state_->manager;
    jpx_container_state* old = container_of(state_);
    // From here on the old contents are gone, so every refusal has to come earlier. The self-link
    // test also ensures that the target's own contents are not the ones released.
    release_contents(m, state_);
    state_->kind = JPX_METANODE_KIND_LINK;
    state_->box_type = kCref;
    state_->link = std::make_unique<ord_link>();
    state_->link->link_type = link_type;
    state_->link->ref_type = t->box_type;
    // Enters the node in the target's chain of linkers, from which release_contents takes it if
    // the kind changes again.
    m.attach_link(state_, t);
    prepare_written_link(m, state_, t);
    after_change(m, state_, old);
}

void jpx_metanode::remove_node()
{
    if (state_ == nullptr)
        return;
    jpx_meta_manager_state& m = *state_->manager;
    // Read before the deletion, as the lists above may have become empty and are pruned
    // afterwards.
    jpx_metanode_state* parent = state_->parent;
    if (state_ != m.root) {
        m.delete_node(state_);
        prune_empty_numlists(m, parent);
    }
    // This handle becomes empty even when it stood for the root, which is itself not deleted.
    // Other handles to the node are not changed.
    state_ = nullptr;
}

void jpx_metanode::preserve_for_links() const
{
    // Output positions are kept only by a manager that writes a file.
    if (state_ == nullptr || state_->manager->target == nullptr)
        return;
    if (state_->deleted || state_->written)
        ord_jp2_error("Call to `jpx_metanode::preserve_links' is too late -- the node has already been deleted or "
                      "written to the file!");
    // Two things are needed: the flag lets refuse_written_target accept links made after the
    // write, and the record tells the write sequence how far it must reach.
    state_->preserve = true;
    note_preserved_subtree(*state_->manager, state_);
}

void jpx_metanode::mark_touched() const
{
    // Descendants are touched along with the node, and those beneath a changed or moved node are
    // marked as moved too.
    if (state_ != nullptr && !state_->deleted)
        touch_subtree(*state_->manager, state_);
}

jpx_metanode jpx_meta_manager::insert_node(int num_codestreams, const int* codestream_indices, int num_layers,
                                           const int* layer_indices, bool applies_to_rendered_result, int num_regions,
                                           const jpx_roi* regions, jpx_metanode root, int container_id) const
{
    if (state_ == nullptr)
        return {};
    jpx_meta_manager_state& m = *state_;
    if (num_regions > 0 && num_codestreams <= 0)
        ord_jp2_error("You may not use `jpx_meta_manager::insert_node' to insert a region-specific metadata node "
                      "which is not also associated with at least one codestream.  The reason is that ROI "
                      "description boxes have meaning only when associated with codestreams, as described in the "
                      "JPX standard.");
    // An empty handle stands for the root of the hierarchy.
    jpx_metanode_state* r = root.exists() ? root.state_ : m.root;
    jpx_container_state* c = nullptr;
    // At the root the container is chosen by id, and a negative id means none. Further down it
    // follows from the surrounding list, and an id may only confirm it.
    if (r == m.root) {
        if (container_id >= 0 && (c = find_container(m, container_id)) == nullptr)
            ord_jp2_error("`container_id' passed to `jpx_meta_manager::insert_node' does not correspond to an "
                          "existing JPX container.");
    } else {
        c = container_of(r);
        if (container_id >= 0 && (c == nullptr || c->id != container_id))
            ord_jp2_error("The `jpx_meta_manager::insert_node' function may be passed a non-negative `container_id' "
                          "argument only if the node is to be inserted as an immediate descendant of the root of the "
                          "metadata hierarchy, or if the node is to be inserted beneath an existing `root' node that "
                          "is already embedded within the same JPX container.");
    }
    // With nothing to select, no list is needed and the starting node is the answer. No regions
    // get lost here, because regions without a codestream were refused above. A container id alone
    // does go on, to a list without numbers.
    if (num_codestreams <= 0 && num_layers <= 0 && !applies_to_rendered_result && container_id < 0)
        return jpx_metanode(r);
    ord_numlist wanted = build_list(m, num_codestreams, codestream_indices, num_layers, layer_indices,
                                    applies_to_rendered_result);
    if (c != nullptr && !list_fits(*c, wanted))
        ord_jp2_error("Attempting to use `jpx_meta_manager::insert_node' to create a number list that is embedded "
                      "within an incompatible JPX container, either explicitly (via `container_id' >= 0) or "
                      "implicitly (via a non-empty `root' metanode that is itself embedded within a JPX container).  "
                      "Compatibility means that the supplied compositing layer and codestream indices must must "
                      "correspond to compositing layers or codestreams that are defined either at the top level of "
                      "the file or by the JPX container.");
    // Existing lists hold first-repetition numbers, so the wanted one is brought to that form
    // before the comparison; the range check had to see the absolute numbers first. With first 2
    // and base 3, asking for index 5 finds an existing list {2}.
    bind_list(wanted, c);
    jpx_metanode_state* list = nullptr;
    // Takes the first equal list among the direct children. Header nodes and lists already written
    // are passed over, and a new list is made instead.
    for (jpx_metanode_state* x = r->first_child; x != nullptr && list == nullptr; x = x->next_sibling)
        if (x->kind == JPX_METANODE_KIND_NUMLIST && !x->header_node && !x->written && x->numlist->same_as(wanted))
            list = x;
    jpx_metanode node(list);
    // Gets the caller's absolute indices, as add_numlist does its own checking and binding. Below
    // the root the id is replaced by -1, because add_numlist accepts an id only at the root and
    // otherwise inherits the container.
    if (list == nullptr)
        node = jpx_metanode(r).add_numlist(num_codestreams, codestream_indices, num_layers, layer_indices,
                                           applies_to_rendered_result, r == m.root ? container_id : -1);
    if (num_regions > 0)
        return node.add_region_node(num_regions, regions);
    return node;
}

namespace {

// One node copied beneath `parent`; null when there is nothing to copy.
jpx_metanode_state* copy_one(jpx_metanode_state* parent, jpx_metanode_state* s, bool translate)
{
    jpx_meta_manager_state& m = *parent->manager;
    jpx_metanode p(parent);
    jpx_metanode made;
    switch (s->kind) {
    case JPX_METANODE_KIND_BOX: {
        jpx_metanode_state* n = new_local(parent);
        n->kind = JPX_METANODE_KIND_BOX;
        n->box_type = s->box_type;
        // The copy refers to the same source box as the original; the contents themselves are not
        // read or duplicated.
        n->source_locator = s->source_locator;
        n->box_src = s->box_src;
        n->has_uuid = s->has_uuid;
        std::memcpy(n->uuid, s->uuid, sizeof(n->uuid));
        n->delayed = s->delayed;
        n->delayed_i_param = s->delayed_i_param;
        n->delayed_addr_param = s->delayed_addr_param;
        n->changed = true;
        m.recompute_summaries(parent);
        m.touch(n);
        made = jpx_metanode(n);
        break;
    }
    case JPX_METANODE_KIND_NUMLIST: {
        const ord_numlist& l = *s->numlist;
        // The id is passed on only for a list directly beneath the root, the one place where
        // add_numlist accepts it. The container is then looked up by that id in the receiving
        // manager.
        const int container = (parent == m.root && l.container != nullptr) ? l.container->id : -1;
        made = p.add_numlist(static_cast<int>(l.codestreams.size()), l.codestreams.data(),
                             static_cast<int>(l.layers.size()), l.layers.data(), l.rendered_result, container);
        break;
    }
    case JPX_METANODE_KIND_ROI:
        made = p.add_region_node(static_cast<int>(s->rois->regions.size()), s->rois->regions.data());
        break;
    case JPX_METANODE_KIND_LABEL:
        made = p.add_label_node(s->label.c_str());
        break;
    case JPX_METANODE_KIND_LINK: {
        jpx_metanode_state* t = s->link->target;
        // A link without a living target is not copied, and add_copy_of then leaves out whatever
        // lies beneath it.
        if (t == nullptr || t->deleted)
            return nullptr;
        check_add(parent);
        jpx_metanode_state* n = new_local(parent);
        n->kind = JPX_METANODE_KIND_LINK;
        n->box_type = kCref;
        n->changed = true;
        n->link = std::make_unique<ord_link>();
        n->link->link_type = s->link->link_type;
        n->link->ref_type = s->link->ref_type;
        // Without translation the copy points at the original's own target. With it, the copy
        // points at the target's copy if there is one; otherwise it stays pending, filed under the
        // original target, until add_copy_of copies that node or adopt_waiting_links takes it up.
        if (!translate) {
            m.attach_link(n, t);
            prepare_written_link(m, n, t);
        } else if (auto it = m.copies.find(t); it != m.copies.end() && !it->second->deleted) {
            m.attach_link(n, it->second);
            prepare_written_link(m, n, it->second);
        } else {
            n->link->pending = true;
            m.links_awaiting_copy.emplace(t, n);
        }
        m.recompute_summaries(parent);
        m.touch(n);
        return n;
    }
    default:
        return nullptr;
    }
    // Relies on the new node being the last entry of m.nodes, so no other node may be created
    // between the add call and this line.
    return made.exists() ? m.nodes.back().get() : nullptr;
}

} // namespace

jpx_metanode jpx_metanode::add_copy_of(jpx_metanode source, bool recursive, bool link_to_internal_copies) const
{
    check_add(state_);
    jpx_metanode_state* s = source.state_;
    if (s == nullptr || s->deleted)
        return {};
    jpx_meta_manager_state& m = *state_->manager;
    // A link cannot lead into another manager's tree, so copies between managers are translated
    // whatever the caller asked for.
    const bool translate = link_to_internal_copies || s->manager != &m;
    // Children not yet read would be missing from the copy. A copy of a single node needs none of
    // them.
    if (recursive)
        s->manager->read_all();
    jpx_metanode_state* first = nullptr;
    // Iterative: application trees may be as deep as they like.
    std::vector<std::pair<jpx_metanode_state*, jpx_metanode_state*>> work{{s, state_}};
    while (!work.empty()) {
        auto [from, under] = work.back();
        work.pop_back();
        if (recursive && from->box_type == kGrp && from->kind == JPX_METANODE_KIND_UNREAD) {
            // A grouping box only arranges its children in the file; they
            // are copied in its place.
            std::vector<jpx_metanode_state*> kids;
            for (jpx_metanode_state* c = from->first_child; c != nullptr; c = c->next_sibling)
                kids.push_back(c);
            // Pushed in reverse because the stack hands out the last entry first: children A, B, C
            // are pushed as C, B, A and copied as A, B, C.
            for (auto it = kids.rbegin(); it != kids.rend(); ++it)
                work.emplace_back(*it, under);
            continue;
        }
        jpx_metanode_state* copy = copy_one(under, from, translate);
        if (from == s)
            first = copy;
        // Without a copy there is no parent for the children, so the whole subtree below is left
        // out.
        if (copy == nullptr)
            continue;
        if (translate) {
            // Kept in the manager beyond this call, so links copied later can still find the copy
            // of their target.
            m.copies[from] = copy;
            // Serves links copied before their target. If link L pointing at T was copied first,
            // its copy waits under T and is attached here to the copy of T. Copies deleted in the
            // meantime are dropped together with the range.
            auto range = m.links_awaiting_copy.equal_range(from);
            for (auto it = range.first; it != range.second; ++it)
                if (!it->second->deleted) {
                    it->second->link->pending = false;
                    m.attach_link(it->second, copy);
                    prepare_written_link(m, it->second, copy);
                }
            m.links_awaiting_copy.erase(range.first, range.second);
        }
        if (!recursive)
            continue;
        std::vector<jpx_metanode_state*> kids;
        for (jpx_metanode_state* c = from->first_child; c != nullptr; c = c->next_sibling)
            kids.push_back(c);
        // Children go under the copy just made, again in reverse so that they keep their order.
        for (auto it = kids.rbegin(); it != kids.rend(); ++it)
            work.emplace_back(*it, copy);
    }
    return jpx_metanode(first);
}

void jpx_meta_manager::copy_from(jpx_meta_manager other) const
{
    if (state_ == nullptr || other.state_ == nullptr)
        return;
    other.state_->read_all();
    jpx_metanode root(state_->root);
    // The other root is not copied, only its children, which are added behind those already here.
    // Links from one top-level subtree into a later one are still resolved, as the record of
    // copies and the waiting links outlast each call.
    for (jpx_metanode_state* c = other.state_->root->first_child; c != nullptr; c = c->next_sibling)
        root.add_copy_of(jpx_metanode(c), true, false);
}

jpx_metanode jpx_meta_manager::adopt_waiting_links(jpx_metanode node, bool recursive, bool same_manager) const
{
    if (state_ == nullptr || !node.exists())
        return {};
    jpx_meta_manager_state& m = *state_;
    jpx_metanode_state* last = nullptr;
    std::vector<jpx_metanode_state*> work{node.state_};
    while (!work.empty()) {
        jpx_metanode_state* x = work.back();
        work.pop_back();
        // The map is keyed by the node a link's original pointed at, so this finds the copied
        // links that still wait for `x`.
        auto range = m.links_awaiting_copy.equal_range(x);
        for (auto it = range.first; it != range.second; ++it) {
            jpx_metanode_state* l = it->second;
            if (l->deleted)
                continue;
            last = l;
            // The link is attached only if the caller asks for it and `x` belongs to this manager.
            // Otherwise it stays pending and is merely reported through the return value.
            if (same_manager && x->manager == &m && !x->deleted) {
                l->link->pending = false;
                m.attach_link(l, x);
            }
        }
        // The entries go in both cases, so a second call for the same node finds nothing.
        m.links_awaiting_copy.erase(range.first, range.second);
        if (recursive)
            for (jpx_metanode_state* c = x->first_child; c != nullptr; c = c->next_sibling)
                work.push_back(c);
    }
    // The link met last in the walk, which takes later children before earlier ones; an empty
    // handle when none was waiting.
    return jpx_metanode(last);
}

// Reading the metadata boxes of a JPX source into the metadata tree.

#include <algorithm>
#include <cmath>

#include "orr/jp2/jp2_family_src.h"
#include "orr/jp2/jp2_input_box.h"
#include "orr/jp2/jpx_meta/jpx_metanode.h"
#include "orr/jp2/jpx_meta/ord_jpx_meta.h"
#include "orr/jp2/jpx_write/ord_jpx_meta_write.h"
#include "orr/jp2/jpx/ord_jpx_state.h"
#include "orr/jp2/jpx_meta/ord_roid_box.h"
#include "orr/jp2/ord_jp2_report.h"

namespace {

constexpr std::uint32_t kAsoc = jp2_box_type("asoc");
constexpr std::uint32_t kGrp = jp2_box_type("grp ");
constexpr std::uint32_t kFree = jp2_box_type("free");
constexpr std::uint32_t kNlst = jp2_box_type("nlst");
constexpr std::uint32_t kRoid = jp2_box_type("roid");
constexpr std::uint32_t kLbl = jp2_box_type("lbl ");
constexpr std::uint32_t kCref = jp2_box_type("cref");
constexpr std::uint32_t kFlst = jp2_box_type("flst");
constexpr std::uint32_t kUuid = jp2_box_type("uuid");
constexpr std::uint32_t kJpch = jp2_box_type("jpch");
constexpr std::uint32_t kJplh = jp2_box_type("jplh");

constexpr std::int64_t kMaxLabelBytes = 8191;
// Caps how much of an roid body read_content pulls into memory, whatever length the box claims.
constexpr int kMaxRoidBytes = 1 + ORD_ROID_MAX_ENTRIES * 19;

const char* const kBadNlst = "Malformed Number List (`nlst') box found in JPX data source.  Box body does not contain "
                             "a whole number of 32-bit integers.";
const char* const kBadCref = "Malformed Cross Reference (`cref') box found in JPX data source.";
// Far more metadata boxes than any writer puts in a file.
constexpr std::size_t kMaxNodes = 65536;
const char* const kTooMany = "More than 65536 metadata boxes were found in a JPX data source; the later ones are "
                             "ignored.";
const char* const kNotKept = "Metadata boxes of a JPX data source were passed over: they do not fit in what may be "
                             "kept of the file's metadata.";
// What one node keeps besides its contents: the record, its place in the
// node list and its entries in the position indexes.
constexpr std::int64_t kNodeBytes = sizeof(jpx_metanode_state) + 3 * 64 + 16;
const char* const kTooDeep = "Metadata boxes nested more than 64 levels deep were found in a JPX data source; the "
                             "deeper ones are ignored.";

// File position of the first body byte: the header start plus the header length, so a box at 100
// with an 8-byte header gives 108. A box without a file position gives -1, which enter_locator
// ignores.
std::int64_t contents_pos(jp2_input_box& box)
{
    const std::int64_t pos = box.get_locator().get_file_pos();
    return pos < 0 ? -1 : pos + box.get_box_header_length();
}

// Reads up to `limit` bytes of the rest of the box.
std::vector<std::uint8_t> read_rest(jp2_input_box& box, std::int64_t limit)
{
    std::vector<std::uint8_t> out;
    std::uint8_t buf[512];
    while (static_cast<std::int64_t>(out.size()) < limit) {
        // The last chunk is cut to what is left of the limit: a limit of 600 asks for 512 bytes
        // and then 88. A failed or exhausted read ends the loop early, so the result may be
        // shorter than the limit.
        const int want = static_cast<int>(std::min<std::int64_t>(sizeof(buf), limit - std::int64_t(out.size())));
        const int n = box.read(buf, want);
        if (n <= 0)
            break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

// Sorted lists without repeats are what the binary searches in the top counts need, and they make
// two lists with the same members compare equal as index keys.
void sort_unique(std::vector<int>& v)
{
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

} // namespace

// Counts the entries below the container's top_codestreams bound. With a bound of 3, {0, 2, 5}
// gives 2. The search relies on the list being sorted; without a container every entry counts.
int ord_numlist::top_codestream_count() const
{
    if (container == nullptr)
        return static_cast<int>(codestreams.size());
    return static_cast<int>(std::lower_bound(codestreams.begin(), codestreams.end(), container->top_codestreams) -
                            codestreams.begin());
}

int ord_numlist::top_layer_count() const
{
    if (container == nullptr)
        return static_cast<int>(layers.size());
    return static_cast<int>(std::lower_bound(layers.begin(), layers.end(), container->top_layers) - layers.begin());
}

// Takes the regions by value and moves them into the list last, after the loop has derived the
// bounding box and width from them.
void ord_fill_roi_list(ord_roi_list& list, std::vector<jpx_roi> regions)
{
    // Starting above zero makes the rounded-up maximum at least 1, even for an empty list; a
    // widest region of 2.3 gives 3.
    double widest = 0.1;
    list.bounding_box = orr_dims();
    for (const jpx_roi& r : regions) {
        list.bounding_box.unite(r.region);
        double width = 0.0, length = 0.0;
        r.width_and_length(width, length);
        widest = std::max(widest, width);
    }
    // The clamp comes before the cast because converting a double beyond the int range is
    // undefined.
    list.max_width = static_cast<int>(std::min(std::ceil(widest), 2147483647.0));
    list.regions = std::move(regions);
}

// The search starts at the node itself, so callers that want only the lists above a node pass its
// parent. Returns null when there is none.
jpx_metanode_state* ord_nearest_numlist(jpx_metanode_state* node)
{
    for (; node != nullptr; node = node->parent)
        if (node->kind == JPX_METANODE_KIND_NUMLIST)
            return node;
    return nullptr;
}

jpx_meta_manager_state::jpx_meta_manager_state(jpx_source_state* owner) : source(owner)
{
    filter = {kLbl, jp2_box_type("xml "), jp2_box_type("jp2i"), kNlst, kRoid, kUuid, kCref};
    filter_capacity = filter.size();
    root = new_node(nullptr);
    root->from_source = true;
    root->association = true;
}

jpx_meta_manager_state::~jpx_meta_manager_state() = default;

// Charges bytes against what the source may keep of its metadata. False means the caller has to
// give up the node or box it was about to store. A box with no source is not charged, and the
// warning is given once per manager.
bool jpx_meta_manager_state::keep(jp2_input_box& box, std::int64_t bytes)
{
    jp2_family_src* src = box.get_src();
    if (src == nullptr || src->keep_metadata(bytes))
        return true;
    if (!kept_warned)
        ord_jp2_warning(kNotKept);
    kept_warned = true;
    return false;
}

// Grouping boxes pass whatever the filter holds, since admitted boxes may sit inside them. An
// empty filter admits every type.
bool jpx_meta_manager_state::admits(std::uint32_t type) const
{
    if (type == kAsoc || type == kGrp || filter.empty())
        return true;
    return std::find(filter.begin(), filter.end(), type) != filter.end();
}

// The manager owns each node through `nodes`, so raw pointers between nodes stay valid while that
// vector grows. Removing a node from the tree only flags it and leaves it here, so it still counts
// towards kMaxNodes. New nodes go last among their siblings, which keeps file order.
jpx_metanode_state* jpx_meta_manager_state::new_node(jpx_metanode_state* parent)
{
    nodes.push_back(std::make_unique<jpx_metanode_state>());
    jpx_metanode_state* n = nodes.back().get();
    n->manager = this;
    n->parent = parent;
    if (parent != nullptr) {
        n->prev_sibling = parent->last_child;
        if (parent->last_child != nullptr)
            parent->last_child->next_sibling = n;
        else
            parent->first_child = n;
        parent->last_child = n;
    }
    return n;
}

void jpx_meta_manager_state::read_all()
{
    while (source != nullptr && source->parse_top_level_boxes()) {
    }
}

// Puts the node at the tail of the touched list, moving it there if it was already in, so the list
// runs from least to most recently touched. Deleted nodes and nodes whose box type is still 0 are
// left out.
void jpx_meta_manager_state::touch(jpx_metanode_state* n)
{
    if (n == nullptr || n->deleted || n->box_type == 0)
        return;
    untouch(n);
    n->prev_touched = touched_tail;
    n->next_touched = nullptr;
    if (touched_tail != nullptr)
        touched_tail->next_touched = n;
    else
        touched_head = n;
    touched_tail = n;
    n->in_touched = true;
}

void jpx_meta_manager_state::untouch(jpx_metanode_state* n)
{
    if (!n->in_touched)
        return;
    if (n->prev_touched != nullptr)
        n->prev_touched->next_touched = n->next_touched;
    else
        touched_head = n->next_touched;
    if (n->next_touched != nullptr)
        n->next_touched->prev_touched = n->prev_touched;
    else
        touched_tail = n->prev_touched;
    n->prev_touched = n->next_touched = nullptr;
    n->in_touched = false;
}

// Records which node owns the contents at this position, then resolves the links read earlier that
// point here. This is how a cross reference to a box later in the file gets its target.
void jpx_meta_manager_state::enter_locator(jpx_metanode_state* n, std::int64_t pos)
{
    if (pos < 0)
        return;
    locator.emplace(pos, n);
    auto range = waiting_links.equal_range(pos);
    std::vector<jpx_metanode_state*> links;
    for (auto it = range.first; it != range.second; ++it)
        links.push_back(it->second);
    waiting_links.erase(range.first, range.second);
    for (jpx_metanode_state* l : links)
        attach_link(l, n);
}

// Appends the link to the target's chain of linkers, which runs through each link's next_link.
// Walking by pointer-to-pointer lets an empty chain, where first_linker itself is set, go through
// the same code.
void jpx_meta_manager_state::attach_link(jpx_metanode_state* l, jpx_metanode_state* target)
{
    l->link->pending = false;
    l->link->target = target;
    l->link->next_link = nullptr;
    jpx_metanode_state** tail = &target->first_linker;
    while (*tail != nullptr)
        tail = &(*tail)->link->next_link;
    *tail = l;
}

// Does nothing for a node without a parent. With mark_parent set, a parent that is still alive
// also records the removal and has its summary flags rebuilt.
void jpx_meta_manager_state::unlink_from_parent(jpx_metanode_state* n, bool mark_parent)
{
    jpx_metanode_state* p = n->parent;
    if (p == nullptr)
        return;
    if (n->prev_sibling != nullptr)
        n->prev_sibling->next_sibling = n->next_sibling;
    else
        p->first_child = n->next_sibling;
    if (n->next_sibling != nullptr)
        n->next_sibling->prev_sibling = n->prev_sibling;
    else
        p->last_child = n->prev_sibling;
    n->parent = n->prev_sibling = n->next_sibling = nullptr;
    if (!mark_parent || p->deleted)
        return;
    p->child_removed = true;
    recompute_summaries(p);
}

// The flags do not count children, so after a removal they can only be corrected by scanning the
// children that remain.
void jpx_meta_manager_state::recompute_summaries(jpx_metanode_state* p)
{
    p->has_content_children = p->has_roi_children = false;
    for (jpx_metanode_state* c = p->first_child; c != nullptr; c = c->next_sibling) {
        if (c->box_type == kRoid)
            p->has_roi_children = true;
        else if (c->box_type != 0 && c->box_type != kFree && c->box_type != kGrp)
            p->has_content_children = true;
    }
}

// Drops a node that turned out to hold nothing, without marking the parent as having lost a child.
// The node must already be childless, as nothing below it is handled here.
void jpx_meta_manager_state::discard(jpx_metanode_state* n)
{
    unlink_from_parent(n, false);
    n->deleted = true;
    untouch(n);
    by_header.erase(n->pos);
}

// Deletes the node, everything below it and every link that points at any of these. If A has a
// child B and a link C elsewhere targets B, deleting A removes all three. Nodes are flagged and
// emptied, not freed.
void jpx_meta_manager_state::delete_node(jpx_metanode_state* node)
{
    // A worklist instead of recursion: chains of links and deep subtrees
    // come from the file.
    std::vector<jpx_metanode_state*> work{node};
    bool first = true;
    while (!work.empty()) {
        jpx_metanode_state* x = work.back();
        work.pop_back();
        // A node can be queued twice, for instance a link that is both a child of x and a linker
        // to x.
        if (x->deleted)
            continue;
        x->deleted = true;
        unlink_from_parent(x, first);
        first = false;
        untouch(x);
        // Has to run before numlist is reset below, since the index key is rebuilt from the list's
        // contents.
        unindex(x);
        if (x->link) {
            ord_link& l = *x->link;
            if (l.target != nullptr) {
                jpx_metanode_state** p = &l.target->first_linker;
                while (*p != nullptr && *p != x)
                    p = &(*p)->link->next_link;
                if (*p == x)
                    *p = l.next_link;
            } else if (l.pending) {
                // Several links may wait for the same position, so only the entry for this node is
                // erased. Left behind, it would make enter_locator attach a node whose link record
                // is gone.
                auto range = waiting_links.equal_range(l.target_pos);
                for (auto it = range.first; it != range.second; ++it)
                    if (it->second == x) {
                        waiting_links.erase(it);
                        break;
                    }
            }
        }
        for (jpx_metanode_state* l = x->first_linker; l != nullptr;) {
            // The successor is saved before next_link is cleared. Clearing the target as well
            // means the link, when its turn comes, does not search a chain that is being taken
            // apart.
            jpx_metanode_state* next = l->link->next_link;
            l->link->target = nullptr;
            l->link->next_link = nullptr;
            work.push_back(l);
            l = next;
        }
        x->first_linker = nullptr;
        while (x->first_child != nullptr) {
            jpx_metanode_state* c = x->first_child;
            unlink_from_parent(c, false);
            work.push_back(c);
        }
        x->numlist.reset();
        x->rois.reset();
        x->label.clear();
        x->link.reset();
    }
}

// Takes the node out of the number list index and the global regions. Identical lists share one
// index entry, held by a representative that points to itself and names the others as duplicates.
// A list that was not indexed has a null representative and is skipped.
void jpx_meta_manager_state::unindex(jpx_metanode_state* x)
{
    if (x->numlist && x->numlist->representative != nullptr) {
        ord_numlist& l = *x->numlist;
        jpx_metanode_state* rep = l.representative;
        l.representative = nullptr;
        if (rep != x) {
            std::vector<jpx_metanode_state*>& d = rep->numlist->duplicates;
            d.erase(std::remove(d.begin(), d.end(), x), d.end());
        } else {
            const numlist_key key(l.container, l.rendered_result, l.codestreams, l.layers);
            numlist_reps.erase(key);
            numlist_index.erase(std::remove(numlist_index.begin(), numlist_index.end(), x), numlist_index.end());
            // The next identical list takes over the entry.
            if (!l.duplicates.empty()) {
                // With identical lists A, B and C under A, removing A makes B the representative
                // with C as its one duplicate. The loop covers B too, so that it points to itself.
                jpx_metanode_state* heir = l.duplicates.front();
                heir->numlist->duplicates.assign(l.duplicates.begin() + 1, l.duplicates.end());
                for (jpx_metanode_state* d : l.duplicates)
                    d->numlist->representative = heir;
                numlist_reps.emplace(key, heir);
                numlist_index.push_back(heir);
            }
            l.duplicates.clear();
        }
    }
    global_regions.erase(std::remove(global_regions.begin(), global_regions.end(), x), global_regions.end());
}

// Global regions are those with no number list above them. The search of the existing entries
// keeps a node from being listed twice.
void jpx_meta_manager_state::index_region(jpx_metanode_state* n)
{
    if (n->kind == JPX_METANODE_KIND_ROI && ord_nearest_numlist(n->parent) == nullptr &&
        std::find(global_regions.begin(), global_regions.end(), n) == global_regions.end())
        global_regions.push_back(n);
}

// Adds one codestream or layer index. A relative index at or above the container's top count
// refers to the container's own entries: with a top count of 4, first_codestream 10 and
// num_codestreams 3, index 5 becomes 11, while 7 is out of range. Indices below the top count stay
// as they are.
void jpx_meta_manager_state::add_to_numlist(ord_numlist& list, bool codestream, std::int64_t n, bool relative)
{
    if (relative && list.container != nullptr) {
        const jpx_container_state& c = *list.container;
        const int top = codestream ? c.top_codestreams : c.top_layers;
        if (n >= top) {
            const std::int64_t rel = n - top;
            if (rel >= (codestream ? c.num_codestreams : c.num_layers))
                ord_relative_index_error(codestream ? "codestream" : "compositing layer", rel);
            n = rel + (codestream ? c.first_codestream : c.first_layer);
        }
    }
    // Checked after the translation, so the bound applies to the absolute index. It matches the 24
    // bits that a number list entry has for an index.
    if (n < 0 || n >= (std::int64_t(1) << 24))
        ord_jp2_error("Number lists cannot record compositing layer or codestream indices greater than or equal to "
                      "2^24.");
    (codestream ? list.codestreams : list.layers).push_back(static_cast<int>(n));
}

// emplace leaves an existing entry alone, so the first of several identical lists stays the
// representative and later ones join its duplicates. Both vectors must be sorted and free of
// repeats by now, as they form part of the key.
void jpx_meta_manager_state::index_numlist(jpx_metanode_state* n)
{
    ord_numlist& l = *n->numlist;
    auto [it, added] = numlist_reps.emplace(numlist_key(l.container, l.rendered_result, l.codestreams, l.layers), n);
    l.representative = it->second;
    if (added)
        numlist_index.push_back(n);
    else
        it->second->numlist->duplicates.push_back(n);
}

// Run once a node's content is known: updates the parent's summary flags, touches the parent
// before the node and then the links to it, and enters the node in the index for its kind.
void jpx_meta_manager_state::content_done(jpx_metanode_state* n)
{
    if (jpx_metanode_state* p = n->parent) {
        if (n->box_type == kRoid)
            p->has_roi_children = true;
        if (n->box_type != kFree)
            p->has_content_children = true;
        touch(p);
    }
    touch(n);
    for (jpx_metanode_state* l = n->first_linker; l != nullptr; l = l->link->next_link)
        touch(l);
    if (n->kind == JPX_METANODE_KIND_NUMLIST)
        index_numlist(n);
    else
        index_region(n);
}

// Fills the node from a box that is either the node's own or the first one inside its association.
// On false the node has already been deleted, along with any links to it, and the caller must not
// go on with it.
bool jpx_meta_manager_state::read_content(jpx_metanode_state* n, jp2_input_box& box)
{
    const std::uint32_t type = box.get_box_type();
    const std::int64_t left = box.bytes_left();
    n->box_type = type;
    // An empty number list is not parsed as one; it falls through to the last branch and is kept
    // as a plain box.
    if (type == kNlst && left != 0) {
        // The list, its sorted copy in the index and the index entry.
        if (left > 0 && !keep(box, 3 * left + 128)) {
            delete_node(n);
            return false;
        }
        n->kind = JPX_METANODE_KIND_NUMLIST;
        n->numlist = std::make_unique<ord_numlist>();
        ord_numlist& list = *n->numlist;
        // The container passes down from the nearest list above, which leads back to the header
        // node that set it. Relative indices in this list are translated against it.
        jpx_metanode_state* above = ord_nearest_numlist(n->parent);
        list.container = above != nullptr ? above->numlist->container : nullptr;
        std::uint8_t word[4];
        int got;
        // The top byte of each big-endian word selects its meaning: 0x01000005 adds codestream 5,
        // 0x02000003 adds layer 3, and a word of zero stands for the rendered result. Words with
        // other top bytes are skipped.
        while ((got = box.read(word, 4)) == 4) {
            const std::uint32_t v = (std::uint32_t(word[0]) << 24) | (std::uint32_t(word[1]) << 16) |
                                    (std::uint32_t(word[2]) << 8) | word[3];
            if (v == 0)
                list.rendered_result = true;
            else if ((v >> 24) == 1)
                add_to_numlist(list, true, v & 0xFFFFFF, true);
            else if ((v >> 24) == 2)
                add_to_numlist(list, false, v & 0xFFFFFF, true);
        }
        // One to three bytes left over mean the body is not a whole number of words, and the
        // entire list is dropped.
        if (got > 0) {
            ord_jp2_warning(kBadNlst);
            delete_node(n);
            return false;
        }
        sort_unique(list.codestreams);
        sort_unique(list.layers);
    } else if (type == kRoid && (left < 0 || left >= 2)) {
        const std::vector<std::uint8_t> body = read_rest(box, kMaxRoidBytes);
        std::vector<jpx_roi> regions;
        // The charge depends on the number of regions, so it can only be made once the body is
        // parsed.
        if (!ord_read_roid_body(body.data(), body.size(), regions) ||
            !keep(box, std::int64_t(regions.size() * sizeof(jpx_roi)) + 64)) {
            delete_node(n);
            return false;
        }
        n->kind = JPX_METANODE_KIND_ROI;
        n->rois = std::make_unique<ord_roi_list>();
        ord_fill_roi_list(*n->rois, std::move(regions));
    } else if (type == kLbl && left >= 0 && left <= kMaxLabelBytes) {
        if (!keep(box, left)) {
            delete_node(n);
            return false;
        }
        const std::vector<std::uint8_t> body = read_rest(box, left);
        n->kind = JPX_METANODE_KIND_LABEL;
        n->label.assign(body.begin(), body.end());
    } else if (type == kCref) {
        if (!keep(box, sizeof(ord_link) + 64)) {
            delete_node(n);
            return false;
        }
        n->kind = JPX_METANODE_KIND_LINK;
        n->link = std::make_unique<ord_link>();
        ord_link& l = *n->link;
        jp2_input_box sub;
        // The body has to be a reference type followed by a fragment list box; the && chain stops
        // at the first part that fails.
        bool ok = box.read(l.ref_type) && sub.open(&box) && sub.get_box_type() == kFlst &&
                  l.fragments.read_flst_box(&sub, false);
        sub.close();
        if (!ok) {
            ord_jp2_warning(kBadCref);
            delete_node(n);
            return false;
        }
        int url = 0;
        std::int64_t offset = 0, length = 0;
        // Only a reference to an admitted type, in one fragment of this same file (url 0), is
        // resolved. Other links are still kept as nodes, with neither a target nor a pending
        // position.
        if (admits(l.ref_type) && l.ref_type != kGrp && l.ref_type != kFree && l.fragments.count_fragments() == 1 &&
            l.fragments.get_fragment(0, url, offset, length) && url == 0 && offset > 0) {
            auto it = locator.find(offset);
            // Nothing read so far starts its contents there, so the link waits until enter_locator
            // reaches that position.
            if (it == locator.end()) {
                l.pending = true;
                l.target_pos = offset;
                waiting_links.emplace(offset, n);
            } else if (it->second->deleted) {
                delete_node(n);
                return false;
            } else {
                l.target_pos = offset;
                attach_link(n, it->second);
            }
        }
    } else {
        // Other boxes are not loaded: the node keeps the locator and source from which the
        // contents can be reached. Only a uuid box has its first 16 bytes read now, and has_uuid
        // stays unset if they are not all there.
        n->kind = JPX_METANODE_KIND_BOX;
        n->source_locator = box.get_locator();
        n->box_src = box.get_src();
        if (type == kUuid && box.read(n->uuid, 16) == 16)
            n->has_uuid = true;
    }
    content_done(n);
    return true;
}

void jpx_meta_manager_state::read_children(jpx_metanode_state* n, jp2_input_box& super)
{
    jp2_input_box child;
    // Past the bound on nodes the rest of the children are not looked at.
    while (!n->deleted && nodes.size() < kMaxNodes && child.open(&super)) {
        if (admits(child.get_box_type()))
            read_box(n, child);
        child.close();
    }
}

// Builds a node, with its subtree, from an open box and appends it to parent. The box is closed on
// every path. Null means nothing was kept, whether because of a limit, bad content or an empty
// group.
jpx_metanode_state* jpx_meta_manager_state::read_box(jpx_metanode_state* parent, jp2_input_box& box)
{
    if (nodes.size() >= kMaxNodes) {
        if (!count_warned)
            ord_jp2_warning(kTooMany);
        count_warned = true;
        box.close();
        return nullptr;
    }
    const std::uint32_t type = box.get_box_type();
    const bool grouping = type == kAsoc || type == kGrp;
    // Only grouping boxes lead to further recursion through read_children, so the depth limit is
    // applied to them alone.
    if (grouping && box.get_depth() >= JP2_MAX_BOX_DEPTH) {
        if (!depth_warned)
            ord_jp2_warning(kTooDeep);
        depth_warned = true;
        box.close();
        return nullptr;
    }
    if (!keep(box, kNodeBytes)) {
        box.close();
        return nullptr;
    }
    jpx_metanode_state* n = new_node(parent);
    n->from_source = true;
    const std::int64_t header_pos = box.get_locator().get_file_pos();
    if (header_pos >= 0) {
        n->pos = header_pos;
        // Keeps the counter above every header position seen, so that a box without a position
        // gets a number not used by those before it. A header at 500 moves the counter to at least
        // 501.
        next_counter = std::max(next_counter, header_pos + 1);
        by_header.emplace(header_pos, n);
    } else
        n->pos = next_counter++;
    n->association = grouping;
    n->box_type = type;
    if (type != kCref && type != kGrp)
        enter_locator(n, contents_pos(box));
    if (type == kGrp) {
        read_children(n, box);
        content_done(n);
    } else if (type == kAsoc) {
        // The first box inside an association supplies the node's own content and the rest become
        // its children: asoc{nlst, lbl, xml} gives a number list node with two children. Type 0
        // marks the node as still without content.
        n->box_type = 0;
        jp2_input_box sub;
        if (sub.open(&box)) {
            const std::uint32_t t = sub.get_box_type();
            // A leading free, grp or empty nlst box says nothing about the children, so with
            // group_free_boxes set the node becomes a plain group.
            if (group_free_boxes && (t == kFree || t == kGrp || (t == kNlst && sub.bytes_left() == 0))) {
                sub.close();
                n->box_type = kGrp;
                content_done(n);
            } else {
                // The node is now listed under two positions, the association's contents and its
                // first box's contents, so a link to either finds it.
                if (t != kCref && t != kFree && t != kGrp)
                    enter_locator(n, contents_pos(sub));
                const bool ok = read_content(n, sub);
                sub.close();
                if (!ok) {
                    box.close();
                    return nullptr;
                }
            }
            read_children(n, box);
        }
    } else if (!read_content(n, box)) {
        box.close();
        return nullptr;
    }
    box.close();
    // The node may have been deleted while its children were being read.
    if (n->deleted)
        return nullptr;
    // Catches an association with no box inside it and a group that ended up with no children.
    if (n->box_type == 0 || (n->kind == JPX_METANODE_KIND_UNREAD && n->first_child == nullptr)) {
        discard(n);
        return nullptr;
    }
    // Decided last because it depends on whether any children were kept: a link with children is a
    // grouping link, and otherwise the type of the referenced box decides.
    if (n->kind == JPX_METANODE_KIND_LINK) {
        ord_link& l = *n->link;
        l.link_type = n->first_child != nullptr ? JPX_GROUPING_LINK
                      : l.ref_type == kAsoc     ? JPX_ALTERNATE_CHILD_LINK
                                                : JPX_ALTERNATE_PARENT_LINK;
    }
    ++parsed_nodes;
    return n;
}

// Represents a header box as a number list node holding its one codestream or layer index. Both
// indices negative means the box is a container, and `container` must then be non-null. Unlike
// read_box, this leaves closing the box to the caller.
jpx_metanode_state* jpx_meta_manager_state::read_header_node(jpx_metanode_state* parent, jp2_input_box& box,
                                                             int codestream, int layer, jpx_container_state* container)
{
    if (!keep(box, kNodeBytes + 2 * 64))
        return nullptr;
    jpx_metanode_state* n = new_node(parent);
    n->from_source = true;
    n->header_node = true;
    n->kind = JPX_METANODE_KIND_NUMLIST;
    n->box_type = kNlst;
    const std::int64_t header_pos = box.get_locator().get_file_pos();
    n->pos = header_pos >= 0 ? header_pos : next_counter++;
    next_counter = std::max(next_counter, n->pos + 1);
    n->numlist = std::make_unique<ord_numlist>();
    n->numlist->container = container;
    // Header indices are already absolute, so they are added without the container translation.
    if (codestream >= 0)
        add_to_numlist(*n->numlist, true, codestream, false);
    if (layer >= 0)
        add_to_numlist(*n->numlist, false, layer, false);
    const bool is_container = codestream < 0 && layer < 0;
    int jpch_seen = 0, jplh_seen = 0;
    jp2_input_box sub;
    while (sub.open(&box)) {
        const std::uint32_t t = sub.get_box_type();
        // Headers in a container are numbered by order of appearance: with first_codestream 4, the
        // second jpch is codestream 5. The counter moves on even when a header yields no node, so
        // later ones keep their numbers. The nested call has an index, so it does not treat its
        // own box as a container.
        if (is_container && t == kJpch)
            read_header_node(n, sub, container->first_codestream + jpch_seen++, -1, container);
        else if (is_container && t == kJplh)
            read_header_node(n, sub, -1, container->first_layer + jplh_seen++, container);
        else if (admits(t))
            read_box(n, sub);
        sub.close();
    }
    // A header with no admitted metadata leaves no node in the tree. The header position is
    // indexed only after this check.
    if (n->first_child == nullptr) {
        discard(n);
        return nullptr;
    }
    if (header_pos >= 0)
        by_header.emplace(header_pos, n);
    // A container's own node has neither codestreams nor layers and stays out of the number list
    // index.
    if (!n->numlist->codestreams.empty() || !n->numlist->layers.empty())
        index_numlist(n);
    touch(n);
    ++parsed_nodes;
    return n;
}

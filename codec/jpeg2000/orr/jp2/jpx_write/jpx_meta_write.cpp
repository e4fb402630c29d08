// Writing the metadata tree of a JPX target: write sequences and their
// passes, the boxes of each node kind, the grouping of many children into
// "grp " (or "asoc") boxes, and the binding of links to the positions of the
// boxes they point at.

#include <algorithm>
#include <limits>
#include <vector>

#include "orr/jp2/jp2_family_tgt.h"
#include "orr/jp2/jp2_input_box.h"
#include "orr/jp2/jpx_meta/jpx_metanode.h"
#include "orr/jp2/jpx_meta/ord_jpx_meta.h"
#include "orr/jp2/jpx_write/ord_jpx_meta_write.h"
#include "orr/jp2/jpx/ord_jpx_state.h"
#include "orr/jp2/jpx_write/ord_jpx_target.h"
#include "orr/jp2/jpx_meta/ord_roid_box.h"
#include "orr/jp2/ord_jp2_report.h"

namespace {

constexpr std::uint32_t kAsoc = jp2_box_type("asoc");
constexpr std::uint32_t kGrp = jp2_box_type("grp ");
constexpr std::uint32_t kFree = jp2_box_type("free");

// Headers of the boxes the writer opens: their lengths stay far below 2^32.
constexpr std::int64_t kHeader = 8;

// Passes one sequence may find unstable before giving up on boxes whose
// place keeps changing (a delayed box whose length differs each time).
constexpr int kMaxUnstablePasses = 6;

// Boxes whose contents reach this length take the 16-byte header.
constexpr std::int64_t kLongLength = (std::int64_t(1) << 32) - 8;
// Boxes a reserved "grp " box is meant to hold directly.
constexpr int kBoxesPerGroup = 8;
// The smallest group size the reserved tree plans with.
constexpr std::int64_t kMinUnit = 16;
// Beyond this the reserved space of a new tree grows no further.
constexpr std::int64_t kMaxTreeFactor = std::int64_t(1) << 20;

} // namespace

struct ord_group_level {
    std::unique_ptr<jp2_output_box> box;
    std::int64_t contents = 0;
    int end = 0;
};

// The write state of one node while it is being written.
struct ord_node_write {
    jpx_metanode_state* node = nullptr;
    ord_placed_box enclosing;
    jp2_output_box asoc, own;
    bool has_asoc = false;
    bool has_own = false;
    std::int64_t own_start = -1, own_contents = -1, own_length = -1, asoc_length = -1;
    // 0 not started, 1 own box handed to the application, 2 children.
    int phase = 0;
    // Children to write: the others first, then the ROI descriptions.
    std::vector<jpx_metanode_state*> children;
    std::size_t num_others = 0;
    // Top-level number lists embedded in containers, among the others but
    // outside their grouping.
    int num_embedded = 0;
    std::size_t next = 0;
    bool child_open = false;
    bool grouping_set = false;
    bool roi_list_set = false;
    // Child grouping.
    std::uint32_t group_type = kGrp;
    int factor = 8, threshold = 0, written = 0;
    std::vector<ord_group_level> levels;

    ord_placed_box children_box()
    {
        return has_asoc ? ord_placed_box{&asoc, own_start} : enclosing;
    }
};

ord_meta_writer::ord_meta_writer() = default;
ord_meta_writer::~ord_meta_writer() = default;

jpx_target_state::jpx_target_state() : meta(std::make_unique<jpx_meta_manager_state>(nullptr))
{
    meta->target = this;
    meta->writer = std::make_unique<ord_meta_writer>();
}

jpx_target_state::~jpx_target_state() = default;

namespace {

// The writer's container of a top-level number list embedded in one; null
// for every other node.
jpx_container_target_state* embedded_in(const jpx_meta_manager_state& m, const jpx_metanode_state* n)
{
    if (m.target == nullptr || n->parent != m.root || n->kind != JPX_METANODE_KIND_NUMLIST || n->header_node ||
        n->numlist->container == nullptr)
        return nullptr;
    const int id = n->numlist->container->id;
    if (id < 0 || id >= static_cast<int>(m.target->containers.size()))
        return nullptr;
    jpx_container_target_state* c = m.target->containers[static_cast<std::size_t>(id)].get();
    return c->meta_record.get() == n->numlist->container ? c : nullptr;
}

} // namespace

jpx_metanode_state* ord_last_embedded(const jpx_meta_manager_state& m, const jpx_container_state* c)
{
    jpx_metanode_state* last = nullptr;
    for (jpx_metanode_state* x = m.root->first_child; x != nullptr; x = x->next_sibling)
        if (!x->written && !x->deleted && x->kind == JPX_METANODE_KIND_NUMLIST && !x->header_node &&
            x->numlist->container == c && embedded_in(m, x) != nullptr)
            last = x;
    return last;
}

bool ord_meta_has_unwritten(const jpx_meta_manager_state& m)
{
    for (const jpx_metanode_state* c = m.root->first_child; c != nullptr; c = c->next_sibling)
        if (!c->written)
            return true;
    return false;
}

bool ord_bind_link(jpx_metanode_state* link, const jpx_metanode_state* target, std::int64_t own_start,
                   std::int64_t asoc_length, std::int64_t own_contents, std::int64_t own_length)
{
    ord_link& l = *link->link;
    std::uint32_t type = target->box_type;
    std::int64_t offset = own_contents, length = own_length;
    if (l.link_type == JPX_ALTERNATE_CHILD_LINK && asoc_length >= 0) {
        type = kAsoc;
        offset = own_start;
        length = asoc_length;
    }
    int url = 0;
    std::int64_t old_offset = 0, old_length = 0;
    const bool same = l.bound && l.ref_type == type && l.fragments.count_fragments() == 1 &&
                      l.fragments.get_fragment(0, url, old_offset, old_length) && url == 0 &&
                      old_offset == offset && old_length == length;
    if (same)
        return false;
    l.ref_type = type;
    l.fragments.reset();
    l.fragments.add_fragment(0, offset, length);
    l.bound = true;
    return true;
}

namespace {

bool is_empty_numlist(const jpx_metanode_state* n)
{
    return n->kind == JPX_METANODE_KIND_NUMLIST && n->numlist->codestreams.empty() && n->numlist->layers.empty() &&
           !n->numlist->rendered_result;
}

bool writable(const jpx_metanode_state* c)
{
    if (c->deleted || c->written || c->kind == JPX_METANODE_KIND_UNREAD)
        return false;
    return c->kind != JPX_METANODE_KIND_LINK || (c->link->target != nullptr && !c->link->target->deleted);
}

template <typename F> void for_range(jpx_metanode_state* first, jpx_metanode_state* last, F&& f)
{
    for (jpx_metanode_state* t = first; t != nullptr; t = t->next_sibling) {
        ord_for_subtree(t, f);
        if (t == last)
            break;
    }
}

// Every node of the sequence's range loses what an earlier pass left on it;
// with `clear_links` the links pointing into the range forget their binding.
void discard_write_states(ord_meta_writer& w, bool clear_links)
{
    for_range(w.first_node, w.last_node, [clear_links](jpx_metanode_state* x) {
        x->written = false;
        x->preserved.reset();
        if (clear_links)
            for (jpx_metanode_state* l = x->first_linker; l != nullptr; l = l->link->next_link) {
                l->link->bound = false;
                l->link->fragments.reset();
            }
    });
}

// A top-level box of the target still open (a code-stream box, or the
// "mdat" box of packed code-streams) is finished before metadata is written
// at the top level; another open one is refused.
void close_pending_top(jpx_target_state& t)
{
    t.finish_open_stream();
    t.finish_packer();
    t.close_mdat();
    if (t.open_top != nullptr && t.open_top->exists())
        ord_jp2_error("Attempting to open a new top-level box within a JPX file, while another top-level box is "
                      "already open!");
}

// ---------------------------------------------------------------------------
// The reserved group tree

// A write into the reserved space: bytes at a file position, or the group's
// contents.
struct grp_write {
    std::int64_t pos = 0;
    std::vector<std::uint8_t> bytes;
    bool group = false;
};

// What a placement that is carried out writes, and the boxes whose contents
// grew (each gets a new "free" box over what stays reserved).
struct grp_placement {
    std::vector<grp_write> writes;
    std::vector<ord_grp_node*> grown;
};

std::vector<std::uint8_t> box_header(std::uint32_t type, std::int64_t full_length, int header)
{
    std::vector<std::uint8_t> h;
    const auto put = [&h](std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8)
            h.push_back(static_cast<std::uint8_t>(v >> shift));
    };
    if (header == 16) {
        put(1);
        put(type);
        put(static_cast<std::uint32_t>(static_cast<std::uint64_t>(full_length) >> 32));
        put(static_cast<std::uint32_t>(full_length));
    } else {
        put(static_cast<std::uint32_t>(full_length));
        put(type);
    }
    return h;
}

// The whole length of a new child box for an item of `a` bytes in a box
// with `space` bytes left and `boxes` child boxes, planning in units of `b`
// bytes; `a` when the item goes into the box itself. A box that would
// otherwise take more items directly than it should hold boxes gets them in
// children, each large enough for four times as many units as the level
// below.
std::int64_t reservation(std::int64_t space, std::int64_t a, std::int64_t b, int boxes)
{
    const std::int64_t units = space <= a ? 1 : (space - a) / b + 1;
    std::int64_t h = b, capacity = 1, result = a;
    while ((kBoxesPerGroup - boxes) * capacity < units) {
        h = 4 * h + 16;
        capacity *= 4;
        if (h + a - b > space - 8) {
            // Larger children fit no better: the rest of the space, or none.
            result = space < b + a + 16 ? a : space;
            break;
        }
        result = h + a - b;
    }
    return result;
}

// Where an item of `a` bytes goes in the tree below `n` (the position of its
// first byte), -1 when it does not fit. A trial (`real` null) changes
// nothing; a real placement creates the child boxes it needs and records
// what is to be written. Both find the same place.
std::int64_t place(ord_grp_node& n, std::int64_t a, std::int64_t b, grp_placement* real)
{
    if (n.child != nullptr) {
        const std::int64_t pos = place(*n.child, a, b, real);
        if (pos >= 0)
            return pos;
        // A child that cannot take the item is left as it stands.
        if (real != nullptr)
            n.child.reset();
    }
    const std::int64_t space = n.reserved - n.used;
    if (space < a + 8)
        return -1;
    const std::int64_t size = reservation(space, a, b, n.boxes);
    const std::int64_t at = n.end();
    if (a < size) {
        auto c = std::make_unique<ord_grp_node>();
        c->parent = &n;
        c->start = at;
        c->header = size - 8 >= kLongLength ? 16 : 8;
        c->reserved = size - c->header;
        if (real == nullptr)
            return place(*c, a, b, nullptr);
        c->opened = true;
        real->writes.push_back({at, box_header(kGrp, size, c->header), false});
        n.used += size;
        ++n.boxes;
        real->grown.push_back(&n);
        n.child = std::move(c);
        return place(*n.child, a, b, real);
    }
    if (real != nullptr) {
        real->writes.push_back({at, {}, true});
        n.used += a;
        real->grown.push_back(&n);
    }
    return at;
}

// The unit the tree plans with: the size estimate when the pass starts.
std::int64_t tree_unit(const ord_meta_writer& w) { return std::max(w.estimate, kMinUnit); }

// Makes a tree whose root box will start at the end of the file, reserving
// `factor` units for the item of `a` bytes and those after it.
void new_tree(ord_meta_writer& w, std::int64_t a)
{
    const std::int64_t unit = std::max(tree_unit(w), a);
    if (unit > (std::numeric_limits<std::int64_t>::max() >> 2) / w.tree_factor)
        ord_jp2_error("Unable to reserve space for JPX metadata: the metadata written in one sequence is too "
                      "large.");
    w.tree = std::make_unique<ord_grp_node>();
    w.tree->reserved = unit * w.tree_factor;
    w.tree->header = w.tree->reserved >= kLongLength ? 16 : 8;
}

// Where the next group of the sequence goes, planned at the start of a pass
// with the size of the previous pass (or the estimate). A tree that has no
// room for it is left, and a new, larger one starts at the end of the file.
std::int64_t plan_tree_position(ord_meta_writer& w, const jpx_target_state& t)
{
    const std::int64_t a = std::max(w.last_length >= 0 ? w.last_length : w.estimate, std::int64_t(8));
    // The pass's placements all plan with one unit, so that a pass is not
    // found unstable only because it raised the estimate.
    w.pass_unit = tree_unit(w);
    for (int attempt = 0;; ++attempt) {
        if (w.tree == nullptr)
            new_tree(w, a);
        if (!w.tree->opened)
            w.tree->start = t.tgt->get_bytes_written();
        const std::int64_t pos = place(*w.tree, a, w.pass_unit, nullptr);
        if (pos >= 0 || attempt > 0)
            return pos;
        w.tree.reset();
        w.tree_factor = std::min(2 * w.tree_factor - 1, kMaxTreeFactor);
    }
}

// Passes bytes on to an output box: the group's contents are emitted into
// the reserved box through it.
class box_sink : public orr_compressed_target {
public:
    explicit box_sink(jp2_output_box* to) : to_(to) {}
    bool write(const std::uint8_t* buf, int num_bytes) override { return to_->write(buf, num_bytes); }

private:
    jp2_output_box* to_;
};

bool write_zeros(jp2_output_box& box, std::int64_t count)
{
    static const std::uint8_t zeros[1024] = {};
    bool ok = true;
    for (std::int64_t left = count; ok && left > 0;) {
        const int n = static_cast<int>(std::min<std::int64_t>(left, sizeof zeros));
        ok = box.write(zeros, n);
        left -= n;
    }
    return ok;
}

bool write_one(jp2_output_box& box, const grp_write& x, jp2_output_box& group)
{
    if (!x.group)
        return box.write(x.bytes.data(), static_cast<int>(x.bytes.size()));
    box_sink sink(&box);
    jp2_family_tgt tgt;
    tgt.open(&sink);
    const bool ok = group.emit_to_target(&tgt, true) >= 0;
    tgt.close();
    return ok;
}

// Places the group of a real pass (its contents `a` bytes long) into the
// tree and writes it there, with the boxes the placement opens and a "free"
// box over what stays reserved in each box that grew. A new root box is
// written whole at the end of the file (its unused space zero); boxes of an
// existing root are rewritten in place.
void write_into_tree(jpx_meta_manager_state& m, std::int64_t a)
{
    ord_meta_writer& w = *m.writer;
    jpx_target_state& t = *m.target;
    ord_grp_node& root = *w.tree;
    grp_placement p;
    // The pass laid its boxes out for the place a trial found; carrying the
    // placement out finds the same one.
    if (place(root, a, w.pass_unit, &p) != w.group_pos)
        ord_jp2_error("Failed to write the metadata boxes of a JPX file to its output.");
    for (const ord_grp_node* n : p.grown)
        if (n->reserved > n->used)
            p.writes.push_back({n->end(), box_header(kFree, n->reserved - n->used,
                                                     n->reserved - n->used > 0xFFFFFFFFLL ? 16 : 8),
                                false});
    std::sort(p.writes.begin(), p.writes.end(), [](const grp_write& x, const grp_write& y) { return x.pos < y.pos; });
    const auto length = [a](const grp_write& x) {
        return x.group ? a : static_cast<std::int64_t>(x.bytes.size());
    };
    close_pending_top(t);
    bool ok = true;
    if (!root.opened) {
        if (t.open_top_box(&root.box, kGrp) != root.start)
            ord_jp2_error("Failed to write the metadata boxes of a JPX file to its output.");
        root.box.set_target_size(root.reserved);
        root.opened = true;
        std::int64_t done = 0;
        for (const grp_write& x : p.writes) {
            const std::int64_t offset = x.pos - root.start - root.header;
            ok = ok && write_zeros(root.box, offset - done) && write_one(root.box, x, w.group);
            done = offset + length(x);
        }
        ok = ok && write_zeros(root.box, root.reserved - done);
        t.open_top = nullptr;
        if (!ok) {
            // The box is left unfinished, and the tree with it.
            w.tree.reset();
            ord_jp2_error("Failed to write the metadata boxes of a JPX file to its output.");
        }
        ok = root.box.close();
    } else
        for (const grp_write& x : p.writes) {
            if (root.box.overwrite_at(kGrp, x.pos - root.start - root.header) < length(x))
                ord_jp2_error("Unable to write JPX metadata into the space reserved for it earlier in the file; the "
                              "`jp2_family_tgt' object must be able to rewrite earlier parts of the file.");
            ok = write_one(root.box, x, w.group) && ok;
            ok = root.box.close() && ok;
        }
    if (!ok)
        ord_jp2_error("Failed to write the metadata boxes of a JPX file to its output.");
}

void start_pass(jpx_meta_manager_state& m)
{
    ord_meta_writer& w = *m.writer;
    jpx_target_state& t = *m.target;
    close_pending_top(t);
    w.stack.clear();
    // Containers written into the discarded pass are written again.
    for (auto& c : t.containers)
        if (c->written_by_meta)
            c->forget_write();
    w.open_container = nullptr;
    w.group.close();
    w.group.open(kGrp);
    // Later sequences go into the reserved tree when it can be filled in
    // place, else into one "grp " box of their own at the end.
    w.group_pos = w.use_tree ? plan_tree_position(w, t) : t.tgt->get_bytes_written() + (w.wrap ? kHeader : 0);
    w.links_moved = false;
    ++w.pass_id;
    auto root = std::make_unique<ord_node_write>();
    root->node = m.root;
    root->enclosing = ord_placed_box{&w.group, w.group_pos};
    w.stack.push_back(std::move(root));
}

enum class pass_end { holds, links_moved, moved };

// Ends a pass: whether the place its boxes were laid out for still holds
// (and, for a real pass, whether every link was written with its final
// binding). A real pass that holds is written to the file.
pass_end finish_pass(jpx_meta_manager_state& m)
{
    ord_meta_writer& w = *m.writer;
    jpx_target_state& t = *m.target;
    close_pending_top(t);
    const std::int64_t a = w.group.full_length() - w.group.header_size();
    w.estimate = std::max(w.estimate, a);
    w.last_length = a;
    bool stable;
    if (w.use_tree) {
        if (!w.tree->opened)
            w.tree->start = t.tgt->get_bytes_written();
        stable = a == 0 || place(*w.tree, a, w.pass_unit, nullptr) == w.group_pos;
    } else
        // Boxes the application wrote to the file while it held a delayed
        // box move the place where this pass's boxes go.
        stable = t.tgt->get_bytes_written() + (w.wrap ? kHeader : 0) == w.group_pos;
    if (!stable)
        return pass_end::moved;
    if (w.mode != 0)
        return pass_end::holds;
    if (w.links_moved)
        return pass_end::links_moved;
    if (w.use_tree) {
        if (a > 0)
            write_into_tree(m, a);
    } else if (a > 0) {
        if (w.group.emit_to_target(t.tgt, !w.wrap) < 0)
            ord_jp2_error("Failed to write the metadata boxes of a JPX file to its output.");
    }
    w.group.close();
    ++w.completed_passes;
    w.estimate += (a - w.estimate) >> 2;
    for (auto& c : t.containers)
        c->written_by_meta = false;
    return pass_end::holds;
}

void write_body(ord_node_write& f)
{
    jpx_metanode_state* n = f.node;
    jp2_output_box& own = f.own;
    switch (n->kind) {
    case JPX_METANODE_KIND_NUMLIST: {
        const ord_numlist& l = *n->numlist;
        const jpx_container_state* c = l.container;
        // Numbers of a container's own code-streams and layers are written
        // relative to the end of the top-level ones.
        const auto put = [&own, c](std::int64_t x, bool codestream) {
            if (c != nullptr) {
                const int top = codestream ? c->top_codestreams : c->top_layers;
                const int first = codestream ? c->first_codestream : c->first_layer;
                if (x >= top)
                    x = x + top - first;
            }
            if (x < 0 || x >= (std::int64_t(1) << 24))
                ord_jp2_error("Number lists cannot record compositing layer or codestream indices greater than or "
                              "equal to 2^24.");
            own.write(static_cast<std::uint32_t>((codestream ? 0x01000000 : 0x02000000) + x));
        };
        for (int x : l.codestreams)
            put(x, true);
        for (int x : l.layers)
            put(x, false);
        if (l.rendered_result)
            own.write(std::uint32_t(0));
        break;
    }
    case JPX_METANODE_KIND_ROI: {
        const std::vector<std::uint8_t> body =
            ord_write_roid_body(n->rois->regions.data(), static_cast<int>(n->rois->regions.size()));
        own.write(body.data(), static_cast<int>(body.size()));
        break;
    }
    case JPX_METANODE_KIND_LABEL:
        own.write(reinterpret_cast<const std::uint8_t*>(n->label.data()), static_cast<int>(n->label.size()));
        break;
    case JPX_METANODE_KIND_LINK: {
        const ord_link& l = *n->link;
        if (l.bound) {
            own.write(l.ref_type);
            ord_write_flst(l.fragments, &own, 0);
        } else {
            // Same length as a bound link: one empty fragment.
            own.write(std::uint32_t(0));
            ord_write_flst(jpx_fragment_list(), &own, 10 + 14);
        }
        break;
    }
    case JPX_METANODE_KIND_BOX: {
        // A box of a source is copied; one that cannot be opened is written
        // empty.
        if (n->box_src == nullptr || n->source_locator.get_file_pos() < 0)
            break;
        jp2_input_box in;
        if (!in.open(n->box_src, n->source_locator))
            break;
        std::uint8_t buf[1024];
        for (int got; (got = in.read(buf, sizeof buf)) > 0;)
            own.write(buf, got);
        in.close();
        break;
    }
    default:
        break;
    }
}

// Sets the child grouping for the other children or, with `rois`, for the
// ROI descriptions.
void reset_grouping(ord_node_write& f, bool rois, bool top, bool with_asoc, int count)
{
    f.written = 0;
    f.levels.clear();
    f.factor = top ? 2 : 8;
    if (!rois && with_asoc) {
        f.group_type = kAsoc;
        f.factor = 8;
        f.threshold = 0;
        return;
    }
    f.group_type = with_asoc ? kAsoc : kGrp;
    f.threshold = count < f.factor ? 0 : count;
}

void open_level(ord_node_write& f, int end)
{
    const ord_placed_box parent =
        f.levels.empty() ? f.children_box() : ord_placed_box{f.levels.back().box.get(), f.levels.back().contents};
    ord_group_level level;
    level.box = std::make_unique<jp2_output_box>();
    level.contents = parent.end() + kHeader;
    level.end = end;
    level.box->open(parent.box, f.group_type);
    if (f.group_type == kAsoc) {
        // An association that starts with an empty "free" box only groups.
        jp2_output_box free;
        free.open(level.box.get(), kFree);
        free.close();
    }
    f.levels.push_back(std::move(level));
}

// The box the next child goes into, after opening the levels it needs.
ord_placed_box enter_child(ord_node_write& f)
{
    if (f.levels.empty() && f.written < f.threshold - 1 && f.threshold >= f.factor) {
        int end = f.factor > 7 ? (f.threshold + 2) / 4 + f.written : f.threshold;
        open_level(f, std::min(end, f.threshold));
    }
    while (!f.levels.empty()) {
        const int end = f.levels.back().end;
        const int span = end - f.written;
        if (end <= f.written + 1 || span < 9)
            break;
        open_level(f, std::min(f.written + (span >> 2), end));
    }
    if (f.levels.empty())
        return f.children_box();
    return ord_placed_box{f.levels.back().box.get(), f.levels.back().contents};
}

void leave_child(ord_node_write& f)
{
    ++f.written;
    while (!f.levels.empty() && f.levels.back().end <= f.written) {
        f.levels.back().box->close();
        f.levels.pop_back();
    }
}

std::uint64_t spread_bits(std::uint32_t v)
{
    std::uint64_t x = v;
    x = (x | (x << 16)) & 0x0000FFFF0000FFFFULL;
    x = (x | (x << 8)) & 0x00FF00FF00FF00FFULL;
    x = (x | (x << 4)) & 0x0F0F0F0F0F0F0F0FULL;
    x = (x | (x << 2)) & 0x3333333333333333ULL;
    x = (x | (x << 1)) & 0x5555555555555555ULL;
    return x;
}

// Orders ROI descriptions as a region index keeps them: by size class (the
// smallest k with 2^k at least the larger side of the bounding box), then
// along a quadtree of the plane at that scale, so that the regions grouped
// together lie near each other.
void order_regions(std::vector<jpx_metanode_state*>& rois)
{
    const auto key = [](const jpx_metanode_state* n) {
        const orr_dims& b = n->rois->bounding_box;
        const std::int64_t side = std::max<std::int64_t>({b.size.x, b.size.y, 1});
        int k = 0;
        while (k < 32 && (std::int64_t(1) << k) < side)
            ++k;
        const auto cell = [k](std::int32_t p) {
            return static_cast<std::uint32_t>((static_cast<std::int64_t>(p) + 0x80000000LL) >> k);
        };
        return std::make_pair(k, (spread_bits(cell(b.pos.y)) << 1) | spread_bits(cell(b.pos.x)));
    };
    std::stable_sort(rois.begin(), rois.end(),
                     [&key](const jpx_metanode_state* a, const jpx_metanode_state* b) { return key(a) < key(b); });
}

void collect_children(jpx_meta_manager_state& m, ord_node_write& f, const ord_meta_writer& w)
{
    std::vector<jpx_metanode_state*> rois;
    jpx_metanode_state* first = f.node == m.root ? w.first_node : f.node->first_child;
    for (jpx_metanode_state* c = first; c != nullptr; c = c->next_sibling) {
        if (writable(c)) {
            (c->kind == JPX_METANODE_KIND_ROI ? rois : f.children).push_back(c);
            if (embedded_in(m, c) != nullptr)
                ++f.num_embedded;
        }
        if (f.node == m.root && c == w.last_node)
            break;
    }
    f.num_others = f.children.size();
    order_regions(rois);
    f.children.insert(f.children.end(), rois.begin(), rois.end());
}

// Opens the node's boxes and writes its own box; the own box when the
// application supplies its body.
jp2_output_box* start_node(jpx_meta_manager_state& m, ord_node_write& f, int* i_param, void** addr_param)
{
    jpx_metanode_state* n = f.node;
    f.phase = 2;
    if (n == m.root || is_empty_numlist(n))
        return nullptr;
    // A link of either alternate type needs the association: an
    // alternate-child link points at it, and a reader tells the two types
    // apart by whether the link points at the association or at the node's
    // own box.
    bool alternate_linked = false;
    for (const jpx_metanode_state* l = n->first_linker; l != nullptr; l = l->link->next_link)
        alternate_linked = alternate_linked || l->link->link_type == JPX_ALTERNATE_PARENT_LINK ||
                           l->link->link_type == JPX_ALTERNATE_CHILD_LINK;
    f.has_asoc = n->first_child != nullptr || alternate_linked ||
                 (n->kind == JPX_METANODE_KIND_LINK && n->link->link_type == JPX_GROUPING_LINK);
    f.own_start = f.enclosing.end();
    if (f.has_asoc) {
        f.asoc.open(f.enclosing.box, kAsoc);
        f.own_start += kHeader;
    }
    f.has_own = true;
    f.own_contents = f.own_start + kHeader;
    f.own.open(f.has_asoc ? &f.asoc : f.enclosing.box, n->box_type);
    if (n->kind == JPX_METANODE_KIND_BOX && n->delayed) {
        f.phase = 1;
        if (i_param != nullptr)
            *i_param = n->delayed_i_param;
        if (addr_param != nullptr)
            *addr_param = n->delayed_addr_param;
        return &f.own;
    }
    write_body(f);
    return nullptr;
}

void finish_own(ord_node_write& f)
{
    if (!f.has_own)
        return;
    if (f.own.exists())
        f.own.close();
    const ord_placed_box parent = f.has_asoc ? ord_placed_box{&f.asoc, f.own_start} : f.enclosing;
    f.own_length = parent.end() - f.own_contents;
}

void finish_node(jpx_meta_manager_state& m, ord_node_write& f)
{
    ord_meta_writer& w = *m.writer;
    jpx_metanode_state* n = f.node;
    if (f.has_asoc) {
        f.asoc_length = ord_placed_box{&f.asoc, f.own_start}.end() - f.own_start;
        f.asoc.close();
    }
    if (f.has_own) {
        for (jpx_metanode_state* l = n->first_linker; l != nullptr; l = l->link->next_link) {
            // A real pass that binds a link differently from what the link
            // was written with (or after it was written unbound) runs again.
            const bool was_written = l->written && l->written_in_pass == w.pass_id;
            if (ord_bind_link(l, n, f.own_start, f.asoc_length, f.own_contents, f.own_length) && was_written &&
                w.mode == 0)
                w.links_moved = true;
        }
        if (n->preserve && w.mode == 0)
            n->preserved.reset(new ord_preserved_pos{f.own_start, f.asoc_length, f.own_contents, f.own_length});
    }
    n->written = true;
    n->written_in_pass = w.pass_id;
}

// Makes the "jclx" box of `con` ready for the number lists embedded in it,
// after writing every earlier container still pending; an open header box at
// a breakpoint the application installed.
jp2_output_box* open_container(jpx_meta_manager_state& m, ord_node_write& f, jpx_container_target_state* con,
                               int* i_param, void** addr_param)
{
    ord_meta_writer& w = *m.writer;
    jpx_target_state& t = *m.target;
    if (w.open_container == con)
        return nullptr;
    if (con->written)
        ord_jp2_error("Attempting to embed a new number list within a JPX container that has already been written "
                      "to its output file.");
    // Boxes at the top level of the pass: no grouping box may stay open.
    while (!f.levels.empty()) {
        f.levels.back().box->close();
        f.levels.pop_back();
    }
    t.finalize_containers();
    while (t.next_to_write < t.containers.size()) {
        jpx_container_target_state& c = *t.containers[t.next_to_write];
        const bool last = &c == con;
        if (!c.box_started && last)
            w.jclx_contents = ord_placed_box{&w.group, w.group_pos}.end() + kHeader;
        c.written_by_meta = true;
        if (jp2_output_box* open = c.write(i_param, addr_param, &w.group, last))
            return open;
        if (last)
            break;
    }
    w.open_container = con;
    return nullptr;
}

// Runs the current pass until it ends (null) or reaches a box whose body the
// application supplies.
jp2_output_box* run_pass(jpx_meta_manager_state& m, int* i_param, void** addr_param)
{
    ord_meta_writer& w = *m.writer;
    while (!w.stack.empty()) {
        ord_node_write& f = *w.stack.back();
        if (f.phase == 0) {
            if (jp2_output_box* open = start_node(m, f, i_param, addr_param))
                return open;
            finish_own(f);
            collect_children(m, f, w);
        } else if (f.phase == 1) {
            f.phase = 2;
            finish_own(f);
            collect_children(m, f, w);
        }
        if (f.child_open) {
            f.child_open = false;
            leave_child(f);
        }
        const bool top = f.children_box().box == &w.group;
        if (!f.grouping_set) {
            f.grouping_set = true;
            if (f.num_others > 0)
                reset_grouping(f, false, top, m.group_with_asoc, static_cast<int>(f.num_others) - f.num_embedded);
        }
        for (;;) {
            if (f.next == f.num_others && !f.roi_list_set) {
                f.roi_list_set = true;
                reset_grouping(f, true, top, m.group_with_asoc, static_cast<int>(f.children.size() - f.num_others));
            }
            // A child removed by the application while it held a delayed
            // box is passed over (its place in the grouping stays).
            if (f.next >= f.children.size() || !f.children[f.next]->deleted)
                break;
            ++f.next;
            leave_child(f);
        }
        jpx_container_target_state* con =
            f.next < f.children.size() ? embedded_in(m, f.children[f.next]) : nullptr;
        const bool at_root = f.node == m.root;
        if (at_root && w.open_container != nullptr && w.open_container != con) {
            // The lists embedded in a container are written together.
            w.open_container->jclx.close();
            w.open_container = nullptr;
        }
        if (con != nullptr) {
            if (jp2_output_box* open = open_container(m, f, con, i_param, addr_param))
                return open;
            auto child = std::make_unique<ord_node_write>();
            child->node = f.children[f.next++];
            child->enclosing = ord_placed_box{&con->jclx, w.jclx_contents};
            w.stack.push_back(std::move(child));
            continue;
        }
        if (f.next < f.children.size()) {
            auto child = std::make_unique<ord_node_write>();
            child->node = f.children[f.next++];
            child->enclosing = enter_child(f);
            f.child_open = true;
            w.stack.push_back(std::move(child));
            continue;
        }
        if (at_root && w.open_container != nullptr) {
            w.open_container->jclx.close();
            w.open_container = nullptr;
        }
        while (!f.levels.empty()) {
            f.levels.back().box->close();
            f.levels.pop_back();
        }
        finish_node(m, f);
        w.stack.pop_back();
    }
    return nullptr;
}

bool comes_after(const jpx_metanode_state* a, const jpx_metanode_state* b)
{
    for (const jpx_metanode_state* x = b == nullptr ? nullptr : b->next_sibling; x != nullptr; x = x->next_sibling)
        if (x == a)
            return true;
    return false;
}

} // namespace

jp2_output_box* jpx_meta_manager::write_pass_sequence(jpx_metanode last_node, int* i_param, void** addr_param) const
{
    if (state_ == nullptr || state_->target == nullptr)
        return nullptr;
    jpx_meta_manager_state& m = *state_;
    ord_meta_writer& w = *m.writer;
    if (!w.sequence_active) {
        jpx_metanode_state* first = m.root->first_child;
        while (first != nullptr && first->written)
            first = first->next_sibling;
        if (first == nullptr)
            return nullptr;
        jpx_metanode_state* last = last_node.state_;
        if (last == nullptr || last->parent != m.root || last->deleted)
            last = m.root->last_child;
        jpx_metanode_state* kept = m.last_preserved;
        if (kept != nullptr && (kept->deleted || kept->parent != m.root))
            kept = nullptr;
        if (kept != nullptr && comes_after(kept, last))
            last = kept;
        // The lists embedded in one container are written with it, together.
        if (jpx_container_target_state* con = embedded_in(m, last))
            while (last->next_sibling != nullptr && embedded_in(m, last->next_sibling) == con)
                last = last->next_sibling;
        if (last != first && !comes_after(last, first))
            return nullptr;
        w.first_node = first;
        w.last_node = last;
        w.mode = kept != nullptr ? 1 : 0;
        w.unstable_passes = 0;
        w.last_length = -1;
        w.sequence_active = true;
        m.write_in_progress = true;
        discard_write_states(w, true);
        bool embeds = false;
        for (jpx_metanode_state* x = first; x != nullptr && !embeds; x = x->next_sibling) {
            embeds = embedded_in(m, x) != nullptr;
            if (x == last)
                break;
        }
        // A "jclx" box must stand at the top level of the file, so a
        // sequence that writes one stays there.
        const bool later = w.completed_passes > 0 && !embeds;
        if (later && w.tree != nullptr && w.tree->opened && !w.tree_refused) {
            // The reserved boxes are filled in place: a target that cannot
            // go back to them gets plain groups at its end from now on.
            if (w.tree->box.overwrite_at(kGrp, w.tree->reserved) < 0) {
                w.tree_refused = true;
                w.tree.reset();
            } else
                w.tree->box.close();
        }
        w.use_tree = later && !w.tree_refused;
        w.wrap = later && w.tree_refused;
        start_pass(m);
    }
    for (;;) {
        if (jp2_output_box* open = run_pass(m, i_param, addr_param))
            return open;
        const int mode = w.mode;
        const pass_end end = finish_pass(m);
        if (end == pass_end::holds) {
            if (mode == 0)
                break;
            // The simulated pass has bound every link; the real pass keeps
            // those bindings.
            w.mode = 0;
            discard_write_states(w, false);
        } else {
            if (++w.unstable_passes >= kMaxUnstablePasses)
                ord_jp2_error("Unable to write JPX metadata whose boxes change length or place each time they are "
                              "written; delayed boxes must receive the same contents in every pass, and no other "
                              "top-level box may be written while one is open.");
            if (end == pass_end::links_moved) {
                // Only links written before their targets moved: the real
                // pass has bound them where they now point.
                discard_write_states(w, false);
            } else {
                // The boxes go elsewhere: another simulated pass finds where
                // the links must point.
                w.mode = 2;
                discard_write_states(w, true);
            }
        }
        start_pass(m);
    }
    w.sequence_active = false;
    m.write_in_progress = false;
    if (w.last_node->next_sibling != nullptr)
        m.root->written = false;
    w.first_node = w.last_node = nullptr;
    m.last_preserved = nullptr;
    return nullptr;
}

/*
 * Records where each colour of an image takes its colour, opacity and premultiplied opacity from
 * (functions 0, 1 and 2). Reading parses a cdef or opct box into channel numbers, completes them
 * in finalize, and resolves them into component and lookup table pairs through the component map
 * of each code-stream. Writing goes the other way: the setters store the pairs,
 * assign_cmap_channels turns them into channel numbers, and save_box chooses the box. Channel
 * numbers run on from one code-stream to the next, so the maps must be given in code-stream order.
 * jp2_channels is a thin interface over a j2_channels state and does nothing useful without one.
 */
#include "orr/jp2/jp2_channels.h"

#include <algorithm>

#include "orr/jp2/j2_component_map.h"
#include "orr/jp2/jp2_input_box.h"
#include "orr/jp2/jp2_output_box.h"
#include "orr/jp2/ord_jp2_report.h"

namespace {

const char* const kDuplicate = "Malformed channel definition (cdef) box found in JP2-family data source.  The box "
                               "appears to provide multiple channels with the same Assoc/Typ values.";
const char* const kChromaKeyLength =
    "Malformed opacity (opct) box in JPX data source.  The length of a chroma key specification is incompatible "
    "with the bit-depths of the colour channels.";
// A chroma key value is at most 32 bits.
constexpr int kMaxKeyBytes = 4;

} // namespace

void j2_channels::read_cdef_opct_box(jp2_input_box& box)
{
    const std::uint32_t type = box.get_box_type();
    const bool cdef = type == jp2_box_type("cdef");
    if (!cdef && type != jp2_box_type("opct"))
        return;
    // Each of these can only be set by an earlier box or initialization, and a second definition
    // is not merged with the first.
    if (num_colours > 0 || have_chroma_key || !chroma_key_buf.empty() || opct_opacity || opct_premult)
        ord_jp2_error("Attempting to read a JP2 channel definitions (cdef) or JPX opacity (opct) box into a "
                      "`j2_channels' object which has already been initialized.");
    if (cdef) {
        std::uint16_t n = 0;
        if (!box.read(n) || n == 0)
            ord_jp2_error("Malformed channel definition (cdef) box found in JP2-family data source.  Missing or "
                          "invalid fields.");
        for (int i = 0; i < n; ++i) {
            std::uint16_t cn = 0, typ = 0, asoc = 0;
            if (!box.read(cn) || !box.read(typ) || !box.read(asoc) || (typ >= 3 && typ < 65535))
                ord_jp2_error("Malformed channel definition (cdef) box found in JP2-family data source.  Missing or "
                              "invalid channel association information.");
            // 65535 means an unspecified type or no associated colour. Such a channel belongs to
            // no colour and leaves no trace here.
            if (typ == 65535 || asoc == 65535)
                continue;
            // Associations count colours from 1, so 3 is colour 2. Association 0 means the whole
            // image; it is kept on colour 0 with a flag until finalize spreads it. Associations 0
            // and 1 therefore share a slot, and using both for one type is a duplicate.
            const int idx = asoc == 0 ? 0 : asoc - 1;
            // Grows past what is needed, so the vector can be longer than num_colours, and
            // num_colours is the count that matters. With an empty vector and index 2 the size
            // becomes 5.
            if (idx >= static_cast<int>(channels.size()))
                channels.resize(channels.size() + idx + 3);
            num_colours = std::max(num_colours, idx + 1);
            j2_channel& ch = channels[idx];
            if (ch.channel_idx[typ] >= 0)
                ord_jp2_error(kDuplicate);
            ch.channel_idx[typ] = cn;
            if (asoc == 0)
                ch.all_channels[typ] = true;
        }
        if (!box.close())
            ord_jp2_error("Malformed channel definition (cdef) box found in JP2-family data source.  The box appears "
                          "to be too long.");
        return;
    }
    std::uint8_t otyp = 0;
    if (box.read(&otyp, 1) != 1 || otyp > 2)
        ord_jp2_error("Malformed opacity (opct) box found in JPX data source.  Failed to read valid Otyp field.");
    // Only a flag is kept for an opacity box, because its channel number depends on the number of
    // colours, which finalize settles.
    if (otyp == 0)
        opct_opacity = true;
    else if (otyp == 1)
        opct_premult = true;
    else {
        std::uint8_t nch = 0;
        if (box.read(&nch, 1) != 1)
            ord_jp2_error("Malformed opacity (opct) box found in JPX data source.  Failed to read valid Nch field.");
        have_chroma_key = true;
        channels.assign(nch, j2_channel());
        num_colours = nch;
        // No colour's key takes more than 4 bytes: a longer key can never
        // match the colours, so no more is read.
        const int most = nch * kMaxKeyBytes;
        // Room for one byte beyond the longest acceptable key, so that receiving it proves the key
        // too long. With 3 colours the limit is 12 bytes and the buffer holds 13.
        chroma_key_buf.resize(most + 1);
        int got = 0;
        while (got <= most) {
            // A read may return fewer bytes than asked for, hence the loop.
            const int n = box.read(chroma_key_buf.data() + got, most + 1 - got);
            if (n <= 0)
                break;
            got += n;
        }
        if (got > most)
            ord_jp2_error(kChromaKeyLength);
        // The exact length is kept because resolve_cmap_channels checks it against the bit depths
        // of the colours.
        chroma_key_buf.resize(got);
    }
    if (!box.close())
        ord_jp2_error("Malformed opacity (opct) box found in JPX data source.  The box appears to be too long.");
}

// Settles the number of colours and fills what was left undeclared. When reading, it also turns
// whole-image and opct declarations into a channel number for each colour.
void j2_channels::finalize(int colours, bool for_writing)
{
    // Zero means that the colour space does not give a count, and the declared number stands.
    int n = colours == 0 ? num_colours : colours;
    if (num_colours > n) {
        // When reading, three declared colours in a one-colour space are all kept. In other cases
        // of excess the count drops to that of the colour space and the colours beyond it are
        // ignored.
        if (!for_writing && n == 1 && num_colours == 3) {
            ord_jp2_warning("Looks like the file contains an illegal channel definitions (cdef) box; trying to fix "
                            "the problem so that content can still be rendered.");
            n = 3;
        } else
            ord_jp2_warning("A `jp2_channels' object indicates the presence of more colour channels than the number "
                            "which is associated with the specified colour space.  This may happen while reading a "
                            "JP2-family data source which contains an illegal channel definitions (cdef) box, or it "
                            "may happen while writing a JP2-family file if the `jp2_channels' object has been "
                            "incorrectly initialized.");
    }
    if (have_chroma_key && num_colours != n)
        ord_jp2_error("Malformed opacity (opct) box encountered in a JPX file indicates a different number of colour "
                      "channels to that associated with the specified colour space.");
    if (num_colours < n) {
        // Defaults apply only when nothing at all was declared; a partial definition is not filled
        // in this way.
        const bool defaults = num_colours == 0 && !opct_opacity && !opct_premult && !have_chroma_key;
        if (static_cast<int>(channels.size()) < n)
            channels.resize(n);
        // Slots from num_colours up may already exist in the vector, so they are reset rather than
        // assumed fresh.
        for (int c = num_colours; c < n; ++c)
            channels[c] = j2_channel();
        if (defaults)
            for (int c = 0; c < n; ++c) {
                // By default colour c is component c of code-stream 0 when writing and channel c
                // when reading, so three colours read channels 0, 1 and 2.
                if (for_writing) {
                    channels[c].codestream_idx[0] = 0;
                    channels[c].component_idx[0] = c;
                } else
                    channels[c].channel_idx[0] = c;
            }
    }
    num_colours = n;
    if (for_writing) {
        if (have_chroma_key)
            for (int c = 0; c < n; ++c)
                if (channels[c].channel_idx[1] >= 0 || channels[c].channel_idx[2] >= 0)
                    ord_jp2_error("The chroma-key feature offered by the `jp2_channels' interface may not be used in "
                                  "conjunction with opacity or pre-multiplied opacity channels.");
        // When writing, channel numbers are not known until assign_cmap_channels, so the steps
        // below apply only to reading.
        return;
    }
    // Spreads whole-image channels from colour 0 to the others. A colour that already has its own
    // channel for the function makes the definition ambiguous and is an error.
    for (int f = 0; f < 3 && n > 0; ++f) {
        if (!channels[0].all_channels[f])
            continue;
        for (int c = 1; c < n; ++c) {
            if (channels[c].channel_idx[f] >= 0)
                ord_jp2_error(kDuplicate);
            channels[c].channel_idx[f] = channels[0].channel_idx[f];
        }
    }
    // An opct box names no channels. Its colours are channels 0 to n-1 in order, and the opacity
    // is the next one: channel 3 for three colours.
    for (int c = 0; c < n; ++c) {
        if (opct_opacity || opct_premult || have_chroma_key)
            channels[c].channel_idx[0] = c;
        if (opct_opacity)
            channels[c].channel_idx[1] = n;
        if (opct_premult)
            channels[c].channel_idx[2] = n;
    }
    // Common writers declare a grey image's extra bands as unassociated and
    // leave the grey colour without a channel of its own: a colour left so
    // takes the channel it would have without channel definitions, unless
    // that channel is an opacity.
    bool defaulted = false;
    for (int c = 0; c < n; ++c) {
        if (channels[c].channel_idx[0] >= 0)
            continue;
        // For a grey image whose only definition makes channel 1 its opacity, colour 0 takes
        // channel 0. Had channel 0 been the opacity, the colour would have nowhere to come from,
        // which is an error.
        bool carries_opacity = false;
        for (int o = 0; o < n && !carries_opacity; ++o)
            carries_opacity = channels[o].channel_idx[1] == c || channels[o].channel_idx[2] == c;
        if (carries_opacity)
            ord_jp2_error("Incomplete set of colour channel definitions found in a `jp2_channels' object.  This is "
                          "likely due to a malformed channel definitions (cdef) box in the JP2-family data source.");
        channels[c].channel_idx[0] = c;
        defaulted = true;
    }
    if (defaulted)
        ord_jp2_warning("The channel definitions (cdef) box leaves a colour without a colour channel; it is taken from "
                        "the channel that carries it when there are no channel definitions.");
}

// Binds the channel numbers that fall in this map's range to a code-stream, component and table.
// It must be called once for each code-stream in order, as each call moves the start of the range.
void j2_channels::resolve_cmap_channels(const j2_component_map* map, int codestream_idx)
{
    // With no colour count from the colour space or a box, each channel of the map becomes a
    // colour.
    if (num_colours == 0)
        finalize(map->get_num_cmap_channels(), false);
    // The map covers the numbers from first up to but not including lim. If the first code-stream
    // has 3 channels, the second starts at 3, and channel 3 is then channel 0 of its map.
    const std::int64_t first = resolved_cmap_channels;
    const std::int64_t lim = first + map->get_num_cmap_channels();
    resolved_cmap_channels = lim;
    bool unresolved = false;
    for (int c = 0; c < num_colours; ++c)
        for (int f = 0; f < 3; ++f) {
            j2_channel& ch = channels[c];
            const int idx = ch.channel_idx[f];
            if (idx < 0)
                continue;
            if (idx < first || idx >= lim) {
                // A number outside the range is no error, as another code-stream may own it. It
                // counts as unresolved only if no earlier call has bound it.
                unresolved = unresolved || ch.codestream_idx[f] < 0;
                continue;
            }
            const j2_cmap_channel* m = map->get_channel(static_cast<int>(idx - first));
            ch.codestream_idx[f] = codestream_idx;
            ch.component_idx[f] = m->component_idx;
            ch.lut_idx[f] = m->lut_idx;
            // The depth and sign kept are those of the colour function; the chroma key below is
            // decoded with them.
            if (f == 0) {
                ch.bit_depth = m->bit_depth;
                ch.is_signed = m->is_signed;
            }
        }
    // Key values lie packed with widths that follow from the bit depths, so none can be located
    // until the channels of all colours are resolved.
    if (unresolved || !have_chroma_key)
        return;
    std::size_t used = 0;
    for (int c = 0; c < num_colours; ++c) {
        j2_channel& ch = channels[c];
        // Whole bytes for each colour: a depth of 8 takes one and 12 takes two. An unknown depth
        // takes none.
        const int nbytes = ch.bit_depth < 1 ? 0 : (ch.bit_depth + 7) / 8;
        if (nbytes > kMaxKeyBytes || static_cast<std::size_t>(nbytes) > chroma_key_buf.size() - used)
            ord_jp2_error(kChromaKeyLength);
        std::uint32_t v = 0;
        // Bytes are stored with the most significant first.
        for (int i = 0; i < nbytes; ++i)
            v = (v << 8) | chroma_key_buf[used + i];
        used += nbytes;
        // Extends the sign of a short value: at depth 8 the byte 0xFE has bit 7 set and becomes
        // 0xFFFFFFFE, which is -2. A 32-bit value is already complete, and shifting by 32 would be
        // undefined.
        if (ch.is_signed && ch.bit_depth < 32) {
            const std::uint32_t mask = (std::uint32_t(1) << ch.bit_depth) - 1;
            v &= mask;
            if (v & (std::uint32_t(1) << (ch.bit_depth - 1)))
                v |= ~mask;
        }
        ch.chroma_key = static_cast<std::int32_t>(v);
    }
    // The widths must add up to the buffer exactly; left-over bytes are as wrong as missing ones.
    if (used != chroma_key_buf.size())
        ord_jp2_error(kChromaKeyLength);
}

// A function without a channel number has nothing to resolve and does not count against the
// result.
bool j2_channels::all_channels_resolved() const
{
    for (int c = 0; c < num_colours; ++c)
        for (int f = 0; f < 3; ++f)
            if (channels[c].channel_idx[f] >= 0 && channels[c].codestream_idx[f] < 0)
                return false;
    return true;
}

void j2_channels::copy(const j2_channels* src)
{
    if (!channels.empty() || !chroma_key_buf.empty())
        ord_jp2_error("Trying to copy a `jp2_channels' object to another object which has already been initialized.  "
                      "Reinitialization is not permitted.");
    *this = *src;
    // The copy has met no code-streams of its own yet, so its channel numbering starts again from
    // 0.
    resolved_cmap_channels = 0;
}

int jp2_channels::get_num_colours() const
{
    return state_ ? state_->num_colours : 0;
}

// Common lookup behind the three public getters, which pass function 0, 1 or 2. When the function
// has no code-stream for this colour the result is false and the outputs are untouched.
bool jp2_channels::get_mapping(int function, int colour, int& comp_idx, int& lut_idx, int& codestream_idx) const
{
    if (!state_ || colour < 0 || colour >= state_->num_colours)
        return false;
    const j2_channel& ch = state_->channels[colour];
    if (ch.codestream_idx[function] < 0)
        return false;
    comp_idx = ch.component_idx[function];
    lut_idx = ch.lut_idx[function];
    codestream_idx = ch.codestream_idx[function];
    // Code-streams from the base upwards are renumbered on the way out. With base 2 and offset 3,
    // index 1 stays 1 and index 2 becomes 5.
    if (codestream_idx >= codestream_base_)
        codestream_idx += codestream_offset_;
    return true;
}

bool jp2_channels::get_colour_mapping(int colour, int& comp_idx, int& lut_idx, int& codestream_idx) const
{
    return get_mapping(0, colour, comp_idx, lut_idx, codestream_idx);
}

bool jp2_channels::get_opacity_mapping(int colour, int& comp_idx, int& lut_idx, int& codestream_idx) const
{
    return get_mapping(1, colour, comp_idx, lut_idx, codestream_idx);
}

bool jp2_channels::get_premult_mapping(int colour, int& comp_idx, int& lut_idx, int& codestream_idx) const
{
    return get_mapping(2, colour, comp_idx, lut_idx, codestream_idx);
}

bool jp2_channels::get_chroma_key(int colour, std::int32_t& key) const
{
    if (!state_ || !state_->have_chroma_key || colour < 0 || colour >= state_->num_colours)
        return false;
    key = state_->channels[colour].chroma_key;
    return true;
}

// Looks at each colour, so a function present for only some of them still counts.
bool jp2_channels::any_codestream(int function) const
{
    if (!state_)
        return false;
    for (int c = 0; c < state_->num_colours; ++c)
        if (state_->channels[c].codestream_idx[function] >= 0)
            return true;
    return false;
}

bool jp2_channels::has_opacity() const
{
    return any_codestream(1);
}

bool jp2_channels::has_premultiplied_opacity() const
{
    return any_codestream(2);
}

// May be applied once, before anything else is stored. A count of 0 leaves the number of colours
// open for finalize to take from the colour space, and a negative count is treated as 0.
void j2_channels::init(int colours)
{
    if (!channels.empty() || !chroma_key_buf.empty() || num_colours != 0)
        ord_jp2_error("Attempting to initialize a `jp2_channels' object multiple times.  `jp2_channels::init' may be "
                      "applied only to an object which is not yet initialized.");
    num_colours = std::max(colours, 0);
    channels.assign(static_cast<std::size_t>(num_colours), j2_channel());
}

// The writing counterpart of resolve_cmap_channels: it finds or adds a map channel for each
// component and table pair of this code-stream and records its number. It also has to go through
// the code-streams in order.
void j2_channels::assign_cmap_channels(j2_component_map* map, int codestream_idx)
{
    if (num_colours == 0)
        finalize(map->get_num_cmap_channels(), true);
    const std::int64_t first = resolved_cmap_channels;
    for (int c = 0; c < num_colours; ++c)
        for (int f = 0; f < 3; ++f) {
            j2_channel& ch = channels[c];
            if (ch.codestream_idx[f] != codestream_idx)
                continue;
            // The map reuses a channel that has the same component and table. Colours sharing one
            // opacity therefore get the same number, which is how save_box recognizes a
            // whole-image opacity.
            const int idx = map->add_cmap_channel(ch.component_idx[f], ch.lut_idx[f]);
            ch.channel_idx[f] = static_cast<int>(first + idx);
            if (f == 0) {
                const j2_cmap_channel* m = map->get_channel(idx);
                ch.bit_depth = m->bit_depth;
                ch.is_signed = m->is_signed;
                // A chroma key box lists its values by position and names no channels, so colour c
                // has to be channel c of the map.
                if (have_chroma_key && idx != c)
                    ord_jp2_error("Attempting to create a JPX file which uses chroma-keys in an incompatible manner "
                                  "across compositing layers which share a common codestream.  The JPX file format "
                                  "has insufficient flexibility in its channel mapping rules to allow arbitrary "
                                  "binding between image components and colour channels at the same time as chroma "
                                  "keying.");
            }
        }
    // Channels the map gained above belong to this code-stream's range too.
    resolved_cmap_channels = first + map->get_num_cmap_channels();
}

// Compares channel numbers and not the components behind them, so it is meaningful once both
// objects have their numbers. Depth and sign matter only with chroma keys, whose stored form
// depends on them.
bool j2_channels::compare(const j2_channels* other) const
{
    if (num_colours != other->num_colours || have_chroma_key != other->have_chroma_key)
        return false;
    for (int c = 0; c < num_colours; ++c) {
        const j2_channel& a = channels[c];
        const j2_channel& b = other->channels[c];
        for (int f = 0; f < 3; ++f)
            if (a.channel_idx[f] != b.channel_idx[f])
                return false;
        if (have_chroma_key &&
            (a.chroma_key != b.chroma_key || a.bit_depth != b.bit_depth || a.is_signed != b.is_signed))
            return false;
    }
    return true;
}

bool j2_channels::uses_palette() const
{
    for (int c = 0; c < num_colours; ++c)
        if (channels[c].lut_idx[0] >= 0)
            return true;
    return false;
}

// Writes an opct box, a cdef box or nothing. Nothing is needed when the colours are channels 0, 1,
// 2 and so on, with no opacity and no chroma key, because a reader assumes just that.
void j2_channels::save_box(jp2_output_box* super_box, bool jp2_only)
{
    if (num_colours == 0)
        return;
    // A function is declared for the whole image when every colour names the
    // same channel for it (for the colour function only with several colours).
    for (int f = 0; f < 3; ++f) {
        // With a single colour the loop does not run and this stays true, so a lone opacity is
        // declared for the whole image while a lone colour is not.
        bool same = true;
        for (int c = 1; c < num_colours; ++c)
            same = same && channels[c].channel_idx[f] == channels[0].channel_idx[f];
        const bool whole = same && (num_colours > 1 || f != 0);
        for (int c = 0; c < num_colours; ++c)
            channels[c].all_channels[f] = whole;
    }
    const j2_channel& first = channels[0];
    // The opct box belongs to JPX. With jp2_only set, an opacity that would have fitted into one
    // goes into a cdef box instead.
    bool opct_ok = have_chroma_key || !jp2_only;
    bool in_order = true;
    for (int c = 0; c < num_colours; ++c)
        in_order = in_order && channels[c].channel_idx[0] == c;
    bool cdef_needed;
    // Also holds when a function is absent, since the colours then share the same negative number.
    if (first.all_channels[1] && first.all_channels[2]) {
        opct_ok = opct_ok && in_order;
        cdef_needed = !in_order || have_chroma_key;
    } else {
        opct_ok = false;
        cdef_needed = true;
    }
    const bool opacity = first.channel_idx[1] >= 0, premult = first.channel_idx[2] >= 0;
    bool force_cdef = false;
    // Without opacity, an opct box has only a chroma key to record. It can state just one kind of
    // opacity, so having both kinds forces a cdef box. So does an opacity in any channel but the
    // one after the colours, since opct implies that position: channel 3 for three colours.
    if (!opacity && !premult)
        opct_ok = opct_ok && have_chroma_key;
    else if (opacity && premult)
        force_cdef = true;
    else if ((opacity ? first.channel_idx[1] : first.channel_idx[2]) != num_colours)
        force_cdef = true;
    else
        cdef_needed = true;

    jp2_output_box sub;
    if (!force_cdef && opct_ok) {
        if (have_chroma_key && num_colours > 255)
            ord_jp2_error("Attempting to write a JPX opacity box with chroma key values for more than 255 channels.  "
                          "This is not possible within the syntactic constraints of the opct box.");
        sub.open(super_box, jp2_box_type("opct"));
        const std::uint8_t otyp = opacity ? 0 : premult ? 1 : 2;
        sub.write(&otyp, 1);
        if (otyp == 2) {
            const std::uint8_t nch = static_cast<std::uint8_t>(num_colours);
            sub.write(&nch, 1);
            for (int c = 0; c < num_colours; ++c) {
                const int depth = channels[c].bit_depth;
                const int nbytes = depth < 1 ? 0 : (depth + 7) / 8;
                const std::int64_t key = channels[c].chroma_key;
                // Most significant byte first and with the same widths that resolve_cmap_channels
                // expects: a 12-bit key of 0x123 is written as 01 23.
                for (int i = nbytes - 1; i >= 0; --i) {
                    const std::uint8_t b = static_cast<std::uint8_t>(key >> (8 * i));
                    sub.write(&b, 1);
                }
            }
        }
        sub.close();
        return;
    }
    if (!force_cdef && !cdef_needed)
        return;
    struct Entry {
        std::uint16_t cn, typ, asoc;
    };
    // Collected first because the box states the number of entries ahead of them.
    std::vector<Entry> entries;
    for (int c = 0; c < num_colours; ++c)
        for (int f = 0; f < 3; ++f) {
            const j2_channel& ch = channels[c];
            // Functions without a component are left out, and a whole-image function is written
            // once, from colour 0.
            if (ch.component_idx[f] < 0 || (ch.all_channels[f] && c > 0))
                continue;
            // Three colours in order with one opacity in channel 3 give the channel, type and
            // association triples (0,0,1), (3,1,0), (1,0,2) and (2,0,3).
            entries.push_back({static_cast<std::uint16_t>(ch.channel_idx[f]), static_cast<std::uint16_t>(f),
                               static_cast<std::uint16_t>(ch.all_channels[f] ? 0 : c + 1)});
        }
    sub.open(super_box, jp2_box_type("cdef"));
    sub.write(static_cast<std::uint16_t>(entries.size()));
    for (const Entry& e : entries) {
        sub.write(e.cn);
        sub.write(e.typ);
        sub.write(e.asoc);
    }
    sub.close();
}

void jp2_channels::init(int num_colours)
{
    if (state_)
        state_->init(num_colours);
}

void jp2_channels::copy(jp2_channels src)
{
    if (!state_ || !src.state_)
        return;
    state_->copy(src.state_);
    // The copied numbers refer to the component maps of the source. The components and tables are
    // kept, and assign_cmap_channels derives new numbers from them.
    for (j2_channel& ch : state_->channels)
        for (int f = 0; f < 3; ++f)
            ch.channel_idx[f] = -1;
}

namespace {

// Shared by the three setters. The colour must lie within the count given to init, so init has to
// come first. The code-stream index is stored as given, without regard to the base and offset that
// get_mapping applies.
bool set_function(j2_channels* state, int function, int colour, int comp_idx, int lut_idx, int codestream_idx)
{
    if (!state || colour < 0 || colour >= state->num_colours)
        return false;
    j2_channel& ch = state->channels[colour];
    ch.component_idx[function] = comp_idx;
    ch.lut_idx[function] = (function < 2 && lut_idx < 0) ? -1 : lut_idx;
    ch.codestream_idx[function] = codestream_idx;
    return true;
}

} // namespace

bool jp2_channels::set_colour_channel(int colour, int comp_idx, int lut_idx, int codestream_idx)
{
    return set_function(state_, 0, colour, comp_idx, lut_idx, codestream_idx);
}

bool jp2_channels::set_opacity_channel(int colour, int comp_idx, int lut_idx, int codestream_idx)
{
    return set_function(state_, 1, colour, comp_idx, lut_idx, codestream_idx);
}

bool jp2_channels::set_premult_channel(int colour, int comp_idx, int lut_idx, int codestream_idx)
{
    return set_function(state_, 2, colour, comp_idx, lut_idx, codestream_idx);
}

bool jp2_channels::set_chroma_key_value(int colour, std::int32_t key_value)
{
    if (!state_ || colour < 0 || colour >= state_->num_colours)
        return false;
    state_->channels[colour].chroma_key = key_value;
    // One call turns chroma keying on for the whole object. save_box then writes a value for every
    // colour, including those whose key was not set, so each should be given one.
    state_->have_chroma_key = true;
    return true;
}

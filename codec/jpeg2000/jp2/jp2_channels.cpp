/*
 * Turns a channel definition (cdef) or opacity (opct) box into a table of channel numbers per
 * colour and function (0 colour, 1 opacity, 2 premultiplied opacity), then ties those numbers to
 * code-stream components and lookup tables. The box is read into a fresh object; finalize then
 * settles the number of colours and fills in what the box left implicit. resolve_cmap_channels
 * follows, once per code-stream, and each call claims the next run of channel numbers. A negative
 * index means undefined or not yet resolved, and the jp2_channels handle answers queries from the
 * resolved table.
 */
#include "jpeg2000/jp2/jp2_channels.h"

#include <algorithm>

#include "jpeg2000/jp2/j2_component_map.h"
#include "jpeg2000/jp2/jp2_input_box.h"
#include "jpeg2000/jp2/ord_jp2_report.h"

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
    // One box per object: an earlier cdef box shows in num_colours, an earlier opct box in the key
    // or in one of the two flags.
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
            // Types 0 to 2 index channel_idx directly, so the others must be gone before that: 3
            // to 65534 are errors here and 65535 is skipped below.
            if (!box.read(cn) || !box.read(typ) || !box.read(asoc) || (typ >= 3 && typ < 65535))
                ord_jp2_error("Malformed channel definition (cdef) box found in JP2-family data source.  Missing or "
                              "invalid channel association information.");
            // Such entries leave no trace. A box made up of nothing else keeps num_colours at 0,
            // and finalize then applies the defaults.
            if (typ == 65535 || asoc == 65535)
                continue;
            // Association 0 means the whole image and is parked in colour 0 with the all_channels
            // mark until finalize spreads it; association 1 is colour 0 itself, and 3 is colour 2.
            // Associations 0 and 1 with the same type therefore collide as duplicates.
            const int idx = asoc == 0 ? 0 : asoc - 1;
            // The vector grows past what is needed: from empty, index 2 makes 5 entries while
            // num_colours becomes 3. Use num_colours, not the vector's size, as the count. The
            // reference below is taken after the resize, which may move the entries.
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
    if (otyp == 0)
        opct_opacity = true;
    else if (otyp == 1)
        opct_premult = true;
    else {
        std::uint8_t nch = 0;
        if (box.read(&nch, 1) != 1)
            ord_jp2_error("Malformed opacity (opct) box found in JPX data source.  Failed to read valid Nch field.");
        // Type 2 is a chroma key. The key's bytes can't be divided among the colours yet, because
        // the bit depths become known only in resolve_cmap_channels.
        have_chroma_key = true;
        channels.assign(nch, j2_channel());
        num_colours = nch;
        // No colour's key takes more than 4 bytes: a longer key can never
        // match the colours, so no more is read.
        const int most = nch * kMaxKeyBytes;
        // One spare byte reveals a key that is too long: 3 colours allow 12 bytes, and a 13th read
        // into the spare place raises the error.
        chroma_key_buf.resize(most + 1);
        int got = 0;
        while (got <= most) {
            const int n = box.read(chroma_key_buf.data() + got, most + 1 - got);
            if (n <= 0)
                break;
            got += n;
        }
        if (got > most)
            ord_jp2_error(kChromaKeyLength);
        chroma_key_buf.resize(got);
    }
    if (!box.close())
        ord_jp2_error("Malformed opacity (opct) box found in JPX data source.  The box appears to be too long.");
}

// Passing 0 for colours accepts the count found in the box. Writing stops after the defaults and
// the chroma key check; the steps after that expand definitions that were read from a file.
void j2_channels::finalize(int colours, bool for_writing)
{
    int n = colours == 0 ? num_colours : colours;
    if (num_colours > n) {
        // A single-colour space with three defined colours is widened to three. In the other cases
        // n stands and the surplus entries are cut off by the smaller num_colours.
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
        // Defaults apply only if nothing at all was defined. After a partial definition the added
        // colours stay blank, and on reading the last check of this method rejects them unless an
        // opct box or an all_channels entry fills them.
        const bool defaults = num_colours == 0 && !opct_opacity && !opct_premult && !have_chroma_key;
        if (static_cast<int>(channels.size()) < n)
            channels.resize(n);
        for (int c = num_colours; c < n; ++c)
            channels[c] = j2_channel();
        if (defaults)
            for (int c = 0; c < n; ++c) {
                // Writing maps colour c straight to component c of code-stream 0; reading maps it
                // to channel c, which still has to be resolved.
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
        return;
    }
    // Spreads whole-image definitions from colour 0. With 3 colours, channel 3 given as opacity
    // for association 0 becomes the opacity channel of all three; a colour that already has its
    // own channel for that function is a duplicate.
    for (int f = 0; f < 3 && n > 0; ++f) {
        if (!channels[0].all_channels[f])
            continue;
        for (int c = 1; c < n; ++c) {
            if (channels[c].channel_idx[f] >= 0)
                ord_jp2_error(kDuplicate);
            channels[c].channel_idx[f] = channels[0].channel_idx[f];
        }
    }
    // An opct box names no channel numbers, so they are implied: colour c is channel c and the
    // opacity channel comes right after the colours, channel 3 for 3 colours.
    for (int c = 0; c < n; ++c) {
        if (opct_opacity || opct_premult || have_chroma_key)
            channels[c].channel_idx[0] = c;
        if (opct_opacity)
            channels[c].channel_idx[1] = n;
        if (opct_premult)
            channels[c].channel_idx[2] = n;
    }
    for (int c = 0; c < n; ++c)
        if (channels[c].channel_idx[0] < 0)
            ord_jp2_error("Incomplete set of colour channel definitions found in a `jp2_channels' object.  This is "
                          "likely due to a malformed channel definitions (cdef) box in the JP2-family data source.");
}

// Channel numbers run on from one code-stream to the next. If the first map has 3 channels it
// covers 0 to 2, and a second map with 1 channel covers 3, which is entry 0 of that map. Calls
// must therefore come in code-stream order.
void j2_channels::resolve_cmap_channels(const j2_component_map* map, int codestream_idx)
{
    if (num_colours == 0)
        finalize(map->get_num_cmap_channels(), false);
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
            // A channel outside this run may have been resolved by an earlier call; it holds back
            // the chroma key only if it has no code-stream yet.
            if (idx < first || idx >= lim) {
                unresolved = unresolved || ch.codestream_idx[f] < 0;
                continue;
            }
            const j2_cmap_channel* m = map->get_channel(static_cast<int>(idx - first));
            ch.codestream_idx[f] = codestream_idx;
            ch.component_idx[f] = m->component_idx;
            ch.lut_idx[f] = m->lut_idx;
            // Only the colour function sets the depth and sign, which the chroma key decoding
            // below depends on.
            if (f == 0) {
                ch.bit_depth = m->bit_depth;
                ch.is_signed = m->is_signed;
            }
        }
    if (unresolved || !have_chroma_key)
        return;
    std::size_t used = 0;
    for (int c = 0; c < num_colours; ++c) {
        j2_channel& ch = channels[c];
        // Each key value takes whole bytes: 8 bits use 1 and 12 bits use 2.
        const int nbytes = ch.bit_depth < 1 ? 0 : (ch.bit_depth + 7) / 8;
        // used never exceeds the buffer's size, thanks to this very test, so the unsigned
        // subtraction cannot wrap.
        if (nbytes > kMaxKeyBytes || static_cast<std::size_t>(nbytes) > chroma_key_buf.size() - used)
            ord_jp2_error(kChromaKeyLength);
        std::uint32_t v = 0;
        for (int i = 0; i < nbytes; ++i)
            v = (v << 8) | chroma_key_buf[used + i];
        used += nbytes;
        // Sign extension: with 8 bits, 0xF0 has its top bit 0x80 set and becomes 0xFFFFFFF0, which
        // is -16. A 32-bit value already fills the word, and shifting by 32 would be undefined.
        if (ch.is_signed && ch.bit_depth < 32) {
            const std::uint32_t mask = (std::uint32_t(1) << ch.bit_depth) - 1;
            v &= mask;
            if (v & (std::uint32_t(1) << (ch.bit_depth - 1)))
                v |= ~mask;
        }
        ch.chroma_key = static_cast<std::int32_t>(v);
    }
    // Leftover bytes mean the key was written for other bit depths.
    if (used != chroma_key_buf.size())
        ord_jp2_error(kChromaKeyLength);
}

// Undefined functions don't count against the result, and an object without colours reports true.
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
    // Mappings already resolved come across, but the numbering restarts: the copy's next resolve
    // call covers channels from 0 again.
    resolved_cmap_channels = 0;
}

int jp2_channels::get_num_colours() const
{
    return state_ ? state_->num_colours : 0;
}

// The outputs are written only on success. The function must be 0 to 2 and is not checked here;
// the three wrappers below pass constants.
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
    // Indices from the base upward are shifted and lower ones kept: with base 2 and offset 5,
    // code-stream 2 is reported as 7 and 1 stays 1.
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

// The key is decoded by resolve_cmap_channels once the defined channels are resolved, so asking
// earlier returns true with a value not yet taken from the box.
bool jp2_channels::get_chroma_key(int colour, std::int32_t& key) const
{
    if (!state_ || !state_->have_chroma_key || colour < 0 || colour >= state_->num_colours)
        return false;
    key = state_->channels[colour].chroma_key;
    return true;
}

// Looks at resolved mappings, not definitions: a defined opacity channel that has no code-stream
// yet does not show up here.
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

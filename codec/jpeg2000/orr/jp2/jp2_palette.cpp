/*
 * Converts palettes between the bytes of a "pclr" box and tables of left-justified 32-bit entries,
 * and hands those tables out as floats or 16-bit fixed point. A palette is filled in one of three
 * ways: parsed from a box, copied from another palette, or sized by `init` and then given its
 * tables one at a time by `set_table`. The handles work on a shared `j2_palette`, in which a table
 * count of zero means empty; filling one that already has tables is an error. Saving first
 * validates the palette, then undoes the centring and justification that reading or `set_table`
 * applied.
 */
#include "orr/jp2/jp2_palette.h"

#include <cmath>
#include <cstdlib>

#include "orr/jp2/jp2_input_box.h"
#include "orr/jp2/jp2_output_box.h"
#include "orr/jp2/ord_jp2_report.h"

void jp2_palette::read_pclr_box(jp2_input_box& box)
{
    // With nowhere to store the tables, the box is closed and its contents are dropped.
    if (!state_) {
        box.close();
        return;
    }
    j2_palette& p = *state_;
    if (p.num_luts > 0)
        ord_jp2_error("Attempting to read a JP2 palette box (pclr) into a `jp2_palette' object which has already "
                      "been initialized.");
    p.initialized = true;
    std::uint16_t ne = 0;
    std::uint8_t npc = 0;
    // The table count comes from one byte, so it cannot exceed 255 and needs only a lower bound.
    if (!box.read(ne) || box.read(&npc, 1) != 1 || ne < 1 || ne > 1024 || npc < 1)
        ord_jp2_error("Malformed palette (pclr) box found in JP2-family data source.  Insufficient or illegal "
                      "fields encountered.");
    std::vector<int> depths(npc);
    std::int64_t entry_bytes = 0;
    for (int t = 0; t < npc; ++t) {
        std::uint8_t b = 0;
        if (box.read(&b, 1) != 1)
            ord_jp2_error("Malformed palette (pclr) box found in JP2-family data source.  The box contains "
                          "insufficient bit-depth specifiers.");
        // The low seven bits hold the depth minus one and the top bit marks signed samples: 0x87
        // becomes -8, 0x0B becomes 12.
        if ((b & 0x7F) > 37)
            ord_jp2_error("Malformed palette (pclr) box found in JP2-family data. source.  The box contains an "
                          "illegal bit-depth specifier.  Bit depths may not exceed 38 bits per sample.");
        const int depth = (b & 0x7F) + 1;
        depths[t] = (b & 0x80) ? -depth : depth;
        // Each sample takes whole bytes, so a 12-bit one counts as 2.
        entry_bytes += (depth + 7) / 8;
    }
    const char* const kShort =
        "Malformed palette (pclr) box found in JP2-family data source.  The box contains insufficient palette "
        "entries.";
    // The tables are allocated only when the box holds their bytes.
    const std::int64_t left = box.bytes_left();
    // A negative count skips this test; the reads in the loop below still catch missing bytes.
    if (left >= 0 && left < entry_bytes * ne)
        ord_jp2_error(kShort);
    p.num_entries = ne;
    p.num_luts = npc;
    p.bit_depths = depths;
    p.luts.assign(npc, std::vector<std::int32_t>(ne));
    for (int e = 0; e < ne; ++e)
        for (int t = 0; t < npc; ++t) {
            const int depth = std::abs(depths[t]);
            const int nbytes = (depth + 7) / 8;
            // Five bytes hold the widest accepted sample, 38 bits.
            std::uint8_t buf[5];
            if (box.read(buf, nbytes) != nbytes)
                ord_jp2_error(kShort);
            std::uint64_t v = 0;
            for (int i = 0; i < nbytes; ++i)
                v = (v << 8) | buf[i];
            // Clears the padding above the sample's depth, which for signed samples may hold
            // copies of the sign bit.
            v &= (std::uint64_t(1) << depth) - 1;
            // Left-justify in 32 bits; depths above 32 keep their 32 most
            // significant bits.
            const std::uint32_t word =
                depth <= 32 ? static_cast<std::uint32_t>(v << (32 - depth)) : static_cast<std::uint32_t>(v >> (depth - 32));
            // For unsigned 8-bit samples, 255 becomes 0xFF000000 and is stored as 0x7F000000,
            // while 0 is stored as -2^31.
            p.luts[t][e] = static_cast<std::int32_t>(depths[t] > 0 ? word ^ 0x80000000u : word);
        }
    // Clamped only now because the loop above needs the depths as coded in the box. The entries
    // keep 32 bits at most, and `save_box` relies on that limit for its shift and its 4-byte
    // buffer.
    for (int& d : p.bit_depths)
        if (std::abs(d) > 32)
            d = d < 0 ? -32 : 32;
    if (!box.close())
        ord_jp2_error("Malformed palette (pclr) box encountered in JP2-family data source.  Box appears to be too "
                      "long.");
}

void j2_palette::finalize()
{
    if (num_luts == 0)
        return;
    bool ok = num_luts <= 255 && num_entries >= 1 && num_entries <= 1024 &&
              bit_depths.size() == static_cast<std::size_t>(num_luts) && luts.size() == bit_depths.size();
    // `ok` is tested first, so the tables are indexed only once both vectors are known to have the
    // same length. A depth of zero marks a table that `init` made but `set_table` never filled.
    for (std::size_t t = 0; ok && t < bit_depths.size(); ++t)
        ok = bit_depths[t] != 0 && std::abs(bit_depths[t]) <= 32 &&
             luts[t].size() == static_cast<std::size_t>(num_entries);
    if (!ok)
        ord_jp2_error("Incomplete or invalid information provided when initializing a `jp2_palette' object.");
}

void j2_palette::copy(const j2_palette* src)
{
    if (num_luts > 0 || !bit_depths.empty())
        ord_jp2_error("Trying to copy a `jp2_palette' object to another object which has already been initialized.  "
                      "Reinitialization is not permitted.");
    *this = *src;
}

int jp2_palette::get_num_luts() const
{
    return state_ ? state_->num_luts : 0;
}

int jp2_palette::get_num_entries() const
{
    return state_ ? state_->num_entries : 0;
}

int jp2_palette::get_bit_depth(int lut_idx) const
{
    if (!state_ || lut_idx < 0 || lut_idx >= state_->num_luts)
        return 0;
    return std::abs(state_->bit_depths[lut_idx]);
}

bool jp2_palette::get_signed(int lut_idx) const
{
    if (!state_ || lut_idx < 0 || lut_idx >= state_->num_luts)
        return false;
    return state_->bit_depths[lut_idx] < 0;
}

// The caller's array must have room for one value per entry. An unsigned 8-bit 255, stored as
// 0x7F000000, comes out as 127/256.
bool jp2_palette::get_lut(int lut_idx, float lut[]) const
{
    if (!state_ || lut_idx < 0 || lut_idx >= state_->num_luts)
        return false;
    for (int e = 0; e < state_->num_entries; ++e)
        lut[e] = static_cast<float>(std::ldexp(double(state_->luts[lut_idx][e]), -32));
    return true;
}

bool jp2_palette::get_lut(int lut_idx, std::int16_t lut[]) const
{
    if (!state_ || lut_idx < 0 || lut_idx >= state_->num_luts)
        return false;
    // Scaling by 2^-32 and then by 2^13 is a shift right by 19; adding 2^18 first rounds to
    // nearest. The sum is 64-bit because it could overflow 32 bits near the top of the range.
    // Results run from -4096 to 4096.
    for (int e = 0; e < state_->num_entries; ++e)
        lut[e] = static_cast<std::int16_t>((std::int64_t(state_->luts[lut_idx][e]) + (1 << 18)) >> 19);
    return true;
}

void j2_palette::init(int luts, int entries)
{
    if (num_luts != 0)
        ord_jp2_error("A `jp2_palette' object may be initialized only once!");
    // The counts size the tables: nothing is allocated for counts that no
    // palette box can hold.
    if (luts < 1 || luts > 255 || entries < 1 || entries > 1024)
        ord_jp2_error("Incomplete or invalid information provided when initializing a `jp2_palette' object.");
    initialized = true;
    num_luts = luts;
    num_entries = entries;
    bit_depths.assign(luts, 0);
    // The parameter hides the member of the same name, hence `this->`.
    this->luts.assign(luts, std::vector<std::int32_t>(entries, 0));
}

bool j2_palette::compare(const j2_palette* other) const
{
    return num_luts == other->num_luts && num_entries == other->num_entries && bit_depths == other->bit_depths &&
           luts == other->luts;
}

void j2_palette::save_box(jp2_output_box* super_box)
{
    if (num_luts == 0)
        return;
    // Must come before any shift below: it ensures depths of 1 to 32, so `32 - depth` stays within
    // 0 to 31.
    finalize();
    // No length is declared, so the contents are buffered and reach `super_box` only at close.
    jp2_output_box sub;
    sub.open(super_box, jp2_box_type("pclr"));
    sub.write(static_cast<std::uint16_t>(num_entries));
    const std::uint8_t npc = static_cast<std::uint8_t>(num_luts);
    sub.write(&npc, 1);
    for (int depth : bit_depths) {
        const std::uint8_t b = static_cast<std::uint8_t>(depth < 0 ? 0x80 + (-depth - 1) : depth - 1);
        sub.write(&b, 1);
    }
    // Entry by entry across the tables, the order in which `read_pclr_box` expects the samples.
    for (int e = 0; e < num_entries; ++e)
        for (int t = 0; t < num_luts; ++t) {
            const int depth = std::abs(bit_depths[t]);
            const int nbytes = (depth + 7) / 8;
            std::uint32_t word = static_cast<std::uint32_t>(luts[t][e]);
            if (bit_depths[t] > 0)
                word ^= 0x80000000u; // unsigned tables are stored centred on zero
            // The shift is unsigned, so padding bits are zero even for negative samples: a signed
            // 12-bit -1 is written as 0x0F 0xFF.
            const std::uint32_t value = word >> (32 - depth);
            std::uint8_t buf[4];
            for (int i = 0; i < nbytes; ++i)
                buf[i] = static_cast<std::uint8_t>(value >> (8 * (nbytes - 1 - i)));
            sub.write(buf, nbytes);
        }
    sub.close();
}

void jp2_palette::init(int num_luts, int num_entries)
{
    if (state_)
        state_->init(num_luts, num_entries);
}

void jp2_palette::copy(jp2_palette src)
{
    if (state_ && src.state_)
        state_->copy(src.state_);
}

// Needs `init` first, since the index is checked against its table count, and `values` must hold
// one value per entry. Setting a table again replaces its depth and entries.
bool jp2_palette::set_table(int lut_idx, const std::int32_t* values, int bit_depth, bool is_signed)
{
    if (!state_ || lut_idx < 0 || lut_idx >= state_->num_luts || bit_depth < 1 || bit_depth > 32)
        return false;
    state_->bit_depths[lut_idx] = is_signed ? -bit_depth : bit_depth;
    std::vector<std::int32_t>& lut = state_->luts[lut_idx];
    for (int e = 0; e < state_->num_entries; ++e) {
        // Left-justified in 32 bits; unsigned tables centred on zero.
        std::uint32_t word = static_cast<std::uint32_t>(values[e]) << (32 - bit_depth);
        // An unsigned 8-bit 200 is 0xC8000000 at this point and is stored as 0x48000000. Bits of a
        // value above `bit_depth` have already been shifted out.
        if (!is_signed)
            word ^= 0x80000000u;
        lut[e] = static_cast<std::int32_t>(word);
    }
    return true;
}

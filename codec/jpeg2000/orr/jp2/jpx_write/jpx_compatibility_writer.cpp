// The writer's side of the compatibility record: features recorded from
// what the file uses or added by the application, and the file-type and
// reader-requirements boxes made from them.

#include <cstring>

#include "orr/jp2/jpx/jpx_compatibility.h"
#include "orr/jp2/jpx_write/ord_jpx_target.h"

// Builds a writer's list of required features and writes it as the ftyp and rreq boxes.
// Requirements arrive through record, the handle's setters or copy, and each lands in a feature
// entry, in the bits entry at the same index and in the two summaries. Writing rreq first records
// the default features still flagged, then turns the bits in the summaries into masks shared by
// the features. A bit missing from its summary gets no mask, so bits and summaries have to change
// together.
int jpx_requirement_bits::first_clear() const
{
    for (int w = 0; w < 8; ++w)
        if (words[w] != 0xFFFFFFFFU)
            for (int b = 0; b < 32; ++b)
                if (!test(32 * w + b))
                    return 32 * w + b;
    return -1;
}

int jpx_compatibility_record::find_standard(int feature) const
{
    for (std::size_t i = 0; i < standard_features.size(); ++i)
        if (standard_features[i].feature == feature)
            return static_cast<int>(i);
    return -1;
}

// Vendor features are matched on all 16 bytes of the UUID; -1 means not listed.
int jpx_compatibility_record::find_vendor(const std::uint8_t uuid[16]) const
{
    for (std::size_t i = 0; i < vendor_features.size(); ++i)
        if (std::memcmp(vendor_features[i].uuid, uuid, 16) == 0)
            return static_cast<int>(i);
    return -1;
}

// Returns the index of the feature, adding it only when it is absent. Features and bits grow
// together, because every user pairs standard_features[i] with standard_bits[i]; a push to one
// alone would shift the requirements onto the wrong features.
int jpx_compatibility_record::add_standard(int feature)
{
    const int found = find_standard(feature);
    if (found >= 0)
        return found;
    standard_feature f;
    f.feature = static_cast<std::uint16_t>(feature);
    standard_features.push_back(f);
    standard_bits.emplace_back();
    return static_cast<int>(standard_features.size()) - 1;
}

// Works as add_standard does, on the vendor pair of arrays. The UUID is copied, so the caller's
// array need not outlive the call.
int jpx_compatibility_record::add_vendor(const std::uint8_t uuid[16])
{
    const int found = find_vendor(uuid);
    if (found >= 0)
        return found;
    vendor_feature f;
    std::memcpy(f.uuid, uuid, 16);
    vendor_features.push_back(f);
    vendor_bits.emplace_back();
    return static_cast<int>(vendor_features.size()) - 1;
}

void jpx_compatibility_record::record(int feature, bool decode_completely)
{
    // A feature already listed keeps the bits it has, whether they came from here, from the
    // application or from a copy. This also lets write_rreq record the defaults again without
    // using up more bits.
    if (find_standard(feature) >= 0)
        return;
    // The reference is taken after add_standard has grown the array, and nothing below adds
    // another entry, so it stays valid.
    bits& b = standard_bits[static_cast<std::size_t>(add_standard(feature))];
    // Each newly recorded feature takes a fully-understand bit of its own, the lowest one free.
    // Once all 256 are taken first_clear gives -1 and the feature stays listed without such a bit.
    const int fu = fu_summary.first_clear();
    if (fu >= 0) {
        fu_summary.set(fu);
        b.fully_understand.set(fu);
    }
    if (decode_completely) {
        const int dc = dc_summary.first_clear();
        if (dc >= 0) {
            dc_summary.set(dc);
            b.decode_completely.set(dc);
        }
    }
    // A richer feature stands in for the default one it extends.
    if (feature == 9 || feature == 11)
        default_feature[1] = false;
    else if (feature >= 13 && feature <= 16)
        default_feature[2] = false;
    else if (feature == 32 || feature == 33)
        default_feature[3] = false;
    else if (feature == 21)
        default_feature[4] = false;
}

// The brand comes first, then a zero word, then the compatibility list, which names jpx again and
// adds jp2 and jpxb only while their flags still hold.
void jpx_compatibility_record::write_ftyp(jpx_target_state& target)
{
    jp2_output_box& box = target.box;
    target.open_top_box(&box, jp2_box_type("ftyp"));
    box.write(jp2_box_type("jpx "));
    box.write(std::uint32_t(0));
    box.write(jp2_box_type("jpx "));
    if (jp2_compatible)
        box.write(jp2_box_type("jp2 "));
    if (jpx_baseline)
        box.write(jp2_box_type("jpxb"));
    box.close();
}

namespace {

// Masks are numbered from the most significant bit of word 0. Mask 33, for example, is word 1, bit
// 30, which write_mask puts out as 0x40 in the fifth byte.
void set_mask(std::uint32_t mask[8], int m)
{
    mask[m >> 5] |= 1U << (31 - (m & 31));
}

bool has_mask(const std::uint32_t mask[8], int m)
{
    return (mask[m >> 5] >> (31 - (m & 31))) & 1U;
}

// Writes the first ml bytes, high byte of each word first, so a short mask keeps the lowest mask
// numbers. Byte 5, for example, comes from word 1 shifted right by 16.
void write_mask(jp2_output_box& box, const std::uint32_t mask[8], int ml)
{
    for (int b = 0; b < ml; ++b) {
        const std::uint8_t v = static_cast<std::uint8_t>(mask[b / 4] >> (24 - 8 * (b % 4)));
        box.write(&v, 1);
    }
}

} // namespace

void jpx_compatibility_record::write_rreq(jpx_target_state& target)
{
    // The order matches the indices of default_feature, which record and copy rely on too. With
    // all five flagged and nothing recorded before, they get bits 0 to 4, and both box masks come
    // out as the single byte 0xF8.
    static const int defaults[5] = {1, 8, 12, 31, 20};
    for (int i = 0; i < 5; ++i)
        if (default_feature[i])
            record(defaults[i], true);
    // The masks are derived afresh from the bits on each call. Masks left from an earlier call
    // would otherwise mix with the new numbering.
    for (auto& f : standard_features)
        std::memset(f.mask, 0, sizeof(f.mask));
    for (auto& f : vendor_features)
        std::memset(f.mask, 0, sizeof(f.mask));
    std::memset(fully_understand, 0, sizeof(fully_understand));
    std::memset(decode_completely, 0, sizeof(decode_completely));

    int masks = 0;
    // Every fully-understand bit in use is a mask of its own.
    for (int bit = 0; bit < 256 && masks < 256; ++bit) {
        if (!fu_summary.test(bit))
            continue;
        // Mask numbers are dense while bit numbers may have gaps: with only bits 3 and 10 in use,
        // they become masks 0 and 1.
        const int m = masks++;
        set_mask(fully_understand, m);
        for (std::size_t i = 0; i < standard_features.size(); ++i)
            if (standard_bits[i].fully_understand.test(bit))
                set_mask(standard_features[i].mask, m);
        for (std::size_t i = 0; i < vendor_features.size(); ++i)
            if (vendor_bits[i].fully_understand.test(bit))
                set_mask(vendor_features[i].mask, m);
    }
    // A decode-completely bit shares the mask of the same set of features.
    for (int bit = 0; bit < 256; ++bit) {
        if (!dc_summary.test(bit))
            continue;
        int match = -1;
        // A mask matches only if every feature, standard and vendor, is in it exactly when it
        // holds this bit. If bit 0 of both kinds belongs to one feature alone, mask 0 serves both;
        // if the decode bit covers a second feature as well, a new mask is made.
        for (int m = 0; m < masks && match < 0; ++m) {
            bool same = true;
            for (std::size_t i = 0; i < standard_features.size() && same; ++i)
                same = has_mask(standard_features[i].mask, m) == standard_bits[i].decode_completely.test(bit);
            for (std::size_t i = 0; i < vendor_features.size() && same; ++i)
                same = has_mask(vendor_features[i].mask, m) == vendor_bits[i].decode_completely.test(bit);
            if (same)
                match = m;
        }
        if (match < 0) {
            if (masks >= 256)
                continue; // no mask left to express it
            match = masks++;
            for (std::size_t i = 0; i < standard_features.size(); ++i)
                if (standard_bits[i].decode_completely.test(bit))
                    set_mask(standard_features[i].mask, match);
            for (std::size_t i = 0; i < vendor_features.size(); ++i)
                if (vendor_bits[i].decode_completely.test(bit))
                    set_mask(vendor_features[i].mask, match);
        }
        set_mask(decode_completely, match);
    }

    // Readers accept mask lengths of 1, 2, 4 or 8 bytes (16 and 32 where
    // more masks are needed): round up to the next of those.
    int ml = 1;
    // Nine masks need 2 bytes, 256 need 32, and no masks at all still give 1.
    while (ml * 8 < masks)
        ml *= 2;
    jp2_output_box& box = target.box;
    target.open_top_box(&box, jp2_box_type("rreq"));
    // The length byte goes first because every mask after it, in the header and in the feature
    // lists, takes exactly that many bytes.
    const std::uint8_t ml_byte = static_cast<std::uint8_t>(ml);
    box.write(&ml_byte, 1);
    write_mask(box, fully_understand, ml);
    write_mask(box, decode_completely, ml);
    box.write(static_cast<std::uint16_t>(standard_features.size()));
    for (const auto& f : standard_features) {
        box.write(f.feature);
        write_mask(box, f.mask, ml);
    }
    box.write(static_cast<std::uint16_t>(vendor_features.size()));
    for (const auto& f : vendor_features) {
        box.write(f.uuid, 16);
        write_mask(box, f.mask, ml);
    }
    box.close();
    have_rreq = true;
}

// ---------------------------------------------------------------------------
// The handle's writer side

jpx_compatibility::jpx_compatibility(jpx_compatibility_record* record) : state_(record), record_(record) {}

namespace {

// A negative bit number leaves that kind of requirement unset. With summaries false only the
// feature's own bits change.
void set_bits(jpx_compatibility_record::bits& b, jpx_compatibility_record& r, int fu, int dc, bool summaries)
{
    if (fu >= 0 && fu < 256) {
        b.fully_understand.set(fu);
        if (summaries)
            r.fu_summary.set(fu);
    }
    if (dc >= 0 && dc < 255) {
        b.decode_completely.set(dc);
        if (summaries)
            r.dc_summary.set(dc);
    }
}

} // namespace

// Calling this again for a listed feature adds bits to those it has and clears none. Unlike
// record, it leaves the default flags alone.
void jpx_compatibility::set_standard_feature(std::uint16_t feature, int fully_understand_bit,
                                             int decode_completely_bit)
{
    if (record_ == nullptr)
        return;
    const int i = record_->add_standard(feature);
    // The bits enter the summaries too: a bit no other feature uses would
    // otherwise get no mask and the requirement would be lost.
    set_bits(record_->standard_bits[static_cast<std::size_t>(i)], *record_, fully_understand_bit,
             decode_completely_bit, true);
    record_->have_rreq = true;
}

void jpx_compatibility::set_vendor_feature(const std::uint8_t uuid[16], int fully_understand_bit,
                                           int decode_completely_bit)
{
    if (record_ == nullptr)
        return;
    const int i = record_->add_vendor(uuid);
    set_bits(record_->vendor_bits[static_cast<std::size_t>(i)], *record_, fully_understand_bit,
             decode_completely_bit, true);
    record_->have_rreq = true;
}

// Support can be set only once the record has a requirements list, and only for a feature in it;
// other calls do nothing.
void jpx_compatibility::set_standard_feature_support(std::uint16_t feature, bool supported)
{
    if (record_ == nullptr || !record_->have_rreq)
        return;
    const int i = record_->find_standard(feature);
    if (i >= 0)
        record_->standard_features[static_cast<std::size_t>(i)].supported = supported;
}

void jpx_compatibility::set_vendor_feature_support(const std::uint8_t uuid[16], bool supported)
{
    if (record_ == nullptr || !record_->have_rreq)
        return;
    const int i = record_->find_vendor(uuid);
    if (i >= 0)
        record_->vendor_features[static_cast<std::size_t>(i)].supported = supported;
}

namespace {

// A feature's requirement bits in another record: those it holds when that
// record is a writer's, else the masks a file gave it.
jpx_compatibility_record::bits bits_of(const jpx_compatibility_state& o, const jpx_compatibility_record* rec,
                                        bool vendor, std::size_t i)
{
    // A writer's record keeps its requirements in the bits arrays, and its masks are filled in
    // only by write_rreq, so the bits are the source to use.
    if (rec != nullptr)
        return vendor ? rec->vendor_bits[i] : rec->standard_bits[i];
    jpx_compatibility_record::bits b;
    const std::uint32_t* mask = vendor ? o.vendor_features[i].mask : o.standard_features[i].mask;
    for (int w = 0; w < 8; ++w) {
        // A feature's mask covers both kinds of requirement. Intersecting it with each of the
        // box's two masks separates them, and a mask used for both appears in both results.
        b.fully_understand.words[w] = mask[w] & o.fully_understand[w];
        b.decode_completely.words[w] = mask[w] & o.decode_completely[w];
    }
    return b;
}

// Updates the summaries along with the feature, so that write_rreq gives the merged bits a mask.
void merge(jpx_compatibility_record& r, jpx_compatibility_record::bits& into,
           const jpx_compatibility_record::bits& from)
{
    for (int w = 0; w < 8; ++w) {
        into.fully_understand.words[w] |= from.fully_understand.words[w];
        into.decode_completely.words[w] |= from.decode_completely.words[w];
        r.fu_summary.words[w] |= from.fully_understand.words[w];
        r.dc_summary.words[w] |= from.decode_completely.words[w];
    }
}

bool lists(const jpx_compatibility_state& o, int feature)
{
    for (const auto& f : o.standard_features)
        if (f.feature == feature)
            return true;
    return false;
}

} // namespace

// Folds another record's requirements into this one. Compatibility flags and default features
// survive only if both sides have them, while the other features are united. Bit numbers are
// carried over unchanged, so equal numbers from both sides become one requirement.
void jpx_compatibility::copy(jpx_compatibility src)
{
    if (record_ == nullptr || src.state_ == nullptr)
        return;
    jpx_compatibility_record& r = *record_;
    const jpx_compatibility_state& o = *src.state_;
    r.jp2_compatible = r.jp2_compatible && o.jp2_compatible;
    r.jpx_baseline = r.jpx_baseline && o.jpx_baseline;
    static const int defaults[5] = {1, 8, 12, 31, 20};
    for (int i = 0; i < 4; ++i)
        r.default_feature[i] = r.default_feature[i] && lists(o, defaults[i]);
    // The last default also needs the source to have a requirements list, not just the feature
    // entry.
    r.default_feature[4] = r.default_feature[4] && o.have_rreq && lists(o, 20);
    for (std::size_t i = 0; i < o.standard_features.size(); ++i) {
        const int f = o.standard_features[i].feature;
        // The five defaults are carried by the flags above and recorded when the box is written,
        // so they are not added here.
        if (f == 1 || f == 8 || f == 12 || f == 20 || f == 31)
            continue;
        const std::size_t at = static_cast<std::size_t>(r.add_standard(f));
        merge(r, r.standard_bits[at], bits_of(o, src.record_, false, i));
    }
    for (std::size_t i = 0; i < o.vendor_features.size(); ++i) {
        const std::size_t at = static_cast<std::size_t>(r.add_vendor(o.vendor_features[i].uuid));
        merge(r, r.vendor_bits[at], bits_of(o, src.record_, true, i));
    }
}

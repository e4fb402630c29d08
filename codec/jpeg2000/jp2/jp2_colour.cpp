/*
 * Reads a colour description (colr) box into a shared state object and serves its contents to
 * callers. The box's method selects one of three forms: an enumerated space, an embedded ICC
 * profile, or a vendor space kept as raw bytes. ICC profiles are checked by read_icc_profile,
 * which also records where the curves and colorants lie; copying a colour runs the same check
 * again. finalize comes after reading and once the channels' bit depths are known, because it
 * fills in a missing colour count and the Lab and Jab defaults. The getters report what the state
 * holds at that moment.
 */
#include "jpeg2000/jp2/jp2_colour.h"

#include <algorithm>
#include <cstring>

#include "jpeg2000/jp2/jp2_channels.h"
#include "jpeg2000/jp2/jp2_input_box.h"
#include "jpeg2000/jp2/ord_jp2_report.h"

namespace {

const char* const kTerminated =
    "JP2-family data source terminated unexpectedly inside the colour specification (colr) box.";
const char* const kTruncatedProfile = "ICC profile embedded in JP2 colour description box appears to have been truncated!";
const char* const kPrecisionMismatch =
    "The sample precisions specified when initializing a `jp2_colour' object to represent a CIE Lab or Jab colour "
    "space do not agree with the actual precisions of the relevant codestream image components or palette lookup "
    "tables.";

// Embedded profiles larger than this are refused before anything is read.
constexpr std::int64_t kMaxProfileBytes = 64 << 20;

// ICC signatures are four-character codes like box types, so the same packing serves both. The
// array bound of 5 admits only four-character literals.
constexpr std::uint32_t sig(const char (&t)[5])
{
    return jp2_box_type(t);
}

// The number of colours of an enumerated space, 0 for a code outside them.
int enumerated_colours(std::uint32_t space)
{
    // A result of 0 makes read_colr_box skip the box, so a code missing from these lists is passed
    // over and not treated as an error.
    switch (space) {
    case 0: case 15: case 17:
        return 1;
    case 1: case 3: case 4: case 9: case 11: case 14: case 16: case 18: case 19: case 20: case 21: case 22: case 23:
    case 24:
        return 3;
    case 12: case 13:
        return 4;
    default:
        return 0;
    }
}

// The rest of an open box of declared length, read as its bytes arrive.
std::vector<std::uint8_t> read_rest(jp2_input_box& box, std::int64_t limit, const char* too_long)
{
    const std::int64_t left = box.bytes_left();
    if (left < 0)
        ord_jp2_error(kTerminated);
    // The limit is tested on the declared length, before any memory is taken. The vector then
    // grows only as data arrives, so a huge declared length with little data behind it costs
    // little.
    if (left > limit)
        ord_jp2_error(too_long);
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[4096];
    while (static_cast<std::int64_t>(bytes.size()) < left) {
        const int n = box.read(chunk, static_cast<int>(std::min<std::int64_t>(left - bytes.size(), sizeof(chunk))));
        if (n <= 0)
            ord_jp2_error(kTerminated);
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    return bytes;
}

// Reads a big-endian word, or gives 0 when it would cross the end: with length 132, position 128
// is the last that reads. The length must not exceed the vector's size.
std::uint32_t word_at(const std::vector<std::uint8_t>& b, std::int64_t pos, std::int64_t length)
{
    if (pos < 0 || pos + 4 > length)
        return 0;
    return (std::uint32_t(b[pos]) << 24) | (std::uint32_t(b[pos + 1]) << 16) | (std::uint32_t(b[pos + 2]) << 8) |
           b[pos + 3];
}

} // namespace

// Takes the bytes by value, so a caller can move them in or pass a copy. The offsets it stores
// count from the start of profile.bytes. An error part way leaves the profile partly filled, so
// callers should parse into an object they can discard.
void jp2_colour::read_icc_profile(j2_icc_profile& profile, std::vector<std::uint8_t> bytes)
{
    const std::int64_t available = static_cast<std::int64_t>(bytes.size());
    const std::int64_t length = available >= 4 ? word_at(bytes, 0, available) : 0;
    // 132 is the 128-byte header plus the 4-byte tag count, the least a profile can have.
    if (length < 132)
        ord_jp2_error("Embedded ICC profile in JP2 colour description box does not have a complete header -- or the "
                      "profile may be ridiculously long!");
    if (length > available)
        ord_jp2_error("Embedded ICC profile in JP2 colour description box is too large for input buffer.");
    // Bytes past the profile's own declared length are dropped, so get_icc_profile returns exactly
    // the profile.
    bytes.resize(static_cast<std::size_t>(length));
    profile.bytes = std::move(bytes);
    const std::vector<std::uint8_t>& b = profile.bytes;

    // The header has the device class at byte 12, the data colour space at 16 and the connection
    // space (PCS) at 20.
    const std::uint32_t device = word_at(b, 12, length);
    profile.uses_input_device = device == sig("scnr");
    profile.uses_display_device = device == sig("mntr");
    profile.uses_output_device = device == sig("prtr");

    const std::uint32_t space = word_at(b, 16, length);
    int colours = 0;
    // The literals decay to pointers in this list, and the cast gives them back their array type;
    // each entry must have exactly four characters.
    for (const char* three : {"XYZ ", "Lab ", "Luv ", "YCbr", "Yxy ", "RGB ", "HSV ", "HLS ", "CMY "})
        if (space == jp2_box_type(*reinterpret_cast<const char(*)[5]>(three)))
            colours = 3;
    if (space == sig("GRAY"))
        colours = 1;
    else if (space == sig("CMYK"))
        colours = 4;
    else if ((space & 0xFFFFFF) == 0x434C52 /* "?CLR" */) {
        // The first character is a hexadecimal digit giving the number of colours: '6' is 6 and
        // 'B' is 11. '0' and '1' match neither range and end in the error below.
        const int lead = static_cast<int>(space >> 24);
        if (lead >= '2' && lead <= '9')
            colours = lead - '0';
        else if (lead >= 'A' && lead <= 'F')
            colours = lead - 'A' + 10;
    }
    if (colours == 0)
        ord_jp2_error("Unknown colour space signature found in embedded ICC profile within a JP2-family data "
                      "source's colour description (colr) box.");
    profile.num_colours = colours;

    const std::uint32_t pcs = word_at(b, 20, length);
    if (pcs != sig("XYZ ") && pcs != sig("Lab "))
        ord_jp2_error("Unknown PCS signature found in embedded ICC profile within a JP2-family data source's colour "
                      "description (colr) box.");
    profile.pcs_is_xyz = pcs == sig("XYZ ");

    const std::int32_t tags = static_cast<std::int32_t>(word_at(b, 128, length));
    // Dividing the space left after the header avoids multiplying an unchecked count. A 156-byte
    // profile has room for (156 - 132) / 12 = 2 tags.
    if (tags < 0 || tags > (length - 132) / 12)
        ord_jp2_error("Embedded ICC profile in JP2 colour description box specifies more tags than can be "
                      "accommodated by the length of the profile");
    profile.num_tags = tags;

    // Zero marks a missing tag; a found one is stored as its offset plus 8, so it cannot be
    // mistaken for that.
    std::fill(std::begin(profile.trc_offsets), std::end(profile.trc_offsets), 0);
    std::fill(std::begin(profile.colorant_offsets), std::end(profile.colorant_offsets), 0);
    for (std::int32_t i = 0; i < tags; ++i) {
        const std::int64_t entry = 132 + 12 * std::int64_t(i);
        if (entry + 12 > length)
            ord_jp2_error(kTruncatedProfile);
        // A table entry is three words: signature, offset and size. They are widened to 64 bits so
        // that offset + size cannot overflow.
        const std::uint32_t signature = word_at(b, entry, length);
        const std::int64_t offset = word_at(b, entry + 4, length);
        const std::int64_t size = word_at(b, entry + 8, length);
        int curve = -1, colorant = -1;
        // The grey curve shares slot 0 with the red one, so a one-colour profile needs just that
        // slot.
        if (signature == sig("kTRC") || signature == sig("rTRC"))
            curve = 0;
        else if (signature == sig("gTRC"))
            curve = 1;
        else if (signature == sig("bTRC"))
            curve = 2;
        else if (signature == sig("rXYZ"))
            colorant = 0;
        else if (signature == sig("gXYZ"))
            colorant = 1;
        else if (signature == sig("bXYZ"))
            colorant = 2;
        if (curve >= 0) {
            if (offset + size > length)
                ord_jp2_error("Illegal tag offset or length value supplied in the JP2 embedded icc profile.");
            // A curve has a type, a reserved word and a point count, 12 bytes in all, then 2 bytes
            // per point: 1024 points need a size of exactly 2060. The stored offset points at the
            // count.
            if (size < 12 || word_at(b, offset, length) != sig("curv"))
                ord_jp2_error("Did not find a valid `curv' data type in the embedded ICC profile's tone reproduction "
                              "curve tag.");
            const std::int64_t points = word_at(b, offset + 8, length);
            if (size != 12 + 2 * points)
                ord_jp2_error("The `curv' data type used to represent an embedded ICC profile's tone reproduction "
                              "curve appears to have been truncated.");
            profile.trc_offsets[curve] = static_cast<std::int32_t>(offset + 8);
        } else if (colorant >= 0) {
            if (offset + size > length)
                ord_jp2_error("Illegal tag offset or length value supplied in JP2 embedded icc profile.");
            // The type and the reserved word take 8 bytes and the three 4-byte values 12, hence at
            // least 20. The stored offset points at the first value.
            if (size < 20 || word_at(b, offset, length) != sig("XYZ "))
                ord_jp2_error("Did not find a valid `XYZ ' data type in the embedded ICC profile's colorant "
                              "description tag.");
            profile.colorant_offsets[colorant] = static_cast<std::int32_t>(offset + 8);
        }
    }

    // A missing curve or colorant is an error for a display profile, sets needs_full_icc for an
    // input profile and is accepted for the other classes. Curves are looked at for at most three
    // colours, colorants only for exactly three.
    profile.needs_full_icc = false;
    for (int c = 0; c < std::min(colours, 3); ++c)
        if (profile.trc_offsets[c] == 0) {
            if (profile.uses_display_device)
                ord_jp2_error("Embedded ICC profile in JP2 colour description box specifies a display profile, but "
                              "does not contain a complete set of tone reproduction curves!  This condition is not "
                              "compatible with any legal ICC profile.");
            if (profile.uses_input_device)
                profile.needs_full_icc = true;
        }
    if (colours == 3)
        for (int c = 0; c < 3; ++c)
            if (profile.colorant_offsets[c] == 0) {
                if (profile.uses_display_device)
                    ord_jp2_error("Embedded ICC profile in JP2 colour description box specifies a 3 colour display "
                                  "profile, but does not contain a complete set of primary colorant specifications.");
                if (profile.uses_input_device)
                    profile.needs_full_icc = true;
            }
}

void jp2_colour::read_colr_box(jp2_input_box& box)
{
    // Without a state there is nowhere to store the result, so the box is closed unread.
    if (!state_) {
        box.close();
        return;
    }
    j2_colour& c = *state_;
    std::uint8_t head[3];
    if (box.read(head, 3) != 3 || head[2] > 4 || head[0] < 1 || head[0] > 4)
        ord_jp2_error("Malformed colour description (colr) box found in JP2-family data source.  Insufficient fields, "
                      "or illegal `approx' or `meth' field found in box.");
    const int meth = head[0];
    c.precedence = static_cast<std::int8_t>(head[1]);
    c.approx = head[2];
    // -1 stands for not given. finalize depends on it to tell missing values from those the box
    // supplies.
    std::fill(std::begin(c.precision), std::end(c.precision), -1);
    std::fill(std::begin(c.range), std::end(c.range), -1);
    std::fill(std::begin(c.offset), std::end(c.offset), -1);
    c.illuminant = 0;
    c.temperature = 0;

    if (meth == 1) {
        std::uint32_t space = 0;
        if (!box.read(space))
            ord_jp2_error("Malformed colour description (colr) box found in JP2-family data source.  Box appears to "
                          "terminate prematurely.");
        const int colours = enumerated_colours(space);
        // initialized is left as it was, so finalize still fails if no usable box follows.
        if (colours == 0) {
            box.close(); // not a space we know: the next colr box may be
            return;
        }
        c.space = static_cast<int>(space);
        c.num_colours = colours;
    } else if (meth == 2 || meth == 3) {
        std::vector<std::uint8_t> bytes =
            read_rest(box, kMaxProfileBytes,
                      "Embedded ICC profile in JP2 colour description box does not have a complete header -- or the "
                      "profile may be ridiculously long!");
        // The profile's first word is its own length; more than the box delivered means
        // truncation. A shorter value passes, and the extra bytes are trimmed later.
        if (bytes.size() < 4 || word_at(bytes, 0, static_cast<std::int64_t>(bytes.size())) > bytes.size())
            ord_jp2_error(kTruncatedProfile);
        // Parsed into a separate object and handed over at the end, so a faulty profile does not
        // replace the one held by the state.
        auto profile = std::make_unique<j2_icc_profile>();
        read_icc_profile(*profile, std::move(bytes));
        c.num_colours = profile->num_colours;
        // Method 3 gives 102; method 2 gives 100 for one colour and 101 for more.
        c.space = meth == 3 ? 102 : (profile->num_colours == 1 ? 100 : 101);
        c.icc_profile = std::move(profile);
    } else {
        // Vendor spaces don't state a colour count; the 0 tells finalize to take it from the
        // channels.
        c.space = 200;
        c.num_colours = 0;
        if (box.read(c.vendor_uuid, 16) != 16)
            ord_jp2_error(kTerminated);
        c.vendor_buf = read_rest(box, INT64_MAX, kTerminated);
    }

    if (c.space == JP2_CIELab_SPACE || c.space == JP2_CIEJab_SPACE) {
        // Three range and offset pairs make 6 words, and Lab adds one for the illuminant. They may
        // be absent altogether, which leaves the defaults to finalize, but a partial set is an
        // error.
        const int wanted = c.space == JP2_CIELab_SPACE ? 7 : 6;
        std::uint32_t ep[7] = {};
        int got = 0;
        while (got < wanted && box.read(ep[got]))
            ++got;
        if (got > 0 && got < wanted)
            ord_jp2_error("JP2-family data source terminated unexpectedly; unable to read all EP parameter fields for "
                          "CIELab or CIEJab enumerated colour space.");
        if (got == wanted) {
            for (int i = 0; i < 3; ++i) {
                c.range[i] = static_cast<std::int32_t>(ep[2 * i]);
                c.offset[i] = static_cast<std::int32_t>(ep[2 * i + 1]);
            }
            if (c.space == JP2_CIELab_SPACE) {
                const std::uint32_t il = ep[6];
                // With these marker bits set, the low 16 bits carry the colour temperature:
                // 0x43541964 gives 6500. Otherwise the word is kept as a code, and three known
                // codes get a fixed temperature while the rest get 0.
                if ((il & 0x43540000u) == 0x43540000u) {
                    c.illuminant = 0x43540000u;
                    c.temperature = static_cast<std::uint16_t>(il & 0xFFFF);
                } else {
                    c.illuminant = il;
                    c.temperature = il == 0x00443530u ? 5000 : il == 0x00443635u ? 6500 : il == 0x00443735u ? 7500 : 0;
                }
            }
        }
    }
    c.initialized = true;
    if (!box.close())
        ord_jp2_error("Malformed JP2 colour description (colr) box found in JP2-family data source.  The box appears "
                      "to be too large.");
}

void j2_colour::finalize(const j2_channels* channels)
{
    if (!initialized)
        ord_jp2_error("No colour description found in JP2-family data source, or provided for generating a JP2-family "
                      "file!");
    // Without channels the count stays 0.
    if (num_colours == 0)
        num_colours = channels ? channels->num_colours : 0;
    if (space != JP2_CIELab_SPACE && space != JP2_CIEJab_SPACE)
        return;
    for (int i = 0; i < 3; ++i) {
        // A plane without a channel has depth -1. A precision not yet given takes the depth as it
        // is; one given earlier must match it exactly, so it fails if the channel is missing.
        const int depth = (channels && i < channels->num_colours) ? channels->channels[i].bit_depth : -1;
        if (precision[i] < 0)
            precision[i] = depth;
        else if (precision[i] != depth)
            ord_jp2_error(kPrecisionMismatch);
    }
    // The default offsets are powers of two of the precisions: defined for
    // precisions of 3 to 31 bits only.
    auto check_defaults = [this] {
        // The first plane is not tested because its default offset is 0 whatever its precision.
        for (int i = 1; i < 3; ++i)
            if (precision[i] < 3 || precision[i] > 31)
                ord_jp2_error(kPrecisionMismatch);
    };
    const int pa = precision[1], pb = precision[2];
    if (space == JP2_CIELab_SPACE) {
        // A first range of 0 or less, including the -1 for not given, replaces all three pairs. At
        // 8 bits the offsets become 0, 128 and 64 + 32 = 96.
        if (range[0] <= 0) {
            check_defaults();
            range[0] = 100;
            offset[0] = 0;
            range[1] = 170;
            offset[1] = 1 << (pa - 1);
            range[2] = 200;
            offset[2] = (1 << (pb - 2)) + (1 << (pb - 3));
        }
        // Applies even when the ranges were given; this is the code that read_colr_box pairs with
        // 5000.
        if (illuminant == 0 && temperature == 0)
            illuminant = 0x00443530u;
    } else if (range[0] <= 0) {
        // The Jab defaults centre both colour planes: at 8 bits the two offsets are 128.
        check_defaults();
        range[0] = 0;
        offset[0] = 0;
        range[1] = 255;
        offset[1] = 1 << (pa - 1);
        range[2] = 255;
        offset[2] = 1 << (pb - 1);
    }
}

// The source must be a different object, because the profile and vendor data here are cleared
// before anything is copied.
void j2_colour::copy(const j2_colour* src)
{
    icc_profile.reset();
    vendor_buf.clear();
    precedence = src->precedence;
    approx = src->approx;
    initialized = src->initialized;
    space = src->space;
    num_colours = src->num_colours;
    if (src->icc_profile) {
        icc_profile = std::make_unique<j2_icc_profile>();
        // The profile is parsed again from a copy of its bytes, which rebuilds the offsets and
        // flags and gives this object its own storage.
        jp2_colour::read_icc_profile(*icc_profile, src->icc_profile->bytes);
    }
    std::memcpy(vendor_uuid, src->vendor_uuid, sizeof(vendor_uuid));
    vendor_buf = src->vendor_buf;
    std::copy(std::begin(src->precision), std::end(src->precision), precision);
    std::copy(std::begin(src->range), std::end(src->range), range);
    std::copy(std::begin(src->offset), std::end(src->offset), offset);
    illuminant = src->illuminant;
    temperature = src->temperature;
}

// The pointer refers to the state's own storage, so it must not be used after the state drops or
// replaces its profile.
const std::uint8_t* jp2_colour::get_icc_profile(int* num_bytes) const
{
    if (!state_ || !state_->icc_profile) {
        if (num_bytes)
            *num_bytes = 0;
        return nullptr;
    }
    if (num_bytes)
        *num_bytes = static_cast<int>(state_->icc_profile->bytes.size());
    return state_->icc_profile->bytes.data();
}

// Returns the full length whatever was copied: a 3000-byte profile with a 1000-byte buffer copies
// 1000 and returns 3000. A null buffer can be used to ask for the size first; 0 means no profile.
int jp2_colour::get_icc_profile(std::uint8_t* buffer, int buffer_size) const
{
    int length = 0;
    const std::uint8_t* bytes = get_icc_profile(&length);
    if (bytes && buffer && buffer_size > 0)
        std::memcpy(buffer, bytes, static_cast<std::size_t>(std::min(length, buffer_size)));
    return length;
}

// Leaves the outputs untouched when it returns false. Before finalize the values may still be the
// -1 placeholders.
bool jp2_colour::get_lab_params(int range[3], int offset[3], int precision[3], std::uint32_t& illuminant,
                                std::uint16_t& temperature) const
{
    if (!state_ || state_->space != JP2_CIELab_SPACE)
        return false;
    for (int i = 0; i < 3; ++i) {
        range[i] = state_->range[i];
        offset[i] = state_->offset[i];
        precision[i] = state_->precision[i];
    }
    illuminant = state_->illuminant;
    temperature = state_->temperature;
    return true;
}

bool jp2_colour::get_jab_params(int range[3], int offset[3], int precision[3]) const
{
    if (!state_ || state_->space != JP2_CIEJab_SPACE)
        return false;
    for (int i = 0; i < 3; ++i) {
        range[i] = state_->range[i];
        offset[i] = state_->offset[i];
        precision[i] = state_->precision[i];
    }
    return true;
}

bool jp2_colour::get_vendor_uuid(std::uint8_t uuid[16]) const
{
    // 200 is the space that read_colr_box assigns to vendor colour; the identifier means nothing
    // for other spaces.
    if (!state_ || state_->space != 200)
        return false;
    std::memcpy(uuid, state_->vendor_uuid, 16);
    return true;
}

// For a vendor space without data the size is 0 and the pointer may or may not be null, so test
// the size and not the pointer.
const std::uint8_t* jp2_colour::get_vendor_data(int* num_bytes) const
{
    if (!state_ || state_->space != 200) {
        if (num_bytes)
            *num_bytes = 0;
        return nullptr;
    }
    if (num_bytes)
        *num_bytes = static_cast<int>(state_->vendor_buf.size());
    return state_->vendor_buf.data();
}

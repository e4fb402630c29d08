/*
 * Turns colour description boxes into `j2_colour` states, builds such states from numbers or from
 * synthesised ICC profiles, and writes them back as boxes. `jp2_colour` is a thin handle that does
 * nothing or reports false when it has no state, while `ord_colour_list` owns the states and
 * reuses a last entry that never became initialized, so a later box can replace one passed over.
 * The `initialized` flag is the shared signal: reading sets it last, the `init` forms refuse a
 * state that has it, and saving requires it. Between reading or `init` and saving, `finalize` must
 * run with the channels, because it fills in a missing colour count and the Lab and Jab defaults.
 * The code after a call of `ord_jp2_error` counts on that call not returning.
 */
#include "orr/jp2/jp2_colour.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "orr/jp2/jp2_channels.h"
#include "orr/jp2/jp2_family_src.h"
#include "orr/jp2/jp2_input_box.h"
#include "orr/jp2/jp2_output_box.h"
#include "orr/jp2/jp2_srgb_converter.h"
#include "orr/jp2/ord_jp2_report.h"
#include "orr/ord_list_steps.h"

namespace {

const char* const kTerminated =
    "JP2-family data source terminated unexpectedly inside the colour specification (colr) box.";
const char* const kTruncatedProfile = "ICC profile embedded in JP2 colour description box appears to have been truncated!";
const char* const kPrecisionMismatch =
    "The sample precisions specified when initializing a `jp2_colour' object to represent a CIE Lab or Jab colour "
    "space do not agree with the actual precisions of the relevant codestream image components or palette lookup "
    "tables.";

// Embedded profiles (and vendor colour data) larger than this are passed
// over unread: real profiles are a few kilobytes, large device links a few
// megabytes. A later colour description box can still describe the image.
constexpr std::int64_t kMaxProfileBytes = 4 << 20;
const char* const kProfilePassedOver =
    "Colour description (colr) box passed over: its embedded ICC profile or vendor colour data is larger than the "
    "4 MB read for a colour description.";
const char* const kNotKept =
    "Colour description (colr) boxes passed over: they do not fit in what may be kept of the file's metadata.";
// What one colour description keeps besides its profile or vendor data.
constexpr std::int64_t kDescriptionBytes = sizeof(j2_colour) + sizeof(j2_icc_profile) + 64;

// Books a description keeping `payload` bytes besides itself in `src`;
// false when the source's metadata account cannot take it, which the first
// refusal of the source warns of. A `needed` description is booked beyond
// the limit.
bool book_description(jp2_family_src* src, std::int64_t payload, bool needed)
{
    // A negative payload counts as zero, so it cannot lower the fixed cost of the description
    // itself.
    const std::int64_t bytes = kDescriptionBytes + std::max<std::int64_t>(payload, 0);
    // Without a source there is no account to charge, and the description is kept.
    if (src == nullptr || src->keep_metadata(bytes))
        return true;
    // Callers pass `needed` while they have no usable description yet. Refusing that one for lack
    // of room would leave the image without colour information.
    if (needed) {
        src->keep_metadata_beyond_limit(bytes);
        return true;
    }
    if (src->first_colour_passed_over())
        ord_jp2_warning(kNotKept);
    return false;
}

// Books what a description read from `box` keeps; false, with the box
// closed, when it is passed over.
bool keep_description(jp2_input_box& box, std::int64_t payload, bool needed)
{
    if (book_description(box.get_src(), payload, needed))
        return true;
    box.close();
    return false;
}

// ICC signatures are packed like box types, first character in the top byte, so "scnr" becomes
// 0x73636E72 and compares directly with what `word_at` returns.
constexpr std::uint32_t sig(const char (&t)[5])
{
    return jp2_box_type(t);
}

// The number of colours of an enumerated space, 0 for a code outside them.
int enumerated_colours(std::uint32_t space)
{
    // Code 0 is itself a one-colour space, so callers must test the returned count for zero, not
    // the code.
    switch (space) {
    case 0: case 15: case 17:
        return 1;
    case 1: case 3: case 4: case 9: case 11: case 14: case 16: case 18: case 19: case 20: case 21: case 22: case 23:
    case 24:
        return 3;
    case 12: case 13:
        return 4;
    // Reading takes this zero as a reason to skip the box, while `jp2_colour::init` raises an
    // error for such a code.
    default:
        return 0;
    }
}

// The rest of an open box of declared length, read as its bytes arrive.
std::vector<std::uint8_t> read_rest(jp2_input_box& box, std::int64_t limit, const char* too_long)
{
    // A negative count is treated like a source that ended early, since no length to read up to is
    // known.
    const std::int64_t left = box.bytes_left();
    if (left < 0)
        ord_jp2_error(kTerminated);
    // Tested before the reservation below, so that a huge declared length is refused without
    // allocating memory for it.
    if (left > limit)
        ord_jp2_error(too_long);
    std::vector<std::uint8_t> bytes;
    // The whole length at once (no more than the limit): a buffer grown as
    // the bytes arrive would keep up to twice what the profile needs.
    bytes.reserve(static_cast<std::size_t>(left));
    std::uint8_t chunk[4096];
    // A read may deliver less than was asked for, so the loop goes by the bytes held. With full
    // reads, 10000 bytes arrive as 4096, 4096 and 1808.
    while (static_cast<std::int64_t>(bytes.size()) < left) {
        const int n = box.read(chunk, static_cast<int>(std::min<std::int64_t>(left - bytes.size(), sizeof(chunk))));
        // No progress before the declared length is reached means the source has ended; without
        // this test the loop would not finish.
        if (n <= 0)
            ord_jp2_error(kTerminated);
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    return bytes;
}

// Reads a big-endian 32-bit word. A position that does not leave four bytes below `length` gives
// 0, which matches no signature used here, so callers can compare without a bounds test of their
// own. `length` must not exceed the size of `b`.
std::uint32_t word_at(const std::vector<std::uint8_t>& b, std::int64_t pos, std::int64_t length)
{
    if (pos < 0 || pos + 4 > length)
        return 0;
    return (std::uint32_t(b[pos]) << 24) | (std::uint32_t(b[pos + 1]) << 16) | (std::uint32_t(b[pos + 2]) << 8) |
           b[pos + 3];
}

} // namespace

// The raising form: the fault text that `try_read_icc_profile` returns becomes an error, and a
// normal return means `profile` is filled in.
void jp2_colour::read_icc_profile(j2_icc_profile& profile, std::vector<std::uint8_t> bytes, bool pass_over_unusable)
{
    if (const char* fault = try_read_icc_profile(profile, std::move(bytes), pass_over_unusable))
        ord_jp2_error(fault);
}

// Checks a profile and notes where its tone curves and colorants lie. Returns null on success,
// otherwise the text of the fault. Broken structure fails at once; tags that are merely unusable
// fail only when `pass_over_unusable` is false, and otherwise leave a profile good for its colour
// count alone. After a failure `profile` may be half filled and must not be used.
const char* jp2_colour::try_read_icc_profile(j2_icc_profile& profile, std::vector<std::uint8_t> bytes,
                                             bool pass_over_unusable)
{
    const std::int64_t available = static_cast<std::int64_t>(bytes.size());
    // The first word of a profile is its own length. Fewer than four bytes count as length 0 and
    // fail the next test.
    const std::int64_t length = available >= 4 ? word_at(bytes, 0, available) : 0;
    // 132 bytes are the 128-byte header plus the four-byte tag count, the least that the reads
    // below need.
    if (length < 132)
        return "Embedded ICC profile in JP2 colour description box does not have a complete header -- or the "
                      "profile may be ridiculously long!";
    if (length > available)
        return "Embedded ICC profile in JP2 colour description box is too large for input buffer.";
    // Bytes past the declared length are dropped, so the stored size equals `length` and the
    // offset tests below hold for the stored vector. A 600-byte body that declares 560 keeps 560.
    bytes.resize(static_cast<std::size_t>(length));
    profile.bytes = std::move(bytes);
    const std::vector<std::uint8_t>& b = profile.bytes;

    // The device class decides how missing tags are judged further down. For a class other than
    // these three all flags stay false, and missing curves or colorants raise no objection.
    const std::uint32_t device = word_at(b, 12, length);
    profile.uses_input_device = device == sig("scnr");
    profile.uses_display_device = device == sig("mntr");
    profile.uses_output_device = device == sig("prtr");

    const std::uint32_t space = word_at(b, 16, length);
    int colours = 0;
    for (const char* three : {"XYZ ", "Lab ", "Luv ", "YCbr", "Yxy ", "RGB ", "HSV ", "HLS ", "CMY "})
        if (space == jp2_box_type(*reinterpret_cast<const char(*)[5]>(three)))
            colours = 3;
    if (space == sig("GRAY"))
        colours = 1;
    else if (space == sig("CMYK"))
        colours = 4;
    else if ((space & 0xFFFFFF) == 0x434C52 /* "?CLR" */) {
        // The lead character is a hexadecimal digit giving the count: "6CLR" has 6 colours, "ACLR"
        // 10 and "FCLR" 15. "1CLR" leaves the count at 0 and is refused below.
        const int lead = static_cast<int>(space >> 24);
        if (lead >= '2' && lead <= '9')
            colours = lead - '0';
        else if (lead >= 'A' && lead <= 'F')
            colours = lead - 'A' + 10;
    }
    if (colours == 0)
        return "Unknown colour space signature found in embedded ICC profile within a JP2-family data "
                      "source's colour description (colr) box.";
    profile.num_colours = colours;

    // Only the two connection spaces XYZ and Lab are accepted. Which one it is matters later,
    // because `init` from a profile picks the restricted method for XYZ alone.
    const std::uint32_t pcs = word_at(b, 20, length);
    if (pcs != sig("XYZ ") && pcs != sig("Lab "))
        return "Unknown PCS signature found in embedded ICC profile within a JP2-family data source's colour "
                      "description (colr) box.";
    profile.pcs_is_xyz = pcs == sig("XYZ ");

    // Read as signed, so a count above 0x7FFFFFFF turns negative and is refused by the next test.
    const std::int32_t tags = static_cast<std::int32_t>(word_at(b, 128, length));
    // Each table entry takes 12 bytes. A profile of 540 bytes has room for (540 - 132) / 12 = 34
    // tags. The division also avoids multiplying an unchecked count.
    if (tags < 0 || tags > (length - 132) / 12)
        return "Embedded ICC profile in JP2 colour description box specifies more tags than can be "
                      "accommodated by the length of the profile";
    profile.num_tags = tags;

    // Zero marks a tag as absent. A stored offset is at least 8, because it points past the start
    // of the tag's data, so the two cannot be confused.
    std::fill(std::begin(profile.trc_offsets), std::end(profile.trc_offsets), 0);
    std::fill(std::begin(profile.colorant_offsets), std::end(profile.colorant_offsets), 0);
    // A tag whose contents the matrix-and-curves model cannot take leaves
    // the profile well-formed but unusable; the first such problem is kept.
    const char* unusable = nullptr;
    auto cannot_use = [&unusable](const char* text) {
        if (unusable == nullptr)
            unusable = text;
    };
    for (std::int32_t i = 0; i < tags; ++i) {
        const std::int64_t entry = 132 + 12 * std::int64_t(i);
        if (entry + 12 > length)
            return kTruncatedProfile;
        const std::uint32_t signature = word_at(b, entry, length);
        // Offset and size are unsigned 32-bit fields held in 64 bits, so their sum in the tests
        // below cannot wrap round to a small number.
        const std::int64_t offset = word_at(b, entry + 4, length);
        const std::int64_t size = word_at(b, entry + 8, length);
        // Both stay -1 for tags the model does not use; these are skipped without looking at their
        // offset or size. If a signature occurs twice, the last usable entry wins.
        int curve = -1, colorant = -1;
        // A grey profile has a single curve, which shares slot 0 with the red one.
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
            // A tag that reaches outside the profile is a structural fault and ends the parse,
            // unlike the wrong data types below, which are remembered while the scan goes on.
            if (offset + size > length)
                return "Illegal tag offset or length value supplied in the JP2 embedded icc profile.";
            // 12 bytes hold the type signature, a reserved word and the point count, the least a
            // curve can have.
            if (size < 12 || word_at(b, offset, length) != sig("curv")) {
                cannot_use("Did not find a valid `curv' data type in the embedded ICC profile's tone reproduction "
                           "curve tag.");
                continue;
            }
            // Each point takes two bytes, so 1024 points need 12 + 2048 = 2060 bytes and a size of
            // 2058 is a cut curve. A count of 0 needs just the 12 bytes.
            const std::int64_t points = word_at(b, offset + 8, length);
            // Writers may pad a tag past its points (to a multiple of four
            // bytes); fewer bytes than the points need is a cut curve.
            if (size < 12 + 2 * points) {
                cannot_use("The `curv' data type used to represent an embedded ICC profile's tone reproduction "
                           "curve appears to have been truncated.");
                continue;
            }
            // The stored offset points at the count word, past the signature and the reserved
            // word, so a user of it reads the count first and the points after it.
            profile.trc_offsets[curve] = static_cast<std::int32_t>(offset + 8);
        } else if (colorant >= 0) {
            if (offset + size > length)
                return "Illegal tag offset or length value supplied in JP2 embedded icc profile.";
            // 20 bytes are the signature, a reserved word and three four-byte numbers.
            if (size < 20 || word_at(b, offset, length) != sig("XYZ ")) {
                cannot_use("Did not find a valid `XYZ ' data type in the embedded ICC profile's colorant "
                           "description tag.");
                continue;
            }
            // Points at the X value; Y and Z follow at four-byte steps.
            profile.colorant_offsets[colorant] = static_cast<std::int32_t>(offset + 8);
        }
    }

    // Decides what a missing tag means. For a display profile it makes the profile unusable; for
    // an input profile it only means that the matrix-and-curves model is not enough and the full
    // ICC machinery is needed.
    profile.needs_full_icc = false;
    // A grey profile needs slot 0 alone. Profiles of four or more colours are tested on all three
    // slots, so a CMYK input profile without these curves ends up marked as needing full ICC
    // treatment.
    for (int c = 0; c < std::min(colours, 3); ++c)
        if (profile.trc_offsets[c] == 0) {
            if (profile.uses_display_device)
                cannot_use("Embedded ICC profile in JP2 colour description box specifies a display profile, but "
                           "does not contain a complete set of tone reproduction curves!  This condition is not "
                           "compatible with any legal ICC profile.");
            if (profile.uses_input_device)
                profile.needs_full_icc = true;
        }
    if (colours == 3)
        for (int c = 0; c < 3; ++c)
            if (profile.colorant_offsets[c] == 0) {
                if (profile.uses_display_device)
                    cannot_use("Embedded ICC profile in JP2 colour description box specifies a 3 colour display "
                               "profile, but does not contain a complete set of primary colorant specifications.");
                if (profile.uses_input_device)
                    profile.needs_full_icc = true;
            }
    if (unusable == nullptr)
        return nullptr;
    // A strict caller gets the first problem found, even if later tags had others.
    if (!pass_over_unusable)
        return unusable;
    // The colours the header names still describe the image; no colour
    // conversion uses the profile.
    ord_jp2_warning(unusable, "  The embedded ICC profile is not used.");
    profile.needs_full_icc = true;
    // Some slots may hold offsets from tags that were good. Clearing all of them keeps a
    // half-complete set from being taken for a working model.
    std::fill(std::begin(profile.trc_offsets), std::end(profile.trc_offsets), 0);
    std::fill(std::begin(profile.colorant_offsets), std::end(profile.colorant_offsets), 0);
    return nullptr;
}

// Reads one box into the state. When the description is passed over, the box is closed and the
// state stays uninitialized, which tells `ord_colour_list` that the entry can be reused. Reasons
// worth reporting later go into `passed_over`. `needed` lets the description be booked beyond the
// metadata limit.
void jp2_colour::read_colr_box(jp2_input_box& box, bool needed)
{
    if (!state_) {
        box.close();
        return;
    }
    j2_colour& c = *state_;
    // This box takes the place of one passed over before it.
    c.warn_passed_over();
    std::uint8_t head[3];
    if (box.read(head, 3) != 3) {
        c.passed_over = "it ends before its METH, PREC and APPROX fields.";
        box.close();
        return;
    }
    const int meth = head[0];
    if (meth < 1 || meth > 4) {
        // A reader passes over a colour description of a method it does not
        // know; a later box may give one it does.
        c.passed_over = "its method (METH " + std::to_string(meth) + ") is not one this reader knows.";
        box.close();
        return;
    }
    // PREC is a signed byte, so 0xFF is read as -1.
    c.precedence = static_cast<std::int8_t>(head[1]);
    // Readers ignore APPROX: a value outside the defined ones says nothing
    // about the description.
    c.approx = head[2] <= 4 ? head[2] : 0;
    // -1 stands for "not given". `finalize` replaces such a precision with the channel's bit
    // depth, and a first range that is not positive with the default parameters. The reset also
    // clears values left by an earlier use of the state.
    std::fill(std::begin(c.precision), std::end(c.precision), -1);
    std::fill(std::begin(c.range), std::end(c.range), -1);
    std::fill(std::begin(c.offset), std::end(c.offset), -1);
    c.illuminant = 0;
    c.temperature = 0;

    if (meth == 1) {
        std::uint32_t space = 0;
        if (!box.read(space)) {
            // Passed over as a body that is no profile is: a later box may
            // describe the image.
            c.passed_over = "it ends before its enumerated colour space (EnumCS) is complete.";
            box.close();
            return;
        }
        const int colours = enumerated_colours(space);
        if (colours == 0) {
            box.close(); // not a space we know: the next colr box may be
            return;
        }
        // An enumerated space keeps nothing besides the description, hence a payload of 0.
        if (!keep_description(box, 0, needed))
            return;
        c.space = static_cast<int>(space);
        c.num_colours = colours;
    } else if (box.bytes_left() > kMaxProfileBytes) {
        // This is warned of at once and not noted in `passed_over`. If no other description turns
        // up, `finalize` therefore gives its plain message that none was found.
        ord_jp2_warning(kProfilePassedOver);
        box.close();
        return;
    } else if (!keep_description(box, box.bytes_left(), needed)) {
        return;
    } else if (meth == 2 || meth == 3) {
        // A negative remaining length passes the size test above and is booked as no payload;
        // `read_rest` then raises the error for it.
        std::vector<std::uint8_t> bytes =
            read_rest(box, kMaxProfileBytes,
                      "Embedded ICC profile in JP2 colour description box does not have a complete header -- or the "
                      "profile may be ridiculously long!");
        auto profile = std::make_shared<j2_icc_profile>();
        const std::int64_t held = static_cast<std::int64_t>(bytes.size());
        // Compared here, before the parser sees the bytes, so that a profile cut short can be told
        // from a body that is no profile.
        const std::int64_t declared = held >= 4 ? word_at(bytes, 0, held) : 0;
        // A body longer in its own word than the box is a profile cut short
        // only if it carries a profile's signature; otherwise it is no
        // profile at all. Either is said once.
        std::string fault;
        // 40 bytes are the least that contain the signature at bytes 36 to 39. With it, a body of
        // 400 bytes declaring 560 is reported as truncated; without it, as not being a profile.
        if (held < 4 || declared > held)
            fault = held >= 40 && word_at(bytes, 36, held) == sig("acsp")
                        ? "its embedded ICC profile appears to have been truncated: it declares " +
                              std::to_string(declared) + " bytes, the box holds " + std::to_string(held) + "."
                        : std::string("its body is not an ICC profile.");
        else if (const char* unusable = try_read_icc_profile(*profile, std::move(bytes), true))
            fault = std::string("its body is not an ICC profile.  ") + unusable;
        if (!fault.empty()) {
            // As a description of an unknown method, a later box may
            // describe the image.
            c.passed_over = std::move(fault);
            box.close();
            return;
        }
        // Taken from the profile before the pointer is moved into the state on the last line of
        // this branch.
        c.num_colours = profile->num_colours;
        // The box method is folded into the space number, from which `save_box` recovers it: 102
        // stands for method 3, 100 and 101 for method 2 with one colour or with more.
        c.space = meth == 3 ? 102 : (profile->num_colours == 1 ? 100 : 101);
        c.icc_profile = std::move(profile);
    } else {
        // Vendor data does not say how many colours it describes. The 0 is replaced by the channel
        // count in `finalize`.
        c.space = 200;
        c.num_colours = 0;
        // Unlike a bad ICC body, a vendor description that ends early is an error and not passed
        // over.
        if (box.read(c.vendor_uuid, 16) != 16)
            ord_jp2_error(kTerminated);
        c.vendor_buf = std::make_shared<const std::vector<std::uint8_t>>(
            read_rest(box, kMaxProfileBytes, kProfilePassedOver));
    }

    if (c.space == JP2_CIELab_SPACE || c.space == JP2_CIEJab_SPACE) {
        // Lab has one more parameter than Jab, the illuminant, after the three pairs of range and
        // offset.
        const int wanted = c.space == JP2_CIELab_SPACE ? 7 : 6;
        std::uint32_t ep[7] = {};
        int got = 0;
        while (got < wanted && box.read(ep[got]))
            ++got;
        // The parameters are optional as a whole. None at all leaves the -1 values for `finalize`,
        // a full set is stored, and anything between is an error.
        if (got > 0 && got < wanted)
            ord_jp2_error("JP2-family data source terminated unexpectedly; unable to read all EP parameter fields for "
                          "CIELab or CIEJab enumerated colour space.");
        if (got == wanted) {
            // Range and offset alternate in the box: words 0 and 1 belong to the first component,
            // 2 and 3 to the second, 4 and 5 to the third.
            for (int i = 0; i < 3; ++i) {
                c.range[i] = static_cast<std::int32_t>(ep[2 * i]);
                c.offset[i] = static_cast<std::int32_t>(ep[2 * i + 1]);
            }
            if (c.space == JP2_CIELab_SPACE) {
                const std::uint32_t il = ep[6];
                // The low half of such a word carries a colour temperature: 0x43541964 is split
                // into illuminant 0x43540000 and temperature 6500. `save_box` joins the two again.
                if ((il & 0x43540000u) == 0x43540000u) {
                    c.illuminant = 0x43540000u;
                    c.temperature = static_cast<std::uint16_t>(il & 0xFFFF);
                } else {
                    // Other codes are kept as given. The three listed have a known temperature;
                    // for the rest 0 says that it is not known.
                    c.illuminant = il;
                    c.temperature = il == 0x00443530u ? 5000 : il == 0x00443635u ? 6500 : il == 0x00443735u ? 7500 : 0;
                }
            }
        }
    }
    // Set only after the whole body was read, because the list and `finalize` take this flag as
    // proof that the fields are complete.
    c.initialized = true;
    // Here a failed close is an error, while the closes on the paths that pass a box over ignore
    // the result.
    if (!box.close())
        ord_jp2_error("Malformed JP2 colour description (colr) box found in JP2-family data source.  The box appears "
                      "to be too large.");
}

// Gives the stored reason at most once. It stays silent when the state did become usable, and
// clears the reason so that a second call has nothing to repeat.
void j2_colour::warn_passed_over()
{
    if (initialized || passed_over.empty())
        return;
    // The text is put together before `passed_over` is cleared, since it is made from it.
    const std::string text = "Colour description (colr) box passed over: " + passed_over;
    passed_over.clear();
    ord_jp2_warning(text.c_str());
}

// Completes a description once the bit depths of the channels are known. `channels` may be null:
// an unknown colour count then stays 0, and precisions that were not given stay -1.
void j2_colour::finalize(const j2_channels* channels)
{
    // Passed over with no other description to take its place: the one
    // thing to say is why the file has none.
    if (!initialized && !passed_over.empty())
        ord_jp2_error("No colour description this reader can use: its colour description (colr) box was passed "
                      "over, as ",
                      passed_over.c_str(), "");
    if (!initialized)
        ord_jp2_error("No colour description found in JP2-family data source, or provided for generating a JP2-family "
                      "file!");
    // A count of 0 comes from vendor data, which leaves it open. Counts that are already known are
    // not compared with the channels here.
    if (num_colours == 0)
        num_colours = channels ? channels->num_colours : 0;
    if (space != JP2_CIELab_SPACE && space != JP2_CIEJab_SPACE)
        return;
    for (int i = 0; i < 3; ++i) {
        // A component without a colour record has depth -1, so a precision stated for it counts as
        // a mismatch below.
        const int depth = (channels && i < channels->num_colours) ? channels->channels[i].bit_depth : -1;
        // A missing precision takes the channel's depth. One that was given must agree: 8 against
        // a 10-bit channel is an error.
        if (precision[i] < 0)
            precision[i] = depth;
        else if (precision[i] != depth)
            ord_jp2_error(kPrecisionMismatch);
    }
    // The default offsets are powers of two of the precisions: defined for
    // precisions of 3 to 31 bits only.
    auto check_defaults = [this] {
        // Component 0 is left out because its default offset is 0 whatever its precision. The
        // lower limit of 3 comes from the shift by `pb - 3`.
        for (int i = 1; i < 3; ++i)
            if (precision[i] < 3 || precision[i] > 31)
                ord_jp2_error(kPrecisionMismatch);
    };
    // Read after the loop above, so that precisions just taken from the channels are used.
    const int pa = precision[1], pb = precision[2];
    if (space == JP2_CIELab_SPACE) {
        // A first range that is not positive means no parameters were given, and the defaults
        // replace all three pairs together. A positive one keeps every stored value.
        if (range[0] <= 0) {
            check_defaults();
            range[0] = 100;
            offset[0] = 0;
            range[1] = 170;
            // With 8-bit samples this is 1 << 7 = 128, and the third offset below is 64 + 32 = 96.
            offset[1] = 1 << (pa - 1);
            range[2] = 200;
            offset[2] = (1 << (pb - 2)) + (1 << (pb - 3));
        }
        // Independent of the ranges: a description that gave its own ranges but no illuminant
        // receives this default too.
        if (illuminant == 0 && temperature == 0)
            illuminant = 0x00443530u;
    } else if (range[0] <= 0) {
        // For Jab both default offsets are half the sample range, 128 at 8 bits.
        check_defaults();
        range[0] = 0;
        offset[0] = 0;
        range[1] = 255;
        offset[1] = 1 << (pa - 1);
        range[2] = 255;
        offset[2] = 1 << (pb - 1);
    }
}

// An index out of range gives null, so a caller can step upward until it meets the end. The entry
// stays owned by the list.
j2_colour* ord_colour_list::get(int n) const
{
    if (n < 0 || n >= size())
        return nullptr;
    ord_count_list_steps(1);
    return items_[static_cast<std::size_t>(n)].get();
}

j2_colour* ord_colour_list::add()
{
    ord_count_list_steps(1);
    // Each state has its own allocation, so pointers handed out earlier stay valid when the vector
    // grows.
    items_.push_back(std::make_unique<j2_colour>());
    return items_.back().get();
}

j2_colour* ord_colour_list::add_for_reading()
{
    // Only the last entry can be reused. An initialized one, or an empty list, leads to a new
    // entry.
    if (!items_.empty() && !items_.back()->initialized) {
        // The reason must be reported first, since the reset on the next line erases it.
        items_.back()->warn_passed_over();
        *items_.back() = j2_colour();
        return items_.back().get();
    }
    return add();
}

void ord_colour_list::drop_last()
{
    if (items_.empty())
        return;
    // Once the entry is gone its reason could no longer be told.
    items_.back()->warn_passed_over();
    items_.pop_back();
}

void ord_colour_list::read_colr_box(jp2_input_box& box)
{
    j2_colour* c = add_for_reading();
    // The description counts as needed until one has been read successfully; later ones must fit
    // in the metadata account.
    jp2_colour(c).read_colr_box(box, !has_usable_);
    // Once true, this stays true here, even when a later box is passed over.
    has_usable_ = has_usable_ || c->initialized;
}

// Appends copies of the descriptions of `src` and charges them to `account`; a null account sets
// no limit.
void ord_colour_list::copy_from(const ord_colour_list& src, jp2_family_src* account)
{
    // A copy shares the profile or vendor data of its original: it costs
    // the description alone.
    for (const auto& c : src.items_) {
        // The first refusal ends the copying, and the remaining descriptions are left out. Until a
        // usable one has been copied, booking goes beyond the limit and does not refuse.
        if (!book_description(account, 0, !has_usable_))
            break;
        j2_colour* copy = add();
        copy->copy(c.get());
        has_usable_ = has_usable_ || copy->initialized;
    }
}

// Profile and vendor bytes are shared by pointer, not duplicated, so they must not be changed in
// place afterwards. The initialized flag and the pass-over reason travel along, so an unusable
// source gives an equally unusable copy. `src` must not be null.
void j2_colour::copy(const j2_colour* src)
{
    icc_profile.reset();
    vendor_buf.reset();
    precedence = src->precedence;
    approx = src->approx;
    initialized = src->initialized;
    passed_over = src->passed_over;
    space = src->space;
    num_colours = src->num_colours;
    icc_profile = src->icc_profile;
    std::memcpy(vendor_uuid, src->vendor_uuid, sizeof(vendor_uuid));
    vendor_buf = src->vendor_buf;
    std::copy(std::begin(src->precision), std::end(src->precision), precision);
    std::copy(std::begin(src->range), std::end(src->range), range);
    std::copy(std::begin(src->offset), std::end(src->offset), offset);
    illuminant = src->illuminant;
    temperature = src->temperature;
}

// The returned pointer refers to the stored bytes and lasts only while some state still holds the
// profile.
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

// Returns the full length of the profile, not the number of bytes copied. A 100-byte buffer for a
// 560-byte profile receives the first 100 and the result is 560, so a call with a null buffer asks
// for the size.
int jp2_colour::get_icc_profile(std::uint8_t* buffer, int buffer_size) const
{
    int length = 0;
    const std::uint8_t* bytes = get_icc_profile(&length);
    if (bytes && buffer && buffer_size > 0)
        std::memcpy(buffer, bytes, static_cast<std::size_t>(std::min(length, buffer_size)));
    return length;
}

// On false the outputs are left untouched. Before `finalize` the values may still be the -1
// markers.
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

// Space 200 marks vendor data; for other spaces false is returned and `uuid` is not written.
bool jp2_colour::get_vendor_uuid(std::uint8_t uuid[16]) const
{
    if (!state_ || state_->space != 200)
        return false;
    std::memcpy(uuid, state_->vendor_uuid, 16);
    return true;
}

// An empty block can also give a null pointer, so `num_bytes` is the way to tell how much data
// there is.
const std::uint8_t* jp2_colour::get_vendor_data(int* num_bytes) const
{
    if (!state_ || state_->space != 200) {
        if (num_bytes)
            *num_bytes = 0;
        return nullptr;
    }
    if (!state_->vendor_buf) {
        if (num_bytes)
            *num_bytes = 0;
        return nullptr;
    }
    if (num_bytes)
        *num_bytes = static_cast<int>(state_->vendor_buf->size());
    return state_->vendor_buf->data();
}

namespace {

const char* const kInitialisedTwice = "Attempting to initialize a `jp2_colour' object which has already been initialized.";
const char* const kGammaBelowOne = "Currently can only construct profiles having gamma values greater than or equal to 1.0.";

// Appends the lowest `bytes` bytes of `v`, highest first; 2001 in two bytes becomes 0x07 0xD1.
// Bits above them are dropped.
void put_be(std::vector<std::uint8_t>& out, std::uint32_t v, int bytes = 4)
{
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_sig(std::vector<std::uint8_t>& out, const char (&t)[5])
{
    put_be(out, jp2_box_type(t));
}

// A number as s15Fixed16, rounded to nearest; values beyond its range stay at
// its ends.
std::uint32_t s15_fixed16(double v)
{
    // 1.0 becomes 65536 and 0.5 becomes 32768. Adding one half before the floor does the rounding,
    // for negative numbers too.
    double scaled = std::floor(v * 65536.0 + 0.5);
    // The negated test also catches NaN, which becomes 0. The limits are needed because converting
    // a double outside the range of the integer is undefined.
    if (!(scaled >= -2147483648.0))
        scaled = std::isnan(scaled) ? 0.0 : -2147483648.0;
    if (scaled > 2147483647.0)
        scaled = 2147483647.0;
    // Going through the signed type keeps the two's complement form: -1.0 becomes 0xFFFF0000.
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(scaled));
}

// The points of a tone curve (see `jp2_colour::init` for gamma and beta).
std::vector<std::uint16_t> curve_points(double gamma, double beta, int num_points)
{
    // A curve element with no points means the identity in ICC. Returning here also keeps `1.0 -
    // g` below from being zero.
    if (gamma == 1.0)
        return {}; // the identity
    // Without a linear part the curve is a pure power, which ICC stores as one number in 1/256
    // steps: gamma 2.2 becomes floor(563.2 + 0.5) = 563.
    if (beta == 0.0)
        return {static_cast<std::uint16_t>(std::min(std::floor(gamma * 256.0 + 0.5), 65535.0))};
    // At least two points, because the spacing divides by `n - 1`.
    const int n = std::max(num_points, 2);
    const double g = 1.0 / gamma;
    // `b` is where the linear part ends on the input side, and `c` below is the output there.
    // Gamma 2.4 with beta 0.055 gives b of about 0.0393 and c of about 0.00304, a slope of about
    // 1/12.92 as in sRGB.
    const double b = g * beta / (1.0 - g);
    const double c = std::pow(b / ((beta + 1.0) * g), gamma);
    std::vector<std::uint16_t> points(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const double x = double(i) / double(n - 1);
        // Both pieces give `c` at x = b, so the curve has no jump where they meet.
        double y = x < b ? x * c / b : std::pow((x + beta) / (beta + 1.0), gamma);
        y *= 65535.0;
        // Written as a negation so that NaN is turned into 0 as well, before the conversion to an
        // integer.
        if (!(y >= 0.0))
            y = 0.0;
        points[i] = static_cast<std::uint16_t>(std::min(y, 65535.0));
    }
    return points;
}

using Matrix = double[3][3];

// Inverts `m` into `inv` by Gauss-Jordan elimination with partial pivoting.
void invert(const Matrix m, Matrix inv)
{
    // The left half starts as `m` and the right half as the identity. The steps that turn the left
    // half into the identity turn the right half into the inverse. `m` must have one.
    double a[3][6];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 6; ++c)
            a[r][c] = c < 3 ? m[r][c] : (c - 3 == r ? 1.0 : 0.0);
    for (int col = 0; col < 3; ++col) {
        // Picks the largest remaining entry of the column as divisor, which avoids dividing by
        // zero when the diagonal entry is 0 and limits rounding errors.
        int pivot = col;
        for (int r = col + 1; r < 3; ++r)
            if (std::fabs(a[r][col]) > std::fabs(a[pivot][col]))
                pivot = r;
        for (int c = 0; c < 6; ++c)
            std::swap(a[col][c], a[pivot][c]);
        // Copied first, because the loop overwrites `a[col][col]` while later elements still have
        // to be divided by it.
        const double p = a[col][col];
        for (int c = 0; c < 6; ++c)
            a[col][c] /= p;
        for (int r = 0; r < 3; ++r)
            if (r != col) {
                // Saved for the same reason: the loop turns `a[r][col]` itself to zero on the way.
                const double f = a[r][col];
                for (int c = 0; c < 6; ++c)
                    a[r][c] -= f * a[col][c];
            }
    }
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            inv[r][c] = a[r][c + 3];
}

// The XYZ colorants (as columns) of the primaries for the given white.
void colorants(const double* xy[3], double white_x, double white_y, Matrix out)
{
    Matrix m, inv;
    // Each column is one primary scaled to Y = 1. Red at (0.64, 0.33) gives about (1.939, 1,
    // 0.091). The y coordinates must not be zero.
    for (int p = 0; p < 3; ++p) {
        const double x = xy[p][0], y = xy[p][1];
        m[0][p] = x / y;
        m[1][p] = 1.0;
        m[2][p] = (1.0 - x - y) / y;
    }
    invert(m, inv);
    const double w[3] = {white_x / white_y, 1.0, (1.0 - white_x - white_y) / white_y};
    for (int p = 0; p < 3; ++p) {
        // The factor for each primary is chosen so that the three scaled columns add up to the
        // white, which is what full red, green and blue together must show.
        const double s = inv[p][0] * w[0] + inv[p][1] * w[1] + inv[p][2] * w[2];
        for (int r = 0; r < 3; ++r)
            out[r][p] = m[r][p] * s;
    }
}

// Writes 20 bytes: signature, reserved word and three numbers. The offsets in
// `synthesised_profile` count on this size.
void put_xyz_element(std::vector<std::uint8_t>& out, double x, double y, double z)
{
    put_sig(out, "XYZ ");
    put_be(out, 0);
    put_be(out, s15_fixed16(x));
    put_be(out, s15_fixed16(y));
    put_be(out, s15_fixed16(z));
}

// An ICC version 2.2 input profile: one tone curve shared by every colour
// and, for RGB, the three colorants; a white point, a copyright text and a
// description.
std::vector<std::uint8_t> synthesised_profile(bool rgb, const std::vector<std::uint16_t>& curve, const Matrix xyz)
{
    // Must equal the number of `tag` calls below: six colour tags and three common ones for RGB,
    // one and three for grey. The data offsets are derived from it.
    const int num_tags = rgb ? 9 : 4;
    // The data begins after the header, the tag count and the table: 128 + 4 + 108 = 240 for RGB
    // and 180 for grey.
    const std::uint32_t curve_pos = 128 + 4 + 12 * num_tags;
    const std::uint32_t curve_size = 12 + 2 * static_cast<std::uint32_t>(curve.size());
    // An odd number of points gets two bytes of padding, so the next element starts on a multiple
    // of four. The tag itself states the size without them: one point takes 14 bytes in a space of
    // 16.
    const std::uint32_t curve_space = curve_size + ((curve.size() & 1) ? 2 : 0);
    std::uint32_t pos = curve_pos + curve_space;
    std::uint32_t xyz_pos[3] = {};
    if (rgb)
        for (int p = 0; p < 3; ++p, pos += 20)
            xyz_pos[p] = pos;
    const std::uint32_t wtpt_pos = pos;
    const std::uint32_t cprt_pos = wtpt_pos + 20;
    const std::uint32_t desc_pos = cprt_pos + 24;
    const std::uint32_t size = desc_pos + 120;

    std::vector<std::uint8_t> out;
    out.reserve(size);
    // The declared size must match the final length of `out`, since `take_profile` parses the
    // result and refuses a profile longer than its bytes.
    put_be(out, size);
    put_be(out, 0);
    put_be(out, 0x02200000);
    put_sig(out, "scnr");
    if (rgb)
        put_sig(out, "RGB ");
    else
        put_sig(out, "GRAY");
    put_sig(out, "XYZ ");
    for (std::uint32_t v : {2001u, 1u, 1u, 0u, 0u, 0u})
        put_be(out, v, 2);
    put_sig(out, "acsp");
    put_be(out, 0);
    put_be(out, 0x00C00000);
    put_be(out, 0);
    put_be(out, 0);
    put_be(out, 0x80000000);
    put_be(out, 0);
    // Relative colorimetric, as the 32-bit number the field is: colour
    // management modules refuse any value above 3.
    put_be(out, 1);
    put_be(out, 0x0000F6D6);
    put_be(out, 0x00010000);
    put_be(out, 0x0000D32D);
    put_be(out, 0);
    // Zeroes the rest of the header, so that the tag count lands exactly at byte 128.
    out.resize(128, 0);

    put_be(out, static_cast<std::uint32_t>(num_tags));
    auto tag = [&out](const char (&sig)[5], std::uint32_t offset, std::uint32_t tag_size) {
        put_sig(out, sig);
        put_be(out, offset);
        put_be(out, tag_size);
    };
    if (rgb) {
        // The three tags point at the same curve data, which is stored once.
        tag("rTRC", curve_pos, curve_size);
        tag("gTRC", curve_pos, curve_size);
        tag("bTRC", curve_pos, curve_size);
        tag("rXYZ", xyz_pos[0], 20);
        tag("gXYZ", xyz_pos[1], 20);
        tag("bXYZ", xyz_pos[2], 20);
    } else
        tag("kTRC", curve_pos, curve_size);
    tag("wtpt", wtpt_pos, 20);
    tag("cprt", cprt_pos, 23);
    tag("desc", desc_pos, 120);

    // From here the elements must follow in the order, and with the sizes, used for the positions
    // above; nothing checks that they line up.
    put_sig(out, "curv");
    put_be(out, 0);
    put_be(out, static_cast<std::uint32_t>(curve.size()));
    for (std::uint16_t p : curve)
        put_be(out, p, 2);
    // Writes the padding counted in `curve_space`.
    if (curve.size() & 1)
        put_be(out, 0, 2);
    // The colorants are the columns of the matrix, so the row index runs over X, Y and Z.
    if (rgb)
        for (int p = 0; p < 3; ++p)
            put_xyz_element(out, xyz[0][p], xyz[1][p], xyz[2][p]);
    // The white point tag repeats the three illuminant numbers from the header.
    put_sig(out, "XYZ ");
    put_be(out, 0);
    put_be(out, 0x0000F6D6);
    put_be(out, 0x00010000);
    put_be(out, 0x0000D32D);
    put_sig(out, "text");
    put_be(out, 0);
    const char copyright[] = "Not copyrighted";
    out.insert(out.end(), copyright, copyright + sizeof(copyright));
    put_sig(out, "desc");
    put_be(out, 0);
    put_be(out, 25);
    const char description[] = "Orrery Generated Profile";
    out.insert(out.end(), description, description + sizeof(description));
    // The text and its lead-in fill 37 of the 120 bytes set aside for the description. The zeros
    // complete the element and bring the profile to its declared size.
    out.resize(size, 0);
    return out;
}

// Gives -1 when the power is not a whole number or does not fit in an int: 7 gives 128, while -1
// and 31 give -1.
int ipow2(int e)
{
    return e >= 0 && e < 31 ? 1 << e : -1;
}

} // namespace

// Dereferences the state, so callers must first have returned on an empty handle.
void jp2_colour::check_uninitialized() const
{
    if (state_->initialized)
        ord_jp2_error(kInitialisedTwice);
}

// Parses first and stores afterwards, so a profile that raises an error leaves the state as it
// was. It does not set `space`: the caller must do so next, since the number depends on how the
// profile was made.
void jp2_colour::take_profile(std::vector<std::uint8_t> bytes)
{
    auto profile = std::make_shared<j2_icc_profile>();
    read_icc_profile(*profile, std::move(bytes));
    state_->num_colours = profile->num_colours;
    state_->icc_profile = std::move(profile);
    state_->initialized = true;
}

void jp2_colour::init(int space)
{
    if (!state_)
        return;
    check_uninitialized();
    // Negative numbers are mapped to a code outside the known ones, so they are counted as having
    // no colours.
    const int colours = enumerated_colours(space < 0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(space));
    if (colours == 0 && space != 0)
        ord_jp2_error("Unrecognized colour space identifier supplied to `jp2_colour::init'.");
    j2_colour& c = *state_;
    // With the parameters marked as not given, `finalize` supplies the defaults if the space is
    // Lab or Jab.
    std::fill(std::begin(c.precision), std::end(c.precision), -1);
    std::fill(std::begin(c.range), std::end(c.range), -1);
    std::fill(std::begin(c.offset), std::end(c.offset), -1);
    c.illuminant = 0;
    c.temperature = 0;
    c.space = space;
    c.num_colours = colours;
    c.initialized = true;
}

void jp2_colour::init(int space, int range0, int offset0, int precision0, int range1, int offset1, int precision1,
                      int range2, int offset2, int precision2, std::uint32_t illuminant, std::uint16_t temperature)
{
    if (!state_)
        return;
    check_uninitialized();
    if (space != JP2_CIELab_SPACE && space != JP2_CIEJab_SPACE)
        ord_jp2_error("The second form of the `jp2_colour::init' function may be used only to initialize an Lab or "
                      "Jab colour description.  The supplied `space' argument is neither JP2_CIELab_SPACE nor "
                      "JP2_CIEJab_SPACE, though.");
    j2_colour& c = *state_;
    c.space = space;
    c.num_colours = 3;
    const int ranges[3] = {range0, range1, range2}, offsets[3] = {offset0, offset1, offset2},
              precisions[3] = {precision0, precision1, precision2};
    for (int i = 0; i < 3; ++i) {
        c.range[i] = ranges[i];
        c.offset[i] = offsets[i];
        c.precision[i] = precisions[i];
    }
    if (space == JP2_CIELab_SPACE) {
        // A temperature of 5000 has a code of its own. Using it gives the same pair of values that
        // reading that code gives, so `compare` and `check_cie_default` recognise the two forms as
        // equal.
        c.illuminant = (illuminant == 0x43540000u && temperature == 5000) ? 0x00443530u : illuminant;
        c.temperature = temperature;
    }
    c.initialized = true;
}

void jp2_colour::init(const std::uint8_t* icc_profile, int num_bytes)
{
    if (!state_)
        return;
    check_uninitialized();
    // The bytes are copied, so the caller's buffer can go. A negative count becomes an empty
    // profile, which fails the header test.
    take_profile(std::vector<std::uint8_t>(icc_profile, icc_profile + std::max(num_bytes, 0)));
    const j2_icc_profile& p = *state_->icc_profile;
    // The restricted method takes one or three colours, an XYZ connection space, an input or
    // display device, and matrix and curves that suffice. An RGB display profile with all its tags
    // becomes 101; a CMYK printer profile becomes 102.
    const bool restricted = p.pcs_is_xyz && (p.num_colours == 1 || p.num_colours == 3) &&
                            (p.uses_input_device || p.uses_display_device) && !p.needs_full_icc;
    state_->space = !restricted ? 102 : p.num_colours == 1 ? 100 : 101;
}

void jp2_colour::init(const std::uint8_t uuid[16], int data_bytes, const std::uint8_t* data)
{
    if (!state_)
        return;
    check_uninitialized();
    j2_colour& c = *state_;
    c.space = 200;
    c.num_colours = 0;
    std::memcpy(c.vendor_uuid, uuid, 16);
    // The data is copied. A null pointer with a count of 0 gives an empty block.
    c.vendor_buf = std::make_shared<const std::vector<std::uint8_t>>(data, data + std::max(data_bytes, 0));
    c.initialized = true;
}

void jp2_colour::init(double gamma, double beta, int num_points)
{
    if (!state_)
        return;
    check_uninitialized();
    // The negated form also refuses NaN, which would pass a plain `gamma < 1.0` test.
    if (!(gamma >= 1.0))
        ord_jp2_error(kGammaBelowOne);
    // A grey profile has no colorants, so the matrix is only a placeholder argument.
    const Matrix none = {};
    take_profile(synthesised_profile(false, curve_points(gamma, beta, num_points), none));
    state_->space = 100;
}

void jp2_colour::init(const double xy_red[2], const double xy_green[2], const double xy_blue[2], double gamma,
                      double beta, int num_points, bool reference_is_d50)
{
    if (!state_)
        return;
    check_uninitialized();
    // Without points the curve is made linear, whatever gamma was passed, and this happens before
    // gamma is checked.
    if (num_points <= 0) {
        num_points = 1;
        gamma = 1.0;
    }
    if (!(gamma >= 1.0))
        ord_jp2_error(kGammaBelowOne);
    std::vector<std::uint16_t> curve = curve_points(gamma, beta, num_points);
    // The value is in 1/256 steps, so 256 is a gamma of exactly 1. It makes the curve explicit
    // where an empty one would mean the same.
    if (num_points == 1 && curve.empty())
        curve = {256}; // one point of gamma 1
    const double* xy[3] = {xy_red, xy_green, xy_blue};
    Matrix m;
    // With a D50 reference the colorants already belong to the connection space and need no
    // adaptation.
    if (reference_is_d50)
        colorants(xy, 0.3457, 0.3585, m);
    else {
        // Colorants for a D65 white, adapted to the D50 connection space by
        // the Bradford transform, which readers applying the profile and our
        // own sRGB converter use: a cruder adaptation puts an exact sRGB
        // description visibly off sRGB.
        double bradford[9];
        ord_d50_to_d65_adaptation(bradford);
        const Matrix d50_to_d65 = {{bradford[0], bradford[1], bradford[2]}, {bradford[3], bradford[4], bradford[5]},
                                   {bradford[6], bradford[7], bradford[8]}};
        Matrix d65, adapt;
        colorants(xy, 0.3127, 0.329, d65);
        // The helper gives the matrix from D50 to D65; its inverse takes the D65 colorants the
        // other way.
        invert(d50_to_d65, adapt);
        // Matrix product with the adaptation on the left, so each colorant column is adapted as
        // one XYZ colour.
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                m[r][c] = adapt[r][0] * d65[0][c] + adapt[r][1] * d65[1][c] + adapt[r][2] * d65[2][c];
    }
    take_profile(synthesised_profile(true, curve, m));
    state_->space = 101;
}

// Does nothing if either handle is empty. Only the destination has to be uninitialized.
void jp2_colour::copy(jp2_colour src)
{
    if (!state_ || !src.state_)
        return;
    if (state_->initialized)
        ord_jp2_error(kInitialisedTwice);
    state_->copy(src.state_);
}

bool jp2_colour::check_cie_default() const
{
    if (!state_ || (state_->space != JP2_CIELab_SPACE && state_->space != JP2_CIEJab_SPACE))
        return false;
    const j2_colour& c = *state_;
    // An unknown precision leaves no default offset to compare with, so the answer is false until
    // `finalize` or `init` has set it.
    for (int p : c.precision)
        if (p < 1)
            return false;
    const int pa = c.precision[1], pb = c.precision[2];
    // Offsets that are not whole numbers, or do not fit, match nothing.
    if (c.space == JP2_CIELab_SPACE) {
        // For 8 bits this is 64 + 32 = 96. Below 3 bits one of the powers is not a whole number,
        // and -1 makes the comparison fail.
        const int ob = (ipow2(pb - 2) < 0 || ipow2(pb - 3) < 0) ? -1 : ipow2(pb - 2) + ipow2(pb - 3);
        return c.range[0] == 100 && c.range[1] == 170 && c.range[2] == 200 && c.offset[0] == 0 &&
               ipow2(pa - 1) >= 0 && c.offset[1] == ipow2(pa - 1) && ob >= 0 && c.offset[2] == ob &&
               c.illuminant == 0x00443530u;
    }
    return c.range[0] == 100 && c.range[1] == 255 && c.range[2] == 255 && c.offset[0] == 0 && ipow2(pa - 1) >= 0 &&
           c.offset[1] == ipow2(pa - 1) && ipow2(pb - 1) >= 0 && c.offset[2] == ipow2(pb - 1);
}

bool jp2_colour::is_jp2_space() const
{
    if (!state_ || !state_->initialized)
        return false;
    const int s = state_->space;
    // Of the profile-based spaces only the restricted ones, 100 and 101, count; 102 and vendor
    // data do not.
    return s == 16 || s == 17 || s == 18 || s == 100 || s == 101;
}

bool jp2_colour::is_luma_chroma_space() const
{
    if (!state_)
        return false;
    // Goes by the enumerated code alone. A description by ICC profile answers false even if the
    // profile's own space is of this kind.
    switch (state_->space) {
    case 1: case 3: case 4: case 9: case 13: case 14: case 18: case 19: case 22: case 23: case 24:
        return true;
    default:
        return false;
    }
}

// Tests whether two descriptions mean the same colours. Precedence and approximation are left out,
// and an uninitialized state equals nothing, not even itself.
bool j2_colour::compare(const j2_colour* other) const
{
    if (!initialized || !other->initialized || space != other->space || num_colours != other->num_colours)
        return false;
    if (space == JP2_CIELab_SPACE || space == JP2_CIEJab_SPACE) {
        // A precision below 1 is unknown and never equal, so Lab and Jab states have to be
        // finalized before they can match.
        for (int i = 0; i < 3; ++i)
            if (precision[i] < 1 || precision[i] != other->precision[i] || range[i] != other->range[i] ||
                offset[i] != other->offset[i])
                return false;
        return space == JP2_CIEJab_SPACE || (illuminant == other->illuminant && temperature == other->temperature);
    }
    // Profiles are compared byte for byte; two that differ only in their description text are
    // different.
    if (space >= 100 && space <= 102)
        return icc_profile && other->icc_profile && icc_profile->bytes == other->icc_profile->bytes;
    // A missing vendor block is treated as an empty one.
    if (space == 200)
        return std::memcmp(vendor_uuid, other->vendor_uuid, 16) == 0 &&
               (vendor_buf ? *vendor_buf : std::vector<std::uint8_t>()) ==
                   (other->vendor_buf ? *other->vendor_buf : std::vector<std::uint8_t>());
    return true;
}

void j2_colour::save_box(jp2_output_box* super_box)
{
    if (!initialized)
        ord_jp2_error("No colour description found in JP2-family data source, or provided for generating a JP2-family "
                      "file!");
    // The reverse of the mapping made on reading: 200 is method 4, 102 method 3, 100 and 101
    // method 2, and everything else is an enumerated space.
    const std::uint8_t meth = space == 200 ? 4 : space == 102 ? 3 : (space == 100 || space == 101) ? 2 : 1;
    jp2_output_box sub;
    sub.open(super_box, jp2_box_type("colr"));
    const std::uint8_t head[3] = {meth, static_cast<std::uint8_t>(static_cast<std::int8_t>(precedence)), approx};
    sub.write(head, 3);
    if (meth == 1) {
        sub.write(static_cast<std::uint32_t>(space));
        // Written in the alternating order in which `read_colr_box` takes them. `finalize` must
        // have run, or the -1 markers would be written as parameters.
        if (space == JP2_CIELab_SPACE || space == JP2_CIEJab_SPACE)
            for (int i = 0; i < 3; ++i) {
                sub.write(static_cast<std::uint32_t>(range[i]));
                sub.write(static_cast<std::uint32_t>(offset[i]));
            }
        // The illuminant is the seventh Lab parameter. For the code that carries a temperature,
        // the low 16 bits are filled in again, so 0x43540000 with 6500 is written as 0x43541964.
        if (space == JP2_CIELab_SPACE)
            sub.write(illuminant == 0x43540000u ? illuminant | temperature : illuminant);
    } else if (meth == 4) {
        sub.write(vendor_uuid, 16);
        // Without vendor data the box ends after the identifier.
        if (vendor_buf)
            sub.write(vendor_buf->data(), static_cast<int>(vendor_buf->size()));
    } else if (icc_profile)
        sub.write(icc_profile->bytes.data(), static_cast<int>(icc_profile->bytes.size()));
    sub.close();
}

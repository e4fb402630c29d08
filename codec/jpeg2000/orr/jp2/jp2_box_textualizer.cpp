/*
 * Turns JP2-family boxes into readable text. A linked list holds one entry per box type, with a
 * description and optionally a printing function; describe_box looks up the type of an open box
 * and hands the box to that function. The constructor lists the descriptions, and
 * jp2_add_box_textualizers then attaches the functions, which works only for types already listed
 * because it gives no description. The printing functions read fields in the order they lie in the
 * box, so each read moves the position that the next one depends on.
 */
#include "orr/jp2/jp2_box_textualizer.h"

#include <cstdio>
#include <cstring>

#include "orr/jp2/jp2_input_box.h"
#include "orr/orr_message.h"

// One listed box type, owned by the list. The description is a copy of at most 80 characters plus
// the NUL, so the caller's string need not outlive the registration.
struct jp2_box_textualizer::entry {
    std::uint32_t box_type = 0;
    char description[81] = {};
    jp2_box_textualizer_func func = nullptr;
    entry* next = nullptr;
};

namespace {

struct standard_description {
    const char* type;
    const char* description;
};

// In registration order; the second "url " renames the first.
constexpr standard_description standard_descriptions[] = {
    {"jP  ", "JP2-signature"}, {"ftyp", "file-type"}, {"jp2h", "JP2-header"}, {"ihdr", "image-header"},
    {"bpcc", "bits-per-component"}, {"colr", "colour"}, {"pclr", "palette"}, {"cmap", "component-mapping"},
    {"cdef", "channel-definition"}, {"res ", "resolution"}, {"resc", "capture-resolution"},
    {"resd", "display-resolution"}, {"jp2c", "contiguous-codestream"}, {"dtbl", "data-reference"},
    {"url ", "data-reference-URL"}, {"ftbl", "fragment-table"}, {"flst", "fragment-list"},
    {"cref", "cross-reference"}, {"rreq", "reader-requirements"}, {"jpch", "codestream-header"},
    {"drep", "desired-reproductions"}, {"jplh", "compositing-layer-header"}, {"creg", "codestream-registration"},
    {"opct", "opacity"}, {"cgrp", "colour-group"}, {"comp", "composition"}, {"copt", "composition-options"},
    {"inst", "composition-instruction-set"}, {"jp2i", "IP-rights"}, {"uuid", "UUID"}, {"uinf", "UUID-info"},
    {"lbl ", "label"}, {"xml ", "xml"}, {"nlst", "number-list"}, {"asoc", "association"}, {"grp ", "group"},
    {"moov", "movie"}, {"mvhd", "movie-header"}, {"trak", "track"}, {"tkhd", "track-header"}, {"mdia", "media"},
    {"mdhd", "media-header"}, {"mhdr", "media-header"}, {"hdlr", "media-handler"}, {"minf", "media-information"},
    {"vmhd", "video-media-header"}, {"vide", "video-handler"}, {"dinf", "data-information"},
    {"dref", "data-reference"}, {"url ", "URL"}, {"stbl", "sample-table"}, {"stsd", "sample-description"},
    {"mjp2", "visual-sample-entry"}, {"fiel", "field-coding"}, {"stsz", "sample-size"},
    {"stsc", "sample-to-chunk"}, {"stco", "chunk-offsets"}, {"co64", "chunk-offsets-64"},
    {"stts", "time-to-sample"}, {"elsm", "elementary-stream-header"}, {"frat", "frame-rate"},
    {"brat", "max-bit-rate"}, {"tcod", "time-code"}, {"bcol", "broadcast-colour"}, {"mdat", "media-data"},
    {"free", "free-space"}, {"skip", "skip"},
};

// Packs four characters with the first in the top byte, the order in which a box type is stored:
// "ftyp" gives 0x66747970. Each goes through uint8_t first, so that a character above 0x7F is not
// sign-extended over its neighbours.
std::uint32_t type_of(const char* t)
{
    return (std::uint32_t(std::uint8_t(t[0])) << 24) | (std::uint32_t(std::uint8_t(t[1])) << 16) |
           (std::uint32_t(std::uint8_t(t[2])) << 8) | std::uint32_t(std::uint8_t(t[3]));
}

char printable(std::uint8_t c)
{
    // Makes the padding of short types visible: "url " is shown as "url_".
    if (c == ' ')
        return '_';
    if (c < 0x20 || c > 0x7F)
        return '.';
    return static_cast<char>(c);
}

// A number formatted directly, in the message's mode.
void put_number(orr_message& msg, int value)
{
    msg << value;
}

// A four-character code as its characters and its hexadecimal value.
void put_code(orr_message& msg, const char* element, std::uint32_t code)
{
    char chars[5];
    jp2_printable_box_type(code, chars);
    char hex[16];
    // Formatted here rather than by the message, so the code has eight hexadecimal digits whatever
    // mode the message is in.
    std::snprintf(hex, sizeof(hex), "0x%08X", code);
    msg << "<" << element << "> \"" << chars << "\" " << hex << " </" << element << ">\n";
}

// The described bytes left after `used` of them: a negative limit has none.
bool described_bytes_remain(int max_len, int used, int needed)
{
    // The subtraction is done in 64 bits so that it cannot overflow. With a limit of 14 and 8
    // bytes used, 6 remain and a 4-byte field fits; with 12 used, 2 remain and it does not.
    return max_len < 0 || static_cast<long long>(max_len) - used >= needed;
}

// The limit applies only to the compatible brands; the brand and minor version are read whatever
// max_len says. If either is missing the result is false and nothing has been printed.
bool textualize_ftyp(jp2_input_box* box, orr_message& msg, bool, int max_len)
{
    std::uint32_t brand = 0, minor = 0;
    if (!box->read(brand) || !box->read(minor))
        return false;
    put_code(msg, "brand", brand);
    msg << "<minor_version> " << minor << " </minor_version>\n";
    std::uint32_t compatible = 0;
    // Counting starts at 8 for the two 4-byte fields already read. The list has no stored length,
    // so it ends at the limit or at the first read that fails.
    for (int used = 8; described_bytes_remain(max_len, used, 4) && box->read(compatible); used += 4)
        put_code(msg, "compatible_brand", compatible);
    return true;
}

// The top bit of the byte is the sign and the low seven bits hold the depth minus one: 0x07 is
// unsigned 8 and 0x87 is signed 8.
void put_depth(orr_message& msg, std::uint8_t bpc, bool quoted)
{
    // Tested first, since 255 would otherwise come out as a signed depth of 128.
    if (bpc == 255) {
        msg << (quoted ? "\"variable\"" : "variable");
        return;
    }
    if (quoted)
        msg << ((bpc & 0x80) ? "\"signed\" " : "\"unsigned\" ");
    else
        msg << ((bpc & 0x80) ? "signed " : "unsigned ");
    put_number(msg, (bpc & 0x7F) + 1);
}

// Every field is read before the first is printed, so a box that is cut short prints nothing. The
// last four bytes are the bit depth, the compression type, the unknown-colour-space flag and the
// IPR flag.
bool textualize_ihdr(jp2_input_box* box, orr_message& msg, bool, int)
{
    std::uint32_t height = 0, width = 0;
    std::uint16_t components = 0;
    std::uint8_t tail[4];
    if (!box->read(height) || !box->read(width) || !box->read(components) || box->read(tail, 4) != 4)
        return false;
    msg << "<height> " << height << " </height>\n";
    msg << "<width> " << width << " </width>\n";
    msg << "<components> " << components << " </components>\n";
    msg << "<bit_depth> ";
    put_depth(msg, tail[0], false);
    msg << " </bit_depth>\n";
    // Indexed by the compression type. Type 4 has no name and shows as "unrecognized", as do
    // values of 10 and above.
    static const char* const compression_names[] = {"UNCOMPRESSED", "T.4-MODIFIED-HUFFMAN", "T.4-MODIFIED-READ",
                                                   "T.6-MODIFIED-MODIFIED-READ", nullptr, "JPEG", "JPEG-LS",
                                                   "JPEG2000", "JBIG2", "JBIG"};
    const char* name = tail[1] < 10 ? compression_names[tail[1]] : nullptr;
    msg << "<compression_type> \"" << (name ? name : "unrecognized") << "\" </compression_type>\n";
    msg << (tail[2] ? "<colour_space_unknown />\n" : "<colour_space_known />\n");
    if (tail[3])
        msg << "<ipr_box_available />\n";
    return true;
}

bool textualize_bpcc(jp2_input_box* box, orr_message& msg, bool, int max_len)
{
    // Each component takes one byte, so this one count serves both as the component number and as
    // the bytes used against max_len.
    int printed = 0;
    std::uint8_t bpc = 0;
    while ((max_len < 0 || printed < max_len) && box->read(&bpc, 1) == 1) {
        msg << "<bit_depth component=\"";
        put_number(msg, printed);
        msg << "\"> ";
        put_depth(msg, bpc, true);
        msg << "</bit_depth>\n";
        ++printed;
    }
    return printed > 0;
}

const char* enum_space_name(std::uint32_t space)
{
    switch (space) {
    case 0: return "Bilevel1";
    case 1: return "YCbCr1";
    case 3: return "YCbCr2";
    case 4: return "YCbCr3";
    case 9: return "PhotoYCC";
    case 11: return "CMY";
    case 12: return "CMYK";
    case 13: return "YCCK";
    case 14: return "CIELab";
    case 15: return "Bilevel2";
    case 16: return "sRGB";
    case 17: return "sLUM";
    case 18: return "sYCC";
    case 19: return "CIEJab";
    case 20: return "esRGB";
    case 21: return "ROMMRGB";
    case 22: return "YPbPr60";
    case 23: return "YPbPr50";
    case 24: return "esYCC";
    default: return "unrecognized";
    }
}

// The codes are the short names as characters in the low bytes: 0x00443530 is "D50" and 0x00004632
// is "F2".
const char* illuminant_name(std::uint32_t il)
{
    switch (il) {
    case 0x00004632: return "CIE_F2";
    case 0x00004637: return "CIE_F7";
    case 0x00005341: return "CIE_SA";
    case 0x00005343: return "CIE_SC";
    case 0x00443530: return "CIE_D50";
    case 0x00443635: return "CIE_D65";
    case 0x00443735: return "CIE_D75";
    case 0x00463131: return "CIE_F11";
    default: return "unrecognized";
    }
}

bool textualize_colr(jp2_input_box* box, orr_message& msg, bool, int)
{
    // The method, the precedence and the approximation, in that order. Only methods 1 and 4 read
    // further; the ICC methods are named and their profile is left unread.
    std::uint8_t head[3];
    if (box->read(head, 3) != 3)
        return false;
    const int meth = head[0];
    if (meth == 1) {
        std::uint32_t space = 0;
        if (!box->read(space))
            return false;
        msg << "<enum_space> \"" << enum_space_name(space) << "\" " << space << " </enum_space>\n";
        // Only CIELab (14) and CIEJab (19) carry parameters: up to seven words for the first and
        // six for the second. The seventh is the illuminant.
        const int max_words = space == 14 ? 7 : (space == 19 ? 6 : 0);
        std::uint32_t ep[7] = {};
        int words = 0;
        while (words < max_words && box->read(ep[words]))
            ++words;
        // Ranges and offsets alternate, one pair for each of three channels, so with fewer than
        // six words neither line is printed.
        if (words >= 6) {
            msg << "<LAB_JAB_ranges> " << ep[0] << "," << ep[2] << "," << ep[4] << " </LAB_JAB_ranges>\n";
            msg << "<LAB_JAB_offsets> " << ep[1] << "," << ep[3] << "," << ep[5] << " </LAB_JAB_offsets>\n";
        }
        if (words == 7) {
            msg << "<LAB_illuminant> ";
            // The high half marks a daylight illuminant and the low half is its colour temperature
            // in kelvin: 0x43541964 has 0x1964, which is 6500.
            if ((ep[6] & 0x43540000u) == 0x43540000u) {
                msg << "\"CIE_daylight\" ";
                put_number(msg, static_cast<int>(ep[6] & 0xFFFF));
                msg << "K";
            } else
                msg << "\"" << illuminant_name(ep[6]) << "\"";
            msg << " " << ep[6] << " </LAB_illuminant>\n";
        }
    } else if (meth == 2)
        msg << "<restricted_ICC_space />\n";
    else if (meth == 3)
        msg << "<any_ICC_space />\n";
    else if (meth == 4) {
        std::uint8_t uuid[16];
        if (box->read(uuid, 16) == 16) {
            char hex[40];
            // Each call writes two digits and a NUL that the next call overwrites, 33 characters
            // in all.
            for (int i = 0; i < 16; ++i)
                std::snprintf(hex + 2 * i, 3, "%02X", uuid[i]);
            msg << "<vendor_space uuid=\"" << hex << "\" />\n";
        } else
            msg << "<vendor_space />\n";
    } else
        msg << "<unrecognized_method />\n";
    msg << "<approx> ";
    put_number(msg, head[2]);
    msg << " </approx>\n";
    msg << "<precedence> ";
    // The precedence is a signed byte: 0xFF is printed as -1 when the message is in decimal.
    put_number(msg, static_cast<std::int8_t>(head[1]));
    msg << " </precedence>\n";
    // The colour description is printed in full, but does not count as
    // textualized.
    return false;
}

// Serves both the capture and the display resolution. The two fractions come first, vertical
// before horizontal, and their two exponents follow in the same order. The fractions are printed
// as they are stored and never divided, so a zero denominator does no harm here.
bool textualize_resolution(jp2_input_box* box, orr_message& msg, bool, int)
{
    std::uint16_t vrn = 0, vrd = 0, hrn = 0, hrd = 0;
    std::uint8_t exponents[2];
    if (!box->read(vrn) || !box->read(vrd) || !box->read(hrn) || !box->read(hrd) || box->read(exponents, 2) != 2)
        return false;
    // The exponent is a signed power of ten, so 0xFE stands for -2.
    msg << "<vertical_grid_points_per_metre> (" << vrn << " / " << vrd << ") x 10E";
    put_number(msg, static_cast<std::int8_t>(exponents[0]));
    msg << " </vertical_grid_points_per_metre>\n";
    msg << "<horizontal_grid_points_per_metre> (" << hrn << " / " << hrd << ") x 10E";
    put_number(msg, static_cast<std::int8_t>(exponents[1]));
    msg << " </horizontal_grid_points_per_metre>\n";
    return true;
}

// Copies the body in pieces, stopping at the limit or when a read gives nothing. With a limit of
// 300 it asks for 255 bytes and, if it gets them, for the last 45.
bool textualize_text(jp2_input_box* box, orr_message& msg, bool xml_embed, int max_len)
{
    if (xml_embed)
        msg << "<![CDATA[\n";
    bool any = false;
    long long left = max_len;
    char piece[256];
    while (max_len < 0 || left > 0) {
        // At most 255, which leaves room for the NUL put after the piece.
        const int want = (max_len < 0 || left > 255) ? 255 : static_cast<int>(left);
        const int got = box->read(reinterpret_cast<std::uint8_t*>(piece), want);
        if (got <= 0)
            break;
        any = true;
        left -= got;
        for (int i = 0; i < got; ++i) {
            // A carriage return becomes a newline, so a CR LF pair gives two. A NUL becomes a
            // space, because the piece is printed as a C string and would end there.
            if (piece[i] == '\r')
                piece[i] = '\n';
            else if (piece[i] == '\0')
                piece[i] = ' ';
        }
        piece[got] = '\0';
        msg << piece;
    }
    if (xml_embed)
        msg << "\n]]>\n";
    // An empty body still counts as described when embedding, since the CDATA wrapper has been
    // written.
    return any || xml_embed;
}

} // namespace

jp2_box_textualizer::jp2_box_textualizer()
{
    for (const standard_description& d : standard_descriptions)
        register_box_type(type_of(d.type), d.description, nullptr);
}

// The list owns its entries, and as the class cannot be copied no other object shares them. The
// next pointer is saved before its entry is deleted.
jp2_box_textualizer::~jp2_box_textualizer()
{
    while (head_) {
        entry* next = head_->next;
        delete head_;
        head_ = next;
    }
}

// Gives a modifiable entry although the method is const; register_box_type relies on this to
// update a listed type.
jp2_box_textualizer::entry* jp2_box_textualizer::find(std::uint32_t box_type) const
{
    for (entry* e = head_; e; e = e->next)
        if (e->box_type == box_type)
            return e;
    return nullptr;
}

bool jp2_box_textualizer::register_box_type(std::uint32_t box_type, const char* description,
                                            jp2_box_textualizer_func func)
{
    if (box_type == 0)
        return false;
    // An empty description is treated like a null one, so it neither lists a type nor clears the
    // text of a listed one.
    const bool described = description && *description;
    entry* e = find(box_type);
    if (!e) {
        if (!described)
            return false;
        e = new entry;
        e->box_type = box_type;
        e->next = head_;
        head_ = e;
    }
    if (described) {
        std::strncpy(e->description, description, sizeof(e->description) - 1);
        // strncpy writes no NUL when the source fills the whole count, so the end is set by hand.
        // Longer descriptions are cut to 80 characters.
        e->description[sizeof(e->description) - 1] = '\0';
    }
    // A function can be replaced but not taken away, since null keeps the current one.
    if (func)
        e->func = func;
    return true;
}

bool jp2_box_textualizer::has_textualizer(std::uint32_t box_type) const
{
    const entry* e = find(box_type);
    return e && e->func;
}

// The pointer leads into the entry itself. It lasts as long as the textualizer, and registering
// the type again with a new description changes the text behind it.
const char* jp2_box_textualizer::box_description(std::uint32_t box_type) const
{
    const entry* e = find(box_type);
    return e ? e->description : nullptr;
}

bool jp2_box_textualizer::describe_box(jp2_input_box* box, orr_message& msg, bool xml_embed, int max_len) const
{
    // The box must be open before its type is asked for.
    if (!box || !box->exists())
        return false;
    const entry* e = find(box->get_box_type());
    if (!e || !e->func)
        return false;
    return e->func(box, msg, xml_embed, max_len);
}

// The shifts 24, 16, 8 and 0 take the bytes from the top down: 0x75726C20 gives "url_".
const char* jp2_printable_box_type(std::uint32_t box_type, char buf[5])
{
    for (int i = 0; i < 4; ++i)
        buf[i] = printable(static_cast<std::uint8_t>(box_type >> (24 - 8 * i)));
    buf[4] = '\0';
    return buf;
}

// The null descriptions leave the listed texts alone. They also mean that a type missing from the
// list is refused, and that result is not looked at here.
void jp2_add_box_textualizers(jp2_box_textualizer& textualizer)
{
    textualizer.register_box_type(type_of("ftyp"), nullptr, textualize_ftyp);
    textualizer.register_box_type(type_of("ihdr"), nullptr, textualize_ihdr);
    textualizer.register_box_type(type_of("bpcc"), nullptr, textualize_bpcc);
    textualizer.register_box_type(type_of("colr"), nullptr, textualize_colr);
    textualizer.register_box_type(type_of("resc"), nullptr, textualize_resolution);
    textualizer.register_box_type(type_of("resd"), nullptr, textualize_resolution);
    textualizer.register_box_type(type_of("xml "), nullptr, textualize_text);
    textualizer.register_box_type(type_of("jp2i"), nullptr, textualize_text);
    textualizer.register_box_type(type_of("lbl "), nullptr, textualize_text);
}

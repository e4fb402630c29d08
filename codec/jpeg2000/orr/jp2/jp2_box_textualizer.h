#pragma once
// Readable text for JP2-family boxes, for diagnostic dumps. The textualizer
// knows a description for every box type of the family (JP2, JPX and Motion
// JPEG 2000) and, for some types, a function that prints the box's fields as
// XML-like elements, one per line, into a message. Numbers follow the
// message's hexadecimal mode.

#include <cstdint>

class jp2_input_box;
class orr_message;

// Prints the fields of `box` (open, positioned at the start of its body) into
// `msg`. `xml_embed` asks for text that can be embedded in an XML document;
// `max_len` is the number of body bytes to describe (negative: no limit).
using jp2_box_textualizer_func = bool (*)(jp2_input_box* box, orr_message& msg, bool xml_embed, int max_len);

class jp2_box_textualizer {
public:
    // Lists the standard descriptions, without functions.
    jp2_box_textualizer();
    jp2_box_textualizer(const jp2_box_textualizer&) = delete;
    jp2_box_textualizer& operator=(const jp2_box_textualizer&) = delete;
    virtual ~jp2_box_textualizer();

    // False for type 0. A listed type gets the description and the function
    // that are given (either may be null or empty to keep the current one);
    // an unlisted type is listed only when a description is given.
    bool register_box_type(std::uint32_t box_type, const char* description, jp2_box_textualizer_func func);
    // Listed and with a function.
    bool has_textualizer(std::uint32_t box_type) const;
    // The description, or null when the type is not listed.
    const char* box_description(std::uint32_t box_type) const;
    // The function's result for the box's type; false when the type is not
    // listed, has no function, or the box is not open.
    bool describe_box(jp2_input_box* box, orr_message& msg, bool xml_embed = false, int max_len = -1) const;

private:
    struct entry;
    entry* find(std::uint32_t box_type) const;

    entry* head_ = nullptr;
};

// The four characters of `box_type`, most significant first, a space shown
// as '_' and a byte below 0x20 or above 0x7F as '.', NUL-terminated in
// `buf`; returns `buf`.
const char* jp2_printable_box_type(std::uint32_t box_type, char buf[5]);

// Attaches the printing functions of the JP2 boxes (file type, image header,
// bits per component, colour, capture and display resolution, and the text
// boxes) to the types already listed.
void jp2_add_box_textualizers(jp2_box_textualizer& textualizer);

#pragma once
// Printing functions of the JPX composition boxes for the box textualizer.

class jp2_box_textualizer;
class jp2_input_box;
class orr_message;

// Attaches the Composition Options ("copt") and Instruction Set ("inst")
// functions; the result of the second attachment.
bool jpx_add_box_textualizers(jp2_box_textualizer& textualizer);

// Width, height and loop count; false (and nothing printed) when the body
// holds fewer than the nine bytes.
bool jpx_textualize_copt(jp2_input_box* box, orr_message& msg, bool xml_embed = false, int max_len = -1);
// The repetition count, the tick and every complete instruction; false (and
// nothing printed) when the header is short or selects no instruction field.
bool jpx_textualize_inst(jp2_input_box* box, orr_message& msg, bool xml_embed = false, int max_len = -1);

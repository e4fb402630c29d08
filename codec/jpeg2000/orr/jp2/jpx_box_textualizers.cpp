/*
 * Prints the bodies of two box types as lines of tagged text, reading the fields straight from the
 * box and sending them to the message. jpx_add_box_textualizers attaches one printing function to
 * each type, and the textualizer then calls them. Both read their fixed fields before printing the
 * first line, so a body too short for those gives false and no output.
 */
#include "orr/jp2/jpx_box_textualizers.h"

#include <cstdint>

#include "orr/jp2/jp2_box_textualizer.h"
#include "orr/jp2/jp2_input_box.h"
#include "orr/orr_message.h"

bool jpx_add_box_textualizers(jp2_box_textualizer& textualizer)
{
    textualizer.register_box_type(jp2_box_type("copt"), nullptr, jpx_textualize_copt);
    return textualizer.register_box_type(jp2_box_type("inst"), nullptr, jpx_textualize_inst);
}

bool jpx_textualize_copt(jp2_input_box* box, orr_message& msg, bool, int)
{
    std::uint32_t height = 0, width = 0;
    std::uint8_t loop = 0;
    if (!box->read(height) || !box->read(width) || box->read(&loop, 1) != 1)
        return false;
    // Width comes first in the text, although the box stores height first.
    msg << "<width> " << static_cast<int>(width) << " </width>\n";
    msg << "<height> " << static_cast<int>(height) << " </height>\n";
    msg << "<loop> " << static_cast<int>(loop) << " </loop>\n";
    return true;
}

bool jpx_textualize_inst(jp2_input_box* box, orr_message& msg, bool, int)
{
    std::uint16_t ityp = 0, rept = 0;
    std::uint32_t tick = 0;
    if (!box->read(ityp) || !box->read(rept) || !box->read(tick))
        return false;
    constexpr std::uint16_t offset_bit = 1, size_bit = 2, life_bit = 4, crop_bit = 32, rot_bit = 64;
    // At least one field must be selected, since the loop below ends only when a read fails; with
    // none selected it would read nothing and print forever.
    if ((ityp & (offset_bit | size_bit | life_bit | crop_bit | rot_bit)) == 0)
        return false;
    msg << "<rept> " << rept << " </rept>\n";
    msg << "<tick> " << static_cast<int>(tick) << " </tick>\n";
    for (;;) {
        // XO, YO, WO, HO, LIFE, NEXT-USE, XC, YC, WC, HC, ROT in box order.
        std::uint32_t f[11] = {};
        const std::uint16_t bits[11] = {offset_bit, offset_bit, size_bit, size_bit, life_bit, life_bit,
                                        crop_bit,   crop_bit,   crop_bit, crop_bit, rot_bit};
        // Only selected fields take up bytes: with ityp 3 an instruction is 16 bytes, XO, YO, WO
        // and HO. The others stay 0, so life and reuse print as 0 when life_bit is clear.
        for (int i = 0; i < 11; ++i)
            if ((ityp & bits[i]) && !box->read(f[i]))
                return true; // a partial instruction prints nothing
        msg << "<instruction>\n";
        // The top bit of LIFE is the persist flag: 0x80000005 prints yes and a life of 5.
        msg << "    <persist> " << ((f[4] & 0x80000000u) ? "yes" : "no") << " </persist>\n";
        msg << "    <life> " << (f[4] & 0x7FFFFFFFu) << " </life>\n";
        msg << "    <reuse> " << f[5] << " </reuse>\n";
        if (ityp & crop_bit) {
            msg << "    <Xcrop> " << static_cast<int>(f[6]) << " </Xcrop><Ycrop> " << static_cast<int>(f[7]) << " </Ycrop>\n";
            msg << "    <Wcrop> " << static_cast<int>(f[8]) << " </Wcrop><Hcrop> " << static_cast<int>(f[9]) << " </Hcrop>\n";
        }
        if (ityp & offset_bit)
            msg << "    <Xtgt> " << static_cast<int>(f[0]) << " </Xtgt><Ytgt> " << static_cast<int>(f[1]) << " </Ytgt>\n";
        if (ityp & size_bit)
            msg << "    <Wtgt> " << static_cast<int>(f[2]) << " </Wtgt><Htgt> " << static_cast<int>(f[3]) << " </Htgt>\n";
        if (ityp & rot_bit)
            msg << "    <rot> " << static_cast<int>(f[10]) << " </rot>\n";
        msg << "</instruction>\n";
    }
}

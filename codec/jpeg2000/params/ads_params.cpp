/*
 * Declares the attributes of a decomposition style table and supplies the custom text form of
 * `Ddecomp', delegating the parsing and printing of its packed value to the decomposition text
 * helpers.
 */
#include "jpeg2000/params/ads_params.h"

#include <cstring>

#include "jpeg2000/orr_message.h"
#include "jpeg2000/params/ord_decomp_text.h"
#include "jpeg2000/params/orr_attribute_names.h"

ads_params::ads_params() : orr_params("ADS", true, false, true, false, true)
{
    define_attribute(Ddecomp,
                     "Decomposition structures of the COD/COC objects that use this table (kept by the parameter"
                     " system).",
                     "C", ORD_ATTR_MULTI_RECORD);
    define_attribute(DOads,
                     "Number of sub-levels of each successive DWT level, highest first, 1 to 3.",
                     "I", ORD_ATTR_MULTI_RECORD | ORD_ATTR_CAN_EXTRAPOLATE);
    define_attribute(DSads,
                     "Splitting instructions: X none, H horizontal, V vertical, B both.",
                     "(X=0,H=1,V=2,B=3)", ORD_ATTR_MULTI_RECORD | ORD_ATTR_CAN_EXTRAPOLATE);
}

int ads_params::parse_custom_field(const char* text, const char* name, int field, int& value)
{
    // Set before the name check, so the caller gets a defined 0 even when the field is not handled
    // here.
    value = 0;
    if (std::strcmp(name, Ddecomp) != 0 || field != 0)
        return 0;
    return ord_parse_decomp(text, value);
}

void ads_params::textualize_custom_field(orr_message& msg, const char* name, int field, int value)
{
    if (std::strcmp(name, Ddecomp) != 0 || field != 0)
        return;
    // The helper gets no buffer size, so 32 bytes must hold the longest text it writes, terminator
    // included.
    char buf[32];
    ord_textualize_decomp(buf, value);
    msg << buf;
}

/*
 * Defines the attributes that steer how a writer divides and indexes the code-stream, and copies
 * values between such objects. The attributes all carry the all-components flag, so none is
 * component-specific.
 */
#include "orr/params/org_params.h"

#include "orr/params/orr_attribute_names.h"

org_params::org_params() : orr_params("ORG", true, false, true)
{
    constexpr int ALL = ORD_ATTR_ALL_COMPONENTS;
    // A flag set: the values combine, so R and C together give 5.
    define_attribute(ORGtparts, "Start new tile-parts at changes of resolution, layer or component.", "[R=1|L=2|C=4]",
                     ALL);
    define_attribute(ORGgen_plt, "Write PLT packet-length marker segments in tile-part headers.", "B", ALL);
    define_attribute(ORGplt_parts, "Start new PLT marker segments at changes of resolution, layer or component.",
                     "[R=1|L=2|C=4]", ALL);
    define_attribute(ORGgen_tlm, "Write TLM marker segments in the main header, reserving this many tile-parts per "
                                 "tile.",
                     "I", ALL);
    // Two enumeration fields per record: field 0 for the tile number, field 1 for the tile-part
    // length.
    define_attribute(ORGtlm_style,
                     "TLM record format: bytes for the tile number (0 implied, 1 or 2) and for the tile-part length "
                     "(2 or 4).",
                     "(implied=0,byte=1,short=2)(short=2,long=4)", ALL);
    define_attribute(ORGtpart_interrupts,
                     "Bound on the extra tile-parts caused by incremental flushing. Default: 200.", "I", ALL);
}

// The transform arguments go unused, as the choices copied here do not depend on image geometry.
void org_params::copy_with_transforms(orr_params* source, int, int, bool, bool, bool)
{
    int v;
    if (source->get_int(ORGtparts, 0, 0, v))
        set_int(ORGtparts, 0, 0, v);
    bool b;
    if (source->get_bool(ORGgen_plt, 0, 0, b))
        set_bool(ORGgen_plt, 0, 0, b);
    if (source->get_int(ORGplt_parts, 0, 0, v))
        set_int(ORGplt_parts, 0, 0, v);
    // Each field is copied on its own, so one the source cannot supply keeps its value here.
    for (int f = 0; f < 2; ++f)
        if (source->get_int(ORGtlm_style, 0, f, v))
            set_int(ORGtlm_style, 0, f, v);
}

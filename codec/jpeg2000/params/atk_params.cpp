/*
 * Declares the attributes that describe one lifting kernel: its general properties, a record of
 * integers per lifting step, and the coefficients.
 */
#include "jpeg2000/params/atk_params.h"

#include "jpeg2000/params/orr_attribute_names.h"

atk_params::atk_params() : orr_params("ATK", true, false, true, false, true)
{
    define_attribute(Kreversible,
                     "The kernel is reversible; must agree with `Creversible' where the kernel is used.",
                     "B", 0);
    define_attribute(Ksymmetric,
                     "The kernel is whole-sample symmetric; determined from the coefficients when not given.",
                     "B", 0);
    define_attribute(Kextension,
                     "Boundary extension of the lifting steps: CON replicates, SYM extends symmetrically. "
                     "Default: SYM for symmetric kernels, else CON.",
                     "(CON=0,SYM=1)", 0);
    define_attribute(Ksteps,
                     "Per lifting step: number of coefficients, position of the first coefficient, and for "
                     "reversible kernels the downshift and rounding offset (both 0 when irreversible).",
                     "IIII", ORD_ATTR_MULTI_RECORD);
    // One flat list serves all steps, so a step's coefficients begin after the counts of the
    // earlier `Ksteps' records: with counts 2 and 4, the second step owns records 2 to 5.
    define_attribute(Kcoeffs,
                     "Lifting coefficients of all steps in order.",
                     "F", ORD_ATTR_MULTI_RECORD);
}

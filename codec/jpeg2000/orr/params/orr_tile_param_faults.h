#pragma once
// The refusals of coding and quantisation values a tile cannot be decoded
// with, in the decoder's own words. A reader that judges a main header at
// open uses the same texts, so a file refused there says what its decode
// would have said.

inline constexpr char ORR_FAULT_NO_CODING_ATTRIBUTES[]
    = "Failed to find all relevant coding parameter attributes: Clevels, Creversible, Ckernels, "
      "Cuse_precincts, Cblk, Cmodes and Catk.  Perhaps there are no COD marker segments??";
inline constexpr char ORR_FAULT_PRECINCTS_TOO_SMALL[]
    = "Precinct partition dimensions too small!  Must not be so small that the induced "
      "code-block partition becomes smaller than 1 sample wide or 1 sample high within any "
      "subband.";
inline constexpr char ORR_FAULT_FEW_RANGING_EXPONENTS[]
    = "The QCD/QCC marker segment of a reversible tile-component holds fewer ranging "
      "exponents than the tile-component has subbands.  Code-stream is likely corrupt.";
inline constexpr char ORR_FAULT_NO_IRREVERSIBLE_QUANTISATION[]
    = "Tile-components which are compressed using the irreversible processing path must have "
      "quantization parameters specified in the QCD/QCC marker segments, either explicitly, or "
      "through implicit derivation from the quantization parameters for the LL subband, as "
      "explained in the JPEG2000 standard, ISO/IEC 15444-1.  The present set of code-stream "
      "parameters is not legal.";
inline constexpr char ORR_FAULT_FEW_STEP_SIZES[]
    = "The QCD/QCC marker segment of an irreversible tile-component holds fewer step sizes "
      "than the tile-component has subbands.  Code-stream is likely corrupt.";
inline constexpr char ORR_FAULT_CODE_BLOCK_STYLE[]
    = "Unrecognized code-block style byte found in COD/COC marker segment.  Most significant 2 bits should be 0.";
inline constexpr char ORR_FAULT_TOO_MANY_PRECINCTS[]
    = "Tile-component-resolution encountered in the codestream contains way too many precincts!!!  The value "
      "calculated from codestream parameters exceeds (2^30) which means that even the storage required to keep a "
      "status pointer for each precinct will exceed the memory on most machines.";
// A layer count outside 1 to 16384: the count and the tile stand between
// the three parts.
inline constexpr char ORR_FAULT_LAYERS_LEAD[] = "Illegal number of quality layers (";
inline constexpr char ORR_FAULT_LAYERS_MID[] = ") in tile ";
inline constexpr char ORR_FAULT_LAYERS_TAIL[]
    = "; the code-stream may signal from 1 to 16384 layers.  Code-stream is likely corrupt.";
// An up-shift beyond 37: the shift stands between the two parts.
inline constexpr char ORR_FAULT_ROI_SHIFT_LEAD[] = "Illegal ROI up-shift (";
inline constexpr char ORR_FAULT_ROI_SHIFT_TAIL[]
    = ") in an RGN marker segment; up-shifts above 37 cannot be represented.  Code-stream is likely corrupt.";

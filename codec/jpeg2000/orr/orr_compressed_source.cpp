/*
 * The base destructor does nothing itself; in particular, it does not call `close`.
 */
#include "orr/orr_compressed_source.h"

orr_compressed_source::~orr_compressed_source() = default;

/*
 * The base destructor neither calls `close` nor finishes a pending rewrite.
 */
#include "orr/orr_compressed_target.h"

orr_compressed_target::~orr_compressed_target() = default;

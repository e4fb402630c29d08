#pragma once
// The status codes of the Pyrion container, coders and rate control; their
// texts are in the status message table.
#include "foundation/NVStatus.h"

namespace Norvane {

constexpr NVStatus PYRION_READ_ERROR = 2001;
constexpr NVStatus PYRION_WRITE_ERROR = 2002;
constexpr NVStatus PYRION_OPEN_ERROR = 2003;
constexpr NVStatus PYRION_IO_ERROR = 2004;
constexpr NVStatus PYRION_FORMAT_ERROR = 2005;
constexpr NVStatus PYRION_BAD_VERSION = 2006;
constexpr NVStatus PYRION_INTERRUPT = 2007;
constexpr NVStatus PYRION_BAD_ARGUMENT = 2009;
constexpr NVStatus PYRION_BAD_CONTEXT = 2010;
constexpr NVStatus PYRION_SECURITY_ERROR = 2011;
constexpr NVStatus PYRION_OUT_OF_MEMORY = 2012;
constexpr NVStatus PYRION_NOTREACHED = 2014;
constexpr NVStatus PYRION_STATUS_INVALID = 2015;
constexpr NVStatus PYRION_INTEGER_OVERFLOW = 2020;
constexpr NVStatus PYRION_FLOAT_NEEDS_QUANTIZATION = 2023;
constexpr NVStatus PYRION_QUANTIZATION_OVERFLOW = 2024;
constexpr NVStatus PYRION_NEEDS_REWRITE = 2025;
constexpr NVStatus PYRION_BAD_BAND_SELECTION = 2026;
constexpr NVStatus PYRION_BAD_LEVEL_COUNT = 2027;
constexpr NVStatus PYRION_CORRUPT_FILE = 2028;

} // namespace Norvane

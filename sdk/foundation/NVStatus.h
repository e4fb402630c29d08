#pragma once
// Status codes: 0 is success, every other value names a failure whose text
// comes from the status message table.
#include <cstddef>
#include <cstdint>

namespace Norvane {

using NVStatus = std::uint32_t;

constexpr NVStatus NV_SUCCESS = 0;
constexpr NVStatus NV_FAILURE = 1;
constexpr NVStatus NV_BAD_PARAMETER = 3;
constexpr NVStatus NV_BAD_CONTEXT = 4;
constexpr NVStatus NV_THIRD_PARTY_ERROR = 5;
constexpr NVStatus NV_UNREACHABLE = 6;
constexpr NVStatus NV_NULL_POINTER = 7;
constexpr NVStatus NV_OUT_OF_MEMORY = 8;
constexpr NVStatus NV_NOT_IMPLEMENTED = 9;

constexpr NVStatus NV_STATUSDATA_INIT_ERROR = 3070;
constexpr NVStatus NV_STATUSDATA_TYPE_ERROR = 3071;

// Image pipeline core.
constexpr NVStatus NVI_UNSUPPORTED_DATA_TYPE = 50001;
constexpr NVStatus NVI_OPERATION_NOT_SUPPORTED = 50002;
constexpr NVStatus NVI_INVALID_ARGUMENT = 50003;
constexpr NVStatus NVI_ERROR_WRITING_FILE = 50005;
constexpr NVStatus NVI_ERROR_READING_FILE = 50006;
constexpr NVStatus NVI_ALLOCATION_FAILURE = 50008;
constexpr NVStatus NVI_WORLD_FILE_NAME_ERROR = 50010;
constexpr NVStatus NVI_NO_OUTPUT_TARGET = 50011;
constexpr NVStatus NVI_INVALID_SCENE = 50013;
constexpr NVStatus NVI_SCENE_OUT_OF_RANGE = 50014;
constexpr NVStatus NVI_MAGNIFICATION_OUT_OF_RANGE = 50015;
constexpr NVStatus NVI_DATA_TYPE_IMPEDANCE = 50016;
constexpr NVStatus NVI_COLOR_SPACE_IMPEDANCE = 50017;
constexpr NVStatus NVI_NUM_BANDS_IMPEDANCE = 50018;
constexpr NVStatus NVI_UNSUPPORTED_COLOR_SPACE = 50019;
constexpr NVStatus NVI_DATA_TYPE_MISMATCH = 50021;
constexpr NVStatus NVI_SCENE_SIZE_DIFFERS = 50027;
constexpr NVStatus NVI_METADATA_FORMAT_ERROR = 50028;
constexpr NVStatus NVI_METADATA_COUNT_MISMATCH = 50029;
constexpr NVStatus NVI_INTERRUPTED = 50031;
constexpr NVStatus NVI_ERROR_OPENING_OUTPUT = 50032;
constexpr NVStatus NVI_AOI_NOT_RECTANGULAR = 50112;
constexpr NVStatus NVI_INTEGER_OVERFLOW = 50115;
constexpr NVStatus NVI_DATA_TYPE_OVERFLOW = 50117;

// Metadata.
constexpr NVStatus NV_METADATA_TAG_NOT_FOUND = 50503;
constexpr NVStatus NV_METADATA_BAD_TAG_FORMAT = 50507;

// One row of the status message table.
struct StatusMessageRow {
    std::int32_t code;
    const char* message;
};

extern const StatusMessageRow statusMessageTable[];
extern const std::size_t statusMessageTableSize;

// The table text of a status alone ("unknown status" when absent).
const char* getRawStatusString(NVStatus status);

// The finished message of a status: the table text with the directives filled
// from the calling thread's StatusData when it belongs to this status, then
// " [code]" and " (note)" when a note was left. Valid until the next call on
// the same thread.
const char* getStatusMessage(NVStatus status);

} // namespace Norvane

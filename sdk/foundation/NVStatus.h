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

constexpr NVStatus NVI_UNSUPPORTED_DATA_TYPE = 50001;
constexpr NVStatus NVI_ALLOCATION_FAILURE = 50008;
constexpr NVStatus NVI_INTERRUPTED = 50031;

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

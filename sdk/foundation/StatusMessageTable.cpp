#include "NVStatus.h"

namespace Norvane {

// Placeholder rows; the full table replaces them.
const StatusMessageRow statusMessageTable[] = {
    {0, "Success"},
    {1, "Failure"},
    {3, "bad function parameter"},
    {4, "bad calling context"},
    {8, "out of memory"},
    {9, "not implemented"},
};

const std::size_t statusMessageTableSize = sizeof statusMessageTable / sizeof statusMessageTable[0];

} // namespace Norvane

/*
 * Defines the stack's virtual destructor out of line, in one translation unit.
 */
#include "pipeline/NVIOverrideStageStack.h"

namespace Norvane {

NVIOverrideStageStack::~NVIOverrideStageStack() = default;

} // namespace Norvane

#pragma once
// The "create-shortcut" command: a desktop link that starts the worker's
// program in batch mode.
#include <nlohmann/json.hpp>

namespace Norvane {

// Writes a link to the payload's "exepath" (a text) at its "lnkpath" (a
// text) with the suffix replaced by "lnk". A member that is not a text
// fails with the JSON library's type error. Nothing is written when either
// member is absent or empty, and nothing is reported when writing fails.
void createShortcut(const nlohmann::json& payload);

} // namespace Norvane

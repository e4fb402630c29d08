#pragma once
// Shortcuts as freedesktop.org desktop entries: a small text file of
// key=value lines under "[Desktop Entry]". The link file's own name (without
// its suffix) becomes the entry's Name, as a shell shows a link by its name.
// Desktop entries have no icon index, so Shortcut::iconIndex is not written.
#include <string>

#include "ShortcutWriter.h"

namespace Norvane {

class DesktopEntryWriter final : public ShortcutWriter {
public:
    bool write(const Shortcut& shortcut, const std::string& linkPath) override;

    // The file's text for a shortcut named name.
    static std::string format(const Shortcut& shortcut, const std::string& name);
};

} // namespace Norvane

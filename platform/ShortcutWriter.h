#pragma once
// Desktop shortcuts to a program, written in the platform's own link format.
#include <string>

namespace Norvane {

// What a shortcut starts and how it presents itself.
struct Shortcut {
    std::string targetPath;        // the program
    std::string arguments;         // appended to the program's command line as written
    std::string workingDirectory;
    std::string iconPath;
    int iconIndex = 0;             // icon within iconPath, where the format has such a thing
    std::string description;
};

class ShortcutWriter {
public:
    virtual ~ShortcutWriter() = default;

    // Writes the shortcut to linkPath, replacing what is there. Returns false
    // when it could not be written; nothing is left behind then.
    virtual bool write(const Shortcut& shortcut, const std::string& linkPath) = 0;

    // The writer of this platform.
    static ShortcutWriter& platformWriter();
};

} // namespace Norvane

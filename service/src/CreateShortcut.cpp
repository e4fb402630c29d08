#include "CreateShortcut.h"

#include <string>

#include "foundation/NVFileSpec.h"
#include "ShortcutWriter.h"

namespace Norvane {

void createShortcut(const nlohmann::json& payload)
{
    // Read both before deciding, so that a member of the wrong type is
    // refused whether or not the other one is there.
    const std::string exePath = payload.value("exepath", std::string());
    const std::string linkText = payload.value("lnkpath", std::string());

    // Without both paths there is nothing sensible to link: a made-up name
    // would only drop a dead link into the current directory. A zero byte
    // would cut the path short and name another file.
    if (exePath.empty() || linkText.empty() || exePath.find('\0') != std::string::npos ||
        linkText.find('\0') != std::string::npos) {
        return;
    }

    const NVFileSpec exe(exePath.c_str(), NVFileSpec::kUTF8);
    const NVFileSpec link = NVFileSpec(linkText.c_str(), NVFileSpec::kUTF8).replaceSuffix("lnk");

    Shortcut shortcut;
    shortcut.targetPath = exePath;
    shortcut.workingDirectory = exe.getParent().getUTF8String();
    shortcut.iconPath = exePath;
    shortcut.iconIndex = 0;
    shortcut.description = "Imbrix Converter";
    shortcut.arguments = "--batch";
    ShortcutWriter::platformWriter().write(shortcut, link.getUTF8String());
}

} // namespace Norvane

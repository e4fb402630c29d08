/*
 * Gives the program its one shortcut writer, a desktop entry writer.
 */
#include "ShortcutWriter.h"

#include "DesktopEntryWriter.h"

namespace Norvane {

ShortcutWriter& ShortcutWriter::platformWriter()
{
    // Built on the first call and shared by later ones.
    static DesktopEntryWriter writer;
    return writer;
}

} // namespace Norvane

/*
 * Checks the text that DesktopEntryWriter builds for a shortcut and how write puts that text on
 * disk. The first test compares the complete entry for ordinary fields and then the escaping of
 * awkward characters. The second works in a temporary folder, reads the written link back and
 * counts the folder's entries after several refused writes.
 */
#include "DesktopEntryWriter.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "../foundation/TestTempFolder.h"

namespace Norvane {
namespace {

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The program path is passed a second time as the icon, so one awkward path shows the escaping of
// both Exec and Icon.
Shortcut converter(const std::string& exe, const std::string& dir)
{
    return {exe, "--batch", dir, exe, 0, "Imbrix Converter"};
}

TEST(DesktopEntryWriter, FormatsAndEscapesFields)
{
    EXPECT_EQ(DesktopEntryWriter::format(converter("/opt/imbrix/app", "/opt/imbrix"), "s"),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=s\n"
              "Comment=Imbrix Converter\n"
              "Exec=\"/opt/imbrix/app\" --batch\n"
              "Path=/opt/imbrix\n"
              "Icon=/opt/imbrix/app\n");

    // A path can hold anything but a zero byte; none of it may end a line or
    // change how the command is split.
    const std::string text =
        DesktopEntryWriter::format(converter(" /a b/\"x\"$y\\z%\nIcon=evil", "/d\\e"), "s");
    // Exec is escaped in two steps, first as a quoted argument and then as a string value. A quote
    // becomes \" and then \\", a single backslash ends up as four, and the percent sign is
    // doubled. The line break only needs the second step.
    EXPECT_NE(text.find(R"(Exec=" /a b/\\"x\\"\\$y\\\\z%%\nIcon=evil" --batch)" "\n"), std::string::npos) << text;
    // Icon gets the string step alone: quotes, the dollar and the percent sign stay, while the
    // leading space is written as \s.
    EXPECT_NE(text.find(R"(Icon=\s/a b/"x"$y\\z%\nIcon=evil)" "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Path=/d\\\\e\n"), std::string::npos) << text;
    // The genuine line starts with Icon=\s, so this text could only come from a raw line break in
    // the path.
    EXPECT_EQ(text.find("\nIcon=evil"), std::string::npos) << text;

    // Other control characters cannot be written at all.
    EXPECT_EQ(DesktopEntryWriter::format(converter("/a\x01", "/"), "s"), "");
}

TEST(DesktopEntryWriter, ReplacesTheLinkWholeOrLeavesNothing)
{
    test::TestTempFolder dir;
    DesktopEntryWriter writer;
    const std::string link = dir / "s.lnk";
    {
        // The temporary stream closes at the end of the statement, so the old text is on disk
        // before write replaces it.
        std::ofstream(link) << "old";
    }
    ASSERT_TRUE(writer.write(converter("/x/app", "/x"), link));
    EXPECT_NE(readFile(link).find("Exec=\"/x/app\" --batch\n"), std::string::npos);
    // The name is taken from the link's file name without its extension: s.lnk gives s.
    EXPECT_NE(readFile(link).find("Name=s\n"), std::string::npos);

    EXPECT_FALSE(writer.write(converter("/x/app", "/x"), dir / "missing/s.lnk"));
    EXPECT_FALSE(writer.write(converter("/x/\x02", "/x"), dir / "t.lnk"));
    EXPECT_FALSE(writer.write(converter("/x/app", "/x"), dir.path()));  // a directory is not replaced
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        ++entries;
    }
    // Only s.lnk remains, so the refused t.lnk was not created either.
    EXPECT_EQ(entries, 1u);  // no temporary file left behind
}

} // namespace
} // namespace Norvane

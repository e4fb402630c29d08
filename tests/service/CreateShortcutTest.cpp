/*
 * Checks how createShortcut turns a JSON payload with an exepath and a lnkpath into a desktop
 * entry on disk, which payloads it answers with a type error and which it passes over in silence.
 * Both tests work in a temporary directory of their own and judge the result by the files found
 * there.
 */
#include "CreateShortcut.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "ScopedTestState.h"

namespace Norvane {
namespace {

using nlohmann::json;

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool isEmptyDirectory(const std::string& path)
{
    return std::filesystem::is_empty(path);
}

TEST(CreateShortcut, WritesALinkWithTheLnkSuffix)
{
    test::TempDirectory dir;
    createShortcut({{"exepath", dir / "app"}, {"lnkpath", dir / "s.desktop"}});
    // The suffix in the payload is replaced, not extended: s.desktop leads to s.lnk, and the
    // entry's Name loses the suffix too.
    EXPECT_FALSE(std::filesystem::exists(dir / "s.desktop"));
    EXPECT_EQ(readFile(dir / "s.lnk"), "[Desktop Entry]\n"
                                       "Type=Application\n"
                                       "Name=s\n"
                                       "Comment=Imbrix Converter\n"
                                       "Exec=\"" + (dir / "app") + "\" --batch\n"
                                       "Path=" + dir.path() + "\n"
                                       "Icon=" + (dir / "app") + "\n");
}

TEST(CreateShortcut, RefusesMembersThatAreNotTextsAndIgnoresMissingOnes)
{
    test::TempDirectory dir;
    // A member that is present but null counts as a wrong type, unlike a missing one.
    const json refused[] = {
        {{"exepath", 5}, {"lnkpath", dir / "s.desktop"}},
        {{"exepath", dir / "app"}, {"lnkpath", json::array()}},
        {{"exepath", nullptr}},
        json::array({"exepath"}),
    };
    for (const json& payload : refused) {
        EXPECT_THROW(createShortcut(payload), json::type_error) << payload.dump();
    }
    // The explicit length of 3 keeps the null byte and the x in the last path.
    const json ignored[] = {
        {{"exepath", dir / "app"}},
        {{"lnkpath", dir / "s.desktop"}},
        {{"exepath", ""}, {"lnkpath", dir / "s.desktop"}},
        {{"exepath", dir / "app"}, {"lnkpath", dir / std::string("s\0x", 3)}},
    };
    for (const json& payload : ignored) {
        EXPECT_NO_THROW(createShortcut(payload)) << payload.dump();
    }
    // The directory served both loops, so the refused payloads left nothing behind either.
    EXPECT_TRUE(isEmptyDirectory(dir.path()));
}

} // namespace
} // namespace Norvane

/*
 * Checks how URI moves between text, separate parts and NVFileSpec. Two tables drive parameterised
 * suites: kFileCases builds a URI from a path, prints it and converts it back, while kParseCases
 * splits text into parts and joins them again. The plain tests cover what does not fit a table
 * row: refused conversions, percent coding, ports, credentials and query parameters. Tests share
 * no changing state, so they can run in any order.
 */
#include "foundation/URI.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "foundation/NVFileSpec.h"

namespace Norvane {
namespace {

// Building a std::string from a null pointer is undefined, so an unset spec becomes "<null>" and
// shows up as an ordinary mismatch.
std::string text(const NVFileSpec& spec) { return spec.getUTF8String() ? spec.getUTF8String() : "<null>"; }

struct FileCase {
    const char* name;
    const char* path;
    std::int32_t kind;
    // Expected directory part without a closing slash: "C:" for a drive root, "" for a file in the
    // root, "." for a bare name.
    const char* uriPath;
    const char* fileName;
    const char* uriText;
    // This may differ from path: "a.jpg" comes back as "./a.jpg", and "/data/sub/" loses its last
    // slash.
    const char* back;  // toFileSpec
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FileCase. Without it a failure would dump the bytes of the struct.
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

const FileCase kFileCases[] = {
    {"drive_directory", "C:/images/a.jpg", URI::kAbsolute, "C:/images", "a.jpg", "file:///C:/images/a.jpg",
     "C:/images/a.jpg"},
    {"drive_root", "C:/a.jpg", URI::kAbsolute, "C:", "a.jpg", "file:///C:/a.jpg", "C:/a.jpg"},
    {"unc", "//server/share/a.jpg", URI::kAbsolute, "//server/share", "a.jpg", "file:////server/share/a.jpg",
     "//server/share/a.jpg"},
    {"rooted", "/data/a.jpg", URI::kAbsolute, "/data", "a.jpg", "file:///data/a.jpg", "/data/a.jpg"},
    {"file_in_root", "/a.jpg", URI::kAbsolute, "", "a.jpg", "file:///a.jpg", "/a.jpg"},
    {"root_itself", "/", URI::kAbsolute, "", "", "file:///", "/"},
    {"relative", "images/a.jpg", URI::kRelative, "images", "a.jpg", "images/a.jpg", "images/a.jpg"},
    {"bare_name", "a.jpg", URI::kRelative, ".", "a.jpg", "./a.jpg", "./a.jpg"},
    {"directory_trailing_slash", "/data/sub/", URI::kAbsolute, "/data", "sub", "file:///data/sub", "/data/sub"},
    {"unencoded_characters", "/my dir/a #1%\xC3\xA9.jpg", URI::kAbsolute, "/my dir", "a #1%\xC3\xA9.jpg",
     "file:///my dir/a #1%\xC3\xA9.jpg", "/my dir/a #1%\xC3\xA9.jpg"},
    // Ordinary name characters on this platform: neither cut nor turned.
    {"question_mark_in_name", "/data/a?b.jpg", URI::kAbsolute, "/data", "a?b.jpg", "file:///data/a?b.jpg",
     "/data/a?b.jpg"},
    {"backslash_in_name", "/data/a\\b.jpg", URI::kAbsolute, "/data", "a\\b.jpg", "file:///data/a\\b.jpg",
     "/data/a\\b.jpg"},
};

class UriFromFileSpec : public ::testing::TestWithParam<FileCase> {};

TEST_P(UriFromFileSpec, TextFormAndBack)
{
    const FileCase& c = GetParam();
    const URI uri(NVFileSpec(c.path, NVFileSpec::kUTF8));
    // These four hold for relative rows too: the scheme is stored as "file" even where the
    // expected text, such as "images/a.jpg", leaves it out.
    EXPECT_EQ(uri.getScheme(), "file");
    EXPECT_EQ(uri.getSeparator(), "://");
    EXPECT_EQ(uri.getHost(), "");
    EXPECT_EQ(uri.getPort(), -1);
    EXPECT_EQ(uri.getKind(), c.kind);
    EXPECT_EQ(uri.getPath(), c.uriPath);
    EXPECT_EQ(uri.getFileName(), c.fileName);
    EXPECT_EQ(uri.toString(), c.uriText);

    NVFileSpec back;
    ASSERT_EQ(uri.toFileSpec(back, NVFileSpec::kUTF8), NV_SUCCESS);
    EXPECT_EQ(text(back), c.back);
}

INSTANTIATE_TEST_SUITE_P(Uri, UriFromFileSpec, ::testing::ValuesIn(kFileCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Comparison is case-sensitive throughout, drive letter included, and the text keeps the case it
// was given.
TEST(Uri, CaseMakesDifferentLocations)
{
    const URI upper(NVFileSpec("C:/A.JPG", NVFileSpec::kUTF8));
    const URI lower(NVFileSpec("c:/a.jpg", NVFileSpec::kUTF8));
    EXPECT_EQ(upper.toString(), "file:///C:/A.JPG");
    EXPECT_NE(upper, lower);
    EXPECT_EQ(upper, URI(NVFileSpec("C:/A.JPG", NVFileSpec::kUTF8)));
}

TEST(Uri, OnlyFileLocationsBecomeFileSpecs)
{
    // A known starting value lets the check after the two refusals show that a failed conversion
    // leaves the output alone.
    NVFileSpec out("/keep", NVFileSpec::kUTF8);
    EXPECT_EQ(URI("http://example.com/a.jpg").toFileSpec(out, NVFileSpec::kUTF8), URI::kInvalidProtocol);
    // The scheme is matched exactly here: "FILE" is refused although "file" would convert.
    EXPECT_EQ(URI("FILE:///C:/a.jpg").toFileSpec(out, NVFileSpec::kUTF8), URI::kInvalidProtocol);
    EXPECT_EQ(text(out), "/keep");

    URI relative;  // relative locations are never refused
    relative.setScheme("http");
    relative.setFileName("a.jpg");
    ASSERT_EQ(relative.getKind(), URI::kRelative);
    EXPECT_EQ(relative.toFileSpec(out, NVFileSpec::kUTF8), NV_SUCCESS);
    EXPECT_EQ(text(out), "a.jpg");
}

TEST(Uri, EncodingAndEmptyForms)
{
    // Delimiters such as / : ? = & and the control bytes 0x01 and 0x7F pass through unchanged,
    // while each byte of a UTF-8 character is encoded by itself, so C3 A9 becomes %C3%A9.
    EXPECT_EQ(percentEncode("a b\"#%+<>[\\]^`{|}~\xC3\xA9\x01\x7F/:?=&"),
              "a%20b%22%23%25%2B%3C%3E%5B%5C%5D%5E%60%7B%7C%7D%7E%C3%A9\x01\x7F/:?=&");
    EXPECT_EQ(percentEncode(nullptr), "");
    // Decoding turns '+' into a space and takes hex digits in either case. A broken escape (%zz)
    // or one cut short (%4) is copied as it stands.
    EXPECT_EQ(percentDecode("a%20b+c%c3%A9%zz%4"), "a b c\xC3\xA9%zz%4");

    const URI spaced(NVFileSpec("/my dir/a b.jpg", NVFileSpec::kUTF8));
    EXPECT_EQ(spaced.toEncodedString(), "file:///my%20dir/a%20b.jpg");
    EXPECT_STREQ(spaced.toNewString().get(), "file:///my dir/a b.jpg");
    EXPECT_STREQ(spaced.toNewEncodedString().get(), "file:///my%20dir/a%20b.jpg");

    const URI empty;
    EXPECT_EQ(empty.getKind(), URI::kEmpty);
    EXPECT_EQ(empty.toString(), "");
}

TEST(Uri, PortsAndAuthority)
{
    URI uri;
    uri.setScheme("HTTP");
    uri.setHost("Example.COM");
    uri.setFileName("a.jpg");
    EXPECT_EQ(uri.toString(), "http://example.com/a.jpg");
    // Port 0 counts as a port and is printed. A negative value is stored as -1, which stands for
    // no port, so ":0" disappears from the text again.
    uri.setPort(0);
    EXPECT_EQ(uri.toString(), "http://example.com:0/a.jpg");
    uri.setPort(-7);
    EXPECT_EQ(uri.getPort(), -1);
    uri.setUser("me");
    uri.setPassword("pw");
    EXPECT_EQ(uri.toString(), "http://me:pw@example.com/a.jpg");

    URI noHost;
    noHost.setUser("me");
    noHost.setFileName("a.jpg");
    EXPECT_EQ(noHost.getKind(), URI::kEmpty);  // credentials without a host
}

struct ParseCase {
    const char* name;
    const char* text;
    const char* scheme;
    const char* user;
    const char* password;
    const char* host;
    // -1 when the text gives no port.
    std::int32_t port;
    const char* path;
    const char* fileName;
    const char* toString;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

// Text and toString agree in each row except file_drive_bar, where "C|" is normalised to "C:". In
// colon_ends_host no digits follow the colon, so it stays in the host and the port remains -1. In
// file_unc the server lands in the host with its slashes ("//server"), whereas a URI built from
// the same path as an NVFileSpec keeps it in the path and has an empty host.
const ParseCase kParseCases[] = {
    {"http_full", "http://u:p@host:8080/dir/a.jpg?x=1&y=a+b", "http", "u", "p", "host", 8080, "/dir", "a.jpg",
     "http://u:p@host:8080/dir/a.jpg?x=1&y=a+b"},
    {"colon_ends_host", "http://host:/a.jpg", "http", "", "", "host:", -1, "", "a.jpg", "http://host:/a.jpg"},
    {"file_drive", "file:///C:/images/a.jpg", "file", "", "", "", -1, "C:/images", "a.jpg",
     "file:///C:/images/a.jpg"},
    {"file_drive_bar", "file:///C|/images/a.jpg", "file", "", "", "", -1, "C:/images", "a.jpg",
     "file:///C:/images/a.jpg"},
    {"file_unc", "file:////server/share/a.jpg", "file", "", "", "//server", -1, "share", "a.jpg",
     "file:////server/share/a.jpg"},
    {"file_host", "file://server/share/a.jpg", "file", "", "", "server", -1, "share", "a.jpg",
     "file://server/share/a.jpg"},
    {"file_rooted", "file:///data/a.jpg", "file", "", "", "", -1, "/data", "a.jpg", "file:///data/a.jpg"},
    {"file_in_root", "file:///a.jpg", "file", "", "", "", -1, "", "a.jpg", "file:///a.jpg"},
    {"no_scheme", "images/a.jpg", "", "", "", "", -1, "images", "a.jpg", "images/a.jpg"},
};

class UriParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(UriParse, SplitsIntoParts)
{
    const ParseCase& c = GetParam();
    const URI uri(c.text);
    EXPECT_EQ(uri.getScheme(), c.scheme);
    EXPECT_EQ(uri.getUser(), c.user);
    EXPECT_EQ(uri.getPassword(), c.password);
    EXPECT_EQ(uri.getHost(), c.host);
    EXPECT_EQ(uri.getPort(), c.port);
    EXPECT_EQ(uri.getPath(), c.path);
    EXPECT_EQ(uri.getFileName(), c.fileName);
    // The table has no query column, so the query of http_full is checked only through this text.
    EXPECT_EQ(uri.toString(), c.toString);
}

INSTANTIATE_TEST_SUITE_P(Uri, UriParse, ::testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Uri, ParsedFileLocationsBecomeFileSpecs)
{
    const std::pair<const char*, const char*> cases[] = {
        {"file:///C:/images/a.jpg", "C:/images/a.jpg"},
        {"file:////server/share/a.jpg", "//server/share/a.jpg"},
        {"file://server/share/a.jpg", "//server/share/a.jpg"},
        {"file:///data/a.jpg", "/data/a.jpg"},
        {"file:///a.jpg", "/a.jpg"},
    };
    for (const auto& [uriText, path] : cases) {
        NVFileSpec out;
        ASSERT_EQ(URI(uriText).toFileSpec(out, NVFileSpec::kUTF8), NV_SUCCESS) << uriText;
        EXPECT_EQ(text(out), path) << uriText;
    }
}

TEST(Uri, QueryParameters)
{
    URI uri("http://host/a?name=x y&Mode=a:b&flag&late=1");
    ASSERT_EQ(uri.getQueryParameters().size(), 2u);  // the list ends at "flag"
    EXPECT_STREQ(uri.getQueryParameter("name"), "x y");
    EXPECT_EQ(uri.getQueryParameter("late"), nullptr);
    EXPECT_EQ(uri.getQueryParameter(nullptr), nullptr);
    EXPECT_EQ(uri.toString(), "http://host/a?name=x y&Mode=a:b");
    // Query values are encoded differently from paths: a space becomes '+' rather than %20, and
    // ':' is escaped although percentEncode leaves it alone.
    EXPECT_EQ(uri.toEncodedString(), "http://host/a?name=x+y&Mode=a%3Ab");

    // After these two switches the stored names are in upper case: "NAME" finds what was parsed as
    // "name", and "Mode" prints as "MODE" further down.
    uri.setQueryParameterNameCase(true);
    EXPECT_STREQ(uri.getQueryParameter("mode"), "a:b");
    uri.setQueryParameterNameCase(false);
    EXPECT_STREQ(uri.getQueryParameter("NAME"), "x y");

    URI other("http://h/b?NAME=2&k=v");
    // Appending does not replace equal names, so 2 + 2 gives 4. The removal then takes both NAME
    // entries and keeps the order of the other two.
    uri.appendQueryParameters(other.getQueryParameters());
    EXPECT_EQ(uri.getQueryParameters().size(), 4u);
    uri.removeQueryParameter("NAME");
    ASSERT_EQ(uri.getQueryParameters().size(), 2u);
    EXPECT_EQ(uri.getQueryParameters()[0].toString(), "MODE=a:b");
    EXPECT_EQ(uri.getQueryParameters()[1].toString(), "k=v");

    URI::QueryParameter odd("n", "v");
    odd.separator = ":";
    // A changed separator is not carried over to a copy, which prints with '=' again.
    EXPECT_EQ(URI::QueryParameter(odd).toString(), "n=v");
    uri.clearQueryParameters();
    EXPECT_EQ(uri.toString(), "http://host/a");
}

} // namespace
} // namespace Norvane

/*
 * Checks the exception types: what an Error records about its origin, how its message is built up,
 * and what survives throwing and copying. Error and the system-error form are caught as Error or
 * std::exception, while NVUtilException stands apart and carries only a status to its own handler.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <type_traits>
#include <unistd.h>

#include "foundation/Error.h"
#include "foundation/NVUtilException.h"

using namespace Norvane;

// A '/' takes precedence, and a backslash counts only when there is no '/'. A trailing separator
// gives an empty name, while a path without any separator gives null, so users of getFile() have
// to handle both.
TEST(Error, FileIsTheBaseNameAfterTheLastSlash)
{
    const struct {
        const char* source;
        const char* file; // null when none
    } cases[] = {
        {"C:\\build\\src\\Cache", "Cache"},
        {"src/a/b", "b"},
        {"a/b\\c", "b\\c"}, // the last '/' wins over any backslash
        {"/abs/Error.cpp", "Error.cpp"},
        {"dir/", ""},
        {"Cache", nullptr},
        {nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source ? c.source : "(null)");
        Error e(c.source, "fn", 12, 50004);
        if (c.file) {
            ASSERT_NE(e.getFile(), nullptr);
            EXPECT_STREQ(e.getFile(), c.file);
            // Points into the caller's text rather than copying it.
            EXPECT_GE(e.getFile(), c.source);
            // The extra 1 admits the terminating null: for "dir/" the name is empty and points at
            // source + 4, just below the limit of source + 5.
            EXPECT_LT(e.getFile(), c.source + std::strlen(c.source) + 1);
        } else {
            EXPECT_EQ(e.getFile(), nullptr);
        }
        EXPECT_STREQ(e.getFunction(), "fn");
        EXPECT_EQ(e.getLine(), 12);
        EXPECT_EQ(e.getCode(), 50004);
        EXPECT_STREQ(e.what(), "");
    }
}

TEST(Error, AppendfChainsAndIsBoundedTo1023Characters)
{
    Error e("src/x.cpp", "f", 1, 3);
    e.appendf("first").appendf(": %s", "x.tif");
    EXPECT_STREQ(e.what(), "first: x.tif");

    const std::string long2000(2000, 'q');
    Error big("src/x.cpp", "f", 1, 3);
    big.appendf("%s", long2000.c_str());
    EXPECT_EQ(std::strlen(big.what()), 1023u);
    big.appendf("more %d", 5); // a full message stays full and terminated
    EXPECT_EQ(std::string(big.what()), std::string(1023, 'q'));

    Error partial("src/x.cpp", "f", 1, 3);
    // The second append is cut to what still fits: 1000 + 23 = 1023.
    partial.appendf("%s", std::string(1000, 'a').c_str()).appendf("%s", std::string(100, 'b').c_str());
    EXPECT_EQ(std::string(partial.what()), std::string(1000, 'a') + std::string(23, 'b'));
}

TEST(Error, ThrownCopyKeepsEveryField)
{
    static const char source[] = "worker/Job.cpp";
    static const char function[] = "run";
    Error original(source, function, 77, 50031);
    original.appendf("cancelled after %d strips", 3);
    try {
        throw original;
    } catch (const Error& thrown) {
        const Error caught(thrown); // and a copy of the thrown copy
        EXPECT_EQ(caught.getCode(), 50031);
        EXPECT_STREQ(caught.what(), "cancelled after 3 strips");
        // Compares pointers, not text: copies share the caller's string, which therefore has to
        // outlive them all. Hence the static arrays above.
        EXPECT_EQ(caught.getFile(), original.getFile());
        EXPECT_STREQ(caught.getFile(), "Job.cpp");
        EXPECT_EQ(caught.getFunction(), function);
        EXPECT_EQ(caught.getLine(), 77);
    }

    // The macro form builds, appends and throws in one expression and is
    // caught as a standard exception.
    try {
        throw NV_ERROR(8).appendf("could not create %s", "reader");
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "could not create reader");
        // Shows that the object caught through the base class is still a complete Error, with its
        // code and file.
        ASSERT_NE(dynamic_cast<const Error*>(&e), nullptr);
        EXPECT_EQ(dynamic_cast<const Error&>(e).getCode(), 8);
        EXPECT_STREQ(dynamic_cast<const Error&>(e).getFile(), "ErrorTest.cpp");
    }
}

TEST(OSError, CarriesTheSystemErrorAndItsText)
{
    errno = 0;
    const int fd = ::open("/nonexistent-dir-for-oserror/x.tif", O_RDONLY);
    ASSERT_EQ(fd, -1);
    int line = 0;
    try {
        // Records the number of the throw line, so the two statements must stay adjacent.
        line = __LINE__ + 1;
        throw NV_OS_ERROR();
    } catch (const Error& e) {
        EXPECT_EQ(e.getCode(), ENOENT);
        const std::string text = e.what();
        EXPECT_EQ(text, std::strerror(ENOENT));
        ASSERT_FALSE(text.empty());
        // The cast is needed because isspace is undefined for negative char values.
        EXPECT_FALSE(std::isspace(static_cast<unsigned char>(text.back())));
        EXPECT_EQ(e.getLine(), line);
    }
}

TEST(NVUtilException, CarriesItsStatusAndIsNoStandardException)
{
    // A handler for std::exception will not catch this type; code that can meet it needs a handler
    // of its own.
    static_assert(!std::is_base_of_v<std::exception, NVUtilException>);
    try {
        throw NVUtilException(8);
    } catch (const NVUtilException& thrown) {
        const NVUtilException copy(thrown);
        EXPECT_EQ(copy.status, 8u);
    }
}

/*
 * Checks how messages travel from the code that builds them to the sink that receives them. In the
 * plain case an orr_error or orr_warning sends its lead-in first, then the inserted values as
 * text, then a closing flush when its scope ends, after which an error throws an int.
 * RecordingSink logs these calls as strings and ScopedSinks installs the sinks, so a test must let
 * the message object die before it compares the log. The last two tests drive the queue and the
 * formatter directly, without installed handlers.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CodecFixtures.h"
#include "orr/messaging/ord_message_registry.h"
#include "orr/messaging/orr_error.h"
#include "orr/messaging/orr_message_formatter.h"
#include "orr/messaging/orr_message_handlers.h"
#include "orr/messaging/orr_message_queue.h"
#include "orr/messaging/orr_warning.h"

using codec_test::RecordingSink;
using codec_test::ScopedSinks;
using Events = std::vector<std::string>;

namespace {

TEST(CodecMessages, ErrorDeliversOneCompleteMessageAndThrowsMinusOne)
{
    RecordingSink sink;
    ScopedSinks sinks(&sink);
    int thrown = 0;
    try {
        // Must be declared inside the try block: the throw comes from the end of this object's
        // life, not from an insertion, so a catch around the insertions alone would miss it.
        orr_error e("Orrery Core Error:\n");
        e << "tile " << 7;
        e.flush(true); // a reporting site's flush does not end the message
        e << ".";
    } catch (int v) {
        thrown = v;
    }
    EXPECT_EQ(thrown, -1);
    EXPECT_EQ(sink.events,
              (Events{"start", "text:Orrery Core Error:\n", "text:tile ", "text:7", "flush:0", "text:.", "flush:1"}));
}

TEST(CodecMessages, WarningDeliversAndReturns)
{
    RecordingSink errors, warnings;
    ScopedSinks sinks(&errors, &warnings);
    {
        // The inner block ends the warning before the log is read; "flush:1" is sent only at that
        // point.
        orr_warning w("Orrery Core Warning:\n");
        w << "x";
    }
    EXPECT_EQ(warnings.events, (Events{"start", "text:Orrery Core Warning:\n", "text:x", "flush:1"}));
    EXPECT_TRUE(errors.events.empty());
}

TEST(CodecMessages, WithoutSinksErrorsStillThrowAndWarningsAreSilent)
{
    ScopedSinks none(nullptr, nullptr);
    EXPECT_NO_THROW({
        orr_warning w("lead");
        w << "text";
    });
    int thrown = 0;
    try {
        orr_error e("lead");
        e << "text";
    } catch (int v) {
        thrown = v;
    }
    EXPECT_EQ(thrown, -1);
}

TEST(CodecMessages, EmptyLeadInPutsNoTextAndDefaultLeadInsAreTheGenericOnes)
{
    RecordingSink errors, warnings;
    ScopedSinks sinks(&errors, &warnings);
    EXPECT_THROW({ orr_error e(""); }, int);
    EXPECT_EQ(errors.events, (Events{"start", "flush:1"}));
    EXPECT_THROW({ orr_error e; }, int);
    // The first error left two events behind, so this one logs "start" at index 2 and its lead-in
    // at index 3.
    EXPECT_EQ(errors.events[3], "text:Orrery Error:\n");
    { orr_warning w; }
    EXPECT_EQ(warnings.events[1], "text:Orrery Warning:\n");
}

TEST(CodecMessages, IntegerInsertionFollowsTheHexFlag)
{
    struct Case {
        int kind; // 0 signed, 1 unsigned, 2 16-bit
        // Wide enough for 4294967295, which does not fit a 32-bit int; the casts below choose the
        // insertion overload. Signed -1 in hex shows its 32-bit pattern, ffffffff.
        long long value;
        bool hex;
        const char* expected;
    };
    const Case cases[] = {
        {0, 65362, true, "ff52"},      {0, 65362, false, "65362"},          {0, -1, false, "-1"},
        {0, -1, true, "ffffffff"},     {1, 4294967295LL, false, "4294967295"}, {1, 255, true, "ff"},
        {2, 65362, true, "ff52"},      {2, 65535, false, "65535"},
    };
    for (const Case& c : cases) {
        RecordingSink sink;
        sink.set_hex_mode(c.hex);
        if (c.kind == 0)
            sink << static_cast<int>(c.value);
        else if (c.kind == 1)
            sink << static_cast<unsigned>(c.value);
        else
            sink << static_cast<std::uint16_t>(c.value);
        EXPECT_EQ(sink.text(), c.expected) << c.value << " hex " << c.hex;
    }
}

TEST(CodecMessages, MessageKeepsTheSinkItStartedWith)
{
    RecordingSink first, second;
    ScopedSinks sinks(&first);
    {
        orr_warning w("");
        orr_set_warning_handler(&second);
        // Must reach neither sink: the swap came after the warning started, and the text expected
        // in the first sink is "ab", from the error alone.
        w << "late";
    }
    orr_set_warning_handler(&first);
    EXPECT_THROW(
        {
            orr_error e("a");
            orr_set_error_handler(&second);
            e << "b";
        },
        int);
    EXPECT_EQ(first.text(), "ab");
    EXPECT_TRUE(second.events.empty());
}

TEST(CodecMessages, SinksBelongToTheThreadThatInstalledThem)
{
    RecordingSink mine, theirs;
    ScopedSinks sinks(&mine);
    std::thread other([&] {
        ScopedSinks their_sinks(&theirs);
        try {
            // A temporary, so the message is completed and thrown within this statement. The catch
            // has to be inside the lambda, since an exception leaving a thread's function calls
            // std::terminate.
            orr_error("other thread");
        } catch (int) {
        }
    });
    // Joining first makes it safe to read both sinks from this thread.
    other.join();
    EXPECT_TRUE(mine.events.empty());
    EXPECT_EQ(theirs.text(), "other thread");
}

TEST(CodecMessages, ErrorUnwoundByAnotherExceptionDoesNotTerminate)
{
    // A sink that fails (out of memory, say) in the middle of a message: the
    // error object is destroyed by that exception's unwinding and must let it
    // pass instead of throwing a second one.
    struct FailingSink : RecordingSink {
        void put_text(const char* text) override
        {
            // Throws before the base class records anything, so "text:fail" is missing from the
            // expected log, while the closing flush still arrives during unwinding.
            if (std::string(text) == "fail")
                throw std::runtime_error("sink failed");
            RecordingSink::put_text(text);
        }
    } sink;
    ScopedSinks sinks(&sink);
    EXPECT_THROW(
        {
            orr_error e("lead ");
            e << "fail";
        },
        std::runtime_error);
    EXPECT_EQ(sink.events, (Events{"start", "text:lead ", "flush:1"}));
}

TEST(CodecMessages, TranslatedTextsReplaceEachPlaceholder)
{
    // The explicit final \0 plus the literal's own terminator leave an empty string after the
    // second piece.
    static const char pieces[] = "first piece\0second piece\0";
    orr_register_error_text("codec-test", 17, "Translated lead:\n", pieces);
    RecordingSink errors, warnings;
    ScopedSinks sinks(&errors, &warnings);
    EXPECT_THROW(
        {
            orr_error e("codec-test", 17);
            e << "<#>" << 3 << "<#>" << "<#>";
        },
        int);
    // Placeholders take the pieces in order, and the 3 passes through between them. With both
    // pieces used up, the third "<#>" comes out literally.
    EXPECT_EQ(errors.text(), "Translated lead:\nfirst piece3second piece<#>");

    errors.clear();
    // Id 18 has no registered text: an error then falls back to a generic lead-in naming context
    // and id and keeps its own text, whereas the warning below delivers nothing after "start".
    EXPECT_THROW(
        {
            orr_error e("codec-test", 18);
            e << "own";
        },
        int);
    EXPECT_EQ(errors.text(), "Untranslated error --\nConsult vendor for more information\nDetails:\n"
                             "  context=\"codec-test\"; id=18; own");

    {
        orr_warning w("codec-test", 18);
        w << "dropped";
    }
    EXPECT_EQ(warnings.events, (Events{"start"}));

    errors.clear();
    // An error built from a plain lead-in has no pieces to substitute, so its "<#>" stays as
    // written.
    EXPECT_THROW(
        {
            orr_error e("lead ");
            e << "<#>";
        },
        int);
    EXPECT_EQ(errors.text(), "lead <#>");
}

TEST(CodecMessages, QueueKeepsTheLastTenCompleteMessages)
{
    orr_message_queue queue;
    for (int i = 0; i < 11; ++i) {
        queue.start_message();
        queue << "message " << i;
        queue.flush(true);
    }
    // Eleven messages went in and ten are kept. Popping number 1 leaves 2 to 10, the nine counted
    // below.
    EXPECT_EQ(std::string(queue.pop_message()), "message 1"); // message 0 was dropped
    queue.start_message();
    queue << "unfinished";
    std::vector<std::string> popped;
    while (const char* m = queue.pop_message())
        popped.emplace_back(m);
    ASSERT_EQ(popped.size(), 9u); // the one being built stays
    EXPECT_EQ(popped.front(), "message 2");
    EXPECT_EQ(popped.back(), "message 10");

    // One character for each UTF-8 length from one to three bytes: 0xE9 becomes C3 A9 and 0x20AC
    // becomes E2 82 AC. With no new start_message, they extend "unfinished".
    const char16_t wide[] = {u'a', 0xE9, 0x20AC, 0};
    queue.put_text(wide);
    queue.flush(true);
    EXPECT_EQ(std::string(queue.pop_message()), "unfinisheda\xC3\xA9\xE2\x82\xAC");
    EXPECT_EQ(queue.pop_message(), nullptr);
}

TEST(CodecMessages, FormatterWrapsAtSpacesAndBreaksLongWords)
{
    RecordingSink out;
    {
        orr_message_formatter f(&out, 20);
        f << "abcdefghijklmnopqrstuvwxyz0123";
        f.flush(true);
        f << "one two three four five six\n\tindented text that wraps";
        f.flush(false);
    }
    // At width 20 the 30-character word is cut after "t". "one two three four" takes 18 columns,
    // so "five" moves down. The tab becomes four spaces, repeated on the wrapped line: 4 + 13
    // columns leave no room for " that".
    EXPECT_EQ(out.text(), "abcdefghijklmnopqrst\nuvwxyz0123\n"
                          "one two three four\nfive six\n    indented text\n    that wraps\n");
}

} // namespace

/*
 * Checks the bag that holds configuration and request parameters: how a stored JSON value converts
 * to the type asked for, how a lookup passes from a request bag to the bag behind it, and what
 * happens to values that are replaced while others read them. Values are stored as given and
 * converted on reading, so most errors appear at the read. References from getValue point into the
 * bag; a ReadScope opened before the lookup keeps them valid through later updates. The last two
 * bag tests exercise that with threads and with the count of retired values.
 */
#include "ParameterBag.h"

#include <atomic>
#include <iomanip>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <memory>

#include "foundation/Error.h"
#include "OptionWords.h"

namespace Norvane {
namespace {

using nlohmann::json;

// The outcome of a conversion as one comparable text: the result as compact
// JSON, or the error's code and message.
template <class T>
std::string conv(const json& value, const std::string& key = "k")
{
    // The result goes back through json so that one text shows both value and kind: a float 3
    // prints as 3.0, a text keeps its quotes, a list prints as an array and a name as its number.
    // From a library exception only the id is kept, which sets it apart from the bag's own Error.
    try {
        return json(ParameterBag::convertValue<T>(key, value)).dump();
    } catch (const Error& e) {
        return "error " + std::to_string(e.getCode()) + ": " + e.what();
    } catch (const json::exception& e) {
        return "json error " + std::to_string(e.id);
    }
}

struct ConversionCase {
    const char* what;
    // Filled while the table is built, so the conversions have all run before the first row is
    // compared.
    std::string actual;
    std::string expected;
};

// Range checks come before narrowing: 4294967297 is 2^32 + 1 and would become 1 if it were simply
// cut to 32 bits. Texts are read from the front, so "12abc" gives 12, but at least one digit is
// needed. A minus sign is refused for unsigned types because the C conversion functions would wrap
// -1 to the largest value; "-0" stays 0 and passes. A JSON floating number is refused for integers
// even when it is whole, such as 9000.0.
TEST(ParameterBagConversion, Table)
{
    // Booleans from numbers are truncated first: 0.7 becomes 0 and so false, -1.5 becomes -1 and
    // so true. Lists read from text are stricter than single numbers, since only a comma may
    // follow a number, and one comma at the end is allowed. Lists given as arrays truncate their
    // elements, so 1.9, -2.5 and true give 1, -2 and 1. A byte that is not valid UTF-8 shows as
    // the replacement character in the message, so that building the error cannot fail itself.
    const ConversionCase cases[] = {
        // Integers: JSON integers and texts, never JSON floating numbers.
        {"int32 text abc", conv<std::int32_t>("abc", "quality"), "error 3: could not parse quality : \"abc\""},
        {"int32 float 9000.0", conv<std::int32_t>(9000.0, "port"), "error 3: could not parse port : 9000.0"},
        {"int32 text 9000", conv<std::int32_t>("9000", "port"), "9000"},
        {"int32 integer 9000", conv<std::int32_t>(9000, "port"), "9000"},
        {"int32 trailing text", conv<std::int32_t>("12abc"), "12"},
        {"int32 leading blank", conv<std::int32_t>(" 7"), "7"},
        {"int32 negative text", conv<std::int32_t>("-2147483648"), "-2147483648"},
        {"int32 empty text", conv<std::int32_t>(""), "error 3: could not parse k : \"\""},
        {"int32 boolean", conv<std::int32_t>(true), "error 3: could not parse k : true"},
        {"int32 null", conv<std::int32_t>(nullptr), "error 3: could not parse k : null"},
        {"int32 array", conv<std::int32_t>(json::array({1})), "error 3: could not parse k : [1]"},
        {"int32 integer above range", conv<std::int32_t>(4294967297LL), "error 3: could not parse k : 4294967297"},
        {"int32 integer below range", conv<std::int32_t>(-2147483649LL), "error 3: could not parse k : -2147483649"},
        {"int32 text above range", conv<std::int32_t>("2147483648"), "error 3: could not parse k : \"2147483648\""},
        {"int32 text saturating strtol", conv<std::int32_t>("99999999999999999999"),
         "error 3: could not parse k : \"99999999999999999999\""},
        {"uint32 largest text", conv<std::uint32_t>("4294967295"), "4294967295"},
        {"uint32 negative text", conv<std::uint32_t>("-1"), "error 3: could not parse k : \"-1\""},
        {"uint32 minus zero", conv<std::uint32_t>("-0"), "0"},
        {"uint32 negative integer", conv<std::uint32_t>(-1), "error 3: could not parse k : -1"},
        {"uint32 integer above range", conv<std::uint32_t>(4294967296ULL), "error 3: could not parse k : 4294967296"},
        {"int64 smallest text", conv<std::int64_t>("-9223372036854775808"), "-9223372036854775808"},
        {"int64 text above range", conv<std::int64_t>("9223372036854775808"),
         "error 3: could not parse k : \"9223372036854775808\""},
        {"int64 unsigned above range", conv<std::int64_t>(9223372036854775808ULL),
         "error 3: could not parse k : 9223372036854775808"},
        {"int64 float", conv<std::int64_t>(1.0), "error 3: could not parse k : 1.0"},
        {"uint64 largest text", conv<std::uint64_t>("18446744073709551615"), "18446744073709551615"},
        {"uint64 text above range", conv<std::uint64_t>("18446744073709551616"),
         "error 3: could not parse k : \"18446744073709551616\""},
        {"uint64 negative text", conv<std::uint64_t>(" -5"), "error 3: could not parse k : \" -5\""},
        {"uint64 negative integer", conv<std::uint64_t>(-5), "error 3: could not parse k : -5"},

        // Floating numbers: integers, floating numbers and texts.
        {"float integer", conv<float>(3), "3.0"},
        {"float floating", conv<float>(0.5), "0.5"},
        {"float text", conv<float>("1.5x"), "1.5"},
        {"float double above range", conv<float>(1e39), "error 3: could not parse k : 1e+39"},
        {"float text above range", conv<float>("1e39"), "error 3: could not parse k : \"1e39\""},
        {"float text underflow", conv<float>("1e-50"), "0.0"},
        {"float boolean", conv<float>(false), "error 3: could not parse k : false"},
        {"double text", conv<double>(" 2.25"), "2.25"},
        {"double unsigned", conv<double>(7u), "7.0"},
        {"double text above range", conv<double>("1e400"), "error 3: could not parse k : \"1e400\""},
        {"double text abc", conv<double>("abc"), "error 3: could not parse k : \"abc\""},

        // Booleans.
        {"bool 0.7 truncates to 0", conv<bool>(0.7, "embedcolorprofile"), "false"},
        {"bool -1.5", conv<bool>(-1.5), "true"},
        {"bool text YES", conv<bool>("YES", "embedcolorprofile"), "true"},
        {"bool text No", conv<bool>("No"), "false"},
        {"bool text on", conv<bool>("on", "embedcolorprofile"), "error 3: could not parse embedcolorprofile : \"on\""},
        {"bool text 1", conv<bool>("1"), "error 3: could not parse k : \"1\""},
        {"bool integer 2", conv<bool>(2), "true"},
        {"bool integer 0", conv<bool>(0), "false"},
        {"bool boolean", conv<bool>(true), "true"},
        {"bool object", conv<bool>(json::object()), "error 3: could not parse k : {}"},

        // Texts: numbers give their JSON text.
        {"text text", conv<std::string>("abc"), "\"abc\""},
        {"text integer", conv<std::string>(9000), "\"9000\""},
        {"text floating", conv<std::string>(9000.0), "\"9000.0\""},
        {"text boolean", conv<std::string>(true), "error 3: could not parse k : true"},
        {"text not UTF-8", conv<std::int32_t>("\xff"), "error 3: could not parse k : \"\xEF\xBF\xBD\""},

        // Lists of 16-bit integers.
        {"list text", conv<Int16List>("3,2,1", "bandmap"), "[3,2,1]"},
        {"list array", conv<Int16List>(json::array({3, 2, 1}), "bandmap"), "[3,2,1]"},
        {"list trailing comma", conv<Int16List>("1,2,"), "[1,2]"},
        {"list blanks before numbers", conv<Int16List>(" 1, 2"), "[1,2]"},
        {"list empty text", conv<Int16List>(""), "[]"},
        {"list semicolon", conv<Int16List>("1;2", "bandmap"), "error 3: could not parse bandmap : \"1;2\""},
        {"list double comma", conv<Int16List>("1,,2"), "error 3: could not parse k : \"1,,2\""},
        {"list blank after number", conv<Int16List>("1 "), "error 3: could not parse k : \"1 \""},
        {"list text above range", conv<Int16List>("1,32768"), "error 3: could not parse k : \"1,32768\""},
        {"list negative text", conv<Int16List>("-1"), "error 3: could not parse k : \"-1\""},
        {"list floats and booleans", conv<Int16List>(json::array({1.9, -2.5, true})), "[1,-2,1]"},
        {"list array above range", conv<Int16List>(json::array({40000})), "error 3: could not parse k : [40000]"},
        {"list text element", conv<Int16List>(json::array({"1"})), "json error 302"},
        {"list number", conv<Int16List>(5), "error 3: could not parse k : 5"},

        // Names, compared without regard to case.
        {"colour space same", conv<ColorSpaceName>("Same"), "0"},
        {"colour space grayscale", conv<ColorSpaceName>("grayscale"), "257"},
        {"colour space rgb", conv<ColorSpaceName>("rgb"), "769"},
        {"colour space CMYK", conv<ColorSpaceName>("CMYK"), "1026"},
        {"colour space multispectral", conv<ColorSpaceName>("MultiSpectral"), "65281"},
        {"colour space without a name", conv<ColorSpaceName>("YIQ"), "error 3: could not parse k : \"YIQ\""},
        {"colour space code", conv<ColorSpaceName>(769), "error 3: could not parse k : 769"},
        {"data type same", conv<DataTypeName>("SAME"), "0"},
        {"data type u8", conv<DataTypeName>("u8"), "1"},
        {"data type s8", conv<DataTypeName>("s8"), "2"},
        {"data type U16", conv<DataTypeName>("U16"), "3"},
        {"data type S16", conv<DataTypeName>("S16"), "4"},
        {"data type f32", conv<DataTypeName>("f32"), "7"},
        {"data type without a name", conv<DataTypeName>("U32"), "error 3: could not parse k : \"U32\""},
        {"resample nearest", conv<ResampleMethod>("nearest"), "1"},
        {"resample Bilinear", conv<ResampleMethod>("Bilinear"), "2"},
        {"resample BICUBIC", conv<ResampleMethod>("BICUBIC"), "3"},
        {"resample has no same", conv<ResampleMethod>("same"), "error 3: could not parse k : \"same\""},
    };
    for (const ConversionCase& c : cases) {
        EXPECT_EQ(c.actual, c.expected) << c.what;
    }
}

TEST(ParameterBag, NearestBagHoldingTheKeyDecides)
{
    ParameterBag server;
    // The JSON library turns nested braces into an object when each inner list is a pair that
    // starts with a string; otherwise they become an array.
    server.update({{"threads", 4}, {"quality", 90}});
    // The request bag keeps a pointer to the server bag, which therefore has to outlive it; being
    // declared first, it is destroyed last.
    ParameterBag request(&server);

    EXPECT_EQ(request.getValue<std::int32_t>("threads", 8), 4);
    EXPECT_EQ(request.getValue<std::int32_t>("maxopen", 8), 8);

    request.insert("quality", std::string("75"));
    // The value is still the text that was inserted; it becomes the number 75 only in the typed
    // read below.
    EXPECT_EQ(request.getValue("quality"), json("75"));
    EXPECT_EQ(request.getValue<std::int32_t>("quality", 0), 75);

    // A null in the nearer bag hides the farther value.
    request.insert("threads", nullptr);
    EXPECT_TRUE(request.getValue("threads").is_null());
    // A typed read treats the null as no value and returns the default 8; it does not go on to the
    // 4 in the server bag.
    EXPECT_EQ(request.getValue<std::int32_t>("threads", 8), 8);
    EXPECT_EQ(server.getValue<std::int32_t>("threads", 8), 4);
}

TEST(ParameterBag, RequiredValues)
{
    ParameterBag config;
    config.update({{"image", "/data/config.tif"}});
    ParameterBag job(&config);
    EXPECT_EQ(job.getRequiredValue<std::string>("image"), "/data/config.tif");
    // Without a default argument an absent key gives the type's empty value, where
    // getRequiredValue raises an error.
    EXPECT_EQ(job.getValue<std::string>("outputfile"), "");

    try {
        job.getRequiredValue<std::string>("outputfile");
        FAIL() << "no error";
    } catch (const Error& e) {
        // Code 4 marks a missing parameter, while 3 marks one that is present but unusable.
        EXPECT_EQ(e.getCode(), 4);
        EXPECT_STREQ(e.what(), "missing 'outputfile' parameter");
    }
    // A present value that does not convert is the conversion error, not a missing one.
    job.insert("outputfile", json(true));
    try {
        job.getRequiredValue<std::string>("outputfile");
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.getCode(), 3);
        EXPECT_STREQ(e.what(), "could not parse outputfile : true");
    }
}

TEST(ParameterBag, EmptyKeyIsRefused)
{
    ParameterBag bag;
    // FAIL returns from the lambda only, so the remaining calls are still checked after one of
    // them fails.
    const auto expectKeyError = [](auto&& call) {
        try {
            call();
            FAIL() << "no error";
        } catch (const Error& e) {
            EXPECT_EQ(e.getCode(), 3);
            EXPECT_STREQ(e.what(), "the key must be set");
        }
    };
    expectKeyError([&] { bag.insert("", json(1)); });
    expectKeyError([&] { bag.insert("", "text"); });
    expectKeyError([&] { bag.getValue(""); });
    // The default does not help here: an empty key is an error, not an absent value.
    expectKeyError([&] { bag.getValue<bool>("", true); });
}

TEST(ParameterBag, UpdateReplacesTopLevelMembersOnly)
{
    ParameterBag bag;
    bag.update({{"a", 1}, {"b", {{"x", 1}}}});
    // b is replaced as a whole, so its x is gone and not merged with y; a, which the second update
    // does not name, stays.
    bag.update({{"b", {{"y", 2}}}, {"c", "z"}});

    std::ostringstream out;
    bag.dump(out);
    EXPECT_EQ(out.str(), R"({"a":1,"b":{"y":2},"c":"z"})");

    try {
        // The refusal comes from the JSON library and not from the bag, so its own exception type
        // has to be caught here.
        bag.update(json::array({1, 2}));
        FAIL() << "no error";
    } catch (const json::type_error& e) {
        EXPECT_EQ(e.id, 312);
        // Only the end is compared, because the library puts a prefix of its own in front of the
        // message.
        EXPECT_TRUE(std::string(e.what()).ends_with("cannot use update() with array")) << e.what();
    }
}

// Copying, writing and comparing a member recurse once per level: a value
// nested beyond the bound never enters a bag, whichever way it comes, and
// the bag is left as it was.
TEST(ParameterBag, ValuesNestedBeyondTheBoundAreRefused)
{
    // Arrays nested that many levels deep, built without recursion.
    const auto nested = [](int levels) {
        json value = json::array();
        // Counting starts at 1 because the empty array is already the first level: nested(1) is []
        // and nested(3) is [[[]]].
        for (int i = 1; i < levels; ++i) {
            // Moving keeps each step cheap; a copy would walk through the levels built so far.
            value = json::array({std::move(value)});
        }
        return value;
    };
    const std::string refusal = "could not parse deep : nested deeper than 512 levels";
    // 512 is the smallest depth that is refused, since the bag's own object adds one level and
    // makes 513. At 100000 levels, a check that recursed all the way down could exhaust the stack
    // before it refused anything.
    for (const int levels : {512, 100000}) {
        SCOPED_TRACE(levels);
        ParameterBag bag;
        bag.insert("a", 1);
        json deep = nested(levels);
        try {
            // deep has to remain intact after the refusal, because the same value is used again
            // for update.
            bag.insert("deep", deep);
            FAIL() << "no error";
        } catch (const Error& e) {
            EXPECT_EQ(e.getCode(), 3);
            EXPECT_EQ(std::string(e.what()), refusal);
        }
        // Moved in: a copy here would recurse as deep.
        json object = {{"b", 2}};
        object["deep"] = std::move(deep);
        try {
            bag.update(object);
            FAIL() << "no error";
        } catch (const Error& e) {
            EXPECT_EQ(e.getCode(), 3);
            EXPECT_EQ(std::string(e.what()), refusal);
        }
        std::ostringstream out;
        bag.dump(out);
        // b is missing although it is shallow: one member that is too deep refuses the whole
        // update.
        EXPECT_EQ(out.str(), R"({"a":1})");
    }
    // Within the bound: the bag's object and 511 levels below it.
    ParameterBag bag;
    bag.insert("deep", nested(511));
    bag.update(json{{"deeper", nested(511)}});
    EXPECT_EQ(bag.getValue("deep"), bag.getValue("deeper"));
}

TEST(ParameterBag, Dump)
{
    ParameterBag server;
    ParameterBag request(&server);
    std::ostringstream empty;
    request.dump(empty);
    // A bag that has never been given a value writes null and not {}.
    EXPECT_EQ(empty.str(), "null");

    server.update({{"threads", 4}});
    request.insert("quality", "80");
    // Inserted after quality but written before it, since the library's object sorts its keys.
    request.insert("bandmap", "3,2,1");

    std::ostringstream chain;
    // With true the bags follow one another, the nearest first and without a separator, so the
    // output as a whole is not one JSON document.
    request.dump(chain, true);
    EXPECT_EQ(chain.str(), R"({"bandmap":"3,2,1","quality":"80"}{"threads":4})");

    std::ostringstream indented;
    // The stream's width serves as the indentation; without it the output is compact.
    indented << std::setw(2);
    server.dump(indented);
    EXPECT_EQ(indented.str(), "{\n  \"threads\": 4\n}");
}

TEST(ParameterBag, HandedOutValuesOutliveReplacementWithinAReadScope)
{
    ParameterBag bag;
    bag.update({{"filter", json::array({"sharpen"})}});
    // The scope has to be open before the reference is taken. Without it, the update below could
    // free the array and leave before dangling.
    const ParameterBag::ReadScope scope(bag);
    const json& before = bag.getValue("filter");
    bag.update({{"filter", json::array({"blur", "invert"})}});
    bag.insert("filter", "none");

    EXPECT_EQ(before, json::array({"sharpen"}));
    // The scope keeps old values alive but is no snapshot: a new lookup within it already finds
    // the latest value.
    EXPECT_EQ(bag.getValue("filter"), json("none"));
}

// Request threads read through the server bag while "update-config" merges
// into it. Each update writes a pair whose halves must agree; a reader that
// sees them disagree, or a reference whose value changes or is freed (the
// address sanitizer), shows a race.
TEST(ParameterBag, ReadersWhileUpdating)
{
    ParameterBag server;
    server.update({{"threads", 0}, {"pair", {{"n", 0}, {"text", "0"}}}});
    // Held to the end of the test so that first can still be compared after the 2000 updates, when
    // its pair has long been replaced.
    const ParameterBag::ReadScope firstScope(server);
    const json& first = server.getValue("pair");

    constexpr int kUpdates = 2000;
    std::atomic<bool> done{false};
    // The readers only count mismatches; the test thread compares the total once they have been
    // joined.
    std::atomic<int> failures{0};

    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        // r is captured by value because the loop variable changes and is gone while the threads
        // still run; the rest is shared by reference and outlives them thanks to the joins.
        readers.emplace_back([&, r] {
            // Each thread has its own request bag, so only the server bag behind it is shared.
            ParameterBag request(&server);
            request.insert("reader", std::to_string(r));
            std::int64_t last = 0;
            while (!done.load()) {
                // Each pass is one request: what it was handed stays valid
                // within its scope, and is freed after it.
                const ParameterBag::ReadScope scope(server);
                std::vector<const json*> seen;
                const std::int64_t threads = request.getValue<std::int64_t>("threads", -1);
                const json& pair = request.getValue("pair");
                const auto n = pair.at("n").get<std::int64_t>();
                // The updates write rising numbers, so a reader must never see a smaller one after
                // a larger one. threads and pair come from two lookups with an update possibly in
                // between, so they are not compared with each other; only the two halves of one
                // pair must agree.
                if (threads < last || pair.at("text").get<std::string>() != std::to_string(n)) {
                    ++failures;
                }
                last = threads;
                if (seen.size() < 64) {
                    seen.push_back(&pair);
                }
                // One reader also writes out the whole chain, so dumping the server bag runs at
                // the same time as the updates.
                if (r == 0) {
                    std::ostringstream out;
                    request.dump(out, true);
                }
                // This lookup may find a newer pair than the first one. Both references have to
                // stay readable, which the loop below checks.
                seen.push_back(&request.getValue("pair"));
                for (const json* held : seen) {
                    if (held->at("text").get<std::string>() != std::to_string(held->at("n").get<std::int64_t>())) {
                        ++failures;
                    }
                }
            }
        });
    }
    // i % 97 gives 97 different option keys, all added within the first 97 updates; from the 98th
    // on, the updates replace existing keys only.
    for (int i = 1; i <= kUpdates; ++i) {
        // New keys now and then, so lookups also race with the map growing.
        server.update({{"threads", i}, {"pair", {{"n", i}, {"text", std::to_string(i)}}}, {"option" + std::to_string(i % 97), i}});
    }
    done = true;
    // Joined before the results are read and before the locals go away: the threads refer to them,
    // and destroying a thread that is still joinable ends the program.
    for (std::thread& t : readers) {
        t.join();
    }

    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(first, json({{"n", 0}, {"text", "0"}}));
    EXPECT_EQ(server.getValue<std::int32_t>("threads", 0), kUpdates);
}

TEST(ParameterBag, ReplacedValuesAreFreedOnceNoReaderCanUseThem)
{
    ParameterBag server;
    server.update({{"rgbcolorprofile", std::string(1000, 'a')}});
    // No reader: every update frees what it replaces.
    for (int i = 0; i < 1000; ++i) {
        server.update({{"rgbcolorprofile", std::string(1000, char('a' + i % 26))}, {"threads", i}});
    }
    EXPECT_EQ(server.getRetiredCount(), 0u);

    // A reader that began before the updates keeps their old values alive,
    // unchanged, until it ends; one that began after them holds nothing.
    auto early = std::make_unique<ParameterBag::ReadScope>(server);
    // A reference, not a copy, to the 999 of the loop's last round; it may be read only until
    // early ends.
    const json& held = server.getValue("threads");
    for (int i = 0; i < 10; ++i) {
        server.update({{"threads", 1000 + i}});
        server.insert("colorcorrect", std::to_string(i));
    }
    EXPECT_EQ(held, json(999));
    // The ten updates retire ten values of threads. The first insert of colorcorrect replaces
    // nothing and the other nine retire one each, which makes 10 + 9 = 19.
    EXPECT_EQ(server.getRetiredCount(), 19u);
    {
        const ParameterBag::ReadScope late(server);
        server.update({{"threads", 2000}});
        // late began before this update and early is still open, so the replaced 1009 is retired
        // as the twentieth value. When late ends, early alone still keeps all twenty.
        EXPECT_EQ(server.getRetiredCount(), 20u);
    }
    // Ending the scope by hand lets the count be checked while the bag is still in use; with no
    // reader left, the retired values are freed at once.
    early.reset();
    EXPECT_EQ(server.getRetiredCount(), 0u);
    EXPECT_EQ(server.getValue<std::int32_t>("threads", 0), 2000);
}

// The whole text has to match, without regard to case, so the blank after yes is enough to fail.
// isTrue and isFalse are not opposites: a text such as "1" or "0" is not a word either of them
// knows, which is why the boolean conversion above reports "1" as an error.
TEST(Utils, TextTests)
{
    EXPECT_TRUE(Utils::isTrue("YES"));
    EXPECT_TRUE(Utils::isTrue("True"));
    EXPECT_FALSE(Utils::isTrue("1"));
    EXPECT_FALSE(Utils::isTrue("yes "));
    EXPECT_TRUE(Utils::isFalse("nO"));
    EXPECT_TRUE(Utils::isFalse("FALSE"));
    EXPECT_FALSE(Utils::isFalse("0"));
    EXPECT_TRUE(Utils::isSame("Same"));
    EXPECT_FALSE(Utils::isSame("sam"));
}

} // namespace
} // namespace Norvane

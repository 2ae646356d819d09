/*
 * Exercises the JSON parser: lenient reading and trailing text, how numbers become integers or
 * doubles and saturate, how string escapes decode to UTF-8, where failures are reported, the
 * strict form, and the nesting limit, including on an agent thread's stack. Each test parses a
 * text into a json_test::Tree and checks node fields directly or compares the compact printing
 * from Compact. Trees are also checked with json_checks::TreeConsistent, so a parse that gives the
 * right text but breaks the node links still fails.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "common/thread.h"
#include "json/json_checks.h"
#include "json_helpers.h"

using json_test::Compact;
using json_test::Parse;
using json_test::Tree;

namespace {

// Each case pairs an input with its expected compact printing; "<null>" marks an input that must
// fail to parse.
TEST(JsonParse, ReadsValuesLeniently) {
    struct Case {
        const char *text;
        const char *compact;
    } cases[] = {
        {"  {\"a\" : 1 , \"b\":[true,null,\"x\"]}  ", R"({"a":1,"b":[true,null,"x"]})"},
        {"[]", "[]"},
        {"{}", "{}"},
        {"\x01\x1f\n[\x02 1 ,\t2\r]", "[1,2]"},    // every byte from 1 to 32 is whitespace
        {R"({"a":1,"A":2})", R"({"a":1,"A":2})"},  // equal keys are all kept
        {"nullx", "null"},                         // only the prefix is compared
        {"truefalse", "true"},
        {"[1,2]garbage", "[1,2]"},
        {"\"abc", "\"abc\""},  // unterminated string ends with the text
        {"[\"ab", "<null>"},   // ... but the array around it does not
        {"{\"k\":[{},[]]}", R"({"k":[{},[]]})"},
    };
    // A failed parse is accepted only when the case expects "<null>"; otherwise the printing must
    // match and the tree must be consistent.
    for (const Case &c : cases) {
        Tree tree = Parse(c.text);
        if (!tree) {
            EXPECT_STREQ(c.compact, "<null>") << c.text;
            continue;
        }
        EXPECT_EQ(Compact(tree.get()), c.compact) << c.text;
        EXPECT_TRUE(json_checks::TreeConsistent(tree.get())) << c.text;
    }
}

// An empty container allocates nothing: the array has no element table and a capacity of 0, and
// the object has no first child.
TEST(JsonParse, EmptyContainersHaveNoTable) {
    Tree array = Parse("[ ]");
    EXPECT_EQ(array->type, COMMON_JSON_ARRAY);
    EXPECT_EQ(array->pArrays, nullptr);
    EXPECT_EQ(array->arraySize, 0);
    Tree object = Parse("{ }");
    EXPECT_EQ(object->type, COMMON_JSON_OBJECT);
    EXPECT_EQ(object->firstChild, nullptr);
}

// Builds the longest array that fits in a 16 KiB body, then checks both the element count and the
// table capacity.
TEST(JsonParse, LongArrayKeepsEveryElementInADoubledTable) {
    // The largest request body a peer may send, all elements.
    std::string text = "[0";
    while (text.size() < 16 * 1024 - 2) text += ",0";
    // The loop stops at 16382 characters, after 8190 ",0" pairs follow the first 0, so there are
    // 8191 elements; the closing bracket makes 16383 characters.
    text += "]";
    Tree array = Parse(text.c_str());
    ASSERT_TRUE(array);
    // 8191 elements sit in a table of 8192 slots, one more than the count.
    EXPECT_EQ(array->arrayCount, 8191);
    EXPECT_EQ(array->arraySize, 8192);
    EXPECT_TRUE(json_checks::TreeConsistent(array.get()));
}

// The true literal also sets intValue to 1.
TEST(JsonParse, TrueCarriesIntValueOne) {
    Tree tree = Parse("true");
    EXPECT_EQ(tree->type, COMMON_JSON_TRUE);
    EXPECT_EQ(tree->intValue, 1);
}

// consumed is how far the end pointer moves. A point makes a number a double even when the point
// itself is not consumed, as with "1.".
TEST(JsonParse, NumbersAreIntegersUnlessTheyHaveADecimalPoint) {
    struct Case {
        const char *text;
        int type;
        int intValue;
        double doubleValue;
        int consumed;
    } cases[] = {
        {"0", COMMON_JSON_NUMBER, 0, 0, 1},
        {"-0", COMMON_JSON_NUMBER, 0, 0, 2},
        {"-", COMMON_JSON_NUMBER, 0, 0, 1},
        {"012", COMMON_JSON_NUMBER, 12, 0, 3},
        {"00", COMMON_JSON_NUMBER, 0, 0, 1},
        {"1e3", COMMON_JSON_NUMBER, 1000, 0, 3},
        {"1E+2", COMMON_JSON_NUMBER, 100, 0, 4},
        {"25e-1", COMMON_JSON_NUMBER, 2, 0, 5},  // truncated toward zero
        {"-25e-1", COMMON_JSON_NUMBER, -2, 0, 6},
        {"1e", COMMON_JSON_NUMBER, 1, 0, 2},  // no digits: exponent 0
        {"2147483647", COMMON_JSON_NUMBER, INT_MAX, 0, 10},
        {"-2147483648", COMMON_JSON_NUMBER, INT_MIN, 0, 11},
        // Outside the 32-bit range an integer saturates.
        {"2147483648", COMMON_JSON_NUMBER, INT_MAX, 0, 10},
        {"1e10", COMMON_JSON_NUMBER, INT_MAX, 0, 4},
        {"-1e10", COMMON_JSON_NUMBER, INT_MIN, 0, 5},
        {"1e99999999999999999999", COMMON_JSON_NUMBER, INT_MAX, 0, 22},
        {"0e999", COMMON_JSON_NUMBER, 0, 0, 5},
        {"2.5", COMMON_JSON_DOUBLE, 0, 2.5, 3},
        {"3.0", COMMON_JSON_DOUBLE, 0, 3.0, 3},
        {"1.5e3", COMMON_JSON_DOUBLE, 0, 1500, 5},
        {"-12.25E-2", COMMON_JSON_DOUBLE, 0, -0.1225, 9},
        {"1.", COMMON_JSON_DOUBLE, 0, 1.0, 1},  // the point stays unconsumed
        {"1.e5", COMMON_JSON_DOUBLE, 0, 1.0, 1},
        {"-.5", COMMON_JSON_DOUBLE, 0, -0.5, 3},
        {"1.0e-999", COMMON_JSON_DOUBLE, 0, 0.0, 8},
        {"12345678901234567890.5", COMMON_JSON_DOUBLE, 0, 12345678901234567890.5, 22},
    };
    // Both value fields are checked in every case, so an integer must leave doubleValue at 0 and a
    // double must leave intValue at 0.
    for (const Case &c : cases) {
        const char *end = nullptr;
        Tree tree(Common_cJSON_Parse(c.text, &end, nullptr));
        ASSERT_TRUE(tree) << c.text;
        EXPECT_EQ(tree->type, c.type) << c.text;
        EXPECT_EQ(tree->intValue, c.intValue) << c.text;
        EXPECT_DOUBLE_EQ(tree->doubleValue, c.doubleValue) << c.text;
        EXPECT_EQ(end - c.text, c.consumed) << c.text;
    }
}

// The reading of a number written out plainly: digits accumulated in
// double precision, then scaled by a power of ten.
double PlainReading(const char *text) {
    // For example, "98765.4321e-3" gives mantissa 987654321 and scale -4 after the fraction, then
    // -7 after the exponent, so the result is 987654321 × 10^-7 = 98.7654321. Only a lowercase 'e'
    // starts an exponent here.
    double sign = 1, mantissa = 0;
    int scale = 0;
    const char *p = text;
    if (*p == '-') sign = -1, ++p;
    for (; *p >= '0' && *p <= '9'; ++p) mantissa = mantissa * 10 + (*p - '0');
    if (*p == '.')
        for (++p; *p >= '0' && *p <= '9'; ++p, --scale) mantissa = mantissa * 10 + (*p - '0');
    if (*p == 'e') scale += std::atoi(p + 1);
    return sign * mantissa * std::pow(10.0, scale);
}

// Doubles are compared exactly with PlainReading, so the parser must round the same way as digit
// accumulation followed by one power-of-ten scaling. Integers are compared after the same
// saturation to the 32-bit range.
TEST(JsonParse, ShortAndLongNumbersReadTheSame) {
    std::vector<std::string> texts = {
        "999999999999999",    "9999999999999999", "0.1",
        "123456.789",         "1234567890.12345", "1234567890.123456",
        "-0.000000000000001", "98765.4321e-3",    "4503599627370497.5"};
    // A linear congruential generator with a fixed seed makes the same 3000 texts on every run;
    // shifting by 8 drops the weak low bits.
    uint32_t state = 7;
    for (int i = 0; i < 3000; ++i) {  // random plain numbers of 1 to 20 digits
        std::string text = (i & 1) ? "-" : "";
        // Between 1 and 20 digits.
        int digits = 1 + static_cast<int>((state = state * 1664525u + 1013904223u) >> 8) % 20;
        // The point position ranges from 0 to digits. At 0 or at digits no point is written, so
        // the text stays an integer.
        int point = static_cast<int>((state = state * 1664525u + 1013904223u) >> 8) % (digits + 1);
        for (int d = 0; d < digits; ++d) {
            if (d == point && d > 0) text += '.';
            state = state * 1664525u + 1013904223u;
            // Digits come from 1 to 9 only, so no text has a leading zero.
            text += static_cast<char>('1' + (state >> 8) % 9);
        }
        texts.push_back(text);
    }
    for (const std::string &text : texts) {
        Tree tree = Parse(text.c_str());
        ASSERT_TRUE(tree) << text;
        double expected = PlainReading(text.c_str());
        // Which comparison applies follows the type the parser chose, since texts with a point
        // must come back as doubles.
        if (tree->type == COMMON_JSON_DOUBLE)
            EXPECT_EQ(tree->doubleValue, expected) << text;
        else
            EXPECT_EQ(tree->intValue, expected >= 2147483647.0    ? INT_MAX
                                      : expected <= -2147483648.0 ? INT_MIN
                                                                  : static_cast<int>(expected))
                << text;
    }
}

// A 401-digit integer saturates to INT_MAX.
TEST(JsonParse, HugeNumbersStayDefined) {
    std::string digits = "1" + std::string(400, '0');
    Tree integer = Parse(digits.c_str());
    EXPECT_EQ(integer->intValue, INT_MAX);
    // Infinity and NaN cannot come from text with a zero or finite mantissa.
    Tree tiny = Parse((digits + ".5e-500").c_str());
    EXPECT_EQ(tiny->type, COMMON_JSON_DOUBLE);
    EXPECT_DOUBLE_EQ(tiny->doubleValue, 1e-100);
    Tree infinite = Parse("1.5e400");
    // This value overflows the double range, and its compact printing is null.
    EXPECT_EQ(Compact(infinite.get()), "null");
}

// Each case gives the exact bytes expected in value after decoding; malformed escapes are dropped
// rather than failing the parse.
TEST(JsonParse, StringEscapesAndCodePoints) {
    struct Case {
        const char *text;
        const char *bytes;
    } cases[] = {
        {R"("\u00e9")", "\xC3\xA9"},
        {R"("\u00E9\u4e2D")", "\xC3\xA9\xE4\xB8\xAD"},
        {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
        {R"("\u0041\u007f\u0080")", "A\x7F\xC2\x80"},
        {R"("\u0000x")", "x"},        // zero gives nothing
        {R"("\uDE00x")", "x"},        // lone low surrogate
        {R"("\uD83Dx")", "x"},        // high surrogate without a second escape
        {R"("\uD83D\u0041x")", "x"},  // second escape not a low surrogate: both go
        {R"("\uZZZZab")", "ab"},      // not hexadecimal: counts as 0
        {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
        {R"("\"\\\/\q")", "\"\\/q"},
        {"\"a\\", "a"},     // a backslash ending the text
        {R"("\u12")", ""},  // an escape cut short by the closing quote
        {R"("\u12\"x")", "x"},
        {"\"tab\there\"", "tab\there"},  // raw control bytes are kept
    };
    for (const Case &c : cases) {
        Tree tree = Parse(c.text);
        ASSERT_TRUE(tree) << c.text;
        EXPECT_EQ(tree->type, COMMON_JSON_STRING) << c.text;
        // STREQ stops at the first NUL, so a case expecting "" also covers a value that is empty.
        EXPECT_STREQ(tree->value, c.bytes) << c.text;
    }
}

// The key's escape is decoded into name, and the member's parent points back at the object.
TEST(JsonParse, ObjectKeysAreMovedToNames) {
    Tree tree = Parse(R"({"k\u00e9y":"v"})");
    ASSERT_TRUE(tree->firstChild);
    EXPECT_STREQ(tree->firstChild->name, "k\xC3\xA9y");
    EXPECT_STREQ(tree->firstChild->value, "v");
    EXPECT_EQ(tree->firstChild->parent, tree.get());
}

// errorAt is the offset of the character where parsing gave up. For example, "[1,]" stops at the
// ']' at offset 3, and "   " stops after the whitespace at offset 3.
TEST(JsonParse, FailuresReportWhereParsingStopped) {
    struct Case {
        const char *text;
        int errorAt;
    } cases[] = {
        {"[1,]", 3},  {"{\"a\":1,}", 7}, {"{\"a\" 1}", 5}, {"", 0},         {"   ", 3},
        {"[1 2]", 3}, {"{1:2}", 1},      {"nul", 0},       {"{\"a\":1", 6}, {"[", 1},
        {"[1,2", 4},  {"@", 0},          {"{\"a\":}", 5},  {"[1.]", 2},     {"{\"a\"", 4},
    };
    for (const Case &c : cases) {
        // The pointer starts one before the text, so if it were never written the offset would
        // read -1.
        const char *error = c.text - 1;
        EXPECT_EQ(Common_cJSON_Parse(c.text, nullptr, &error), nullptr) << c.text;
        EXPECT_EQ(error - c.text, c.errorAt) << c.text;
    }
    // A null text still writes the error pointer, setting it to null.
    const char *error = "unchanged";
    EXPECT_EQ(Common_cJSON_Parse(nullptr, nullptr, &error), nullptr);
    EXPECT_EQ(error, nullptr);
}

// The fourth argument selects the strict form, which allows only whitespace after the value.
TEST(JsonParse, StrictFormRefusesTrailingText) {
    const char *text = "12abc";
    const char *end = nullptr;
    const char *error = nullptr;
    Tree lenient(Common_cJSON_ParseWithOpts(text, &end, &error, 0));
    ASSERT_TRUE(lenient);
    EXPECT_EQ(lenient->intValue, 12);
    EXPECT_EQ(end, text + 2);
    EXPECT_EQ(error, nullptr);

    end = nullptr;
    // end was reset first, so this checks that a strict failure leaves end unwritten while error
    // points at the trailing "abc".
    EXPECT_EQ(Common_cJSON_ParseWithOpts(text, &end, &error, 1), nullptr);
    EXPECT_EQ(error, text + 2);
    EXPECT_EQ(end, nullptr);

    const char *spaced = "[1] \n";
    Tree strict(Common_cJSON_ParseWithOpts(spaced, &end, &error, 1));
    ASSERT_TRUE(strict);
    // The strict form reports end after the trailing whitespace; the lenient Parse below stops
    // right after the value.
    EXPECT_EQ(end, spaced + 5);  // after the trailing whitespace
    Tree loose(Common_cJSON_Parse(spaced, &end, nullptr));
    EXPECT_EQ(end, spaced + 3);
}

// Depths of exactly the limit, one more, and far beyond are tried for arrays and for objects. At
// the limit both printers must succeed.
TEST(JsonParse, NestingDeeperThanTheLimitFailsCleanly) {
    for (const char *open : {"[", "{\"k\":"}) {
        for (int depth : {COMMON_JSON_MAX_DEPTH, COMMON_JSON_MAX_DEPTH + 1, 100000}) {
            std::string text;
            for (int i = 0; i < depth; ++i) text += open;
            text += "1";
            for (int i = 0; i < depth; ++i) text += open[0] == '[' ? "]" : "}";
            const char *error = nullptr;
            Tree tree(Common_cJSON_Parse(text.c_str(), nullptr, &error));
            if (depth <= COMMON_JSON_MAX_DEPTH) {
                ASSERT_TRUE(tree) << depth;
                EXPECT_NE(Compact(tree.get()), "<null>");
                EXPECT_NE(json_test::Formatted(tree.get()), "<null>");
            } else {
                EXPECT_FALSE(tree) << depth;
                // A failure points at the first opener past the limit. For example, with the
                // five-character object opener the offset is five times COMMON_JSON_MAX_DEPTH.
                size_t limitOpen =
                    static_cast<size_t>(COMMON_JSON_MAX_DEPTH) * std::string(open).size();
                EXPECT_EQ(static_cast<size_t>(error - text.c_str()), limitOpen) << depth;
            }
        }
    }
}

// The agent parses and prints requests on threads of its own, whose stack
// is COMMON_THREAD_STACK_SIZE: the deepest text it accepts must fit there.
struct DeepRun {
    // The text to parse, and the two results filled in by the thread.
    std::string text;
    bool parsed = false;
    bool printed = false;
};

// Runs on the created thread, so the parse and both printings use that thread's stack.
void ParseAndPrintDeep(CommonThreadRec *, void *data) {
    auto *run = static_cast<DeepRun *>(data);
    Tree tree(Common_cJSON_Parse(run->text.c_str(), nullptr, nullptr));
    run->parsed = tree != nullptr;
    run->printed = run->parsed && Compact(tree.get()) != "<null>" && json_test::Formatted(tree.get()) != "<null>";
}

TEST(JsonParse, DeepestNestingFitsOnAnAgentThread) {
    // Arrays, objects, and the two taking turns.
    const char *const kObject = "{\"k\":";
    // Three shapes are tried: all arrays, all objects, and objects at even depths alternating with
    // arrays at odd depths.
    for (auto [even, odd] : {std::pair{"[", "["}, std::pair{kObject, kObject}, std::pair{kObject, "["}}) {
        DeepRun run;
        std::string close;
        // Each opener pushes its matching closer; reversing the closers afterwards makes them
        // mirror the openers.
        for (int i = 0; i < COMMON_JSON_MAX_DEPTH; ++i) {
            const char *open = i % 2 ? odd : even;
            run.text += open;
            close.push_back(open[0] == '[' ? ']' : '}');
        }
        std::reverse(close.begin(), close.end());
        // The innermost value is a string, at exactly COMMON_JSON_MAX_DEPTH levels.
        run.text += "\"x\"";
        run.text += close;
        CommonThreadRec *thread = nullptr;
        ASSERT_EQ(Common_Thread_Create(&thread, "deep", 0, 0, ParseAndPrintDeep, &run), 0);
        // The results in run are read only after Common_Thread_Destroy returns 0.
        ASSERT_EQ(Common_Thread_Destroy(&thread), 0);
        EXPECT_TRUE(run.parsed) << even << odd;
        EXPECT_TRUE(run.printed) << even << odd;
    }
}

}  // namespace

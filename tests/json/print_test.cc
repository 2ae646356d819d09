/*
 * Checks the JSON printer's output byte for byte: the tab-indented and the compact layout of
 * parsed trees, how doubles and integers become text, which characters in strings and keys are
 * escaped, the length reported beside the text, and the trees that give no text at all. Trees come
 * from Parse or from the Common_cJSON creators and are held in Tree. Compact and Formatted render
 * a node, and the tests expect "<null>" from them when printing fails.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <string>

#include "json_helpers.h"

using json_test::Compact;
using json_test::Formatted;
using json_test::Parse;
using json_test::Tree;

namespace {

// In the formatted layout, objects break onto new lines with tab indents and a tab after each
// colon, while arrays stay on one line with ", " between items. An empty object still gets a line
// break, and a nested object's closing brace sits one level less indented than its members.
TEST(JsonPrint, FormattedTextIsByteExact) {
    struct Case {
        const char *text;
        const char *formatted;
    } cases[] = {
        {R"({"a":1,"b":[1,2]})", "{\n\t\"a\":\t1,\n\t\"b\":\t[1, 2]\n}"},
        {"{}", "{\n}"},
        {"[]", "[]"},
        {R"({"e":{}})", "{\n\t\"e\":\t{\n}\n}"},
        {R"({"o":{"e":{}}})", "{\n\t\"o\":\t{\n\t\t\"e\":\t{\n\t}\n\t}\n}"},
        {R"({"h":{"Code":0,"Uri":"/Update"}})",
         "{\n\t\"h\":\t{\n\t\t\"Code\":\t0,\n\t\t\"Uri\":\t\"/Update\"\n\t}\n}"},
        {R"([{"a":[]},{}])", "[{\n\t\t\"a\":\t[]\n\t}, {\n}]"},
        {R"([[1,[2]],"x",null,true,false])", R"([[1, [2]], "x", null, true, false])"},
    };
    for (const Case &c : cases) {
        Tree tree = Parse(c.text);
        ASSERT_TRUE(tree) << c.text;
        EXPECT_EQ(Formatted(tree.get()), c.formatted) << c.text;
        // Each input is already compact, so the compact print must give it back unchanged.
        EXPECT_EQ(Compact(tree.get()), c.text);
    }
}

// The expected texts show the rule. A double with no fraction prints as a whole number, even all
// 60 digits of 1e59. Others print with six decimals. Very small or large values switch to exponent
// form, so 1e9 + 0.5 gives 1.000000e+09 while 999999999.5 keeps its fraction. Infinities and NaN
// become null.
TEST(JsonPrint, DoublesFollowTheFormatRule) {
    struct Case {
        double value;
        const char *text;
    } cases[] = {
        {3.0, "3"},
        {-0.0, "-0"},
        {0.5, "0.500000"},
        {2.5, "2.500000"},
        {-1234.56789, "-1234.567890"},
        {1e-7, "1.000000e-07"},
        {1e9 + 0.5, "1.000000e+09"},
        {999999999.5, "999999999.500000"},
        {1e59, "99999999999999997168788049560464200849936328366177157906432"},
        {-1e59, "-99999999999999997168788049560464200849936328366177157906432"},
        {1e60, "1.000000e+60"},
        {HUGE_VAL, "null"},
        {-HUGE_VAL, "null"},
        {std::nan(""), "null"},
    };
    for (const Case &c : cases) {
        Tree node(Common_cJSON_CreateDouble_ex(c.value, __func__, __LINE__));
        EXPECT_EQ(Compact(node.get()), c.text) << c.value;
        EXPECT_EQ(Formatted(node.get()), c.text) << c.value;
    }
    // Parsed numbers follow the same rule: 1e3 prints as 1000. A "-0" read from text comes back as
    // 0, unlike the -0 that a created -0.0 gives.
    Tree parsed = Parse("[2.5,3.0,1e3,-0]");
    EXPECT_EQ(Compact(parsed.get()), "[2.500000,3,1000,0]");
}

TEST(JsonPrint, IntegersPrintInFull) {
    for (int value : {0, 7, -7, 2147483647, INT_MIN}) {
        Tree node(Common_cJSON_CreateNumber_ex(value, __func__, __LINE__));
        EXPECT_EQ(Compact(node.get()), std::to_string(value));
    }
}

TEST(JsonPrint, StringsAreEscapedOnlyWhereNeeded) {
    Tree node(
        Common_cJSON_CreateString_ex("\t\"\x01\\/\b\f\n\r\x1f\x7f\xC3\xA9", __func__, __LINE__));
    EXPECT_EQ(Compact(node.get()), "\"\\t\\\"\\u0001\\\\/\\b\\f\\n\\r\\u001f\x7f\xC3\xA9\"");

    // Keys go through the same escaping.
    Tree object(Common_cJSON_CreateObject());
    Common_cJSON_AddItemToObject(object.get(), "a\"b",
                                 Common_cJSON_CreateNull_ex(__func__, __LINE__));
    EXPECT_EQ(Compact(object.get()), R"({"a\"b":null})");
}

TEST(JsonPrint, ReportsTheLength) {
    Tree tree = Parse(R"({"a":[1,2]})");
    int length = -1;
    char *text = Common_cJSON_Print(tree.get(), &length);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(length, static_cast<int>(std::strlen(text)));
    Common_Free(text, __func__, __LINE__);
    text = Common_cJSON_PrintUnformatted(tree.get(), &length);
    // {"a":[1,2]} is 11 bytes, the same count strlen gives.
    EXPECT_EQ(length, 11);
    Common_Free(text, __func__, __LINE__);
}

TEST(JsonPrint, UnprintableTreesGiveNull) {
    int length = -1;
    EXPECT_EQ(Common_cJSON_Print(nullptr, &length), nullptr);
    // A null tree gives no text and leaves the length as it was.
    EXPECT_EQ(length, -1);

    // A node of an unknown type fails the whole text.
    Tree tree = Parse(R"({"a":[1,2]})");
    Common_cJSON_GetArrayItem(tree->firstChild, 1)->type = 8;
    EXPECT_EQ(Compact(tree.get()), "<null>");
    EXPECT_EQ(Formatted(tree.get()), "<null>");

    // So does a tree built deeper than the parser would accept.
    Tree deep(Common_cJSON_CreateArray_ex(__func__, __LINE__));
    CommonJson *inner = deep.get();
    // COMMON_JSON_MAX_DEPTH nested arrays in all still print; the object added below makes one
    // level more, and the whole print fails.
    for (int i = 1; i < COMMON_JSON_MAX_DEPTH; ++i) {
        CommonJson *next = Common_cJSON_CreateArray_ex(__func__, __LINE__);
        Common_cJSON_AddItemToArray(inner, next);
        inner = next;
    }
    EXPECT_NE(Compact(deep.get()), "<null>");
    Common_cJSON_AddItemToArray(inner, Common_cJSON_CreateObject());
    EXPECT_EQ(Compact(deep.get()), "<null>");
}

TEST(JsonPrint, AStringWithoutValueOrAMemberWithoutKeyPrintsNoText) {
    Tree tree(Common_cJSON_CreateObject());
    Common_cJSON_AddItemToObject(tree.get(), nullptr,
                                 Common_cJSON_CreateString_ex(nullptr, __func__, __LINE__));
    // A missing key and a missing string value each print as nothing, leaving only the colon
    // between the braces.
    EXPECT_EQ(Compact(tree.get()), "{:}");
}

}  // namespace

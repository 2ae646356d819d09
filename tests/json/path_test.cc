/*
 * Exercises the path layer over the JSON nodes: splitting one path step, building documents by
 * setting values container-first, reading values case-insensitively, walking members, finding,
 * attaching and detaching items, creating nodes, printing with a prefix and suffix, and the
 * Common_Json_ wrappers. A path is a series of steps separated by runs of '/', '\\' or '.', and
 * each step is a name with an optional bracketed index. The caller's index argument picks an array
 * element where the path ends at an array, or an element whose member the last step names. The
 * tests compare compact printing before and after each operation, so a failure must leave the
 * document unchanged.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>

#include "json/json_checks.h"
#include "json_helpers.h"

using json_test::Compact;
using json_test::Parse;
using json_test::Tree;

namespace {

// restAt is the offset of the next step after the separators, or -1 when none follows. For
// example, "/Header/Code" skips the leading '/', names Header, and rests at offset 8 on "Code". In
// "\\a\\/.b" the run of three separators is skipped to offset 5.
TEST(JsonPath, OneStepParse) {
    struct Case {
        const char *path;
        int result;
        const char *name;  // null: no name
        int index;
        int restAt;  // -1: no rest
    } cases[] = {
        {"/Header/Code", 0, "Header", -1, 8},
        {"Code", 0, "Code", -1, -1},
        {"ResList[12]/Uri", 0, "ResList", 12, 12},
        {"Data.Ipv4", 0, "Data", -1, 5},
        {"\\a\\/.b", 0, "a", -1, 5},
        {"x_y-Z9/", 0, "x_y-Z9", -1, -1},
        {"a[1]/", 0, "a", 1, -1},
        {"a[1][2]/b", 0, "a", 1, 8},  // a further bracket group's digits are ignored
        {"a[007]", 0, "a", 7, -1},
        {"a[99999999999]", 0, "a", 2147483647, -1},
        {"///", 0, nullptr, -1, -1},
        {"", 0, nullptr, -1, -1},
        {"a b", -1, nullptr, -1, -1},
        {"a[x]", -1, nullptr, -1, -1},
        {"a[]", -1, nullptr, -1, -1},
        {"[1]", -1, nullptr, -1, -1},
        {"a[1", -1, nullptr, -1, -1},
        {"a[1]b", -1, nullptr, -1, -1},
        {"a/[1]", -1, nullptr, -1, -1},
        {"a:b", -1, nullptr, -1, -1},
        {"a[[1]]", -1, nullptr, -1, -1},
        {"a[1/2]", -1, nullptr, -1, -1},
        {"a]", -1, nullptr, -1, -1},
    };
    for (const Case &c : cases) {
        // The outputs start at sentinels (5 and "unset"), so a result left unwritten shows up as a
        // mismatch.
        int index = 5;
        char *name = nullptr;
        const char *rest = "unset";
        ASSERT_EQ(Common_UriOneParse(c.path, &index, &name, &rest), c.result) << c.path;
        // On failure, name must stay null, which means nothing was allocated.
        if (c.result != 0) {
            EXPECT_EQ(name, nullptr) << c.path;
            continue;
        }
        if (c.name)
            EXPECT_STREQ(name, c.name) << c.path;
        else
            EXPECT_EQ(name, nullptr) << c.path;
        EXPECT_EQ(index, c.index) << c.path;
        // A null rest is turned into -1 to match the table's encoding.
        EXPECT_EQ(rest ? rest - c.path : -1, c.restAt) << c.path;
        // On success name is allocated and freed here; for nameless steps it is null.
        Common_Free(name, __func__, __LINE__);
    }
    // A null path succeeds with no step: index becomes -1 and rest becomes null, and a null name
    // pointer is accepted.
    int index = 3;
    const char *rest = "unset";
    EXPECT_EQ(Common_UriOneParse(nullptr, &index, nullptr, &rest), 0);
    EXPECT_EQ(index, -1);
    EXPECT_EQ(rest, nullptr);
}

// Setting a value never creates intermediate containers. The first call fails because Data is
// missing and leaves the root printing as {}; after Data is created as an object, the same call
// succeeds and returns the new member.
TEST(JsonPath, DocumentsAreBuiltContainerFirst) {
    Tree root(Common_Json_New(nullptr, COMMON_JSON_OBJECT, nullptr, 0, 0));
    EXPECT_EQ(
        Common_Json_SetAttrValue(root.get(), -1, "Data/Ipv4", COMMON_JSON_STRING, "10.0.0.2", 0, 0),
        nullptr);
    EXPECT_EQ(Compact(root.get()), "{}");
    ASSERT_NE(Common_Json_SetAttrValue(root.get(), -1, "/Data", COMMON_JSON_OBJECT, nullptr, 0, 0),
              nullptr);
    CommonJson *ip =
        Common_Json_SetAttrValue(root.get(), -1, "Data/Ipv4", COMMON_JSON_STRING, "10.0.0.2", 0, 0);
    ASSERT_NE(ip, nullptr);
    EXPECT_STREQ(ip->name, "Ipv4");
    EXPECT_EQ(Compact(root.get()), R"({"Data":{"Ipv4":"10.0.0.2"}})");

    // Any separator, any mix.
    Common_Json_SetAttrValue(root.get(), -1, "\\Data.Mask/", COMMON_JSON_STRING, "255.0.0.0", 0, 0);
    Common_Json_SetAttrValue(root.get(), -1, "Header", COMMON_JSON_OBJECT, nullptr, 0, 0);
    Common_Json_SetAttrValue(root.get(), -1, "/Header/Code", COMMON_JSON_NUMBER, nullptr, 0, 0);
    Common_Json_SetAttrValue(root.get(), -1, "Header/Ok", COMMON_JSON_TRUE, nullptr, 0, 0);
    Common_Json_SetAttrValue(root.get(), -1, "Header/Rate", COMMON_JSON_DOUBLE, nullptr, 0, 1.5);
    // "/header/code" matches the existing Code member regardless of case and replaces it in place.
    // The member takes the path's spelling "code" and the value 400, and stays first in Header.
    Common_Json_SetAttrValue(root.get(), -1, "/header/code", COMMON_JSON_NUMBER, nullptr, 400, 0);
    EXPECT_EQ(
        Compact(root.get()),
        R"({"Data":{"Ipv4":"10.0.0.2","Mask":"255.0.0.0"},"Header":{"code":400,"Ok":true,"Rate":1.500000}})");
    EXPECT_TRUE(json_checks::TreeConsistent(root.get()));
}

// Names match regardless of case. For a Number, text comes back null and doubleValue 0; for a
// String, text points at the node's own value. Null output pointers are skipped.
TEST(JsonPath, ReadingIgnoresCaseAndReportsTheFields) {
    Tree root = Parse(R"({"Header":{"Code":-5,"Uri":"/Update","Rate":2.5}})");
    int type = -1, intValue = -1;
    const char *text = "unset";
    double doubleValue = -1;
    CommonJson *code = Common_Json_GetAttrValue(root.get(), -1, "/header/code", &type, &text,
                                                &intValue, &doubleValue);
    ASSERT_NE(code, nullptr);
    EXPECT_STREQ(code->name, "Code");
    EXPECT_EQ(type, COMMON_JSON_NUMBER);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(intValue, -5);
    EXPECT_EQ(doubleValue, 0);

    CommonJson *uri =
        Common_Json_GetAttrValue(root.get(), -1, "Header.URI", &type, &text, &intValue, nullptr);
    EXPECT_EQ(text, uri->value);
    EXPECT_EQ(type, COMMON_JSON_STRING);
    EXPECT_EQ(Common_Json_GetAttrValue(root.get(), -1, "Header/Rate", nullptr, nullptr, &intValue,
                                       &doubleValue)
                  ->type,
              COMMON_JSON_DOUBLE);
    // A Double leaves intValue at 0.
    EXPECT_EQ(intValue, 0);
    EXPECT_EQ(doubleValue, 2.5);

    // A missing member gives null and leaves type at the caller's 99; a path with a space also
    // gives null.
    type = 99;
    EXPECT_EQ(Common_Json_GetAttrValue(root.get(), -1, "Header/Missing", &type, nullptr, nullptr,
                                       nullptr),
              nullptr);
    EXPECT_EQ(type, 99);
    EXPECT_EQ(Common_Json_GetAttrValue(root.get(), -1, "Header/Co de", nullptr, nullptr, nullptr,
                                       nullptr),
              nullptr);
}

// GetAttr with index 0 reports each member's name and type; the loop sees the members in document
// order.
TEST(JsonPath, MembersCanBeWalked) {
    Tree root = Parse(R"({"a":1,"b":"x"})");
    std::string seen;
    for (CommonJson *m = Common_Json_GetFirstChild(root.get()); m; m = Common_Json_GetNext(m)) {
        const char *name = nullptr;
        int type = -1;
        ASSERT_EQ(Common_Json_GetAttr(m, 0, &name, &type, nullptr, nullptr, nullptr), 0);
        seen += std::string(name) + std::to_string(type);
        EXPECT_EQ(Common_Json_GetParent(m), root.get());
    }
    EXPECT_EQ(seen, "a3b5");
    // Null nodes give -1 or null from each accessor.
    EXPECT_EQ(Common_Json_GetAttr(nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(Common_Json_GetFirstChild(nullptr), nullptr);
    EXPECT_EQ(Common_Json_GetNext(nullptr), nullptr);
    EXPECT_EQ(Common_Json_GetParent(nullptr), nullptr);
}

// Each case pairs a start node, the caller's index and a path with the expected compact text, or
// null when nothing must be found.
TEST(JsonPath, FindingFollowsStepsAndTheCallersIndex) {
    Tree root = Parse(R"({"a":[{"c":1},{"c":2}],"b":{"d":[5,6]}})");
    CommonJson *array = Common_Json_GetItem(root.get(), -1, "a");
    struct Case {
        CommonJson *node;
        int index;
        const char *path;
        const char *found;  // compact text, or null
    } cases[] = {
        {root.get(), -1, "b/d", "[5,6]"},
        {root.get(), 1, "b/d", "6"},  // element of the array the path ends at
        {root.get(), 2, "b/d", nullptr},
        {root.get(), 1, "a/c", "2"},          // member of the element at the caller's index
        {root.get(), -1, "a/c", nullptr},     // ... which is required
        {root.get(), 0, "a/c/x", nullptr},    // ... and ends the path
        {root.get(), -1, "a/any[1]/c", "2"},  // a bracket step indexes the current array
        {root.get(), -1, "a[0]", nullptr},    // ... not a member of that name
        {array, -1, "a[1]", R"({"c":2})"},
        {array, -1, "a[2]", nullptr},
        {array, 1, nullptr, R"({"c":2})"},
        {root.get(), 0, nullptr, nullptr},
        {root.get(), -1, nullptr, nullptr},
        {root.get(), -1, "", nullptr},  // a nameless step finds no keyed member
        {root.get(), -1, "B", R"({"d":[5,6]})"},
        {root.get(), -1, "b/", R"({"d":[5,6]})"},
        {root.get(), -1, "b//d/x", nullptr},
        {root.get(), -1, "b d", nullptr},
        {nullptr, -1, "b", nullptr},
    };
    // where labels failures with the path, printing null as "(null)", and the index.
    for (const Case &c : cases) {
        CommonJson *found = Common_Json_GetItem(c.node, c.index, c.path);
        std::string where =
            std::string(c.path ? c.path : "(null)") + " @" + std::to_string(c.index);
        if (!c.found)
            EXPECT_EQ(found, nullptr) << where;
        else
            EXPECT_EQ(found ? Compact(found) : "<none>", c.found) << where;
    }
    // A nameless step finds the first member without a key.
    CommonJson *unnamed = Common_Json_New(nullptr, COMMON_JSON_NUMBER, nullptr, 9, 0);
    ASSERT_EQ(Common_Json_AddItem(root.get(), -1, nullptr, unnamed), 0);
    EXPECT_EQ(Common_Json_GetItem(root.get(), -1, "//"), unnamed);
}

// With index i, the step ResList selects element i and the last step names a member of it. Each
// pass of the loop adds element i as a new object, and the three members stay in the order they
// were set.
TEST(JsonPath, CallersIndexBuildsArraysOfObjects) {
    Tree root = Parse(R"({"ResList":[]})");
    for (int i = 0; i < 2; ++i) {
        std::string uri = "/u" + std::to_string(i);
        ASSERT_NE(Common_Json_SetAttrValue(root.get(), i, "ResList/Uri", COMMON_JSON_STRING,
                                           uri.c_str(), 0, 0),
                  nullptr);
        ASSERT_NE(
            Common_Json_SetAttrValue(root.get(), i, "ResList/Label", COMMON_JSON_STRING, "l", 0, 0),
            nullptr);
        ASSERT_NE(Common_Json_SetAttrValue(root.get(), i, "ResList/Describe", COMMON_JSON_STRING,
                                           "d", 0, 0),
                  nullptr);
    }
    EXPECT_EQ(
        Compact(root.get()),
        R"({"ResList":[{"Uri":"/u0","Label":"l","Describe":"d"},{"Uri":"/u1","Label":"l","Describe":"d"}]})");

    // Setting at index 2 of an empty array fills indexes 0 to 2, and each filled element gets the
    // member.
    Tree gap = Parse("[]");
    ASSERT_NE(Common_Json_SetAttrValue(gap.get(), 2, "Uri", COMMON_JSON_STRING, "/x", 0, 0),
              nullptr);
    EXPECT_EQ(Compact(gap.get()), R"([{"Uri":"/x"},{"Uri":"/x"},{"Uri":"/x"}])");
    EXPECT_TRUE(json_checks::TreeConsistent(gap.get()));

    // Without a step the item itself goes to the index.
    ASSERT_NE(Common_Json_SetAttrValue(gap.get(), 1, nullptr, COMMON_JSON_NUMBER, nullptr, 7, 0),
              nullptr);
    ASSERT_NE(Common_Json_SetAttrValue(gap.get(), 4, "", COMMON_JSON_NULL, nullptr, 0, 0), nullptr);
    EXPECT_EQ(Compact(gap.get()), R"([{"Uri":"/x"},7,{"Uri":"/x"},null,null])");
}

// Each case gets a fresh keyed item. After AddItem returns -1, the item must still have no parent
// and keep its key "own".
TEST(JsonPath, FailedAttachmentLeavesDocumentAndItemAlone) {
    Tree root = Parse(R"({"a":[1,{"x":1}],"o":{}})");
    const std::string before = Compact(root.get());
    struct Case {
        CommonJson *node;
        int index;
        const char *path;
    } cases[] = {
        {root.get(), -1, "missing/k"},  // containers are never created
        {root.get(), -1, "o/k[0]/v"},   // index step at an object
        {root.get(), -1, "a/k/v"},      // name step through an array
        {root.get(), 3, "o/k"},         // caller's index at an object
        {root.get(), -1, "a/k"},        // array without the caller's index
        {root.get(), 0, "a/k"},         // element that is not an object
        {root.get(), -1, "a/x[5]/k"},   // no such element
        {root.get(), -1, "o k"},        // invalid path
        {root.get(), 0, nullptr},       // index at an object
        {root.get(), -1, "a/x[0]"},     // no steps left, at a Number
        {nullptr, -1, "k"},
    };
    for (const Case &c : cases) {
        Tree item(Common_Json_New("own", COMMON_JSON_TRUE, nullptr, 0, 0));
        EXPECT_EQ(Common_Json_AddItem(c.node, c.index, c.path, item.get()), -1)
            << (c.path ? c.path : "(null)");
        EXPECT_EQ(item->parent, nullptr);
        EXPECT_STREQ(item->name, "own");
    }
    // No failed case changed the document.
    EXPECT_EQ(Compact(root.get()), before);
    EXPECT_EQ(Common_Json_AddItem(root.get(), -1, "k", nullptr), -1);
    EXPECT_EQ(
        Common_Json_SetAttrValue(root.get(), -1, "missing/k", COMMON_JSON_NULL, nullptr, 0, 0),
        nullptr);

    // An item already in a tree, or one holding the target, is refused.
    CommonJson *member = Common_Json_GetItem(root.get(), -1, "o");
    EXPECT_EQ(Common_Json_AddItem(root.get(), -1, "o2", member), -1);
    EXPECT_EQ(Common_Json_AddItem(member, -1, "loop", root.get()), -1);
    EXPECT_EQ(Compact(root.get()), before);
}

// With no steps, or only separators, the item is stored under its own key. "version" replaces
// "Version" regardless of case and takes the lowercase spelling.
TEST(JsonPath, AttachingWithoutStepsUsesTheItemsOwnKey) {
    Tree root = Parse(R"({"Version":1})");
    ASSERT_EQ(Common_Json_AddItem(root.get(), -1, nullptr,
                                  Common_Json_New("version", COMMON_JSON_NUMBER, nullptr, 2, 0)),
              0);
    ASSERT_EQ(Common_Json_AddItem(root.get(), -1, "///",
                                  Common_Json_New("Extra", COMMON_JSON_NULL, nullptr, 0, 0)),
              0);
    EXPECT_EQ(Compact(root.get()), R"({"version":2,"Extra":null})");
}

// DetachItem compares the whole path text with a key, regardless of case, and does not split it
// into steps, so "/Version" and "Sub/Version" find nothing while "version" finds Version.
TEST(JsonPath, DetachingByKeyOrIndex) {
    Tree root = Parse(R"({"Version":{"v":1},"List":[1,2,3],"Sub":{"Version":2}})");
    EXPECT_EQ(Common_Json_DetachItem(root.get(), -1, "/Version"),
              nullptr);  // key must equal the path text
    EXPECT_EQ(Common_Json_DetachItem(root.get(), -1, "Sub/Version"), nullptr);
    Tree version(Common_Json_DetachItem(root.get(), -1, "version"));
    ASSERT_TRUE(version);
    EXPECT_EQ(version->parent, nullptr);
    EXPECT_EQ(Compact(version.get()), R"({"v":1})");

    // An index with an array path removes that element. Index 5 is past the end, and an index at
    // the object Sub fails.
    Tree element(Common_Json_DetachItem(root.get(), 1, "List"));
    ASSERT_TRUE(element);
    EXPECT_EQ(element->intValue, 2);
    EXPECT_EQ(Common_Json_DetachItem(root.get(), 5, "List"), nullptr);
    EXPECT_EQ(Common_Json_DetachItem(root.get(), 0, "Sub"), nullptr);
    EXPECT_EQ(Common_Json_DetachItem(root.get(), -1, "Nothing"), nullptr);
    EXPECT_EQ(Common_Json_DetachItem(nullptr, -1, "List"), nullptr);
    // Only Version and the element 2 were removed; the tree's links must stay consistent.
    EXPECT_EQ(Compact(root.get()), R"({"List":[1,3],"Sub":{"Version":2}})");
    EXPECT_TRUE(json_checks::TreeConsistent(root.get()));
}

// Each type is built with the same key, text, integer 12 and double 0.5, so the printing shows
// which value each type keeps. A String needs text, and type values outside the known set give
// null.
TEST(JsonPath, NewMakesEachTypeOrNothing) {
    struct Case {
        int type;
        const char *text;
        const char *compact;  // null: no node
    } cases[] = {
        {COMMON_JSON_FALSE, nullptr, "false"},
        {COMMON_JSON_TRUE, nullptr, "true"},
        {COMMON_JSON_NULL, nullptr, "null"},
        {COMMON_JSON_NUMBER, nullptr, "12"},
        {COMMON_JSON_DOUBLE, nullptr, "0.500000"},
        {COMMON_JSON_STRING, "s", "\"s\""},
        {COMMON_JSON_STRING, nullptr, nullptr},
        {COMMON_JSON_ARRAY, nullptr, "[]"},
        {COMMON_JSON_OBJECT, nullptr, "{}"},
        {8, nullptr, nullptr},
        {-1, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        Tree node(Common_Json_New_ex("key", c.type, c.text, 12, 0.5, __func__, __LINE__));
        if (!c.compact) {
            EXPECT_FALSE(node) << c.type;
            continue;
        }
        ASSERT_TRUE(node) << c.type;
        EXPECT_STREQ(node->name, "key");
        EXPECT_EQ(Compact(node.get()), c.compact);
    }
}

// Records the three texts, after checking the format it is given.
std::string printed;
// Returns -1 for any format other than three %s; otherwise it appends the three texts and returns
// the total length of printed so far.
int Capture(const char *format, ...) {
    if (std::string(format) != "%s%s%s") return -1;
    va_list args;
    va_start(args, format);
    for (int i = 0; i < 3; ++i) printed += va_arg(args, const char *);
    va_end(args);
    return static_cast<int>(printed.size());
}

// The formatted printing sits between the prefix and the suffix, and all three go to the callback
// in one call.
TEST(JsonPath, StandardPrintWritesPrefixTextAndSuffix) {
    Tree root = Parse(R"({"a":1})");
    printed.clear();
    EXPECT_EQ(Common_Json_StandardPrint(root.get(), "Update <", "> \n", Capture), 0);
    EXPECT_EQ(printed, "Update <{\n\t\"a\":\t1\n}> \n");

    // With a null callback the formatted text goes to stdout, without a prefix or suffix.
    testing::internal::CaptureStdout();
    Common_Json_StandardPrint(root.get(), nullptr, nullptr, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "{\n\t\"a\":\t1\n}");

    printed.clear();
    // A null root gives -1, and the callback is never called.
    EXPECT_EQ(Common_Json_StandardPrint(nullptr, "p", "s", Capture), -1);
    EXPECT_EQ(printed, "");
}

// Common_Json_Parse leaves end on the unparsed tail. The formatted printing puts a space after
// array commas and indents nested members by depth.
TEST(JsonPath, WrappersReachTheNodeLibrary) {
    const char *end = nullptr;
    Tree root(Common_Json_Parse("[1,{\"a\":2}] tail", &end, nullptr));
    ASSERT_TRUE(root);
    EXPECT_STREQ(end, " tail");
    int length = 0;
    char *text = Common_Json_PrintUnformatted(root.get(), &length);
    EXPECT_STREQ(text, R"([1,{"a":2}])");
    Common_Free(text, __func__, __LINE__);
    text = Common_Json_Print(root.get(), &length);
    EXPECT_STREQ(text, "[1, {\n\t\t\"a\":\t2\n\t}]");
    Common_Free(text, __func__, __LINE__);
    Tree copy(Common_Json_Duplicate(root.get(), 1));
    EXPECT_EQ(Compact(copy.get()), R"([1,{"a":2}])");
    // Deleting element 1 also removes it from its array, which then prints "[1]"; Delete_ex
    // accepts null.
    Common_Json_Delete(Common_Json_GetItem(root.get(), 1, nullptr));
    Common_Json_Delete_ex(nullptr, __func__, __LINE__);
    EXPECT_EQ(Compact(root.get()), "[1]");
}

}  // namespace

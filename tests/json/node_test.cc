/*
 * Pins the behaviour of the CommonJson node API: how objects and arrays take members, how an
 * array's pointer table grows and is released, lookup, duplication, deletion, and the messages
 * deletion prints for broken links. Most tests build a tree with Parse or the create functions and
 * hold it in a Tree that deletes it at scope end. They then change the tree and compare its
 * compact print and json_checks::TreeConsistent. The last test turns on the memory tracker and
 * requires the same report before and after a round of parsing, editing and printing.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "json/json_checks.h"
#include "json_helpers.h"

using json_test::Compact;
using json_test::Parse;
using json_test::Tree;

namespace {

// Creates an unnamed node, tagged with this helper's function and line for the allocator's
// bookkeeping.
CommonJson *Number(int value) {
    return Common_cJSON_CreateNumber_ex(value, __func__, __LINE__);
}
CommonJson *String(const char *text) {
    return Common_cJSON_CreateString_ex(text, __func__, __LINE__);
}

// Keys compare without regard to case, so "Code" replaces "code" at the same position and takes
// the new key, and the count stays 3. Later, "A" and "Z" replace "a" and "z" the same way, and
// only "new" is appended.
TEST(JsonNode, AddingAMemberWithAnEqualKeyReplacesItInPlace) {
    Tree root = Parse(R"({"a":1,"code":2,"z":3})");
    Common_cJSON_AddItemToObject(root.get(), "Code", Number(400));
    EXPECT_EQ(Compact(root.get()), R"({"a":1,"Code":400,"z":3})");
    EXPECT_EQ(root->childCount, 3);
    EXPECT_TRUE(json_checks::TreeConsistent(root.get()));

    // At either end of the list as well.
    Common_cJSON_AddItemToObject(root.get(), "A", Number(5));
    Common_cJSON_AddItemToObject(root.get(), "Z", Number(6));
    Common_cJSON_AddItemToObject(root.get(), "new", Number(7));
    EXPECT_EQ(Compact(root.get()), R"({"A":5,"Code":400,"Z":6,"new":7})");
    EXPECT_TRUE(json_checks::TreeConsistent(root.get()));
}

TEST(JsonNode, AddingToAnArrayAppendsAndIgnoresTheKey) {
    Tree array(Common_cJSON_CreateArray_ex(__func__, __LINE__));
    // On an array the key is dropped and the item appended, giving [1,2].
    Common_cJSON_AddItemToObject(array.get(), "ignored", Number(1));
    Common_cJSON_AddItemToArray(array.get(), Number(2));
    EXPECT_EQ(Compact(array.get()), "[1,2]");
}

// The table starts null, is allocated with 16 slots and doubles when full. So 1000 elements pass
// through 16, 32, 64, 128, 256, 512 and 1024: six copies after the first allocation.
TEST(JsonNode, ArrayTableDoublesAndIsReleasedWhenEmptied) {
    Tree array(Common_cJSON_CreateArray_ex(__func__, __LINE__));
    EXPECT_EQ(array->pArrays, nullptr);
    // Every size the table takes on the way to 1000 elements: a fixed step
    // would copy it sixty times.
    std::vector<int> sizes;
    for (int i = 0; i < 1000; ++i) {
        Common_cJSON_AddItemToArray(array.get(), Number(i));
        if (sizes.empty() || sizes.back() != array->arraySize) sizes.push_back(array->arraySize);
    }
    EXPECT_EQ(sizes, (std::vector<int>{16, 32, 64, 128, 256, 512, 1024}));
    EXPECT_EQ(array->arrayCount, 1000);
    EXPECT_EQ(Common_cJSON_GetArrayItem(array.get(), 999)->intValue, 999);
    EXPECT_TRUE(json_checks::TreeConsistent(array.get()));

    // Detaching from the middle moves the later elements down.
    Tree middle(Common_cJSON_DetachItemFromArray(array.get(), 5));
    ASSERT_TRUE(middle);
    EXPECT_EQ(middle->intValue, 5);
    EXPECT_EQ(middle->parent, nullptr);
    EXPECT_EQ(Common_cJSON_GetArrayItem(array.get(), 5)->intValue, 6);
    EXPECT_TRUE(json_checks::TreeConsistent(array.get()));

    while (array->arrayCount) Common_cJSON_Delete(Common_cJSON_DetachItemFromArray(array.get(), 0));
    EXPECT_EQ(array->pArrays, nullptr);
    EXPECT_EQ(array->arraySize, 0);
    EXPECT_EQ(Common_cJSON_DetachItemFromArray(array.get(), 0), nullptr);
}

// ArrayCheckAndRealloc_ex gives an empty array its first 16-slot table. A detach past the count
// returns null, yet still frees the unused table.
TEST(JsonNode, EmptyTableIsReleasedEvenWhenNothingIsDetached) {
    Tree array(Common_cJSON_CreateArray_ex(__func__, __LINE__));
    Common_cJSON_ArrayCheckAndRealloc_ex(array.get(), __func__, __LINE__);
    ASSERT_EQ(array->arraySize, 16);
    EXPECT_EQ(Common_cJSON_DetachItemFromArray(array.get(), 3), nullptr);
    EXPECT_EQ(array->pArrays, nullptr);
    EXPECT_EQ(array->arraySize, 0);
}

// Inserting at index 2 into an empty array fills indexes 0 and 1 with copies and puts the item
// itself at 2. Inserting at an index that already holds an element replaces that element.
TEST(JsonNode, InsertionByIndexReplacesOrFillsTheGapWithCopies) {
    Tree array(Common_cJSON_CreateArray_ex(__func__, __LINE__));
    CommonJson *item = String("x");
    Common_cJSON_AddItemToArrayByIndex(array.get(), 2, item);
    EXPECT_EQ(Compact(array.get()), R"(["x","x","x"])");
    EXPECT_EQ(Common_cJSON_GetArrayItem(array.get(), 2), item);
    EXPECT_TRUE(json_checks::TreeConsistent(array.get()));

    Common_cJSON_AddItemToArrayByIndex(array.get(), 1, String("y"));
    EXPECT_EQ(Compact(array.get()), R"(["x","y","x"])");

    Common_cJSON_ReplaceItemInArray(array.get(), 0, Number(0));
    EXPECT_EQ(Compact(array.get()), R"([0,"y","x"])");

    // Out of range: the item stays with the caller.
    Tree stray(Number(9));
    Common_cJSON_ReplaceItemInArray(array.get(), 3, stray.get());
    Common_cJSON_AddItemToArrayByIndex(array.get(), -1, stray.get());
    EXPECT_EQ(stray->parent, nullptr);
    EXPECT_EQ(Compact(array.get()), R"([0,"y","x"])");
}

// Each add is refused because the item already has a parent or would become its own ancestor, so
// both trees print unchanged.
TEST(JsonNode, LinkedItemsAndCyclesAreRefused) {
    Tree root = Parse(R"({"a":{"b":[1]}})");
    CommonJson *a = Common_cJSON_GetObjectItem(root.get(), "a");
    CommonJson *b = Common_cJSON_GetObjectItem(a, "b");
    Common_cJSON_AddItemToObject(root.get(), "c", b);                 // linked elsewhere
    Common_cJSON_AddItemToArray(b, Common_cJSON_GetArrayItem(b, 0));  // already in it
    Common_cJSON_AddItemToObject(a, "self", a);                       // itself
    Tree other = Parse("{}");
    Common_cJSON_AddItemToObject(b, "root", root.get());  // its own ancestor
    Common_cJSON_AddItemToObject(other.get(), "a", a);
    EXPECT_EQ(Compact(root.get()), R"({"a":{"b":[1]}})");
    EXPECT_EQ(Compact(other.get()), "{}");
}

// Lookup ignores case and returns the first match, so "ALPHA" finds 1. A prefix does not match,
// and a null key finds only a member added without a name.
TEST(JsonNode, LookupIgnoresCaseAndANullKeyFindsTheFirstUnnamedMember) {
    Tree root = Parse(R"({"Alpha":1,"alpha":2})");
    EXPECT_EQ(Common_cJSON_GetObjectItem(root.get(), "ALPHA")->intValue, 1);
    EXPECT_EQ(Common_cJSON_GetObjectItem(root.get(), "alph"), nullptr);
    EXPECT_EQ(Common_cJSON_GetObjectItem(root.get(), nullptr), nullptr);
    EXPECT_EQ(Common_cJSON_GetObjectItem(nullptr, "Alpha"), nullptr);

    CommonJson *unnamed = Number(3);
    Common_cJSON_AddItemToObject(root.get(), nullptr, unnamed);
    EXPECT_EQ(Common_cJSON_GetObjectItem(root.get(), nullptr), unnamed);
    EXPECT_EQ(root->childCount, 3);

    // Detach by key uses the same case-insensitive rule and takes the first "Alpha".
    Tree detached(Common_cJSON_DetachItemFromObject(root.get(), "ALPHA"));
    EXPECT_EQ(detached->intValue, 1);
    EXPECT_EQ(detached->parent, nullptr);
    EXPECT_EQ(root->childCount, 2);
    EXPECT_TRUE(json_checks::TreeConsistent(root.get()));

    Tree array = Parse("[7]");
    EXPECT_EQ(Common_cJSON_GetArrayItem(array.get(), 0)->intValue, 7);
    EXPECT_EQ(Common_cJSON_GetArrayItem(array.get(), 1), nullptr);
    EXPECT_EQ(Common_cJSON_GetArrayItem(array.get(), -1), nullptr);
    // Index lookup on an object returns null.
    EXPECT_EQ(Common_cJSON_GetArrayItem(root.get(), 0), nullptr);
}

// A deep duplicate copies values, keys and ExtData bytes, so it prints the same and stays whole
// after the source is freed.
TEST(JsonNode, DuplicateCopiesTheWholeTreeIndependently) {
    Tree source = Parse(R"({"a":[1,[2,{"b":"c"}]],"d":{"e":2.5},"f":null})");
    source->ExtData = Common_Malloc(3, nullptr, __func__, __LINE__);
    std::memcpy(source->ExtData, "xyz", 3);
    source->extDataLen = 3;
    std::string text = Compact(source.get());

    Tree copy(Common_cJSON_Duplicate(source.get(), 1));
    source.reset();
    ASSERT_TRUE(copy);
    EXPECT_EQ(Compact(copy.get()), text);
    EXPECT_TRUE(json_checks::TreeConsistent(copy.get()));
    ASSERT_EQ(copy->extDataLen, 3);
    EXPECT_EQ(std::memcmp(copy->ExtData, "xyz", 3), 0);

    // Without children: the node alone, its key and value copied.
    CommonJson *a = Common_cJSON_GetObjectItem(copy.get(), "a");
    // With a second argument of 0 only the node itself is copied, with no array table and no
    // parent.
    Tree shallow(Common_cJSON_Duplicate(a, 0));
    EXPECT_STREQ(shallow->name, "a");
    EXPECT_EQ(shallow->pArrays, nullptr);
    EXPECT_EQ(shallow->parent, nullptr);
    EXPECT_EQ(Common_cJSON_Duplicate(nullptr, 1), nullptr);
}

// The duplicate owns its own copy of the borrowed text, and its type drops the reference flag. So
// deleting the copy never touches the static buffer.
TEST(JsonNode, DuplicateClearsTheBorrowedValueFlag) {
    static char borrowed[] = "shared";
    Tree node(Common_cJSON_CreateString_ex(nullptr, __func__, __LINE__));
    node->value = borrowed;
    node->type |= COMMON_JSON_VALUE_REFERENCE;
    Tree copy(Common_cJSON_Duplicate(node.get(), 1));
    EXPECT_EQ(copy->type, COMMON_JSON_STRING);
    EXPECT_STREQ(copy->value, "shared");
    EXPECT_NE(copy->value, borrowed);
    EXPECT_EQ(Compact(node.get()), "\"shared\"");  // the printer reads the low 8 bits
}  // deleting node leaves borrowed alone (ASan would object otherwise)

// Deleting a member where it stands unlinks it first, whether it is first, in the middle with
// children, or last. The count drops to 2 and the links stay consistent.
TEST(JsonNode, DeletingAMemberUnlinksItFromAnyPosition) {
    for (const char *key : {"a", "b", "c"}) {
        Tree root = Parse(R"({"a":1,"b":{"x":[1]},"c":3})");
        Common_cJSON_Delete(Common_cJSON_GetObjectItem(root.get(), key));
        EXPECT_EQ(root->childCount, 2) << key;
        EXPECT_EQ(Common_cJSON_GetObjectItem(root.get(), key), nullptr) << key;
        EXPECT_TRUE(json_checks::TreeConsistent(root.get())) << key;
    }
}

// An element still in its array is taken out of the table before it is freed, and later elements
// shift down.
TEST(JsonNode, DeletingAnElementStillInItsArrayTakesItOutFirst) {
    Tree array = Parse("[1,2,3]");
    Common_cJSON_Delete(Common_cJSON_GetArrayItem(array.get(), 1));
    EXPECT_EQ(Compact(array.get()), "[1,3]");
    EXPECT_TRUE(json_checks::TreeConsistent(array.get()));
}

// childCount is made wrong before each deletion to trigger one of the two messages. Deletion still
// unlinks the node, and the count is then set to the real value minus one so the tree checks as
// consistent.
TEST(JsonNode, DeletionReportsBrokenLinksAndGoesOn) {
    struct Case {
        const char *text;
        const char *victim;
        int countSeen;  // the parent's member count as corruption left it
        const char *message;
    } cases[] = {
        {R"({"a":1})", "a", 2,
         "[Common_cJSON_Delete_ex.218] json node error !***********************************\n"},
        {R"({"a":1,"b":2})", "b", 1,
         "[Common_cJSON_Delete_ex.225] json node error !***********************************1\n"},
    };
    for (const Case &c : cases) {
        Tree root = Parse(c.text);
        int count = root->childCount;
        root->childCount = c.countSeen;
        testing::internal::CaptureStdout();
        Common_cJSON_Delete(Common_cJSON_GetObjectItem(root.get(), c.victim));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
        root->childCount = count - 1;
        EXPECT_TRUE(json_checks::TreeConsistent(root.get()));
    }

    // Members deleted with their object go through the same checks.
    Tree whole = Parse(R"({"a":1,"b":"x"})");
    // With a wrong count on the object, deleting the whole tree prints both the parent check and a
    // child check, then frees everything.
    whole->childCount = 3;
    testing::internal::CaptureStdout();
    Common_cJSON_Delete(whole.release());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[Common_cJSON_Delete_ex.218] json node error !***********************************\n"
              "[Common_cJSON_Delete_ex.274] json child node error "
              "!***********************************1\n");

    Tree array = Parse("[1]");
    // Hiding the table while the count is 1 makes ArrayFree_pArrays print its message. The table
    // is put back afterwards so the Tree can free it.
    CommonJson **table = array->pArrays;
    array->pArrays = nullptr;
    testing::internal::CaptureStdout();
    Common_cJSON_ArrayFree_pArrays(array.get());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "!!!!!!!!!!!!!!!!!!!*******************************************\n");
    array->pArrays = table;
}

// Each creator sets only the type and value. The name stays null and intValue stays 0 except for
// the number node. A string made from null prints as empty text, and a double prints with six
// decimals.
TEST(JsonNode, CreationSetsTypeAndValueOnly) {
    struct Case {
        CommonJson *node;
        int type;
        const char *compact;
    } cases[] = {
        {Common_cJSON_CreateNull_ex(__func__, __LINE__), COMMON_JSON_NULL, "null"},
        {Common_cJSON_CreateTrue_ex(__func__, __LINE__), COMMON_JSON_TRUE, "true"},
        {Common_cJSON_CreateFalse_ex(__func__, __LINE__), COMMON_JSON_FALSE, "false"},
        {Common_cJSON_CreateArray_ex(__func__, __LINE__), COMMON_JSON_ARRAY, "[]"},
        {Common_cJSON_CreateObject(), COMMON_JSON_OBJECT, "{}"},
        {Common_cJSON_CreateNumber_ex(-7, __func__, __LINE__), COMMON_JSON_NUMBER, "-7"},
        {Common_cJSON_CreateDouble_ex(0.25, __func__, __LINE__), COMMON_JSON_DOUBLE, "0.250000"},
        {String("s"), COMMON_JSON_STRING, "\"s\""},
        {String(nullptr), COMMON_JSON_STRING, ""},
    };
    for (const Case &c : cases) {
        Tree node(c.node);
        ASSERT_TRUE(node);
        EXPECT_EQ(node->type, c.type);
        EXPECT_EQ(node->intValue, c.type == COMMON_JSON_NUMBER ? -7 : 0);
        EXPECT_EQ(node->name, nullptr);
        EXPECT_EQ(Compact(node.get()), c.compact);
    }
    // A zero-byte allocation returns null, and freeing null is accepted.
    EXPECT_EQ(Common_cJSON_malloc(0), nullptr);
    void *block = Common_cJSON_malloc(8);
    EXPECT_NE(block, nullptr);
    Common_cJSON_free_ex(block, __func__, __LINE__);
    Common_cJSON_free_ex(nullptr, __func__, __LINE__);
}

// Each call with a null tree or item returns without effect: the array stays empty and the table
// check gives 0.
TEST(JsonNode, NullArgumentsAreIgnored) {
    Tree array(Common_cJSON_CreateArray_ex(__func__, __LINE__));
    Common_cJSON_AddItemToArray(nullptr, nullptr);
    Common_cJSON_AddItemToArray(array.get(), nullptr);
    Common_cJSON_AddItemToObject(nullptr, "k", nullptr);
    Common_cJSON_AddItemToArrayByIndex(nullptr, 0, nullptr);
    Common_cJSON_ReplaceItemInArray(array.get(), 0, nullptr);
    Common_cJSON_Delete(nullptr);
    Common_cJSON_ArrayFree_pArrays(nullptr);
    EXPECT_EQ(Common_cJSON_DetachItemFromArray(nullptr, 0), nullptr);
    EXPECT_EQ(Common_cJSON_DetachItemFromObject(nullptr, "k"), nullptr);
    EXPECT_EQ(Common_cJSON_ArrayCheckAndRealloc_ex(nullptr, __func__, __LINE__), 0);
    EXPECT_EQ(Compact(array.get()), "[]");
}

}  // namespace

namespace {

// Captures Common_Memory_Report's output in a string through an in-memory stream, so two reports
// can be compared as text.
std::string MemoryReport() {
    char *text = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    Common_Memory_Report(out);
    std::fclose(out);
    std::string report(text, size);
    std::free(text);
    return report;
}

// With the tracker keeping its account, every block the library takes is
// released again, by the library's own bookkeeping (no release of a block
// it never took).
TEST(JsonNode, EveryBlockIsReturnedUnderTracking) {
    // Tracking is turned on before the baseline report, so both reports come from the same
    // account.
    Common_Memory_SetTracking(1);
    const std::string before = MemoryReport();
    {
        Tree root = Parse(R"({"a":[1,2.5,"s",{"b":null}],"c":{"d":"e"},"f":true})");
        CommonJson *copy = Common_cJSON_Duplicate(root.get(), 1);
        // Edits, detaches and adds on the copy all allocate or free through the library, so each
        // of them is counted in the report.
        Common_Json_SetAttrValue(copy, -1, "c/d", COMMON_JSON_STRING, "replaced", 0, 0);
        Common_Json_SetAttrValue(copy, 3, "a/x", COMMON_JSON_NUMBER, nullptr, 1, 0);
        Common_Json_SetAttrValue(copy, 6, "a/y", COMMON_JSON_NUMBER, nullptr, 1, 0);
        Common_cJSON_Delete(Common_Json_DetachItem(copy, 0, "a"));
        Common_cJSON_Delete(Common_Json_DetachItem(copy, -1, "f"));
        CommonJson *unnamed = Common_cJSON_CreateString_ex("no key", __func__, __LINE__);
        Common_cJSON_AddItemToArray(Common_Json_GetItem(copy, -1, "a"), unnamed);
        // Printing allocates strings that Text frees at once, before the block closes.
        std::string text = Compact(copy) + json_test::Formatted(root.get());
        char *name = nullptr;
        Common_UriOneParse("x/y", nullptr, &name, nullptr);
        // The name from Common_UriOneParse is freed here so the final report holds nothing from
        // that call.
        Common_Free(name, __func__, __LINE__);
        // Deleting the copy here, and the root at scope end, must bring the account back to the
        // baseline.
        Common_cJSON_Delete(copy);
    }
    const std::string after = MemoryReport();
    Common_Memory_SetTracking(0);
    EXPECT_EQ(after, before);
}

}  // namespace

// JSON document model: one CommonJson node per value.
//
// Arrays keep their elements in a pointer table of 16 slots, doubled
// whenever it is full, so that an element is reached by index at once;
// objects keep their members in a doubly linked list, each member
// carrying its own key.
// Every block is taken through the tracked allocator; the `_ex` forms
// take the caller's function name and line for the attribution.
#pragma once

// Fields are ordered by width so that a node has no padding: it is the
// one allocation every value costs.
struct CommonJson {
    CommonJson *next;        // next member of the same object
    CommonJson *prev;        // previous member of the same object
    CommonJson *firstChild;  // first member, when an object
    CommonJson *lastChild;   // last member, when an object
    CommonJson *parent;      // array or object holding this node
    char *value;             // owned text of a String node
    CommonJson **pArrays;    // element table of an array node
    void *ExtData;           // optional owned extra bytes, never printed
    char *name;              // owned key under which the node sits in an object
    int childCount;          // length of the firstChild list
    int type;                // COMMON_JSON_* code in the low 8 bits, flag bits above
    int intValue;            // value of a Number node; 1 for a parsed True
    int arrayCount;          // elements in use
    int arraySize;           // slots allocated: 0 or COMMON_JSON_ARRAY_STEP times a power of two
    int extDataLen;          // length of ExtData in bytes
    double doubleValue;      // value of a Double node
};

enum : int {
    COMMON_JSON_FALSE = 0,
    COMMON_JSON_TRUE = 1,
    COMMON_JSON_NULL = 2,
    COMMON_JSON_NUMBER = 3,  // 32-bit signed integer in intValue
    COMMON_JSON_DOUBLE = 4,  // doubleValue
    COMMON_JSON_STRING = 5,
    COMMON_JSON_ARRAY = 6,
    COMMON_JSON_OBJECT = 7,
    // Flag bit: `value` is not owned by the node; deletion leaves it alone.
    COMMON_JSON_VALUE_REFERENCE = 256,
};

// First size of an array table; a full table doubles.
constexpr int COMMON_JSON_ARRAY_STEP = 16;
// Deepest nesting of arrays and objects that the parser accepts and the
// printer writes; deeper text fails cleanly instead of exhausting the stack
// of the thread that handles a request.
constexpr int COMMON_JSON_MAX_DEPTH = 128;

// Creation: a new node with every field zero except its type, or null when
// memory is short.
CommonJson *Common_cJSON_CreateNull_ex(const char *name, int line);
CommonJson *Common_cJSON_CreateTrue_ex(const char *name, int line);
CommonJson *Common_cJSON_CreateFalse_ex(const char *name, int line);
CommonJson *Common_cJSON_CreateArray_ex(const char *name, int line);
CommonJson *Common_cJSON_CreateObject_ex(const char *name, int line);
CommonJson *Common_cJSON_CreateNumber_ex(int value, const char *name, int line);
CommonJson *Common_cJSON_CreateDouble_ex(double value, const char *name, int line);
// The node is returned even when text is null or its copy fails (value null).
CommonJson *Common_cJSON_CreateString_ex(const char *text, const char *name, int line);
CommonJson *Common_cJSON_CreateObject();

// Search. Keys are compared without regard to case; a null key finds the
// first member without a key.
CommonJson *Common_cJSON_GetArrayItem(CommonJson *array, int index);
CommonJson *Common_cJSON_GetObjectItem(CommonJson *object, const char *key);

// Insertion. An item handed over belongs to the tree, except where the
// operation does nothing (null arguments, index out of range, a table that
// cannot grow, an item already linked elsewhere): it then stays with the caller.
void Common_cJSON_AddItemToArray(CommonJson *array, CommonJson *item);
// Replaces in place a member whose key matches; appends otherwise. On an
// array (type word exactly COMMON_JSON_ARRAY) it appends and ignores key.
void Common_cJSON_AddItemToObject(CommonJson *object, const char *key, CommonJson *item);
// Replaces the element at index, or appends deep copies of item until the
// array holds index elements and then item itself.
void Common_cJSON_AddItemToArrayByIndex(CommonJson *array, int index, CommonJson *item);
void Common_cJSON_ReplaceItemInArray(CommonJson *array, int index, CommonJson *item);

// Removal: the node returned belongs to the caller, unlinked.
CommonJson *Common_cJSON_DetachItemFromArray(CommonJson *array, int index);
CommonJson *Common_cJSON_DetachItemFromObject(CommonJson *object, const char *key);
// Deletes the node and all it owns, unlinking it from its holder first
// (an object member from the list, an array element from the table).
void Common_cJSON_Delete_ex(CommonJson *node, const char *name, int line);
void Common_cJSON_Delete(CommonJson *node);

// A copy of the node; with withChildren non-zero, of its whole subtree.
CommonJson *Common_cJSON_Duplicate(CommonJson *node, int withChildren);

// Table management and memory.
int Common_cJSON_ArrayCheckAndRealloc_ex(CommonJson *array, const char *name, int line);
void Common_cJSON_ArrayFree_pArrays_ex(CommonJson *node, const char *name, int line);
void Common_cJSON_ArrayFree_pArrays(CommonJson *node);
void *Common_cJSON_malloc(int size);
void *Common_cJSON_malloc_ex(int size, const char *name, int line);
void Common_cJSON_free_ex(void *block, const char *name, int line);
char *Common_cJSON_strdup_ex(const char *text, const char *name, int line);

// Helpers shared by the node model, the parser, the printer and the path
// layer; not part of the public surface.
#pragma once

#include <cstddef>

#include "common/memory.h"
#include "common/memory_fast.h"
#include "json/node.h"

// The camera's build optimises for size, which turns every small helper
// into a call; the helpers run for every byte or every value of a parse
// or a deletion are inlined whatever the flags.
#define TIDE_JSON_HOT __attribute__((always_inline)) inline

namespace tide::json {

// The type word tested whole, as every operation but the printer does.
inline bool IsArray(const CommonJson *node) {
    return node->type == COMMON_JSON_ARRAY;
}
inline bool IsObject(const CommonJson *node) {
    return node->type == COMMON_JSON_OBJECT;
}

// A cleared node of the given type, or null. The parser takes the
// inlined form, one per value; everyone else calls NewNode.
TIDE_JSON_HOT CommonJson *NewNodeInline(int type, const char *name, int line) {
    auto *node = static_cast<CommonJson *>(common::FastMalloc(sizeof(CommonJson), name, line));
    if (!node) return nullptr;
    // Field by field: a block clear of this size costs more than the stores.
    node->next = node->prev = node->firstChild = node->lastChild = node->parent = nullptr;
    node->value = nullptr;
    node->pArrays = nullptr;
    node->ExtData = nullptr;
    node->name = nullptr;
    node->childCount = 0;
    node->type = type;
    node->intValue = node->arrayCount = node->arraySize = node->extDataLen = 0;
    node->doubleValue = 0.0;
    return node;
}
CommonJson *NewNode(int type, const char *name, int line);

// Case-insensitive key comparison (C locale lower-case table). A null key
// equals only a null key.
bool KeyEquals(const char *a, const char *b);
// The same against a key given by pointer and length (not terminated).
bool KeyEqualsView(const char *key, const char *view, size_t length);

// The first member of object whose key equals the given one.
CommonJson *FindMember(const CommonJson *object, const char *key);
CommonJson *FindMemberView(const CommonJson *object, const char *view, size_t length);

// Links member at the end of object's member list.
inline void LinkLast(CommonJson *object, CommonJson *member) {
    member->parent = object;
    member->next = nullptr;
    member->prev = object->lastChild;
    if (object->lastChild)
        object->lastChild->next = member;
    else
        object->firstChild = member;
    object->lastChild = member;
    object->childCount++;
}
// Appends item to the member list of object, or replaces in place the
// first member with an equal key (which is deleted).
void ObjectPut(CommonJson *object, CommonJson *item);
// Appends to an array's table, growing it; false when it cannot grow.
bool ArrayAppend(CommonJson *array, CommonJson *item, const char *name, int line);
// Insertion by index with gap filling; false when item stays with the caller.
bool ArrayPutAt(CommonJson *array, int index, CommonJson *item);
// Replaces an element in range; false when item stays with the caller.
bool ArrayReplace(CommonJson *array, int index, CommonJson *item);

}  // namespace tide::json

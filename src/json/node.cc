// Node model: creation, search, insertion, removal, duplication, deletion.
#include "json/node.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/memory.h"
#include "json/internal.h"

namespace tide::json {
namespace {

// Lower-case table of the C locale, which the agent never changes.
struct LowerTable {
    // Maps each byte to itself except 'A' to 'Z', which map to 'a' to 'z'; bytes of 128 and above
    // stay as they are, so only ASCII letters fold.
    unsigned char map[256];
    constexpr LowerTable() : map() {
        for (int i = 0; i < 256; ++i) map[i] = static_cast<unsigned char>(i);
        for (int c = 'A'; c <= 'Z'; ++c) map[c] = static_cast<unsigned char>(c - 'A' + 'a');
    }
};
// Built at compile time, so key comparison needs no locale call and no start-up step.
constexpr LowerTable kLower;

inline unsigned char Lower(char c) {
    return kLower.map[static_cast<unsigned char>(c)];
}

// A node may go into a holder only when it hangs nowhere else and the
// holder is not inside it; anything else would corrupt both trees.
bool Insertable(const CommonJson *holder, const CommonJson *item) {
    // A node with a parent or sibling links is still held somewhere. Walking up from holder finds
    // item when holder lies inside item's subtree, where linking would make a cycle.
    if (item->parent || item->next || item->prev) return false;
    for (const CommonJson *up = holder; up; up = up->parent)
        if (up == item) return false;
    return true;
}

// Mends the neighbours' links, or the object's ends when member is first or last, then clears
// member's own links so it can be inserted again.
TIDE_JSON_HOT void UnlinkMember(CommonJson *object, CommonJson *member) {
    if (member->prev)
        member->prev->next = member->next;
    else
        object->firstChild = member->next;
    if (member->next)
        member->next->prev = member->prev;
    else
        object->lastChild = member->prev;
    object->childCount--;
    member->next = member->prev = member->parent = nullptr;
}

// Release attributions name the part released ("caller.value<key>"), cut
// to 127 characters. They are formed only while the tracker keeps an
// account: formatting them would cost time on every node otherwise.
constexpr size_t kAttributionMax = 128;

// Selects the pattern: a value is named by its key when it has one, else by its own text.
enum class Part { kValueByKey, kValueByText, kExtData, kName };

// For example caller "Common_cJSON_Delete" and key "Port" give "Common_cJSON_Delete.value<Port>".
// A null caller prints as empty and a null detail as "(null)"; snprintf cuts longer results to 127
// characters plus the terminator.
const char *Attribution(char (&buffer)[kAttributionMax], const char *caller, Part part,
                        const char *detail) {
    caller = caller ? caller : "";
    detail = detail ? detail : "(null)";
    switch (part) {
        case Part::kValueByKey:
            std::snprintf(buffer, sizeof buffer, "%s.value<%s>", caller, detail);
            break;
        case Part::kValueByText:
            std::snprintf(buffer, sizeof buffer, "%s.value[%s]", caller, detail);
            break;
        case Part::kExtData:
            std::snprintf(buffer, sizeof buffer, "%s.ExtData<%s>", caller, detail);
            break;
        case Part::kName:
            std::snprintf(buffer, sizeof buffer, "%s.name<%s>", caller, detail);
            break;
    }
    return buffer;
}

// Declared ahead because FreeTable and DeleteNode call each other.
void FreeTable(CommonJson *node, const char *name, int line, bool tracking);

// Releases value, ExtData and name with the per-part attributions.
__attribute__((noinline, cold)) void FreePartsTracked(CommonJson *node, const char *name,
                                                      int line) {
    char attribution[kAttributionMax];
    // A value flagged COMMON_JSON_VALUE_REFERENCE belongs to someone else and is only forgotten.
    if (node->value && !(node->type & COMMON_JSON_VALUE_REFERENCE)) {
        const char *as = node->name
                             ? Attribution(attribution, name, Part::kValueByKey, node->name)
                             : Attribution(attribution, name, Part::kValueByText, node->value);
        Common_Free(node->value, as, line);
    }
    node->value = nullptr;
    // The element table is released before the name because the ExtData and name attributions
    // below still read node->name.
    FreeTable(node, name, line, true);
    if (node->ExtData)
        Common_Free(node->ExtData, Attribution(attribution, name, Part::kExtData, node->name),
                    line);
    node->ExtData = nullptr;
    node->extDataLen = 0;
    if (node->name)
        Common_Free(node->name, Attribution(attribution, name, Part::kName, node->name), line);
}

// Reports a member whose links disagree with its object, then takes it
// out of the member list.
TIDE_JSON_HOT void CheckAndUnlink(CommonJson *parent, CommonJson *node) {
    // A member without sibling links must be its object's only member: first in the list and
    // counted once. With siblings, a count of one means the list disagrees. Mismatches are only
    // printed; the unlink runs in every case.
    bool sibling = node->next || node->prev;
    if (!sibling && (parent->firstChild != node || parent->childCount >= 2))
        std::printf("[%s.%d] json node error !***********************************\n",
                    "Common_cJSON_Delete_ex", 218);
    if (sibling && parent->childCount == 1 && parent->firstChild != node)
        std::printf("[%s.%d] json node error !***********************************1\n",
                    "Common_cJSON_Delete_ex", 225);
    UnlinkMember(parent, node);
}

// Most nodes of a tree own nothing but their value and key; these are
// released in their holder's loop, without the general deletion's call.
TIDE_JSON_HOT bool IsBareLeaf(const CommonJson *node) {
    // True when the node holds no members, no element table and no ExtData, so releasing its
    // value, name and block frees everything it owns.
    return !(node->firstChild || node->lastChild || node->childCount || node->pArrays ||
             node->arraySize || node->ExtData);
}

// Releases a bare leaf, unlinked, while the tracker keeps no account:
// Common_Free is then the C library's free.
TIDE_JSON_HOT void ReleaseLeaf(CommonJson *node) {
    // Relies on the tracker keeping no account; the callers test that before choosing this path.
    if (node->value && !(node->type & COMMON_JSON_VALUE_REFERENCE)) std::free(node->value);
    std::free(node->name);
    std::free(node);
}

void DeleteNode(CommonJson *node, const char *name, int line, bool tracking) {
    CommonJson *parent = node->parent;
    // The type word is tested whole, so an array with flag bits set is treated as an object member
    // here.
    if (parent && IsArray(parent)) {
        // Deleting an element still held by its array would leave a
        // dangling slot: take it out of the table first.
        for (int i = 0; i < parent->arrayCount && parent->pArrays; ++i) {
            if (parent->pArrays[i] == node) {
                // The detach shifts later elements down and clears node->parent. It also releases
                // the table when it becomes empty.
                Common_cJSON_DetachItemFromArray(parent, i);
                break;
            }
        }
        // Cleared even when the node was not found in the table, so nothing below follows a stale
        // holder.
        node->parent = nullptr;
    } else if (parent) {
        CheckAndUnlink(parent, node);
    }

    for (CommonJson *child = node->firstChild; child;) {
        // Saved before the child is released, since its block, and with it its next pointer, is
        // gone afterwards.
        CommonJson *following = child->next;
        if (following) __builtin_prefetch(following);
        // The inline release applies only to bare leaves of an object whose parent link points
        // back here; anything else takes the full recursive path, which unlinks the child from
        // whatever its parent field names.
        if (!tracking && child->parent == node && !IsArray(node) && IsBareLeaf(child)) {
            CheckAndUnlink(node, child);
            ReleaseLeaf(child);
        } else {
            DeleteNode(child, name, line, tracking);
        }
        child = following;
    }
    // A child whose parent field named another holder was unlinked from that holder, not from this
    // list, which then stays non-empty. That is reported here and the fields are cleared
    // regardless.
    if (node->firstChild || node->lastChild || node->childCount)
        std::printf("[%s.%d] json child node error !***********************************1\n",
                    "Common_cJSON_Delete_ex", 274);
    node->firstChild = node->lastChild = nullptr;
    node->childCount = 0;

    // The mode was chosen once at the top-level call and is passed down, so a whole tree is
    // released the same way.
    if (tracking) {
        FreePartsTracked(node, name, line);
    } else {
        if (node->value && !(node->type & COMMON_JSON_VALUE_REFERENCE))
            common::FastFree(node->value, name, line);
        // The table walk runs only when a table exists; FreeTable itself rejects a table pointer
        // and size that disagree.
        if (node->pArrays || node->arraySize) FreeTable(node, name, line, false);
        if (node->ExtData) common::FastFree(node->ExtData, name, line);
        if (node->name) common::FastFree(node->name, name, line);
    }
    common::FastFree(node, name, line);
}

void FreeTable(CommonJson *node, const char *name, int line, bool tracking) {
    // pArrays must be null exactly when arraySize is 0. If they disagree, the message is printed
    // and the table and its elements are left untouched.
    if ((node->pArrays == nullptr) != (node->arraySize == 0)) {
        std::puts("!!!!!!!!!!!!!!!!!!!*******************************************");
        return;
    }
    // Only slots below both the count and the size are read.
    int used = node->arrayCount < node->arraySize ? node->arrayCount : node->arraySize;
    for (int i = 0; i < used; ++i) {
        CommonJson *element = node->pArrays[i];
        if (i + 1 < used) __builtin_prefetch(node->pArrays[i + 1]);
        if (!element) continue;
        // Cleared first so that DeleteNode does not look for the element in this table, which
        // would shift the very table being walked.
        element->parent = nullptr;
        if (!tracking && IsBareLeaf(element))
            ReleaseLeaf(element);
        else
            DeleteNode(element, name, line, tracking);
    }
    if (node->pArrays) common::FastFree(node->pArrays, name, line);
    node->pArrays = nullptr;
    node->arrayCount = 0;
    node->arraySize = 0;
}

}  // namespace

// The out-of-line form of NewNodeInline for callers outside the parser.
CommonJson *NewNode(int type, const char *name, int line) {
    return NewNodeInline(type, name, line);
}

bool KeyEquals(const char *a, const char *b) {
    // Two null keys are equal; a null and a non-null key never are.
    if (!a || !b) return a == b;
    // Stops at the first differing byte. Both strings ending together returns true: "Port" and
    // "PORT" match, while "Port" and "Ports" differ at the terminator against 's'.
    while (Lower(*a) == Lower(*b)) {
        if (!*a) return true;
        ++a;
        ++b;
    }
    return false;
}

// For example key "rtsp" against the view "RTSPPort" with length 4 matches, because key ends
// exactly at length.
bool KeyEqualsView(const char *key, const char *view, size_t length) {
    if (!key) return false;
    for (size_t i = 0; i < length; ++i)
        if (!key[i] || Lower(key[i]) != Lower(view[i])) return false;
    return key[length] == 0;
}

CommonJson *FindMember(const CommonJson *object, const char *key) {
    for (CommonJson *member = object->firstChild; member; member = member->next)
        if (KeyEquals(member->name, key)) return member;
    return nullptr;
}

CommonJson *FindMemberView(const CommonJson *object, const char *view, size_t length) {
    for (CommonJson *member = object->firstChild; member; member = member->next)
        if (KeyEqualsView(member->name, view, length)) return member;
    return nullptr;
}

void ObjectPut(CommonJson *object, CommonJson *item) {
    // A null item->name finds the first member without a key, which then gets replaced.
    CommonJson *old = FindMember(object, item->name);
    if (!old) {
        LinkLast(object, item);
        return;
    }
    // The new item takes the old member's place in the list, so member order and childCount stay
    // the same.
    item->parent = object;
    item->prev = old->prev;
    item->next = old->next;
    if (old->prev)
        old->prev->next = item;
    else
        object->firstChild = item;
    if (old->next)
        old->next->prev = item;
    else
        object->lastChild = item;
    // The old member is unlinked by hand before deletion, so DeleteNode finds no parent and does
    // not touch the list again.
    old->next = old->prev = old->parent = nullptr;
    Common_cJSON_Delete_ex(old, "Common_cJSON_AddItemToObject", __LINE__);
}

bool ArrayAppend(CommonJson *array, CommonJson *item, const char *name, int line) {
    // Growth returns 0 whether or not it succeeded, so the size is compared again afterwards.
    if (array->arrayCount >= array->arraySize)
        Common_cJSON_ArrayCheckAndRealloc_ex(array, name, line);
    if (array->arrayCount >= array->arraySize) return false;
    array->pArrays[array->arrayCount++] = item;
    item->parent = array;
    return true;
}

bool ArrayReplace(CommonJson *array, int index, CommonJson *item) {
    if (!array->pArrays || index < 0 || index >= array->arrayCount) return false;
    CommonJson *old = array->pArrays[index];
    // The new item is stored before the old one is deleted. The old node's parent is cleared so
    // its deletion does not search this table, which no longer holds it.
    array->pArrays[index] = item;
    item->parent = array;
    if (old) {
        old->parent = nullptr;
        Common_cJSON_Delete_ex(old, "Common_cJSON_ReplaceItemInArray", __LINE__);
    }
    return true;
}

bool ArrayPutAt(CommonJson *array, int index, CommonJson *item) {
    // A negative index also takes this path, and ArrayReplace refuses it.
    if (index < array->arrayCount) return ArrayReplace(array, index, item);
    // Fills the gap with deep copies of item. For example, with 2 elements and index 5, copies go
    // to slots 2, 3 and 4 and item itself to slot 5, leaving 6 elements. Copies appended before a
    // failure stay in the array.
    while (array->arrayCount < index) {
        CommonJson *copy = Common_cJSON_Duplicate(item, 1);
        if (!copy) return false;
        if (!ArrayAppend(array, copy, "Common_cJSON_AddItemToArrayByIndex", __LINE__)) {
            Common_cJSON_Delete(copy);
            return false;
        }
    }
    return ArrayAppend(array, item, "Common_cJSON_AddItemToArrayByIndex", __LINE__);
}

}  // namespace tide::json

using namespace tide::json;

CommonJson *Common_cJSON_CreateNull_ex(const char *name, int line) {
    return NewNode(COMMON_JSON_NULL, name, line);
}
CommonJson *Common_cJSON_CreateTrue_ex(const char *name, int line) {
    return NewNode(COMMON_JSON_TRUE, name, line);
}
CommonJson *Common_cJSON_CreateFalse_ex(const char *name, int line) {
    return NewNode(COMMON_JSON_FALSE, name, line);
}
CommonJson *Common_cJSON_CreateArray_ex(const char *name, int line) {
    return NewNode(COMMON_JSON_ARRAY, name, line);
}
CommonJson *Common_cJSON_CreateObject_ex(const char *name, int line) {
    return NewNode(COMMON_JSON_OBJECT, name, line);
}
CommonJson *Common_cJSON_CreateObject() {
    return NewNode(COMMON_JSON_OBJECT, __func__, __LINE__);
}

CommonJson *Common_cJSON_CreateNumber_ex(int value, const char *name, int line) {
    CommonJson *node = NewNode(COMMON_JSON_NUMBER, name, line);
    if (node) node->intValue = value;
    return node;
}

CommonJson *Common_cJSON_CreateDouble_ex(double value, const char *name, int line) {
    CommonJson *node = NewNode(COMMON_JSON_DOUBLE, name, line);
    if (node) node->doubleValue = value;
    return node;
}

CommonJson *Common_cJSON_CreateString_ex(const char *text, const char *name, int line) {
    CommonJson *node = NewNode(COMMON_JSON_STRING, name, line);
    // A failed text copy leaves value null but still returns the node.
    if (node && text) node->value = Common_StrDup(text, name, line);
    return node;
}

CommonJson *Common_cJSON_GetArrayItem(CommonJson *array, int index) {
    if (!array || !array->pArrays || index < 0 || index >= array->arrayCount) return nullptr;
    return array->pArrays[index];
}

CommonJson *Common_cJSON_GetObjectItem(CommonJson *object, const char *key) {
    return object ? FindMember(object, key) : nullptr;
}

void Common_cJSON_AddItemToArray(CommonJson *array, CommonJson *item) {
    if (!array || !item || !Insertable(array, item)) return;
    ArrayAppend(array, item, __func__, __LINE__);
}

void Common_cJSON_AddItemToObject(CommonJson *object, const char *key, CommonJson *item) {
    if (!object || !item || !Insertable(object, item)) return;
    if (IsArray(object)) {
        ArrayAppend(object, item, __func__, __LINE__);
        return;
    }
    if (key) {
        // The key is copied before the item's old name is released, so a failed copy leaves the
        // item unchanged. A null key keeps the item's existing name.
        char *copy = Common_StrDup(key, __func__, __LINE__);
        if (!copy) return;
        Common_Free(item->name, __func__, __LINE__);
        item->name = copy;
    }
    ObjectPut(object, item);
}

void Common_cJSON_AddItemToArrayByIndex(CommonJson *array, int index, CommonJson *item) {
    if (!array || !item || !Insertable(array, item)) return;
    ArrayPutAt(array, index, item);
}

void Common_cJSON_ReplaceItemInArray(CommonJson *array, int index, CommonJson *item) {
    if (!array || !item || !Insertable(array, item)) return;
    ArrayReplace(array, index, item);
}

CommonJson *Common_cJSON_DetachItemFromArray(CommonJson *array, int index) {
    if (!array || !array->pArrays) return nullptr;
    CommonJson *item = nullptr;
    if (index >= 0 && index < array->arrayCount) {
        item = array->pArrays[index];
        // For example, 3 elements with index 0: two pointers move down, slot 2 is cleared and the
        // count becomes 2.
        std::memmove(array->pArrays + index, array->pArrays + index + 1,
                     sizeof(CommonJson *) * static_cast<size_t>(array->arrayCount - index - 1));
        array->pArrays[--array->arrayCount] = nullptr;
        if (item) item->parent = item->next = item->prev = nullptr;
    }
    // Runs even when index was out of range. An emptied table is released, so the next append
    // starts again at COMMON_JSON_ARRAY_STEP slots.
    if (array->arrayCount == 0) {
        Common_Free(array->pArrays, __func__, __LINE__);
        array->pArrays = nullptr;
        array->arraySize = 0;
    }
    return item;
}

CommonJson *Common_cJSON_DetachItemFromObject(CommonJson *object, const char *key) {
    if (!object) return nullptr;
    CommonJson *member = FindMember(object, key);
    if (member) UnlinkMember(object, member);
    return member;
}

void Common_cJSON_Delete_ex(CommonJson *node, const char *name, int line) {
    // Reads the tracker's state once, so the whole tree follows one release path.
    if (node) DeleteNode(node, name, line, Common_Memory_GetTracking() != 0);
}

void Common_cJSON_Delete(CommonJson *node) {
    Common_cJSON_Delete_ex(node, "Common_cJSON_Delete", 198);
}

CommonJson *Common_cJSON_Duplicate(CommonJson *node, int withChildren) {
    static constexpr const char *kName = "Common_cJSON_Duplicate";
    if (!node) return nullptr;
    // The copy drops the reference flag: it always owns its own copy of the text.
    CommonJson *copy = NewNode(node->type & ~COMMON_JSON_VALUE_REFERENCE, kName, __LINE__);
    if (!copy) return nullptr;
    copy->intValue = node->intValue;
    copy->doubleValue = node->doubleValue;
    // A failed text copy releases the partial node and returns null.
    if ((node->value && !(copy->value = Common_StrDup(node->value, kName, __LINE__))) ||
        (node->name && !(copy->name = Common_StrDup(node->name, kName, __LINE__)))) {
        Common_cJSON_Delete_ex(copy, kName, __LINE__);
        return nullptr;
    }
    // Without children, only the type, numbers and texts are copied; there is no table, no members
    // and no ExtData.
    if (!withChildren) return copy;

    if (node->pArrays && node->arraySize > 0) {
        // The table gets the source's full size, but only the elements in use are copied. A failed
        // table allocation leaves the copy without elements.
        int bytes = node->arraySize * static_cast<int>(sizeof(CommonJson *));
        copy->pArrays = static_cast<CommonJson **>(Common_Malloc(bytes, nullptr, kName, __LINE__));
        if (copy->pArrays) {
            std::memset(copy->pArrays, 0, static_cast<size_t>(bytes));
            copy->arraySize = node->arraySize;
            for (int i = 0; i < node->arrayCount && i < node->arraySize; ++i) {
                CommonJson *element = Common_cJSON_Duplicate(node->pArrays[i], 1);
                if (!element) {
                    Common_cJSON_Delete_ex(copy, kName, __LINE__);
                    return nullptr;
                }
                element->parent = copy;
                copy->pArrays[copy->arrayCount++] = element;
            }
        }
    }
    if (node->ExtData && node->extDataLen > 0) {
        copy->ExtData = Common_Malloc(node->extDataLen, nullptr, kName, __LINE__);
        // When this allocation fails, the copy simply has no ExtData.
        if (copy->ExtData) {
            std::memcpy(copy->ExtData, node->ExtData, static_cast<size_t>(node->extDataLen));
            copy->extDataLen = node->extDataLen;
        }
    }
    for (CommonJson *member = node->firstChild; member; member = member->next) {
        CommonJson *twin = Common_cJSON_Duplicate(member, 1);
        if (!twin) {
            Common_cJSON_Delete_ex(copy, kName, __LINE__);
            return nullptr;
        }
        LinkLast(copy, twin);
    }
    return copy;
}

int Common_cJSON_ArrayCheckAndRealloc_ex(CommonJson *array, const char *name, int line) {
    // A table with free slots is left alone.
    if (!array || array->arrayCount < array->arraySize) return 0;
    // Doubling keeps the copies of a long array linear in its length: a
    // fixed step would copy the table again at every step, which a peer
    // sending one long array turns into seconds of CPU.
    constexpr int kMaxSlots = INT_MAX / static_cast<int>(sizeof(CommonJson *)) / 2;
    // With 8-byte pointers kMaxSlots is 134217727; any size up to it doubles to at most 268435454
    // slots, or 2147483632 bytes, which still fits an int.
    if (array->arraySize > kMaxSlots) return 0;
    // Sizes run 16, 32, 64 and so on.
    int slots = array->arraySize > 0 ? array->arraySize * 2 : COMMON_JSON_ARRAY_STEP;
    auto *table = static_cast<CommonJson **>(
        Common_Malloc(slots * static_cast<int>(sizeof(CommonJson *)), nullptr, name, line));
    if (!table) return 0;
    int used = array->pArrays ? std::min(array->arrayCount, array->arraySize) : 0;
    if (used > 0)
        std::memcpy(table, array->pArrays, sizeof(CommonJson *) * static_cast<size_t>(used));
    // Slots beyond the copied elements are zeroed, so FreeTable and Duplicate see unused slots as
    // null.
    std::memset(table + used, 0, sizeof(CommonJson *) * static_cast<size_t>(slots - used));
    Common_Free(array->pArrays, name, line);
    array->pArrays = table;
    array->arraySize = slots;
    return 0;
}

void Common_cJSON_ArrayFree_pArrays_ex(CommonJson *node, const char *name, int line) {
    if (node) FreeTable(node, name, line, Common_Memory_GetTracking() != 0);
}

void Common_cJSON_ArrayFree_pArrays(CommonJson *node) {
    Common_cJSON_ArrayFree_pArrays_ex(node, "Common_cJSON_ArrayFree_pArrays", __LINE__);
}

void *Common_cJSON_malloc(int size) {
    return Common_cJSON_malloc_ex(size, "Common_cJSON_malloc", 58);
}

void *Common_cJSON_malloc_ex(int size, const char *name, int line) {
    // A request for 0 bytes gives null without calling the allocator.
    return size == 0 ? nullptr : Common_Malloc(size, nullptr, name, line);
}

void Common_cJSON_free_ex(void *block, const char *name, int line) {
    if (block) Common_Free(block, name, line);
}

char *Common_cJSON_strdup_ex(const char *text, const char *name, int line) {
    return Common_StrDup(text, name, line);
}

// Path-addressed access over the node model.
#include "json/path.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "common/memory.h"
#include "json/internal.h"
#include "json/text.h"

namespace tide::json {
namespace {

// Any of these three characters ends a name. ParseStep also skips them before the first name, so a
// run of them between steps counts as one break.
inline bool IsSeparator(char c) {
    return c == '/' || c == '.' || c == '\\';
}
inline bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}
// These are the bytes allowed in a step name. Outside brackets, any other byte that is not a
// separator or a bracket makes ParseStep fail.
inline bool IsNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '_' || c == '-';
}

// One step of a path, its name seen in place.
struct Step {
    // Points into the caller's path text, which has no terminator at the step's end, so nameLength
    // must always travel with it.
    const char *name = nullptr;  // null for a step without a name
    size_t nameLength = 0;
    int index = -1;              // bracket index, or -1
    const char *rest = nullptr;  // first character of the next step, or null
};

// Reads the first step of path into step and returns false if the step is malformed. The name runs
// until a separator, bracket or end. Only the first bracket group sets the index: in "a[1][2]" the
// second group is checked but ignored. Example: "a.b[2]/c" gives name "a" of length 1, index -1
// and rest at "b[2]/c"; reading that rest gives name "b", index 2 and rest at "c". A null or empty
// path, or one made only of separators, gives a step with no name.
bool ParseStep(const char *path, Step &step) {
    step = Step{};
    if (!path) return true;
    enum { kName, kBrackets, kAfterBrackets } state = kName;
    bool ended = false;  // a separator followed the name
    bool firstGroup = true;
    int digits = 0;
    long long index = 0;
    for (const char *p = path;; ++p) {
        char c = *p;
        // End of text inside brackets, as in "a[3", fails; anywhere else it ends the step with
        // rest left null.
        if (c == 0) {
            if (state == kBrackets) return false;
            break;
        }
        if (IsSeparator(c)) {
            if (state == kBrackets) return false;
            if (step.name) ended = true;
        } else if (IsNameChar(c)) {
            if (state == kBrackets) {
                if (!IsDigit(c)) return false;
                ++digits;
                // Digits are counted for every group, but only the first group's value is kept. It
                // stops growing once past INT_MAX, so the long long cannot overflow, and it is
                // saturated to INT_MAX when the bracket closes.
                if (firstGroup && index <= INT_MAX) index = index * 10 + (c - '0');
                continue;
            }
            // A name character after a separator starts the next step; the walk stops there
            // without consuming it.
            if (ended) {
                step.rest = p;
                break;
            }
            // A name character straight after a bracket, as in "a[1]b", fails.
            if (state == kAfterBrackets) return false;
            if (!step.name) step.name = p;
            ++step.nameLength;
        } else if (c == '[') {
            // A step may not begin with an index, nor a bracket open another.
            if (!step.name || ended || state == kBrackets) return false;
            state = kBrackets;
            digits = 0;
        } else if (c == ']') {
            // An empty group "[]" fails, as does a ']' with no open bracket.
            if (state != kBrackets || digits == 0) return false;
            if (firstGroup) step.index = index > INT_MAX ? INT_MAX : static_cast<int>(index);
            firstGroup = false;
            state = kAfterBrackets;
        } else {
            return false;
        }
    }
    return true;
}

// A step name is passed with its length because it points into the path; a step with no name is
// passed to FindMember as a null name.
CommonJson *FindStep(const CommonJson *object, const Step &step) {
    return step.name ? FindMemberView(object, step.name, step.nameLength)
                     : FindMember(object, nullptr);
}

// Gives item the step's name; the old name is kept in *previous for undo.
bool Rename(CommonJson *item, const Step &step, char **previous) {
    // The copy is made before the old name is touched, so a failed copy leaves item unchanged.
    char *copy = Common_StrnDup(step.name, static_cast<int>(step.nameLength), "Common_Json_AddItem",
                                __LINE__);
    if (!copy) return false;
    *previous = item->name;
    item->name = copy;
    return true;
}

// Frees the name Rename gave and puts back the one it kept, returning item to its state before
// Rename.
void Unrename(CommonJson *item, char *previous) {
    Common_Free(item->name, "Common_Json_AddItem", __LINE__);
    item->name = previous;
}

// The last step names a member of an element of the array at the caller's index.
int AddToElement(CommonJson *array, int index, const Step &step, CommonJson *item) {
    if (index < 0) return -1;
    CommonJson *element = Common_cJSON_GetArrayItem(array, index);
    char *previous = nullptr;
    // An existing element must be an object. Item takes the step name and goes into it; its old
    // name is freed only after the rename succeeded.
    if (element) {
        if (!IsObject(element) || !Rename(item, step, &previous)) return -1;
        Common_Free(previous, "Common_Json_AddItem", __LINE__);
        ObjectPut(element, item);
        return 0;
    }
    // With no element at index, a new object holding item is placed there.
    CommonJson *holder = NewNode(COMMON_JSON_OBJECT, "Common_Json_AddItem", __LINE__);
    if (!holder) return -1;
    if (!Rename(item, step, &previous)) {
        Common_cJSON_Delete_ex(holder, "Common_Json_AddItem", __LINE__);
        return -1;
    }
    ObjectPut(holder, item);
    if (ArrayPutAt(array, index, holder)) {
        Common_Free(previous, "Common_Json_AddItem", __LINE__);
        return 0;
    }
    // ArrayPutAt failed. Item is taken back out of holder before holder is deleted, so deleting
    // holder does not delete item. The detach finds item by its new name, so the old name is
    // restored only afterwards.
    Common_cJSON_DetachItemFromObject(holder, item->name);
    Unrename(item, previous);
    Common_cJSON_Delete_ex(holder, "Common_Json_AddItem", __LINE__);
    return -1;
}

bool Detached(const CommonJson *item) {
    return !item->parent && !item->next && !item->prev;
}

// True when item is node or one of node's ancestors. AddItem uses this to refuse putting item
// beneath itself, which would make a cycle.
bool Contains(const CommonJson *item, const CommonJson *node) {
    for (const CommonJson *up = node; up; up = up->parent)
        if (up == item) return true;
    return false;
}

}  // namespace
}  // namespace tide::json

using namespace tide::json;

int Common_UriOneParse(const char *path, int *index, char **name, const char **rest) {
    // Outputs are reset first, so on failure index reads -1 and rest reads null.
    if (index) *index = -1;
    if (rest) *rest = nullptr;
    Step step;
    if (!ParseStep(path, step)) return -1;
    // The name is copied only when it is both asked for and present; the caller owns the copy.
    // When the step has no name, *name is left untouched.
    if (name && step.name) {
        *name =
            Common_StrnDup(step.name, static_cast<int>(step.nameLength), "Common_UriOneParse", 185);
        if (!*name) return -1;
    }
    if (index) *index = step.index;
    if (rest) *rest = step.rest;
    return 0;
}

// Walks path from node one step at a time, then applies index to the node reached. An indexed step
// takes that element of the current node, which must be an array. A named step on an array must be
// the last step and uses index to pick the element whose member it names. Example: on
// {"list":[...]}, path "list" with index 3 returns element 3 of the list, and "list/id" with index
// 3 returns member "id" of element 3.
CommonJson *Common_Json_GetItem(CommonJson *node, int index, const char *path) {
    if (!node || (index == -1 && !path)) return nullptr;
    CommonJson *current = node;
    for (const char *p = path; p;) {
        Step step;
        if (!ParseStep(p, step)) return nullptr;
        if (step.index >= 0) {
            if (!IsArray(current)) return nullptr;
            current = Common_cJSON_GetArrayItem(current, step.index);
        } else if (IsArray(current)) {
            // Index is consumed here, so it is not applied again after the walk.
            if (step.rest || index == -1) return nullptr;
            CommonJson *element = Common_cJSON_GetArrayItem(current, index);
            return element ? FindStep(element, step) : nullptr;
        } else {
            current = FindStep(current, step);
        }
        if (!current) return nullptr;
        p = step.rest;
    }
    // With no index the node reached is returned; otherwise that node must be an array and index
    // picks its element.
    if (index == -1) return current;
    return IsArray(current) ? Common_cJSON_GetArrayItem(current, index) : nullptr;
}

// On a miss, the outputs are left untouched and null is returned.
CommonJson *Common_Json_GetAttrValue(CommonJson *node, int index, const char *path, int *type,
                                     const char **text, int *intValue, double *doubleValue) {
    CommonJson *found = Common_Json_GetItem(node, index, path);
    if (found) Common_Json_GetAttr(found, 0, nullptr, type, text, intValue, doubleValue);
    return found;
}

// The unnamed int is ignored. The returned name and text point into the node and live only as long
// as it does; any output pointer may be null.
int Common_Json_GetAttr(CommonJson *node, int, const char **name, int *type, const char **text,
                        int *intValue, double *doubleValue) {
    if (!node) return -1;
    if (name) *name = node->name;
    if (type) *type = node->type;
    if (text) *text = node->value;
    if (intValue) *intValue = node->intValue;
    if (doubleValue) *doubleValue = node->doubleValue;
    return 0;
}

CommonJson *Common_Json_GetFirstChild(CommonJson *node) {
    return node ? node->firstChild : nullptr;
}
CommonJson *Common_Json_GetNext(CommonJson *node) {
    return node ? node->next : nullptr;
}
CommonJson *Common_Json_GetParent(CommonJson *node) {
    return node ? node->parent : nullptr;
}

CommonJson *Common_Json_New(const char *key, int type, const char *text, int intValue,
                            double doubleValue) {
    return Common_Json_New_ex(key, type, text, intValue, doubleValue, "Common_Json_New", __LINE__);
}

// Types outside COMMON_JSON_FALSE to COMMON_JSON_OBJECT are refused, and a string needs text. Only
// numbers and doubles take their value. Text and key are copied, and a failed copy deletes the
// node rather than returning it half-built.
CommonJson *Common_Json_New_ex(const char *key, int type, const char *text, int intValue,
                               double doubleValue, const char *name, int line) {
    if (type < COMMON_JSON_FALSE || type > COMMON_JSON_OBJECT) return nullptr;
    if (type == COMMON_JSON_STRING && !text) return nullptr;
    CommonJson *node = NewNode(type, name, line);
    if (!node) return nullptr;
    if (type == COMMON_JSON_NUMBER) node->intValue = intValue;
    if (type == COMMON_JSON_DOUBLE) node->doubleValue = doubleValue;
    if ((type == COMMON_JSON_STRING && !(node->value = Common_StrDup(text, name, line))) ||
        (key && !(node->name = Common_StrDup(key, name, line)))) {
        Common_cJSON_Delete_ex(node, name, line);
        return nullptr;
    }
    return node;
}

// Walks path as Common_Json_GetItem does and places item at its end; item must be detached and
// must not hold node. A named last step renames item to that name: on an array, item goes into
// element index through AddToElement; on an object, index must be -1. If the walk ends without a
// named last step, index -1 puts item into the current object under its own name, and any other
// index inserts it into the current array. On -1, item stays with the caller.
int Common_Json_AddItem(CommonJson *node, int index, const char *path, CommonJson *item) {
    if (!node || !item || !Detached(item) || Contains(item, node)) return -1;
    CommonJson *current = node;
    for (const char *p = path; p;) {
        Step step;
        if (!ParseStep(p, step)) return -1;
        if (!step.name) break;  // separators only: no steps
        // An indexed step descends into element step.index of the current node, which must be an
        // array. When it is the last step, item then goes into that element as below.
        if (step.index >= 0) {
            if (!IsArray(current)) return -1;
            current = Common_cJSON_GetArrayItem(current, step.index);
            if (!current) return -1;
            p = step.rest;
            continue;
        }
        if (step.rest) {
            if (IsArray(current)) return -1;
            current = FindStep(current, step);
            if (!current) return -1;
            p = step.rest;
            continue;
        }
        if (IsArray(current)) return AddToElement(current, index, step, item);
        if (!IsObject(current) || index != -1) return -1;
        char *previous = nullptr;
        if (!Rename(item, step, &previous)) return -1;
        // The old name is freed only once the new copy exists.
        Common_Free(previous, "Common_Json_AddItem", __LINE__);
        ObjectPut(current, item);
        return 0;
    }
    if (index == -1) {
        if (!IsObject(current)) return -1;
        ObjectPut(current, item);
        return 0;
    }
    if (!IsArray(current)) return -1;
    return ArrayPutAt(current, index, item) ? 0 : -1;
}

CommonJson *Common_Json_SetAttrValue(CommonJson *node, int index, const char *path, int type,
                                     const char *text, int intValue, double doubleValue) {
    return Common_Json_SetAttrValue_ex(node, index, path, type, text, intValue, doubleValue,
                                       "Common_Json_SetAttrValue", __LINE__);
}

CommonJson *Common_Json_SetAttrValue_ex(CommonJson *node, int index, const char *path, int type,
                                        const char *text, int intValue, double doubleValue,
                                        const char *name, int line) {
    // The new node has no name; a path ending in a name gives it one when it is added. On failure
    // the node is deleted, so the caller gets either a node now owned by the tree or null.
    if (!node) return nullptr;
    CommonJson *item = Common_Json_New_ex(nullptr, type, text, intValue, doubleValue, name, line);
    if (!item) return nullptr;
    if (Common_Json_AddItem(node, index, path, item) != 0) {
        Common_cJSON_Delete_ex(item, name, line);
        return nullptr;
    }
    return item;
}

CommonJson *Common_Json_DetachItem(CommonJson *node, int index, const char *path) {
    CommonJson *found = Common_Json_GetItem(node, -1, path);
    if (!found) return nullptr;
    if (index == -1)
        return found->parent ? Common_cJSON_DetachItemFromObject(found->parent, path) : nullptr;
    // With an index, the node found by path must be an array, and its element at index is detached
    // and returned.
    return IsArray(found) ? Common_cJSON_DetachItemFromArray(found, index) : nullptr;
}

void Common_Json_Delete(CommonJson *node) {
    Common_cJSON_Delete_ex(node, "Common_Json_Delete", 915);
}

void Common_Json_Delete_ex(CommonJson *node, const char *name, int line) {
    Common_cJSON_Delete_ex(node, name, line);
}

CommonJson *Common_Json_Duplicate(CommonJson *node, int withChildren) {
    return Common_cJSON_Duplicate(node, withChildren);
}

CommonJson *Common_Json_Parse(const char *text, const char **end, const char **error) {
    return Common_cJSON_Parse(text, end, error);
}

char *Common_Json_Print(CommonJson *node, int *length) {
    return Common_cJSON_Print(node, length);
}

char *Common_Json_PrintUnformatted(CommonJson *node, int *length) {
    return Common_cJSON_PrintUnformatted(node, length);
}

int Common_Json_StandardPrint(CommonJson *node, const char *prefix, const char *suffix,
                              CommonJsonPrinter printer) {
    // Prints the formatted text between prefix and suffix (a null for either prints nothing)
    // through printer, or std::printf when none is given. The text is freed after printing; -1
    // means the text could not be made.
    char *text = Common_cJSON_Print(node, nullptr);
    if (!text) return -1;
    if (!printer) printer = std::printf;
    printer("%s%s%s", prefix ? prefix : "", text, suffix ? suffix : "");
    Common_Free(text, "Common_Json_StandardPrint", __LINE__);
    return 0;
}

/*
 * Wraps the JSON library's C trees in JsonPtr, which deletes the whole tree it owns. Parsing
 * accepts one value with only whitespace after it, and printing copies the library's text into a
 * std::string and frees the buffer. Reads follow a slash path through Common_Json_GetItem. Writes
 * go through ParentOf, which makes missing objects on the way, and Put, which replaces a member of
 * the same key. A new item passes from its JsonPtr to the tree only when the library has linked it
 * to a parent; otherwise it is deleted.
 */
#include "tidectl/json_doc.h"

#include "common/memory.h"

namespace tidectl {

JsonPtr ParseJson(std::string_view text, std::string *error) {
    // The parser takes a NUL-terminated C string, which a string_view need not be; the error
    // offset is measured from this copy.
    std::string copy(text);
    const char *end = nullptr;
    const char *where = nullptr;
    JsonPtr doc(Common_Json_Parse(copy.c_str(), &end, &where));
    if (!doc) {
        if (error) {
            // The offset is where minus the copy's start, e.g. a failure 5 bytes in reads "at byte
            // 5"; with no position it is 0.
            size_t at = where ? static_cast<size_t>(where - copy.c_str()) : 0;
            *error = "not JSON (at byte " + std::to_string(at) + ")";
        }
        return nullptr;
    }
    // Only spaces, tabs, CR and LF may follow the value: "{}\n" parses, "{} x" fails.
    if (end) {
        while (*end == ' ' || *end == '\n' || *end == '\r' || *end == '\t') ++end;
        if (*end != '\0') {
            if (error) *error = "text after the JSON value";
            return nullptr;
        }
    }
    return doc;
}

JsonPtr NewObject() { return JsonPtr(Common_Json_New(nullptr, COMMON_JSON_OBJECT, nullptr, 0, 0)); }
JsonPtr NewArray() { return JsonPtr(Common_Json_New(nullptr, COMMON_JSON_ARRAY, nullptr, 0, 0)); }

std::string PrintJson(CommonJson *node, bool pretty) {
    int length = 0;
    char *text = pretty ? Common_Json_Print(node, &length) : Common_Json_PrintUnformatted(node, &length);
    if (!text) return {};
    // A negative length is taken as 0; NUL bytes at the end are then dropped so the string ends at
    // its last character.
    std::string out(text, static_cast<size_t>(length > 0 ? length : 0));
    // The printed buffer belongs to the library and is freed with its allocator.
    Common_Free(text, __func__, __LINE__);
    while (!out.empty() && out.back() == '\0') out.pop_back();
    return out;
}

CommonJson *NodeAt(CommonJson *node, const char *path) {
    return node ? Common_Json_GetItem(node, -1, path) : nullptr;
}

std::optional<std::string> TextAt(CommonJson *node, const char *path) {
    CommonJson *item = NodeAt(node, path);
    // Only the low 8 bits of type are compared. A string node whose value is null also gives
    // nullopt.
    if (!item || (item->type & 0xFF) != COMMON_JSON_STRING || !item->value) return std::nullopt;
    return std::string(item->value);
}

std::optional<int> IntAt(CommonJson *node, const char *path) {
    CommonJson *item = NodeAt(node, path);
    if (!item) return std::nullopt;
    switch (item->type & 0xFF) {
        // Doubles are truncated toward zero (2.9 gives 2, -2.9 gives -2), booleans give 1 or 0,
        // and strings, null, objects and arrays give nullopt.
        case COMMON_JSON_NUMBER: return item->intValue;
        case COMMON_JSON_DOUBLE: return static_cast<int>(item->doubleValue);
        case COMMON_JSON_TRUE: return 1;
        case COMMON_JSON_FALSE: return 0;
        default: return std::nullopt;
    }
}

namespace {

// The library adds at a path whose objects exist; the tool's writes make
// the missing ones ("head/seq" makes "head").
CommonJson *ParentOf(CommonJson *node, std::string_view path, std::string *last) {
    // Walks the path one slash-separated step at a time; empty steps are skipped, so "/head//seq"
    // acts as "head/seq". For "head/seq", "head" is found or made and "seq" goes to *last. A path
    // that ends in '/' leaves *last empty.
    CommonJson *current = node;
    size_t start = 0;
    for (;;) {
        size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) {
            *last = std::string(path.substr(start));
            return current;
        }
        std::string step(path.substr(start, slash - start));
        start = slash + 1;
        if (step.empty()) continue;
        CommonJson *next = Common_cJSON_GetObjectItem(current, step.c_str());
        if (!next) next = Common_Json_SetAttrValue(current, -1, step.c_str(), COMMON_JSON_OBJECT, nullptr, 0, 0);
        // Fails when a step names an existing member that is not an object, e.g. "head" holding a
        // number.
        if (!next || (next->type & 0xFF) != COMMON_JSON_OBJECT) return nullptr;
        current = next;
    }
}

void Put(CommonJson *node, const char *path, JsonPtr item) {
    std::string last;
    CommonJson *parent = node ? ParentOf(node, path, &last) : nullptr;
    // On failure the item is still owned by its JsonPtr, which deletes it on return.
    if (!parent || !item) return;
    // Replaces a member of the same key.
    if (Common_cJSON_GetObjectItem(parent, last.c_str())) Common_Json_Delete(Common_cJSON_DetachItemFromObject(parent, last.c_str()));
    // From here the item is raw; it is freed either by the tree or by the check below.
    CommonJson *raw = item.release();
    Common_cJSON_AddItemToObject(parent, last.c_str(), raw);
    // The library did not link the item, so it still belongs here and is deleted.
    if (!raw->parent) Common_Json_Delete(raw);
}

}  // namespace

void SetText(CommonJson *node, const char *path, std::string_view text) {
    std::string copy(text);
    Put(node, path, JsonPtr(Common_Json_New(nullptr, COMMON_JSON_STRING, copy.c_str(), 0, 0)));
}

void SetInt(CommonJson *node, const char *path, int value) {
    Put(node, path, JsonPtr(Common_Json_New(nullptr, COMMON_JSON_NUMBER, nullptr, value, 0)));
}

void SetDouble(CommonJson *node, const char *path, double value) {
    Put(node, path, JsonPtr(Common_Json_New(nullptr, COMMON_JSON_DOUBLE, nullptr, 0, value)));
}

void SetBool(CommonJson *node, const char *path, bool value) {
    Put(node, path, JsonPtr(Common_Json_New(nullptr, value ? COMMON_JSON_TRUE : COMMON_JSON_FALSE, nullptr, 0, 0)));
}

void SetNull(CommonJson *node, const char *path) {
    Put(node, path, JsonPtr(Common_Json_New(nullptr, COMMON_JSON_NULL, nullptr, 0, 0)));
}

void SetNode(CommonJson *node, const char *path, JsonPtr item) { Put(node, path, std::move(item)); }

void Append(CommonJson *array, JsonPtr item) {
    CommonJson *raw = item.release();
    Common_cJSON_AddItemToArray(array, raw);
    // The library leaves an item it could not take with the caller.
    if (raw && !raw->parent) Common_Json_Delete(raw);
}

}  // namespace tidectl

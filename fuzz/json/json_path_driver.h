// Drives the path operations from arbitrary bytes against a fixed document
// and checks the document: its links after each operation, and that it
// prints and reads back whole at the end. Input: records separated by a
// line feed, each an operation byte, an index byte and the path text; at
// most kMaxPathOperations of them are driven.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "json_checks.h"

namespace json_checks {

inline int Depth(const CommonJson *node) {
    int deepest = 0;
    for (const CommonJson *m = node->firstChild; m; m = m->next) {
        int d = Depth(m);
        if (d > deepest) deepest = d;
    }
    for (int i = 0; i < node->arrayCount; ++i) {
        int d = Depth(node->pArrays[i]);
        if (d > deepest) deepest = d;
    }
    int own = (node->type == COMMON_JSON_ARRAY || node->type == COMMON_JSON_OBJECT) ? 1 : 0;
    return deepest + own;
}

// Text that reads back as the same tree: no member without a key and no
// String without a value (both print as nothing).
inline bool Reparsable(const CommonJson *node) {
    if (node->type == COMMON_JSON_STRING && !node->value) return false;
    for (const CommonJson *m = node->firstChild; m; m = m->next)
        if (!m->name || !Reparsable(m)) return false;
    for (int i = 0; i < node->arrayCount; ++i)
        if (!Reparsable(node->pArrays[i])) return false;
    return true;
}

inline bool DocumentSound(CommonJson *doc) {
    if (!TreeConsistent(doc)) return false;
    std::string compact = Take(Common_cJSON_PrintUnformatted(doc, nullptr));
    std::string formatted = Take(Common_cJSON_Print(doc, nullptr));
    if (compact.empty() || formatted.empty()) return Depth(doc) > COMMON_JSON_MAX_DEPTH;
    if (!Reparsable(doc)) return true;
    CommonJson *again = Common_cJSON_ParseWithOpts(compact.c_str(), nullptr, nullptr, 1);
    if (!again) return false;
    bool same = Take(Common_cJSON_PrintUnformatted(again, nullptr)) == compact;
    Common_cJSON_Delete(again);
    return same;
}

// Enough for any sequence worth keeping (a deep chain of sets, a grown
// array walked and cut back) while an input stays cheap: printing and
// reading back a document that grows with every operation after each one
// made long inputs cost the square of their length.
inline constexpr int kMaxPathOperations = 64;

inline bool DrivePaths(const uint8_t *data, size_t size) {
    CommonJson *doc = Common_cJSON_Parse(
        R"({"Header":{"Code":0,"Uri":"/Update","Method":"GET"},)"
        R"("Data":{"List":[{"a":1},{"b":[1,2]},3,[[4]]],"Ipv4":"1.2.3.4","Empty":{}},"Version":2.5})",
        nullptr, nullptr);
    bool ok = doc != nullptr;
    size_t at = 0;
    for (int driven = 0; ok && driven < kMaxPathOperations && at + 2 <= size; ++driven) {
        uint8_t op = data[at];
        int index = static_cast<int>(data[at + 1] % 8) - 1;  // -1 .. 6
        size_t start = at + 2;
        size_t stop = start;
        while (stop < size && data[stop] != '\n') ++stop;
        std::string path(reinterpret_cast<const char *>(data + start), stop - start);
        at = stop + 1;
        const char *p = (op & 0x80) ? nullptr : path.c_str();

        switch (op & 7) {
            case 0: {
                int stepIndex = 0;
                char *name = nullptr;
                const char *rest = nullptr;
                if (Common_UriOneParse(p, &stepIndex, &name, &rest) == 0) {
                    if (rest && (rest < p || rest > p + path.size())) ok = false;
                    Common_Free(name, __func__, __LINE__);
                } else if (name || rest || stepIndex != -1) {
                    ok = false;
                }
                break;
            }
            case 1: {
                int type = -1;
                const char *text = nullptr;
                CommonJson *found =
                    Common_Json_GetAttrValue(doc, index, p, &type, &text, nullptr, nullptr);
                if (found && (found->type != type || found->value != text)) ok = false;
                break;
            }
            case 2:
            case 3: {
                int type = (op >> 3) & 7;
                CommonJson *made =
                    Common_Json_SetAttrValue(doc, index, p, type, path.c_str(), 7, 0.25);
                if (made && Common_Json_GetParent(made) == nullptr) ok = false;
                break;
            }
            case 4: {
                CommonJson *item = Common_cJSON_Parse(R"({"k":[1,{"z":null}]})", nullptr, nullptr);
                if (Common_Json_AddItem(doc, index, p, item) != 0) {
                    if (item && item->parent) ok = false;
                    Common_cJSON_Delete(item);
                }
                break;
            }
            case 5:
                Common_Json_Delete(Common_Json_DetachItem(doc, index, p));
                break;
            case 6: {
                CommonJson *found = Common_Json_GetItem(doc, index, p);
                if (found && found != doc) Common_Json_Delete(found);
                break;
            }
            default: {
                CommonJson *found = Common_Json_GetItem(doc, index, p);
                CommonJson *copy = Common_Json_Duplicate(found, 1);
                if (found && copy &&
                    Take(Common_cJSON_PrintUnformatted(found, nullptr)) !=
                        Take(Common_cJSON_PrintUnformatted(copy, nullptr)))
                    ok = false;
                Common_Json_Delete(copy);
                break;
            }
        }
        if (ok) ok = TreeConsistent(doc);
    }
    if (ok) ok = DocumentSound(doc);
    Common_cJSON_Delete(doc);
    return ok;
}

}  // namespace json_checks

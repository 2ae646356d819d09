// Properties of the JSON library that must hold for any input; used by the
// fuzz targets and by the unit tests that replay their corpora.
#pragma once

#include <cstring>
#include <string>

#include "common/memory.h"
#include "json/json.h"

namespace json_checks {

// Every link rule of the node model, over the whole tree.
inline bool TreeConsistent(const CommonJson *node) {
    int count = 0;
    const CommonJson *previous = nullptr;
    for (const CommonJson *member = node->firstChild; member; member = member->next) {
        if (member->parent != node || member->prev != previous) return false;
        if (!TreeConsistent(member)) return false;
        previous = member;
        ++count;
    }
    if (node->lastChild != previous || node->childCount != count) return false;
    if ((node->pArrays == nullptr) != (node->arraySize == 0)) return false;
    if (node->arraySize != 0) {
        // COMMON_JSON_ARRAY_STEP times a power of two.
        if (node->arraySize % COMMON_JSON_ARRAY_STEP != 0) return false;
        int steps = node->arraySize / COMMON_JSON_ARRAY_STEP;
        if ((steps & (steps - 1)) != 0) return false;
    }
    if (node->arrayCount < 0 || node->arrayCount > node->arraySize) return false;
    for (int i = 0; i < node->arraySize; ++i) {
        const CommonJson *element = node->pArrays[i];
        if (i >= node->arrayCount) {
            if (element) return false;
            continue;
        }
        if (!element || element->parent != node || element->next || element->prev) return false;
        if (!TreeConsistent(element)) return false;
    }
    return true;
}

inline std::string Take(char *printed) {
    if (!printed) return std::string();
    std::string text(printed);
    Common_Free(printed, __func__, __LINE__);
    return text;
}

// Parses text (a terminated copy of data), strictly as well as leniently,
// prints the tree both ways, and requires the printed text to be stable:
// the compact text parses, and after the rounds that normalise numbers
// («2.0000001» prints «2.000000», which reads back as 2 and prints «2») it
// prints unchanged. Returns false when a property breaks.
inline bool RoundTripHolds(const char *text) {
    const char *end = nullptr;
    const char *error = nullptr;
    CommonJson *strict = Common_cJSON_ParseWithOpts(text, &end, &error, 1);
    bool strictParsed = strict != nullptr;
    if (strict) {
        if (*end || error || !TreeConsistent(strict)) return false;
        Common_cJSON_Delete(strict);
    } else if (!error) {
        return false;
    }

    CommonJson *tree = Common_cJSON_Parse(text, &end, &error);
    if (!tree) return !strictParsed && error != nullptr;
    if (error || !TreeConsistent(tree)) return false;
    int length = -1;
    std::string formatted = Take(Common_cJSON_Print(tree, &length));
    if (formatted.empty() || length != static_cast<int>(formatted.size())) return false;
    std::string compact = Take(Common_cJSON_PrintUnformatted(tree, &length));
    Common_cJSON_Delete(tree);
    if (compact.empty() || length != static_cast<int>(compact.size())) return false;

    // Normalising takes at most two rounds: a Double such as 7.1e10+0.5
    // prints «7.100000e+10», reads back as an integral Double and prints
    // «71000000000», which reads back as a (saturated) Number.
    std::string rounds[3];
    std::string source = compact;
    for (auto &round : rounds) {
        CommonJson *again = Common_cJSON_ParseWithOpts(source.c_str(), nullptr, nullptr, 1);
        if (!again) return false;
        round = Take(Common_cJSON_PrintUnformatted(again, nullptr));
        Common_cJSON_Delete(again);
        source = round;
    }
    if (rounds[1] != rounds[2]) return false;

    // The formatted text reads back to the same document.
    CommonJson *fromFormatted = Common_cJSON_ParseWithOpts(formatted.c_str(), nullptr, nullptr, 1);
    if (!fromFormatted) return false;
    std::string viaFormatted = Take(Common_cJSON_PrintUnformatted(fromFormatted, nullptr));
    Common_cJSON_Delete(fromFormatted);
    return viaFormatted == rounds[0];
}

}  // namespace json_checks

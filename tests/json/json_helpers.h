// Small helpers shared by the JSON tests.
#pragma once

#include <memory>
#include <string>

#include "common/memory.h"
#include "json/json.h"

namespace json_test {

struct JsonDeleter {
    void operator()(CommonJson *node) const { Common_cJSON_Delete(node); }
};
using Tree = std::unique_ptr<CommonJson, JsonDeleter>;

inline Tree Parse(const char *text) {
    return Tree(Common_cJSON_Parse(text, nullptr, nullptr));
}

// The printed text, or "<null>" when printing fails.
inline std::string Text(char *printed) {
    if (!printed) return "<null>";
    std::string text(printed);
    Common_Free(printed, __func__, __LINE__);
    return text;
}
inline std::string Compact(CommonJson *node) {
    return Text(Common_cJSON_PrintUnformatted(node, nullptr));
}
inline std::string Formatted(CommonJson *node) {
    return Text(Common_cJSON_Print(node, nullptr));
}

}  // namespace json_test

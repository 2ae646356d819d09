// Owned JSON documents of the project's JSON library, and the few reads
// and writes the tool makes on them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"

namespace tidectl {

struct JsonDeleter {
    void operator()(CommonJson *node) const { Common_Json_Delete(node); }
};
using JsonPtr = std::unique_ptr<CommonJson, JsonDeleter>;

// Null with *error set when the text is not one JSON value.
JsonPtr ParseJson(std::string_view text, std::string *error);
JsonPtr NewObject();
JsonPtr NewArray();
// Compact text, or indented with pretty; empty when printing fails.
std::string PrintJson(CommonJson *node, bool pretty = false);

std::optional<std::string> TextAt(CommonJson *node, const char *path);
std::optional<int> IntAt(CommonJson *node, const char *path);
CommonJson *NodeAt(CommonJson *node, const char *path);

// Writes at a slash path, making the objects on the way and replacing a
// member of the same key.
void SetText(CommonJson *node, const char *path, std::string_view text);
void SetInt(CommonJson *node, const char *path, int value);
void SetDouble(CommonJson *node, const char *path, double value);
void SetBool(CommonJson *node, const char *path, bool value);
void SetNull(CommonJson *node, const char *path);
// Hands item to the tree at path (replacing a member of the same key).
void SetNode(CommonJson *node, const char *path, JsonPtr item);
void Append(CommonJson *array, JsonPtr item);

}  // namespace tidectl

// Small readers and builders over the path-addressed JSON layer, shared by
// the resources.
#pragma once

struct CommonJson;

// The String at path, or null when missing or of another type.
const char *update_json_Text(CommonJson *doc, const char *path);
// The Number at path into *value: true, or false when missing or of
// another type (*value unchanged).
bool update_json_Int(CommonJson *doc, const char *path, int *value);

// A reply envelope {"Header":{"Code":code[,"SendType":"Broadcast"]}[,"Data":{}]};
// null when memory is short.
CommonJson *update_json_NewReply(int code, bool broadcast, bool withData);
// Sets a String member; a null text adds nothing. false when it could
// not be set.
bool update_json_SetText(CommonJson *doc, const char *path, const char *text);
bool update_json_SetInt(CommonJson *doc, const char *path, int value);

// JSON text to tree and back.
#pragma once

#include "json/node.h"

// Parses one value. The error position (if asked for) is set to null and,
// on failure, to where parsing stopped. The end position (if asked for)
// receives the position after the value; with requireNullTerminated set,
// after the trailing whitespace, and anything but the end of the text there
// fails. Returns a new tree, or null.
CommonJson *Common_cJSON_ParseWithOpts(const char *text, const char **end, const char **error,
                                       int requireNullTerminated);
// The lenient form: text after the first complete value is ignored.
CommonJson *Common_cJSON_Parse(const char *text, const char **end, const char **error);

// Formatted (tabs, line breaks) and compact text in a new block that the
// caller releases with Common_Free; null on failure. The length (if asked
// for) receives the text's length.
char *Common_cJSON_Print(CommonJson *node, int *length);
char *Common_cJSON_PrintUnformatted(CommonJson *node, int *length);

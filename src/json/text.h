// JSON text to tree and back.
#pragma once

#include "json/node.h"

// Parses one value. The error position (if asked for) is set to null and,
// on failure, to where parsing stopped. The end position (if asked for)
// receives the position after the value; with requireNullTerminated set,
// after the trailing whitespace, and anything but the end of the text there
// fails. Returns a new tree, or null.
//
// A number is a Double when its text has a decimal point and a Number
// otherwise; a Number beyond the 32-bit range saturates at INT_MAX or
// INT_MIN («1e10» reads as 2147483647). Nesting deeper than
// COMMON_JSON_MAX_DEPTH fails at the bracket that goes too deep.
CommonJson *Common_cJSON_ParseWithOpts(const char *text, const char **end, const char **error,
                                       int requireNullTerminated);
// The lenient form: text after the first complete value is ignored.
CommonJson *Common_cJSON_Parse(const char *text, const char **end, const char **error);

// Formatted (tabs, line breaks) and compact text in a new block that the
// caller releases with Common_Free; null on failure (a type code above 7,
// nesting deeper than COMMON_JSON_MAX_DEPTH, memory). The length (if asked
// for) receives the text's length. A Double prints with "%.0f" when it is
// integral and below 1e60, with "%e" below 1e-6 or above 1e9, with "%f"
// otherwise; infinity and NaN, which JSON cannot express, print as null.
char *Common_cJSON_Print(CommonJson *node, int *length);
char *Common_cJSON_PrintUnformatted(CommonJson *node, int *length);

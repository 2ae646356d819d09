// Path-addressed access: "/Header/Code", "Data.Ipv4", "ResList[2]/Uri".
//
// Steps are separated by '/', '.' or '\'; a step is a name of letters,
// digits, '_' and '-', optionally followed by an index in brackets. Every
// operation also takes the caller's index: -1 for none, or an element of
// the array that the path ends at. Failures are reported by the result only.
#pragma once

#include "json/node.h"

// Parses the first step of path: 0, or -1 for an invalid path or a failed
// allocation. *index gets the step's bracket index or -1, *rest the start
// of the next step or null, *name (if name is not null and the step has a
// name) a new copy of the name that the caller releases with Common_Free.
int Common_UriOneParse(const char *path, int *index, char **name, const char **rest);

// Reading. Returned nodes and texts point into the document.
CommonJson *Common_Json_GetItem(CommonJson *node, int index, const char *path);
CommonJson *Common_Json_GetAttrValue(CommonJson *node, int index, const char *path, int *type,
                                     const char **text, int *intValue, double *doubleValue);
int Common_Json_GetAttr(CommonJson *node, int reserved, const char **name, int *type,
                        const char **text, int *intValue, double *doubleValue);
CommonJson *Common_Json_GetFirstChild(CommonJson *node);
CommonJson *Common_Json_GetNext(CommonJson *node);
CommonJson *Common_Json_GetParent(CommonJson *node);

// Writing. Type codes as COMMON_JSON_*; a String is made from a copy of
// text (a null text gives null).
CommonJson *Common_Json_New(const char *key, int type, const char *text, int intValue,
                            double doubleValue);
CommonJson *Common_Json_New_ex(const char *key, int type, const char *text, int intValue,
                               double doubleValue, const char *name, int line);
// 0 when the item has been taken into the document, -1 when it stays with the caller.
int Common_Json_AddItem(CommonJson *node, int index, const char *path, CommonJson *item);
// Makes a node and attaches it at the path, replacing a member of the same
// key; returns the new node, or null.
CommonJson *Common_Json_SetAttrValue(CommonJson *node, int index, const char *path, int type,
                                     const char *text, int intValue, double doubleValue);
CommonJson *Common_Json_SetAttrValue_ex(CommonJson *node, int index, const char *path, int type,
                                        const char *text, int intValue, double doubleValue,
                                        const char *name, int line);
CommonJson *Common_Json_DetachItem(CommonJson *node, int index, const char *path);
void Common_Json_Delete(CommonJson *node);
void Common_Json_Delete_ex(CommonJson *node, const char *name, int line);
CommonJson *Common_Json_Duplicate(CommonJson *node, int withChildren);

// Text.
CommonJson *Common_Json_Parse(const char *text, const char **end, const char **error);
char *Common_Json_Print(CommonJson *node, int *length);
char *Common_Json_PrintUnformatted(CommonJson *node, int *length);

// A printf-like function that receives "%s%s%s" and three texts.
typedef int (*CommonJsonPrinter)(const char *format, ...);
// Writes prefix, the formatted document and suffix through printer (printf
// when null); nothing is written if printing fails. Returns 0, or -1.
int Common_Json_StandardPrint(CommonJson *node, const char *prefix, const char *suffix,
                              CommonJsonPrinter printer);

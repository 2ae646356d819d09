// A small owning list: elements appended at the tail, read by position or
// by a search function, dropped all at once through the destroy function
// given at creation. A reader-writer lock guards the links and the count.
#pragma once

struct CommonDLinkList;

using CommonDListDestroy = void (*)(void *element);
// Returns 0 when element matches key.
using CommonDListCompare = int (*)(const void *element, const void *key);

// Makes an empty list in *list. -1 when an argument is missing or memory is short.
int Common_DList_Init(CommonDLinkList **list, CommonDListDestroy destroy);
// The list owns element from here on; on failure (-1) it stays the caller's.
int Common_DList_InsertTail(CommonDLinkList *list, void *element, int size);
// Drops every element through the destroy function; the list stays usable.
int Common_DList_DeleteAll(CommonDLinkList *list);
// The first element, from the head, for which compare gives 0; null if none.
// The element stays the list's: no other thread may empty the list meanwhile.
void *Common_DList_Search(CommonDLinkList *list, const void *key, CommonDListCompare compare);
int Common_DList_GetCount(CommonDLinkList *list);
// The element at a zero-based position; null when out of range.
void *Common_DList_GetNode(CommonDLinkList *list, int index);
// Drops every element and releases the list; *list is null after.
int Common_DList_Destroy(CommonDLinkList **list);

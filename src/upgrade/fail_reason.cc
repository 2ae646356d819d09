#include "upgrade/fail_reason.h"

#include "common/log.h"

namespace {
// Written by the task thread only, read once it has been joined.
char g_text[UPDATE_REASON_TEXT_SIZE];
const char *g_code = nullptr;
}  // namespace

void update_reason_TaskBegin() {
    g_code = nullptr;
    g_text[0] = '\0';
    Common_Log_KeepLastError(g_text, sizeof g_text);
}

void update_reason_Mark(const char *code) {
    if (g_code) return;
    g_code = code;
    Common_Log_KeepLastError(nullptr, 0);
}

const char *update_reason_TaskCode() { return g_code ? g_code : UPDATE_REASON_INSTALL; }

const char *update_reason_TaskText() { return g_text; }

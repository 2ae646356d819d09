// Shared by the request tests: envelopes from JSON text, compact printing,
// and a version record loaded from the fixture files.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/memory.h"
#include "core/update_info.h"
#include "identity/fake_core.h"
#include "identity/paths.h"
#include "identity/temp_root.h"
#include "identity/version.h"
#include "json/json.h"

inline CommonJson *Envelope(const std::string &json) { return Common_Json_Parse(json.c_str(), nullptr, nullptr); }

inline std::string Compact(CommonJson *doc) {
    char *text = Common_Json_PrintUnformatted(doc, nullptr);
    std::string out = text ? text : "<null>";
    Common_Free(text, __func__, __LINE__);
    return out;
}

inline std::string TextAt(CommonJson *doc, const char *path) {
    CommonJson *node = Common_Json_GetItem(doc, -1, path);
    return node && node->value ? node->value : "<none>";
}

inline int IntAt(CommonJson *doc, const char *path) {
    CommonJson *node = Common_Json_GetItem(doc, -1, path);
    return node ? node->intValue : -99999;
}

// The device: serial number "CORESN0001" and the rest of the full fixture.
class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        NoCoreService();
        ::setenv("TIDE_SIM_ROOT", sim_.c_str(), 1);
        record_ = update_version_GetHandle();
        update_version_Clear(record_);
        update_paths_SetRoot(FixturePath("identity/fixtures/full").c_str());
        ASSERT_EQ(update_version_Init(record_), 0);
        bstart = 0;
    }
    void TearDown() override {
        bstart = 0;
        update_version_Clear(record_);
        update_paths_SetRoot(nullptr);
        ::unsetenv("TIDE_SIM_ROOT");
    }

    UpdateVersionInfo *record_ = nullptr;
    TempRoot sim_;
};

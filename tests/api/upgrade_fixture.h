// Shared set-up of the upgrade control resource tests: a recorded device,
// a cleared job, the update lock, and requests written as JSON text.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "api/resource.h"
#include "common/memory.h"
#include "common/thread.h"
#include "core/stages.h"
#include "core/update_info.h"
#include "device/device_recorder.h"
#include "json/json.h"

// Lets a unique_ptr free a parsed request or a reply tree with the JSON library's own delete.
struct JsonDeleter {
    void operator()(CommonJson *node) const { Common_Json_Delete(node); }
};
using JsonPtr = std::unique_ptr<CommonJson, JsonDeleter>;

// Each test gets a fresh recorder and a cleared global job, so no test sees the job or device
// files of another.
class UpgradeApiTest : public ::testing::Test {
protected:
    // TIDE_SIM_ROOT points the code under test at the recorder's directory, and device is already
    // built when the body runs. The update lock is shared by the whole process, so it is created
    // only when the first fixture finds it empty.
    UpgradeApiTest() {
        ::setenv("TIDE_SIM_ROOT", device.root().c_str(), 1);
        if (!*update_info_Lock()) Common_Lock_Create(update_info_Lock(), "Update_Lock");
        // Freeing releases the strings a previous test left in the job, and clearing then resets
        // every field, including szUri.
        updateInfoFree(&job, 0);
        update_info_Clear(&job);
        bstart = 0;
        nRebootTime = UPDATE_DEFAULT_REBOOT_TIME;
    }
    ~UpgradeApiTest() override {
        updateInfoFree(&job, 0);
        update_info_Clear(&job);
        ::unsetenv("TIDE_SIM_ROOT");
    }

    // Runs a resource on the request text; returns its code and keeps the reply.
    int Call(UpdateResourceProc proc, const std::string &request) {
        // A request that does not parse fails the test, but proc is still called with the null
        // tree.
        JsonPtr in(Common_Json_Parse(request.c_str(), nullptr, nullptr));
        EXPECT_TRUE(in) << request;
        CommonJson *out = nullptr;
        int code = proc("", in.get(), &out);
        // The resource's reply, or null, replaces the previous reply and frees it.
        reply.reset(out);
        return code;
    }
    // Fails the test and returns 0 when the member is missing or is not a number.
    int Number(const char *path) const {
        int type = -1;
        int value = 0;
        EXPECT_TRUE(Common_Json_GetAttrValue(reply.get(), -1, path, &type, nullptr, &value, nullptr)) << path;
        EXPECT_EQ(type, COMMON_JSON_NUMBER) << path;
        return value;
    }
    // A missing or non-text member reads as "", so an expected "" also matches a member that is
    // absent.
    std::string Text(const char *path) const {
        const char *text = nullptr;
        Common_Json_GetAttrValue(reply.get(), -1, path, nullptr, &text, nullptr, nullptr);
        return text ? text : "";
    }
    // uri, method and data are pasted in without escaping, so they must not contain quotes.
    // Envelope("/Update/Capabilities", "get") gives
    // {"Header":{"Uri":"/Update/Capabilities","Method":"get"},"Data":{}}.
    static std::string Envelope(const char *uri, const char *method, const std::string &data = "{}") {
        return std::string(R"({"Header":{"Uri":")") + uri + R"(","Method":")" + method + R"("},"Data":)" + data +
               "}";
    }

    // Refers to the single global job, which both the resources and the tests read and set.
    UpdateInfo &job = *update_info_Get();
    DeviceRecorder device;
    JsonPtr reply;
};

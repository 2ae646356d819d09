/*
 * Tests for loading the custom update settings. update_load_custom reads
 * root/res/custom/update.json under the root set by update_paths_SetRoot and keeps a sensor model
 * override, which update_custom_GetSensorModel returns. Before each test the fixture clears the
 * override and points the paths at a fresh TempRoot, and it undoes both afterwards.
 */
#include "identity/custom.h"

#include <gtest/gtest.h>

#include <string>

#include "identity/paths.h"
#include "identity/temp_root.h"

namespace {

class CustomTest : public ::testing::Test {
protected:
    void SetUp() override {
        update_custom_Reset();
        update_paths_SetRoot(root_.c_str());
    }
    void TearDown() override {
        update_custom_Reset();
        update_paths_SetRoot(nullptr);
    }
    void Settings(const std::string &json) { root_.Write("root/res/custom/update.json", json); }

    TempRoot root_;
};

TEST_F(CustomTest, MissingFileLeavesNoOverride) {
    // A missing file returns -1 and leaves no override.
    EXPECT_EQ(update_load_custom(), -1);
    EXPECT_EQ(update_custom_GetSensorModel(), nullptr);
}

TEST_F(CustomTest, SensorModelIsFoundWhateverTheKeyCase) {
    for (const char *key : {"SensorModelCustom", "sensormodelcustom"}) {
        SCOPED_TRACE(key);
        // Clearing on each pass keeps the first key's result from passing the second check.
        update_custom_Reset();
        Settings(std::string("{\"") + key + "\": \"SC2336-v2x\"}");
        EXPECT_EQ(update_load_custom(), 0);
        ASSERT_NE(update_custom_GetSensorModel(), nullptr);
        EXPECT_STREQ(update_custom_GetSensorModel(), "SC2336-v2x");
    }
}

TEST_F(CustomTest, WhatIsNotATextChangesNothing) {
    // A number under the key, a different key and text that is not JSON all return 0 but leave the
    // override null.
    for (const char *json : {R"({"SensorModelCustom": 2053})", R"({"Other": "x"})", "not json"}) {
        SCOPED_TRACE(json);
        Settings(json);
        EXPECT_EQ(update_load_custom(), 0);
        EXPECT_EQ(update_custom_GetSensorModel(), nullptr);
    }
}

TEST_F(CustomTest, LongSensorModelIsCutTo31Characters) {
    const std::string forty(40, 'm');
    Settings(R"({"SensorModelCustom": ")" + forty + "\"}");
    ASSERT_EQ(update_load_custom(), 0);
    // Of the 40 characters, only the first 31 are kept.
    EXPECT_EQ(std::string(update_custom_GetSensorModel()), forty.substr(0, 31));
}

}  // namespace

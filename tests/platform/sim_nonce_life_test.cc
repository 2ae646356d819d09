// The simulated camera's nonce life: a test may shorten it, never
// lengthen it, and anything but a positive number leaves the agent's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/nonce_life.h"

namespace {

TEST(SimNonceLife, OnlyShortensTheAgentsLife) {
    const std::string root = std::filesystem::temp_directory_path() / ("nonce-life-" + std::to_string(getpid()));
    std::filesystem::create_directories(root);
    ::setenv("TIDE_SIM_ROOT", root.c_str(), 1);
    constexpr int64_t kLife = 30000;
    EXPECT_EQ(Platform_NonceLifeMs(kLife), kLife);  // no file
    const struct {
        const char *text;
        int64_t life;
    } cases[] = {{"2000\n", 2000}, {"29999", 29999}, {"30000", kLife}, {"90000", kLife},
                 {"0", kLife},     {"-5", kLife},    {"soon", kLife},  {"", kLife}};
    for (const auto &c : cases) {
        std::ofstream(root + "/nonce_life_ms") << c.text;
        EXPECT_EQ(Platform_NonceLifeMs(kLife), c.life) << "'" << c.text << "'";
    }
    ::unsetenv("TIDE_SIM_ROOT");
    std::filesystem::remove_all(root);
}

}  // namespace

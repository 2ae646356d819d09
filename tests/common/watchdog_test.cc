/*
 * Drives the watchdog calls against a simulated device: each test points TIDE_SIM_ROOT at a fresh
 * TempDir, and Events reads back the watchdog.log that the simulation writes under that root, one
 * request a line. A root holding watchdog.disabled, or a root that does not exist, makes every
 * call fail with -1 and print the device path.
 */
#include "common/watchdog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "test_support.h"

namespace {

class WatchdogTest : public ::testing::Test {
  protected:
    // The last argument 1 overwrites a root left over from another test.
    void SetUp() override { setenv("TIDE_SIM_ROOT", root_.Path().c_str(), 1); }
    void TearDown() override { unsetenv("TIDE_SIM_ROOT"); }
    std::string Events() const {
        std::ifstream in(root_.File("watchdog.log"));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    TempDir root_;
};

}  // namespace

TEST_F(WatchdogTest, EveryOperationIsOneRequestToTheDevice) {
    EXPECT_EQ(Wtdg_Start(), 0);
    EXPECT_EQ(Wtdg_SetTime(120), 0);
    EXPECT_EQ(Wtdg_SetTime(121), 0);
    EXPECT_EQ(Wtdg_Feed(), 0);
    EXPECT_EQ(Wtdg_Stop(), 0);
    // Both SetTime calls reach the device as "timeout 60", one request each.
    EXPECT_EQ(Events(), "enable\ntimeout 60\ntimeout 60\nkeepalive\ndisable\n");
}

TEST_F(WatchdogTest, UnopenableDeviceGivesMinusOne) {
    // An empty watchdog.disabled under the root makes opening the device fail.
    int fd = open(root_.File("watchdog.disabled").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    testing::internal::CaptureStdout();
    EXPECT_EQ(Wtdg_Feed(), -1);
    EXPECT_EQ(Wtdg_Start(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "open wtdg ko fail:/dev/watchdog\nopen wtdg ko fail:/dev/watchdog\n");
    EXPECT_EQ(Events(), "");

    // A root that does not exist also fails. The output is captured only to keep it out of the
    // test log.
    setenv("TIDE_SIM_ROOT", root_.File("missing").c_str(), 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(Wtdg_Stop(), -1);
    testing::internal::GetCapturedStdout();
}

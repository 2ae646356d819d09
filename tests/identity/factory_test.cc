#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/memory.h"
#include "identity/temp_root.h"
#include "identity/update_common.h"
#include "platform/factory.h"

namespace {

TEST(FactoryData, ParsesKeyValueLines) {
    struct Case {
        const char *text;
        int size;
        const char *expected;  // null: not found
    };
    const Case cases[] = {
        {"SerialNumber=ABC123\n", 64, "ABC123"},
        {"  SerialNumber =  ABC 123 \r\nHardVersion=2\n", 64, "ABC 123"},
        {"# SerialNumber=OLD\nSerialNumber=NEW", 64, "NEW"},
        {"SerialNumber=FIRST\nSerialNumber=SECOND\n", 64, "FIRST"},
        {"SerialNumberX=1\nXSerialNumber=2\n", 64, nullptr},
        {"SerialNumber=\n", 64, nullptr},
        {"SerialNumber ABC\n", 64, nullptr},
        {"SerialNumber=12345678\n", 8, nullptr},  // does not fit with its terminator
        {"SerialNumber=1234567\n", 8, "1234567"},
        {"", 64, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        char buffer[64] = "unchanged";
        int n = Platform_Factory_Parse(c.text, static_cast<int>(std::strlen(c.text)), PLATFORM_FACTORY_SERIAL_NUMBER,
                                       buffer, c.size);
        if (c.expected) {
            EXPECT_EQ(n, static_cast<int>(std::strlen(c.expected)));
            EXPECT_STREQ(buffer, c.expected);
        } else {
            EXPECT_EQ(n, -1);
        }
    }
}

TEST(FactoryData, ComesFromTheSimulatedCameraFile) {
    TempRoot sim;
    ::setenv("TIDE_SIM_ROOT", sim.c_str(), 1);
    EXPECT_EQ(update_common_GetSerialNumber(), nullptr);

    sim.Write("factory.ini", "SerialNumber=SN-9\nBoardId=T31X_V2\n");
    char *serial = update_common_GetSerialNumber();
    ASSERT_NE(serial, nullptr);
    EXPECT_STREQ(serial, "SN-9");
    Common_Free(serial, __func__, __LINE__);
    EXPECT_EQ(update_common_GetHardwareVersion(), nullptr);
    char board[32];
    EXPECT_EQ(Platform_Factory_Read(PLATFORM_FACTORY_BOARD_ID, board, sizeof board), 7);
    EXPECT_STREQ(board, "T31X_V2");
    ::unsetenv("TIDE_SIM_ROOT");
}

}  // namespace

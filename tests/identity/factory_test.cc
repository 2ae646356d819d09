/*
 * Checks the factory-data reader at two levels: Platform_Factory_Parse on in-memory text, and the
 * file-backed readers that look for factory.ini under the directory named by TIDE_SIM_ROOT. The
 * table test passes each text with a buffer size. It then compares either the returned length and
 * the copied string, or the failure code. The second test takes one simulated root from no file,
 * to an oversized file, to a valid one, and checks that no data, unreadable data and a missing
 * item each give a different result.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/memory.h"
#include "identity/temp_root.h"
#include "identity/update_common.h"
#include "platform/factory.h"
#include "platform/factory_file.h"

namespace {

TEST(FactoryData, ParsesKeyValueLines) {
    struct Case {
        std::string text;
        int size;
        const char *expected;  // null: not found
        int failure;           // the result when not found
    };
    // The two failure codes a case can expect: the key is absent or has an empty value, or the
    // value cannot be handed over whole.
    const int missing = PLATFORM_FACTORY_MISSING, error = PLATFORM_FACTORY_UNREADABLE;
    // With size 8, a value of 7 characters fits with its terminator and returns 7, while one of 8
    // characters needs 9 bytes and is an error. Spaces around the key and the value are trimmed, a
    // line starting with # is skipped, and the first of two matching lines wins.
    const Case cases[] = {
        {"SerialNumber=ABC123\n", 64, "ABC123", 0},
        {"  SerialNumber =  ABC 123 \r\nHardVersion=2\n", 64, "ABC 123", 0},
        {"# SerialNumber=OLD\nSerialNumber=NEW", 64, "NEW", 0},
        {"SerialNumber=FIRST\nSerialNumber=SECOND\n", 64, "FIRST", 0},
        {"SerialNumberX=1\nXSerialNumber=2\n", 64, nullptr, missing},
        {"SerialNumber=\n", 64, nullptr, missing},
        {"SerialNumber ABC\n", 64, nullptr, missing},
        {"", 64, nullptr, missing},
        // A value that cannot be handed over whole is an error, never a
        // missing item: readers that fail closed must tell them apart.
        {"SerialNumber=12345678\n", 8, nullptr, error},  // does not fit with its terminator
        {"SerialNumber=1234567\n", 8, "1234567", 0},
        {std::string("SerialNumber=12\0" "34\n", 18), 64, nullptr, error},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // Prefilled so a case that writes nothing leaves known text, but failing cases check only
        // the return value, not the buffer.
        char buffer[64] = "unchanged";
        // The text goes in with an explicit length, so the case with an embedded NUL reaches the
        // parser in full (18 bytes) instead of stopping at that NUL.
        int n = Platform_Factory_Parse(c.text.data(), static_cast<int>(c.text.size()), PLATFORM_FACTORY_SERIAL_NUMBER,
                                       buffer, c.size);
        if (c.expected) {
            EXPECT_EQ(n, static_cast<int>(std::strlen(c.expected)));
            EXPECT_STREQ(buffer, c.expected);
        } else {
            EXPECT_EQ(n, c.failure);
        }
    }
}

TEST(FactoryData, ComesFromTheSimulatedCameraFile) {
    TempRoot sim;
    ::setenv("TIDE_SIM_ROOT", sim.c_str(), 1);
    // The simulated root is still empty here: there is no factory.ini, so the serial accessor
    // returns null.
    EXPECT_EQ(update_common_GetSerialNumber(), nullptr);
    char value[32];
    EXPECT_EQ(Platform_Factory_Read(PLATFORM_FACTORY_BOARD_ID, value, sizeof value), PLATFORM_FACTORY_NO_DATA)
        << "no factory data is not the same as data without the item";

    // A file past the limit is not read in part: the item could lie beyond.
    sim.Write("factory.ini", "BoardId=T31X_V2\n" + std::string(PLATFORM_FACTORY_FILE_MAX, '#'));
    // The file is the board line plus PLATFORM_FACTORY_FILE_MAX padding bytes, so it is over the
    // limit even though the item sits at its very start.
    EXPECT_EQ(Platform_Factory_Read(PLATFORM_FACTORY_BOARD_ID, value, sizeof value), PLATFORM_FACTORY_UNREADABLE);

    sim.Write("factory.ini", "SerialNumber=SN-9\nBoardId=T31X_V2\n");
    char *serial = update_common_GetSerialNumber();
    ASSERT_NE(serial, nullptr);
    EXPECT_STREQ(serial, "SN-9");
    // The serial is heap memory owned by the caller, released through the library's allocator.
    Common_Free(serial, __func__, __LINE__);
    // The file has no HardVersion line, so this accessor gives null even though factory data now
    // exists.
    EXPECT_EQ(update_common_GetHardwareVersion(), nullptr);
    char board[32];
    // Seven is the length of "T31X_V2" as copied, without its terminator.
    EXPECT_EQ(Platform_Factory_Read(PLATFORM_FACTORY_BOARD_ID, board, sizeof board), 7);
    EXPECT_STREQ(board, "T31X_V2");
    ::unsetenv("TIDE_SIM_ROOT");
}

}  // namespace

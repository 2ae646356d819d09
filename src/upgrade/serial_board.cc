/*
 * Copies at most four characters into a terminated buffer, so "%x" reads no further; a null serial
 * gives 0.
 */
#include "upgrade/serial_board.h"

#include <cstdio>
#include <cstring>

unsigned update_board_type_OfSerial(const char *serial) {
    char head[UPDATE_SERIAL_BOARD_CHARS + 1] = "";
    if (serial) std::strncat(head, serial, UPDATE_SERIAL_BOARD_CHARS);
    unsigned value = 0;
    if (std::sscanf(head, "%x", &value) != 1) return 0;
    return value;
}

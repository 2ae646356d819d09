// The board type a camera checks package files against when no board
// type file lies beside the upgrade file: the serial number's first four
// characters read as the C library's "%x" reads them. The PC tool reads
// it the same way, so that it refuses what the camera would refuse and
// nothing more.
#pragma once

// Characters of the serial number that make the board type.
inline constexpr int UPDATE_SERIAL_BOARD_CHARS = 4;

// The board type of a serial number; 0 when there is none, it is empty, or
// its first characters hold no number. Blanks before the number, a sign
// and a "0x" prefix are read as scanf reads them (so "-1" gives
// 0xFFFFFFFF as an unsigned value).
unsigned update_board_type_OfSerial(const char *serial);

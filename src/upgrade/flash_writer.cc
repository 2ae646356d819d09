#include "upgrade/flash_writer.h"

// Refuses every write until the writer is in place.

int Zorv_update_Flash_WriteMtd(int, const unsigned char *, unsigned, unsigned, unsigned) { return -1; }

int Zorv_update_Flash_WriteFileMtd(int, FILE *, unsigned, unsigned, unsigned) { return -1; }

int Zorv_update_Flash_WriteMtd_ByName(const char *, const unsigned char *, unsigned, unsigned, unsigned) {
    return -1;
}

int Zorv_update_Flash_WriteFileMtd_ByName(const char *, FILE *, unsigned, unsigned, unsigned) { return -1; }

unsigned Zorv_update_Flash_GetEWStatus() { return 0; }

// Installs one upgrade file for real, for the system tests inside the
// simulated camera: the installer the file's first four bytes choose, with
// the device's own shell, mounts and flash. Prints "result <n>".
//   install_probe FILE [BOARD_TYPE]
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "upgrade/installers.h"
#include "upgrade/update_server.h"

int main(int argc, char **argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: install_probe FILE [BOARD_TYPE]\n");
        return 2;
    }
    UpdateServerItem item;
    item.boardType = argc == 3 ? static_cast<int>(std::strtol(argv[2], nullptr, 0)) : 0;
    item.file = std::fopen(argv[1], "rb");
    if (!item.file) {
        std::perror(argv[1]);
        return 2;
    }
    char magic[4] = {};
    const bool rpuf = std::fread(magic, 1, sizeof magic, item.file) == sizeof magic &&
                      std::memcmp(magic, "BRPU", sizeof magic) == 0;
    std::rewind(item.file);
    int result;
    if (rpuf) {
        updateRpu_Begin();
        result = updateRpu_Upgrade(&item, argv[1]);
    } else {
        result = updateBupf_Upgrade(&item, argv[1]);
    }
    std::fclose(item.file);
    std::printf("result %d\n", result);
    return 0;
}

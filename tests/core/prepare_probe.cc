// Runs the preparation routines for real, for the system tests inside the
// simulated camera. Each argument is one step, done in order:
//   kill        killProcess
//   umount      udpate_common_UmountPartition, printing "umount <result>"
//   wait:PATH   waits (at most 30 s) until PATH exists
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/clock.h"
#include "core/prepare.h"
#include "device/unmount.h"

namespace {
constexpr int kWaitLimitMs = 30 * 1000;
constexpr int kWaitStepUs = 100 * 1000;
}  // namespace

int main(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "kill") == 0) {
            killProcess();
            std::printf("kill\n");
        } else if (std::strcmp(argv[i], "umount") == 0) {
            std::printf("umount %d\n", udpate_common_UmountPartition());
        } else if (std::strncmp(argv[i], "wait:", 5) == 0) {
            for (int waited = 0; ::access(argv[i] + 5, F_OK) != 0; waited += kWaitStepUs / 1000) {
                if (waited >= kWaitLimitMs) return 1;
                Common_Sleep(0, kWaitStepUs);
            }
        } else {
            std::fprintf(stderr, "unknown step %s\n", argv[i]);
            return 2;
        }
        std::fflush(stdout);
    }
    return 0;
}

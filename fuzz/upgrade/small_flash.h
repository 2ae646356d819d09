// A small simulated flash chip for the installers' fuzz targets, made
// once per process: a NOR boot partition and a NAND app partition with a
// bad block, filled with a pattern, and the factory data's board number.
// Unchanged() tells whether the images and the description (which holds
// the bad-block table) are still as they were made: a refused file must
// leave them so. A watch on each tells, at one read for all of them per
// input: any write through the chip's seam, a truncation, a file replaced
// or removed, or its times set, leaves an event.
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "upgrade/sim_flash_fixture.h"

namespace fuzz_flash {

inline constexpr uint32_t kBoard = 0xA31C;
inline constexpr uint32_t K = 1024;

class SmallFlash {
public:
    SmallFlash() {
        flash_.Nor(0, "boot", 64 * K, 4 * K);
        flash_.Nand(1, "app", 128 * K, 16 * K, 2 * K).badBlocks = {32 * K};
        flash_.Create();
        for (int n = 0; n < 2; ++n) {
            FlashBytes image(flash_.Image(n).size());
            for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<unsigned char>(i * 7 + n);
            flash_.SetImage(n, image);
        }
        std::ofstream(flash_.Root() + "/factory.ini") << "BoardNumber=0xA31C\n";
        // Without its watches the target would pass every input unchecked.
        watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (watch_ < 0) std::abort();
        for (const std::string &path : {SimFlash_ImagePath(0), SimFlash_ImagePath(1),
                                        flash_.Dir() + "/" + SIM_FLASH_DESCRIPTION}) {
            if (inotify_add_watch(watch_, path.c_str(), kChanges) < 0) std::abort();
        }
    }
    ~SmallFlash() { close(watch_); }
    SmallFlash(const SmallFlash &) = delete;
    SmallFlash &operator=(const SmallFlash &) = delete;

    // Nothing to read: no event since the flash was made. Once changed, it
    // stays so (the events are not consumed; the target stops anyway).
    bool Unchanged() const {
        alignas(inotify_event) char event[sizeof(inotify_event) + NAME_MAX + 1];
        return read(watch_, event, sizeof event) < 0 && errno == EAGAIN;
    }
    const std::string &Root() const { return flash_.Root(); }

private:
    static constexpr uint32_t kChanges = IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
    SimFlashFixture flash_;
    int watch_ = -1;
};

}  // namespace fuzz_flash

// A small simulated flash chip for the installers' fuzz targets, made
// once per process: a NOR boot partition and a NAND app partition with a
// bad block, filled with a pattern, and the factory data's board number.
// Unchanged() tells whether the images and the description (which holds
// the bad-block table) are still as they were made: a refused file must
// leave them so. Their modification times tell, at a stat per file: any
// write through the chip's seam sets them.
#pragma once

#include <sys/stat.h>

#include <cstdint>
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
        before_ = Snapshot();
    }
    bool Unchanged() const { return Snapshot() == before_; }
    const std::string &Root() const { return flash_.Root(); }

private:
    std::string Snapshot() const {
        std::string all;
        for (const std::string &path : {SimFlash_ImagePath(0), SimFlash_ImagePath(1),
                                        flash_.Dir() + "/" + SIM_FLASH_DESCRIPTION}) {
            struct stat st {};
            if (stat(path.c_str(), &st) != 0) return "missing " + path;
            all += path + ":" + std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
                   std::to_string(st.st_mtim.tv_nsec) + ";";
        }
        return all;
    }
    SimFlashFixture flash_;
    std::string before_;
};

}  // namespace fuzz_flash

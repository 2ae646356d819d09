// A 32 MiB file written to a simulated NAND partition by the file writer.
// Prints, higher being better:
//   "flash write with read-back: <ratio>x"  throughput with the read-back
//                                           over throughput without it;
//   "flash write vs pause floor: <ratio>x"  the time the writer's pauses
//                                           alone take over its real time.
// The floor is measured, not computed: the same number of pauses slept
// in the same run, so that a busy machine's late wake-ups weigh on both.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/clock.h"
#include "upgrade/flash_writer.h"
#include "upgrade/flash_writer_state.h"

namespace {

constexpr uint32_t kSize = 32u << 20;        // the file
constexpr uint32_t kPartition = 32u << 20;  // the partition it fills
constexpr uint32_t kEraseSize = 128u << 10;
constexpr uint32_t kPageSize = 2048;
constexpr int kDevice = 4;
constexpr int kRounds = 3;  // best of, in turns

// The chip's files live in memory where the host allows it: the figures
// are about the writer, not about the host's disk.
std::filesystem::path ScratchBase() {
    std::error_code ec;
    if (std::filesystem::is_directory("/dev/shm", ec) && access("/dev/shm", W_OK) == 0) return "/dev/shm";
    return std::filesystem::temp_directory_path();
}

// A scratch chip under $TIDE_SIM_ROOT, removed at the end.
class ScratchChip {
public:
    ScratchChip() {
        std::string pattern = (ScratchBase() / "tide-flash-bench-XXXXXX").string();
        if (mkdtemp(pattern.data())) root_ = pattern;
        std::filesystem::create_directories(root_ + "/flash");
        setenv("TIDE_SIM_ROOT", root_.c_str(), 1);
        std::ofstream(root_ + "/flash/partitions.json")
            << "{\"Partitions\": [{\"Number\": " << kDevice << ", \"Name\": \"app\", \"Type\": \"NAND\", \"Size\": "
            << kPartition << ", \"EraseSize\": " << kEraseSize << ", \"PageSize\": " << kPageSize << "}]}\n";
        std::vector<char> erased(kPartition, static_cast<char>(0xFF));
        std::ofstream(root_ + "/flash/mtd" + std::to_string(kDevice) + ".img", std::ios::binary)
            .write(erased.data(), static_cast<std::streamsize>(erased.size()));
    }
    ~ScratchChip() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    bool ok() const { return !root_.empty(); }

private:
    std::string root_;
};

struct Run {
    double seconds = 1e30;
    uint32_t pauses = 0;
};

Run WriteOnce(FILE *file, bool readBack) {
    FlashWriterState &state = FlashWriter_State();
    state.readBack.store(readBack);
    const uint32_t pausesBefore = state.pauses.load();
    std::rewind(file);
    const auto start = std::chrono::steady_clock::now();
    const int result = Zorv_update_Flash_WriteFileMtd(kDevice, file, kSize, 0, 0);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (result != 0) {
        std::fprintf(stderr, "flash_bench: the write failed\n");
        std::exit(1);
    }
    return {took.count(), state.pauses.load() - pausesBefore};
}

double PausesOnly(uint32_t pauses) {
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < pauses; ++i) Common_Sleep(0, FLASH_WRITER_PAUSE_US);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return took.count();
}

}  // namespace

int main() {
    ScratchChip chip;
    if (!chip.ok()) return 1;
    FILE *file = std::tmpfile();
    if (!file) return 1;
    uint32_t x = 0x9E3779B9;
    for (uint32_t i = 0; i < kSize; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        std::fputc(static_cast<int>(x & 0xFF), file);
    }

    Run with, without;
    double floor = 1e30;
    for (int i = 0; i < kRounds; ++i) {
        Run a = WriteOnce(file, true);
        Run b = WriteOnce(file, false);
        double c = PausesOnly(a.pauses);
        if (a.seconds < with.seconds) with = a;
        if (b.seconds < without.seconds) without = b;
        if (c < floor) floor = c;
    }
    std::fclose(file);
    FlashWriter_State().readBack.store(true);

    std::printf("flash write with read-back: %.2fx\n", without.seconds / with.seconds);
    std::printf("flash write vs pause floor: %.2fx\n", floor / with.seconds);
    std::fprintf(stderr, "flash_bench: %u MiB in %.3f s with read-back, %.3f s without; %u pauses (%.3f s, %.3f s slept)\n",
                 kSize >> 20, with.seconds, without.seconds, with.pauses, with.pauses * (FLASH_WRITER_PAUSE_US / 1e6),
                 floor);
    return 0;
}

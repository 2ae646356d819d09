// A simulated flash chip in a scratch directory, for tests that write
// through the flash seam: describe the partitions, Create() the files
// (images erased to 0xFF), run the code, then compare whole images and
// bad-block tables. $TIDE_SIM_ROOT points at the scratch directory while
// the object lives.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/flash_chip.h"

using FlashBytes = std::vector<unsigned char>;

struct SimFlashSpec {
    int number = 0;
    std::string name;
    bool nand = false;
    uint32_t size = 0;
    uint32_t eraseSize = 0;
    uint32_t pageSize = 1;
    std::vector<uint32_t> badBlocks;
    // Injected faults (offsets in the partition); see sim/README.md.
    std::vector<uint32_t> eraseFail;
    std::vector<uint32_t> writeFail;
    std::vector<uint32_t> goesBad;
    bool ram = false;  // listed as "RAM": not flash
};

class SimFlashFixture {
public:
    SimFlashFixture() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tide-flash-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
        std::filesystem::create_directories(Dir());
        const char *old = std::getenv("TIDE_SIM_ROOT");
        if (old) oldRoot_ = old;
        ::setenv("TIDE_SIM_ROOT", root_.c_str(), 1);
    }
    ~SimFlashFixture() {
        if (oldRoot_) {
            ::setenv("TIDE_SIM_ROOT", oldRoot_->c_str(), 1);
        } else {
            ::unsetenv("TIDE_SIM_ROOT");
        }
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    SimFlashFixture(const SimFlashFixture &) = delete;
    SimFlashFixture &operator=(const SimFlashFixture &) = delete;

    SimFlashSpec &Nor(int number, const std::string &name, uint32_t size, uint32_t eraseSize) {
        return Add({number, name, false, size, eraseSize, 1, {}, {}, {}, {}});
    }
    SimFlashSpec &Nand(int number, const std::string &name, uint32_t size, uint32_t eraseSize,
                       uint32_t pageSize) {
        return Add({number, name, true, size, eraseSize, pageSize, {}, {}, {}, {}});
    }
    void PowerCutAfter(uint32_t bytes) { powerCutAfter_ = bytes; }
    // At the cut the caller stays inside the chip instead of seeing EIO.
    void HoldAtPowerCut() { powerCutHold_ = true; }

    // Writes the description and erased images of every partition.
    void Create() const {
        WriteDescription();
        for (const SimFlashSpec &spec : specs_) SetImage(spec.number, FlashBytes(spec.size, 0xFF));
    }
    // Writes the description only (after changing a spec); images stay.
    void WriteDescription() const {
        std::string text = "{\n";
        if (powerCutAfter_) text += "  \"PowerCutAfter\": " + std::to_string(*powerCutAfter_) + ",\n";
        if (powerCutHold_) text += "  \"PowerCutHold\": true,\n";
        text += "  \"Partitions\": [";
        for (size_t i = 0; i < specs_.size(); ++i) {
            const SimFlashSpec &s = specs_[i];
            text += i ? ",\n    {" : "\n    {";
            text += "\"Number\": " + std::to_string(s.number) + ", \"Name\": \"" + s.name +
                    "\", \"Type\": \"" + (s.nand ? "NAND" : s.ram ? "RAM" : "NOR") +
                    "\", \"Size\": " + std::to_string(s.size) +
                    ", \"EraseSize\": " + std::to_string(s.eraseSize) +
                    ", \"PageSize\": " + std::to_string(s.pageSize) +
                    ", \"BadBlocks\": " + List(s.badBlocks) +
                    ", \"EraseFail\": " + List(s.eraseFail) +
                    ", \"WriteFail\": " + List(s.writeFail) + ", \"GoesBad\": " + List(s.goesBad) +
                    "}";
        }
        text += "\n  ]\n}\n";
        std::ofstream(Dir() + "/" + SIM_FLASH_DESCRIPTION) << text;
    }

    FlashBytes Image(int number) const {
        std::ifstream in(SimFlash_ImagePath(number), std::ios::binary | std::ios::ate);
        if (!in) return {};
        FlashBytes bytes(static_cast<size_t>(in.tellg()));
        in.seekg(0);
        in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return bytes;
    }
    void SetImage(int number, const FlashBytes &bytes) const {
        std::ofstream(SimFlash_ImagePath(number), std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char *>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }
    // The bad-block table as the description on disk now holds it.
    std::vector<uint32_t> BadBlocks(int number) const {
        SimFlashChip chip;
        if (SimFlash_Load(&chip) != 0) return {};
        for (const SimFlashPartition &p : chip.partitions) {
            if (p.number == number) return p.badBlocks;
        }
        return {};
    }
    // What the chip still programs before its power cut, if one is set.
    std::optional<uint32_t> PowerLeft() const {
        SimFlashChip chip;
        if (SimFlash_Load(&chip) != 0 || !chip.powerCut) return std::nullopt;
        return chip.powerLeft;
    }

    // The chip has recorded that its power is gone.
    bool PoweredOff() const {
        SimFlashChip chip;
        return SimFlash_Load(&chip) == 0 && chip.poweredOff;
    }

    const std::string &Root() const { return root_; }
    std::string Dir() const { return root_ + "/" + SIM_FLASH_DIR; }
    SimFlashSpec &Spec(int number) {
        for (SimFlashSpec &s : specs_) {
            if (s.number == number) return s;
        }
        return Add({number, "", false, 0, 0, 1, {}, {}, {}, {}});
    }

private:
    SimFlashSpec &Add(SimFlashSpec spec) {
        specs_.push_back(std::move(spec));
        return specs_.back();
    }
    static std::string List(const std::vector<uint32_t> &values) {
        std::string text = "[";
        for (size_t i = 0; i < values.size(); ++i) {
            text += (i ? ", " : "") + std::to_string(values[i]);
        }
        return text + "]";
    }

    std::string root_;
    std::optional<std::string> oldRoot_;
    std::optional<uint32_t> powerCutAfter_;
    bool powerCutHold_ = false;
    std::deque<SimFlashSpec> specs_;  // references handed out stay valid
};

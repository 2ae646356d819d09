/*
 * Turns a line-based pack description into a PackDescription for RPUF or BUPF.
 * PackDescription_Parse drops '#' comments, splits each line on whitespace and hands the words and
 * line number to LineParser.Line; Finish then makes the checks that need the whole file. "board"
 * is read in both formats, part/erase/flash only for RPUF, and
 * reset/mtd/partition/file/archive/upflash only for BUPF. Every item passes through AddItem, which
 * enforces the format's count and records its line. Bad builds each message with a "line N: "
 * prefix while a line is being read, and the first error ends parsing.
 */
#include "tidectl/pack_description.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "upgrade/bupf_format.h"
#include "upgrade/flash_writer.h"
#include "upgrade/rpuf_format.h"

namespace tidectl {

namespace {

// Compared without regard to case.
constexpr const char *kFactoryName = "factory";
constexpr uint32_t kRpufBoardMax = 0xFFFF;  // the table keeps the low 16 bits

// A number with an optional K or M; false when it is not one or does not
// fit 32 bits.
bool ParseSize(const std::string &word, uint64_t *out) {
    // A sign is refused here because strtoull would take "-1" and wrap it to a huge value.
    if (word.empty() || word[0] == '-' || word[0] == '+') return false;
    errno = 0;
    char *end = nullptr;
    // Base 0 takes "0x" as hex and a leading 0 as octal: "0x10000" is 65536, "010" is 8, "64K" is
    // 65536.
    unsigned long long value = std::strtoull(word.c_str(), &end, 0);
    if (errno != 0 || end == word.c_str()) return false;
    const std::string unit(end);
    if (unit == "K" || unit == "k")
        value *= 1024;
    else if (unit == "M" || unit == "m")
        value *= 1024 * 1024;
    else if (!unit.empty())
        return false;
    // The bound is UINT32_MAX units of 1024, so a size counted in KiB still fits 32 bits.
    if (value > UINT32_MAX * 1024ULL) return false;
    *out = value;
    return true;
}

std::string Resolve(const std::string &baseDir, const std::string &file) {
    // A relative file name is joined to baseDir; empty and absolute names, or an empty baseDir,
    // leave it as given.
    if (file.empty() || file[0] == '/' || baseDir.empty()) return file;
    return baseDir + "/" + file;
}

class LineParser {
  public:
    LineParser(UpgradeFormat format, const std::string &baseDir, PackDescription *out)
        : format_(format), baseDir_(baseDir), out_(out) {}

    bool Line(int number, const std::vector<std::string> &words, std::string *error) {
        line_ = number;
        error_ = error;
        // The caller skips empty lines, so words[0] always exists.
        const std::string &what = words[0];
        if (what == "board") return Words(words, 2) && Board(words[1]);
        if (format_ == UpgradeFormat::kRpuf) {
            if (what == "part") return Part(words);
            if (what == "erase") return Words(words, 3) && Erase(words[1], words[2]);
            if (what == "flash") return Flash(words);
        } else {
            // The assignment yields true, so "reset" succeeds; giving it again changes nothing.
            if (what == "reset") return Words(words, 1) && (out_->reset = true);
            if (what == "mtd") return Words(words, 3) && Mtd(words[1], words[2]);
            if (what == "partition") return Words(words, 3) && Named(words[1], words[2]);
            if (what == "file") return Words(words, 3) && File(words[1], words[2]);
            if (what == "archive") return Words(words, 2) && Package(BUPF_TYPE_ARCHIVE, words[1]);
            if (what == "upflash")
                return Words(words, 2) && Package(BUPF_TYPE_WHOLE_FLASH, words[1]);
        }
        return Bad("'" + what + "' is no item of an " + UpgradeFile_FormatName(format_) +
                   " description");
    }

    bool Finish(std::string *error) {
        error_ = error;
        // line_ 0 leaves whole-file messages without a line prefix; the boot-block check sets it
        // back to each item's line.
        line_ = 0;
        const bool rpuf = format_ == UpgradeFormat::kRpuf;
        if (out_->boards.empty())
            return Bad("no board: name the boards the file is for (board ID)");
        if (out_->items.empty()) return Bad(rpuf ? "no part" : "no package");
        if (!rpuf) return true;
        for (const PackItem &item : out_->items) {
            line_ = item.line;
            // e.g. with boot=64K, a part or erase at 32K starts below 64 KiB and is refused. This
            // runs for RPUF only.
            if (item.flashKiB < out_->bootBlockKiB)
                return Bad("the part starts inside the boot loader's first erase block (the first " +
                           std::to_string(out_->bootBlockKiB) + " KiB): the camera could not start again");
        }
        return true;
    }

  private:
    bool Bad(const std::string &why) {
        *error_ = line_ > 0 ? "line " + std::to_string(line_) + ": " + why : why;
        return false;
    }

    bool Words(const std::vector<std::string> &words, size_t count) {
        if (words.size() == count) return true;
        // e.g. "mtd 2" with no file gets "'mtd' takes 2 words".
        return Bad("'" + words[0] + "' takes " + std::to_string(count - 1) + " word" +
                   (count == 2 ? "" : "s"));
    }

    bool Number(const std::string &word, const char *what, uint64_t *out) {
        if (ParseSize(word, out)) return true;
        return Bad(std::string(what) + " '" + word + "' is not a number");
    }

    bool KiB(const std::string &word, const char *what, uint32_t *out) {
        uint64_t bytes = 0;
        if (!Number(word, what, &bytes)) return false;
        // The size must divide by RPU_UNIT and is stored as the count of those units.
        if (bytes % RPU_UNIT != 0)
            return Bad(std::string(what) + " " + word + " is not a whole number of KiB");
        *out = static_cast<uint32_t>(bytes / RPU_UNIT);
        return true;
    }

    bool Board(const std::string &word) {
        uint64_t id = 0;
        if (!Number(word, "board", &id)) return false;
        if (format_ == UpgradeFormat::kRpuf) {
            // RPUF board IDs run from 1 to 0xFFFF; BUPF takes any 32-bit value, 0 included.
            if (id == 0 || id > kRpufBoardMax)
                return Bad("an RPUF board identifier is 1 to 0xffff");
            // The count is tested before the push, so the limit is the number of boards kept.
            if (out_->boards.size() == RPU_BOARD_SLOTS)
                return Bad("more than 16 boards in an RPUF image");
        } else {
            if (id > UINT32_MAX) return Bad("board type " + word + " does not fit 32 bits");
            if (out_->boards.size() == BUPF_MAX_BOARDS)
                return Bad("more than 256 boards in a BUPF file");
        }
        out_->boards.push_back(static_cast<uint32_t>(id));
        return true;
    }

    bool AddItem(PackItem item) {
        const bool rpuf = format_ == UpgradeFormat::kRpuf;
        // As with boards, the count is tested before adding, so at most the limit is kept.
        if (rpuf && out_->items.size() == static_cast<size_t>(RPU_MAX_PARTS))
            return Bad("more than 29 parts in an RPUF image");
        if (!rpuf && out_->items.size() == BUPF_MAX_PACKAGES)
            return Bad("more than 32 packages in a BUPF file");
        item.line = line_;
        out_->items.push_back(item);
        return true;
    }

    bool Part(const std::vector<std::string> &words) {
        if (words.size() != 3 && words.size() != 4)
            return Bad("'part' takes ADDRESS FILE [erase=SIZE]");
        PackItem item;
        if (!KiB(words[1], "address", &item.flashKiB)) return false;
        item.source = Resolve(baseDir_, words[2]);
        if (words.size() == 4) {
            // rfind at position 0 is a prefix test.
            if (words[3].rfind("erase=", 0) != 0)
                return Bad("'" + words[3] + "' is not erase=SIZE");
            // substr(6) drops "erase=", leaving the size.
            if (!KiB(words[3].substr(6), "erase size", &item.eraseKiB)) return false;
            item.eraseGiven = true;
        }
        return AddItem(item);
    }

    bool Erase(const std::string &address, const std::string &size) {
        PackItem item;
        if (!KiB(address, "address", &item.flashKiB) || !KiB(size, "erase size", &item.eraseKiB))
            return false;
        // Only a stand-alone erase refuses 0; a part's erase=0 is not checked here.
        if (item.eraseKiB == 0) return Bad("an erase of 0 bytes does nothing");
        item.eraseGiven = true;
        return AddItem(item);
    }

    bool Flash(const std::vector<std::string> &words) {
        if (words.size() != 2 && words.size() != 3) return Bad("'flash' takes SIZE [boot=SIZE]");
        // flash may appear once. Without boot=, bootBlockKiB keeps the value PackDescription gives
        // it.
        if (flashGiven_) return Bad("'flash' is given twice");
        uint32_t kib = 0;
        if (!KiB(words[1], "flash size", &kib)) return false;
        if (kib == 0) return Bad("a flash of 0 bytes holds nothing");
        out_->flashKiB = kib;
        if (words.size() == 3) {
            if (words[2].rfind("boot=", 0) != 0) return Bad("'" + words[2] + "' is not boot=SIZE");
            if (!KiB(words[2].substr(5), "boot block size", &out_->bootBlockKiB)) return false;
        }
        flashGiven_ = true;
        return true;
    }

    bool Package(uint32_t type, const std::string &file, const std::string &name = "",
                 uint32_t plusOne = 0) {
        PackItem item;
        item.type = type;
        item.source = Resolve(baseDir_, file);
        item.name = name;
        item.partitionPlusOne = plusOne;
        return AddItem(item);
    }

    bool Mtd(const std::string &word, const std::string &file) {
        uint64_t n = 0;
        // Digits only, so "0x3" or "3K", which ParseSize would take, are refused.
        if (!ParseSize(word, &n) || word.find_first_not_of("0123456789") != std::string::npos)
            return Bad("partition number '" + word + "' is not a number");
        if (n >= FLASH_WRITER_MAX_DEVICES)
            return Bad("the camera writes partitions mtd0 to mtd" +
                       std::to_string(FLASH_WRITER_MAX_DEVICES - 1) + " only");
        // mtd 0, 2, 3 and 4 have their own types; any other number is stored plus one, e.g. mtd 1
        // gives partitionPlusOne 2, so 0 means no number.
        switch (n) {
            case 0:
                return Package(BUPF_TYPE_MTD0, file);
            case 2:
                return Package(BUPF_TYPE_MTD2, file);
            case 3:
                return Package(BUPF_TYPE_MTD3, file);
            case 4:
                return Package(BUPF_TYPE_MTD4, file);
            default:
                return Package(BUPF_TYPE_NUMBERED_PARTITION, file, "",
                               static_cast<uint32_t>(n + 1));
        }
    }

    bool Named(const std::string &name, const std::string &file) {
        // "factory" is refused in any case, e.g. "Factory".
        if (strcasecmp(name.c_str(), kFactoryName) == 0)
            return Bad(
                "the factory partition is never written: the camera would pass the package over");
        if (name.size() > BUPF_MAX_PARTITION_NAME)
            return Bad("partition name longer than " + std::to_string(BUPF_MAX_PARTITION_NAME) +
                       " bytes");
        return Package(BUPF_TYPE_NAMED_PARTITION, file, name);
    }

    bool File(const std::string &path, const std::string &file) {
        // words are non-empty, so path[0] exists; the camera path must start with '/'.
        if (path[0] != '/') return Bad("the path on the camera '" + path + "' is not absolute");
        if (path.size() > BUPF_MAX_PATH_NAME)
            return Bad("path on the camera longer than " + std::to_string(BUPF_MAX_PATH_NAME) +
                       " bytes");
        return Package(BUPF_TYPE_FILE, file, path);
    }

    UpgradeFormat format_;
    std::string baseDir_;
    PackDescription *out_;
    int line_ = 0;
    std::string *error_ = nullptr;
    bool flashGiven_ = false;
};

}  // namespace

bool PackDescription_Parse(UpgradeFormat format, const std::string &text,
                           const std::string &baseDir, PackDescription *out, std::string *error) {
    *out = PackDescription{};
    out->format = format;
    LineParser parser(format, baseDir, out);
    std::istringstream lines(text);
    std::string line;
    // Every line counts toward the number, blank and comment lines included, so messages match the
    // text.
    for (int number = 1; std::getline(lines, line); ++number) {
        // Everything from '#' to the end of the line is dropped, so no word can contain '#'.
        if (const size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        std::istringstream split(line);
        std::vector<std::string> words;
        for (std::string w; split >> w;) words.push_back(w);
        if (words.empty()) continue;
        if (!parser.Line(number, words, error)) return false;
    }
    return parser.Finish(error);
}

}  // namespace tidectl

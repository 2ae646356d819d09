/*
 * Parses the text of a pack description into a PackDescription and checks what the camera would
 * refuse, without opening any data file. PackDescription_Parse strips comments, splits each line
 * into words and hands them to a LineParser. The parser records boards, items and flash facts in
 * the output and collects errors instead of stopping at the first. Finish runs the checks that
 * need the whole text, such as placing RPUF parts given by partition name, so a layout line may
 * follow the parts that use it. Errors are merged into one text ordered by line.
 */
#include "tidectl/upgrade_file/pack_description.h"

#include <strings.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "upgrade/bupf_format.h"
#include "upgrade/flash_writer.h"
#include "upgrade/rpuf_format.h"

namespace tidectl {

namespace {

// Compared without regard to case; both formats refuse it as a target.
constexpr const char *kFactoryName = "factory";
// RPUF board identifiers run from 1 up to this value.
constexpr uint32_t kRpufBoardMax = 0xFFFF;  // the table keeps the low 16 bits

// A number with an optional K or M; false when it is not one or does not
// fit 32 bits.
bool ParseSize(const std::string &word, uint64_t *out) {
    // strtoull would accept a sign and negate the value, so signs are refused first.
    if (word.empty() || word[0] == '-' || word[0] == '+') return false;
    errno = 0;
    char *end = nullptr;
    // Base 0 reads a 0x prefix as hexadecimal.
    unsigned long long value = std::strtoull(word.c_str(), &end, 0);
    // errno catches values past unsigned long long; end left at the start means there were no
    // digits.
    if (errno != 0 || end == word.c_str()) return false;
    // What follows the digits must be exactly one unit letter or nothing: "4K" gives 4096, "2M"
    // gives 2097152, and "4KB" fails.
    const std::string unit(end);
    if (unit == "K" || unit == "k")
        value *= 1024;
    else if (unit == "M" || unit == "m")
        value *= 1024 * 1024;
    else if (!unit.empty())
        return false;
    // The cap is a byte count whose number of KiB fits in 32 bits.
    if (value > UINT32_MAX * 1024ULL) return false;
    *out = value;
    return true;
}

std::string Resolve(const std::string &baseDir, const std::string &file) {
    // Absolute paths are kept as they are, and so is everything when there is no base directory;
    // an empty file stays empty.
    if (file.empty() || file[0] == '/' || baseDir.empty()) return file;
    return baseDir + "/" + file;
}

// Edits (insertions, deletions, substitutions, ignoring case) from a to b.
size_t Distance(const std::string &a, const std::string &b) {
    // A single row of the edit table, reused: after step i, row[j] holds the distance from the
    // first i characters of a to the first j of b.
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        // Holds the previous row's value at j-1, which the substitution step needs after row[j-1]
        // has been overwritten.
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                              std::tolower(static_cast<unsigned char>(b[j - 1]));
            // Takes the cheapest of deletion, insertion, and match or substitution; "bord" to
            // "board" comes out as 1.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// "; did you mean 'x'?" for the nearest of the candidates a slip of the
// hand away, or "".
std::string Suggest(const std::string &word, const std::vector<std::string> &candidates) {
    const std::string *best = nullptr;
    // Starting one past the limit means only candidates within kPackSuggestDistanceMax edits can
    // win, and ties keep the first candidate.
    size_t bestDistance = kPackSuggestDistanceMax + 1;
    for (const std::string &c : candidates) {
        const size_t d = Distance(word, c);
        if (d < bestDistance) {
            bestDistance = d;
            best = &c;
        }
    }
    // A short word is near every other short word: the suggestion must
    // keep most of it.
    if (!best || bestDistance * 2 > word.size()) return "";
    return "; did you mean '" + *best + "'?";
}

// The item words of each format, used for spelling hints and to tell the user a word belongs to
// the other format.
const std::vector<std::string> &Items(UpgradeFormat format) {
    static const std::vector<std::string> rpuf{"board", "part", "erase", "flash", "layout"};
    static const std::vector<std::string> bupf{"board",   "reset",   "mtd",  "partition",
                                               "file",    "archive", "upflash"};
    return format == UpgradeFormat::kRpuf ? rpuf : bupf;
}

class LineParser {
  public:
    LineParser(UpgradeFormat format, const std::string &baseDir, PackDescription *out)
        : format_(format), baseDir_(baseDir), out_(out) {}

    // words is never empty, since the caller skips blank lines. Each handler returns false after
    // recording its error.
    bool Line(int number, const std::vector<std::string> &words) {
        line_ = number;
        const std::string &what = words[0];
        // Words checks the count first, so a handler only sees lines that have the words it reads.
        if (what == "board") return Words(words, 2) && Board(words[1]);
        if (format_ == UpgradeFormat::kRpuf) {
            if (what == "part") return Part(words);
            if (what == "erase") return Words(words, 3) && Erase(words[1], words[2]);
            if (what == "flash") return Flash(words);
            if (what == "layout") return Layout(words);
        } else {
            // The assignment yields true, so a well-formed reset line succeeds.
            if (what == "reset") return Words(words, 1) && (out_->reset = true);
            if (what == "mtd") return Words(words, 3) && Mtd(words[1], words[2]);
            if (what == "partition") return Words(words, 3) && Named(words[1], words[2]);
            if (what == "file") return Words(words, 3) && File(words[1], words[2]);
            if (what == "archive") return Words(words, 2) && Package(BUPF_TYPE_ARCHIVE, words[1]);
            if (what == "upflash")
                return Words(words, 2) && Package(BUPF_TYPE_WHOLE_FLASH, words[1]);
        }
        // Reached by any word that is not an item of this format.
        const UpgradeFormat other = format_ == UpgradeFormat::kRpuf ? UpgradeFormat::kBupf : UpgradeFormat::kRpuf;
        const auto &theirs = Items(other);
        std::string hint = Suggest(what, Items(format_));
        // The note about the other format is given only when no spelling hint was found.
        if (hint.empty() && std::find(theirs.begin(), theirs.end(), what) != theirs.end())
            hint = std::string(" (it is an item of ") + (other == UpgradeFormat::kRpuf ? "an " : "a ") +
                   UpgradeFile_FormatName(other) + " description)";
        return Bad("'" + what + "' is no item of " + (format_ == UpgradeFormat::kRpuf ? "an " : "a ") +
                   UpgradeFile_FormatName(format_) + " description" + hint);
    }

    // The checks of the whole description; every error found, one a line.
    bool Finish(std::string *error) {
        line_ = 0;
        const bool rpuf = format_ == UpgradeFormat::kRpuf;
        // With errors told, a line meant as an item may be among them.
        if (out_->items.empty() && errors_.empty()) Bad(rpuf ? "no part" : "no package");
        if (out_->boards.empty()) Bad("no board: name the boards the file is for (board ID)");
        if (rpuf) {
            // Named parts are placed here, after every line, so the layout used is the final one.
            for (PackItem &item : out_->items) {
                line_ = item.line;
                // A part that cannot be placed has its error recorded and skips the boot check,
                // which would test an unset address.
                if (!item.partition.empty() && !PlaceByName(&item)) continue;
                // Applies to every RPUF item, erases included. With the default 64 KiB, a part at
                // 32K is refused and one at 64K is not.
                if (item.flashKiB < out_->bootBlockKiB)
                    Bad("the part starts inside the boot loader's first erase block (the first " +
                        std::to_string(out_->bootBlockKiB) + " KiB): the camera could not start again");
            }
        }
        *error = PackDescription_MergeErrors(errors_);
        return errors_.empty();
    }

  private:
    // Always returns false, so a handler can end with return Bad(...).
    bool Bad(const std::string &why) {
        errors_.push_back(line_ > 0 ? "line " + std::to_string(line_) + ": " + why : why);
        return false;
    }

    // A part given by partition name: its address from the layout.
    bool PlaceByName(PackItem *item) {
        const std::vector<PackPartition> &layout = out_->layout;
        // Partitions lie end to end from mtd0, so each start is the sum of the sizes before it; in
        // the default layout, rootfs starts at 2304 KiB.
        uint64_t startKiB = 0;
        for (const PackPartition &p : layout) {
            if (strcasecmp(p.name.c_str(), item->partition.c_str()) == 0) {
                // The refusal holds whatever case the name is spelled in.
                if (strcasecmp(p.name.c_str(), kFactoryName) == 0)
                    return Bad("the factory partition is never written: the camera keeps its identity there");
                if (startKiB > UINT32_MAX) return Bad("partition " + p.name + " starts past 4 TiB");
                item->flashKiB = static_cast<uint32_t>(startKiB);
                // Kept so PlaceRpufPart can refuse a part larger than its partition.
                item->partitionKiB = p.sizeKiB;
                return true;
            }
            startKiB += p.sizeKiB;
        }
        std::vector<std::string> names;
        std::string list;
        for (const PackPartition &p : layout) {
            names.push_back(p.name);
            list += (list.empty() ? "" : ", ") + p.name;
        }
        // A close name is suggested; failing that, every partition is listed.
        std::string hint = Suggest(item->partition, names);
        if (hint.empty()) hint = " (" + list + ")";
        return Bad("the camera has no partition '" + item->partition + "'" + hint);
    }

    bool Words(const std::vector<std::string> &words, size_t count) {
        // count includes the item word itself, so the message gives count - 1.
        if (words.size() == count) return true;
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
        // A byte count not divisible by RPU_UNIT is refused rather than rounded.
        if (bytes % RPU_UNIT != 0)
            return Bad(std::string(what) + " " + word + " is not a whole number of KiB");
        *out = static_cast<uint32_t>(bytes / RPU_UNIT);
        return true;
    }

    bool Board(const std::string &word) {
        uint64_t id = 0;
        if (!Number(word, "board", &id)) return false;
        if (format_ == UpgradeFormat::kRpuf) {
            if (id == 0 || id > kRpufBoardMax)
                return Bad("an RPUF board identifier is 1 to 0xffff");
            // Checked before adding, so exactly the number of slots is accepted.
            if (out_->boards.size() == RPU_BOARD_SLOTS)
                return Bad("more than 16 boards in an RPUF image");
        } else {
            // ParseSize lets through values above 32 bits, so BUPF checks the range here.
            if (id > UINT32_MAX) return Bad("board type " + word + " does not fit 32 bits");
            if (out_->boards.size() == BUPF_MAX_BOARDS)
                return Bad("more than 256 boards in a BUPF file");
        }
        out_->boards.push_back(static_cast<uint32_t>(id));
        return true;
    }

    bool AddItem(PackItem item) {
        const bool rpuf = format_ == UpgradeFormat::kRpuf;
        // Told once: the lines after the first one too many are as wrong.
        if (overflow_) return false;
        if (rpuf && out_->items.size() == static_cast<size_t>(RPU_MAX_PARTS)) {
            overflow_ = true;
            return Bad("more than 29 parts in an RPUF image");
        }
        if (!rpuf && out_->items.size() == BUPF_MAX_PACKAGES) {
            overflow_ = true;
            return Bad("more than 32 packages in a BUPF file");
        }
        // The line number travels with the item, for errors raised later in Finish, by the packer
        // and in CheckSources.
        item.line = line_;
        out_->items.push_back(item);
        return true;
    }

    bool Part(const std::vector<std::string> &words) {
        if (words.size() != 3 && words.size() != 4)
            return Bad("'part' takes ADDRESS|PARTITION FILE [erase=SIZE]");
        PackItem item;
        // A word that starts with a digit is an address; any other names a
        // partition, placed once the layout is known.
        if (std::isdigit(static_cast<unsigned char>(words[1][0]))) {
            if (!KiB(words[1], "address", &item.flashKiB)) return false;
        } else {
            item.partition = words[1];
        }
        // The file is only named here; it is first opened by CheckSources or the packer.
        item.source = Resolve(baseDir_, words[2]);
        if (words.size() == 4) {
            // rfind at position 0 tests for the prefix. For example, "erse=4K" gets 'erase'
            // suggested from its key "erse".
            if (words[3].rfind("erase=", 0) != 0)
                return Bad("'" + words[3] + "' is not erase=SIZE" + Suggest(Key(words[3]), {"erase"}));
            if (!KiB(words[3].substr(6), "erase size", &item.eraseKiB)) return false;
            item.eraseGiven = true;
        }
        return AddItem(item);
    }

    // The word before "=", for a suggestion.
    static std::string Key(const std::string &word) { return word.substr(0, word.find('=')); }

    bool Layout(const std::vector<std::string> &words) {
        if (layoutGiven_) return Bad("'layout' is given twice");
        if (words.size() < 2) return Bad("'layout' takes NAME=SIZE for each partition, from mtd0 on");
        std::vector<PackPartition> layout;
        for (size_t i = 1; i < words.size(); ++i) {
            const size_t eq = words[i].find('=');
            // An empty name or a missing "=" is refused; the size after "=" goes through KiB.
            if (eq == 0 || eq == std::string::npos) return Bad("'" + words[i] + "' is not NAME=SIZE");
            PackPartition p{words[i].substr(0, eq), 0};
            if (!KiB(words[i].substr(eq + 1), "partition size", &p.sizeKiB)) return false;
            if (p.sizeKiB == 0) return Bad("partition " + p.name + " of 0 bytes");
            layout.push_back(p);
        }
        // The list replaces the default layout only when every entry is valid and the count is
        // within the limit.
        if (layout.size() > kPackLayoutMax)
            return Bad("more than " + std::to_string(kPackLayoutMax) + " partitions");
        out_->layout = layout;
        layoutGiven_ = true;
        return true;
    }

    bool Erase(const std::string &address, const std::string &size) {
        PackItem item;
        if (!KiB(address, "address", &item.flashKiB) || !KiB(size, "erase size", &item.eraseKiB))
            return false;
        // Unlike part's erase=0, an erase item of 0 would do nothing at all.
        if (item.eraseKiB == 0) return Bad("an erase of 0 bytes does nothing");
        item.eraseGiven = true;
        return AddItem(item);
    }

    bool Flash(const std::vector<std::string> &words) {
        if (words.size() != 2 && words.size() != 3) return Bad("'flash' takes SIZE [boot=SIZE]");
        // Checked after the word count, so a malformed second flash line reports its form first.
        if (flashGiven_) return Bad("'flash' is given twice");
        uint32_t kib = 0;
        if (!KiB(words[1], "flash size", &kib)) return false;
        if (kib == 0) return Bad("a flash of 0 bytes holds nothing");
        out_->flashKiB = kib;
        if (words.size() == 3) {
            if (words[2].rfind("boot=", 0) != 0)
                return Bad("'" + words[2] + "' is not boot=SIZE" + Suggest(Key(words[2]), {"boot"}));
            // When boot= is absent, bootBlockKiB keeps kPackBootBlockKiB.
            if (!KiB(words[2].substr(5), "boot block size", &out_->bootBlockKiB)) return false;
        }
        flashGiven_ = true;
        return true;
    }

    // For BUPF items, name is the partition name or camera path stored with the package, and
    // plusOne is a partition number plus one.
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
        // ParseSize alone would accept forms such as 0x10 or 4K; only plain decimal digits pass
        // here.
        if (!ParseSize(word, &n) || word.find_first_not_of("0123456789") != std::string::npos)
            return Bad("partition number '" + word + "' is not a number");
        if (n >= FLASH_WRITER_MAX_DEVICES)
            return Bad("the camera writes partitions mtd0 to mtd" +
                       std::to_string(FLASH_WRITER_MAX_DEVICES - 1) + " only");
        // Partitions 0, 2, 3 and 4 have their own package types. Any other number, mtd1 included,
        // becomes a numbered partition with n+1 stored, so mtd 5 stores 6.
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
        if (strcasecmp(name.c_str(), kFactoryName) == 0)
            return Bad(
                "the factory partition is never written: the camera would pass the package over");
        if (name.size() > BUPF_MAX_PARTITION_NAME)
            return Bad("partition name longer than " + std::to_string(BUPF_MAX_PARTITION_NAME) +
                       " bytes");
        return Package(BUPF_TYPE_NAMED_PARTITION, file, name);
    }

    bool File(const std::string &path, const std::string &file) {
        // path is never empty, being one of the line's words.
        if (path[0] != '/') return Bad("the path on the camera '" + path + "' is not absolute");
        if (path.size() > BUPF_MAX_PATH_NAME)
            return Bad("path on the camera longer than " + std::to_string(BUPF_MAX_PATH_NAME) +
                       " bytes");
        // The camera path becomes the package name, which the packer stores ahead of the data.
        return Package(BUPF_TYPE_FILE, file, path);
    }

    UpgradeFormat format_;
    std::string baseDir_;
    // Not owned; filled in as lines are parsed.
    PackDescription *out_;
    // The line being handled; 0 in Finish for errors that belong to no line.
    int line_ = 0;
    std::vector<std::string> errors_;
    bool flashGiven_ = false;
    bool layoutGiven_ = false;
    // Set once the item limit is reached.
    bool overflow_ = false;
};

}  // namespace

bool PackDescription_Parse(UpgradeFormat format, const std::string &text,
                           const std::string &baseDir, PackDescription *out, std::string *error) {
    *out = PackDescription{};
    out->format = format;
    LineParser parser(format, baseDir, out);
    std::istringstream lines(text);
    std::string line;
    // The count covers every line, blank or comment-only, so error numbers match the text.
    for (int number = 1; std::getline(lines, line); ++number) {
        // Everything from the first # on is dropped, wherever it appears in the line.
        if (const size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        std::istringstream split(line);
        std::vector<std::string> words;
        for (std::string w; split >> w;) words.push_back(w);
        if (words.empty()) continue;
        // The result is not needed here: errors are collected and Finish reports them all.
        parser.Line(number, words);
    }
    return parser.Finish(error);
}

std::string PackDescription_MergeErrors(const std::vector<std::string> &errors) {
    // "line N: " first by N, then those of the whole description.
    const auto lineOf = [](const std::string &e) {
        // Errors without a "line " prefix sort as ULONG_MAX, after every numbered one.
        return e.rfind("line ", 0) == 0 ? std::strtoul(e.c_str() + 5, nullptr, 10) : ULONG_MAX;
    };
    std::vector<std::string> sorted;
    // Multi-line texts are split first, so each line sorts on its own.
    for (const std::string &e : errors) {
        std::istringstream lines(e);
        for (std::string line; std::getline(lines, line);) sorted.push_back(line);
    }
    // A stable sort keeps errors of the same line in the order they were found.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&](const std::string &a, const std::string &b) { return lineOf(a) < lineOf(b); });
    std::string out;
    for (const std::string &e : sorted) out += (out.empty() ? "" : "\n") + e;
    return out;
}

bool PackDescription_CheckSources(const PackDescription &d, std::string *error) {
    error->clear();
    for (const PackItem &item : d.items) {
        // Erase items carry no file.
        if (item.source.empty()) continue;
        struct stat st {};
        std::string why;
        if (::stat(item.source.c_str(), &st) != 0)
            why = std::strerror(errno);
        else if (!S_ISREG(st.st_mode))
            why = "not a regular file";
        else if (::access(item.source.c_str(), R_OK) != 0)
            why = std::strerror(errno);
        if (why.empty()) continue;
        *error += (error->empty() ? "" : "\n") + ("line " + std::to_string(item.line) + ": " + item.source + ": " + why);
    }
    // An empty error means every named file can be read.
    return error->empty();
}

}  // namespace tidectl

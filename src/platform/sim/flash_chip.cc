/*
 * Reads, checks and changes the simulated flash chip's JSON description under
 * $TIDE_SIM_ROOT/flash. SimFlash_Load turns every partition and the power-cut keys into a
 * SimFlashChip. SimFlash_AddBadBlock, SimFlash_TakePower and SimFlash_PowerOff each parse the file
 * afresh, change one field and, when something changed, rewrite the whole file through SaveTree.
 * No state is kept between calls, so each change reaches the next reader of the file, including
 * other processes.
 */
#include "platform/sim/flash_chip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <strings.h>

#include "common/memory.h"
#include "json/json.h"
#include "platform/flash.h"

namespace {

// Lets a unique_ptr free a parsed tree with Common_Json_Delete, so every early return releases it.
struct JsonDeleter {
    void operator()(CommonJson *node) const { Common_Json_Delete(node); }
};
using JsonTree = std::unique_ptr<CommonJson, JsonDeleter>;

// Frees the text from Common_Json_Print with TIDE_FREE on every path out of SaveTree.
struct TextDeleter {
    void operator()(char *text) const { TIDE_FREE(text); }
};
using PrintedText = std::unique_ptr<char, TextDeleter>;

// Owns a descriptor and closes it when the scope ends; a negative one is left alone, and copying
// is deleted so it is closed only once.
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

// The type is the low byte; a null node gives -1, so a missing item can go straight into a type
// comparison.
int Type(const CommonJson *node) { return node ? (node->type & 0xFF) : -1; }

int Fail(int error) {
    errno = error;
    return -1;
}

// Files over SIM_FLASH_DESCRIPTION_MAX are refused with EINVAL, as is a file that ends before its
// fstat size (read returns 0); EINTR retries, and other read errors keep their errno.
int ReadText(const std::string &path, std::string *text) {
    Fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.fd < 0) return -1;
    struct stat st {};
    if (fstat(file.fd, &st) != 0) return -1;
    if (st.st_size > SIM_FLASH_DESCRIPTION_MAX) return Fail(EINVAL);
    text->resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < text->size()) {
        ssize_t n = read(file.fd, text->data() + done, text->size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? -1 : Fail(EINVAL);
        done += static_cast<size_t>(n);
    }
    return 0;
}

// The root must be an object holding a "Partitions" array, else EINVAL, so callers may index that
// array without checking it again.
JsonTree LoadTree() {
    std::string text;
    if (ReadText(SimFlash_Path(SIM_FLASH_DESCRIPTION), &text) != 0) return nullptr;
    JsonTree tree(Common_cJSON_ParseWithOpts(text.c_str(), nullptr, nullptr, 1));
    if (!tree || Type(tree.get()) != COMMON_JSON_OBJECT ||
        Type(Common_cJSON_GetObjectItem(tree.get(), "Partitions")) != COMMON_JSON_ARRAY) {
        errno = EINVAL;
        return nullptr;
    }
    return tree;
}

// Written whole and renamed over the old one, so that a reader never sees
// half a description.
int SaveTree(CommonJson *tree) {
    int length = 0;
    PrintedText text(Common_Json_Print(tree, &length));
    if (!text) return Fail(ENOMEM);
    const std::string path = SimFlash_Path(SIM_FLASH_DESCRIPTION);
    const std::string temporary = path + ".new";
    {
        Fd file(open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (file.fd < 0) return -1;
        // The printed length sets the body size, and a newline is appended so the file ends with
        // one.
        std::string body(text.get(), static_cast<size_t>(length));
        body += '\n';
        size_t done = 0;
        while (done < body.size()) {
            ssize_t n = write(file.fd, body.data() + done, body.size() - done);
            if (n < 0 && errno == EINTR) continue;
            // A failed or short write returns before the rename, leaving the old description in
            // place.
            if (n <= 0) return n < 0 ? -1 : Fail(EIO);
            done += static_cast<size_t>(n);
        }
    }
    return rename(temporary.c_str(), path.c_str());
}

// Accepts only a non-negative number; absence, another type or a negative value return false and
// leave *out untouched.
bool ReadNumber(CommonJson *object, const char *key, uint32_t *out) {
    CommonJson *node = Common_cJSON_GetObjectItem(object, key);
    if (Type(node) != COMMON_JSON_NUMBER || node->intValue < 0) return false;
    *out = static_cast<uint32_t>(node->intValue);
    return true;
}

// An absent list is empty; every entry must be an offset in the partition.
bool ReadOffsets(CommonJson *object, const char *key, uint32_t size,
                 std::vector<uint32_t> *out) {
    CommonJson *list = Common_cJSON_GetObjectItem(object, key);
    // An absent key succeeds and leaves *out as it was.
    if (!list) return true;
    if (Type(list) != COMMON_JSON_ARRAY) return false;
    for (int i = 0; i < list->arrayCount; ++i) {
        CommonJson *item = Common_cJSON_GetArrayItem(list, i);
        // Offsets must lie in [0, size): with size 0x20000, 0x1FFFF passes, and 0x20000 fails the
        // whole partition.
        if (Type(item) != COMMON_JSON_NUMBER || item->intValue < 0 ||
            static_cast<uint32_t>(item->intValue) >= size)
            return false;
        out->push_back(static_cast<uint32_t>(item->intValue));
    }
    return true;
}

// Fills *part and returns false at the first missing, ill-typed or inconsistent field, possibly
// leaving *part partly filled.
bool ReadPartition(CommonJson *object, SimFlashPartition *part) {
    if (Type(object) != COMMON_JSON_OBJECT) return false;
    uint32_t number = 0;
    if (!ReadNumber(object, "Number", &number) || number >= PLATFORM_FLASH_MAX_DEVICES)
        return false;
    part->number = static_cast<int>(number);

    CommonJson *name = Common_cJSON_GetObjectItem(object, "Name");
    // A missing or empty name is refused.
    if (Type(name) != COMMON_JSON_STRING || !name->value || !*name->value) return false;
    part->name = name->value;
    // The name must print as one quoted field of a partition list line.
    if (part->name.size() >= PLATFORM_FLASH_NAME_MAX ||
        part->name.find_first_of("\"\n") != std::string::npos)
        return false;

    CommonJson *type = Common_cJSON_GetObjectItem(object, "Type");
    if (Type(type) != COMMON_JSON_STRING || !type->value) return false;
    // The type is matched ignoring case; NOR sets neither flag, so a NOR partition has nand and
    // ram both false.
    if (strcasecmp(type->value, "NAND") == 0) {
        part->nand = true;
    } else if (strcasecmp(type->value, "RAM") == 0) {
        part->ram = true;
    } else if (strcasecmp(type->value, "NOR") != 0) {
        return false;
    }

    if (!ReadNumber(object, "Size", &part->size) ||
        !ReadNumber(object, "EraseSize", &part->eraseSize))
        return false;
    // PageSize defaults to 1 when absent; a present but invalid value fails.
    part->pageSize = 1;
    if (Common_cJSON_GetObjectItem(object, "PageSize") &&
        !ReadNumber(object, "PageSize", &part->pageSize))
        return false;
    // Sizes must nest: Size 0x100000, EraseSize 0x10000 and PageSize 0x800 pass (16 blocks, 32
    // pages a block), while EraseSize 0x18000 fails because 0x100000 leaves a remainder.
    if (part->size == 0 || part->eraseSize == 0 || part->pageSize == 0 ||
        part->size % part->eraseSize != 0 || part->eraseSize % part->pageSize != 0)
        return false;

    // Fault lists are only checked to be offsets in the partition; EraseFail and WriteFail may
    // name any byte, which flash.cc maps to its block or page.
    if (!ReadOffsets(object, "BadBlocks", part->size, &part->badBlocks) ||
        !ReadOffsets(object, "EraseFail", part->size, &part->eraseFail) ||
        !ReadOffsets(object, "WriteFail", part->size, &part->writeFail) ||
        !ReadOffsets(object, "GoesBad", part->size, &part->goesBad))
        return false;
    // NOR chips keep no bad-block table.
    if (!part->nand && !part->badBlocks.empty()) return false;
    // Bad-block entries must be block starts, because IsBadBlock in flash.cc matches exact block
    // starts.
    for (uint32_t block : part->badBlocks) {
        if (block % part->eraseSize != 0) return false;
    }
    return true;
}

// Returns the first entry whose Number equals number, or null; entries that ReadPartition would
// reject are searched too.
CommonJson *FindPartition(CommonJson *tree, int number) {
    CommonJson *list = Common_cJSON_GetObjectItem(tree, "Partitions");
    for (int i = 0; list && i < list->arrayCount; ++i) {
        CommonJson *item = Common_cJSON_GetArrayItem(list, i);
        CommonJson *field = Common_cJSON_GetObjectItem(item, "Number");
        if (Type(field) == COMMON_JSON_NUMBER && field->intValue == number) return item;
    }
    return nullptr;
}

}  // namespace

// An unset or empty TIDE_SIM_ROOT falls back to /sim; root /tmp/s and file partitions.json give
// /tmp/s/flash/partitions.json.
std::string SimFlash_Path(const std::string &file) {
    const char *root = std::getenv("TIDE_SIM_ROOT");
    std::string path = (root && *root) ? root : "/sim";
    return path + "/" + SIM_FLASH_DIR + "/" + file;
}

// Partition 3's image is mtd3.img in the flash directory.
std::string SimFlash_ImagePath(int number) {
    return SimFlash_Path("mtd" + std::to_string(number) + ".img");
}

// Builds the chip in a local and moves it into *chip only at the end, so *chip is unchanged on any
// failure.
int SimFlash_Load(SimFlashChip *chip) {
    CommonMemoryFailureExempt hardware;
    JsonTree tree = LoadTree();
    if (!tree) return -1;
    SimFlashChip loaded;
    CommonJson *list = Common_cJSON_GetObjectItem(tree.get(), "Partitions");
    for (int i = 0; i < list->arrayCount; ++i) {
        SimFlashPartition part;
        // One invalid partition rejects the whole description with EINVAL.
        if (!ReadPartition(Common_cJSON_GetArrayItem(list, i), &part)) return Fail(EINVAL);
        // Duplicate numbers are refused, so each number names one partition.
        for (const SimFlashPartition &other : loaded.partitions) {
            if (other.number == part.number) return Fail(EINVAL);
        }
        loaded.partitions.push_back(std::move(part));
    }
    // Sorted by number, whatever order the file lists them in.
    std::sort(loaded.partitions.begin(), loaded.partitions.end(),
              [](const SimFlashPartition &a, const SimFlashPartition &b) {
                  return a.number < b.number;
              });
    // A present PowerCutAfter turns the cut on even at 0, which flash.cc reads as power already
    // gone; a non-number or negative value is EINVAL.
    if (Common_cJSON_GetObjectItem(tree.get(), "PowerCutAfter")) {
        if (!ReadNumber(tree.get(), "PowerCutAfter", &loaded.powerLeft)) return Fail(EINVAL);
        loaded.powerCut = true;
    }
    // PowerCutHold is optional but must be a boolean when present.
    CommonJson *hold = Common_cJSON_GetObjectItem(tree.get(), "PowerCutHold");
    if (hold) {
        if (Type(hold) != COMMON_JSON_TRUE && Type(hold) != COMMON_JSON_FALSE) return Fail(EINVAL);
        loaded.powerCutHold = Type(hold) == COMMON_JSON_TRUE;
    }
    // Only a literal true counts; any other value, or none, reads as false without error.
    loaded.poweredOff = Type(Common_cJSON_GetObjectItem(tree.get(), "PoweredOff")) == COMMON_JSON_TRUE;
    *chip = std::move(loaded);
    return 0;
}

// Parses the file again instead of using a loaded chip, so bad blocks recorded meanwhile by other
// openers are kept.
int SimFlash_AddBadBlock(int number, uint32_t block) {
    CommonMemoryFailureExempt hardware;
    JsonTree tree = LoadTree();
    if (!tree) return -1;
    CommonJson *part = FindPartition(tree.get(), number);
    if (!part) return Fail(ENODEV);
    CommonJson *list = Common_cJSON_GetObjectItem(part, "BadBlocks");
    // A partition without a BadBlocks list gets an empty one.
    if (!list) {
        list = Common_cJSON_CreateArray_ex(__func__, __LINE__);
        if (!list) return Fail(ENOMEM);
        Common_cJSON_AddItemToObject(part, "BadBlocks", list);
        // The parent link shows whether the list was attached; if not, it is freed here and ENOMEM
        // returned.
        if (list->parent != part) {
            Common_Json_Delete(list);
            return Fail(ENOMEM);
        }
    }
    // A BadBlocks value that is not an array is EINVAL.
    if (Type(list) != COMMON_JSON_ARRAY) return Fail(EINVAL);
    // A block already listed returns 0 without rewriting the file.
    for (int i = 0; i < list->arrayCount; ++i) {
        CommonJson *item = Common_cJSON_GetArrayItem(list, i);
        if (Type(item) == COMMON_JSON_NUMBER && static_cast<uint32_t>(item->intValue) == block)
            return 0;
    }
    CommonJson *entry = Common_cJSON_CreateNumber_ex(static_cast<int>(block), __func__, __LINE__);
    if (!entry) return Fail(ENOMEM);
    Common_cJSON_AddItemToArray(list, entry);
    // As with the list, an entry that was not attached is freed and reported as ENOMEM.
    if (entry->parent != list) {
        Common_Json_Delete(entry);
        return Fail(ENOMEM);
    }
    return SaveTree(tree.get());
}

// Deducts from PowerCutAfter: with 100 left and want 4096, *granted is 100 and 0 is saved; the
// next call is granted 0 and leaves the file as it is.
int SimFlash_TakePower(uint32_t want, uint32_t *granted) {
    CommonMemoryFailureExempt hardware;
    JsonTree tree = LoadTree();
    if (!tree) return -1;
    CommonJson *left = Common_cJSON_GetObjectItem(tree.get(), "PowerCutAfter");
    // With no cut set, everything is granted and nothing is written.
    if (!left) {
        *granted = want;
        return 0;
    }
    if (Type(left) != COMMON_JSON_NUMBER || left->intValue < 0) return Fail(EINVAL);
    uint32_t have = static_cast<uint32_t>(left->intValue);
    *granted = std::min(want, have);
    if (*granted == 0) return 0;
    left->intValue = static_cast<int>(have - *granted);
    return SaveTree(tree.get());
}

// A PoweredOff already true returns 0 without rewriting the file.
int SimFlash_PowerOff() {
    JsonTree tree = LoadTree();
    if (!tree) return -1;
    CommonJson *mark = Common_cJSON_GetObjectItem(tree.get(), "PoweredOff");
    if (Type(mark) == COMMON_JSON_TRUE) return 0;
    mark = Common_cJSON_CreateTrue_ex(__func__, __LINE__);
    if (!mark) return Fail(ENOMEM);
    Common_cJSON_AddItemToObject(tree.get(), "PoweredOff", mark);
    if (mark->parent != tree.get()) {
        Common_Json_Delete(mark);
        return Fail(ENOMEM);
    }
    return SaveTree(tree.get());
}

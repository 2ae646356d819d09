/*
 * Writes an RPUF or BUPF upgrade file from a parsed description through an OutputFile, then reads
 * the result back with the camera's check before committing it. Each format's packer makes two
 * passes over the items. First, Digest streams every data file to size it, pad it and take its
 * MD5, so the header can be filled in before any data. Then CopyInto streams the same files again
 * behind the header and fails if a size changed. An OutputFile write failure leaves *error empty,
 * and UpgradeFile_Pack then fills in errno's text.
 */
#include "tidectl/upgrade_file/pack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "common/md5.h"
#include "tidectl/fd.h"
#include "tidectl/output_file.h"
#include "tidectl/upgrade_file/check.h"
#include "upgrade/bupf_format.h"
#include "upgrade/rpuf_format.h"

namespace tidectl {

namespace {

using Bytes = std::vector<unsigned char>;

// Stored at offset 4 of the BUPF base header, right after the magic.
constexpr uint32_t kBupfTypeMark = 1;
// The byte each RPUF part's data is padded with to a whole unit, both in the file and in its
// digest.
constexpr unsigned char kRpufPadding = 0xFF;  // erased flash
// Passed to OutputFile::Open with the process umask cleared from it, as open(2) itself would apply
// it.
constexpr mode_t kOutputMode = 0666;          // less the umask
// The table counts a part's KiB in 32 bits; no flash comes near.
constexpr uint64_t kRpufPartMax = uint64_t{UINT32_MAX} * RPU_UNIT;

// Lets a unique_ptr release a digest context through the library's destroy call, which takes the
// pointer's address.
struct Md5Destroy {
    void operator()(CommonMd5 *md5) const { Common_Md5_Destroy(&md5); }
};
using Md5 = std::unique_ptr<CommonMd5, Md5Destroy>;

// Writes value as four little-endian bytes: 0x12345678 becomes 78 56 34 12.
void PutLe32(unsigned char *at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}
// Grows out by four bytes and writes value into them, little-endian.
void AppendLe32(Bytes &out, uint32_t value) {
    out.resize(out.size() + 4);
    PutLe32(out.data() + out.size() - 4, value);
}

// The prefix per-item errors carry, so PackDescription_MergeErrors can order them by line.
std::string Where(const PackItem &item) {
    return "line " + std::to_string(item.line) + ": ";
}

// One data file as read for its digest: its size, and what the piece
// before it (a name) and after it (padding) add.
struct Source {
    // Bytes read from the file; stays 0 when the item has no file.
    uint64_t size = 0;
    // Bytes of kRpufPadding needed after the data to reach a whole unit; stays 0 for BUPF.
    uint64_t padding = 0;
    unsigned char md5[COMMON_MD5_DIGEST_LEN] = {};
};

// Feeds every byte of path to sink in pieces; the count read, which must
// be expected when expected is given.
template <typename Sink>
bool Stream(const std::string &path, uint64_t *count, Sink sink, std::string *error) {
    // O_CLOEXEC keeps the descriptor out of child processes, and UniqueFd closes it on every
    // return path.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    // One buffer of kUpgradeFileReadPiece bytes is reused for every read, so no file is held whole
    // in memory.
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[kUpgradeFileReadPiece]);
    uint64_t total = 0;
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.get(), kUpgradeFileReadPiece);
        // A read interrupted by a signal is retried rather than treated as an error.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = path + ": " + std::strerror(errno);
            return false;
        }
        if (n == 0) break;
        // A false from sink stops the stream, and errno's text becomes the error.
        if (!sink(buffer.get(), static_cast<size_t>(n))) {
            *error = std::strerror(errno);
            return false;
        }
        total += static_cast<uint64_t>(n);
    }
    *count = total;
    return true;
}

// limit: the most bytes the prefix and the file may hold together, checked
// before anything is read.
bool Digest(const std::string &prefix, const std::string &path, uint64_t paddingUnit, uint64_t limit, Source *out,
            std::string *error) {
    // Create hands the context back through raw; on failure nothing is owned yet.
    CommonMd5 *raw = nullptr;
    if (Common_Md5_Create(&raw) != 0) {
        *error = "out of memory";
        return false;
    }
    Md5 md5(raw);
    // BUPF digests the package name ahead of the data, matching the payload it stores; RPUF passes
    // an empty prefix.
    Common_Md5_Append(md5.get(), prefix.data(), static_cast<int>(prefix.size()));
    // An RPUF erase item has no file: its digest covers nothing, and its size and padding stay 0.
    if (!path.empty()) {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) {
            *error = path + ": " + std::strerror(errno);
            return false;
        }
        // Devices, pipes and directories are refused, since their stat size cannot bound what a
        // read returns.
        if (!S_ISREG(st.st_mode)) {
            *error = path + ": not a regular file";
            return false;
        }
        // Checked before reading, so an oversized file fails at once. The message divides limit by
        // 2^20 to give MiB, and it names a part when paddingUnit is set.
        if (prefix.size() + static_cast<uint64_t>(st.st_size) > limit) {
            *error = path + " is larger than the " + std::to_string(limit >> 20) + " MiB " +
                     (paddingUnit ? "a part" : "a package") + " may carry";
            return false;
        }
        if (!Stream(
                path, &out->size,
                [&](const unsigned char *b, size_t n) {
                    return Common_Md5_Append(md5.get(), b, static_cast<int>(n)) == 0;
                },
                error))
            return false;
    }
    if (paddingUnit > 0) {
        // Rounds up to the next whole unit. With a unit of 1024, a 3000-byte file gets 72 bytes of
        // padding and a 2048-byte file gets none, because the outer modulo turns a full unit into
        // 0.
        out->padding = (paddingUnit - out->size % paddingUnit) % paddingUnit;
        const Bytes pad(out->padding, kRpufPadding);
        Common_Md5_Append(md5.get(), pad.data(), static_cast<int>(pad.size()));
    }
    // The digest spans prefix, data and padding: the bytes the item occupies in the file.
    Common_Md5_Finish(md5.get(), out->md5, nullptr);
    return true;
}

// Copies a data file into the output; it must still be the size it had.
bool CopyInto(OutputFile *out, const std::string &source, uint64_t size, std::string *error) {
    uint64_t copied = 0;
    // Each piece goes straight to the output. A read error names the data file, a write error is
    // errno's text, and either one gets the output's path in front.
    if (!Stream(
            source, &copied, [&](const unsigned char *b, size_t n) { return out->Write(b, n); }, error)) {
        *error = out->path() + ": " + *error;
        return false;
    }
    // The header already holds the size and digest from the first pass, so a file that grew or
    // shrank since then would make them false.
    if (copied != size) {
        *error = source + " changed while it was packed";
        return false;
    }
    return true;
}

// What the camera would refuse, or install to its harm, for want of the
// flash layout it alone knows: a part writing more than it erases (its
// data would land on blocks nobody erased), one ending past the flash,
// two sharing an address.
bool PlaceRpufPart(const PackDescription &d, size_t i, uint64_t dataKiB, std::vector<uint64_t> *endKiB,
                   std::string *error) {
    const PackItem &item = d.items[i];
    // Without erase=, a part erases exactly what it writes; erase=0 leaves eraseKiB at 0 and skips
    // the length check.
    const uint64_t eraseKiB = item.eraseGiven ? item.eraseKiB : dataKiB;
    if (eraseKiB != 0 && dataKiB > eraseKiB) {
        *error = Where(item) + "the data (" + std::to_string(dataKiB) + " KiB) is longer than the erase of " +
                 std::to_string(eraseKiB) + " KiB: the rest would land on flash nobody erased (erase=0 writes " +
                 "without erasing)";
        return false;
    }
    const uint64_t start = item.flashKiB;
    // A part occupies the larger of its erase and its data. For example, a part at 512 writing 100
    // KiB with erase=256 spans 512 to 768, and that span must fit the named partition's size when
    // there is one.
    const uint64_t end = start + (eraseKiB > dataKiB ? eraseKiB : dataKiB);
    (*endKiB)[i] = end;
    // Given by name, a part is meant for that partition alone.
    if (item.partitionKiB != 0 && end - start > item.partitionKiB) {
        *error = Where(item) + "the part (" + std::to_string(end - start) + " KiB) does not fit partition " +
                 item.partition + " (" + std::to_string(item.partitionKiB) + " KiB)";
        return false;
    }
    // Only checked when the description gave a flash size; 0 leaves the end unchecked.
    if (d.flashKiB != 0 && end > d.flashKiB) {
        *error = Where(item) + "the part ends at " + std::to_string(end) + "K, past the end of the flash (" +
                 std::to_string(d.flashKiB) + "K)";
        return false;
    }
    // Every earlier part's end is already in endKiB, so each pair is compared once and the later
    // part reports the clash.
    for (size_t j = 0; j < i; ++j) {
        const uint64_t otherStart = d.items[j].flashKiB;
        // Half-open spans overlap when each starts before the other ends. So 512–768 and 768–1024
        // touch without sharing, and a span of zero length never clashes.
        if (start < end && otherStart < (*endKiB)[j] && start < (*endKiB)[j] && otherStart < end) {
            *error = Where(item) + "the part shares flash with the one on line " + std::to_string(d.items[j].line);
            return false;
        }
    }
    return true;
}

bool PackRpuf(const PackDescription &d, OutputFile *out, std::string *error) {
    // Filled by the digest pass and read again by the copy pass.
    std::vector<Source> sources(d.items.size());
    // Zero-filled, so unused board slots, unused part entries and the digest field stay 0.
    Bytes header(RPU_HEADER_SIZE, 0);
    std::memcpy(header.data(), RPU_MAGIC, RPU_MAGIC_SIZE);
    PutLe32(header.data() + 4, RPU_HEADER_SIZE);
    for (size_t i = 0; i < d.boards.size(); ++i)
        PutLe32(header.data() + RPU_BOARD_TABLE_OFFSET + 4 * i, d.boards[i]);
    // A single byte holds the count; the parser limits items to RPU_MAX_PARTS.
    header[RPU_PART_COUNT_OFFSET] = static_cast<unsigned char>(d.items.size());
    // Where the next part's data begins, in KiB after the header; parts are stored back to back in
    // item order.
    uint64_t offsetKiB = 0;
    std::vector<uint64_t> endKiB(d.items.size());
    for (size_t i = 0; i < d.items.size(); ++i) {
        const PackItem &item = d.items[i];
        if (!Digest("", item.source, RPU_UNIT, kRpufPartMax, &sources[i], error)) {
            *error = Where(item) + *error;
            return false;
        }
        // Size plus padding is a whole number of units, so this division is exact; an erase item
        // yields 0.
        const uint64_t dataKiB = (sources[i].size + sources[i].padding) / RPU_UNIT;
        if (!PlaceRpufPart(d, i, dataKiB, &endKiB, error)) return false;
        if (offsetKiB + dataKiB > UINT32_MAX) {
            *error = Where(item) + "the parts add up to more than an RPUF image can place";
            return false;
        }
        unsigned char *entry = header.data() + RPU_PART_TABLE_OFFSET + RPU_PART_INFO_SIZE * i;
        PutLe32(entry, static_cast<uint32_t>(offsetKiB));
        PutLe32(entry + 4, static_cast<uint32_t>(dataKiB));
        PutLe32(entry + 8, item.flashKiB);
        // The erase size as stored: the given one, including 0, or else the data length.
        PutLe32(entry + 12, item.eraseGiven ? item.eraseKiB : static_cast<uint32_t>(dataKiB));
        std::memcpy(entry + 16, sources[i].md5, COMMON_MD5_DIGEST_LEN);
        offsetKiB += dataKiB;
    }
    unsigned char digest[COMMON_MD5_DIGEST_LEN];
    // Taken while the digest field is still zero and then written into it, so verifying means
    // zeroing that field first.
    Common_Md5_Simply(header.data(), RPU_HEADER_SIZE, digest, nullptr);
    std::memcpy(header.data() + RPU_HEADER_DIGEST_OFFSET, digest, sizeof digest);
    if (!out->Write(header)) return false;
    for (size_t i = 0; i < d.items.size(); ++i) {
        // Erase items have no data and 0 KiB in the table, so nothing is written for them.
        if (d.items[i].source.empty()) continue;
        if (!CopyInto(out, d.items[i].source, sources[i].size, error)) return false;
        if (!out->Write(Bytes(sources[i].padding, kRpufPadding))) return false;
    }
    return true;
}

bool PackBupf(const PackDescription &d, OutputFile *out, std::string *error) {
    // The board table follows the base header directly, and the package offset table follows the
    // board table.
    const uint32_t boardTable = BUPF_BASE_HEADER_SIZE;
    const uint32_t packageTable = boardTable + 4 * static_cast<uint32_t>(d.boards.size());
    Bytes head(BUPF_BASE_HEADER_SIZE, 0);
    PutLe32(head.data(), BUPF_MAGIC);
    PutLe32(head.data() + 4, kBupfTypeMark);
    PutLe32(head.data() + 16, d.reset ? 1 : 0);
    PutLe32(head.data() + 20, static_cast<uint32_t>(d.boards.size()));
    PutLe32(head.data() + 24, boardTable);
    PutLe32(head.data() + 28, static_cast<uint32_t>(d.items.size()));
    PutLe32(head.data() + 32, packageTable);
    for (uint32_t board : d.boards) AppendLe32(head, board);

    std::vector<Source> sources(d.items.size());
    std::vector<Bytes> headers;
    // Package data starts after the offset table. For example, with 2 boards and 3 items, the
    // first package header lies 20 bytes past the base header.
    uint64_t offset = packageTable + 4 * uint64_t{d.items.size()};
    uint64_t total = 0;
    for (size_t i = 0; i < d.items.size(); ++i) {
        const PackItem &item = d.items[i];
        if (!Digest(item.name, item.source, 0, BUPF_MAX_PAYLOAD, &sources[i], error)) {
            *error = Where(item) + *error;
            return false;
        }
        const uint64_t payload = item.name.size() + sources[i].size;
        total += payload;
        // Both the running payload total and the next header offset must fit the 32-bit fields.
        if (total > UINT32_MAX || offset > UINT32_MAX) {
            *error = Where(item) + "the packages add up to 4 GiB or more";
            return false;
        }
        AppendLe32(head, static_cast<uint32_t>(offset));
        // The header and the name stored behind it, in one block.
        Bytes h(BUPF_PACKAGE_HEADER_SIZE + item.name.size(), 0);
        PutLe32(h.data(), BUPF_PACKAGE_MAGIC);
        PutLe32(h.data() + 4, item.type);
        PutLe32(h.data() + 16, static_cast<uint32_t>(payload));
        PutLe32(h.data() + 24, 0);  // the digest is checked
        std::memcpy(h.data() + 28, sources[i].md5, COMMON_MD5_DIGEST_LEN);
        PutLe32(h.data() + 44, static_cast<uint32_t>(item.name.size()));
        PutLe32(h.data() + 48, item.partitionPlusOne);
        if (!item.name.empty())
            std::memcpy(h.data() + BUPF_PACKAGE_HEADER_SIZE, item.name.data(), item.name.size());
        headers.push_back(std::move(h));
        // The next package header follows this one's header, name and file data.
        offset += BUPF_PACKAGE_HEADER_SIZE + payload;
    }
    // The base header with both tables goes out before any package.
    if (!out->Write(head)) return false;
    for (size_t i = 0; i < d.items.size(); ++i) {
        // Each package's header and name come first, then its file, in item order, matching the
        // recorded offsets.
        if (!out->Write(headers[i]) || !CopyInto(out, d.items[i].source, sources[i].size, error))
            return false;
    }
    return true;
}

}  // namespace

bool UpgradeFile_Pack(const PackDescription &description, const std::string &outPath,
                      std::string *error, const FirmwareManifest *manifest) {
    OutputFile out;
    // The umask can only be read by setting it, so it is set to 0 and restored at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (!out.Open(outPath, kOutputMode & ~mask, error)) {
        *error = outPath + ": " + *error;
        return false;
    }
    // Cleared so that a packer failure which set no message can be told apart from one that did.
    error->clear();
    const bool rpuf = description.format == UpgradeFormat::kRpuf;
    if (!(rpuf ? PackRpuf(description, &out, error) : PackBupf(description, &out, error))) {
        if (error->empty()) *error = outPath + ": " + std::strerror(errno);
        return false;
    }
    // Appended after the packed data, outside every offset and digest the packer wrote.
    if (manifest && !out.Write(Manifest_Block(*manifest))) {
        *error = outPath + ": " + std::strerror(errno);
        return false;
    }
    // Read back as the camera reads it: a data file that changed between
    // its digest and its copy shows here.
    UpgradeFileReport report;
    // The temporary file is checked before Commit, so a file that fails never takes outPath's
    // place.
    if (!UpgradeFile_Check(out.temp().c_str(), &report, error)) {
        *error = "the packed file does not pass the camera's check: " + *error;
        return false;
    }
    if (out.Commit(error)) return true;
    *error = outPath + ": " + *error;
    return false;
}

}  // namespace tidectl

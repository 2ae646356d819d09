/*
 * Checks an upgrade file the way the camera would before installing it, and fills an
 * UpgradeFileReport. UpgradeFile_Inspect opens the file, measures its size and picks RPUF or BUPF
 * from its first bytes. It then runs that format's inspector, then ReadTrailer, then ReadManifest.
 * That order is required, because the manifest's position depends on what the trailer step found.
 * Every problem passes through Refuse, which keeps only the first reason, and inspection carries
 * on so later digests and tables are still reported. UpgradeFile_Check turns a non-empty refusal
 * into an error, and the Size, Describe and VersionText helpers turn report fields into text.
 */
#include "tidectl/upgrade_file/check.h"

#include <strings.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include "common/md5.h"
#include "upgrade/bupf_format.h"
#include "upgrade/byte_order.h"
#include "upgrade/manifest_format.h"
#include "upgrade/rpuf_format.h"
#include "upgrade/sign_format.h"

namespace tidectl {

namespace {

// Describe compares a named partition against this with strcasecmp, so "Factory" or "FACTORY" also
// marks the package as skipped.
constexpr const char *kFactoryName = "factory";

// Lets File close the stream on each of UpgradeFile_Inspect's early returns.
struct FileClose {
    void operator()(FILE *file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileClose>;

// The destroy call takes the pointer's address; as a deleter it lets DigestAt return from inside
// its read loop without leaving the context behind.
struct Md5Destroy {
    void operator()(CommonMd5 *md5) const { Common_Md5_Destroy(&md5); }
};

// Writes two lowercase digits per byte, high nibble first: 0xA5 becomes "a5", and a count of 0
// gives "".
std::string Hex(const unsigned char *bytes, size_t count) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0xF];
    }
    return out;
}

bool SeekTo(FILE *file, uint64_t position) {
    // A position that off_t cannot hold is refused before the cast, so it can never turn into a
    // negative or wrapped offset.
    if (position > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return false;
    return fseeko(file, static_cast<off_t>(position), SEEK_SET) == 0;
}

// Reads up to count bytes at position; the count read.
size_t ReadAt(FILE *file, uint64_t position, unsigned char *out, size_t count) {
    // A failed seek yields 0, so callers that compare the count with what they asked for treat an
    // unreachable position like a file that ends too soon.
    if (!SeekTo(file, position)) return 0;
    return std::fread(out, 1, count, file);
}

// kShort means the file ended, or the position could not be reached, before length bytes;
// kReadError means the stream's error flag was set or no MD5 context could be made.
enum class Digest { kMatch, kMismatch, kShort, kReadError };

// The MD5 of length bytes at position, compared with expected.
Digest DigestAt(FILE *file, uint64_t position, uint64_t length, const unsigned char *expected) {
    // Hashes in pieces of kUpgradeFileReadPiece, so a part is never held whole: a length of 150000
    // is read as 65536, 65536 and 18928. A length of 0 skips the loop and compares the digest of
    // no bytes.
    if (!SeekTo(file, position)) return Digest::kShort;
    CommonMd5 *raw = nullptr;
    if (Common_Md5_Create(&raw) != 0) return Digest::kReadError;
    std::unique_ptr<CommonMd5, Md5Destroy> md5(raw);
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[kUpgradeFileReadPiece]);
    for (uint64_t left = length; left > 0;) {
        const size_t want =
            left < kUpgradeFileReadPiece ? static_cast<size_t>(left) : kUpgradeFileReadPiece;
        const size_t got = std::fread(buffer.get(), 1, want, file);
        // Only a read of nothing ends the loop early; ferror then tells a failing read from the
        // end of the file. A short nonzero read simply loops again for the rest.
        if (got == 0) return std::ferror(file) ? Digest::kReadError : Digest::kShort;
        // got never exceeds kUpgradeFileReadPiece, so it fits the int the append takes.
        Common_Md5_Append(md5.get(), buffer.get(), static_cast<int>(got));
        left -= got;
    }
    unsigned char digest[COMMON_MD5_DIGEST_LEN];
    Common_Md5_Finish(md5.get(), digest, nullptr);
    return std::memcmp(digest, expected, sizeof digest) == 0 ? Digest::kMatch : Digest::kMismatch;
}

// Only the first reason is stored, so the refusal names the earliest problem in inspection order:
// headers and digests before the manifest.
void Refuse(UpgradeFileReport *out, const std::string &why) {
    if (out->refusal.empty()) out->refusal = why;
}

// Hands the parser the last bytes of the file, or all of them when the file is shorter than a
// trailer, together with the real count read. Absent and truncated return before keyId is set, so
// an empty keyId with present true marks a truncated trailer, which ReadManifest relies on. The
// other outcomes still record the key id and signed length. No trailer outcome calls Refuse.
void ReadTrailer(FILE *file, UpgradeFileReport *out) {
    unsigned char tail[UPDATE_SIGN_TRAILER_SIZE];
    const size_t want =
        out->fileSize < UPDATE_SIGN_TRAILER_SIZE ? out->fileSize : UPDATE_SIGN_TRAILER_SIZE;
    // want never exceeds fileSize, so the start position cannot wrap; a file shorter than a
    // trailer is read from offset 0.
    const size_t got = ReadAt(file, out->fileSize - want, tail, want);
    UpdateSignTrailer trailer{};
    UpgradeFileTrailer &t = out->trailer;
    switch (updateSign_ParseTrailer(tail, static_cast<int>(got), out->fileSize, &trailer)) {
        case UPDATE_SIGN_TRAILER_ABSENT:
            t.state = "absent";
            return;
        case UPDATE_SIGN_TRAILER_TRUNCATED:
            t.present = true;
            t.state = "truncated";
            return;
        case UPDATE_SIGN_TRAILER_VERSION:
            t.state = "unknown version";
            break;
        case UPDATE_SIGN_TRAILER_LENGTH:
            t.state = "signed length differs from the bytes before it";
            break;
        case UPDATE_SIGN_TRAILER_OK:
            t.state = "ok";
            break;
    }
    t.present = true;
    t.keyId = Hex(trailer.keyId, UPDATE_SIGN_KEY_ID_SIZE);
    t.signedLength = trailer.signedLength;
}

// The manifest ends where a whole trailer begins, or at the end of the
// file; a trailer cut short leaves its place unknown.
void ReadManifest(FILE *file, UpgradeFileReport *out) {
    UpgradeFileManifest &m = out->manifest;
    // A truncated trailer hides where the manifest would end, so nothing is read and the manifest
    // stays absent.
    if (out->trailer.present && out->trailer.keyId.empty()) return;
    // Only a trailer that parsed far enough to give a key id is cut off: a 10000-byte file with a
    // whole trailer of T bytes puts the manifest's end at 10000 - T.
    const uint64_t end = out->fileSize - (out->trailer.keyId.empty() ? 0 : UPDATE_SIGN_TRAILER_SIZE);
    // Too few bytes before end to hold a record: the manifest stays absent and no refusal is made.
    if (end < UPDATE_MANIFEST_SIZE) return;
    unsigned char record[UPDATE_MANIFEST_SIZE];
    if (ReadAt(file, end - UPDATE_MANIFEST_SIZE, record, sizeof record) != sizeof record) return;
    // The board list stands just before the record; only its end is read.
    const uint64_t before = end - UPDATE_MANIFEST_SIZE;
    const uint64_t listMax = uint64_t{UPDATE_MANIFEST_MAX_BOARDS} * UPDATE_MANIFEST_BOARD_SIZE;
    // Takes as many bytes as the largest board list could fill, or whatever lies before the record
    // when that is less; Manifest_Decode reads the list back from the end of this buffer.
    const uint64_t listBytes = before < listMax ? before : listMax;
    std::vector<unsigned char> list(listBytes);
    if (ReadAt(file, before - listBytes, list.data(), list.size()) != list.size()) return;
    // Manifest_Decode sets m.present itself, so an absent manifest falls through silently while a
    // present but undecodable one refuses the file.
    if (Manifest_Decode(record, list, &m.fields, &m.present, &m.problem)) {
        m.present = m.ok = true;
    } else if (m.present) {
        Refuse(out, "its version manifest is " + m.problem);
    }
}

std::string PartName(int i) {
    return "part " + std::to_string(i);
}

// Parses the fixed-size header. A wrong header digest is refused but still reported, while a
// header length or part count over its limit stops inspection with no parts or boards. Each part's
// digest is then checked against the file even after an earlier refusal.
void InspectRpuf(FILE *file, UpgradeFileReport *out) {
    out->format = UpgradeFormat::kRpuf;
    unsigned char bytes[RPU_HEADER_SIZE];
    // The short-circuit skips the read when the file is smaller than the header.
    if (out->fileSize < RPU_HEADER_SIZE || ReadAt(file, 0, bytes, sizeof bytes) != sizeof bytes) {
        Refuse(out, "shorter than the " + std::to_string(RPU_HEADER_SIZE) + "-byte RPUF header");
        return;
    }
    RpuFileHeader header;
    switch (rpuf_ParseHeader(bytes, &header)) {
        case RPU_HEADER_OK:
            out->headerDigestOk = true;
            break;
        case RPU_HEADER_TOO_LONG:
            Refuse(out, "RPUF header length " + std::to_string(header.headerLength) + " is above " +
                            std::to_string(RPU_HEADER_SIZE));
            return;
        case RPU_HEADER_TOO_MANY_PARTS:
            Refuse(out, "RPUF part count " + std::to_string(header.partCount) + " is above " +
                            std::to_string(RPU_MAX_PARTS));
            return;
        // The fields are recovered by zeroing the digest slot, hashing headerLength bytes and
        // writing that digest in. The copy is then re-parsed, and the stored digest is put back
        // into header.md5 so the report shows the file's own value.
        case RPU_HEADER_BAD_DIGEST: {
            Refuse(out, "RPUF header digest does not match the header");
            // Shown all the same: the tables as they stand, under the
            // digest they would need.
            unsigned char sealed[RPU_HEADER_SIZE];
            std::memcpy(sealed, bytes, sizeof sealed);
            std::memset(sealed + RPU_HEADER_DIGEST_OFFSET, 0, COMMON_MD5_DIGEST_LEN);
            unsigned char digest[COMMON_MD5_DIGEST_LEN];
            Common_Md5_Simply(sealed, static_cast<int>(header.headerLength), digest, nullptr);
            std::memcpy(sealed + RPU_HEADER_DIGEST_OFFSET, digest, sizeof digest);
            rpuf_ParseHeader(sealed, &header);
            std::memcpy(header.md5, bytes + RPU_HEADER_DIGEST_OFFSET, COMMON_MD5_DIGEST_LEN);
            break;
        }
    }
    out->headerLength = header.headerLength;
    out->headerMd5 = Hex(header.md5, COMMON_MD5_DIGEST_LEN);
    // Zero slots are dropped here; UpgradeFile_FitsBoard counts the remaining entries to tell
    // whether any slot was left empty.
    for (uint32_t board : header.boards)
        if (board != 0) out->boards.push_back(board);
    if (header.partCount <= 0)
        Refuse(out, "the RPUF image has no parts: the camera would fail the install");
    for (int i = 0; i < header.partCount; ++i) {
        const RpuPartInfo &p = header.parts[i];
        UpgradeFilePart part;
        part.fileOffset = rpuf_PartFileOffset(header, p);
        part.dataBytes = rpuf_Bytes(p.dataSize);
        part.flashAddress = rpuf_Bytes(p.flashAddr);
        part.eraseBytes = rpuf_Bytes(p.eraseSize);
        part.md5 = Hex(p.md5, COMMON_MD5_DIGEST_LEN);
        // Each part's digest is computed whatever came before it, so the report shows every part's
        // state.
        switch (DigestAt(file, part.fileOffset, part.dataBytes, p.md5)) {
            case Digest::kMatch:
                part.digestOk = true;
                break;
            case Digest::kMismatch:
                Refuse(out, PartName(i) + " digest does not match its data");
                break;
            case Digest::kShort:
                Refuse(out, PartName(i) + " runs past the end of the file");
                break;
            case Digest::kReadError:
                Refuse(out, PartName(i) + " could not be read");
                break;
        }
        out->parts.push_back(part);
    }
}

// Text for a base-header result; any value outside the listed cases gets the generic text after
// the switch. UpgradeFile_Inspect also uses the bad-magic text for a file of neither format.
const char *BaseRefusal(BupfBaseResult result) {
    switch (result) {
        case BUPF_BASE_OK:
            return "";
        case BUPF_BASE_BAD_MAGIC:
            return "neither an RPUF image (\"BRPU\") nor a BUPF package file (\"FPUB\")";
        case BUPF_BASE_BAD_PACKAGE_COUNT:
            return "BUPF package count is not 1 to 32";
        case BUPF_BASE_BAD_TYPE_MARK:
            return "BUPF type mark is 0";
        case BUPF_BASE_BAD_BOARD_COUNT:
            return "BUPF board count is not 1 to 256";
        case BUPF_BASE_TABLES_OUTSIDE:
            return "BUPF board or package table lies outside the file's first 10240 bytes";
    }
    return "bad BUPF header";
}

// Where the camera puts a package, and whether it passes over it.
void Describe(UpgradeFilePackage *p, uint32_t partitionPlusOne) {
    // mtd sets the partition number and its "mtdN" target together, so the two fields always agree
    // for partition packages.
    auto mtd = [&](int number) {
        p->partition = number;
        p->target = "mtd" + std::to_string(number);
    };
    switch (p->type) {
        case BUPF_TYPE_MTD0:
            mtd(0);
            return;
        case BUPF_TYPE_MTD3:
            mtd(3);
            return;
        case BUPF_TYPE_MTD4:
            mtd(4);
            return;
        case BUPF_TYPE_MTD2:
            mtd(2);
            return;
        case BUPF_TYPE_NUMBERED_PARTITION:
            // The stored value is the partition number plus one, with 0 meaning none: 5 writes
            // mtd4. The factory partition cannot be told from a number here, so the target only
            // notes it.
            if (partitionPlusOne == 0) {
                p->target = "no partition (number 0)";
                p->skipped = true;
            } else {
                mtd(static_cast<int>(partitionPlusOne - 1));
                p->target += " (passed over if it is the factory partition)";
            }
            return;
        case BUPF_TYPE_NAMED_PARTITION:
            p->target = "partition \"" + p->name + "\"";
            // An empty name or the factory name marks the package as skipped; for an empty name
            // the target text is replaced next.
            p->skipped = p->name.empty() || strcasecmp(p->name.c_str(), kFactoryName) == 0;
            if (p->name.empty()) p->target = "no partition (empty name)";
            return;
        case BUPF_TYPE_FILE:
            p->target = "file " + p->name;
            return;
        case BUPF_TYPE_ARCHIVE:
            p->target = "archive unpacked over /, with its scripts";
            return;
        case BUPF_TYPE_WHOLE_FLASH:
            p->target = "whole flash, through upflash";
            return;
        // Types outside the known set are marked skipped, and UpgradeFile_Describe words them as
        // passed over.
        default:
            p->target = "nothing (type not installed)";
            p->skipped = true;
            return;
    }
}

// Reads up to BUPF_HEAD_BUFFER_SIZE bytes into a zeroed buffer. The base check is given the count
// actually held, so the board and package tables it accepts lie within bytes that were read. A
// package whose header cannot be read or fails its checks ends inspection, leaving the later
// packages unlisted.
void InspectBupf(FILE *file, UpgradeFileReport *out) {
    out->format = UpgradeFormat::kBupf;
    std::unique_ptr<unsigned char[]> head(new unsigned char[BUPF_HEAD_BUFFER_SIZE]());
    const size_t held = ReadAt(file, 0, head.get(), BUPF_HEAD_BUFFER_SIZE);
    if (held < BUPF_BASE_HEADER_SIZE) {
        Refuse(out,
               "shorter than the " + std::to_string(BUPF_BASE_HEADER_SIZE) + "-byte BUPF header");
        return;
    }
    const BupfBaseHeader h = bupf_ParseBaseHeader(head.get());
    out->typeMark = h.typeMark;
    out->reset = h.resetFlag != 0;
    const BupfBaseResult base = bupf_CheckBaseHeader(h, static_cast<uint32_t>(held));
    if (base != BUPF_BASE_OK) {
        Refuse(out, BaseRefusal(base));
        return;
    }
    // Board types are 4-byte little-endian words read from the buffer at the table offset.
    for (uint32_t i = 0; i < h.boardCount; ++i)
        out->boards.push_back(upgrade_LoadLe32(head.get() + h.boardTableOffset + 4 * i));

    uint64_t total = 0;
    for (uint32_t i = 0; i < h.packageCount; ++i) {
        const std::string which = "package " + std::to_string(i);
        UpgradeFilePackage p;
        p.offset = upgrade_LoadLe32(head.get() + h.packageTableOffset + 4 * i);
        unsigned char bytes[BUPF_PACKAGE_HEADER_SIZE];
        if (ReadAt(file, p.offset, bytes, sizeof bytes) != sizeof bytes) {
            Refuse(out, which + " header lies past the end of the file");
            return;
        }
        const BupfPackageHeader ph = bupf_ParsePackageHeader(bytes);
        p.type = ph.type;
        p.payloadLength = ph.payloadLength;
        p.md5 = Hex(ph.md5, COMMON_MD5_DIGEST_LEN);
        switch (bupf_CheckPackageHeader(ph)) {
            case BUPF_PACKAGE_OK:
                break;
            case BUPF_PACKAGE_BAD_MAGIC:
                Refuse(out, which + " has no package magic (\"*PPS\")");
                return;
            case BUPF_PACKAGE_TOO_LONG:
                Refuse(out, which + " payload " + std::to_string(ph.payloadLength) +
                                " bytes is above " + std::to_string(BUPF_MAX_PAYLOAD));
                return;
            case BUPF_PACKAGE_NAME_TOO_LONG:
                Refuse(out, which + " name length " + std::to_string(ph.nameLength) +
                                " is past its payload or its limit");
                return;
        }
        // Computed in 64 bits so that an offset near 4 GiB plus the header size cannot wrap. An
        // overlong payload is refused but still inspected; its digest then reports kShort, which
        // Refuse drops as a second reason.
        const uint64_t payloadAt = uint64_t{p.offset} + BUPF_PACKAGE_HEADER_SIZE;
        if (payloadAt + ph.payloadLength > out->fileSize)
            Refuse(out, which + " payload runs past the end of the file");
        if (bupf_HasName(ph.type) && ph.nameLength > 0) {
            std::string name(ph.nameLength, '\0');
            const size_t got = ReadAt(file, payloadAt,
                                      reinterpret_cast<unsigned char *>(name.data()), name.size());
            // The file may end inside the name, so the string is cut to the bytes actually read.
            name.resize(got);
            // The camera reads the name into a zeroed buffer: it ends at the first zero.
            p.name = name.substr(0, name.find('\0'));
        }
        Describe(&p, ph.partitionPlusOne);
        // The guard keeps payloadLength - nameLength from wrapping; the archive begins right after
        // the name.
        if (ph.type == BUPF_TYPE_ARCHIVE && ph.nameLength <= ph.payloadLength)
            p.archive = Archive_Summarize(file, payloadAt + ph.nameLength, ph.payloadLength - ph.nameLength);
        // A switch of 0 asks for the check; an empty payload is never checked, and its digestOk
        // stays false.
        p.digestChecked = ph.digestSwitch == 0 && ph.payloadLength > 0;
        if (p.digestChecked) {
            switch (DigestAt(file, payloadAt, ph.payloadLength, ph.md5)) {
                case Digest::kMatch:
                    p.digestOk = true;
                    break;
                case Digest::kMismatch:
                    Refuse(out, which + " digest does not match its payload");
                    break;
                case Digest::kShort:
                    Refuse(out, which + " payload runs past the end of the file");
                    break;
                case Digest::kReadError:
                    Refuse(out, which + " could not be read");
                    break;
            }
        }
        // Summed in 64 bits so the test below can see the overflow: two 3 GiB payloads make 6 GiB,
        // which is above 4294967295 and is refused.
        total += ph.payloadLength;
        out->packages.push_back(p);
    }
    if (total > std::numeric_limits<uint32_t>::max())
        Refuse(out, "BUPF payloads add up to 4 GiB or more");
}

}  // namespace

// Picks the largest unit the value reaches and rounds to one decimal: 1536 gives "1.5 KiB", while
// 1048575 stays below the MiB step yet rounds to "1024.0 KiB".
std::string UpgradeFile_Size(uint64_t bytes) {
    char text[32];
    if (bytes >= (uint64_t{1} << 20))
        std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
    else if (bytes >= 1024)
        std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024);
    else
        std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
    return text;
}

std::string UpgradeFile_Describe(const UpgradeFilePackage &p) {
    // Subtracts the kept name's length, clamped so that a name longer than the payload gives 0: a
    // 100-byte payload with an 8-character name reports 92 bytes.
    const uint64_t data = p.payloadLength - (p.name.size() < p.payloadLength ? p.name.size() : p.payloadLength);
    const std::string size = UpgradeFile_Size(data);
    switch (p.type) {
        case BUPF_TYPE_MTD0:
        case BUPF_TYPE_MTD3:
        case BUPF_TYPE_MTD4:
        case BUPF_TYPE_MTD2:
            return "partition mtd" + std::to_string(p.partition) + ", " + size;
        case BUPF_TYPE_NUMBERED_PARTITION:
            // For a numbered partition, skipped is set only when the stored number was 0.
            if (p.skipped) return "nothing (no partition number)";
            return "partition mtd" + std::to_string(p.partition) + ", " + size + " (passed over if it is factory)";
        case BUPF_TYPE_NAMED_PARTITION:
            if (p.name.empty()) return "nothing (no partition name)";
            // A non-empty name is skipped only when it is the factory partition.
            if (p.skipped) return "nothing (partition " + p.name + " is never written)";
            return "partition " + p.name + ", " + size;
        case BUPF_TYPE_FILE:
            return "file " + p.name + ", " + size;
        case BUPF_TYPE_ARCHIVE: {
            if (!p.archive.readable) return "archive, " + size + " (not a readable gzip tar archive)";
            std::string text = "archive, " + std::to_string(p.archive.files) +
                               (p.archive.files == 1 ? " file" : " files");
            if (p.archive.scriptBefore && p.archive.scriptAfter) return text + ", scripts before/after";
            if (p.archive.scriptBefore) return text + ", script before";
            if (p.archive.scriptAfter) return text + ", script after";
            return text + ", no scripts";
        }
        case BUPF_TYPE_WHOLE_FLASH:
            return "whole-flash image for upflash, " + size;
        default:
            return "nothing (a kind of package cameras pass over)";
    }
}

// Checked in this order: nothing to write or erase, then erase only, then write only. Equal data
// and erase sizes add no note: 4096 written and 4096 erased at address 0 gives "4.0 KiB at 0 bytes
// of the flash".
std::string UpgradeFile_Describe(const UpgradeFilePart &p) {
    const std::string at = " at " + UpgradeFile_Size(p.flashAddress) + " of the flash";
    if (p.dataBytes == 0 && p.eraseBytes == 0) return "nothing";
    if (p.dataBytes == 0) return "erases " + UpgradeFile_Size(p.eraseBytes) + at;
    std::string text = UpgradeFile_Size(p.dataBytes) + at;
    if (p.eraseBytes == 0) return text + ", written without an erase";
    if (p.eraseBytes != p.dataBytes) text += ", " + UpgradeFile_Size(p.eraseBytes) + " erased first";
    return text;
}

std::string UpgradeFile_VersionText(const UpgradeFileReport &r) {
    // Empty unless the manifest decoded; build and date are added in whichever of them is set.
    if (!r.manifest.ok) return "";
    const FirmwareManifest &m = r.manifest.fields;
    std::string text = m.version;
    if (m.build != 0 && !m.buildDate.empty())
        text += ", build " + std::to_string(m.build) + " of " + m.buildDate;
    else if (m.build != 0)
        text += ", build " + std::to_string(m.build);
    else if (!m.buildDate.empty())
        text += ", built " + m.buildDate;
    return text;
}

const char *UpgradeFile_FormatName(UpgradeFormat format) {
    // Any value other than kRpuf is named BUPF.
    return format == UpgradeFormat::kRpuf ? "RPUF" : "BUPF";
}

bool UpgradeFile_Inspect(const char *path, UpgradeFileReport *out, std::string *error) {
    *out = UpgradeFileReport{};
    File file(std::fopen(path, "rb"));
    if (!file) {
        *error = std::string(path) + ": " + std::strerror(errno);
        return false;
    }
    // Seeking to the end and asking the position is how the size is found; a pipe or other
    // non-seekable stream fails here.
    if (fseeko(file.get(), 0, SEEK_END) != 0 || ftello(file.get()) < 0) {
        *error = std::string(path) + ": not a file that can be read from any position";
        return false;
    }
    out->fileSize = static_cast<uint64_t>(ftello(file.get()));
    char magic[RPU_MAGIC_SIZE];
    if (ReadAt(file.get(), 0, reinterpret_cast<unsigned char *>(magic), sizeof magic) !=
        sizeof magic) {
        *error = std::string(path) + ": too short for an upgrade file";
        return false;
    }
    if (std::memcmp(magic, RPU_MAGIC, sizeof magic) == 0) {
        InspectRpuf(file.get(), out);
    } else if (upgrade_LoadLe32(reinterpret_cast<unsigned char *>(magic)) == BUPF_MAGIC) {
        InspectBupf(file.get(), out);
    } else {
        *error = std::string(path) + ": " + BaseRefusal(BUPF_BASE_BAD_MAGIC);
        return false;
    }
    // The trailer must be read before the manifest, because ReadManifest places the record using
    // trailer.present and trailer.keyId.
    ReadTrailer(file.get(), out);
    ReadManifest(file.get(), out);
    // A stream error at any point during inspection fails the call, even though the report was
    // filled as far as it could be.
    if (std::ferror(file.get())) {
        *error = std::string(path) + ": read error";
        return false;
    }
    return true;
}

bool UpgradeFile_Check(const char *path, UpgradeFileReport *out, std::string *error) {
    if (!UpgradeFile_Inspect(path, out, error)) return false;
    // Inspection succeeding is not enough: any recorded refusal becomes the error text.
    if (out->refusal.empty()) return true;
    *error = std::string(path) + ": " + out->refusal;
    return false;
}

bool UpgradeFile_FitsBoard(const UpgradeFileReport &report, uint32_t board) {
    // A BUPF file fits a camera of board type 0 whatever boards it lists.
    if (report.format == UpgradeFormat::kBupf && board == 0) return true;
    // An RPUF slot left empty holds 0, which a camera of board 0 matches.
    if (report.format == UpgradeFormat::kRpuf && board == 0)
        return report.boards.size() < RPU_BOARD_SLOTS;
    for (uint32_t b : report.boards)
        if (b == board) return true;
    return false;
}

}  // namespace tidectl

/*
 * Writes and reads the version manifest block, and pulls a firmware version out of a squashfs
 * image. Manifest_Block lays out the board list as little-endian words followed by the encoded
 * record. Manifest_Decode reverses this from a record and the bytes before it, taking the boards
 * from the end of those bytes. Manifest_FromImage checks the squashfs magic, fetches version.json
 * through unsquashfs in a child process and fills a FirmwareManifest from its JSON. The version
 * and date checks and the comparison wrap the shared upgrade library.
 */
#include "tidectl/upgrade_file/manifest.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tidectl/fd.h"
#include "tidectl/json_doc.h"
#include "upgrade/byte_order.h"
#include "upgrade/manifest_format.h"

namespace tidectl {

namespace {

// The first four bytes of a squashfs image as stored on disk.
constexpr unsigned char kSquashfsMagic[4] = {'h', 's', 'q', 's'};
constexpr const char *kUnsquashfs = "unsquashfs";
// The length of "YYYY-MM-DD".
constexpr int kDateLength = 10;

void Copy(char *to, size_t size, const std::string &from) {
    // Copies at most size - 1 characters and always terminates, so a string longer than the field
    // is cut short; size must be at least 1.
    to[from.copy(to, size - 1)] = 0;
}

bool IsSquashfs(const std::string &path) {
    // A file that cannot be opened or is shorter than the magic counts as no image, so
    // Manifest_FromImage returns found false rather than an error.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    unsigned char magic[sizeof kSquashfsMagic] = {};
    return fd.valid() && ::read(fd.get(), magic, sizeof magic) == sizeof magic &&
           std::memcmp(magic, kSquashfsMagic, sizeof magic) == 0;
}

// unsquashfs -cat, without a shell: the file's text, or false with the
// exit status when the image holds no such file.
bool CatFromImage(const std::string &image, const char *name, std::string *text, std::string *error) {
    int pipeFds[2];
    // O_CLOEXEC keeps the pipe ends from leaking into the executed program; dup2 gives the child a
    // stdout copy without that flag.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        *error = std::strerror(errno);
        return false;
    }
    UniqueFd readEnd(pipeFds[0]);
    UniqueFd writeEnd(pipeFds[1]);
    const pid_t child = ::fork();
    if (child < 0) {
        *error = std::strerror(errno);
        return false;
    }
    if (child == 0) {
        ::dup2(writeEnd.get(), STDOUT_FILENO);
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) ::dup2(null, STDERR_FILENO);
        // execvp searches PATH for unsquashfs; if the exec fails the child exits with 127, which
        // the parent reads as not installed.
        const char *argv[] = {kUnsquashfs, "-cat", image.c_str(), name, nullptr};
        ::execvp(kUnsquashfs, const_cast<char *const *>(argv));
        ::_exit(127);
    }
    // The parent must close its write end, or read would never see end of file and the loop would
    // block after the child exits.
    writeEnd.reset();
    char buffer[4096];
    bool tooLong = false;
    for (;;) {
        const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Once the output passes kVersionJsonMax, the rest is still drained but dropped, so the
        // child is not left blocked on a full pipe.
        if (text->size() + static_cast<size_t>(n) > kVersionJsonMax) tooLong = true;
        if (!tooLong) text->append(buffer, static_cast<size_t>(n));
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
        *error = std::string(kUnsquashfs) + " is not installed (Debian package squashfs-tools)";
        return false;
    }
    if (tooLong) {
        *error = std::string(name) + " is too long";
        return false;
    }
    // Any other failure returns false with *error left empty, which Manifest_FromImage takes to
    // mean the image has no version.json.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// Each board is written lowest byte first, so with a board size of 4, 0x01020304 becomes 04 03 02
// 01. The record follows the list, which is the order Manifest_Decode expects.
std::vector<unsigned char> Manifest_Block(const FirmwareManifest &m) {
    UpdateManifest record{};
    record.boardCount = static_cast<uint16_t>(m.boards.size());
    record.flags = m.allowDowngrade ? UPDATE_MANIFEST_ALLOW_DOWNGRADE : 0;
    record.build = m.build;
    Copy(record.version, sizeof record.version, m.version);
    Copy(record.minVersion, sizeof record.minVersion, m.minVersion);
    Copy(record.buildDate, sizeof record.buildDate, m.buildDate);
    std::vector<unsigned char> out;
    for (uint32_t board : m.boards)
        for (int i = 0; i < UPDATE_MANIFEST_BOARD_SIZE; ++i) out.push_back(static_cast<unsigned char>(board >> (8 * i)));
    out.resize(out.size() + UPDATE_MANIFEST_SIZE);
    updateManifest_Encode(record, out.data() + out.size() - UPDATE_MANIFEST_SIZE);
    return out;
}

bool Manifest_Decode(const unsigned char *record, const std::vector<unsigned char> &boardBytes, FirmwareManifest *out,
                     bool *present, std::string *error) {
    UpdateManifest m{};
    const UpdateManifestResult result = updateManifest_Parse(record, boardBytes.size(), &m);
    *present = result != UPDATE_MANIFEST_ABSENT;
    switch (result) {
        case UPDATE_MANIFEST_ABSENT: return false;
        case UPDATE_MANIFEST_UNKNOWN: *error = "a manifest format this tool does not know"; return false;
        case UPDATE_MANIFEST_BAD: *error = "unreadable"; return false;
        case UPDATE_MANIFEST_OK: break;
    }
    out->version = m.version;
    out->minVersion = m.minVersion;
    out->buildDate = m.buildDate;
    out->build = m.build;
    out->allowDowngrade = (m.flags & UPDATE_MANIFEST_ALLOW_DOWNGRADE) != 0;
    out->boards.clear();
    // The boards are the last boardCount entries of boardBytes: 12 bytes holding a count of 2 with
    // a board size of 4 start at offset 4.
    const size_t first = boardBytes.size() - size_t{m.boardCount} * UPDATE_MANIFEST_BOARD_SIZE;
    for (size_t i = 0; i < m.boardCount; ++i)
        out->boards.push_back(upgrade_LoadLe32(boardBytes.data() + first + UPDATE_MANIFEST_BOARD_SIZE * i));
    return true;
}

bool Manifest_IsVersion(const std::string &text) {
    // The text must leave room for the field's terminator, and the parser must consume every
    // character, so "2.6.0x" is rejected.
    return text.size() < UPDATE_MANIFEST_TEXT_SIZE &&
           updateVersion_Parse(text.c_str(), nullptr) == static_cast<int>(text.size());
}

bool Manifest_IsDate(const std::string &text) {
    // Only the shape is checked: "2026-13-45" passes.
    if (text.size() != kDateLength || text[4] != '-' || text[7] != '-') return false;
    for (size_t i = 0; i < text.size(); ++i)
        if (i != 4 && i != 7 && (text[i] < '0' || text[i] > '9')) return false;
    return true;
}

bool Manifest_Compare(const std::string &a, const std::string &b, int *order) {
    return updateVersion_Compare(a.c_str(), b.c_str(), order);
}

bool Manifest_FromImage(const std::string &path, FirmwareManifest *out, bool *found, std::string *error) {
    *found = false;
    // A file that is not a squashfs image is not an error; the call succeeds with found false.
    if (!IsSquashfs(path)) return true;
    std::string text;
    std::string why;
    if (!CatFromImage(path, kVersionJsonPath, &text, &why)) {
        if (why.empty()) return true;  // no version.json: not an application image
        *error = path + ": " + why;
        return false;
    }
    JsonPtr doc = ParseJson(text, &why);
    // A document that fails to parse gives no SwVersion, and is reported with the same error as a
    // missing version.
    const std::optional<std::string> version = doc ? TextAt(doc.get(), "SwVersion") : std::nullopt;
    if (!version || !Manifest_IsVersion(*version)) {
        *error = path + ": its " + kVersionJsonPath + " names no dotted \"SwVersion\"";
        return false;
    }
    *found = true;
    out->version = *version;
    // A missing or non-positive SvnNumber leaves build 0, and a BuildDate of the wrong shape is
    // ignored; neither fails the call.
    if (const std::optional<int> svn = IntAt(doc.get(), "SvnNumber"); svn && *svn > 0)
        out->build = static_cast<uint32_t>(*svn);
    if (const std::optional<std::string> date = TextAt(doc.get(), "BuildDate"); date && Manifest_IsDate(*date))
        out->buildDate = *date;
    return true;
}

}  // namespace tidectl

/*
 * Makes, reads and uses libsodium signing keys for upgrade files. SignKey_Generate draws a random
 * seed, derives the key pair from it and writes the seed and the public key as hex text files,
 * each created only if it does not exist yet. SignKey_LoadSecret and SignKey_LoadPublic read those
 * files back through ReadKeyFile, which caps the size and wipes its buffer. UpgradeFile_Sign runs
 * UpgradeFile_Check first, hashes the covered bytes with SHA-512, signs the digest and writes the
 * trailer in place. It then checks the file again and verifies it with UpgradeFile_Verify, putting
 * the old tail back if either step fails. Secret bytes are zeroed with sodium_memzero as soon as
 * they are no longer needed.
 */
#include "tidectl/upgrade_file/sign.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "tidectl/fd.h"
#include "tidectl/upgrade_file/check.h"
#include "upgrade/sign_format.h"

namespace tidectl {

namespace {

// Owner read and write only; SignKey_LoadSecret refuses any file that has a group or other bit
// set.
constexpr mode_t kSecretMode = 0600;
constexpr mode_t kPublicMode = 0644;
// Two hex digits per seed byte: libsodium's 32-byte seed gives 64 digits.
constexpr int kSeedHexDigits = 2 * crypto_sign_SEEDBYTES;

// These tie libsodium's sizes to the upgrade format's sizes, so the copies into trailer and key
// fields below fit exactly; the build stops if either side changes.
static_assert(crypto_sign_PUBLICKEYBYTES == UPDATE_SIGN_PUBLIC_KEY_SIZE);
static_assert(crypto_sign_BYTES == UPDATE_SIGN_SIGNATURE_SIZE);
static_assert(crypto_hash_sha512_BYTES == UPDATE_SIGN_DIGEST_SIZE);
// libsodium's 64-byte signing secret is the seed followed by the public key.
static_assert(sizeof(SecretKey::secret) == crypto_sign_SECRETKEYBYTES);

// strerror reads errno when this is called, so call it before anything else can change errno.
std::string Errno(const std::string &what) {
    return what + ": " + std::strerror(errno);
}

// Loops over short writes and retries on EINTR; any other error or a write of zero bytes gives
// false.
bool WriteAll(int fd, const char *bytes, size_t count) {
    while (count > 0) {
        const ssize_t n = ::write(fd, bytes, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

// Like WriteAll, but it also advances the file offset; reaching end of file before count bytes
// gives false.
bool PreadAll(int fd, unsigned char *out, size_t count, off_t at) {
    while (count > 0) {
        const ssize_t n = ::pread(fd, out, count, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out += n;
        count -= static_cast<size_t>(n);
        at += n;
    }
    return true;
}

// Creates path for a key; never over an existing file.
bool WriteKeyFile(const std::string &path, mode_t mode, const std::string &text,
                  std::string *error) {
    // With O_CREAT and O_EXCL the open fails with EEXIST whenever the path exists, so the unlink
    // on a later failure can only remove the file this call created.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd.valid()) {
        *error = errno == EEXIST ? path + " already exists; a key is never replaced" : Errno(path);
        return false;
    }
    // The umask may only have narrowed the mode, but say it outright.
    if (::fchmod(fd.get(), mode) != 0 || !WriteAll(fd.get(), text.data(), text.size()) ||
        ::fsync(fd.get()) != 0) {
        *error = Errno(path);
        ::unlink(path.c_str());
        return false;
    }
    return true;
}

// A small text file, whole.
bool ReadKeyFile(int fd, const std::string &path, std::string *text, std::string *error) {
    // One byte more than kKeyFileMax, so that an over-long file is caught: a 1025-byte file fills
    // held to 1025, which is more than 1024, and is refused.
    char buffer[kKeyFileMax + 1];
    size_t held = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer + held, sizeof buffer - held);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = Errno(path);
            return false;
        }
        if (n == 0) break;
        held += static_cast<size_t>(n);
        if (held > kKeyFileMax) {
            // The part read so far may hold secret text, so it is wiped before the error returns.
            sodium_memzero(buffer, sizeof buffer);
            *error = path + " is too long for a key file";
            return false;
        }
    }
    // The caller owns the copy in *text and must wipe it.
    text->assign(buffer, held);
    sodium_memzero(buffer, sizeof buffer);
    return true;
}

// Strips blanks, tabs, CR and LF at both ends: "  ab\r\n" gives "ab", and an all-blank text gives
// an empty string.
std::string Trimmed(const std::string &text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

// Copying is deleted, so each key lives in one object, and that object's destructor wipes both
// halves.
SecretKey::~SecretKey() {
    sodium_memzero(secret, sizeof secret);
    sodium_memzero(publicKey, sizeof publicKey);
}

std::string KeyIdText(const unsigned char id[UPDATE_SIGN_KEY_ID_SIZE]) {
    // Room for two characters per id byte plus the terminator.
    char text[2 * UPDATE_SIGN_KEY_ID_SIZE + 1];
    updateSign_KeyIdText(id, text);
    return text;
}

bool SignKey_Generate(const std::string &basename, std::string *publicHex, std::string *error) {
    // libsodium must be initialised before randombytes_buf can be used.
    if (sodium_init() < 0) {
        *error = "the random number source could not be set up";
        return false;
    }
    const std::string secretPath = basename + kSecretKeySuffix;
    const std::string publicPath = basename + kPublicKeySuffix;
    struct stat st;
    // Checked before any key is made, so an existing .pub stops the run before a .key is written;
    // the .key itself is guarded by O_EXCL in WriteKeyFile.
    if (::lstat(publicPath.c_str(), &st) == 0) {
        *error = publicPath + " already exists; a key is never replaced";
        return false;
    }
    SecretKey key;
    unsigned char seed[crypto_sign_SEEDBYTES];
    randombytes_buf(seed, sizeof seed);
    // Only the seed is stored; SignKey_LoadSecret rebuilds the same pair from it with the same
    // call.
    crypto_sign_seed_keypair(key.publicKey, key.secret, seed);
    char seedHex[kSeedHexDigits + 1];
    sodium_bin2hex(seedHex, sizeof seedHex, seed, sizeof seed);
    sodium_memzero(seed, sizeof seed);
    std::string secretText = std::string(kSecretKeyTag) + seedHex + "\n";
    sodium_memzero(seedHex, sizeof seedHex);
    char publicText[2 * UPDATE_SIGN_PUBLIC_KEY_SIZE + 1];
    sodium_bin2hex(publicText, sizeof publicText, key.publicKey, sizeof key.publicKey);

    // The secret text is wiped whether or not the write succeeds.
    const bool ok = WriteKeyFile(secretPath, kSecretMode, secretText, error);
    sodium_memzero(secretText.data(), secretText.size());
    if (!ok) return false;
    // If the public half cannot be written, the new secret file is removed so that no half pair is
    // left behind.
    if (!WriteKeyFile(publicPath, kPublicMode, std::string(publicText) + "\n", error)) {
        ::unlink(secretPath.c_str());
        return false;
    }
    *publicHex = publicText;
    return true;
}

bool SignKey_LoadSecret(const std::string &path, SecretKey *key, std::string *error) {
    // The fstat runs on the descriptor that was opened, so the type and mode checks apply to the
    // very file that is read.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
        *error = Errno(path);
        return false;
    }
    // This refuses directories, devices and FIFOs.
    if (!S_ISREG(st.st_mode)) {
        *error = path + " is not a key file";
        return false;
    }
    std::string text;
    if (!ReadKeyFile(fd.get(), path, &text, error)) return false;
    const std::string tag = kSecretKeyTag;
    // Trimmed so that a trailing newline or blanks do not count towards the exact length checked
    // below.
    std::string line = Trimmed(text);
    sodium_memzero(text.data(), text.size());
    // A public key is named before its mode, which is rightly open: the
    // mode is not what is wrong with it.
    UpdateSignKeys asPublic;
    if (line.compare(0, tag.size(), tag) != 0 &&
        updateSign_ParseKeys(line.data(), static_cast<int>(line.size()), &asPublic) == UPDATE_SIGN_KEYS_OK) {
        *error = path + " is a public key; sign needs the private key of its pair (the " + kSecretKeySuffix +
                 " file of tidectl keygen)";
        return false;
    }
    // Any group or other permission bit fails: a file of mode 0640 is reported as "mode 0640".
    if ((st.st_mode & 077) != 0) {
        sodium_memzero(line.data(), line.size());
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        *error = path + " may be read by others (mode " + mode +
                 "): a private key must be mode 0600 (chmod 600 " + path + ")";
        return false;
    }
    unsigned char seed[crypto_sign_SEEDBYTES];
    size_t seedLength = 0;
    // The line must be exactly the tag (20 characters) plus 64 digits, 84 characters in all, and
    // the digits must decode to a full 32-byte seed.
    const bool ok = line.size() == tag.size() + kSeedHexDigits &&
                    line.compare(0, tag.size(), tag) == 0 &&
                    sodium_hex2bin(seed, sizeof seed, line.c_str() + tag.size(), kSeedHexDigits,
                                   nullptr, &seedLength, nullptr) == 0 &&
                    seedLength == sizeof seed;
    sodium_memzero(line.data(), line.size());
    if (!ok) {
        sodium_memzero(seed, sizeof seed);
        *error = path + " is not a private key file of tidectl keygen";
        return false;
    }
    // Both halves are derived again from the seed, so publicKey always matches secret.
    crypto_sign_seed_keypair(key->publicKey, key->secret, seed);
    sodium_memzero(seed, sizeof seed);
    return true;
}

bool SignKey_LoadPublic(const std::string &fileOrHex, UpdateSignKeys *keys, std::string *error) {
    // The argument is tried as a path first; if no file opens, the argument itself is taken as the
    // key text.
    std::string text = fileOrHex;
    UniqueFd fd(::open(fileOrHex.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.valid() && !ReadKeyFile(fd.get(), fileOrHex, &text, error)) return false;
    // The tag without its trailing blank is searched anywhere in the text, so a private key is
    // recognised even when it is wrapped in blanks.
    if (text.find(Trimmed(kSecretKeyTag)) != std::string::npos) {
        *error =
            fileOrHex + " is a private key; give its public key (" + kPublicKeySuffix + " file)";
        return false;
    }
    // Line breaks become blanks, so a file with one key per line parses as a blank-separated list.
    for (char &c : text)
        if (c == '\n') c = ' ';
    if (updateSign_ParseKeys(text.data(), static_cast<int>(text.size()), keys) !=
        UPDATE_SIGN_KEYS_OK) {
        *error = fd.valid()
                     ? fileOrHex + " holds no public key (64 hexadecimal digits)"
                     : fileOrHex + ": no such file, nor a public key of 64 hexadecimal digits";
        return false;
    }
    return true;
}

bool UpgradeFile_Sign(const std::string &path, const SecretKey &key, std::string *error) {
    UpgradeFileReport report;
    // The check fills report, whose fileSize and trailer fields decide below where the signed
    // bytes end.
    if (!UpgradeFile_Check(path.c_str(), &report, error)) return false;
    if (report.trailer.state == "truncated") {
        *error = path +
                 ": the file ends in a signature trailer cut short; sign the file as it was packed";
        return false;
    }
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    struct stat st;
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
        *error = Errno(path);
        return false;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // A size different from the one the check saw means the file changed in between, so the report
    // can no longer be trusted.
    if (size != report.fileSize) {
        *error = path + " changed while it was checked";
        return false;
    }
    // Only a trailer that covers every byte before it is the file's own.
    // A trailer-shaped tail that covers less is the end of the last
    // payload (a signed file packed as a file, say): it stays, and the
    // new trailer goes after it.
    const bool replace = !report.trailer.keyId.empty() && size >= UPDATE_SIGN_TRAILER_SIZE &&
                         report.trailer.signedLength == size - UPDATE_SIGN_TRAILER_SIZE;
    const uint64_t length = replace ? size - UPDATE_SIGN_TRAILER_SIZE : size;
    // The old trailer is kept so that a failed verification can write it back.
    unsigned char old[UPDATE_SIGN_TRAILER_SIZE];
    if (replace && !PreadAll(fd.get(), old, sizeof old, static_cast<off_t>(length))) {
        *error = Errno(path);
        return false;
    }

    crypto_hash_sha512_state state;
    crypto_hash_sha512_init(&state);
    // The file is hashed in pieces of kUpgradeFileReadPiece bytes, so any file size fits in
    // memory.
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[kUpgradeFileReadPiece]);
    for (uint64_t at = 0; at < length;) {
        const size_t want = length - at < kUpgradeFileReadPiece ? static_cast<size_t>(length - at)
                                                                : kUpgradeFileReadPiece;
        if (!PreadAll(fd.get(), buffer.get(), want, static_cast<off_t>(at))) {
            *error = Errno(path);
            return false;
        }
        crypto_hash_sha512_update(&state, buffer.get(), want);
        at += want;
    }
    unsigned char digest[UPDATE_SIGN_DIGEST_SIZE];
    crypto_hash_sha512_final(&state, digest);

    // The signature covers the 64-byte SHA-512 digest of the first length bytes, and signedLength
    // records that count.
    UpdateSignTrailer trailer{};
    trailer.version = UPDATE_SIGN_VERSION;
    trailer.size = UPDATE_SIGN_TRAILER_SIZE;
    trailer.signedLength = length;
    updateSign_KeyId(key.publicKey, trailer.keyId);
    crypto_sign_detached(trailer.signature, nullptr, digest, sizeof digest, key.secret);
    unsigned char bytes[UPDATE_SIGN_TRAILER_SIZE];
    updateSign_EncodeTrailer(trailer, bytes);
    // When appending, the pwrite grows the file; ftruncate then fixes the size at exactly length
    // plus one trailer, and fsync makes it durable before the check.
    if (::pwrite(fd.get(), bytes, sizeof bytes, static_cast<off_t>(length)) !=
            static_cast<ssize_t>(sizeof bytes) ||
        ::ftruncate(fd.get(), static_cast<off_t>(length + UPDATE_SIGN_TRAILER_SIZE)) != 0 ||
        ::fsync(fd.get()) != 0) {
        *error = Errno(path);
        return false;
    }

    // The signed file is checked as the camera will check it; one that
    // fails is put back as it was.
    std::string why;
    // A key list holding only this key, so verification proves this new signature and not some
    // other key's.
    UpdateSignKeys mine;
    mine.count = 1;
    std::memcpy(mine.keys[0], key.publicKey, sizeof key.publicKey);
    std::memcpy(mine.ids[0], trailer.keyId, sizeof trailer.keyId);
    // This second check overwrites report; only size and replace from the first pass are used
    // afterwards.
    if (!UpgradeFile_Check(path.c_str(), &report, &why)) {
        why = "it no longer passes the camera's check (" + why + ")";
    } else if (const UpdateSignResult result = UpgradeFile_Verify(path, mine); result != UPDATE_SIGN_VERIFIED) {
        why = std::string("its signature does not verify (") + updateSign_ResultText(result) + ")";
    } else {
        return true;
    }
    // When a trailer was replaced, the saved bytes are written back first; truncating to the old
    // size then cuts off an appended trailer.
    const bool restored =
        (!replace || ::pwrite(fd.get(), old, sizeof old, static_cast<off_t>(length)) ==
                         static_cast<ssize_t>(sizeof old)) &&
        ::ftruncate(fd.get(), static_cast<off_t>(size)) == 0 && ::fsync(fd.get()) == 0;
    *error = path + ": not signed: " + why +
             (restored ? "; the file is as it was" : "; putting the file back failed too: " + Errno(path));
    return false;
}

UpdateSignResult UpgradeFile_Verify(const std::string &path, const UpdateSignKeys &keys) {
    // Opened through stdio because updateSign_VerifyStream reads a FILE*; a file that will not
    // open maps to UPDATE_SIGN_READ_FAILED.
    FILE *file = std::fopen(path.c_str(), "rb");
    if (!file) return UPDATE_SIGN_READ_FAILED;
    const UpdateSignResult result = updateSign_VerifyStream(file, keys);
    std::fclose(file);
    return result;
}

}  // namespace tidectl

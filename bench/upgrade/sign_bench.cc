// The camera's signature check over a 32 MiB signed upgrade file against
// md5sum over the same file, each run once, and its two parts on their
// own. Prints, higher being better for the ratios:
//   "signature check vs md5sum: <ratio>x"  our throughput over md5sum's.
//   "sha512 vs libsodium: <ratio>x"        our SHA-512's throughput over
//                                          libsodium's, same data, best of a few
//   "ed25519 verify: <us> us"              one signature check of a digest
// The last two run in this process and are timed in the thread's CPU
// time, which other load on the machine disturbs far less than wall time.
// md5sum is the yardstick the camera already runs over every upgrade
// file; the check reads the file once more, so it should cost no more.
#include <fcntl.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "common/sha512.h"
#include "upgrade/ed25519_verify.h"
#include "upgrade/sign_format.h"
#include "upgrade/sign_keys.h"
#include "upgrade/sign_verify.h"

extern char **environ;

namespace {

constexpr size_t kSize = 32u << 20;
constexpr int kHashRuns = 5;
constexpr size_t kHashPiece = 64 * 1024;  // as the check reads the file
constexpr int kVerifyRuns = 200;

std::filesystem::path ScratchBase() {
    std::error_code ec;
    if (std::filesystem::is_directory("/dev/shm", ec) && access("/dev/shm", W_OK) == 0)
        return "/dev/shm";
    return std::filesystem::temp_directory_path();
}

double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double CpuNow() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// md5sum's time, start to exit, with its output thrown away.
double Md5sum(const std::string &path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::string name = "md5sum";
    std::vector<char *> argv{name.data(), const_cast<char *>(path.c_str()), nullptr};
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    int status = 0;
    const bool ok = posix_spawnp(&pid, "md5sum", &actions, nullptr, argv.data(), environ) == 0 &&
                    waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
                    WEXITSTATUS(status) == 0;
    const double took = Seconds(start);
    posix_spawn_file_actions_destroy(&actions);
    return ok ? took : -1;
}

// Best time of kHashRuns over the buffer in the check's pieces, and the
// digest, so that the work cannot be optimised away.
template <typename Init, typename Update, typename Final>
double HashSeconds(const std::vector<unsigned char> &bytes, unsigned char digest[64], Init init, Update update,
                   Final final) {
    double best = 1e9;
    for (int run = 0; run < kHashRuns; ++run) {
        const double start = CpuNow();
        init();
        for (size_t at = 0; at < bytes.size(); at += kHashPiece) {
            update(bytes.data() + at, std::min(kHashPiece, bytes.size() - at));
        }
        final(digest);
        best = std::min(best, CpuNow() - start);
    }
    return best;
}

// Our SHA-512 against libsodium's, in one run; false when they disagree.
bool CompareSha512(const std::vector<unsigned char> &bytes) {
    CommonSha512 ours;
    crypto_hash_sha512_state theirs;
    unsigned char ourDigest[64], theirDigest[64];
    const double ourTime = HashSeconds(
        bytes, ourDigest, [&] { Common_Sha512_Init(&ours); },
        [&](const unsigned char *p, size_t n) { Common_Sha512_Update(&ours, p, n); },
        [&](unsigned char *d) { Common_Sha512_Final(&ours, d); });
    const double theirTime = HashSeconds(
        bytes, theirDigest, [&] { crypto_hash_sha512_init(&theirs); },
        [&](const unsigned char *p, size_t n) { crypto_hash_sha512_update(&theirs, p, n); },
        [&](unsigned char *d) { crypto_hash_sha512_final(&theirs, d); });
    if (std::memcmp(ourDigest, theirDigest, sizeof ourDigest) != 0) {
        std::printf("sha512 vs libsodium: failed (digests differ)\n");
        return false;
    }
    std::printf("sha512 vs libsodium: %.2fx\n", theirTime / ourTime);
    return true;
}

// Mean time of one check of a signed digest, as the trailer carries it.
bool TimeVerify(const unsigned char pk[32], const unsigned char *digest, const unsigned char *signature) {
    const double start = CpuNow();
    int accepted = 0;
    for (int run = 0; run < kVerifyRuns; ++run) accepted += Ed25519_Verify(signature, digest, 64, pk);
    const double took = CpuNow() - start;
    if (accepted != kVerifyRuns) {
        std::printf("ed25519 verify: failed (signature refused)\n");
        return false;
    }
    std::printf("ed25519 verify: %.0f us\n", took / kVerifyRuns * 1e6);
    return true;
}

}  // namespace

int main() {
    const std::string path =
        (ScratchBase() / ("tide-sign-bench-" + std::to_string(getpid()))).string();
    unsigned char seed[crypto_sign_SEEDBYTES] = {7};
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(pk, sk, seed);

    std::vector<unsigned char> bytes(kSize);
    for (size_t i = 0; i < kSize; ++i) bytes[i] = static_cast<unsigned char>(i * 131 + i / 4093);
    UpdateSignTrailer trailer{};
    trailer.version = UPDATE_SIGN_VERSION;
    trailer.size = UPDATE_SIGN_TRAILER_SIZE;
    trailer.signedLength = kSize;
    updateSign_KeyId(pk, trailer.keyId);
    unsigned char digest[crypto_hash_sha512_BYTES];
    crypto_hash_sha512(digest, bytes.data(), kSize);
    crypto_sign_detached(trailer.signature, nullptr, digest, sizeof digest, sk);
    unsigned char tail[UPDATE_SIGN_TRAILER_SIZE];
    updateSign_EncodeTrailer(trailer, tail);
    bool fine = CompareSha512(bytes);
    fine = TimeVerify(pk, digest, trailer.signature) && fine;
    FILE *out = std::fopen(path.c_str(), "wb");
    if (!out || std::fwrite(bytes.data(), 1, kSize, out) != kSize ||
        std::fwrite(tail, 1, sizeof tail, out) != sizeof tail || std::fclose(out) != 0) {
        std::fprintf(stderr, "sign_bench: cannot write %s\n", path.c_str());
        return 1;
    }
    bytes = {};

    UpdateSignKeys keys;
    char hex[2 * crypto_sign_PUBLICKEYBYTES + 1];
    sodium_bin2hex(hex, sizeof hex, pk, sizeof pk);
    updateSign_ParseKeys(hex, static_cast<int>(sizeof hex - 1), &keys);

    FILE *file = std::fopen(path.c_str(), "rb");
    const auto start = std::chrono::steady_clock::now();
    const UpdateSignResult result =
        file ? updateSign_VerifyStream(file, keys) : UPDATE_SIGN_READ_FAILED;
    const double ours = Seconds(start);
    if (file) std::fclose(file);
    const double theirs = Md5sum(path);
    std::filesystem::remove(path);
    if (result != UPDATE_SIGN_VERIFIED || theirs < 0) {
        std::printf("signature check vs md5sum: failed (%s)\n", result != UPDATE_SIGN_VERIFIED
                                                                    ? updateSign_ResultText(result)
                                                                    : "md5sum did not run");
        return 1;
    }
    std::printf("signature check vs md5sum: %.2fx\n", theirs / ours);
    return fine ? 0 : 1;
}

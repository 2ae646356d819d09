// The camera's signature check over a 32 MiB signed upgrade file against
// md5sum over the same file, each run once. Prints, higher being better:
//   "signature check vs md5sum: <ratio>x"  our throughput over md5sum's.
// md5sum is the yardstick the camera already runs over every upgrade
// file; the check reads the file once more, so it should cost no more.
#include <fcntl.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "upgrade/sign_format.h"
#include "upgrade/sign_keys.h"
#include "upgrade/sign_verify.h"

extern char **environ;

namespace {

constexpr size_t kSize = 32u << 20;

std::filesystem::path ScratchBase() {
    std::error_code ec;
    if (std::filesystem::is_directory("/dev/shm", ec) && access("/dev/shm", W_OK) == 0)
        return "/dev/shm";
    return std::filesystem::temp_directory_path();
}

double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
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
    return 0;
}

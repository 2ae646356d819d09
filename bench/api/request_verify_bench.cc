// What checking a signed request costs the camera's CPU: the Ed25519
// verification of a request's signature base (PUT "/Update/SetCustomerSN"
// as a tool signs it) and the SHA-512 of its body that the Content-Digest
// check takes, with the agent's own code. It needs nothing but that code,
// so the camera build (mipsel) runs it too, under qemu-user. Prints
//   "signed request verify us: <us> (<n> checks; body digest <us> us)"
// in the process's CPU time per check.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/sha512.h"
#include "upgrade/ed25519_verify.h"

namespace {

// Enough checks for a steady figure, however slow the CPU: a host makes
// thousands within the budget, qemu-user a few dozen.
constexpr double kBudgetS = 2.0;
constexpr int kMinChecks = 20;

// A key, and its signature over the base below (made once with another
// Ed25519 implementation, so that the check is a real one).
constexpr unsigned char kPublicKey[ED25519_PUBLIC_KEY_SIZE] = {
    0x34, 0xee, 0x41, 0xfe, 0xf0, 0x46, 0x15, 0xe1, 0x56, 0x44, 0x56, 0x22, 0x74, 0x51, 0x15, 0x8e,
    0x96, 0xcc, 0x3a, 0x10, 0x25, 0x84, 0xa1, 0x80, 0x6b, 0xcf, 0xe5, 0x66, 0x1e, 0x7b, 0x4f, 0xea};
constexpr unsigned char kSignature[ED25519_SIGNATURE_SIZE] = {
    0xd6, 0x2d, 0xe1, 0x59, 0x63, 0xb1, 0x41, 0x06, 0xd7, 0x8a, 0x17, 0x15, 0x3a, 0xfc, 0xfd, 0x06,
    0x56, 0x32, 0xe5, 0x56, 0x2f, 0xbd, 0xa9, 0xde, 0x36, 0xaf, 0xb0, 0x7f, 0x58, 0x72, 0x73, 0xb1,
    0x23, 0x0e, 0xd0, 0xe9, 0x56, 0xef, 0xef, 0xe8, 0x20, 0xf1, 0xea, 0x91, 0x60, 0x8a, 0x16, 0xd9,
    0xb6, 0x24, 0xd7, 0x02, 0x30, 0x13, 0x67, 0xa8, 0x5d, 0xd8, 0x1b, 0x9c, 0xd9, 0x0f, 0x59, 0x04};
constexpr const char *kBase =
    "\"@method\": PUT\n"
    "\"@target-uri\": http://192.0.2.10:10008/Update/SetCustomerSN\n"
    "\"content-digest\": "
    "sha-512=:rK1htd7PoR32FYE+M42c30KYCyHlZAEMYTY5i+9x0ZMI29+GDuo9voAzbMdlHoWTsY0KOqt0ExN8ZgqUzDz/Kw==:\n"
    "\"@signature-params\": (\"@method\" \"@target-uri\" \"content-digest\");created=1797518930;"
    "keyid=\"dc39f998a374effd\";nonce=\"b6de21a0df7201ba04f5df0921c8ed4a\";alg=\"ed25519\";tag=\"A31C24120042\"";
constexpr const char *kBody = "{\"SerialNumber\":\"A31C24120042\",\"CustomerSN\":\"CUST-42\"}";

double CpuNow() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace

int main() {
    const auto *base = reinterpret_cast<const unsigned char *>(kBase);
    const size_t baseLen = std::strlen(kBase);
    int checks = 0;
    const double start = CpuNow();
    double spent = 0;
    while (spent < kBudgetS || checks < kMinChecks) {
        if (!Ed25519_Verify(kSignature, base, baseLen, kPublicKey)) {
            std::printf("signed request verify us: failed (the signature does not verify)\n");
            return 1;
        }
        ++checks;
        spent = CpuNow() - start;
    }
    const double verifyUs = spent / checks * 1e6;

    unsigned char digest[COMMON_SHA512_DIGEST_LEN];
    // Kept, so that the digests are not optimised away.
    volatile unsigned char sink = 0;
    const int digests = checks * 10;
    const double digestStart = CpuNow();
    for (int i = 0; i < digests; ++i) {
        Common_Sha512_Simply(kBody, std::strlen(kBody), digest);
        sink = sink ^ digest[0];
    }
    const double digestUs = (CpuNow() - digestStart) / digests * 1e6;
    std::printf("signed request verify us: %.0f (%d checks; body digest %.1f us)\n", verifyUs, checks, digestUs);
    return 0;
}

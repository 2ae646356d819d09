// Throughput of our MD5 and Base64 coder against OpenSSL's, measured in
// the same run over the same data. Prints "<name>: <ratio>x", ours over
// OpenSSL's (higher is better), after checking that both agree.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "common/base64.h"
#include "common/md5.h"
#include "common/memory.h"

namespace {

// 64 MiB is 1024 whole pieces of kPiece, and the MD5 loops always pass a full kPiece, so kTotal
// must stay a multiple of kPiece.
constexpr size_t kTotal = 64u << 20;  // 64 MiB
constexpr size_t kPiece = 64u << 10;  // fed in 64 KiB pieces, as the installers do
constexpr int kRounds = 7;            // best of

// Fills the buffer with a 32-bit xorshift (shifts 13, 17, 5) from a fixed seed, so every run
// hashes and encodes the same bytes; each byte is the low 8 bits of the state.
std::vector<unsigned char> MakeData() {
    std::vector<unsigned char> data(kTotal);
    uint32_t x = 0x12345678;
    for (auto &b : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<unsigned char>(x);
    }
    return data;
}

// The thread's own processor time: on a shared machine, time spent
// waiting for the processor is not the library's.
double CpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Measures one call of run in this thread's CPU time.
template <typename F>
double Seconds(F &&run) {
    double start = CpuSeconds();
    run();
    return CpuSeconds() - start;
}

// Best times of both, measured in turns so that a busy moment of the
// machine weighs on both sides alike.
template <typename A, typename B>
void BestOfTurns(A &&ours, B &&peer, double *ourBest, double *peerBest) {
    *ourBest = *peerBest = 1e30;
    // Each round times ours and then peer, and only the minimum of each side survives, so one slow
    // round affects neither result.
    for (int i = 0; i < kRounds; ++i) {
        double a = Seconds(ours);
        double b = Seconds(peer);
        if (a < *ourBest) *ourBest = a;
        if (b < *peerBest) *peerBest = b;
    }
}

// Feeds the whole buffer in kPiece steps; kPiece (65536) fits the int that Common_Md5_Append
// takes.
void OurMd5(const std::vector<unsigned char> &data, unsigned char *digest) {
    CommonMd5Handle md5 = nullptr;
    Common_Md5_Create(&md5);
    for (size_t at = 0; at < data.size(); at += kPiece)
        Common_Md5_Append(md5, data.data() + at, static_cast<int>(kPiece));
    Common_Md5_Finish(md5, digest, nullptr);
    Common_Md5_Destroy(&md5);
}

// The same pieces through OpenSSL's EVP interface; for MD5, len comes back as 16.
void PeerMd5(const std::vector<unsigned char> &data, unsigned char *digest) {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    for (size_t at = 0; at < data.size(); at += kPiece)
        EVP_DigestUpdate(ctx, data.data() + at, kPiece);
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, digest, &len);
    EVP_MD_CTX_free(ctx);
}

}  // namespace

int main() {
    const std::vector<unsigned char> data = MakeData();
    int failures = 0;

    unsigned char ours[16], peer[16];
    double ourMd5, peerMd5;
    BestOfTurns([&] { OurMd5(data, ours); }, [&] { PeerMd5(data, peer); }, &ourMd5, &peerMd5);
    // Only the digests from the last round are compared, because every round overwrites both
    // arrays.
    if (std::memcmp(ours, peer, sizeof ours) != 0) {
        std::fprintf(stderr, "md5: digests differ\n");
        ++failures;
    }
    // Bytes over the best seconds, in decimal megabytes: 64 MiB in 0.1 s gives about 671 MB/s.
    std::printf("md5 ours %.0f MB/s, openssl %.0f MB/s\n", kTotal / ourMd5 / 1e6,
                kTotal / peerMd5 / 1e6);
    // Peer's time over ours, so a value above 1 means ours is faster: 0.12 s against 0.10 s prints
    // 1.20x.
    std::printf("md5_vs_openssl: %.2fx\n", peerMd5 / ourMd5);

    // Base64: each 48 KiB piece (a multiple of 3, so pieces join into one text) encoded anew.
    constexpr size_t kB64Piece = 48u << 10;
    // 49152 bytes become 65536 characters, plus one for the NUL that EVP_EncodeBlock writes.
    std::vector<unsigned char> peerText(kB64Piece / 3 * 4 + 1);
    // Takes the length and one middle byte of every output, so the results are used; it is printed
    // mod 10.
    size_t sink = 0;
    double ourB64, peerB64;
    BestOfTurns(
        [&] {
            // Only whole pieces are encoded: 1365 pieces cover 67,092,480 bytes, and the last
            // 16,384 bytes are skipped.
            for (size_t at = 0; at + kB64Piece <= data.size(); at += kB64Piece) {
                int len = 0;
                char *text =
                    Common_Base64_Encode(data.data() + at, static_cast<int>(kB64Piece), &len);
                sink += static_cast<size_t>(len) + static_cast<unsigned char>(text[len / 2]);
                Common_Free(text, __func__, __LINE__);
            }
        },
        [&] {
            for (size_t at = 0; at + kB64Piece <= data.size(); at += kB64Piece) {
                int len =
                    EVP_EncodeBlock(peerText.data(), data.data() + at, static_cast<int>(kB64Piece));
                sink += static_cast<size_t>(len) + peerText[static_cast<size_t>(len) / 2];
            }
        },
        &ourB64, &peerB64);
    // Correctness is checked once, outside the timing, on the first piece only.
    int len = 0;
    char *text = Common_Base64_Encode(data.data(), static_cast<int>(kB64Piece), &len);
    EVP_EncodeBlock(peerText.data(), data.data(), static_cast<int>(kB64Piece));
    // Compares the two texts as C strings.
    if (std::strcmp(text, reinterpret_cast<char *>(peerText.data())) != 0) {
        std::fprintf(stderr, "base64: texts differ\n");
        ++failures;
    }
    Common_Free(text, __func__, __LINE__);
    std::printf("base64 encode ours %.0f MB/s, openssl %.0f MB/s (%zu)\n", kTotal / ourB64 / 1e6,
                kTotal / peerB64 / 1e6, sink % 10);
    std::printf("base64_encode_vs_openssl: %.2fx\n", peerB64 / ourB64);

    // Decoding: the text of each 48 KiB piece (no padding, so that both
    // give all its bytes) decoded anew.
    constexpr int kB64Text = static_cast<int>(kB64Piece / 3 * 4);
    // Holds the 1365 texts back to back, 65536 characters each, plus one byte for the last
    // terminator.
    std::vector<char> pieceText(kTotal / kB64Piece * kB64Text + 1);
    // Each EVP_EncodeBlock writes a NUL after its text; the next piece's first character
    // overwrites it, and the final NUL lands in the extra byte.
    for (size_t at = 0, to = 0; at + kB64Piece <= data.size(); at += kB64Piece, to += kB64Text)
        EVP_EncodeBlock(reinterpret_cast<unsigned char *>(pieceText.data() + to), data.data() + at,
                        static_cast<int>(kB64Piece));
    const size_t texts = kTotal / kB64Piece;
    // 49152 decoded bytes plus one spare byte.
    std::vector<unsigned char> peerBytes(kB64Piece + 1);
    double ourDec, peerDec;
    BestOfTurns(
        [&] {
            for (size_t i = 0; i < texts; ++i) {
                int n = 0;
                unsigned char *bytes = Common_Base64_Decode(pieceText.data() + i * kB64Text,
                                                            static_cast<unsigned>(kB64Text), &n);
                sink += static_cast<size_t>(n) + bytes[n / 2];
                Common_Free(bytes, __func__, __LINE__);
            }
        },
        [&] {
            for (size_t i = 0; i < texts; ++i) {
                // With no padding, every 4 characters give 3 bytes, so n is 49152 here.
                int n = EVP_DecodeBlock(
                    peerBytes.data(),
                    reinterpret_cast<const unsigned char *>(pieceText.data() + i * kB64Text),
                    kB64Text);
                sink += static_cast<size_t>(n) + peerBytes[static_cast<size_t>(n) / 2];
            }
        },
        &ourDec, &peerDec);
    int n = 0;
    unsigned char *bytes = Common_Base64_Decode(pieceText.data(), kB64Text, &n);
    // Our decoder must return exactly one piece's length and the original bytes of the first
    // piece.
    if (n != static_cast<int>(kB64Piece) || std::memcmp(bytes, data.data(), kB64Piece) != 0) {
        std::fprintf(stderr, "base64: decoded bytes differ\n");
        ++failures;
    }
    Common_Free(bytes, __func__, __LINE__);
    // Decode throughput counts the characters consumed: 1365 × 65536.
    std::printf("base64 decode ours %.0f MB/s, openssl %.0f MB/s (%zu)\n",
                texts * kB64Text / ourDec / 1e6, texts * kB64Text / peerDec / 1e6, sink % 10);
    std::printf("base64_decode_vs_openssl: %.2fx\n", peerDec / ourDec);
    // A nonzero exit status marks any disagreement with OpenSSL.
    return failures ? 1 : 0;
}

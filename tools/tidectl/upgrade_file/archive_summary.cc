/*
 * Summarizes a gzip tar stream stored in one region of a file. Archive_Summarize reads the region
 * in 64 KiB pieces and inflates each one with zlib. It passes the inflated output to TarWalker,
 * which rebuilds 512-byte headers across piece boundaries, skips entry data, and counts regular
 * files and install scripts into the ArchiveSummary. Reading stops at the end-of-archive block,
 * the gzip stream's end, the end of the region, a zlib error, or kArchiveScanMax inflated bytes.
 * Only the first and last of these mark the summary readable.
 */
#include "tidectl/upgrade_file/archive_summary.h"

#include <sys/types.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <string>

namespace tidectl {

namespace {

constexpr size_t kBlock = 512;  // tar's unit
constexpr size_t kPiece = 64 * 1024;
constexpr size_t kNameSize = 100;
constexpr size_t kSizeOffset = 124;
constexpr size_t kSizeSize = 12;
constexpr size_t kTypeOffset = 156;
constexpr size_t kPrefixOffset = 345;
constexpr size_t kPrefixSize = 155;
constexpr char kLongName = 'L';  // GNU: the next entry's name is this entry's data
// A longer GNU name is skipped without being collected, so the entry after it keeps its own header
// name.
constexpr size_t kLongNameMax = 4096;

struct Inflater {
    z_stream z{};
    bool ok = false;
    // Adding 16 to the window bits makes zlib expect a gzip wrapper; when setup fails, ok stays
    // false and the destructor skips inflateEnd.
    Inflater() { ok = inflateInit2(&z, 16 + MAX_WBITS) == Z_OK; }
    ~Inflater() {
        if (ok) inflateEnd(&z);
    }
};

// The text up to the first NUL, or the whole field when no NUL ends it.
std::string Field(const unsigned char *at, size_t size) {
    const void *end = std::memchr(at, 0, size);
    return std::string(reinterpret_cast<const char *>(at),
                       end ? static_cast<size_t>(static_cast<const unsigned char *>(end) - at) : size);
}

// Stops at the first character outside '0'..'7': "0000644" gives 420.
uint64_t Octal(const unsigned char *at, size_t size) {
    uint64_t value = 0;
    for (size_t i = 0; i < size && at[i] >= '0' && at[i] <= '7'; ++i) value = value * 8 + (at[i] - '0');
    return value;
}

// The tar stream's entries, fed in pieces of any size.
class TarWalker {
public:
    explicit TarWalker(ArchiveSummary *out) : out_(out) {}
    bool ended() const { return ended_; }
    // Each byte either goes to the data being skipped (skip_ > 0) or fills header_ until a whole
    // block is held, so a header split across two pieces is still rebuilt.
    void Feed(const unsigned char *bytes, size_t count) {
        while (count > 0 && !ended_) {
            if (skip_ > 0) {
                const size_t n = count < skip_ ? count : static_cast<size_t>(skip_);
                if (collecting_) longName_.append(reinterpret_cast<const char *>(bytes), n);
                skip_ -= n;
                bytes += n;
                count -= n;
                // Padding blocks carry NULs, so the collected name is cut at the first one.
                if (skip_ == 0 && collecting_) {
                    longName_ = longName_.substr(0, longName_.find('\0'));
                    collecting_ = false;
                }
                continue;
            }
            // Copies only what completes the current 512-byte block.
            const size_t n = kBlock - held_ < count ? kBlock - held_ : count;
            std::memcpy(header_ + held_, bytes, n);
            held_ += n;
            bytes += n;
            count -= n;
            if (held_ == kBlock) Header();
        }
    }

private:
    void Header() {
        held_ = 0;
        static const unsigned char kZero[kBlock] = {};
        // The first all-zero block ends the walk; the second one is never read.
        if (std::memcmp(header_, kZero, kBlock) == 0) {
            ended_ = true;
            return;
        }
        const uint64_t size = Octal(header_ + kSizeOffset, kSizeSize);
        const char type = static_cast<char>(header_[kTypeOffset]);
        // Data fills whole blocks: a size of 700 skips 1024 bytes.
        skip_ = (size + kBlock - 1) / kBlock * kBlock;
        if (type == kLongName) {
            collecting_ = size <= kLongNameMax;
            longName_.clear();
            return;
        }
        // A preceding long name replaces the header name and its prefix, and is cleared so that it
        // names only this one entry.
        std::string name = longName_.empty() ? Field(header_, kNameSize) : longName_;
        if (longName_.empty() && header_[kPrefixOffset])
            name = Field(header_ + kPrefixOffset, kPrefixSize) + "/" + name;
        longName_.clear();
        // Only regular files ('0', or '\0' in old archives) are counted; other entries just have
        // their data skipped.
        if (type != '0' && type != '\0') return;
        ++out_->files;
        // Strips a leading "./" so that "./dev/update_pre" matches too.
        if (name.rfind("./", 0) == 0) name.erase(0, 2);
        if (name == "dev/update_pre" || name == "update/update_pre") out_->scriptBefore = true;
        if (name == "dev/update_after" || name == "update/update_after") out_->scriptAfter = true;
    }

    ArchiveSummary *out_;
    unsigned char header_[kBlock] = {};
    size_t held_ = 0;
    uint64_t skip_ = 0;
    bool collecting_ = false;
    std::string longName_;
    bool ended_ = false;
};

}  // namespace

ArchiveSummary Archive_Summarize(FILE *file, uint64_t offset, uint64_t length) {
    ArchiveSummary out;
    Inflater inflater;
    // Failing zlib setup or a failed seek returns the default summary, which is not readable.
    if (!inflater.ok || fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0) return out;
    std::unique_ptr<unsigned char[]> in(new unsigned char[kPiece]);
    std::unique_ptr<unsigned char[]> inflated(new unsigned char[kPiece]);
    TarWalker walker(&out);
    uint64_t left = length;
    uint64_t produced = 0;
    int status = Z_OK;
    while (status != Z_STREAM_END && !walker.ended() && produced < kArchiveScanMax) {
        // New input is read only once zlib has used the last piece, and never past length bytes of
        // the region.
        if (inflater.z.avail_in == 0) {
            if (left == 0) break;
            const size_t want = left < kPiece ? static_cast<size_t>(left) : kPiece;
            const size_t got = std::fread(in.get(), 1, want, file);
            if (got == 0) break;
            left -= got;
            inflater.z.next_in = in.get();
            inflater.z.avail_in = static_cast<uInt>(got);
        }
        inflater.z.next_out = inflated.get();
        inflater.z.avail_out = kPiece;
        status = inflate(&inflater.z, Z_NO_FLUSH);
        // Corrupt data returns with readable false but keeps the counts gathered so far.
        if (status != Z_OK && status != Z_STREAM_END) return out;
        const size_t n = kPiece - inflater.z.avail_out;
        produced += n;
        walker.Feed(inflated.get(), n);
    }
    out.readable = walker.ended() || produced >= kArchiveScanMax;
    return out;
}

}  // namespace tidectl

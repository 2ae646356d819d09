// The test side of the camera's own agent, started in the virtual machine
// as the camera's boot scripts start it: discovery asked and answered on
// the guest's "eth0", an interface with an address from 192.0.2.0/24 and
// no link to anything outside the guest, and one upgrade file installed
// from the upload directory onto the kernel's flash. Run only with the
// agent up (--gtest_filter=KernelAgentTest.*), whose "reboot" the machine
// records in KERNEL_TEST_REBOOT_LOG instead of rebooting.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fstream>
#include <thread>

#include "json/path.h"
#include "kernel/nand.h"
#include "platform/flash.h"
#include "transport/frame.h"
#include "transport/limits.h"
#include "upgrade/upgrade_file_builder.h"

namespace {

constexpr const char *kInterface = "eth0";
constexpr uint16_t kAgentPort = 10008;
constexpr const char *kRequest = R"({"Header":{"Uri":"/Update/Discovery","Method":"get"}})";
// The agent may still be loading its record from a core service that
// never answers; it is asked again each second up to this limit.
constexpr int kDiscoveryTries = 60;
// Each discovery broadcast waits this long for a reply before the next one is sent.
constexpr int kReplyWaitMs = 1000;
// How long Ask waits for each read on its TCP connection before giving up.
constexpr int kRequestWaitMs = 10000;
constexpr int kJobSeconds = 120;      // from Start to the end of the install
constexpr int kRebootWaitSeconds = 30;  // RebootTime and a margin
constexpr int kRebootTime = 6;
// The value of Data/Partial in the job's status once the install has ended.
constexpr int kFinishedStage = 7;
constexpr uint32_t kBoard = 0xA31C;
constexpr const char *kUploadedFile = "/update/fw.bin";

// Owns one descriptor and closes it at scope end; a negative value, as a failed socket call
// returns, is held but never closed.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

struct Interface {
    std::string address;
    std::string mac;  // "00:1a:2b:3c:4d:5e"
};

bool ReadInterface(const char *name, Interface *out) {
    Fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq req{};
    std::snprintf(req.ifr_name, sizeof req.ifr_name, "%s", name);
    // A failed socket is only noticed here. The address is copied out before the second ioctl
    // because ifr_addr and ifr_hwaddr share one union in req.
    if (fd.get() < 0 || ioctl(fd.get(), SIOCGIFADDR, &req) != 0) return false;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&req.ifr_addr)->sin_addr, text, sizeof text);
    out->address = text;
    if (ioctl(fd.get(), SIOCGIFHWADDR, &req) != 0) return false;
    const auto *b = reinterpret_cast<const unsigned char *>(req.ifr_hwaddr.sa_data);
    char mac[18];
    // Six bytes as two lower-case hex digits each, colon-separated: 17 characters plus the
    // terminator fill mac exactly.
    std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
    out->mac = mac;
    return true;
}

// Builds a request datagram: a zeroed head carrying the magic and the JSON's length including its
// terminating NUL, then the JSON and that NUL. Every other head field stays zero.
std::string Frame(const char *json) {
    UpdateFrameHead head{};
    head.nMagic = UPDATE_FRAME_MAGIC;
    head.nLength = static_cast<int32_t>(std::strlen(json) + 1);
    std::string bytes(reinterpret_cast<const char *>(&head), sizeof head);
    bytes.append(json, std::strlen(json) + 1);
    return bytes;
}

// Collects one framed reply, whole or in pieces, until the wait ends.
// Returns its JSON text, or empty.
std::string ReceiveReply(int sock, int waitMs) {
    std::string whole;
    std::vector<bool> have;
    // One deadline covers the whole reply, so ignored datagrams and later fragments use up the
    // same wait instead of restarting it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    char datagram[UPDATE_UDP_RECV_SIZE];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        pollfd p{sock, POLLIN, 0};
        // A timeout or a poll error ends the wait with an empty text.
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
        ssize_t n = recv(sock, datagram, sizeof datagram, 0);
        if (n < UPDATE_FRAME_HEAD_LEN || !UpdateFrame_HasMagic(datagram)) continue;
        UpdateFrameHead head;
        std::memcpy(&head, datagram, sizeof head);
        if (!(head.nSeq & UPDATE_FRAME_REPLY_FLAG)) continue;  // our own request, looped back
        const char *data = datagram + UPDATE_FRAME_HEAD_LEN + head.nExtLen;
        const size_t length = static_cast<size_t>(n) - UPDATE_FRAME_HEAD_LEN - head.nExtLen;
        // The JSON follows the head and any extension. With no extension the reply is whole, and
        // its text ends at the first NUL or the datagram's end.
        if (head.nExtLen == 0) return std::string(data, strnlen(data, length));
        if (head.nExtLen != UPDATE_FRAG_EXT_LEN) continue;
        UpdateFragExt ext;
        std::memcpy(&ext, datagram + UPDATE_FRAME_HEAD_LEN, sizeof ext);
        if (whole.empty()) {
            // The first fragment to arrive sizes the buffer from nTotal and the seen-list from
            // nCount; later fragments do not resize them.
            whole.assign(ext.nTotal, '\0');
            have.assign(ext.nCount, false);
        }
        // Each fragment lands at its index times UPDATE_UDP_FRAG_DATA, so index 2 starts at 2 *
        // UPDATE_UDP_FRAG_DATA in whatever order fragments come. One that would fall outside the
        // buffer is dropped, and a repeat writes the same place again.
        const size_t at = size_t{ext.nIndex} * UPDATE_UDP_FRAG_DATA;
        if (ext.nIndex >= have.size() || at + length > whole.size()) continue;
        whole.replace(at, length, data, length);
        have[ext.nIndex] = true;
        // The reply is complete once every index has been seen, and its text is cut at the first
        // NUL in the assembled buffer.
        if (std::find(have.begin(), have.end(), false) == have.end())
            return std::string(whole.c_str(), strnlen(whole.c_str(), whole.size()));
    }
}

// One framed request over TCP to the agent at address; the reply's JSON
// text, or empty.
std::string Ask(const std::string &address, const std::string &json) {
    Fd sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kAgentPort);
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    if (sock.get() < 0 || connect(sock.get(), reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) return {};
    const std::string request = Frame(json.c_str());
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE, and a short send
    // gives an empty reply.
    if (send(sock.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return {};
    std::string bytes;
    char buffer[4096];
    for (;;) {
        if (bytes.size() >= UPDATE_FRAME_HEAD_LEN) {
            UpdateFrameHead head;
            std::memcpy(&head, bytes.data(), sizeof head);
            // Once the head is in, the frame's full size is head plus extension plus nLength, and
            // reading goes on until that many bytes have arrived. A negative nLength never
            // completes, so the wait then ends on timeout or close.
            const size_t whole = UPDATE_FRAME_HEAD_LEN + head.nExtLen + static_cast<size_t>(head.nLength);
            if (head.nLength >= 0 && bytes.size() >= whole) {
                const char *text = bytes.data() + UPDATE_FRAME_HEAD_LEN + head.nExtLen;
                return std::string(text, strnlen(text, static_cast<size_t>(head.nLength)));
            }
        }
        pollfd p{sock.get(), POLLIN, 0};
        // Each read waits up to kRequestWaitMs; a silent or closed peer gives an empty reply.
        if (poll(&p, 1, kRequestWaitMs) <= 0) return {};
        ssize_t n = recv(sock.get(), buffer, sizeof buffer, 0);
        if (n <= 0) return {};
        bytes.append(buffer, static_cast<size_t>(n));
    }
}

std::string Text(CommonJson *reply, const char *path) {
    const char *text = nullptr;
    int type = 0;
    // A lookup that fails or yields no text gives "<missing>". No expected value equals it, so the
    // comparison fails and shows it.
    if (!Common_Json_GetAttrValue(reply, -1, path, &type, &text, nullptr, nullptr) || !text) return "<missing>";
    return text;
}

TEST(KernelAgentTest, DiscoveryIsAnsweredOnTheGuestInterface) {
    Interface eth0;
    ASSERT_TRUE(ReadInterface(kInterface, &eth0)) << std::strerror(errno);
    ASSERT_EQ(eth0.address.rfind("192.0.2.", 0), 0u) << eth0.address;

    Fd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(sock.get(), 0);
    int on = 1;
    ASSERT_EQ(setsockopt(sock.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on), 0);
    ASSERT_EQ(setsockopt(sock.get(), SOL_SOCKET, SO_BINDTODEVICE, kInterface, std::strlen(kInterface) + 1), 0)
        << std::strerror(errno);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // A zeroed address binds any local address and an ephemeral port, where the agent's reply
    // comes back.
    ASSERT_EQ(bind(sock.get(), reinterpret_cast<sockaddr *>(&local), sizeof local), 0);

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kAgentPort);
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    const std::string request = Frame(kRequest);
    std::string text;
    // The same request is sent again until a reply arrives, at most kDiscoveryTries times, about a
    // second apart.
    for (int i = 0; i < kDiscoveryTries && text.empty(); ++i) {
        ASSERT_EQ(sendto(sock.get(), request.data(), request.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
                  static_cast<ssize_t>(request.size()))
            << std::strerror(errno);
        text = ReceiveReply(sock.get(), kReplyWaitMs);
    }
    ASSERT_FALSE(text.empty()) << "no discovery reply";

    CommonJson *reply = Common_Json_Parse(text.c_str(), nullptr, nullptr);
    ASSERT_NE(reply, nullptr) << text;
    EXPECT_EQ(Text(reply, "Data/Ipv4"), eth0.address) << text;
    EXPECT_EQ(Text(reply, "Data/Netmask"), "255.255.255.0");
    // Without a serial number in the factory data it is made from eth0's MAC.
    std::string serial = "00000000";
    // For example, 00:1a:2b:3c:4d:5e gives 00000000001a2b3c4d5e.
    for (char c : eth0.mac)
        if (c != ':') serial += c;
    EXPECT_EQ(Text(reply, "Data/SerialNumber"), serial);
    Common_Json_Delete(reply);
}

// Reads an integer attribute by path; -9999 marks a failed lookup.
int Number(CommonJson *reply, const char *path) {
    int type = 0, value = 0;
    if (!Common_Json_GetAttrValue(reply, -1, path, &type, nullptr, &value, nullptr)) return -9999;
    return value;
}

// Owns a parsed reply for one scope; node is null when the text does not parse, which callers
// check.
struct Json {
    explicit Json(const std::string &text) : node(Common_Json_Parse(text.c_str(), nullptr, nullptr)) {}
    ~Json() { Common_Json_Delete(node); }
    Json(const Json &) = delete;
    Json &operator=(const Json &) = delete;
    CommonJson *node;
};

// Lower-case hex, two digits per byte, as the Md5sum field of the Start request carries it.
std::string Hex(const upgrade_file::Bytes &bytes) {
    std::string text;
    char two[3];
    for (unsigned char b : bytes) {
        std::snprintf(two, sizeof two, "%02x", b);
        text += two;
    }
    return text;
}

bool Exists(const char *path) { return std::ifstream(path).good(); }

// The whole path of a camera upgrade on the camera's side: an RPUF file
// uploaded to "/update", a local-file job started, the file checked,
// handed to the task server and installed by the RPUF installer onto the
// kernel's NAND, the camera asked to reboot.
TEST(KernelAgentTest, InstallsAnUploadedImageOntoTheFlash) {
    using namespace kernel_nand;
    const char *rebootLog = std::getenv("KERNEL_TEST_REBOOT_LOG");
    ASSERT_NE(rebootLog, nullptr);
    Interface eth0;
    ASSERT_TRUE(ReadInterface(kInterface, &eth0));

    {
        std::ofstream factory("/factory/factory.ini");
        // The factory data names, in hex after 0x, the same board the upgrade file is built for.
        factory << "BoardNumber=0x" << std::hex << kBoard << "\n";
    }
    // The target region starts 20 blocks past kInstallBadBlock and spans two erase blocks, given
    // to Rpuf as counts of 1024 bytes. The data fills one and a half blocks, so the rest of the
    // second block is expected to read 0xFF.
    const uint32_t first = kInstallBadBlock + 20;
    const upgrade_file::Bytes data = upgrade_file::Pattern(kEraseSize + kEraseSize / 2, 21);
    const upgrade_file::Bytes file =
        upgrade_file::Rpuf({kBoard}, {{first * (kEraseSize / 1024), 2 * (kEraseSize / 1024), data}});
    {
        std::ofstream out(kUploadedFile, std::ios::binary);
        out.write(reinterpret_cast<const char *>(file.data()), static_cast<std::streamsize>(file.size()));
        ASSERT_TRUE(out.good());
    }

    // PrepareUpdate is asked first; the test only checks that its reply parses.
    Json prepared(Ask(eth0.address, R"({"Header":{"Uri":"/Update/PrepareUpdate","Method":"get"}})"));
    ASSERT_NE(prepared.node, nullptr);
    char start[512];
    std::snprintf(start, sizeof start,
                  R"({"Header":{"Uri":"/Update/Start","Method":"post"},)"
                  R"("Data":{"TransMode":128,"FilePath":"%s","Md5sum":"%s","FileSize":%zu,"RebootTime":%d}})",
                  kUploadedFile, Hex(upgrade_file::Md5(file)).c_str(), file.size(), kRebootTime);
    const std::string startText = Ask(eth0.address, start);
    Json started(startText);
    ASSERT_NE(started.node, nullptr) << startText;
    const std::string uri = Text(started.node, "Data/Uri");
    // The Start reply names the job's status path, which is polled below.
    ASSERT_EQ(uri.rfind("/Update/Updating/", 0), 0u) << startText;

    std::string status;
    int stage = -1;
    // Polled once a second for up to kJobSeconds. Each parsed status must report Status 0, an
    // unparsable reply is skipped, and the loop ends when Partial reaches kFinishedStage.
    for (int i = 0; i < kJobSeconds && stage != kFinishedStage; ++i) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        status = Ask(eth0.address, R"({"Header":{"Uri":")" + uri + R"(","Method":"get"}})");
        Json reply(status);
        if (!reply.node) continue;
        ASSERT_EQ(Number(reply.node, "Data/Status"), 0) << status;
        stage = Number(reply.node, "Data/Partial");
    }
    ASSERT_EQ(stage, kFinishedStage) << status;
    // The last status text is parsed again to check that Progress has reached 100.
    Json done(status);
    EXPECT_EQ(Number(done.node, "Data/Progress"), 100) << status;

    upgrade_file::Bytes padded = data;
    // Expected contents of the two blocks: the data padded with 0xFF, so block first + 1 holds the
    // data's last half-block followed by a blank half.
    padded.resize(2 * kEraseSize, 0xFF);
    for (uint32_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(first + i);
        EXPECT_EQ(ReadBlock(first + i), std::vector<unsigned char>(padded.begin() + i * kEraseSize,
                                                                   padded.begin() + (i + 1) * kEraseSize));
    }
    // The install is expected to remove the uploaded file.
    EXPECT_FALSE(Exists(kUploadedFile)) << "the installed file is still there";

    bool rebooted = false;
    // The reboot shows only as the log file appearing, which is checked once a second for up to
    // kRebootWaitSeconds.
    for (int i = 0; i < kRebootWaitSeconds && !rebooted; ++i) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        rebooted = Exists(rebootLog);
    }
    EXPECT_TRUE(rebooted) << "no reboot after the install";
}

}  // namespace

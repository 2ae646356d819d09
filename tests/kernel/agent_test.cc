// The test side of the camera's own agent, started in the virtual machine
// as the camera's boot scripts start it: discovery asked and answered on
// the guest's "eth0", an interface with an address from 192.0.2.0/24 and
// no link to anything outside the guest. Run only with the agent up
// (--gtest_filter=KernelAgentTest.*).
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
#include <cstring>
#include <string>
#include <vector>

#include "json/path.h"
#include "transport/frame.h"
#include "transport/limits.h"

namespace {

constexpr const char *kInterface = "eth0";
constexpr uint16_t kAgentPort = 10008;
constexpr const char *kRequest = R"({"Header":{"Uri":"/Update/Discovery","Method":"get"}})";
// The agent may still be loading its record from a core service that
// never answers; it is asked again each second up to this limit.
constexpr int kDiscoveryTries = 60;
constexpr int kReplyWaitMs = 1000;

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
    if (fd.get() < 0 || ioctl(fd.get(), SIOCGIFADDR, &req) != 0) return false;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&req.ifr_addr)->sin_addr, text, sizeof text);
    out->address = text;
    if (ioctl(fd.get(), SIOCGIFHWADDR, &req) != 0) return false;
    const auto *b = reinterpret_cast<const unsigned char *>(req.ifr_hwaddr.sa_data);
    char mac[18];
    std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
    out->mac = mac;
    return true;
}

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
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    char datagram[UPDATE_UDP_RECV_SIZE];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        pollfd p{sock, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
        ssize_t n = recv(sock, datagram, sizeof datagram, 0);
        if (n < UPDATE_FRAME_HEAD_LEN || !UpdateFrame_HasMagic(datagram)) continue;
        UpdateFrameHead head;
        std::memcpy(&head, datagram, sizeof head);
        if (!(head.nSeq & UPDATE_FRAME_REPLY_FLAG)) continue;  // our own request, looped back
        const char *data = datagram + UPDATE_FRAME_HEAD_LEN + head.nExtLen;
        const size_t length = static_cast<size_t>(n) - UPDATE_FRAME_HEAD_LEN - head.nExtLen;
        if (head.nExtLen == 0) return std::string(data, strnlen(data, length));
        if (head.nExtLen != UPDATE_FRAG_EXT_LEN) continue;
        UpdateFragExt ext;
        std::memcpy(&ext, datagram + UPDATE_FRAME_HEAD_LEN, sizeof ext);
        if (whole.empty()) {
            whole.assign(ext.nTotal, '\0');
            have.assign(ext.nCount, false);
        }
        const size_t at = size_t{ext.nIndex} * UPDATE_UDP_FRAG_DATA;
        if (ext.nIndex >= have.size() || at + length > whole.size()) continue;
        whole.replace(at, length, data, length);
        have[ext.nIndex] = true;
        if (std::find(have.begin(), have.end(), false) == have.end())
            return std::string(whole.c_str(), strnlen(whole.c_str(), whole.size()));
    }
}

std::string Text(CommonJson *reply, const char *path) {
    const char *text = nullptr;
    int type = 0;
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
    ASSERT_EQ(bind(sock.get(), reinterpret_cast<sockaddr *>(&local), sizeof local), 0);

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kAgentPort);
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    const std::string request = Frame(kRequest);
    std::string text;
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
    // Without factory data the serial number is made from eth0's MAC.
    std::string serial = "00000000";
    for (char c : eth0.mac)
        if (c != ':') serial += c;
    EXPECT_EQ(Text(reply, "Data/SerialNumber"), serial);
    Common_Json_Delete(reply);
}

}  // namespace

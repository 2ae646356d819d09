/*
 * Tests the per-interface socket set on real loopback sockets. MultiAddrCreateAndListen fills a
 * list with one item per interface for a port. MultiAddrCheck returns 1 when an interface with an
 * address has no item and 0 when the list matches. MultiAddrKeepCurrent retries items whose socket
 * failed, and MultiAddrSelect waits for a ready socket and names its interface. Each test gets a
 * fresh list whose items go to UpdateSockItem_Destroy when deleted, so lo must exist and carry
 * 127.0.0.1.
 */
#include "transport/sockset.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/dlist.h"
#include "transport/net_util.h"

namespace {

class SockSetTest : public ::testing::Test {
protected:
    // UpdateSockItem_Destroy is the list's item destructor, so DeleteAll and Destroy release each
    // item and the tests never close item sockets themselves.
    void SetUp() override { ASSERT_EQ(Common_DList_Init(&list_, UpdateSockItem_Destroy), 0); }
    void TearDown() override { Common_DList_Destroy(&list_); }

    // A linear search by device name that returns the first match, or nullptr when no item has
    // that name.
    UpdateSockItem *Find(const char *dev) {
        for (int i = 0; i < Common_DList_GetCount(list_); ++i) {
            auto *item = static_cast<UpdateSockItem *>(Common_DList_GetNode(list_, i));
            if (std::strcmp(item->szDevName, dev) == 0) return item;
        }
        return nullptr;
    }

    // Identities of the open sockets (a descriptor number may be reused).
    std::vector<ino_t> SocketInodes() const {
        std::vector<ino_t> inodes;
        for (int i = 0; i < Common_DList_GetCount(list_); ++i) {
            auto *item = static_cast<UpdateSockItem *>(Common_DList_GetNode(list_, i));
            struct stat st {};
            // Items left with descriptor -1 after a failed open are skipped, so only live sockets
            // are counted.
            if (item->nSockFd >= 0 && fstat(item->nSockFd, &st) == 0) inodes.push_back(st.st_ino);
        }
        return inodes;
    }

    CommonDLinkList *list_ = nullptr;
};

TEST_F(SockSetTest, EachInterfaceGetsOneSocketBoundToIt) {
    int port = nettest::FreePort();
    // One port serves both kinds. The list is emptied at the end of each round, so Find sees only
    // the current kind's items.
    for (int kind : {UPDATE_SOCK_STREAM, UPDATE_SOCK_DGRAM}) {
        SCOPED_TRACE(kind);
        ASSERT_EQ(MultiAddrCreateAndListen(list_, kind, port), 0);
        UpdateSockItem *lo = Find("lo");
        ASSERT_NE(lo, nullptr);
        EXPECT_STREQ(lo->szIPv4, "127.0.0.1");
        char dev[32] = {};
        socklen_t len = sizeof(dev);
        // qemu-user cannot read the binding back (it refuses the option);
        // the kernel can.
        if (getsockopt(lo->nSockFd, SOL_SOCKET, SO_BINDTODEVICE, dev, &len) == 0)
            EXPECT_STREQ(dev, "lo");
        else
            EXPECT_TRUE(errno == EINVAL || errno == ENOPROTOOPT) << errno;
        // Find returns the first match, so getting each item back from its own name shows that no
        // name appears twice.
        for (int i = 0; i < Common_DList_GetCount(list_); ++i) {
            auto *item = static_cast<UpdateSockItem *>(Common_DList_GetNode(list_, i));
            EXPECT_EQ(Find(item->szDevName), item) << "one socket per interface";
            EXPECT_TRUE(fcntl(item->nSockFd, F_GETFD) & FD_CLOEXEC);
            EXPECT_TRUE(fcntl(item->nSockFd, F_GETFL) & O_NONBLOCK);
        }
        EXPECT_EQ(MultiAddrCheck(list_), 0);
        Common_DList_DeleteAll(list_);
    }
}

TEST_F(SockSetTest, EmptyListIsAChangeAndItsWaitTimesOut) {
    EXPECT_EQ(MultiAddrCheck(list_), 1);  // lo has an address and no socket
    // -7 is a sentinel: a wait with nothing to watch returns 0 and must leave the descriptor
    // unwritten.
    int sock = -7;
    EXPECT_EQ(MultiAddrSelect(list_, &sock, nullptr), 0);
    EXPECT_EQ(sock, -7);
}

TEST_F(SockSetTest, InterfaceWhoseSocketFailedIsRetriedAloneUntilItOpens) {
    // The port is taken on lo; the other interfaces' sockets, and what is
    // queued on them, must survive every check until lo's socket opens.
    int port = nettest::FreePort();
    int busy = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = nettest::Loopback(port);
    ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(busy, 1), 0);
    MultiAddrCreateAndListen(list_, UPDATE_SOCK_STREAM, port);
    ASSERT_NE(Find("lo"), nullptr) << "the failed interface is remembered";
    EXPECT_EQ(Find("lo")->nSockFd, -1);
    // Socket inodes are used rather than descriptor numbers, because a socket closed and remade
    // under the same number must still show up as new.
    const std::vector<ino_t> others = SocketInodes();
    EXPECT_EQ(MultiAddrCheck(list_), 0) << "a failed socket is no change of interfaces";
    int sock = -7;
    EXPECT_EQ(MultiAddrSelect(list_, &sock, nullptr), 0) << "the wait skips it";

    // lastCheck is set back to 0 before the second call, so both calls start from the same value.
    int64_t lastCheck = 0;
    EXPECT_EQ(MultiAddrKeepCurrent(list_, &lastCheck, UPDATE_SOCK_STREAM, port, "test"), 0);
    EXPECT_EQ(Find("lo")->nSockFd, -1);
    close(busy);
    lastCheck = 0;
    EXPECT_EQ(MultiAddrKeepCurrent(list_, &lastCheck, UPDATE_SOCK_STREAM, port, "test"), 0);
    ASSERT_GE(Find("lo")->nSockFd, 0) << "opened on the next check";
    const std::vector<ino_t> now = SocketInodes();
    for (ino_t socket : others) {
        EXPECT_NE(std::find(now.begin(), now.end(), socket), now.end()) << "a working socket was made again";
    }
    // The pending connection makes lo's new listener readable, so the wait returns 1 with lo's
    // descriptor.
    int client = nettest::ConnectLoopback(port);
    EXPECT_GE(client, 0);
    EXPECT_EQ(MultiAddrSelect(list_, &sock, nullptr), 1);
    EXPECT_EQ(sock, Find("lo")->nSockFd);
    if (client >= 0) close(client);
}

// The server side closes first, so the connection lingers in TIME_WAIT
// on the server's port, as after a restart of the agent.
TEST_F(SockSetTest, ListenerIsMadeAgainWhileOldConnectionsLinger) {
    int port = nettest::FreePort();
    MultiAddrCreateAndListen(list_, UPDATE_SOCK_STREAM, port);
    ASSERT_NE(Find("lo"), nullptr);
    int client = nettest::ConnectLoopback(port);
    ASSERT_GE(client, 0);
    int served = -1;
    // The listener is non-blocking, so accept is polled up to 100 times, 10 ms apart, about a
    // second in all.
    for (int i = 0; i < 100 && served < 0; ++i) {
        served = accept(Find("lo")->nSockFd, nullptr, nullptr);
        if (served < 0) usleep(10000);
    }
    ASSERT_GE(served, 0);
    // The accepted side closes first, and the client's read of 0 confirms the close, so TIME_WAIT
    // lands on the server's port.
    close(served);
    char c;
    EXPECT_EQ(recv(client, &c, 1, 0), 0);
    close(client);
    Common_DList_DeleteAll(list_);
    // Remaking the set on the same port right after deletion is what the lingering connection must
    // not stop.
    MultiAddrCreateAndListen(list_, UPDATE_SOCK_STREAM, port);
    EXPECT_NE(Find("lo"), nullptr);
}

TEST_F(SockSetTest, WaitReportsTheReadySocketAndItsInterface) {
    int port = nettest::FreePort();
    MultiAddrCreateAndListen(list_, UPDATE_SOCK_DGRAM, port);
    UpdateSockItem *lo = Find("lo");
    ASSERT_NE(lo, nullptr);
    // The datagram sent to lo's bound port makes that socket readable for the wait below.
    int client = nettest::UdpSocket();
    sockaddr_in to = nettest::Loopback(port);
    ASSERT_EQ(sendto(client, "ping", 4, 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)), 4);
    int sock = -1;
    // Sized by UPDATE_SOCK_NAME_LEN. MultiAddrSelect writes the ready socket's interface name into
    // this buffer.
    char dev[UPDATE_SOCK_NAME_LEN] = {};
    EXPECT_EQ(MultiAddrSelect(list_, &sock, dev), 1);
    EXPECT_EQ(sock, lo->nSockFd);
    EXPECT_STREQ(dev, "lo");
    close(client);
}

}  // namespace

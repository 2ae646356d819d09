// Both request servers with the echo handler, on every interface: the
// transport as the camera runs it, without the resources behind it.
// Usage: transport_echo_agent [port]   (10008 by default)
// Prints "ready <port>" once both servers run; ends on SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "common/memory.h"
#include "transport/echo_handler.h"
#include "transport/server.h"

int main(int argc, char **argv) {
    const int port = argc > 1 ? std::atoi(argv[1]) : 10008;
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    // Blocked before any thread starts, so that only sigwait sees them.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    Common_Memory_Configure();

    static UpdateServerCfg cfg{};
    static EchoStats stats;
    cfg.nTcpPort = port;
    cfg.nUdpPort = port;
    cfg.pfnRequest = EchoHandler;
    cfg.pUserData = &stats;
    if (Update_Udp_Start_V2(&cfg) != 0 || Update_Tcp_Start(&cfg) != 0) {
        std::fprintf(stderr, "cannot start the servers on port %d\n", port);
        return 1;
    }
    std::printf("ready %d\n", port);
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
    int rc = Update_Server_Stop(&cfg, 5000);
    std::printf("stopped after %d requests\n", stats.Calls());
    return rc == 0 ? 0 : 1;
}

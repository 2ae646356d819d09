#include "tidectl/stop.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace tidectl {

namespace {

std::atomic<int> g_stops{0};

void OnSignal(int) {
    if (g_stops.fetch_add(1) >= 1) _exit(130);
}

}  // namespace

void InstallStopHandler() {
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a waiting poll returns at once
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

bool StopRequested() { return g_stops.load() > 0; }

}  // namespace tidectl

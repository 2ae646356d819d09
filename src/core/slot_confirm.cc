/*
 * Decides, at most once per process, whether the slot the boot loader is trying gets confirmed. A
 * slot not on trial settles at once. A slot on trial is checked on each call by three probes: the
 * agent's own port, the core service, then the web port. The slot settles only when that check
 * passes and the confirm returns 0. g_settled then turns every later call into a no-op.
 */
#include "core/slot_confirm.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/scoped_fd.h"
#include "core/main_loop.h"
#include "core/update_info.h"
#include "identity/core_client.h"
#include "identity/version.h"
#include "json/json.h"
#include "upgrade/slots.h"

namespace {

// The web server's port when the camera's settings name none.
constexpr int kDefaultHttpPort = 80;

bool loopbackAccepts(int port) {
    ScopedFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.Get() < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(fd.Get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
}

// Counts as answered only when the request could be built and the ask returns 0; both objects are
// deleted either way.
bool coreAnswers() {
    CommonJson *request = update_core_NewRequest("/Core/Version", "get", 0);
    CommonJson *reply = nullptr;
    const bool answered = request && update_core_Ask(request, &reply, UPDATE_CORE_WAIT_MS) == 0;
    Common_Json_Delete(reply);
    Common_Json_Delete(request);
    return answered;
}

// Set once and never cleared.
bool g_settled = false;

}  // namespace

bool update_slot_Healthy() {
    int httpPort = 0;
    GetHttpPort(&httpPort);
    // Zero or a negative port means none is configured, so the check uses 80.
    if (httpPort <= 0) httpPort = kDefaultHttpPort;
    return loopbackAccepts(UPDATE_REQUEST_PORT) && coreAnswers() && loopbackAccepts(httpPort);
}

void update_slot_ConfirmWhenHealthy() {
    // While bstart is set the services have been stopped for a job, so no check runs.
    if (g_settled || bstart.load()) return;
    if (!update_slot_State().trial) {
        g_settled = true;
        return;
    }
    // A failed check or confirm leaves g_settled false, so the next second tries again.
    if (update_slot_Healthy() && update_slot_Confirm() == 0) g_settled = true;
}

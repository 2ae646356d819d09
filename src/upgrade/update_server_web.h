// What the upgrade task does to the camera's web servers once its file's
// format is known: stop them, then answer the web page's progress polls on
// their port in their place. The agent installs the real operations at
// start-up; until then a task touches no web server.
#pragma once

struct UpdateServerWebOps {
    void (*stopWebServers)();
    // Starts the progress endpoint; its result is not looked at.
    int (*startProgressEndpoint)();
};

// Installs ops (null: touch no web server). Not while a task runs.
void UpdateServer_SetWebOps(const UpdateServerWebOps *ops);

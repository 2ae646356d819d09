// tidectl serve: the upgrade command's TFTP or FTP server on its own, for
// a camera pointed at it by hand or by another tool, until Ctrl-C.
#include <arpa/inet.h>
#include <poll.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "tidectl/cameras/wire.h"
#include "tidectl/commands/commands.h"
#include "tidectl/servers/ftp_server.h"
#include "tidectl/servers/tftp_server.h"
#include "tidectl/stop.h"
#include "tidectl/upgrade/camera_upgrade.h"

namespace tidectl {

namespace {

// The wait loop below only sleeps for this long between checks of StopRequested, so Ctrl-C is
// acted on within about 200 ms.
constexpr int kServeTickMs = 200;  // how often the transfer counts are looked at

// The command's help: name, argument line, a one-line summary (the line main lists), the details,
// and the options that Args parses against.
const CommandSpec kSpec{
    "serve",
    "FILE [--address A] [--port N] [--allow A]... [--ftp]",
    "Serve one upgrade file read-only over TFTP (or FTP) until Ctrl-C.",
    "The file is checked as a camera checks it first. Only its own name is\n"
    "served (with or without a leading '/'); writes, listings and other names are\n"
    "refused. With --ftp the server speaks passive FTP to the user and password\n"
    "of TIDECTL_FTP_USER and TIDECTL_FTP_PASSWORD (never printed).\n"
    "A TFTP transfer runs from its own port. --allow (once per address) limits the\n"
    "server to those hosts; others get no answer.\n"
    "\n"
    "exit status: 0 after Ctrl-C, 2 wrong command line or file, 1 when the\n"
    "address or port cannot be bound.",
    {{"--address", "A", "the local address to bind (default: every address)"},
     {"--port", "N", "the UDP port (default 69), or the FTP control port (default 21)"},
     {"--ftp", nullptr, "serve over FTP instead"},
     {"--allow", "A", "serve this host only (repeat for several)"}}};

// The default --port is picked by --ftp: 69 for TFTP, 21 for the FTP control port.
constexpr uint16_t kTftpPort = 69;
constexpr uint16_t kFtpPort = 21;
constexpr const char *kFtpUserEnv = "TIDECTL_FTP_USER";
constexpr const char *kFtpPasswordEnv = "TIDECTL_FTP_PASSWORD";

// Checks the file and the options, starts one server, prints where it serves, then waits for
// Ctrl-C and stops it. Usage and file errors exit 2 before any socket is opened; only a failed
// Start exits 1.
int Run(const Args &args) {
    if (args.Positional().size() != 1) return Fail(kExitUsage, "give one FILE (see tidectl serve --help)");
    std::string error;
    UpgradeFile file;
    // CheckUpgradeFile fills file with the path, served name, size and MD5 that the config and the
    // banner use.
    if (!CheckUpgradeFile(args.Positional()[0], &file, &error)) return Fail(kExitUsage, error);
    double port = 0;
    const bool ftp = args.Has("--ftp");
    // The port is read as a number and range-checked before the uint16_t cast at config.port. A
    // value such as 70000 is parsed but out of range, and gets the fixed message when error is
    // still empty.
    if (!args.Number("--port", ftp ? kFtpPort : kTftpPort, &port, &error) || port < 1 || port > 65535)
        return Fail(kExitUsage, error.empty() ? "--port wants a number from 1 to 65535" : error);
    TftpServer::Config config;
    config.path = file.path;
    config.name = file.name;
    config.port = static_cast<uint16_t>(port);
    // Binds every local address unless --address gives one.
    config.address.s_addr = htonl(INADDR_ANY);
    if (std::optional<std::string> a = args.Get("--address"))
        if (!ParseIpv4(*a, &config.address)) return Fail(kExitUsage, "--address wants an IPv4 address, not '" + *a + "'");
    // Each --allow adds one IPv4 peer, in order; one bad address fails the whole command.
    for (const std::string &a : args.All("--allow")) {
        in_addr peer{};
        if (!ParseIpv4(a, &peer)) return Fail(kExitUsage, "--allow wants an IPv4 address, not '" + a + "'");
        config.peers.push_back(peer);
    }
    std::unique_ptr<FileServer> server;
    if (ftp) {
        // The FTP config repeats the TFTP config's path, name, address, port and peers, then adds
        // the credentials.
        FtpServer::Config ftpConfig;
        ftpConfig.path = config.path;
        ftpConfig.name = config.name;
        ftpConfig.address = config.address;
        ftpConfig.port = config.port;
        ftpConfig.peers = config.peers;
        const char *user = std::getenv(kFtpUserEnv);
        const char *password = std::getenv(kFtpPasswordEnv);
        // Both variables must be set and non-empty. This is checked before Start, so a missing one
        // is a usage error (2) and nothing is bound.
        if (!user || !*user || !password || !*password)
            return Fail(kExitUsage, std::string("--ftp takes the user and password from ") + kFtpUserEnv + " and " +
                                        kFtpPasswordEnv);
        ftpConfig.user = user;
        ftpConfig.password = password;
        auto own = std::make_unique<FtpServer>();
        if (!own->Start(ftpConfig, &error)) return Fail(kExitFailed, error);
        server = std::move(own);
    } else {
        auto own = std::make_unique<TftpServer>();
        if (!own->Start(config, &error)) return Fail(kExitFailed, error);
        server = std::move(own);
    }
    // Prints the port the running server reports, not the parsed option.
    std::printf("serving %s as \"%s\" over %s on %s:%u (%llu bytes, MD5 %s)\n", file.path.c_str(), file.name.c_str(),
                ftp ? "FTP" : "TFTP", AddressText(config.address).c_str(), server->port(),
                static_cast<unsigned long long>(file.size),
                file.md5.c_str());
    // Flushed so that a program reading stdout through a pipe sees the banner before the long
    // wait.
    std::fflush(stdout);
    while (!StopRequested()) ::poll(nullptr, 0, kServeTickMs);
    server->Stop();
    std::printf("stopped\n");
    return kExitOk;
}

}  // namespace

// Registered in main's command table under the name "serve".
const Command kServeCommand{&kSpec, Run};

}  // namespace tidectl

// Tovren_Brenvo_SRV: the token service.
//
// Without an action switch it runs in the foreground, as systemd starts it
// (Type=notify): it sets up the device watch, removes the provider's stale
// certificates from its own store, reports READY=1 to $NOTIFY_SOCKET and
// runs the relay worker on the main thread until SIGTERM or SIGINT asks it
// to stop (STOPPING=1). A control thread plays the part of the service
// control handler: it waits on the device watch and the stop request, one at
// a time; token arrival starts the management tool in the user's desktop
// session, removal drops the token from the users' PIN caches; a stop clears
// the running flag, wakes the worker and waits until the worker has left.
//
// Switches start with '-' or '/' and are compared without regard to case:
// "install"/"i", "uninstall"/"u", "s" (no message); a failed install or
// uninstall ends with exit code 100 or 101; other words are ignored, except
// that "--help" or "-h" anywhere prints the usage on standard output and
// ends with 0 (the Linux convention). A service that cannot serve its relay
// (another instance serves that relay name) says why on standard error and
// ends with 1. Options of this build:
//   --relay-name NAME    relay name instead of "Tovren_Kalvio" (tests, demos)
//   --mapping-user UID   also create (and prune) this user's shared log/PIN mapping
//   --make-locks         make the DeviceMutex files of the tokens present in
//                        /run/kvsoft/locks and end (root; the udev rule runs
//                        it at a token's arrival)
// Settings: section [service] of the suite settings (docs/service.md).
#include <grp.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <memory>
#include <set>

#include "BrenvoService/client_start.h"
#include "BrenvoService/device_events.h"
#include "BrenvoService/relay_server.h"
#include "BrenvoService/service_hooks.h"
#include "BrenvoService/stale_certs.h"
#include "BrenvoService/tool_notice.h"
#include "common/log_pin_mapping.h"
#include "common/suite_settings.h"
#include "platform/cert_store.h"
#include "platform/clock.h"
#include "platform/debug_out.h"
#include "platform/device/device_mutex.h"
#include "platform/device/text_num.h"
#include "platform/service_manager_notify.h"

namespace {

volatile std::sig_atomic_t g_stopSignal = 0;

extern "C" void OnStopSignal(int) { g_stopSignal = 1; }

// Exit codes of the install and uninstall switches when they fail. (Exit
// codes are 8 bits wide here: 0x100 and 0x101 would read as 0 and 1.)
constexpr int kExitInstallFailed = 100;
constexpr int kExitUninstallFailed = 101;
constexpr int kExitUsage = 2;

constexpr std::uint32_t kControlPollMs = 50;  // how often the control thread looks for a stop
constexpr std::uint32_t kStopPollMs = 50;     // how often a stop looks whether the worker has left

bool ValidRelayName(const std::string& s) {
    if (s.empty() || s.size() >= 20) return false;  // the device library takes names below 20
    for (char c : s)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '.' || c == '-'))
            return false;
    return true;
}

bool ParseUid(const std::string& s, std::uint32_t* uid) {
    if (s.empty() || s.size() > 10) return false;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v >= 0xFFFFFFFFull) return false;
    *uid = static_cast<std::uint32_t>(v);
    return true;
}

// A service started by hand as root (sudo, a shell) has root's group, which
// no member of the relay group shares, so its socket (0660) would let none
// of them in: it takes the relay group as its group, as the unit's Group=
// gives it. One started with another group (the unit, a test's) keeps it.
void TakeRelayGroup(const std::string& name) {
    if (geteuid() != 0 || getegid() != 0) return;
    std::vector<char> buf(16 * 1024);
    group g{};
    group* found = nullptr;
    if (::getgrnam_r(name.c_str(), &g, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
        kv::plat::DebugOutput("Tovren_Brenvo_SRV: relay group " + name +
                              " does not exist: only root reaches the relay\n");
        return;
    }
    if (setgid(found->gr_gid) != 0) {
        kv::plat::DebugOutput("Tovren_Brenvo_SRV: the relay group cannot be taken\n");
        return;
    }
    kv::plat::DebugOutput("Tovren_Brenvo_SRV: relay group " + name + " taken as the group\n");
}

// The service's main: the relay worker on this thread, the control thread
// beside it. 0 when the worker served until stopped, 1 when it could not
// set up its objects.
int ServiceMain(const srv::RelayConfig& config) {
    kv::plat::DebugOutput("Tovren_Brenvo_SRV: start pending\n");
    std::signal(SIGTERM, OnStopSignal);
    std::signal(SIGINT, OnStopSignal);
    std::signal(SIGPIPE, SIG_IGN);
    const ServiceSettings settings = ServiceSettings_Load();
    TakeRelayGroup(settings.relayGroup);

    // RegisterDeviceWatch: the simulated tokens' folder and the kernel's events.
    std::unique_ptr<kv::plat::dev::DeviceWatch> watch = kv::plat::dev::CreateDeviceWatch();
    if (!watch) kv::plat::DebugOutput("RegisterDeviceWatch: no device watch\n");

    {
        kv::plat::CertStore store;
        srv::DeleteStaleCspCertificates(store);
    }

    srv::ToolNotifier notifier(settings.runtimeFolder);
    srv::SetToolNotifier(&notifier);
    srv::RelayServer server(config);
    server.KeepMutexNames();

    // The users whose PIN caches removals prune: the service's own, those
    // named on the command line, and each one the tool was started for.
    std::set<std::uint32_t> users = {kv::plat::UserId()};
    users.insert(config.mappingUsers.begin(), config.mappingUsers.end());
    srv::ClientStartConfig startConfig;
    startConfig.clientPath = settings.clientPath;
    startConfig.sessionsFolder = settings.sessionsFolder;
    startConfig.runtimeFolder = settings.runtimeFolder;
    srv::ClientStarter starter(startConfig, [&](std::uint32_t uid) {
        users.insert(uid);
        server.AddMappingUser(uid);
    });
    server.SetMappingKeeper([&starter](std::uint32_t uid) { return starter.ToolRunningFor(uid); });
    srv::DeviceEventHandler events(
        kv::plat::dev::Registry(), [&] { starter.StartClientInUserSession(); }, &users,
        [] { return g_stopSignal != 0; });

    const bool told = kv::plat::NotifyServiceManager("READY=1");
    kv::plat::DebugOutput(told ? "Tovren_Brenvo_SRV: running (READY=1)\n"
                               : "Tovren_Brenvo_SRV: running\n");

    std::atomic<int> running{srv::kWorkerRunning};
    std::thread control([&] {
        std::vector<kv::plat::dev::DeviceEvent> pending;
        while (running.load() != srv::kWorkerLeft) {
            if (g_stopSignal) {
                // The stop control: flag cleared, worker woken, wait for it.
                kv::plat::NotifyServiceManager("STOPPING=1");
                server.RequestStop(running);
                while (running.load() != srv::kWorkerLeft) kv::plat::SleepMs(kStopPollMs);
                kv::plat::DebugOutput("Tovren_Brenvo_SRV: stopped\n");
                break;
            }
            pending.clear();
            if (watch) {
                if (watch->Wait(kControlPollMs, &pending))
                    for (const auto& ev : pending) events.OnEvent(ev);
            } else {
                kv::plat::SleepMs(kControlPollMs);
            }
            starter.ReapFinished();
        }
    });
    const bool served = server.Run(running);
    control.join();
    srv::SetToolNotifier(nullptr);
    starter.ReapFinished();
    if (!served) std::fprintf(stderr, "Tovren_Brenvo_SRV: %s; ending.\n", server.failure().c_str());
    return served ? 0 : 1;
}

constexpr char kUsage[] =
    "usage: Tovren_Brenvo_SRV                       run the service in the foreground, as systemd "
    "starts it\n"
    "       Tovren_Brenvo_SRV -i|-install [-s]      install, enable and start the systemd unit\n"
    "       Tovren_Brenvo_SRV -u|-uninstall [-s]    tell the users' tools to quit; stop, disable, "
    "remove the unit\n"
    "       Tovren_Brenvo_SRV --make-locks          make the DeviceMutex files of the tokens "
    "present "
    "(root) and end\n"
    "       Tovren_Brenvo_SRV --help|-h             this text\n"
    "Switches start with '-' or '/' and are compared without regard to case; -s: no message; other "
    "words\n"
    "are ignored. Options: --relay-name NAME, --mapping-user UID.\n"
    "Exit status: 0; 1 the relay could not be served (another instance serves it); 2 a bad option "
    "value;\n"
    "100 install failed; 101 uninstall failed.\n";

// --help or -h anywhere: the usage, and nothing else is done.
bool AsksForHelp(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (AsksForHelp(argc, argv)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    srv::RelayConfig config;
    config.relayName = RelayName;
    enum class Action { None, Install, Uninstall } action = Action::None;
    bool silent = false;
    bool actionOk = false;
    bool secondAction = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--make-locks") {
            // At a token's arrival (the udev rule): the tokens' users find
            // the files made by root, with or without the service.
            kv::plat::dev::KeepPresentDeviceMutexNames();
            return 0;
        }
        if (arg == "--relay-name" || arg == "--mapping-user") {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "Tovren_Brenvo_SRV: %s needs a value\n", arg.c_str());
                return kExitUsage;
            }
            const std::string value = argv[++i];
            std::uint32_t uid = 0;
            if (arg == "--relay-name" && ValidRelayName(value)) {
                config.relayName = value;
            } else if (arg == "--mapping-user" && ParseUid(value, &uid)) {
                config.mappingUsers.push_back(uid);
            } else {
                std::fprintf(stderr, "Tovren_Brenvo_SRV: bad value for %s\n", arg.c_str());
                return kExitUsage;
            }
            continue;
        }
        if (arg.empty() || (arg[0] != '-' && arg[0] != '/')) continue;  // other words are ignored
        const std::string sw = kv::plat::dev::AsciiLower(arg.substr(1));
        const bool install = sw == "install" || sw == "i";
        const bool uninstall = sw == "uninstall" || sw == "u";
        if (sw == "s") {
            silent = true;
        } else if (install || uninstall) {
            if (action != Action::None) {
                // Only the first action is carried out; a second one ends the
                // parsing with an error message in place of the result.
                secondAction = true;
                break;
            }
            action = install ? Action::Install : Action::Uninstall;
            actionOk = install ? srv::InstallService() : srv::UninstallService();
        }
    }
    if (action == Action::None) {
        if (silent) return 0;  // nothing asked for
        return ServiceMain(config);
    }
    if (!silent) {
        if (secondAction)
            srv::ShowMessage("The Parameter is Uninvalid.", "Error");
        else if (action == Action::Install)
            srv::ShowMessage(
                actionOk ? "Register Service is Success." : "Register Service is Failded.",
                actionOk ? "Success" : "Failed");
        else
            srv::ShowMessage(
                actionOk ? "UnRegister Service is Success." : "UnRegister Service is Failded.",
                actionOk ? "Success" : "Failed");
    }
    if (action == Action::Install) return actionOk ? 0 : kExitInstallFailed;
    return actionOk ? 0 : kExitUninstallFailed;
}

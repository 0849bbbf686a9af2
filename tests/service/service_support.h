// Test support for the service: private folders, the debugger-line
// collector, and a service installation of its own (settings file, unit
// folder, stub systemctl, runtime and sessions folders, stub tool).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "build_dir.h"
#include "child.h"
#include "platform/debug_out.h"
#include "temp_folder.h"
#include "wait_for.h"

namespace svc_test {

using kv_test::BuildDir;

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void WriteText(const std::string& path, const std::string& text, mode_t mode) {
    std::ofstream(path, std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

// Waits for an event; ms is a cap only a hung program reaches, scaled by
// the suite's wait scale (wait_for.h).
inline bool WaitFor(const std::function<bool()>& done, int ms = kv_test::kEventCapMs) {
    return kv_test::WaitUntil(done, ms, 10);
}

// Collects the debugger lines of this process while it lives.
class DebugLines {
public:
    DebugLines() {
        Self() = this;
        kv::plat::SetDebugOutputHook(&Hook);
    }
    ~DebugLines() {
        kv::plat::SetDebugOutputHook(nullptr);
        Self() = nullptr;
    }
    bool Has(const std::string& text) { return Count(text) > 0; }
    size_t Count(const std::string& text) {
        std::lock_guard<std::mutex> g(lock_);
        return static_cast<size_t>(
            std::count_if(lines_.begin(), lines_.end(),
                          [&](const std::string& l) { return l.find(text) != std::string::npos; }));
    }

private:
    static DebugLines*& Self() {
        static DebugLines* self = nullptr;
        return self;
    }
    static void Hook(std::string_view text) {
        if (DebugLines* d = Self()) {
            std::lock_guard<std::mutex> g(d->lock_);
            d->lines_.emplace_back(text);
        }
    }
    std::mutex lock_;
    std::vector<std::string> lines_;
};

// The service's settings and folders, all in a private folder:
//   suite.ini   [service] pointing at the folders below
//   units/      unit folder
//   systemctl   stub: appends its arguments to calls.log, exits with the
//               code in systemctl.rc (is-active with isactive.rc)
//   runtime/    runtime folder (<uid>/ per user)
//   sessions/   session records
//   client/     the tool's folder (stub tool copied in), client/out/ its records
struct Installation {
    kv_test::TempFolder dir{"kvsvc", 0755};  // an unprivileged user can pass
    std::string ini, units, systemctl, calls, runtime, sessions, clientDir, client;

    Installation() {
        const std::string& d = dir.path();
        ini = d + "/suite.ini";
        units = d + "/units";
        systemctl = d + "/systemctl";
        calls = d + "/calls.log";
        runtime = d + "/runtime";
        sessions = d + "/sessions";
        clientDir = d + "/client";
        client = clientDir + "/Kalvio_DIzoRido";
        for (const std::string& f : {units, runtime, sessions, clientDir, clientDir + "/out"})
            std::filesystem::create_directories(f);
        for (const std::string& f : {runtime, sessions, clientDir}) ::chmod(f.c_str(), 0755);
        WriteSettings(client);
        SetSystemctl(0, 3);
        WriteText(systemctl,
                  "#!/bin/sh\necho \"$*\" >> " + calls + "\n" +
                      "if [ \"$1\" = is-active ]; then exit $(/bin/cat " + d +
                      "/isactive.rc); fi\nexit $(/bin/cat " + d + "/systemctl.rc)\n",
                  0755);
    }
    void WriteSettings(const std::string& clientPath,
                       const std::string& group = "kvsvc-no-such-group") {
        WriteText(ini,
                  "[service]\nclient_path=" + clientPath + "\nrelay_group=" + group +
                      "\nsessions_folder=" + sessions + "\nruntime_folder=" + runtime +
                      "\nunit_folder=" + units + "\nsystemctl=" + systemctl + "\n",
                  0600);
    }
    void SetSystemctl(int rc, int isActiveRc) {
        WriteText(dir.path() + "/systemctl.rc", std::to_string(rc) + "\n", 0644);
        WriteText(dir.path() + "/isactive.rc", std::to_string(isActiveRc) + "\n", 0644);
    }
    std::vector<std::string> Calls() const {
        std::vector<std::string> out;
        std::istringstream in(ReadText(calls));
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    std::string UnitPath() const { return units + "/Tovren_Brenvo_SRV.service"; }
    // The stub tool, copied in (root's or the caller's, 0755).
    void InstallStubClient() {
        std::filesystem::copy_file(BuildDir() + "/bin/svc_stub_client", client,
                                   std::filesystem::copy_options::overwrite_existing);
        ::chmod(client.c_str(), 0755);
    }
    // The records the stub tool wrote.
    std::vector<std::string> ClientRecords() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(clientDir + "/out"))
            out.push_back(ReadText(e.path()));
        return out;
    }
    // A session record of the active graphical session of user uid.
    void WriteSession(const std::string& id, uint32_t uid, const std::string& user,
                      const std::string& extra = "") {
        WriteText(sessions + "/" + id,
                  "# This is private data. Do not access.\nUID=" + std::to_string(uid) +
                      "\nUSER=" + user +
                      "\nACTIVE=1\nIS_DISPLAY=1\nSTATE=active\nREMOTE=0\nTYPE=x11\nCLASS="
                      "user\nSEAT=seat0\n" +
                      extra,
                  0644);
    }
};

// Where the management tool is not built (Qt 6 Widgets is not installed),
// the tests that run it skip, saying so.
#ifdef KV_HAVE_TOOL
#define KV_NEED_THE_TOOL() \
    do {                   \
    } while (0)
#else
#define KV_NEED_THE_TOOL() \
    GTEST_SKIP() << "the management tool is not built: Qt 6 Widgets is missing"
#endif

// The built management tool, offscreen, with its runtime folder run (its
// notify socket is run/kvsoft/client.sock) and its standard error in
// errFile. It inherits the test run (its names, folders and settings).
// Killed and reaped when this goes.
class RealTool {
public:
    static std::string Path() { return kv_test::BuildPath("bin/Kalvio_DIzoRido"); }
    // Starts it and waits for its socket: "" or the reason it did not come.
    std::string Start(const std::string& run, const std::string& home,
                      const std::string& errFile = "/dev/null") {
        std::filesystem::create_directories(run);
        ::chmod(run.c_str(), 0700);
        const std::string started =
            tool_.Start({Path(), "/min"},
                        {"XDG_RUNTIME_DIR=" + run, "QT_QPA_PLATFORM=offscreen",
                         "KVSOFT_WAIT_SCALE=0.01", "KVSOFT_DEBUG_OUTPUT=1", "HOME=" + home,
                         "KVSOFT_TOKEN_DIR=" + home + "/no-tokens", "PATH=/usr/bin:/bin"},
                        errFile);
        if (!started.empty()) return started;
        // Ready when its notify socket accepts a connection (the file
        // exists a moment before the socket listens).
        const std::string socket = run + "/kvsoft/client.sock";
        const auto accepts = [&] { return kv_test::Accepts(socket, SOCK_SEQPACKET); };
        if (WaitFor([&] { return accepts() || !tool_.Running(); }) && accepts()) return "";
        return tool_.Running() ? "the notify socket " + socket + " accepts no connection"
                               : "the tool ended with " + std::to_string(tool_.exitCode()) +
                                     " before its notify socket accepted connections";
    }
    // The exit code once it ended within ms (scaled by the suite's wait
    // scale; then reaped), else -1.
    int WaitExit(int ms) { return tool_.Wait(kv_test::ScaledMs(ms)); }
    bool Running() { return tool_.Running(); }

private:
    kv_test::Child tool_;
};

}  // namespace svc_test

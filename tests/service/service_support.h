// Test support for the service: private folders, the debugger-line
// collector, and a service installation of its own (settings file, unit
// folder, stub systemctl, runtime and sessions folders, stub tool).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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

#include "platform/debug_out.h"

namespace svc_test {

inline std::string BuildDir() {
    const char* b = std::getenv("KV_BUILD_DIR");
    return b != nullptr && *b ? b : ".";
}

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

inline bool WaitFor(const std::function<bool()>& done, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// A folder of this test (mode 0755, so that an unprivileged user can pass).
class TempFolder {
public:
    TempFolder() {
        char t[] = "/tmp/kvsvc-XXXXXX";
        if (::mkdtemp(t) != nullptr) path_ = t;
        ::chmod(path_.c_str(), 0755);
    }
    ~TempFolder() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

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
    TempFolder dir;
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

// The built management tool, offscreen, with its runtime folder run (its
// notify socket is run/kvsoft/client.sock) and its standard error in
// errFile. Killed and reaped when this goes.
class RealTool {
public:
    static std::string Path() { return BuildDir() + "/bin/Kalvio_DIzoRido"; }
    static bool Built() { return ::access(Path().c_str(), X_OK) == 0; }
    // Starts it and waits for its socket; false when it does not come.
    bool Start(const std::string& run, const std::string& home,
               const std::string& errFile = "/dev/null") {
        std::filesystem::create_directories(run);
        ::chmod(run.c_str(), 0700);
        std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + run,
                                        "QT_QPA_PLATFORM=offscreen",
                                        "KVSOFT_WAIT_SCALE=0.01",
                                        "KVSOFT_DEBUG_OUTPUT=1",
                                        "LD_LIBRARY_PATH=" + BuildDir() + "/lib",
                                        "HOME=" + home,
                                        "KVSOFT_TOKEN_DIR=" + home + "/no-tokens",
                                        "PATH=/usr/bin:/bin"};
        for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string a0 = Path(), a1 = "/min";
        char* argv[] = {a0.data(), a1.data(), nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        const int rc = ::posix_spawn(&pid_, a0.c_str(), &fa, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) return false;
        return WaitFor([&] { return std::filesystem::exists(run + "/kvsoft/client.sock"); }, 20000);
    }
    ~RealTool() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // The exit status once it ended within ms (then reaped), else -1.
    int WaitExit(int ms) {
        int status = 0;
        if (pid_ <= 0 || !WaitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, ms))
            return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    bool Running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
    pid_t pid_ = -1;
};

}  // namespace svc_test

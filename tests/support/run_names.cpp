#include "run_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "private_run.h"

extern char** environ;

namespace kv_test {
namespace {

constexpr char kRunVar[] = "KV_TEST_RUN_SUFFIX";
constexpr char kFolderVar[] = "KV_TEST_RUN_FOLDER";
constexpr char kMappingVar[] = "KVSOFT_PIN_MAPPING_SUFFIX";
constexpr char kShmFolder[] = "/dev/shm";
// "1": the run works in the machine's service folder (a check of the
// harness's own refusal of a folder that is not as packaging makes it).
constexpr char kSharedServiceFolderVar[] = "KV_TEST_SHARED_SERVICE_FOLDER";

// What a user's shell may carry that changes how the suite behaves.
constexpr const char* kUserSettings[] = {
    "KVSOFT_TOKEN_DIR",  "KVSOFT_LOG_DIR",    "KVSOFT_DEBUG_OUTPUT", "KVSOFT_WAIT_SCALE",
    "KVSOFT_URL_OPENER", "KVSOFT_CSP_DIALOG", "KVSOFT_RELAY_NAME",   "NOTIFY_SOCKET"};

struct Run {
    std::string suffix;
    std::string mappingSuffix;
    std::string folder;
    pid_t owner = 0;  // the process that sweeps at its end (not its forked children)
    // Why the service folder the run works in may not be used ("" when it
    // may: the run's own, or the machine's as packaging makes it).
    std::string serviceFolderProblem;
    // The run works in the machine's service folder, which was not there.
    bool serviceFolderWasMissing = false;
};

std::string FreshSuffix() {
    unsigned short r = 0;
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        if (::read(fd, &r, sizeof r) != static_cast<ssize_t>(sizeof r)) r = 0;
        ::close(fd);
    }
    char buf[40];
    std::snprintf(buf, sizeof buf, "_r%ldx%04x", static_cast<long>(::getpid()), r);
    return buf;
}

bool MakeFolder(const std::string& path, mode_t mode) {
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return false;
    return ::chmod(path.c_str(), mode) == 0;
}

// Whether every folder on the way to path lets other users pass.
bool OthersReach(const char* path) {
    std::vector<char> real(PATH_MAX + 1);
    if (::realpath(path, real.data()) == nullptr) return false;
    std::string part = real.data();
    for (;;) {
        struct stat st {};
        if (::stat(part.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
        if (part == "/") return true;
        const std::size_t slash = part.rfind('/');
        part = slash == 0 ? "/" : part.substr(0, slash);
    }
}

// The folder that holds the run's folder: TMPDIR when it is short enough for
// socket paths below it (temp_folder.h) and, in a run as root (whose tests
// change user), every user may pass through it; else /tmp.
std::string RunBase() {
    const char* t = std::getenv("TMPDIR");
    if (t == nullptr || *t != '/' || std::strlen(t) > 32) return "/tmp";
    if (::geteuid() == 0 && !OthersReach(t)) {
        std::fprintf(stderr,
                     "test run: other users cannot reach TMPDIR %s; the run's folder is in /tmp\n",
                     t);
        return "/tmp";
    }
    return t;
}

// The run's folder and the environment that points into it. "" when the
// folder cannot be made (the variables are then left as they are).
std::string MakeRunFolder(const std::string& suffix) {
    const std::string folder = RunBase() + "/kvt" + suffix;
    // Other users (tests that change user) pass through it to folders of
    // their own below.
    if (!MakeFolder(folder, 0755)) {
        std::fprintf(stderr, "test run: cannot make %s: %s\n", folder.c_str(),
                     std::strerror(errno));
        return "";
    }
    const std::string home = folder + "/home";
    const struct {
        std::string path;
        mode_t mode;
        const char* var;
    } parts[] = {
        {folder + "/tmp", 01777, "TMPDIR"},
        {home, 0755, "HOME"},
        {home + "/.config", 0700, "XDG_CONFIG_HOME"},
        {home + "/.local", 0700, nullptr},
        {home + "/.local/share", 0700, "XDG_DATA_HOME"},
        {home + "/.local/state", 0700, "XDG_STATE_HOME"},
        {home + "/.cache", 0700, "XDG_CACHE_HOME"},
        {folder + "/run", 0700, "XDG_RUNTIME_DIR"},
    };
    for (const auto& p : parts) {
        if (!MakeFolder(p.path, p.mode)) {
            std::fprintf(stderr, "test run: cannot make %s: %s\n", p.path.c_str(),
                         std::strerror(errno));
            return "";
        }
    }
    for (const auto& p : parts)
        if (p.var != nullptr) ::setenv(p.var, p.path.c_str(), 1);
    ::setenv("KVSOFT_SUITE_INI", (folder + "/suite.ini").c_str(), 1);  // RunSettingsFile()
    return folder;
}

void SweepAtExit();

// Never destroyed: the sweep at the process's end still reads it.
Run& TheRun() {
    static Run& run = *new Run([] {
        Run r;
        const char* inherited = std::getenv(kRunVar);
        if (inherited != nullptr && *inherited != '\0') {
            // A program started by a test: the parent's run, swept by the parent.
            r.suffix = inherited;
            const char* m = std::getenv(kMappingVar);
            r.mappingSuffix = m != nullptr ? m : "";
            const char* f = std::getenv(kFolderVar);
            r.folder = f != nullptr ? f : "";
            return r;
        }
        r.suffix = FreshSuffix();
        const char* fixed = std::getenv(kMappingVar);
        r.mappingSuffix = std::string(fixed != nullptr ? fixed : "") + r.suffix;
        for (const char* v : kUserSettings) ::unsetenv(v);
        if (::geteuid() == 0) {
            const char* shared = std::getenv(kSharedServiceFolderVar);
            KeepOffServiceFolder(shared != nullptr && std::strcmp(shared, "1") == 0,
                                 &r.serviceFolderProblem, &r.serviceFolderWasMissing);
            ::unsetenv(kSharedServiceFolderVar);
        }
        r.folder = MakeRunFolder(r.suffix);
        ::setenv(kRunVar, r.suffix.c_str(), 1);
        ::setenv(kFolderVar, r.folder.c_str(), 1);
        ::setenv(kMappingVar, r.mappingSuffix.c_str(), 1);
        r.owner = ::getpid();
        std::atexit(SweepAtExit);
        return r;
    }());
    return run;
}

void SweepAtExit() {
    const Run& r = TheRun();
    if (r.owner != ::getpid()) return;
    RemoveRunObjects();
    if (!r.folder.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(r.folder, ec);
    }
    if (r.serviceFolderWasMissing) {
        // Made by the run in the machine's namespace: gone again once empty.
        ::rmdir((std::string(kServiceFolderPath) + "/users").c_str());
        ::rmdir(kServiceFolderPath);
    }
}

// Set up before main, so that every test and child program sees it.
const bool g_started = (TheRun(), true);

}  // namespace

const std::string& RunSuffix() { return TheRun().suffix; }

const std::string& RunMappingSuffix() { return TheRun().mappingSuffix; }

const std::string& RunFolder() { return TheRun().folder; }

const std::string& ServiceFolderProblem() { return TheRun().serviceFolderProblem; }

std::string RunSettingsFile() {
    return TheRun().folder.empty() ? std::string() : TheRun().folder + "/suite.ini";
}

namespace {

// Removes the entries of folder whose names carry the run's suffix.
int SweepFolder(const std::string& folder, const std::string& suffix) {
    int removed = 0;
    DIR* d = ::opendir(folder.c_str());
    if (d == nullptr) return 0;
    while (dirent* e = ::readdir(d)) {
        const char* n = e->d_name;
        if (std::strncmp(n, "kvsoft.", 7) != 0 || std::strstr(n, suffix.c_str()) == nullptr)
            continue;
        if (::unlinkat(::dirfd(d), n, 0) == 0) ++removed;
    }
    ::closedir(d);
    return removed;
}

}  // namespace

int RemoveRunObjects() {
    const std::string& suffix = TheRun().suffix;
    // The folders where the suite keeps named objects: the shared-memory
    // folder of earlier builds, and the users' own object folders
    // (platform/folders.h: OwnObjectFolder; root's and those the service
    // makes for users in /run/kvsoft).
    const std::string uid = std::to_string(::geteuid());
    std::vector<std::string> folders = {kShmFolder, "/run/kvsoft", "/run/user/" + uid + "/kvsoft",
                                        "/run/kvsoft/users/" + uid, "/tmp/kvsoft-" + uid};
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && run[0] == '/')
        folders.push_back(std::string(run) + "/kvsoft");
    if (::geteuid() == 0) {
        if (DIR* d = ::opendir("/run/kvsoft/users")) {
            while (dirent* e = ::readdir(d))
                if (e->d_name[0] != '.')
                    folders.push_back(std::string("/run/kvsoft/users/") + e->d_name);
            ::closedir(d);
        }
    }
    int removed = 0;
    for (const std::string& f : folders) removed += SweepFolder(f, suffix);
    return removed;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) {
        had_ = true;
        old_ = old;
    }
    if (value != nullptr)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (had_)
        ::setenv(name_.c_str(), old_.c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

EnvSnapshot::EnvSnapshot() {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries_.emplace_back(*e);
}

EnvSnapshot::~EnvSnapshot() {
    std::vector<std::string> names;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string entry = *e;
        names.push_back(entry.substr(0, entry.find('=')));
    }
    for (const std::string& n : names) ::unsetenv(n.c_str());
    for (const std::string& entry : entries_) {
        const std::size_t eq = entry.find('=');
        if (eq != std::string::npos)
            ::setenv(entry.substr(0, eq).c_str(), entry.c_str() + eq + 1, 1);
    }
}

}  // namespace kv_test

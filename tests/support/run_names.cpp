#include "run_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kv_test {
namespace {

constexpr char kRunVar[] = "KV_TEST_RUN_SUFFIX";
constexpr char kMappingVar[] = "KVSOFT_PIN_MAPPING_SUFFIX";
constexpr char kShmFolder[] = "/dev/shm";

struct Run {
    std::string suffix;
    std::string mappingSuffix;
    pid_t owner = 0;  // the process that sweeps at its end (not its forked children)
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

void SweepAtExit();

Run& TheRun() {
    static Run run = [] {
        Run r;
        const char* inherited = std::getenv(kRunVar);
        if (inherited != nullptr && *inherited != '\0') {
            // A program started by a test: the parent's run, swept by the parent.
            r.suffix = inherited;
            const char* m = std::getenv(kMappingVar);
            r.mappingSuffix = m != nullptr ? m : "";
            return r;
        }
        r.suffix = FreshSuffix();
        const char* fixed = std::getenv(kMappingVar);
        r.mappingSuffix = std::string(fixed != nullptr ? fixed : "") + r.suffix;
        ::setenv(kRunVar, r.suffix.c_str(), 1);
        ::setenv(kMappingVar, r.mappingSuffix.c_str(), 1);
        r.owner = ::getpid();
        std::atexit(SweepAtExit);
        return r;
    }();
    return run;
}

void SweepAtExit() {
    if (TheRun().owner == ::getpid()) RemoveRunObjects();
}

// Set up before main, so that every test and child program sees it.
const bool g_started = (TheRun(), true);

}  // namespace

const std::string& RunSuffix() { return TheRun().suffix; }

const std::string& RunMappingSuffix() { return TheRun().mappingSuffix; }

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

}  // namespace kv_test

#include "common/log_output.h"

#include <cstdint>
#include <cstring>
#include <mutex>

#include "platform/clock.h"
#include "platform/debug_out.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/fork_renew.h"

namespace {

constexpr std::uint32_t kRecheckMs = 1000;

// What is kept between lines lives in fixed buffers of static storage, with
// no destructor and no heap block: lines may be written while static objects
// go away, and a library unloaded leaves nothing behind.
constexpr std::size_t kMaxFolder = 1024;  // longer folder names are looked at every time

// The folders in use (the log folder, a tool's own stem folder, a test's
// folders one after another): a few entries, the oldest replaced.
struct FolderState {
    char folder[kMaxFolder];  // with its trailing '/'; empty: unused
    bool exists;
    std::uint32_t checkedAt;
};

struct Folders {
    std::mutex lock;
    FolderState entries[4];
    std::size_t next;
};
Folders g_folders{};
const bool g_foldersRenewed = (kv::plat::RenewInChild(g_folders.lock), true);

std::string WithSlash(std::string folder) {
    if (!folder.empty() && folder.back() != '/') folder += '/';
    return folder;
}

FolderState* Find(const std::string& folder) {
    for (FolderState& e : g_folders.entries)
        if (e.folder[0] != '\0' && folder == e.folder) return &e;
    return nullptr;
}

void Record(const std::string& folder, bool exists, std::uint32_t now) {
    if (folder.size() >= kMaxFolder) return;
    FolderState* e = Find(folder);
    if (e == nullptr) {
        e = &g_folders.entries[g_folders.next];
        g_folders.next =
            (g_folders.next + 1) % (sizeof g_folders.entries / sizeof g_folders.entries[0]);
        std::memcpy(e->folder, folder.c_str(), folder.size() + 1);
    }
    e->exists = exists;
    e->checkedAt = now;
}

std::string FolderOfFile(const std::string& file) {
    const std::size_t slash = file.rfind('/');
    return slash == std::string::npos ? std::string("./") : file.substr(0, slash + 1);
}

// The log folder's name, worked out again only when the environment changed.
struct NamedFolder {
    std::mutex lock;
    std::uint64_t stamp;
    bool fits;  // the name fitted the buffer
    char name[kMaxFolder];
};
NamedFolder g_named{};
const bool g_namedRenewed = (kv::plat::RenewInChild(g_named.lock), true);

}  // namespace

bool LogOutput_FolderReady(const std::string& folderIn) {
    if (folderIn.empty()) return false;
    const std::string folder = WithSlash(folderIn);
    const std::uint32_t now = kv::plat::TickCount();
    std::lock_guard<std::mutex> lock(g_folders.lock);
    if (const FolderState* e = Find(folder)) {
        if (e->exists) return true;
        if (static_cast<std::uint32_t>(now - e->checkedAt) < kRecheckMs) return false;
    }
    const bool exists = kv::plat::FolderExists(folder);
    Record(folder, exists, now);
    return exists;
}

std::string LogOutput_Folder() {
    std::string folder;
    {
        const std::uint64_t stamp = kv::plat::EnvironmentStamp();
        std::lock_guard<std::mutex> lock(g_named.lock);
        if (stamp != g_named.stamp || !g_named.fits) {
            folder = kv::plat::LogFolder();
            g_named.fits = folder.size() < kMaxFolder;
            if (g_named.fits) std::memcpy(g_named.name, folder.c_str(), folder.size() + 1);
            g_named.stamp = stamp;
        } else {
            folder = g_named.name;
        }
    }
    return LogOutput_FolderReady(folder) ? folder : std::string();
}

bool LogOutput_Wanted(const std::string& folder) {
    return kv::plat::DebugOutputActive() || LogOutput_FolderReady(folder);
}

bool LogOutput_Append(const std::string& file, std::string_view text) {
    const std::string folder = FolderOfFile(file);
    if (!LogOutput_FolderReady(folder)) return false;
    if (kv::plat::AppendToFile(file, text)) return true;
    // The folder may have gone: from now on it is looked for at most once a
    // second again.
    if (!kv::plat::FolderExists(folder)) {
        std::lock_guard<std::mutex> lock(g_folders.lock);
        Record(folder, false, kv::plat::TickCount());
    }
    return false;
}

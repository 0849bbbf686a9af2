#include "common/log_output.h"

#include <array>
#include <cstdint>
#include <mutex>

#include "platform/clock.h"
#include "platform/debug_out.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/folders.h"

namespace {

constexpr std::uint32_t kRecheckMs = 1000;

// The folders in use (the log folder, a tool's own stem folder, a test's
// folders one after another): a few entries, the oldest replaced.
struct FolderState {
    std::string folder;   // with its trailing '/'
    bool exists = false;
    std::uint32_t checkedAt = 0;
};

struct Folders {
    std::mutex lock;
    std::array<FolderState, 4> entries;
    std::size_t next = 0;
};

// Never destroyed: lines may be written while static objects go away.
Folders& TheFolders() {
    static Folders* f = new Folders();
    return *f;
}

std::string WithSlash(std::string folder) {
    if (!folder.empty() && folder.back() != '/') folder += '/';
    return folder;
}

FolderState* Find(Folders& f, const std::string& folder) {
    for (FolderState& e : f.entries)
        if (!e.folder.empty() && e.folder == folder) return &e;
    return nullptr;
}

void Record(Folders& f, const std::string& folder, bool exists, std::uint32_t now) {
    FolderState* e = Find(f, folder);
    if (e == nullptr) {
        e = &f.entries[f.next];
        f.next = (f.next + 1) % f.entries.size();
        e->folder = folder;
    }
    e->exists = exists;
    e->checkedAt = now;
}

std::string FolderOfFile(const std::string& file) {
    const std::size_t slash = file.rfind('/');
    return slash == std::string::npos ? std::string("./") : file.substr(0, slash + 1);
}

}  // namespace

bool LogOutput_FolderReady(const std::string& folderIn) {
    if (folderIn.empty()) return false;
    const std::string folder = WithSlash(folderIn);
    Folders& f = TheFolders();
    const std::uint32_t now = kv::plat::TickCount();
    std::lock_guard<std::mutex> lock(f.lock);
    if (const FolderState* e = Find(f, folder)) {
        if (e->exists) return true;
        if (static_cast<std::uint32_t>(now - e->checkedAt) < kRecheckMs) return false;
    }
    const bool exists = kv::plat::FolderExists(folder);
    Record(f, folder, exists, now);
    return exists;
}

std::string LogOutput_Folder() {
    // The folder's name comes from the environment: worked out again only
    // when the environment changed.
    static std::mutex lock;
    static std::uint64_t stamp = 0;
    static std::string* named = new std::string();  // never destroyed, like the folders
    std::string folder;
    {
        const std::uint64_t now = kv::plat::EnvironmentStamp();
        std::lock_guard<std::mutex> g(lock);
        if (now != stamp) {
            *named = kv::plat::LogFolder();
            stamp = now;
        }
        folder = *named;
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
        Folders& f = TheFolders();
        std::lock_guard<std::mutex> lock(f.lock);
        Record(f, folder, false, kv::plat::TickCount());
    }
    return false;
}

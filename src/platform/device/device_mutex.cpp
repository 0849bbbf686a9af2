#include "platform/device/device_mutex.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/debug_out.h"
#include "platform/device/device.h"
#include "platform/folders.h"

namespace kv::plat::dev {
namespace {

constexpr char kSystemLockFolder[] = "/run/kvsoft/locks";

}  // namespace

std::string DeviceMutexName(const std::string& devicePath) {
    return "Global\\" + (devicePath.size() > 5 ? devicePath.substr(5) : std::string());
}

std::string RealTokenLockFolder() {
    struct stat st {};
    if (lstat(kSystemLockFolder, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0) {
        const std::string problem = SharedFolderProblem(kSystemLockFolder);
        if (!problem.empty())
            DebugOutput("DeviceMutex: " + problem + "; this user's own folder is used\n");
        else if (access(kSystemLockFolder, W_OK | X_OK) == 0)
            return std::string(kSystemLockFolder) + "/";
        else
            DebugOutput(
                "DeviceMutex: " + std::string(kSystemLockFolder) +
                " is the token users' (the relay group's) only; this user's own folder is used\n");
    }
    std::string problem;
    std::string own = OwnObjectFolder(true, &problem);
    if (own.empty()) DebugOutput("DeviceMutex: " + problem + "\n");
    return own;
}

std::string DeviceRegistry::LockFolder(const std::string&) { return RealTokenLockFolder(); }

OpenResult OpenDeviceMutex(const std::string& devicePath, NamedMutex& out, bool create) {
    out.Close();
    const std::string folder = Registry().LockFolder(devicePath);
    if (folder.empty()) return OpenResult::Refused;
    return NamedMutex::OpenOrCreateIn(folder, DeviceMutexName(devicePath), 0660, out, create);
}

}  // namespace kv::plat::dev

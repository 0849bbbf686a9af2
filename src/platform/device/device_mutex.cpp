#include "platform/device/device_mutex.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/debug_out.h"
#include "platform/device/device.h"
#include "platform/folders.h"

namespace kv::plat::dev {
namespace {

constexpr char kSystemLockFolder[] = "/run/kvsoft";

}  // namespace

std::string DeviceMutexName(const std::string& devicePath) {
    return "Global\\" + (devicePath.size() > 5 ? devicePath.substr(5) : std::string());
}

std::string RealTokenLockFolder() {
    struct stat st {};
    if (lstat(kSystemLockFolder, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
        !(st.st_mode & S_IWOTH)) {
        if (access(kSystemLockFolder, W_OK | X_OK) == 0)
            return std::string(kSystemLockFolder) + "/";
        DebugOutput(
            "DeviceMutex: " + std::string(kSystemLockFolder) +
            " is the token users' (the relay group's) only; this user's own folder is used\n");
    }
    std::string problem;
    std::string own = UserRuntimeFolder(&problem);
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

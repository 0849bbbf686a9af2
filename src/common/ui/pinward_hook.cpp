/*
 * PinwardHook loads libPinward.so only after IsTrustedFolder and IsTrustedProgram accept the
 * folder and the file. Any refusal leaves lib_ null, and then Install and Uninstall do nothing.
 */
#include "common/ui/pinward_hook.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/child_process.h"
#include "platform/dynlib.h"

namespace kv::ui {

bool IsTrustedFolder(const std::string& path) {
    if (path.empty() || path[0] != '/') return false;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

PinwardHook::PinwardHook(const std::string& folder) {
    if (!IsTrustedFolder(folder)) return;
    std::string file = folder;
    // A separator is added only when it is missing, so "/opt/x" and "/opt/x/" give the same file.
    if (file.back() != '/') file += '/';
    file += kPinwardFile;
    if (!kv::plat::IsTrustedProgram(file)) return;
    lib_ = kv::plat::LoadLibraryFile(file);
}

PinwardHook::~PinwardHook() { kv::plat::CloseLibrary(lib_); }

void PinwardHook::Install(std::uintptr_t window) {
    if (!lib_) return;
    auto install = kv::plat::ResolveSymbolAs<void (*)(std::uintptr_t)>(lib_, "InstallPinwardHook");
    if (!install) {
        // Nulling lib_ here makes a later Uninstall return at once.
        kv::plat::CloseLibrary(lib_);
        lib_ = nullptr;
        return;
    }
    install(window);
}

void PinwardHook::Uninstall() {
    if (!lib_ || uninstalled_) return;
    // The flag is set before the call, so the export is never called twice; when the export is
    // found, the library stays loaded until the destructor.
    uninstalled_ = true;
    auto uninstall = kv::plat::ResolveSymbolAs<void (*)()>(lib_, "UnInstallPinwardHook");
    if (uninstall) {
        uninstall();
        return;
    }
    kv::plat::CloseLibrary(lib_);
    lib_ = nullptr;
}

}  // namespace kv::ui

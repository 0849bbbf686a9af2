/*
 * Loads a provider shared library and gives its entry points to callers through the Entries table.
 * Load refuses a relative name, a non-regular file, a file owned by neither root nor the effective
 * user, and a group- or other-writable file. It resolves every name in kCspExportNames and keeps
 * the library only when all of them resolve. Unload runs at the start of each Load and in the
 * destructor, so at most one library is held and cp() is all null between loads. The vtable passes
 * two counting stubs, and DefaultProviderPath looks beside the program first.
 */
#include "BrenvoCSP/host/csp_host.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/dynlib.h"

namespace kv::csphost {

namespace {

// Process-wide atomics shared by every Host, so the counts keep growing across Host instances.
std::atomic<int> g_verify{0}, g_hwnd{0};

CSP_BOOL VerifyImageStub(const char*, const std::uint8_t*) {
    ++g_verify;
    return CSP_TRUE;
}
void ReturnHwndStub(CSP_HWND* out) {
    ++g_hwnd;
    if (out) *out = 0;
}

}  // namespace

Host::Host() {
    vt_.Version = 3;
    vt_.FuncVerifyImage = reinterpret_cast<void*>(&VerifyImageStub);
    vt_.FuncReturnhWnd = reinterpret_cast<void*>(&ReturnHwndStub);
    vt_.dwProvType = PROV_RSA_FULL;
    // Points into this Host's own array, so the vtable is only usable while this Host lives.
    vt_.pszProvName = provName;
}

Host::~Host() { Unload(); }

int Host::verifyImageCalls() { return g_verify.load(); }
int Host::returnHwndCalls() { return g_hwnd.load(); }

std::string Host::Load(const std::string& file) {
    Unload();
    if (file.empty() || file[0] != '/')
        return "the provider must be named by an absolute file name";
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "no such provider file";
    if ((st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "the provider file may be written by others";
    void* lib = kv::plat::LoadLibraryFile(file);
    if (!lib) return "the provider does not load: " + kv::plat::LastLibraryError();
    void* slots[kCspExportCount];
    for (std::size_t i = 0; i < kCspExportCount; ++i) {
        slots[i] = kv::plat::ResolveSymbol(lib, kCspExportNames[i]);
        if (!slots[i]) {
            kv::plat::CloseLibrary(lib);
            return std::string("the provider lacks ") + kCspExportNames[i];
        }
    }
    static_assert(sizeof slots == sizeof e_);
    // The copy relies on the names' order matching Entries' fields; the assert checks only the
    // total size.
    std::memcpy(&e_, slots, sizeof e_);
    lib_ = lib;
    return "";
}

void Host::Unload() {
    if (!lib_) return;
    kv::plat::CloseLibrary(lib_);
    lib_ = nullptr;
    e_ = Entries{};
}

std::string DefaultProviderPath() {
    char exe[PATH_MAX] = {};
    // readlink writes no NUL, so n alone gives the length; the -1 keeps the last byte zero.
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return "";
    std::string dir(exe, std::size_t(n));
    // For example, /opt/kv/bin/kvcsp-host gives /opt/kv/bin, and /opt/kv/lib is tried when nothing
    // sits beside it.
    dir = dir.substr(0, dir.rfind('/'));
    const std::string beside = dir + "/libTovren_Kalvio_CSP.so";
    if (::access(beside.c_str(), F_OK) == 0) return beside;
    return dir.substr(0, dir.rfind('/')) + "/lib/libTovren_Kalvio_CSP.so";
}

}  // namespace kv::csphost

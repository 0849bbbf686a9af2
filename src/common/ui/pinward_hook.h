// The outside keyboard-protection library "libPinward.so": loaded only from
// a given folder by absolute path (never by bare name), and only when the
// folder and the file belong to the user or root and nobody else may write
// them. Its two exports are optional:
//   void InstallPinwardHook(std::uintptr_t window)   the cover's window id
//   void UnInstallPinwardHook(void)
// A missing library or export changes nothing about PIN entry.
#pragma once

#include <cstdint>
#include <string>

namespace kv::ui {

inline constexpr const char* kPinwardFile = "libPinward.so";

class PinwardHook {
public:
    // Loads folder/libPinward.so when it may be trusted (folder absolute).
    explicit PinwardHook(const std::string& folder);
    ~PinwardHook();  // frees the library
    PinwardHook(const PinwardHook&) = delete;
    PinwardHook& operator=(const PinwardHook&) = delete;

    bool Loaded() const { return lib_ != nullptr; }
    // Calls "InstallPinwardHook" with the window; without that export the
    // library is freed at once.
    void Install(std::uintptr_t window);
    // Calls "UnInstallPinwardHook" once; without that export the library is
    // freed. Later calls do nothing.
    void Uninstall();

private:
    void* lib_ = nullptr;
    bool uninstalled_ = false;
};

// True when path is an absolute folder owned by the user or root that
// neither group nor others may write.
bool IsTrustedFolder(const std::string& path);

}  // namespace kv::ui

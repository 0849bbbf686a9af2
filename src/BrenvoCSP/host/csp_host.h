// Loads the provider as the operating system would and calls its entry
// points: by absolute file name only (a file others may write is refused),
// RTLD_NOW | RTLD_LOCAL, all 24 names or none. Handles pass through
// unchanged; no image signature is checked (the provider takes no part in
// one).
#pragma once

#include <string>

#include "BrenvoCSP/entry/csp_api.h"

namespace kv::csphost {

struct Entries {
#define CSP_FN(name, params) decltype(&CP##name) name;
#include "BrenvoCSP/entry/csp_functions.h"
};
static_assert(sizeof(Entries) == kCspExportCount * sizeof(void*));

class Host {
public:
    Host();
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // "" when loaded, else why not.
    std::string Load(const std::string& file);
    void Unload();
    bool loaded() const { return lib_ != nullptr; }

    const Entries& cp() const { return e_; }
    // The table handed to CPAcquireContext: version 3, PROV_RSA_FULL, the
    // provider's name and two counting stubs.
    VTableProvStruc* vtable() { return &vt_; }

    // Calls of the stubs since the process started.
    static int verifyImageCalls();
    static int returnHwndCalls();

private:
    void* lib_ = nullptr;
    Entries e_{};
    VTableProvStruc vt_{};
    char provName[32] = "BRENVO FOR Kalvio CSP v1.1.0";
};

// The provider beside the host program (its folder, then ../lib).
std::string DefaultProviderPath();

}  // namespace kv::csphost

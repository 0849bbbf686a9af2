// The tests' handle on the stand-in SKF library: the provider's binding is
// pointed at the library file, and its control functions are resolved from
// the same loaded object.
#pragma once

#include <dlfcn.h>

#include <string>

#include "fake_skf.h"

namespace csp_test {

struct FakeControl {
    void* lib = nullptr;
    decltype(&FakeSkf_Reset) Reset = nullptr;
    decltype(&FakeSkf_AddToken) AddToken = nullptr;
    decltype(&FakeSkf_AddContainer) AddContainer = nullptr;
    decltype(&FakeSkf_HasContainer) HasContainer = nullptr;
    decltype(&FakeSkf_SetCert) SetCert = nullptr;
    decltype(&FakeSkf_GetCert) GetCert = nullptr;
    decltype(&FakeSkf_GetPrivate) GetPrivate = nullptr;
    decltype(&FakeSkf_Fail) Fail = nullptr;
    decltype(&FakeSkf_Calls) Calls = nullptr;
    decltype(&FakeSkf_Hold) Hold = nullptr;
    decltype(&FakeSkf_Held) Held = nullptr;
    decltype(&FakeSkf_OpenKeyHandles) OpenKeyHandles = nullptr;
    decltype(&FakeSkf_OpenHandles) OpenHandles = nullptr;
    decltype(&FakeSkf_SetButton) SetButton = nullptr;
    decltype(&FakeSkf_LastRaw) LastRaw = nullptr;
    decltype(&FakeSkf_LastSymmAlg) LastSymmAlg = nullptr;
    decltype(&FakeSkf_LastExponent) LastExponent = nullptr;
    decltype(&FakeSkf_SetDevAuthKey) SetDevAuthKey = nullptr;
    decltype(&FakeSkf_LastPublicInput) LastPublicInput = nullptr;
    decltype(&FakeSkf_SetPin) SetPin = nullptr;
    decltype(&FakeSkf_LastCreateApp) LastCreateApp = nullptr;

    bool Open(const char* path) {
        lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (!lib) return false;
#define KV_FAKE_SYM(name) name = reinterpret_cast<decltype(name)>(dlsym(lib, "FakeSkf_" #name))
        KV_FAKE_SYM(Reset);
        KV_FAKE_SYM(AddToken);
        KV_FAKE_SYM(AddContainer);
        KV_FAKE_SYM(HasContainer);
        KV_FAKE_SYM(SetCert);
        KV_FAKE_SYM(GetCert);
        KV_FAKE_SYM(GetPrivate);
        KV_FAKE_SYM(Fail);
        KV_FAKE_SYM(Calls);
        KV_FAKE_SYM(Hold);
        KV_FAKE_SYM(Held);
        KV_FAKE_SYM(OpenKeyHandles);
        KV_FAKE_SYM(OpenHandles);
        KV_FAKE_SYM(SetButton);
        KV_FAKE_SYM(LastRaw);
        KV_FAKE_SYM(LastSymmAlg);
        KV_FAKE_SYM(LastExponent);
        KV_FAKE_SYM(SetDevAuthKey);
        KV_FAKE_SYM(LastPublicInput);
        KV_FAKE_SYM(SetPin);
        KV_FAKE_SYM(LastCreateApp);
#undef KV_FAKE_SYM
        return Reset && SetDevAuthKey;
    }
    // The library stays loaded for the rest of the process (this handle is
    // not closed): loading it afresh for every test would set up its static
    // state again each time.
    void Close() { lib = nullptr; }
};

}  // namespace csp_test

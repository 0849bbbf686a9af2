// A multi-application simulated token with one application made through the
// build's SKF library (bound to the back end first): the device
// authentication with the issue key, then the application P11APP with the
// given user PIN.
#pragma once

#include <string>

#include "common/crypto/sm4.h"
#include "common/suite_settings.h"
#include "p11_test_util.h"
#include "stopped_writers.h"

namespace p11test {

inline const std::string kMultiPin = "12345678";

// "" or the reason it could not be made.
inline std::string MakeMultiAppToken(kv::sim::SimProcess& sim, const std::string& serial,
                                     const std::string& userPin) {
    kv::sim::TokenSetup setup;
    setup.serial = serial;
    setup.mode = kv::sim::AppMode::Multi;
    if (std::string e = sim.createPersonalised({setup}); !e.empty()) return e;
    if (std::string e = sim.serve({serial}); !e.empty()) return e;
    if (std::string e = BindRealSkf(); !e.empty()) return e;
    const kv::skf::SKFFunctionList* t = Backend()->FuncList();
    DEVHANDLE dev = nullptr;
    if (KV_SKF_CALL(t, SKF_ConnectDev, const_cast<char*>(serial.c_str()), &dev) != SAR_OK)
        return "SKF_ConnectDev failed";
    BYTE challenge[16] = {}, answer[16] = {};
    std::uint32_t rk[32];
    sm4_key_schedule(rk, SuiteSettings_Get().issueDevAuthKey.data(), 0);
    std::string error;
    HAPPLICATION app = nullptr;
    std::string name = "P11APP", admin = "87654321", user = userPin;
    if (KV_SKF_CALL(t, SKF_GenRandom, dev, challenge, 8) != SAR_OK) {
        error = "SKF_GenRandom failed";
    } else {
        sm4_crypt_block(challenge, answer, rk);
        if (KV_SKF_CALL(t, SKF_DevAuth, dev, answer, 16) != SAR_OK)
            error = "SKF_DevAuth failed";
        else if (KV_SKF_CALL(t, SKF_CreateApplication, dev, name.data(), admin.data(), 6,
                             user.data(), 6, SECURE_USER_ACCOUNT, &app) != SAR_OK)
            error = "SKF_CreateApplication failed";
    }
    if (app != nullptr) KV_SKF_CLOSE(t, SKF_CloseApplication, app);
    KV_SKF_CLOSE(t, SKF_DisConnectDev, dev);
    return error;
}

}  // namespace p11test

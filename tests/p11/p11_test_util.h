// Helpers of the PKCS #11 tests: whole-file reads, the suites over the real
// SKF library and simulated tokens, and a stand-in for the SKF library's
// device functions that the tests put into the bound SKFFunctionList
// (counting calls, changing answers, dropping entries).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "BrenvoSKF/include/skf_api.h"
#include "common/skf_function_list.h"
#include "set_up.h"
#include "sim_process.h"
#include "temp_folder.h"

namespace p11test {

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The day's log file of a stem ("p11agent", "Tovren_Kalvio_P11") in folder,
// or "" when there is none.
inline std::string DayLog(const std::string& folder, const std::string& stem) {
    DIR* d = ::opendir(folder.c_str());
    if (d == nullptr) return std::string();
    std::string found;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n.rfind(stem + "_", 0) == 0 && n.size() == stem.size() + 15) found = folder + "/" + n;
    }
    ::closedir(d);
    return found;
}

// For a suite over the real SKF library: logs into `logs` (KVSOFT_LOG_DIR),
// personalised simulated tokens of these serial numbers served (`extra`:
// arguments of `kvtoken-sim serve`) in KVSOFT_TOKEN_DIR, and the back end's
// SKF library bound. "" or the reason.
std::string ServeOnRealSkf(kv::sim::SimProcess& sim, const kv_test::TempFolder& logs,
                           const std::vector<std::string>& serials,
                           const std::vector<std::string>& extra = {});
// Binds the build's SKF library to the back end. "" or the reason.
std::string BindRealSkf();
// For suites that give every test a fresh token: a personalised image of
// `serial` made once and kept as `master`, and a copy of it served afresh
// (the simulator stopped first). "" or the reason.
std::string KeepPersonalisedImage(kv::sim::SimProcess& sim, const std::string& serial,
                                  const std::string& master);
std::string ServeCopy(kv::sim::SimProcess& sim, const std::string& serial,
                      const std::string& master);
// The names of the containers of the token `serial` as the SKF library
// bound to the back end lists them to any program ({"<no device>"} when the
// token cannot be reached).
std::vector<std::string> SkfContainerNames(const std::string& serial);
// A self-signed certificate (DER) for CN=cn made by OpenSSL's command line in
// dir; empty, with the test failed, when openssl fails.
std::string SelfSignedCertificate(const std::string& dir, const std::string& cn);

// Stand-in device functions over a list of attached token names.
struct FakeDevices {
    static std::mutex lock;
    static std::vector<std::string> names;
    static std::atomic<int> enumCalls;             // enumerations (calls that fill a list)
    static std::atomic<int> inFlight;              // calls running at this moment
    static std::atomic<bool> overlapped;           // two calls ran at once
    static std::atomic<std::uint32_t> enumResult;  // SAR code to answer, 0: the list

    static void Reset(std::vector<std::string> attached);
    static ULONG EnumDev(BOOL present, LPSTR list, ULONG* size);
    static ULONG ConnectDev(LPSTR name, DEVHANDLE* dev);
    static ULONG DisConnectDev(DEVHANDLE dev);
};

// The bound table of the library's back end (binds the stand-in SKF library
// first when nothing is bound yet). Null when it cannot be bound.
kv::skf::SKFFunctionList* BoundTable();
// Puts the stand-in device functions into the table.
void InstallFakeDevices(std::vector<std::string> attached);

}  // namespace p11test

// Helpers of the PKCS #11 tests: a private folder, whole-file reads, and a
// stand-in for the SKF library's device functions that the tests put into
// the bound SKFFunctionList (counting calls, changing answers, dropping
// entries).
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

namespace p11test {

// A folder of its own under the build or temporary folder, removed on exit.
class TempFolder {
public:
    TempFolder() {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base != nullptr ? base : "/tmp") + "/kvp11.XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        path_ = ::mkdtemp(buf.data()) != nullptr ? buf.data() : "";
    }
    ~TempFolder() {
        if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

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

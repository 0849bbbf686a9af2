#include "token_sim/personalise.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "KV_HD_Ulvar7/face/api.h"
#include "common/suite_settings.h"
#include "platform/dynlib.h"
#include "platform/folders.h"
#include "platform/memory.h"
#include "token_sim/server.h"
#include "token_sim/sim_os.h"

namespace kv::sim {

namespace {

// Where the index file keeps the sealed device-authentication key, and the
// byte that fills it while no key is set.
constexpr uint32_t kSealedKeyOffset = 0x08F0;
constexpr uint8_t kUnsetKeyByte = 0x53;
// The application block's issue header and its three slot counts.
constexpr uint32_t kBlockOffset = 0x0980;
constexpr uint8_t kBlockHeader[9] = {0x01, 0x28, 0x7A, 0x08, 0x08, 0x08, 'G', ' ', 0x00};

std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", v);
    return b;
}

// The private folder of one personalisation (mode 0700, a random name);
// removed with everything in it. The token's sockets live below it, so it
// is made where their addresses fit whatever the temporary folder's path is:
// in the temporary folder when that is short enough, else in /tmp.
struct WorkFolder {
    static constexpr char kStem[] = "kvtoken-sim-perso.XXXXXX";
    // tokens/, a serial number of at most 32 characters and ".cdrom".
    static constexpr size_t kBelow = 1 + 6 + 1 + 32 + 6;
    std::string path;
    std::string tried;
    WorkFolder() {
        for (const std::string& base : {kv::plat::TempFolder(), std::string("/tmp/")}) {
            const std::string tmpl = base + kStem;
            if (tmpl.size() + kBelow > os::kMaxSocketPath) continue;
            tried += (tried.empty() ? "" : ", ") + base;
            std::vector<char> buf(tmpl.begin(), tmpl.end());
            buf.push_back('\0');
            if (mkdtemp(buf.data()) != nullptr) {
                path = buf.data();
                return;
            }
        }
    }
    ~WorkFolder() {
        if (path.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// The token served by a thread of this process while the library works.
struct LocalServer {
    Server server;
    std::thread thread;
    explicit LocalServer(const std::string& dir) : server(ServeOptions{dir, true, 0600}) {}
    ~LocalServer() { stop(); }
    void start() {
        thread = std::thread([this] { server.run(); });
    }
    void stop() {
        if (!thread.joinable()) return;
        server.stop();
        thread.join();
    }
};

kv::plat::LibHandle loadDeviceLibrary(std::string& why) {
    if (auto lib = kv::plat::LoadProgramLibrary(kDeviceLibraryFile,
                                                reinterpret_cast<const void*>(&createPersonalised)))
        return lib;
    why = "cannot load the device library " + std::string(kDeviceLibraryFile) + ": " +
          kv::plat::LastLibraryError();
    return nullptr;
}

// Restores an environment variable when the personalisation is done.
struct EnvGuard {
    std::string name, old;
    bool had = false;
    EnvGuard(const char* n, const std::string& value) : name(n) {
        if (const char* v = getenv(n)) {
            had = true;
            old = v;
        }
        setenv(n, value.c_str(), 1);
    }
    ~EnvGuard() {
        if (had)
            setenv(name.c_str(), old.c_str(), 1);
        else
            unsetenv(name.c_str());
    }
};

// The library's part: open the one token of the folder, personalise it and,
// for a multi-application token, leave the device key unset.
std::string personaliseThroughLibrary(UkFunctionList* t, AppMode mode) {
    std::vector<char> list(kUkMaxTokens * kUkPathSlot, 0);
    DWORD count = kUkMaxTokens;
    uint32_t rc = t->EnumToken(list.data(), &count);
    if (rc != 0 || count != 1)
        return "EnumToken " + hex(rc) + ", " + std::to_string(count) + " tokens";
    UkTokenContext* h = nullptr;
    rc = t->OpenToken(list.data(), &h);
    if (rc != 0) return "OpenToken " + hex(rc);
    struct Close {
        UkFunctionList* t;
        UkTokenContext* h;
        ~Close() { t->CloseToken(h); }
    } close{t, h};

    const SuiteSettings& s = SuiteSettings_Get();
    const BYTE* userPin = nullptr;  // the factory user PIN
    DWORD userLen = 0;
    if (mode == AppMode::Multi) {
        userPin = reinterpret_cast<const BYTE*>(s.multiAppTokenPin.data());
        userLen = static_cast<DWORD>(s.multiAppTokenPin.size());
    }
    rc = t->InitTokenFile(h, nullptr, 0, 0, userPin, userLen, 0, nullptr, nullptr);
    if (rc != 0) return "InitTokenFile " + hex(rc);
    if (mode != AppMode::Multi) return "";

    const BYTE index[2] = {0x05, 0x09};
    rc = t->SelectFile(h, 0, index);
    if (rc != 0) return "SelectFile 05 09 " + hex(rc);
    uint8_t unset[16];
    std::memset(unset, kUnsetKeyByte, sizeof unset);
    rc = t->WriteFile(h, kSealedKeyOffset, unset, sizeof unset);
    if (rc != 0) return "WriteFile (device key) " + hex(rc);
    // The token writes the block's header when the index file is created;
    // check that personalisation left it in place.
    uint8_t head[28] = {};
    DWORD n = sizeof head;
    rc = t->ReadFile(h, kBlockOffset, head, &n);
    if (rc != 0 || n != sizeof head) return "ReadFile (application block) " + hex(rc);
    if (std::memcmp(head, kBlockHeader, 9) != 0 || head[9] != 4 || head[18] != 8 || head[27] != 8)
        return "the application block's header is missing";
    return "";
}

}  // namespace

std::string createPersonalised(const std::string& imagePath, const TokenState& blank) {
    WorkFolder work;
    if (work.path.empty())
        return "cannot make a private folder in " +
               (work.tried.empty() ? kv::plat::TempFolder() : work.tried) + ": " +
               std::strerror(errno);
    const std::string dir = work.path + "/tokens";
    if (std::string e = os::makeFolder(dir); !e.empty()) return e;
    const std::string scratch = work.path + "/token.img";
    TokenState fresh = blank;
    fresh.erase();
    if (std::string e = saveImage(scratch, fresh); !e.empty()) return e;

    std::string error;
    {
        EnvGuard tokens("KVSOFT_TOKEN_DIR", dir);
        LocalServer local(dir);
        if (std::string e = local.server.addImage(scratch); !e.empty()) return e;
        local.start();

        kv::plat::LibHandle lib = loadDeviceLibrary(error);
        if (lib == nullptr) return error;
        auto get = kv::plat::ResolveSymbolAs<UkFn_GetFunctionList>(lib, "ukGetFunctionList");
        UkFunctionList* t = nullptr;
        if (get == nullptr || get(&t) != 0 || t == nullptr) {
            error = "the device library hands out no function table";
        } else {
            error = personaliseThroughLibrary(t, blank.mode);
        }
        // The library stays loaded until this short-lived process ends: its
        // environment is left as the library keeps it for a process.
        local.stop();
    }
    if (!error.empty()) return error;

    TokenState done;
    if (std::string e = loadImage(scratch, done); !e.empty()) return e;
    return saveImage(imagePath, done);
}

}  // namespace kv::sim

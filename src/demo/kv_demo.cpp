// kv-demo: shows the common foundation at work. It creates the caller's
// shared mapping (as the token service would), switches the shared log
// level, writes the three logs, keeps a PIN in the shared PIN cache and reads
// it back (only lengths are shown), and prints the client settings.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <stdlib.h>

#include "common/agent_log.h"
#include "common/client_settings.h"
#include "common/lib_trace.h"
#include "common/log_pin_mapping.h"
#include "common/module_log.h"
#include "common/pin_cache.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/memory.h"
#include "platform/random.h"

namespace {

struct DemoDev {
    char szDevPath[260];
};
struct DemoApp {
    std::uint8_t szPin[32];
    std::uint32_t ulPinLength;
    std::uint32_t dwPinTick;
    char szAppName[32];
    DemoDev* pCtx;
};

void Anchor() {}

}  // namespace

int main() {
    // A log folder of its own unless the caller chose one: a new private
    // folder per run (mkdtemp: 0700, made by this run, never one that
    // somebody else made first), kept afterwards for the reader.
    const char* chosen = std::getenv("KVSOFT_LOG_DIR");
    if (chosen == nullptr || *chosen == '\0') {
        std::string dir = kv::plat::TempFolder() + "kv-demo-logs.XXXXXX";
        if (::mkdtemp(dir.data()) == nullptr) {
            std::fprintf(stderr, "kv-demo: no private log folder in %s: %s\n",
                         kv::plat::TempFolder().c_str(), std::strerror(errno));
            return 1;
        }
        ::setenv("KVSOFT_LOG_DIR", dir.c_str(), 1);
    }
    const std::string logDir = kv::plat::LogFolder();
    std::printf("log folder:       %s%s\n", logDir.c_str(),
                kv::plat::FolderExists(logDir) ? "" : " (missing: nothing will be written)");

    // The shared mapping, as the service creates it. When one is there
    // already (kept by the service), the demo uses a mapping of its own so
    // that it changes neither the user's log level nor the user's PIN cache.
    kv::plat::SharedMemory mapping;
    kv::plat::ShmResult created = LogPinMapping_Create(mapping, 1);
    if (created == kv::plat::ShmResult::Exists) {
        LogPinMapping_SetNameSuffix("_demo");
        created = LogPinMapping_Create(mapping, 1);
    }
    std::printf("shared mapping:   %s (%s)\n", LogPinMapping_Name().c_str(),
                created == kv::plat::ShmResult::Ok ? "created, level 1"
                : created == kv::plat::ShmResult::Exists
                    ? "already there (left from an earlier run)"
                    : "cannot be created");
    std::int32_t level = -1;
    SharedLogLevel_Write(LOG_DEBUG);
    SharedLogLevel_Read(&level);
    std::printf("shared log level: set to %d, read back %d\n", LOG_DEBUG, level);

    // The three logs.
    log_InitAgent();
    log_Print(LOG_INFO, nullptr, nullptr, "kv-demo: agent log line at level %d", LOG_INFO);
    log_Print(LOG_TRACE, nullptr, nullptr, "kv-demo: level 5, above the shared level: not written");
    const std::uint8_t sample[40] = "The quick brown fox jumps over the dog";
    log_PrintBuffer(LOG_DEBUG, nullptr, nullptr, sample, sizeof sample, "[%s] %s(%d)", "main",
                    "sample", static_cast<int>(sizeof sample));
    modlog_Init(MODLOG_SKF_TAG, MODLOG_SKF_STEM,
                ModuleConfigIni_ReadLogLevel(
                    kv::plat::ModuleFolder(reinterpret_cast<const void*>(&Anchor))));
    modlog_Print(LOG_DEBUG, "%s start...\t\t[File = %s][Line = %d]", "main", "demo", __LINE__);
    modlog_PrintHex(LOG_DEBUG, sample, 8);
    LibTraceSetPath(LIBTRACE_DEVICE_LIB_PATH);
    LibTraceWrite("---->kv-demo trace line, Code is : ");
    LibTraceWriteCode(0x6A82);
    LibTraceHexDump(sample, 20, nullptr);

    // A PIN in the shared cache: stored by one context, found by another.
    const char names[260] = "/kvsoft/demo-token\0DEMO0001";
    PinCache_SyncDevices(names, 1);
    DemoDev dev{};
    std::memcpy(dev.szDevPath, "/kvsoft/demo-token", 19);
    DemoApp stored{};
    stored.pCtx = &dev;
    std::memcpy(stored.szAppName, "DEMO-APP", 9);
    // A random demonstration PIN of 8 digits; it is never shown.
    std::uint8_t rnd[8] = {};
    kv::plat::SystemRandom(rnd, sizeof rnd);
    for (int i = 0; i < 8; ++i) stored.szPin[i] = static_cast<std::uint8_t>('0' + rnd[i] % 10);
    stored.ulPinLength = 8;
    PinCache_Store(&stored);
    DemoApp found{};
    DemoDev bySerial{};
    std::memcpy(bySerial.szDevPath, "demo0001", 9);
    found.pCtx = &bySerial;
    std::memcpy(found.szAppName, "DEMO-APP", 9);
    int hit = PinCache_Lookup(&found);
    const bool same = hit == 1 && std::memcmp(found.szPin, stored.szPin, 32) == 0;
    std::printf(
        "PIN cache:        stored a PIN of %u characters, looked up by serial number: "
        "%s, length %u%s\n",
        stored.ulPinLength, hit == 1 ? "found" : "not found", found.ulPinLength,
        same ? ", same PIN" : "");
    PinCache_Remove(&found);
    kv::plat::SecureWipe(stored.szPin, sizeof stored.szPin);
    kv::plat::SecureWipe(rnd, sizeof rnd);

    // Client settings.
    ClientSettings cs{};
    ClientIni_Load(&cs);
    std::printf("client settings:  %s\n", ClientIni_Path().c_str());
    std::printf(
        "  pincache=%d timecontroller=%d timems=%d certoverwrite=%d certdnoverwrite=%d "
        "openurl=%d strurl=\"%s\"\n",
        cs.pincache, cs.timecontroller, cs.timems, cs.certoverwrite, cs.certdnoverwrite, cs.openurl,
        cs.strurl);

    std::printf("files written in %s:\n", logDir.c_str());
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(logDir, ec))
        std::printf("  %s (%ju bytes)\n", e.path().filename().c_str(),
                    static_cast<std::uintmax_t>(e.file_size(ec)));

    if (created == kv::plat::ShmResult::Ok) {
        mapping.Close();
        LogPinMapping_Remove();
        std::printf("shared mapping removed again (no service keeps it)\n");
    }
    return same ? 0 : 1;
}

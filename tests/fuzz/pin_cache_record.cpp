// The PIN cache's shared record: any process of the user can write the
// mapping. The input is the record (6693 bytes, shorter inputs padded with
// zeros), then a device name and an application name to look up, then a byte
// whose bit 0, when set, leaves out the store and removal of a PIN under
// those names (each a session of its own, so the fuzzer may spend its time
// on the readers).
// Invariants: a PIN handed to a context ends within its field and its length
// is at most 31; names read back are bounded to their fields.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/log_pin_mapping.h"
#include "common/pin_cache.h"
#include "fuzz_support.h"

namespace {

kv::plat::SharedMemory g_mem;

void RemoveMapping() {
    g_mem.Close();
    LogPinMapping_Remove();
}

struct Ctx {
    char szDevPath[260];
};
struct App {
    Ctx* pCtx;
    char szAppName[32];
    uint8_t szPin[32];
    uint32_t ulPinLength;
    uint32_t dwPinTick;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A mapping of this process alone.
    std::string suffix = "fuzz" + std::to_string(::getpid());
    LogPinMapping_SetNameSuffix(suffix.c_str());
    LogPinMapping_Remove();
    if (LogPinMapping_Create(g_mem) != kv::plat::ShmResult::Ok) std::abort();
    std::atexit(RemoveMapping);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    std::vector<uint8_t> rec = in.bytes(sizeof(PinCacheRecord));
    rec.resize(sizeof(PinCacheRecord), 0);
    std::string dev = in.text(in.u8());
    std::string app = in.text(in.u8() % 40);
    const bool readOnly = (in.u8() & 1) != 0;

    auto* base = static_cast<uint8_t*>(g_mem.data());
    std::memcpy(base + kPinCacheRecordOffset, rec.data(), rec.size());

    PinCacheTable table{};
    int rc = PinCache_Load(&table);
    FUZZ_CHECK(rc == 0 || rc == kPinCacheForeignHeader);
    if (rc == 0)
        for (PinCacheDevice& d : table.devices) {
            if (d.names[0] == '\0') continue;
            FUZZ_CHECK(std::memchr(d.names, 0, sizeof d.names) != nullptr);
            for (PinCacheSlot& s : d.slots) {
                if (s.appName[0] == '\0') continue;
                FUZZ_CHECK(s.pinLength <= kPinCachePinMax);
                FUZZ_CHECK(s.pin[kPinCachePinSize - 1] == 0);
            }
        }
    Ctx ctx{};
    std::memcpy(ctx.szDevPath, dev.data(),
                dev.size() < sizeof ctx.szDevPath ? dev.size() : sizeof ctx.szDevPath);
    App a{};
    a.pCtx = &ctx;
    std::memcpy(a.szAppName, app.data(),
                app.size() < sizeof a.szAppName ? app.size() : sizeof a.szAppName);
    if (PinCache_Lookup(&a) == 1) {
        FUZZ_CHECK(a.ulPinLength >= 1 && a.ulPinLength <= kPinCachePinMax);
        FUZZ_CHECK(std::memchr(a.szPin, 0, sizeof a.szPin) != nullptr);
    }
    // A store and a removal write the record back; the next load reads it.
    if (!readOnly && !dev.empty() && !app.empty()) {
        std::memcpy(a.szPin, "123456", 7);
        a.ulPinLength = 6;
        PinCache_Store(&a);
        PinCache_Remove(&a);
        FUZZ_CHECK(a.ulPinLength == 0);
    }
    return 0;
}

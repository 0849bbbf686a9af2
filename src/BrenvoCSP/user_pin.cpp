// User PIN verification of a provider context and the provider's routines
// on the shared PIN cache.
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "BrenvoCSP/entry/codes.h"
#include "BrenvoCSP/prompt/csp_dialogs.h"
#include "BrenvoCSP/prompt/csp_language.h"
#include "BrenvoCSP/device/dev_layer.h"
#include "BrenvoCSP/prov_context.h"
#include "BrenvoCSP/device/skf_binding.h"
#include "common/pin_cache.h"
#include "platform/clock.h"
#include "platform/memory.h"

namespace {

// uk_VerifyUserPin handles these two SKF_VerifyPIN results apart: a wrong PIN prompts again, a
// locked one ends with ERROR_LOCKED.
constexpr std::uint32_t SAR_PIN_INCORRECT_CODE = 0x0A000024u;
constexpr std::uint32_t SAR_PIN_LOCKED_CODE = 0x0A000025u;
// The PIN type passed to both SKF_GetPINInfo and SKF_VerifyPIN.
constexpr std::uint32_t kUserPinType = 1;
// The context's PIN field holds 31 characters and its terminator, as does
// the shared cache.
constexpr std::uint32_t kPinMaxChars = 31;

// A working copy of the table, wiped when it goes.
struct Table {
    // The copy is zeroed before loading and wiped on every return path, since it holds the cached
    // PINs of every device.
    PinCacheTable t;
    Table() { std::memset(&t, 0, sizeof t); }
    ~Table() { kv::plat::SecureWipe(&t, sizeof t); }
};

// Bounded by the field, so a device name that fills it without a terminator still gives a length.
std::size_t NameLen(const CspContainerInfo* info) {
    return strnlen(info->deviceName, sizeof info->deviceName);
}

void ClearPin(CspContainerInfo* info) {
    kv::plat::SecureWipe(info->pin, sizeof info->pin);
    info->pinLen = 0;
}

// The text from CspCountText serves as the format for arg, so the count or error code appears in
// the message.
void Message(CspProvCtx* ctx, int textIndex, std::uint32_t arg) {
    char text[512];
    std::snprintf(text, sizeof text, CspCountText(textIndex, arg), arg);
    CspDialog_Message(ctx->clientWnd, CspText(3), text);
}

// Tries left for the user PIN; false when the token does not tell.
bool TriesLeft(HAPPLICATION hApp, ULONG* remain) {
    ULONG max = 0;
    BOOL isDefault = FALSE;
    // Only remain is used; the maximum and the default flag are read and dropped.
    const std::uint32_t rv = CSP_SKF(SKF_GetPINInfo, hApp, kUserPinType, &max, remain, &isDefault);
    if (rv != SAR_OK) {
        CspTraceFail("---->SKF_GetPINInfo Error. Code :", rv);
        return false;
    }
    return true;
}

}  // namespace

bool CspPinCache_Lookup(CspContainerInfo* info) {
    std::lock_guard<std::recursive_mutex> g(PinCacheLock());
    Table tb;
    {
        // The session lives only for the load; everything below works on the copy, and nothing is
        // written back.
        PinCacheSession s;
        if (s.Load(&tb.t) != 0) return false;
    }
    PinCacheDevice* d = PinCache_FindDevice(&tb.t, info->deviceName, sizeof info->deviceName);
    if (!d) return false;
    // When no slot matches, info's PIN and pinTime stay as they were, so the result reflects a PIN
    // the context already held.
    if (PinCacheSlot* slot = PinCache_FindSlot(d, info->appName, sizeof info->appName)) {
        // The stored length is capped at 31 so the copy and the terminator at pin[n] stay within
        // the field.
        const std::uint32_t n = std::min<std::uint32_t>(slot->pinLength, kPinMaxChars);
        std::memset(info->pin, 0, sizeof info->pin);
        std::memcpy(info->pin, slot->pin, n);
        info->pin[n] = 0;
        info->pinLen = static_cast<std::uint32_t>(strnlen(info->pin, n));
        // The four tick bytes are little-endian: bytes 10 27 00 00 give 0x2710, that is 10000.
        info->pinTime = std::uint32_t(slot->tick[0]) | std::uint32_t(slot->tick[1]) << 8 |
                        std::uint32_t(slot->tick[2]) << 16 | std::uint32_t(slot->tick[3]) << 24;
    }
    // With no application name, the device name takes the table's spelling when the two match
    // without regard to case.
    if (info->appName[0] == 0 && strncasecmp(d->names, info->deviceName, sizeof d->names) == 0)
        std::memcpy(info->deviceName, d->names, sizeof info->deviceName);
    return info->pinLen != 0;
}

void CspPinCache_Store(CspContainerInfo* info) {
    // Without a device name there is no entry to match, so nothing is loaded.
    if (NameLen(info) == 0) return;
    std::lock_guard<std::recursive_mutex> g(PinCacheLock());
    Table tb;
    PinCacheSession s;
    if (s.Load(&tb.t) != 0) return;
    PinCacheDevice* d = PinCache_FindDevice(&tb.t, info->deviceName, sizeof info->deviceName);
    if (!d) return;
    PinCacheSlot* slot = PinCache_FindSlot(d, info->appName, sizeof info->appName);
    // An application without a slot takes a free one; when the device has no entry, nothing is
    // cached.
    if (!slot) slot = PinCache_FreeSlot(d);
    if (!slot) return;  // every slot belongs to another application
    const std::uint32_t n = std::min<std::uint32_t>(info->pinLen, kPinMaxChars);
    // Clearing the whole slot first leaves no bytes of a longer earlier PIN behind; a pinLen of 0
    // stores an empty PIN for the application.
    std::memset(slot, 0, sizeof *slot);
    std::memcpy(slot->appName, info->appName, strnlen(info->appName, sizeof slot->appName));
    slot->pinLength = static_cast<std::uint8_t>(n);
    std::memcpy(slot->pin, info->pin, n);
    const std::uint32_t now = kv::plat::TickCount();
    for (int i = 0; i < 4; ++i) slot->tick[i] = static_cast<std::uint8_t>(now >> (8 * i));
    // pinTime matches the slot's tick, so the expiry check in uk_VerifyUserPin measures from this
    // store.
    info->pinTime = now;
    s.Save(&tb.t);
}

void CspPinCache_Remove(const char* deviceName, CspContainerInfo* info, int kind) {
    std::lock_guard<std::recursive_mutex> g(PinCacheLock());
    Table tb;
    PinCacheSession s;
    if (s.Load(&tb.t) != 0) return;
    PinCacheDevice* d = PinCache_FindDevice(&tb.t, deviceName, kPinCacheNamesSize);
    // Any other kind, or a device not found, changes nothing, yet the table is still saved.
    if (d && kind == 3) {
        kv::plat::SecureWipe(d, sizeof *d);
    } else if (d && kind == 2 && info) {
        if (PinCacheSlot* slot = PinCache_FindSlot(d, info->appName, sizeof info->appName))
            kv::plat::SecureWipe(slot, sizeof *slot);
    }
    s.Save(&tb.t);
}

void CspPinCache_SyncSerials(const std::vector<std::string>& serials) {
    std::lock_guard<std::recursive_mutex> g(PinCacheLock());
    Table tb;
    PinCacheSession s;
    if (s.Load(&tb.t) != 0) return;
    bool changed = false;
    for (PinCacheDevice& d : tb.t.devices) {
        if (d.names[0] == 0) continue;
        const std::size_t first = strnlen(d.names, sizeof d.names);
        // The serial number: the second name; a single name that is not a
        // device path is one too.
        std::string serial;
        // Example: a path, a NUL and SN01 give SN01; ABC followed by two NULs gives ABC; a single
        // path gives no serial and the entry is kept.
        if (first + 1 < sizeof d.names && d.names[first + 1] != 0)
            serial.assign(d.names + first + 1,
                          strnlen(d.names + first + 1, sizeof d.names - first - 1));
        else if (d.names[0] != '\\' && d.names[0] != '/')
            serial.assign(d.names, first);
        if (serial.empty()) continue;
        bool present = false;
        for (const std::string& sn : serials)
            present = present || strcasecmp(sn.c_str(), serial.c_str()) == 0;
        if (!present) {
            kv::plat::SecureWipe(&d, sizeof d);
            changed = true;
        }
    }
    // The table is written back only when an entry was dropped.
    if (changed) s.Save(&tb.t);
}

std::uint32_t uk_VerifyUserPin(CspProvCtx* ctx, bool allowCached) {
    CspLanguageId();
    CspContainerInfo* info = &ctx->info;
    // The lookup's result is not used; pinLen alone decides whether a PIN is at hand, cached or
    // already in the context.
    CspPinCache_Lookup(info);
    if (info->pinLen != 0 && allowCached) {
        // Unsigned subtraction keeps the age right across a tick wrap: pinTime 0xFFFFFF00 and now
        // 0x100 give 0x200.
        const std::uint32_t age = kv::plat::TickCount() - info->pinTime;
        // Expiry applies only when timecontroller is 1; an expired PIN is dropped from the context
        // and its cache slot before the prompt.
        if (info->timecontroller == 1 && age > static_cast<std::uint32_t>(info->timems)) {
            ClearPin(info);
            CspPinCache_Remove(info->deviceName, info, 2);
        } else if (dev_Login(info->hApp, info->pin) == 0) {
            return 0;
        } else {
            // The token refuses it: no later operation spends a try on it.
            ClearPin(info);
            CspPinCache_Remove(info->deviceName, info, 2);
        }
    }
    ULONG remain = 0;
    // A token reporting no tries left ends here without a prompt; when it cannot tell, the prompt
    // goes ahead.
    if (TriesLeft(info->hApp, &remain) && remain == 0) return ERROR_LOCKED;
    // A silent context can only use a cached PIN, so it fails once that is missing, expired or
    // refused.
    if (ctx->flags & CRYPT_SILENT) return NTE_SILENT_CONTEXT;
    for (;;) {
        CspSecret pin;
        if (CspDialog_AskPin(ctx->clientWnd, kPinMaxChars, &pin) != 0) return ERROR_CANCELLED;
        ULONG retry = 0;
        const std::uint32_t rv =
            CSP_SKF(SKF_VerifyPIN, info->hApp, kUserPinType, pin.text.data(), &retry);
        if (rv == SAR_OK) {
            std::memset(info->pin, 0, sizeof info->pin);
            std::memcpy(info->pin, pin.text.data(),
                        std::min<std::size_t>(pin.text.size(), kPinMaxChars));
            // The length is recounted from the stored copy, so a PIN longer than 31 characters is
            // kept cut to 31.
            info->pinLen = static_cast<std::uint32_t>(strnlen(info->pin, kPinMaxChars));
            CspPinCache_Store(info);
            return 0;
        }
        CspTraceFail("---->SKF_VerifyPIN. Error Code : ", rv);
        CspTraceFail(" Retry Count : ", retry);
        if (rv == SAR_PIN_INCORRECT_CODE) {
            remain = retry;  // when the token does not tell again
            if (TriesLeft(info->hApp, &remain) && remain == 0) {
                Message(ctx, 14, 0);
                return ERROR_LOCKED;
            }
            // A wrong PIN with tries left shows the remaining count and asks again.
            Message(ctx, 13, remain);
            continue;
        }
        if (rv == SAR_PIN_LOCKED_CODE) {
            Message(ctx, 14, 0);
            return ERROR_LOCKED;
        }
        // Any other error is shown with its code and returned as is.
        Message(ctx, 15, rv);
        return rv;
    }
}

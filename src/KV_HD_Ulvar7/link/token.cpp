// Token discovery, identity, open and close, and the per-token DeviceMutex.
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "KV_HD_Ulvar7/face/face_shape.h"
#include "KV_HD_Ulvar7/link/internal.h"
#include "KV_HD_Ulvar7/trace.h"
#include "platform/device/device_mutex.h"
#include "platform/waits.h"

namespace dev = kv::plat::dev;
using namespace uklr;

namespace {

void LowerInPlace(char* s) {
    for (; *s; ++s) *s = static_cast<char>(std::tolower(static_cast<unsigned char>(*s)));
}

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

void ToBackslashes(std::string* s) {
    for (char& c : *s)
        if (c == '#') c = '\\';
}

// Reads "vid_%04x&pid_%04x" at the start of text.
bool ReadVidPid(const char* text, unsigned* vid, unsigned* pid) {
    int used = 0;
    if (std::sscanf(text, "vid_%4x&pid_%4x%n", vid, pid, &used) != 2 || used == 0) return false;
    return true;
}

// Vendor and product of a USB device path; false when it cannot be read.
bool UsbVidPid(const std::string& path, unsigned* vid, unsigned* pid) {
    size_t first = path.find('#');
    if (first == std::string::npos) {
        uktrace::Write("---->Device name invalid......\n");
        return false;
    }
    size_t second = path.find('#', first + 1);
    std::string part = Lower(path.substr(
        first + 1, second == std::string::npos ? std::string::npos : second - first - 1));
    return ReadVidPid(part.c_str(), vid, pid);
}

// The interface that the library opens for a USB device: CD-ROM, else HID,
// else disk, on the end of the device's first-child chain.
std::string TokenPathOf(dev::DeviceRegistry& reg, const std::string& usb_path) {
    std::string lower = Lower(usb_path);
    size_t u = lower.find('u');
    size_t last = lower.rfind('#');
    if (u == std::string::npos || last == std::string::npos || last <= u) return lower;
    std::string node = lower.substr(u, last - u);
    ToBackslashes(&node);
    for (int depth = 0; depth < 16; ++depth) {  // device trees are shallow; a loop ends here
        std::vector<std::string> children = reg.Children(node);
        if (children.empty()) break;
        node = children.front();
    }
    for (dev::InterfaceKind kind :
         {dev::InterfaceKind::kCdrom, dev::InterfaceKind::kHid, dev::InterfaceKind::kDisk}) {
        std::string path = reg.InterfacePath(node, kind);
        if (!path.empty()) return path;
    }
    return lower;
}

uint32_t UK_USB_EnumDevice(std::vector<std::string>* found) {
    found->clear();
    dev::DeviceRegistry& reg = dev::Registry();
    std::vector<std::string> usb;
    if (reg.UsbDevicePaths(&usb) != dev::kOk) {
        uktrace::Write("---->SetupDiGetClassDevsA ......\n");
        return UKLR_SETUPAPI;
    }
    for (const std::string& path : usb) {
        unsigned vid = 0, pid = 0;
        if (!UsbVidPid(path, &vid, &pid)) continue;
        if (vid != kTokenVid || pid != kTokenPid) continue;
        std::string token = TokenPathOf(reg, path);
        if (token.size() >= kUkPathSlot) continue;  // no room in a slot: not listed
        found->push_back(token);
        if (found->size() == kUkMaxTokens) break;
    }
    return UKLR_OK;
}

// The identity test on a lower-cased path.
uint32_t uk_IsSelfToken(const char* path, uint32_t* w1, uint32_t* w2) {
    std::string p = path;
    unsigned vid = 0, pid = 0;
    bool parsed = false;
    if (p.find("hid") != std::string::npos) {
        size_t hash = p.find('#');
        if (hash == std::string::npos) return UKLR_DEV_NAME_INVALID;
        int used = 0;
        // "#vid_%04x&pid_%04x#" and at least one character after it.
        if (std::sscanf(p.c_str() + hash, "#vid_%4x&pid_%4x#%n", &vid, &pid, &used) == 2 &&
            used > 0 && p.size() > hash + static_cast<size_t>(used) &&
            !std::isspace(static_cast<unsigned char>(p[hash + used])))
            parsed = true;
        if (!parsed) return UKLR_DEV_NAME_INVALID;
    } else {
        size_t u = p.find('u');
        size_t last = p.rfind('#');
        if (u == std::string::npos || last == std::string::npos || last < u)
            return UKLR_DEV_NAME_INVALID;
        std::string node = p.substr(u, last - u);
        ToBackslashes(&node);
        std::string parent;
        if (!dev::Registry().ParentId(node, &parent)) return UKLR_DEV_NAME_INVALID;
        if (parent.size() >= 128) parent.resize(127);  // the identifier's room
        size_t a = parent.find('\\');
        if (a == std::string::npos) {
            uktrace::Write("---->Device name invalid......\n");
            return UKLR_DEV_NAME_INVALID;
        }
        size_t b = parent.find('\\', a + 1);
        std::string ids =
            Lower(parent.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1));
        if (!ReadVidPid(ids.c_str(), &vid, &pid)) return UKLR_DEV_NAME_INVALID;
    }
    if (vid != kTokenVid || pid != kTokenPid) {
        uktrace::Write("---->DevName is not support device");
        uktrace::WriteCode(UKLR_DEV_NAME_INVALID);
        return UKLR_DEV_NAME_INVALID;
    }
    *w1 = kIdentityWord1;
    *w2 = kIdentityWord2;
    return UKLR_OK;
}

// Fits the caller's path in a slot: false for 260 characters or more.
bool PathFits(const char* path) { return ::strnlen(path, kUkPathSlot) < kUkPathSlot; }

bool ClassIs(const std::string& tail, const char* cls) { return Lower(tail) == cls; }

uint32_t UK_USB_OpenDevice(const char* path, UkTransport** out) {
    std::string p = path;
    size_t brace = p.find('{');
    uint32_t kind;
    if (brace == std::string::npos) return UKLR_DEV_KIND;
    std::string cls = p.substr(brace);
    if (ClassIs(cls, dev::kClassHid))
        kind = kTransportHid;
    else if (ClassIs(cls, dev::kClassDisk) || ClassIs(cls, dev::kClassCdrom))
        kind = kTransportMass;
    else
        return UKLR_DEV_KIND;

    auto* t = new (std::nothrow) UkTransport;
    if (t == nullptr) return UKLR_HOST_MEMORY;
    t->kind = kind;
    uint32_t rc = kind == kTransportHid ? usb_hid_OpenToken(path, t) : usb_mass_OpenToken(path, t);
    if (rc != UKLR_OK) {
        uktrace::Write("xxx_USB_OpenDevice Error.Code is :");
        uktrace::WriteCode(rc);
        delete t;
        return rc;
    }
    // "Global\" and the path from its sixth character on, kept in the token's
    // lock folder: only the token's users may make, open or hold it.
    const std::string name = dev::DeviceMutexName(p);
    uktrace::Debug(("MutexName: " + name + "\n").c_str());
    kv::plat::OpenResult r = dev::OpenDeviceMutex(p, t->mutex);
    if (r != kv::plat::OpenResult::Created && r != kv::plat::OpenResult::Opened) {
        uktrace::Write("---->OpenMutex.......\n");
        uktrace::WriteCode(static_cast<uint32_t>(r));
        if (t->kind == kTransportMass && t->mass_mode == kMassModeRelay)
            uk_srv_CloseDevice(t->relay_handle, t->relay_connection);
        delete t;
        return UKLR_MUTEX;
    }
    *out = t;
    return UKLR_OK;
}

uint32_t uk_usb_OpenDevice(const char* path, UkTokenContext** out) {
    auto* ctx = new (std::nothrow) UkTokenContext;
    if (ctx == nullptr) {
        uktrace::Write("---->UKLR_HOST_MEMORY \n");
        return UKLR_HOST_MEMORY;
    }
    uint32_t rc = uk_IsSelfToken(path, &ctx->identity1, &ctx->identity2);
    if (rc != UKLR_OK) {
        uktrace::Write((std::string("---->uk_IsSelfToken DevPath:") + path + "\n").c_str());
        delete ctx;
        return rc;
    }
    rc = UK_USB_OpenDevice(path, &ctx->transport);
    if (rc != UKLR_OK) {
        uktrace::Write("---->UK_USB_OpenDevice Code is : ");
        uktrace::WriteCode(rc);
        delete ctx;
        return rc;
    }
    std::strncpy(ctx->device_path, path, kUkPathSlot - 1);
    *out = ctx;
    return UKLR_OK;
}

}  // namespace

void FreeTokenContext(UkTokenContext* h, bool tellService) {
    UkTransport* t = h->transport;
    if (t->kind == kTransportHid) {
        t->hid.reset();
    } else if (t->mass_mode == kMassModeRelay) {
        if (tellService) uk_srv_CloseDevice(t->relay_handle, t->relay_connection);
    } else {
        t->scsi.reset();
    }
    t->mutex.Close();
    delete t;
    ClearSessionKey(h);  // wiped so that no copy of the key outlives the context
    delete h;
}

uint32_t UK_USB_WaitDevMutex(UkTokenContext* h) {
    UkTransport* t = h->transport;
    kv::plat::WaitResult r = t->mutex.Wait(kv::plat::WaitMs(kv::plat::kDeviceMutexWaitMs));
    // An abandoned mutex is owned by the caller now: taking it once is enough
    // (a second wait would leave it held after the one release). Its holder
    // may have died in the middle of a store write, and no other process
    // learns of it: what it left is settled now, under this hold, whatever
    // the caller came for, so that whoever holds the mutex next reads the
    // old records or the new ones. A settling that fails (the token pulled)
    // is tried again at this process's next access to the records; the
    // caller's own call goes on and meets the token as it is.
    if (r == kv::plat::WaitResult::Abandoned && uk_SettleAbandoned(h) != UKLR_OK)
        uktrace::Write("---->settling after an abandoned mutex failed......\n");
    if (r == kv::plat::WaitResult::Acquired || r == kv::plat::WaitResult::Abandoned) return UKLR_OK;
    uktrace::Write("---->UKLR_DEV_BLOCK(Mutex).Error Code is :");
    uktrace::WriteCode(r == kv::plat::WaitResult::Timeout ? 0x102u : 0xFFFFFFFFu);
    return UKLR_DEV_BLOCK;
}

void UK_USB_ReleaseDevMutex(UkTransport* t) { t->mutex.Release(); }

extern "C" {

UK_EXPORT DWORD RZ771_EnumToken(char* pathList, DWORD* pCount) {
    const kv::plat::HostCall call;
    if (!call) return ukface::kLibraryClosed;
    uktrace::Debug("EnumToken starting......\n");
    if (pathList == nullptr || pCount == nullptr) {
        uktrace::Debug("---->UKLR_PARAM_VALUE \n");
        return UKLR_PARAM_VALUE;
    }
    std::vector<std::string> found;
    uint32_t rc = UK_USB_EnumDevice(&found);
    if (rc != UKLR_OK) {
        uktrace::Write("---->UK_USB_EnumDevice Code is : ");
        uktrace::WriteCode(rc);
        return rc;
    }
    if (found.size() > *pCount) {
        *pCount = static_cast<DWORD>(found.size());
        uktrace::Write("---->UKLR_BUFFER_TOO_SMALL \n");
        return UKLR_BUFFER_TOO_SMALL;
    }
    for (size_t i = 0; i < found.size(); ++i) {
        char* slot = pathList + i * kUkPathSlot;
        std::memset(slot, 0, kUkPathSlot);
        std::memcpy(slot, found[i].c_str(), found[i].size());
    }
    *pCount = static_cast<DWORD>(found.size());
    uktrace::Debug("EnumToken end......\n");
    return UKLR_OK;
}

UK_EXPORT DWORD RZ771_IsSelfToken(char* devicePath, DWORD* pWord1, DWORD* pWord2) {
    const kv::plat::HostCall call;
    if (!call) return ukface::kLibraryClosed;
    if (devicePath == nullptr || pWord1 == nullptr || pWord2 == nullptr) return UKLR_PARAM_VALUE;
    uint32_t rc = UKLR_DEV_NAME_INVALID;
    if (PathFits(devicePath)) {
        LowerInPlace(devicePath);
        rc = uk_IsSelfToken(devicePath, pWord1, pWord2);
    }
    if (rc != UKLR_OK) {
        std::string line = "---->uk_IsSelfToken DevPath:";
        line += PathFits(devicePath) ? devicePath : "(too long)";
        uktrace::Write((line + "\n").c_str());
    }
    return rc;
}

UK_EXPORT DWORD RZ771_OpenToken(char* devicePath, UkTokenContext** phToken) {
    const kv::plat::HostCall call;
    if (!call) return ukface::kLibraryClosed;
    uktrace::Debug("OpenToken starting......\n");
    if (devicePath == nullptr || phToken == nullptr) {
        uktrace::Debug("---->UKLR_PARAM_VALUE \n");
        return UKLR_PARAM_VALUE;
    }
    uint32_t rc = UKLR_DEV_NAME_INVALID;
    UkTokenContext* ctx = nullptr;
    if (PathFits(devicePath)) {
        LowerInPlace(devicePath);
        rc = uk_usb_OpenDevice(devicePath, &ctx);
    }
    if (rc != UKLR_OK) {
        uktrace::Write("---->uk_usb_OpenDevice\n");
        return rc;
    }
    if (!AddLiveToken(ctx)) {
        FreeTokenContext(ctx);
        uktrace::Write("---->UKLR_HOST_MEMORY \n");
        return UKLR_HOST_MEMORY;
    }
    *phToken = ctx;
    uktrace::Debug("OpenToken end......\n");
    return UKLR_OK;
}

UK_EXPORT DWORD ukSettleAbandoned(UkTokenContext* hToken) {
    // The caller holds the mutex already: this wait only adds a level.
    return ukface::TokenEntry("SettleAbandoned", hToken, true,
                              "---->settling after an abandoned mutex failed......\n",
                              [&] { return uk_SettleAbandoned(hToken); });
}

UK_EXPORT DWORD ukCloseTokenNoWait(UkTokenContext* hToken) {
    const kv::plat::HostCall call;
    if (!call) return ukface::kLibraryClosed;
    uktrace::Debug("CloseTokenNoWait starting......\n");
    if (hToken == nullptr) {
        uktrace::Debug(ukface::kParamLine);
        return UKLR_PARAM_VALUE;
    }
    // No wait for the DeviceMutex: no exchange of the caller's is under way
    // on this context, and an entry another thread is still inside holds a
    // use of it, which keeps the context (and its device) until that entry
    // ends. Whoever holds the mutex keeps it, and closing the device sends
    // nothing to the token.
    if (!CloseLiveToken(hToken)) {
        uktrace::Debug("---->UKLR_HANDLE_INVALID......\n");
        return UKLR_HANDLE_INVALID;
    }
    uktrace::Debug("CloseTokenNoWait end......\n");
    return UKLR_OK;
}

UK_EXPORT DWORD RZ771_CloseToken(UkTokenContext* hToken) {
    const kv::plat::HostCall call;
    if (!call) return ukface::kLibraryClosed;
    uktrace::Debug("CloseToken starting......\n");
    UkTokenUse use;
    if (uint32_t rc = ukface::CheckHandle(use, hToken, true, ukface::kParamLine); rc != UKLR_OK)
        return rc;
    uint32_t rc = use.Lock();
    if (rc != UKLR_OK) {
        if (rc != UKLR_HANDLE_INVALID) uktrace::Debug("---->UK_USB_WaitDevMutex...\n");
        return rc;  // closed by another thread meanwhile: UKLR_HANDLE_INVALID
    }
    // No entry takes the context from now on; it goes with the last use,
    // this one or that of an entry another thread is still inside.
    if (!CloseLiveToken(hToken)) return UKLR_HANDLE_INVALID;
    use.Release();
    uktrace::Debug("CloseToken end......\n");
    return UKLR_OK;
}

}  // extern "C"

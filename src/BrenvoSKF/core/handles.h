// The table of live handles, and the uses that calls take of them.
//
// Every handle the library gives out (device, application, container,
// session key, hash, MAC, agreement) is the address of a heap record whose
// tag field names its kind. The address is entered here when the record is
// made, so a value that is no live handle of the library (null, closed,
// freed, of another kind, or from elsewhere) is refused without ever being
// read. A handle names its parent (a container its application, an
// application its device, a session key, hash, MAC or agreement its
// device) and lives no longer than it.
//
// A call holds a use of its handle from the handle check until it returns
// (HandleUse), and with it a use of each parent above: a record in use is
// never freed, whatever another thread closes meanwhile. Closing a handle
// (SKF_CloseHandle, SKF_CloseContainer, SKF_CloseApplication,
// SKF_DisConnectDev, the library's stop) marks its entry closed, and with
// it every handle made under it: no call takes a use of them any more (it
// answers SAR_INVALIDHANDLEERR), and each record is freed by its last use,
// at once when none holds it. Only the close that made the mark frees, so
// two closes of one handle, or a close racing the close of its parent,
// free it once.
//
// Entries carry a serial number, so a record freed and a new one made at
// the same address are told apart by a HandleRef.
#pragma once

#include <cstdint>

#include "skf_api.h"

namespace skf {

// The tags of the handle kinds: the four characters read as a big-endian number.
inline constexpr uint32_t kTagDev = 0x51444556;        // "QDEV" DevCtx
inline constexpr uint32_t kTagApp = 0x51415050;        // "QAPP" AppCtx
inline constexpr uint32_t kTagCon = 0x51434F4E;        // "QCON" ConCtx
inline constexpr uint32_t kTagKey = 0x514B4559;        // "QKEY" KeyCtx
inline constexpr uint32_t kTagHash = 0x48415348;       // "HASH" HashCtx
inline constexpr uint32_t kTagMac = 0x514D4143;        // "QMAC" MacCtx
inline constexpr uint32_t kTagAgreement = 0x51414752;  // "QAGR" AgreementCtx

// Enters record as a live handle of kind tag under parent (a handle the
// caller holds a use of), or as a device (parent null). SAR_OK;
// SAR_INVALIDHANDLEERR when the parent was closed meanwhile,
// SAR_MEMORYERR when memory runs out: the record is then no handle, and
// the caller frees it.
ULONG RegisterHandle(const void* record, uint32_t tag, const void* parent = nullptr);

// True when handle is live with kind tag (not closed, nor any parent above it).
bool IsLiveHandle(const void* handle, uint32_t tag);

// A reference to a live handle that an address reuse cannot fake: the
// record's address and the serial number of its table entry. A record that
// keeps a handle it does not descend from (an agreement its application)
// holds it this way.
struct HandleRef {
    const void* record;  // {} is no reference
    uint64_t serial;
};

// The reference of a live handle; empty when it is none.
HandleRef RefOf(const void* handle);

struct HandleEntry;

// One use of a live handle, held for the length of a call: the record and
// its parents stay allocated until the use is given back (when the object
// goes, or by Drop). A handle closed meanwhile is freed by its last use.
class HandleUse {
public:
    HandleUse() = default;
    ~HandleUse() { Drop(); }
    HandleUse(const HandleUse&) = delete;
    HandleUse& operator=(const HandleUse&) = delete;

    // Takes a use of handle when it is live with kind tag (an earlier use
    // given back first): the record, or null.
    template <class T>
    T* Take(const void* handle, uint32_t tag) {
        return static_cast<T*>(TakeEntry(handle, tag, 0, nullptr));
    }
    // The same for a handle of any kind: *kind gets its tag (0 when refused).
    void* TakeAny(const void* handle, uint32_t* kind) { return TakeEntry(handle, 0, 0, kind); }
    // The same for a reference: only the very entry it was taken from.
    template <class T>
    T* TakeRef(const HandleRef& ref, uint32_t tag) {
        return static_cast<T*>(TakeEntry(ref.record, tag, ref.serial, nullptr));
    }
    // A use of the device a live handle of any kind belongs to (the handle
    // itself when it is a device): its record (a DevCtx), or null.
    void* TakeDeviceOf(const void* handle);
    // Gives the use back; the last use of a closed handle frees it.
    void Drop();

    // Closes the held handle and everything made under it: true when this
    // call made the mark (false: it was closed meanwhile). The records go
    // with their last uses, the held one at the latest when this use ends.
    bool Close();

    // A device's close in two steps, so that the token is closed while no
    // other call is inside and the handle can stay open when that fails:
    // CloseAlone marks the held handle alone (its children are then out of
    // reach) and tells how many other uses hold it or a handle below it
    // (false: closed meanwhile); Reopen takes the mark back; CloseBelow
    // then closes everything made under it.
    bool CloseAlone(uint32_t* othersInside);
    void Reopen();
    void CloseBelow();

private:
    void* TakeEntry(const void* handle, uint32_t tag, uint64_t serial, uint32_t* kind);
    HandleEntry* entry_ = nullptr;
};

// Frees a record whose entry has left the table, by its kind (a device
// with its token closed); core/release_record.cpp.
void ReleaseRecord(void* record, uint32_t tag);

// The library stops: every entry is closed, and the records no call holds
// are freed (children before their parents). False while calls still hold
// some: the table must then outlive the stop.
bool CloseAllHandles();

// Frees the table when the library stops and no handle is left (else it
// stays for the calls still inside); every handle is then unknown.
void FreeHandleTable();

// In a child made by fork (its fork handler): the child holds none of its
// parent's handles. It starts with an empty table; the parent's (which a
// thread of the parent may have been changing at the fork) is left unused,
// so every handle of the parent is unknown in the child.
void ForgetHandlesInChild();

// Number of entries, closed ones still in use included (tests).
uint32_t LiveHandleCount();

}  // namespace skf

// The table of live handles.
//
// Every handle the library gives out (device, application, container,
// session key, hash, MAC, agreement) is the address of a heap record whose
// tag field names its kind. The address is entered here when the record is
// made and removed before it is freed, so a value that is no live handle of
// the library (null, closed, freed, of another kind, or from elsewhere) is
// refused without ever being read. A handle names its parent (a container
// its application, an application its device, a session key, hash, MAC or
// agreement its device): it stays valid only while the parent entry it was
// made under is still live.
//
// Entries carry a serial number, so a parent freed and a new record made at
// the same address do not revive the children of the old one.
#pragma once

#include <cstdint>

namespace skf {

// The tags of the handle kinds: the four characters read as a big-endian number.
inline constexpr uint32_t kTagDev = 0x51444556;        // "QDEV" DevCtx
inline constexpr uint32_t kTagApp = 0x51415050;        // "QAPP" AppCtx
inline constexpr uint32_t kTagCon = 0x51434F4E;        // "QCON" ConCtx
inline constexpr uint32_t kTagKey = 0x514B4559;        // "QKEY" KeyCtx
inline constexpr uint32_t kTagHash = 0x48415348;       // "HASH" HashCtx
inline constexpr uint32_t kTagMac = 0x514D4143;        // "QMAC" MacCtx
inline constexpr uint32_t kTagAgreement = 0x51414752;  // "QAGR" AgreementCtx

// Enters record as a live handle of kind tag. parent: the live handle it
// depends on, or null. False when the parent is not live or memory runs out
// (the record is then not a handle).
bool RegisterHandle(const void* record, uint32_t tag, const void* parent = nullptr);

// Removes record from the table (before the record is freed). Its children
// become invalid. Nothing happens when it is not in the table.
void UnregisterHandle(const void* record);

// True when handle is live with kind tag and each of its parents still is.
bool IsLiveHandle(const void* handle, uint32_t tag);

// The kind of a live handle whose parents are live, or 0.
uint32_t LiveHandleKind(const void* handle);

// Typed lookups: the record when handle is live with kind tag, else null.
template <class T>
T* LiveHandle(const void* handle, uint32_t tag) {
    return IsLiveHandle(handle, tag) ? static_cast<T*>(const_cast<void*>(handle)) : nullptr;
}

// A reference to a live handle that an address reuse cannot fake: the
// record's address and the serial number of its table entry. A record that
// keeps a handle it does not descend from (an agreement its application)
// holds it this way.
struct HandleRef {
    const void* record;  // {} is no reference
    uint64_t serial;
};

// The reference of a live handle (its parents live too); empty when it is none.
HandleRef RefOf(const void* handle);

// The record when ref still names the entry it was taken from, with kind
// tag and its parents live; else null.
template <class T>
T* LiveRef(const HandleRef& ref, uint32_t tag);

// Takes every live handle made under parent (its children, their children,
// ...) out of the table and hands each record to release with its kind,
// children before their parents. For a parent that goes away: its
// descendants could no longer be used, and are freed with it.
void ReleaseDescendants(const void* parent, void (*release)(void* record, uint32_t tag));

// Takes every entry out of the table and hands each record to release with
// its kind, children before their parents: the library stops, and no
// handle may outlive it.
void ReleaseAllHandles(void (*release)(void* record, uint32_t tag));

// Frees the table when the library stops; every handle is then unknown.
void FreeHandleTable();

// Number of live entries (tests).
uint32_t LiveHandleCount();

bool IsLiveRef(const HandleRef& ref, uint32_t tag);

template <class T>
T* LiveRef(const HandleRef& ref, uint32_t tag) {
    return IsLiveRef(ref, tag) ? static_cast<T*>(const_cast<void*>(ref.record)) : nullptr;
}

}  // namespace skf

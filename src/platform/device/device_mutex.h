// The token's DeviceMutex: the named mutex that serialises every process's
// work with one token (a process holds it across each command sequence).
//
// Its name is that of the device path ("Global\" and the path from its sixth
// character); its object is a file of that name (as shm.h forms it, without
// the leading '/') in the token's lock folder (DeviceRegistry::LockFolder),
// never in the shared-memory folder that everybody may write:
//   - a simulated token: its token folder, where its sockets are;
//   - a real token: /run/kvsoft/locks/ when it is there (root's; the
//     installed suite makes it for the relay group, mode 3770: set-group-id
//     and sticky) and the caller may write it, else the user's own object
//     folder (then only that user's processes share the token's mutex).
// So whoever may write the lock folder, the users of the token, may create,
// open and hold the mutex; nobody else can make it first, open it, hold it
// or change it. A lock folder that others may write, or that its group may
// write without the sticky bit, is refused. Between users the mutex is held
// by the kernel (named_mutex.h), so a user of the token can delay the others
// only while he holds it, and no contents of its file can hurt them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/device/device.h"
#include "platform/named_mutex.h"

namespace kv::plat::dev {

// "Global\" and the device path from its sixth character (the first five
// dropped), as every process of the suite forms it from the same path.
std::string DeviceMutexName(const std::string& devicePath);

// Opens the token's DeviceMutex, creating it when create is true and it is
// not there yet. Created or Opened on success; Refused when the token has no
// usable lock folder or the object may not be opened.
OpenResult OpenDeviceMutex(const std::string& devicePath, NamedMutex& out, bool create = true);

// The lock folder of real tokens (see above); empty when there is none.
std::string RealTokenLockFolder();

// Whether somebody holds the DeviceMutex whose file is open as fd (through
// another open file than fd: the caller's own other ones count too); false
// for anything but a regular file.
bool DeviceMutexFileHeld(int fd);
// The DeviceMutex's file of an interface path (in its lock folder); empty
// when the token has no lock folder.
std::string DeviceMutexFile(const std::string& devicePath);

// A token's direct-use mark: how the token service learns that somebody
// exchanged with the token outside its relay. The service makes it, one per
// token, in the token's lock folder: a file of the service's user that only
// those who may open the token's node themselves may write (the node's
// group, when the node lets its group in). Every process that sends to the
// token itself (not through the relay) takes the mark's kernel lock around
// each exchange and counts the exchange in it; the service takes the same
// lock around each exchange it relays and reads the count: when it moved
// since the service's last exchange, somebody used the token beside the
// relay, and the service clears the token's state before relaying. A member
// who may not open the token can neither open the mark nor hold its lock.
class DirectUseMark {
public:
    DirectUseMark() = default;
    ~DirectUseMark();
    DirectUseMark(const DirectUseMark&) = delete;
    DirectUseMark& operator=(const DirectUseMark&) = delete;

    bool valid() const { return count_ != nullptr; }

    // A direct user: opens the mark of the token that the interface path
    // belongs to, when the service made one (a regular file of root's or of
    // the caller's own that others may not write). False when there is none
    // he may use (nobody relays the token then, or not to him). Where the
    // mark would be is looked up once per path; the file is looked for on
    // every call.
    bool OpenFor(const std::string& interfacePath);
    // Around each exchange of a direct user: Begin waits (at most timeoutMs)
    // while the service relays an exchange; false when it could not take
    // the lock. End counts the exchange and lets the lock go.
    bool Begin(uint32_t timeoutMs);
    void End();

    // The service: makes (or takes over, when it is its own) the mark of the
    // token that the interface path belongs to, writable by whoever may
    // write the interface's node through its group.
    bool MakeFor(const std::string& interfacePath);
    // The service: holds the lock (waits while a direct exchange is under
    // way, until giveUp says so) and reads the count; Let gives it back.
    bool Hold(uint64_t* count, const std::function<bool()>& giveUp);
    void Let();

    void Close();

private:
    bool Map(int fd);
    // Where the mark is (found once per interface path).
    bool Locate(const std::string& interfacePath, NodeInfo* node);
    std::string path_, folder_, name_;
    int fd_ = -1;
    void* map_ = nullptr;
    std::atomic<uint64_t>* count_ = nullptr;
};

}  // namespace kv::plat::dev

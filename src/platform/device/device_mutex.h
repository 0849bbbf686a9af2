// The token's DeviceMutex: the named mutex that serialises every process's
// work with one token (a process holds it across each command sequence).
//
// Its name is that of the device path ("Global\" and the path from its sixth
// character); its object is a file of that name (as shm.h forms it, without
// the leading '/') in the token's lock folder (DeviceRegistry::LockFolder),
// never in the shared-memory folder that everybody may write:
//   - a real token: /run/kvsoft/locks/ (root's, group kvsoft, 0750: only
//     root writes it) when the caller may enter it, else the user's own
//     object folder (then only that user's processes share the token's
//     mutex);
//   - a simulated token: its token folder, where its sockets are.
// Nobody but the file's makers (root, the lock folder's owner, a simulated
// token's owner: NamedMutex) makes the file, and a file anybody else put
// under the name is never the mutex. In /run/kvsoft/locks root makes them:
// the service for every token it finds (at its start, at a token's arrival,
// at every relayed open) and, with no service running, the udev rule at a
// token's arrival (KeepPresentDeviceMutexNames); a user who finds no file
// there keeps his own. A simulated token's simulator makes its files as the
// token arrives. Between users the mutex is held by the kernel
// (named_mutex.h), so a user of the token can delay the others only while he
// holds it, and no contents of its file can hurt them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/device/device.h"
#include "platform/device/sysfs_tokens.h"
#include "platform/named_mutex.h"

namespace kv::plat::dev {

// "Global\" and the device path from its sixth character (the first five
// dropped), as every process of the suite forms it from the same path.
std::string DeviceMutexName(const std::string& devicePath);

// Opens the token's DeviceMutex, creating it when create is true, it is not
// there yet and the caller is one of its makers. Created or Opened on
// success; NotFound when it is not made; Refused when the token has no
// usable lock folder or something that is not the mutex stands under its
// name. In a lock folder that only its owner writes (/run/kvsoft/locks), a
// user who finds no file made there uses his own object folder instead.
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

// One of the makers of a token's DeviceMutex (the service, the udev rule's
// run, a simulated token's simulator): makes sure the name holds a file of a
// maker (NamedMutex::KeepSharedIn) in a lock folder that others may reach.
// A maker's file stays as it is, however many names it has elsewhere (only
// a simulated token's maker, as the token arrives, renews one with further
// names: renewLinked); anything else under the name loses it to a new file
// in one step, and the name is never free meanwhile. Elsewhere for the
// caller's own folders and when he is none of the makers.
enum class MutexName { Elsewhere, Kept, Made, Replaced, Failed };
MutexName KeepDeviceMutexName(const std::string& devicePath, bool renewLinked = false);
// The same in a lock folder given, with the maker given (a simulator, for
// the tokens it serves in its folder).
MutexName KeepDeviceMutexNameIn(const std::string& folder, const std::string& devicePath,
                                uint32_t maker, bool renewLinked);

// Root: keeps the DeviceMutex name of every interface of every real token
// present (the udev rule runs this at a token's arrival, so that direct
// users find the files with no service running). How many were kept.
size_t KeepPresentDeviceMutexNames();
size_t KeepPresentDeviceMutexNames(real::RealRegistry& registry);

// A token's direct-use mark: how the token service learns that somebody
// exchanged with the token outside its relay. The service makes it, one per
// token, in its own object folder (root's: /run/kvsoft/, where nobody else
// can make a name): a file of the service's user that only those who may
// open the token's node themselves may write (the node's group, when the
// node lets its group in). Every process that sends to the token itself (not
// through the relay) takes the mark's kernel lock around each exchange and
// counts the exchange in it; the service takes the same lock around each
// exchange it relays and reads the count: when it moved since the service's
// last exchange, somebody used the token beside the relay, and the service
// clears the token's state before relaying. A member who may not open the
// token can neither open the mark nor hold its lock, and nothing a member
// puts anywhere is taken for a mark.
//
// The service takes over a mark only when it carries the service's own make
// (its user, one link, its size and stamp); anything else under the name
// loses the name and is left as it is. A mark goes when the process that
// made it ends normally; one of a simulated token whose folder went (its
// service was killed) goes when the service makes a mark next.
class DirectUseMark {
public:
    // A direct user looks for the mark (or checks that the one he has is
    // still the service's) at most this often; the service relays nothing
    // with a mark it made until every direct user has looked again.
    static constexpr uint32_t kLookMs = 50;
    static constexpr uint32_t kSettleMs = 5 * kLookMs;

    DirectUseMark() = default;
    ~DirectUseMark();
    DirectUseMark(const DirectUseMark&) = delete;
    DirectUseMark& operator=(const DirectUseMark&) = delete;

    bool valid() const { return count_ != nullptr; }
    // The open mark's file (as last made or opened).
    const std::string& file() const { return markFile_; }

    // A direct user: opens the mark of the token that the interface path
    // belongs to, when a service made one (root's in root's folder, or the
    // caller's own service's in his own folder). False when there is none he
    // may use (nobody relays the token then, or not to him). Where the mark
    // would be is worked out once per path; the file is looked for on every
    // call.
    bool OpenFor(const std::string& interfacePath);
    // A direct user, before each exchange: OpenFor when kLookMs have passed
    // since the last look (an open mark is kept while its name still names
    // it); between looks this costs no system call. So a process that
    // exchanges while no service runs pays one look per kLookMs at most, and
    // a service that starts later is counted with from its first exchange.
    bool Follow(std::string_view interfacePath);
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
    // way, until giveUp says so) and reads the count; Let gives it back. The
    // first Hold of a mark just made waits until kSettleMs after its making.
    bool Hold(uint64_t* count, const std::function<bool()>& giveUp);
    void Let();

    void Close();

private:
    bool Map(int fd);
    // Where the mark is (worked out once per interface path): its file name.
    bool Locate(const std::string& interfacePath, NodeInfo* node);
    std::string path_, name_, markFile_;
    // A simulated token's folder (its mark names it), and its identity.
    std::string scopeFolder_;
    uint64_t scopeDev_ = 0, scopeIno_ = 0;
    // The folders a direct user looks in, and the owner each one's mark has.
    std::vector<std::pair<std::string, uint32_t>> folders_;
    int fd_ = -1;
    void* map_ = nullptr;
    std::atomic<uint64_t>* count_ = nullptr;
    uint64_t dev_ = 0, ino_ = 0;
    uint64_t lookedAt_ = 0;
    bool looked_ = false;
    uint64_t settledAt_ = 0;
};

}  // namespace kv::plat::dev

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
#include <string_view>
#include <utility>
#include <vector>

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

// The token service (root): keeps a token's DeviceMutex name, in a lock
// folder of root's that its group may write (sticky), for a file that every
// member may open. A free name gets the file its first opener would make
// (empty, the service's, the folder's group, mode 0660), made exclusively;
// anything else a member put there first (a folder, a FIFO, a symbolic
// link, a file with another name too) leaves the name and stays as it was
// (a folder moved to a name of the folder's own, the rest unlinked; never
// followed, never written), and the file is made. A regular file of one link is left
// as it is, and so is one with other names while somebody has it open (its
// name going would make two files of one mutex): Failed then, as on any
// failure. Elsewhere for any other folder (nothing to do there).
enum class MutexName { Elsewhere, Kept, Made, Cleared, Failed };
MutexName KeepDeviceMutexName(const std::string& devicePath);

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

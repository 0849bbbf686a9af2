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

#include <string>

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

}  // namespace kv::plat::dev

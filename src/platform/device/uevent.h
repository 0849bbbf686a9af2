// Kernel device events (the uevent netlink messages): parsing and the test
// whether an event may change the present tokens.
//
// A message is "ACTION@DEVPATH" followed by KEY=VALUE strings, each ended by
// a NUL, e.g. "add@/devices/.../hidraw/hidraw3\0ACTION=add\0DEVPATH=...\0
// SUBSYSTEM=hidraw\0MAJOR=243\0MINOR=3\0DEVNAME=hidraw3\0SEQNUM=4711\0".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kv::plat::dev::real {

struct Uevent {
    std::string action;
    std::string devpath;
    std::string subsystem;
    std::string devtype;
    std::string devname;
    std::string product;  // USB devices and interfaces: "vid/pid/bcd" in hexadecimal
};

// False for anything that is not a whole kernel message: no header, a header
// that disagrees with ACTION or DEVPATH, or udev's own re-broadcast format.
bool ParseUevent(const uint8_t* buf, size_t len, Uevent* out);

// True for events that may add or remove a token or one of its nodes: USB
// events of the token's vendor and product, and every hidraw and SCSI generic
// node (whose events do not name the USB device).
bool ConcernsTokens(const Uevent& ev);

}  // namespace kv::plat::dev::real

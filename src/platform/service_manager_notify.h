// Readiness messages to the system's service manager: one datagram with
// "READY=1" or "STOPPING=1" to the socket named in $NOTIFY_SOCKET, written
// here without any library of the manager.
//
// $NOTIFY_SOCKET is an absolute path ("/run/...") or an abstract address
// ("@name", the '@' standing for the leading zero byte). Anything else, an
// empty value, a value too long for a socket address or one holding a zero
// byte is ignored.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <string_view>

namespace kv::plat {

// Fills *addr and *len from the text of $NOTIFY_SOCKET; false when the text
// is no usable address.
bool ParseNotifySocketAddress(std::string_view text, sockaddr_un* addr, socklen_t* len);

// Sends state (e.g. "READY=1") to the manager's socket. True when sent;
// false without $NOTIFY_SOCKET, for an unusable address or a failed send.
// Never blocks.
bool NotifyServiceManager(std::string_view state);

}  // namespace kv::plat

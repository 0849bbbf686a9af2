// The machine's service folder (/run/kvsoft) is the token service's and its
// users': a test run never works in it. A run as root (where root's own
// named objects, and the relay sockets of the services the tests start, go
// to /run/kvsoft) moves into a mount namespace of its own at its start
// (run_names.h), in which /run/kvsoft is an empty folder of the run's, as
// packaging makes it (root's, 0755); the programs it starts inherit it. The
// rest of /run is the machine's as it was. Whatever the run leaves there,
// finished or killed, goes with the namespace: the machine's folder stays as
// the run found it.
//
// Where the namespace cannot be made (no right to mount), the run uses the
// machine's folder, and the tests that need it fail at their set-up when it
// is not as packaging makes it (ServiceFolderProblem in run_names.h).
#pragma once

#include <sys/types.h>

#include <string>

namespace kv_test {

inline constexpr char kServiceFolderPath[] = "/run/kvsoft";

// Root only: moves the calling process into a mount namespace of its own in
// which kServiceFolderPath is an empty folder of root's with this mode. Call
// before the process starts a thread. "" when done, else why it was not
// (then the process sees the machine's folder).
std::string EnterPrivateServiceFolder(mode_t mode = 0755);

// Why the service folder is not as packaging makes it (a folder of root's,
// mode 0755), naming the folder and its mode; "" when it is, or is missing.
std::string ServiceFolderDiffers();

// What a test run as root does at its start: EnterPrivateServiceFolder
// (unless `shared`), else the machine's folder is used, said on standard
// error. *problem: why the tests that use it may not run (a folder that is
// not as packaging makes it, and why the run has none of its own), or "".
// *wasMissing: the machine's folder is used and was not there.
void KeepOffServiceFolder(bool shared, std::string* problem, bool* wasMissing);

}  // namespace kv_test

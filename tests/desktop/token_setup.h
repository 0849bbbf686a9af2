// The simulated token of the window tests that run the tool's main window:
// the personalised image, served, with an RSA signature pair in container
// "Demo" whose certificate ends in 30 days and has a 20-byte serial number
// (as common tools make them).
#pragma once

#include <memory>
#include <string>

#include "sim_process.h"

namespace desktop {

// Makes the run's own folders (runtime, settings, data, logs) and points the
// process at them: nothing of the user's is read or changed. Answers the
// folder that holds them, for removal at the end ("" when none was made).
std::string UsePrivateFolders();

// The build folder ($KV_BUILD_DIR).
std::string BuildDir();

// The serial number of the certificate, in hex as the tool shows it.
std::string DemoSerialHex();

// Serves the token (the process's token folder then names the simulator's)
// and writes the pair and its certificate. "" or what failed.
std::string ServeTokenWithCertificate(kv::sim::SimProcess& sim);

}  // namespace desktop

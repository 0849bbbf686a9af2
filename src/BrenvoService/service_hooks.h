// The parts of the token service around the relay: installation, the device
// watch, the certificate clean-up and the notices to the management tool.
//
// This build carries the relay; the functions below are the places where the
// rest of the service plugs in. Each one is called at the point where the
// service does that work, and states what it does in this build.
#pragma once

namespace srv {

// Installs the service for the system's service manager; false when it
// cannot. This build has no installer: it reports failure.
bool InstallService();
// Stops and removes the installed service (telling the tool to quit first);
// false when it cannot. This build has no installer: it reports failure.
bool UninstallService();

// Starts watching for token arrival and removal (the tool is started for
// the user and removed tokens leave the PIN cache). No watch in this build.
void RegisterDeviceWatch();
// Ends the watch (at stop).
void UnregisterDeviceWatch();

// Removes the provider's stale certificates from the store of the account the
// service runs under. No certificate store in this build.
void DeleteStaleCspCertificates();

// Tells the management tool to refresh its certificate view (the relay's
// certificate-refresh notice). This build writes a debugger line.
void NotifyToolRefresh();

// A message for the person who ran the program (install and uninstall
// results): text and caption on standard output.
void ShowMessage(const char* text, const char* caption);

}  // namespace srv

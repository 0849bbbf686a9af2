// The parts of the token service that the program and the relay worker
// call: installation and removal, the certificate-refresh notice to the
// users' tools, and the result messages of the switches.
#pragma once

namespace srv {

class ToolNotifier;

// Installs the service as a systemd unit and starts it (settings: section
// [service] of the suite settings); false when it cannot.
bool InstallService();
// Stops and removes the unit, telling the users' tools to quit before each
// step; false when the unit file could not be removed.
bool UninstallService();

// The notifier through which NotifyToolRefresh posts (nullptr: none).
void SetToolNotifier(ToolNotifier* notifier);
// The relay's certificate-refresh notice: 1007 to the users' tools, posted
// to the notifier's thread; returns at once.
void NotifyToolRefresh();

// A message for the person who ran the program (install and uninstall
// results): text and caption on standard output.
void ShowMessage(const char* text, const char* caption);

}  // namespace srv

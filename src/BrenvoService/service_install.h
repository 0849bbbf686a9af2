// Installation as a systemd unit and its removal.
//
// Install: the unit file "Tovren_Brenvo_SRV.service" (Type=notify, root,
// the relay group when it exists, KillMode=process so that stopping the
// service leaves the users' tools running) is written 0644 by atomic
// replace into the unit folder, then `systemctl daemon-reload`, `enable`
// and `start` (whose result is not used). Uninstall: before each of five
// steps the users' tools are told to quit; `is-active`, `stop` without
// waiting when active, `disable`, the unit file removed (its result is the
// uninstall's), `daemon-reload`. systemctl is started directly (no shell).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/suite_settings.h"

namespace srv {

inline constexpr const char* kUnitName = "Tovren_Brenvo_SRV.service";
inline constexpr const char* kServiceDisplayName = "Tovren For Kalvio Service(X64)";

// The program path as the unit's ExecStart= takes it: in double quotes,
// with '\' and '"' escaped, '%' as "%%" and '$' as "$$". nullopt for a path
// that is not absolute or holds a control character.
std::optional<std::string> UnitExecStart(std::string_view programPath);

// The unit file's text; group empty: no Group= line.
std::string UnitFileText(const std::string& execStart, const std::string& group);

// The running program's own file (/proc/self/exe); empty when unknown.
std::string OwnProgramPath();

bool InstallService(const ServiceSettings& settings, const std::string& programPath);
bool UninstallService(const ServiceSettings& settings);

}  // namespace srv

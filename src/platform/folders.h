// Well-known folders. Every folder is returned with a trailing '/'.
#pragma once

#include <string>

namespace kv::plat {

// The log folder (the suite's "C:\kvsoft\"): $KVSOFT_LOG_DIR, else
// $XDG_STATE_HOME/kvsoft/, else ~/.local/state/kvsoft/. Never created here:
// when it does not exist callers write nothing.
std::string LogFolder();

// The temporary folder: $XDG_RUNTIME_DIR, else $TMPDIR, else /tmp.
std::string TempFolder();

// The folder holding the simulated tokens: $KVSOFT_TOKEN_DIR, else
// $XDG_RUNTIME_DIR/kvsoft/tokens/, else /tmp/kvsoft-<uid>/tokens/.
std::string TokenFolder();

// Full path of the module (executable or shared library) that contains
// addressInModule (dladdr); empty when it cannot be found.
std::string ModulePath(const void* addressInModule);

// Folder of that module; empty when it cannot be found.
std::string ModuleFolder(const void* addressInModule);

// True when path names an existing directory (symbolic links followed).
bool FolderExists(const std::string& path);

}  // namespace kv::plat

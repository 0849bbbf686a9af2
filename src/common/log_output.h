// Where the suite's log files go, looked at sparingly.
//
// Every log (agent, module, trace, PKCS #11, tool) writes its day files into
// a folder that the logs never create, normally the log folder (the suite's
// "C:\kvsoft\"). While that folder does not exist a log line costs no system
// call: whether a folder exists is checked when it is first used and then at
// most once a second, so a folder made while the process runs receives lines
// from the next check on. A folder found is not looked at again until a write
// into it fails.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The log folder (with its trailing '/') when it exists, else empty.
std::string LogOutput_Folder();

// True when folder (with or without its trailing '/') exists, by the rule
// above.
bool LogOutput_FolderReady(const std::string& folder);

// True when a line of a log whose files lie in folder would reach anything:
// the folder exists, or the debugger output is on. A log may skip building a
// line that would go nowhere.
bool LogOutput_Wanted(const std::string& folder);

// Appends text to file: false, and no system call, while the file's folder is
// missing; a failed write has the folder looked at again.
bool LogOutput_Append(const std::string& file, std::string_view text);

// Diagnostics of the device library: debugger lines and the library trace log.
#pragma once

#include <cstddef>
#include <cstdint>

namespace uktrace {

// A line to the debugger output only.
void Debug(const char* text);
// The library trace log: text, code line, hex rows (the last only to the file).
void Write(const char* text);
void WriteCode(uint32_t code);
void HexDump(const uint8_t* data, size_t count);
// Names the trace file (InitEnv); true once it is named.
void SetTraceFile();
bool TraceFileSet();

}  // namespace uktrace

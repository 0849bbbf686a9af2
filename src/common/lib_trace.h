// LibTraceLog: the unleveled trace of the token device library (and of the
// CSP). Text and code lines go to the debugger output and, once a trace path
// is set, are appended to that file in the log folder (a Windows-style path
// keeps its file name). Nothing is written when the folder does not exist.
// Each call hands its whole text to the file in one write, so lines of
// concurrent writers never mix and none is lost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr const char* LIBTRACE_DEVICE_LIB_PATH = "C:\\kvsoft\\Tovren_Kalvio_Ulvar7.log";
inline constexpr const char* LIBTRACE_CSP_PATH = "C:\\kvsoft\\Tovren_Kalvio_CSP.log";

// Sets the process-wide trace path (null or empty: no file).
void LibTraceSetPath(const char* path);
// The file the trace goes to (log folder + name); empty while no path is set.
std::string LibTraceFile();

// Prefix "%04d-%02d-%02d %02d:%02d:%02d,%06d THREAD : 0x%08X " (local time,
// milliseconds in six digits) and the text as given.
void LibTraceWrite(const char* text);
// "0x%08X \r\n".
void LibTraceWriteCode(std::uint32_t code);
// "%02X " per byte, 16 a row, rows joined by "\r\n" and 14 blanks, ended by
// "\r\n"; file only. scratch (256 bytes) may be null: it is not needed here.
void LibTraceHexDump(const std::uint8_t* data, std::uint32_t count, char* scratch);

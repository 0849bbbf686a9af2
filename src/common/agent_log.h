// The agent log: a leveled text log appended to one file per day.
//
// A message is written when its level is at most the current level: the
// SharedLogLevel of the shared mapping, read at every call (the mapping stays
// mapped once found, see SharedLogLevel_ReadForLog), or the default level when
// the mapping cannot be read. Files go to the log folder (the suite's
// "C:\kvsoft\"); a Windows-style path given by a caller, such as
// "c:\kvsoft\skfagent.log", keeps only its file name. Nothing is written, and
// no folder is created, when the log folder does not exist: a message then
// costs no system call (log_output.h); logging never fails towards its
// caller. Lines end with CR LF in the file.
//
// Never pass a PIN, key or decrypted data to the log: lengths only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

using LogLevel = std::int32_t;
inline constexpr LogLevel LOG_ERROR = 1;
inline constexpr LogLevel LOG_WARN = 2;
inline constexpr LogLevel LOG_INFO = 3;
inline constexpr LogLevel LOG_DEBUG = 4;
inline constexpr LogLevel LOG_TRACE = 5;

// Working limits.
inline constexpr std::size_t LOG_MESSAGE_BUFSIZE = 4096;  // formatted message text
inline constexpr std::size_t LOG_LINE_BUFSIZE = 2048;     // one assembled line / hex piece
inline constexpr std::size_t LOG_HEXROWS_BUFSIZE = 2048;  // output of log_HexRows
inline constexpr std::size_t LOG_HEX_PIECE = 256;         // bytes per piece of hex rows

// Built-in path and tag of the SKF library.
inline constexpr const char* LOG_SKF_AGENT_PATH = "c:\\kvsoft\\skfagent.log";
inline constexpr const char* LOG_SKF_AGENT_TAG = "SKFAgent";

// Sets the default level to 5 and the SKF library's built-in path and tag.
void log_InitAgent();
// The same for another deliverable's built-in path and tag (the CSP passes
// "c:\kvsoft\cspagent.log" and "CSPAgent").
void log_InitAgentWith(const char* builtInPath, const char* tag);
// Points the default path (split at its last "." into stem and extension;
// ".log" when it has none) and tag elsewhere without touching the default
// level (the PKCS #11 library moves its log after reading its level).
void log_SetAgentPath(const char* path, const char* tag);
// The level used while SharedLogLevel cannot be read (5 after log_InitAgent;
// modules that read ModuleConfigIni set it from there).
void log_SetDefaultLevel(LogLevel level);
LogLevel log_GetDefaultLevel();

// Leveled printf-style message; path and tag may be null or empty.
void log_Print(LogLevel level, const char* path, const char* tag, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// A header line from the format, then the data as hex rows in pieces of at
// most 256 bytes. Null data or length 0: nothing is written.
void log_PrintBuffer(LogLevel level, const char* path, const char* tag, const void* data,
                     std::size_t length, const char* format, ...)
    __attribute__((format(printf, 6, 7)));

// The hex rows (log_HexRows) of length bytes, LOG_HEX_PIECE bytes a piece,
// each piece handed to write as one text ending in a line feed.
void log_HexPieces(const void* data, std::size_t length,
                   const std::function<void(const std::string& piece)>& write);

// Rows of 16 bytes for count (0..256; more is cut to 256) bytes at data,
// offsets counted from baseOffset, rows separated by "\n", NUL-terminated in
// out (outSize bytes; the text is cut when it does not fit). Returns the
// text's length.
std::size_t log_HexRows(std::uint32_t baseOffset, const void* data, std::size_t count, char* out,
                        std::size_t outSize = LOG_HEXROWS_BUFSIZE);

// The path's extension (from its last "."), or the default extension when
// the path is null, empty or has none; copied into out (outSize bytes).
char* log_GetFileExt(const char* path, char* out, std::size_t outSize);

// SharedLogLevel, or -1 when the mapping cannot be opened or mapped.
std::int32_t log_ReadSharedLevel();

// The level a message is compared with: SharedLogLevel, else the default.
LogLevel log_CurrentLevel();

// The five-character level word of levels 1..5 ("ERROR", "WARN ", "INFO ",
// "DEBUG", "TRACE"); "TRACE" for any other level.
const char* log_LevelWord(LogLevel level);

// Composes one line of log_Print (dated in the machine's local time, like the
// day file's name) and appends it to the day's file of path (null: the
// default).
void log_AppendLine(const char* path, const char* tag, const char* levelWord, const char* text);

// The line writer behind log_Print; a module may put its own in place (the
// PKCS #11 library also copies every line to its standard output). Null
// restores log_AppendLine.
using LogLineWriter = void (*)(const char* path, const char* tag, const char* levelWord,
                               const char* text);
void log_SetLineWriter(LogLineWriter writer);

// Building blocks for such writers.
// The file a message goes to: log folder + the path's file name with its
// stem, the date and its extension ("%s_%4d-%02d-%02d%s"); null or empty
// path: the default stem and extension. Empty when no log folder is known.
std::string log_DayFilePath(const char* path, int year, int month, int day);
// "%4d-%02d-%02d %02d:%02d:%02d,%03d %s %s [%u|%u] " for the calling
// process and thread; tag null or empty: the default tag.
std::string log_LinePrefix(int year, int month, int day, int hour, int minute, int second,
                           int millisecond, const char* levelWord, const char* tag);
// Appends text to file in one write (the log folder must exist), every "\n"
// stored as CR LF. False when the file cannot be opened or written.
bool log_WriteText(const std::string& file, const std::string& text);

// Time helpers.
struct LogTimeVal {
    std::int64_t tv_sec;
    std::int64_t tv_usec;
};
// {seconds since 1970, the local clock's milliseconds x 1000}; returns 0.
int log_GetTimeOfDay(LogTimeVal* out);
// Seconds since 1970 as broken-down time of the fixed zone UTC+8 (no daylight
// saving); tm_year counts from 1900, tm_mon from 0. (The logs date their
// lines and files in local time instead: UTC+8 was the local time of the
// machines the suite was first made for.)
void log_TimeToTmUtc8(std::tm* out, std::int64_t seconds);
bool log_IsLeapYear(int year);

// Maps a caller's log path to the file in the log folder: its file name
// (after the last '\\' or '/') appended to the log folder. Empty when the
// path has no file name.
std::string log_MapPath(const char* path);

// ModuleDebugLog: the SKF library's second leveled log. Each line goes to the
// debugger output and to a daily file "<stem>_YYYY-MM-DD.log" in the log
// folder. Levels 1..4 produce lines; level 5 passes the gate but writes
// nothing. The current level is SharedLogLevel, else the default level read
// once from ModuleConfigIni (config.ini beside the module, [exe_config]
// loglevel, default 5).
//
// Never pass a PIN, key or decrypted data to the log: lengths only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/agent_log.h"

inline constexpr std::size_t MODLOG_HEX_BUFSIZE = 40960;
inline constexpr std::size_t MODLOG_HEX_MAX_DATA = 20479;
inline constexpr std::size_t MODLOG_LINE_BUFSIZE = 4096;

inline constexpr const char* MODLOG_SKF_TAG = "Tovren_GM";
inline constexpr const char* MODLOG_SKF_STEM = "C:\\kvsoft\\Tovren_Kalvio_RIRUV";

// "loglevel" of section "exe_config" in moduleFolder + "config.ini", or
// defaultLevel when the file or key is absent. The file is used only when it
// belongs to the caller or to root and neither group nor others may write it.
std::int32_t ModuleConfigIni_ReadLogLevel(const std::string& moduleFolder,
                                          std::int32_t defaultLevel = LOG_TRACE);

// Sets the tag, the file stem (a Windows-style path keeps its file name) and
// the default level. Before this call: "Tovren_GM", "C:\kvsoft\Tovren_Kalvio_RIRUV", 5.
void modlog_Init(const char* tag, const char* stem, std::int32_t defaultLevel);

// Leveled printf-style line.
void modlog_Print(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// One line with the bytes as upper-case hex digit pairs; more than 20479
// bytes: nothing is logged.
void modlog_PrintHex(LogLevel level, const void* data, std::size_t length);
// The hex text of data into out (MODLOG_HEX_BUFSIZE bytes, cleared first);
// 0, or -1 when out is null or data is longer than 20479 bytes.
int modlog_BytesToHex(const void* data, std::size_t length, char* out);
// SharedLogLevel, or the negated error code when the mapping cannot be opened.
std::int32_t modlog_ReadSharedLevel();

// ClientLog: the management tool's own leveled log. Each line goes to the
// debugger output and is appended to one file per local hour:
// "<stem>_YYYY-MM-DD-HH.log". The threshold is fixed at start-up from the
// tool's config.ini; the shared log level of the libraries plays no part.
//
// Levels 1 ERROR .. 4 DEBUG produce lines; level 5 and anything outside 1..4
// write nothing. Nothing here reports a failure: a missing folder only
// means missing lines. The log folder is never created here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kv::tool {

inline constexpr std::size_t kClientLogLineMax = 4096;  // whole line, line feed included
inline constexpr std::size_t kClientLogHexMax = 2047;   // longest buffer LogHex dumps
inline constexpr std::size_t kClientLogTextMax = 259;   // tag and stem

// "<log folder>/Tovren_Kalvio_DIzoRido", the stem the program passes.
std::string ClientLog_DefaultStem();

// Stores the threshold, the tag (the tool passes "CLIENT") and the stem;
// tag and stem are cut to 259 characters. Until it runs the threshold is 1
// and no file is written (no stem).
void LogInit(std::int32_t threshold, const char* tag, const char* stem);

// What the program start does: the threshold from "loglevel" of section
// "exe_config" in programFolder + "config.ini" (default 1), the tag "CLIENT"
// and the default stem.
void ClientLog_Start(const std::string& programFolder);

// One message line: "[LEVEL] TAG YYYY-MM-DD hh:mm:ss,000mmm tid:[0x..] text\n".
void LogWrite(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// One line of upper-case hex digits of the buffer (at most 2047 bytes; a
// longer buffer writes nothing), without prefix or time.
void LogHex(int level, const void* data, std::size_t length);

// Writes 2 x length upper-case hex digits into out after clearing all
// capacity bytes of it: 0; -1 (nothing written) when data or out is null or
// capacity is below 2 x length.
int HexEncode(const void* data, std::size_t length, std::size_t capacity, char* out);

}  // namespace kv::tool

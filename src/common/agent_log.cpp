/*
 * Checks each message against the current level, formats it and hands it to a line writer, by
 * default log_AppendLine, which reads the local time once, builds the day file's path and the line
 * prefix, and appends the line with CR LF line ends. The default stem, extension and tag sit in
 * one settings record guarded by g_settingsLock, and readers copy it through Settings(). The
 * default level and the writer are atomics swapped without that lock. Buffers go out as a header
 * line followed by hex rows in pieces of 256 bytes.
 */
#include "common/agent_log.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/log_output.h"
#include "common/log_pin_mapping.h"
#include "platform/clock.h"
#include "platform/fork_renew.h"
#include "platform/library_life.h"

namespace {

// Defaults in force until log_SetAgentPath replaces them; stem is a full path, of which
// log_DayFilePath uses only the file name.
struct AgentSettings {
    std::string stem = "c:\\kvsoft\\skfagent";
    std::string ext = ".log";
    std::string tag = "skfagent";
};

std::mutex g_settingsLock;
// The comma expression calls RenewInChild on the lock during static initialization; the bool only
// gives that call a place to run.
const bool g_settingsLockRenewed = (kv::plat::RenewInChild(g_settingsLock), true);
// Lasting: a thread still inside the library logs while the process ends.
kv::plat::Lasting<AgentSettings> g_settings;
std::atomic<LogLevel> g_defaultLevel{LOG_TRACE};
std::atomic<LogLineWriter> g_writer{nullptr};

// Returns a copy, so callers use the stem, extension and tag after the lock is released.
AgentSettings Settings() {
    std::lock_guard<std::mutex> lock(g_settingsLock);
    return *g_settings;
}

// The part of path after its last '\' or '/'.
std::string BaseName(const std::string& path) {
    size_t cut = path.find_last_of("\\/");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Split at the last '.': stem keeps everything when there is none.
void SplitPath(const std::string& path, const std::string& defaultExt, std::string& stem,
               std::string& ext) {
    size_t dot = path.rfind('.');
    if (dot == std::string::npos) {
        stem = path;
        ext = defaultExt;
    } else {
        stem = path.substr(0, dot);
        ext = path.substr(dot);
    }
}

// Smaller levels are more severe, so LOG_ERROR passes at any current level of 1 or more, and a
// current level of 0 or less passes nothing.
bool Gate(LogLevel level) { return level <= log_CurrentLevel(); }

std::string FormatV(const char* format, va_list ap) {
    char buf[LOG_MESSAGE_BUFSIZE];
    if (format == nullptr) return std::string();
    // vsnprintf returns the length the full text would have, so the result is cut to what fits: a
    // 5000-character message keeps 4095 characters.
    int n = std::vsnprintf(buf, sizeof buf, format, ap);
    if (n < 0) return std::string();
    return std::string(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
}

// prefix + text + "\n", cut so that the whole line fits the line buffer.
std::string AssembleLine(const std::string& prefix, const char* text) {
    std::string line = prefix;
    line += text != nullptr ? text : "";
    // Keeps at most 2046 characters, so the line with its '\n' is at most 2047 long.
    if (line.size() > LOG_LINE_BUFSIZE - 2) line.resize(LOG_LINE_BUFSIZE - 2);
    line += '\n';
    return line;
}

}  // namespace

void log_SetAgentPath(const char* path, const char* tag) {
    std::lock_guard<std::mutex> lock(g_settingsLock);
    // A null or empty path or tag falls back to the SKF built-ins rather than clearing the
    // setting.
    std::string p = path != nullptr && *path != '\0' ? path : LOG_SKF_AGENT_PATH;
    SplitPath(p, ".log", g_settings->stem, g_settings->ext);
    g_settings->tag = tag != nullptr && *tag != '\0' ? tag : LOG_SKF_AGENT_TAG;
}

void log_InitAgentWith(const char* builtInPath, const char* tag) {
    g_defaultLevel = LOG_TRACE;
    log_SetAgentPath(builtInPath, tag);
}

void log_InitAgent() { log_InitAgentWith(LOG_SKF_AGENT_PATH, LOG_SKF_AGENT_TAG); }

void log_SetDefaultLevel(LogLevel level) { g_defaultLevel = level; }
LogLevel log_GetDefaultLevel() { return g_defaultLevel; }

std::int32_t log_ReadSharedLevel() {
    std::int32_t level = 0;
    // Any failure to read the shared level comes back as -1, which log_CurrentLevel takes as a cue
    // to use the default.
    if (SharedLogLevel_ReadForLog(&level) != 0) return -1;
    return level;
}

LogLevel log_CurrentLevel() {
    std::int32_t current = log_ReadSharedLevel();
    if (current < 0) current = g_defaultLevel;
    return current;
}

const char* log_LevelWord(LogLevel level) {
    switch (level) {
        case LOG_ERROR:
            return "ERROR";
        case LOG_WARN:
            return "WARN ";
        case LOG_INFO:
            return "INFO ";
        case LOG_DEBUG:
            return "DEBUG";
        default:
            return "TRACE";
    }
}

std::string log_MapPath(const char* path) {
    if (path == nullptr) return std::string();
    std::string base = BaseName(path);
    // An empty name, "." or ".." would name the folder itself or its parent, so no file is mapped.
    if (base.empty() || base == "." || base == "..") return std::string();
    std::string folder = LogOutput_Folder();
    if (folder.empty()) return std::string();
    if (folder.back() != '/') folder += '/';
    return folder + base;
}

std::string log_DayFilePath(const char* path, int year, int month, int day) {
    AgentSettings s = Settings();
    std::string stem, ext;
    std::string base = path != nullptr ? BaseName(path) : std::string();
    if (!base.empty()) {
        SplitPath(base, s.ext, stem, ext);
    } else {
        stem = BaseName(s.stem);
        ext = s.ext;
    }
    if (stem.empty()) return std::string();
    char date[64];
    // Example: stem "skfagent", ext ".log" and the date give "skfagent_YYYY-MM-DD.log", which
    // log_MapPath then places in the log folder.
    std::snprintf(date, sizeof date, "_%4d-%02d-%02d", year, month, day);
    std::string name = stem + date + ext;
    if (name.size() > 255) return std::string();  // the file-name buffer's bound
    return log_MapPath(name.c_str());
}

std::string log_LinePrefix(int year, int month, int day, int hour, int minute, int second,
                           int millisecond, const char* levelWord, const char* tag) {
    std::string defTag;
    if (tag == nullptr || *tag == '\0') {
        defTag = Settings().tag;
        tag = defTag.c_str();
    }
    char buf[LOG_LINE_BUFSIZE];
    std::snprintf(buf, sizeof buf, "%4d-%02d-%02d %02d:%02d:%02d,%03d %s %s [%u|%u] ", year, month,
                  day, hour, minute, second, millisecond, levelWord != nullptr ? levelWord : "",
                  tag, kv::plat::ProcessId(), kv::plat::ThreadId());
    return buf;
}

bool log_WriteText(const std::string& file, const std::string& text) {
    if (file.empty()) return false;
    std::string out;
    out.reserve(text.size() + 16);
    // Every '\n' becomes CR LF, and the whole text, a hex piece included, reaches the file in one
    // append.
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return LogOutput_Append(file, out);
}

void log_AppendLine(const char* path, const char* tag, const char* levelWord, const char* text) {
    // One reading of the machine's local time names the day file and stamps
    // the line, as in every other log of the suite: a line is never dated
    // ahead of the clock, and a process writes one day file per local day.
    const kv::plat::LocalTime t = kv::plat::LocalNow();
    std::string file = log_DayFilePath(path, t.year, t.month, t.day);
    if (file.empty()) return;
    std::string prefix = log_LinePrefix(t.year, t.month, t.day, t.hour, t.minute, t.second,
                                        t.millisecond, levelWord, tag);
    log_WriteText(file, AssembleLine(prefix, text));
}

void log_SetLineWriter(LogLineWriter writer) { g_writer = writer; }

void log_Print(LogLevel level, const char* path, const char* tag, const char* format, ...) {
    if (!Gate(level)) return;
    LogLineWriter writer = g_writer.load();
    // The day file is the only place a line of the default writer goes.
    if (writer == nullptr && LogOutput_Folder().empty()) return;
    va_list ap;
    va_start(ap, format);
    std::string text = FormatV(format, ap);
    va_end(ap);
    if (writer == nullptr) writer = log_AppendLine;
    writer(path, tag, log_LevelWord(level), text.c_str());
}

void log_PrintBuffer(LogLevel level, const char* path, const char* tag, const void* data,
                     std::size_t length, const char* format, ...) {
    if (!Gate(level)) return;
    if (data == nullptr || length == 0) return;
    if (LogOutput_Folder().empty()) return;
    // log_PrintBuffer does not use the line writer: the header and the hex rows always go straight
    // to the day file.
    const kv::plat::LocalTime lt = kv::plat::LocalNow();
    std::string file = log_DayFilePath(path, lt.year, lt.month, lt.day);
    if (file.empty()) return;
    LogTimeVal tv{};
    // The milliseconds of the prefix come from log_GetTimeOfDay, whose microseconds are local
    // milliseconds times 1000.
    log_GetTimeOfDay(&tv);
    va_list ap;
    va_start(ap, format);
    std::string text = FormatV(format, ap);
    va_end(ap);
    std::string prefix =
        log_LinePrefix(lt.year, lt.month, lt.day, lt.hour, lt.minute, lt.second,
                       static_cast<int>(tv.tv_usec / 1000), log_LevelWord(level), tag);
    // When the header cannot be written, the hex rows are not attempted.
    if (!log_WriteText(file, AssembleLine(prefix, text.c_str()))) return;

    log_HexPieces(data, length, [&](const std::string& piece) { log_WriteText(file, piece); });
}

void log_HexPieces(const void* data, std::size_t length,
                   const std::function<void(const std::string& piece)>& write) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // Two bytes beyond the row text's maximum leave room for the '\n' stored at rows[len], since
    // len is at most LOG_HEXROWS_BUFSIZE - 1.
    char rows[LOG_HEXROWS_BUFSIZE + 2];
    for (std::size_t offset = 0; offset < length; offset += LOG_HEX_PIECE) {
        std::size_t n = std::min(LOG_HEX_PIECE, length - offset);
        std::size_t len = log_HexRows(static_cast<std::uint32_t>(offset), bytes + offset, n, rows,
                                      LOG_HEXROWS_BUFSIZE);
        rows[len] = '\n';
        write(std::string(rows, len + 1));
    }
}

std::size_t log_HexRows(std::uint32_t baseOffset, const void* data, std::size_t count, char* out,
                        std::size_t outSize) {
    if (out == nullptr || outSize == 0) return 0;
    out[0] = '\0';
    if (data == nullptr || count == 0) return 0;
    count = std::min(count, LOG_HEX_PIECE);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    const unsigned pid = kv::plat::ProcessId();
    const unsigned tid = kv::plat::ThreadId();

    std::string text;
    // A row, its separating '\n' included, is at most 102 characters, so 110 per 16 bytes holds
    // the text without regrowth.
    text.reserve(count / 16 * 110 + 110);
    char cell[64];
    for (std::size_t row = 0; row < count; row += 16) {
        if (row != 0) text += '\n';
        std::snprintf(cell, sizeof cell, "[%u|%u]  %04x ", pid, tid,
                      static_cast<unsigned>(baseOffset + row));
        text += cell;
        const std::size_t n = std::min<std::size_t>(16, count - row);
        for (std::size_t i = 0; i < 16; ++i) {
            // An extra space before bytes 0 and 8 splits the hex column into two groups of eight;
            // a short last row is padded with three spaces per missing byte, so its character
            // column lines up.
            if (i == 0 || i == 8) text += ' ';
            if (i < n) {
                std::snprintf(cell, sizeof cell, "%02x ", bytes[row + i]);
                text += cell;
            } else {
                text += "   ";
            }
        }
        text += ' ';
        for (std::size_t i = 0; i < n; ++i) {
            std::uint8_t b = bytes[row + i];
            // Printable ASCII is shown as itself and every other byte as '.'; for example, 0x41
            // prints "41 " in the hex column and 'A' here.
            text += (b >= 0x20 && b <= 0x7E) ? static_cast<char>(b) : '.';
        }
    }
    std::size_t len = std::min(text.size(), outSize - 1);
    std::memcpy(out, text.data(), len);
    out[len] = '\0';
    return len;
}

char* log_GetFileExt(const char* path, char* out, std::size_t outSize) {
    if (out == nullptr || outSize == 0) return out;
    std::string ext;
    const char* dot = path != nullptr ? std::strrchr(path, '.') : nullptr;
    // strrchr finds the last '.' anywhere in the path, and the extension that is copied includes
    // the dot.
    if (dot != nullptr)
        ext = dot;
    else
        ext = Settings().ext;
    std::size_t len = std::min(ext.size(), outSize - 1);
    std::memcpy(out, ext.data(), len);
    out[len] = '\0';
    return out;
}

int log_GetTimeOfDay(LogTimeVal* out) {
    if (out == nullptr) return 0;
    out->tv_sec = kv::plat::WallNow().seconds;
    // Seconds come from the wall clock and the fraction from the local clock's milliseconds, so
    // tv_usec is always a multiple of 1000.
    out->tv_usec = static_cast<std::int64_t>(kv::plat::LocalNow().millisecond) * 1000;
    return 0;
}

bool log_IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

void log_TimeToTmUtc8(std::tm* out, std::int64_t seconds) {
    if (out == nullptr) return;
    // 28800 seconds is eight hours, the UTC+8 offset; instants before the epoch are clamped to 0.
    std::int64_t t = seconds + 28800;
    if (t < 0) t = 0;
    std::tm r{};
    const std::int64_t sod = t % 86400;
    r.tm_hour = static_cast<int>(sod / 3600);
    r.tm_min = static_cast<int>(sod % 3600 / 60);
    r.tm_sec = static_cast<int>(sod % 60);
    std::int64_t d = t / 86400;
    r.tm_wday = static_cast<int>((d + 4) % 7);
    int year = 1970;
    // Whole years are subtracted until d falls inside one, leaving d as the day of that year.
    for (;;) {
        const int len = log_IsLeapYear(year) ? 366 : 365;
        if (d < len) break;
        d -= len;
        ++year;
    }
    r.tm_yday = static_cast<int>(d);
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int month = 0;
    // The month loop stops at 11, so any remaining days belong to December; February gets 29 days
    // in a leap year.
    for (; month < 11; ++month) {
        int len = kDays[month] + (month == 1 && log_IsLeapYear(year) ? 1 : 0);
        if (d < len) break;
        d -= len;
    }
    r.tm_year = year - 1900;
    r.tm_mon = month;
    // Example: seconds 0 gives t 28800, which is 08:00:00 on day 0 of the epoch: tm_year 70,
    // tm_mon 0, tm_mday 1, tm_wday 4.
    r.tm_mday = static_cast<int>(d) + 1;
    r.tm_isdst = 0;
    *out = r;
}

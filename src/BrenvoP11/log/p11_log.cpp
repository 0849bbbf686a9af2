#include "log/p11_log.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "common/log_output.h"
#include "common/log_pin_mapping.h"
#include "platform/clock.h"
#include "platform/debug_out.h"
#include "platform/fork_renew.h"

namespace p11::log {
namespace {

std::atomic<LogLevel> g_configured{LOG_TRACE};

// The default file (stem and extension) and tag. Kept in a function-local
// object: the library's attach code runs before other files' globals exist.
// Made by that code; a child made by fork gets the lock anew (the texts are
// only replaced at the load).
struct Defaults {
    std::mutex lock;
    std::string stem = "p11agent";
    std::string ext = ".log";
    std::string tag = kAgentBootTag;
};

Defaults& TheDefaults() {
    static Defaults* d = [] {
        auto* made = new Defaults();
        kv::plat::RenewInChild(made->lock);
        return made;
    }();
    return *d;
}

std::string BaseName(const char* path) {
    std::string p = path != nullptr ? path : "";
    std::size_t cut = p.find_last_of("\\/");
    return cut == std::string::npos ? p : p.substr(cut + 1);
}

// stem and extension of a file name split at its last '.'; no '.': the
// whole name is the stem and the extension stays.
void Split(const std::string& name, std::string& stem, std::string& ext) {
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) {
        stem = name;
    } else {
        stem = name.substr(0, dot);
        ext = name.substr(dot);
    }
}

std::string FormatV(const char* format, va_list ap) {
    char buf[LOG_MESSAGE_BUFSIZE];
    if (format == nullptr) return std::string();
    int n = std::vsnprintf(buf, sizeof buf, format, ap);
    if (n < 0) return std::string();
    return std::string(buf, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1));
}

// The day's file of path (null: the default), the line prefix for this moment.
struct LineStart {
    std::string file;
    std::string prefix;
};

LineStart Start(const char* path, const char* tag, const char* levelWord) {
    const kv::plat::LocalTime t = kv::plat::LocalNow();
    std::string stem, ext, defTag;
    {
        Defaults& d = TheDefaults();
        std::lock_guard<std::mutex> lock(d.lock);
        stem = d.stem;
        ext = d.ext;
        defTag = d.tag;
    }
    const std::string base = BaseName(path);
    if (!base.empty()) Split(base, stem, ext);
    if (tag == nullptr || *tag == '\0') tag = defTag.c_str();
    LineStart s;
    char date[32];
    std::snprintf(date, sizeof date, "_%4d-%02d-%02d", t.year, t.month, t.day);
    if (!stem.empty()) s.file = log_MapPath((stem + date + ext).c_str());
    s.prefix = log_LinePrefix(t.year, t.month, t.day, t.hour, t.minute, t.second, t.millisecond,
                              levelWord, tag);
    return s;
}

std::string Line(const std::string& prefix, const std::string& text) {
    std::string line = prefix + text;
    if (line.size() > LOG_LINE_BUFSIZE - 2) line.resize(LOG_LINE_BUFSIZE - 2);
    line += '\n';
    return line;
}

// Logging leaves the thread's last error as the caller set it.
class KeepLastError {
public:
    KeepLastError() : saved_(errno) {}
    ~KeepLastError() { errno = saved_; }
    KeepLastError(const KeepLastError&) = delete;
    KeepLastError& operator=(const KeepLastError&) = delete;

private:
    int saved_;
};

void Emit(const std::string& file, const std::string& text) {
    if (!file.empty()) log_WriteText(file, text);
    kv::plat::DebugOutput(text);
}

}  // namespace

void SetDefault(const char* path, const char* tag) {
    Defaults& d = TheDefaults();
    std::lock_guard<std::mutex> lock(d.lock);
    Split(BaseName(path), d.stem, d.ext);
    if (tag != nullptr && *tag != '\0') d.tag = tag;
}
void SetConfiguredLevel(LogLevel level) { g_configured = level; }
LogLevel ConfiguredLevel() { return g_configured; }

LogLevel CurrentLevel() {
    std::int32_t level = 0;
    if (SharedLogLevel_ReadForLog(&level) == 0) return level;
    return g_configured;
}

bool Enabled(LogLevel level) {
    // A line goes to its day file and the debugger output: one that neither
    // takes is not built.
    return level <= CurrentLevel() &&
           (kv::plat::DebugOutputActive() || !LogOutput_Folder().empty());
}

void ForgetSharedLevel() { SharedLogLevel_ForgetForLog(); }

namespace {

// Writes one formatted line; the file it went to.
std::string PrintV(LogLevel level, const char* path, const char* tag, const char* format,
                   va_list ap) {
    const std::string text = FormatV(format, ap);
    LineStart s = Start(path, tag, log_LevelWord(level));
    Emit(s.file, Line(s.prefix, text));
    return s.file;
}

}  // namespace

void Print(LogLevel level, const char* path, const char* tag, const char* format, ...) {
    const KeepLastError keep;
    if (!Enabled(level)) return;
    va_list ap;
    va_start(ap, format);
    PrintV(level, path, tag, format, ap);
    va_end(ap);
}

void PrintHex(LogLevel level, const char* path, const char* tag, const void* data,
              std::size_t length, const char* format, ...) {
    const KeepLastError keep;
    if (data == nullptr || length == 0 || !Enabled(level)) return;
    va_list ap;
    va_start(ap, format);
    const std::string file = PrintV(level, path, tag, format, ap);
    va_end(ap);
    log_HexPieces(data, length, [&](const std::string& piece) { Emit(file, piece); });
}

}  // namespace p11::log

/*
 * Writes leveled lines to the debugger output and to a file per day. Each print first passes Gate,
 * which takes the shared level from modlog_ReadSharedLevel and falls back to g_defaultLevel when
 * that read gives a negative error code. It then builds the line in a fixed stack buffer and hands
 * the same text to both outputs. g_lock guards the tag and stem that modlog_Init replaces, and is
 * renewed in forked children. ModuleConfigIni_ReadLogLevel only reads a level from a module's
 * config.ini and touches none of this state.
 */
#include "common/module_log.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "common/log_output.h"
#include "common/log_pin_mapping.h"
#include "platform/clock.h"
#include "platform/debug_out.h"
#include "platform/files.h"
#include "platform/fork_renew.h"
#include "platform/library_life.h"
#include "platform/profile.h"
#include "platform/text.h"

namespace {

std::mutex g_lock;
const bool g_lockRenewed = (kv::plat::RenewInChild(g_lock), true);
// Lasting: a thread still inside the library logs while the process ends.
kv::plat::Lasting<std::string> g_tag{MODLOG_SKF_TAG};
kv::plat::Lasting<std::string> g_stem{MODLOG_SKF_STEM};
// Atomic because Gate reads it without g_lock while modlog_Init writes it under the lock.
std::atomic<std::int32_t> g_defaultLevel{LOG_TRACE};

// Any other level, such as LOG_TRACE, yields null, so modlog_Print writes nothing for it even when
// Gate lets it through.
const char* Prefix(LogLevel level) {
    switch (level) {
        case LOG_ERROR:
            return "[ERROR] ";
        case LOG_WARN:
            return "[WARN] ";
        case LOG_INFO:
            return "[INFO] ";
        case LOG_DEBUG:
            return "[DEBUG] ";
        default:
            return nullptr;
    }
}

// A negative read means the mapping could not be opened (for example -2 when it is missing). In
// that case the default level decides: with the default 5, every level up to 5 passes.
bool Gate(LogLevel level) {
    std::int32_t current = modlog_ReadSharedLevel();
    if (current < 0) current = g_defaultLevel;
    return level <= current;
}

// A line goes to the debugger output and the day file: nothing to build when
// neither takes it.
bool Wanted() { return kv::plat::DebugOutputActive() || !LogOutput_Folder().empty(); }

// The stem is copied under g_lock because modlog_Init may replace it at the same time. The date
// comes from the LocalTime that stamps the line, so the file always matches the date written in
// the line. log_MapPath turns the combined name into the file to write, and an empty result skips
// the file.
std::string DayFile(const kv::plat::LocalTime& t) {
    std::string stem;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        stem = *g_stem;
    }
    char date[48];
    std::snprintf(date, sizeof date, "_%04d-%02d-%02d.log", t.year, t.month, t.day);
    return log_MapPath((stem + date).c_str());
}

}  // namespace

// A '/' is added only when missing. The file is tried first as owned by the caller, then as owned
// by root, each read capped at 1 MiB (1u << 20). An empty folder, a failed read or a missing key
// all yield defaultLevel.
std::int32_t ModuleConfigIni_ReadLogLevel(const std::string& moduleFolder,
                                          std::int32_t defaultLevel) {
    if (moduleFolder.empty()) return defaultLevel;
    std::string path = moduleFolder;
    if (path.back() != '/') path += '/';
    path += "config.ini";
    std::string text;
    if (!kv::plat::ReadTrustedFile(path, kv::plat::UserId(), text, 1u << 20) &&
        !kv::plat::ReadTrustedFile(path, 0, text, 1u << 20))
        return defaultLevel;
    return kv::plat::Profile::Parse(text).GetInt("exe_config", "loglevel", defaultLevel);
}

void modlog_Init(const char* tag, const char* stem, std::int32_t defaultLevel) {
    std::lock_guard<std::mutex> lock(g_lock);
    *g_tag = tag != nullptr ? tag : MODLOG_SKF_TAG;
    *g_stem = stem != nullptr ? stem : MODLOG_SKF_STEM;
    g_defaultLevel = defaultLevel;
}

std::int32_t modlog_ReadSharedLevel() {
    std::int32_t level = 0;
    std::int32_t r = SharedLogLevel_ReadForLog(&level);
    return r != 0 ? r : level;
}

void modlog_Print(LogLevel level, const char* format, ...) {
    // The cheap level test runs first, and Wanted runs before any formatting, so a dropped line
    // costs no clock read or snprintf.
    if (!Gate(level)) return;
    const char* prefix = Prefix(level);
    if (prefix == nullptr || !Wanted()) return;

    const kv::plat::LocalTime t = kv::plat::LocalNow();
    std::string tag;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        tag = *g_tag;
    }
    char line[MODLOG_LINE_BUFSIZE];
    int n = std::snprintf(line, sizeof line, "%s%s %04d-%02d-%02d %02d:%02d:%02d,%03d [%u:%u] ",
                          prefix, tag.c_str(), t.year, t.month, t.day, t.hour, t.minute, t.second,
                          t.millisecond, kv::plat::ProcessId(), kv::plat::ThreadId());
    // snprintf returns the length it wanted, not what it wrote. Clamping to sizeof line - 2 (4094)
    // keeps two bytes for the newline and the terminator; a 5000-byte header would leave used at
    // 4094 and skip the message.
    std::size_t used =
        std::min<std::size_t>(n < 0 ? 0 : static_cast<std::size_t>(n), sizeof line - 2);
    if (format != nullptr && used < sizeof line - 2) {
        va_list ap;
        va_start(ap, format);
        // When the message is cut short, m is its full length. The clamp below brings used back to
        // 4094, so the newline overwrites the last character written and the terminator lands at
        // 4095.
        int m = std::vsnprintf(line + used, sizeof line - 1 - used, format, ap);
        va_end(ap);
        if (m > 0)
            used = std::min<std::size_t>(used + static_cast<std::size_t>(m), sizeof line - 2);
    }
    line[used++] = '\n';
    line[used] = '\0';
    std::string text(line, used);

    kv::plat::DebugOutput(text);
    std::string file = DayFile(t);
    if (!file.empty()) log_WriteText(file, text);
}

// out is cleared before the checks, so a failed call leaves an empty string. 20479 bytes give
// 40958 digits, which fit the 40960-byte buffer with the terminator. Null data with zero length is
// accepted and gives empty text.
int modlog_BytesToHex(const void* data, std::size_t length, char* out) {
    if (out == nullptr) return -1;
    std::memset(out, 0, MODLOG_HEX_BUFSIZE);
    if (length > MODLOG_HEX_MAX_DATA || (data == nullptr && length != 0)) return -1;
    kv::plat::HexEncodeTo(data, length, out, kv::plat::HexCase::Upper);
    return 0;
}

// Unlike modlog_BytesToHex, this rejects null data even at zero length. The 40960-byte buffer
// lives on the heap rather than the stack. The debugger gets the bare hex, while the file line
// carries only process and thread ids, with no level prefix or time.
void modlog_PrintHex(LogLevel level, const void* data, std::size_t length) {
    if (!Gate(level)) return;
    if (data == nullptr || !Wanted()) return;
    auto hex = std::make_unique<char[]>(MODLOG_HEX_BUFSIZE);
    if (modlog_BytesToHex(data, length, hex.get()) != 0) return;
    std::string text(hex.get(), length * 2);
    text += '\n';

    kv::plat::DebugOutput(text);
    const kv::plat::LocalTime t = kv::plat::LocalNow();
    std::string file = DayFile(t);
    if (file.empty()) return;
    char head[64];
    std::snprintf(head, sizeof head, "[%u:%u] ", kv::plat::ProcessId(), kv::plat::ThreadId());
    log_WriteText(file, head + text);
}

/*
 * Writes the tool's own leveled log. A mutex-guarded Settings holds the threshold, tag and file
 * stem; LogInit or ClientLog_Start set it, and each write takes a copy so formatting runs without
 * the lock. LogWrite and LogHex check the level and whether any output would take the line. They
 * build it in a stack buffer and hand it to Emit, which sends it to the debugger output and, when
 * a stem is set, appends it to the hourly file. HexEncode is shared with the certificate code.
 */
#include "tool/core/client_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/log_output.h"
#include "common/module_log.h"
#include "platform/clock.h"
#include "platform/debug_out.h"
#include "platform/folders.h"
#include "platform/text.h"

namespace kv::tool {
namespace {

struct Settings {
    std::int32_t threshold = 1;
    std::string tag;
    std::string stem;
};

std::mutex g_lock;
Settings g_settings;

// Copies the settings so a concurrent LogInit cannot change the tag or stem while a line is being
// built.
Settings Current() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_settings;
}

// Levels outside 1..4 map to null, which makes the writers drop the line.
const char* Prefix(int level) {
    switch (level) {
        case 1:
            return "[ERROR] ";
        case 2:
            return "[WARN] ";
        case 3:
            return "[INFO] ";
        case 4:
            return "[DEBUG] ";
        default:
            return nullptr;
    }
}

// Hour 9 yields "<stem>_YYYY-MM-DD-09.log", so each local hour gets a new file.
std::string FileFor(const std::string& stem, const kv::plat::LocalTime& t) {
    char name[64];
    std::snprintf(name, sizeof name, "_%04d-%02d-%02d-%02d.log", t.year, t.month, t.day, t.hour);
    return stem + name;
}

// The folder of the day files ("./" for a bare stem).
std::string StemFolder(const std::string& stem) {
    // "logs/tool" gives "logs/"; a stem with no slash uses the current folder.
    const std::size_t slash = stem.rfind('/');
    return slash == std::string::npos ? std::string("./") : stem.substr(0, slash + 1);
}

// A line goes to the debugger output and the day file: nothing to build when
// neither takes it.
bool Wanted(const Settings& s) {
    return !s.stem.empty() ? LogOutput_Wanted(StemFolder(s.stem)) : kv::plat::DebugOutputActive();
}

void Emit(const Settings& s, const kv::plat::LocalTime& t, const char* line, std::size_t len) {
    kv::plat::DebugOutput(std::string_view(line, len));
    if (s.stem.empty()) return;
    LogOutput_Append(FileFor(s.stem, t), std::string_view(line, len));
}

std::string Cut(const char* text) {
    if (text == nullptr) return {};
    // Reads at most kClientLogTextMax bytes, so an unterminated or overlong argument is cut rather
    // than overrun.
    std::size_t n = strnlen(text, kClientLogTextMax);
    return std::string(text, n);
}

}  // namespace

std::string ClientLog_DefaultStem() { return kv::plat::LogFolder() + "Tovren_Kalvio_DIzoRido"; }

void LogInit(std::int32_t threshold, const char* tag, const char* stem) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_settings.threshold = threshold;
    g_settings.tag = Cut(tag);
    g_settings.stem = Cut(stem);
}

void ClientLog_Start(const std::string& programFolder) {
    const std::int32_t level = ModuleConfigIni_ReadLogLevel(programFolder, 1);
    LogInit(level, "CLIENT", ClientLog_DefaultStem().c_str());
}

void LogWrite(int level, const char* format, ...) {
    const Settings s = Current();
    if (level > s.threshold) return;
    const char* prefix = Prefix(level);
    if (prefix == nullptr || format == nullptr || !Wanted(s)) return;

    // The same reading stamps the line and picks its file, so a line written on the hour boundary
    // lands in the file its stamp names.
    const kv::plat::LocalTime t = kv::plat::LocalNow();  // one reading: line and file name
    char line[kClientLogLineMax + 1];
    int head =
        std::snprintf(line, sizeof line, "%s%s %04d-%02d-%02d %02d:%02d:%02d,%06d tid:[%#x] ",
                      prefix, s.tag.c_str(), t.year, t.month, t.day, t.hour, t.minute, t.second,
                      t.millisecond, kv::plat::ThreadId());
    if (head < 0) return;
    std::size_t len = static_cast<std::size_t>(head);
    // snprintf answers the length it wanted, which can exceed the buffer; the clamp keeps len
    // inside it.
    if (len > kClientLogLineMax - 1) len = kClientLogLineMax - 1;
    // The text fills what is left, keeping one byte for the line feed.
    std::va_list args;
    va_start(args, format);
    // n is the untruncated length. Example: head 60 and a 5000-character text; vsnprintf stores
    // 4035 characters, len becomes 4095 and the line feed takes index 4095, so the line is 4096
    // bytes.
    int n = std::vsnprintf(line + len, kClientLogLineMax - len, format, args);
    va_end(args);
    std::size_t text = len;
    if (n > 0)
        len += static_cast<std::size_t>(n) < kClientLogLineMax - len ? static_cast<std::size_t>(n)
                                                                     : kClientLogLineMax - len - 1;
    // Names in the text come from tokens: a line break or other control
    // character in them must not start a line of its own.
    for (; text < len; ++text)
        if (static_cast<unsigned char>(line[text]) < 0x20 && line[text] != '\t') line[text] = '.';
    // The line feed overwrites the terminating NUL, so the buffer needs the extra byte from
    // kClientLogLineMax + 1.
    line[len++] = '\n';
    Emit(s, t, line, len);
}

void LogHex(int level, const void* data, std::size_t length) {
    const Settings s = Current();
    if (level > s.threshold) return;
    if (length > kClientLogHexMax || !Wanted(s)) return;
    char line[kClientLogLineMax];
    // The largest dump, 2047 bytes, needs 4094 digits plus the line feed, which fits the 4096-byte
    // buffer.
    if (HexEncode(data, length, sizeof line, line) != 0) return;
    std::size_t len = 2 * length;
    line[len++] = '\n';
    Emit(s, kv::plat::LocalNow(), line, len);
}

int HexEncode(const void* data, std::size_t length, std::size_t capacity, char* out) {
    if (data == nullptr || out == nullptr) return -1;
    if (length > capacity / 2) return -1;
    // Clearing the whole capacity leaves the digits NUL-terminated whenever capacity exceeds 2 x
    // length.
    std::memset(out, 0, capacity);
    kv::plat::HexEncodeTo(data, length, out, kv::plat::HexCase::Upper);
    return 0;
}

}  // namespace kv::tool

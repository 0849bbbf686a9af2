/*
 * Keeps the process-wide trace file name under a mutex and writes plain text, result codes and hex
 * dumps for the library trace. Each writer reads the name through LibTraceFile, which maps it into
 * the log folder, and hands one finished string to LogOutput_Append. While no name is set only the
 * debugger output receives text and text or code lines, and hex dumps go nowhere.
 */
#include "common/lib_trace.h"

#include <cstdio>
#include <mutex>

#include "common/agent_log.h"
#include "common/log_output.h"
#include "platform/clock.h"
#include "platform/debug_out.h"
#include "platform/fork_renew.h"
#include "platform/library_life.h"

namespace {

std::mutex g_lock;
// Calls RenewInChild on the lock during static initialisation; the bool exists only to make that
// call happen.
const bool g_lockRenewed = (kv::plat::RenewInChild(g_lock), true);
// As set by the caller (Windows-style or a file name). Lasting: a thread
// still inside a library traces while the process ends.
kv::plat::Lasting<std::string> g_path;

void Append(const std::string& text) {
    std::string file = LibTraceFile();
    if (!file.empty()) LogOutput_Append(file, text);
}

}  // namespace

void LibTraceSetPath(const char* path) {
    std::lock_guard<std::mutex> lock(g_lock);
    *g_path = path != nullptr ? path : "";
}

std::string LibTraceFile() {
    std::string path;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        path = *g_path;
    }
    // An empty name skips log_MapPath, so with no path set there is no file.
    if (path.empty()) return path;
    return log_MapPath(path.c_str());
}

void LibTraceWrite(const char* text) {
    if (text == nullptr) text = "";
    kv::plat::DebugOutput(text);
    std::string file = LibTraceFile();
    if (file.empty()) return;
    // The prefix is built in a fixed buffer and joined with the text so the file gets a single
    // append.
    const kv::plat::LocalTime t = kv::plat::LocalNow();
    char prefix[96];
    std::snprintf(prefix, sizeof prefix, "%04d-%02d-%02d %02d:%02d:%02d,%06d THREAD : 0x%08X ",
                  t.year, t.month, t.day, t.hour, t.minute, t.second, t.millisecond,
                  kv::plat::ThreadId());
    LogOutput_Append(file, std::string(prefix) + text);
}

void LibTraceWriteCode(std::uint32_t code) {
    char line[32];
    std::snprintf(line, sizeof line, "0x%08X \r\n", code);
    kv::plat::DebugOutput(line);
    Append(line);
}

void LibTraceHexDump(const std::uint8_t* data, std::uint32_t count, char* scratch) {
    (void)scratch;
    // Null data with a nonzero count writes nothing; null with a count of zero still writes the
    // closing "\r\n".
    if (data == nullptr && count != 0) return;
    const std::string file = LibTraceFile();
    if (file.empty()) return;
    std::string dump;
    dump.reserve(count * 3 + count / 16 * 16 + 2);
    char cell[8];
    for (std::uint32_t i = 0; i < count; ++i) {
        std::snprintf(cell, sizeof cell, "%02X ", data[i]);
        dump += cell;
        // After every 16th byte a break and 14 blanks indent the next row; 32 bytes give two rows,
        // then the indent and a final "\r\n".
        if ((i + 1) % 16 == 0) dump += "\r\n              ";
    }
    dump += "\r\n";
    LogOutput_Append(file, dump);
}

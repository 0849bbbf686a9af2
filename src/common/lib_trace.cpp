#include "common/lib_trace.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/agent_log.h"
#include "common/log_output.h"
#include "platform/clock.h"
#include "platform/debug_out.h"
#include "platform/fork_renew.h"

namespace {

std::mutex g_lock;
const bool g_lockRenewed = (kv::plat::RenewInChild(g_lock), true);
// The file name of the path the caller set (Windows-style or a file name):
// only the name counts, the file goes to the log folder. Kept in a fixed
// buffer of static storage, with no destructor and no heap block: a call
// still inside when the process ends writes its lines while exit() destroys
// static objects, and a library unloaded leaves nothing behind.
char g_name[256];

void Append(const std::string& text) {
    std::string file = LibTraceFile();
    if (!file.empty()) LogOutput_Append(file, text);
}

}  // namespace

void LibTraceSetPath(const char* path) {
    const std::string p = path != nullptr ? path : "";
    const size_t cut = p.find_last_of("\\/");
    std::string name = cut == std::string::npos ? p : p.substr(cut + 1);
    if (name.size() >= sizeof g_name) name.clear();  // no file has so long a name
    std::lock_guard<std::mutex> lock(g_lock);
    std::memcpy(g_name, name.c_str(), name.size() + 1);
}

std::string LibTraceFile() {
    char name[sizeof g_name];
    {
        std::lock_guard<std::mutex> lock(g_lock);
        std::memcpy(name, g_name, sizeof name);
    }
    if (name[0] == '\0') return std::string();
    return log_MapPath(name);
}

void LibTraceWrite(const char* text) {
    if (text == nullptr) text = "";
    kv::plat::DebugOutput(text);
    std::string file = LibTraceFile();
    if (file.empty()) return;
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
    if (data == nullptr && count != 0) return;
    const std::string file = LibTraceFile();
    if (file.empty()) return;
    std::string dump;
    dump.reserve(count * 3 + count / 16 * 16 + 2);
    char cell[8];
    for (std::uint32_t i = 0; i < count; ++i) {
        std::snprintf(cell, sizeof cell, "%02X ", data[i]);
        dump += cell;
        if ((i + 1) % 16 == 0) dump += "\r\n              ";
    }
    dump += "\r\n";
    LogOutput_Append(file, dump);
}

/*
 * Routes the device library's diagnostics: Debug goes to the platform debugger output, and the
 * rest goes to the library trace log, whose path SetTraceFile sets to the device-library path.
 */
#include "KV_HD_Ulvar7/trace.h"

#include "common/lib_trace.h"
#include "platform/debug_out.h"

namespace uktrace {

void Debug(const char* text) { kv::plat::DebugOutput(text); }
void Write(const char* text) { LibTraceWrite(text); }
void WriteCode(uint32_t code) { LibTraceWriteCode(code); }
void HexDump(const uint8_t* data, size_t count) {
    char scratch[256];
    LibTraceHexDump(data, static_cast<uint32_t>(count), scratch);
}
void SetTraceFile() { LibTraceSetPath(LIBTRACE_DEVICE_LIB_PATH); }
bool TraceFileSet() { return !LibTraceFile().empty(); }

}  // namespace uktrace

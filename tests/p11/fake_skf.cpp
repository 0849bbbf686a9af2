// A stand-in SKF library with a handful of exports, for the binding tests:
// every other name is missing. Each export answers a fixed code that tells
// which one ran.
#include <cstdint>

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

FAKE_EXPORT std::uint32_t SKF_EnumDev(int, char* list, std::uint32_t* size) {
    static const char kNames[] = "FAKE01\0FAKE02\0";
    if (size == nullptr) return 0x0A000006;
    if (list == nullptr) {
        *size = sizeof kNames;
        return 0;
    }
    if (*size < sizeof kNames) return 0x0A000020;
    for (unsigned i = 0; i < sizeof kNames; ++i) list[i] = kNames[i];
    *size = sizeof kNames;
    return 0;
}
FAKE_EXPORT std::uint32_t SKF_ConnectDev(char*, void** dev) {
    if (dev != nullptr) *dev = nullptr;
    return 0x0A000001;
}
FAKE_EXPORT std::uint32_t SKF_CloseHandle(void*) { return 0x0A000005; }
FAKE_EXPORT std::uint32_t SKF_GetUKeyInfo(void*, void*) { return 0x0A000006; }

// Profile (INI) files: settings files are written by users and
// administrators. The input is "section NUL key NUL text". Invariants: a key
// the reader says is absent gives the default; a value never holds a line
// break; the integer rule agrees with the string read.
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "platform/profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view all(reinterpret_cast<const char*>(data), size);
    size_t a = all.find('\0');
    if (a == std::string_view::npos) return 0;
    size_t b = all.find('\0', a + 1);
    if (b == std::string_view::npos) return 0;
    std::string_view section = all.substr(0, a), key = all.substr(a + 1, b - a - 1),
                     text = all.substr(b + 1);

    kv::plat::Profile p = kv::plat::Profile::Parse(text);
    const std::string def =
        "\x01"
        "default";
    std::string v = p.GetString(section, key, def);
    const bool has = p.HasKey(section, key);
    if (!has) {
        FUZZ_CHECK(v == def);
        FUZZ_CHECK(p.GetInt(section, key, 12345) == 12345);
    } else {
        FUZZ_CHECK(v.find('\n') == std::string::npos);
        if (!v.empty()) FUZZ_CHECK(p.GetInt(section, key, 12345) == kv::plat::ParseProfileInt(v));
    }
    (void)kv::plat::ParseProfileInt(text);
    return 0;
}

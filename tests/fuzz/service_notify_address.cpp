// $NOTIFY_SOCKET as the token service reads it. Invariants: only a path
// ("/...") or an abstract name ("@...") is taken; the address length counts
// exactly the name's bytes (and a path's terminator) inside sun_path.
#include <cstddef>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "platform/service_manager_notify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    sockaddr_un a;
    socklen_t len = 0;
    if (!kv::plat::ParseNotifySocketAddress(text, &a, &len)) return 0;
    FUZZ_CHECK(text[0] == '/' || text[0] == '@');
    FUZZ_CHECK(text.find('\0') == std::string::npos);
    const size_t name = len - offsetof(sockaddr_un, sun_path);
    FUZZ_CHECK(name <= sizeof a.sun_path);
    if (text[0] == '@') {
        FUZZ_CHECK(name == text.size() && a.sun_path[0] == '\0');
        FUZZ_CHECK(std::memcmp(a.sun_path + 1, text.data() + 1, text.size() - 1) == 0);
    } else {
        FUZZ_CHECK(name == text.size() + 1 && a.sun_path[text.size()] == '\0');
        FUZZ_CHECK(std::memcmp(a.sun_path, text.data(), text.size()) == 0);
    }
    return 0;
}

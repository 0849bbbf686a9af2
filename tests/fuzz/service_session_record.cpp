// The login manager's session records as the token service reads them, and
// the environment block of a session's process from which it takes the
// desktop variables. Invariants: a parsed record has a user id and no field
// holds a control character; a value found in the block lies inside it and
// holds no zero byte; a value that passes its check holds no control
// character.
#include <string>
#include <string_view>

#include "BrenvoService/client_start.h"
#include "fuzz_support.h"
#include "platform/login_sessions.h"

namespace {

bool Clean(std::string_view v) {
    for (char c : v)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const bool asRecord = (in.u8() & 1) != 0;
    const std::vector<uint8_t> rest = in.rest();
    const std::string text(rest.begin(), rest.end());
    if (text.size() > kv::plat::kSessionRecordMax) return 0;  // the reader's bound
    if (asRecord) {
        kv::plat::SessionRecord r;
        if (kv::plat::ParseSessionRecord(text, &r)) {
            FUZZ_CHECK(r.hasUid && r.uid != 0xFFFFFFFFu);
            for (const std::string* f :
                 {&r.user, &r.seat, &r.type, &r.sessionClass, &r.state, &r.display, &r.scope})
                FUZZ_CHECK(Clean(*f));
            (void)kv::plat::IsActiveGraphicalSession(r);
            if (srv::ValidDisplay(r.display)) FUZZ_CHECK(!r.display.empty());
        }
        return 0;
    }
    const std::string_view block(text);
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "LANG"}) {
        const auto v = srv::EnvironValue(block, name);
        if (!v) continue;
        FUZZ_CHECK(v->data() >= block.data() &&
                   v->data() + v->size() <= block.data() + block.size());
        FUZZ_CHECK(v->find('\0') == std::string_view::npos);
        const bool ok = srv::ValidDisplay(*v) || srv::ValidWaylandDisplay(*v) ||
                        srv::ValidXauthority(*v) || srv::ValidLang(*v);
        if (ok) FUZZ_CHECK(Clean(*v));
    }
    return 0;
}

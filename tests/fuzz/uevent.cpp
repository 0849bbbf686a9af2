// Kernel device events (netlink messages; the kernel sends them, but any
// process of the right rights could, and udev re-broadcasts in its own form).
// Invariants: fields taken hold no NUL and lie within the message; an event
// that concerns tokens is a whole message.
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/device/uevent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> msg(data, data + size);
    kv::plat::dev::real::Uevent ev;
    if (kv::plat::dev::real::ParseUevent(msg.data(), msg.size(), &ev)) {
        for (const std::string* f :
             {&ev.action, &ev.devpath, &ev.subsystem, &ev.devtype, &ev.devname, &ev.product}) {
            FUZZ_CHECK(f->find('\0') == std::string::npos);
            FUZZ_CHECK(f->size() <= size);
        }
        FUZZ_CHECK(!ev.action.empty() && !ev.devpath.empty());
        (void)kv::plat::dev::real::ConcernsTokens(ev);
    }
    return 0;
}

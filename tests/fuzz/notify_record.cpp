// The tool's notify-socket record: any process of the user (and root) may
// connect and send bytes. Invariants: only a 16-byte record parses; a parsed
// record encodes back to the same bytes.
#include <cstring>

#include "common/notify_socket.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The listener reads at most 64 bytes of one packet.
    uint8_t buf[64];
    const size_t n = size < sizeof buf ? size : sizeof buf;
    if (n > 0) std::memcpy(buf, data, n);
    kv::notify::Record r;
    if (!kv::notify::ParseRecord(n > 0 ? buf : nullptr, n, &r)) return 0;
    FUZZ_CHECK(n == kv::notify::kRecordSize);
    uint8_t again[kv::notify::kRecordSize];
    kv::notify::EncodeRecord(r, again);
    FUZZ_CHECK(std::memcmp(again, buf, sizeof again) == 0);
    (void)kv::notify::IsToolCommand(r.command);
    return 0;
}

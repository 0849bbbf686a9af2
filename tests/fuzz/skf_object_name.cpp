// Extended object names as callers pass them to the SKF container and file
// functions (a label, then maybe an object id, "OneApp" and two numbers, or
// a rename form). The name is read from a buffer of exactly the input's
// size, so a read past the caller's bytes is caught by the sanitizer.
// Invariants: what the reader returns lies inside the buffer and follows the
// layout; a rename's new label has at most 32 characters; a read within
// the buffer's size never reports its memory as unknown.
#include <cstring>
#include <memory>

#include "fuzz_support.h"
#include "store/one_app_name.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::unique_ptr<char[]> buf(new char[size == 0 ? 1 : size]);
    if (size != 0) std::memcpy(buf.get(), data, size);
    const char* b = buf.get();

    skf::OneAppName n = skf::ReadOneAppName(b, size);
    FUZZ_CHECK(n.labelLen <= size);
    // A read within a known limit never asks the system about memory.
    FUZZ_CHECK(!n.unknown);
    if (n.extended) {
        FUZZ_CHECK(n.afterMarker <= size);
        FUZZ_CHECK(std::memcmp(b + n.afterMarker - 7, "OneApp", 7) == 0);
        if (n.objId != nullptr) {
            const char* id = reinterpret_cast<const char*>(n.objId);
            FUZZ_CHECK(id > b && id < b + size);
            FUZZ_CHECK(n.objId[0] >= 1 && n.objId[0] <= skf::kOneAppIdMax);
            FUZZ_CHECK(id + n.objId[0] + 1 < b + size);
            FUZZ_CHECK(skf::SameObjectId(n.objId, n.objId));
        }
        FUZZ_CHECK(n.first <= 9 && n.second <= 9);
    } else {
        FUZZ_CHECK(n.objId == nullptr && !n.hasFirst && !n.hasSecond);
    }

    skf::OneAppRename r = skf::ReadOneAppRename(b, size);
    FUZZ_CHECK(!r.unknown);
    if (r.present) {
        FUZZ_CHECK(n.extended && !r.labelTooLong);
        if (r.newLabel != nullptr) {
            FUZZ_CHECK(r.newLabel > b && r.newLabel < b + size);
            FUZZ_CHECK(strnlen(r.newLabel, 33) <= 32);
        }
        if (r.newObjId != nullptr) {
            const char* id = reinterpret_cast<const char*>(r.newObjId);
            FUZZ_CHECK(id > b && id + r.newObjId[0] + 1 < b + size);
        }
    }
    return 0;
}

// The simulated token's image file decoder (images are files on disk that
// anybody with access to the folder may change). Invariants: a decoded image
// encodes to bytes that decode to the same state and encode to the same
// bytes again.
#include "fuzz_support.h"
#include "token_sim/state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kv::sim::Bytes image(data, data + size);
    kv::sim::TokenState s;
    if (!kv::sim::decodeImage(image, s).empty()) return 0;
    kv::sim::Bytes again = kv::sim::encodeImage(s);
    kv::sim::TokenState t;
    FUZZ_CHECK(kv::sim::decodeImage(again, t).empty());
    FUZZ_CHECK(t == s);
    FUZZ_CHECK(kv::sim::encodeImage(t) == again);
    return 0;
}

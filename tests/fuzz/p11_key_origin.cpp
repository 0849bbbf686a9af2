// The PKCS #11 library's list of keys given in clear, as read from its token
// file (keys/key_origin.h). First byte: 0 the input is the file, else a list
// of fingerprints (16 bytes each) written and read back.
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "keys/key_origin.h"

using p11keys::Fingerprint;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t kind = in.u8();
    const std::vector<uint8_t> bytes = in.rest();
    if (kind == 0) {
        const p11keys::KeyOrigins o = p11keys::ParseKeyOrigins(bytes.data(), bytes.size());
        FUZZ_CHECK(o.imported.size() <= p11keys::kOriginMax);
        // A damaged file names nothing, and every key as given in clear.
        FUZZ_CHECK(!o.damaged || o.imported.empty());
        if (o.damaged) FUZZ_CHECK(o.ImportedInClear(Fingerprint{}));
        // What was read is written as the file and read back the same.
        const std::vector<uint8_t> again = p11keys::KeyOriginBytes(o.imported);
        FUZZ_CHECK(again.size() == p11keys::kOriginFileSize);
        const p11keys::KeyOrigins back = p11keys::ParseKeyOrigins(again.data(), again.size());
        FUZZ_CHECK(!back.damaged && back.imported == o.imported);
        return 0;
    }
    std::vector<Fingerprint> list;
    for (size_t at = 0; at + p11keys::kFingerprintLen <= bytes.size();
         at += p11keys::kFingerprintLen) {
        Fingerprint f;
        std::memcpy(f.data(), bytes.data() + at, f.size());
        list.push_back(f);
    }
    // The file keeps the last kOriginMax, in their order, and names them.
    const std::vector<uint8_t> file = p11keys::KeyOriginBytes(list);
    const p11keys::KeyOrigins o = p11keys::ParseKeyOrigins(file.data(), file.size());
    FUZZ_CHECK(!o.damaged);
    const size_t kept = list.size() < p11keys::kOriginMax ? list.size() : p11keys::kOriginMax;
    FUZZ_CHECK(o.imported.size() == kept);
    FUZZ_CHECK(std::equal(o.imported.begin(), o.imported.end(), list.end() - kept));
    for (size_t i = list.size() - kept; i < list.size(); ++i)
        FUZZ_CHECK(o.ImportedInClear(list[i]));
    // Any byte of the file changed is a damaged file, never another list.
    if (!bytes.empty()) {
        std::vector<uint8_t> bent = file;
        const size_t at = (bytes[0] << 8 | bytes.back()) % file.size();
        bent[at] ^= static_cast<uint8_t>(1u << (bytes[bytes.size() / 2] % 8));
        const p11keys::KeyOrigins b = p11keys::ParseKeyOrigins(bent.data(), bent.size());
        FUZZ_CHECK(b.damaged);
    }
    return 0;
}

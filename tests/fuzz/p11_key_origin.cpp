// The PKCS #11 library's list of keys given in clear, as read from its token
// file (keys/key_origin.h). First byte: 0 the input is the file, else a list
// of fingerprints (16 bytes each) written and read back, and the list the
// next import writes from its first half, with its second half as the keys
// on the token.
#include <algorithm>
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
        // Only the list's own size holds a list.
        if (bytes.size() != p11keys::kOriginFileSize) FUZZ_CHECK(o.damaged);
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
    // The next import's list: the entries of `now` still on the token (or,
    // `now` damaged, every key on it), the new key last, each once.
    if (list.size() >= 2) {
        const size_t half = list.size() / 2;
        p11keys::KeyOrigins now;
        now.imported.assign(list.begin(), list.begin() + half);
        now.damaged = (bytes[0] & 1) != 0;
        const std::vector<Fingerprint> onToken(list.begin() + half, list.end() - 1);
        const Fingerprint f = list.back();
        const bool known = (bytes[0] & 2) != 0;
        std::vector<Fingerprint> next;
        const bool wrote = p11keys::NextKeyOrigins(now, known ? &onToken : nullptr, f, &next);
        FUZZ_CHECK(wrote == (known || !now.damaged));
        if (wrote) {
            FUZZ_CHECK(!next.empty() && next.back() == f && next.size() <= p11keys::kOriginMax);
            FUZZ_CHECK(std::count(next.begin(), next.end(), f) == 1);
            auto in = [](const std::vector<Fingerprint>& v, const Fingerprint& g) {
                return std::find(v.begin(), v.end(), g) != v.end();
            };
            for (const Fingerprint& g : next) {
                if (g == f) continue;
                if (known) FUZZ_CHECK(in(onToken, g));
                if (!now.damaged) FUZZ_CHECK(in(now.imported, g));
            }
            // Nothing still on the token is forgotten while the list has room.
            const std::vector<Fingerprint>& kept = now.damaged ? onToken : now.imported;
            if (kept.size() < p11keys::kOriginMax)
                for (const Fingerprint& g : kept)
                    if (!known || in(onToken, g)) FUZZ_CHECK(in(next, g));
        }
    }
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

#include "BrenvoService/stale_certs.h"

#include <string_view>
#include <vector>

#include "common/csp_provider.h"
#include "platform/debug_out.h"
#include "platform/text.h"

namespace srv {
namespace {

constexpr std::size_t kKeyProvPropertyRoom = 512;  // what the property may take
constexpr std::size_t kKeyProvFixedPart = 48;      // the property's fixed fields

// UTF-16 units of a UTF-8 text.
std::size_t Utf16Units(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) {
        if ((c & 0xC0) != 0x80) ++n;  // a lead byte starts a character
        if ((c & 0xF8) == 0xF0) ++n;  // four-byte sequences take a surrogate pair
    }
    return n;
}

// The property in its wide-character form must fit its room; a certificate
// whose property does not is skipped.
bool PropertyFits(const kv::plat::CertKeyProvInfo& p) {
    const std::size_t size = kKeyProvFixedPart + 2 * (Utf16Units(p.containerName) + 1) +
                             2 * (Utf16Units(p.providerName) + 1);
    return size <= kKeyProvPropertyRoom;
}

}  // namespace

std::size_t DeleteStaleCspCertificates(kv::plat::CertStore& store, std::size_t max) {
    std::vector<std::vector<std::uint8_t>> stale;
    for (const kv::plat::CertStoreEntry& e : store.List()) {
        if (stale.size() >= max) break;
        if (!e.keyProv || !PropertyFits(*e.keyProv)) continue;
        if (kv::plat::AsciiEqualNoCase(e.keyProv->providerName, kv::kCspProviderName))
            stale.push_back(e.der);
    }
    std::size_t removed = 0;
    for (const auto& der : stale)
        if (store.Remove(der.data(), der.size())) ++removed;
    if (removed != 0)
        kv::plat::DebugOutput("DeleteStaleCspCertificates: " + std::to_string(removed) +
                              " removed\n");
    return removed;
}

}  // namespace srv

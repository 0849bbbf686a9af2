// The key-provider property files of the user's certificate store (written
// by the provider and the tool, read by all three clients).
// Invariant: a property that reads is written back to a text that reads to
// the same property.
#include <string>

#include "fuzz_support.h"
#include "platform/cert_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using kv::plat::CertStore;
    const std::string text(reinterpret_cast<const char*>(data), size);
    kv::plat::CertKeyProvInfo info;
    if (!CertStore::ParseKeyProv(text, &info)) return 0;
    kv::plat::CertKeyProvInfo back;
    const std::string again = CertStore::FormatKeyProv(info);
    FUZZ_CHECK(again.size() <= 3 * text.size() + 64);
    if (again.size() > kv::plat::kCertStoreMaxKpi) return 0;
    FUZZ_CHECK(CertStore::ParseKeyProv(again, &back));
    FUZZ_CHECK(back.containerName == info.containerName && back.providerName == info.providerName);
    FUZZ_CHECK(back.provType == info.provType && back.flags == info.flags &&
               back.keySpec == info.keySpec);
    return 0;
}

// Certificates as the provider, the tool and the service read them (from a
// token, the user's store or a caller).
// Invariants: the certificate's length lies within the input and reading
// just those bytes gives the same result; key fields are consistent.
#include "common/pk/x509.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    X509Info info;
    if (!X509_Parse(data, size, &info)) return 0;
    FUZZ_CHECK(info.derLen > 0 && info.derLen <= size);
    X509Info again;
    FUZZ_CHECK(X509_Parse(data, info.derLen, &again));
    FUZZ_CHECK(again.subjectName == info.subjectName && again.publicKey == info.publicKey);
    FUZZ_CHECK(!info.publicKey.empty());
    if (info.IsRsa()) FUZZ_CHECK(!info.rsaModulus.empty() && !info.rsaExponent.empty());
    const size_t n = X509_RsaKeyBytes(info);
    FUZZ_CHECK(n == 0 || n == 128 || n == 256);
    if (X509_IsSm2Point(info)) FUZZ_CHECK(info.publicKey.size() == 65 && info.publicKey[0] == 4);
    return 0;
}

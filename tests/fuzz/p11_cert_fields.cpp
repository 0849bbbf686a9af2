// The PKCS #11 certificate objects' reading of a DER certificate: serial
// number, issuer, subject and validity from the TBSCertificate.
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "object/cert_fields.h"

namespace {

bool Digits(const CK_CHAR* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (p[i] < '0' || p[i] > '9') return false;
    return true;
}

// The element starts with its tag and its length covers exactly its bytes.
bool WholeElement(const std::vector<std::uint8_t>& e, std::uint8_t tag) {
    if (e.size() < 2 || e[0] != tag) return false;
    std::size_t len = e[1], head = 2;
    if (e[1] & 0x80) {
        const std::size_t n = e[1] & 0x7F;
        if (n == 0 || n > 4 || e.size() < 2 + n) return false;
        len = 0;
        for (std::size_t i = 0; i < n; ++i) len = (len << 8) | e[2 + i];
        head += n;
    }
    return head + len == e.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The input in a buffer of exactly its length.
    std::vector<uint8_t> der(data, data + size);
    CertFields f;
    if (!ParseCertFields(der.data(), der.size(), &f)) return 0;
    FUZZ_CHECK(WholeElement(f.serial, 0x02) && f.serial.size() > 2);
    FUZZ_CHECK(WholeElement(f.issuer, 0x30));
    FUZZ_CHECK(WholeElement(f.subject, 0x30));
    FUZZ_CHECK(f.serial.size() + f.issuer.size() + f.subject.size() <= size);
    for (const CK_DATE* d : {&f.notBefore, &f.notAfter}) {
        FUZZ_CHECK(Digits(d->year, 4) && Digits(d->month, 2) && Digits(d->day, 2));
        const int month = (d->month[0] - '0') * 10 + (d->month[1] - '0');
        FUZZ_CHECK(month >= 1 && month <= 12);
    }
    return 0;
}

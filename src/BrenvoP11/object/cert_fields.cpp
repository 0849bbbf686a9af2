/*
 * Checks the shape of a DER X.509 certificate and copies out its serial number, issuer, subject
 * and validity dates. X509_Walk splits the certificate under kLimits. The version, names and
 * validity are then checked again here before anything goes into the CertFields.
 */
#include "object/cert_fields.h"

#include "common/pk/x509.h"

namespace {

using kv::der::Element;
using kv::der::Reader;

// Definite lengths of at most four length bytes, in their shortest form.
constexpr kv::der::Limits kLimits{4, true};

// Writes v as exactly n decimal digits with leading zeros and no terminator. For example, v 7 with
// n 2 gives '0','7', and v 123 with n 2 keeps only '2','3'.
void PutDigits(CK_CHAR* out, unsigned v, std::size_t n) {
    for (std::size_t i = n; i-- > 0;) {
        out[i] = static_cast<CK_CHAR>('0' + v % 10);
        v /= 10;
    }
}

// A validity time as a CK_DATE.
bool ReadDate(const Element& t, CK_DATE* out) {
    X509CivilTime c{};
    if (!X509_ReadTime(t, &c)) return false;
    PutDigits(out->year, unsigned(c.year), 4);
    PutDigits(out->month, unsigned(c.month), 2);
    PutDigits(out->day, unsigned(c.day), 2);
    return true;
}

// Name: SEQUENCE OF SET OF SEQUENCE { OBJECT IDENTIFIER, value }, no SET empty.
bool CheckName(const Element& name) {
    // Each attribute type must be a non-empty OBJECT IDENTIFIER (tag 0x06); the attribute values
    // are not checked.
    return X509_WalkName(name, kLimits, false, [](const Element& type, const Element&) {
        return type.tag == 0x06 && type.len != 0;
    });
}

}  // namespace

bool ParseCertFields(const std::uint8_t* der, std::size_t len, CertFields* out) {
    if (der == nullptr || out == nullptr) return false;
    *out = CertFields();
    X509Skeleton s;
    if (!X509_Walk(der, len, kLimits, &s)) return false;
    if (s.version.start != nullptr) {  // [0] EXPLICIT version: one INTEGER
        Reader v(s.version, kLimits);
        Element version;
        if (!v.Expect(0x02, &version) || !v.empty()) return false;
    }
    if (!CheckName(s.issuer) || !CheckName(s.subject)) return false;

    // Validity must hold exactly two times, notBefore then notAfter; a third element or a missing
    // one fails.
    Reader v(s.validity, kLimits);
    Element t1, t2;
    if (!v.ReadElement(&t1) || !v.ReadElement(&t2) || !v.empty() ||
        !ReadDate(t1, &out->notBefore) || !ReadDate(t2, &out->notAfter))
        return false;

    out->serial.assign(s.serial.start, s.serial.start + s.serial.total);
    out->issuer.assign(s.issuer.start, s.issuer.start + s.issuer.total);
    out->subject.assign(s.subject.start, s.subject.start + s.subject.total);
    return true;
}

#include "object/cert_fields.h"

namespace {

struct Tlv {
    std::uint8_t tag = 0;
    const std::uint8_t* start = nullptr;  // first byte of the tag
    const std::uint8_t* value = nullptr;
    std::size_t len = 0;    // contents
    std::size_t total = 0;  // tag, length bytes and contents
};

// One element at buf[*pos] that must end by `end`: low tag numbers, definite
// lengths of at most four length bytes, in their shortest form.
bool ReadTlv(const std::uint8_t* buf, std::size_t end, std::size_t* pos, Tlv* t) {
    std::size_t p = *pos;
    if (p >= end || end - p < 2) return false;
    const std::size_t begin = p;
    const std::uint8_t tag = buf[p++];
    if ((tag & 0x1F) == 0x1F) return false;
    const std::uint8_t first = buf[p++];
    std::size_t len = 0;
    if (first < 0x80) {
        len = first;
    } else {
        const std::size_t count = first & 0x7Fu;
        if (count == 0 || count > 4 || count > end - p) return false;  // indefinite, too long
        if (buf[p] == 0) return false;                                 // not the shortest form
        for (std::size_t i = 0; i < count; ++i) len = (len << 8) | buf[p++];
        if (len < 0x80) return false;
    }
    if (len > end - p) return false;
    t->tag = tag;
    t->start = buf + begin;
    t->value = buf + p;
    t->len = len;
    t->total = p - begin + len;
    *pos = p + len;
    return true;
}

bool Expect(const std::uint8_t* buf, std::size_t end, std::size_t* pos, std::uint8_t tag, Tlv* t) {
    return ReadTlv(buf, end, pos, t) && t->tag == tag;
}

// Name: SEQUENCE OF SET OF SEQUENCE { OBJECT IDENTIFIER, value }.
bool CheckName(const Tlv& name) {
    std::size_t p = 0;
    while (p < name.len) {
        Tlv set;
        if (!Expect(name.value, name.len, &p, 0x31, &set) || set.len == 0) return false;
        std::size_t sp = 0;
        while (sp < set.len) {
            Tlv atv, oid, val;
            if (!Expect(set.value, set.len, &sp, 0x30, &atv)) return false;
            std::size_t ap = 0;
            if (!Expect(atv.value, atv.len, &ap, 0x06, &oid) || oid.len == 0) return false;
            if (!ReadTlv(atv.value, atv.len, &ap, &val) || ap != atv.len) return false;
        }
    }
    return true;
}

bool Digits(const std::uint8_t* p, std::size_t n, unsigned* v) {
    *v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9') return false;
        *v = *v * 10 + (p[i] - '0');
    }
    return true;
}

void PutDigits(CK_CHAR* out, unsigned v, std::size_t n) {
    for (std::size_t i = n; i-- > 0;) {
        out[i] = static_cast<CK_CHAR>('0' + v % 10);
        v /= 10;
    }
}

// UTCTime YYMMDDHHMMSSZ (years 1950 to 2049) or GeneralizedTime
// YYYYMMDDHHMMSSZ, as a CK_DATE.
bool ReadTime(const Tlv& t, CK_DATE* out) {
    unsigned year, mon, day, hh, mm, ss;
    const std::uint8_t* p = t.value;
    if (t.tag == 0x17 && t.len == 13) {
        if (!Digits(p, 2, &year)) return false;
        year += year < 50 ? 2000 : 1900;
        p += 2;
    } else if (t.tag == 0x18 && t.len == 15) {
        if (!Digits(p, 4, &year)) return false;
        p += 4;
    } else {
        return false;
    }
    if (!Digits(p, 2, &mon) || !Digits(p + 2, 2, &day) || !Digits(p + 4, 2, &hh) ||
        !Digits(p + 6, 2, &mm) || !Digits(p + 8, 2, &ss) || p[10] != 'Z')
        return false;
    if (mon < 1 || mon > 12 || day < 1 || day > 31 || hh > 23 || mm > 59 || ss > 60) return false;
    PutDigits(out->year, year, 4);
    PutDigits(out->month, mon, 2);
    PutDigits(out->day, day, 2);
    return true;
}

}  // namespace

bool ParseCertFields(const std::uint8_t* der, std::size_t len, CertFields* out) {
    if (der == nullptr || out == nullptr) return false;
    *out = CertFields();
    std::size_t pos = 0;
    Tlv cert;
    if (!Expect(der, len, &pos, 0x30, &cert)) return false;

    std::size_t cp = 0;
    Tlv tbs, sigAlg, sig;
    if (!Expect(cert.value, cert.len, &cp, 0x30, &tbs) ||
        !Expect(cert.value, cert.len, &cp, 0x30, &sigAlg) ||
        !Expect(cert.value, cert.len, &cp, 0x03, &sig) || cp != cert.len)
        return false;

    std::size_t tp = 0;
    Tlv el;
    if (!ReadTlv(tbs.value, tbs.len, &tp, &el)) return false;
    if (el.tag == 0xA0) {  // [0] EXPLICIT version
        std::size_t vp = 0;
        Tlv version;
        if (!Expect(el.value, el.len, &vp, 0x02, &version) || vp != el.len) return false;
        if (!ReadTlv(tbs.value, tbs.len, &tp, &el)) return false;
    }
    if (el.tag != 0x02 || el.len == 0) return false;
    Tlv serial = el;

    Tlv alg, issuer, validity, subject, spki;
    if (!Expect(tbs.value, tbs.len, &tp, 0x30, &alg) ||
        !Expect(tbs.value, tbs.len, &tp, 0x30, &issuer) ||
        !Expect(tbs.value, tbs.len, &tp, 0x30, &validity) ||
        !Expect(tbs.value, tbs.len, &tp, 0x30, &subject) ||
        !Expect(tbs.value, tbs.len, &tp, 0x30, &spki))
        return false;
    // Unique identifiers and extensions may follow, each a whole element.
    while (tp < tbs.len)
        if (!ReadTlv(tbs.value, tbs.len, &tp, &el)) return false;
    if (!CheckName(issuer) || !CheckName(subject)) return false;

    std::size_t vp = 0;
    Tlv t1, t2;
    if (!ReadTlv(validity.value, validity.len, &vp, &t1) ||
        !ReadTlv(validity.value, validity.len, &vp, &t2) || vp != validity.len ||
        !ReadTime(t1, &out->notBefore) || !ReadTime(t2, &out->notAfter))
        return false;

    out->serial.assign(serial.start, serial.start + serial.total);
    out->issuer.assign(issuer.start, issuer.start + issuer.total);
    out->subject.assign(subject.start, subject.start + subject.total);
    return true;
}

/*
 * Reads a DER certificate in two layers. X509_Walk checks the outer structure and records the
 * elements of the certificate and its TBSCertificate in an X509Skeleton. The private Parse then
 * decodes from those elements the display names, the serial, the validity as seconds since 1970
 * and the subject key, with the modulus and exponent for rsaEncryption. Names go through
 * X509_WalkName, which hands each attribute's type and value to a callback; OidText and
 * StringToUtf8 turn these into dotted text and UTF-8. X509_Parse, X509_CommonNames and
 * X509_Sha1Thumbprint all run Parse first, so each fails wherever Parse does.
 */
#include "common/pk/x509.h"

#include <cstring>

#include "common/crypto/sha1.h"
#include "platform/text.h"

namespace {

using kv::der::Element;
using kv::der::Reader;

// Definite lengths of at most four length bytes, in any form.
constexpr kv::der::Limits kLimits{4, false};

// Each arc is a base-128 number whose bytes carry 0x80 while more bytes follow. The guard before
// the shift fails an arc that would overflow 64 bits.
bool OidText(const Element& oid, std::string* out) {
    if (oid.tag != 0x06 || oid.len == 0) return false;
    out->clear();
    std::uint64_t v = 0;
    bool first = true;
    for (std::size_t i = 0; i < oid.len; ++i) {
        if (v > (UINT64_MAX >> 7)) return false;
        v = (v << 7) | (oid.value[i] & 0x7Fu);
        if (oid.value[i] & 0x80) continue;
        if (first) {
            // The first number holds two arcs as 40 a + b, with a at most 2. Example: 55 04 03
            // gives 85, so a = 2 and b = 5, then 4 and 3, making 2.5.4.3.
            const std::uint64_t a = v < 40 ? 0 : v < 80 ? 1 : 2;
            out->append(std::to_string(a));
            out->push_back('.');
            out->append(std::to_string(v - 40 * a));
            first = false;
        } else {
            out->push_back('.');
            out->append(std::to_string(v));
        }
        v = 0;
    }
    // Fails when no arc was completed or when the last byte still announces a continuation.
    return !first && !(oid.value[oid.len - 1] & 0x80);
}

// A directory string in UTF-8. false for a value that is no string type.
bool StringToUtf8(const Element& s, std::string* out) {
    // Clearing first means every false return leaves out empty.
    out->clear();
    switch (s.tag) {
        case 0x0C:  // UTF8String
        case 0x12:  // NumericString
        case 0x13:  // PrintableString
        case 0x16:  // IA5String
        case 0x1A:  // VisibleString
            out->assign(reinterpret_cast<const char*>(s.value), s.len);
            return true;
        case 0x14:  // TeletexString: read as Latin-1
            for (std::size_t i = 0; i < s.len; ++i) kv::plat::AppendUtf8(*out, s.value[i]);
            return true;
        case 0x1E: {  // BMPString: UTF-16 big-endian
            if (s.len % 2) return false;
            std::u16string units(s.len / 2, u'\0');
            for (std::size_t i = 0; i < units.size(); ++i)
                units[i] = static_cast<char16_t>((s.value[2 * i] << 8) | s.value[2 * i + 1]);
            *out = kv::plat::Utf16ToUtf8(units.data(), units.size());
            return true;
        }
        case 0x1C:  // UniversalString: UTF-32 big-endian
            if (s.len % 4) return false;
            for (std::size_t i = 0; i < s.len; i += 4)
                kv::plat::AppendUtf8(*out, (static_cast<std::uint32_t>(s.value[i]) << 24) |
                                               (s.value[i + 1] << 16) | (s.value[i + 2] << 8) |
                                               s.value[i + 3]);
            return true;
        default:
            return false;
    }
}

// The simple display name of a Name (SEQUENCE OF SET OF
// AttributeTypeAndValue).
bool SimpleName(const Element& name, std::string* out) {
    // The order of this table, not the order of attributes in the name, picks the result: a common
    // name anywhere beats an organisational unit that comes before it.
    static const char* const kPreferred[] = {
        "2.5.4.3",               // common name
        "2.5.4.11",              // organisational unit
        "2.5.4.10",              // organisation
        "1.2.840.113549.1.9.1",  // e-mail address
    };
    constexpr std::size_t kCount = sizeof kPreferred / sizeof kPreferred[0];
    std::string found[kCount];
    bool have[kCount] = {};
    std::string firstValue;
    bool haveFirst = false;

    // Empty SETs are accepted here. The walk, and with it the parse, fails only on a broken
    // structure or an attribute type that does not decode as an OID.
    const bool ok = X509_WalkName(name, kLimits, true, [&](const Element& oid, const Element& val) {
        std::string oidText;
        if (!OidText(oid, &oidText)) return false;
        std::string text;
        const bool isText = StringToUtf8(val, &text);
        // A name is text: it ends at an embedded NUL.
        if (const auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
        // The fallback is the very first attribute of any type; when its value is no string type,
        // the fallback is empty rather than some later attribute.
        if (!haveFirst) {
            firstValue = isText ? text : std::string();
            haveFirst = true;
        }
        for (std::size_t i = 0; i < kCount; ++i)
            if (!have[i] && isText && oidText == kPreferred[i]) {
                found[i] = text;
                have[i] = true;
            }
        return true;
    });
    if (!ok) return false;
    out->clear();
    for (std::size_t i = 0; i < kCount; ++i)
        if (have[i]) {
            *out = found[i];
            return true;
        }
    if (haveFirst) *out = firstValue;
    return true;
}

// Gives the days from 1970-01-01 to a Gregorian date, with the year shifted to begin in March so
// the leap day falls last. An era is 400 years of 146097 days. Example 1970-01-01: y = 1969, era
// 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::int64_t SecondsOf(const X509CivilTime& c) {
    return DaysFromCivil(c.year, unsigned(c.month), unsigned(c.day)) * 86400 + c.hour * 3600 +
           c.minute * 60 + c.second;
}

// The key must be exactly SEQUENCE { modulus INTEGER, exponent INTEGER }. Leading zero bytes such
// as a sign byte are dropped, so a 2048-bit modulus encoded in 257 bytes yields 256. An integer of
// only zero bytes leaves an empty vector and fails.
bool ReadRsaKey(const std::vector<std::uint8_t>& key, X509Info* out) {
    Reader all(key.data(), key.size(), kLimits);
    Element seq, n, e;
    if (!all.Expect(0x30, &seq) || !all.empty()) return false;
    Reader r(seq, kLimits);
    if (!r.Expect(0x02, &n) || !r.Expect(0x02, &e) || !r.empty()) return false;
    auto strip = [](const Element& t) {
        std::size_t skip = 0;
        while (skip < t.len && t.value[skip] == 0) ++skip;
        return std::vector<std::uint8_t>(t.value + skip, t.value + t.len);
    };
    out->rsaModulus = strip(n);
    out->rsaExponent = strip(e);
    return !out->rsaModulus.empty() && !out->rsaExponent.empty();
}

// The first text value of the attribute oidWanted in a Name, or "".
bool NameAttribute(const Element& name, const char* oidWanted, std::string* out) {
    // There is no fallback here: a name without a text attribute of that type gives an empty
    // string and still returns true. A matching attribute whose value is no string type is
    // skipped, and the search goes on.
    out->clear();
    bool found = false;
    return X509_WalkName(name, kLimits, true, [&](const Element& oid, const Element& val) {
        std::string oidText, text;
        if (!OidText(oid, &oidText)) return false;
        if (!found && oidText == oidWanted && StringToUtf8(val, &text)) {
            if (const auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
            *out = text;
            found = true;
        }
        return true;
    });
}

bool Parse(const std::uint8_t* der, std::size_t len, X509Info* out, X509Skeleton* s) {
    if (!der || !out) return false;
    *out = X509Info();
    if (!X509_Walk(der, len, kLimits, s)) return false;
    // derLen comes from the outer element, so bytes after the certificate in der are not counted.
    out->derLen = s->cert.total;
    out->serial.assign(s->serial.value, s->serial.value + s->serial.len);

    if (!SimpleName(s->issuer, &out->issuerName) || !SimpleName(s->subject, &out->subjectName))
        return false;

    Reader v(s->validity, kLimits);
    Element t1, t2;
    X509CivilTime c1{}, c2{};
    if (!v.ReadElement(&t1) || !v.ReadElement(&t2) || !v.empty() || !X509_ReadTime(t1, &c1) ||
        !X509_ReadTime(t2, &c2))
        return false;
    out->notBefore = SecondsOf(c1);
    out->notAfter = SecondsOf(c2);

    Reader k(s->spki, kLimits);
    Element keyAlg, keyBits, oid;
    // SubjectPublicKeyInfo must be exactly the algorithm SEQUENCE and the key BIT STRING. Only the
    // algorithm's OID is read; its parameters are not looked at.
    if (!k.Expect(0x30, &keyAlg) || !k.Expect(0x03, &keyBits) || !k.empty()) return false;
    Reader a(keyAlg, kLimits);
    if (!a.ReadElement(&oid) || !OidText(oid, &out->keyAlgOid)) return false;
    // BIT STRING: the unused-bits byte must be 0 for a key.
    if (keyBits.len < 2 || keyBits.value[0] != 0) return false;
    out->publicKey.assign(keyBits.value + 1, keyBits.value + keyBits.len);
    // Other algorithms keep only the raw key bytes. An RSA key that does not parse fails the whole
    // certificate.
    if (out->IsRsa() && !ReadRsaKey(out->publicKey, out)) return false;
    return true;
}

}  // namespace

bool X509_Walk(const std::uint8_t* der, std::size_t len, const kv::der::Limits& limits,
               X509Skeleton* s) {
    *s = X509Skeleton();
    Reader all(der, len, limits);
    if (!all.Expect(0x30, &s->cert)) return false;

    Reader c(s->cert, limits);
    Element sigAlg, sig;
    // A Certificate is exactly these three elements. The outer signature algorithm and value are
    // checked for shape only and are not kept.
    if (!c.Expect(0x30, &s->tbs) || !c.Expect(0x30, &sigAlg) || !c.Expect(0x03, &sig) || !c.empty())
        return false;

    Reader t(s->tbs, limits);
    Element el;
    if (!t.ReadElement(&el)) return false;
    // Without [0], the element already read is taken as the serial, so a certificate without a
    // version takes the same path.
    if (el.tag == 0xA0) {  // [0] EXPLICIT version
        s->version = el;
        if (!t.ReadElement(&el)) return false;
    }
    if (el.tag != 0x02 || el.len == 0) return false;
    s->serial = el;

    Element alg;
    if (!t.Expect(0x30, &alg) || !t.Expect(0x30, &s->issuer) || !t.Expect(0x30, &s->validity) ||
        !t.Expect(0x30, &s->subject) || !t.Expect(0x30, &s->spki))
        return false;
    // Unique identifiers and extensions may follow; each must still be a
    // whole element.
    while (!t.empty())
        if (!t.ReadElement(&el)) return false;
    return true;
}

// Each RelativeDistinguishedName must be a SET, and each attribute a SEQUENCE of exactly two
// elements. An empty Name returns true without calling visit.
bool X509_WalkName(
    const kv::der::Element& name, const kv::der::Limits& limits, bool emptySets,
    const std::function<bool(const kv::der::Element& type, const kv::der::Element& value)>& visit) {
    Reader n(name, limits);
    while (!n.empty()) {
        Element set;
        if (!n.Expect(0x31, &set) || (!emptySets && set.len == 0)) return false;
        Reader r(set, limits);
        while (!r.empty()) {
            Element atv, type, value;
            if (!r.Expect(0x30, &atv)) return false;
            Reader a(atv, limits);
            if (!a.ReadElement(&type) || !a.ReadElement(&value) || !a.empty()) return false;
            if (!visit(type, value)) return false;
        }
    }
    return true;
}

// Both forms have a fixed length, so the seconds and the trailing Z are required, and fractions or
// offsets fail. A UTCTime year below 50 is 20YY, else 19YY: 491231235959Z is 2049-12-31,
// 500101000000Z is 1950-01-01.
bool X509_ReadTime(const kv::der::Element& t, X509CivilTime* out) {
    auto digits = [](const std::uint8_t* p, std::size_t n, unsigned* v) {
        *v = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (p[i] < '0' || p[i] > '9') return false;
            *v = *v * 10 + (p[i] - '0');
        }
        return true;
    };
    unsigned year, mon, day, hh, mm, ss;
    const std::uint8_t* p = t.value;
    if (t.tag == 0x17 && t.len == 13) {
        if (!digits(p, 2, &year)) return false;
        year += year < 50 ? 2000 : 1900;
        p += 2;
    } else if (t.tag == 0x18 && t.len == 15) {
        if (!digits(p, 4, &year)) return false;
        p += 4;
    } else {
        return false;
    }
    if (!digits(p, 2, &mon) || !digits(p + 2, 2, &day) || !digits(p + 4, 2, &hh) ||
        !digits(p + 6, 2, &mm) || !digits(p + 8, 2, &ss) || p[10] != 'Z')
        return false;
    // The day is checked only against 31, not against the month's length, and a second of 60 is
    // let through.
    if (mon < 1 || mon > 12 || day < 1 || day > 31 || hh > 23 || mm > 59 || ss > 60) return false;
    *out = X509CivilTime{int(year), int(mon), int(day), int(hh), int(mm), int(ss)};
    return true;
}

bool X509_Parse(const std::uint8_t* der, std::size_t len, X509Info* out) {
    X509Skeleton s;
    return Parse(der, len, out, &s);
}

std::size_t X509_RsaKeyBytes(const X509Info& info) {
    if (!info.IsRsa()) return 0;
    const std::size_t n = info.rsaModulus.size();
    return (n == 128 || n == 256) ? n : 0;
}

bool X509_IsSm2Point(const X509Info& info) {
    // Checks only the shape of the key bytes, not the algorithm OID or the curve, so any non-RSA
    // 65-byte key starting with 04 passes.
    return !info.IsRsa() && info.publicKey.size() == 65 && info.publicKey[0] == 0x04;
}

bool X509_CommonNames(const std::uint8_t* der, std::size_t len, std::string* subjectCn,
                      std::string* issuerCn) {
    X509Info info;
    X509Skeleton sk;
    // The full parse runs first, and its skeleton then gives the names to search.
    if (!Parse(der, len, &info, &sk)) return false;
    std::string s, i;
    if (!NameAttribute(sk.subject, "2.5.4.3", &s) || !NameAttribute(sk.issuer, "2.5.4.3", &i))
        return false;
    if (subjectCn != nullptr) *subjectCn = s;
    if (issuerCn != nullptr) *issuerCn = i;
    return true;
}

bool X509_Sha1Thumbprint(const std::uint8_t* der, std::size_t len, std::uint8_t out[20]) {
    X509Info info;
    if (out == nullptr || !X509_Parse(der, len, &info)) return false;
    Sha1Ctx ctx;
    sha1_init(&ctx);
    sha1_update(&ctx, der, info.derLen);
    sha1_final(out, &ctx);
    return true;
}

// Inverts DaysFromCivil and adds the time of day. Division truncates toward zero, so a negative
// remainder borrows a day: t = -1 gives 1969-12-31 23:59:59. Example t = 0: days 719468, era 4,
// doe 135080, yoe 369, doy 306, mp 10, so month 1, day 1 and year 369 + 1600 + 1 = 1970.
X509CivilTime X509_CivilTime(std::int64_t t) {
    std::int64_t days = t / 86400;
    std::int64_t rem = t % 86400;
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t doe = days - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    X509CivilTime c{};
    c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    c.year = static_cast<int>(yoe + era * 400 + (c.month <= 2 ? 1 : 0));
    c.hour = static_cast<int>(rem / 3600);
    c.minute = static_cast<int>(rem / 60 % 60);
    c.second = static_cast<int>(rem % 60);
    return c;
}

#include "common/pk/x509.h"

#include <cstring>

#include "common/crypto/sha1.h"

namespace {

struct Tlv {
    std::uint8_t tag = 0;
    const std::uint8_t* value = nullptr;
    std::size_t len = 0;
};

// Reads one element at der[*pos] that must end by `end`. Definite lengths
// only, at most four length bytes.
bool ReadTlv(const std::uint8_t* der, std::size_t end, std::size_t* pos, Tlv* tlv) {
    std::size_t p = *pos;
    if (p >= end || end - p < 2) return false;
    const std::uint8_t tag = der[p++];
    if ((tag & 0x1F) == 0x1F) return false;  // multi-byte tags do not occur here
    std::uint8_t first = der[p++];
    std::size_t len = 0;
    if (first < 0x80) {
        len = first;
    } else {
        const std::size_t count = first & 0x7Fu;
        if (count == 0 || count > 4 || count > end - p) return false;
        for (std::size_t i = 0; i < count; ++i) len = (len << 8) | der[p++];
    }
    if (len > end - p) return false;
    tlv->tag = tag;
    tlv->value = der + p;
    tlv->len = len;
    *pos = p + len;
    return true;
}

bool Expect(const std::uint8_t* der, std::size_t end, std::size_t* pos, std::uint8_t tag,
            Tlv* tlv) {
    return ReadTlv(der, end, pos, tlv) && tlv->tag == tag;
}

bool OidText(const Tlv& oid, std::string* out) {
    if (oid.tag != 0x06 || oid.len == 0) return false;
    out->clear();
    std::uint64_t v = 0;
    bool first = true;
    for (std::size_t i = 0; i < oid.len; ++i) {
        if (v > (UINT64_MAX >> 7)) return false;
        v = (v << 7) | (oid.value[i] & 0x7Fu);
        if (oid.value[i] & 0x80) continue;
        if (first) {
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
    return !first && !(oid.value[oid.len - 1] & 0x80);
}

void PutUtf8(std::string* out, std::uint32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
        out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// A directory string in UTF-8. false for a value that is no string type.
bool StringToUtf8(const Tlv& s, std::string* out) {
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
            for (std::size_t i = 0; i < s.len; ++i) PutUtf8(out, s.value[i]);
            return true;
        case 0x1E: {  // BMPString: UTF-16 big-endian
            if (s.len % 2) return false;
            for (std::size_t i = 0; i < s.len; i += 2) {
                std::uint32_t u = (s.value[i] << 8) | s.value[i + 1];
                if (u >= 0xD800 && u <= 0xDBFF && i + 3 < s.len) {
                    const std::uint32_t lo = (s.value[i + 2] << 8) | s.value[i + 3];
                    if (lo >= 0xDC00 && lo <= 0xDFFF) {
                        u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
                        i += 2;
                    }
                }
                PutUtf8(out, u);
            }
            return true;
        }
        case 0x1C:  // UniversalString: UTF-32 big-endian
            if (s.len % 4) return false;
            for (std::size_t i = 0; i < s.len; i += 4)
                PutUtf8(out, (static_cast<std::uint32_t>(s.value[i]) << 24) |
                                 (s.value[i + 1] << 16) | (s.value[i + 2] << 8) | s.value[i + 3]);
            return true;
        default:
            return false;
    }
}

// The simple display name of a Name (SEQUENCE OF SET OF
// AttributeTypeAndValue).
bool SimpleName(const Tlv& name, std::string* out) {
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

    std::size_t pos = 0;
    while (pos < name.len) {
        Tlv set;
        if (!Expect(name.value, name.len, &pos, 0x31, &set)) return false;
        std::size_t sp = 0;
        while (sp < set.len) {
            Tlv atv, oid, val;
            if (!Expect(set.value, set.len, &sp, 0x30, &atv)) return false;
            std::size_t ap = 0;
            std::string oidText;
            if (!ReadTlv(atv.value, atv.len, &ap, &oid) || !OidText(oid, &oidText)) return false;
            if (!ReadTlv(atv.value, atv.len, &ap, &val) || ap != atv.len) return false;
            std::string text;
            const bool isText = StringToUtf8(val, &text);
            // A name is text: it ends at an embedded NUL.
            if (const auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
            if (!haveFirst) {
                firstValue = isText ? text : std::string();
                haveFirst = true;
            }
            for (std::size_t i = 0; i < kCount; ++i)
                if (!have[i] && isText && oidText == kPreferred[i]) {
                    found[i] = text;
                    have[i] = true;
                }
        }
    }
    out->clear();
    for (std::size_t i = 0; i < kCount; ++i)
        if (have[i]) {
            *out = found[i];
            return true;
        }
    if (haveFirst) *out = firstValue;
    return true;
}

std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool Digits(const std::uint8_t* p, std::size_t n, unsigned* v) {
    *v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9') return false;
        *v = *v * 10 + (p[i] - '0');
    }
    return true;
}

// UTCTime YYMMDDHHMMSSZ or GeneralizedTime YYYYMMDDHHMMSSZ.
bool ReadTime(const Tlv& t, std::int64_t* out) {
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
    *out = DaysFromCivil(year, mon, day) * 86400 + hh * 3600 + mm * 60 + ss;
    return true;
}

bool ReadRsaKey(const std::vector<std::uint8_t>& key, X509Info* out) {
    Tlv seq, n, e;
    std::size_t pos = 0;
    if (!Expect(key.data(), key.size(), &pos, 0x30, &seq) || pos != key.size()) return false;
    std::size_t sp = 0;
    if (!Expect(seq.value, seq.len, &sp, 0x02, &n) || !Expect(seq.value, seq.len, &sp, 0x02, &e) ||
        sp != seq.len)
        return false;
    auto strip = [](const Tlv& t) {
        std::size_t skip = 0;
        while (skip < t.len && t.value[skip] == 0) ++skip;
        return std::vector<std::uint8_t>(t.value + skip, t.value + t.len);
    };
    out->rsaModulus = strip(n);
    out->rsaExponent = strip(e);
    return !out->rsaModulus.empty() && !out->rsaExponent.empty();
}

}  // namespace

bool X509_Parse(const std::uint8_t* der, std::size_t len, X509Info* out) {
    if (!der || !out) return false;
    *out = X509Info();
    std::size_t pos = 0;
    Tlv cert;
    if (!Expect(der, len, &pos, 0x30, &cert)) return false;
    out->derLen = pos;

    std::size_t cp = 0;
    Tlv tbs, sigAlg, sig;
    if (!Expect(cert.value, cert.len, &cp, 0x30, &tbs) ||
        !Expect(cert.value, cert.len, &cp, 0x30, &sigAlg) ||
        !Expect(cert.value, cert.len, &cp, 0x03, &sig) || cp != cert.len)
        return false;

    std::size_t tp = 0;
    Tlv el;
    if (!ReadTlv(tbs.value, tbs.len, &tp, &el)) return false;
    if (el.tag == 0xA0 && !ReadTlv(tbs.value, tbs.len, &tp, &el)) return false;  // explicit version
    if (el.tag != 0x02 || el.len == 0) return false;
    out->serial.assign(el.value, el.value + el.len);

    Tlv alg, issuer, validity, subject, spki;
    if (!Expect(tbs.value, tbs.len, &tp, 0x30, &alg) ||
        !Expect(tbs.value, tbs.len, &tp, 0x30, &issuer) ||
        !Expect(tbs.value, tbs.len, &tp, 0x30, &validity) ||
        !Expect(tbs.value, tbs.len, &tp, 0x30, &subject) ||
        !Expect(tbs.value, tbs.len, &tp, 0x30, &spki))
        return false;
    // Unique identifiers and extensions may follow; each must still be a
    // whole element.
    while (tp < tbs.len)
        if (!ReadTlv(tbs.value, tbs.len, &tp, &el)) return false;

    if (!SimpleName(issuer, &out->issuerName) || !SimpleName(subject, &out->subjectName))
        return false;

    std::size_t vp = 0;
    Tlv t1, t2;
    if (!ReadTlv(validity.value, validity.len, &vp, &t1) ||
        !ReadTlv(validity.value, validity.len, &vp, &t2) || vp != validity.len ||
        !ReadTime(t1, &out->notBefore) || !ReadTime(t2, &out->notAfter))
        return false;

    std::size_t kp = 0;
    Tlv keyAlg, keyBits, oid;
    if (!Expect(spki.value, spki.len, &kp, 0x30, &keyAlg) ||
        !Expect(spki.value, spki.len, &kp, 0x03, &keyBits) || kp != spki.len)
        return false;
    std::size_t ap = 0;
    if (!ReadTlv(keyAlg.value, keyAlg.len, &ap, &oid) || !OidText(oid, &out->keyAlgOid))
        return false;
    // BIT STRING: the unused-bits byte must be 0 for a key.
    if (keyBits.len < 2 || keyBits.value[0] != 0) return false;
    out->publicKey.assign(keyBits.value + 1, keyBits.value + keyBits.len);
    if (out->IsRsa() && !ReadRsaKey(out->publicKey, out)) return false;
    return true;
}

std::size_t X509_RsaKeyBytes(const X509Info& info) {
    if (!info.IsRsa()) return 0;
    const std::size_t n = info.rsaModulus.size();
    return (n == 128 || n == 256) ? n : 0;
}

bool X509_IsSm2Point(const X509Info& info) {
    return !info.IsRsa() && info.publicKey.size() == 65 && info.publicKey[0] == 0x04;
}

namespace {

// The first text value of the attribute oidWanted in a Name, or "".
bool NameAttribute(const Tlv& name, const char* oidWanted, std::string* out) {
    out->clear();
    std::size_t pos = 0;
    while (pos < name.len) {
        Tlv set;
        if (!Expect(name.value, name.len, &pos, 0x31, &set)) return false;
        std::size_t sp = 0;
        while (sp < set.len) {
            Tlv atv, oid, val;
            if (!Expect(set.value, set.len, &sp, 0x30, &atv)) return false;
            std::size_t ap = 0;
            std::string oidText;
            if (!ReadTlv(atv.value, atv.len, &ap, &oid) || !OidText(oid, &oidText)) return false;
            if (!ReadTlv(atv.value, atv.len, &ap, &val) || ap != atv.len) return false;
            std::string text;
            if (oidText == oidWanted && StringToUtf8(val, &text)) {
                if (const auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
                *out = text;
                return true;
            }
        }
    }
    return true;
}

}  // namespace

bool X509_CommonNames(const std::uint8_t* der, std::size_t len, std::string* subjectCn,
                      std::string* issuerCn) {
    X509Info info;
    if (!X509_Parse(der, len, &info)) return false;
    // The parse checked the structure; the names are found again by position.
    std::size_t pos = 0;
    Tlv cert, tbs, el, alg, issuer, validity, subject;
    if (!Expect(der, len, &pos, 0x30, &cert)) return false;
    std::size_t cp = 0;
    if (!Expect(cert.value, cert.len, &cp, 0x30, &tbs)) return false;
    std::size_t tp = 0;
    if (!ReadTlv(tbs.value, tbs.len, &tp, &el)) return false;
    if (el.tag == 0xA0 && !ReadTlv(tbs.value, tbs.len, &tp, &el)) return false;
    if (!Expect(tbs.value, tbs.len, &tp, 0x30, &alg) ||
        !Expect(tbs.value, tbs.len, &tp, 0x30, &issuer) ||
        !Expect(tbs.value, tbs.len, &tp, 0x30, &validity) ||
        !Expect(tbs.value, tbs.len, &tp, 0x30, &subject))
        return false;
    std::string s, i;
    if (!NameAttribute(subject, "2.5.4.3", &s) || !NameAttribute(issuer, "2.5.4.3", &i))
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

// A bounded reader of X.509 certificates (DER): what the provider, the tool
// and the service need of a certificate without a certificate service of the
// system: the subject's simple display name, the issuer's, the serial
// number, the validity, the subject key's algorithm and value.
//
// Every length is checked against the bytes left in its enclosing element;
// anything that does not fit fails the parse. Nothing is logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/pk/der_reader.h"

inline constexpr const char* X509_OID_RSA_ENCRYPTION = "1.2.840.113549.1.1.1";
inline constexpr const char* X509_OID_EC_PUBLIC_KEY = "1.2.840.10045.2.1";

struct X509CivilTime {
    int year, month, day, hour, minute, second;
};

struct X509Info {
    // Length of the certificate's outer element (trailing bytes after it are
    // not part of the certificate).
    std::size_t derLen = 0;
    // Simple display names in UTF-8: the common name, else the
    // organisational unit, the organisation, the e-mail attribute, else the
    // first attribute of the name; empty when the name has no attribute.
    std::string subjectName;
    std::string issuerName;
    std::vector<std::uint8_t> serial;  // INTEGER contents as encoded
    std::int64_t notBefore = 0;        // seconds since 1970 (UTC)
    std::int64_t notAfter = 0;
    std::string keyAlgOid;                // dotted text
    std::vector<std::uint8_t> publicKey;  // subject key BIT STRING contents
    // For rsaEncryption: the modulus and public exponent, leading zero
    // bytes removed.
    std::vector<std::uint8_t> rsaModulus;
    std::vector<std::uint8_t> rsaExponent;

    bool IsRsa() const { return keyAlgOid == X509_OID_RSA_ENCRYPTION; }
};

// Parses the certificate in der[0..len). true and *out filled, or false
// (out then undefined).
bool X509_Parse(const std::uint8_t* der, std::size_t len, X509Info* out);

// The RSA modulus length in bytes when it is 128 or 256 (1024- or 2048-bit
// keys), else 0.
std::size_t X509_RsaKeyBytes(const X509Info& info);
// True when the subject key is an uncompressed point of 65 bytes 04 || x || y.
bool X509_IsSm2Point(const X509Info& info);

// The common name (2.5.4.3) of the subject and of the issuer of the
// certificate in der[0..len) in UTF-8: the first common-name attribute that
// is text, empty when the name has none. false when the certificate does not
// parse.
bool X509_CommonNames(const std::uint8_t* der, std::size_t len, std::string* subjectCn,
                      std::string* issuerCn);

// The SHA-1 thumbprint of the certificate's outer element (trailing bytes
// after it are not hashed). false when the certificate does not parse.
bool X509_Sha1Thumbprint(const std::uint8_t* der, std::size_t len, std::uint8_t out[20]);

// Date and time (UTC) of t seconds since 1970-01-01, the inverse of the
// validity times the reader gives.
X509CivilTime X509_CivilTime(std::int64_t t);

// ---- The walk under the parse, for readers with limits of their own --------

// The elements of a certificate: Certificate SEQUENCE { TBSCertificate
// SEQUENCE, signature algorithm SEQUENCE, signature BIT STRING } and in the
// TBSCertificate the [0] version (tag 0 when absent; its contents are not
// looked at), the serial number INTEGER (not empty), then the signature
// algorithm, issuer, validity, subject and subject key SEQUENCEs; unique
// identifiers and extensions after them must be whole elements.
struct X509Skeleton {
    kv::der::Element cert, tbs, version, serial, issuer, validity, subject, spki;
};
bool X509_Walk(const std::uint8_t* der, std::size_t len, const kv::der::Limits& limits,
               X509Skeleton* out);

// Walks a Name (SEQUENCE OF SET OF SEQUENCE { type, value }), calling visit
// for each attribute in order. false when the structure is broken, a SET is
// empty and emptySets is false, or visit returns false.
bool X509_WalkName(
    const kv::der::Element& name, const kv::der::Limits& limits, bool emptySets,
    const std::function<bool(const kv::der::Element& type, const kv::der::Element& value)>& visit);

// UTCTime YYMMDDHHMMSSZ (years 1950 to 2049) or GeneralizedTime
// YYYYMMDDHHMMSSZ, each field in its range.
bool X509_ReadTime(const kv::der::Element& t, X509CivilTime* out);

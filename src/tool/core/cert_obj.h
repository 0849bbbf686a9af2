// The certificate and public-key nodes under a container: what they show,
// their registration in the user's certificate store for the provider, the
// expiry reminders and the certificate import.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tool/core/item_obj.h"

namespace kv::plat {
class CertStore;
}

namespace kv::tool {

class CContainObj;

inline constexpr std::size_t kCertMax = 2048;        // certificate bytes kept and exported
inline constexpr std::size_t kPublicBlobMax = 512;   // public-key blob bytes kept
inline constexpr std::size_t kCertFileMax = 4096;    // bytes read from a certificate file
inline constexpr std::size_t kExpiryTextMax = 2048;  // the window's expiry text
inline constexpr std::size_t kRemoveRunMax = 256;    // stale certificates removed per start

// Kinds of the key and certificate nodes.
inline constexpr int kKeyKindEncryption = 1;
inline constexpr int kKeyKindSignature = 2;

// The expiry reminder of a certificate ending at notAfter (seconds since
// 1970, UTC) seen at now (the same scale): the string identifier 250
// (ended that many days ago), 251 (ends within that many days), 252 (ends
// today) or 0 (no line, 90 days or more left), and the number for it.
struct ExpiryReminder {
    int stringId = 0;
    std::int64_t days = 0;
};
ExpiryReminder ExpiryFor(std::int64_t notAfter, std::int64_t now);
// The serial number as encoded in the certificate, in upper-case hex (all
// of its bytes).
std::string SerialText(const std::vector<std::uint8_t>& serial);
// A template of the string table with "%s" (serial text) and "%d" (days)
// filled in; other conversions stay as they are.
std::string FormatSerialDays(const std::string& templ, const std::string& serial,
                             std::int64_t days);

class CCertObject : public CItemObj {
public:
    CCertObject(CContainObj* owner, int kind, const std::uint8_t* der, std::size_t len);
    // Unregisters the certificate.
    ~CCertObject() override;
    CCertObject(const CCertObject&) = delete;
    CCertObject& operator=(const CCertObject&) = delete;

    int GetType() const override { return kKindCert; }
    void SetMDlgButton(ButtonPanel& panel) override;
    int ButtonClick(int id) override;

    // Reads names, validity and the expiry line, then registers the
    // certificate: 0, or 0x80092002 when the bytes are no certificate.
    std::uint32_t GetCertInfo(bool singleCert);
    int RegisterCert(bool singleCert);
    int UnregisterCert();

    std::string ItemText(IMainWindow& wnd) const;
    int Kind() const { return kind_; }
    const std::vector<std::uint8_t>& Der() const { return der_; }
    const std::string& SubjectCn() const { return subjectCn_; }
    const std::string& IssuerCn() const { return issuerCn_; }
    const std::string& NotBeforeText() const { return notBefore_; }
    const std::string& NotAfterText() const { return notAfter_; }

private:
    CContainObj* owner_;
    int kind_;
    std::vector<std::uint8_t> der_;
    std::string subjectCn_, issuerCn_;
    std::string notBefore_, notAfter_;
};

class CASymKeyObj : public CItemObj {
public:
    CASymKeyObj(CContainObj* owner, int kind, const std::uint8_t* blob, std::size_t len);

    int GetType() const override { return kKindPublicKey; }
    void SetMDlgButton(ButtonPanel& panel) override;
    int ButtonClick(int id) override;

    // The certificate import into the container (string of the result shown).
    void ImportCertFile();

    std::string ItemText(IMainWindow& wnd) const;
    int Kind() const { return kind_; }
    // The blob's bit length / 8.
    std::size_t KeyBytes() const { return keyBytes_; }
    const std::vector<std::uint8_t>& Blob() const { return blob_; }

private:
    CContainObj* owner_;
    int kind_;
    std::vector<std::uint8_t> blob_;
    std::size_t keyBytes_ = 0;
};

// Removes every certificate of the user's store whose key-provider
// property names the provider (case-insensitive), at most 256 per run.
// Answers the number removed; what fails goes to the debugger output.
std::size_t RemoveRegisteredCerts(kv::plat::CertStore& store);

}  // namespace kv::tool

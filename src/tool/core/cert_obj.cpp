/*
 * Builds the certificate and public-key nodes of a container, and the certificate-store and
 * reminder work behind them. A CCertObject keeps up to 2048 bytes of DER. GetCertInfo parses it
 * for names, validity and an expiry line, then registers it in the user's store with the container
 * as its key provider, and the destructor unregisters it. A CASymKeyObj keeps the exported
 * public-key blob, and its import action checks a chosen certificate file against the key pair
 * before writing it into the container. RemoveRegisteredCerts is the start-up sweep of store
 * entries left by the provider.
 */
#include "tool/core/cert_obj.h"

#include <cstdio>
#include <cstring>

#include "common/csp_provider.h"
#include "common/pk/x509.h"
#include "platform/cert_store.h"
#include "platform/clock.h"
#include "platform/debug_out.h"
#include "platform/files.h"
#include "tool/core/application_obj.h"
#include "tool/core/client_log.h"
#include "tool/core/contain_obj.h"
#include "platform/text.h"

namespace kv::tool {
namespace {

constexpr std::uint32_t kCryptBadEncode =
    0x80092002;  // CRYPT_E_ASN1_BADTAG family: not a certificate
constexpr std::size_t kCnMax = 120;
constexpr std::size_t kKeyTextMax = 64;

// Cuts at max bytes, then backs up while s[n] is a UTF-8 continuation byte (10xxxxxx), so the cut
// lands on a character start. With a 3-byte character at 119..121 and max 120, n backs to 119 and
// the result has 119 bytes.
std::string Cut(std::string s, std::size_t max) {
    if (s.size() <= max) return s;
    std::size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80)
        --n;  // whole UTF-8 characters
    s.resize(n);
    return s;
}

std::string GmtText(std::int64_t t) {
    const X509CivilTime c = X509_CivilTime(t);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%d/%02d/%02d %02d:%02d:%02d GMT", c.year, c.month, c.day,
                  c.hour, c.minute, c.second);
    return buf;
}

}  // namespace

// Days are whole 86400-second steps. A remaining 10 days 5 hours gives days 10 and reports 11
// (ends within 11 days). 25 hours past gives ExpiredDays 1. Anything from 0 to just under a day
// past is ExpiresToday. 90 or more whole days left leaves stringId 0.
ExpiryReminder ExpiryFor(std::int64_t notAfter, std::int64_t now) {
    ExpiryReminder r;
    const std::int64_t diff = notAfter - now;
    if (diff > 0) {
        const std::int64_t days = diff / 86400;
        if (days < 90) {
            r.stringId = str::ExpiresInDays;
            r.days = days + 1;
        }
    } else {
        const std::int64_t days = -diff / 86400;
        if (days > 0) {
            r.stringId = str::ExpiredDays;
            r.days = days;
        } else {
            r.stringId = str::ExpiresToday;
        }
    }
    return r;
}

std::string SerialText(const std::vector<std::uint8_t>& serial) {
    // Every byte, however many: common tools make serial numbers of 20 bytes.
    std::string hex(serial.size() * 2 + 1, '\0');
    if (HexEncode(serial.data(), serial.size(), hex.size(), hex.data()) != 0) return {};
    hex.resize(serial.size() * 2);
    return hex;
}

// Only the first %s and the first %d are replaced; a second one, %% or a trailing % is copied
// unchanged. "Cert %s ends in %d days" with "0A1B" and 11 gives "Cert 0A1B ends in 11 days".
std::string FormatSerialDays(const std::string& templ, const std::string& serial,
                             std::int64_t days) {
    std::string out;
    bool s = false, d = false;
    for (std::size_t i = 0; i < templ.size(); ++i) {
        if (templ[i] == '%' && i + 1 < templ.size()) {
            const char c = templ[i + 1];
            if (c == 's' && !s) {
                out += serial;
                s = true;
                ++i;
                continue;
            }
            if (c == 'd' && !d) {
                out += std::to_string(days);
                d = true;
                ++i;
                continue;
            }
        }
        out += templ[i];
    }
    return out;
}

// ---- certificate node ----

CCertObject::CCertObject(CContainObj* owner, int kind, const std::uint8_t* der, std::size_t len)
    : owner_(owner), kind_(kind), der_(der, der + (len < kCertMax ? len : kCertMax)) {}

// Deleting a node therefore takes its certificate out of the user's store, and it needs owner_ to
// still be alive.
CCertObject::~CCertObject() { UnregisterCert(); }

std::uint32_t CCertObject::GetCertInfo(bool singleCert) {
    X509Info info;
    // Either parse failing counts as "not a certificate", and the caller then deletes the node.
    if (!X509_Parse(der_.data(), der_.size(), &info) ||
        !X509_CommonNames(der_.data(), der_.size(), &subjectCn_, &issuerCn_)) {
        LogWrite(1, "CertCreateCertificateContext ERR[%#x]", kCryptBadEncode);
        return kCryptBadEncode;
    }
    subjectCn_ = Cut(subjectCn_, kCnMax);
    issuerCn_ = Cut(issuerCn_, kCnMax);
    notBefore_ = GmtText(info.notBefore);
    notAfter_ = GmtText(info.notAfter);
    LogWrite(4, "cert %s: subject \"%s\" issuer \"%s\" from %s to %s",
             kind_ == kKeyKindSignature ? "sign" : "enc", subjectCn_.c_str(), issuerCn_.c_str(),
             notBefore_.c_str(), notAfter_.c_str());

    IMainWindow* wnd = owner_->Application()->Window();
    const ExpiryReminder r = ExpiryFor(info.notAfter, kv::plat::WallNow().seconds);
    // Without a window, or with no reminder due, only the log line is written.
    if (wnd != nullptr && r.stringId != 0)
        wnd->AppendExpiryText(
            FormatSerialDays(wnd->LoadString(r.stringId), SerialText(info.serial), r.days));
    // The registration result is not checked: GetCertInfo answers 0 once the parse succeeded.
    RegisterCert(singleCert);
    return 0;
}

int CCertObject::RegisterCert(bool singleCert) {
    // For owner algorithm type 14 nothing is registered, and this is reported as success;
    // UnregisterCert skips the same case.
    if (owner_->GetAlgType() == 14) return 1;
    X509Info info;
    if (!X509_Parse(der_.data(), der_.size(), &info)) {
        LogWrite(1, "CertCreateCertificateContext ERR[%#x]", kCryptBadEncode);
        return 0;
    }
    kv::plat::CertKeyProvInfo prov;
    prov.containerName = owner_->Name();
    prov.providerName = kv::kCspProviderName;
    prov.provType = kv::kCspProviderType;
    prov.flags = 0;
    // A container whose only certificate is the signature one registers it with key spec 1;
    // otherwise the kind value (1 encryption, 2 signature) is used as the key spec.
    prov.keySpec = singleCert ? 1u : static_cast<std::uint32_t>(kind_);
    kv::plat::CertStore store;
    // The parsed DER length is passed rather than der_.size(), so only the certificate's own
    // encoding is stored.
    if (!store.AddReplace(der_.data(), info.derLen, &prov)) {
        LogWrite(1, "CertAddCertificateContextToStore ERR[%#x]", 0u);
        return 0;
    }
    return 1;
}

int CCertObject::UnregisterCert() {
    if (owner_->GetAlgType() == 14) return 1;
    X509Info info;
    if (!X509_Parse(der_.data(), der_.size(), &info)) {
        LogWrite(1, "CertCreateCertificateContext ERR[%#x]", kCryptBadEncode);
        return 0;
    }
    kv::plat::CertStore store;
    // A certificate that is not in the store counts as unregistered, and a failed removal is
    // logged but still answers 1.
    if (!store.Find(der_.data(), info.derLen)) {
        LogWrite(3, "CertFindCertificateInStore ERR[%#x]", 0u);
        return 1;
    }
    if (!store.Remove(der_.data(), info.derLen))
        LogWrite(1, "CertDeleteCertificateFromStore ERR[%#x]", 0u);
    return 1;
}

std::string CCertObject::ItemText(IMainWindow& wnd) const {
    return subjectCn_ +
           wnd.LoadString(kind_ == kKeyKindSignature ? str::SignatureCert : str::EncryptionCert);
}

void CCertObject::SetMDlgButton(ButtonPanel& panel) {
    SetLeafButtons(panel, str::VerifyCertKey, true, str::ViewCert);
}

int CCertObject::ButtonClick(int id) {
    IMainWindow* wnd = owner_->Application()->Window();
    if (wnd == nullptr) return 0;
    if (id == IDC_NODE_ACTION) {
        // The node may go with a refresh: the bytes are copied first.
        const std::vector<std::uint8_t> der = der_;
        // The last argument asks CheckKeyPair to prompt for the PIN and reopen the container
        // first.
        const std::int64_t r =
            owner_->CheckKeyPair(kind_ == kKeyKindSignature, der.data(), der.size(), true);
        ShowOutcome(*wnd, r, str::KeyPairMatch, str::KeyPairMismatch);
    } else if (id == IDC_NODE_ACTION2) {
        wnd->ViewCertificate(der_.data(), der_.size());
    } else if (id == IDC_VIEW_VERSION) {
        wnd->ShowVersion(owner_->Device());
    }
    return 0;
}

// ---- public-key node ----

CASymKeyObj::CASymKeyObj(CContainObj* owner, int kind, const std::uint8_t* blob, std::size_t len)
    : owner_(owner),
      kind_(kind),
      blob_(blob, blob + (len < kPublicBlobMax ? len : kPublicBlobMax)) {
    std::uint32_t bits = 0;
    // RSA blobs carry AlgID first, ECC blobs start with the bit length.
    const std::size_t at = owner_->Type() == 1 ? 4 : 0;
    // A blob too short for the field leaves bits 0, so the node shows 0 bytes. The field is read
    // in host byte order; a 2048-bit key gives 256.
    if (blob_.size() >= at + 4) std::memcpy(&bits, blob_.data() + at, 4);
    keyBytes_ = bits / 8;
}

std::string CASymKeyObj::ItemText(IMainWindow& wnd) const {
    std::string text = owner_->Type() == 1 ? "RSA" : "SM2";
    text += wnd.LoadString(kind_ == kKeyKindSignature ? str::SignatureKey : str::EncryptionKey);
    text += " (" + std::to_string(keyBytes_) + wnd.LoadString(str::Byte) + ")";
    // The label is capped at 256 bytes on a character boundary, so a long localized string cannot
    // grow it without bound.
    return Cut(text, kKeyTextMax * 4);
}

void CASymKeyObj::SetMDlgButton(ButtonPanel& panel) {
    SetLeafButtons(panel, str::ChangeLabel, false, str::ImportCert);
}

int CASymKeyObj::ButtonClick(int id) {
    return LeafButtonClick(owner_->Application()->Window(), id, owner_->Device(),
                           [this](IMainWindow&) { ImportCertFile(); });
}

void CASymKeyObj::ImportCertFile() {
    IMainWindow* wnd = owner_->Application()->Window();
    // Any nonzero answer ends the import, whether it is a refused PIN (-1) or a failed reopen.
    if (owner_->VerifyAndReopen() != 0) return;
    std::string path;
    if (!wnd->ChooseCertFile(&path)) return;
    std::vector<std::uint8_t> bytes;
    // A regular file of at most 4096 bytes; pipes and devices are refused.
    if (!kv::plat::ReadWholeFile(path, bytes, kCertFileMax) || bytes.empty()) {
        LogWrite(1, "fopen %s fail", path.c_str());
        return;
    }
    // Files over the hex limit are logged as an empty hex line rather than being cut.
    LogHex(4, bytes.data(), bytes.size() <= kClientLogHexMax ? bytes.size() : 0);
    const bool signature = kind_ == kKeyKindSignature;
    const std::int64_t r = owner_->CheckKeyPair(signature, bytes.data(), bytes.size(), false);
    // A -1 answer (unknown container type or no key node for this slot) does not block the import;
    // only a real mismatch does.
    if (r != 0 && r != -1) {
        wnd->ShowMessage(nullptr, str::KeyPairMismatch, 0, kMsgOk);
        return;
    }
    // With exactly one public key, the certificate goes to the exchange slot; OneCertKind later
    // places it under the key it certifies.
    const bool signFlag = owner_->PublicKeyCount() == 1 ? false : signature;
    if (owner_->ImportCert(signFlag, bytes.data(), bytes.size()) != SAR_OK) {
        wnd->ShowMessage(nullptr, str::ImportCertFailed, 0, kMsgOk);
        return;
    }
    // The window is told before the message box, so its refresh of the tree is under way by the
    // time the message is shown.
    wnd->CertImported();
    wnd->ShowMessage(nullptr, str::ImportCertSucceeded, 0, kMsgOk);
}

// ---- start-up clean-up ----

std::size_t RemoveRegisteredCerts(kv::plat::CertStore& store) {
    // Entries are gathered first and removed in a second pass, so no removal happens while the
    // store's list is being walked.
    std::vector<kv::plat::CertStoreEntry> remembered;
    for (kv::plat::CertStoreEntry& e : store.List()) {
        if (!e.keyProv) {
            kv::plat::DebugOutput("CertGetCertificateContextProperty fail[0x80092004]\n");
            continue;
        }
        if (!kv::plat::AsciiEqualNoCase(e.keyProv->providerName, kv::kCspProviderName)) continue;
        // Stops after kRemoveRunMax matches; the rest wait for the next start.
        if (remembered.size() >= kRemoveRunMax) break;
        remembered.push_back(std::move(e));
    }
    std::size_t removed = 0;
    for (const kv::plat::CertStoreEntry& e : remembered) {
        if (store.Remove(e.der.data(), e.der.size()))
            ++removed;
        else
            kv::plat::DebugOutput("CertDeleteCertificateFromStore fail\n");
    }
    return removed;
}

}  // namespace kv::tool

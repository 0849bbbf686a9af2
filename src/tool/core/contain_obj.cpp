/*
 * Handles one container of an application. It owns the container handle and up to four child nodes
 * (signature and exchange public keys and certificates) that EnumCertInfo rebuilds from what the
 * token exports. CheckKeyPair proves a certificate belongs to a key pair: it compares the public
 * keys, then round-trips test data through the token's private key. It relies on type_ and the key
 * nodes set by EnumCertInfo, so that call must come first. VerifyAndReopen asks the application
 * for the PIN and reopens the handle, which the check and the import use before touching private
 * keys.
 */
#include "tool/core/contain_obj.h"

#include <cstring>
#include <vector>

#include "platform/memory.h"
#include "tool/core/cert_obj.h"
#include "tool/core/client_log.h"
#include "tool/core/key_pair_check.h"
#include "tool/core/name_list.h"

namespace kv::tool {

CContainObj::CContainObj(const SKFFunctionList* list, CDevObject* dev, CApplicationObj* app,
                         const char* name, HCONTAINER handle)
    : list_(list),
      dev_(dev),
      app_(app),
      name_(name != nullptr ? std::string(name, strnlen(name, kNodeNameMax)) : ""),
      handle_(handle) {}

CContainObj::~CContainObj() {
    // Children go first while the container is whole: each certificate's destructor reads the
    // owner's algorithm type to unregister itself.
    DestroyChildren();
    CloseHandle();
}

void CContainObj::DestroyChildren() {
    delete signKey_;
    signKey_ = nullptr;
    delete encKey_;
    encKey_ = nullptr;
    delete signCert_;
    signCert_ = nullptr;
    delete encCert_;
    encCert_ = nullptr;
}

int CContainObj::PublicKeyCount() const {
    return (encKey_ != nullptr ? 1 : 0) + (signKey_ != nullptr ? 1 : 0);
}

void CContainObj::CloseHandle() {
    // Nulling the handle makes a second call (destructor after a failed reopen) do nothing.
    if (handle_ != nullptr) KV_SKF_CLOSE(list_, SKF_CloseContainer, handle_);
    handle_ = nullptr;
}

void CContainObj::EnumCertInfo() {
    ULONG type = 0;
    // A failed query leaves type 0, which CheckKeyPair later rejects with -1.
    if (KV_SKF_CALL(list_, SKF_GetContainerType, handle_, &type) != SAR_OK) type = 0;
    type_ = type;

    std::vector<std::uint8_t> signBlob(kCertMax), encBlob(kCertMax);
    // Old nodes are deleted before each export, so a repeated call replaces the children rather
    // than adding to them.
    delete signKey_;
    signKey_ = nullptr;
    ULONG signLen = static_cast<ULONG>(signBlob.size());
    std::uint32_t rc =
        KV_SKF_CALL(list_, SKF_ExportPublicKey, handle_, TRUE, signBlob.data(), &signLen);
    LogWrite(4, "SKF_ExportPublicKey sign ret=%d keylen=%d", static_cast<int>(rc),
             static_cast<int>(signLen));
    // The library may report a length beyond the buffer; such an answer yields no node rather than
    // a read past the blob.
    if (rc == SAR_OK && signLen <= signBlob.size())
        signKey_ = new CASymKeyObj(this, kKeyKindSignature, signBlob.data(), signLen);

    delete encKey_;
    encKey_ = nullptr;
    ULONG encLen = static_cast<ULONG>(encBlob.size());
    rc = KV_SKF_CALL(list_, SKF_ExportPublicKey, handle_, FALSE, encBlob.data(), &encLen);
    LogWrite(4, "SKF_ExportPublicKey enc ret=%d keylen=%d", static_cast<int>(rc),
             static_cast<int>(encLen));
    if (rc == SAR_OK && encLen <= encBlob.size()) {
        // When both slots answer with the same key bytes, only the signature key node is kept.
        const bool sameAsSign = signKey_ != nullptr && encLen == signLen &&
                                std::memcmp(encBlob.data(), signBlob.data(), encLen) == 0;
        if (!sameAsSign)
            encKey_ = new CASymKeyObj(this, kKeyKindEncryption, encBlob.data(), encLen);
    }

    std::vector<std::uint8_t> signCert(kCertMax), encCert(kCertMax);
    delete signCert_;
    signCert_ = nullptr;
    ULONG signCertLen = static_cast<ULONG>(signCert.size());
    rc = KV_SKF_CALL(list_, SKF_ExportCertificate, handle_, TRUE, signCert.data(), &signCertLen);
    LogWrite(4, "SKF_ExportCertificate sign ret=%d certlen=%d", static_cast<int>(rc),
             static_cast<int>(signCertLen));
    // A zero-length certificate counts as absent.
    const bool haveSign = rc == SAR_OK && signCertLen > 0 && signCertLen <= signCert.size();

    delete encCert_;
    encCert_ = nullptr;
    ULONG encCertLen = static_cast<ULONG>(encCert.size());
    rc = KV_SKF_CALL(list_, SKF_ExportCertificate, handle_, FALSE, encCert.data(), &encCertLen);
    LogWrite(4, "SKF_ExportCertificate enc ret=%d certlen=%d", static_cast<int>(rc),
             static_cast<int>(encCertLen));
    const bool haveEnc = rc == SAR_OK && encCertLen > 0 && encCertLen <= encCert.size();

    // The library answers a signature request on a container without a
    // signature certificate with the exchange certificate: the same bytes
    // from both slots are one certificate, shown once, under the key it
    // certifies.
    if (haveSign && haveEnc && signCertLen == encCertLen &&
        std::memcmp(signCert.data(), encCert.data(), encCertLen) == 0) {
        const int kind = OneCertKind(encCert.data(), encCertLen);
        if (kind == kKeyKindSignature)
            signCert_ = new CCertObject(this, kKeyKindSignature, signCert.data(), signCertLen);
        else
            encCert_ = new CCertObject(this, kKeyKindEncryption, encCert.data(), encCertLen);
    } else {
        if (haveSign)
            signCert_ = new CCertObject(this, kKeyKindSignature, signCert.data(), signCertLen);
        if (haveEnc)
            encCert_ = new CCertObject(this, kKeyKindEncryption, encCert.data(), encCertLen);
    }

    // Only a lone signature certificate registers with the single-certificate key spec.
    const bool single = signCert_ != nullptr && encCert_ == nullptr;
    // A certificate that does not parse is dropped; its destructor's unregister attempt fails to
    // parse and only logs.
    if (signCert_ != nullptr && signCert_->GetCertInfo(single) != 0) {
        delete signCert_;
        signCert_ = nullptr;
    }
    if (encCert_ != nullptr && encCert_->GetCertInfo(single) != 0) {
        delete encCert_;
        encCert_ = nullptr;
    }
}

int CContainObj::OneCertKind(const std::uint8_t* der, std::size_t len) const {
    // The key whose public key is the certificate's, the encryption key
    // first (the slot the certificate surely lies in).
    for (const CASymKeyObj* key : {encKey_, signKey_}) {
        if (key == nullptr) continue;
        keypair::KeyRecord rec;
        const bool signature = key == signKey_;
        if (keypair::CertKeyFromDer(der, len, signature, &rec) == 0 &&
            keypair::SameKey(rec, type_ == 1, key->Blob().data(), key->Blob().size()))
            return key->Kind();
    }
    // Neither key's: a container with a signature key alone shows it there
    // (its certificate is written into the exchange slot), else under the
    // exchange slot it was read from.
    return encKey_ == nullptr && signKey_ != nullptr ? kKeyKindSignature : kKeyKindEncryption;
}

// Answers 0 when they match; -1 for a refused PIN, unknown container type or missing key node; the
// SKF code of a failed reopen; NTE_FAIL otherwise.
std::int64_t CContainObj::CheckKeyPair(bool signature, const std::uint8_t* der, std::size_t len,
                                       bool pinPrompt) {
    using namespace keypair;
    if (pinPrompt) {
        const std::int64_t r = VerifyAndReopen();
        if (r != 0) return r;
    }
    KeyRecord conRec;
    // type_ 1 is taken as RSA and 2 as SM2; the slot then picks the sign or exchange variant.
    if (type_ == 1) {
        conRec.alg = signature ? Alg::RsaSign : Alg::RsaExchange;
    } else if (type_ == 2) {
        conRec.alg = signature ? Alg::Sm2Sign : Alg::Sm2Exchange;
    } else {
        LogWrite(1, "container type is 0 err");
        return -1;
    }
    CASymKeyObj* keyNode = signature ? signKey_ : encKey_;
    if (keyNode == nullptr) {
        LogWrite(1, "key not exist err");
        return -1;
    }
    conRec.keyLen = keyNode->KeyBytes();

    KeyRecord certRec;
    if (CertKeyFromDer(der, len, signature, &certRec) != 0) {
        LogWrite(1, "Certerficate no match PrivateKey");
        return NTE_FAIL;
    }

    std::uint32_t last = SAR_OK;
    bool keysEqual = false;
    bool match = false;
    // The one-pass loop lets each failing step break to the common verdict below with last holding
    // its code.
    do {
        // An algorithm mismatch breaks with last still SAR_OK, which ends in NTE_FAIL.
        if (IsRsa(certRec.alg) != IsRsa(conRec.alg)) {
            LogWrite(1, "key algorithm of cert and key pair differ");
            break;
        }
        std::vector<std::uint8_t> blob(kCertMax);
        ULONG blobLen = static_cast<ULONG>(blob.size());
        last = KV_SKF_CALL(list_, SKF_ExportPublicKey, handle_, signature ? TRUE : FALSE,
                           blob.data(), &blobLen);
        if (last != SAR_OK) {
            LogWrite(1, "SKF_ExportPublicKey ERR[%#x]", last);
            break;
        }
        LogWrite(3, signature ? "pubkey in sign key pair" : "pubkey in enc key pair");
        LogHex(4, blob.data(), blobLen <= blob.size() ? blobLen : 0);
        const std::size_t shown = blobLen <= blob.size() ? blobLen : 0;
        keysEqual = SameKey(certRec, IsRsa(certRec.alg), blob.data(), shown);
        if (IsRsa(certRec.alg))
            LogWrite(3,
                     keysEqual ? "rsa%zu pubkey in cert and pubkey in key pair equal"
                               : "rsa%zu pubkey in cert and pubkey in key pair not equal",
                     certRec.keyLen * 8);
        else
            LogWrite(3, keysEqual ? "sm2 pubkey in cert and pubkey in key pair equal"
                                  : "sm2 pubkey in cert and pubkey in key pair not equal");
        // Unequal public keys settle it as a mismatch without any private-key operation.
        if (!keysEqual) break;

        std::uint8_t data[kTestDataLen];
        TestData(data);
        if (signature) {
            // The signing mode follows the device: RawSignMode() equal to 2 selects the raw path.
            const bool raw = dev_->RawSignMode() == 2;
            std::uint8_t sig[256];
            std::size_t sigLen = sizeof sig;
            last = dev_PriKeySign(list_, handle_, conRec, raw, data, sizeof data, sig, &sigLen);
            if (last != SAR_OK) {
                LogWrite(1, "dev_PriKeySign");
                break;
            }
            std::uint8_t recovered[512];
            std::size_t recoveredLen = sizeof recovered;
            last = dev_PubKeyVerify(list_, dev_->Handle(), certRec, data, sizeof data, sig, sigLen,
                                    recovered, &recoveredLen);
            if (last != 0) {
                LogWrite(1, "dev_PubKeyVerify");
                break;
            }
            // For RSA the verify also recovers the signed data, which must equal the test data;
            // for SM2 a passing verify is enough.
            if (IsRsa(certRec.alg) &&
                (recoveredLen != sizeof data || std::memcmp(recovered, data, sizeof data) != 0)) {
                LogWrite(1, "PrivateKey verify raw data not equal Source data");
                last = NTE_FAIL;
                break;
            }
            match = true;
        } else {
            std::uint8_t cipher[512];
            std::size_t cipherLen = sizeof cipher;
            // The certificate's public key encrypts on the device handle, and the container's
            // private key must decrypt back to the same test data.
            last = dev_PubKeyEnc(list_, dev_->Handle(), certRec, data, sizeof data, cipher,
                                 &cipherLen);
            if (last != 0) {
                LogWrite(1, "dev_PubKeyEnc");
                break;
            }
            std::vector<std::uint8_t> plain(2048);
            std::size_t plainLen = 0;
            last =
                dev_PriKeyDec(list_, handle_, conRec, cipher, cipherLen, plain.data(), &plainLen);
            if (last != SAR_OK) {
                LogWrite(1, "dev_PriKeyDec");
                break;
            }
            if (plainLen != sizeof data || std::memcmp(plain.data(), data, sizeof data) != 0) {
                LogHex(4, plain.data(), plainLen);
                LogWrite(1, "PrivateKey decrypt data not equal Source data");
                last = NTE_FAIL;
                break;
            }
            match = true;
        }
    } while (false);

    if (match) return 0;
    // A step the token cannot take counts as a match only after the public
    // keys compared equal.
    if (last == SAR_NOTSUPPORTYETERR && keysEqual) {
        LogWrite(4, "SAR_NOTSUPPORTYETERR");
        return 0;
    }
    LogWrite(1, "Certerficate no match PrivateKey");
    return NTE_FAIL;
}

std::uint32_t CContainObj::ImportCert(bool signature, const std::uint8_t* der, std::size_t len) {
    // SKF_ImportCertificate takes a non-const buffer, so the caller's bytes are copied instead of
    // passed.
    std::vector<std::uint8_t> copy(der, der + len);
    std::uint32_t rc = KV_SKF_CALL(list_, SKF_ImportCertificate, handle_, signature ? TRUE : FALSE,
                                   copy.data(), static_cast<ULONG>(len));
    if (rc != SAR_OK) LogWrite(1, "SKF_ImportCertificate ERR[%#x]", rc);
    return rc;
}

std::int64_t CContainObj::VerifyAndReopen() {
    // A refused or failed PIN prompt answers -1 and leaves the current handle open.
    if (!app_->AskPin()) return -1;
    // The handle was closed when the application was opened again for the
    // PIN; it is opened anew under the application's current handle.
    CloseHandle();
    HCONTAINER h = nullptr;
    std::uint32_t rc =
        KV_SKF_CALL(list_, SKF_OpenContainer, app_->Handle(), SkfName(name_).get(), &h);
    // On failure handle_ stays null, so later SKF calls on this node use no handle until the next
    // successful reopen.
    if (rc != SAR_OK) {
        LogWrite(1, "SKF_OpenContainer %s ERR[%#x]", name_.c_str(), rc);
        return rc;
    }
    handle_ = h;
    return 0;
}

void CContainObj::SetMDlgButton(ButtonPanel& panel) {
    SetLeafButtons(panel, str::ChangeLabel, false, str::DeleteContainer);
}

int CContainObj::ButtonClick(int id) {
    return LeafButtonClick(app_->Window(), id, dev_, [this](IMainWindow& wnd) {
        const std::string name = name_;  // the node may go with the refresh
        ShowOutcome(wnd, app_->DeleteContainer(name.c_str()), str::ContainerDeleted,
                    str::ContainerNotDeleted);
    });
}

void CContainObj::UpdateUI(TreeSink& sink, TreeItem parent) {
    TreeItem item =
        sink.Insert(parent, ShowableText(name_.data(), name_.size()), kImageContainer, this);
    IMainWindow* wnd = app_->Window();
    // Without a window no child rows are added, because their labels need its string table.
    if (wnd != nullptr) {
        // Rows go in a fixed order: exchange key, exchange certificate, signature key, signature
        // certificate.
        if (encKey_ != nullptr)
            sink.Insert(item, encKey_->ItemText(*wnd), kImagePublicKey, encKey_);
        if (encCert_ != nullptr) sink.Insert(item, encCert_->ItemText(*wnd), kImageCert, encCert_);
        if (signKey_ != nullptr)
            sink.Insert(item, signKey_->ItemText(*wnd), kImagePublicKey, signKey_);
        if (signCert_ != nullptr)
            sink.Insert(item, signCert_->ItemText(*wnd), kImageCert, signCert_);
    }
    sink.Expand(item);
}

}  // namespace kv::tool

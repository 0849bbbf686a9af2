// CContainObj: a container of an application.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tool/core/application_obj.h"

namespace kv::tool {

class CCertObject;
class CASymKeyObj;

class CContainObj : public CItemObj {
public:
    CContainObj(const SKFFunctionList* list, CDevObject* dev, CApplicationObj* app,
                const char* name, HCONTAINER handle);
    ~CContainObj() override;
    CContainObj(const CContainObj&) = delete;
    CContainObj& operator=(const CContainObj&) = delete;

    int GetType() const override { return kKindContainer; }
    void SetMDlgButton(ButtonPanel& panel) override;
    int ButtonClick(int id) override;

    // 1 for an RSA container, else 14 (SM2; also for an empty one).
    int GetAlgType() const { return type_ == 1 ? 1 : 14; }
    // Reads the container's type and builds its public-key and certificate
    // children (certificates registered in the user's store).
    void EnumCertInfo();
    // Whether the certificate belongs to the container's key pair of that
    // kind: 0 match, -1 not checked, NTE_FAIL (no match) or an SKF code.
    std::int64_t CheckKeyPair(bool signature, const std::uint8_t* der, std::size_t len,
                              bool pinPrompt);
    // SKF_ImportCertificate into the container: the SKF code.
    std::uint32_t ImportCert(bool signature, const std::uint8_t* der, std::size_t len);
    // The number of public-key children (0..2).
    int PublicKeyCount() const;
    // The PIN prompt, then the container opened again under the
    // application's current handle: 0, -1 or the SKF code.
    std::int64_t VerifyAndReopen();
    // Closes the container handle (before its application's handle is
    // closed: the library refuses, and never frees, a container handle whose
    // application handle is gone).
    void CloseHandle();

    void UpdateUI(TreeSink& sink, TreeItem parent);

    const std::string& Name() const { return name_; }
    CDevObject* Device() const { return dev_; }
    const SKFFunctionList* List() const { return list_; }
    CCertObject* SignCert() const { return signCert_; }
    CCertObject* EncCert() const { return encCert_; }
    CASymKeyObj* SignKey() const { return signKey_; }
    CASymKeyObj* EncKey() const { return encKey_; }
    HCONTAINER Handle() const { return handle_; }
    std::uint32_t Type() const { return type_; }
    CApplicationObj* Application() const { return app_; }

private:
    void DestroyChildren();
    // The kind of the one certificate both slots answered: the key it
    // certifies (kKeyKindSignature or kKeyKindEncryption).
    int OneCertKind(const std::uint8_t* der, std::size_t len) const;

    const SKFFunctionList* list_;
    CDevObject* dev_;
    CApplicationObj* app_;
    std::string name_;
    HCONTAINER handle_;
    std::uint32_t type_ = 0;
    CCertObject* encCert_ = nullptr;
    CCertObject* signCert_ = nullptr;
    CASymKeyObj* encKey_ = nullptr;
    CASymKeyObj* signKey_ = nullptr;
};

}  // namespace kv::tool

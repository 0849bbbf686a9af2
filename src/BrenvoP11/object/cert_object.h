// CCertObject and CX509CertObj: X.509 certificates, on the token in the
// containers next to their key pairs, or session objects.
#pragma once

#include "object/p11_object.h"

// The largest certificate a container takes.
inline constexpr CK_ULONG kMaxCertLen = 2048;

class CCertObject : public CStorageObject {
protected:
    // Defaults: CKA_CERTIFICATE_TYPE = certType; CKA_TRUSTED false (only the SO
    // sets it); CKA_CERTIFICATE_CATEGORY 0; CKA_CHECK_VALUE, CKA_START_DATE,
    // CKA_END_DATE empty.
    CCertObject(CK_CERTIFICATE_TYPE certType);
};

class CX509CertObj : public CCertObject {
public:
    CX509CertObj();

    std::unique_ptr<CP11Object> Clone() const override;
    // Listed from the token: reads the certificate (at most 2048 bytes) and
    // derives subject, issuer, serial number and dates from it.
    CK_RV InitPrivateAttr(DataObjInfoBlock* block) override;
    // Label and CKA_ID to the token.
    CK_RV ModifyPrivateAttr() override;
    // The token keeps certificates until their container goes: the token
    // cannot delete one, which is a failure.
    CK_RV DelFromToken() override;
    // Writes CKA_VALUE into the container named by CKA_LABEL or CKA_ID.
    CK_RV SaveObjToToken() override;

    // Sets CKA_SUBJECT, CKA_ISSUER, CKA_SERIAL_NUMBER, CKA_START_DATE and
    // CKA_END_DATE from the DER certificate; CKR_DATA_INVALID when it cannot
    // be read.
    CK_RV DeriveFields(const CK_BYTE* der, CK_ULONG derLen);

private:
    CK_ULONG _devRef = 0;
};

// A certificate the token is to hold keeps its value, the container's label
// and CKA_ID, and what the value says (subject, issuer, serial number,
// dates); every other row of its template must be what a listing gives
// (fresh: a certificate with nothing set), or it is refused before anything
// reaches the token: CKA_TRUSTED true (CKR_ATTRIBUTE_READ_ONLY: the token
// keeps no trust), any other (CKR_ATTRIBUTE_VALUE_INVALID).
CK_RV CheckTokenCertRows(const CP11Object& fresh, const CK_ATTRIBUTE* templ, CK_ULONG count);

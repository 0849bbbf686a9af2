// CDataObject: a PKCS #11 data object (CKO_DATA), kept on the token as a
// file of the token application (its label names the file).
#pragma once

#include "object/p11_object.h"

// Data objects a token holds at most; longest label and identifier.
inline constexpr CK_ULONG kMaxDataObjects = 8;
inline constexpr CK_ULONG kMaxDataLabelLen = 31;
inline constexpr CK_ULONG kMaxDataIdLen = 31;

class CDataObject : public CStorageObject {
public:
    // Defaults: CKA_APPLICATION, CKA_OBJECT_ID, CKA_VALUE empty.
    CDataObject();

    std::unique_ptr<CP11Object> Clone() const override;
    // Reads the value of the file the block names.
    CK_RV InitPrivateAttr(DataObjInfoBlock* block) override;
    // Writes value, application, object identifier and label back.
    CK_RV ModifyPrivateAttr() override;
    CK_RV DelFromToken() override;
    // Creates the file and writes the application and the value.
    CK_RV SaveObjToToken() override;
    // The length of CKA_VALUE.
    CK_ULONG GetObjectSize() const override;

private:
    // The identifier the token holds: it shows as CKA_APPLICATION and as
    // CKA_OBJECT_ID; a change of either is the new identifier.
    Bytes NewIdentifier() const;
    Bytes _tokenId;
    // The value the token holds: only a changed value is written again.
    Bytes _tokenValue;
    bool _tokenValueKnown = false;

public:
    ~CDataObject() override;
};

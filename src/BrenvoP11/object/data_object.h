// CDataObject: a PKCS #11 data object (CKO_DATA), kept on the token as a
// file of the token application (its label names the file).
#pragma once

#include "object/p11_object.h"

// Data objects a token holds at most; longest label and identifier.
inline constexpr CK_ULONG kMaxDataObjects = 8;
inline constexpr CK_ULONG kMaxDataLabelLen = 31;
inline constexpr CK_ULONG kMaxDataIdLen = 31;

// The identifier a data object is stored under: its CKA_APPLICATION followed
// by its CKA_OBJECT_ID when that is one whole DER object identifier, which a
// listing parts again; an identifier without one reads back as both
// attributes (text stored under either, as older versions do), so a text
// CKA_OBJECT_ID goes with an empty or equal CKA_APPLICATION.
// CKR_ATTRIBUTE_VALUE_INVALID for any other pair, and for two that would not
// part again as given.
CK_RV P11JoinDataId(const CP11Object::Bytes& app, const CP11Object::Bytes& oid,
                    CP11Object::Bytes* out);
// Where a stored identifier parts: the length of its CKA_APPLICATION; the
// bytes after it are the CKA_OBJECT_ID (the whole length: no DER object
// identifier ends it, and the whole is both attributes).
std::size_t P11DataIdAppLen(const CK_BYTE* id, std::size_t length);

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
    // The identifier the token holds (CKA_APPLICATION, then a DER
    // CKA_OBJECT_ID; text alone reads back as both).
    Bytes _tokenId;
    // The value the token holds: only a changed value is written again.
    Bytes _tokenValue;
    bool _tokenValueKnown = false;

public:
    ~CDataObject() override;
};

// CP11Factory: the process's one factory instance and its list of device
// back ends (one CUlvarDev). Made on first use, exactly once, and kept until
// the process ends; the library object walks the list at C_Initialize.
#pragma once

#include <memory>
#include <vector>

#include "device/dev_lib.h"

class CP11Object;
class CDigest;

class CP11Factory {
public:
    static CP11Factory* GetInstance();

    // first set: the first back end of the list; else the next one. None
    // past the end or on an empty entry.
    CDevLib* GetSupportDev(bool first);

    // Object making by Cryptoki value (object/obj_factory.cpp). The new
    // objects carry their class's defaults only; the caller sets the template.
    // A storage object for a template: data object, X.509 certificate, or a
    // key by the template's CKA_KEY_TYPE.
    static CK_RV GenP11Object(CK_OBJECT_CLASS objectClass, const CK_ATTRIBUTE* templ,
                              CK_ULONG count, std::unique_ptr<CP11Object>* object);
    // A key object of the class and key type (CKR_KEY_TYPE_INCONSISTENT for a
    // key type without class, CKR_ATTRIBUTE_TYPE_INVALID for a class that is
    // no key class).
    static CK_RV GenKeyObject(CK_OBJECT_CLASS objectClass, CK_KEY_TYPE keyType,
                              std::unique_ptr<CP11Object>* key);
    // The two empty key objects of a key-pair generation mechanism.
    static CK_RV GenKeyPairObject(const CK_MECHANISM* mechanism,
                                  std::unique_ptr<CP11Object>* publicKey,
                                  std::unique_ptr<CP11Object>* privateKey);
    // The empty secret-key object of a key-generation mechanism.
    static CK_RV GenSecKeyObject(const CK_MECHANISM* mechanism, std::unique_ptr<CP11Object>* key);
    // A digest object for a digest mechanism (crypto/digest_obj.cpp).
    static CK_RV GenDigestObj(CK_MECHANISM_TYPE mechanism, std::unique_ptr<CDigest>* digest);

private:
    CP11Factory();
    std::vector<CDevLib*> _devList;
    std::size_t _cursor = 0;
    bool _walking = false;
};

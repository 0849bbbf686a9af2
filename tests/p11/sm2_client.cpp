// kv-p11-sm2-client: a small Cryptoki application of its own, as a user would
// write one, built only on the library's header (cryptoki.h, p11_vendor.h),
// dlopen and C_GetFunctionList.
//
//   kv-p11-sm2-client MODULE [PIN]      (PIN also from KV_P11_PIN)
//   kv-p11-sm2-client MODULE --key ID [CIPHER]   (PIN from KV_P11_PIN)
//
// It logs in on the first token, generates an SM2 signing pair and then an
// exchange pair in one container, signs a message with
// CKM_SM2_SM3_SIGN_VERIFY and the default user ID, verifies it with
// C_Verify, enciphers 150 bytes with CKM_SM2_CRYPT, deciphers them on the
// token and destroys the keys. It prints what a checker needs (the public
// point, message and signature in hexadecimal) one "name=value" a line and
// ends with "done"; a failing call is printed as "FAILED <call> CKR 0x..."
// with exit status 1.
//
// With --key it uses the keys the token lists under the CKA_ID ID instead
// (RSA or SM2): it prints how many private and public keys it finds, the
// public key's values (modulus, or x and y), a signature over a message
// when the private key signs (CKM_SHA256_RSA_PKCS, or
// CKM_SM2_SM3_SIGN_VERIFY with the default user ID) and the plain text of
// CIPHER (hexadecimal) when it decrypts (CKM_RSA_PKCS, CKM_SM2_CRYPT).
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cryptoki.h"
#include "p11_vendor.h"

namespace {

using Bytes = std::vector<CK_BYTE>;
CK_FUNCTION_LIST* f = nullptr;
CK_SESSION_HANDLE s = CK_INVALID_HANDLE;

[[noreturn]] void Fail(const char* call, CK_RV rv) {
    std::printf("FAILED %s CKR 0x%08lX\n", call, rv);
    std::exit(1);
}
void Check(const char* call, CK_RV rv) {
    if (rv != CKR_OK) Fail(call, rv);
}

std::string Hex(const Bytes& b) {
    static const char* d = "0123456789ABCDEF";
    std::string out;
    for (CK_BYTE c : b) {
        out.push_back(d[c >> 4]);
        out.push_back(d[c & 15]);
    }
    return out;
}

Bytes Attribute(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE a{type, nullptr, 0};
    Check("C_GetAttributeValue", f->C_GetAttributeValue(s, h, &a, 1));
    Bytes v(a.ulValueLen);
    a.pValue = v.data();
    Check("C_GetAttributeValue", f->C_GetAttributeValue(s, h, &a, 1));
    v.resize(a.ulValueLen);
    return v;
}

// A signing pair (CKA_DECRYPT false) or an exchange pair of container "sm2c".
void Generate(bool signing, CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* pri) {
    CK_MECHANISM m{CKM_SM2_KEY_PAIR_GEN, nullptr, 0};
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    char label[] = "sm2c";
    CK_ATTRIBUTE pubT[] = {{CKA_TOKEN, &yes, 1}, {CKA_LABEL, label, 4}};
    CK_ATTRIBUTE priT[] = {{CKA_TOKEN, &yes, 1},
                           {CKA_PRIVATE, &yes, 1},
                           {CKA_LABEL, label, 4},
                           {CKA_DECRYPT, signing ? &no : &yes, 1}};
    Check("C_GenerateKeyPair", f->C_GenerateKeyPair(s, &m, pubT, 2, priT, 4, pub, pri));
}

// One single-part operation with the size query first.
template <typename Fn>
Bytes TwoCalls(const char* call, Fn fn, const Bytes& in) {
    CK_ULONG len = 0;
    Check(call, fn(const_cast<CK_BYTE*>(in.data()), in.size(), nullptr, &len));
    Bytes out(len);
    Check(call, fn(const_cast<CK_BYTE*>(in.data()), in.size(), out.data(), &len));
    out.resize(len);
    return out;
}

Bytes FromHex(const char* h) {
    Bytes out;
    for (std::size_t i = 0; h[i] != 0 && h[i + 1] != 0; i += 2)
        out.push_back(CK_BYTE(std::stoi(std::string(h + i, 2), nullptr, 16)));
    return out;
}

// The keys of one class listed under the CKA_ID id.
std::vector<CK_OBJECT_HANDLE> Listed(CK_OBJECT_CLASS cls, const std::string& id) {
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_ID, const_cast<char*>(id.data()), id.size()}};
    std::vector<CK_OBJECT_HANDLE> out(8);
    CK_ULONG n = 0;
    Check("C_FindObjectsInit", f->C_FindObjectsInit(s, t, 2));
    Check("C_FindObjects", f->C_FindObjects(s, out.data(), out.size(), &n));
    Check("C_FindObjectsFinal", f->C_FindObjectsFinal(s));
    out.resize(n);
    return out;
}

// The --key run: what the token lists under the id, used.
void UseListedKey(const std::string& id, const char* cipherHex) {
    const std::vector<CK_OBJECT_HANDLE> pris = Listed(CKO_PRIVATE_KEY, id),
                                        pubs = Listed(CKO_PUBLIC_KEY, id);
    std::printf("private_keys=%zu\npublic_keys=%zu\n", pris.size(), pubs.size());
    if (pris.size() != 1 || pubs.size() != 1) return;
    const CK_OBJECT_HANDLE pri = pris[0], pub = pubs[0];
    const Bytes type = Attribute(pri, CKA_KEY_TYPE);
    CK_KEY_TYPE keyType = 0;
    std::memcpy(&keyType, type.data(), std::min(type.size(), sizeof keyType));
    const bool rsa = keyType == CKK_RSA;
    if (rsa) {
        std::printf("modulus=%s\n", Hex(Attribute(pub, CKA_MODULUS)).c_str());
    } else {
        std::printf("x=%s\ny=%s\n", Hex(Attribute(pub, CKA_SM2_X)).c_str(),
                    Hex(Attribute(pub, CKA_SM2_Y)).c_str());
    }
    char defaultId[] = "1234567812345678";
    CK_MECHANISM sign = rsa ? CK_MECHANISM{CKM_SHA256_RSA_PKCS, nullptr, 0}
                            : CK_MECHANISM{CKM_SM2_SM3_SIGN_VERIFY, defaultId, 16};
    if (Attribute(pri, CKA_SIGN) == Bytes{CK_TRUE}) {
        Bytes message;
        for (int i = 0; i < 64; ++i) message.push_back(CK_BYTE('A' + i % 26));
        Check("C_SignInit", f->C_SignInit(s, &sign, pri));
        const Bytes sig = TwoCalls(
            "C_Sign",
            [](CK_BYTE* d, CK_ULONG n, CK_BYTE* o, CK_ULONG* l) {
                return f->C_Sign(s, d, n, o, l);
            },
            message);
        std::printf("message=%s\nsignature=%s\n", Hex(message).c_str(), Hex(sig).c_str());
    }
    CK_MECHANISM crypt{rsa ? CKM_RSA_PKCS : CKM_SM2_CRYPT, nullptr, 0};
    if (cipherHex != nullptr && Attribute(pri, CKA_DECRYPT) == Bytes{CK_TRUE}) {
        Check("C_DecryptInit", f->C_DecryptInit(s, &crypt, pri));
        const Bytes plain = TwoCalls(
            "C_Decrypt",
            [](CK_BYTE* d, CK_ULONG n, CK_BYTE* o, CK_ULONG* l) {
                return f->C_Decrypt(s, d, n, o, l);
            },
            FromHex(cipherHex));
        std::printf("plain=%s\n", Hex(plain).c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: kv-p11-sm2-client MODULE [PIN]\n"
                     "       kv-p11-sm2-client MODULE --key ID [CIPHER]\n");
        return 2;
    }
    const bool keyMode = argc > 3 && std::strcmp(argv[2], "--key") == 0;
    const char* pin = argc > 2 && !keyMode ? argv[2] : std::getenv("KV_P11_PIN");
    if (pin == nullptr) {
        std::fprintf(stderr, "kv-p11-sm2-client: no PIN (argument or KV_P11_PIN)\n");
        return 2;
    }
    void* lib = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        std::fprintf(stderr, "kv-p11-sm2-client: %s\n", ::dlerror());
        return 1;
    }
    auto getList =
        reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(::dlsym(lib, "C_GetFunctionList"));
    if (getList == nullptr) {
        std::printf("FAILED dlsym C_GetFunctionList\n");
        return 1;
    }
    Check("C_GetFunctionList", getList(&f));
    Check("C_Initialize", f->C_Initialize(nullptr));
    CK_SLOT_ID slot = 0;
    CK_ULONG count = 1;
    Check("C_GetSlotList", f->C_GetSlotList(CK_TRUE, &slot, &count));
    if (count == 0) Fail("C_GetSlotList", CKR_TOKEN_NOT_PRESENT);
    Check("C_OpenSession",
          f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s));
    Check("C_Login", f->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin)),
                                std::strlen(pin)));
    if (keyMode) {
        UseListedKey(argv[3], argc > 4 ? argv[4] : nullptr);
        Check("C_Finalize", f->C_Finalize(nullptr));
        std::printf("done\n");
        return 0;
    }

    CK_OBJECT_HANDLE pub = 0, pri = 0, xpub = 0, xpri = 0;
    Generate(true, &pub, &pri);
    Generate(false, &xpub, &xpri);
    const Bytes id = Attribute(pri, CKA_ID), xid = Attribute(xpri, CKA_ID);
    std::printf("signing_id=%s\nexchange_id=%s\n", std::string(id.begin(), id.end()).c_str(),
                std::string(xid.begin(), xid.end()).c_str());
    std::printf("x=%s\ny=%s\n", Hex(Attribute(pub, CKA_SM2_X)).c_str(),
                Hex(Attribute(pub, CKA_SM2_Y)).c_str());

    // Signature with the default user ID, verified by the library.
    char defaultId[] = "1234567812345678";
    CK_MECHANISM sm3sign{CKM_SM2_SM3_SIGN_VERIFY, defaultId, 16};
    Bytes message;
    for (int i = 0; i < 100; ++i) message.push_back(CK_BYTE('a' + i % 26));
    Check("C_SignInit", f->C_SignInit(s, &sm3sign, pri));
    const Bytes sig = TwoCalls(
        "C_Sign",
        [](CK_BYTE* d, CK_ULONG n, CK_BYTE* o, CK_ULONG* l) { return f->C_Sign(s, d, n, o, l); },
        message);
    std::printf("message=%s\nsignature=%s\n", Hex(message).c_str(), Hex(sig).c_str());
    Check("C_VerifyInit", f->C_VerifyInit(s, &sm3sign, pub));
    Check("C_Verify", f->C_Verify(s, message.data(), message.size(),
                                  const_cast<CK_BYTE*>(sig.data()), sig.size()));
    std::printf("verify=ok\n");

    // 150 bytes enciphered with the exchange pair and deciphered on the token.
    CK_MECHANISM crypt{CKM_SM2_CRYPT, nullptr, 0};
    Bytes plain;
    for (int i = 0; i < 150; ++i) plain.push_back(CK_BYTE(i * 37 + 5));
    Check("C_EncryptInit", f->C_EncryptInit(s, &crypt, xpub));
    const Bytes cipher = TwoCalls(
        "C_Encrypt",
        [](CK_BYTE* d, CK_ULONG n, CK_BYTE* o, CK_ULONG* l) { return f->C_Encrypt(s, d, n, o, l); },
        plain);
    Check("C_DecryptInit", f->C_DecryptInit(s, &crypt, xpri));
    const Bytes back = TwoCalls(
        "C_Decrypt",
        [](CK_BYTE* d, CK_ULONG n, CK_BYTE* o, CK_ULONG* l) { return f->C_Decrypt(s, d, n, o, l); },
        cipher);
    if (back != plain) Fail("C_Decrypt (different plain text)", CKR_GENERAL_ERROR);
    std::printf("cipher_bytes=%zu\ndecrypt=ok\n", cipher.size());

    // The token deletes whole containers: the signing pair's private key
    // takes the container with both pairs.
    Check("C_DestroyObject", f->C_DestroyObject(s, pri));
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE t{CKA_CLASS, &cls, sizeof cls};
    CK_OBJECT_HANDLE left[4];
    CK_ULONG found = 0;
    Check("C_FindObjectsInit", f->C_FindObjectsInit(s, &t, 1));
    Check("C_FindObjects", f->C_FindObjects(s, left, 4, &found));
    Check("C_FindObjectsFinal", f->C_FindObjectsFinal(s));
    std::printf("private_keys_left=%lu\n", found);

    Check("C_Logout", f->C_Logout(s));
    Check("C_CloseSession", f->C_CloseSession(s));
    Check("C_Finalize", f->C_Finalize(nullptr));
    std::printf("done\n");
    return 0;
}

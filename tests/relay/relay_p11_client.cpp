// A PKCS #11 client for the relay tests, as an application uses the module:
//
//   relay_p11_client MODULE PIN gen           logs in, makes an RSA-1024 signing
//                                             pair labelled "relay" -> "gen 0x..."
//   relay_p11_client MODULE PIN sign N        logs in, N x (C_SignInit, C_Sign)
//                                             with that pair -> "sign OK/N MS"
//                                             (the first failure: "fail 0x...")
//   relay_p11_client MODULE PIN start         C_Initialize to C_Login in a session
//                                             -> "start 0x... MS"
//   relay_p11_client MODULE PIN keep          logs in, signs once ("ready 0x..."),
//                                             waits for a line on standard input,
//                                             then: "kept 0x..." (the old session
//                                             signs twice: "kept 0x... 0x..."),
//                                             and "again 0x... MS": signing in a
//                                             new session, tried for up to 15 s
//   relay_p11_client MODULE PIN decrypt       logs in, makes an RSA-1024 pair for
//                                             decryption, encrypts 16 bytes under
//                                             its public key and decrypts them on
//                                             the token (C_Decrypt, CKM_RSA_PKCS)
//                                             -> "decrypt 0x... PLAINHEX"
//
// Every session signs with CKM_RSA_PKCS over 20 bytes. Exit status 0 when the
// commands ran (whatever their results), 2 on a usage or loading problem.
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "cryptoki.h"

namespace {

CK_FUNCTION_LIST* f = nullptr;
const char* pin = nullptr;

using Clock = std::chrono::steady_clock;
Clock::time_point started;  // just before C_Initialize
long MsSince(Clock::time_point t) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// A logged-in read/write session on the first token: CKR_OK and *s.
CK_RV Open(CK_SESSION_HANDLE* s) {
    CK_SLOT_ID slots[8];
    CK_ULONG count = 8;
    CK_RV rv = f->C_GetSlotList(CK_TRUE, slots, &count);
    if (rv != CKR_OK) return rv;
    if (count == 0) return CKR_TOKEN_NOT_PRESENT;
    rv = f->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, s);
    if (rv != CKR_OK) return rv;
    rv = f->C_Login(*s, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin)),
                    std::strlen(pin));
    if (rv == CKR_USER_ALREADY_LOGGED_IN) rv = CKR_OK;
    if (rv != CKR_OK) f->C_CloseSession(*s);
    return rv;
}

CK_RV FindKey(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE* key) {
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    char label[] = "relay";
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, label, 5}};
    CK_RV rv = f->C_FindObjectsInit(s, t, 2);
    if (rv != CKR_OK) return rv;
    CK_ULONG n = 0;
    rv = f->C_FindObjects(s, key, 1, &n);
    f->C_FindObjectsFinal(s);
    if (rv == CKR_OK && n == 0) rv = CKR_KEY_HANDLE_INVALID;
    return rv;
}

CK_RV SignOnce(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key) {
    CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
    CK_RV rv = f->C_SignInit(s, &m, key);
    if (rv != CKR_OK) return rv;
    CK_BYTE data[20];
    for (int i = 0; i < 20; ++i) data[i] = static_cast<CK_BYTE>(i * 7);
    CK_BYTE sig[512];
    CK_ULONG len = sizeof sig;
    return f->C_Sign(s, data, sizeof data, sig, &len);
}

CK_RV Gen() {
    CK_SESSION_HANDLE s = 0;
    CK_RV rv = Open(&s);
    if (rv != CKR_OK) return rv;
    CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_ULONG bits = 1024;
    char label[] = "relay";
    CK_ATTRIBUTE pubT[] = {
        {CKA_TOKEN, &yes, 1}, {CKA_LABEL, label, 5}, {CKA_MODULUS_BITS, &bits, sizeof bits}};
    CK_ATTRIBUTE priT[] = {
        {CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}, {CKA_LABEL, label, 5}, {CKA_DECRYPT, &no, 1}};
    CK_OBJECT_HANDLE pub = 0, pri = 0;
    rv = f->C_GenerateKeyPair(s, &m, pubT, 3, priT, 4, &pub, &pri);
    if (rv == CKR_OK) {
        // The public key in PEM-less form for a checker: modulus in hex.
        CK_BYTE mod[512];
        CK_ATTRIBUTE a{CKA_MODULUS, mod, sizeof mod};
        if (f->C_GetAttributeValue(s, pub, &a, 1) == CKR_OK) {
            std::printf("modulus ");
            for (CK_ULONG i = 0; i < a.ulValueLen; ++i) std::printf("%02X", mod[i]);
            std::printf("\n");
        }
    }
    f->C_Logout(s);
    f->C_CloseSession(s);
    return rv;
}

// The decryption of the "decrypt" command; the plain text in *plain.
CK_RV Decrypt(std::string* plain) {
    CK_SESSION_HANDLE s = 0;
    CK_RV rv = Open(&s);
    if (rv != CKR_OK) return rv;
    CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_BBOOL yes = CK_TRUE;
    CK_ULONG bits = 1024;
    char label[] = "dec";
    CK_ATTRIBUTE pubT[] = {{CKA_TOKEN, &yes, 1},
                           {CKA_LABEL, label, 3},
                           {CKA_ENCRYPT, &yes, 1},
                           {CKA_MODULUS_BITS, &bits, sizeof bits}};
    CK_ATTRIBUTE priT[] = {{CKA_TOKEN, &yes, 1},
                           {CKA_PRIVATE, &yes, 1},
                           {CKA_LABEL, label, 3},
                           {CKA_DECRYPT, &yes, 1}};
    CK_OBJECT_HANDLE pub = 0, pri = 0;
    rv = f->C_GenerateKeyPair(s, &gen, pubT, 4, priT, 4, &pub, &pri);
    CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
    CK_BYTE data[16];
    for (int i = 0; i < 16; ++i) data[i] = static_cast<CK_BYTE>(0xA0 + i * 3);
    CK_BYTE cipher[512], out[512];
    CK_ULONG cipherLen = sizeof cipher, outLen = sizeof out;
    if (rv == CKR_OK) rv = f->C_EncryptInit(s, &m, pub);
    if (rv == CKR_OK) rv = f->C_Encrypt(s, data, sizeof data, cipher, &cipherLen);
    if (rv == CKR_OK) rv = f->C_DecryptInit(s, &m, pri);
    if (rv == CKR_OK) rv = f->C_Decrypt(s, cipher, cipherLen, out, &outLen);
    if (rv == CKR_OK && (outLen != sizeof data || std::memcmp(out, data, outLen) != 0))
        rv = CKR_GENERAL_ERROR;
    for (CK_ULONG i = 0; rv == CKR_OK && i < outLen; ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02X", out[i]);
        *plain += b;
    }
    // The process ends without C_Logout: what the token keeps of the
    // operation is what another user must not read.
    f->C_CloseSession(s);
    return rv;
}

void Sign(int n) {
    CK_SESSION_HANDLE s = 0;
    CK_OBJECT_HANDLE key = 0;
    CK_RV rv = Open(&s);
    if (rv == CKR_OK) rv = FindKey(s, &key);
    if (rv != CKR_OK) {
        std::printf("fail 0x%08lX\nsign 0/%d 0\n", rv, n);
        return;
    }
    int ok = 0;
    bool failed = false;
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        rv = SignOnce(s, key);
        if (rv == CKR_OK) {
            ++ok;
        } else if (!failed) {
            failed = true;
            std::printf("fail 0x%08lX at %d\n", rv, i);
        }
    }
    std::printf("sign %d/%d %ld\n", ok, n, MsSince(t0));
    f->C_Logout(s);
    f->C_CloseSession(s);
}

void Keep() {
    CK_SESSION_HANDLE s = 0;
    CK_OBJECT_HANDLE key = 0;
    CK_RV rv = Open(&s);
    if (rv == CKR_OK) rv = FindKey(s, &key);
    if (rv == CKR_OK) rv = SignOnce(s, key);
    std::printf("ready 0x%08lX\n", rv);
    std::fflush(stdout);
    char line[64];
    if (std::fgets(line, sizeof line, stdin) == nullptr) return;
    const CK_RV first = SignOnce(s, key);
    const CK_RV second = SignOnce(s, key);
    std::printf("kept 0x%08lX 0x%08lX\n", first, second);
    std::fflush(stdout);
    const auto t0 = Clock::now();
    do {
        CK_SESSION_HANDLE s2 = 0;
        rv = Open(&s2);
        if (rv == CKR_OK) rv = FindKey(s2, &key);
        if (rv == CKR_OK) rv = SignOnce(s2, key);
        if (s2 != 0) f->C_CloseSession(s2);
        if (rv == CKR_OK) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (MsSince(t0) < 15000);
    std::printf("again 0x%08lX %ld\n", rv, MsSince(t0));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: relay_p11_client MODULE PIN gen|sign N|keep\n");
        return 2;
    }
    pin = argv[2];
    void* lib = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        std::printf("load-failed %s\n", ::dlerror());
        return 2;
    }
    auto getList =
        reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(::dlsym(lib, "C_GetFunctionList"));
    if (getList == nullptr || getList(&f) != CKR_OK) {
        std::printf("no-table\n");
        return 2;
    }
    started = Clock::now();
    CK_RV rv = f->C_Initialize(nullptr);
    if (rv != CKR_OK) {
        std::printf("init 0x%08lX\n", rv);
        return 0;
    }
    const std::string cmd = argv[3];
    if (cmd == "gen") {
        std::printf("gen 0x%08lX\n", Gen());
    } else if (cmd == "sign" && argc > 4) {
        Sign(std::atoi(argv[4]));
    } else if (cmd == "decrypt") {
        std::string plain;
        rv = Decrypt(&plain);
        std::printf("decrypt 0x%08lX %s\n", rv, plain.c_str());
    } else if (cmd == "keep") {
        Keep();
    } else if (cmd == "start") {
        CK_SESSION_HANDLE s = 0;
        rv = Open(&s);
        std::printf("start 0x%08lX %ld\n", rv, MsSince(started));
        if (rv == CKR_OK) f->C_CloseSession(s);
    } else {
        std::fprintf(stderr, "relay_p11_client: unknown command %s\n", cmd.c_str());
        f->C_Finalize(nullptr);
        return 2;
    }
    f->C_Finalize(nullptr);
    std::fflush(stdout);
    return 0;
}

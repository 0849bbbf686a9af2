/*
 * An independent SKF client: it knows the library only through the public
 * header and dlopen, as any SKF application would, and walks the whole road
 * on a multi-application token: connect, device authentication, create an
 * application, verify its PIN, create a container, generate an SM2 key pair,
 * hash with the Z value, sign, verify, encrypt and decrypt with a session
 * key, then delete what it made.
 *
 *   skf_road_client LIBRARY SERIAL DEVAUTHKEY
 *
 * Exit status: 0 the road was walked; 1 a step failed (the step is named
 * with its code).
 */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "skf_api.h"

/* Names in zero-filled room: the library looks for the suite's extended
 * name fields behind a name's terminator. */
static char ROAD_APP[64] = "ROADAPP";
static char ROAD_CONTAINER[160] = "ROADCON";
#define ROAD_ADMIN_PIN "12345678"
#define ROAD_USER_PIN "87654321"

static void* g_lib;

/* Binds one export by name. */
static void* bind_name(const char* name) {
    void* p = dlsym(g_lib, name);
    if (p == NULL) fprintf(stderr, "missing export %s\n", name);
    return p;
}
#define BIND(name) PFN_##name name = (PFN_##name)bind_name(#name)

/* One step: 1 when it succeeded; 0 after printing why it did not. */
static int step(const char* what, ULONG rv) {
    if (rv == SAR_OK) {
        printf("ok   %s\n", what);
        return 1;
    }
    printf("FAIL %s: 0x%08X\n", what, (unsigned)rv);
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 4 || strlen(argv[3]) != 16) {
        fprintf(stderr, "usage: %s LIBRARY SERIAL DEVAUTHKEY(16 characters)\n", argv[0]);
        return 2;
    }
    g_lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (g_lib == NULL) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    BIND(SKF_EnumDev);
    BIND(SKF_ConnectDev);
    BIND(SKF_DisConnectDev);
    BIND(SKF_GenRandom);
    BIND(SKF_SetSymmKey);
    BIND(SKF_EncryptInit);
    BIND(SKF_Encrypt);
    BIND(SKF_DecryptInit);
    BIND(SKF_Decrypt);
    BIND(SKF_CloseHandle);
    BIND(SKF_DevAuth);
    BIND(SKF_CreateApplication);
    BIND(SKF_DeleteApplication);
    BIND(SKF_CloseApplication);
    BIND(SKF_VerifyPIN);
    BIND(SKF_CreateContainer);
    BIND(SKF_CloseContainer);
    BIND(SKF_DeleteContainer);
    BIND(SKF_GenECCKeyPair);
    BIND(SKF_DigestInit);
    BIND(SKF_Digest);
    BIND(SKF_ECCSignData);
    BIND(SKF_ECCVerify);
    BIND(SKF_GenerateKey);
    if (!SKF_EnumDev || !SKF_ConnectDev || !SKF_DisConnectDev || !SKF_GenRandom ||
        !SKF_SetSymmKey || !SKF_EncryptInit || !SKF_Encrypt || !SKF_DecryptInit || !SKF_Decrypt ||
        !SKF_CloseHandle || !SKF_DevAuth || !SKF_CreateApplication || !SKF_DeleteApplication ||
        !SKF_CloseApplication || !SKF_VerifyPIN || !SKF_CreateContainer || !SKF_CloseContainer ||
        !SKF_DeleteContainer || !SKF_GenECCKeyPair || !SKF_DigestInit || !SKF_Digest ||
        !SKF_ECCSignData || !SKF_ECCVerify || !SKF_GenerateKey)
        return 1;

    int ok = 0;
    DEVHANDLE dev = NULL;
    HAPPLICATION app = NULL;
    HCONTAINER con = NULL;
    HANDLE hash = NULL, session = NULL, authKey = NULL;

    /* The token is among the present ones. */
    char names[1024];
    ULONG size = sizeof names;
    if (!step("SKF_EnumDev", SKF_EnumDev(TRUE, names, &size))) goto done;
    int found = 0;
    for (const char* p = names; *p && p < names + size; p += strlen(p) + 1)
        if (strcmp(p, argv[2]) == 0) found = 1;
    if (!found) {
        printf("FAIL SKF_EnumDev: %s not listed\n", argv[2]);
        goto done;
    }
    if (!step("SKF_ConnectDev", SKF_ConnectDev(argv[2], &dev))) goto done;

    /* Device authentication: the SM4 encryption of the challenge (8 random
     * bytes, 8 zero bytes) under the device-authentication key, made with
     * the library itself. */
    BYTE challenge[16] = {0}, answer[16];
    if (!step("SKF_GenRandom", SKF_GenRandom(dev, challenge, 8))) goto done;
    if (!step("SKF_SetSymmKey", SKF_SetSymmKey(dev, (BYTE*)argv[3], SGD_SM4_ECB, &authKey)))
        goto done;
    BLOCKCIPHERPARAM plain_param;
    memset(&plain_param, 0, sizeof plain_param);
    if (!step("SKF_EncryptInit", SKF_EncryptInit(authKey, plain_param))) goto done;
    ULONG len = sizeof answer;
    if (!step("SKF_Encrypt", SKF_Encrypt(authKey, challenge, 16, answer, &len))) goto done;
    if (!step("SKF_DevAuth", SKF_DevAuth(dev, answer, 16))) goto done;

    /* An application of our own (one left from an interrupted run goes first). */
    SKF_DeleteApplication(dev, ROAD_APP);
    if (!step("SKF_CreateApplication",
              SKF_CreateApplication(dev, ROAD_APP, ROAD_ADMIN_PIN, 6, ROAD_USER_PIN, 6,
                                    SECURE_USER_ACCOUNT, &app)))
        goto done;
    ULONG retry = 0;
    if (!step("SKF_VerifyPIN", SKF_VerifyPIN(app, USER_TYPE, ROAD_USER_PIN, &retry))) goto done;
    if (!step("SKF_CreateContainer", SKF_CreateContainer(app, ROAD_CONTAINER, &con))) goto done;

    /* An SM2 signature over SM3(Z || message), verified by the library. */
    ECCPUBLICKEYBLOB pub;
    memset(&pub, 0, sizeof pub);
    if (!step("SKF_GenECCKeyPair", SKF_GenECCKeyPair(con, SGD_SM2_1, &pub))) goto done;
    BYTE id[16] = {'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'};
    BYTE message[100];
    for (int i = 0; i < 100; ++i) message[i] = (BYTE)(i * 7 + 1);
    if (!step("SKF_DigestInit", SKF_DigestInit(dev, SGD_SM3, &pub, id, 16, &hash))) goto done;
    BYTE digest[32];
    len = sizeof digest;
    if (!step("SKF_Digest", SKF_Digest(hash, message, sizeof message, digest, &len))) goto done;
    ECCSIGNATUREBLOB sig;
    memset(&sig, 0, sizeof sig);
    if (!step("SKF_ECCSignData", SKF_ECCSignData(con, digest, 32, &sig))) goto done;
    if (!step("SKF_ECCVerify", SKF_ECCVerify(dev, &pub, digest, 32, &sig))) goto done;
    sig.s[63] ^= 1;
    if (SKF_ECCVerify(dev, &pub, digest, 32, &sig) == SAR_OK) {
        printf("FAIL SKF_ECCVerify: a changed signature verified\n");
        goto done;
    }

    /* A session key of token random bytes: encrypt, then decrypt back. */
    if (!step("SKF_GenerateKey", SKF_GenerateKey(con, SGD_SM4_CBC, &session))) goto done;
    BLOCKCIPHERPARAM param;
    memset(&param, 0, sizeof param);
    for (int i = 0; i < 16; ++i) param.IV[i] = (BYTE)i;
    param.IVLen = 16;
    param.PaddingType = 1;
    BYTE cipher[128], back[128];
    if (!step("SKF_EncryptInit", SKF_EncryptInit(session, param))) goto done;
    len = sizeof cipher;
    if (!step("SKF_Encrypt", SKF_Encrypt(session, message, sizeof message, cipher, &len)))
        goto done;
    ULONG cipherLen = len;
    if (cipherLen != 112 || memcmp(cipher, message, 16) == 0) {
        printf("FAIL SKF_Encrypt: %u bytes\n", (unsigned)cipherLen);
        goto done;
    }
    if (!step("SKF_DecryptInit", SKF_DecryptInit(session, param))) goto done;
    len = sizeof back;
    if (!step("SKF_Decrypt", SKF_Decrypt(session, cipher, cipherLen, back, &len))) goto done;
    if (len != sizeof message || memcmp(back, message, sizeof message) != 0) {
        printf("FAIL SKF_Decrypt: plain text differs\n");
        goto done;
    }
    ok = 1;

done:
    /* Whatever was made is taken down again. */
    if (session) SKF_CloseHandle(session);
    if (hash) SKF_CloseHandle(hash);
    if (authKey) SKF_CloseHandle(authKey);
    if (con) SKF_CloseContainer(con);
    if (app) {
        if (ok && !step("SKF_DeleteContainer", SKF_DeleteContainer(app, ROAD_CONTAINER))) ok = 0;
        SKF_CloseApplication(app);
        if (ok && !step("SKF_DeleteApplication", SKF_DeleteApplication(dev, ROAD_APP))) ok = 0;
    }
    if (dev) SKF_DisConnectDev(dev);
    if (ok) {
        printf("road walked\n");
        return 0;
    }
    return 1;
}

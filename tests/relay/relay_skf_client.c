/*
 * An SKF client for the relay tests, on the public header and dlopen:
 *
 *   relay_skf_client LIBRARY [PIN]
 *
 * Connects to the first token, opens its first application (and verifies
 * the user PIN when one is given) and asks the token to sign 20 bytes with
 * the signing key of every RSA container it lists: one line per container,
 * "sign 0x%08x". "enum 0x%08x N" and "connect 0x%08x" come first. On a
 * token of one application the library leaves the PIN check to the token,
 * so without a PIN only the token's security state decides.
 *
 *   relay_skf_client LIBRARY PIN decrypt
 *
 * Instead of signing, verifies the PIN and decrypts on the token: 16 bytes
 * under a new SM2 pair of a container "relay-sm2" (SKF_ExtECCEncrypt, then
 * SKFEX_ECCDecrypt with the signing key) -> "sm2 0x%08x PLAINHEX", then
 * 16 bytes under an SM4 key (SKF_SetSymmKey, SKF_DecryptInit, SKF_Decrypt,
 * ECB, no padding) -> "sm4 0x%08x PLAINHEX". It ends without a logout.
 *
 *   relay_skf_client LIBRARY - STEP...
 *
 * Without a PIN ("-"), runs the steps on the connected device, in order:
 * "random" (SKF_GenRandom of 8 bytes) -> "random 0x%08x", "lock"
 * (SKF_LockDev, 5 s) -> "lock 0x%08x MS" with the milliseconds it took,
 * "unlock" -> "unlock 0x%08x", "sleep MS" (pauses), "await FILE" (until
 * FILE exists), and "hold" -> "holding", then waits to be killed.
 *
 * Exit status 0 when it ran (whatever the results), 2 on a loading problem.
 */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "skf_api.h"

static void* g_lib;

static void* bind_name(const char* name) {
    void* p = dlsym(g_lib, name);
    if (p == NULL) fprintf(stderr, "missing export %s\n", name);
    return p;
}
#define BIND(name)                                  \
    PFN_##name name = (PFN_##name)bind_name(#name); \
    if (name == NULL) return 2

static void print_hex(const char* word, ULONG rv, const BYTE* p, ULONG n) {
    printf("%s 0x%08x ", word, (unsigned)rv);
    for (ULONG i = 0; rv == SAR_OK && i < n; ++i) printf("%02X", p[i]);
    printf("\n");
}

/* The "decrypt" mode on an open application whose PIN was verified. */
static int decrypt(DEVHANDLE dev, HAPPLICATION app) {
    BIND(SKF_CreateContainer);
    BIND(SKF_CloseContainer);
    BIND(SKF_GenECCKeyPair);
    BIND(SKF_ExtECCEncrypt);
    BIND(SKFEX_ECCDecrypt);
    BIND(SKF_SetSymmKey);
    BIND(SKF_DecryptInit);
    BIND(SKF_Decrypt);
    BYTE data[16];
    for (int i = 0; i < 16; ++i) data[i] = (BYTE)(0x5A ^ (i * 11));

    HCONTAINER c = NULL;
    ECCPUBLICKEYBLOB pub;
    memset(&pub, 0, sizeof pub);
    union {
        ECCCIPHERBLOB blob;
        BYTE room[sizeof(ECCCIPHERBLOB) + 64];
    } cipher;
    memset(&cipher, 0, sizeof cipher);
    BYTE plain[64];
    ULONG len = sizeof plain;
    char name[] = "relay-sm2";
    ULONG rv = SKF_CreateContainer(app, name, &c);
    if (rv == SAR_OK) rv = SKF_GenECCKeyPair(c, SGD_SM2_1, &pub);
    if (rv == SAR_OK) rv = SKF_ExtECCEncrypt(dev, &pub, data, sizeof data, &cipher.blob);
    if (rv == SAR_OK) rv = SKFEX_ECCDecrypt(c, SKF_KEYSPEC_SIGNATURE, &cipher.blob, plain, &len);
    print_hex("sm2", rv, plain, len);
    if (c != NULL) SKF_CloseContainer(c);

    BYTE key[16];
    for (int i = 0; i < 16; ++i) key[i] = (BYTE)(0xC3 + i * 7);
    HANDLE h = NULL;
    BLOCKCIPHERPARAM param;
    memset(&param, 0, sizeof param);
    len = sizeof plain;
    rv = SKF_SetSymmKey(dev, key, SGD_SM4_ECB, &h);
    if (rv == SAR_OK) rv = SKF_DecryptInit(h, param);
    if (rv == SAR_OK) rv = SKF_Decrypt(h, data, sizeof data, plain, &len);
    print_hex("sm4", rv, plain, len);
    return 0;
}

static long now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

/* The steps after the connection (see above). */
static int steps(DEVHANDLE dev, int argc, char** argv) {
    BIND(SKF_GenRandom);
    BIND(SKF_LockDev);
    BIND(SKF_UnlockDev);
    for (int i = 0; i < argc; ++i) {
        if (strcmp(argv[i], "random") == 0) {
            BYTE r[8];
            printf("random 0x%08x\n", (unsigned)SKF_GenRandom(dev, r, sizeof r));
        } else if (strcmp(argv[i], "lock") == 0) {
            const long t0 = now_ms();
            const ULONG rv = SKF_LockDev(dev, 5000);
            printf("lock 0x%08x %ld\n", (unsigned)rv, now_ms() - t0);
        } else if (strcmp(argv[i], "unlock") == 0) {
            printf("unlock 0x%08x\n", (unsigned)SKF_UnlockDev(dev));
        } else if (strcmp(argv[i], "sleep") == 0 && i + 1 < argc) {
            usleep((useconds_t)atoi(argv[++i]) * 1000u);
        } else if (strcmp(argv[i], "await") == 0 && i + 1 < argc) {
            const char* file = argv[++i];
            while (access(file, F_OK) != 0) usleep(10000);
        } else if (strcmp(argv[i], "hold") == 0) {
            printf("holding\n");
            fflush(stdout);
            for (;;) pause();
        }
        fflush(stdout);
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s LIBRARY [PIN]\n", argv[0]);
        return 2;
    }
    g_lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (g_lib == NULL) {
        printf("load-failed %s\n", dlerror());
        return 2;
    }
    BIND(SKF_EnumDev);
    BIND(SKF_ConnectDev);
    BIND(SKF_DisConnectDev);
    BIND(SKF_EnumApplication);
    BIND(SKF_OpenApplication);
    BIND(SKF_CloseApplication);
    BIND(SKF_VerifyPIN);
    BIND(SKF_EnumContainer);
    BIND(SKF_OpenContainer);
    BIND(SKF_CloseContainer);
    BIND(SKF_GetContainerType);
    BIND(SKF_RSASignData);

    char names[2048] = {0};
    ULONG size = sizeof names;
    ULONG rv = SKF_EnumDev(TRUE, names, &size);
    ULONG count = 0;
    for (const char* p = names; rv == SAR_OK && p < names + size && *p; p += strlen(p) + 1) ++count;
    printf("enum 0x%08x %u\n", (unsigned)rv, (unsigned)count);
    if (rv != SAR_OK || count == 0) return 0;
    DEVHANDLE dev = NULL;
    rv = SKF_ConnectDev(names, &dev);
    printf("connect 0x%08x\n", (unsigned)rv);
    fflush(stdout);
    if (rv != SAR_OK) return 0;
    if (argc > 3 && strcmp(argv[2], "-") == 0) {
        const int r = steps(dev, argc - 3, argv + 3);
        SKF_DisConnectDev(dev);
        return r;
    }
    char apps[1024] = {0};
    size = sizeof apps;
    rv = SKF_EnumApplication(dev, apps, &size);
    HAPPLICATION app = NULL;
    char appName[64] = {0};
    if (rv == SAR_OK && apps[0] != 0) {
        memcpy(appName, apps, strnlen(apps, sizeof appName - 1));
        rv = SKF_OpenApplication(dev, appName, &app);
    }
    printf("app 0x%08x\n", (unsigned)rv);
    if (rv == SAR_OK && argc > 2) {
        ULONG retry = 0;
        printf("verify 0x%08x\n", (unsigned)SKF_VerifyPIN(app, USER_TYPE, argv[2], &retry));
    }
    if (rv == SAR_OK && argc > 3 && strcmp(argv[3], "decrypt") == 0) return decrypt(dev, app);
    if (rv == SAR_OK) {
        char conts[2048] = {0};
        size = sizeof conts;
        rv = SKF_EnumContainer(app, conts, &size);
        for (const char* p = conts; rv == SAR_OK && p < conts + size && *p; p += strlen(p) + 1) {
            char name[160] = {0};
            memcpy(name, p, strnlen(p, sizeof name - 1));
            HCONTAINER c = NULL;
            ULONG type = 0;
            if (SKF_OpenContainer(app, name, &c) != SAR_OK) continue;
            if (SKF_GetContainerType(c, &type) == SAR_OK && type == 1) {
                BYTE data[20] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
                BYTE sig[512];
                ULONG len = sizeof sig;
                printf("sign 0x%08x\n", (unsigned)SKF_RSASignData(c, data, sizeof data, sig, &len));
            }
            SKF_CloseContainer(c);
        }
        SKF_CloseApplication(app);
    }
    SKF_DisConnectDev(dev);
    return 0;
}

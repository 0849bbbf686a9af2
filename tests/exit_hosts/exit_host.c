/*
 * A host program that uses one of the suite's libraries the way an outside
 * application does (dlopen by path, dlsym, the public C interface only) and
 * then ends without tidying up: no dlclose, no finalisation, threads still
 * inside the library. Its exit status is that of its own end:
 *
 *   kv-exit-host ROW LIBDIR [ARG...]
 *
 * Rows (LIBDIR holds the build's libraries):
 *   csp-verify             provider: verification context acquired and
 *                          released, main returns
 *   csp-container NAME     provider: the container NAME on the token
 *                          acquired and released, main returns
 *   csp-prompt NAME MARKER provider: a thread makes the container NAME
 *                          and waits in the PIN prompt (the dialog helper
 *                          makes MARKER once it has the request), main
 *                          returns
 *   skf-waiter             SKF: a thread waits in SKF_WaitForDevEvent,
 *                          main returns
 *   skf-waiter-exit        SKF: main waits in SKF_WaitForDevEvent, another
 *                          thread calls exit(0)
 *   skf-app                SKF: the first token connected and its first
 *                          application open, main returns
 *   skf-lock-waiter GOFILE SKF: connects to the first token, says "ready",
 *                          waits until GOFILE exists (another process locks
 *                          the token first); then a thread waits in
 *                          SKF_LockDev and main returns
 *   skf-loading GOFILE     SKF: says "ready", waits until GOFILE exists (the
 *                          test delays the token's answers first); then a
 *                          thread loads the library and main returns while
 *                          that load is under way
 *   skf-hold               SKF: locks the first token, says "locked" and
 *                          keeps it until killed (for skf-lock-waiter)
 *   skf-container PIN NAME SKF: makes the container NAME in the first
 *                          application (verifying the user PIN) and closes
 *                          everything (the set-up of csp-container)
 *   p11-open               PKCS #11: C_Initialize and a session, no
 *                          C_Finalize, main returns
 *   p11-busy GOFILE        PKCS #11: a thread loops on C_GenerateRandom;
 *                          main says "ready" once it has run, waits until
 *                          GOFILE exists (the test delays the token's
 *                          answers first) and returns while the thread is
 *                          inside a token exchange
 *   devlib-open            device library: ukGetFunctionList, InitEnv,
 *                          EnumToken and OpenToken of the first token, main
 *                          returns
 *
 * Every step prints one line (standard output unbuffered, so that what was
 * said before an abort is kept); "exiting" comes just before main returns
 * (or another thread calls exit), and only threads woken by the library's
 * unload may print after it.
 * Exit status: 0 after "exiting", 2 on a usage or loading problem, 3 when a
 * step of the row failed.
 *
 * Built twice: kv-exit-host binds every library at run time;
 * kv-exit-host-linked is linked with the SKF library at build time and
 * binds the SKF functions directly (KV_EXIT_HOST_LINKED).
 */
#include <dlfcn.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "cryptoki.h"
#include "skf_api.h"

static const char* g_libdir;

static void pause_ms(long ms) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0) {
    }
}

static void* load(const char* file) {
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", g_libdir, file);
    void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (lib == NULL) {
        printf("load-failed %s\n", dlerror());
        exit(2);
    }
    return lib;
}

static void* bind(void* lib, const char* name) {
    void* p = dlsym(lib, name);
    if (p == NULL) {
        printf("missing export %s\n", name);
        exit(2);
    }
    return p;
}

/* Says "ready" and waits until the test made the go file. */
static void await_go(const char* file) {
    printf("ready\n");
    while (access(file, F_OK) != 0) pause_ms(5);
}

static int exiting(void) {
    printf("exiting\n");
    return 0;
}

static int failed(const char* step, unsigned long rv) {
    printf("%s failed 0x%08lx\n", step, rv);
    return 3;
}

/* ---- provider ---------------------------------------------------------- */

/* The record the host hands the provider at acquisition (56 bytes). */
typedef struct {
    uint32_t Version;
    void* FuncVerifyImage;
    void* FuncReturnhWnd;
    uint32_t dwProvType;
    uint8_t* pbContextInfo;
    uint32_t cbContextInfo;
    char* pszProvName;
} ProvVTable;
typedef int32_t (*PFN_CPAcquireContext)(uintptr_t*, const char*, uint32_t, ProvVTable*);
typedef int32_t (*PFN_CPReleaseContext)(uintptr_t, uint32_t);
#define CRYPT_VERIFYCONTEXT 0xF0000000u

#define CRYPT_NEWKEYSET 0x8u

static PFN_CPAcquireContext g_acquire;
static PFN_CPReleaseContext g_release;
static ProvVTable g_vt;

static void csp_load(void) {
    void* lib = load("libTovren_Kalvio_CSP.so");
    g_acquire = (PFN_CPAcquireContext)bind(lib, "CPAcquireContext");
    g_release = (PFN_CPReleaseContext)bind(lib, "CPReleaseContext");
    memset(&g_vt, 0, sizeof g_vt);
    g_vt.Version = 3;
    g_vt.dwProvType = 1; /* PROV_RSA_FULL */
}

static int csp_acquire(const char* container) {
    csp_load();
    uintptr_t prov = 0;
    const int32_t ok = g_acquire(&prov, container, container ? 0 : CRYPT_VERIFYCONTEXT, &g_vt);
    printf("acquire %d\n", (int)ok);
    if (!ok) return failed("acquire", 0);
    printf("release %d\n", (int)g_release(prov, 0));
    return exiting();
}

static void* csp_new_keyset(void* name) {
    uintptr_t prov = 0;
    printf("acquire %d\n", (int)g_acquire(&prov, name, CRYPT_NEWKEYSET, &g_vt));
    return NULL;
}

static int csp_prompt(char* name, const char* marker) {
    csp_load();
    pthread_t t;
    pthread_create(&t, NULL, csp_new_keyset, name);
    while (access(marker, F_OK) != 0) pause_ms(5);
    printf("prompting\n");
    pause_ms(100);
    return exiting();
}

/* ---- SKF ----------------------------------------------------------------- */

#ifdef KV_EXIT_HOST_LINKED
#define SKF(name) ((PFN_##name) & name)
#else
static void* skf_lib(void) {
    static void* lib;
    if (lib == NULL) lib = load("libTovren_Kalvio_RIRUV.so");
    return lib;
}
#define SKF(name) ((PFN_##name)bind(skf_lib(), #name))
#endif

static void* skf_wait(void* arg) {
    (void)arg;
    char name[256];
    ULONG len = sizeof name, event = 0;
    printf("waiting\n");
    const ULONG rv = SKF(SKF_WaitForDevEvent)(name, &len, &event);
    printf("wait returned 0x%08x event %u\n", (unsigned)rv, (unsigned)event);
    return NULL;
}

static void* exit_soon(void* arg) {
    (void)arg;
    pause_ms(300);
    exiting();
    exit(0);
}

/* The first token connected: its handle, or NULL (said why). */
static DEVHANDLE skf_connect(void) {
    char names[2048] = {0};
    ULONG size = sizeof names;
    ULONG rv = SKF(SKF_EnumDev)(TRUE, names, &size);
    printf("enum 0x%08x %s\n", (unsigned)rv, names);
    if (rv != SAR_OK || names[0] == 0) return NULL;
    DEVHANDLE dev = NULL;
    rv = SKF(SKF_ConnectDev)(names, &dev);
    printf("connect 0x%08x\n", (unsigned)rv);
    return rv == SAR_OK ? dev : NULL;
}

/* The first application of the connected token, or NULL. */
static HAPPLICATION skf_open_app(DEVHANDLE dev) {
    char apps[1024] = {0};
    ULONG size = sizeof apps;
    ULONG rv = SKF(SKF_EnumApplication)(dev, apps, &size);
    if (rv != SAR_OK || apps[0] == 0) {
        printf("enum-app 0x%08x\n", (unsigned)rv);
        return NULL;
    }
    HAPPLICATION app = NULL;
    rv = SKF(SKF_OpenApplication)(dev, apps, &app);
    printf("open-app 0x%08x %s\n", (unsigned)rv, apps);
    return rv == SAR_OK ? app : NULL;
}

static void* skf_lock_wait(void* dev) {
    printf("locking\n");
    printf("lock 0x%08x\n", (unsigned)SKF(SKF_LockDev)(dev, 60000));
    return NULL;
}

#ifndef KV_EXIT_HOST_LINKED
static void* skf_load(void* arg) {
    (void)arg;
    printf("loading\n");
    skf_lib();
    printf("loaded\n");
    return NULL;
}
#endif

static int skf_row(const char* row, int argc, char** argv) {
    pthread_t t;
#ifndef KV_EXIT_HOST_LINKED
    if (strcmp(row, "skf-loading") == 0 && argc >= 1) {
        await_go(argv[0]);
        pthread_create(&t, NULL, skf_load, NULL);
        pause_ms(500);
        return exiting();
    }
#endif
    if (strcmp(row, "skf-waiter") == 0) {
        pthread_create(&t, NULL, skf_wait, NULL);
        pause_ms(300);
        return exiting();
    }
    if (strcmp(row, "skf-waiter-exit") == 0) {
        pthread_create(&t, NULL, exit_soon, NULL);
        skf_wait(NULL);
        /* Woken by the unload: the exit under way ends the process (a
         * second exit from here would race it). */
        for (;;) pause();
    }
    DEVHANDLE dev = skf_connect();
    if (dev == NULL) return failed("connect", 0);
    if (strcmp(row, "skf-lock-waiter") == 0 && argc >= 1) {
        await_go(argv[0]); /* the other process locks the token meanwhile */
        pthread_create(&t, NULL, skf_lock_wait, dev);
        pause_ms(500);
        return exiting();
    }
    if (strcmp(row, "skf-hold") == 0) {
        const ULONG rv = SKF(SKF_LockDev)(dev, 0);
        if (rv != SAR_OK) return failed("lock", rv);
        printf("locked\n");
        for (;;) pause();
    }
    HAPPLICATION app = skf_open_app(dev);
    if (app == NULL) return failed("open-app", 0);
    if (strcmp(row, "skf-app") == 0) return exiting();
    if (strcmp(row, "skf-container") != 0 || argc < 2) return 2;
    ULONG retry = 0;
    ULONG rv = SKF(SKF_VerifyPIN)(app, USER_TYPE, argv[0], &retry);
    if (rv != SAR_OK) return failed("verify", rv);
    HCONTAINER c = NULL;
    rv = SKF(SKF_OpenContainer)(app, argv[1], &c);
    if (rv != SAR_OK) rv = SKF(SKF_CreateContainer)(app, argv[1], &c);
    if (rv != SAR_OK) return failed("container", rv);
    SKF(SKF_CloseContainer)(c);
    SKF(SKF_CloseApplication)(app);
    SKF(SKF_DisConnectDev)(dev);
    return exiting();
}

/* ---- PKCS #11 ------------------------------------------------------------ */

static CK_FUNCTION_LIST* g_p11;
static CK_SESSION_HANDLE g_session;
static volatile int g_calls;

static void* p11_loop(void* arg) {
    (void)arg;
    for (;;) {
        CK_BYTE r[8];
        const CK_RV rv = g_p11->C_GenerateRandom(g_session, r, sizeof r);
        if (rv != CKR_OK) {
            printf("random failed 0x%08lx\n", rv);
            return NULL;
        }
        __atomic_add_fetch(&g_calls, 1, __ATOMIC_SEQ_CST);
    }
}

static int p11_row(const char* row, int argc, char** argv) {
    void* lib = load("libTovren_Kalvio_P11.so");
    CK_C_GetFunctionList get = (CK_C_GetFunctionList)bind(lib, "C_GetFunctionList");
    CK_RV rv = get(&g_p11);
    if (rv != CKR_OK) return failed("function-list", rv);
    CK_C_INITIALIZE_ARGS init;
    memset(&init, 0, sizeof init);
    init.flags = CKF_OS_LOCKING_OK;
    rv = g_p11->C_Initialize(&init);
    printf("initialize 0x%08lx\n", rv);
    if (rv != CKR_OK) return failed("initialize", rv);
    CK_SLOT_ID slots[8];
    CK_ULONG count = 8;
    rv = g_p11->C_GetSlotList(CK_TRUE, slots, &count);
    if (rv != CKR_OK || count == 0) return failed("slots", rv);
    rv = g_p11->C_OpenSession(slots[0], CKF_SERIAL_SESSION, NULL, NULL, &g_session);
    printf("session 0x%08lx\n", rv);
    if (rv != CKR_OK) return failed("session", rv);
    if (strcmp(row, "p11-open") == 0) return exiting();
    if (strcmp(row, "p11-busy") != 0 || argc < 1) return 2;
    pthread_t t;
    pthread_create(&t, NULL, p11_loop, NULL);
    while (__atomic_load_n(&g_calls, __ATOMIC_SEQ_CST) < 2) pause_ms(1);
    await_go(argv[0]);
    /* The test delayed the token's next answer before it made GOFILE: the
     * thread is inside that exchange now. */
    pause_ms(100);
    return exiting();
}

/* ---- device library ------------------------------------------------------ */

/* The head of the function table: a 16-bit version, six padding bytes, then
 * the entries in table order (the first four here). */
typedef struct {
    uint16_t version;
    uint8_t padding[6];
    uint32_t (*InitEnv)(const char* relayName);
    uint32_t (*FinalEnv)(void* reserved);
    uint32_t (*EnumToken)(char* pathList, uint32_t* count);
    uint32_t (*OpenToken)(char* devicePath, void** token);
} UkTableHead;
typedef uint32_t (*PFN_ukGetFunctionList)(UkTableHead** list);

static int devlib_row(void) {
    void* lib = load("libTovren_Kalvio_LIB.so");
    UkTableHead* uk = NULL;
    uint32_t rv = ((PFN_ukGetFunctionList)bind(lib, "ukGetFunctionList"))(&uk);
    if (rv != 0 || uk == NULL) return failed("function-list", rv);
    printf("init 0x%08x\n", (unsigned)uk->InitEnv(NULL)); /* no service: an error, tokens work */
    static char paths[260 * 32];
    uint32_t count = 32;
    rv = uk->EnumToken(paths, &count);
    printf("enum 0x%08x %u\n", (unsigned)rv, (unsigned)count);
    if (rv != 0 || count == 0) return failed("enum", rv);
    static void* token; /* the application keeps its open token to the end */
    rv = uk->OpenToken(paths, &token);
    printf("open 0x%08x\n", (unsigned)rv);
    if (rv != 0) return failed("open", rv);
    return exiting();
}

int main(int argc, char** argv) {
    setvbuf(stdout, NULL, _IONBF, 0);
    if (argc < 3) {
        fprintf(stderr, "usage: %s ROW LIBDIR [ARG...]\n", argv[0]);
        return 2;
    }
    const char* row = argv[1];
    g_libdir = argv[2];
    argc -= 3;
    argv += 3;
    if (strcmp(row, "csp-verify") == 0) return csp_acquire(NULL);
    if (strcmp(row, "csp-container") == 0 && argc >= 1) return csp_acquire(argv[0]);
    if (strcmp(row, "csp-prompt") == 0 && argc >= 2) return csp_prompt(argv[0], argv[1]);
    if (strncmp(row, "skf-", 4) == 0) return skf_row(row, argc, argv);
    if (strncmp(row, "p11-", 4) == 0) return p11_row(row, argc, argv);
    if (strcmp(row, "devlib-open") == 0) return devlib_row();
    fprintf(stderr, "unknown row %s\n", row);
    return 2;
}

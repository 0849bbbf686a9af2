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
 *   csp-busy-end NAME SERIAL
 *                          provider: a verification context and one on the
 *                          container NAME; a thread calls CPGenRandom (each
 *                          call an exchange with the token through SKF)
 *                          until a call fails, while main returns 7. An exit
 *                          handler registered between the provider's load
 *                          and SKF's (bound by the first call), so run
 *                          between their stops, waits for that thread to
 *                          leave the provider; one registered before the
 *                          load says whether SKF is still mapped, pulls the
 *                          token SERIAL out and puts it back (its control
 *                          socket in KVSOFT_TOKEN_DIR) and gives SKF's
 *                          listener a moment to take those events
 *   csp-slow-end GOFILE    provider: loaded, says "ready", waits until GOFILE
 *                          exists (the test delays the token's answers
 *                          first); one CPGenRandom binds SKF, whose listener
 *                          then reads the token's serial number; main
 *                          returns 7 while that answer is late, and an exit
 *                          handler registered before the load works 3.5 s
 *                          after the libraries' stops
 *   csp-fork NAME PIN CAPMS SERIAL
 *                          provider: a thread loops on CPSignHash with the
 *                          signature key of the container NAME (made when
 *                          missing; PIN handed over as PP_SIGNATURE_PIN);
 *                          main forks three times while the thread waits
 *                          inside a signature for the token SERIAL (whose
 *                          answer it delays first): each child acquires a
 *                          verification context and ends; a child not ended
 *                          within CAPMS is killed. Main returns 7 once every
 *                          child ended with 0
 *   csp-reload NAME [skf|p11]
 *                          provider: six times loaded, the container NAME
 *                          acquired, one CPGenRandom, the context left open,
 *                          unloaded; the open descriptors counted before and
 *                          after each round must stay the same (main returns
 *                          7). With skf, the host loads SKF first and keeps
 *                          it; with p11, PKCS #11 is initialised first (and
 *                          never finalised), which keeps SKF bound: the
 *                          count is then taken from the first round on
 *   csp-idle GOFILE        provider: a verification context after one
 *                          CPGenRandom, left open; says "ready", waits until
 *                          GOFILE exists (another process locks the token
 *                          first); main returns 7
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
 *   skf-hold [MS]          SKF: locks the first token, says "locked" and
 *                          keeps it until killed (for skf-lock-waiter); with
 *                          MS, unlocks it after MS ms, says "unlocked" and
 *                          waits until killed
 *   skf-hold-call CALLFILE SKF: locks the first token, says "locked"; once
 *                          CALLFILE exists, one SKF_GenRandom on the locked
 *                          token ("random 0x..."), says "called" and keeps
 *                          the lock until killed
 *   skf-idle GOFILE        SKF: the first token connected, one SKF_GenRandom;
 *                          says "ready", waits until GOFILE exists (another
 *                          process locks the token first); main returns 7
 *   skf-idle-unload GOFILE SKF: as skf-idle, then says "exiting" (the test
 *                          times the unload with the end), unloads SKF,
 *                          says "unloaded" and main returns 7
 *   skf-lock-idle          SKF: a thread takes the first token's lock
 *                          (SKF_LockDev) and keeps it, outside every call;
 *                          main returns 7
 *   skf-arrival GOFILE     SKF: the first SKF_EnumDev lists no token (the
 *                          test pulled it out); says "ready", waits until
 *                          GOFILE exists (the test puts the token back in,
 *                          its first answer late, and waits until SKF's
 *                          listener sent that command); main returns 7
 *   skf-arrival-unload GOFILE
 *                          SKF: an exit handler registered first works 3.5 s
 *                          at the end; SKF loaded, then an exit handler
 *                          registered that unloads SKF (before the host's
 *                          first call); then as skf-arrival: SKF's stop runs
 *                          at that unload while its listener waits for the
 *                          late answer
 *   skf-names GOFILE       SKF: loaded while another process keeps the token
 *                          locked; the first SKF_EnumDev lists it by name;
 *                          says "ready", waits until GOFILE exists (the test
 *                          pulls the token out first); SKF_WaitForDevEvent
 *                          must report the removal by the name listed
 *                          (main returns 7)
 *   skf-container PIN NAME SKF: makes the container NAME in the first
 *                          application (verifying the user PIN) and closes
 *                          everything (the set-up of csp-container)
 *   p11-open               PKCS #11: C_Initialize and a session, no
 *                          C_Finalize, main returns
 *   p11-idle GOFILE        PKCS #11: C_Initialize, a session and one
 *                          C_GenerateRandom, no C_Finalize; says "ready",
 *                          waits until GOFILE exists (another process locks
 *                          the token first); main returns 7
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
 * (or another thread calls exit, or skf-idle-unload unloads SKF), and only
 * the host's exit handlers, threads woken by a library's stop and
 * skf-idle-unload's "unloaded" may print after it.
 * Exit status: 0 after "exiting" (7, the host's own status, for the rows that
 * say so), 2 on a usage or loading problem, 3 when a step of the row failed.
 *
 * Built twice: kv-exit-host binds every library at run time;
 * kv-exit-host-linked is linked with the SKF library at build time and
 * binds the SKF functions directly (KV_EXIT_HOST_LINKED).
 */
#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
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

static void* symbol(void* lib, const char* name) {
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
typedef int32_t (*PFN_CPGenRandom)(uintptr_t, uint32_t, uint8_t*);
typedef int32_t (*PFN_CPSetProvParam)(uintptr_t, uint32_t, const uint8_t*, uint32_t);
typedef int32_t (*PFN_CPGetUserKey)(uintptr_t, uint32_t, uintptr_t*);
typedef int32_t (*PFN_CPGenKey)(uintptr_t, uint32_t, uint32_t, uintptr_t*);
typedef int32_t (*PFN_CPCreateHash)(uintptr_t, uint32_t, uintptr_t, uint32_t, uintptr_t*);
typedef int32_t (*PFN_CPHashData)(uintptr_t, uintptr_t, const uint8_t*, uint32_t, uint32_t);
typedef int32_t (*PFN_CPSignHash)(uintptr_t, uintptr_t, uint32_t, const uint16_t*, uint32_t,
                                  uint8_t*, uint32_t*);
typedef int32_t (*PFN_CPDestroyHash)(uintptr_t, uintptr_t);
#define CRYPT_VERIFYCONTEXT 0xF0000000u
#define CRYPT_NEWKEYSET 0x8u
#define PP_SIGNATURE_PIN 33u
#define AT_SIGNATURE 2u
#define CALG_SHA1 0x8004u

/* The provider's entry points, bound at its load. */
static struct {
    PFN_CPAcquireContext acquire;
    PFN_CPReleaseContext release;
    PFN_CPGenRandom random;
    PFN_CPSetProvParam setParam;
    PFN_CPGetUserKey userKey;
    PFN_CPGenKey genKey;
    PFN_CPCreateHash createHash;
    PFN_CPHashData hashData;
    PFN_CPSignHash sign;
    PFN_CPDestroyHash destroyHash;
} cp;
static ProvVTable g_vt;

static void* csp_load(void) {
    void* lib = load("libTovren_Kalvio_CSP.so");
    cp.acquire = (PFN_CPAcquireContext)symbol(lib, "CPAcquireContext");
    cp.release = (PFN_CPReleaseContext)symbol(lib, "CPReleaseContext");
    cp.random = (PFN_CPGenRandom)symbol(lib, "CPGenRandom");
    cp.setParam = (PFN_CPSetProvParam)symbol(lib, "CPSetProvParam");
    cp.userKey = (PFN_CPGetUserKey)symbol(lib, "CPGetUserKey");
    cp.genKey = (PFN_CPGenKey)symbol(lib, "CPGenKey");
    cp.createHash = (PFN_CPCreateHash)symbol(lib, "CPCreateHash");
    cp.hashData = (PFN_CPHashData)symbol(lib, "CPHashData");
    cp.sign = (PFN_CPSignHash)symbol(lib, "CPSignHash");
    cp.destroyHash = (PFN_CPDestroyHash)symbol(lib, "CPDestroyHash");
    memset(&g_vt, 0, sizeof g_vt);
    g_vt.Version = 3;
    g_vt.dwProvType = 1; /* PROV_RSA_FULL */
    return lib;
}

/* A context on the container NAME (NULL: a verification context), or 0. */
static uintptr_t csp_context(const char* container) {
    uintptr_t prov = 0;
    const int32_t ok = cp.acquire(&prov, container, container ? 0 : CRYPT_VERIFYCONTEXT, &g_vt);
    printf("acquire %d\n", (int)ok);
    return ok ? prov : 0;
}

static int csp_acquire(const char* container) {
    csp_load();
    const uintptr_t prov = csp_context(container);
    if (prov == 0) return failed("acquire", 0);
    printf("release %d\n", (int)cp.release(prov, 0));
    return exiting();
}

static void* csp_new_keyset(void* name) {
    uintptr_t prov = 0;
    printf("acquire %d\n", (int)cp.acquire(&prov, name, CRYPT_NEWKEYSET, &g_vt));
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

/* Whether the library FILE is mapped into this process now. */
static int mapped(const char* file) {
    FILE* maps = fopen("/proc/self/maps", "r");
    if (maps == NULL) return -1;
    char line[4096];
    int found = 0;
    while (!found && fgets(line, sizeof line, maps) != NULL) found = strstr(line, file) != NULL;
    fclose(maps);
    return found;
}

/* One command to the simulated token SERIAL through its control socket. */
static void sim_control(const char* serial, const char* command) {
    const char* dir = getenv("KVSOFT_TOKEN_DIR");
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s/%s.ctl", dir ? dir : ".", serial);
    char reply[256] = "no answer";
    const int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (s >= 0 && connect(s, (struct sockaddr*)&a, sizeof a) == 0 &&
        send(s, command, strlen(command), 0) >= 0) {
        const ssize_t n = recv(s, reply, sizeof reply - 1, 0);
        reply[n > 0 ? n : 0] = 0;
    }
    if (s >= 0) close(s);
    printf("%s: %s\n", command, reply);
}

static volatile int g_calls, g_loop_ended;
static const char* g_serial;

/* Calls until a call fails (the library's stop has begun). */
static void* csp_random_loop(void* prov) {
    for (;;) {
        uint8_t r[32];
        if (!cp.random((uintptr_t)prov, sizeof r, r)) {
            printf("random failed\n");
            __atomic_store_n(&g_loop_ended, 1, __ATOMIC_SEQ_CST);
            return NULL;
        }
        __atomic_add_fetch(&g_calls, 1, __ATOMIC_SEQ_CST);
    }
}

/* Runs between SKF's stop and the provider's: the host's own exit work,
 * which lets the calling thread come out of the provider (its next call
 * fails once SKF has begun to stop), for at most 2 s. */
static void await_loop_end(void) {
    for (int i = 0; i < 400 && !__atomic_load_n(&g_loop_ended, __ATOMIC_SEQ_CST); ++i) pause_ms(5);
    printf("at-exit loop ended %d\n", (int)__atomic_load_n(&g_loop_ended, __ATOMIC_SEQ_CST));
}

/* Runs after the libraries' stops: the host's own end. */
static void token_event_at_end(void) {
    printf("at-exit skf-mapped %d\n", mapped("libTovren_Kalvio_RIRUV.so"));
    sim_control(g_serial, "remove");
    sim_control(g_serial, "insert");
    pause_ms(200); /* a listener left running takes both events meanwhile */
    printf("at-exit done\n");
}

static int csp_busy_end(const char* container, const char* serial) {
    g_serial = serial;
    atexit(token_event_at_end);
    csp_load();
    atexit(await_loop_end); /* SKF, bound by the first call, stops before it */
    if (csp_context(NULL) == 0) return failed("verify-context", 0);
    const uintptr_t prov = csp_context(container);
    if (prov == 0) return failed("container-context", 0);
    pthread_t t;
    pthread_create(&t, NULL, csp_random_loop, (void*)prov);
    while (__atomic_load_n(&g_calls, __ATOMIC_SEQ_CST) < 2)
        if (__atomic_load_n(&g_loop_ended, __ATOMIC_SEQ_CST))
            return failed("random", 0);
        else
            pause_ms(1);
    pause_ms(300);
    exiting();
    return 7;
}

static void work_at_end(void) {
    printf("at-exit working\n");
    pause_ms(3500);
    printf("at-exit done\n");
}

static int csp_slow_end(const char* go) {
    atexit(work_at_end);
    csp_load();
    await_go(go);
    uint8_t none[1];
    printf("random %d\n", (int)cp.random(0, 0, none)); /* binds SKF */
    pause_ms(100);
    exiting();
    return 7;
}

/* The descriptors open in this process now. */
static int open_descriptors(void) {
    DIR* d = opendir("/proc/self/fd");
    if (d == NULL) return -1;
    int n = 0;
    struct dirent* e;
    while ((e = readdir(d)) != NULL)
        if (e->d_name[0] != '.' && atoi(e->d_name) != dirfd(d)) ++n;
    closedir(d);
    return n;
}

static int p11_start(void);

static int csp_reload(const char* container, const char* keeper) {
    if (keeper != NULL && strcmp(keeper, "skf") == 0)
        load("libTovren_Kalvio_RIRUV.so"); /* kept to the end */
    else if (keeper != NULL && strcmp(keeper, "p11") == 0) {
        const int rv = p11_start();
        if (rv != 0) return rv;
    } else if (keeper != NULL)
        return 2;
    enum { kRounds = 6 };
    int fds[kRounds + 1];
    fds[0] = open_descriptors();
    for (int round = 1; round <= kRounds; ++round) {
        void* lib = csp_load();
        const uintptr_t prov = csp_context(container);
        if (prov == 0) return failed("acquire", 0);
        uint8_t r[8];
        if (!cp.random(prov, sizeof r, r)) return failed("random", 0);
        dlclose(lib);
        fds[round] = open_descriptors();
    }
    /* What a kept SKF opens for the token at its first use (its lock) it
     * keeps: the count is taken from the first round on. */
    const int from = keeper != NULL;
    int flat = 1;
    printf("descriptors");
    for (int round = 0; round <= kRounds; ++round) {
        printf(" %d", fds[round]);
        flat = flat && (round < from || fds[round] == fds[from]);
    }
    printf("\n");
    if (!flat) return failed("descriptors", 0);
    exiting();
    return 7;
}

/* A verification context after one call, left open. */
static int csp_idle(const char* go) {
    csp_load();
    const uintptr_t prov = csp_context(NULL);
    if (prov == 0) return failed("acquire", 0);
    uint8_t r[8];
    const int32_t ok = cp.random(prov, sizeof r, r);
    printf("random %d\n", (int)ok);
    if (!ok) return failed("random", 0);
    await_go(go); /* another process locks the token meanwhile */
    exiting();
    return 7;
}

/* The other threads of this process, each waiting in the kernel (in a poll,
 * a read, a sleep, on a lock), with its count of context switches. */
typedef struct {
    int count;
    long tid[64];
    long switches[64];
} Waiters;

static long read_number(const char* path, const char* key) {
    FILE* f = fopen(path, "r");
    if (f == NULL) return -1;
    char line[256];
    long n = -1;
    while (fgets(line, sizeof line, f) != NULL)
        if (strncmp(line, key, strlen(key)) == 0) n = atol(line + strlen(key));
    fclose(f);
    return n;
}

static int waiting_call(long tid) {
    static const long waits[] = {SYS_read,       SYS_futex,   SYS_nanosleep, SYS_clock_nanosleep,
                                 SYS_ppoll,      SYS_poll,    SYS_pselect6,  SYS_select,
                                 SYS_recvfrom,   SYS_recvmsg, SYS_wait4,     SYS_epoll_wait,
                                 SYS_epoll_pwait};
    char path[64], text[32] = {0};
    snprintf(path, sizeof path, "/proc/self/task/%ld/syscall", tid);
    FILE* f = fopen(path, "r");
    if (f == NULL) return 0;
    const int got = fgets(text, sizeof text, f) != NULL;
    fclose(f);
    char* rest = NULL;
    const long call = strtol(text, &rest, 10);
    for (size_t i = 0; got && rest != text && i < sizeof waits / sizeof waits[0]; ++i)
        if (call == waits[i]) return 1;
    return 0;
}

/* False when another thread runs (or is between calls) now. */
static int others_waiting(Waiters* w) {
    DIR* d = opendir("/proc/self/task");
    if (d == NULL) return 0;
    const long me = syscall(SYS_gettid);
    int quiet = 1;
    struct dirent* e;
    w->count = 0;
    while (quiet && (e = readdir(d)) != NULL) {
        const long tid = atol(e->d_name);
        if (e->d_name[0] == '.' || tid == me) continue;
        char path[64];
        snprintf(path, sizeof path, "/proc/self/task/%ld/status", tid);
        const long switches = read_number(path, "voluntary_ctxt_switches:") +
                              read_number(path, "nonvoluntary_ctxt_switches:");
        quiet = w->count < 64 && waiting_call(tid);
        if (quiet) {
            w->tid[w->count] = tid;
            w->switches[w->count++] = switches;
        }
    }
    closedir(d);
    return quiet;
}

static uintptr_t g_signer;
static volatile int g_signing, g_signed, g_sign_failed;

/* fork() while the signing thread waits inside a signature (for the token,
 * under the provider's lock) and no other thread runs: each waited in the
 * kernel before the fork and still waits in the same wait after it (not
 * switched since). A sanitizer build's allocator is not made anew in a child
 * made by fork, so a child must not find another thread inside it; a child
 * made at a busier moment is killed at once and the fork tried again. -1
 * when no such moment came within 2000 tries. */
static pid_t fork_inside_signature(int* retries) {
    for (*retries = 0; *retries < 2000; ++*retries) {
        Waiters before, after;
        if (!__atomic_load_n(&g_signing, __ATOMIC_SEQ_CST) || !others_waiting(&before)) {
            pause_ms(1);
            continue;
        }
        const pid_t pid = fork();
        if (pid <= 0) return pid;
        int same = others_waiting(&after) && after.count == before.count;
        for (int i = 0; same && i < before.count; ++i)
            same = after.tid[i] == before.tid[i] && after.switches[i] == before.switches[i];
        if (same) return pid;
        kill(pid, SIGKILL);
        waitpid(pid, NULL, 0);
    }
    return -1;
}

static void* csp_sign_loop(void* arg) {
    (void)arg;
    const uint8_t data[3] = {'a', 'b', 'c'};
    for (;;) {
        uintptr_t hash = 0;
        uint8_t sig[512];
        uint32_t n = sizeof sig;
        int ok = cp.createHash(g_signer, CALG_SHA1, 0, 0, &hash) &&
                 cp.hashData(g_signer, hash, data, sizeof data, 0);
        __atomic_store_n(&g_signing, 1, __ATOMIC_SEQ_CST);
        ok = ok && cp.sign(g_signer, hash, AT_SIGNATURE, NULL, 0, sig, &n);
        __atomic_store_n(&g_signing, 0, __ATOMIC_SEQ_CST);
        if (hash != 0) cp.destroyHash(g_signer, hash);
        if (!ok) {
            printf("sign failed\n");
            __atomic_store_n(&g_sign_failed, 1, __ATOMIC_SEQ_CST);
            return NULL;
        }
        __atomic_add_fetch(&g_signed, 1, __ATOMIC_SEQ_CST);
    }
}

/* A child of csp-fork: its first call must not wait for what a thread of
 * the parent held at the fork. */
static void fork_child(void) {
    const int code = csp_context(NULL) != 0 ? 0 : 3;
#ifdef __SANITIZE_ADDRESS__
    /* What the parent's other threads held is still allocated here and
     * reachable from no thread of this child: the leak check at exit would
     * report it and replace the child's status. The child's status is what
     * it checked. */
    _exit(code);
#else
    exit(code);
#endif
}

/* Waits until the signing thread has made `count` signatures; 0 when it failed. */
static int await_signatures(int count) {
    while (__atomic_load_n(&g_signed, __ATOMIC_SEQ_CST) < count)
        if (__atomic_load_n(&g_sign_failed, __ATOMIC_SEQ_CST))
            return 0;
        else
            pause_ms(1);
    return 1;
}

static int csp_fork(const char* container, const char* pin, long capMs, const char* serial) {
    csp_load();
    g_signer = csp_context(container);
    if (g_signer == 0) return failed("acquire", 0);
    if (!cp.setParam(g_signer, PP_SIGNATURE_PIN, (const uint8_t*)pin, 0)) return failed("pin", 0);
    uintptr_t key = 0;
    if (!cp.userKey(g_signer, AT_SIGNATURE, &key)) {
        printf("making the signature key\n");
        if (!cp.genKey(g_signer, AT_SIGNATURE, 1024u << 16, &key)) return failed("genkey", 0);
    }
    pthread_t t;
    pthread_create(&t, NULL, csp_sign_loop, NULL);
    for (int child = 1; child <= 3; ++child) {
        if (!await_signatures(__atomic_load_n(&g_signed, __ATOMIC_SEQ_CST) + 1))
            return failed("sign", 0);
        /* The token's next answer comes after 5 polls, 100 ms apart: the
         * signing thread sleeps between them, holding the provider's lock. */
        sim_control(serial, "delay 5");
        int retries = 0;
        const pid_t pid = fork_inside_signature(&retries);
        if (pid == 0) fork_child();
        if (pid < 0) return failed("fork", 0);
        int status = 0;
        long waited = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (waited >= capMs) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                printf("child %d still running after %ld ms: killed\n", child, capMs);
                return 3;
            }
            pause_ms(5);
            waited += 5;
        }
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        printf("child %d status %d (%d forks killed at once)\n", child, code, retries);
        if (code != 0) return 3;
    }
    exiting();
    return 7;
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
#define SKF(name) ((PFN_##name)symbol(skf_lib(), #name))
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

/* The first listing names the token; its removal must be told by that name. */
static int skf_names(const char* go) {
    char listed[2048] = {0};
    ULONG size = sizeof listed;
    ULONG rv = SKF(SKF_EnumDev)(TRUE, listed, &size);
    printf("enum 0x%08x %s\n", (unsigned)rv, listed);
    if (rv != SAR_OK || listed[0] == 0) return failed("enum", rv);
    await_go(go); /* the test pulls the token out meanwhile */
    char name[256];
    ULONG event = 0;
    while (event != 2) {
        ULONG len = sizeof name;
        rv = SKF(SKF_WaitForDevEvent)(name, &len, &event);
        printf("event %u 0x%08x '%s'\n", (unsigned)event, (unsigned)rv, rv == SAR_OK ? name : "");
        if (rv != SAR_OK) return failed("wait", rv);
    }
    if (strcmp(name, listed) != 0) return failed("removal-name", 0);
    exiting();
    return 7;
}

/* The token arrives after the first listing: SKF's listener is inside its
 * first (late) exchange with it when main returns. */
static int skf_arrival(const char* go) {
    char listed[2048] = {0};
    ULONG size = sizeof listed;
    const ULONG rv = SKF(SKF_EnumDev)(TRUE, listed, &size);
    printf("enum 0x%08x '%s'\n", (unsigned)rv, listed);
    if (rv != SAR_OK || listed[0] != 0) return failed("enum-none", rv);
    await_go(go); /* the test puts the token back in meanwhile */
    exiting();
    return 7;
}

#ifndef KV_EXIT_HOST_LINKED
static void unload_skf_at_exit(void) {
    printf("at-exit unloading\n");
    dlclose(skf_lib());
    printf("at-exit unloaded skf-mapped %d\n", mapped("libTovren_Kalvio_RIRUV.so"));
}
#endif

/* One SKF_GenRandom on the connected token: 1 when it worked. */
static int skf_random(DEVHANDLE dev) {
    BYTE r[8];
    const ULONG rv = SKF(SKF_GenRandom)(dev, r, sizeof r);
    printf("random 0x%08x\n", (unsigned)rv);
    return rv == SAR_OK;
}

static volatile int g_lock_taken;

/* Takes the token's lock and keeps it, outside every call, until the end. */
static void* skf_lock_and_idle(void* dev) {
    const ULONG rv = SKF(SKF_LockDev)(dev, 0);
    printf("lock 0x%08x\n", (unsigned)rv);
    __atomic_store_n(&g_lock_taken, rv == SAR_OK ? 1 : -1, __ATOMIC_SEQ_CST);
    for (;;) pause();
    return NULL;
}

static int skf_row(const char* row, int argc, char** argv) {
    pthread_t t;
#ifndef KV_EXIT_HOST_LINKED
    if (strcmp(row, "skf-loading") == 0 && argc >= 1) {
        await_go(argv[0]);
        pthread_create(&t, NULL, skf_load, NULL);
        pause_ms(500);
        return exiting();
    }
    if (strcmp(row, "skf-arrival-unload") == 0 && argc >= 1) {
        atexit(work_at_end);
        skf_lib();
        atexit(unload_skf_at_exit); /* after the load, before the first call */
        return skf_arrival(argv[0]);
    }
#endif
    if (strcmp(row, "skf-arrival") == 0 && argc >= 1) return skf_arrival(argv[0]);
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
    if (strcmp(row, "skf-names") == 0 && argc >= 1) return skf_names(argv[0]);
    DEVHANDLE dev = skf_connect();
    if (dev == NULL) return failed("connect", 0);
    if (strcmp(row, "skf-lock-waiter") == 0 && argc >= 1) {
        await_go(argv[0]); /* the other process locks the token meanwhile */
        pthread_create(&t, NULL, skf_lock_wait, dev);
        pause_ms(500);
        return exiting();
    }
    const int idle_unload = strcmp(row, "skf-idle-unload") == 0;
    if ((strcmp(row, "skf-idle") == 0 || idle_unload) && argc >= 1) {
        if (!skf_random(dev)) return failed("random", 0);
        await_go(argv[0]); /* another process locks the token meanwhile */
        exiting();
#ifndef KV_EXIT_HOST_LINKED
        if (idle_unload) {
            dlclose(skf_lib());
            printf("unloaded\n");
        }
#endif
        return 7;
    }
    if (strcmp(row, "skf-lock-idle") == 0) {
        pthread_create(&t, NULL, skf_lock_and_idle, dev);
        while (__atomic_load_n(&g_lock_taken, __ATOMIC_SEQ_CST) == 0) pause_ms(1);
        if (g_lock_taken < 0) return failed("lock", 0);
        exiting();
        return 7;
    }
    const int hold_call = strcmp(row, "skf-hold-call") == 0;
    if (strcmp(row, "skf-hold") == 0 || hold_call) {
        const ULONG rv = SKF(SKF_LockDev)(dev, 0);
        if (rv != SAR_OK) return failed("lock", rv);
        printf("locked\n");
        if (hold_call && argc >= 1) {
            while (access(argv[0], F_OK) != 0) pause_ms(5);
            skf_random(dev);
            printf("called\n");
        } else if (argc >= 1) {
            pause_ms(atol(argv[0]));
            printf("unlock 0x%08x\n", (unsigned)SKF(SKF_UnlockDev)(dev));
            printf("unlocked\n");
        }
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

/* The PKCS #11 library loaded and initialised: 0, or the host's status. */
static int p11_start(void) {
    void* lib = load("libTovren_Kalvio_P11.so");
    CK_C_GetFunctionList get = (CK_C_GetFunctionList)symbol(lib, "C_GetFunctionList");
    CK_RV rv = get(&g_p11);
    if (rv != CKR_OK) return failed("function-list", rv);
    CK_C_INITIALIZE_ARGS init;
    memset(&init, 0, sizeof init);
    init.flags = CKF_OS_LOCKING_OK;
    rv = g_p11->C_Initialize(&init);
    printf("initialize 0x%08lx\n", rv);
    return rv == CKR_OK ? 0 : failed("initialize", rv);
}

static int p11_row(const char* row, int argc, char** argv) {
    const int started = p11_start();
    if (started != 0) return started;
    CK_RV rv;
    CK_SLOT_ID slots[8];
    CK_ULONG count = 8;
    rv = g_p11->C_GetSlotList(CK_TRUE, slots, &count);
    if (rv != CKR_OK || count == 0) return failed("slots", rv);
    rv = g_p11->C_OpenSession(slots[0], CKF_SERIAL_SESSION, NULL, NULL, &g_session);
    printf("session 0x%08lx\n", rv);
    if (rv != CKR_OK) return failed("session", rv);
    if (strcmp(row, "p11-open") == 0) return exiting();
    if (strcmp(row, "p11-idle") == 0 && argc >= 1) {
        CK_BYTE r[8];
        rv = g_p11->C_GenerateRandom(g_session, r, sizeof r);
        printf("random 0x%08lx\n", rv);
        if (rv != CKR_OK) return failed("random", rv);
        await_go(argv[0]); /* another process locks the token meanwhile */
        exiting();
        return 7;
    }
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
    uint32_t rv = ((PFN_ukGetFunctionList)symbol(lib, "ukGetFunctionList"))(&uk);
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
    if (strcmp(row, "csp-busy-end") == 0 && argc >= 2) return csp_busy_end(argv[0], argv[1]);
    if (strcmp(row, "csp-slow-end") == 0 && argc >= 1) return csp_slow_end(argv[0]);
    if (strcmp(row, "csp-fork") == 0 && argc >= 4)
        return csp_fork(argv[0], argv[1], atol(argv[2]), argv[3]);
    if (strcmp(row, "csp-reload") == 0 && argc >= 1)
        return csp_reload(argv[0], argc >= 2 ? argv[1] : NULL);
    if (strcmp(row, "csp-idle") == 0 && argc >= 1) return csp_idle(argv[0]);
    if (strncmp(row, "skf-", 4) == 0) return skf_row(row, argc, argv);
    if (strncmp(row, "p11-", 4) == 0) return p11_row(row, argc, argv);
    if (strcmp(row, "devlib-open") == 0) return devlib_row();
    fprintf(stderr, "unknown row %s\n", row);
    return 2;
}

// kv-p11-exit-host: a PKCS #11 application that ends while one of its
// threads is inside a call, for exit_test.cpp.
//
//   kv-p11-exit-host MODE LIBRARY SERIAL
//
// Loads LIBRARY (dlopen), initialises it with the library's own locking,
// opens a session on the first slot with a token and draws random bytes once.
// Then it has the simulated token SERIAL of $KVSOFT_TOKEN_DIR hold its next
// answer back for 60 s (its control socket), and a thread draws random bytes
// again ("calling"): that call waits inside the library. By MODE:
//   inside       main returns (status 0) while the call waits;
//   inside-exit  another thread calls exit(3) while the call waits.
// Never C_Finalize. "exiting" just before the end; status 2 when the token
// could not be used.
#include <dlfcn.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "include/cryptoki.h"

namespace {

CK_FUNCTION_LIST* g_p11 = nullptr;
CK_SESSION_HANDLE g_session = 0;
std::atomic<bool> g_calling{false};

void Say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

// One command to the simulated token's control socket: true for "ok".
bool Control(const std::string& serial, const std::string& command) {
    const char* dir = std::getenv("KVSOFT_TOKEN_DIR");
    if (dir == nullptr) return false;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string path = std::string(dir) + "/" + serial + ".ctl";
    if (path.size() >= sizeof a.sun_path) return false;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    char reply[64] = {};
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    ::send(fd, command.data(), command.size(), MSG_NOSIGNAL) ==
                        static_cast<ssize_t>(command.size()) &&
                    ::recv(fd, reply, sizeof reply - 1, 0) >= 2 &&
                    std::strncmp(reply, "ok", 2) == 0;
    ::close(fd);
    return ok;
}

CK_RV Random() {
    CK_BYTE r[16];
    return g_p11->C_GenerateRandom(g_session, r, sizeof r);
}

void* Caller(void*) {
    g_calling = true;
    Say("calling");
    Random();
    Say("returned");  // never: the process ends first
    return nullptr;
}

void* Exiter(void*) {
    ::usleep(300 * 1000);
    Say("exiting");
    std::exit(3);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const std::string mode = argv[1];
    void* lib = ::dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
    auto get =
        lib ? reinterpret_cast<CK_C_GetFunctionList>(::dlsym(lib, "C_GetFunctionList")) : nullptr;
    if (get == nullptr || get(&g_p11) != CKR_OK) return 2;
    CK_C_INITIALIZE_ARGS init{};
    init.flags = CKF_OS_LOCKING_OK;
    CK_SLOT_ID slots[8];
    CK_ULONG count = 8;
    if (g_p11->C_Initialize(&init) != CKR_OK ||
        g_p11->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK || count == 0 ||
        g_p11->C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &g_session) !=
            CKR_OK ||
        Random() != CKR_OK)
        return 2;
    if (!Control(argv[3], "delay 600")) return 2;
    pthread_t thread;
    if (mode == "inside-exit") {
        if (pthread_create(&thread, nullptr, Exiter, nullptr) != 0) return 2;
        Caller(nullptr);
        return 0;
    }
    if (mode != "inside" || pthread_create(&thread, nullptr, Caller, nullptr) != 0) return 2;
    while (!g_calling) ::usleep(1000);
    ::usleep(200 * 1000);  // well inside by now
    Say("exiting");
    return 0;
}

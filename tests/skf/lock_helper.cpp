// A second process for the lock tests: loads the SKF library, connects to
// the token named by argv[1] and locks it, says "locked" on standard output,
// waits for a line on standard input, then, still holding the lock, makes
// one more call on the token, unlocks and disconnects.
#include <cstdio>
#include <string>

#include "skf_lib.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    skf_test::SkfLib lib;
    if (!lib.ok()) return 3;
    std::string name = argv[1];
    DEVHANDLE h = nullptr;
    ULONG rc = lib->SKF_ConnectDev(name.data(), &h);
    if (rc != SAR_OK) {
        std::printf("connect %#x\n", rc);
        return 4;
    }
    rc = lib->SKF_LockDev(h, 0);
    if (rc != SAR_OK) {
        std::printf("lock %#x\n", rc);
        return 5;
    }
    std::printf("locked\n");
    std::fflush(stdout);
    char line[16];
    if (std::fgets(line, sizeof line, stdin) == nullptr) return 6;
    BYTE random[8];
    if (lib->SKF_GenRandom(h, random, sizeof random) != SAR_OK) return 9;
    if (lib->SKF_UnlockDev(h) != SAR_OK) return 7;
    return lib->SKF_DisConnectDev(h) == SAR_OK ? 0 : 8;
}

// kv-test-private-run PROGRAM [ARGUMENT...]: runs the program as a test run
// of the suite runs (private_run.h): as root, in a mount namespace with a
// service folder of its own, or, where that cannot be made, in the
// machine's, and only when packaging made it so (else it fails at once,
// naming the folder and its mode). Other users: the program as it is. For
// test scripts that start the suite's programs; a GoogleTest program of the
// suite does this itself.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "private_run.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: kv-test-private-run PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    if (::geteuid() == 0) {
        std::string problem;
        bool wasMissing = false;
        kv_test::KeepOffServiceFolder(false, &problem, &wasMissing);
        if (!problem.empty()) {
            std::fprintf(stderr, "%s: %s\n", argv[1], problem.c_str());
            return 1;
        }
    }
    ::execvp(argv[1], argv + 1);
    std::fprintf(stderr, "kv-test-private-run: cannot run %s: %s\n", argv[1], std::strerror(errno));
    return 127;
}

// Another SKF program for the tests of PKCS #11 clients that keep their
// sessions open while others write: connects to the token of the serial
// number, opens its first application with the user PIN (the first line of
// standard input), makes a container with an RSA signing pair generated on
// the token and puts the certificate (a DER file) in its signature file.
//
//   kv-p11-skf-writer SERIAL CONTAINER CERTFILE < PIN
//
// Exit status 0 when all was written; 1 with the failing step and its code
// on standard output; 2 for a usage or load error.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "skf_lib.h"

namespace {

int Failed(const char* step, ULONG code) {
    std::printf("%s 0x%08x\n", step, static_cast<unsigned>(code));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: kv-p11-skf-writer SERIAL CONTAINER CERTFILE < PIN\n", stderr);
        return 2;
    }
    std::ifstream in(argv[3], std::ios::binary);
    std::vector<BYTE> cert((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    char pin[64] = {};
    if (cert.empty() || std::fgets(pin, sizeof pin, stdin) == nullptr) return 2;
    pin[std::strcspn(pin, "\r\n")] = '\0';
    skf_test::SkfLib lib;
    if (!lib.ok()) {
        std::fprintf(stderr, "%s\n", lib.error().c_str());
        return 2;
    }
    std::string serial = argv[1];
    DEVHANDLE dev = nullptr;
    ULONG rc = lib->SKF_ConnectDev(serial.data(), &dev);
    if (rc != SAR_OK) return Failed("connect", rc);
    char apps[256] = {};
    ULONG size = sizeof apps, retries = 0;
    HAPPLICATION app = nullptr;
    HCONTAINER con = nullptr;
    // Names in zero-filled room: the library reads past a name's end.
    char name[256] = {};
    std::strncpy(name, argv[2], sizeof name - 1);
    RSAPUBLICKEYBLOB blob{};
    const char* step = "enum";
    rc = lib->SKF_EnumApplication(dev, apps, &size);
    if (rc == SAR_OK) {
        step = "open";
        rc = lib->SKF_OpenApplication(dev, apps, &app);
    }
    if (rc == SAR_OK) {
        step = "verify";
        rc = lib->SKF_VerifyPIN(app, USER_TYPE, pin, &retries);
    }
    if (rc == SAR_OK) {
        step = "create";
        rc = lib->SKF_CreateContainer(app, name, &con);
    }
    if (rc == SAR_OK) {
        step = "generate";
        rc = lib->SKF_GenRSAKeyPair(con, 1024, &blob);
    }
    if (rc == SAR_OK) {
        step = "certificate";
        rc = lib->SKF_ImportCertificate(con, TRUE, cert.data(), static_cast<ULONG>(cert.size()));
    }
    std::memset(pin, 0, sizeof pin);
    if (con != nullptr) lib->SKF_CloseContainer(con);
    if (app != nullptr) lib->SKF_CloseApplication(app);
    lib->SKF_DisConnectDev(dev);
    return rc == SAR_OK ? 0 : Failed(step, rc);
}

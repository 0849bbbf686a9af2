/*
 * Prepares the desktop window tests: private XDG and log folders for the process, the build
 * folder, and a served simulated token that gets a fresh RSA pair and certificate through the SKF
 * library. ServeTokenWithCertificate installs and serves the image, then binds the library from
 * BuildDir. It then connects, opens the application, verifies the PIN, creates the container,
 * generates the key and imports the certificate, each step only if every earlier one succeeded.
 * Serial feeds both the certificate and DemoSerialHex, so the tests can match what the tool shows.
 */
#include "token_setup.h"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "common/suite_settings.h"
#include "personalised_image.h"
#include "platform/clock.h"
#include "platform/dynlib.h"
#include "test_certs.h"
#include "tool/core/skf_binding.h"

namespace desktop {
namespace {

// Twenty bytes rising by 7 from 0x3A: the last is 0x3A + 133 = 0xBF, so no value wraps past a
// byte.
tool_test::Bytes Serial() {
    tool_test::Bytes sn;
    for (int i = 0; i < 20; ++i) sn.push_back(static_cast<std::uint8_t>(0x3A + 7 * i));
    return sn;
}

}  // namespace

std::string UsePrivateFolders() {
    std::string base = std::filesystem::temp_directory_path().string() + "/kv-desktop.XXXXXX";
    // mkdtemp rewrites the trailing XXXXXX in place; on failure nothing is set, and the empty
    // answer tells the caller there is nothing to remove.
    if (::mkdtemp(base.data()) == nullptr) return {};
    for (const char* sub : {"run", "config", "data", "logs"})
        std::filesystem::create_directory(base + "/" + sub);
    // The runtime folder gets owner-only permissions, as the XDG base directory rules require of
    // XDG_RUNTIME_DIR.
    std::filesystem::permissions(base + "/run", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    ::setenv("XDG_RUNTIME_DIR", (base + "/run").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (base + "/config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (base + "/data").c_str(), 1);
    ::setenv("KVSOFT_LOG_DIR", (base + "/logs").c_str(), 1);
    ::setenv("KVSOFT_WAIT_SCALE", "1:8000", 0);
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    ::setenv("LANG", "C.UTF-8", 1);
    // File dialogs open in the run's folder, not in the developer's.
    std::filesystem::current_path(base);
    return base;
}

std::string BuildDir() {
    const char* b = std::getenv("KV_BUILD_DIR");
    return b != nullptr ? b : ".";
}

std::string DemoSerialHex() {
    std::string hex;
    char b[4];
    for (std::uint8_t x : Serial()) {
        // Two uppercase digits per byte, so 20 bytes give 40 characters; the first byte 0x3A
        // becomes "3A", and the 4-byte buffer holds the two digits and the terminator.
        std::snprintf(b, sizeof b, "%02X", x);
        hex += b;
    }
    return hex;
}

std::string ServeTokenWithCertificate(kv::sim::SimProcess& sim) {
    if (std::string e = kv::testdata::InstallPersonalisedImage(sim); !e.empty())
        return "token image: " + e;
    if (std::string e = sim.serve({kv::testdata::kPersonalisedSerial}); !e.empty())
        return "simulator: " + e;
    sim.exportTokenDir();
    kv::skf::SKFFunctionList full{};
    kv::skf::BindSlots(full,
                       kv::plat::LoadLibraryFile(BuildDir() + "/lib/libTovren_Kalvio_RIRUV.so"),
                       kv::skf::Binder::Pkcs11);
    const kv::skf::SKFFunctionList* l = &full;
    DEVHANDLE dev = nullptr;
    char serial[] = "KVPERSO01";
    bool ok = KV_SKF_CALL(l, SKF_ConnectDev, serial, &dev) == SAR_OK;
    HAPPLICATION app = nullptr;
    char name[64] = "REVA-Zuzivezudiz";
    ok = ok && KV_SKF_CALL(l, SKF_OpenApplication, dev, name, &app) == SAR_OK;
    std::string pin = SuiteSettings_Get().factoryUserPin;
    ULONG retries = 0;
    ok = ok && KV_SKF_CALL(l, SKF_VerifyPIN, app, 1u, pin.data(), &retries) == SAR_OK;
    HCONTAINER con = nullptr;
    char cname[64] = "Demo";
    ok = ok && KV_SKF_CALL(l, SKF_CreateContainer, app, cname, &con) == SAR_OK;
    RSAPUBLICKEYBLOB blob{};
    ok = ok && KV_SKF_CALL(l, SKF_GenRSAKeyPair, con, 1024u, &blob) == SAR_OK;
    if (ok) {
        // Ends within the 30th day from now (an hour short of 30 whole
        // days), however soon or late the tool reads it: "30 days away".
        const std::int64_t now = kv::plat::WallNow().seconds;
        tool_test::CertFields fields{"Zhang San", "Demo CA", Serial(), now - 86400,
                                     now + 30 * 86400 - 3600};
        // Bytes 128 to 255 of the blob's modulus field are passed as the 1024-bit key's 128-byte
        // modulus, with exponent 65537.
        tool_test::Bytes cert = tool_test::RsaCert(
            tool_test::Bytes(blob.Modulus + 128, blob.Modulus + 256), {0x01, 0x00, 0x01}, fields);
        ok = KV_SKF_CALL(l, SKF_ImportCertificate, con, TRUE, cert.data(),
                         static_cast<ULONG>(cert.size())) == SAR_OK;
    }
    // Handles close in reverse order of opening and only when they were opened, so a failed step
    // still releases what came before it; the library is unbound after them.
    if (con != nullptr) KV_SKF_CLOSE(l, SKF_CloseContainer, con);
    if (app != nullptr) KV_SKF_CLOSE(l, SKF_CloseApplication, app);
    if (dev != nullptr) KV_SKF_CLOSE(l, SKF_DisConnectDev, dev);
    kv::skf::Unbind(full);
    return ok ? "" : "the key pair or its certificate was not written";
}

}  // namespace desktop

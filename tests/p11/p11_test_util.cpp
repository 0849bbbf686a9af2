#include "p11_test_util.h"

#include <thread>

#include <gtest/gtest.h>

#include "build_dir.h"
#include "child.h"
#include "platform/files.h"
#include "device/p11_factory.h"
#include "device/ulvar_dev.h"
#include "include/cryptoki.h"

namespace p11test {

// The lock guards names only; the counters and flags are atomics read without it.
std::mutex FakeDevices::lock;
std::vector<std::string> FakeDevices::names;
std::atomic<int> FakeDevices::enumCalls{0};
std::atomic<int> FakeDevices::inFlight{0};
std::atomic<bool> FakeDevices::overlapped{false};
std::atomic<std::uint32_t> FakeDevices::enumResult{0};

// inFlight is left alone because it counts calls that may still be running.
void FakeDevices::Reset(std::vector<std::string> attached) {
    std::lock_guard<std::mutex> g(lock);
    names = std::move(attached);
    enumCalls = 0;
    enumResult = 0;
    overlapped = false;
}

ULONG FakeDevices::EnumDev(BOOL, LPSTR list, ULONG* size) {
    // fetch_add returns the earlier count, so a nonzero value means another call is inside at this
    // moment.
    if (inFlight.fetch_add(1) != 0) overlapped = true;
    // Yielding widens the window in which a concurrent call can be seen.
    std::this_thread::yield();
    // A sizing call (null list) is not counted as an enumeration.
    if (list != nullptr) ++enumCalls;
    ULONG rv = SAR_OK;
    // A nonzero enumResult is returned whatever the arguments, so a test can make enumeration
    // fail.
    if (enumResult != 0) {
        rv = enumResult;
    } else if (size == nullptr) {
        rv = SAR_INVALIDPARAMERR;
    } else {
        std::string multi;
        {
            std::lock_guard<std::mutex> g(lock);
            for (const std::string& n : names) multi += n + '\0';
        }
        // Each name ends in NUL and one more NUL ends the list: {"A","BC"} gives "A\0BC\0\0", 6
        // bytes; no names give 1 byte.
        multi += '\0';
        // A null list only asks for the size; a buffer that is too small gets the needed size back
        // and nothing copied.
        if (list == nullptr) {
            *size = static_cast<ULONG>(multi.size());
        } else if (*size < multi.size()) {
            *size = static_cast<ULONG>(multi.size());
            rv = SAR_BUFFER_TOO_SMALL;
        } else {
            std::memcpy(list, multi.data(), multi.size());
            *size = static_cast<ULONG>(multi.size());
        }
    }
    // No branch returns early, so the count drops on every path.
    inFlight.fetch_sub(1);
    return rv;
}

// Only an exact name match connects, and every name gets the same non-null handle; a null or
// unknown name gives SAR_FAIL.
ULONG FakeDevices::ConnectDev(LPSTR name, DEVHANDLE* dev) {
    std::lock_guard<std::mutex> g(lock);
    for (const std::string& n : names) {
        if (name != nullptr && n == name) {
            *dev = reinterpret_cast<DEVHANDLE>(0x1234);
            return SAR_OK;
        }
    }
    return SAR_FAIL;
}

ULONG FakeDevices::DisConnectDev(DEVHANDLE) { return SAR_OK; }

std::string BindRealSkf() {
    P11_SetSkfLibraryPath(kv_test::SkfLibraryPath().c_str());
    auto* dev = dynamic_cast<CUlvarDev*>(CP11Factory::GetInstance()->GetSupportDev(true));
    if (dev == nullptr) return "no SKF back end";
    const CK_RV rv = dev->InitDevEnv();
    if (rv != CKR_OK)
        return "binding " + kv_test::SkfLibraryPath() + " failed: " + std::to_string(rv);
    return "";
}

std::string ServeOnRealSkf(kv::sim::SimProcess& sim, const kv_test::TempFolder& logs,
                           const std::vector<std::string>& serials,
                           const std::vector<std::string>& extra) {
    ::setenv("KVSOFT_LOG_DIR", logs.path().c_str(), 1);
    std::vector<kv::sim::TokenSetup> setups;
    for (const std::string& s : serials) setups.push_back({s});
    // The simulator has to be serving and its token folder exported before the library binds.
    if (std::string e = sim.startPersonalised(setups, extra); !e.empty()) return e;
    sim.exportTokenDir();
    return BindRealSkf();
}

std::string KeepPersonalisedImage(kv::sim::SimProcess& sim, const std::string& serial,
                                  const std::string& master) {
    if (std::string e = sim.createPersonalised({{serial}}); !e.empty()) return e;
    std::string image;
    // Images of up to 1u << 24 = 16,777,216 bytes are read.
    if (!kv::plat::ReadWholeFile(sim.imagePath(serial), image, 1u << 24) ||
        !kv::plat::ReplaceFileAtomic(master, image))
        return "cannot keep the personalised image as " + master;
    return "";
}

std::string ServeCopy(kv::sim::SimProcess& sim, const std::string& serial,
                      const std::string& master) {
    // The simulator is stopped before its image file is replaced.
    sim.stop();
    std::string image;
    if (!kv::plat::ReadWholeFile(master, image, 1u << 24) ||
        !kv::plat::ReplaceFileAtomic(sim.imagePath(serial), image))
        return "cannot copy " + master;
    return sim.serve({serial});
}

std::vector<std::string> SkfContainerNames(const std::string& serial) {
    auto* dev = dynamic_cast<CUlvarDev*>(CP11Factory::GetInstance()->GetSupportDev(true));
    const kv::skf::SKFFunctionList* t = dev != nullptr ? dev->FuncList() : nullptr;
    DEVHANDLE token = nullptr;
    if (t == nullptr ||
        KV_SKF_CALL(t, SKF_ConnectDev, const_cast<char*>(serial.c_str()), &token) != SAR_OK)
        return {"<no device>"};
    std::vector<std::string> names;
    char apps[256] = {}, list[2048] = {};
    ULONG size = sizeof apps;
    HAPPLICATION app = nullptr;
    // Only the first name in the application list is opened.
    if (KV_SKF_CALL(t, SKF_EnumApplication, token, apps, &size) == SAR_OK &&
        KV_SKF_CALL(t, SKF_OpenApplication, token, apps, &app) == SAR_OK) {
        size = sizeof list;
        if (KV_SKF_CALL(t, SKF_EnumContainer, app, list, &size) == SAR_OK)
            for (const char* n = list; n < list + size && *n != '\0'; n += std::strlen(n) + 1)
                names.emplace_back(n);
        KV_SKF_CLOSE(t, SKF_CloseApplication, app);
    }
    KV_SKF_CLOSE(t, SKF_DisConnectDev, token);
    return names;
}

std::string SelfSignedCertificate(const std::string& dir, const std::string& cn) {
    const std::string der = dir + "/" + cn + ".der";
    const kv_test::ProgramResult r = kv_test::RunProgram(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-keyout", dir + "/" + cn + ".key", "-subj", "/CN=" + cn, "-days", "3",
         "-outform", "DER", "-out", der});
    EXPECT_EQ(r.exit, 0) << r.output;
    // The certificate and its key are left in dir.
    return r.exit == 0 ? ReadFile(der) : std::string();
}

kv::skf::SKFFunctionList* BoundTable() {
    auto* dev = dynamic_cast<CUlvarDev*>(CP11Factory::GetInstance()->GetSupportDev(true));
    if (dev == nullptr) return nullptr;
    if (dev->FuncList() == nullptr) {
        const char* dir = std::getenv("KV_P11_FAKE_SKF_DIR");
        if (dir == nullptr) return nullptr;
        P11_SetSkfLibraryPath((std::string(dir) + "/" + kv::skf::kSkfLibraryFile).c_str());
        dev->InitDevEnv();
    }
    return dev->FuncList();
}

void InstallFakeDevices(std::vector<std::string> attached) {
    FakeDevices::Reset(std::move(attached));
    kv::skf::SKFFunctionList* t = BoundTable();
    if (t == nullptr) return;
    // The other slots keep the bound library's functions.
    t->slot[kv::skf::slot::SKF_EnumDev] = reinterpret_cast<void*>(&FakeDevices::EnumDev);
    t->slot[kv::skf::slot::SKF_ConnectDev] = reinterpret_cast<void*>(&FakeDevices::ConnectDev);
    t->slot[kv::skf::slot::SKF_DisConnectDev] =
        reinterpret_cast<void*>(&FakeDevices::DisConnectDev);
}

}  // namespace p11test

// kv-devdemo: a small walk through the token device library as its users
// take it: load the library by file name, fetch its function table, list the
// tokens, open the first one, read its serial number and device information
// and close it. With --personalise a blank token is first personalised with
// the factory values (InitTokenFile), then logged in to with the factory
// user PIN.
//
// The library is taken from <folder of this program>/../lib when it is there,
// else by bare name. An optional argument picks a token by list position.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "KV_HD_Ulvar7/face/api.h"
#include "common/suite_settings.h"
#include "platform/dynlib.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/text.h"

namespace {

constexpr char kLibraryFile[] = "libTovren_Kalvio_LIB.so";

kv::plat::LibHandle LoadDeviceLibrary() {
    // The address of a static in this program is passed along with the file name, so the loader
    // can tell which module is asking.
    static const int anchor = 0;
    return kv::plat::LoadProgramLibrary(kLibraryFile, &anchor);
}

// Prints the failing step with its code in hex, such as "OpenToken failed: 0x0000000A", and gives
// exit status 1.
int Fail(const char* what, uint32_t rc) {
    std::fprintf(stderr, "kv-devdemo: %s failed: 0x%08X\n", what, rc);
    return 1;
}

// Declared before g_progress. The callback counts only kUkProgressMessage messages, and the count
// is printed after personalisation.
void CountProgress(UkProgressWindow*, DWORD message, uint64_t, int64_t);
int g_progress = 0;
void CountProgress(UkProgressWindow*, DWORD message, uint64_t, int64_t) {
    if (message == kUkProgressMessage) ++g_progress;
}

std::string HexBytes(const uint8_t* p, size_t n) {
    return kv::plat::HexEncode(p, n, kv::plat::HexCase::Upper);
}

void ShowDeviceInfo(UkFunctionList* t, UkTokenContext* token) {
    UkDevInfo info{};
    // 0x1F sets all five low flag bits, asking for every part of the device information in one
    // call.
    info.flags = 0x1F;
    uint32_t rc = t->GetDevInfo(token, &info);
    if (rc != 0) {
        std::printf("device information: failed 0x%08X\n", rc);
        return;
    }
    std::printf("device identifier: %s\n", HexBytes(info.devId, info.devIdLen).c_str());
    std::printf("serial number:     %.*s\n", static_cast<int>(info.serialLen), info.serial);
    std::printf("version word:      %s\n", HexBytes(info.version, 4).c_str());
    std::printf("capability word:   0x%08X\n", info.capability);
    char label[80];
    // n is the room in label; a label that fails to come back is shown as none, with its code.
    DWORD n = sizeof label;
    rc = t->GetDevLabel(token, label, &n);
    if (rc == 0)
        std::printf("label:             %s\n", label);
    else
        std::printf("label:             none (0x%08X: not personalised?)\n", rc);
}

}  // namespace

int main(int argc, char** argv) {
    size_t pick = 0;
    bool personalise = false;
    int argi = 1;
    // --personalise is recognised only as the first argument. An index may follow as the only
    // other argument, so "2 --personalise" prints the usage.
    if (argi < argc && std::strcmp(argv[argi], "--personalise") == 0) {
        personalise = true;
        ++argi;
    }
    if (argi < argc) {
        char* end = nullptr;
        unsigned long v = std::strtoul(argv[argi], &end, 10);
        // The index must be plain decimal, below kUkMaxTokens, with nothing after it; anything
        // else exits with status 2.
        if (end == argv[argi] || *end != 0 || v >= kUkMaxTokens || argi + 1 < argc) {
            std::fprintf(stderr, "usage: kv-devdemo [--personalise] [token index 0..%zu]\n",
                         kUkMaxTokens - 1);
            return 2;
        }
        pick = v;
    }

    kv::plat::LibHandle lib = LoadDeviceLibrary();
    if (lib == nullptr) {
        std::fprintf(stderr, "kv-devdemo: cannot load %s: %s\n", kLibraryFile,
                     kv::plat::LastLibraryError().c_str());
        return 1;
    }
    auto get = kv::plat::ResolveSymbolAs<UkFn_GetFunctionList>(lib, "ukGetFunctionList");
    UkFunctionList* t = nullptr;
    // The symbol must resolve, the call must return 0, and the table it hands back must be
    // non-null.
    if (get == nullptr || get(&t) != 0 || t == nullptr) {
        std::fprintf(stderr, "kv-devdemo: the library has no function table\n");
        return 1;
    }
    std::printf("device library loaded, function table version %u\n", t->version);

    // A failed InitEnv is not fatal: the demo goes on with direct access.
    uint32_t rc = t->InitEnv(nullptr);
    if (rc != 0)
        std::printf("token service relay not available (0x%08X): direct access only\n", rc);

    // Each token gets a fixed slot of kUkPathSlot bytes, so path i starts at i * kUkPathSlot.
    // count goes in as the number of slots and comes back as the number of tokens found.
    std::vector<char> list(kUkMaxTokens * kUkPathSlot, 0);
    DWORD count = kUkMaxTokens;
    rc = t->EnumToken(list.data(), &count);
    if (rc != 0) return Fail("EnumToken", rc);
    std::printf("tokens found: %u (token folder %s)\n", count, kv::plat::TokenFolder().c_str());
    for (DWORD i = 0; i < count; ++i) std::printf("  [%u] %s\n", i, list.data() + i * kUkPathSlot);
    // With no token, the demo calls FinalEnv and ends with status 0.
    if (count == 0) {
        std::printf("no token present: start one with `kvtoken-sim serve IMAGE`\n");
        t->FinalEnv(nullptr);
        return 0;
    }
    // An index beyond the tokens found exits with status 2.
    if (pick >= count) {
        std::fprintf(stderr, "kv-devdemo: no token at index %zu\n", pick);
        return 2;
    }

    std::string path = list.data() + pick * kUkPathSlot;
    UkTokenContext* token = nullptr;
    rc = t->OpenToken(path.data(), &token);
    if (rc != 0) return Fail("OpenToken", rc);
    std::printf("opened token %zu\n", pick);

    const uint8_t serial_cmd[] = {0xB0, 0x61, 0x00, 0x00, 0x30};  // the serial number, 48 bytes
    uint8_t answer[128];
    DWORD len = sizeof answer;
    rc = t->SendAPDUCmd(token, serial_cmd, sizeof serial_cmd, answer, &len);
    // The serial is read from answer + 2 over len - 4 bytes and cut at the first NUL, so a 52-byte
    // answer gives at most 48 characters. A failed read is printed and makes the final exit status
    // 1.
    if (rc == 0 && len >= 4) {
        size_t data_len = len - 4;
        std::string serial(reinterpret_cast<const char*>(answer + 2),
                           strnlen(reinterpret_cast<const char*>(answer + 2), data_len));
        std::printf("serial number: %s\n", serial.c_str());
    } else {
        std::printf("reading the serial number failed: 0x%08X\n", rc);
    }

    if (personalise) {
        UkProgressWindow progress{&CountProgress};
        // Null pointers and zeros for every value ask for the factory values, and progress counts
        // the steps reported.
        uint32_t prc = t->InitTokenFile(token, nullptr, 0, 0, nullptr, 0, 0, nullptr, &progress);
        std::printf("personalised with the factory values: %s (0x%08X, %d progress steps)\n",
                    prc == 0 ? "done" : "failed", prc, g_progress);
        if (prc == 0) {
            // The factory user PIN of the suite settings.
            const std::string& pin = SuiteSettings_Get().factoryUserPin;
            // The login result is only printed; it never changes the exit status.
            uint32_t lrc = t->Login(token, 1, 1, reinterpret_cast<const BYTE*>(pin.data()),
                                    static_cast<DWORD>(pin.size()));
            std::printf("login with the factory user PIN: 0x%08X\n", lrc);
        }
        // A personalisation failure replaces the serial-read result as the code that decides the
        // exit status.
        if (prc != 0) rc = prc;
    }
    ShowDeviceInfo(t, token);

    // A CloseToken failure exits at once with status 1, before FinalEnv and the library close.
    uint32_t close_rc = t->CloseToken(token);
    if (close_rc != 0) return Fail("CloseToken", close_rc);
    std::printf("token closed\n");
    t->FinalEnv(nullptr);
    kv::plat::CloseLibrary(lib);
    // Exit status is 1 when the serial read or personalisation returned nonzero, 0 otherwise.
    return rc == 0 ? 0 : 1;
}

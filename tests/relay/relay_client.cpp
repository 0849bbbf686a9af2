// A client program for the relay tests: loads the device library as its
// users do and runs the commands given on its command line, one output line
// per command:
//   init NAME | init-default   InitEnv             -> "init 0x%08x"
//   final                      FinalEnv            -> "final 0x%08x"
//   enum                       EnumToken           -> "enum 0x%08x N path..."
//   open I                     OpenToken(path I)   -> "open 0x%08x"
//   apdu HEX                   SendAPDUCmd         -> "apdu 0x%08x HEXANSWER"
//   apdus N HEX                N SendAPDUCmd, each timed -> "apdus OK MEDIAN_US P90_US MAX_US"
//                              (OK: how many answered 0)
//   refresh                    SendMsgWithCertRefresh -> "refresh 0x%08x"
//   close                      CloseToken          -> "close 0x%08x"
//   personalise                InitTokenFile with the factory values -> "personalise 0x%08x"
//   login PIN                  Login, user PIN     -> "login 0x%08x"
//   tries                      GetRetryTimes, user PIN -> "tries 0x%08x N"
//   slot K                     the token handle that later commands use (0..3)
//   path P                     the path list is just P (for "open 0")
//   hold I MS                  takes (makes) the DeviceMutex of path I, holds it MS ms
//                              -> "hold 0x%08x" once taken (or failed), then
//                                 "held" after the release
//   take I                     takes (makes) the DeviceMutex of path I and keeps it
//                              -> "take 0x%08x"
//   fork MS                    a child (no exec) that sleeps MS ms -> "fork PID"
//   exit                       ends the process at once (whatever it holds)
//   sleep MS
//   await FILE                 waits until FILE exists (60 s at most) -> "await ok|timeout"
// Exit code 0 when every command ran (whatever its result), 2 on a usage or
// loading problem.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "build_dir.h"
#include "KV_HD_Ulvar7/face/api.h"
#include "platform/device/device_mutex.h"
#include "platform/dynlib.h"

namespace {

std::vector<uint8_t> FromHex(const std::string& s) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return out;
}

std::string ToHex(const uint8_t* p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02X", p[i]);
        s += b;
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string lib = kv_test::BuildPath("lib/libTovren_Kalvio_LIB.so");
    void* h = kv::plat::LoadLibraryFile(lib);
    if (h == nullptr) {
        std::printf("load-failed %s\n", kv::plat::LastLibraryError().c_str());
        return 2;
    }
    auto get = kv::plat::ResolveSymbolAs<UkFn_GetFunctionList>(h, "ukGetFunctionList");
    UkFunctionList* t = nullptr;
    if (get == nullptr || get(&t) != 0 || t == nullptr) {
        std::printf("no-table\n");
        return 2;
    }
    std::vector<std::string> paths;
    UkTokenContext* slots[4] = {};
    UkTokenContext** current = &slots[0];
    for (int i = 1; i < argc; ++i) {
        const std::string cmd = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
        if (cmd == "init") {
            std::string name = next();
            std::printf("init 0x%08x\n", t->InitEnv(name.c_str()));
        } else if (cmd == "init-default") {
            std::printf("init 0x%08x\n", t->InitEnv(nullptr));
        } else if (cmd == "final") {
            std::printf("final 0x%08x\n", t->FinalEnv(nullptr));
        } else if (cmd == "enum") {
            std::vector<char> list(kUkPathSlot * kUkMaxTokens, 0);
            DWORD count = kUkMaxTokens;
            DWORD rc = t->EnumToken(list.data(), &count);
            paths.clear();
            std::string line;
            for (DWORD k = 0; rc == 0 && k < count; ++k) {
                paths.emplace_back(list.data() + k * kUkPathSlot);
                line += " " + paths.back();
            }
            std::printf("enum 0x%08x %u%s\n", rc, static_cast<unsigned>(paths.size()),
                        line.c_str());
        } else if (cmd == "open") {
            size_t k = std::strtoul(next().c_str(), nullptr, 10);
            if (k >= paths.size()) {
                std::printf("open no-such-path\n");
                continue;
            }
            std::string p = paths[k];
            std::printf("open 0x%08x\n", t->OpenToken(p.data(), current));
        } else if (cmd == "apdu") {
            std::vector<uint8_t> apdu = FromHex(next());
            uint8_t answer[2100];
            DWORD len = sizeof answer;
            DWORD rc = t->SendAPDUCmd(*current, apdu.data(), static_cast<DWORD>(apdu.size()),
                                      answer, &len);
            std::printf("apdu 0x%08x %s\n", rc,
                        rc == 0 || (rc & 0x80000000u) ? ToHex(answer, len).c_str() : "-");
        } else if (cmd == "apdus") {
            const unsigned n = static_cast<unsigned>(std::strtoul(next().c_str(), nullptr, 10));
            std::vector<uint8_t> apdu = FromHex(next());
            std::vector<long> us;
            unsigned ok = 0;
            for (unsigned k = 0; k < n; ++k) {
                uint8_t answer[2100];
                DWORD len = sizeof answer;
                const auto t0 = std::chrono::steady_clock::now();
                const DWORD rc = t->SendAPDUCmd(*current, apdu.data(),
                                                static_cast<DWORD>(apdu.size()), answer, &len);
                us.push_back(
                    static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now() - t0)
                                          .count()));
                if (rc == 0) ++ok;
            }
            std::sort(us.begin(), us.end());
            auto at = [&](double q) {
                return us.empty() ? 0L : us[std::min(us.size() - 1, size_t(q * us.size()))];
            };
            std::printf("apdus %u %ld %ld %ld\n", ok, at(0.5), at(0.9),
                        us.empty() ? 0L : us.back());
        } else if (cmd == "refresh") {
            std::printf("refresh 0x%08x\n", t->SendMsgWithCertRefresh(*current));
        } else if (cmd == "close") {
            std::printf("close 0x%08x\n", t->CloseToken(*current));
            *current = nullptr;
        } else if (cmd == "personalise") {
            std::printf("personalise 0x%08x\n",
                        t->InitTokenFile(*current, nullptr, 0, 0, nullptr, 0, 0, nullptr, nullptr));
        } else if (cmd == "login") {
            std::string pin = next();
            std::printf("login 0x%08x\n",
                        t->Login(*current, 1, 1, reinterpret_cast<const BYTE*>(pin.data()),
                                 static_cast<DWORD>(pin.size())));
        } else if (cmd == "tries") {
            DWORD tries = 0;
            DWORD rc = t->GetRetryTimes(*current, 1, 1, &tries);
            std::printf("tries 0x%08x %u\n", rc, static_cast<unsigned>(tries));
        } else if (cmd == "slot") {
            current = &slots[std::strtoul(next().c_str(), nullptr, 10) % 4];
        } else if (cmd == "path") {
            paths.assign(1, next());
        } else if (cmd == "hold") {
            size_t k = std::strtoul(next().c_str(), nullptr, 10);
            unsigned long ms = std::strtoul(next().c_str(), nullptr, 10);
            if (k >= paths.size()) {
                std::printf("hold no-such-path\n");
                continue;
            }
            // The path as the library keeps it (lower case).
            std::string p = paths[k];
            for (char& c : p) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            kv::plat::NamedMutex m;
            // As OpenToken does: made when it is not there yet.
            kv::plat::OpenResult r = kv::plat::dev::OpenDeviceMutex(p, m);
            bool taken =
                (r == kv::plat::OpenResult::Opened || r == kv::plat::OpenResult::Created) &&
                m.Wait(5000) == kv::plat::WaitResult::Acquired;
            std::printf("hold 0x%08x\n", taken ? 0u : 0x20000003u);
            std::fflush(stdout);
            if (taken) {
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                m.Release();
                std::printf("held\n");
            }
        } else if (cmd == "take") {
            size_t k = std::strtoul(next().c_str(), nullptr, 10);
            if (k >= paths.size()) {
                std::printf("take no-such-path\n");
                continue;
            }
            std::string p = paths[k];
            for (char& c : p) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            static kv::plat::NamedMutex kept;
            kv::plat::OpenResult r = kv::plat::dev::OpenDeviceMutex(p, kept);
            bool taken =
                (r == kv::plat::OpenResult::Opened || r == kv::plat::OpenResult::Created) &&
                kept.Wait(5000) != kv::plat::WaitResult::Timeout;
            std::printf("take 0x%08x\n", taken ? 0u : 0x20000003u);
        } else if (cmd == "fork") {
            unsigned long ms = std::strtoul(next().c_str(), nullptr, 10);
            std::fflush(stdout);
            const pid_t child = fork();
            if (child == 0) {
                // Off the parent's output, so that a reader sees the parent end.
                const int null = open("/dev/null", O_WRONLY);
                dup2(null, 1);
                dup2(null, 2);
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                _exit(0);
            }
            std::printf("fork %d\n", static_cast<int>(child));
        } else if (cmd == "exit") {
            std::fflush(stdout);
            _exit(0);
        } else if (cmd == "sleep") {
            std::this_thread::sleep_for(
                std::chrono::milliseconds(std::strtoul(next().c_str(), nullptr, 10)));
        } else if (cmd == "await") {
            // Until the file is there (60 s at most): the test's go-ahead.
            const std::string file = next();
            for (int i = 0; i < 6000 && access(file.c_str(), F_OK) != 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::printf("await %s\n", access(file.c_str(), F_OK) == 0 ? "ok" : "timeout");
        } else {
            std::printf("usage: unknown command %s\n", cmd.c_str());
            return 2;
        }
        std::fflush(stdout);
    }
    return 0;
}

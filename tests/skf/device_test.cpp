// The SKF library's spine against simulated tokens: loading, the handle
// checks of the validation frame, and the device-management functions.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "build_dir.h"
#include "child.h"
#include "platform/device/device.h"
#include "free_watch.h"
#include "hung_wait.h"
#include "locked_elsewhere.h"
#include "mode_names.h"
#include "platform/device/sim_tokens.h"
#include "skf_lib.h"
#include "sim_process.h"

namespace {

using skf_test::LockedElsewhere;
using skf_test::Mode;
using skf_test::SkfLib;
using skf_test::SplitList;

// Simulated tokens in a private folder, then the library loaded over them.
class Tokens {
public:
    // refused: more tokens, of a format this library does not open.
    explicit Tokens(const std::vector<std::string>& serials, Mode mode = Mode::One,
                    const std::vector<std::string>& refused = {})
        : serials_(serials) {
        error_ = skf_test::MakeTokenImages(sim_.folder(), serials, mode);
        if (error_.empty())
            error_ = skf_test::MakeTokenImages(sim_.folder(), refused, Mode::OtherVersion);
        serials_.insert(serials_.end(), refused.begin(), refused.end());
        if (error_.empty() && !serials_.empty()) error_ = sim_.serve(serials_);
        if (error_.empty() && serials_.empty())
            std::filesystem::create_directories(sim_.tokenDir());
        sim_.exportTokenDir();
    }
    const std::string& error() const { return error_; }
    kv::sim::SimProcess& sim() { return sim_; }
    // The path the device library opens for a token (its CD-ROM interface).
    std::string PathOf(const std::string& serial) const {
        for (const auto& d : kv::plat::dev::sim::ScanFolder(sim_.tokenDir() + "/"))
            if (d.serial == serial)
                return kv::plat::dev::sim::InterfacePathOf(d, kv::plat::dev::InterfaceKind::kCdrom);
        return "";
    }

private:
    kv::sim::SimProcess sim_;
    std::vector<std::string> serials_;
    std::string error_;
};

// Serial numbers of this test process: the tokens' named objects (their
// DeviceMutex) are shared by every process of the user, so tests running at
// the same time, or a test killed while it held a token, never meet here.
std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string Serial(int i) {
    return "SK" + std::to_string(getpid()) + "T" + std::to_string(100 + i);
}

std::vector<std::string> Serials(int n) {
    std::vector<std::string> s;
    for (int i = 0; i < n; ++i) s.push_back(Serial(i));
    return s;
}

// A modifiable copy of a name for the exports' LPSTR parameters.
struct Name {
    explicit Name(std::string s) : text(std::move(s)) {}
    operator char*() { return text.data(); }
    std::string text;
};

// ---- loading ----

TEST(SkfLoad, WithoutDeviceLibraryEveryDeviceCallFails) {
    Tokens tokens({});
    ASSERT_EQ(tokens.error(), "");
    // A copy of the library alone in a folder: the device library is not found.
    std::string dir = tokens.sim().folder() + "/alone";
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(SkfLib::DefaultPath(), dir + "/libTovren_Kalvio_RIRUV.so");
    SkfLib lib(dir + "/libTovren_Kalvio_RIRUV.so");
    ASSERT_TRUE(lib.ok()) << lib.error();
    ULONG size = 0;
    EXPECT_EQ(lib->SKF_EnumDev(TRUE, nullptr, &size), SAR_FAIL);
    DEVHANDLE h = nullptr;
    EXPECT_EQ(lib->SKF_ConnectDev(Name(Serial(0)), &h), SAR_FAIL);
    EXPECT_EQ(h, nullptr);
    ULONG state = 7;
    EXPECT_EQ(lib->SKF_GetDevState(Name(Serial(0)), &state), SAR_FAIL);
}

TEST(SkfLoad, UnloadAndReloadInOneProcess) {
    Tokens tokens(Serials(1));
    ASSERT_EQ(tokens.error(), "");
    for (int round = 0; round < 3; ++round) {
        SkfLib lib;
        ASSERT_TRUE(lib.ok()) << lib.error();
        DEVHANDLE h = nullptr;
        ASSERT_EQ(lib->SKF_ConnectDev(Name(Serial(0)), &h), SAR_OK) << "round " << round;
        EXPECT_EQ(lib->SKF_DisConnectDev(h), SAR_OK);
    }
}

// The library frees every handle still open when it is unloaded: devices
// (their tokens closed, the lock levels the unloading thread holds given
// back), applications, session keys, MACs and hashes.
TEST(SkfLoad, UnloadFreesEveryHandleLeftOpen) {
    Tokens tokens(Serials(1));
    ASSERT_EQ(tokens.error(), "");
    std::optional<SkfLib> first(std::in_place);
    ASSERT_TRUE((*first).ok()) << (*first).error();
    const SkfLib& once = *first;
    DEVHANDLE dev = nullptr;
    ASSERT_EQ(once->SKF_ConnectDev(Name(Serial(0)), &dev), SAR_OK);
    HAPPLICATION app = nullptr;
    ASSERT_EQ(once->SKF_OpenApplication(dev, Name("REVA-Zuzivezudiz"), &app), SAR_OK);
    BYTE key[16] = {1, 2, 3};
    HANDLE k = nullptr, mac = nullptr, hash = nullptr;
    ASSERT_EQ(once->SKF_SetSymmKey(dev, key, SGD_SM4_CBC, &k), SAR_OK);
    BLOCKCIPHERPARAM p{};
    ASSERT_EQ(once->SKF_MacInit(k, &p, &mac), SAR_OK);
    ASSERT_EQ(once->SKF_DigestInit(dev, SGD_SM3, nullptr, nullptr, 0, &hash), SAR_OK);
    ASSERT_EQ(once->SKF_LockDev(dev, 0), SAR_OK);
    const std::vector<int> seen =
        kv_test::WatchFrees({{dev}, {app}, {k, 0, 16}, {mac}, {hash}}, [&] { first.reset(); });
    EXPECT_EQ(seen, (std::vector<int>{1, 1, 1, 1, 1}));  // the key wiped too
    // The token was closed and its lock given back: another thread of a new
    // load takes it at once.
    SkfLib lib;
    ASSERT_TRUE(lib.ok()) << lib.error();
    DEVHANDLE again = nullptr;
    ASSERT_EQ(lib->SKF_ConnectDev(Name(Serial(0)), &again), SAR_OK);
    std::thread other([&] {
        EXPECT_EQ(lib->SKF_LockDev(again, 0), SAR_OK);
        EXPECT_EQ(lib->SKF_UnlockDev(again), SAR_OK);
    });
    other.join();
    EXPECT_EQ(lib->SKF_DisConnectDev(again), SAR_OK);
}

// ---- the validation frame ----

TEST(SkfFrame, HandlesThatAreNotLiveAreRefusedUnread) {
    Tokens tokens(Serials(1));
    ASSERT_EQ(tokens.error(), "");
    SkfLib lib;
    ASSERT_TRUE(lib.ok()) << lib.error();
    DEVHANDLE dev = nullptr;
    ASSERT_EQ(lib->SKF_ConnectDev(Name(Serial(0)), &dev), SAR_OK);

    // A record that merely looks like a device handle: its tag in the right place.
    struct Fake {
        char bytes[512];
    } fake{};
    uint32_t tag = 0x51444556;
    std::memcpy(fake.bytes + 300, &tag, sizeof tag);

    DEVINFO info;
    char label[] = "x";
    for (DEVHANDLE bad : {static_cast<DEVHANDLE>(nullptr), static_cast<DEVHANDLE>(&fake)}) {
        EXPECT_EQ(lib->SKF_SetLabel(bad, label), SAR_INVALIDHANDLEERR);
        EXPECT_EQ(lib->SKF_GetDevInfo(bad, &info), SAR_INVALIDHANDLEERR);
        EXPECT_EQ(lib->SKF_LockDev(bad, 0), SAR_INVALIDHANDLEERR);
        EXPECT_EQ(lib->SKF_DisConnectDev(bad), SAR_INVALIDHANDLEERR);
    }
    // A device handle where another kind is expected.
    ULONG retry = 0;
    EXPECT_EQ(lib->SKF_CloseHandle(dev), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(lib->SKF_CloseContainer(dev), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(lib->SKF_VerifyPIN(dev, USER_TYPE, label, &retry), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(lib->SKF_DigestUpdate(dev, reinterpret_cast<BYTE*>(label), 1), SAR_INVALIDHANDLEERR);
    // A required argument that is missing; the handle is checked first.
    EXPECT_EQ(lib->SKF_SetLabel(dev, nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(lib->SKF_SetLabel(nullptr, nullptr), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(lib->SKF_GetDevInfo(dev, nullptr), SAR_INVALIDPARAMERR);
    // A rejected call leaves the outputs alone.
    DEVHANDLE kept = reinterpret_cast<DEVHANDLE>(0x1234);
    EXPECT_EQ(lib->SKF_ConnectDev(nullptr, &kept), SAR_INVALIDPARAMERR);
    EXPECT_EQ(kept, reinterpret_cast<DEVHANDLE>(0x1234));

    // A closed handle is no handle any more.
    EXPECT_EQ(lib->SKF_DisConnectDev(dev), SAR_OK);
    EXPECT_EQ(lib->SKF_GetDevInfo(dev, &info), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(lib->SKF_DisConnectDev(dev), SAR_INVALIDHANDLEERR);
}

TEST(SkfFrame, FamiliesNotYetBuiltAnswerNotSupportedAfterTheHandleCheck) {
    Tokens tokens(Serials(1));
    ASSERT_EQ(tokens.error(), "");
    SkfLib lib;
    ASSERT_TRUE(lib.ok()) << lib.error();
    DEVHANDLE dev = nullptr;
    ASSERT_EQ(lib->SKF_ConnectDev(Name(Serial(0)), &dev), SAR_OK);
    BYTE key[16] = {};
    HANDLE k = nullptr;
    ULONG rc = lib->SKF_SetSymmKey(dev, key, SGD_SM4_ECB, &k);
    // The cipher family answers for itself once it has landed.
    if (rc == SAR_NOTSUPPORTYETERR) {
        EXPECT_EQ(k, nullptr);
        EXPECT_EQ(lib->SKF_SetSymmKey(nullptr, key, SGD_SM4_ECB, &k), SAR_INVALIDHANDLEERR);
    } else if (rc == SAR_OK) {
        EXPECT_EQ(lib->SKF_CloseHandle(k), SAR_OK);
    }
    EXPECT_EQ(lib->SKF_DisConnectDev(dev), SAR_OK);
}

// ---- enumeration and connection ----

TEST(SkfDevices, EnumDevLengthProtocol) {
    for (int n : {0, 1, 2}) {
        SCOPED_TRACE(n);
        Tokens tokens(Serials(n));
        ASSERT_EQ(tokens.error(), "");
        SkfLib lib;
        ASSERT_TRUE(lib.ok()) << lib.error();
        ULONG size = 0;
        ASSERT_EQ(lib->SKF_EnumDev(TRUE, nullptr, &size), SAR_OK);
        ULONG expected = 1;
        for (const auto& s : Serials(n)) expected += static_cast<ULONG>(s.size() + 1);
        if (n == 0) expected = 2;
        EXPECT_EQ(size, expected);
        std::vector<char> list(size + 8, 'x');
        ULONG small = size - 1;
        EXPECT_EQ(lib->SKF_EnumDev(TRUE, list.data(), &small), SAR_BUFFER_TOO_SMALL);
        EXPECT_EQ(small, size);
        EXPECT_EQ(list[0], 'x');
        ULONG exact = size;
        ASSERT_EQ(lib->SKF_EnumDev(FALSE, list.data(), &exact), SAR_OK);
        EXPECT_EQ(exact, size);
        EXPECT_EQ(list[size - 1], 0);
        EXPECT_EQ(list[size - 2], 0);
        std::vector<std::string> names = SplitList(list.data(), size);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, Serials(n));
    }
}

TEST(SkfDevices, SeventeenTokensAreTooManyToListButEachCanBeConnected) {
    Tokens tokens(Serials(17));
    ASSERT_EQ(tokens.error(), "");
    SkfLib lib;
    ASSERT_TRUE(lib.ok()) << lib.error();
    ULONG size = 0;
    EXPECT_EQ(lib->SKF_EnumDev(TRUE, nullptr, &size), SAR_FAIL);
    DEVHANDLE h = nullptr;
    ASSERT_EQ(lib->SKF_ConnectDev(Name(Serial(16)), &h), SAR_OK);
    EXPECT_EQ(lib->SKF_DisConnectDev(h), SAR_OK);
}

TEST(SkfDevices, ConnectBySerialInAnyCaseOrByPathAndState) {
    Tokens tokens(Serials(2));
    ASSERT_EQ(tokens.error(), "");
    SkfLib lib;
    ASSERT_TRUE(lib.ok()) << lib.error();
    std::string path = tokens.PathOf(Serial(1));
    ASSERT_FALSE(path.empty());
    for (std::string name : {Lower(Serial(1)), Serial(1), path}) {
        SCOPED_TRACE(name);
        DEVHANDLE h = nullptr;
        ASSERT_EQ(lib->SKF_ConnectDev(name.data(), &h), SAR_OK);
        DEVINFO info{};
        ASSERT_EQ(lib->SKF_GetDevInfo(h, &info), SAR_OK);
        EXPECT_EQ(std::string(info.SerialNumber, strnlen(info.SerialNumber, 32)), Serial(1));
        EXPECT_EQ(lib->SKF_DisConnectDev(h), SAR_OK);
    }
    // Two connections to one token are two handles.
    DEVHANDLE a = nullptr, b = nullptr;
    ASSERT_EQ(lib->SKF_ConnectDev(Name(Serial(0)), &a), SAR_OK);
    ASSERT_EQ(lib->SKF_ConnectDev(Name(Serial(0)), &b), SAR_OK);
    EXPECT_NE(a, b);
    EXPECT_EQ(lib->SKF_DisConnectDev(a), SAR_OK);
    EXPECT_EQ(lib->SKF_DisConnectDev(b), SAR_OK);

    DEVHANDLE none = nullptr;
    EXPECT_EQ(lib->SKF_ConnectDev(const_cast<char*>("NOSUCH"), &none), SAR_FAIL);
    EXPECT_EQ(none, nullptr);
    ULONG state = 9;
    EXPECT_EQ(lib->SKF_GetDevState(Name(Lower(Serial(0))), &state), SAR_OK);
    EXPECT_EQ(state, DEV_PRESENT_STATE);
    EXPECT_EQ(lib->SKF_GetDevState(path.data(), &state), SAR_OK);
    EXPECT_EQ(state, DEV_PRESENT_STATE);
    EXPECT_EQ(lib->SKF_GetDevState(const_cast<char*>("NOSUCH"), &state), SAR_OK);
    EXPECT_EQ(state, DEV_ABSENT_STATE);
}

TEST(SkfDevices, MultiApplicationTokensOpenToo) {
    Tokens tokens({Serial(50)}, Mode::Multi);
    ASSERT_EQ(tokens.error(), "");
    SkfLib lib;
    ASSERT_TRUE(lib.ok()) << lib.error();
    DEVHANDLE h = nullptr;
    ASSERT_EQ(lib->SKF_ConnectDev(Name(Serial(50)), &h), SAR_OK);
    UKeyInfo info{};
    ULONG rc = lib->SKF_GetUKeyInfo(h, &info);
    if (rc == SAR_OK) {
        ULONG oneApp = info.ulOneApp;  // a packed field: copied, not bound
        EXPECT_EQ(oneApp, 0u);
    }
    EXPECT_EQ(lib->SKF_DisConnectDev(h), SAR_OK);
}

int OpenDescriptors() { return skf_test::CountEntries("/proc/self/fd"); }

TEST(SkfDevices, ATokenOfAnotherFormatIsRefusedAndClosedAgain) {
    Tokens tokens({Serial(60)}, Mode::OtherVersion);
    ASSERT_EQ(tokens.error(), "");
    SkfLib lib;
    ASSERT_TRUE(lib.ok()) << lib.error();
    DEVHANDLE h = nullptr;
    ASSERT_EQ(lib->SKF_ConnectDev(Name(Serial(60)), &h), SAR_FAIL);
    // Each refused open closed the token again: no connection is left behind.
    int before = OpenDescriptors();
    for (int i = 0; i < 10; ++i) ASSERT_EQ(lib->SKF_ConnectDev(Name(Serial(60)), &h), SAR_FAIL);
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_EQ(h, nullptr);
    // It is left out of the listing (an empty one here), not listed.
    ULONG size = 0;
    EXPECT_EQ(lib->SKF_EnumDev(TRUE, nullptr, &size), SAR_OK);
    EXPECT_EQ(size, 2u);
}

// A token that cannot be opened (here: of another format; stalled or busy
// tokens alike) costs the others nothing: they are listed, connected to and
// present, before it or after it in the device library's order.
TEST(SkfDevices, ATokenThatCannotBeOpenedIsLeftOutAndTheOthersServed) {
    Tokens tokens({Serial(61), Serial(63)}, Mode::One, {Serial(62)});
    ASSERT_EQ(tokens.error(), "");
    SkfLib lib;
    ASSERT_TRUE(lib.ok()) << lib.error();
    char list[256] = {};
    ULONG size = sizeof list;
    ASSERT_EQ(lib->SKF_EnumDev(TRUE, list, &size), SAR_OK);
    std::vector<std::string> names = SplitList(list, size);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{Serial(61), Serial(63)}));
    for (int i : {61, 63}) {
        SCOPED_TRACE(i);
        DEVHANDLE h = nullptr;
        ASSERT_EQ(lib->SKF_ConnectDev(Name(Serial(i)), &h), SAR_OK);
        EXPECT_EQ(lib->SKF_DisConnectDev(h), SAR_OK);
        ULONG state = 9;
        EXPECT_EQ(lib->SKF_GetDevState(Name(Serial(i)), &state), SAR_OK);
        EXPECT_EQ(state, DEV_PRESENT_STATE);
    }
    // The refused one itself, or a name that may be it, still fails.
    DEVHANDLE h = nullptr;
    EXPECT_EQ(lib->SKF_ConnectDev(Name(Serial(62)), &h), SAR_FAIL);
    ULONG state = 9;
    EXPECT_EQ(lib->SKF_GetDevState(Name(Serial(62)), &state), SAR_FAIL);
}

TEST(SkfDevices, ThirtyTwoCharacterSerialAndLabelFillTheirFields) {
    std::string serial = Serial(70);
    serial += std::string(32 - serial.size(), 'Z');
    Tokens tokens({serial});
    ASSERT_EQ(tokens.error(), "");
    SkfLib lib;
    ASSERT_TRUE(lib.ok()) << lib.error();
    DEVHANDLE h = nullptr;
    ASSERT_EQ(lib->SKF_ConnectDev(Name(serial), &h), SAR_OK);
    std::string label(32, 'Q');
    ASSERT_EQ(lib->SKF_SetLabel(h, label.data()), SAR_OK);
    unsigned char raw[sizeof(DEVINFO)];
    ASSERT_EQ(lib->SKF_GetDevInfo(h, reinterpret_cast<DEVINFO*>(raw)), SAR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(raw + 130), 32), label);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(raw + 162), 32), serial);
    EXPECT_EQ(raw[194], 0x03);  // the field behind the serial number keeps its own value
    ULONG size = 0;
    ASSERT_EQ(lib->SKF_EnumDev(TRUE, nullptr, &size), SAR_OK);
    EXPECT_EQ(size, 34u);
    EXPECT_EQ(lib->SKF_DisConnectDev(h), SAR_OK);
}

TEST(SkfDevices, DevInfoBytes) {
    Tokens tokens(Serials(1));
    ASSERT_EQ(tokens.error(), "");
    SkfLib lib;
    ASSERT_TRUE(lib.ok()) << lib.error();
    DEVHANDLE h = nullptr;
    ASSERT_EQ(lib->SKF_ConnectDev(Name(Serial(0)), &h), SAR_OK);
    unsigned char raw[sizeof(DEVINFO)];
    std::memset(raw, 0xEE, sizeof raw);
    ASSERT_EQ(lib->SKF_GetDevInfo(h, reinterpret_cast<DEVINFO*>(raw)), SAR_OK);
    auto u32 = [&](int off) {
        uint32_t v;
        std::memcpy(&v, raw + off, 4);
        return v;
    };
    EXPECT_EQ(raw[0], 1);
    EXPECT_EQ(raw[1], 0);
    EXPECT_STREQ(reinterpret_cast<char*>(raw + 2), "Tovren UKey");
    EXPECT_STREQ(reinterpret_cast<char*>(raw + 66), "Tovren UKey");
    EXPECT_STREQ(reinterpret_cast<char*>(raw + 130), "Key Device");
    EXPECT_STREQ(reinterpret_cast<char*>(raw + 162), Serial(0).c_str());
    // The token's version word 03 01 80 00: hardware 3.1, firmware 0x80.0.
    EXPECT_EQ(raw[194], 0x03);
    EXPECT_EQ(raw[195], 0x01);
    EXPECT_EQ(raw[196], 0x80);
    EXPECT_EQ(raw[197], 0x00);
    EXPECT_EQ(u32(198), 0x703u);
    EXPECT_EQ(u32(202), 0x20E00u);
    EXPECT_EQ(u32(206), 7u);
    EXPECT_EQ(u32(210), 0x401u);
    EXPECT_EQ(u32(214), 0x30000u);
    EXPECT_EQ(u32(218), 0x7800u);
    EXPECT_EQ(u32(222), 128u);
    EXPECT_EQ(u32(226), 0x40000000u);
    for (int i = 230; i < 294; ++i) {
        ASSERT_EQ(raw[i], 0) << i;  // cleared, not left as given
    }
    EXPECT_EQ(lib->SKF_DisConnectDev(h), SAR_OK);
}

TEST(SkfDevices, LabelRules) {
    Tokens tokens(Serials(1));
    ASSERT_EQ(tokens.error(), "");
    SkfLib lib;
    ASSERT_TRUE(lib.ok()) << lib.error();
    DEVHANDLE h = nullptr;
    ASSERT_EQ(lib->SKF_ConnectDev(Name(Serial(0)), &h), SAR_OK);
    std::string full(32, 'L');
    full[0] = 'A';
    ASSERT_EQ(lib->SKF_SetLabel(h, full.data()), SAR_OK);
    DEVINFO info{};
    ASSERT_EQ(lib->SKF_GetDevInfo(h, &info), SAR_OK);
    EXPECT_EQ(std::string(info.Label, 32), full);  // all 32 bytes, no terminator
    EXPECT_EQ(info.SerialNumber[0], 'S');          // the next field untouched by the label
    std::string tooLong(33, 'M');
    EXPECT_EQ(lib->SKF_SetLabel(h, tooLong.data()), SAR_NAMELENERR);
    ASSERT_EQ(lib->SKF_GetDevInfo(h, &info), SAR_OK);
    EXPECT_EQ(std::string(info.Label, 32), full);
    char shortLabel[] = "Short";
    ASSERT_EQ(lib->SKF_SetLabel(h, shortLabel), SAR_OK);
    ASSERT_EQ(lib->SKF_GetDevInfo(h, &info), SAR_OK);
    EXPECT_STREQ(info.Label, "Short");
    EXPECT_EQ(lib->SKF_DisConnectDev(h), SAR_OK);
}

TEST(SkfDevices, TransmitChecksLengthsAndTheCallersBuffer) {
    Tokens tokens(Serials(1));
    ASSERT_EQ(tokens.error(), "");
    SkfLib lib;
    ASSERT_TRUE(lib.ok()) << lib.error();
    DEVHANDLE h = nullptr;
    ASSERT_EQ(lib->SKF_ConnectDev(Name(Serial(0)), &h), SAR_OK);
    BYTE getSerial[] = {0xB0, 0x61, 0x00, 0x00, 0x3F};
    BYTE answer[64];
    std::memset(answer, 0xAA, sizeof answer);
    // The token answers the serial number in a 63-byte field.
    ULONG len = 62;
    EXPECT_EQ(lib->SKF_Transmit(h, getSerial, sizeof getSerial, answer, &len),
              SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 63u);
    EXPECT_EQ(answer[0], 0xAA);
    len = 63;
    ASSERT_EQ(lib->SKF_Transmit(h, getSerial, sizeof getSerial, answer, &len), SAR_OK);
    EXPECT_EQ(len, 63u);
    EXPECT_STREQ(reinterpret_cast<char*>(answer), Serial(0).c_str());
    EXPECT_EQ(answer[63], 0xAA);
    std::vector<BYTE> huge(1025, 0);
    len = sizeof answer;
    EXPECT_NE(lib->SKF_Transmit(h, getSerial, 3, answer, &len), SAR_OK);
    EXPECT_NE(lib->SKF_Transmit(h, huge.data(), 1025, answer, &len), SAR_OK);
    EXPECT_EQ(lib->SKF_Transmit(h, getSerial, 0, answer, &len), SAR_INVALIDPARAMERR);
    // A command the token refuses fails and leaves the buffer alone.
    BYTE unknown[] = {0xB0, 0xA4, 0x05, 0x7F, 0x00};
    std::memset(answer, 0xAA, sizeof answer);
    len = sizeof answer;
    EXPECT_EQ(lib->SKF_Transmit(h, unknown, sizeof unknown, answer, &len), SAR_FAIL);
    EXPECT_EQ(answer[0], 0xAA);
    EXPECT_EQ(lib->SKF_DisConnectDev(h), SAR_OK);
}

// ---- the token lock ----

TEST(SkfLock, CountedPerHandleAndOwnedByTheLockingThread) {
    Tokens tokens(Serials(1));
    ASSERT_EQ(tokens.error(), "");
    SkfLib lib;
    ASSERT_TRUE(lib.ok()) << lib.error();
    DEVHANDLE a = nullptr, b = nullptr;
    ASSERT_EQ(lib->SKF_ConnectDev(Name(Serial(0)), &a), SAR_OK);
    ASSERT_EQ(lib->SKF_ConnectDev(Name(Serial(0)), &b), SAR_OK);

    EXPECT_EQ(lib->SKF_UnlockDev(a), SAR_FAIL);  // not locked at all
    ASSERT_EQ(lib->SKF_LockDev(a, 0), SAR_OK);
    ASSERT_EQ(lib->SKF_LockDev(a, 0), SAR_OK);  // again: two levels
    // The thread holding the lock goes on using the token.
    DEVINFO info{};
    EXPECT_EQ(lib->SKF_GetDevInfo(a, &info), SAR_OK);
    EXPECT_EQ(lib->SKF_DisConnectDev(a), SAR_FAIL);
    EXPECT_EQ(lib->SKF_UnlockDev(b), SAR_FAIL);  // b holds no level

    std::thread other([&] {
        EXPECT_EQ(lib->SKF_LockDev(b, 0), SAR_FAIL);  // held by the first thread
        EXPECT_EQ(lib->SKF_LockDev(b, 50), SAR_FAIL);
        EXPECT_EQ(lib->SKF_UnlockDev(a), SAR_FAIL);  // not this thread's lock
    });
    other.join();

    EXPECT_EQ(lib->SKF_UnlockDev(a), SAR_OK);
    EXPECT_EQ(lib->SKF_DisConnectDev(a), SAR_FAIL);  // one level still held
    std::thread stillHeld([&] { EXPECT_EQ(lib->SKF_LockDev(b, 0), SAR_FAIL); });
    stillHeld.join();
    EXPECT_EQ(lib->SKF_UnlockDev(a), SAR_OK);

    std::thread now([&] {
        EXPECT_EQ(lib->SKF_LockDev(b, 0), SAR_OK);
        EXPECT_EQ(lib->SKF_UnlockDev(b), SAR_OK);
    });
    now.join();
    EXPECT_EQ(lib->SKF_DisConnectDev(a), SAR_OK);
    EXPECT_EQ(lib->SKF_DisConnectDev(b), SAR_OK);
}

TEST(SkfLock, AcrossProcesses) {
    Tokens tokens(Serials(1));
    ASSERT_EQ(tokens.error(), "");
    SkfLib lib;
    ASSERT_TRUE(lib.ok()) << lib.error();
    // Connected first: opening a token waits while another process holds it.
    DEVHANDLE h = nullptr;
    ASSERT_EQ(lib->SKF_ConnectDev(Name(Serial(0)), &h), SAR_OK);

    // The other process locks the token and keeps it until told.
    LockedElsewhere other;
    ASSERT_EQ(other.Lock(Serial(0)), "");  // this process's name, not the child's
    EXPECT_EQ(lib->SKF_LockDev(h, 0), SAR_FAIL);
    EXPECT_EQ(lib->SKF_LockDev(h, 100), SAR_FAIL);
    ASSERT_EQ(other.Release(), 0);
    EXPECT_EQ(lib->SKF_LockDev(h, 1000), SAR_OK);
    EXPECT_EQ(lib->SKF_UnlockDev(h), SAR_OK);
    EXPECT_EQ(lib->SKF_DisConnectDev(h), SAR_OK);
}

TEST(SkfLock, LoadingIsNotHeldUpByATokenLockedElsewhere) {
    Tokens tokens(Serials(1));
    ASSERT_EQ(tokens.error(), "");
    LockedElsewhere other;
    ASSERT_EQ(other.Lock(Serial(0)), "");
    auto start = std::chrono::steady_clock::now();
    {
        SkfLib lib;  // lists the tokens present while it loads
        EXPECT_TRUE(lib.ok()) << lib.error();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(other.Release(), 0);
}

// ---- device events ----

struct Event {
    ULONG rc = 0;
    ULONG kind = 99;
    std::string name;
};

Event WaitEvent(const SkfLib& lib, ULONG room = 64) {
    std::vector<char> name(room + 1, 0);
    ULONG len = room;
    Event e;
    e.rc = lib->SKF_WaitForDevEvent(name.data(), &len, &e.kind);
    if (e.rc == SAR_OK && e.kind != 0) e.name.assign(name.data(), len ? len - 1 : 0);
    if (e.rc == SAR_BUFFER_TOO_SMALL) e.name = std::to_string(len);
    return e;
}

TEST(SkfEvents, InsertRemoveAndCancel) {
    Tokens tokens(Serials(2));
    ASSERT_EQ(tokens.error(), "");
    SkfLib lib;
    ASSERT_TRUE(lib.ok()) << lib.error();

    // A cancel with nobody waiting is kept for the next wait.
    ASSERT_EQ(lib->SKF_CancelWaitForDevEvent(), SAR_OK);
    Event e = WaitEvent(lib);
    EXPECT_EQ(e.rc, SAR_OK);
    EXPECT_EQ(e.kind, 0u);

    // A waiter sees the removal of the token it was told about, by serial number.
    auto waiter = std::async(std::launch::async, [&] { return WaitEvent(lib); });
    ASSERT_EQ(tokens.sim().control(Serial(1), "remove"), "ok");
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    e = waiter.get();
    EXPECT_EQ(e.rc, SAR_OK);
    EXPECT_EQ(e.kind, 2u);
    EXPECT_EQ(e.name, Serial(1));

    // Insert and remove with nobody waiting: both kept, in order, each with its own name.
    ASSERT_EQ(tokens.sim().control(Serial(1), "insert"), "ok");
    ASSERT_EQ(tokens.sim().control(Serial(0), "remove"), "ok");
    e = WaitEvent(lib);
    EXPECT_EQ(e.kind, 1u);
    EXPECT_EQ(e.name, Serial(1));
    e = WaitEvent(lib);
    EXPECT_EQ(e.kind, 2u);
    EXPECT_EQ(e.name, Serial(0));

    // A buffer too small: the size needed, and the event is gone.
    ASSERT_EQ(tokens.sim().control(Serial(0), "insert"), "ok");
    e = WaitEvent(lib, 3);
    EXPECT_EQ(e.rc, SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(e.name, std::to_string(Serial(0).size() + 1));

    // A cancel always wakes a blocked waiter.
    auto blocked = std::async(std::launch::async, [&] { return WaitEvent(lib); });
    EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    ASSERT_EQ(lib->SKF_CancelWaitForDevEvent(), SAR_OK);
    ASSERT_EQ(blocked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    e = blocked.get();
    EXPECT_EQ(e.rc, SAR_OK);
    EXPECT_EQ(e.kind, 0u);

    ULONG len = 0, kind = 0;
    char name[8];
    EXPECT_EQ(lib->SKF_WaitForDevEvent(nullptr, &len, &kind), SAR_INVALIDPARAMERR);
    EXPECT_EQ(lib->SKF_WaitForDevEvent(name, nullptr, &kind), SAR_INVALIDPARAMERR);
    EXPECT_EQ(lib->SKF_WaitForDevEvent(name, &len, nullptr), SAR_INVALIDPARAMERR);
}

// The next event after step (a simulator command, "ok" when done): kind 99
// with the reason when step failed or no event came.
Event EventAfter(const SkfLib& lib, const std::function<std::string()>& step) {
    auto waiter = std::async(std::launch::async, [&] { return WaitEvent(lib); });
    const std::string said = step();
    const bool came =
        said == "ok" &&
        waiter.wait_for(std::chrono::milliseconds(kv_test::HungMs())) == std::future_status::ready;
    if (!came) {
        lib->SKF_CancelWaitForDevEvent();
        waiter.wait();
        return Event{SAR_OK, 99, said == "ok" ? "no event" : "step: " + said};
    }
    return waiter.get();
}

// The names SKF_EnumDev lists, or its failure ("rc <code>").
std::vector<std::string> Listed(const SkfLib& lib) {
    char list[256] = {};
    ULONG size = sizeof list;
    const ULONG rc = lib->SKF_EnumDev(TRUE, list, &size);
    if (rc != SAR_OK) return {"rc " + std::to_string(rc)};
    return SplitList(list, size);
}

// The calls through which the host may first learn a token's name: "" when
// the call listed the token by its serial number (or found it), else what it
// answered.
struct NamingCall {
    const char* mode;
    std::string (*call)(const SkfLib& lib, Tokens& tokens, const std::string& serial);
};

void PrintTo(const NamingCall& c, std::ostream* os) { *os << c.mode; }

const NamingCall kNamingCalls[] = {
    {"EnumDev",
     [](const SkfLib& lib, Tokens&, const std::string& serial) -> std::string {
         const std::vector<std::string> names = Listed(lib);
         if (names == std::vector<std::string>{serial}) return "";
         return names.empty() ? "nothing listed" : "listed " + names.front();
     }},
    {"ConnectDevBySerial",
     [](const SkfLib& lib, Tokens&, const std::string& serial) -> std::string {
         DEVHANDLE h = nullptr;
         const ULONG rc = lib->SKF_ConnectDev(Name(serial), &h);
         if (rc != SAR_OK) return "rc " + std::to_string(rc);
         return lib->SKF_DisConnectDev(h) == SAR_OK ? "" : "disconnect";
     }},
    // Named by its path, the token's serial number is read all the same.
    {"ConnectDevByPath",
     [](const SkfLib& lib, Tokens& tokens, const std::string& serial) -> std::string {
         DEVHANDLE h = nullptr;
         const ULONG rc = lib->SKF_ConnectDev(Name(tokens.PathOf(serial)), &h);
         if (rc != SAR_OK) return "rc " + std::to_string(rc);
         return lib->SKF_DisConnectDev(h) == SAR_OK ? "" : "disconnect";
     }},
    {"GetDevState",
     [](const SkfLib& lib, Tokens&, const std::string& serial) -> std::string {
         ULONG state = 7;
         const ULONG rc = lib->SKF_GetDevState(Name(serial), &state);
         if (rc != SAR_OK) return "rc " + std::to_string(rc);
         return state == DEV_PRESENT_STATE ? "" : "state " + std::to_string(state);
     }},
};

class SkfEventNames : public ::testing::TestWithParam<NamingCall> {};

// Another process keeps the token locked across the load, longer than the
// listener waits for it: the listener does not learn its name. The host's
// first call waits for the lock and reads it; from then on the token's
// removal is told by that name.
TEST_P(SkfEventNames, ARemovalIsToldByTheNameACallRead) {
    Tokens tokens(Serials(1));
    ASSERT_EQ(tokens.error(), "");
    LockedElsewhere other;
    ASSERT_EQ(other.Lock(Serial(0)), "");
    SkfLib lib;
    ASSERT_TRUE(lib.ok()) << lib.error();
    // Started while the lock is held: the call waits for the first listing,
    // then for the lock.
    auto named =
        std::async(std::launch::async, [&] { return GetParam().call(lib, tokens, Serial(0)); });
    // A call that sends no token command returns once the first listing is
    // over: the listener has given up on the locked token by then.
    auto listed = std::async(std::launch::async, [&] { return lib->SKF_DisConnectDev(nullptr); });
    const bool listedFirst =
        listed.wait_for(std::chrono::milliseconds(kv_test::HungMs())) == std::future_status::ready;
    EXPECT_EQ(other.Release(), 0);
    ASSERT_TRUE(listedFirst) << "the first listing waits as long as the lock is held";
    EXPECT_EQ(listed.get(), SAR_INVALIDHANDLEERR);
    ASSERT_EQ(named.wait_for(std::chrono::milliseconds(kv_test::HungMs())),
              std::future_status::ready);
    EXPECT_EQ(named.get(), "");

    const Event e = EventAfter(lib, [&] { return tokens.sim().control(Serial(0), "remove"); });
    EXPECT_EQ(e.rc, SAR_OK);
    EXPECT_EQ(e.kind, 2u);
    EXPECT_EQ(e.name, Serial(0));
}

INSTANTIATE_TEST_SUITE_P(FirstCall, SkfEventNames, ::testing::ValuesIn(kNamingCalls),
                         kv_test::ModeName<NamingCall>);

// Calls that read the tokens' names all the while the listener follows a
// token's arrivals and removals: every event carries that token's name, in
// the order they happened.
TEST(SkfEvents, NamesHoldWhileCallsReadTheTokens) {
    Tokens tokens(Serials(2));
    ASSERT_EQ(tokens.error(), "");
    SkfLib lib;
    ASSERT_TRUE(lib.ok()) << lib.error();
    // Listed first: a token pulled out before anybody read it has no name.
    ASSERT_EQ(Listed(lib), Serials(2));
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    constexpr int kCycles = 20;
    auto readers = [&] {
        while (!stop.load()) {
            ULONG need = 0;
            lib->SKF_EnumDev(TRUE, nullptr, &need);
            ULONG state = 0;
            lib->SKF_GetDevState(Name(Serial(1)), &state);
            ++rounds;
        }
    };
    std::vector<std::string> seen;
    {
        std::jthread a(readers), b(readers);
        for (int i = 0; i < kCycles; ++i) {
            for (const char* step : {"remove", "insert"}) {
                const Event e =
                    EventAfter(lib, [&] { return tokens.sim().control(Serial(1), step); });
                seen.push_back(std::to_string(e.kind) + " " + e.name);
            }
        }
        stop = true;
    }
    EXPECT_GT(rounds.load(), 0);
    std::vector<std::string> expected;
    for (int i = 0; i < kCycles; ++i) {
        expected.push_back("2 " + Serial(1));
        expected.push_back("1 " + Serial(1));
    }
    EXPECT_EQ(seen, expected);
}

}  // namespace

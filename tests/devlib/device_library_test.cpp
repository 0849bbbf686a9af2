// The device library, loaded by file name, against a simulator process that
// serves its tokens in a private folder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "KV_HD_Ulvar7/face/api.h"
#include "build_dir.h"
#include "child.h"
#include "hung_wait.h"
#include "library_loader.h"
#include "skf_api.h"
#include "personalised_image.h"
#include "run_names.h"
#include "platform/dynlib.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/local_socket.h"
#include "platform/device/device_mutex.h"
#include "platform/named_mutex.h"
#include "platform/shm.h"
#include "platform/waits.h"
#include "sim_process.h"
#include "wait_for.h"

using devlib_test::Table;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kParam = 0x10000001;
constexpr uint32_t kBufferTooSmall = 0x10000003;
constexpr uint32_t kNotSupported = 0x10000008;
constexpr uint32_t kHandleInvalid = 0x1000000B;
constexpr uint32_t kNameInvalid = 0x200;
constexpr uint32_t kDevOpen = 0x201;
constexpr uint32_t kDevRecv = 0x203;
constexpr uint32_t kDevKind = 0x205;
constexpr uint32_t kSrvMutex = 0x2000000D;

// B0 61 00 00 30: the serial number, 48 data bytes.
const Bytes kSerialCmd = {0xB0, 0x61, 0x00, 0x00, 0x30};

long long MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// A call that waited for the token's mutex until its wait ended would take
// this long: a call that is not kept waiting ends well before it, however
// busy the machine.
constexpr long long kNotKeptWaitingMs = kv::plat::kDeviceMutexWaitMs / 2;

class DeviceLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        t_ = Table();
        ASSERT_NE(t_, nullptr) << "cannot load " << devlib_test::LibraryPath() << ": "
                               << kv::plat::LastLibraryError();
        sim_.exportTokenDir();
    }
    void TearDown() override {
        for (UkTokenContext* h : open_) t_->CloseToken(h);
    }

    void Start(const std::vector<kv::sim::TokenSetup>& setups) {
        ASSERT_EQ(sim_.start(setups), "");
    }

    std::vector<std::string> Enumerate(uint32_t* rc = nullptr, DWORD room = kUkMaxTokens + 8) {
        std::vector<char> buf(room * kUkPathSlot + 1, 0);
        DWORD count = room;
        uint32_t r = t_->EnumToken(buf.data(), &count);
        if (rc) *rc = r;
        std::vector<std::string> out;
        if (r != 0) return out;
        for (DWORD i = 0; i < count; ++i) out.emplace_back(buf.data() + i * kUkPathSlot);
        return out;
    }

    UkTokenContext* Open(std::string path) {
        UkTokenContext* h = nullptr;
        EXPECT_EQ(t_->OpenToken(path.data(), &h), 0u) << path;
        if (h) open_.push_back(h);
        return h;
    }
    void Close(UkTokenContext* h) {
        EXPECT_EQ(t_->CloseToken(h), 0u);
        open_.erase(std::remove(open_.begin(), open_.end(), h), open_.end());
    }

    // The serial number as the token reports it; "" on failure (rc set).
    std::string ReadSerial(UkTokenContext* h, uint32_t* rc) {
        uint8_t answer[128];
        DWORD len = sizeof answer;
        *rc = t_->SendAPDUCmd(h, kSerialCmd.data(), static_cast<DWORD>(kSerialCmd.size()), answer,
                              &len);
        if (*rc != 0) return "";
        EXPECT_EQ(len, 52u);
        EXPECT_EQ((answer[0] << 8) | answer[1], 50);
        EXPECT_EQ(answer[len - 2], 0x90);
        return std::string(reinterpret_cast<char*>(answer + 2),
                           strnlen(reinterpret_cast<char*>(answer + 2), 48));
    }

    std::string PathOf(const std::string& serial, const char* kind) {
        for (const std::string& p : Enumerate()) {
            if (p.find(kind) == std::string::npos) continue;
            UkTokenContext* h = nullptr;
            std::string copy = p;
            if (t_->OpenToken(copy.data(), &h) != 0) continue;
            uint32_t rc;
            std::string s = ReadSerial(h, &rc);
            t_->CloseToken(h);
            if (s == serial) return p;
        }
        return "";
    }

    UkFunctionList* t_ = nullptr;
    kv::sim::SimProcess sim_;
    std::vector<UkTokenContext*> open_;
};

}  // namespace

TEST(DeviceLibraryTable, OrderVersionAndExports) {
    UkFunctionList* t = Table();
    ASSERT_NE(t, nullptr) << kv::plat::LastLibraryError();
    auto get = kv::plat::ResolveSymbolAs<UkFn_GetFunctionList>(devlib_test::Library(),
                                                               "ukGetFunctionList");
    UkFunctionList* again = nullptr;
    ASSERT_EQ(get(&again), 0u);
    EXPECT_EQ(again, t);
    EXPECT_EQ(t->version, 1);
    const char* names[] = {
#define UK_NAME(name, params) #name,
        UK_ENTRIES(UK_NAME)
#undef UK_NAME
    };
    static_assert(sizeof names / sizeof names[0] == 82);
    const auto* raw = reinterpret_cast<const uint8_t*>(t);
    for (size_t i = 0; i < 82; ++i) {
        void* sym = kv::plat::ResolveSymbol(devlib_test::Library(),
                                            (std::string("RZ771_") + names[i]).c_str());
        ASSERT_NE(sym, nullptr) << names[i];
        void* entry;
        std::memcpy(&entry, raw + 8 + 8 * i, sizeof entry);
        EXPECT_EQ(entry, sym) << "entry " << i << " " << names[i];
    }
    EXPECT_EQ(std::string(names[0]), "InitEnv");
    EXPECT_EQ(std::string(names[38]), "ExportSecretKey");
    EXPECT_EQ(std::string(names[81]), "SendMsgWithCertRefresh");
}

TEST_F(DeviceLibrary, EnumeratesNoneThreeAndAtMost32) {
    uint32_t rc;
    EXPECT_TRUE(Enumerate(&rc).empty());
    EXPECT_EQ(rc, 0u);

    std::vector<kv::sim::TokenSetup> setups;
    for (int i = 0; i < 33; ++i) {
        char serial[16];
        std::snprintf(serial, sizeof serial, "KV%02d", i);
        setups.push_back({serial});
    }
    // Three tokens first.
    ASSERT_EQ(sim_.createImages(setups), "");
    ASSERT_EQ(sim_.serve({"KV00", "KV01", "KV02"}), "");
    std::vector<std::string> three = Enumerate(&rc);
    EXPECT_EQ(rc, 0u);
    ASSERT_EQ(three.size(), 3u);
    for (const std::string& p : three)
        EXPECT_NE(p.find("{53f56308-b6bf-11d0-94f2-00a0c91efb8b}"), std::string::npos) << p;

    // Too small a list: the needed count, nothing copied.
    std::vector<char> two(2 * kUkPathSlot, 'x');
    DWORD count = 2;
    EXPECT_EQ(t_->EnumToken(two.data(), &count), kBufferTooSmall);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(two[0], 'x');
    EXPECT_EQ(t_->EnumToken(nullptr, &count), kParam);
    EXPECT_EQ(t_->EnumToken(two.data(), nullptr), kParam);

    sim_.stop();
    std::vector<std::string> all;
    for (const auto& s : setups) all.push_back(s.serial);
    ASSERT_EQ(sim_.serve(all), "");
    std::vector<std::string> listed = Enumerate(&rc);
    EXPECT_EQ(rc, 0u);
    ASSERT_EQ(listed.size(), 32u);
    // The first 32 in the system's order (by serial number here): KV32 is left out.
    for (const std::string& p : listed) EXPECT_EQ(p.find("#4b563332&0#"), std::string::npos) << p;
    EXPECT_NE(listed[0].find("#4b563030&0#"), std::string::npos) << listed[0];
}

TEST_F(DeviceLibrary, DevicesOfAnotherVendorAreNotListed) {
    Start({{"MINE", kv::sim::AppMode::One, kv::sim::kIfHid}});
    // A device of another vendor beside it, as the registry would show it.
    ASSERT_TRUE(kv::plat::ReplaceFileAtomic(sim_.tokenDir() + "/OTHER.dev",
                                            "serial=OTHER\nvid=1234\npid=1007\ninterfaces=hid\n"));
    // And a device of ours without any interface: its own USB path stands for it.
    ASSERT_TRUE(kv::plat::ReplaceFileAtomic(sim_.tokenDir() + "/BARE.dev",
                                            "serial=BARE\nvid=347A\npid=1007\ninterfaces=\n"));
    std::vector<std::string> paths = Enumerate();
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0],
              "\\\\?\\usb#vid_347a&pid_1007#42415245#{a5dcbf10-6530-11d2-901f-00c04fb951ed}");
    EXPECT_NE(paths[1].find("#4d494e45&0#"), std::string::npos) << paths[1];
    UkTokenContext* h = nullptr;
    EXPECT_EQ(t_->OpenToken(paths[0].data(), &h), kNameInvalid);
    std::string other =
        "\\\\?\\hid#vid_1234&pid_1007#4f54484552&0#{4d1e55b2-f16f-11cf-88cb-001111000030}";
    DWORD w1, w2;
    EXPECT_EQ(t_->IsSelfToken(other.data(), &w1, &w2), kNameInvalid);
}

TEST_F(DeviceLibrary, PrefersCdromThenHidThenDisk) {
    Start({{"CDHID", kv::sim::AppMode::One, kv::sim::kIfCdrom | kv::sim::kIfHid | kv::sim::kIfDisk},
           {"HIDONLY", kv::sim::AppMode::One, kv::sim::kIfHid},
           {"DISKHID", kv::sim::AppMode::One, kv::sim::kIfHid | kv::sim::kIfDisk},
           {"DISKONLY", kv::sim::AppMode::One, kv::sim::kIfDisk}});
    std::vector<std::string> paths = Enumerate();
    ASSERT_EQ(paths.size(), 4u);
    int cd = 0, hid = 0, disk = 0;
    for (const std::string& p : paths) {
        if (p.find("{53f56308-b6bf-11d0-94f2-00a0c91efb8b}") != std::string::npos) ++cd;
        if (p.find("{4d1e55b2-f16f-11cf-88cb-001111000030}") != std::string::npos) ++hid;
        if (p.find("{53f56307-b6bf-11d0-94f2-00a0c91efb8b}") != std::string::npos) ++disk;
    }
    EXPECT_EQ(cd, 1);
    EXPECT_EQ(hid, 2);
    EXPECT_EQ(disk, 1);
    // Every listed path opens and answers with its own serial number.
    std::vector<std::string> serials;
    for (const std::string& p : paths) {
        UkTokenContext* h = Open(p);
        ASSERT_NE(h, nullptr);
        uint32_t rc;
        serials.push_back(ReadSerial(h, &rc));
        EXPECT_EQ(rc, 0u) << p;
        Close(h);
    }
    std::sort(serials.begin(), serials.end());
    EXPECT_EQ(serials, (std::vector<std::string>{"CDHID", "DISKHID", "DISKONLY", "HIDONLY"}));
}

TEST_F(DeviceLibrary, IdentityTest) {
    Start({{"IDT", kv::sim::AppMode::One, kv::sim::kIfCdrom | kv::sim::kIfHid}});
    std::string cd = PathOf("IDT", "usbstor");
    ASSERT_FALSE(cd.empty());
    DWORD w1 = 0, w2 = 0;
    std::string upper =
        "\\\\?\\HID#VID_347A&PID_1007#494454&0#{4D1E55B2-F16F-11CF-88CB-001111000030}";
    EXPECT_EQ(t_->IsSelfToken(upper.data(), &w1, &w2), 0u);
    EXPECT_EQ(w1, 0x10000u);
    EXPECT_EQ(w2, 0x5000000u);
    EXPECT_EQ(upper,
              "\\\\?\\hid#vid_347a&pid_1007#494454&0#{4d1e55b2-f16f-11cf-88cb-001111000030}");
    EXPECT_EQ(t_->IsSelfToken(cd.data(), &w1, &w2), 0u);

    struct Case {
        std::string path;
        uint32_t rc;
    } cases[] = {
        {"\\\\?\\hid#vid_1234&pid_1007#494454&0#{4d1e55b2-f16f-11cf-88cb-001111000030}",
         kNameInvalid},
        {"\\\\?\\hid_no_hash", kNameInvalid},
        {"\\\\?\\usbstor#cdrom&ven_kalvio&prod_ukey&rev_1.00#4e4f4e45&0#{53f56308-b6bf-11d0-94f2-"
         "00a0c91efb8b}",
         kNameInvalid},  // no such token
        {"no u and no hash", kNameInvalid},
        {std::string(300, 'u'), kNameInvalid},
    };
    for (Case& c : cases) EXPECT_EQ(t_->IsSelfToken(c.path.data(), &w1, &w2), c.rc) << c.path;
    EXPECT_EQ(t_->IsSelfToken(nullptr, &w1, &w2), kParam);
    EXPECT_EQ(t_->IsSelfToken(cd.data(), nullptr, &w2), kParam);
}

TEST_F(DeviceLibrary, OpenRefusals) {
    Start({{"OPN", kv::sim::AppMode::One, kv::sim::kIfHid}});
    UkTokenContext* h = nullptr;
    struct Case {
        std::string path;
        uint32_t rc;
    } cases[] = {
        {"\\\\?\\hid#vid_347a&pid_1007#4f504e&0#{53f56309-b6bf-11d0-94f2-00a0c91efb8b}", kDevKind},
        {"\\\\?\\hid#vid_347a&pid_1007#4f504e&0#", kDevKind},
        {"\\\\?\\hid#vid_1111&pid_1007#4f504e&0#{4d1e55b2-f16f-11cf-88cb-001111000030}",
         kNameInvalid},
        // The right shape for a token that is not there.
        {"\\\\?\\hid#vid_347a&pid_1007#4e4f&0#{4d1e55b2-f16f-11cf-88cb-001111000030}", kDevOpen},
    };
    for (Case& c : cases) {
        EXPECT_EQ(t_->OpenToken(c.path.data(), &h), c.rc) << c.path;
    }
    std::string ok = "\\\\?\\hid#vid_347a&pid_1007#4f504e&0#{4d1e55b2-f16f-11cf-88cb-001111000030}";
    EXPECT_EQ(t_->OpenToken(nullptr, &h), kParam);
    EXPECT_EQ(t_->OpenToken(ok.data(), nullptr), kParam);
    EXPECT_EQ(t_->CloseToken(nullptr), kParam);

    // A closed handle is refused, not read.
    h = Open(ok);
    ASSERT_NE(h, nullptr);
    Close(h);
    uint8_t answer[64];
    DWORD len = sizeof answer;
    EXPECT_EQ(t_->SendAPDUCmd(h, kSerialCmd.data(), 5, answer, &len), kHandleInvalid);
    EXPECT_EQ(t_->CloseToken(h), kHandleInvalid);
}

TEST_F(DeviceLibrary, RawCommandOverHidAndCdrom) {
    Start({{"RAWCD", kv::sim::AppMode::One, kv::sim::kIfCdrom | kv::sim::kIfHid},
           {"RAWHID", kv::sim::AppMode::One, kv::sim::kIfHid}});
    for (const char* serial : {"RAWCD", "RAWHID"}) {
        SCOPED_TRACE(serial);
        std::string path = PathOf(serial, std::string(serial) == "RAWCD" ? "usbstor" : "hid#");
        ASSERT_FALSE(path.empty());
        UkTokenContext* h = Open(path);
        ASSERT_NE(h, nullptr);
        uint32_t rc;
        EXPECT_EQ(ReadSerial(h, &rc), serial);
        EXPECT_EQ(rc, 0u);

        // A status word other than 9000 is the result, the answer still delivered.
        const uint8_t bad_p1[] = {0xB0, 0x61, 0x01, 0x00, 0x30};
        uint8_t answer[128];
        DWORD len = sizeof answer;
        EXPECT_EQ(t_->SendAPDUCmd(h, bad_p1, sizeof bad_p1, answer, &len), 0x80006A86u);
        EXPECT_EQ(len, 4u);
        EXPECT_EQ(answer[2], 0x6A);

        // Too small an answer buffer: refused, nothing written.
        len = 51;
        std::memset(answer, 0xEE, sizeof answer);
        EXPECT_EQ(t_->SendAPDUCmd(h, kSerialCmd.data(), 5, answer, &len), kBufferTooSmall);
        EXPECT_EQ(answer[0], 0xEE);

        // Commands that do not fit the transport, or the exchange, are refused.
        const bool hid = std::string(serial) == "RAWHID";
        Bytes big(1025, 0);
        big[0] = 0xB0;
        len = sizeof answer;
        EXPECT_EQ(t_->SendAPDUCmd(h, big.data(), 1025, answer, &len), 0x10000004u);
        len = sizeof answer;
        EXPECT_EQ(t_->SendAPDUCmd(h, big.data(), hid ? 507 : 273, answer, &len),
                  hid ? 0x204u : kDevRecv);
        EXPECT_EQ(ReadSerial(h, &rc), serial);

        EXPECT_EQ(t_->SendAPDUCmd(h, nullptr, 5, answer, &len), kParam);
        EXPECT_EQ(t_->SendAPDUCmd(nullptr, kSerialCmd.data(), 5, answer, &len), kParam);
        Close(h);
    }
}

TEST_F(DeviceLibrary, TwoTokensOfOneProcessKeepTheirOwnTransport) {
    Start({{"TWO_A", kv::sim::AppMode::One, kv::sim::kIfCdrom},
           {"TWO_B", kv::sim::AppMode::One, kv::sim::kIfHid | kv::sim::kIfDisk}});
    std::vector<std::string> paths = Enumerate();
    ASSERT_EQ(paths.size(), 2u);
    UkTokenContext* a = Open(paths[0]);
    UkTokenContext* b = Open(paths[1]);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    for (int i = 0; i < 3; ++i) {
        uint32_t rc1, rc2;
        std::string s1 = ReadSerial(a, &rc1), s2 = ReadSerial(b, &rc2);
        EXPECT_EQ(rc1, 0u);
        EXPECT_EQ(rc2, 0u);
        EXPECT_NE(s1, s2);
    }
}

TEST_F(DeviceLibrary, AnswerOnTheThirdPollAfterAbout200ms) {
    Start({{"POLL", kv::sim::AppMode::One, kv::sim::kIfHid}});
    std::vector<std::string> paths = Enumerate();
    ASSERT_EQ(paths.size(), 1u);
    UkTokenContext* h = Open(paths[0]);
    ASSERT_NE(h, nullptr);
    // The interface requests the token served since the last look: the
    // command, then each poll.
    auto requests = [this] {
        const std::string s = sim_.control("POLL", "stats reset");
        const size_t at = s.find(" requests=");
        return at == std::string::npos ? -1 : std::stoi(s.substr(at + 10));
    };
    ASSERT_GE(requests(), 0);
    ASSERT_EQ(sim_.control("POLL", "delay 2"), "ok");
    auto t0 = Clock::now();
    uint32_t rc;
    EXPECT_EQ(ReadSerial(h, &rc), "POLL");
    EXPECT_EQ(rc, 0u);
    // Two polls found nothing, the third the answer, with the pause between
    // polls after each of the two.
    EXPECT_GE(MsSince(t0), 190);
    EXPECT_EQ(requests(), 1 + 3);
    // Without a delay the answer is there on the first poll.
    EXPECT_EQ(ReadSerial(h, &rc), "POLL");
    EXPECT_EQ(requests(), 1 + 1);
}

TEST_F(DeviceLibrary, MalformedAnswerLengthsGive0x203) {
    Start({{"FLTCD", kv::sim::AppMode::One, kv::sim::kIfCdrom},
           {"FLTHID", kv::sim::AppMode::One, kv::sim::kIfHid}});
    std::vector<std::string> paths = Enumerate();
    ASSERT_EQ(paths.size(), 2u);
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        UkTokenContext* h = Open(path);
        ASSERT_NE(h, nullptr);
        const bool hid = path.find("hid#") != std::string::npos;
        const char* serial = hid ? "FLTHID" : "FLTCD";
        std::vector<const char*> faults = {"overlong"};
        if (!hid) faults.push_back("short");  // a SCSI answer cut short of its length byte
        for (const char* f : faults) {
            SCOPED_TRACE(f);
            ASSERT_EQ(sim_.control(serial, std::string("fault ") + f), "ok");
            uint8_t answer[600];
            std::memset(answer, 0xEE, sizeof answer);
            DWORD len = sizeof answer;
            EXPECT_EQ(t_->SendAPDUCmd(h, kSerialCmd.data(), 5, answer, &len), kDevRecv);
            EXPECT_EQ(answer[0], 0xEE);
            // The next command is answered normally.
            uint32_t rc;
            EXPECT_EQ(ReadSerial(h, &rc), serial);
            EXPECT_EQ(rc, 0u);
        }
    }
}

TEST_F(DeviceLibrary, StubsNoOpsAndEnvironment) {
    Start({{"STUB", kv::sim::AppMode::One, kv::sim::kIfHid}});
    std::vector<std::string> paths = Enumerate();
    ASSERT_EQ(paths.size(), 1u);
    // Without the service (a relay name of this test's own, which no service
    // serves): no relay mutex, and tokens work all the same.
    {
        kv_test::ScopedEnv privateRelay("KVSOFT_RELAY_NAME",
                                        "kvdl" + std::to_string(getpid()) + "x");
        EXPECT_EQ(t_->InitEnv(nullptr), kSrvMutex);
        EXPECT_EQ(t_->InitEnv(("kvdl" + std::to_string(getpid()) + "y").c_str()), kSrvMutex);
    }
    // A name of 20 characters or more is the default relay name's (a service
    // under the production names may run on this machine or not).
    {
        kv_test::ScopedEnv defaultRelay("KVSOFT_RELAY_NAME", nullptr);
        EXPECT_EQ(t_->InitEnv("a_name_of_twenty_chr"), t_->InitEnv(nullptr));
    }
    EXPECT_EQ(t_->InitEnv(""), 0u);
    UkTokenContext* h = Open(paths[0]);
    ASSERT_NE(h, nullptr);
    uint8_t b[32] = {};
    void* p = b;
    struct Case {
        const char* name;
        uint32_t valid;
        uint32_t with_null;
    } cases[] = {
        {"ActivateToken", t_->ActivateToken(h, 0, 0, p, 16),
         t_->ActivateToken(h, 0, 0, nullptr, 1)},
        {"ActivateToken n>16", t_->ActivateToken(h, 0, 0, p, 17),
         t_->ActivateToken(nullptr, 0, 0, p, 1)},
        {"AppendRecord", t_->AppendRecord(h, p), t_->AppendRecord(h, nullptr)},
        {"DelFile", t_->DelFile(h), t_->DelFile(nullptr)},
        {"GetFileList", t_->GetFileList(h, 0, p), t_->GetFileList(h, 0, nullptr)},
        {"GetFileStatus", t_->GetFileStatus(h, p, p), t_->GetFileStatus(h, p, nullptr)},
        {"SetFileStatus", t_->SetFileStatus(h, p, p), t_->SetFileStatus(h, nullptr, p)},
        {"UnlockPIN", t_->UnlockPIN(h, 0, p, 6), t_->UnlockPIN(h, 0, p, 0)},
        {"InterAuth", t_->InterAuth(h, 0, p, 16), t_->InterAuth(h, 0, p, 15)},
        {"GenerateSecretKey", t_->GenerateSecretKey(h, 0, 0, p),
         t_->GenerateSecretKey(h, 0, 0, nullptr)},
        {"ExportPrivateKey", t_->ExportPrivateKey(h, 0, p, p),
         t_->ExportPrivateKey(h, 0, nullptr, p)},
        {"ExportSecretKey", t_->ExportSecretKey(h, 0, p, p), t_->ExportSecretKey(h, 0, p, nullptr)},
        {"ImportSecretKey", t_->ImportSecretKey(h, 0, p, p), t_->ImportSecretKey(nullptr, 0, p, p)},
        {"SendMsgWithCertRefresh", t_->SendMsgWithCertRefresh(h),
         t_->SendMsgWithCertRefresh(nullptr)},
    };
    for (const Case& c : cases) {
        bool n16 = std::string(c.name) == "ActivateToken n>16";
        EXPECT_EQ(c.valid, n16 ? kParam : kNotSupported) << c.name;
        EXPECT_EQ(c.with_null, kParam) << c.name;
    }
    EXPECT_EQ(t_->DisplayStr(), kNotSupported);

    struct NoOp {
        const char* name;
        uint32_t valid;
        uint32_t with_null;
    } noops[] = {
        {"Logout", t_->Logout(h), t_->Logout(nullptr)},
        {"EnumSymObj", t_->EnumSymObj(h, 0, p), t_->EnumSymObj(h, 0, nullptr)},
        {"CreateSymObj", t_->CreateSymObj(h, p), t_->CreateSymObj(h, nullptr)},
        {"DeleteSymObj", t_->DeleteSymObj(h, p), t_->DeleteSymObj(nullptr, p)},
        {"ReadSymObj", t_->ReadSymObj(h, p), t_->ReadSymObj(h, nullptr)},
        {"WriteSymObj", t_->WriteSymObj(h, p), t_->WriteSymObj(h, nullptr)},
    };
    for (const NoOp& c : noops) {
        EXPECT_EQ(c.valid, 0u) << c.name;
        EXPECT_EQ(c.with_null, kParam) << c.name;
    }
    // Key and hash object entries refuse any handle that they did not give out.
    EXPECT_EQ(t_->GenRandom(h, b, 513), kParam);
    EXPECT_EQ(t_->HashUpdate(reinterpret_cast<CHashObject*>(b), b, 1), kHandleInvalid);
    EXPECT_EQ(t_->HashUpdate(nullptr, b, 1), kParam);
    // A secure-messaging command without a session key is refused before it
    // reaches the token (security status not satisfied).
    const uint8_t sm[] = {0xB4, 0x20, 0x00, 0x01, 0x02, 0x11, 0x22};
    DWORD len = sizeof b;
    EXPECT_EQ(t_->SendAPDUCmd(h, sm, sizeof sm, b, &len), 0x80006982u);
    // Still serving after all of that.
    uint32_t rc;
    EXPECT_EQ(ReadSerial(h, &rc), "STUB");
    EXPECT_EQ(t_->FinalEnv(nullptr), 0u);
}

TEST_F(DeviceLibrary, TwoProcessesShareOneTokenAndBothComplete) {
    Start({{"SHARE", kv::sim::AppMode::One, kv::sim::kIfCdrom | kv::sim::kIfHid}});
    std::vector<std::string> paths = Enumerate();
    ASSERT_EQ(paths.size(), 1u);
    const std::string path = paths[0];
    std::vector<pid_t> kids;
    for (int k = 0; k < 2; ++k) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int bad = 0;
            for (int i = 0; i < 25; ++i) {
                std::string copy = path;
                UkTokenContext* h = nullptr;
                if (t_->OpenToken(copy.data(), &h) != 0) {
                    ++bad;
                    continue;
                }
                uint32_t rc;
                if (ReadSerial(h, &rc) != "SHARE" || rc != 0) ++bad;
                if (t_->CloseToken(h) != 0) ++bad;
            }
            _exit(bad == 0 ? 0 : 1);
        }
        kids.push_back(pid);
    }
    for (pid_t pid : kids) {
        int status = 0;
        ASSERT_EQ(kv_test::WaitPid(pid, &status), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    // The library waits for a holder of the token's mutex in another process.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        kv::plat::NamedMutex m;
        kv::plat::OpenResult r = kv::plat::dev::OpenDeviceMutex(path, m);
        if ((r != kv::plat::OpenResult::Created && r != kv::plat::OpenResult::Opened) ||
            m.Wait(5000) != kv::plat::WaitResult::Acquired)
            _exit(2);
        char c = 1;
        if (write(ready[1], &c, 1) != 1) _exit(3);
        usleep(300 * 1000);
        // Said before the release: whoever gets the mutex next finds it said.
        if (write(ready[1], &c, 1) != 1) _exit(3);
        m.Release();
        _exit(0);
    }
    char c;
    ASSERT_EQ(kv_test::ReadFromChild(holder, ready[0], &c, 1), 1);
    UkTokenContext* h = Open(path);
    ASSERT_NE(h, nullptr);
    uint32_t rc;
    EXPECT_EQ(ReadSerial(h, &rc), "SHARE");
    // The command ran only after the holder let go.
    ASSERT_EQ(fcntl(ready[0], F_SETFL, O_NONBLOCK), 0);
    EXPECT_EQ(read(ready[0], &c, 1), 1)
        << "the token was used while another process held its mutex";
    int status = 0;
    ASSERT_EQ(kv_test::WaitPid(holder, &status), holder);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(ready[0]);
    close(ready[1]);
}

TEST_F(DeviceLibrary, AHolderKilledWithTheMutexDoesNotBlockTheOthers) {
    Start({{"KILLED", kv::sim::AppMode::One, kv::sim::kIfHid}});
    std::vector<std::string> paths = Enumerate();
    ASSERT_EQ(paths.size(), 1u);
    const std::string path = paths[0];
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        // Opens the token through the library, then takes its mutex and dies.
        std::string copy = path;
        UkTokenContext* h = nullptr;
        if (t_->OpenToken(copy.data(), &h) != 0) _exit(2);
        kv::plat::NamedMutex m;
        if (kv::plat::dev::OpenDeviceMutex(path, m, false) != kv::plat::OpenResult::Opened ||
            m.Wait(5000) != kv::plat::WaitResult::Acquired)
            _exit(3);
        char c = 1;
        if (write(ready[1], &c, 1) != 1) _exit(4);
        pause();
        _exit(0);
    }
    char c;
    ASSERT_EQ(kv_test::ReadFromChild(holder, ready[0], &c, 1), 1);
    ASSERT_EQ(kill(holder, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    close(ready[0]);
    close(ready[1]);

    UkTokenContext* h = Open(path);
    ASSERT_NE(h, nullptr);
    for (int i = 0; i < 2; ++i) {  // the abandoned mutex is taken once, then normal again
        auto t0 = Clock::now();
        uint32_t rc;
        EXPECT_EQ(ReadSerial(h, &rc), "KILLED");
        EXPECT_EQ(rc, 0u);
        EXPECT_LT(MsSince(t0), kNotKeptWaitingMs);
    }
    // And another process gets it afterwards.
    pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        std::string copy = path;
        UkTokenContext* h2 = nullptr;
        if (t_->OpenToken(copy.data(), &h2) != 0) _exit(2);
        uint32_t rc;
        _exit(ReadSerial(h2, &rc) == "KILLED" && rc == 0 && t_->CloseToken(h2) == 0 ? 0 : 1);
    }
    ASSERT_EQ(kv_test::WaitPid(other, &status), other);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

namespace {

// A process of its own that works on one token through the library, one
// step per request from the test, and answers each with its result and the
// container record 0 as it last read it.
class TokenWorker {
public:
    explicit TokenWorker(UkFunctionList* t, const std::string& path) {
        if (pipe(to_) != 0 || pipe(from_) != 0) return;
        pid_ = fork();
        if (pid_ == 0) _exit(Serve(t, path));
        close(to_[0]);
        close(from_[1]);
    }
    ~TokenWorker() {
        close(to_[1]);
        close(from_[0]);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // 'o' open, log in and read; 'g' random numbers; 'r' read; 'w' rewrite
    // name and id; 'n' rename what it read (a 'D' added); 'k' load the SKF
    // library too (its first listing takes the token's mutex); 'c' 'k' and
    // connect to the token through it; 'l' SKF_LockDev and SKF_UnlockDev on
    // that connection. False when the worker ended without answering
    // (killed).
    bool Step(char step, uint32_t* rc, UkContainerRecord* seen) {
        if (write(to_[1], &step, 1) != 1) return false;
        return ReadAll(from_[0], rc, sizeof *rc) && ReadAll(from_[0], seen, sizeof *seen);
    }
    // The exit status once it ended.
    int Reap() {
        int status = -1;
        if (pid_ > 0 && (kv_test::WaitPid(pid_, &status) == pid_ || errno == ETIMEDOUT)) pid_ = -1;
        return status;
    }

private:
    bool ReadAll(int fd, void* buf, size_t n) {
        auto* p = static_cast<uint8_t*>(buf);
        while (n > 0) {
            const ssize_t got = kv_test::ReadFromChild(pid_, fd, p, n);
            if (got < 0 && errno == ETIMEDOUT) pid_ = -1;  // killed and reaped
            if (got <= 0) return false;
            p += got;
            n -= static_cast<size_t>(got);
        }
        return true;
    }
    int Serve(UkFunctionList* t, std::string path) {
        close(to_[1]);
        close(from_[0]);
        UkTokenContext* h = nullptr;
        UkContainerRecord seen{};
        void* skf = nullptr;
        DEVHANDLE dev = nullptr;
        auto bound = [&skf](const char* name) { return kv::plat::ResolveSymbol(skf, name); };
        char step;
        while (read(to_[0], &step, 1) == 1) {
            uint32_t rc = 0;
            UkContainerRecord w = seen;
            switch (step) {
                case 'o': {
                    const std::string pin = "907142";
                    rc = t->OpenToken(path.data(), &h);
                    if (rc == 0)
                        rc = t->Login(h, 1, 1, reinterpret_cast<const BYTE*>(pin.data()), 6);
                    [[fallthrough]];
                }
                case 'r':
                    seen = UkContainerRecord{};
                    if (rc == 0) rc = t->ReadContainer(h, &seen);
                    break;
                case 'g': {
                    BYTE random[8];
                    rc = t->GenRandom(h, random, sizeof random);
                    break;
                }
                case 'w':
                    std::memset(w.name, 0, sizeof w.name);
                    std::memset(w.name, 'B', 100);
                    w.objIdLen = 100;
                    std::memset(w.objId, 'C', 100);
                    rc = t->WriteContainer(h, &w, 0x60000);
                    break;
                case 'n':
                    w.name[strnlen(w.name, sizeof w.name - 2)] = 'D';
                    rc = t->WriteContainer(h, &w, 0x20000);
                    break;
                case 'k':
                    skf = kv::plat::LoadLibraryFile(kv_test::SkfLibraryPath());
                    rc = skf != nullptr ? 0 : 1;
                    break;
                case 'c': {
                    skf = kv::plat::LoadLibraryFile(kv_test::SkfLibraryPath());
                    auto enumDev = reinterpret_cast<PFN_SKF_EnumDev>(bound("SKF_EnumDev"));
                    auto connect = reinterpret_cast<PFN_SKF_ConnectDev>(bound("SKF_ConnectDev"));
                    char names[256] = {};
                    ULONG size = sizeof names;
                    rc = enumDev && connect ? enumDev(TRUE, names, &size) : 1;
                    if (rc == 0) rc = connect(names, &dev);
                    break;
                }
                case 'l': {
                    auto lock = reinterpret_cast<PFN_SKF_LockDev>(bound("SKF_LockDev"));
                    auto unlock = reinterpret_cast<PFN_SKF_UnlockDev>(bound("SKF_UnlockDev"));
                    rc = lock && unlock ? lock(dev, 5000) : 1;
                    if (rc == 0) rc = unlock(dev);
                    break;
                }
            }
            if (write(from_[1], &rc, sizeof rc) != sizeof rc ||
                write(from_[1], &seen, sizeof seen) != sizeof seen)
                return 1;
        }
        return 0;
    }

    int to_[2] = {-1, -1}, from_[2] = {-1, -1};
    pid_t pid_ = -1;
};

// Name and id of a container record, as text.
std::string NameAndId(const UkContainerRecord& r) {
    return std::string(r.name, strnlen(r.name, sizeof r.name)) + "/" +
           std::string(reinterpret_cast<const char*>(r.objId), std::min<size_t>(r.objIdLen, 127));
}

}  // namespace

// Three processes on one token: P2 is killed in the middle of a container
// rewrite (after each of its token writes in turn: the record copy, its
// head, the record's pieces), holding the token's mutex. P1 takes the
// abandoned mutex for random numbers, or through the SKF library's own
// waits (SKF_LockDev; the first listing of its device listener, as it
// loads), and settles what P2 left under that hold: P3, which
// had the token open all along, reads the old record or the new one, never
// a mix, and the rename it makes of what it read is what everyone reads
// after.
TEST_F(DeviceLibrary, ACutIsSettledByWhoeverTakesTheAbandonedMutex) {
    ASSERT_EQ(sim_.installPersonalised(), "");
    ASSERT_EQ(sim_.serve({kv::testdata::kPersonalisedSerial}), "");
    std::vector<std::string> paths = Enumerate();
    ASSERT_EQ(paths.size(), 1u);
    const std::string old = "AAAA/AAAA", now = std::string(100, 'B') + "/" + std::string(100, 'C');
    // The rewrite takes eight writes: the copy (three), its head, the record
    // (three) and the head's removal. P1 learns of the cut with 'g' (the
    // device library), 'l' or 'k' (the SKF library).
    for (int round = 0; round < 24; ++round) {
        const char learn = "glk"[round / 8];
        const int cut = round % 8 + 1;
        SCOPED_TRACE(std::string("P1 step ") + learn + ", P2 killed after write " +
                     std::to_string(cut));
        {
            UkTokenContext* h = Open(paths[0]);
            ASSERT_NE(h, nullptr);
            ASSERT_EQ(t_->Login(h, 1, 1, reinterpret_cast<const BYTE*>("907142"), 6), 0u);
            UkContainerRecord c{};
            std::memcpy(c.name, "AAAA", 4);
            c.objIdLen = 4;
            std::memcpy(c.objId, "AAAA", 4);
            if (round == 0) {
                ASSERT_EQ(t_->CreateContainer(h, &c), 0u);
                ASSERT_EQ(c.index, 0);
            } else {
                ASSERT_EQ(t_->WriteContainer(h, &c, 0x60000), 0u);
            }
            Close(h);
        }
        TokenWorker p1(t_, paths[0]), p2(t_, paths[0]), p3(t_, paths[0]);
        uint32_t rc = 0;
        UkContainerRecord seen{};
        for (TokenWorker* p : {&p1, &p2, &p3}) {
            ASSERT_TRUE(p->Step('o', &rc, &seen));
            ASSERT_EQ(rc, 0u);
            ASSERT_EQ(NameAndId(seen), old);
        }
        if (learn == 'l') {
            ASSERT_TRUE(p1.Step('c', &rc, &seen));
            ASSERT_EQ(rc, 0u);
        }
        ASSERT_EQ(
            sim_.control(kv::testdata::kPersonalisedSerial, "kill-writer " + std::to_string(cut)),
            "ok");
        EXPECT_FALSE(p2.Step('w', &rc, &seen)) << "the rewrite was not cut";
        const int status = p2.Reap();
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        ASSERT_TRUE(p1.Step(learn, &rc, &seen));
        EXPECT_EQ(rc, 0u);
        ASSERT_TRUE(p3.Step('r', &rc, &seen));
        ASSERT_EQ(rc, 0u);
        const std::string read = NameAndId(seen);
        EXPECT_TRUE(read == old || read == now) << "a record nobody wrote: " << read;
        ASSERT_TRUE(p3.Step('n', &rc, &seen));
        EXPECT_EQ(rc, 0u);
        const size_t slash = read.find('/');
        const std::string renamed = read.substr(0, slash) + "D" + read.substr(slash);
        for (TokenWorker* p : {&p1, &p3}) {
            ASSERT_TRUE(p->Step('r', &rc, &seen));
            EXPECT_EQ(rc, 0u);
            EXPECT_EQ(NameAndId(seen), renamed);
        }
    }
}

TEST_F(DeviceLibrary, AThreadHoldingTheMutexCallsEntriesAgain) {
    Start({{"REENTER", kv::sim::AppMode::One, kv::sim::kIfCdrom}});
    std::vector<std::string> paths = Enumerate();
    ASSERT_EQ(paths.size(), 1u);
    UkTokenContext* h = Open(paths[0]);
    ASSERT_NE(h, nullptr);
    // As the SKF library's lock call does: the token's mutex, by its path.
    kv::plat::NamedMutex m;
    ASSERT_EQ(kv::plat::dev::OpenDeviceMutex(paths[0], m, false), kv::plat::OpenResult::Opened);
    ASSERT_EQ(m.Wait(1000), kv::plat::WaitResult::Acquired);
    auto t0 = Clock::now();
    uint32_t rc;
    EXPECT_EQ(ReadSerial(h, &rc), "REENTER");
    EXPECT_LT(MsSince(t0), kNotKeptWaitingMs);
    EXPECT_TRUE(m.Release());
}

TEST_F(DeviceLibrary, RemovedTokenFailsCleanlyAndOpensAgainWhenBack) {
    Start({{"GONE", kv::sim::AppMode::One, kv::sim::kIfCdrom}});
    std::vector<std::string> paths = Enumerate();
    ASSERT_EQ(paths.size(), 1u);
    UkTokenContext* h = Open(paths[0]);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(sim_.control("GONE", "remove"), "ok");
    ASSERT_TRUE(sim_.waitDescriptor("GONE", false));
    uint8_t answer[128];
    DWORD len = sizeof answer;
    EXPECT_EQ(t_->SendAPDUCmd(h, kSerialCmd.data(), 5, answer, &len), kDevRecv);
    EXPECT_TRUE(Enumerate().empty());
    std::string again = paths[0];
    UkTokenContext* h2 = nullptr;
    EXPECT_EQ(t_->OpenToken(again.data(), &h2), kNameInvalid);  // not present: not one of ours now
    Close(h);

    ASSERT_EQ(sim_.control("GONE", "insert"), "ok");
    ASSERT_TRUE(sim_.waitDescriptor("GONE", true));
    h = Open(paths[0]);
    ASSERT_NE(h, nullptr);
    uint32_t rc;
    EXPECT_EQ(ReadSerial(h, &rc), "GONE");
}

// The close of a library's stop (ukCloseTokenNoWait, the SKF library's)
// closes a token while another process holds its mutex, without waiting for
// it: that process keeps its hold, and its next command is served.
TEST_F(DeviceLibrary, CloseOfAStopDoesNotWaitForTheMutex) {
    Start({{"NOWAIT", kv::sim::AppMode::One, kv::sim::kIfHid}});
    const auto closeNoWait = kv::plat::ResolveSymbolAs<UkFn_CloseTokenNoWait>(
        devlib_test::Library(), "ukCloseTokenNoWait");
    ASSERT_NE(closeNoWait, nullptr);
    std::vector<std::string> paths = Enumerate();
    ASSERT_EQ(paths.size(), 1u);
    const std::string path = paths[0];
    UkTokenContext* h = Open(path);
    ASSERT_NE(h, nullptr);
    uint32_t rc;
    ASSERT_EQ(ReadSerial(h, &rc), "NOWAIT");
    int locked[2], go[2];
    ASSERT_EQ(pipe(locked), 0);
    ASSERT_EQ(pipe(go), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        // Holds the mutex, as another process's SKF_LockDev does, until told;
        // then sends a command, still holding it.
        std::string copy = path;
        UkTokenContext* mine = nullptr;
        kv::plat::NamedMutex m;
        if (t_->OpenToken(copy.data(), &mine) != 0) _exit(2);
        if (kv::plat::dev::OpenDeviceMutex(path, m, false) != kv::plat::OpenResult::Opened ||
            m.Wait(5000) != kv::plat::WaitResult::Acquired)
            _exit(3);
        char c = 1;
        if (write(locked[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) _exit(4);
        uint8_t answer[128];
        DWORD len = sizeof answer;
        if (t_->SendAPDUCmd(mine, kSerialCmd.data(), 5, answer, &len) != 0) _exit(5);
        m.Release();
        _exit(t_->CloseToken(mine) == 0 ? 0 : 6);
    }
    char c = 0;
    ASSERT_EQ(kv_test::ReadFromChild(holder, locked[0], &c, 1), 1);
    auto closing = std::async(std::launch::async, [&] { return closeNoWait(h); });
    EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(kv_test::HungMs(60000))),
              std::future_status::ready)
        << "the close waits for the mutex another process holds";
    EXPECT_EQ(write(go[1], &c, 1), 1);
    int status = 0;
    ASSERT_EQ(kv_test::WaitPid(holder, &status), holder);
    EXPECT_EQ(kv_test::ExitCode(status), 0);
    EXPECT_EQ(closing.get(), 0u);
    open_.erase(std::remove(open_.begin(), open_.end(), h), open_.end());
    // Closed: no entry takes it any more.
    EXPECT_EQ(closeNoWait(h), kHandleInvalid);
    EXPECT_EQ(t_->CloseToken(h), kHandleInvalid);
    for (int fd : {locked[0], locked[1], go[0], go[1]}) close(fd);
}

namespace {

using CloseFn = DWORD (*)(UkTokenContext*);

}  // namespace

// An entry holds its token context until it returns: a handle closed while
// other threads are inside entries on it is freed by the last of them, and
// nothing reads it after that (the sanitizer builds watch). Each round opens
// a handle, lets four threads call entries on it (the DeviceMutex alone, a
// command to the token) and closes it from this thread meanwhile: with
// CloseToken, which waits for the mutex, and with the close of a library's
// stop, which does not.
class ClosingInUse : public DeviceLibrary, public ::testing::WithParamInterface<const char*> {};

TEST_P(ClosingInUse, ClosingAHandleOtherThreadsAreUsing) {
    Start({{"RACE01", kv::sim::AppMode::One, kv::sim::kIfHid}});
    std::vector<std::string> paths = Enumerate();
    ASSERT_EQ(paths.size(), 1u);
    const CloseFn closeFn = kv::plat::ResolveSymbolAs<CloseFn>(devlib_test::Library(), GetParam());
    ASSERT_NE(closeFn, nullptr) << GetParam();
    constexpr int kThreads = 4;
    constexpr int kRounds = 1000;

    std::mutex m;
    std::condition_variable cv;
    int round = -1;    // the round the workers are to run
    int finished = 0;  // workers done with the current round
    int calling = 0;   // workers whose first call of the round has returned
    bool stop = false;
    UkTokenContext* h = nullptr;
    std::atomic<bool> closed{false};
    std::atomic<int> ok{0}, refused{0}, other{0}, lateAccepted{0};

    // Each worker calls on the round's handle until a call it began after
    // the close returned has answered: so the close always lands while
    // every worker is inside its loop, however late this thread runs. After
    // kCalls calls a worker waits for the close for its last call, so that
    // the close never competes for the token's mutex with more calls than
    // that.
    constexpr int kCalls = 400;
    auto worker = [&](int id) {
        for (int seen = -1;;) {
            {
                std::unique_lock<std::mutex> l(m);
                cv.wait(l, [&] { return stop || round != seen; });
                if (stop) return;
                seen = round;
            }
            UkTokenContext* mine = h;
            for (int call = 0;; ++call) {
                const bool after = closed.load();
                uint32_t rc;
                if ((call + id) % 8 == 0) {
                    uint8_t answer[128];
                    DWORD len = sizeof answer;
                    rc = t_->SendAPDUCmd(mine, kSerialCmd.data(), 5, answer, &len);
                } else {
                    rc = t_->Logout(mine);
                }
                if (rc == 0)
                    ++ok;
                else if (rc == kHandleInvalid)
                    ++refused;
                else
                    ++other;
                if (after) {
                    if (rc != kHandleInvalid) ++lateAccepted;
                    break;
                }
                if (call == 0) {
                    {
                        std::lock_guard<std::mutex> l(m);
                        ++calling;
                    }
                    cv.notify_all();
                }
                if (call == kCalls) {
                    std::unique_lock<std::mutex> l(m);
                    cv.wait(l, [&] { return closed.load(); });
                }
            }
            {
                std::lock_guard<std::mutex> l(m);
                ++finished;
            }
            cv.notify_all();
        }
    };
    std::vector<std::thread> workers;
    for (int i = 0; i < kThreads; ++i) workers.emplace_back(worker, i);
    int closeFailures = 0;
    for (int r = 0; r < kRounds; ++r) {
        std::string path = paths[0];
        UkTokenContext* fresh = nullptr;
        ASSERT_EQ(t_->OpenToken(path.data(), &fresh), 0u) << "round " << r;
        {
            std::unique_lock<std::mutex> l(m);
            h = fresh;
            closed = false;
            finished = calling = 0;
            round = r;
        }
        cv.notify_all();
        {
            // Close once every worker has made a call and goes on calling.
            std::unique_lock<std::mutex> l(m);
            cv.wait(l, [&] { return calling == kThreads; });
        }
        if (closeFn(fresh) != 0) ++closeFailures;
        {
            std::lock_guard<std::mutex> l(m);
            closed = true;
        }
        cv.notify_all();
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return finished == kThreads; });
    }
    {
        std::lock_guard<std::mutex> l(m);
        stop = true;
    }
    cv.notify_all();
    for (auto& w : workers) w.join();
    EXPECT_EQ(closeFailures, 0);
    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(lateAccepted.load(), 0) << "a call begun after the close returned was served";
    EXPECT_GT(ok.load(), 0);
    // Every worker's last call of every round began after the close.
    EXPECT_GE(refused.load(), kRounds * kThreads);
    RecordProperty("calls_served", ok.load());
}

INSTANTIATE_TEST_SUITE_P(Closes, ClosingInUse,
                         ::testing::Values("RZ771_CloseToken", "ukCloseTokenNoWait"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

namespace {

size_t OpenDescriptors() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
    }
    return n;
}

}  // namespace

TEST(DeviceLibraryEnvironment, InitEnvAgainAndAgainDoesNotLeak) {
    UkFunctionList* t = Table();
    ASSERT_NE(t, nullptr) << kv::plat::LastLibraryError();
    // A relay socket of our own, as a service of this user would listen on it.
    const std::string name = "KvLeak" + std::to_string(getpid() % 100000);
    kv::plat::LocalServer server;
    ASSERT_EQ(devlib_test::ListenAsRelay(server, name), "");
    std::atomic<bool> stop{false};
    std::atomic<int> served{0};  // connections accepted and closed again
    std::thread acceptor([&] {
        kv::plat::LocalServer::Events ev;
        while (!stop) {
            server.Wait(20, {}, &ev);
            for (int fd : ev.accepted) {
                kv::plat::CloseConnection(fd);
                ++served;
            }
        }
    });
    // The server's side of each connection is a descriptor of this process
    // too: count only once the acceptor has closed every one of them.
    auto settled = [&](int connections) {
        return kv_test::WaitUntil([&] { return served >= connections; }, kv_test::kEventCapMs, 10);
    };

    ASSERT_EQ(t->InitEnv(name.c_str()), 0u);
    ASSERT_TRUE(settled(1));
    const size_t after_first = OpenDescriptors();
    for (int i = 0; i < 50; ++i) ASSERT_EQ(t->InitEnv(name.c_str()), 0u);
    ASSERT_TRUE(settled(51));
    EXPECT_EQ(OpenDescriptors(), after_first);
    EXPECT_EQ(t->FinalEnv(nullptr), 0u);
    EXPECT_LT(OpenDescriptors(), after_first);

    stop = true;
    acceptor.join();
}

// Removal prunes the PIN cache: the removed token's entry goes, another
// device's stays, and writers in other processes lose no update meanwhile.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include "BrenvoService/device_events.h"
#include "child.h"
#include "common/log_pin_mapping.h"
#include "common/pin_cache.h"
#include "platform/clock.h"
#include "platform/shm.h"

namespace {

using kv::plat::dev::DeviceEvent;

const std::string kCdrom =
    "\\\\?\\usbstor#cdrom&ven_kalvio&prod_ukey&rev_1.00#4142&0#{53f56308-b6bf-11d0-94f2-"
    "00a0c91efb8b}";
const std::string kDisk =
    "\\\\?\\usbstor#disk&ven_kalvio&prod_ukey&rev_1.00#4142&0#{53f56307-b6bf-11d0-94f2-"
    "00a0c91efb8b}";
// kOther differs from kCdrom only in its serial part, 4243 against 4142, so the cache treats it as
// another token.
const std::string kOther =
    "\\\\?\\usbstor#cdrom&ven_kalvio&prod_ukey&rev_1.00#4243&0#{53f56308-b6bf-11d0-94f2-"
    "00a0c91efb8b}";

class NoRegistry : public kv::plat::dev::DeviceRegistry {
public:
    uint32_t UsbDevicePaths(std::vector<std::string>*) override { return 0; }
    std::vector<std::string> Children(const std::string&) override { return {}; }
    std::string InterfacePath(const std::string&, kv::plat::dev::InterfaceKind) override {
        return {};
    }
    // ParentId always fails, so no path in these tests resolves to a parent, and the pruning
    // asserted below happens without one.
    bool ParentId(const std::string&, std::string*) override { return false; }
    uint32_t OpenHid(const std::string&, std::unique_ptr<kv::plat::dev::HidDevice>*) override {
        return 2;
    }
    uint32_t OpenScsi(const std::string&, std::unique_ptr<kv::plat::dev::ScsiDevice>*) override {
        return 2;
    }
};

class PinCachePruning : public ::testing::Test {
protected:
    void SetUp() override {
        // The pid in the suffix gives this process its own mapping name, set before Create so that
        // the mapping uses it.
        suffix_ = "_svcpc" + std::to_string(getpid());
        LogPinMapping_SetNameSuffix(suffix_.c_str());
        ASSERT_EQ(LogPinMapping_Create(mem_, 1), kv::plat::ShmResult::Ok);
    }
    void TearDown() override {
        // TearDown undoes SetUp in reverse: it closes the mapping, removes it by name, then clears
        // the suffix.
        mem_.Close();
        LogPinMapping_Remove();
        LogPinMapping_SetNameSuffix(nullptr);
    }
    // Adds (or keeps) a device entry named path NUL serial with one slot.
    static void AddDevice(const std::string& path, const char* serial, const char* app) {
        PinCacheSession s;
        PinCacheTable t;
        ASSERT_EQ(s.Load(&t), 0);
        // The lookup length counts the name's NUL. A device already present is left as it is, so
        // repeated calls keep a single entry.
        if (PinCache_FindDevice(&t, path.c_str(), path.size() + 1) == nullptr) {
            // The first entry with an empty name is filled. If none is free, the table is saved
            // unchanged.
            for (PinCacheDevice& d : t.devices) {
                if (d.names[0] != '\0') continue;
                std::memcpy(d.names, path.c_str(), path.size() + 1);
                std::memcpy(d.names + path.size() + 1, serial, std::strlen(serial) + 1);
                std::strcpy(d.slots[0].appName, app);
                std::strcpy(reinterpret_cast<char*>(d.slots[0].pin), "123456");
                d.slots[0].pinLength = 6;
                break;
            }
        }
        ASSERT_EQ(s.Save(&t), 0);
    }
    static PinCacheTable Table() {
        PinCacheSession s;
        // t is zeroed so that a failed Load, already flagged by the expect, hands back an empty
        // table.
        PinCacheTable t{};
        EXPECT_EQ(s.Load(&t), 0);
        return t;
    }
    static bool Has(const std::string& name) {
        PinCacheTable t = Table();
        return PinCache_FindDevice(&t, name.c_str(), name.size() + 1) != nullptr;
    }
    std::string suffix_;
    kv::plat::SharedMemory mem_;
    NoRegistry reg_;
};

TEST_F(PinCachePruning, RemovalDropsThatTokenOnly) {
    AddDevice(kCdrom, "4142", "APP1");
    AddDevice(kOther, "4243", "APP1");
    std::set<uint32_t> users = {kv::plat::UserId()};
    srv::DeviceEventHandler h(reg_, nullptr, &users);
    DeviceEvent ev;
    ev.kind = DeviceEvent::Kind::kRemoval;
    // The path in other letters and its serial: the entry is found either way.
    std::string upper = kCdrom;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ev.paths = {upper,
                "\\\\?\\hid#vid_347a&pid_1007#4142&0#{4d1e55b2-f16f-11cf-88cb-001111000030}"};
    // The HID path in the same event removes nothing, and kOther keeps its entry.
    h.OnEvent(ev);
    EXPECT_FALSE(Has(kCdrom));
    EXPECT_TRUE(Has(kOther));
    // An entry known by its serial number as second name goes at its disk path's removal too.
    AddDevice(kCdrom, kDisk.c_str(), "APP1");
    ev.paths = {kDisk};
    h.OnEvent(ev);
    EXPECT_FALSE(Has(kCdrom));
    EXPECT_TRUE(Has(kOther));
}

// Three forked writers each run 150 load-change-save rounds on their own slot of kOther, slots 1
// to 3, while the parent adds and removes kCdrom 60 times. An update lost between one process's
// Load and Save would leave some tick below 150.
TEST_F(PinCachePruning, WritersInOtherProcessesLoseNothing) {
    constexpr int kWriters = 3;
    constexpr int kRounds = 150;
    AddDevice(kOther, "4243", "APP0");
    pid_t writers[kWriters];
    for (int w = 0; w < kWriters; ++w) {
        writers[w] = fork();
        if (writers[w] == 0) {
            // An SKF-library-like writer: read-change-write of its own slot.
            for (int i = 0; i < kRounds; ++i) {
                PinCacheSession s;
                PinCacheTable t;
                // Exit codes 2, 3 and 4 tell which step failed in the child. _exit skips the
                // atexit handlers and static destructors the forked copy inherited.
                if (s.Load(&t) != 0) _exit(2);
                PinCacheDevice* d = PinCache_FindDevice(&t, kOther.c_str(), kOther.size() + 1);
                if (d == nullptr) _exit(3);
                PinCacheSlot& slot = d->slots[w + 1];
                std::snprintf(slot.appName, sizeof slot.appName, "W%d", w);
                std::strcpy(reinterpret_cast<char*>(slot.pin), "1");
                slot.pinLength = 1;
                // tick[0] is one byte, and 150 rounds stay below its wrap at 256.
                slot.tick[0] = static_cast<uint8_t>(slot.tick[0] + 1);
                if (s.Save(&t) != 0) _exit(4);
            }
            _exit(0);
        }
    }
    std::set<uint32_t> users = {kv::plat::UserId()};
    srv::DeviceEventHandler h(reg_, nullptr, &users);
    DeviceEvent ev;
    ev.kind = DeviceEvent::Kind::kRemoval;
    ev.paths = {kCdrom, kDisk};
    for (int i = 0; i < 60; ++i) {
        AddDevice(kCdrom, "4142", "APP1");
        h.OnEvent(ev);
    }
    for (pid_t p : writers) {
        int status = 0;
        ASSERT_EQ(kv_test::WaitPid(p, &status), p);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    PinCacheTable t = Table();
    PinCacheDevice* d = PinCache_FindDevice(&t, kOther.c_str(), kOther.size() + 1);
    ASSERT_NE(d, nullptr);
    for (int w = 0; w < kWriters; ++w) EXPECT_EQ(d->slots[w + 1].tick[0], kRounds) << w;
    // The last removal in the loop leaves no kCdrom entry, even with the writers saving meanwhile.
    EXPECT_FALSE(PinCache_FindDevice(&t, kCdrom.c_str(), kCdrom.size() + 1));
}

}  // namespace

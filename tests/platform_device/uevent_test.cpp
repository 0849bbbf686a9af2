// Kernel device events: parsing captured-style messages, and the watch that
// turns them into token arrivals and removals over a fake sysfs tree.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "fake_sysfs.h"
#include "temp_folder.h"
#include "platform/device/uevent.h"
#include "platform/device/watch.h"

namespace dev = kv::plat::dev;
namespace real = kv::plat::dev::real;

namespace {

// The bound on a wait for an event already sent: generous, since a loaded
// machine may keep the watch's thread waiting for seconds.
constexpr uint32_t kEventMs = 30000;

// Builds a kernel message from "KEY=VALUE" strings.
std::string Msg(const std::string& action, const std::string& devpath,
                std::vector<std::string> env) {
    // Builds the header "action@devpath" followed by NUL-ended strings, e.g. Msg("add", "/d",
    // {"X=1"}) gives "add@/d\0ACTION=add\0DEVPATH=/d\0X=1\0".
    std::string m = action + "@" + devpath;
    m.push_back('\0');
    // ACTION and DEVPATH go first and always agree with the header; cases that need a disagreement
    // edit the finished message afterwards.
    env.insert(env.begin(), {"ACTION=" + action, "DEVPATH=" + devpath});
    for (const std::string& e : env) {
        m += e;
        m.push_back('\0');
    }
    return m;
}

const std::string kHidrawAdd = Msg(
    "add", "/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.1/0003:347A:1007.0004/hidraw/hidraw3",
    {"SUBSYSTEM=hidraw", "MAJOR=243", "MINOR=3", "DEVNAME=hidraw3", "SEQNUM=4711"});
const std::string kUsbRemove =
    Msg("remove", "/devices/pci0000:00/0000:00:14.0/usb1/1-2",
        {"SUBSYSTEM=usb", "MAJOR=189", "MINOR=5", "DEVNAME=bus/usb/001/006", "DEVTYPE=usb_device",
         "PRODUCT=347a/1007/100", "TYPE=0/0/0", "BUSNUM=001", "DEVNUM=006", "SEQNUM=4720"});

// Passes the whole string, including the final NUL, as the raw byte buffer the kernel would
// deliver.
bool Parse(const std::string& m, real::Uevent* ev) {
    return real::ParseUevent(reinterpret_cast<const uint8_t*>(m.data()), m.size(), ev);
}

}  // namespace

TEST(Uevent, ParsesKernelMessages) {
    real::Uevent ev;
    ASSERT_TRUE(Parse(kHidrawAdd, &ev));
    EXPECT_EQ(ev.action, "add");
    EXPECT_EQ(ev.subsystem, "hidraw");
    EXPECT_EQ(ev.devname, "hidraw3");
    // "hidraw/hidraw3" is 14 characters, so this compares the tail of the long DEVPATH.
    EXPECT_EQ(ev.devpath.substr(ev.devpath.size() - 14), "hidraw/hidraw3");

    // The same ev is parsed into again; only fields that this message carries are checked.
    ASSERT_TRUE(Parse(kUsbRemove, &ev));
    EXPECT_EQ(ev.action, "remove");
    EXPECT_EQ(ev.devtype, "usb_device");
    EXPECT_EQ(ev.product, "347a/1007/100");

    // The last string may lack its NUL.
    std::string cut = kHidrawAdd.substr(0, kHidrawAdd.size() - 1);
    // The cut drops only the NUL after "SEQNUM=4711", so the last string ends at the buffer's end.
    ASSERT_TRUE(Parse(cut, &ev));
    EXPECT_EQ(ev.subsystem, "hidraw");

    std::string udev = "libudev";
    udev.push_back('\0');
    // The kernel message is wrapped in udev's prefix, the form udev sends again to its listeners;
    // it must be refused even though a valid kernel message follows.
    udev += std::string("\xfe\xed\xca\xfe", 4) + kHidrawAdd;
    // Explicit lengths are needed because these literals hold embedded NULs, which the const char*
    // constructor would stop at.
    const std::string refused[] = {
        "",
        udev,                                               // udev's re-broadcast
        std::string("add\0ACTION=add\0DEVPATH=/x\0", 26),   // no '@' in the header
        Msg("add", "/devices/x", {}).replace(0, 3, "rem"),  // header and ACTION disagree
        std::string("add@/devices/x\0ACTION=add\0", 26),    // no DEVPATH
        std::string("add@/devices/y\0ACTION=add\0DEVPATH=/devices/x\0", 46),
    };
    // The size is streamed so a failure shows which case was accepted.
    for (const std::string& m : refused) EXPECT_FALSE(Parse(m, &ev)) << m.size();
    // A null buffer of length zero is refused like the empty string.
    EXPECT_FALSE(real::ParseUevent(nullptr, 0, &ev));
}

// The cases require hidraw and scsi_generic events, and USB events whose PRODUCT has vendor 347a
// and product 1007 in either letter case, to concern tokens; other products, a missing or
// unparsable PRODUCT, other subsystems and the action "online" do not.
TEST(Uevent, OnlyEventsThatMayConcernATokenCount) {
    struct Case {
        std::string msg;
        bool concerns;
    } cases[] = {
        {kHidrawAdd, true},
        {kUsbRemove, true},
        {Msg("add", "/devices/x/1-2/1-2:1.0",
             {"SUBSYSTEM=usb", "DEVTYPE=usb_interface", "PRODUCT=347A/1007/0"}),
         true},
        {Msg("bind", "/devices/x/1-2/1-2:1.0",
             {"SUBSYSTEM=usb", "PRODUCT=347a/1007/100", "DRIVER=usb-storage"}),
         true},
        {Msg("add", "/devices/x/host6/target6:0:0/6:0:0:0/scsi_generic/sg2",
             {"SUBSYSTEM=scsi_generic", "DEVNAME=sg2"}),
         true},
        {Msg("add", "/devices/x/1-3",
             {"SUBSYSTEM=usb", "DEVTYPE=usb_device", "PRODUCT=46d/c52b/1201"}),
         false},
        {Msg("add", "/devices/x/1-3", {"SUBSYSTEM=usb", "PRODUCT=347a/1008/100"}), false},
        {Msg("add", "/devices/x/1-3", {"SUBSYSTEM=usb", "PRODUCT=garbage"}), false},
        {Msg("add", "/devices/x/1-3", {"SUBSYSTEM=usb"}), false},
        {Msg("add", "/devices/virtual/net/veth0", {"SUBSYSTEM=net"}), false},
        {Msg("online", "/devices/x/hidraw/hidraw3", {"SUBSYSTEM=hidraw"}), false},
    };
    for (const Case& c : cases) {
        real::Uevent ev;
        // Each message must parse first, so a wrong answer comes from ConcernsTokens and not from
        // parsing.
        ASSERT_TRUE(Parse(c.msg, &ev)) << c.msg;
        EXPECT_EQ(real::ConcernsTokens(ev), c.concerns) << c.msg;
    }
}

namespace {

// Stands a datagram socket pair in for the kernel's event socket: the test sends on sp_[0], the
// watch reads sp_[1], and sysfs is a fake tree inside a temp folder.
class UeventWatch : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = std::make_unique<kv_test::TempFolder>("uevent-test");
        dir_ = folder_->path();
        sys_ = std::make_unique<kv_test::FakeSysfs>(dir_ + "/sys");
        // SOCK_DGRAM keeps each message a separate datagram, as kernel events arrive.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sp_), 0);
    }
    void TearDown() override {
        // The watch is destroyed first, since it reads the fake sysfs tree that the folder reset
        // deletes.
        watch_.reset();
        if (sp_[0] >= 0) ::close(sp_[0]);
        folder_.reset();
    }
    void Start() {
        auto reg = std::make_shared<real::RealRegistry>(
            real::RealRegistry::Options{dir_ + "/sys", dir_ + "/dev", nullptr});
        watch_ = dev::CreateUeventWatchOnFd(sp_[1], reg, 20, 500);
        ASSERT_NE(watch_, nullptr);
    }
    void Send(const std::string& m) {
        // The whole message must go out in one send, or the watch would see it split.
        ASSERT_EQ(::send(sp_[0], m.data(), m.size(), 0), static_cast<ssize_t>(m.size()));
    }

    std::unique_ptr<kv_test::TempFolder> folder_;
    std::string dir_;
    std::unique_ptr<kv_test::FakeSysfs> sys_;
    // Starts at -1 so TearDown closes only a descriptor that socketpair actually made.
    int sp_[2] = {-1, -1};
    std::unique_ptr<dev::DeviceWatch> watch_;
};

}  // namespace

TEST_F(UeventWatch, ArrivalGrowthAndRemovalOfARealToken) {
    // A token present before the watch starts is not announced.
    sys_->AddUsb("1-1", "347a", "1007", "OLD");
    sys_->AddHid("1-1", 0, kv_test::TokenHidDescriptor(), "hidraw0", "243:0");
    Start();
    std::vector<dev::DeviceEvent> ev;
    // Wait returns false when its timeout passes with no event.
    EXPECT_FALSE(watch_->Wait(30, &ev));

    // The USB device comes first, its nodes later: no arrival without a node.
    sys_->AddUsb("1-2", "347a", "1007", "KV0001");
    Send(Msg("add", "/devices/usb1/1-2",
             {"SUBSYSTEM=usb", "DEVTYPE=usb_device", "PRODUCT=347a/1007/100"}));
    // The USB device exists but has no hidraw node yet, so no arrival may come within 150 ms.
    EXPECT_FALSE(watch_->Wait(150, &ev));

    sys_->AddHid("1-2", 1, kv_test::TokenHidDescriptor(), "hidraw3", "243:3");
    Send(kHidrawAdd);
    ASSERT_TRUE(watch_->Wait(kEventMs, &ev));
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].kind, dev::DeviceEvent::Kind::kArrival);
    EXPECT_EQ(ev[0].serial, "KV0001");
    ASSERT_EQ(ev[0].paths.size(), 1u);
    // The path names vendor, product and the port "1-2" from the fake tree.
    EXPECT_NE(ev[0].paths[0].find("hid#vid_347a&pid_1007#p1-2&s"), std::string::npos);

    // The CD-ROM's SCSI generic node follows: the token arrives again with both.
    sys_->AddStorage("1-2", 0, 6, {{0, 5, "sg2", "21:2"}});
    Send(Msg("add", "/devices/usb1/1-2/1-2:1.0/host6/target6:0:0/6:0:0:0/scsi_generic/sg2",
             {"SUBSYSTEM=scsi_generic", "DEVNAME=sg2"}));
    ASSERT_TRUE(watch_->Wait(kEventMs, &ev));
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].kind, dev::DeviceEvent::Kind::kArrival);
    ASSERT_EQ(ev[0].paths.size(), 2u);
    EXPECT_NE(ev[0].paths[0].find("usbstor#cdrom"), std::string::npos);
    // Kept to check that the later removal reports exactly these paths.
    std::vector<std::string> paths = ev[0].paths;

    // Events of other devices change nothing.
    Send(Msg("add", "/devices/usb1/1-3", {"SUBSYSTEM=usb", "PRODUCT=46d/c52b/1201"}));
    Send("garbage");
    // A foreign product's event and an unparsable datagram must both yield nothing.
    EXPECT_FALSE(watch_->Wait(100, &ev));

    // Removal: a burst of events, one removal with the paths the token had.
    sys_->Remove("1-2");
    Send(Msg("remove", "/devices/usb1/1-2/1-2:1.1/0003:347A:1007.0004/hidraw/hidraw3",
             {"SUBSYSTEM=hidraw"}));
    Send(Msg("remove", "/devices/usb1/1-2/1-2:1.0/host6/target6:0:0/6:0:0:0/scsi_generic/sg2",
             {"SUBSYSTEM=scsi_generic"}));
    Send(kUsbRemove);
    // Three removal events for one device must come out as a single removal.
    ASSERT_TRUE(watch_->Wait(kEventMs, &ev));
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].kind, dev::DeviceEvent::Kind::kRemoval);
    EXPECT_EQ(ev[0].serial, "KV0001");
    EXPECT_EQ(ev[0].paths, paths);
    // Nothing more may follow the coalesced removal.
    EXPECT_FALSE(watch_->Wait(100, &ev));

    // The token present from the start leaves too.
    sys_->Remove("1-1");
    Send(Msg("remove", "/devices/usb1/1-1", {"SUBSYSTEM=usb", "PRODUCT=347a/1007/100"}));
    ASSERT_TRUE(watch_->Wait(kEventMs, &ev));
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].serial, "OLD");
}

TEST_F(UeventWatch, CancelWakesAWaitingThread) {
    Start();
    std::vector<dev::DeviceEvent> ev;
    auto start = std::chrono::steady_clock::now();
    // Cancel comes from a second thread after 50 ms, while Wait below is blocked with the largest
    // timeout; the time check after the join shows that Cancel, not the timeout, ended the wait.
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        watch_->Cancel();
    });
    EXPECT_FALSE(watch_->Wait(0xFFFFFFFFu, &ev));
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kEventMs));
}

TEST(DeviceWatch, FolderAndKernelEventsTogether) {
    kv_test::TempFolder folder("watch-test");
    const std::string dir = folder.path();
    // CreateDeviceWatch takes its token folder from this variable; a ".dev" descriptor written
    // there after it starts must yield one arrival with the descriptor's serial.
    ASSERT_EQ(setenv("KVSOFT_TOKEN_DIR", dir.c_str(), 1), 0);
    std::unique_ptr<dev::DeviceWatch> watch = dev::CreateDeviceWatch();
    ASSERT_NE(watch, nullptr);
    kv_test::PutFile(dir + "/SIMA.dev", "serial=SIMA\nvid=347a\npid=1007\ninterfaces=cdrom\n");
    std::vector<dev::DeviceEvent> ev;
    ASSERT_TRUE(watch->Wait(kEventMs, &ev));
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].serial, "SIMA");
    unsetenv("KVSOFT_TOKEN_DIR");
    watch.reset();
    // The folder is deleted and the variable then points below it, so the next watch has no token
    // folder.
    std::filesystem::remove_all(dir);
    // Without a token folder the kernel's events alone are watched (where
    // this machine lets a process open the uevent socket).
    ASSERT_EQ(setenv("KVSOFT_TOKEN_DIR", (dir + "/none").c_str(), 1), 0);
    watch = dev::CreateDeviceWatch();
    // A null watch is accepted here, since the kernel's event socket may be closed to this
    // process.
    if (watch) {
        EXPECT_FALSE(watch->Wait(20, &ev));
    }
    unsetenv("KVSOFT_TOKEN_DIR");
}

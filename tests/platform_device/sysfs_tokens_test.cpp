// Discovery of real tokens over a fake sysfs tree, the device paths it hands
// out (read back with the device library's own path rules) and their mapping
// back to the hidraw and SCSI generic nodes.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "fake_sysfs.h"
#include "temp_folder.h"
#include "platform/device/merged_registry.h"
#include "platform/device/sim_tokens.h"
#include "platform/device/sysfs_tokens.h"

namespace dev = kv::plat::dev;
namespace real = kv::plat::dev::real;
using kv_test::FakeSysfs;

namespace {

// Each char is cast to unsigned char before tolower, because a negative char value (a byte above
// 0x7F) passed to tolower is undefined behaviour.
std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}
// Same cast as Lower. The tests feed the upper-cased copy to the path readers to show that letter
// case changes nothing.
std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The device library's reading of paths, restated: the vendor and product of
// a USB path, the interface it opens for a USB device, the identity test and
// the transport kind.
bool LibUsbVidPid(const std::string& path, unsigned* vid, unsigned* pid) {
    size_t a = path.find('#');
    if (a == std::string::npos) return false;
    size_t b = path.find('#', a + 1);
    std::string part =
        Lower(path.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1));
    // sscanf returns how many fields it converted, so both ids must be present. Each %4x takes at
    // most four hex digits.
    return std::sscanf(part.c_str(), "vid_%4x&pid_%4x", vid, pid) == 2;
}

// The caller must lower-case the path first, since the search is for a lower-case 'u' (the start
// of "usb" or "usbstor") and runs up to the last '#'. Each '#' between them becomes a backslash,
// and the class braces are dropped. Without a 'u' before a '#', the result is empty.
std::string LibNode(const std::string& lower_path) {
    size_t u = lower_path.find('u');
    size_t last = lower_path.rfind('#');
    if (u == std::string::npos || last == std::string::npos || last <= u) return {};
    std::string node = lower_path.substr(u, last - u);
    for (char& c : node)
        if (c == '#') c = '\\';
    return node;
}

// The walk descends by first child from the USB node, then asks for an interface path in the order
// CD-ROM, HID, disk. The first non-empty answer wins.
std::string LibTokenPath(dev::DeviceRegistry& reg, const std::string& usb_path) {
    std::string lower = Lower(usb_path);
    std::string node = LibNode(lower);
    if (node.empty()) return lower;
    // The 16-level cap ends the walk even if Children kept returning nodes.
    for (int depth = 0; depth < 16; ++depth) {
        std::vector<std::string> kids = reg.Children(node);
        if (kids.empty()) break;
        node = kids.front();
    }
    for (dev::InterfaceKind k :
         {dev::InterfaceKind::kCdrom, dev::InterfaceKind::kHid, dev::InterfaceKind::kDisk}) {
        std::string p = reg.InterfacePath(node, k);
        if (!p.empty()) return p;
    }
    // With no interface of any kind, the walk returns the lower-cased USB path itself.
    // TokensWithFewerInterfaces expects this for the token without SCSI generic nodes.
    return lower;
}

// The identity test returns true only for vendor 0x347A and product 0x1007. Paths that contain
// "hid" are read directly. All other paths are checked through the registry's parent of their
// node.
bool LibIsSelfToken(dev::DeviceRegistry& reg, const std::string& path) {
    std::string p = Lower(path);
    unsigned vid = 0, pid = 0;
    // Any "hid" in the path, the serial included, selects this branch. This is why the tests check
    // that non-HID paths never contain "hid".
    if (p.find("hid") != std::string::npos) {
        size_t hash = p.find('#');
        int used = 0;
        // %n is stored only if matching reaches the trailing '#', and it does not count in
        // sscanf's return value. So used == 0 means that '#' is missing. The size check rejects a
        // path that ends right after that '#'.
        if (hash == std::string::npos ||
            std::sscanf(p.c_str() + hash, "#vid_%4x&pid_%4x#%n", &vid, &pid, &used) != 2 ||
            used == 0 || p.size() <= hash + static_cast<size_t>(used))
            return false;
    } else {
        std::string node = LibNode(p);
        std::string parent;
        // ParentId fails for a node the registry no longer knows, for example after another token
        // takes the same port.
        if (node.empty() || !reg.ParentId(node, &parent)) return false;
        // The parent has the form "USB\VID_347A&PID_1007&MI_00\P3-1.4&S...", so the ids sit
        // between its first two backslashes. A trailing "&mi_00" is left over after pid and
        // ignored by sscanf.
        size_t a = parent.find('\\');
        if (a == std::string::npos) return false;
        size_t b = parent.find('\\', a + 1);
        std::string ids =
            Lower(parent.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1));
        if (std::sscanf(ids.c_str(), "vid_%4x&pid_%4x", &vid, &pid) != 2) return false;
    }
    return vid == 0x347A && pid == 0x1007;
}

// The class is the text from the first '{' to the end. The returned pointer is the library's own
// ClassOf string, so EXPECT_STREQ can compare the two directly. No brace or an unknown class gives
// "".
const char* LibClassOf(const std::string& path) {
    size_t brace = path.find('{');
    if (brace == std::string::npos) return "";
    std::string cls = Lower(path.substr(brace));
    for (dev::InterfaceKind k :
         {dev::InterfaceKind::kCdrom, dev::InterfaceKind::kHid, dev::InterfaceKind::kDisk})
        if (cls == dev::ClassOf(k)) return dev::ClassOf(k);
    return "";
}

// Each test gets its own temporary folder holding a fake sys tree and an empty dev tree.
// RealRegistry reads both roots and opens nodes through FakeIo. FakeIo maps node paths to a major,
// a minor and an optional errno, and it counts opens and closes.
class SysfsTree : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = std::make_unique<kv_test::TempFolder>("sysfs-test");
        dir_ = folder_->path();
        sys_ = std::make_unique<FakeSysfs>(dir_ + "/sys");
        kv_test::MkdirP(dir_ + "/dev");
        io_ = std::make_shared<kv_test::FakeIo>();
        reg_ = std::make_unique<real::RealRegistry>(
            real::RealRegistry::Options{dir_ + "/sys", dir_ + "/dev", io_});
    }
    void TearDown() override { folder_.reset(); }

    // A composite token: disk on LUN 0 and CD-ROM on LUN 1 of interface 0, a
    // keyboard-like HID interface 1 and the token's HID interface 2.
    void AddFullToken(const std::string& port, const char* serial, int base) {
        // Node numbering follows base. For base 4 it gives disk sg4 (LUN 0, type 0), CD-ROM sg5
        // (LUN 1, type 5), keyboard hidraw4 on interface 1 and token hidraw5 on interface 2, which
        // matches InterfacesInPreferredOrderWithTheirReportLengths.
        sys_->AddUsb(port, "347a", "1007", serial);
        std::string b = std::to_string(base);
        sys_->AddStorage(
            port, 0, base,
            {{0, 0, "sg" + b, "21:" + b},
             {1, 5, "sg" + std::to_string(base + 1), "21:" + std::to_string(base + 1)}});
        sys_->AddHid(port, 1, kv_test::KeyboardDescriptor(), "hidraw" + b, "243:" + b);
        sys_->AddHid(port, 2, kv_test::TokenHidDescriptor(), "hidraw" + std::to_string(base + 1),
                     "243:" + std::to_string(base + 1));
        // Each /dev node is registered with the same major:minor that the fake sysfs records for
        // it. PathsMapBackToTheirNodes later breaks this match on purpose.
        io_->nodes[dir_ + "/dev/sg" + b] = {21, static_cast<uint32_t>(base)};
        io_->nodes[dir_ + "/dev/sg" + std::to_string(base + 1)] = {21,
                                                                   static_cast<uint32_t>(base + 1)};
        io_->nodes[dir_ + "/dev/hidraw" + b] = {243, static_cast<uint32_t>(base)};
        io_->nodes[dir_ + "/dev/hidraw" + std::to_string(base + 1)] = {
            243, static_cast<uint32_t>(base + 1)};
    }

    std::unique_ptr<kv_test::TempFolder> folder_;
    std::string dir_;
    std::unique_ptr<FakeSysfs> sys_;
    std::shared_ptr<kv_test::FakeIo> io_;
    std::unique_ptr<real::RealRegistry> reg_;
};

}  // namespace

TEST_F(SysfsTree, DiscoveryListsTokensInPortOrder) {
    std::vector<std::string> usb;
    // An empty tree still succeeds and simply lists nothing.
    ASSERT_EQ(reg_->UsbDevicePaths(&usb), dev::kOk);
    EXPECT_TRUE(usb.empty());

    // Ports are added out of order. They must come back as 1-2, 1-10, 2-1, so ports are compared
    // by number within each part, not as strings (string order would put "1-10" before "1-2"). The
    // upper-case "347A" of 2-1 must still match.
    sys_->AddUsb("1-10", "347a", "1007", "TEN");
    sys_->AddHid("1-10", 0, kv_test::TokenHidDescriptor(), "hidraw1", "243:1");
    sys_->AddUsb("2-1", "347A", "1007", "BUS2");
    sys_->AddHid("2-1", 0, kv_test::TokenHidDescriptor(), "hidraw2", "243:2");
    sys_->AddUsb("1-2", "347a", "1007", "TWO");
    sys_->AddHid("1-2", 0, kv_test::TokenHidDescriptor(), "hidraw0", "243:0");
    sys_->AddUsb("1-3", "046d", "c52b", "MOUSE");  // another vendor
    sys_->AddUsb("1-4", "347a", "1008", "OTHER");  // another product

    std::vector<real::SysfsToken> tokens = reg_->Tokens();
    ASSERT_EQ(tokens.size(), 3u);
    EXPECT_EQ(tokens[0].port, "1-2");
    EXPECT_EQ(tokens[1].port, "1-10");
    EXPECT_EQ(tokens[2].port, "2-1");
    EXPECT_EQ(tokens[0].serial, "TWO");

    ASSERT_EQ(reg_->UsbDevicePaths(&usb), dev::kOk);
    ASSERT_EQ(usb.size(), 3u);
    // The path is lower-case throughout, with the port and serial packed into the third '#' part
    // as "p<port>&s<hex digits>".
    EXPECT_EQ(usb[0],
              "\\\\?\\usb#vid_347a&pid_1007#p1-2&s54574f#{a5dcbf10-6530-11d2-901f-00c04fb951ed}");
    for (const std::string& p : usb) {
        unsigned vid, pid;
        ASSERT_TRUE(LibUsbVidPid(p, &vid, &pid)) << p;
        EXPECT_EQ(vid, 0x347Au);
        EXPECT_EQ(pid, 0x1007u);
    }
}

TEST_F(SysfsTree, InterfacesInPreferredOrderWithTheirReportLengths) {
    AddFullToken("3-1.4", "KV0001", 4);
    std::vector<real::SysfsToken> tokens = reg_->Tokens();
    ASSERT_EQ(tokens.size(), 1u);
    const real::SysfsToken& t = tokens[0];
    // Four interfaces are expected: the keyboard HID without feature reports is kept in the list,
    // but it sorts after the token's HID.
    ASSERT_EQ(t.interfaces.size(), 4u);
    // CD-ROM, then HID (the interface with feature reports first), then disk.
    EXPECT_EQ(t.interfaces[0].kind, dev::InterfaceKind::kCdrom);
    EXPECT_EQ(t.interfaces[0].node, "sg5");
    EXPECT_EQ(t.interfaces[0].lun, 1u);
    EXPECT_EQ(t.interfaces[1].kind, dev::InterfaceKind::kHid);
    EXPECT_EQ(t.interfaces[1].node, "hidraw5");
    EXPECT_EQ(t.interfaces[1].ifnum, 2u);
    EXPECT_TRUE(t.interfaces[1].caps_ok);
    EXPECT_EQ(t.interfaces[1].caps.feature_len, 512);
    EXPECT_EQ(t.interfaces[1].caps.input_len, 65);
    EXPECT_EQ(t.interfaces[2].kind, dev::InterfaceKind::kHid);
    EXPECT_EQ(t.interfaces[2].caps.feature_len, 0);
    EXPECT_EQ(t.interfaces[3].kind, dev::InterfaceKind::kDisk);
    EXPECT_EQ(t.interfaces[3].node, "sg4");
    EXPECT_EQ(t.interfaces[3].major, 21u);
    EXPECT_EQ(t.interfaces[3].minor, 4u);

    // PreferredPaths gives one path per kind, in the order CD-ROM, HID, disk. For HID it takes the
    // first-listed interface, the one with 512-byte feature reports.
    std::vector<std::string> paths = real::PreferredPaths(t);
    ASSERT_EQ(paths.size(), 3u);
    EXPECT_EQ(paths[0],
              "\\\\?\\usbstor#cdrom&ven_347a&prod_1007#p3-1.4&s4b5630303031&i0&l1#{53f56308-b6bf-"
              "11d0-94f2-00a0c91efb8b}");
    EXPECT_EQ(paths[1],
              "\\\\?\\hid#vid_347a&pid_1007#p3-1.4&s4b5630303031&i2#{4d1e55b2-f16f-11cf-88cb-"
              "001111000030}");
    EXPECT_EQ(paths[2],
              "\\\\?\\usbstor#disk&ven_347a&prod_1007#p3-1.4&s4b5630303031&i0&l0#{53f56307-b6bf-"
              "11d0-94f2-00a0c91efb8b}");

    // The device library's walk ends at the CD-ROM; every interface path passes
    // its identity test in any case and names its transport's class.
    std::vector<std::string> usb;
    ASSERT_EQ(reg_->UsbDevicePaths(&usb), dev::kOk);
    ASSERT_EQ(usb.size(), 1u);
    // The result does not depend on the case of the input, because LibTokenPath lower-cases before
    // walking.
    EXPECT_EQ(LibTokenPath(*reg_, usb[0]), paths[0]);
    EXPECT_EQ(LibTokenPath(*reg_, Upper(usb[0])), paths[0]);
    const dev::InterfaceKind kinds[] = {dev::InterfaceKind::kCdrom, dev::InterfaceKind::kHid,
                                        dev::InterfaceKind::kDisk};
    for (size_t i = 0; i < paths.size(); ++i) {
        EXPECT_TRUE(LibIsSelfToken(*reg_, paths[i])) << paths[i];
        EXPECT_TRUE(LibIsSelfToken(*reg_, Upper(paths[i]))) << paths[i];
        EXPECT_STREQ(LibClassOf(paths[i]), dev::ClassOf(kinds[i]));
        // A "hid" in a CD-ROM or disk path would send LibIsSelfToken into its HID branch and read
        // the wrong fields.
        if (kinds[i] != dev::InterfaceKind::kHid) {
            EXPECT_EQ(paths[i].find("hid"), std::string::npos) << paths[i];
        }
    }
    // Parents as the identity test reads them.
    std::string parent;
    // The parent chain runs from the CD-ROM node to the interface-0 id with MI_00, then to the
    // device id, both written in upper case.
    ASSERT_TRUE(reg_->ParentId(LibNode(paths[0]), &parent));
    EXPECT_EQ(parent, "USB\\VID_347A&PID_1007&MI_00\\P3-1.4&S4B5630303031");
    ASSERT_TRUE(reg_->ParentId(parent, &parent));
    EXPECT_EQ(parent, "USB\\VID_347A&PID_1007\\P3-1.4&S4B5630303031");
}

TEST_F(SysfsTree, TokensWithFewerInterfaces) {
    // HID only.
    sys_->AddUsb("1-1", "347a", "1007", "HIDONLY");
    // Port 1-1 gets a HID interface only, port 1-2 gets mass storage with no usable SCSI generic
    // node, and port 1-3 gets a disk only.
    sys_->AddHid("1-1", 0, kv_test::TokenHidDescriptor(), "hidraw0", "243:0");
    // Mass storage without SCSI generic nodes (the sg module not loaded) and a
    // SCSI device of another type: no interface at all.
    sys_->AddUsb("1-2", "347a", "1007", "NOSG");
    // LUN 0 is a CD-ROM type without an sg node. LUN 1 has an sg node but is of type 1, neither
    // disk nor CD-ROM. Neither LUN yields an interface.
    sys_->AddStorage("1-2", 0, 7, {{0, 5, "", ""}, {1, 1, "sg9", "21:9"}});
    // Disk only.
    sys_->AddUsb("1-3", "347a", "1007", "DISK");
    sys_->AddStorage("1-3", 0, 8, {{0, 0, "sg3", "21:3"}});

    std::vector<std::string> usb;
    ASSERT_EQ(reg_->UsbDevicePaths(&usb), dev::kOk);
    ASSERT_EQ(usb.size(), 3u);
    EXPECT_STREQ(LibClassOf(LibTokenPath(*reg_, usb[0])), dev::kClassHid);
    EXPECT_EQ(LibTokenPath(*reg_, usb[1]), Lower(usb[1]));  // no interface: its own USB path
    EXPECT_STREQ(LibClassOf(LibTokenPath(*reg_, usb[2])), dev::kClassDisk);
    std::vector<real::SysfsToken> tokens = reg_->Tokens();
    // tokens[1] is port 1-2 by port order, the token with no interface.
    EXPECT_TRUE(real::PreferredPaths(tokens[1]).empty());
}

// Serials with '#', a backslash, a space, braces or "hid", a missing serial and a 36-character one
// must all keep three '#' and no "hid" in the path.
TEST_F(SysfsTree, SerialNumbersNeverBreakThePathShape) {
    struct Case {
        const char* port;
        const char* serial;  // nullptr: the device has none
        const char* key;
        const char* event_name;
    } cases[] = {
        {"1-1", "A#hid\\ {x}", "p1-1&s41236869645c207b787d", "p1-1&s41236869645c207b787d"},
        {"1-2", nullptr, "p1-2&s", "p1-2&s"},
        {"1-3", "0123456789ABCDEF0123456789ABCDEF0123",
         "p1-3&s3031323334353637383941424344454630313233343536373839414243444546",
         "p1-3&s3031323334353637383941424344454630313233343536373839414243444546"},
        {"1-4", "Plain_Serial-7", "p1-4&s506c61696e5f53657269616c2d37", "Plain_Serial-7"},
    };
    for (const Case& c : cases) {
        sys_->AddUsb(c.port, "347a", "1007", c.serial);
        // Every case gets a single CD-ROM LUN, so PreferredPaths(...).at(0) is its CD-ROM path.
        sys_->AddStorage(c.port, 0, 1, {{0, 5, std::string("sg") + c.port, "21:1"}});
    }
    std::vector<real::SysfsToken> tokens = reg_->Tokens();
    ASSERT_EQ(tokens.size(), 4u);
    for (size_t i = 0; i < tokens.size(); ++i) {
        EXPECT_EQ(real::TokenKey(tokens[i]), cases[i].key);
        // In this table the event name is the serial itself only for "Plain_Serial-7". For the
        // other three cases the table expects the key.
        EXPECT_EQ(real::EventName(tokens[i]), cases[i].event_name);
        std::string path = real::PreferredPaths(tokens[i]).at(0);
        EXPECT_EQ(path.find("hid"), std::string::npos) << path;
        // The 36-character serial becomes 72 hex digits, and the whole path must still stay under
        // 260 characters.
        EXPECT_EQ(std::count(path.begin(), path.end(), '#'), 3) << path;
        EXPECT_LT(path.size(), 260u);
        EXPECT_TRUE(LibIsSelfToken(*reg_, path)) << path;
    }
}

TEST_F(SysfsTree, PathsMapBackToTheirNodes) {
    AddFullToken("1-5", "KV0001", 2);
    std::vector<real::SysfsToken> tokens = reg_->Tokens();
    ASSERT_EQ(tokens.size(), 1u);
    std::vector<std::string> paths = real::PreferredPaths(tokens[0]);
    ASSERT_EQ(paths.size(), 3u);

    std::unique_ptr<dev::HidDevice> hid;
    // An upper-case HID path must open too, read-write, and report the token descriptor's lengths.
    ASSERT_EQ(reg_->OpenHid(Upper(paths[1]), &hid), dev::kOk);
    EXPECT_TRUE(io_->last_flags & O_RDWR);
    dev::HidCaps caps;
    ASSERT_EQ(hid->GetCaps(&caps), dev::kOk);
    EXPECT_EQ(caps.feature_len, 512);
    EXPECT_EQ(caps.output_len, 65);
    hid.reset();
    // Dropping the HidDevice closes its node exactly once.
    EXPECT_EQ(io_->close_count, 1);

    std::unique_ptr<dev::ScsiDevice> scsi;
    ASSERT_EQ(reg_->OpenScsi(paths[0], &scsi), dev::kOk);
    ASSERT_EQ(reg_->OpenScsi(paths[2], &scsi), dev::kOk);
    scsi.reset();
    // Three opens so far: the HID node, then the CD-ROM and disk nodes.
    EXPECT_EQ(io_->open_count, 3);

    // The wrong call for a path, and paths of nothing present.
    EXPECT_EQ(reg_->OpenScsi(paths[1], &scsi), dev::kErrFileNotFound);
    // Each open call accepts only paths of its own transport, and a path naming LUN 7, which does
    // not exist, is not found.
    EXPECT_EQ(reg_->OpenHid(paths[0], &hid), dev::kErrFileNotFound);
    std::string gone = paths[0];
    gone.replace(gone.find("&l1"), 3, "&l7");
    EXPECT_EQ(reg_->OpenScsi(gone, &scsi), dev::kErrFileNotFound);

    // A node that is not the device sysfs names (its number was given to
    // another device) is not used.
    io_->nodes[dir_ + "/dev/sg3"] = {21, 9};
    // sg3 is this token's CD-ROM (base 2). Its sysfs number is 21:3, so a node reporting 21:9 is
    // refused.
    EXPECT_EQ(reg_->OpenScsi(paths[0], &scsi), dev::kErrFileNotFound);
    // A node this process may not open: access denied (the relay's case).
    io_->nodes[dir_ + "/dev/sg3"] = {21, 3, EACCES};
    // The third field is the errno that FakeIo returns on open. EACCES surfaces as
    // kErrAccessDenied, and 0 opens normally.
    EXPECT_EQ(reg_->OpenScsi(paths[0], &scsi), dev::kErrAccessDenied);
    io_->nodes[dir_ + "/dev/sg3"] = {21, 3, 0};
    EXPECT_EQ(reg_->OpenScsi(paths[0], &scsi), dev::kOk);
    scsi.reset();

    // Another token in the same port is not the one the path names.
    sys_->Remove("1-5");
    // The new token has the same port and node numbers but a different serial. The old path's key
    // no longer matches, so open, parent lookup and identity test all fail.
    AddFullToken("1-5", "KV0002", 2);
    std::string parent;
    EXPECT_EQ(reg_->OpenScsi(paths[0], &scsi), dev::kErrFileNotFound);
    EXPECT_FALSE(reg_->ParentId(LibNode(paths[0]), &parent));
    EXPECT_FALSE(LibIsSelfToken(*reg_, paths[0]));
    sys_->Remove("1-5");
    EXPECT_EQ(reg_->OpenHid(paths[1], &hid), dev::kErrFileNotFound);
}

TEST(RealPaths, OnlyItsOwnShapesAreClaimed) {
    const char* mine[] = {
        "\\\\?\\usb#vid_347a&pid_1007#p1-2&s41#{a5dcbf10-6530-11d2-901f-00c04fb951ed}",
        "\\\\?\\HID#VID_347A&PID_1007#P1-2&S41&I2#{4D1E55B2-F16F-11CF-88CB-001111000030}",
        "\\\\?\\usbstor#cdrom&ven_347a&prod_1007#p1-2.3.4&s&i0&l0#{53f56308-b6bf-11d0-94f2-"
        "00a0c91efb8b}",
        "usb\\vid_347a&pid_1007\\p1-2&s41",
        "USB\\VID_347A&PID_1007&MI_00\\P10-2&S41",
        "usbstor\\disk&ven_347a&prod_1007\\p1-2&s41&i0&l3",
    };
    // Claimed shapes include device-interface paths in either case, an empty serial ("&s&"),
    // backslash ids of the device, of an interface (MI_00) and of a LUN.
    for (const char* s : mine) EXPECT_TRUE(real::RealRegistry::Claims(s)) << s;
    kv::plat::dev::sim::TokenDescriptor d;
    ASSERT_TRUE(kv::plat::dev::sim::ParseDescriptor(
        "serial=P1\nvid=347a\npid=1007\ninterfaces=cdrom,hid,disk\n", &d));
    std::vector<std::string> others = {
        kv::plat::dev::sim::UsbPath(d),
        kv::plat::dev::sim::InterfacePathOf(d, dev::InterfaceKind::kCdrom),
        kv::plat::dev::sim::InterfacePathOf(d, dev::InterfaceKind::kHid),
        "usb\\vid_347a&pid_1007\\5031",
        "usbstor\\cdrom&ven_kalvio&prod_ukey&rev_1.00\\5031&0",
        // Broken or hostile shapes.
        "\\\\?\\usb#vid_347a&pid_1007#p1-2&s41#{4d1e55b2-f16f-11cf-88cb-001111000030}",  // wrong class
        "\\\\?\\usbstor#cdrom&ven_347a&prod_1007#p1-2&s41&i0#{53f56308-b6bf-11d0-94f2-"
        "00a0c91efb8b}",  // no LUN
        "\\\\?\\hid#vid_347a&pid_1007#p../../"
        "x&s41&i0#{4d1e55b2-f16f-11cf-88cb-001111000030}",
        "\\\\?\\hid#vid_347a&pid_1007#p1-2/../"
        "3&s41&i0#{4d1e55b2-f16f-11cf-88cb-001111000030}",
        "\\\\?\\hid#vid_347a&pid_1007#p1-2&s4&i0#{4d1e55b2-f16f-11cf-88cb-"
        "001111000030}",  // odd hex
        "\\\\?\\hid#vid_347a&pid_1007#p1-2&sxy&i0#{4d1e55b2-f16f-11cf-88cb-"
        "001111000030}",
        "\\\\?\\usb#vid_347a&pid_1007&mi_00#p1-2&s41#{a5dcbf10-6530-11d2-901f-"
        "00c04fb951ed}",  // the child has no path
        "usb\\vid_347a&pid_1007\\p1-2&s41\\extra",
        "/dev/hidraw0",
        "",
    };
    // Refused shapes include the simulator's own paths, ids without the "p<port>&s" key, a class
    // that does not fit the prefix, a missing LUN, "/" or ".." in the port, serial digits of odd
    // length or that are not hex, an interface-level device path, an extra id part, a raw node
    // path and the empty string.
    for (const std::string& s : others) EXPECT_FALSE(real::RealRegistry::Claims(s)) << s;
}

TEST_F(SysfsTree, MergedRegistryListsRealThenSimulatedAndRoutesEachPath) {
    AddFullToken("1-1", "REAL1", 0);
    std::string folder = dir_ + "/tokens/";
    // The descriptor file sets hid_report_len, but the descriptor parsed below omits it. The
    // matching UsbPath shows that the report length does not enter that path here.
    kv_test::PutFile(folder + "SIM1.dev",
                     "serial=SIM1\nvid=347a\npid=1007\ninterfaces=hid\nhid_report_len=512\n");
    dev::MergedRegistry merged(std::make_unique<real::RealRegistry>(
                                   real::RealRegistry::Options{dir_ + "/sys", dir_ + "/dev", io_}),
                               std::make_unique<kv::plat::dev::sim::SimRegistry>(folder));
    std::vector<std::string> usb;
    ASSERT_EQ(merged.UsbDevicePaths(&usb), dev::kOk);
    ASSERT_EQ(usb.size(), 2u);
    // Real tokens are listed first, so usb[0] is the port 1-1 token.
    EXPECT_NE(usb[0].find("#p1-1&s"), std::string::npos);
    kv::plat::dev::sim::TokenDescriptor d;
    ASSERT_TRUE(kv::plat::dev::sim::ParseDescriptor(
        "serial=SIM1\nvid=347a\npid=1007\ninterfaces=hid\n", &d));
    EXPECT_EQ(usb[1], kv::plat::dev::sim::UsbPath(d));

    std::string real_path = LibTokenPath(merged, usb[0]);
    std::string sim_path = LibTokenPath(merged, usb[1]);
    EXPECT_STREQ(LibClassOf(real_path), dev::kClassCdrom);
    EXPECT_EQ(sim_path, kv::plat::dev::sim::InterfacePathOf(d, dev::InterfaceKind::kHid));
    EXPECT_TRUE(LibIsSelfToken(merged, real_path));
    EXPECT_TRUE(LibIsSelfToken(merged, sim_path));

    std::unique_ptr<dev::ScsiDevice> scsi;
    EXPECT_EQ(merged.OpenScsi(real_path, &scsi), dev::kOk);
    std::unique_ptr<dev::HidDevice> hid;
    // The open fails because the simulator's socket is absent.
    EXPECT_EQ(merged.OpenHid(sim_path, &hid),
              dev::kErrFileNotFound);  // the simulator's socket is not there
    // Only the real CD-ROM open is counted by FakeIo.
    EXPECT_EQ(io_->open_count, 1);
}

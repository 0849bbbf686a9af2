// The service's parts in the test process: the parent USB identity of an
// interface path, the unit text, the manager's notify address, session
// records and the tool's environment, the settings, the certificate
// clean-up and the device events over a fake registry.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "BrenvoService/client_start.h"
#include "BrenvoService/device_events.h"
#include "BrenvoService/parent_vid_pid.h"
#include "BrenvoService/service_install.h"
#include "BrenvoService/stale_certs.h"
#include "BrenvoService/tool_notice.h"
#include "common/notify_socket.h"
#include "common/suite_settings.h"
#include "platform/debug_out.h"
#include "platform/login_sessions.h"
#include "platform/service_manager_notify.h"
#include "run_names.h"
#include "service_support.h"

namespace {

using kv::plat::dev::DeviceEvent;

// Interface paths in the form the parsers take: a "\\?\" prefix, then parts joined by "#", the
// last one in braces. kCdrom and kDisk share the serial part 4142&0 and differ in their second
// part, while kHid is not a usbstor path, so IsMassStorageInterface turns it down.
const std::string kCdrom =
    "\\\\?\\usbstor#cdrom&ven_kalvio&prod_ukey&rev_1.00#4142&0#{53f56308-b6bf-11d0-94f2-"
    "00a0c91efb8b}";
const std::string kDisk =
    "\\\\?\\usbstor#disk&ven_kalvio&prod_ukey&rev_1.00#4142&0#{53f56307-b6bf-11d0-94f2-"
    "00a0c91efb8b}";
const std::string kHid =
    "\\\\?\\hid#vid_347a&pid_1007#4142&0#{4d1e55b2-f16f-11cf-88cb-001111000030}";

// A registry that knows parent identifiers only.
class ParentRegistry : public kv::plat::dev::DeviceRegistry {
public:
    // Keys must be in the exact text InstanceOfInterfacePath yields (lower case, "\" between
    // parts), because ParentId looks them up with no case folding.
    std::map<std::string, std::string> parents;  // instance -> parent id
    // ParentId appends every instance it is asked for, found or not, in call order.
    std::vector<std::string> asked;
    // The other registry calls report nothing, and both opens return 2 with no device. Of these
    // overrides, only ParentId gives the code under test data.
    uint32_t UsbDevicePaths(std::vector<std::string>*) override { return 0; }
    std::vector<std::string> Children(const std::string&) override { return {}; }
    std::string InterfacePath(const std::string&, kv::plat::dev::InterfaceKind) override {
        return {};
    }
    // An unknown instance returns false and leaves *parent as the caller set it.
    bool ParentId(const std::string& instance, std::string* parent) override {
        asked.push_back(instance);
        auto it = parents.find(instance);
        if (it == parents.end()) return false;
        *parent = it->second;
        return true;
    }
    uint32_t OpenHid(const std::string&, std::unique_ptr<kv::plat::dev::HidDevice>*) override {
        return 2;
    }
    uint32_t OpenScsi(const std::string&, std::unique_ptr<kv::plat::dev::ScsiDevice>*) override {
        return 2;
    }
};

// The cases fix the rule. The path is taken in lower case from its first "u" up to its last "#",
// with each "#" before that turned into "\". It fails with 512 when there is no "u", when a "#"
// comes before that "u", or when no "#" follows it. For "u#" the span before the last "#" is just
// "u".
TEST(ParentVidPid, InstanceOfThePath) {
    struct Case {
        std::string path;
        uint32_t result;
        std::string instance;
    } cases[] = {
        {kCdrom, 0, "usbstor\\cdrom&ven_kalvio&prod_ukey&rev_1.00\\4142&0"},
        {"\\\\?\\USBSTOR#DISK&VEN_X#AB&0#{CLASS}", 0, "usbstor\\disk&ven_x\\ab&0"},  // upper case
        {"\\\\?\\scsi#disk#1#{x}", 512, ""},                                         // no "u"
        {"\\\\?\\x#y#z", 512, ""},                                                   // no "u"
        {"ab#cd#usb", 512, ""},  // "#" before "u"
        {"usb", 512, ""},        // no "#"
        {"", 512, ""},
        {"u#", 0, "u"},
    };
    for (const Case& c : cases) {
        std::string inst;
        EXPECT_EQ(srv::InstanceOfInterfacePath(c.path, &inst), c.result) << c.path;
        // On failure inst is not compared, so what the function leaves in it then is open.
        if (c.result == 0) {
            EXPECT_EQ(inst, c.instance) << c.path;
        }
    }
}

// Success needs a "\". The part after it must read VID_xxxx&PID_xxxx, in either letter case and
// closed by "\" or by the end, to yield its numbers. Any other shape there, empty digits included,
// still returns 0 but gives 0/0.
TEST(ParentVidPid, IdentityOfTheParent) {
    struct Case {
        const char* parent;
        uint32_t result;
        uint16_t vid, pid;
    } cases[] = {
        {"USB\\VID_347A&PID_1007\\0123", 0, 0x347A, 0x1007},
        {"USB\\vid_347a&pid_1007", 0, 0x347A, 0x1007},        // the end closes the part
        {"USB\\VID_0781&PID_5567\\4C53", 0, 0x0781, 0x5567},  // another vendor: its identity
        {"USB\\ROOT_HUB30\\4&1A2B", 0, 0, 0},                 // another form: 0/0
        {"USB\\VID_347A&XID_1007\\1", 0, 0, 0},               // half a match: 0/0
        {"USB\\VID_&PID_1007\\1", 0, 0, 0},
        {"USBVID_347A&PID_1007", 512, 0, 0},  // no "\"
        {"", 512, 0, 0},
    };
    for (const Case& c : cases) {
        // Both outputs start at 0xFFFF, so every case, the 512 ones included, proves that the
        // function writes 0 to both when it finds no identity.
        uint16_t vid = 0xFFFF, pid = 0xFFFF;
        EXPECT_EQ(srv::VidPidOfParentId(c.parent, &vid, &pid), c.result) << c.parent;
        EXPECT_EQ(vid, c.vid) << c.parent;
        EXPECT_EQ(pid, c.pid) << c.parent;
    }
}

// GetParentVidPid chains the two parsers through the registry: path to instance, ParentId to the
// parent id, then parent id to VID and PID.
TEST(ParentVidPid, ThroughTheRegistry) {
    ParentRegistry reg;
    reg.parents["usbstor\\cdrom&ven_kalvio&prod_ukey&rev_1.00\\4142&0"] =
        "USB\\VID_347A&PID_1007\\4142";
    uint16_t vid = 1, pid = 1;
    EXPECT_EQ(srv::GetParentVidPid(kCdrom, reg, &vid, &pid), 0u);
    EXPECT_EQ(vid, 0x347A);
    EXPECT_EQ(pid, 0x1007);
    // kDisk's instance has no parent in reg, so the call fails with 512 and resets vid, which the
    // call before left at 0x347A, to 0.
    EXPECT_EQ(srv::GetParentVidPid(kDisk, reg, &vid, &pid), 512u);  // not present
    EXPECT_EQ(vid, 0);
    EXPECT_TRUE(srv::IsMassStorageInterface(kCdrom));
    EXPECT_TRUE(srv::IsMassStorageInterface(kDisk));
    EXPECT_FALSE(srv::IsMassStorageInterface(kHid));
}

// UnitExecStart returns the path in double quotes, escaping '"' and '\' with a backslash and
// doubling '%' and '$'. It refuses a relative path and one holding a newline, a tab or 0x7f,
// giving an empty result. Here /a b/"q"\x%n$HOME becomes "/a b/\"q\"\\x%%n$$HOME", quotes
// included.
TEST(UnitFile, ExecStartQuotedAndEscaped) {
    EXPECT_EQ(srv::UnitExecStart("/opt/KALVIO/Tovren_Brenvo_SRV"),
              "\"/opt/KALVIO/Tovren_Brenvo_SRV\"");
    EXPECT_EQ(srv::UnitExecStart("/a b/\"q\"\\x%n$HOME"), "\"/a b/\\\"q\\\"\\\\x%%n$$HOME\"");
    EXPECT_FALSE(srv::UnitExecStart("relative/path"));
    EXPECT_FALSE(srv::UnitExecStart("/bad\npath"));
    EXPECT_FALSE(srv::UnitExecStart("/bad\tpath"));
    EXPECT_FALSE(srv::UnitExecStart("/bad\x7f"));
    // UnitFileText puts the ExecStart text in exactly as given, already quoted, and writes the
    // group after Group=.
    const std::string unit = srv::UnitFileText("\"/x\"", "kvsoft");
    for (const char* line :
         {"Description=Tovren For Kalvio Service(X64)\n", "Type=notify\n", "ExecStart=\"/x\"\n",
          "User=root\n", "Group=kvsoft\n", "KillMode=process\n", "WantedBy=multi-user.target\n"})
        EXPECT_NE(unit.find(line), std::string::npos) << line;
    // An empty group leaves the Group= key out altogether rather than writing it with no value.
    EXPECT_EQ(srv::UnitFileText("\"/x\"", "").find("Group="), std::string::npos);
}

// For a path address the length is the offset of sun_path plus the text and its closing NUL: for
// /run/systemd/notify, 19 + 1 gives 20.
TEST(ManagerNotify, AddressForms) {
    sockaddr_un a;
    socklen_t len = 0;
    ASSERT_TRUE(kv::plat::ParseNotifySocketAddress("/run/systemd/notify", &a, &len));
    EXPECT_STREQ(a.sun_path, "/run/systemd/notify");
    EXPECT_EQ(len, offsetof(sockaddr_un, sun_path) + 20);
    // A leading "@" becomes a NUL at sun_path[0], and the length counts no closing NUL: for
    // "@abs/name", 1 + 8 gives 9.
    ASSERT_TRUE(kv::plat::ParseNotifySocketAddress("@abs/name", &a, &len));
    EXPECT_EQ(a.sun_path[0], '\0');
    EXPECT_EQ(std::string(a.sun_path + 1, 8), "abs/name");
    EXPECT_EQ(len, offsetof(sockaddr_un, sun_path) + 9);
    // Refused: empty text, a bare "@", a relative path, another address scheme, a path too long
    // for sun_path (201 bytes) and text with an inner NUL. The string(ptr, 4) form keeps that NUL
    // in the text.
    for (std::string bad :
         {std::string(""), std::string("@"), std::string("relative"), std::string("vsock:2:3"),
          std::string("/") + std::string(200, 'x'), std::string("/a\0b", 4)})
        EXPECT_FALSE(kv::plat::ParseNotifySocketAddress(bad, &a, &len)) << bad;
}

TEST(ManagerNotify, DatagramToAnAbstractSocket) {
    const std::string name = "kvsvc-notify" + kv_test::RunSuffix();
    // The test binds its own datagram socket at the abstract address so it can read back what
    // NotifyServiceManager sends.
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un a;
    socklen_t len = 0;
    ASSERT_TRUE(kv::plat::ParseNotifySocketAddress("@" + name, &a, &len));
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
    // NotifyServiceManager reads NOTIFY_SOCKET on each call: while it is set the send succeeds,
    // and once it is removed the call returns false.
    setenv("NOTIFY_SOCKET", ("@" + name).c_str(), 1);
    EXPECT_TRUE(kv::plat::NotifyServiceManager("READY=1"));
    unsetenv("NOTIFY_SOCKET");
    EXPECT_FALSE(kv::plat::NotifyServiceManager("READY=1"));
    // buf starts zeroed because only the 7 bytes of READY=1 arrive, with no NUL. MSG_DONTWAIT
    // makes a missing datagram fail the check at once instead of blocking.
    char buf[64] = {};
    EXPECT_EQ(recv(fd, buf, sizeof buf, MSG_DONTWAIT), 7);
    EXPECT_STREQ(buf, "READY=1");
    close(fd);
}

TEST(SessionRecords, ParsedAndChosen) {
    kv::plat::SessionRecord r;
    // The record is KEY=VALUE lines. The leading "#" line is skipped, and the unknown key BAD,
    // whose value is a control byte, does not fail the parse.
    ASSERT_TRUE(kv::plat::ParseSessionRecord(
        "# This is private data. Do not "
        "access.\nUID=1000\nUSER=alice\nACTIVE=1\nIS_DISPLAY=1\nSTATE=active\n"
        "REMOTE=0\nTYPE=x11\nCLASS=user\nSCOPE=session-2.scope\nSEAT=seat0\nDISPLAY=:0\nBAD=\x01\n",
        &r));
    EXPECT_EQ(r.uid, 1000u);
    EXPECT_EQ(r.user, "alice");
    EXPECT_EQ(r.display, ":0");
    EXPECT_EQ(r.scope, "session-2.scope");
    EXPECT_TRUE(kv::plat::IsActiveGraphicalSession(r));
    // UID must be a decimal number, and 4294967295, the largest 32-bit value, is refused too.
    EXPECT_FALSE(kv::plat::ParseSessionRecord("USER=x\nUID=abc\n", &r));
    EXPECT_FALSE(kv::plat::ParseSessionRecord("UID=4294967295\n", &r));

    // Each case after the first breaks one condition of IsActiveGraphicalSession: ACTIVE=1, a
    // SEAT, a TYPE of x11 or wayland, a class other than greeter, a state other than closing, and
    // not remote.
    struct Case {
        const char* text;
        bool graphical;
    } cases[] = {
        {"UID=5\nACTIVE=1\nSEAT=seat0\nTYPE=wayland\n", true},
        {"UID=5\nACTIVE=0\nSEAT=seat0\nTYPE=x11\n", false},  // not in front
        {"UID=5\nACTIVE=1\nTYPE=x11\n", false},              // no seat
        {"UID=5\nACTIVE=1\nSEAT=seat0\nTYPE=tty\n", false},  // text console
        {"UID=5\nACTIVE=1\nSEAT=seat0\nTYPE=x11\nCLASS=greeter\n", false},
        {"UID=5\nACTIVE=1\nSEAT=seat0\nTYPE=x11\nSTATE=closing\n", false},
        {"UID=5\nACTIVE=1\nSEAT=seat0\nTYPE=x11\nREMOTE=1\n", false},
    };
    for (const Case& c : cases) {
        kv::plat::SessionRecord s;
        ASSERT_TRUE(kv::plat::ParseSessionRecord(c.text, &s)) << c.text;
        EXPECT_EQ(kv::plat::IsActiveGraphicalSession(s), c.graphical) << c.text;
    }
}

TEST(SessionRecords, OnlyTrustedFilesCount) {
    kv_test::TempFolder dir("kvsvc", 0755);
    const std::string f = dir.path() + "/sessions";
    std::filesystem::create_directories(f);
    auto write = [&](const std::string& name, const std::string& text, mode_t mode) {
        std::ofstream(f + "/" + name) << text;
        chmod((f + "/" + name).c_str(), mode);
    };
    const std::string graphical = "UID=7\nACTIVE=1\nSEAT=seat0\nTYPE=x11\n";
    write("1", graphical, 0666);      // others may write it
    write("2.ref", graphical, 0644);  // not a record
    write("3", "UID=8\nACTIVE=1\nSEAT=seat0\nTYPE=tty\n", 0644);
    kv::plat::SessionRecord r;
    // Files 1 to 3 each fail one condition, so nothing is found until file 4 is written.
    EXPECT_FALSE(kv::plat::FindActiveGraphicalSession(f, geteuid(), &r));
    write("4", graphical, 0644);
    ASSERT_TRUE(kv::plat::FindActiveGraphicalSession(f, geteuid(), &r));
    EXPECT_EQ(r.id, "4");
    // A folder that does not exist gives false, the same answer as a folder with no match.
    EXPECT_FALSE(kv::plat::FindActiveGraphicalSession(dir.path() + "/none", geteuid(), &r));
}

// ValidDisplay wants ":" and a display number, optionally followed by ".screen" and optionally
// preceded by a host or a path. Shell characters, a newline, a missing colon or number, and a
// letter in place of the number are refused.
TEST(ClientEnvironmentTest, ValuesChecked) {
    for (const char* ok : {":0", ":10.1", "host:0", "/tmp/launch-x/org.x:0"})
        EXPECT_TRUE(srv::ValidDisplay(ok)) << ok;
    for (const char* bad : {"", ":", "0", ":0;rm", ":0\n", ":a"})
        EXPECT_FALSE(srv::ValidDisplay(bad)) << bad;
    EXPECT_TRUE(srv::ValidWaylandDisplay("wayland-0"));
    EXPECT_FALSE(srv::ValidWaylandDisplay("../../x"));
    EXPECT_TRUE(srv::ValidXauthority("/run/user/1000/gdm/Xauthority"));
    EXPECT_FALSE(srv::ValidXauthority("relative"));
    EXPECT_TRUE(srv::ValidLang("zh_CN.UTF-8"));
    EXPECT_FALSE(srv::ValidLang("C;x"));
    // The block is NUL-separated entries. Its length, 4 + 11 + 12 + 7 = 34, is given outright
    // because the literal holds NULs at which a C-string constructor would stop.
    const std::string block("A=1\0DISPLAY=:3\0DISPLAYX=no\0LANG=C\0", 34);
    EXPECT_EQ(srv::EnvironValue(block, "DISPLAY"), ":3");
    EXPECT_EQ(srv::EnvironValue(block, "LANG"), "C");
    // EnvironValue matches the whole name before "=", so DISPLAY does not pick up DISPLAYX and a
    // prefix such as DISPLA finds nothing.
    EXPECT_FALSE(srv::EnvironValue(block, "DISPLA"));
    EXPECT_FALSE(srv::EnvironValue(block, "HOME"));
}

TEST(ServiceSettingsTest, ReadFromTheSuiteFile) {
    kv_test::TempFolder dir("kvsvc", 0755);
    const std::string ini = dir.path() + "/suite.ini";
    // Keys are written both with and without spaces around "=", and the asserts show both forms
    // are read.
    std::ofstream(ini)
        << "[service]\nclient_path = /x/tool\nrelay_group = bad group\nsessions_folder = rel\n"
           "runtime_folder=/r\nunit_folder=/u\nsystemctl=/s/systemctl\n";
    chmod(ini.c_str(), 0600);
    // The lambda keeps the KVSOFT_SUITE_INI setting within the load, so the asserts below run with
    // the environment as it was before.
    const ServiceSettings s = [&] {
        kv_test::ScopedEnv settings("KVSOFT_SUITE_INI", ini);
        return ServiceSettings_Load();
    }();
    EXPECT_EQ(s.clientPath, "/x/tool");
    // A group name with a space and a relative sessions folder are refused key by key. Each falls
    // back to its default while the other keys keep their values.
    EXPECT_EQ(s.relayGroup, "kvsoft");                     // refused: default
    EXPECT_EQ(s.sessionsFolder, "/run/systemd/sessions");  // refused: default
    EXPECT_EQ(s.runtimeFolder, "/r");
    EXPECT_EQ(s.unitFolder, "/u");
    EXPECT_EQ(s.systemctl, "/s/systemctl");
}

// Each call removes at most 256 certificates whose provider name matches, letter case aside. The
// 300 matches go as 256 and then 44, so 303 - 256 = 47 remain after the first call and 3 after the
// second. Those 3 are the other provider, the one with no provider data, and the one whose
// 300-byte container name makes its property too large.
TEST(StaleCertificates, At256PerStartOthersUntouched) {
    kv_test::TempFolder dir("kvsvc", 0755);
    kv::plat::CertStore store(dir.path() + "/My");
    auto add = [&](int i, const char* provider, const std::string& container = "c") {
        // The two bytes of i make each DER blob, and so each stored certificate, different from
        // the others.
        std::vector<uint8_t> der = {
            0x30, 0x04, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 0x01, 0x02};
        kv::plat::CertKeyProvInfo kpi;
        kpi.containerName = container;
        kpi.providerName = provider ? provider : "";
        kpi.provType = 1;
        kpi.keySpec = 2;
        ASSERT_TRUE(store.AddReplace(der.data(), der.size(), provider ? &kpi : nullptr));
    };
    for (int i = 0; i < 300; ++i)
        add(i, i % 2 ? "BRENVO FOR Kalvio CSP v1.1.0" : "brenvo for kalvio csp V1.1.0");
    add(1000, "Another Provider");
    add(1001, nullptr);
    add(1002, "BRENVO FOR Kalvio CSP v1.1.0",
        std::string(300, 'n'));  // property too large: skipped
    EXPECT_EQ(srv::DeleteStaleCspCertificates(store), 256u);
    EXPECT_EQ(store.List().size(), 47u);
    EXPECT_EQ(srv::DeleteStaleCspCertificates(store), 44u);
    EXPECT_EQ(srv::DeleteStaleCspCertificates(store), 0u);
    EXPECT_EQ(store.List().size(), 3u);
}

// DeviceEventHandler checks each path of an event. kHid is not mass storage and is passed over,
// while kCdrom and kDisk both have a parent with VID 347a and PID 1007 and start the tool once
// each, hence 2 starts.
TEST(DeviceEvents, ArrivalStartsTheToolOncePerMassStorageInterface) {
    ParentRegistry reg;
    reg.parents["usbstor\\cdrom&ven_kalvio&prod_ukey&rev_1.00\\4142&0"] =
        "USB\\VID_347A&PID_1007\\4142";
    reg.parents["usbstor\\disk&ven_kalvio&prod_ukey&rev_1.00\\4142&0"] =
        "USB\\VID_347A&PID_1007\\4142";
    // This parent resolves, so the later event for it is traced with 0781/5567. No start follows,
    // so the start depends on the identity and not only on the interface being mass storage.
    reg.parents["usbstor\\disk&ven_stick\\99&0"] = "USB\\VID_0781&PID_5567\\99";
    svc_test::DebugLines lines;
    int starts = 0;
    std::set<uint32_t> users;
    srv::DeviceEventHandler h(
        reg, [&] { ++starts; }, &users);
    DeviceEvent ev;
    ev.paths = {kCdrom, kHid, kDisk};
    h.OnEvent(ev);
    EXPECT_EQ(starts, 2);
    EXPECT_TRUE(lines.Has("CurVID : 347a. CurPID: 1007"));
    EXPECT_TRUE(lines.Has("StartClient : " + kCdrom));
    EXPECT_TRUE(lines.Has("StartClient : " + kDisk));

    // A stick of another maker: traced, nothing started.
    ev.paths = {"\\\\?\\usbstor#disk&ven_stick#99&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}"};
    h.OnEvent(ev);
    EXPECT_EQ(starts, 2);
    EXPECT_TRUE(lines.Has("CurVID : 0781. CurPID: 5567"));
    // An interface whose parent is unknown: nothing, not even the trace.
    ev.paths = {"\\\\?\\usbstor#cdrom&ven_gone#1&0#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}"};
    // Counting before the event keeps the check free of traces left by the earlier events.
    const size_t before = lines.Count("CurVID");
    h.OnEvent(ev);
    EXPECT_EQ(lines.Count("CurVID"), before);
    EXPECT_EQ(starts, 2);
}

}  // namespace

namespace {

// Lines starting with "#" are dropped from the packaged unit, and the rest must equal UnitFileText
// for the installed path and group byte for byte. A change on either side therefore needs the same
// change on the other.
TEST(UnitFile, ThePackagersUnitIsTheInstallersOwn) {
    std::ifstream in(kv_test::SourceDir() + "/packaging/systemd/Tovren_Brenvo_SRV.service");
    ASSERT_TRUE(in.good());
    std::string text;
    for (std::string line; std::getline(in, line);)
        if (line.empty() || line[0] != '#') text += line + "\n";
    EXPECT_EQ(text, srv::UnitFileText(*srv::UnitExecStart("/opt/KALVIO/UKey/Tovren_Brenvo_SRV"),
                                      "kvsoft"));
}

}  // namespace

namespace {

// As root: each user's notice comes from a child that is that user, so a
// link the user put in place of the socket reaches only what the user may
// reach; a tool that takes no connection holds a notice for a second at most.
TEST(ToolNotices, SentAsTheUserAndBounded) {
    if (geteuid() != 0) GTEST_SKIP() << "sending as other users needs root";
    kv_test::TempFolder dir("kvsvc", 0755);
    const std::string run = dir.path() + "/runtime";
    // Runtime folders are named by uid; 65534 is the uid given its own folders here.
    const uid_t nobody = 65534;
    std::filesystem::create_directories(run + "/65534/kvsoft");
    std::filesystem::create_directories(run + "/4000");  // a folder not owned by its user: skipped
    ASSERT_EQ(chown((run + "/65534").c_str(), nobody, nobody), 0);
    ASSERT_EQ(chown((run + "/65534/kvsoft").c_str(), nobody, nobody), 0);
    chmod(run.c_str(), 0755);
    // NoticeTargets keeps only uid folders owned by that uid, so 4000, still owned by root, is
    // dropped.
    EXPECT_EQ(srv::NoticeTargets(run), std::vector<uint32_t>{65534});

    kv::notify::Listener tool;
    ASSERT_EQ(tool.Open(run + "/65534/kvsoft/client.sock"), 0);
    // The socket is made 0777 so the child running as 65534 can connect to this root-owned
    // listener.
    ASSERT_EQ(chmod((run + "/65534/kvsoft/client.sock").c_str(), 0777), 0);
    // The result counts the tools reached, one here.
    EXPECT_EQ(srv::NotifyAllTools(run, kv::notify::kRefresh), 1);
    kv::notify::Received r;
    ASSERT_EQ(tool.Next(2000, &r), 1);
    EXPECT_EQ(r.peerUid,
              nobody);  // (a listener of root refuses that peer; the user's own tool takes it)
    tool.Close();

    // The user's link to a socket of root's in a folder closed to others.
    std::filesystem::create_directories(dir.path() + "/root-only");
    chmod((dir.path() + "/root-only").c_str(), 0700);
    kv::notify::Listener rootTool;
    ASSERT_EQ(rootTool.Open(dir.path() + "/root-only/client.sock"), 0);
    // The link takes the tool socket's place and points at a socket that the user's child cannot
    // reach through the 0700 folder.
    std::filesystem::create_symlink(dir.path() + "/root-only/client.sock",
                                    run + "/65534/kvsoft/client.sock");
    // Nothing is delivered, and root's listener sees no connection within 300 ms.
    EXPECT_EQ(srv::NotifyAllTools(run, kv::notify::kQuit), 0);
    EXPECT_EQ(rootTool.Next(300, &r), 0);
    rootTool.Close();
    // The link is removed so the path can be bound again below.
    std::filesystem::remove(run + "/65534/kvsoft/client.sock");

    // A tool whose queue is full: the notice gives up after its second.
    int stuck = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string path = run + "/65534/kvsoft/client.sock";
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(bind(stuck, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    chmod(path.c_str(), 0777);
    ASSERT_EQ(listen(stuck, 0), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 8; ++i) {
        int c = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(c);
            break;
        }
        fillers.push_back(c);
    }
    const auto t0 = std::chrono::steady_clock::now();
    // With a 1000 ms limit the notice gives up and reports 0 tools reached. The 900 to 2500 ms
    // bounds leave room for timer and scheduling spread.
    EXPECT_EQ(srv::NotifyAllTools(run, kv::notify::kRefresh, 1000), 0);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    EXPECT_GE(ms, 900);
    EXPECT_LT(ms, 2500);
    for (int c : fillers) close(c);
    close(stuck);
}

}  // namespace
